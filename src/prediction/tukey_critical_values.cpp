// Critical values of |t| for the pairwise differences among k means (Tukey), from a fixed table of the
// studentized range, interpolated in single precision.
#include "prediction/prediction_comparisons.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ondrel {

namespace {

constexpr std::array<i8b, 14> NTRT = {2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 28, 40, 55, 75};
constexpr std::array<i8b, 17> NEDF = {2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 100, 150, 200};

constexpr std::array<rp, 714> CRITVAL = {
#include "prediction/tukey_critval_table.inc"
};

rp critval(i4b a, i8b j, i8b i) {
  return CRITVAL[static_cast<std::size_t>((a - 1) + 3 * (j - 1) + 51 * (i - 1))];
}

// Each step rounded to single precision on its own, as the table was always read.
[[gnu::noinline]] rp lerp(rp lo, rp hi, rp w) {
  const volatile rp d = hi - lo;
  const volatile rp dw = d * w;
  return lo + dw;
}

} // namespace

wp tukey(i4b a, i8b k, wp df) {
  if (std::isnan(df))
    return missing_value;
  const rp x = static_cast<rp>(df);
  // Comparing x itself with the grid gives the truncated df's position for every finite df, and a
  // defined one for an infinite df.
  i8b ck = 0, cd = 0;
  for (const i8b g : NTRT)
    ck += g <= k ? 1 : 0;
  for (const i8b g : NEDF)
    cd += static_cast<rp>(g) <= x ? 1 : 0;
  const i8b i = std::max<i8b>(ck, 1), j = std::max<i8b>(cd, 1);
  const rp k_lo = static_cast<rp>(NTRT[static_cast<std::size_t>(i - 1)]);
  const rp k_hi = static_cast<rp>(ck < 14 ? NTRT[static_cast<std::size_t>(i)] : NTRT[13]);
  const rp df_lo = static_cast<rp>(NEDF[static_cast<std::size_t>(j - 1)]);
  const rp df_hi = static_cast<rp>(cd < 17 ? NEDF[static_cast<std::size_t>(j)] : NEDF[16]);
  if (ck == 14 && cd == 17)
    return static_cast<wp>(critval(a, 17, 14));
  const rp kf = static_cast<rp>(k);
  if (k_lo == k_hi) {
    const volatile rp w = (x - df_lo) / (df_hi - df_lo);
    return static_cast<wp>(lerp(critval(a, j, 14), critval(a, j + 1, 14), w));
  }
  const volatile rp v = (kf - k_lo) / (k_hi - k_lo);
  if (df_lo == df_hi)
    return static_cast<wp>(lerp(critval(a, 17, i), critval(a, 17, i + 1), v));
  const volatile rp w = (x - df_lo) / (df_hi - df_lo);
  const rp A = lerp(critval(a, j, i + 1), critval(a, j + 1, i + 1), w);
  const rp B = lerp(critval(a, j, i), critval(a, j + 1, i), w);
  return static_cast<wp>(lerp(B, A, v));
}

} // namespace ondrel
