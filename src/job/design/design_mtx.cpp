/*
 * Keeps a sparse design matrix as growing parallel arrays of values and column numbers, with one
 * start per row, and copies such a matrix into an output table. Setup sizes the row starts and
 * reserves entry space; the column setters then append at the end of the entries, making room
 * before they push. Every resize leaves one slot beyond the requested entries, which finalising
 * uses for an end mark. Errors travel through the handler, so each step tests its terminate flag
 * before going on.
 */
#include "job/design/design_mtx.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace ondrel {

// Allocates n + 1 elements for n entries, so the default reserve of 100 asks for 101. Only the
// first nentries elements are carried over, as nothing beyond them is in use.
void design_mtx::dmt_resize_to(error_handler &eh, i8b n, bool exact) {
  eht_scope scope(eh, "DMT_RESIZE_TO");
  const bool had = values.allocated();
  const i8b old_capacity = capacity();
  reallocate_real_wp_1d(eh, values,
                        {.upper = n + 1, .keep = true, .exact = exact, .copy_limit = nentries, .fill = 0.0});
  if (eh.terminate)
    return;
  // columns follows values to the same length, so that the two never differ.
  reallocate_integer_i8b_1d(eh, columns,
                            {.upper = values.size(), .keep = true, .copy_limit = nentries, .fill = 0});
  if (!eh.terminate)
    return;
  // The store stays as it was: values goes back to its old length (which frees, so cannot fail).
  if (!had) {
    values.deallocate();
  } else if (values.size() != old_capacity) {
    values.storage().resize(static_cast<std::size_t>(old_capacity));
    values.storage().shrink_to_fit();
  }
}

void design_mtx::dmt_setup(error_handler &eh, i8b nrows, std::optional<i8b> reserve,
                           std::optional<bool> force) {
  eht_scope scope(eh, "DMT_SETUP");
  // A store already set up is left untouched, its entries included, and both size arguments are
  // ignored unless force is true.
  if (is_setup != 0 && !force.value_or(false))
    return;
  // Must be cleared before dmt_add_rows, which allocates the row starts afresh only while this is
  // 0. It also stays 0 if either allocation below fails.
  is_setup = 0;
  nentries = 0;
  values.deallocate();
  columns.deallocate();
  row_starts.deallocate();
  if (!eh.terminate)
    dmt_add_rows(eh, nrows);
  if (!eh.terminate)
    dmt_resize_to(eh, reserve.value_or(100), true);
  if (!eh.terminate)
    is_setup = 1;
}

void design_mtx::dmt_shrink(error_handler &eh, std::optional<i8b> threshold) {
  // Small surpluses are kept, since a resize copies both arrays. The spare slot survives the trim.
  if (capacity() - nentries > threshold.value_or(1000))
    dmt_resize_to(eh, nentries, true);
}

void design_mtx::dmt_reserve(error_handler &eh, i8b n) {
  // Only a growth needs the helpers: the test keeps the hot path of formation free of them.
  if (nentries + n + 1 > capacity())
    dmt_resize_to(eh, nentries + n, false);
}

void design_mtx::dmt_set_column(error_handler &eh, wp value, i8b column, i8b offset) {
  // Room is needed for the new entry and the spare slot: with 99 entries and capacity 101 the push
  // fits, with 100 entries the store grows first.
  if (capacity() < nentries + 2) {
    dmt_resize_to(eh, nentries + 1, false);
    if (eh.terminate)
      return;
  }
  push(value, column + offset);
}

void design_mtx::dmt_finalise() {
  if (capacity() < nentries + 1)
    return; // no spare slot: the store was never set up
  // The closing zero lies past the last entry and is not counted in nentries, so a later push
  // would overwrite it.
  columns(nentries + 1) = 0;
  is_finalised = 1;
}

void design_mtx::dmt_dump(bool sparse, std::string_view title) const {
  dump_title(title, true);
  const auto span_of = [](const auto &a) {
    using T = std::remove_cvref_t<decltype(*a.data())>;
    return std::span<const T>(a.data(), static_cast<std::size_t>(a.allocated() ? a.size() : 0));
  };
  dump_ccs_matrix(row_starts.allocated() ? row_starts.size() : 0, nentries, span_of(values), span_of(columns),
                  span_of(row_starts), {}, {}, {}, {}, sparse);
  dump_title(title, true, true);
}

void design_mtx::dmt_add_rows(error_handler &eh, i8b n) {
  eht_scope scope(eh, "DMT_ADD_ROWS");
  if (is_setup == 0) {
    reallocate_integer_i8b_1d(eh, row_starts, {.upper = n});
    return;
  }
  const i8b current = row_starts.allocated() ? row_starts.size() : 0;
  // Added rows start at 0 and existing starts are kept; the caller has to fill in the new ones.
  reallocate_integer_i8b_1d(eh, row_starts, {.upper = current + n, .keep = true, .fill = 0});
}

void design_mtx::dmt_set_columns_real_wp_scalar(error_handler &eh, wp value, i8b first, i8b last,
                                                i8b offset) {
  // An empty range is valid and adds nothing. With first 2, last 4 and offset 10, the value goes
  // to columns 12, 13 and 14.
  if (last < first)
    return;
  dmt_reserve(eh, last - first + 1);
  if (eh.terminate)
    return;
  for (i8b j = first; j <= last; ++j)
    push(value, j + offset);
}

void design_mtx::dmt_set_columns_real_wp_1d(error_handler &eh, const wp *v, i8b n, i8b offset) {
  n = std::max<i8b>(n, 0);
  dmt_reserve(eh, n);
  if (eh.terminate)
    return;
  // Zeros in v are stored like any other value, so the row gains exactly n entries.
  for (i8b k = 1; k <= n; ++k)
    push(v[k - 1], offset + k);
}

void design_mtx::dmt_set_columns_real_wp_1d(error_handler &eh, const farray1<wp> &v, i8b offset) {
  dmt_set_columns_real_wp_1d(eh, v.data(), v.allocated() ? v.size() : 0, offset);
}

void store_design_mtx_table(error_handler &eh, output_table_store &otst, i8b nrows, i8b nentries,
                            const farray1<wp> &values, const farray1<i8b> &columns,
                            const farray1<i8b> &row_starts) {
  eht_scope scope(eh, "STORE_DESIGN_MTX_TABLE");
  const i8b pos = otst.otst_register_table(eh);
  if (eh.terminate)
    return;
  output_table &t = otst.table(pos);
  t.ott_setup(eh, "TABLE_DESIGN_MTX", {.nrows = nentries});
  for (std::string_view tag : {"VALUES", "ROWID", "COLID"}) {
    if (eh.terminate)
      return;
    // The order of the tags fixes the column numbers 1, 2 and 3 used when filling below.
    t.ott_add_column(eh, tag == "VALUES" ? ot_col_type_real : ot_col_type_integer, tag, {.name = tag});
  }
  if (eh.terminate || nentries < 1)
    return;
  // Filled by columns: the rows run in storage order, so VALUES and COLID are the store's own runs
  // from the first row's start, and ROWID is the row number repeated over each row's run.
  const i8b first = nrows >= 1 ? row_starts(1) + 1 : 1;
  const i8b count = std::max<i8b>(nrows >= 1 ? nentries - first + 1 : 0, 0);
  std::vector<i8b> row_ids;
  try {
    row_ids.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = count});
    return;
  }
  for (i8b i = 1; i <= nrows; ++i) {
    const i8b from = row_starts(i) + 1;
    // A row start counts the entries before the row. With starts 0 and 3 and 5 entries, row 1
    // covers 1 to 3 and row 2 covers 4 to 5; the last row ends at nentries. A row without entries
    // gives from > to and writes no ids.
    const i8b to = i < nrows ? row_starts(i + 1) : nentries;
    for (i8b k = from; k <= to; ++k)
      row_ids[static_cast<std::size_t>(k - first)] = i;
  }
  t.ott_set_column_real_wp(eh, 1, &values(first), count, 1);
  if (!eh.terminate)
    t.ott_set_column_integer(eh, 2, std::span<const i8b>(row_ids));
  if (!eh.terminate)
    t.ott_set_column_integer(eh, 3, &columns(first), count, 1);
}

} // namespace ondrel
