// Steps of the design of one predict statement that stand apart from its cell loop: the roles of
// its base factors with their averaging weights, the check of its associated factors and of its
// parallel lists, its number of cells, the spreading and check of a predict weights list, and the
// notice on factors averaged with a weight count other than their levels.
//
// FREC columns: base factor i is column i of the base block (row 1 its model factor, row 2 its data
// column, row 4 the model factor of its main effect); statement s holds column c = s NBASE + i
// (row 1 named, row 2 start of its values in PVALS, row 3 their count, rows 4-5 present code or
// averaging weights, row 6 its role, row 7 parallel mark).
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/prediction_term_walk.hpp"

#include <vector>

namespace ondrel {

struct error_handler;
struct model_tables;

struct statement_roles {
  i8b index_factor = 0;     // base factor of the inner value loop, 0 when none
  bool named_index = false; // the index factor is named in the statement (its values are listed)
  i8b inner_count = 1;      // runs of the inner value loop
  i8b value_start = 0;      // first value of the named index factor in PVALS
  bool rescale = false;     // a weight sum differs from 1
};

enum class roles_result { designed, no_weight_room };

// Roles of the base factors of statement s (FREC row 6), NAVE of the associated factors, the
// averaging weights of the averaged factors (averaging_weights), the inner value loop and the
// rescaling switch. A classify factor without values raises notice code 12. default_inner_count is
// the inner loop count without an index factor. no_weight_room: the statement is marked -2.
roles_result statement_factor_roles(error_handler &eh, const term_walk_model &model,
                                    fspan1<const i8b> equation_occurrences, prediction_request_arrays &req,
                                    prediction_design_state &state, i8b s, i8b default_inner_count,
                                    i8b pvals_limit, fspan1<wp> weight_sums, statement_roles &roles);

// At most one associated factor of each associate group may be classified (NAVE(k) < 0). False,
// with "aborting predict statement <s>, unable to predict both associated factors <a> and <b>" and
// NPTABL(16, s) = -1, when a group has two.
bool associated_factors_allowed(error_handler &eh, const model_tables &mt, prediction_request_arrays &req,
                                const prediction_design_state &state, i8b s);

// The parallel lists of statement s must have one length. False, with notice code 5, the "parallel
// argument lists are not all the same length" message, a line per parallel factor and NPTABL(16, s)
// = -1, when they do not. A negative parallel indicator marks every factor with values parallel
// (FREC row 7: 1 for the first, -1 for the others).
bool parallel_lengths_agree(error_handler &eh, const model_tables &mt, prediction_request_arrays &req,
                            prediction_design_state &state, i8b s);

// Cells of statement s: the inner count (when no index factor was named, else 1) times the value
// counts of its named factors that are not followers of a parallel list.
i8b statement_cells(const prediction_request_arrays &req, i8b s, const statement_roles &roles);

// A predict weights list of L values at the front of `weights` (N cells) for a table whose data counts
// are cell_counts(1..N): a short list is spread from the last cell backwards over the cells with data
// (cells without data take 0), with a warning when L differs from the cells with data; nonzero
// weights of empty cells are reported (the first 10), zeroed and counted.
void spread_predict_weights(error_handler &eh, i8b s, i8b L, fspan1<const i8b> cell_counts,
                            fspan1<wp> weights);

// "in averaging <name> with <levels> levels for predict statement <s>" with its continuation, once
// per factor the walk averaged with a weight count other than its levels.
void averaging_notices(error_handler &eh, const model_tables &mt, fspan1<const i8b> factor_size,
                       const std::vector<i8b> &uneven_weights, i8b s);

} // namespace ondrel
