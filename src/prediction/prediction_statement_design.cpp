#include "prediction/prediction_statement_design.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/prediction_design.hpp"
#include "prediction/prediction_point_walk.hpp"
#include "prediction/prediction_statement_steps.hpp"
#include "prediction/prediction_term_walk.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

namespace {

inline constexpr i8b statement_last_row = 15; // NPTABL row of the statement's last prediction row

void abandon_every_statement(prediction_request_arrays &req) {
  for (i8b s = 1; s <= req.NPRED; ++s)
    req.NPTABL(nptabl_outcome, s) = -4;
}

// Where the outputs stood when the statement started.
struct statement_start {
  i8b rows = 0;
  i8b cells = 0;
};

// Withdraws every row formed after `at`: chains are cut after their last cell of an earlier row,
// the row table's later columns zeroed, the counters put back.
void withdraw_rows(prediction_design &d, const statement_start &at, i8b neq) {
  prediction_design_store &st = d.store;
  if (st.cells.allocated())
    for (i8b e = 1; e <= neq; ++e) {
      if (st.cells(e).column == 0 || st.cells(e).column <= at.rows) {
        i8b last = e;
        if (st.cells(e).column != 0)
          for (i8b k = st.cells(e).next; k != 0 && st.cells(k).column <= at.rows; k = st.cells(k).next)
            last = k;
        if (st.cells(e).column != 0)
          st.cells(last).next = 0;
        st.tails(e) = last;
      } else {
        st.cells(e) = linklist{};
        st.tails(e) = e;
      }
    }
  for (i8b k = at.cells + 1; k <= st.cell_counter && k <= st.cells.ubound(); ++k)
    st.cells(k) = linklist{};
  st.cell_counter = at.cells;
  if (d.row_table.allocated())
    for (i8b r = at.rows + 1; r <= d.row_table.ubound(2); ++r) {
      d.row_table(1, r) = 0;
      d.row_table(2, r) = 0;
    }
  d.row_counter = at.rows;
}

// The row table holds at least n columns; new columns are zero.
bool row_table_room(error_handler &eh, prediction_design &d, i8b n) {
  const i8b have = d.row_table.allocated() ? d.row_table.ubound(2) : 0;
  if (n <= have)
    return true;
  reallocate_integer_i8b_2d(eh, d.row_table,
                            {.upper_1 = 2, .upper_2 = std::max(n, 2 * have), .keep = true, .fill = 0});
  if (eh.terminate || !d.row_table.allocated() || d.row_table.ubound(2) < n)
    return false;
  for (i8b r = have + 1; r <= d.row_table.ubound(2); ++r) {
    d.row_table(1, r) = 0;
    d.row_table(2, r) = 0;
  }
  return true;
}

void not_built(error_handler &eh, prediction_request_arrays &req, i8b j, const std::string &what) {
  eh.eht_add({.message = "the design of predict statement " + to_string_integer_i8b(j) + " " + what +
                         " is not implemented yet",
              .etype = ehs_warning,
              .ecode = ehc_not_implemented,
              .location = 1});
  req.NPTABL(nptabl_outcome, j) = -1;
}

} // namespace

void design_statement(error_handler &eh, const prediction_design_context &ctx, prediction_design &d,
                      prediction_request_arrays &req, i8b j) {
  if (req.NPTABL(nptabl_outcome, j) < 0)
    return;
  const i8b nbase = req.NBASE;
  for (i8b i = 1; i <= nbase; ++i)
    if (req.FREC(4, j * nbase + i) < 0) {
      not_built(eh, req, j, "over a present table");
      return;
    }
  if (d.state.association_in_use()) {
    not_built(eh, req, j, "with associated factors");
    return;
  }
  const i8b neq = ctx.neq;
  const statement_start start{d.row_counter, d.store.cell_counter};
  auto drop = [&](i8b outcome) {
    withdraw_rows(d, start, neq);
    req.NPTABL(nptabl_outcome, j) = outcome;
  };
  const bool margin = req.NPTABL(nptabl_fit_margin, j) + req.NPTABL(nptabl_print_selection, j) == 0;
  if (margin)
    d.margin.fill(0.0);
  req.NPTABL(statement_last_row, j) = 0;
  // The counts of the association stay as its set-up left them; only the statement's roles go.
  d.state.NAVE.fill(0);
  d.state.start_statement();

  const term_walk_model model{.mt = ctx.model->mt,
                              .term_factor = ctx.term_factor,
                              .term_group = ctx.term_group,
                              .term_kind = ctx.term_kind,
                              .current_group = ctx.current_group,
                              .factor_size = ctx.factor_size,
                              .factor_data_levels = ctx.factor_data_levels,
                              .factor_offset = ctx.factor_offset,
                              .data_summary = ctx.data_summary,
                              .covariate_coefficients = ctx.covariate_coefficients};
  std::vector<wp> weight_sums(static_cast<std::size_t>(std::max<i8b>(nbase, 0)), 1.0);
  std::vector<wp> use_marks(weight_sums);
  std::vector<i8b> occurrences(static_cast<std::size_t>(neq), 0);
  for (i8b e = 1; e <= neq; ++e)
    occurrences[static_cast<std::size_t>(e - 1)] = d.equation_counts(3, e);

  statement_roles roles;
  if (statement_factor_roles(eh, model, occurrences, req, d.state, j, ctx.default_inner_count,
                             ctx.pvals_limit, weight_sums, roles) == roles_result::no_weight_room) {
    if (!eh.terminate)
      drop(-2);
    return;
  }
  if (!associated_factors_allowed(eh, ctx.model->mt, req, d.state, j) ||
      !parallel_lengths_agree(eh, ctx.model->mt, req, d.state, j))
    return;

  d.data_row.fill(prediction_unset);
  const i8b first_row = start.rows + 1;
  const i8b ncells = statement_cells(req, j, roles);
  if (!row_table_room(eh, d, start.rows + ncells))
    return;
  req.NPTABL(statement_last_row, j) = start.rows + ncells;

  term_walk_state walk;
  const term_walk_point point{.data_row = d.data_row,
                              .level_map = d.level_map,
                              .statement = j,
                              .inner_index = 1,
                              .row = 0,
                              .rescale = roles.rescale,
                              .weight_sums = weight_sums,
                              .use_marks = use_marks};
  prediction_point_walk points;
  const cell_count_list none;
  const prediction_point_sizes sizes{1, 1, std::max<i8b>(ncells, 1)};
  std::vector<design_entry> entries;
  i8b highest = first_row;
  for (bool last = false; !last;) {
    i8b prow = 0, stop = 0;
    k7vprm(d.state, req, j, sizes, req.NPTABL(nptabl_parallel, j), none, none, points, d.data_row, last, prow,
           stop);
    if (stop != 0) {
      d.state.add_notice_code(9);
      drop(-1);
      return;
    }
    for (i8b i = 1; i <= roles.inner_count; ++i) {
      if (roles.named_index)
        d.data_row(0) = req.PVALS(roles.value_start + i - 1);
      else if (roles.index_factor == 0) // an averaged index factor leaves position 0 open
        d.data_row(0) = static_cast<wp>(i);
      const i8b r = d.row_counter + 1;
      d.row_counter = r;
      if (!row_table_room(eh, d, r))
        return;
      highest = std::max(highest, r);

      term_walk_point at = point;
      at.inner_index = i;
      at.row = r;
      d.state.start_prediction_point();
      entries.clear();
      const term_walk_result result = walk_model_terms(eh, model, at, req, d.state, walk, entries);
      d.invalid_arguments += walk.invalid_arguments;
      walk.invalid_arguments = 0;
      d.term_ok = walk.term_ok;
      d.term_reason = walk.term_reason;
      if (result == term_walk_result::drop_statement) {
        drop(-1);
        return;
      }
      if (result == term_walk_result::end_design) {
        withdraw_rows(d, {0, neq}, neq);
        abandon_every_statement(req);
        return;
      }
      prediction_design_store &st = d.store;
      st.m = 0;
      st.equation_offset = 0;
      for (const design_entry &e : entries)
        l_saveval(st, e.value, e.equation);
      if (st.m >= 1 && st.row_equations(st.m) > neq) {
        eh.eht_add(
            {.message = "invalid predict design", .etype = ehs_error, .terminate = false, .location = 1});
        withdraw_rows(d, {0, neq}, neq);
        abandon_every_statement(req);
        return;
      }
      if (d.row_table(2, r) == 0)
        d.row_table(2, r) = margin ? r : first_row;
      if (!make_store_room(eh, st, st.m))
        return;
      st.current_row = r;
      for (i8b k = 1; k <= st.m; ++k) {
        const wp v = st.row_values(k);
        if (v == 0.0)
          continue;
        l_savecol(st, v, st.row_equations(k));
        if (margin)
          d.margin(st.row_equations(k)) += v;
      }
    }
  }

  // End of the statement.
  d.row_counter = highest;
  averaging_notices(eh, ctx.model->mt, ctx.factor_size, walk.uneven_weights, j);
  req.NPTABL(statement_last_row, j) = d.row_counter;
  if (!margin) {
    add_var_pv_rows(eh, d.var_pv_size, d.row_counter - first_row + 1, false);
    return;
  }
  const i8b r = d.row_counter + 1;
  if (!row_table_room(eh, d, r) || !make_store_room(eh, d.store, neq))
    return;
  d.row_counter = r;
  d.row_table(1, r) = 0;
  d.row_table(2, r) = r;
  d.store.current_row = r;
  for (i8b e = 1; e <= neq; ++e)
    if (d.margin(e) != 0.0)
      l_savecol(d.store, d.margin(e), e);
  add_var_pv_rows(eh, d.var_pv_size, r - first_row + 1, true);
}

} // namespace ondrel
