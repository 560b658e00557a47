// The design matrix of a whole fit in one compressed form: one design row per analysis record (a data
// record times a trait), each a run of (value, column) entries stored one after the other. The first
// entry of every row is the response, in column 1; the term entries follow in columns 2 and above.
// Row r occupies positions row_starts(r) + 1 .. row_starts(r + 1) (the last row ends at nentries), so a
// reader finds a row's end from row_starts or at the next column below 2: the next row's response, or
// the 0 that dmt_finalise writes after the last entry. This is the layout k7vxxs reads.
//
// Positions and column numbers are 64-bit. values and columns always have the same length (the
// capacity), at least nentries + 1 after anything that stores: the spare slot takes the terminator.
// A growth that fails (code -999) leaves the store as it was.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table_store;

struct design_mtx {
  i4b is_setup = 0;     // logical: dmt_setup has completed
  i4b is_finalised = 0; // logical: dmt_finalise has run; dmt_setup does not clear it
  i8b nentries = 0;
  farray1<wp> values;
  farray1<i8b> columns;
  farray1<i8b> row_starts; // element r: entries stored before design row r

  i8b capacity() const { return values.allocated() ? values.size() : 0; }

  // Gives values and columns n + 1 elements keeping the first nentries: exactly (shrinking too), or
  // with `exact` false only growing, to the larger of n + 1 and twice the capacity.
  void dmt_resize_to(error_handler &eh, i8b n, bool exact);
  // Starts the store afresh with row slots for nrows rows and a capacity of reserve + 1 (reserve 100
  // by default). Does nothing once set up unless `force`.
  void dmt_setup(error_handler &eh, i8b nrows, std::optional<i8b> reserve = {},
                 std::optional<bool> force = {});
  // Gives space back when more than `threshold` (1000) slots are unused.
  void dmt_shrink(error_handler &eh, std::optional<i8b> threshold = {});
  // Room for n more entries, growing by doubling.
  void dmt_reserve(error_handler &eh, i8b n);
  // Appends (value, column + offset).
  void dmt_set_column(error_handler &eh, wp value, i8b column, i8b offset);
  // The terminator after the last entry.
  void dmt_finalise();
  void dmt_dump(bool sparse, std::string_view title) const;
  // Row slots: exactly n when the store is not set up (contents dropped), else n more (kept).
  void dmt_add_rows(error_handler &eh, i8b n);
  // Appends (value, j + offset) for j = first..last.
  void dmt_set_columns_real_wp_scalar(error_handler &eh, wp value, i8b first, i8b last, i8b offset);
  // Appends (v(k), offset + k) for every element of v, in order.
  void dmt_set_columns_real_wp_1d(error_handler &eh, const farray1<wp> &v, i8b offset);
  void dmt_set_columns_real_wp_1d(error_handler &eh, const wp *v, i8b n, i8b offset);

  // Appends without growing: the caller reserved the room.
  void push(wp value, i8b column) {
    ++nentries;
    values(nentries) = value;
    columns(nentries) = column;
  }
};

// "TABLE_DESIGN_MTX": one table row per stored entry (VALUES, ROWID, COLID) of rows 1..nrows.
void store_design_mtx_table(error_handler &eh, output_table_store &otst, i8b nrows, i8b nentries,
                            const farray1<wp> &values, const farray1<i8b> &columns,
                            const farray1<i8b> &row_starts);

} // namespace ondrel
