#include "job/data/aidtrn.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/day_numbers.hpp"
#include "job/data/transformation_forms.hpp"
#include "numerics/random_streams.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ondrel {

namespace {

constexpr wp radians_to_degrees = 57.2958;
constexpr wp exp_limit = 35.0;
constexpr wp near = 1e-8;

// The record with its bounds kept: outside it reads missing and writes nothing.
struct record_view {
  std::span<wp> row;
  wp get(i8b f) const {
    return f >= 0 && f < static_cast<i8b>(row.size()) ? row[static_cast<std::size_t>(f)] : missing_value;
  }
  void put(i8b f, wp x) {
    if (f >= 1 && f < static_cast<i8b>(row.size()))
      row[static_cast<std::size_t>(f)] = x;
  }
};

// An entry of the argument list; outside it 0.
wp arg(const farray1<wp> &a, i8b i) {
  return a.allocated() && i >= a.lbound() && i <= a.ubound() ? a(i) : 0.0;
}

// A whole value as an integer, far values held well inside the range.
i8b bounded_i8b(wp whole) {
  if (!(std::abs(whole) < 9.0e15))
    return whole > 0 ? std::numeric_limits<i8b>::max() / 4 : std::numeric_limits<i8b>::min() / 4;
  return static_cast<i8b>(whole);
}
// std::round's result without the library call (it sits on every transformation's path): below
// 9e15 in size the whole part is exact and the fraction x - whole too.
i8b round_to_i8b(wp x) {
  if (!(std::abs(x) < 9.0e15))
    return bounded_i8b(x);
  i8b whole = static_cast<i8b>(x);
  const wp fraction = x - static_cast<wp>(whole);
  if (fraction >= 0.5)
    ++whole;
  else if (fraction <= -0.5)
    --whole;
  return whole;
}
i8b trunc_to_i8b(wp x) {
  return bounded_i8b(std::trunc(x));
}

wp angular(wp x, wp T) {
  wp p = x <= 0.0 ? 0.25 : x;
  if (p >= T)
    p = T - 0.25;
  const wp ratio = p / (T - p);
  // A total below 0.25 (or missing) leaves no angle: missing, whatever the code.
  if (!(ratio >= 0.0) || is_missing_value(T))
    return missing_value;
  return std::atan(std::sqrt(ratio)) * radians_to_degrees;
}

// The state of one call: the repeat setting of code 63.
struct application {
  error_handler &eh;
  record_view r;
  i8b record_number;
  i8b &arithmetic_missing;
  farray1<wp> &values;
  const farray1<wp> &arrays;
  std::span<i8b> counters;
  random_streams &streams;
  marker_map_cache *marker_maps;

  enum class step { next, end_repeats, drop, ended };

  wp counted_missing() {
    ++arithmetic_missing;
    return missing_value;
  }

  // Codes 1..16 with operand y; inlined, as most transformations of every record come here.
  [[gnu::always_inline]] step basic(i8b code, i8b t, wp x, wp y, wp v) {
    switch (code) {
    case 1:
      r.put(t, x + y);
      break;
    case 2:
      r.put(t, x - y);
      break;
    case 3:
      r.put(t, x * y);
      break;
    case 4:
      if (y != 0.0)
        r.put(t, x / y);
      else if (x != 0.0)
        r.put(t, counted_missing());
      break;
    case 5:
      if (x < 0.0)
        r.put(t, counted_missing());
      else if (x == 0.0) {
        if (y == 0.0)
          r.put(t, counted_missing());
      } else {
        const wp z = y == 0.0 ? std::log(x) : std::pow(x, y);
        if (is_missing_value(z))
          ++arithmetic_missing;
        r.put(t, z);
      }
      break;
    case 6:
      r.put(t, y);
      break;
    case 7:
      r.put(t, x < y ? 1.0 : 0.0);
      break;
    case 8:
      r.put(t, x > y ? 1.0 : 0.0);
      break;
    case 9:
      r.put(t, x != y ? 1.0 : 0.0);
      break;
    case 10:
      r.put(t, x == y ? 1.0 : 0.0);
      break;
    case 11:
      r.put(t, x <= y ? 1.0 : 0.0);
      break;
    case 12:
      r.put(t, x >= y ? 1.0 : 0.0);
      break;
    case 13:
      if (x == v)
        r.put(t, missing_value);
      break;
    case 14:
      r.put(t, y <= 0.0 ? std::abs(x) : std::fmod(x, y));
      break;
    case 15:
    case 16:
      if (x == v)
        return step::drop;
      break;
    default:
      break;
    }
    return step::next;
  }

  void sequence(i8b i, i8b t, wp x) {
    if (x == 0.0)
      return;
    i8b *counter = t >= 1 && t <= static_cast<i8b>(counters.size())
                       ? &counters[static_cast<std::size_t>(t - 1)]
                       : nullptr;
    i8b fallback = 0;
    i8b &n = counter != nullptr ? *counter : fallback;
    if (record_number == 1 || values(i) == 0.0) {
      n = 1;
      values(i) = x;
      r.put(t, 1.0);
    } else if (x == values(i)) {
      r.put(t, static_cast<wp>(n));
    } else {
      values(i) = x;
      ++n;
      r.put(t, static_cast<wp>(n));
    }
  }

  step dates(i8b t, wp x, wp v) {
    bool failed = false;
    std::string detail;
    wp d = x;
    julian(d, v, failed, &detail);
    if (failed) {
      // The one message of the routine: its scope is entered here rather than for every record.
      eht_scope scope(eh, "AIDTRN");
      eh.eht_add({.message = "invalid date: " + to_string_integer_i8b(round_to_i8b(x)),
                  .ecode = ehc_invalid_syntax});
      eh.eht_add({.message = detail, .etype = ehs_continuation});
      return step::ended;
    }
    r.put(t, d);
    return step::next;
  }

  // One application of transformation i with target t and value v.
  step apply(i8b i, i8b code, i8b t, wp v) {
    const wp x = r.get(t);
    const bool missing = is_missing_value(x);
    // A field number or block position; rounded only by the codes that read one, as this path is taken
    // for every transformation of every record.
    auto position = [v] { return round_to_i8b(v); };
    if (missing) {
      switch (code) {
      case 6:
      case 22:
      case 51:
      case 62:
      case 63:
      case 64:
      case 68:
      case 69:
      case 70:
        break;
      case 16:
      case 17:
        return step::end_repeats;
      case 15:
        return v == missing_value ? step::drop : step::next;
      default:
        return step::next;
      }
    }
    if (code >= 17 && code <= 32) {
      const wp y = v <= 0.0 ? static_cast<wp>(record_number) : r.get(position());
      if (is_missing_value(y)) {
        r.put(t, missing_value);
        return step::end_repeats;
      }
      if (code >= 31)
        return step::end_repeats;
      return basic(code - trcode_field_operand, t, x, y, v);
    }
    if (code <= 16)
      return basic(code, t, x, v, v);
    switch (code) {
    case 33:
    case 34:
    case 35: {
      const step s = dates(t, x, v);
      return s == step::next ? step::end_repeats : s;
    }
    case trcode_set: {
      const i8b n = round_to_i8b(arg(arrays, position()));
      const i8b j = trunc_to_i8b(x + 0.001);
      r.put(t, j >= 1 && j <= n ? arg(arrays, position() + j) : 0.0);
      break;
    }
    case trcode_sub: {
      const i8b n = round_to_i8b(arg(arrays, position()));
      wp found = 0.0;
      for (i8b j = 1; j <= n; ++j) {
        const wp a = arg(arrays, position() + j);
        const bool match =
            a >= 0.0 ? (0.999999 * a <= x && x <= 1.000001 * a) : (1.000001 * a <= x && x <= 0.999999 * a);
        if (match) {
          found = static_cast<wp>(j);
          break;
        }
      }
      r.put(t, found);
      break;
    }
    case 38: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &x, sizeof bits);
      r.put(t, static_cast<wp>(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xffffffffU))));
      break;
    }
    case 39:
      r.put(t, std::sin(v * x));
      break;
    case 40:
      r.put(t, std::cos(v * x));
      break;
    case trcode_seq:
      sequence(i, t, x);
      break;
    case 42:
      r.put(t, std::min(x, v));
      break;
    case 43:
      r.put(t, std::max(x, v));
      break;
    case trcode_arc:
      r.put(t, angular(x, v));
      break;
    case trcode_arc_field:
      r.put(t, angular(x, r.get(position())));
      break;
    case 46:
      r.put(t, std::sin(x * r.get(position())));
      break;
    case 47:
      r.put(t, std::cos(x * r.get(position())));
      break;
    case 48:
      r.put(t, std::min(x, r.get(position())));
      break;
    case 49:
      r.put(t, std::max(x, r.get(position())));
      break;
    case 50:
      r.put(t, std::abs(x) > exp_limit ? missing_value : std::exp(x));
      break;
    case trcode_na:
      if (missing)
        r.put(t, v);
      break;
    case trcode_normal:
      streams.current = t % 10 + 1;
      r.put(t, k7vnrv(v, streams));
      break;
    case trcode_uniform: {
      wp u = 0.0;
      k7urnm(&u, 1, t % 5 + 1, streams);
      r.put(t, u * v);
      break;
    }
    case 54:
      if (v > x)
        r.put(t, missing_value);
      break;
    case 55:
      if (std::abs(x - v) > near)
        r.put(t, missing_value);
      break;
    case 56:
      if (x > v)
        r.put(t, missing_value);
      break;
    case 57:
      if (v > x)
        return step::drop;
      break;
    case 58:
      if (std::abs(x - v) > near)
        return step::drop;
      break;
    case 59:
      if (x > v)
        return step::drop;
      break;
    case trcode_replace:
      if (std::abs(x - arg(arrays, position() + 1)) < near)
        r.put(t, arg(arrays, position() + 2));
      break;
    case trcode_na_field:
      if (missing)
        r.put(t, r.get(position()));
      break;
    case trcode_marker_map:
      l_mmapmv(r.row, arrays, t, v, marker_maps);
      break;
    case trcode_rescale: {
      const i8b m = round_to_i8b(arg(arrays, position()));
      const wp a1 = arg(arrays, position() + 1), a2 = arg(arrays, position() + 2);
      for (i8b f = t; f <= t + m - 1; ++f)
        if (const wp w = r.get(f); !is_missing_value(w))
          r.put(f, (w + a1) * a2);
      return step::end_repeats;
    }
    case trcode_dom: {
      const i8b n = trunc_to_i8b(arg(arrays, position()));
      const i8b s = trunc_to_i8b(arg(arrays, position() + n + 1));
      for (i8b j = 0; j <= n - 2; ++j) {
        const wp w = r.get(s + j);
        r.put(t + j, 2.0 * w * w - 1.0);
      }
      return step::end_repeats;
    }
    case trcode_split: {
      const i8b n = trunc_to_i8b(arg(arrays, position()));
      const i8b s = trunc_to_i8b(arg(arrays, position() + 1));
      for (i8b j = 0; j <= n - 1; ++j) {
        const wp w = r.get(s + j);
        if (is_missing_value(w)) {
          r.put(t + j, missing_value);
          continue;
        }
        const i8b c = trunc_to_i8b(w);
        const i8b base = c >= 100 ? 100 : 10;
        r.put(s + j, static_cast<wp>(c / base));
        r.put(t + j, static_cast<wp>(c % base));
      }
      break;
    }
    default:
      break; // 60, 64..67: nothing
    }
    return code >= 31 && code <= 49 ? step::end_repeats : step::next;
  }
};

} // namespace

void aidtrn(error_handler &eh, std::span<wp> row, i8b record_number, i8b &result, i8b &arithmetic_missing,
            i8b number_of_transformations, farray1<wp> &transformation_values,
            const farray1<i8b> &transformation_targets, const farray1<i8b> &transformation_codes,
            const farray1<wp> &transformation_arrays, std::span<i8b> sequence_counters,
            random_streams &streams, marker_map_cache *marker_maps) {
  result = record_ended_early;
  application a{eh,
                record_view{row},
                record_number,
                arithmetic_missing,
                transformation_values,
                transformation_arrays,
                sequence_counters,
                streams,
                marker_maps};
  if (number_of_transformations <= 0) {
    result = record_kept;
    return;
  }
  // The list read through plain pointers, which stay in registers across the library calls of the
  // codes; its bounds checked once (where checks are on) instead of per element.
  const i8b *codes = &transformation_codes(1);
  const i8b *targets = &transformation_targets(1);
  const wp *values = &transformation_values(1);
  static_cast<void>(transformation_codes(number_of_transformations));
  static_cast<void>(transformation_targets(number_of_transformations));
  static_cast<void>(transformation_values(number_of_transformations));
  i8b repeats = 1;
  wp increment = 0.0;
  for (i8b i = 1; i <= number_of_transformations; ++i) {
    const i8b code = codes[i - 1];
    if (code < 1 || code >= transformation_code_count)
      return;
    const i8b t0 = targets[i - 1];
    const wp v0 = values[i - 1];
    if (code == trcode_do) {
      // The repeat setting applies to the transformations after this one.
      repeats = t0 / 10;
      increment = v0;
      continue;
    }
    if (repeats == 1) {
      // No repeat setting in force, the usual case: one application, its value formed as below (where
      // a -0 becomes +0).
      const application::step s = a.apply(i, code, t0, v0 + 0.0 * increment);
      if (s == application::step::drop) {
        result = record_dropped;
        return;
      }
      if (s == application::step::ended)
        return;
      continue;
    }
    for (i8b j = 1; j <= repeats; ++j) {
      const application::step s = a.apply(i, code, t0 + j - 1, v0 + static_cast<wp>(j - 1) * increment);
      if (s == application::step::drop) {
        result = record_dropped;
        return;
      }
      if (s == application::step::ended)
        return;
      if (s == application::step::end_repeats)
        break;
    }
  }
  result = record_kept;
}

i8b transformation_reach(i8b number_of_transformations, const farray1<wp> &transformation_values,
                         const farray1<i8b> &transformation_targets, const farray1<i8b> &transformation_codes,
                         const farray1<wp> &transformation_arrays) {
  i8b reach = 0;
  i8b repeats = 1;
  for (i8b i = 1; i <= number_of_transformations; ++i) {
    const i8b t = transformation_targets(i);
    const i8b code = transformation_codes(i);
    const i8b k = round_to_i8b(transformation_values(i));
    i8b last = t + std::max<i8b>(repeats, 1) - 1;
    if (code == trcode_do) {
      repeats = t / 10;
      last = t + t / 10 - 1;
    } else if (code == trcode_marker_map) {
      last = std::max(last, t + round_to_i8b(arg(transformation_arrays, k)) - 2);
    } else if (code == trcode_rescale) {
      last = std::max(last, t + round_to_i8b(arg(transformation_arrays, k)) - 1);
    } else if (code == trcode_split) {
      const i8b n = trunc_to_i8b(arg(transformation_arrays, k));
      last = std::max({last, t + n - 1, trunc_to_i8b(arg(transformation_arrays, k + 1)) + n - 1});
    }
    reach = std::max({reach, t, last});
  }
  return reach;
}

void julian(wp &value, wp layout, bool &error, std::string *detail) {
  error = false;
  if (!(std::abs(value) < 1.0e15)) {
    error = true;
    if (detail != nullptr)
      *detail = "Date error: ddmmccyy value " + to_string_real_wp(value);
    return;
  }
  const i8b c = static_cast<i8b>(std::trunc(value + 0.5));
  auto century_of = [](bool early) { return early ? i8b{20} : i8b{19}; };
  i8b day = 0, month = 0, century = 0, yy = 0, rest = 0;
  bool day_ok = true;
  if (layout < 1.5) {
    if (c > 1010000) {
      day = c / 1000000;
      month = c / 10000 % 100;
      rest = c % 10000;
      if (rest >= 100) {
        century = rest / 100;
        yy = rest % 100;
      } else {
        yy = rest;
        century = century_of(yy < 33);
      }
    } else if (c > 10100) {
      day = c / 10000;
      month = c / 100 % 100;
      yy = c % 100;
      rest = c % 10000;
      century = century_of(yy < 33);
    } else {
      day = c / 100;
      month = c % 100;
      century = 20;
      yy = 0;
      rest = c;
      day_ok = day > 0;
    }
  } else if (layout < 2.5) {
    if (c > 18000000) {
      century = c / 1000000;
      yy = c / 10000 % 100;
    } else {
      yy = c / 10000;
      century = century_of(c < 330000);
    }
    month = c / 100 % 100;
    day = c % 100;
    rest = c % 10000;
    day_ok = day > 0;
  } else {
    if (c > 100000) {
      century = c / 100000;
      rest = c % 100000;
    } else {
      rest = c;
      century = century_of(c < 33000);
    }
    yy = rest / 1000;
    day = rest % 1000;
    month = 0;
    day_ok = day > 0;
  }
  const i8b y = 100 * century + yy - 1900;
  // A day of the year must lie in its year (in range y, so that 1900 + y is a year of the calendar).
  const bool past_year = month == 0 && y >= 0 && y <= 299 && day > days_in_year(1900 + y);
  if (!day_ok || month < 0 || month > 12 || (month > 0 && day > 31) || y < 0 || y > 299 || past_year) {
    error = true;
    if (detail != nullptr)
      *detail = "Date error: ddmmccyy " + std::to_string(day) + " " + std::to_string(month) + " " +
                std::to_string(century) + " " + std::to_string(yy) + " " + std::to_string(rest) + " " +
                std::to_string(c);
    return;
  }
  value = static_cast<wp>(month > 0 ? day_number(1900 + y, month, day) : day_number_of_year(1900 + y, day));
}

const wp *marker_map_cache::factors(const farray1<wp> &a, i8b k, i8b markers, const i8b *&row,
                                    const wp *&fractions) {
  // Beyond this the triangle of factors (a megabyte at the limit) is not worth keeping.
  constexpr i8b largest = 512;
  if (markers < 2 || markers > largest)
    return nullptr;
  for (const block &b : blocks_)
    if (b.k == k && b.markers == markers) {
      row = b.row.data();
      fractions = b.fractions.data();
      return b.factors.data();
    }
  block b;
  b.k = k;
  b.markers = markers;
  b.row.assign(static_cast<std::size_t>(markers + 1), 0);
  b.factors.reserve(static_cast<std::size_t>(markers * (markers - 1) / 2));
  for (i8b i = 1; i <= markers; ++i) {
    b.row[static_cast<std::size_t>(i)] = static_cast<i8b>(b.factors.size()) - i - 1;
    const wp p = arg(a, k + i);
    for (i8b j = i + 1; j <= markers; ++j)
      b.factors.push_back(std::exp(-2.0 * (arg(a, k + j) - p)));
  }
  b.fractions.reserve(b.factors.size());
  for (const wp h : b.factors)
    b.fractions.push_back(recombination_fraction(h));
  blocks_.push_back(std::move(b));
  row = blocks_.back().row.data();
  fractions = blocks_.back().fractions.data();
  return blocks_.back().factors.data();
}

namespace {

// The imputation of code 68 over markers 1..m: x(i) reads marker i, put(i, value) writes it, pos(i) is
// its map position, haldane(a, b, pa, pb) = exp(-2 (pb - pa)) and fraction(a, b, pa, pb) the
// recombination_fraction of that (kept, it shortens the chain of operations that ends in the division).
// The missing markers fall at random, so branching marker by marker mispredicts: the observed markers
// become bits (bit b of word w is marker 64 w + b + 1; observed(first, n) gives the bits of markers
// first..first+n-1), one scan of the words right to left gives each word the next observed marker after
// it, and one scan left to right visits only the missing markers, their neighbours found by bit counts
// within the word.
template <class Seen, class X, class Put, class Pos, class Haldane, class Fraction>
void impute_markers(i8b m, Seen observed, X x, Put put, Pos pos, Haldane haldane, Fraction fraction) {
  constexpr i8b on_stack = 8;
  const i8b words = (m + 63) / 64;
  std::array<std::uint64_t, 2 * on_stack> small;
  std::vector<std::uint64_t> large;
  std::uint64_t *seen = small.data();
  if (words > on_stack) {
    large.resize(static_cast<std::size_t>(2 * words));
    seen = large.data();
  }
  std::uint64_t *next_after = seen + words; // by word: the first observed marker after it, m + 1 none
  for (i8b w = 0; w < words; ++w)
    seen[w] = observed(64 * w + 1, std::min<i8b>(64, m - 64 * w));
  const i8b end = m + 1;
  i8b right = end;
  for (i8b w = words - 1; w >= 0; --w) {
    next_after[w] = static_cast<std::uint64_t>(right);
    if (seen[w] != 0)
      right = 64 * w + std::countr_zero(seen[w]) + 1;
  }
  i8b left_before = 0; // the last observed marker before the word; 0 none
  for (i8b w = 0; w < words; ++w) {
    const i8b base = 64 * w;
    const i8b size = std::min<i8b>(64, m - base);
    const std::uint64_t bits = seen[w];
    std::uint64_t absent = ~bits & (size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1);
    while (absent != 0) {
      const int b = std::countr_zero(absent);
      absent &= absent - 1;
      const i8b j = base + b + 1;
      const std::uint64_t below = bits & ((std::uint64_t{1} << b) - 1);
      const std::uint64_t above = b == 63 ? 0 : bits >> (b + 1) << (b + 1);
      const i8b l = below != 0 ? base + 64 - std::countl_zero(below) : left_before;
      const i8b r = above != 0 ? base + std::countr_zero(above) + 1 : static_cast<i8b>(next_after[w]);
      if (l != 0 && r != end) {
        const wp g = x(l), xr = x(r), p = pos(j);
        const wp r1 = fraction(l, j, pos(l), p);
        const wp r2 = fraction(j, r, p, pos(r));
        const wp rr = r1 + r2 - 2.0 * r1 * r2;
        put(j, (xr * (1.0 - 2.0 * r2) * r1 * (1.0 - r1) + g * (1.0 - 2.0 * r1) * r2 * (1.0 - r2)) /
                   (rr * (1.0 - rr)));
      } else if (r != end) {
        put(j, x(r) * haldane(j, r, pos(j), pos(r)));
      } else if (l != 0) {
        // A left marker at map position 0 is as good a neighbour as any other.
        put(j, x(l) * haldane(l, j, pos(l), pos(j)));
      }
    }
    if (bits != 0)
      left_before = base + 64 - std::countl_zero(bits);
  }
}

// Bit b set when marker first + b (b < n) is observed.
template <class X> std::uint64_t observed_bits(X x, i8b first, i8b n) {
  std::uint64_t bits = 0;
  for (i8b b = 0; b < n; ++b)
    bits |= static_cast<std::uint64_t>(!is_missing_value(x(first + b))) << b;
  return bits;
}

// The same from markers stored contiguously (marker i at x[i]), two at a time where SSE2 compares them.
std::uint64_t observed_bits_stored(const wp *x, i8b first, i8b n) {
  std::uint64_t bits = 0;
  i8b b = 0;
#ifdef __SSE2__
  const __m128d absent = _mm_set1_pd(missing_value);
  for (; b + 1 < n; b += 2) {
    const __m128d pair = _mm_loadu_pd(x + first + b);
    bits |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpneq_pd(pair, absent))) << b;
  }
#endif
  for (; b < n; ++b)
    bits |= static_cast<std::uint64_t>(!is_missing_value(x[first + b])) << b;
  return bits;
}

} // namespace

void l_mmapmv(std::span<wp> row, const farray1<wp> &a, i8b t, wp v, marker_map_cache *marker_maps) {
  const i8b k = round_to_i8b(v);
  const i8b n = round_to_i8b(arg(a, k));
  if (n < 2)
    return;
  const i8b markers = n - 1;
  const i8b *rows = nullptr;
  const wp *fractions = nullptr;
  const wp *factors = marker_maps != nullptr ? marker_maps->factors(a, k, markers, rows, fractions) : nullptr;
  auto kept = [&](i8b ia, i8b ib, wp, wp) { return factors[rows[ia] + ib]; };
  auto kept_fraction = [&](i8b ia, i8b ib, wp, wp) { return fractions[rows[ia] + ib]; };
  auto computed = [](i8b, i8b, wp pa, wp pb) { return std::exp(-2.0 * (pb - pa)); };
  auto computed_fraction = [](i8b, i8b, wp pa, wp pb) {
    return recombination_fraction(std::exp(-2.0 * (pb - pa)));
  };
  if (t >= 1 && t + markers - 1 < static_cast<i8b>(row.size()) && a.allocated() && k + 1 >= a.lbound() &&
      k + markers <= a.ubound()) {
    // Markers and positions wholly inside the record and the block: read them directly.
    wp *x = row.data() + (t - 1);
    const wp *p = &a(k);
    auto get = [x](i8b i) { return x[i]; };
    auto put = [x](i8b i, wp value) { x[i] = value; };
    auto pos = [p](i8b i) { return p[i]; };
    auto observed = [x](i8b first, i8b count) { return observed_bits_stored(x, first, count); };
    if (factors != nullptr)
      impute_markers(markers, observed, get, put, pos, kept, kept_fraction);
    else
      impute_markers(markers, observed, get, put, pos, computed, computed_fraction);
    return;
  }
  record_view r{row};
  auto get = [&](i8b i) { return r.get(t + i - 1); };
  auto put = [&](i8b i, wp value) { r.put(t + i - 1, value); };
  auto pos = [&](i8b i) { return arg(a, k + i); };
  auto observed = [&](i8b first, i8b count) { return observed_bits(get, first, count); };
  impute_markers(markers, observed, get, put, pos, computed, computed_fraction);
}

} // namespace ondrel
