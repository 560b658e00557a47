/*
 * Locates the equations of each associated factor, checks whether model terms can be weighted
 * under the association, and turns equation sums into averaging weights. Everything hangs on
 * tables in the shared design state: set-up stores a base NESTB and a level count NESTL per
 * position, and the weighting then walks equations NESTB + 1 to NESTB + NESTL. Set-up clears the
 * nesting codes, and the weighting and the nesting report only read them, so they have to be
 * filled in between. The term check carries its position from call to call in the same state.
 */
#include "prediction/associated_factors.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/present_table.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

inline constexpr std::string_view avoid_text =
    "this is usually not necessary and should be avoided if possible";

// Marks the outcome of every statement as -1, not just the one being set up, because the
// association is shared by the whole job. The counts and NEST tables keep what was filled so far;
// the zero associate_position is what records the drop. A factor number outside the name table is
// reported as a number.
void drop_association(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
                      const model_tables &mt, i8b x) {
  state.add_notice_code(1);
  const std::string name = x >= mt.FACTOR.lbound() && x <= mt.FACTOR.ubound()
                               ? std::string(rtrim_view(mt.FACTOR(x)))
                               : to_string_integer_i8b(x);
  eh.eht_add({.message = "failed to set up association for predict in relation to " + name +
                         ", aborting all predict statements",
              .etype = ehs_warning,
              .location = 1});
  state.associate_position = 0;
  for (i8b s = 1; s <= req.NPRED; ++s)
    req.NPTABL(nptabl_outcome, s) = -1;
}

// The equation base of factor x: the levels of the model's factors listed before the first one
// that is x, or stands on x's data column, and is marked in the model. False when none is.
bool equation_base(const design_model_view &model, i8b x, i8b &base) {
  const model_tables &mt = model.mt;
  for (i8b i = model.factor_list.lbound(); i <= model.factor_list.ubound(); ++i) {
    const i8b m = model.factor_list(i);
    if (m < 1)
      continue;
    // A match on the data column lets x find its equations under another factor that reads the
    // same column. Factors passed over add their levels even when not marked in the model, and
    // base has then moved even if the result is false.
    if ((m == x || mt.INTER(3, m) == mt.INTER(3, x)) && model.indicator(m) == 1)
      return true;
    base += mt.FLEVEL(m);
  }
  return false;
}

// The enclosing level at position `outer` of an equation at position `inner` with nesting code c.
i8b enclosing_level(const prediction_design_state &state, i8b c, i8b inner, i8b outer) {
  // Each step strips one intermediate position from the code. With NESTL(2) = 10 and NESTL(1) = 4,
  // code 23 at position 3 becomes 22 / 10 = 2, which is level 2 of position 1. For adjacent
  // positions the loop does not run. The code must be above 0.
  for (i8b r = inner - 1; r >= outer + 1; --r)
    c = (c - 1) / state.NESTL(r);
  return (c - 1) % state.NESTL(outer) + 1;
}

} // namespace

void setup_association(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
                       const design_model_view &model, fspan2<i8b> equation_counts, i8b position_limit) {
  const model_tables &mt = model.mt;
  state.associate_position = req.NPRED >= 1 ? req.NPTABL(nptabl_associate, 1) : 0;
  state.tens_count = 0;
  state.units_count = 0;
  state.associated_count = 0;
  state.nested_position = 0;
  const i8b p = state.associate_position;
  if (p == 0)
    return;
  // The header packs the lengths of the two lists as decimal digits: 32 means three factors in the
  // first list and two in the second, five slots following in IVALS.
  const i8b header = req.IVALS(p);
  state.tens_count = header / 10;
  state.units_count = header % 10;
  const i8b n = state.associated_count = state.tens_count + state.units_count;
  for (i8b k = 1; k <= max_associated_factors; ++k) {
    state.NESTB(k) = 1;
    state.NESTL(k) = 1;
  }
  if (n <= 0)
    return;
  // Has to come before the loop below, which indexes the NEST tables up to n; a header of 54 gives
  // 9 factors and stops here.
  if (n > max_associated_factors) {
    eh.eht_add({.message = "the predict associate lists hold " + to_string_integer_i8b(n) +
                           " factors, at most 8 are allowed",
                .etype = ehs_internal});
    return;
  }

  i8b w = 0;
  for (i8b k = 1; k <= n; ++k) {
    const i8b slot = state.NESTA(k) = req.IVALS(p + k);
    const i8b x = req.FREC(1, slot);
    if (req.FREC(4, slot) + req.FREC(5, slot) == 0)
      return drop_association(eh, state, req, mt, x);
    state.NESTL(k) = mt.FLEVEL(x);
    // Fewer levels than the predecessor is taken as a sign that the levels restart within each
    // predecessor level. If several positions qualify, the last one is kept.
    if (k >= 2 && state.NESTL(k) < state.NESTL(k - 1))
      w = k;
    if (state.NESTL(k) < 2 || model.factor_list.size() == 0)
      return drop_association(eh, state, req, mt, x);
    // The base starts from the 1 set above, so the first factor listed in the model has its first
    // level at equation 2. A copy is passed because the search changes it even when it fails.
    i8b base = state.NESTB(k);
    if (!equation_base(model, x, base))
      return drop_association(eh, state, req, mt, x);
    state.NESTB(k) = base;
    // The range is clipped to the bounds of the table, so a factor reaching past its end does not
    // write outside row 4.
    const i8b last = std::min(base + state.NESTL(k), equation_counts.ubound(2));
    for (i8b e = std::max(base + 1, equation_counts.lbound(2)); e <= last; ++e)
      equation_counts(4, e) = 0;
  }

  if (w > 0) {
    // Levels coded within each level of the predecessor: the factor gets a range of its own after
    // every other associated factor's.
    state.nested_position = w;
    // The original level count and base are saved before both are replaced. With 4 levels under a
    // predecessor of 10, NESTL becomes 40, one equation for each combination.
    state.nested_levels = state.NESTL(w);
    state.nested_base = state.NESTB(w);
    state.NESTL(w) *= state.NESTL(w - 1);
    i8b r = 0;
    for (i8b k = 1; k <= n; ++k)
      if (k != w)
        r = std::max(r, state.NESTB(k) + state.NESTL(k));
    if (state.NESTL(w) + r > position_limit)
      return drop_association(eh, state, req, mt, req.FREC(1, state.NESTA(w)));
    state.NESTB(w) = r;
  }
}

void l_k7vprn(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
              const design_model_view &model, fspan2<i8b> equation_counts, i8b position_limit) {
  setup_association(eh, state, req, model, equation_counts, position_limit);
  if (eh.terminate)
    return;
  form_present_table(eh, state, req, model);
}

// Compares each factor with the position left by the previous call, so a term's factors must be
// passed in term order. A factor outside the association clears that position. Positions in
// different lists do not conflict. Within one list, position 3 followed by 1 gives a warning and
// holds 3, while 1 followed by 3, or a repeat, returns 1.
i8b l_chknest(error_handler &eh, prediction_design_state &state, i8b factor, std::string_view term_name,
              i8b statement, i8b row) {
  i8b i = 0;
  if (state.association_in_use() && factor != 0)
    for (i8b k = 1; k <= state.associated_count && i == 0; ++k)
      if (state.NAVE(k) == factor)
        i = k;
  if (i == 0) {
    state.recorded_position = 0;
    return 0;
  }
  const i8b j = state.recorded_position;
  const std::string where = to_string_integer_i8b(statement) + ", model term " + std::string(term_name);
  if (j > 0 && (j <= state.tens_count) != (i <= state.tens_count)) {
    state.recorded_position = i;
  } else if (j > i) {
    // The first row to meet this case claims the warning, so later rows with the same pattern stay
    // silent but still update the positions.
    if (state.warned_row == 0)
      state.warned_row = row;
    if (row == state.warned_row) {
      eh.eht_add({.message = "in predict statement " + where + " involves two associated factors",
                  .etype = ehs_warning,
                  .location = 1});
      eh.eht_add({.message = avoid_text, .etype = ehs_continuation});
    }
    state.held_position = j;
    state.recorded_position = i;
  } else if (j > 0) {
    eh.eht_add({.message = "unable to properly weight predict statement " + where +
                           " as it involves two associated factors",
                .etype = ehs_error,
                .terminate = false,
                .location = 1});
    eh.eht_add({.message = avoid_text, .etype = ehs_continuation});
    eh.eht_add({.message = "if it cant be avoided, try reversing the order of the two associated components",
                .etype = ehs_continuation});
    return 1;
  } else {
    state.recorded_position = i;
  }
  return 0;
}

void l_nesterr(error_handler &eh, prediction_design_state &state, i8b equation, i8b position,
               fspan2<const i8b> equation_counts) {
  state.add_notice_code(1);
  if (equation == 0) {
    eh.eht_add({.message = "there is an incomplete set of factor levels in the nesting for predict ",
                .etype = ehs_error,
                .terminate = false,
                .location = 1});
    for (i8b k = 1; k <= state.associated_count; k += 9) {
      std::vector<i8b> levels;
      for (i8b i = k; i <= std::min(k + 8, state.associated_count); ++i)
        levels.push_back(state.NESTV(i));
      eh.eht_add({.message = to_string_integer_i8b_vec(levels), .etype = ehs_continuation});
    }
    return;
  }
  // The first associated factor has no enclosing factor to derive a level from.
  state.last_level = position >= 2 ? (equation_counts(4, equation) - 1) / state.NESTL(position - 1) : 0;
  eh.eht_add(
      {.message = "nesting error detected in predict with nested factor " + to_string_integer_i8b(position),
       .etype = ehs_warning,
       .unique = true,
       .location = 1});
}

// Looks for the first averaged position t after both the classified position and a. Without one,
// sums become plain proportions; with one, weights are set at t, added up to the positions outside
// it, then shared out to those inside it.
void l_asswts(prediction_design_state &state, const prediction_request_arrays &req, i8b s, i8b previous,
              i8b &averaged, i8b a, i8b g, fspan1<wp> sums, fspan1<i8b> work,
              fspan2<const i8b> equation_counts) {
  const i8b k0 = previous;
  const i8b base = s * req.NBASE;
  auto first = [&](i8b q) { return state.NESTB(q) + 1; };
  auto last = [&](i8b q) { return state.NESTB(q) + state.NESTL(q); };
  auto code = [&](i8b e) { return equation_counts(4, e); };
  auto record = [&](i8b q) { return base + state.NESTA(q); };

  // The total must be taken before the next loop flattens the sums of g to 1, since a + 1 and g
  // can be the same position.
  wp divisor = 0;
  for (i8b e = first(a + 1); e <= last(a + 1); ++e)
    divisor += sums(e);
  state.current_divisor = divisor;
  for (i8b e = first(g); e <= last(g); ++e)
    if (sums(e) > 0)
      sums(e) = 1;

  i8b t = 0;
  for (i8b q = std::max(k0, a) + 1; q <= g && t == 0; ++q)
    if (req.FREC(4, record(q)) >= 1)
      t = q;
  averaged = t;

  if (t == 0 && k0 == 0) {
    for (i8b q = a + 1; q <= g; ++q)
      for (i8b e = first(q); e <= last(q); ++e)
        sums(e) /= divisor;
    return;
  }
  if (t == 0) {
    // Shares of each level within its enclosing level of the classified position.
    for (i8b q = k0 + 1; q <= g; ++q)
      for (i8b e = first(q); e <= last(q); ++e)
        if (code(e) != 0)
          sums(e) /= sums(state.NESTB(k0) + enclosing_level(state, code(e), q, k0));
    return;
  }

  // An averaged associated factor t.
  i8b occupied = 0;
  for (i8b e = first(t); e <= last(t); ++e)
    if (code(e) > 0)
      ++occupied;
  // Positions outside t are cleared to collect weights. At the classified position the cleared
  // cells instead count the coded levels of t under each level, which serve as divisors below.
  for (i8b q = k0 == 0 ? a + 1 : k0; q <= t - 1; ++q)
    for (i8b e = first(q); e <= last(q); ++e)
      sums(e) = 0;
  if (k0 > 0)
    for (i8b e = first(t); e <= last(t); ++e)
      if (code(e) != 0)
        sums(state.NESTB(k0) + enclosing_level(state, code(e), t, k0)) += 1;

  const i8b values = req.FREC(5, record(t));
  const i8b values_start = req.FREC(4, record(t));
  // Starting one past k0 keeps the summation below from adding weights into those divisors while
  // they are still being read.
  const i8b lowest = k0 == 0 ? a + 1 : k0 + 1;
  for (i8b e = first(t); e <= last(t); ++e) {
    // Keeps the sum before a weight overwrites it; the next position inward divides by it.
    work(e) = static_cast<i8b>(std::trunc(sums(e)));
    if (sums(e) == 0)
      continue;
    // Supplied values are taken by level: level 3 reads PVALS(values_start + 2). Otherwise the
    // weights are equal, so 5 coded levels get 0.2 each.
    if (values >= 1)
      sums(e) = req.PVALS(values_start + (e - state.NESTB(t)) - 1);
    else if (k0 == 0)
      sums(e) = 1.0 / static_cast<wp>(occupied);
    else
      sums(e) = 1.0 / sums(state.NESTB(k0) + enclosing_level(state, code(e), t, k0));
    i8b c = code(e);
    if (c <= 0)
      continue;
    // Adds the weight to each enclosing level in turn. Code 23 with n = 10 gives up = 2, so level
    // 3 receives it, and 2 becomes the code for the next step.
    for (i8b r = t; r >= lowest + 1; --r) {
      const i8b n = state.NESTL(r - 1);
      const i8b up = (c - 1) / n;
      sums(state.NESTB(r - 1) + c - up * n) += sums(e);
      c = up;
    }
  }

  // Runs outward to inward, because each position needs the finished weights of the one before it.
  for (i8b q = t + 1; q <= g; ++q) {
    auto outer = [&](i8b e) { return state.NESTB(q - 1) + (code(e) - 1) % state.NESTL(q - 1) + 1; };
    if (req.FREC(4, record(q)) < 1) {
      // The share of e's records within its enclosing level, times that level's weight.
      for (i8b e = first(q); e <= last(q); ++e) {
        if (code(e) == 0)
          continue;
        const i8b eo = outer(e);
        work(e) = static_cast<i8b>(std::trunc(sums(e)));
        // A sum of 6 under an enclosing sum of 20 with weight 0.5 gives 0.15. An enclosing sum of
        // 0 gives weight 0 rather than a division by zero.
        sums(e) = work(eo) != 0 ? sums(e) * sums(eo) / static_cast<wp>(work(eo)) : 0;
      }
    } else {
      // Equal shares of the enclosing level's weight.
      for (i8b e = first(q - 1); e <= last(q - 1); ++e)
        work(e) = 0;
      for (i8b e = first(q); e <= last(q); ++e)
        if (code(e) != 0)
          work(outer(e)) += 1;
      for (i8b e = first(q); e <= last(q); ++e) {
        if (code(e) == 0)
          continue;
        const i8b eo = outer(e);
        work(e) = static_cast<i8b>(std::trunc(sums(e)));
        // The count is at least 1 because e itself was counted above; a weight of 0.5 over 4
        // levels gives 0.125 each.
        sums(e) = sums(eo) / static_cast<wp>(work(eo));
      }
    }
  }
}

} // namespace ondrel
