// Associated (nested) factors of the prediction design: the association tables set up from the job's
// associate list, the check of model terms holding two associated factors, the report of nesting
// errors found in the data, and the weights of the associated factors.
//
// Nesting codes (one per equation, 0 for an equation of no associated factor) code the enclosing
// levels of an equation of associated position q: with c its code, the level of position q-1 is
// ((c - 1) mod NESTL(q-1)) + 1 and the code of that enclosing level is (c - 1) div NESTL(q-1).
// The equation counts passed here are the design's (4, positions) integer table; row 4 holds the
// codes. Equation sums and the integer work vector are indexed by equation like the codes.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// Association set-up from the associate list at NPTABL(9, 1).
// in:     req (NPTABL, IVALS, FREC base block), model, position_limit (the positions the equation
//         tables hold)
// out:    state NESTA, NESTB, NESTL, tens/units/associated counts, nested position, associate_position
// out:    row 4 of equation_counts over each associated factor's equations := 0
// A factor that cannot be associated (in no model term, fewer than 2 levels, not in the model's
// factor list, or nested beyond the position limit) drops the association: notice code 1, the
// warning "failed to set up association for predict in relation to <name>, aborting all predict
// statements" (severity 3), associate_position 0 and NPTABL(16, .) = -1 for every statement.
void setup_association(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
                       const design_model_view &model, fspan2<i8b> equation_counts, i8b position_limit);

// Association set-up, then the present table, once per job before the statements.
void l_k7vprn(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
              const design_model_view &model, fspan2<i8b> equation_counts, i8b position_limit);

// Check of one factor of a model term while statement `statement` is designed at prediction row
// `row`: `factor` is compared with NAVE(1..n) (the value the statement's roles store there).
// Updates recorded_position, held_position and warned_row. Returns 1 when the statement cannot be
// weighted (a later factor of the term comes later in the same associate list), else 0.
i8b l_chknest(error_handler &eh, prediction_design_state &state, i8b factor, std::string_view term_name,
              i8b statement, i8b row);

// Nesting error found by the data pass: equation 0 for an incomplete set of levels (error with the
// levels NESTV(1..n), nine a line), else the equation whose nesting code is inconsistent at
// associated position `position` (warning, once per text). Notice code 1 in both cases.
void l_nesterr(error_handler &eh, prediction_design_state &state, i8b equation, i8b position,
               fspan2<const i8b> equation_counts);

// Weights of the associated factors at positions a+1..g of statement s.
// in:     previous (the classified position k0, 0 when none), a, g, req (FREC of block s, PVALS),
//         equation_counts row 4 (nesting codes)
// in/out: sums (equation sums, rewritten into weights), work (whole-number copies)
// out:    averaged (the averaged associated position, 0 when none); state.current_divisor
void l_asswts(prediction_design_state &state, const prediction_request_arrays &req, i8b s, i8b previous,
              i8b &averaged, i8b a, i8b g, fspan1<wp> sums, fspan1<i8b> work,
              fspan2<const i8b> equation_counts);

} // namespace ondrel
