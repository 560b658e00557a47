// The prediction design driver (k7vprd): once per fit, before the first iteration, it turns the
// predict statements into the prediction design that the absorb step of the FINAL pass eliminates
// through the factorised equations.
//
// Outputs (the contract with the absorb step and the report), in `prediction_design`:
//   store.cells      row-linked store, cells 1..neq the heads of the equations' rows; a row holds one
//                    cell per prediction row with a nonzero coefficient on its equation (column = the
//                    prediction row, value = coefficient x cell weight), ascending along `next`;
//                    store.cell_counter the cells in use (neq after the set-up)
//   row_table(2, n)  n >= row_counter; (1, r) stays 0, (2, r) the anchor of row r (the row itself
//                    when its statement has a margin row, else the statement's first row)
//   row_counter      prediction rows formed, numbered over all statements in statement order
//   NPTABL rows 15, 16 of each statement: its last row; its outcome (0 designed, -1 dropped, -2
//                    weights did not fit PVALS, -4 prediction abandoned for every statement)
//   var_pv_size      words of var(PV): n(n+1)/2 per designed statement of n rows, n + 1 with a margin
//   nesting          length 0, or neq + 27 words when an associate list was read: 8, tens count,
//                    units count, NESTA(1..8), NESTB(1..8), NESTL(1..8), the nesting code of each
//                    equation (0 outside the associated factors)
//   state.notice_codes / notice_count: what the design left undone (5 unequal parallel lists, 6
//                    unexpected factor chain, 7 cannot average, 8 no weight, 9 statement dropped,
//                    12 classify factor without values, 13 model terms too complicated)
// When the handler ends terminated the store, the row table and the nesting record are left
// allocated and empty.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/cell_count_list.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_design_store.hpp"
#include "prediction/prediction_request_arrays.hpp"

namespace ondrel {

struct error_handler;
struct ainv_mtxs;
struct prediction_design;
struct prediction_design_context;

// The design of one predict statement (roles, weights, points and stored rows). A null pointer
// stands for the design that is not built yet: the statement gets a "not implemented" warning and
// is marked -1.
using statement_design_fn = void (*)(error_handler &, const prediction_design_context &, prediction_design &,
                                     prediction_request_arrays &, i8b statement);

// What k7vprd reads of the fit. The data records are the design store of the data as the fit keeps
// it: the pairs of record i start after record_starts(i); pair 1 is the response (column 1), the pairs
// that follow while their column is at least 2 give an equation and its design value.
struct prediction_design_context {
  fspan1<const i8b> record_starts{}; // nrec
  fspan1<const wp> design_values{};
  fspan1<const i8b> design_columns{};
  i8b neq = 0;
  i8b ncol = 0; // the prediction data row and the level map run 0..ncol
  const design_model_view *model = nullptr;
  // What the statement design reads of the model terms.
  fspan1<const i8b> term_kind{};  // nonzero: a random term
  fspan1<const i8b> term_group{}; // a group >= 1 other than current_group is left out of the rows
  i8b current_group = 0;
  fspan1<const i8b> term_factor{}; // first model factor of each term
  fspan1<const i8b> factor_size{}; // equations of each model factor
  fspan1<const i8b> factor_data_levels{};
  fspan2<const wp> data_summary{};  // row 2 of column v: the value used when data-row position v is averaged
  fspan1<const wp> factor_offset{}; // offset or threshold of transformed covariates
  fspan2<const wp> covariate_coefficients{};
  // The special-term register and the known-matrix store holding the supports of covariate bases.
  const farray2<i8b> *special_terms = nullptr;
  const ainv_mtxs *known = nullptr;
  i8b nterm = 0;
  i8b default_inner_count = 1;
  i8b pvals_limit = 0; // largest length PVALS may reach
  statement_design_fn design_statement = nullptr;
};

struct prediction_design {
  // Outputs.
  prediction_design_store store;
  farray2<i8b> row_table;
  i8b row_counter = 0;
  i8b var_pv_size = 0;
  farray1<i8b> nesting;
  i8b nesting_size = 0;

  // Working storage of one run.
  i8b workspace_pairs = 0;      // W: room of the present-table count lists, in pairs
  farray1<wp> equation_sums;    // (neq)
  farray2<i8b> equation_counts; // (4, neq): records at -1, at +1, occurrences, nesting code
  farray1<wp> margin;           // (neq)
  farray1<wp> data_row;         // (0:ncol), -1e-37 = not set
  farray1<i8b> level_map;       // (0:ncol): the base factor reading each data column
  cell_count_list data_cells;   // records per present-table cell
  i8b present_estimate = 0;     // NP
  i8b invalid_arguments = 0;    // transformed covariates given the result zero

  // State of the design kept per fit: PRES, association tables, notice codes; IWRK, INTR and the
  // term status pair for the term walk.
  prediction_design_state state;
  farray1<i8b> IWRK{1, 10};
  farray1<i8b> INTR{1, 5};
  bool term_ok = false;
  i8b term_reason = 0;
};

// Set-up steps 1-8: counters zeroed, working stores, design store, row table, association and
// present table (l_k7vprn), the data-pass count list (sparse from min(1000, W / 4) cells). False
// ends the routine.
bool k7vprd_setup(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
                  prediction_design &d);
// The pass over the data records, then the level map and NPTABL(9, 1). False ends the routine.
bool k7vprd_data_pass(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
                      prediction_design &d);

// k7vprd: set-up, the pass over the data, the design of each statement (ctx.design_statement) and
// the end.
// The working stores are released on return.
// in:     ctx
// in/out: req (NPRED lowered to 0 on a workspace failure; NPTABL rows 9 of the first column, 15
//         and 16; PVALS grows; FREC rows 6-8 of the statement blocks)
// out:    d (see above)
void k7vprd(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
            prediction_design &d);

} // namespace ondrel
