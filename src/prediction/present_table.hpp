// The present table of the prediction design: its records (PRES), the per-statement strides and
// sizes of the first-list and later-list tables, the numbering and decoding of their cells, and the
// averaging weights derived from the cell counts.
//
// Cells of every table are numbered from 1 in mixed radix, the earlier record varying slowest. The
// first-list table of a statement spans the records whose present code is in group -1 (-1 .. -100),
// the later-list table those in later groups (-101 and below); a record with no present code in the
// statement (word 5 >= 0) belongs to neither. FREC columns: block 0 the base factors (1..NBASE),
// block s the factor records of statement s (s NBASE + 1 .. s NBASE + NBASE).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/cell_count_list.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_request_arrays.hpp"

namespace ondrel {

struct error_handler;

// Forms PRES from the present lists of all statements, in the first statement's factor order.
// in:     req (FREC, NPTABL, NPRED, NBASE), model
// out:    state.PRES, npres, present_flag, present_table_size, present_first, present_end
// in/out: req.NPTABL row 16 (-1 for a statement whose present factor does not fit the 20 records)
// A factor that cannot be placed among the model's factors ends the formation with an error
// (severity 4, not terminating) and present_table_size -1.
void form_present_table(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
                        const design_model_view &model);

// Word 5 of every record := the present code of its factor in statement s (FREC row 4).
void set_statement_codes(prediction_design_state &state, const prediction_request_arrays &req, i8b s);

// Strides, marks, sizes and factor order of statement s.
// in:     state.PRES words 1, 4, 5; req.FREC rows 1, 3, 6 of block s
// out:    PRES word 6 of the coded records; FREC rows 7 (-99 first list, -98 later lists) and 8
//         (first-list factors first, then later-list, then the other classify factors)
// out:    first_size, later_size (set to 1, then the products of the listed-value counts of the
//         classify factors of each list)
// in/out: other_size (multiplied by the listed-value counts of the other classify factors)
// in/out: first, later: a direct list is shortened past its empty last cells (never below 1)
// A factor in a present and a parallel list: "present and parallel lists clash (" k ", " f ")"
// (severity 4, not terminating); its record still gets its stride.
void setpres6(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req, i8b s,
              cell_count_list &first, cell_count_list &later, i8b &first_size, i8b &later_size,
              i8b &other_size);

// Splits a present-table cell into its 0-based first-list and later-list indices. Records with no
// present code still consume their digit, so present-table cells stay valid for every statement.
void k7vprdp(const prediction_design_state &state, i8b cell, i8b &first_index, i8b &later_index);

// Takes the next cell of a count list from `position` (0 before the first) and decodes it.
// in/out: position (advanced past the cell taken; past the end when a direct list has none left)
// out:    levels(k) = the level of record k for the records of the selected tables (later: the
//         later-list records, else the first-list records), 0 for the others; levels is 1..npres
// in/out: row_part (grows by the position of each classify factor's level among its listed values,
//         times its stride), stride (start it at the table's row-part size)
// Returns false, touching nothing but `position`, when no cell is decoded: a list of one cell,
// a position past the end, or no occupied cell left in a direct list.
bool setdvecp(const cell_count_list &list, i8b &position, const prediction_design_state &state,
              const prediction_request_arrays &req, i8b s, bool later, farray1<i8b> &levels, i8b &row_part,
              i8b &stride);

// Rewrites the counts of a count list of statement s into averaging denominators: every occupied
// cell gets the number of occupied cells that share its classify levels. `group` is the code group
// of the list's records (-1 first list, -2 later lists). A direct list gets the marker -111.
void l_preswts(error_handler &eh, const prediction_design_state &state, const prediction_request_arrays &req,
               i8b s, cell_count_list &list, i8b group);

// The count of `cell` (1-based) in a count list of either form; 0 when absent or outside the list.
i8b cell_count(const cell_count_list &list, i8b cell);

// Averaging weight of a point: 1 / c1 / c2 with c1, c2 the denominators of the point's cells (0-based
// indices); 0 for an empty cell. A later list of one cell counts as c2 = 1.
wp getprwt(const cell_count_list &first, i8b first_index, const cell_count_list &later, i8b later_index);

// Rearranges a table of sizes(1) x ... x sizes(m) reals, laid out with factor order(1) slowest and
// order(m) fastest, in place into natural factor order (factor m fastest). A copy that cannot be had
// is reported with code -999 (the number of cells) and leaves the table as it was.
void k7vprdtr(error_handler &eh, i8b m, fspan1<const i8b> order, fspan1<const i8b> sizes, fspan1<wp> table);

} // namespace ondrel
