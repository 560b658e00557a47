#include "prediction/prediction_term_walk.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/design/term_columns.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/associated_factors.hpp"
#include "prediction/predict_term_selection.hpp"

#include <cmath>
#include <limits>

namespace ondrel {

namespace {

// Values of one factor at the point: (level, value) in ascending levels.
using level_values = std::vector<design_entry>;

enum class factor_result { values, nothing, drop, end };

struct walk_context {
  error_handler &eh;
  const term_walk_model &m;
  const term_walk_point &p;
  const prediction_request_arrays &req;
  prediction_design_state &state;
  term_walk_state &walk;
  i8b t = 0;
  bool explicit_term = false;
};

i8b kind(const term_walk_model &m, i8b f) {
  return m.mt.INTER(1, f);
}
i8b next_factor(const term_walk_model &m, i8b f) {
  return m.mt.INTER(2, f);
}
i8b argument(const term_walk_model &m, i8b f) {
  return m.mt.INTER(3, f);
}
i8b extra(const term_walk_model &m, i8b f) {
  return m.mt.INTER(4, f);
}

std::string factor_name(const term_walk_model &m, i8b f) {
  return std::string(rtrim_view(m.mt.FACTOR(f)));
}

i8b nearest_level(wp x) {
  return to_nint(x).value_or(0);
}

wp row_value(const term_walk_point &p, i8b position) {
  if (position < p.data_row.lbound() || position > p.data_row.ubound())
    return prediction_unset;
  return p.data_row(position);
}

bool is_unset(wp x) {
  return x == prediction_unset;
}

// The averaged value of data-row position v (the data summary's column v).
wp summary_value(const term_walk_model &m, i8b v) {
  return m.data_summary(2, v);
}

// The averaging weights the statement gives the base factor reading data column `column`: first
// position in PVALS and count (0 when none).
struct stored_weights {
  i8b base = 0;
  i8b first = 0;
  i8b count = 0;
  wp at(const prediction_request_arrays &req, i8b k) const { return req.PVALS(first + k - 1); }
};

stored_weights weights_of_column(const walk_context &c, i8b column) {
  stored_weights w;
  if (column < c.p.level_map.lbound() || column > c.p.level_map.ubound())
    return w;
  w.base = c.p.level_map(column);
  if (w.base < 1 || w.base > c.req.NBASE)
    return w;
  const i8b col = c.p.statement * c.req.NBASE + w.base;
  if (c.req.FREC(4, col) >= 1 && c.req.FREC(5, col) >= 1) {
    w.first = c.req.FREC(4, col);
    w.count = c.req.FREC(5, col);
  }
  return w;
}

void mark_used(const walk_context &c, i8b base) {
  if (c.p.rescale && base >= 1 && base <= c.p.use_marks.ubound())
    c.p.use_marks(base) = 1.0;
}

void remember_uneven(term_walk_state &walk, i8b f) {
  for (i8b g : walk.uneven_weights)
    if (g == f)
      return;
  walk.uneven_weights.push_back(f);
}

void drop_notice(walk_context &c, i8b f, i8b reason) {
  c.state.add_notice_code(9);
  c.walk.term_ok = false;
  c.walk.term_reason = reason;
  (void)f;
}

// A factor the walk cannot use.
factor_result aborting(walk_context &c, i8b f) {
  const term_walk_model &m = c.m;
  const std::string j = to_string_integer_i8b(c.p.statement);
  c.eh.eht_add({.message = "aborting predict statement " + j, .etype = ehs_warning, .location = 1});
  c.eh.eht_add(
      {.message =
           "factor: " + factor_name(m, f) + ", number of levels: " + to_string_integer_i8b(m.factor_size(f)) +
           ", iterm: " + to_string_integer_i8b(f) + ", tyfact: " + to_string_integer_i8b(m.term_kind(c.t)) +
           ", nlev: " + to_string_integer_i8b(m.factor_data_levels(f)) +
           ", inter: " + to_string_integer_i8b(kind(m, f)) + " " + to_string_integer_i8b(next_factor(m, f)) +
           " " + to_string_integer_i8b(argument(m, f)) + " " + to_string_integer_i8b(extra(m, f)),
       .etype = ehs_continuation});
  drop_notice(c, f, 9);
  return factor_result::drop;
}

// A basis factor left open at the point: its basis cannot be averaged.
factor_result cannot_average(walk_context &c, i8b f, i8b reason) {
  const std::string name = factor_name(c.m, f);
  std::string arg = name.size() > 4 ? name.substr(4) : std::string();
  if (const auto comma = arg.find(','); comma != std::string::npos)
    arg.resize(comma);
  c.state.add_notice_code(7);
  c.eh.eht_add({.message = "predict statement " + to_string_integer_i8b(c.p.statement) +
                           " aborted, cannot average over " + name,
                .etype = ehs_warning,
                .location = 1});
  c.eh.eht_add(
      {.message = "nominate a particular level of " + arg + " to predict", .etype = ehs_continuation});
  c.state.add_notice_code(9);
  c.walk.term_ok = false;
  c.walk.term_reason = reason;
  return factor_result::drop;
}

// Whether an averaged random term without stored weights is left out.
bool ignored_when_averaged(const walk_context &c, i8b base) {
  if (c.m.term_kind(c.t) == 0 || c.explicit_term)
    return false;
  if (c.req.NPTABL(nptabl_random, c.p.statement) != 1)
    return true;
  return base < 1 || c.req.FREC(4, base) < 1;
}

// The support of a covariate basis (pol, leg, spl): its points, ascending, at positions 1..points of
// the known matrix's values, the basis table after them, `stride` (the register's row count) the
// position before the table.
struct basis_support {
  const farray1<wp> *values = nullptr;
  i8b points = 0;
  i8b stride = 0;
  wp at(i8b pos) const { return (*values)(values->lbound() - 1 + pos); }
  // Level k at point p: pol and leg hold a column per level, spl a row per point.
  wp column_value(i8b p, i8b k) const { return at(p + stride * k); }
  wp row_value(i8b p, i8b k, i8b levels) const { return at(stride + (p - 1) * levels + k); }
};

// The values of the known matrix that the special-term register entry of factor f (next(f)) names;
// null when the register or the store holds none.
const farray1<wp> *register_values(const term_walk_model &m, i8b f) {
  const i8b e = next_factor(m, f);
  if (m.special_terms == nullptr || m.known == nullptr || !m.special_terms->allocated() || e < 1 ||
      e > m.special_terms->ubound(2) || m.special_terms->ubound(1) < 2)
    return nullptr;
  const ainv_mtx *M = known_matrix(*m.known, (*m.special_terms)(1, e));
  return M != nullptr && M->AINV.allocated() ? &M->AINV : nullptr;
}

// The support of basis factor f of `levels` levels; false when the register or the store does not hold
// one of the size its layout needs.
bool support_of(const term_walk_model &m, i8b f, i8b levels, bool by_rows, basis_support &s) {
  s.values = register_values(m, f);
  if (s.values == nullptr)
    return false;
  s.points = extra(m, f);
  s.stride = (*m.special_terms)(2, next_factor(m, f));
  const i8b needed = by_rows ? s.stride + s.points * levels : s.stride * (levels + 1);
  return s.points >= 1 && s.stride >= s.points && levels >= 1 && s.values->size() >= needed;
}

// The points of a fac() term: `points` values (pairs of values for two covariates) at the start of
// the known matrix its register entry names, each the level the fit's design gives a record there.
bool fac_support_of(const term_walk_model &m, i8b f, bool pair, basis_support &s) {
  s.values = register_values(m, f);
  s.points = extra(m, f);
  s.stride = pair ? 2 : 1;
  return s.values != nullptr && s.points >= 1 && s.points == m.factor_size(f) &&
         s.values->size() >= s.stride * s.points;
}

// The point of the support nearest to x; x above the midpoint of two neighbouring points takes the
// upper one.
i8b nearest_point(const basis_support &s, wp x) {
  if (x <= s.at(1))
    return 1;
  if (x >= s.at(s.points))
    return s.points;
  i8b lo = 1, hi = s.points; // at(lo) < x <= at(hi)
  while (hi - lo > 1) {
    const i8b mid = lo + (hi - lo) / 2;
    if (s.at(mid) < x)
      lo = mid;
    else
      hi = mid;
  }
  return x > (s.at(lo) + s.at(hi)) / 2.0 ? hi : lo;
}

// pol and leg at a given value: the basis at the nearest point of the support, without the multiplier.
factor_result polynomial_values(walk_context &c, i8b f, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b column = argument(m, f) + 1;
  const wp x = row_value(c.p, column);
  if (is_unset(x))
    return cannot_average(c, f, 7);
  const i8b levels = m.factor_size(f);
  basis_support s;
  if (!support_of(m, f, levels, false, s))
    return aborting(c, f);
  mark_used(c, weights_of_column(c, column).base);
  const i8b p = nearest_point(s, x);
  for (i8b k = 1; k <= levels; ++k)
    if (const wp v = s.column_value(p, k); v != 0.0)
      out.push_back({k, v});
  return factor_result::values;
}

// spl: at a given value the basis rows of the two points around it interpolated linearly (the first or
// last row beyond the points); averaged, the mean of the rows over the points (or their weighted sum).
factor_result spline_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b column = argument(m, f) + 1;
  const wp x = row_value(c.p, column);
  const i8b levels = m.factor_size(f);
  basis_support s;
  if (!support_of(m, f, levels, true, s))
    return aborting(c, f);
  const stored_weights w = weights_of_column(c, column);
  mark_used(c, w.base);
  std::vector<wp> v(static_cast<std::size_t>(levels), 0.0);
  const auto add_row = [&](i8b p, wp share) {
    for (i8b k = 1; k <= levels; ++k)
      v[static_cast<std::size_t>(k - 1)] += share * s.row_value(p, k, levels);
  };
  if (!is_unset(x)) {
    i8b b = s.points;
    wp fraction = 1.0;
    if (x <= s.at(1)) {
      b = 1;
    } else if (x < s.at(s.points)) {
      i8b lo = 1, hi = s.points; // at(lo) <= x < at(hi)
      while (hi - lo > 1) {
        const i8b mid = lo + (hi - lo) / 2;
        if (s.at(mid) <= x)
          lo = mid;
        else
          hi = mid;
      }
      b = lo;
      fraction = (s.at(b + 1) - x) / (s.at(b + 1) - s.at(b));
    }
    add_row(b, fraction);
    if (1.0 - fraction >= 1e-10)
      add_row(b + 1, 1.0 - fraction);
  } else {
    // Averaged, a random spline is left out by the rules of any averaged random term.
    if (w.count == 0 && ignored_when_averaged(c, w.base))
      return factor_result::nothing;
    for (i8b p = 1; p <= s.points; ++p) {
      const wp share = w.count >= 1 ? (p <= w.count ? w.at(c.req, p) : 0.0) : 1.0 / static_cast<wp>(s.points);
      if (share != 0.0)
        add_row(p, share);
    }
  }
  for (i8b k = 1; k <= levels; ++k)
    if (const wp value = v[static_cast<std::size_t>(k - 1)]; value != 0.0)
      out.push_back({k, value * mult});
  return factor_result::values;
}

// The point of a two-covariate support nearest to (x, y) by squared distance, the first of equals; a
// point within 1e-10 ends the search.
i8b nearest_pair(const basis_support &s, wp x, wp y) {
  i8b best = 1;
  wp least = std::numeric_limits<wp>::infinity();
  for (i8b p = 1; p <= s.points; ++p) {
    const wp dx = s.at(2 * p - 1) - x, dy = s.at(2 * p) - y;
    const wp d = dx * dx + dy * dy;
    if (d < least) {
      least = d;
      best = p;
    }
    if (d < 1e-10)
      break;
  }
  return best;
}

// Averaged over the levels of a factor: its weights (the first min(count, size), zero weights skipped),
// else 1/size at every level unless the term is an averaged random term left out.
factor_result averaged_levels(walk_context &c, i8b f, i8b size, const stored_weights &w, wp mult,
                              level_values &out) {
  if (w.count == 0) {
    if (ignored_when_averaged(c, w.base))
      return factor_result::nothing;
    for (i8b k = 1; k <= size; ++k)
      out.push_back({k, mult / static_cast<wp>(size)});
    return factor_result::values;
  }
  const i8b n = std::min(w.count, size);
  for (i8b k = 1; k <= n; ++k)
    if (w.at(c.req, k) != 0.0)
      out.push_back({k, w.at(c.req, k) * mult});
  if (w.count != size)
    remember_uneven(c.walk, f);
  return factor_result::values;
}

// fac() of one covariate (data column argument + 1) or two (argument 1000 y + x - 1: columns x and y):
// at a point, the level of the support point nearest to it; averaged, as a factor of the support's
// points.
factor_result fac_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b a = argument(m, f);
  const bool pair = a >= 1001;
  const i8b cx = pair ? a % 1000 + 1 : a + 1, cy = pair ? a / 1000 : 0;
  const wp x = row_value(c.p, cx), y = pair ? row_value(c.p, cy) : 0.0;
  basis_support s;
  if (!fac_support_of(m, f, pair, s))
    return aborting(c, f);
  const stored_weights w = weights_of_column(c, cx);
  mark_used(c, w.base);
  if (pair)
    mark_used(c, weights_of_column(c, cy).base);
  if (!is_unset(x) && !is_unset(y)) {
    out.push_back({pair ? nearest_pair(s, x, y) : nearest_point(s, x), mult});
    return factor_result::values;
  }
  return averaged_levels(c, f, s.points, w, mult, out);
}

// True when the point classifies (or takes from a present list) a factor of the last associate group.
bool classified_in_last_group(const prediction_design_state &st) {
  for (i8b k = st.tens_count + 1; k <= st.associated_count; ++k)
    if (st.NAVE(k) < 0)
      return true;
  return false;
}

// at(A, l): the multiplier at offset 1 where A (data column argument + 1) is at level l; averaged, the
// weight of level l, else the share of level l of the next(f) levels, or what the associated factors
// give it.
factor_result at_level_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b column = argument(m, f) + 1;
  const i8b wanted = extra(m, f);
  const wp x = row_value(c.p, column);
  const stored_weights w = weights_of_column(c, column);
  mark_used(c, w.base);
  if (!is_unset(x)) {
    if (std::trunc(x) == static_cast<wp>(wanted))
      out.push_back({1, mult});
    return factor_result::values;
  }
  if (w.count >= 1) {
    const wp v = wanted >= 1 && wanted <= w.count ? w.at(c.req, wanted) : 0.0;
    if (v != 0.0)
      out.push_back({1, v * mult});
    return factor_result::values;
  }
  const prediction_design_state &st = c.state;
  if (st.held_position > 0) {
    out.push_back({1, mult});
    return factor_result::values;
  }
  if (const i8b r = st.recorded_position; r > 0 && !classified_in_last_group(st)) {
    const i8b e = st.NESTB(r) + wanted;
    const fspan1<const wp> &sums = m.equation_sums;
    const wp sum = e >= sums.lbound() && e <= sums.ubound() ? sums(e) : 0.0;
    if (sum != 0.0)
      out.push_back({1, mult * sum});
    return factor_result::values;
  }
  const i8b levels = next_factor(m, f);
  if (levels < wanted || levels < 1) {
    c.state.add_notice_code(8);
    c.eh.eht_add({.message = "failed to determine weight for " + factor_name(m, f) +
                             " for predict statement " + to_string_integer_i8b(c.p.statement),
                  .etype = ehs_warning,
                  .location = 1});
    drop_notice(c, f, 9);
    return factor_result::drop;
  }
  out.push_back({1, mult / static_cast<wp>(levels)});
  return factor_result::values;
}

// pow(): (x(d) + offset)^(extra/1000) for d = 1..size, formed as the fit's design forms its columns
// (0 where the design gives nothing), added at every offset 1..d; averaged, at the data-summary values.
factor_result power_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  for (i8b d = 1; d <= m.factor_size(f); ++d) {
    const i8b column = argument(m, f) + d;
    wp x = row_value(c.p, column);
    if (is_unset(x))
      x = summary_value(m, column);
    wp v = 0.0;
    if (!pow_design_value(x + m.factor_offset(f), extra(m, f), v))
      v = 0.0;
    for (i8b l = 1; l <= d; ++l)
      out.push_back({l, v * mult});
  }
  return factor_result::values;
}

// A factor with data levels (or sum-to-zero coded when extra = -1).
factor_result factor_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b size = m.factor_size(f);
  const bool sum_to_zero = extra(m, f) == -1;
  if (sum_to_zero && m.term_kind(c.t) != 0)
    return aborting(c, f);
  const i8b column = argument(m, f) + 1;
  const wp x = row_value(c.p, column);
  const stored_weights w = weights_of_column(c, column);
  if (!is_unset(x)) {
    mark_used(c, w.base);
    const i8b l = nearest_level(x);
    if (sum_to_zero && l > size) {
      for (i8b k = 1; k <= size; ++k)
        out.push_back({k, -mult});
    } else if (l >= 1 && l <= size) {
      out.push_back({l, mult});
    }
    return factor_result::values;
  }
  mark_used(c, w.base);
  if (sum_to_zero && w.count == size + 1) {
    for (i8b k = 1; k <= size; ++k)
      out.push_back({k, (w.at(c.req, k) - w.at(c.req, w.count)) * mult});
    return factor_result::values;
  }
  return averaged_levels(c, f, size, w, mult, out);
}

// Transformed covariates: kinds -16 .. -23.
factor_result transformed_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b column = argument(m, f) + 1;
  wp x = row_value(c.p, column);
  if (is_unset(x))
    x = summary_value(m, column);
  const wp off = m.factor_offset(f);
  const wp a = x + off;
  // The circle constant in single precision, as the model's sin/cos columns were formed.
  const wp two_pi = static_cast<wp>(6.2831854820251465);
  wp v = 0.0;
  bool valid = true;
  switch (kind(m, f)) {
  case -23:
    v = off > x ? 1.0 : 0.0;
    break;
  case -22:
    v = x > off ? 1.0 : 0.0;
    break;
  case -21:
    valid = a > 0.0;
    v = valid ? std::log(a) : 0.0;
    break;
  case -20:
    valid = a != 0.0;
    v = valid ? 1.0 / a : 0.0;
    break;
  case -19:
    valid = std::abs(a) <= 35.0;
    v = valid ? std::exp(a) : 0.0;
    break;
  case -18:
    valid = a >= 0.0;
    v = valid ? std::sqrt(a) : 0.0;
    break;
  case -17:
    v = std::cos(two_pi * x / off);
    break;
  default:
    v = std::sin(two_pi * x / off);
    break;
  }
  if (!valid)
    ++c.walk.invalid_arguments;
  out.push_back({1, v * mult});
  return factor_result::values;
}

// Values of the final factor of a chain by its kind.
factor_result final_values(walk_context &c, i8b f, wp mult, level_values &out) {
  const term_walk_model &m = c.m;
  const i8b k = kind(m, f);
  const i8b size = m.factor_size(f);
  switch (k) {
  case -28:
  case -4:
  case -39:
  case -9:
  case -42:
    return factor_result::nothing;
  case -16:
  case -17:
  case -18:
  case -19:
  case -20:
  case -21:
  case -22:
  case -23:
    return transformed_values(c, f, mult, out);
  case -13:
  case -7:
    return polynomial_values(c, f, out);
  case -3:
    return spline_values(c, f, mult, out);
  case -34:
    if (is_unset(row_value(c.p, argument(m, f) + 1)))
      return cannot_average(c, f, 9);
    return aborting(c, f);
  case -8: {
    const wp x = row_value(c.p, 0);
    if (!is_unset(x)) {
      const i8b l = size == 1 ? c.p.inner_index : nearest_level(x);
      if (l >= 1 && l <= size)
        out.push_back({l, mult});
      return factor_result::values;
    }
    const stored_weights w = weights_of_column(c, 0);
    for (i8b l = 1; l <= size; ++l) {
      const wp v = w.count == size ? w.at(c.req, l) : 1.0 / static_cast<wp>(size);
      if (v != 0.0)
        out.push_back({l, v * mult});
    }
    return factor_result::values;
  }
  case -30:
    return power_values(c, f, mult, out);
  case -15:
    return at_level_values(c, f, mult, out);
  case -5:
    return fac_values(c, f, mult, out);
  case -26: {
    const i8b c1 = argument(m, f) + 1, c2 = argument(m, f) + 2;
    wp x1 = row_value(c.p, c1), x2 = row_value(c.p, c2);
    if (is_unset(x1))
      x1 = summary_value(m, c1);
    if (is_unset(x2))
      x2 = summary_value(m, c2);
    out.push_back({1, (m.covariate_coefficients(2, f) * x1 + m.covariate_coefficients(4, f) * x2) * mult});
    return factor_result::values;
  }
  default:
    break;
  }
  // Kinds of special-term records and external bases, not built here.
  if (k == -27 || k == -35 || k == -33 || k == -37 || k == -38 || k == -25 || k == -31 || k == -32 ||
      k == inter_reference)
    return aborting(c, f);
  if (m.factor_data_levels(f) >= 1 || extra(m, f) == -1)
    return factor_values(c, f, mult, out);
  if (size == 1) {
    const i8b column = argument(m, f) + 1;
    const wp x = row_value(c.p, column);
    const wp v = is_unset(x) ? summary_value(m, column) - m.factor_offset(f) : x - m.factor_offset(f);
    out.push_back({1, v * mult});
    return factor_result::values;
  }
  return aborting(c, f);
}

// One model term; returns what the walk does next. `offset` is the term offset on entry.
term_walk_result walk_term(walk_context &c, i8b &offset, std::vector<design_entry> &row) {
  const term_walk_model &m = c.m;
  i8b f = m.term_factor(c.t);
  if (c.p.rescale)
    for (i8b i = 1; i <= c.p.use_marks.ubound(); ++i)
      c.p.use_marks(i) = c.p.weight_sums(i);
  wp mult = 1.0;
  if (kind(m, f) == -12) {
    const float scale =
        static_cast<float>(argument(m, f)) * std::pow(10.0f, -static_cast<float>(extra(m, f)));
    mult = static_cast<wp>(scale);
    f = next_factor(m, f);
  }
  if (f < 1)
    return term_walk_result::completed;
  const i8b term_size = m.factor_size(f);
  if (term_size == 0)
    return term_walk_result::completed;

  std::vector<i8b> components; // IWRK
  for (;;) {
    // An alias stands for the factor it names, as in the fit's design.
    f = resolved_factor(m.mt, f);
    if (f == 0) {
      offset += term_size;
      return term_walk_result::completed;
    }
    const i8b k = kind(m, f);
    // A node has neither data levels nor a data column; a covariate has the column.
    if (k > 0 && m.factor_data_levels(f) == 0 && m.mt.NLEV(f) == 0) {
      const i8b g = k;
      if (argument(m, f) >= 1) {
        if (components.size() >= 10)
          return term_walk_result::end_design;
        if (next_factor(m, f) < 1 || next_factor(m, f) > m.mt.NFACT || g > m.mt.NFACT) {
          const factor_result r = aborting(c, f);
          (void)r;
          return term_walk_result::drop_statement;
        }
        // A component's INTER(3) is read as its data column: an alias is followed to its factor.
        const i8b h = resolved_factor(m.mt, g);
        if (h == 0) {
          offset += term_size;
          return term_walk_result::completed;
        }
        components.push_back(h);
        f = next_factor(m, f);
        continue;
      }
      // A condition node: the term applies at level -argument of g only.
      const i8b wanted = -argument(m, f);
      const i8b column = argument(m, g) + 1;
      wp x = kind(m, g) == -8 ? static_cast<wp>(std::min(c.p.inner_index, m.factor_size(g)))
                              : row_value(c.p, column);
      if (!is_unset(x)) {
        if (nearest_level(x) != wanted) {
          offset += term_size;
          return term_walk_result::completed;
        }
      } else {
        const stored_weights w = weights_of_column(c, column);
        if (w.count >= 1) {
          const wp wv = wanted <= w.count ? w.at(c.req, wanted) : 0.0;
          if (wv == 0.0 && w.count > m.factor_data_levels(g))
            mult /= static_cast<wp>(m.factor_data_levels(g));
          else
            mult *= wv;
        } else {
          mult = m.term_kind(c.t) != 0 && c.explicit_term ? mult / static_cast<wp>(m.factor_data_levels(g))
                                                          : 0.0;
        }
      }
      if (c.state.association_in_use() &&
          l_chknest(c.eh, c.state, g, factor_name(m, m.term_factor(c.t)), c.p.statement, c.p.row) != 0) {
        drop_notice(c, g, 9);
        return term_walk_result::drop_statement;
      }
      if (next_factor(m, f) == 0) {
        c.state.add_notice_code(6);
        c.eh.eht_add({.message = "Unexpected Old COndition 250", .etype = ehs_internal});
        offset += m.factor_size(g);
        return term_walk_result::end_design;
      }
      f = next_factor(m, f);
      continue;
    }
    break;
  }

  // A component that is itself an interaction (the left part of A:B:C) stands for its own components,
  // the first slowest, as its levels run.
  for (std::size_t q = 0; q < components.size();) {
    const i8b g = components[q];
    if (kind(m, g) > 0 && m.factor_data_levels(g) == 0 && m.mt.NLEV(g) == 0 && argument(m, g) >= 1 &&
        next_factor(m, g) >= 1 && next_factor(m, g) <= m.mt.NFACT && kind(m, g) <= m.mt.NFACT) {
      if (components.size() >= 10)
        return term_walk_result::end_design;
      components[q] = kind(m, g);
      components.insert(components.begin() + static_cast<std::ptrdiff_t>(q) + 1, next_factor(m, g));
      continue;
    }
    ++q;
  }
  // Values of the final factor (with the multiplier) and of the pending components.
  std::vector<level_values> parts(components.size() + 1);
  std::vector<i8b> sizes(components.size() + 1);
  for (std::size_t q = 0; q <= components.size(); ++q) {
    const bool last = q == components.size();
    const i8b g = last ? f : components[q];
    sizes[q] = m.factor_size(g);
    const factor_result r = final_values(c, g, last ? mult : 1.0, parts[q]);
    if (r == factor_result::drop)
      return c.walk.term_reason == 8 ? term_walk_result::end_design : term_walk_result::drop_statement;
    if (r == factor_result::end)
      return term_walk_result::end_design;
    if (r == factor_result::nothing || parts[q].empty()) {
      offset += term_size;
      return term_walk_result::completed;
    }
  }
  // Products of the components' values, the first component slowest.
  level_values combined = parts[0];
  for (std::size_t q = 1; q < parts.size(); ++q) {
    level_values next;
    next.reserve(combined.size() * parts[q].size());
    for (const design_entry &a : combined)
      for (const design_entry &b : parts[q])
        next.push_back({(a.equation - 1) * sizes[q] + b.equation, a.value * b.value});
    combined.swap(next);
  }
  wp scale = 1.0;
  if (c.p.rescale) {
    for (i8b i = 1; i <= c.p.use_marks.ubound(); ++i)
      scale *= c.p.use_marks(i);
    if (std::abs(scale - 1.0) <= 1e-7)
      scale = 1.0;
  }
  for (const design_entry &e : combined)
    if (e.value != 0.0)
      row.push_back({offset + e.equation, e.value * scale});
  c.walk.term_ok = true;
  c.walk.term_reason = 0;
  offset += term_size;
  return term_walk_result::completed;
}

} // namespace

namespace {

// The components and the final factor of the chain of term factor f, aliases followed; false for a
// chain the walk would not complete (a condition node, a scaled term, a broken link, more than ten
// components).
// `widened` tells of an alias that adds levels to its factor (fa, rr): its equations span more than
// the factor's levels.
bool chain_entries(const model_tables &mt, i8b f, std::vector<i8b> &entries, bool &widened) {
  entries.clear();
  widened = false;
  const auto follow = [&](i8b g) {
    const i8b h = resolved_factor(mt, g);
    for (i8b a = g, hop = 0; h != 0 && hop < 2 && a != h; ++hop, a = mt.INTER(3, a))
      widened = widened || mt.INTER(2, a) == 31 || mt.FLEVEL(a) != mt.FLEVEL(h);
    return h;
  };
  const auto interaction = [&](i8b g) {
    const i8b k = mt.INTER(1, g);
    return k >= 1 && k <= mt.NFACT && mt.NLEV(g) == 0 && mt.INTER(3, g) >= 1 && g != k;
  };
  // An interaction node names its first part and the node or factor that follows; the first part is an
  // interaction itself in A:B:C, read as (A:B):C, and its components come first.
  const auto expand = [&](const auto &self, i8b g, int depth) -> bool {
    for (i8b steps = 0; steps <= 10; ++steps) {
      g = follow(g);
      if (g == 0 || entries.size() > 10)
        return false;
      if (interaction(g)) {
        if (depth >= 10 || !self(self, mt.INTER(1, g), depth + 1))
          return false;
        g = mt.INTER(2, g);
        continue;
      }
      entries.push_back(g);
      return true;
    }
    return false;
  };
  return expand(expand, f, 0);
}

// Whether the walk forms factor f as the fit's design does.
bool checked_entry(const model_tables &mt, i8b f, i8b ntrait, i8b nfields) {
  if (f < 1 || f > mt.NFACT)
    return false;
  const i8b k = mt.INTER(1, f), levels = mt.FLEVEL(f);
  switch (k) {
  case inter_trait_factor:
    return ntrait > 1 && mt.NLEV(f) == 0 && levels == ntrait;
  case -1: // a pedigree factor
    return mt.NLEV(f) == 1;
  case -2: // a factor on a known matrix that reads its own data column
    return mt.NLEV(f) == 1 && mt.INTER(3, f) + 1 <= nfields;
  case -15: // at(): the level of a data column
    return mt.NLEV(f) == 1 && mt.INTER(3, f) >= 0;
  case -30: // pow() of one column
    return mt.NLEV(f) == 1 && levels == 1;
  case -5: // fac() of one or two covariates
  case -7:
  case -13:
  case -3:
    return mt.INTER(2, f) >= 1;
  default:
    // A factor of its data column, a covariate, or a covariate with prediction points.
    return k > 0 && mt.NLEV(f) > 0 && (mt.INTER(4, f) == 0 || (levels == 1 && mt.INTER(4, f) >= 1));
  }
}

} // namespace

bool walk_checked_term(const model_tables &mt, i8b f, i8b ntrait, i8b nfields) {
  if (f < 1 || f > mt.NFACT)
    return false;
  if (mt.INTER(1, f) == inter_trait_factor && mt.NLEV(f) == 0)
    return true; // the mean, or the trait factor as a term
  std::vector<i8b> entries;
  bool widened = false;
  if (!chain_entries(mt, f, entries, widened) || widened)
    return false;
  for (const i8b g : entries)
    if (!checked_entry(mt, g, ntrait, nfields))
      return false;
  return true;
}

void term_positions(const model_tables &mt, i8b f, std::vector<i8b> &positions) {
  std::vector<i8b> entries;
  bool widened = false;
  if (!chain_entries(mt, f, entries, widened))
    return;
  for (const i8b g : entries) {
    const i8b a = mt.INTER(3, g);
    if (mt.INTER(1, g) == inter_trait_factor || a < 0)
      continue;
    if (mt.INTER(1, g) == -5 && a >= 1001) {
      positions.push_back(a % 1000 + 1);
      positions.push_back(a / 1000);
    } else {
      positions.push_back(a + 1);
    }
  }
}

i8b resolved_factor(const model_tables &mt, i8b f) {
  for (int hop = 0; hop < 2 && f >= 1 && f <= mt.NFACT && mt.INTER(1, f) == inter_reference; ++hop)
    f = mt.INTER(3, f);
  return f >= 1 && f <= mt.NFACT ? f : 0;
}

term_walk_result walk_model_terms(error_handler &eh, const term_walk_model &model,
                                  const term_walk_point &point, const prediction_request_arrays &req,
                                  prediction_design_state &state, term_walk_state &walk,
                                  std::vector<design_entry> &row) {
  walk_context c{eh, model, point, req, state, walk};
  const i8b selection = req.NPTABL(nptabl_term_selection, point.statement);
  i8b offset = 1;
  for (i8b t = model.term_factor.lbound(); t <= model.term_factor.ubound(); ++t) {
    c.t = t;
    c.explicit_term = false;
    const i8b f = model.term_factor(t);
    if (f < 1 || f > model.mt.NFACT)
      continue; // a term with no factor has no equations
    bool skip = model.term_group(t) >= 1 && model.term_group(t) != model.current_group;
    if (!skip && selection >= 1) {
      const i8b s = req.IVALS(selection + t); // the block follows its recorded position
      skip = s < 0;
      c.explicit_term = s == 1;
    }
    if (skip) {
      // A scaled term shares the equations of the factor it scales.
      if (kind(model, f) != -12)
        offset += model.factor_size(f);
      continue;
    }
    const term_walk_result r = walk_term(c, offset, row);
    if (r != term_walk_result::completed)
      return r;
  }
  return term_walk_result::completed;
}

bool averaging_weights(error_handler &eh, const term_walk_model &model,
                       fspan1<const i8b> equation_occurrences, prediction_request_arrays &req, i8b s, i8b i,
                       wp expected, i8b pvals_limit, fspan1<wp> weight_sums) {
  const i8b c = s * req.NBASE + i;
  const i8b mf = req.FREC(4, i); // model factor of the factor's main effect
  if (req.FREC(4, c) >= 1 && req.FREC(5, c) == 0) {
    if (mf < 1 || model.factor_size(mf) < 2)
      return true;
    i8b offset = 1;
    i8b first = 0;
    for (i8b t = model.term_factor.lbound(); t <= model.term_factor.ubound(); ++t) {
      const i8b f = model.term_factor(t);
      if (f == mf) {
        first = offset;
        break;
      }
      offset += model.factor_size(f);
    }
    if (first == 0)
      return true;
    const i8b levels = model.factor_size(mf);
    i8b empty = 0;
    for (i8b k = 1; k <= levels; ++k)
      if (equation_occurrences(first + k) == 0)
        ++empty;
    if (empty == 0)
      return true;
    const i8b start = std::max<i8b>(req.LPVALS, 1);
    if (start + levels > pvals_limit)
      return false;
    if (!grow_pvals(eh, req, start + levels - 1))
      return false;
    const wp w = empty < levels ? 1.0 / static_cast<wp>(levels - empty) : 0.0;
    for (i8b k = 1; k <= levels; ++k)
      req.PVALS(start + k - 1) = equation_occurrences(first + k) == 0 ? 0.0 : w;
    req.FREC(4, c) = start;
    req.FREC(5, c) = levels;
    req.LPVALS = start + levels;
    return true;
  }
  if (req.FREC(4, c) >= 1 && req.FREC(5, c) >= 1) {
    wp sum = 0.0;
    for (i8b k = 0; k < req.FREC(5, c); ++k)
      sum += req.PVALS(req.FREC(4, c) + k);
    if (std::abs(sum - expected) > 1e-5) {
      const std::string name = predict_factor_name(model.mt, req.FREC(1, i));
      eh.eht_add({.message = "the sum of weights for " + name + " is " + to_string_real_wp(sum, "F6.2") +
                             ", but expecting " + to_string_real_wp(expected, "F6.0"),
                  .etype = ehs_notice,
                  .location = 1});
    }
    weight_sums(i) = 1.0;
  }
  return true;
}

bool add_var_pv_rows(error_handler &eh, i8b &var_pv_size, i8b n, bool margin) {
  i8b words = n;
  bool overflow = false;
  if (!margin) {
    i8b product = 0;
    overflow = __builtin_mul_overflow(n, n + 1, &product);
    words = product / 2;
  }
  i8b total = 0;
  overflow = overflow || __builtin_add_overflow(var_pv_size, words, &total);
  if (overflow) {
    eh.eht_add({.message = "too many predict values to form var(PV)", .etype = ehs_error, .terminate = true});
    return false;
  }
  var_pv_size = total;
  return true;
}

} // namespace ondrel
