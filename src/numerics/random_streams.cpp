#include "numerics/random_streams.hpp"

#include "json_access/misc_utilities.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace ondrel {

namespace {

// One Wichmann-Hill step on the three seeds.
inline wp next_uniform(i4b &x, i4b &y, i4b &z) {
  x = 171 * x % 30269;
  y = 172 * y % 30307;
  z = 170 * z % 30323;
  const wp u = static_cast<wp>(x) / 30269.0 + static_cast<wp>(y) / 30307.0 + static_cast<wp>(z) / 30323.0;
  return u - std::floor(u);
}

} // namespace

void k7urnm(wp *values, i8b n, i8b s, random_streams &rs) {
  std::array<i4b, 3> &seed = rs.seeds[random_stream_slot(s)];
  i4b x = seed[0], y = seed[1], z = seed[2];
  for (i8b i = 0; i < n; ++i)
    values[i] = next_uniform(x, y, z);
  seed = {x, y, z};
}

void k7ursi(i4b seed, i8b s, i4b &seed_used, random_streams &rs) {
  const std::size_t k = random_stream_slot(s);
  seed_used = 0;
  i8b a = seed;
  if (a == 0) {
    if (rs.is_set[k] == 1)
      return;
    a = rs.base_seed;
    seed_used = rs.base_seed;
  }
  // Digits of the magnitude, carrying the sign of the seed; only the absolute values are used.
  i8b m = a < 0 ? -a : a;
  std::array<i8b, 6> d{};
  for (i8b &digit : d) {
    digit = m % 10;
    m /= 10;
  }
  const auto pick = [](i8b v, i4b fallback) { return v == 0 ? fallback : static_cast<i4b>(v < 0 ? -v : v); };
  rs.seeds[k] = {pick(17 * d[0] + 37 * d[3], 219), pick(17 * d[1] + 37 * d[4], 874),
                 pick(17 * d[2] + 37 * d[5], 536)};
  rs.is_set[k] = 1;
}

wp k7vnrv(wp variance, random_streams &rs) {
  const std::size_t k = random_stream_slot(rs.current);
  if (rs.normal_state[k] == 0) {
    rs.normal_state[k] = 2;
    return rs.saved_normal[k] * std::sqrt(variance);
  }
  std::array<i4b, 3> &seed = rs.seeds[k];
  i4b x = seed[0], y = seed[1], z = seed[2];
  wp w1 = 0.0, w2 = 0.0, S = 0.0;
  do {
    w1 = 2.0 * next_uniform(x, y, z) - 1.0;
    w2 = 2.0 * next_uniform(x, y, z) - 1.0;
    S = w1 * w1 + w2 * w2;
    // S of exactly 0 would give 0 * infinity; the polar method rejects it like the outer points.
  } while (S >= 1.0 || S == 0.0);
  seed = {x, y, z};
  const wp lnS = std::log(S);
  rs.saved_normal[k] = w2 * std::sqrt(-2.0 * lnS / S);
  rs.normal_state[k] = 0;
  return w1 * std::sqrt(-2.0 * variance * lnS / S);
}

void setup_random_number_generators(random_streams &rs, rp seconds_since_midnight) {
  const auto day_units = static_cast<i8b>(static_cast<wp>(seconds_since_midnight) / 0.000864);
  i8b s = (day_units % 1000000) * 37;
  // A seed of 0 would stay 0 and give all ten streams the same fallback seeds (at midnight, noon and
  // every 864 s): take a fixed non-zero seed then.
  if (s == 0)
    s = 37;
  rs.current = 0;
  rs.normal_state.fill(2);
  rs.saved_normal.fill(0.0);
  rs.is_set.fill(0);
  rs.base_seed = static_cast<i4b>(s);
  for (i8b i = 1; i <= number_of_random_streams; ++i) {
    i4b used = 0;
    k7ursi(rs.base_seed, i, used, rs);
    s = 17 * static_cast<i8b>(rs.base_seed) - static_cast<i8b>(rs.base_seed) / 7;
    while (s > 2147483647)
      s >>= 1;
    rs.base_seed = static_cast<i4b>(s);
  }
}

void setup_random_number_generators(random_streams &rs) {
  std::string when;
  rp seconds = 0.0F;
  get_dtetme(when, &seconds);
  setup_random_number_generators(rs, seconds);
}

} // namespace ondrel
