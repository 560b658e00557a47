// The walk over the prediction points of one predict statement: each call prepares the next point
// (the next occupied cells of the present table's first-list and later-list count lists, then the
// next combination of the listed values of the statement's other factors) in the prediction data
// row, and returns the point's prediction row number.
//
// Count-list positions follow a protocol with the caller: 0 = start of the list, p > 0 = pair p was
// taken last, -p = take the next cell after pair p. The odometer positions of the factors live in
// FREC row 6 of the statement's columns; the last order position (FREC row 8) varies fastest.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/cell_count_list.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_request_arrays.hpp"

namespace ondrel {

// Where the walk of one statement stands between calls.
struct prediction_point_walk {
  i8b first_position = 0;   // first-list count list
  i8b later_position = 0;   // later-list count list
  i8b first_row_part = 0;   // first-list part of the row number (1-based)
  i8b present_row_part = 0; // present part (first and later lists, 1-based)
  farray1<i8b> levels{1, max_present_records};
};

struct prediction_point_sizes {
  i8b first = 1; // first-list, later-list and other sizes of the statement (setpres6)
  i8b later = 1;
  i8b other = 1;
};

// Width of one value of base factor f: the data columns one value fills.
i8b factor_value_width(const prediction_request_arrays &req, i8b f);

// Prepares the next prediction point of statement s.
// in:     state (PRES, npres), req (PVALS, FREC rows 1-3, 7, 8 of block s, base rows 2, 4, 5),
//         sizes, parallel (-1: every factor steps together; > 0: the lead factor of the parallel
//         list; 0: none), first, later (the statement's count lists)
// in/out: walk, req.FREC row 6 of block s (odometer positions), data_row (0..ncol: the positions
//         of the statement's factors are written)
// out:    last (the point is the last of its cell, or of the statement), row (prediction row
//         number within the statement), stop (1: a classify factor has fewer listed values than a
//         point needs; the caller stops the walk)
void k7vprm(const prediction_design_state &state, prediction_request_arrays &req, i8b s,
            const prediction_point_sizes &sizes, i8b parallel, const cell_count_list &first,
            const cell_count_list &later, prediction_point_walk &walk, fspan1<wp> data_row, bool &last,
            i8b &row, i8b &stop);

// Takes the next cell of a count list (setdvecp) and writes the decoded levels of its records into
// the prediction data row at their factors' positions. Returns what setdvecp returns.
bool take_present_cell(const cell_count_list &list, i8b &position, const prediction_design_state &state,
                       const prediction_request_arrays &req, i8b s, bool later, prediction_point_walk &walk,
                       fspan1<wp> data_row, i8b &row_part, i8b &stride);

} // namespace ondrel
