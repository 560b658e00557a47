/*
 * Settles what can be decided about one predict statement outside its cell loop, with FREC, NPTABL
 * and the associate state as shared ground. The factor roles come first, because the check of
 * associated factors reads the signs of NAVE that they leave behind. The check of the parallel
 * lists may write the marks in FREC row 7, and the cell count leaves out the factors marked
 * negative there, so it has to follow that check. A refused statement gets -1 as its outcome in
 * NPTABL and false is returned, while the error handler collects the messages.
 */
#include "prediction/prediction_statement_steps.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_term_selection.hpp"

#include <cmath>

namespace ondrel {

namespace {

// Associated position of base factor i, 0 when it is not associated.
i8b associated_position(const prediction_design_state &state, i8b i) {
  if (!state.association_in_use())
    return 0;
  // Positions count from 1, which leaves 0 free to mean "not associated"; callers test k >= 1
  // before they touch NAVE(k).
  for (i8b k = 1; k <= state.associated_count; ++k)
    if (state.NESTA(k) == i)
      return k;
  return 0;
}

// The divisor of base factor b's value counts in a parallel list (values per point of a present
// factor).
i8b parallel_divisor(const prediction_request_arrays &req, i8b b) {
  // Reads the base block, so b is a base factor and not a statement column. Row 5 takes precedence
  // over row 4, and a negative entry is the negated divisor: -3 in row 5 gives 3, so a list of 12
  // values covers 4 points.
  if (req.FREC(5, b) < 0)
    return -req.FREC(5, b);
  if (req.FREC(4, b) < 0)
    return -req.FREC(4, b);
  return 1;
}

} // namespace

roles_result statement_factor_roles(error_handler &eh, const term_walk_model &model,
                                    fspan1<const i8b> equation_occurrences, prediction_request_arrays &req,
                                    prediction_design_state &state, i8b s, i8b default_inner_count,
                                    i8b pvals_limit, fspan1<wp> weight_sums, statement_roles &roles) {
  roles = {};
  bool averaged_index = false;
  // The branches below cover each combination of named or unnamed factor with or without a data
  // column. Their order counts: the first takes the unnamed factors without a data column, so the
  // second and the last can rely on FREC(2, i) being nonzero.
  for (i8b i = 1; i <= req.NBASE; ++i) {
    const i8b c = s * req.NBASE + i;
    const i8b k = associated_position(state, i);
    if (req.FREC(2, i) == 0 && req.FREC(1, c) == 0) {
      req.FREC(6, c) = -1;
      if (req.FREC(4, c) >= 1) {
        roles.index_factor = i;
        averaged_index = true;
      }
    } else if (req.FREC(1, c) == 0 && req.FREC(4, c) < 0) {
      // A negative NAVE marks the position as classified, which is what associated_factors_allowed
      // looks for. An averaged factor stores the same column without the sign change.
      if (k >= 1)
        state.NAVE(k) = -req.FREC(2, i);
      req.FREC(6, c) = 0;
    } else if (req.FREC(1, c) != 0 && req.FREC(2, i) != 0) {
      if (req.FREC(3, c) >= 1) {
        if (k >= 1)
          state.NAVE(k) = -req.FREC(2, i);
        req.FREC(6, c) = 0;
      } else {
        state.add_notice_code(12);
      }
    } else if (req.FREC(1, c) != 0 && req.FREC(2, i) == 0) {
      roles.index_factor = i;
      roles.named_index = true;
      roles.inner_count = req.FREC(3, c);
      roles.value_start = req.FREC(2, c);
      req.FREC(6, c) = -1;
    } else if (req.FREC(1, c) == 0 && req.FREC(4, c) >= 0) {
      req.FREC(6, c) = -1;
      if (k >= 1)
        state.NAVE(k) = req.FREC(2, i);
      if (!averaging_weights(eh, model, equation_occurrences, req, s, i, 1.0, pvals_limit, weight_sums))
        return roles_result::no_weight_room;
      // An error raised inside averaging_weights ends the walk even if the call returned true;
      // roles_result has no separate value for it.
      if (eh.terminate)
        return roles_result::no_weight_room;
    }
  }
  // An unnamed index factor fixes the inner count at 1 even when a named one has already stored
  // the length of its list. The default applies when there is neither.
  if (averaged_index)
    roles.inner_count = 1;
  else if (!roles.named_index)
    roles.inner_count = default_inner_count;
  // Every entry is tested, so one that belongs to no averaged factor must hold 1 as well or it
  // switches rescaling on. A sum of 0.999999 passes, a sum of 0.999 does not.
  for (i8b i = weight_sums.lbound(); i <= weight_sums.ubound(); ++i)
    if (std::abs(weight_sums(i) - 1.0) > 1e-5)
      roles.rescale = true;
  return roles_result::designed;
}

bool associated_factors_allowed(error_handler &eh, const model_tables &mt, prediction_request_arrays &req,
                                const prediction_design_state &state, i8b s) {
  if (!state.association_in_use())
    return true;
  // The earlier list holds positions 1..tens_count, the last list the rest.
  const i8b groups[2][2] = {{1, state.tens_count}, {state.tens_count + 1, state.associated_count}};
  // With tens_count 2 and associated_count 5 the groups are 1..2 and 3..5: negative NAVE at 1 and
  // 4 is accepted, at 3 and 4 refused. A tens_count of 0 makes the first group empty.
  for (const auto &g : groups) {
    i8b first = 0;
    for (i8b k = g[0]; k <= g[1]; ++k) {
      if (state.NAVE(k) >= 0)
        continue;
      if (first == 0) {
        first = k;
        continue;
      }
      eh.eht_add({.message = "aborting predict statement " + to_string_integer_i8b(s) +
                             ", unable to predict both associated factors " +
                             predict_factor_name(mt, req.FREC(1, state.NESTA(first))) + " and " +
                             predict_factor_name(mt, req.FREC(1, state.NESTA(k))),
                  .etype = ehs_warning,
                  .location = 1});
      req.NPTABL(nptabl_outcome, s) = -1;
      return false;
    }
  }
  return true;
}

bool parallel_lengths_agree(error_handler &eh, const model_tables &mt, prediction_request_arrays &req,
                            prediction_design_state &state, i8b s) {
  const i8b q = req.NPTABL(nptabl_parallel, s);
  if (q == 0)
    return true;
  const i8b base = s * req.NBASE;
  i8b reference = 0, differing = 0;
  bool agree = true;
  if (q < 0) {
    for (i8b i = 1; i <= req.NBASE; ++i) {
      if (req.FREC(3, base + i) < 1)
        continue;
      // The first factor with values sets the reference length and leads the list. The marking
      // goes on after a mismatch, so that the message lines at the end name all the parallel
      // factors.
      if (reference == 0) {
        reference = req.FREC(3, base + i);
        req.FREC(7, base + i) = 1;
        continue;
      }
      req.FREC(7, base + i) = -1;
      if (agree && req.FREC(3, base + i) != reference) {
        agree = false;
        differing = req.FREC(3, base + i);
      }
    }
  } else {
    // With a positive indicator the row 7 marks are read, not written, and lengths are compared in
    // points: 12 values with divisor 3 agree with 4 values with divisor 1. A reference of 0 is
    // refused without looking at the others.
    reference = req.FREC(3, base + q) / parallel_divisor(req, q);
    agree = reference != 0;
    for (i8b i = 1; i <= req.NBASE && agree; ++i) {
      if (req.FREC(7, base + i) >= 0)
        continue;
      const i8b length = req.FREC(3, base + i) / parallel_divisor(req, i);
      if (length != reference) {
        agree = false;
        differing = length;
      }
    }
  }
  if (agree)
    return true;
  state.add_notice_code(5);
  eh.eht_add({.message = "aborting predict statement " + to_string_integer_i8b(s) +
                         ", the parallel argument lists are not all the same length (" +
                         to_string_integer_i8b(reference) + ", " + to_string_integer_i8b(differing) + ")",
              .etype = ehs_warning,
              .location = 1});
  for (i8b i = 1; i <= req.NBASE; ++i)
    if (req.FREC(7, base + i) != 0)
      eh.eht_add({.message = predict_factor_name(mt, req.FREC(1, i)) + " " +
                             to_string_integer_i8b(req.FREC(3, base + i)),
                  .etype = ehs_continuation});
  req.NPTABL(nptabl_outcome, s) = -1;
  return false;
}

// A named index factor starts the product at 1 because its list length comes in through its own
// row 3; starting from inner_count would count it twice. Lists of 3 and 4 values with a parallel
// follower of 4 give 3 * 4 = 12 cells.
i8b statement_cells(const prediction_request_arrays &req, i8b s, const statement_roles &roles) {
  i8b cells = roles.named_index ? 1 : roles.inner_count;
  for (i8b i = 1; i <= req.NBASE; ++i) {
    const i8b c = s * req.NBASE + i;
    if (req.FREC(1, c) >= 1 && req.FREC(7, c) >= 0)
      cells *= req.FREC(3, c);
  }
  return cells;
}

void spread_predict_weights(error_handler &eh, i8b s, i8b L, fspan1<const i8b> cell_counts,
                            fspan1<wp> weights) {
  const i8b N = cell_counts.ubound();
  const auto at = [&](i8b cell) -> wp & { return weights(weights.lbound() + cell - 1); };
  i8b with_data = 0;
  for (i8b cell = 1; cell <= N; ++cell)
    if (cell_counts(cell) != 0)
      ++with_data;
  if (L < N) {
    // Moving backwards, a value is read before its place can be written.
    i8b next = L;
    // With 3 weights and cell counts 2, 0, 1, 0, 4, cell 5 takes the third weight, cell 3 the
    // second and cell 1 the first, while cells 4 and 2 become 0.
    for (i8b cell = N; cell >= 1 && next >= 1; --cell) {
      if (cell_counts(cell) != 0)
        at(cell) = at(next--);
      else
        at(cell) = 0.0;
    }
    if (with_data != L)
      eh.eht_add({.message = "short predict weights list has " + to_string_integer_i8b(L) +
                             " values but the table has " + to_string_integer_i8b(with_data) +
                             " nonempty cells",
                  .etype = ehs_warning});
  }
  i8b zeroed = 0;
  // A list of N values skips the spreading, so this pass is what finds its nonzero weights on
  // empty cells.
  for (i8b cell = 1; cell <= N; ++cell) {
    wp &w = at(cell);
    if (cell_counts(cell) != 0 || w == 0.0)
      continue;
    if (++zeroed <= 10)
      eh.eht_add({.message = "possible error in predict weights list order for predict statement " +
                             to_string_integer_i8b(s) + ": weight " + to_string_real_wp(w, "G12.5") +
                             " for empty cell " + to_string_integer_i8b(cell),
                  .etype = ehs_info});
    w = 0.0;
  }
  if (zeroed >= 1) {
    eh.eht_add({.message = to_string_integer_i8b(zeroed) + " weights were zeroed, check the cell counts",
                .etype = ehs_warning});
    eh.eht_add({.message = "the predict weights table for predict statement " + to_string_integer_i8b(s) +
                           "may not be in the order specified in the present qualifier",
                .etype = ehs_warning});
  }
}

void averaging_notices(error_handler &eh, const model_tables &mt, fspan1<const i8b> factor_size,
                       const std::vector<i8b> &uneven_weights, i8b s) {
  // Duplicates are not filtered here: a factor entered twice in uneven_weights is reported twice.
  for (i8b f : uneven_weights) {
    eh.eht_add({.message = "in averaging " + predict_factor_name(mt, f) + " with " +
                           to_string_integer_i8b(factor_size(f)) + " levels for predict statement " +
                           to_string_integer_i8b(s),
                .etype = ehs_notice,
                .location = 1});
    eh.eht_add({.message = "any excess weights are ignored and &any shortfall are treated as zero",
                .etype = ehs_continuation});
  }
}

} // namespace ondrel
