#include "prediction/prediction_statement_design.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/prediction_design.hpp"
#include "prediction/prediction_point_walk.hpp"
#include "prediction/prediction_statement_steps.hpp"
#include "prediction/prediction_term_walk.hpp"
#include "prediction/present_table.hpp"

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

// The levels an associated classify factor implies for the factors enclosing it: for each associate
// group whose classified factor r is not its first, the nesting code of r's level at the point is
// decoded into the levels of the positions before it (the innermost fastest), written into the data
// row at their columns. A level without data has no code and leaves the enclosing factors averaged.
void implied_associated_levels(const prediction_design_state &st, fspan2<const i8b> equation_counts, i8b neq,
                               fspan1<wp> data_row) {
  const i8b groups[2][2] = {{st.tens_count + 1, st.associated_count}, {1, st.tens_count}};
  for (const auto &[first, last] : groups) {
    i8b r = 0;
    for (i8b k = first; k <= last && r == 0; ++k)
      if (st.NAVE(k) < 0)
        r = k;
    if (r <= first)
      continue;
    const i8b level = to_nint(data_row(-st.NAVE(r))).value_or(0);
    const i8b e = st.NESTB(r) + level;
    if (level < 1 || level > st.NESTL(r) || e > neq)
      continue;
    i8b c = equation_counts(4, e);
    if (c < 1)
      continue;
    for (i8b q = r - 1; q >= first + 1; --q) {
      if (st.NAVE(q) != 0)
        data_row(std::abs(st.NAVE(q))) = static_cast<wp>((c - 1) % st.NESTL(q) + 1);
      c = (c - 1) / st.NESTL(q);
    }
    if (st.NAVE(first) != 0)
      data_row(std::abs(st.NAVE(first))) = static_cast<wp>(c);
  }
}

// The first-list and later-list count lists of a statement over the present table: the records of the
// data pass split by the statement's present codes, restricted to the levels it lists and turned
// into averaging denominators, then the strides, sizes and factor order of its points.
struct present_lists {
  cell_count_list first, later;
  prediction_point_sizes sizes;
  std::vector<wp> given; // the weights of a predict weights list by first-list cell (PRES order), or none
};

enum class present_result { ok, failed, abandoned };

bool later_group(i8b code) {
  return present_code_group(code) <= -2;
}

// The size of the first-list table (codes -1 .. -100) or of the later-list table (below -100).
i8b present_list_size(const prediction_design_state &st, bool later) {
  i8b size = 1;
  for (i8b k = 1; k <= st.npres; ++k) {
    const i8b code = st.PRES(pres_work, k);
    if (code < 0 && later_group(code) == later)
      size *= st.PRES(pres_levels, k);
  }
  return size;
}

// Direct form when the data's cells fill at least half the table, unless they are many and fewer
// than the table's cells; the room the list takes from the workspace.
bool start_count_list(error_handler &eh, cell_count_list &list, i8b cells, i8b n, i8b &room) {
  if (2 * n >= cells && !(n >= 50001 && n < cells)) {
    room = cells;
    return start_direct_list(eh, list, cells);
  }
  room = 2 * n;
  return start_sparse_list(eh, list, std::max<i8b>(room, 2));
}

enum class weights_result { ok, dropped, failed };

// The user's predict weights list of statement j, as one weight per cell of the first-list table (C
// cells, PRES order, the last record fastest) in out.given; the first-list count list still holds the
// records per cell. A list in another factor order is rearranged; a list shorter than the table is
// spread over the cells with data from the last backwards; weights of cells without data are zeroed.
weights_result predict_weights_list(error_handler &eh, const prediction_design_state &st,
                                    const prediction_request_arrays &req, i8b j, i8b C, present_lists &out) {
  const i8b p = req.NPTABL(nptabl_prwts, j);
  const i8b L = to_nint(req.PVALS(p - 1)).value_or(0);
  // The reader pads a short list with -n after its n values.
  i8b n = L;
  if (L >= 1 && req.PVALS(p + L - 1) < 0.0) {
    const i8b k = to_nint(-req.PVALS(p + L - 1)).value_or(-1);
    if (k >= 0 && k < L && static_cast<wp>(-k) == req.PVALS(p + L - 1))
      n = k;
  }
  // The first-list records in PRES order and their positions in the statement's present list.
  std::vector<i8b> records;
  for (i8b k = 1; k <= st.npres; ++k)
    if (st.PRES(pres_work, k) < 0 && !later_group(st.PRES(pres_work, k)))
      records.push_back(k);
  const i8b m = static_cast<i8b>(records.size());
  bool in_order = true;
  for (i8b i = 1; i < m; ++i)
    in_order = in_order && st.PRES(pres_work, records[static_cast<std::size_t>(i)]) <
                               st.PRES(pres_work, records[static_cast<std::size_t>(i - 1)]);
  if (m >= 10) {
    eh.eht_add({.message = "the predict weights list has too many factors", .etype = ehs_warning});
    return weights_result::dropped;
  }
  if (!in_order && (n < C || L != C)) {
    eh.eht_add(
        {.message = "the predict weights list is short and not in the order required", .etype = ehs_notice});
    eh.eht_add({.message = "either expand the list or reorder the present list and predict weights list",
                .etype = ehs_continuation});
    return weights_result::dropped;
  }
  if (!in_order && m >= 6) {
    eh.eht_add({.message = "too many terms in present list for reordering", .etype = ehs_notice});
    return weights_result::dropped;
  }
  std::vector<wp> w(static_cast<std::size_t>(std::max<i8b>(C, 0)), 0.0);
  std::vector<i8b> counts(w.size(), 0);
  for (i8b c = 1; c <= C; ++c) {
    counts[static_cast<std::size_t>(c - 1)] = cell_count(out.first, c);
    if (c <= n)
      w[static_cast<std::size_t>(c - 1)] = req.PVALS(p + c - 1);
  }
  if (!in_order) {
    // The list runs over the factors in present-list order; record k is the k-th first-list record.
    farray1<i8b> order(1, m), sizes(1, m);
    std::vector<std::pair<i8b, i8b>> by_position;
    for (i8b k = 1; k <= m; ++k) {
      const i8b r = records[static_cast<std::size_t>(k - 1)];
      sizes(k) = st.PRES(pres_levels, r);
      by_position.emplace_back(-st.PRES(pres_work, r), k);
    }
    std::sort(by_position.begin(), by_position.end());
    for (i8b k = 1; k <= m; ++k)
      order(k) = by_position[static_cast<std::size_t>(k - 1)].second;
    k7vprdtr(eh, m, order, sizes, fspan1<wp>(w.data(), 1, C));
    if (eh.terminate)
      return weights_result::failed;
  }
  spread_predict_weights(eh, j, std::min(n, C), fspan1<const i8b>(counts.data(), 1, C),
                         fspan1<wp>(w.data(), 1, C));
  out.given = std::move(w);
  return weights_result::ok;
}

present_result present_count_lists(error_handler &eh, prediction_design &d, prediction_request_arrays &req,
                                   i8b j, present_lists &out) {
  prediction_design_state &st = d.state;
  const cell_count_list &data = d.data_cells;
  const i8b C = present_list_size(st, false), P = present_list_size(st, true);
  const i8b n = data.n;
  const i8b W = d.workspace_pairs;
  if (W < 2 * n + 1) {
    eh.eht_add({.message = "predict failure, not enough workspace, required = " +
                           to_string_integer_i8b(2 * n + 1) + ", available = " + to_string_integer_i8b(W),
                .etype = ehs_error});
    return present_result::abandoned;
  }
  i8b first_room = 0, later_room = 0;
  if (!start_count_list(eh, out.first, C, n, first_room) ||
      !start_count_list(eh, out.later, P, n, later_room))
    return present_result::abandoned;
  const i8b R = first_room + later_room + n + 1;
  if (W < R) {
    eh.eht_add({.message = "prediction aborted, insufficient workspace to form present table, required = " +
                           to_string_integer_i8b(R) + ", available = " + to_string_integer_i8b(W),
                .etype = ehs_error});
    return present_result::abandoned;
  }
  for (i8b p = 1; p <= n; ++p) {
    const i8b count = data.count(p);
    if (count <= 0)
      continue;
    i8b first_index = 0, later_index = 0;
    k7vprdp(st, data.direct ? p : data.cell(p), first_index, later_index);
    if (!k7vprds(eh, out.first, first_index + 1, count) || !k7vprds(eh, out.later, later_index + 1, count))
      return present_result::abandoned;
  }
  for (cell_count_list *list : {&out.first, &out.later})
    if (!list->direct && list->h > 0) {
      k7vprdt(eh, *list);
      if (eh.terminate)
        return present_result::abandoned;
    }
  // Levels the statement does not list get no count. Cells number the earlier record slowest, so a
  // record's cells repeat in blocks of the levels of the records after it in its list.
  i8b first_stride = 1, later_stride = 1;
  for (i8b k = st.npres; k >= 1; --k) {
    const i8b code = st.PRES(pres_work, k);
    if (code >= 0)
      continue;
    const bool later = later_group(code);
    cell_count_list &list = later ? out.later : out.first;
    i8b &stride = later ? later_stride : first_stride;
    const i8b levels = st.PRES(pres_levels, k);
    const i8b c = j * req.NBASE + st.PRES(pres_factor, k);
    if (req.FREC(2, c) >= 1 && req.FREC(3, c) >= 1) {
      const fspan1<const wp> values(&req.PVALS(req.FREC(2, c)), 1, req.FREC(3, c));
      if (list.direct)
        l_zeropden(eh, list, stride, levels, (later ? P : C) / (stride * levels), values);
      else
        l_zeropspa(eh, list, stride, levels, values);
    }
    stride *= levels;
  }
  // A weights list goes over the cells of the levels listed, so it is placed after the restriction.
  if (req.NPTABL(nptabl_prwts, j) != 0) {
    const weights_result w = predict_weights_list(eh, d.state, req, j, C, out);
    if (w != weights_result::ok) {
      if (w == weights_result::dropped) {
        d.state.add_notice_code(9);
        req.NPTABL(nptabl_outcome, j) = -1;
      }
      return w == weights_result::dropped ? present_result::failed : present_result::abandoned;
    }
  }
  l_preswts(eh, st, req, j, out.first, -1);
  if (out.later.n >= 2)
    l_preswts(eh, st, req, j, out.later, -2);
  else if (out.later.n == 1)
    out.later.set_count(1, 0);
  return eh.terminate ? present_result::abandoned : present_result::ok;
}

// The averaging weight of a point over the present table, from its levels of the statement's present
// records (the last record fastest); 0 when a level lies outside its factor.
wp present_point_weight(const prediction_design_state &st, const prediction_request_arrays &req,
                        const present_lists &lists, fspan1<const wp> data_row) {
  i8b first_index = 0, later_index = 0, first_multiplier = 1, later_multiplier = 1;
  for (i8b k = st.npres; k >= 1; --k) {
    const i8b code = st.PRES(pres_work, k);
    if (code >= 0)
      continue;
    const wp x = data_row(req.FREC(2, st.PRES(pres_factor, k)));
    if (x == prediction_unset)
      continue;
    const i8b levels = st.PRES(pres_levels, k);
    const i8b level = to_nint(x).value_or(0);
    if (level < 1 || level > levels)
      return 0.0;
    i8b &index = later_group(code) ? later_index : first_index;
    i8b &multiplier = later_group(code) ? later_multiplier : first_multiplier;
    index += (level - 1) * multiplier;
    multiplier *= levels;
  }
  if (lists.given.empty())
    return getprwt(lists.first, first_index, lists.later, later_index);
  // A predict weights list gives the first-list part; the later lists still average their cells.
  const wp given = first_index < static_cast<i8b>(lists.given.size())
                       ? lists.given[static_cast<std::size_t>(first_index)]
                       : 0.0;
  if (lists.later.n == 1)
    return given;
  const i8b c2 = cell_count(lists.later, later_index + 1);
  return c2 > 0 ? given / static_cast<wp>(c2) : 0.0;
}

// Strides, sizes and the factor order of the statement's points. The labels of the rows follow the
// order slots of FREC row 8, the row numbers the record order of the present table: the classified
// present factors take the slots in record order, each exchange noticed.
void order_present_points(error_handler &eh, prediction_design &d, prediction_request_arrays &req, i8b j,
                          present_lists &lists) {
  prediction_design_state &st = d.state;
  i8b other = 1;
  setpres6(eh, st, req, j, lists.first, lists.later, lists.sizes.first, lists.sizes.later, other);
  lists.sizes.other = other;
  const i8b base = j * req.NBASE;
  i8b slot = 0;
  for (const i8b mark : {i8b{-99}, i8b{-98}})
    for (i8b k = 1; k <= st.npres; ++k) {
      const i8b f = st.PRES(pres_factor, k);
      if (req.FREC(7, base + f) != mark || req.FREC(1, base + f) < 1)
        continue;
      ++slot;
      if (req.FREC(8, base + slot) == f)
        continue;
      for (i8b q = slot + 1; q <= req.NBASE; ++q)
        if (req.FREC(8, base + q) == f) {
          std::swap(req.FREC(8, base + slot), req.FREC(8, base + q));
          break;
        }
      eh.eht_add({.message = "the factor order in predict table " + to_string_integer_i8b(j) +
                             " has been switched to overcome a labelling issue arising from the coding of "
                             "the present table",
                  .etype = ehs_note});
      eh.eht_add({.message = "to avoid this switch, do this prediction first", .etype = ehs_continuation});
    }
}

} // namespace

void design_statement(error_handler &eh, const prediction_design_context &ctx, prediction_design &d,
                      prediction_request_arrays &req, i8b j) {
  if (req.NPTABL(nptabl_outcome, j) < 0)
    return;
  const i8b nbase = req.NBASE;
  bool present = false;
  for (i8b i = 1; i <= nbase; ++i)
    present = present || req.FREC(4, j * nbase + i) < 0;
  set_statement_codes(d.state, req, j);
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
                              .covariate_coefficients = ctx.covariate_coefficients,
                              .special_terms = ctx.special_terms,
                              .known = ctx.known,
                              .equation_sums = d.equation_sums};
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
  present_lists lists;
  if (present) {
    const present_result r = present_count_lists(eh, d, req, j, lists);
    if (r == present_result::abandoned) {
      withdraw_rows(d, {0, neq}, neq);
      abandon_every_statement(req);
      return;
    }
    if (r == present_result::failed)
      return;
  }
  const i8b ncells = statement_cells(req, j, roles);
  if (!row_table_room(eh, d, start.rows + ncells))
    return;
  req.NPTABL(statement_last_row, j) = start.rows + ncells;
  if (present) {
    // A factor stepped in parallel cannot also walk the cells of a present list: its points would
    // be neither, so the statement is dropped after setpres6 names the clash.
    bool clash = false;
    for (i8b k = 1; k <= d.state.npres; ++k)
      clash = clash || req.FREC(7, j * nbase + d.state.PRES(pres_factor, k)) != 0;
    order_present_points(eh, d, req, j, lists);
    if (clash) {
      drop(-1);
      return;
    }
  }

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
  const prediction_point_sizes sizes =
      present ? lists.sizes : prediction_point_sizes{1, 1, std::max<i8b>(ncells, 1)};
  std::vector<design_entry> entries;
  i8b highest = first_row;
  for (bool last = false; !last;) {
    i8b prow = 0, stop = 0;
    k7vprm(d.state, req, j, sizes, req.NPTABL(nptabl_parallel, j), lists.first, lists.later, points,
           d.data_row, last, prow, stop);
    if (stop != 0) {
      d.state.add_notice_code(9);
      drop(-1);
      return;
    }
    if (d.state.association_in_use())
      implied_associated_levels(d.state, d.equation_counts, neq, d.data_row);
    for (i8b i = 1; i <= roles.inner_count; ++i) {
      if (roles.named_index)
        d.data_row(0) = req.PVALS(roles.value_start + i - 1);
      else if (roles.index_factor == 0) // an averaged index factor leaves position 0 open
        d.data_row(0) = static_cast<wp>(i);
      wp weight = 1.0;
      i8b r = d.row_counter + 1;
      if (present) {
        weight = present_point_weight(d.state, req, lists, d.data_row);
        if (weight == 0.0)
          continue;
        r = (prow - 1) * roles.inner_count + start.rows + i;
      }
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
        l_savecol(st, v * weight, st.row_equations(k));
        if (margin)
          d.margin(st.row_equations(k)) += v * weight;
      }
    }
  }

  // End of the statement: over a present table the statement owns the rows of every cell.
  d.row_counter = present ? std::max(highest, req.NPTABL(statement_last_row, j)) : highest;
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
