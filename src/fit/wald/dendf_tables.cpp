/*
 * Turns the numbers of the Kenward-Roger pass into output tables. The DenDF table is plain
 * reporting of values computed beforehand. The stratum table is computed here: variance ratios and
 * their covariances are put on the component scale, the covariance matrix is inverted to an
 * information matrix, and its triangular factor gives each stratum's coefficients, variance and
 * degrees of freedom. Both tables take row names from label_of, and both stop early when the
 * handler reports termination, which can leave a table partly filled.
 */
#include "fit/wald/dendf_tables.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

// Looks up a name in two steps, row t to label number to text, and checks the range of both, so a
// row without a label gives an empty string instead of a read outside the arrays.
std::string label_of(fspan1<const std::string> labels, fspan1<const i8b> label_index, i8b t) {
  if (t < label_index.lbound() || t > label_index.ubound())
    return {};
  const i8b row = label_index(t);
  if (row < labels.lbound() || row > labels.ubound())
    return {};
  return std::string(rtrim_view(labels(row)));
}

} // namespace

void l_save_incrwald_table(error_handler &eh, output_table &table, i8b kind, i8b method, wp largest,
                           i8b residual_df, i8b n, fspan1<const i8b> numdf, fspan2<const wp> waldf,
                           fspan1<const std::string> labels, fspan1<const i8b> label_index,
                           fspan1<const i8b> sizes, fspan2<const wp> result) {
  eht_scope scope(eh, "L_SAVE_INCRWALD_TABLE");
  i8b rows = 0;
  // Counts with the same test as the row loop below; the two must stay alike, since the table is
  // set up for exactly this number of rows.
  for (i8b k = 1; k <= n; ++k)
    rows += numdf(k) > 0 ? 1 : 0;
  table.ott_setup(eh, kind == 1 ? "TABLE_CONDRWALD" : "TABLE_INCRWALD", {.nrows = rows});
  if (eh.terminate)
    return;
  table.ott_add_title(eh, std::string(kind == 1 ? "Conditional " : "Incremental ") +
                              "Wald F statistics - calculation of Denominator degrees of freedom");
  table.ott_add_column(eh, 3, "SOURCE", {.name = "Source", .justify = 1});
  table.ott_add_column(eh, 1, "SIZE", {.name = "Size", .fmt = "i6"});
  table.ott_add_column(eh, 1, "NUMDF", {.name = "NumDF", .fmt = "i6"});
  table.ott_add_column(eh, 2, "FVALUE", {.name = "F-value", .fmt = "f12.4"});
  table.ott_add_column(eh, 2, "LAMBDAF", {.name = "Lambda*F", .fmt = "f12.4"});
  table.ott_add_column(eh, 2, "LAMBDA", {.name = "Lambda", .fmt = "f10.4"});
  table.ott_add_column(eh, 2, "DENDF", {.name = "DenDF", .fmt = "f10.4"});
  if (eh.terminate)
    return;
  for (i8b k = n; k >= 1; --k) {
    if (numdf(k) <= 0)
      continue;
    table.ott_next_row(eh);
    if (eh.terminate)
      return;
    const wp f = waldf(k, kind == 1 ? 1 : 2);
    const wp lambda = result(1, k);
    table.ott_set_string_values(eh, label_of(labels, label_index, k));
    table.ott_set_integer_values(eh, sizes(k), numdf(k));
    // Lambda and DenDF are written as passed in; any capping has to be done before this call.
    table.ott_set_real_values(eh, f, f * lambda, lambda, result(2, k));
  }
  if (kind == 1 && method == 1) {
    table.ott_add_footnote(eh, "these Denominator degrees of freedom were calculated using numerical", 2);
    table.ott_add_footnote(eh, "derivatives. They relate to a maximal conditional incremental model", 4);
    table.ott_add_footnote(eh, "(MCIM) which includes I, * and C terms indicated in the Marginality Pattern",
                           4);
    table.ott_add_footnote(eh, "it may not always coincide with the maximal conditional model (MCM)", 4);
    table.ott_add_footnote(eh, "(which also includes c terms) used to define the conditional F statistic", 4);
  }
  // The margin of 1 lets small overshoots pass: with 40 residual DF, 41.0 gives no warning and
  // 41.5 does.
  if (largest > static_cast<wp>(residual_df) + 1.0) {
    const std::string text1 = "the DenDF calculation has generated at least one value (" +
                              to_string_real_wp(largest, "e12.4") + ") greater than the true maximum";
    const std::string text2 =
        "extreme values were reduced to " + to_string_integer_i8b(residual_df) + ", check the convergence";
    eh.eht_add({.message = text1, .etype = ehs_warning});
    eh.eht_add({.message = text2, .etype = ehs_continuation});
    table.ott_add_footnote(eh, text1, 5);
    table.ott_add_footnote(eh, text2, 4);
  }
}

void l_stratumv(error_handler &eh, output_table &table, i8b q, fspan1<wp> c, fspan1<const wp> W,
                fspan1<const i8b> L, fspan1<const wp> values, wp sigma2, i8b n, i8b term_bound, i8b term_code,
                fspan1<const std::string> labels, fspan1<const i8b> label_index, fspan1<const i8b> term_codes,
                fspan2<wp> waldf) {
  eht_scope scope(eh, "L_STRATUMV");
  const i8b len = packed_length(std::max<i8b>(q, 0));
  // The length of values is not tested here, because the value lambda below reads 0 for an index
  // outside it.
  if (q > 0 && (W.size() < len || c.size() < q || L.size() < q)) {
    eh.eht_add({.message = "stratum decomposition: arrays shorter than their counts",
                .etype = ehs_internal,
                .iv = q});
    return;
  }
  std::vector<wp> Wc, d;
  if (!alloc_guarded(eh, std::max(len, q), sat_mul(2, std::max<i8b>(q, 0)) + len, sizeof(wp), [&] {
        // Scaling, inversion and factorisation all overwrite their matrix, so they run on this
        // copy and W stays as passed.
        Wc.assign(W.data(), W.data() + len);
        d.assign(static_cast<std::size_t>(std::max<i8b>(q, 0)), 0.0);
      }))
    return;
  wp *w = Wc.data() - 1; // w[packed_index(i, j)]
  const auto value = [&](i8b p) { return p >= values.lbound() && p <= values.ubound() ? values(p) : 0.0; };
  const auto cu = [&](i8b u) -> wp & { return c(c.lbound() - 1 + u); };
  const auto Lu = [&](i8b u) { return L(L.lbound() - 1 + u); };

  // Components on the scale of the residual variance.
  for (i8b u = 1; u <= q; ++u) {
    // A ratio of 0.5 with sigma2 = 4 gives a component of 2.
    cu(u) = value(Lu(u)) * sigma2;
    // A component whose variance is zero is set to 0, so it adds nothing to a stratum variance.
    if (w[packed_index(u, u)] == 0.0)
      cu(u) = 0.0;
  }
  // Covariances of the components by the delta method (row q, the scale, is read unchanged until last).
  wp mx = 1.0;
  for (i8b u = 1; u <= q; ++u) {
    if (sigma2 != 1.0) {
      if (u < q) {
        for (i8b i = 1; i <= u; ++i) {
          wp &x = w[packed_index(u, i)];
          if (x == 0.0)
            continue;
          // For ratio 1.5 and sigma2 = 2, cu is 3. With a ratio variance of 0.4, a covariance with
          // the scale of -0.1 and a scale variance of 0.5, the result is -0.3 - 0.3 + 0.4 * 4 +
          // 0.5 * 9 / 4 = 2.125.
          x = w[packed_index(q, i)] * cu(u) + cu(i) * w[packed_index(q, u)] + x * sigma2 * sigma2 +
              w[packed_index(q, q)] * cu(i) * cu(u) / (sigma2 * sigma2);
        }
      } else if (q > 1) {
        for (i8b i = 1; i <= q - 1; ++i)
          w[packed_index(q, i)] = cu(i) * w[packed_index(q, q)] / sigma2 + w[packed_index(q, i)] * sigma2;
      }
    }
    mx = std::max(mx, w[packed_index(u, u)]);
  }
  // Large covariances are divided by their biggest diagonal before the inversion. The information
  // matrix then comes out mx times too large, which is undone where the degrees of freedom are
  // formed.
  const bool scaled = mx > 1000.0;
  if (scaled)
    for (wp &x : Wc)
      x /= mx;

  std::vector<i8b> iwork;
  if (!alloc_guarded(eh, 2 * q, sat_mul(2, std::max<i8b>(q, 0)), sizeof(i8b),
                     [&] { iwork.assign(static_cast<std::size_t>(2 * std::max<i8b>(q, 0)), 0); }))
    return;
  // The information matrix of the components, then its pivoted L D L' factor. Singular rows of the
  // inversion are zero, so the factorisation sets them aside and returns the rank kept.
  i8b r = q, mode = -100, nneg = 0;
  wp ldet = 0.0;
  fspan1<wp> a(Wc.data(), 1, len);
  fspan1<i8b> ipvt(iwork.data(), 1, q), index(iwork.data() + q, 1, q);
  k7vsmi(eh, a, ldet, ipvt, index, mode, r, nneg);
  if (eh.terminate)
    return;
  // The order is passed by reference and may come back changed, so it is reset to the full q
  // before the factorisation.
  r = q;
  mode = -98;
  k7vsmi(eh, a, ldet, ipvt, index, mode, r, nneg);
  if (eh.terminate)
    return;

  // G = L |D|^(1/2); column j scaled so that the scale component (last row) has coefficient 1.
  std::vector<wp> e(static_cast<std::size_t>(std::max<i8b>(r, 0)), 0.0), glast(e.size(), 0.0),
      V(e.size(), 0.0);
  for (i8b i = 1; i <= r; ++i) {
    const wp di = std::sqrt(std::abs(w[packed_index(i, i)]));
    d[static_cast<std::size_t>(i - 1)] = di;
    // Row i needs only the roots of earlier rows, so one pass downwards is enough; the diagonal is
    // replaced last because it held D, not L.
    for (i8b j = 1; j < i; ++j)
      w[packed_index(i, j)] *= d[static_cast<std::size_t>(j - 1)];
    w[packed_index(i, i)] = di;
  }
  for (i8b j = 1; j <= r; ++j) {
    const wp grj = w[packed_index(r, j)];
    glast[static_cast<std::size_t>(j - 1)] = grj;
    // A column whose last entry is not positive cannot be scaled to 1. A factor of 0 blanks its
    // coefficients, and its variance and degrees of freedom then become 0 as well.
    const wp ej = grj > 0.0 ? 1.0 / grj : 0.0;
    e[static_cast<std::size_t>(j - 1)] = ej;
    for (i8b i = j; i <= r; ++i)
      w[packed_index(i, j)] *= ej;
  }
  for (i8b j = 1; j <= r; ++j) {
    wp s = 0.0;
    // Rows of the factor are in pivot order and cu is in list order, so ipvt has to translate.
    // Coefficients 4 and 1 on components 0.5 and 2 give a stratum variance of 4 * 0.5 + 1 * 2 = 4.
    for (i8b i = j; i <= r; ++i)
      s += w[packed_index(i, j)] * cu(ipvt(i));
    V[static_cast<std::size_t>(j - 1)] = s;
  }

  table.ott_setup(eh, "TABLE_STRATVAR", {.nrows = r});
  if (eh.terminate)
    return;
  table.ott_add_title(eh, "Approximate stratum variance decomposition");
  table.ott_add_column(eh, 3, "STRATUM", {.name = "Stratum", .justify = 1});
  table.ott_add_column(eh, 2, "DF", {.name = "Degrees-Freedom", .fmt = "f10.2"});
  table.ott_add_column(eh, 2, "VAR", {.name = "Variance", .fmt = "g15.6"});
  table.ott_add_spanning_label(eh, "Component Coefficients", 4, {}, true);
  std::string tag;
  for (i8b j = 1; j <= r; ++j) {
    index_ctag(tag, "COEFF", j);
    table.ott_add_column(eh, 2, tag, {.name = "", .fmt = "f8.1"});
  }
  if (eh.terminate)
    return;

  const bool waldf_rows_ok = waldf.size() > 0;
  for (i8b k = 1; k <= r; ++k) {
    const std::size_t k0 = static_cast<std::size_t>(k - 1);
    // A mean square with expectation V has variance 2 V^2 / df, and its information is the square
    // of the unscaled last entry, so df = 2 (V * glast)^2. V = 4 and glast = 0.5 give 2 * 2^2 = 8.
    wp df = e[k0] > 0.0 ? 2.0 * std::pow(V[k0] * glast[k0], 2) : 0.0;
    // glast squared carries the factor mx from the scaled inversion. V does not, since its
    // coefficients were divided by glast.
    if (scaled)
      df /= mx;
    const i8b p = Lu(ipvt(k));
    std::string label;
    bool found = false;
    // Searches upwards from the parameter's own row and takes the first row with a non-zero value
    // and the wanted code, so the match may belong to a later parameter. Leaving the range of
    // term_codes ends the search without a match.
    for (i8b t = p + n; t <= term_bound; ++t) {
      if (t < term_codes.lbound() || t > term_codes.ubound())
        break;
      if (value(t - n) != 0.0 && term_codes(t) == term_code) {
        label = label_of(labels, label_index, t);
        if (waldf_rows_ok && t <= waldf.ubound(1)) {
          waldf(t, 1) = df;
          waldf(t, 2) = V[k0];
        }
        found = true;
        break;
      }
    }
    // Without a matching row the stratum is named as the residual, and its results go to columns 3
    // and 4 of row n + 1, clear of the term columns. If waldf is empty or too short only the
    // storing is skipped; the table row is still written.
    if (!found) {
      label = "Residual Variance";
      if (waldf_rows_ok && n + 1 <= waldf.ubound(1)) {
        waldf(n + 1, 3) = df;
        waldf(n + 1, 4) = V[k0];
      }
    }
    table.ott_next_row(eh);
    if (eh.terminate)
      return;
    table.ott_set_string_values(eh, label);
    table.ott_set_real_values(eh, df, V[k0]);
    // Stratum k is column k of the lower triangle, printed as a row, so the entries before
    // position k are 0.
    for (i8b j = 1; j <= r; ++j)
      table.ott_set_real_values(eh, j >= k ? w[packed_index(j, k)] : 0.0);
  }
  // Done last, so an earlier return leaves component values in c. The variances are in stratum
  // order, and when the rank r is below q the entries after r keep their component values.
  for (i8b u = 1; u <= r; ++u)
    cu(u) = V[static_cast<std::size_t>(u - 1)];
}

} // namespace ondrel
