#include "prediction/cell_count_list.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

// Pairs an insertion may shift to reach a hole.
constexpr i8b max_shift = 64;

// Room for `pairs` pairs, growing the words at least fourfold so that insertions stay linear overall.
bool ensure_room(error_handler &eh, cell_count_list &list, i8b pairs) {
  const i8b have = list.words.allocated() ? list.words.ubound() / 2 : 0;
  if (pairs <= have)
    return true;
  const i8b words = sat_mul(2, std::max(pairs, sat_mul(4, have)));
  return alloc_guarded(eh, words, words, sizeof(i8b), [&] { list.words.resize_upper(words); });
}

bool start_list(error_handler &eh, cell_count_list &list, i8b pairs, bool direct, i8b n) {
  farray1<i8b> fresh;
  const i8b words = sat_mul(2, pairs);
  if (!alloc_guarded(eh, words, words, sizeof(i8b), [&] { fresh.allocate(1, words, 0); }))
    return false;
  list.words.swap(fresh);
  list.n = n;
  list.h = 0;
  list.direct = direct;
  return true;
}

void set_pair(cell_count_list &list, i8b j, i8b cell, i8b count) {
  list.words(2 * j - 1) = cell;
  list.words(2 * j) = count;
}

// Flags (1..levels) of the levels that some value names; false (code -999) when they cannot be had.
bool listed_levels(error_handler &eh, i8b levels, fspan1<const wp> values,
                   std::vector<unsigned char> &flags) {
  const i8b size = std::max<i8b>(levels, 0) + 1;
  if (!alloc_guarded(eh, size, size, 1, [&] { flags.assign(static_cast<std::size_t>(size), 0); }))
    return false;
  for (i8b i = values.lbound(); i <= values.ubound(); ++i) {
    const wp r = std::round(values(i)); // halves away from zero; NaN compares false below
    if (r >= 1 && r <= static_cast<wp>(levels))
      flags[static_cast<std::size_t>(r)] = 1;
  }
  return true;
}

// The spread: the pairs j..n move to j+1, j+3, ..., each but the last followed by a hole, and the new
// pair takes j. Holes already among j..n are squeezed out on the way, so holes never meet; with none
// there, old pair j+t lands at j+1+2t, n becomes 2n-j+1 and h grows by n-j.
bool spread(error_handler &eh, cell_count_list &list, i8b j, i8b cell, i8b increment) {
  const i8b n = list.n;
  i8b kept = 0;
  for (i8b q = j; q <= n; ++q)
    kept += list.cell(q) > 0 ? 1 : 0;
  const i8b new_n = j + 2 * kept - 1;
  if (!ensure_room(eh, list, new_n + 1))
    return false;
  i8b to = new_n;
  for (i8b q = n; q >= j; --q) {
    if (list.cell(q) <= 0)
      continue;
    set_pair(list, to, list.cell(q), list.words(2 * q));
    if (to < new_n)
      set_pair(list, to + 1, 0, 0);
    to -= 2;
  }
  set_pair(list, j, cell, increment);
  set_pair(list, new_n + 1, 0, 0);
  list.h += (kept - 1) - (n - j + 1 - kept);
  list.n = new_n;
  return true;
}

} // namespace

bool start_sparse_list(error_handler &eh, cell_count_list &list, i8b room) {
  return start_list(eh, list, std::max<i8b>(room, 2), false, 0);
}

bool start_direct_list(error_handler &eh, cell_count_list &list, i8b cells) {
  const i8b n = std::max<i8b>(cells, 1);
  return start_list(eh, list, n, true, n);
}

bool k7vprds(error_handler &eh, cell_count_list &list, i8b cell, i8b increment) {
  // A cell outside the table would be written outside a direct list or read as a hole of a sparse one.
  if (cell < 1 || (list.direct && cell > list.n)) {
    eh.eht_add({.message = "cell " + to_string_integer_i8b(cell) + " is outside the count list of " +
                           to_string_integer_i8b(list.n) + " cells",
                .etype = ehs_internal,
                .routine = "K7VPRDS"});
    return false;
  }
  if (list.direct) {
    list.words(2 * cell - 1) += increment;
    return true;
  }
  const i8b n = list.n;
  if (n > 0 && list.cell(n) == cell) {
    list.words(2 * n) += increment;
    return true;
  }
  if (n <= 0 || cell > list.cell(n)) {
    if (!ensure_room(eh, list, std::max<i8b>(n, 0) + 2))
      return false;
    list.n = std::max<i8b>(n, 0) + 1;
    set_pair(list, list.n, cell, increment);
    set_pair(list, list.n + 1, 0, 0);
    return true;
  }

  // The cell lies before the last pair: find its place j and where the search for a hole starts.
  i8b j = 1;
  i8b start = 0;
  if (cell < list.cell(1)) {
    start = list.h > 0 ? 1 : n;
  } else {
    i8b lo = 1;
    i8b hi = n;
    do {
      i8b mid = (lo + hi) / 2;
      if (list.cell(mid) <= 0) // holes are never adjacent and pair n is none
        ++mid;
      const i8b c = list.cell(mid);
      if (c > cell) {
        hi = mid;
      } else if (c < cell) {
        lo = mid;
      } else {
        list.words(2 * mid) += increment;
        return true;
      }
    } while (hi - lo > 5);
    for (j = lo;; ++j) {
      const i8b c = list.cell(j);
      if (c <= 0)
        continue;
      if (c == cell) {
        list.words(2 * j) += increment;
        return true;
      }
      if (c > cell)
        break;
    }
    if (list.h == 0) {
      start = n;
    } else if (j > 1 && list.cell(j - 1) <= 0) {
      set_pair(list, j - 1, cell, increment);
      --list.h;
      return true;
    } else {
      start = j;
    }
  }

  // A hole far ahead would make every insertion into a long run of pairs a long shift (quadratic in
  // random order); beyond a short reach the pairs from j are spread instead.
  const i8b reach = std::min(n, start + max_shift);
  i8b p = start + 1;
  while (p <= reach && list.cell(p) > 0)
    ++p;
  if (p > reach)
    return spread(eh, list, j, cell, increment);
  for (i8b q = p; q > j; --q)
    set_pair(list, q, list.cell(q - 1), list.words(2 * (q - 1)));
  set_pair(list, j, cell, increment);
  --list.h;
  return true;
}

void k7vprdt(error_handler &eh, cell_count_list &list) {
  eht_scope scope(eh, "K7VPRDT");
  const i8b n = list.n;
  i8b next = 2; // the next free position once a hole has been met
  while (next <= n && list.cell(next) > 0)
    ++next;
  for (i8b i = next + 1; i <= n; ++i) {
    if (list.cell(i) == 0)
      continue;
    set_pair(list, next, list.cell(i), list.words(2 * i));
    ++next;
  }
  const i8b kept = std::min(next, n + 1) - 1;
  if (kept + list.h == n) {
    list.n = kept;
    list.h = 0;
    return;
  }
  eh.eht_add({.message = "unexpected values: " + to_string_integer_i8b(n) + " " +
                         to_string_integer_i8b(list.h) + " " + to_string_integer_i8b(kept + 1) + " " +
                         to_string_integer_i8b(n),
              .etype = ehs_internal});
}

void l_zeropden(error_handler &eh, cell_count_list &list, i8b inner, i8b levels, i8b outer,
                fspan1<const wp> values) {
  std::vector<unsigned char> flags;
  if (!listed_levels(eh, levels, values, flags))
    return;
  for (i8b i = 1; i <= levels; ++i) {
    if (flags[static_cast<std::size_t>(i)])
      continue;
    for (i8b j = 1; j <= outer; ++j)
      for (i8b k = 1; k <= inner; ++k) {
        const i8b c = k + inner * (i - 1) + inner * levels * (j - 1);
        if (c <= list.n) // a trimmed list holds no counts beyond n
          list.words(2 * c - 1) = 0;
      }
  }
}

void l_zeropspa(error_handler &eh, cell_count_list &list, i8b inner, i8b levels, fspan1<const wp> values) {
  if (inner < 1 || levels < 1)
    return;
  std::vector<unsigned char> flags;
  if (!listed_levels(eh, levels, values, flags))
    return;
  if (std::all_of(flags.begin() + 1, flags.end(), [](unsigned char f) { return f != 0; }))
    return;
  for (i8b j = 1; j <= list.n; ++j) {
    const i8b c = list.cell(j);
    if (c > 0 && !flags[static_cast<std::size_t>((c - 1) / inner % levels + 1)])
      list.words(2 * j) = 0;
  }
}

i8b prnumber(fspan1<const i8b> pairs, i8b n, i8b level) {
  if (n < 1)
    return 0;
  const i8b b = pairs.lbound() - 1; // pair j is pairs(b + 2j - 1), pairs(b + 2j)
  if (level < pairs(b + 1) || level > pairs(b + 2 * n - 1))
    return 0;
  // Levels ascend strictly, so the first pair not below the level is the only candidate.
  i8b lo = 1;
  i8b hi = n;
  while (lo < hi) {
    const i8b mid = lo + (hi - lo) / 2;
    if (pairs(b + 2 * mid - 1) < level)
      lo = mid + 1;
    else
      hi = mid;
  }
  return pairs(b + 2 * lo - 1) == level ? pairs(b + 2 * lo) : 0;
}

} // namespace ondrel
