/*
 * Builds the prediction design of one fit in three stages run by k7vprd: set-up, one pass over the
 * data records, then a design call per statement. Set-up allocates the stores and has l_k7vprn
 * place the present and associated factors in d.state; the data pass relies on those positions to
 * turn equation numbers into factor levels. The stages share the prediction_design object and talk
 * through false returns, eh.terminate and the outcome row of NPTABL, where a negative outcome
 * takes a statement out of the run. The nesting record is written last, from codes gathered during
 * the data pass.
 */
#include "prediction/prediction_design.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/associated_factors.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// Compared with == in the data pass, so a response counts as missing only when it holds exactly
// this constant. The same value fills data_row.
inline constexpr wp missing_response = -1e-37;
inline constexpr i8b very_large_present_table = 1000001;

void release_outputs(prediction_design &d) {
  d.store.cells.allocate(1, 0);
  d.row_table.allocate(1, 2, 1, 0);
  d.nesting.allocate(1, 0);
  d.store.cell_counter = 0;
  d.nesting_size = 0;
}

void drop_every_statement(prediction_request_arrays &req, i8b outcome) {
  for (i8b s = 1; s <= req.NPRED; ++s)
    req.NPTABL(nptabl_outcome, s) = outcome;
}

// Set-up steps 2-5: working stores, the design store and the row table. False ends the routine.
bool allocate_stores(error_handler &eh, const prediction_design_context &ctx, prediction_design &d) {
  const i8b neq = ctx.neq;
  const i8b ncol = ctx.ncol;
  // Also decides how present-table cells are counted in k7vprd_setup: with neq = 50 this is 3550
  // pairs, with neq = 100 it is 4100.
  d.workspace_pairs = 11 * neq + 3000;
  const i8b size = std::max({ncol, 2 * d.workspace_pairs, 2 * neq});
  if (!alloc_guarded(eh, size, 6 * neq + 2 * (ncol + 1), sizeof(wp), [&] {
        d.nesting.allocate(1, 0);
        d.equation_sums.allocate(1, neq);
        d.equation_counts.allocate(1, 4, 1, neq);
        d.margin.allocate(1, neq);
        d.data_row.allocate(0, ncol);
        d.level_map.allocate(0, ncol);
      }))
    return false;
  // term_reason tells the two later failures apart: 1 for the design store, 2 for the row table.
  if (!start_design_store(eh, d.store, neq, std::max<i8b>(1024, 11 * neq))) {
    d.term_ok = false;
    d.term_reason = 1;
    return false;
  }
  d.term_ok = true;
  const i8b columns = std::max<i8b>(1024, 2 * neq);
  if (!alloc_guarded(eh, 2 * columns, 2 * columns, sizeof(i8b),
                     [&] { d.row_table.allocate(1, 2, 1, columns); })) {
    d.term_ok = false;
    d.term_reason = 2;
    return false;
  }
  // Zero is needed, not just tidy: sums and counts are accumulated in place, and record_nesting
  // reads a zero in row 4 as "no code held yet".
  d.row_table.fill(0);
  d.equation_sums.fill(0.0);
  d.equation_counts.fill(0);
  d.margin.fill(0.0);
  d.data_row.fill(missing_response);
  // With base neq a position owns no equation, since the data pass tests e > NESTB(k) and e never
  // exceeds neq there. Positions that get no factor therefore stay silent.
  for (i8b k = 1; k <= max_associated_factors; ++k) {
    d.state.NESTB(k) = neq;
    d.state.NESTA(k) = 0;
  }
  return true;
}

// Nesting codes of one associate group (positions a+1..g) from the levels of a record: the first
// position is coded 1, the second by the first's level, every later one by the code of its
// enclosing level times that level's count plus the level. A record with some but not all levels
// of the group gives the incomplete-levels error (once). False when an error was counted.
bool record_nesting(error_handler &eh, prediction_design &d, i8b a, i8b g, bool &incomplete_reported) {
  prediction_design_state &st = d.state;
  i8b present = 0;
  for (i8b q = a + 1; q <= g; ++q)
    if (st.NESTV(q) >= 1)
      ++present;
  // A record that touches none of the group's factors says nothing about nesting and is accepted.
  if (present == 0)
    return true;
  if (present < g - a) {
    if (!incomplete_reported)
      l_nesterr(eh, st, 0, 0, d.equation_counts);
    incomplete_reported = true;
    return false;
  }
  bool ok = true;
  i8b enclosing = 0;
  for (i8b q = a + 1; q <= g; ++q) {
    const i8b code = q == a + 1 ? 1 : enclosing;
    const i8b e = st.NESTB(q) + st.NESTV(q);
    i8b &held = d.equation_counts(4, e);
    // The first record to show a level fixes its code, and later records must agree. A real code
    // is at least 1 because all levels are present here, so 0 cannot be mistaken for one.
    if (held == 0) {
      held = code;
    } else if (held != code) {
      l_nesterr(eh, st, e, q, d.equation_counts);
      ok = false;
    }
    // With level counts 3 and 4 and levels 2 and 3, the first position is coded 1, the second 2,
    // and a third would be coded 2 * 4 + 3 = 11. As levels start at 1 and stay within their count,
    // different level pairs give different codes.
    enclosing = enclosing * st.NESTL(q) + st.NESTV(q);
  }
  return ok;
}

// The data pass: equation sums and counts, nesting codes and the present-table cell counts.
// False ends the routine.
bool data_pass(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
               prediction_design &d) {
  prediction_design_state &st = d.state;
  const bool nesting = st.association_in_use();
  const i8b n = st.associated_count;
  const i8b nrec = ctx.record_starts.size();
  const i8b last_pair = ctx.design_columns.ubound();
  bool nesting_error = false;
  bool incomplete_reported = false;
  for (i8b k = 1; k <= st.npres; ++k)
    st.PRES(pres_work, k) = 0;

  for (i8b r = 1; r <= nrec; ++r) {
    // The start index is taken relative to the array's own lower bound; the stored start is the
    // pair before the response, hence the + 1.
    i8b p = ctx.record_starts(ctx.record_starts.lbound() + r - 1) + 1;
    if (p < ctx.design_columns.lbound() || p > last_pair)
      continue;
    // A record without a response adds nothing to the sums, the nesting codes or the cell counts.
    if (ctx.design_columns(p) == 1 && ctx.design_values(p) == missing_response)
      continue;
    // The first step moves past the response; the walk then stops at the next column below 2,
    // which is where the next record's response sits.
    for (++p; p <= last_pair && ctx.design_columns(p) >= 2; ++p) {
      const i8b e = ctx.design_columns(p);
      const wp v = ctx.design_values(p);
      // Must come before the updates below, which index arrays of length neq by e.
      if (e > ctx.neq) {
        eh.eht_add({.message = "data record " + to_string_integer_i8b(r) + " names equation " +
                               to_string_integer_i8b(e) + " beyond the " + to_string_integer_i8b(ctx.neq) +
                               " equations",
                    .etype = ehs_internal});
        return false;
      }
      d.equation_sums(e) += v;
      ++d.equation_counts(3, e);
      if (v == 1.0)
        ++d.equation_counts(2, e);
      else if (v == -1.0)
        ++d.equation_counts(1, e);
      // There is no break: if two positions cover the same equation range, both receive the level.
      if (nesting)
        for (i8b k = 1; k <= n; ++k)
          if (e > st.NESTB(k) && e <= st.NESTB(k) + st.NESTL(k))
            st.NESTV(k) = e - st.NESTB(k);
      // PRES positions count the model's levels from 1; design columns count the response as 1.
      const i8b q = e - 1;
      if (st.present_flag && q >= st.present_first && q < st.present_end)
        for (i8b k = 1; k <= st.npres; ++k) {
          const i8b first = st.PRES(pres_first_position, k);
          if (q < first || q >= first + st.PRES(pres_levels, k))
            continue;
          // The work word is cleared after each record, so a value here means this record already
          // gave a level of the same factor. One record can then not be assigned to a single cell,
          // and prediction is abandoned for all statements.
          if (st.PRES(pres_work, k) >= 1) {
            st.add_notice_code(13);
            eh.eht_add({.message = "issue forming present table row " + to_string_integer_i8b(r) +
                                   "as the model terms are too complicated, giving up",
                        .etype = ehs_error,
                        .location = 1});
            drop_every_statement(req, -4);
            return false;
          }
          // For a factor whose first position is 5, equation 7 gives q = 6 and so level 6 - 4 = 2.
          st.PRES(pres_work, k) = q - (first - 1);
          break;
        }
    }

    if (nesting) {
      const i8b tens = st.tens_count;
      // The earlier list (positions 1..tens) and the last list are coded separately, each starting
      // again from code 1. An error is only remembered, so the pass goes on and can report further
      // conflicts in later records.
      if (tens >= 1 && !record_nesting(eh, d, 0, tens, incomplete_reported))
        nesting_error = true;
      if (!record_nesting(eh, d, tens, n, incomplete_reported))
        nesting_error = true;
      // Levels must not carry over, or the next record would seem to hold factors it lacks.
      for (i8b k = 1; k <= max_associated_factors; ++k)
        st.NESTV(k) = 0;
    }

    if (st.present_flag) {
      i8b cell = 0;
      bool complete = true;
      for (i8b k = 1; k <= st.npres; ++k) {
        const i8b level = st.PRES(pres_work, k);
        // No early exit: the loop has to reach every present factor to clear its work word for the
        // next record.
        if (level < 1)
          complete = false;
        // The last factor varies fastest. With 3 and 4 levels and a record at levels 2 and 3, cell
        // goes 1, then 1 * 4 + 2 = 6, and cell 7 of 12 is counted.
        cell = cell * st.PRES(pres_levels, k) + (level - 1);
        st.PRES(pres_work, k) = 0;
      }
      if (complete && !k7vprds(eh, d.data_cells, cell + 1, 1))
        return false;
    }
  }

  // Runs once, after the last record is counted, and not for a direct list. Failure is seen
  // through eh.terminate, as no result is returned.
  if (st.present_flag && !d.data_cells.direct && d.data_cells.h > 0) {
    k7vprdt(eh, d.data_cells);
    if (eh.terminate)
      return false;
  }
  if (nesting_error) {
    // No statement can be weighted over inconsistent nesting.
    drop_every_statement(req, -1);
    return false;
  }
  return true;
}

void write_nesting_record(error_handler &eh, prediction_design &d, i8b neq) {
  const prediction_design_state &st = d.state;
  const i8b length = neq + 27;
  if (!alloc_guarded(eh, length, length, sizeof(i8b), [&] { d.nesting.allocate(1, length); }))
    return;
  d.nesting(1) = max_associated_factors;
  d.nesting(2) = st.tens_count;
  d.nesting(3) = st.units_count;
  // Three blocks of eight words follow the three header words: 4..11, 12..19 and 20..27. The
  // equation codes therefore start at word 28.
  for (i8b k = 1; k <= max_associated_factors; ++k) {
    d.nesting(3 + k) = st.NESTA(k);
    d.nesting(11 + k) = st.NESTB(k);
    d.nesting(19 + k) = st.NESTL(k);
  }
  for (i8b e = 1; e <= neq; ++e)
    d.nesting(27 + e) = d.equation_counts(4, e);
  // Set last, so a failed allocation leaves the size at the 0 given by k7vprd.
  d.nesting_size = length;
}

void statement_not_built(error_handler &eh, const prediction_design_context &, prediction_design &,
                         prediction_request_arrays &req, i8b j) {
  eh.eht_add(
      {.message = "the design of predict statement " + to_string_integer_i8b(j) + " is not implemented yet",
       .etype = ehs_warning,
       .ecode = ehc_not_implemented,
       .location = 1});
  // Being -1 and not -4, this drops one statement and lets the loop in k7vprd go on to the next.
  req.NPTABL(nptabl_outcome, j) = -1;
}

// The end: the nesting record and the invalid-arguments warning.
void finish(error_handler &eh, const prediction_design_context &ctx, prediction_design &d) {
  if (d.state.units_count >= 1)
    write_nesting_record(eh, d, ctx.neq);
  if (!eh.terminate && d.invalid_arguments > 0)
    eh.eht_add({.message = to_string_integer_i8b(d.invalid_arguments) +
                           "invalid arguments to sqrt(), log(), exp() and/or inv() model terms have been "
                           "given the result zero",
                .etype = ehs_warning,
                .location = 1});
}

} // namespace

bool k7vprd_setup(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
                  prediction_design &d) {
  d.store.cell_counter = 0;
  d.row_counter = 0;
  d.var_pv_size = 0;
  d.invalid_arguments = 0;
  d.state.notice_count = 0;
  d.present_estimate = 0;
  d.data_cells = cell_count_list{};
  if (ctx.model == nullptr) {
    eh.eht_add({.message = "the prediction design was given no model", .etype = ehs_internal});
    return false;
  }
  if (!allocate_stores(eh, ctx, d))
    return false;
  // Needs the defaults and the zeroed counts from allocate_stores, so it cannot run earlier. Its
  // results come back in d.state.
  l_k7vprn(eh, d.state, req, *ctx.model, d.equation_counts, ctx.neq);
  if (eh.terminate)
    return false;
  d.present_estimate = d.state.present_table_size;
  if (d.present_estimate == -1) {
    // Without its present table no statement has a design; none may pass as designed.
    drop_every_statement(req, -1);
    return false;
  }

  const i8b W = d.workspace_pairs;
  // neq = 50 gives min(1000, 887) = 887, while from neq = 91 on the limit is 1000. Tables below it
  // get one directly indexed counter per cell; larger ones use the sparse list.
  const i8b threshold = std::min<i8b>(1000, W / 4);
  const i8b NP = d.present_estimate;
  if (NP >= very_large_present_table) {
    eh.eht_add({.message = "PREDICT !Present table is very large.", .etype = ehs_notice});
    eh.eht_add({.message = "Use !ASSOCIATE if possible; it will be faster.", .etype = ehs_continuation});
  }
  if (d.state.present_flag) {
    const bool ok = NP >= threshold ? start_sparse_list(eh, d.data_cells, W / 4)
                                    : start_direct_list(eh, d.data_cells, NP);
    if (!ok)
      return false;
  }
  // The data pass clears the levels only after a record, so the first record depends on this.
  for (i8b k = 1; k <= max_associated_factors; ++k)
    d.state.NESTV(k) = 0;
  return true;
}

bool k7vprd_data_pass(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
                      prediction_design &d) {
  if (d.state.nested_position > 0) {
    // The levels of a factor nested by level counts would be counted over the equations of other
    // factors; until that is built every statement is dropped rather than weighted wrongly.
    eh.eht_add({.message = "predict associations nested by level counts are not implemented yet",
                .etype = ehs_warning,
                .ecode = ehc_not_implemented,
                .location = 1});
    drop_every_statement(req, -1);
    return false;
  }
  if (!data_pass(eh, ctx, req, d))
    return false;
  d.level_map.fill(0);
  // Columns outside 0..ncol are passed over, 0 means that no base factor reads the column, and the
  // later factor wins if two name the same one.
  for (i8b i = 1; i <= req.NBASE; ++i) {
    const i8b c = req.FREC(2, i);
    if (c >= 0 && c <= ctx.ncol)
      d.level_map(c) = i;
  }
  if (req.NPRED >= 1)
    req.NPTABL(nptabl_associate, 1) = d.state.associate_position;
  return true;
}

void k7vprd(error_handler &eh, const prediction_design_context &ctx, prediction_request_arrays &req,
            prediction_design &d) {
  d.store.cells.deallocate();
  d.row_table.deallocate();
  d.nesting.deallocate();
  d.nesting_size = 0;
  {
    eht_scope scope(eh, "K7VPRD");
    if (k7vprd_setup(eh, ctx, req, d) && k7vprd_data_pass(eh, ctx, req, d)) {
      const statement_design_fn design = ctx.design_statement ? ctx.design_statement : statement_not_built;
      bool abandoned = false;
      for (i8b j = 1; j <= req.NPRED && !eh.terminate && !abandoned; ++j) {
        // Statements already dropped keep their outcome and are not designed.
        if (req.NPTABL(nptabl_outcome, j) < 0)
          continue;
        design(eh, ctx, d, req, j);
        abandoned = req.NPTABL(nptabl_outcome, j) == -4;
      }
      // Has to precede the release below, because the nesting record is copied from
      // equation_counts.
      if (!eh.terminate && !abandoned)
        finish(eh, ctx, d);
    }
  }
  // Reached on success and failure alike, since the stages above return here instead of leaving
  // early.
  d.equation_sums.deallocate();
  d.equation_counts.deallocate();
  d.margin.deallocate();
  d.data_row.deallocate();
  d.level_map.deallocate();
  d.data_cells = cell_count_list{};
  if (eh.terminate)
    release_outputs(d);
}

} // namespace ondrel
