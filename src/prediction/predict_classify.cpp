/*
 * Turns the classify list of one predict statement into slot records in FREC and point values in
 * PVALS. Interactions are flattened, each entry is resolved to a base slot, and its points, given
 * or default, are written from LPVALS on. The order of steps matters: the start position is
 * recorded before the points are placed, the range check reads them at LPVALS, and only then does
 * LPVALS move past them. Default points that an earlier statement already placed are shared, which
 * bypasses the placing, the check and the move.
 */
#include "prediction/predict_classify.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/design/term_columns.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_term_selection.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

// Statements from this one on are not checked against the range of the data.
inline constexpr i8b first_unchecked_statement = 12;

std::string real_text(wp x) {
  return to_string_real_wp(x, {}, true);
}

// Data-summary value of `row` for data column `column` (the summary's column column + 1); false when
// the summary holds no such column.
bool summary_value(const predict_model_view &v, i8b row, i8b column, wp &out) {
  // Callers read row 2 for means and rows 5 and 6 for the lower and upper end of the data. All
  // bounds are tested first, and on false the output keeps the caller's value.
  const farray2<wp> *S = v.data_summary;
  const i8b j = column + 1;
  if (S == nullptr || !S->allocated() || j < S->lbound(2) || j > S->ubound(2) || row < S->lbound(1) ||
      row > S->ubound(1))
    return false;
  out = (*S)(row, j);
  return true;
}

void internal(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_internal});
}

// The stored values that a factor's default points come from, as a span over the store or the list;
// empty (with an internal error) when the positions asked lie outside them.
std::span<const wp> stored_points(error_handler &eh, const predict_model_view &v, const std::string &name,
                                  bool from_store, i8b where, i8b first, i8b count) {
  // Clamped so that the conversion to an unsigned length below cannot wrap to a huge span.
  if (count < 0)
    count = 0;
  const farray1<wp> *list = nullptr;
  i8b in_use = 0;
  if (from_store) {
    const ainv_mtx *m = v.known != nullptr ? known_matrix(*v.known, where) : nullptr;
    if (m != nullptr && m->AINV.allocated()) {
      list = &m->AINV;
      in_use = m->AINV.ubound();
    }
  } else if (v.transformation_values != nullptr && v.transformation_values->allocated()) {
    list = v.transformation_values;
    // The list may be allocated longer than it is filled, so positions beyond the filled count are
    // refused as well.
    in_use = std::min(v.transformation_count, list->ubound());
  }
  // With a lower bound of 1, first = 4 and count = 3 ask for elements 4 to 6: at least 6 must be
  // in use, and the span starts at offset 3.
  if (list == nullptr || first < list->lbound() || first + count - 1 > in_use) {
    internal(eh, "the stored prediction points of " + name + " are not where its factor record says");
    return {};
  }
  return {list->data() + (first - list->lbound()), static_cast<std::size_t>(count)};
}

// Appends `values` at LPVALS onwards (LPVALS is not moved).
bool place(error_handler &eh, prediction_request_arrays &p, std::span<const wp> values) {
  const i8b n = static_cast<i8b>(values.size());
  if (n == 0)
    return true;
  // The last position needed is passed, not a length: with LPVALS at 11, four values fill 11 to
  // 14.
  if (!grow_pvals(eh, p, p.LPVALS + n - 1))
    return false;
  for (i8b i = 0; i < n; ++i)
    p.PVALS(p.LPVALS + i) = values[static_cast<std::size_t>(i)];
  return true;
}

bool place_levels(error_handler &eh, prediction_request_arrays &p, i8b n) {
  if (n < 1)
    return true;
  if (!grow_pvals(eh, p, p.LPVALS + n - 1))
    return false;
  for (i8b i = 0; i < n; ++i)
    p.PVALS(p.LPVALS + i) = static_cast<wp>(i + 1);
  return true;
}

// The means of the n data columns from `column` + 1 on.
bool place_column_means(error_handler &eh, const predict_model_view &v, prediction_request_arrays &p,
                        const std::string &name, i8b column, i8b n) {
  if (n < 1)
    return true;
  if (!grow_pvals(eh, p, p.LPVALS + n - 1))
    return false;
  for (i8b k = 1; k <= n; ++k) {
    wp mean = 0.0;
    if (!summary_value(v, 2, column + k - 1, mean)) {
      internal(eh, "the data summary holds no mean for " + name);
      return false;
    }
    p.PVALS(p.LPVALS + k - 1) = mean;
  }
  return true;
}

// The classify bookkeeping of base slot d at the next classify position; false (with the error) when
// the slot already has points in this statement.
bool record_position(error_handler &eh, const model_tables &mt, prediction_request_arrays &p, i8b off, i8b d,
                     i8b name_entry, i8b nv, classify_result &r) {
  // Block 0 of FREC, columns 1 to NBASE, describes the base slots themselves, and statement s has
  // the block after s x NBASE. With NBASE = 5 and s = 2, slot 3 is column 13.
  const i8b c = off + d;
  ++r.last;
  if (p.FREC(3, c) >= 1) {
    eh.eht_add(
        {.message = predict_factor_name(mt, name_entry) + " is repeated in the predict classify statement",
         .ecode = ehc_invalid_syntax});
    return false;
  }
  p.FREC(3, c) = nv;
  // Row 8 is indexed by classify position, not by slot: if slot 3 is classified first, the first
  // column of the block holds 3 in this row.
  p.FREC(8, off + r.last) = d;
  if (p.FREC(2, d) == 0)
    r.first = r.last;
  return true;
}

// The range warnings of the nv points from PVALS(LPVALS) of factor f (resolved to fr).
void check_points(error_handler &eh, const predict_model_view &v, const prediction_request_arrays &p, i8b s,
                  i8b f, i8b fr, i8b nv) {
  const model_tables &mt = *v.mt;
  if (mt.INTER(1, fr) == inter_trait_factor || nv < 1)
    return;
  // The early return above guarantees at least one point, which taking this address and
  // dereferencing the two extremes require.
  const wp *x = &p.PVALS(p.LPVALS);
  const auto [lo_point, hi_point] = std::minmax_element(x, x + nv);
  const auto warn = [&](const std::string &text, bool unique) {
    eh.eht_add({.message = text,
                .etype = ehs_warning,
                .ecode = ehc_invalid_syntax,
                .terminate = false,
                .unique = unique,
                .location = 1});
  };
  // An entry that was resolved to another factor is checked by its own level numbers, 1 to
  // FLEVEL(f), and gets one warning however many points lie outside. This comes before the
  // statement limit, so it holds for later statements too.
  if (fr != f) {
    if (*hi_point > static_cast<wp>(mt.FLEVEL(f)) || *lo_point < 1.0)
      warn("predict levels for " + predict_factor_name(mt, f) + " seem out of range", false);
    return;
  }
  if (s >= first_unchecked_statement)
    return;
  wp lo = 0.0, hi = 0.0;
  // Without data for the factor there is no range to check against.
  if (!summary_value(v, 5, mt.INTER(3, f), lo) || !summary_value(v, 6, mt.INTER(3, f), hi))
    return;
  // For a factor with several levels the level numbers count as inside the range as well: data
  // from 0.5 to 3 with 4 levels gives [0.5, 4].
  if (mt.FLEVEL(f) >= 2) {
    lo = std::min(lo, 1.0);
    hi = std::max(hi, static_cast<wp>(mt.FLEVEL(f)));
  }
  const std::string range = "outside the range of the data [" + real_text(lo) + ", " + real_text(hi) + "]";
  i8b outside = 0;
  // Indices of the first three points outside. Up to three are reported one by one, while four or
  // more give a single message with their number, so the final loop stays within this array.
  i8b shown[3] = {0, 0, 0};
  for (i8b i = 0; i < nv; ++i)
    if (x[i] < lo || x[i] > hi) {
      if (outside < 3)
        shown[outside] = i;
      ++outside;
    }
  const std::string name = predict_factor_name(mt, f);
  if (outside >= 4) {
    warn(to_string_integer_i8b(outside) + " of the " + to_string_integer_i8b(nv) + " prediction levels for " +
             name + " are " + range,
         true);
    return;
  }
  for (i8b k = 0; k < outside; ++k)
    warn("predict level value of " + real_text(x[shown[k]]) + " for " + name + " is " + range, true);
}

// The distance-weight matrix of the n level values from position q + 1 of the transformation list:
// n row centres (0), n row scales, then the rows exp(-2|x_i - x_j|), each divided by its scale.
bool place_distance_weights(error_handler &eh, const predict_model_view &v, prediction_request_arrays &p,
                            const std::string &name, i8b s, i8b c, i8b q, i8b n, bool scale) {
  if (n >= 1) {
    const std::span<const wp> x = stored_points(eh, v, name, false, 0, q + 1, n);
    if (x.empty())
      return false;
    const i8b L = p.LPVALS;
    // The block takes 2n + n x n values: for n = 3 that is 6 leading values and 9 weights, 15 in
    // all.
    if (!grow_pvals(eh, p, L + 2 * n + n * n - 1))
      return false;
    for (i8b i = 1; i <= n; ++i) {
      const i8b row = L + 2 * n + (i - 1) * n;
      wp sum = 0.0;
      for (i8b j = 1; j <= n; ++j) {
        const wp w = std::exp(
            -2.0 * std::abs(x[static_cast<std::size_t>(i - 1)] - x[static_cast<std::size_t>(j - 1)]));
        p.PVALS(row + j - 1) = w;
        sum += w;
      }
      // Each row contains the weight exp(0) = 1 of its own point, so the sum is at least 1 for
      // finite values. For points 0 and 0.5 the first row is 1 and 0.368, which scaling by 1.368
      // turns into 0.731 and 0.269. Without scaling the divisor is 1.
      const wp divisor = scale ? sum : 1.0;
      for (i8b j = 1; j <= n; ++j)
        p.PVALS(row + j - 1) /= divisor;
      p.PVALS(L + i - 1) = 0.0;
      p.PVALS(L + n + i - 1) = divisor;
    }
    // The caller had recorded L as the start; it must now point at the weights, behind the centres
    // and scales. LPVALS skips the same 2n values here, and the caller adds the n x n weights
    // later.
    p.FREC(2, c) = L + 2 * n;
    p.LPVALS = L + 2 * n;
  }
  const std::span<const wp> origin = stored_points(eh, v, name, false, 0, q + 1, 1);
  if (origin.empty())
    return false;
  p.kernel_origin = origin[0];
  p.NPTABL(nptabl_link, s) = -(q + 1);
  return true;
}

} // namespace

// Opens one level only: the factors of an interaction are copied as they stand, and an interaction
// without factors adds nothing.
std::vector<predict_term> flatten_interaction(std::span<const predict_term> list) {
  std::vector<predict_term> out;
  for (const predict_term &m : list) {
    if (!m.is_interaction)
      out.push_back(m);
    else
      out.insert(out.end(), m.factors.begin(), m.factors.end());
  }
  return out;
}

void classify_use_default_values(error_handler &eh, i8b d, i8b f, i8b &count, i8b s, bool scale,
                                 const predict_model_view &v, prediction_request_arrays &p,
                                 classify_result &r, bool &handled) {
  eht_scope scope(eh, "CLASSIFY_USE_DEFAULT_VALUES");
  const model_tables &mt = *v.mt;
  // Set before any return, so a path that fails to place its points reports none. The cases below
  // are tried in order and the first that fits decides.
  count = 0;
  handled = false;
  const i8b off = s * p.NBASE;
  const i8b c = off + d;
  const i8b n = mt.FLEVEL(f);
  const std::string name = predict_factor_name(mt, f);

  // A special term on the base factor predicts at the points stored for it.
  if (const i8b g = p.FREC(6, d); g >= 1 && g <= mt.NFACT) {
    const farray2<i8b> *S = v.special_terms;
    const i8b col = mt.INTER(2, g);
    const i8b m =
        S != nullptr && S->allocated() && col >= S->lbound(2) && col <= S->ubound(2) ? (*S)(1, col) : 0;
    if (m == 0) {
      eh.eht_add({.message = "default levels for predict " + predict_factor_name(mt, g) + " not available",
                  .ecode = ehc_invalid_syntax,
                  .id = 2});
      return;
    }
    // The special-term table gives the known-matrix entry m, and INTER(4, g) says how many of its
    // leading values are the points.
    const std::span<const wp> points =
        stored_points(eh, v, predict_factor_name(mt, g), true, m, 1, mt.INTER(4, g));
    if (eh.terminate || !place(eh, p, points))
      return;
    count = static_cast<i8b>(points.size());
    return;
  }

  const i8b kind = mt.INTER(1, f);
  const i8b column = mt.INTER(3, f);
  const i8b own = mt.INTER(4, f);
  if (kind == inter_trait_factor) {
    if (place_levels(eh, p, n))
      count = n;
    return;
  }
  // A single-level factor without points of its own is predicted at the mean of its data column.
  if (n == 1 && own <= 0) {
    wp mean = 0.0;
    if (!summary_value(v, 2, column, mean)) {
      internal(eh, "the data summary holds no mean for " + name);
      return;
    }
    if (place(eh, p, std::span<const wp>(&mean, 1)))
      count = 1;
    return;
  }
  if (n == 1) {
    // Points of a "pval" line live in their known-matrix entry; the others in the transformation list.
    const farray1<i8b> *marks = v.pval_marks;
    const bool from_store = marks != nullptr && marks->allocated() && f >= marks->lbound() &&
                            f <= marks->ubound() && (*marks)(f) != 0;
    const std::span<const wp> points = from_store ? stored_points(eh, v, name, true, mt.INTER(2, f), 1, own)
                                                  : stored_points(eh, v, name, false, 0, mt.INTER(2, f), own);
    if (eh.terminate || !place(eh, p, points))
      return;
    count = own;
    return;
  }
  // Single-level factors have returned by now, so -1 here belongs to another level count and asks
  // for one level number more than n: n = 4 gives 1 to 5.
  if (own == -1) {
    if (place_levels(eh, p, n + 1))
      count = n + 1;
    return;
  }
  if (p.FREC(5, d) < 0) {
    if (mt.INTER(2, f) > 0) {
      // The count is the size of the matrix, not the number of levels. Each n is clamped before
      // multiplying, since two negative values would otherwise give a positive count.
      if (place_distance_weights(eh, v, p, name, s, c, mt.INTER(2, f), n, scale))
        count = std::max<i8b>(n, 0) * std::max<i8b>(n, 0);
      return;
    }
    if (place_column_means(eh, v, p, name, column, n))
      count = n;
    return;
  }
  if (mt.NLEV(f) == n) {
    if (place_column_means(eh, v, p, name, column, n))
      count = n;
    return;
  }
  // Level numbers: an earlier statement's points of the same slot are shared when they are as many.
  for (i8b t = 1; t < s; ++t) {
    const i8b earlier = t * p.NBASE + d;
    if (p.FREC(3, earlier) != n)
      continue;
    // Tells the caller to skip its own bookkeeping. Nothing was placed, so LPVALS must stay where
    // it is.
    handled = true;
    // The slot's own first-use check: a factor listed twice must not take a second position.
    const i8b first_position = p.FREC(2, earlier);
    if (!record_position(eh, mt, p, off, d, f, n, r))
      return;
    p.FREC(2, c) = first_position;
    return;
  }
  if (place_levels(eh, p, n))
    count = n;
}

void process_predict_classify(error_handler &eh, const predict_statement &statement, i8b s, bool scale,
                              const predict_model_view &v, prediction_request_arrays &p, classify_result &r) {
  eht_scope scope(eh, "PROCESS_PREDICT_CLASSIFY");
  r = classify_result{};
  if (!statement.has_classify) {
    report_json_error(eh, {.key = "classify", .path = "predict", .kind = json_error_missing_key});
    return;
  }
  const std::vector<predict_term> flat = flatten_interaction(statement.classify);
  const model_tables &mt = *v.mt;
  farray1<i8b> ids;
  predict_term_ids(eh, flat, mt, "in predict classify statement", ids);
  if (eh.terminate || ids.size() < 1)
    return;
  const i8b off = s * p.NBASE;
  for (i8b i = 1; i <= ids.size(); ++i) {
    const predict_term &node = flat[static_cast<std::size_t>(i - 1)];
    const i8b f = ids(i);
    const i8b kind = mt.INTER(1, f);
    // Reference, contrast and subset entries stand for another factor, whose number is taken from
    // INTER(3, f), plus 1 for the last two kinds. Slot, default points and record then belong to
    // fr, while the range check still needs f.
    i8b fr = f;
    if (kind == inter_reference)
      fr = mt.INTER(3, f);
    else if (kind == inter_contrast || kind == inter_subset)
      fr = mt.INTER(3, f) + 1;
    // A base slot is found by its data column, stored in row 2 as column + 1: data column 4
    // matches a slot holding 5. The first match wins, and 0 means none.
    i8b d = 0;
    if (fr >= 1 && fr <= mt.NFACT)
      for (i8b k = 1; k <= p.NBASE && d == 0; ++k)
        if (p.FREC(2, k) == mt.INTER(3, fr) + 1)
          d = k;
    if (d == 0) {
      // An entry that resolves outside the table is named by itself.
      const i8b named = fr >= 1 && fr <= mt.NFACT ? fr : f;
      eh.eht_add({.message = predict_factor_name(mt, named) + " does not appear in the model",
                  .ecode = ehc_invalid_syntax,
                  .id = 1});
      return;
    }
    const i8b c = off + d;
    p.FREC(1, c) = fr;
    // Provisional start: the distance weights move it forward, and shared points replace it with
    // the earlier position.
    p.FREC(2, c) = p.LPVALS;

    std::span<const wp> given;
    if (node.is_object) {
      say(eh, node.values.said);
      if (eh.terminate)
        return;
      given = node.values.values;
    }
    i8b nv = static_cast<i8b>(given.size());
    // A plain name and an object with an empty value list both end up here and get the default
    // points.
    if (nv == 0) {
      bool handled = false;
      classify_use_default_values(eh, d, fr, nv, s, scale, v, p, r, handled);
      if (eh.terminate)
        return;
      if (handled)
        continue;
    } else if (!place(eh, p, given)) {
      return;
    }
    check_points(eh, v, p, s, f, fr, nv);
    // Only after the check, which reads from LPVALS. Three values placed at 1 to 3 leave LPVALS at
    // 4 for the next factor.
    p.LPVALS += nv;
    if (!record_position(eh, mt, p, off, d, fr, nv, r))
      return;
  }
}

} // namespace ondrel
