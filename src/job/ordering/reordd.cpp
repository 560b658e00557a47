/*
 * Sorts the labels of the label sets that ask for it and keeps each order with its inverse in one
 * shared table. A first pass over FLLKEY sizes the table and a work array; a second takes one set
 * after another, sorts integer labels with sortix and text labels with sortax, and turns the sort
 * index into a block of LEVORD. The running offset q ties row 3 of FLLKEY to these blocks.
 */
#include "job/ordering/reordd.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/job_data.hpp"
#include "json_access/sort_utilities.hpp"
#include "matrices/data_store_type.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace ondrel {

void reordd(error_handler &eh, farray2<i8b> &LEVORD, const farray1<ragged_column> &level_columns,
            const farray1<std::string> &FCTRLL, i8b NFLL, farray2<i8b> &FLLKEY, i8b &sort_count) {
  eht_scope scope(eh, "REORDD");
  LEVORD.deallocate();
  i8b largest = 0;
  i8b total = 0;
  for (i8b j = 1; j <= NFLL; ++j) {
    // Unsorted sets count towards total too, so it is an upper bound on the columns; sort_count
    // tells how many are in use.
    total += std::max<i8b>(FLLKEY(2, j), 0);
    if (FLLKEY(3, j) >= 0)
      largest = std::max(largest, FLLKEY(2, j));
  }
  if (NFLL < 1 || largest < 1) {
    LEVORD.allocate(1, 2, 1, 0);
    return;
  }
  std::vector<i8b> p;
  if (!alloc_guarded(eh, largest, largest, sizeof(i8b), [&] { p.resize(static_cast<std::size_t>(largest)); }))
    return;
  if (!alloc_guarded(eh, 2, sat_mul(2, total), sizeof(i8b), [&] { LEVORD.allocate(1, 2, 1, total); }))
    return;
  sort_count = 0;
  i8b q = 0;
  for (i8b j = 1; j <= NFLL; ++j) {
    if (FLLKEY(3, j) < 0)
      continue;
    FLLKEY(3, j) = q;
    const i8b m = FLLKEY(2, j);
    if (m < 1)
      continue;
    const std::span<i8b> index(p.data(), static_cast<std::size_t>(m));
    const bool integers = FLLKEY(5, j) == keyed_integer_factor;
    const i8b first = integers ? 1 : FLLKEY(1, j) + 1;
    const bool stored =
        integers ? j <= level_columns.size() && level_columns(j).values.allocated() &&
                       level_columns(j).values.lbound() <= 1 && level_columns(j).values.ubound() >= m
                 : FCTRLL.allocated() && first >= FCTRLL.lbound() && first + m - 1 <= FCTRLL.ubound();
    if (!stored) {
      eh.eht_add({.message = "the labels of level set " + to_string_integer_i8b(j) + " are not all stored",
                  .etype = ehs_internal});
      return;
    }
    if (integers)
      sortix(m, std::span<const i8b>(&level_columns(j).values(1), static_cast<std::size_t>(m)), index);
    else
      sortax(m, std::span<const std::string>(&FCTRLL(first), static_cast<std::size_t>(m)), index);
    // For labels c, a, b the sort index is 2, 3, 1: row 1 gets 2, 3, 1 and row 2, its inverse,
    // gets 3, 1, 2.
    for (i8b k = 1; k <= m; ++k) {
      const i8b level = index[static_cast<std::size_t>(k - 1)];
      LEVORD(1, q + k) = level;
      LEVORD(2, q + level) = k;
    }
    q += m;
    sort_count = q;
  }
}

} // namespace ondrel
