/*
 * Formats the clock reading, looks up grouping levels, zeroes vectors and fills fixed-width tags.
 * The helpers share no state; apart from the clock reading, each result depends on the arguments
 * alone.
 */
#include "json_access/misc_utilities.hpp"

#include "foundation/test_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ondrel {

namespace {

clock_reading system_clock_reading() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The remainder is negative for a time before 1970, so -250 is turned into 750 below.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<int>(ms < 0 ? ms + 1000 : ms)};
}

} // namespace

void get_dtetme(std::string &text, rp *seconds) {
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const clock_source hooked = test_hooks::dtetme_clock();
  const clock_reading c = hooked ? hooked() : system_clock_reading();
  // Clamping keeps the offset 3 * m inside the 36 letters even if a hooked clock gives a bad
  // month; month 3 gives offset 6, "Mar".
  const int m = std::clamp(c.month, 1, 12) - 1;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d %.3s %04d %02d:%02d:%02d.%03d", c.day, months + 3 * m, c.year,
                c.hour, c.minute, c.second, c.millisecond);
  text.assign(buffer);
  // 14:07:09.123 gives 50829.123, which single precision holds only to a few milliseconds.
  if (seconds)
    *seconds = static_cast<rp>(c.hour * 3600 + c.minute * 60 + c.second) +
               static_cast<rp>(c.millisecond) / static_cast<rp>(1000);
}

void getversion(i8b &version) {
  version = 420;
}

namespace {
// The column trunc(col) when it lies in 1..n, else 0. Compared as reals first, so that no value
// outside the range is ever converted.
i8b groupfac_column(wp col, i8b n) {
  // Written as negations so that NaN also gives 0. With n = 3, 3.9 selects column 3 and 4.0 gives
  // 0.
  if (!(col >= 1.0) || !(col < static_cast<wp>(n) + 1.0))
    return 0;
  return static_cast<i8b>(col);
}
} // namespace

i8b groupfac(wp col, std::span<const wp> row, i8b n) {
  // The span's own size caps n; the farray1 overload has no such cap, so its n must not exceed the
  // row.
  const i8b c = groupfac_column(col, std::min<i8b>(n, static_cast<i8b>(row.size())));
  return c == 0 ? 0 : static_cast<i8b>(std::llround(row[static_cast<std::size_t>(c - 1)]));
}

i8b groupfac(wp col, const farray1<wp> &row, i8b n) {
  const i8b c = groupfac_column(col, n);
  return c == 0 ? 0 : static_cast<i8b>(std::llround(row(row.lbound() + c - 1)));
}

void k7vzro(std::span<wp> v, i8b n) {
  if (n > 0)
    std::fill_n(v.data(), std::min<i8b>(n, static_cast<i8b>(v.size())), 0.0);
}

void k7vzro(farray1<wp> &v, i8b n) {
  k7vzro(std::span<wp>(v.data(), v.size()), n);
}

void gettag(std::span<char> destination, std::string_view source) {
  // A width of 4 turns "AB" into "AB" and two blanks, and "ABCDE" into "ABCD".
  const std::size_t m = std::min(destination.size(), source.size());
  std::copy_n(source.data(), m, destination.data());
  std::fill(destination.begin() + static_cast<std::ptrdiff_t>(m), destination.end(), ' ');
}

void gettag(std::string &destination, std::string_view source) {
  gettag(std::span<char>(destination.data(), destination.size()), source);
}

} // namespace ondrel
