// The prediction design store and the sparse design row of one prediction point.
//
// Store: cells of the equation store's cell type (column, next, value). Cells 1..neq are the row
// heads, one per equation; a row holds one cell per prediction row r with a nonzero coefficient on
// its equation (column = r), chained by `next` in ascending column order (0 ends the chain); a head
// with column 0 is an empty row. Cells after neq are taken in order; cell_counter counts the cells
// in use, the heads included. tails(e) is the cell last written in row e (e at the start), so that
// rows filled in ascending prediction-row order append without walking. The store never shrinks.
//
// Sparse design row of the current point: equations row_equations(1..m), strictly ascending, with
// their values row_values(1..m). equation_offset is added to every equation the storing routines
// are given (the equation before the first equation of the model term being stored).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

struct error_handler;

struct prediction_design_store {
  farray1<linklist> cells;
  farray1<i8b> tails;
  i8b neq = 0;
  i8b cell_counter = 0;
  i8b current_row = 0; // the prediction row values are stored against

  farray1<i8b> row_equations;
  farray1<wp> row_values;
  i8b m = 0;
  i8b equation_offset = 0;
};

// Sets up an empty store of `neq` rows with room for `cells` cells (at least neq) and a sparse
// design row of 2 neq entries. False (code -999 reported, store unchanged) when it cannot be had.
bool start_design_store(error_handler &eh, prediction_design_store &st, i8b neq, i8b cells);

// Grows the store so that `extra` more cells fit after the cells in use; false (code -999) when it
// cannot grow. The storing routines assume this room.
bool make_store_room(error_handler &eh, prediction_design_store &st, i8b extra);

// Adds `value` at equation k + equation_offset of the sparse design row (appended, summed into an
// equal equation or inserted in order).
void l_saveval(prediction_design_store &st, wp value, i8b k);
// Adds `value` at offsets 1..n.
void l_savevec(prediction_design_store &st, wp value, i8b n);
// Adds w(k) at offset k for k = 1..n, skipping zeros.
void savewts(prediction_design_store &st, fspan1<const wp> w, i8b n);

// Position (m >= 1) of `equation` in the sparse design row when present, else of the first larger
// equation, and m when it is larger than every entry (never m + 1).
i8b l_whereis(const prediction_design_store &st, i8b equation);

// Adds `value` at (equation e, current_row) of the store: the head when the row is empty, summed into
// the cell of an equal row, else a new cell in column order (from the row's tail when current_row
// is not below it). e < 1 stores nothing. Needs room for one more cell.
void l_savecol(prediction_design_store &st, wp value, i8b e);

} // namespace ondrel
