// The t statistics of the pairwise differences of a statement's predicted values with their Tukey and
// Bonferroni critical values, and the second-stage weights of its estimable values.
#include "engine/structures/dense_inverse.hpp"
#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "numerics/distributions.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_comparisons.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Percent levels printed beside the critical values. The loops pass a = 1..3 to tukey and bfcv and
// print CRITLEVEL[a - 1], so the order here must match the level those functions attach to each
// code.
constexpr std::array<wp, 3> CRITLEVEL = {5.0, 1.0, 0.1};

// A table of type 1 registered under tag_<s>; null when registering failed.
output_table *critical_table(error_handler &eh, output_table_store &store, std::string_view tag, i8b s,
                             i8b nrows) {
  return new_statement_table(eh, store, tag, s, nrows);
}

// The order of these columns must stay that of the arguments to ott_set_real_values in l_tdiff:
// level, Tukey, Bonferroni, with DDF ahead of them in the first table.
void add_level_columns(error_handler &eh, output_table &t) {
  t.ott_add_column(eh, 2, "LEVEL", {.name = "Level (%)", .fmt = "f3.1"});
  t.ott_add_column(eh, 2, "TUKEY", {.name = "Tukey (Two Sided)", .fmt = "f5.2"});
  t.ott_add_column(eh, 2, "BONFERRONI", {.name = "Bonferroni (Two Sided)", .fmt = "f5.2"});
}

// DENDF(i) names row r of the summary when positive; such a row must be one of its term rows.
bool dendf_rows_valid(const tdiff_aov_summary &aov, const std::array<wp, 2> &DENDF) {
  for (const wp d : DENDF) {
    // Written as a negation so that a NaN counts as "no term", like zero or a negative value.
    if (!(d > 0.0))
      continue;
    // The range is tested on the truncated real before the cast, so a huge value cannot overflow
    // i8b. 2.7 names row 2, while 0.5 truncates to 0 and is refused.
    const wp r = std::trunc(d);
    if (r < 1.0 || r > static_cast<wp>(aov.T) || aov.T > aov.R)
      return false;
    const i8b q = aov.aov_terms(static_cast<i8b>(r));
    if (q < 1 || q > static_cast<i8b>(aov.term_names.size()))
      return false;
  }
  return true;
}

std::string term_name(const tdiff_aov_summary &aov, i8b row) {
  // The row can be 0 here: when only DENDF[1] is positive, l_tdiff may still ask for the name of
  // DENDF[0], and it gets an empty string.
  if (row < 1 || row > aov.T)
    return {};
  return std::string(rtrim_view(aov.term_names[static_cast<std::size_t>(aov.aov_terms(row) - 1)]));
}

} // namespace

// Checks the contrast rows before anything is registered, builds the critical value tables when a
// term is given, and then fills the main table with one packed column. Each included cell adds its
// predicted value, followed by its t statistics against the included cells before it, so P cells
// give P(P + 1)/2 values.
void l_tdiff(error_handler &eh, output_table_store &store, i8b P, const statement_cells_view &sc,
             std::array<wp, 2> DENDF, i8b s, std::string_view fmt, std::array<wp, 18> &record,
             const tdiff_aov_summary &aov) {
  eht_scope scope(eh, "L_TDIFF");
  const fspan1<const wp> PV = sc.PV, VPV = sc.VPV;
  const fspan2<const i8b> cells = sc.cells;
  const i8b m = sc.m, n1 = sc.n1, n2 = sc.n2;
  const bool omit = sc.omit;
  if (!dendf_rows_valid(aov, DENDF)) {
    eh.eht_add({.message = "the contrast terms do not name rows of the analysis of variance",
                .etype = ehs_internal});
    return;
  }
  output_table *table = new_statement_table(eh, store, "TABLE_PREDICT_TDIFF", s, P, ott_type_packed_sym_mtx);
  if (table == nullptr)
    return;
  output_table &t = *table;
  t.ott_add_column(eh, 2, "VALUES", {.name = "TDIFF", .fmt = fmt});
  t.ott_add_title(eh, "Predicted values with t statistics");
  if (DENDF[0] > 1.0)
    t.ott_add_footnote(eh,
                       to_string_real_wp(aov.aov(static_cast<i8b>(DENDF[0]), 4), "F10.1") +
                           " denominator degrees of freedom for contrasts",
                       tft_info);

  const i8b n = n1 * n2;
  std::vector<wp> out, vt;
  std::vector<i8b> list;
  // Holds the size of the reservation under way, so that the handler can report the one that
  // failed.
  i8b asked = P;
  try {
    out.reserve(static_cast<std::size_t>(std::max<i8b>(P, 0)));
    asked = 2 * n;
    vt.assign(static_cast<std::size_t>(std::max<i8b>(2 * n, 0)), 0.0);
    asked = n;
    list.reserve(static_cast<std::size_t>(std::max<i8b>(n, 0)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = asked});
    return;
  }

  // bfcv receives the count as an i4b; the cap keeps a larger n from wrapping.
  const i4b k = static_cast<i4b>(std::min<i8b>(n, std::numeric_limits<i4b>::max()));
  if (DENDF[0] > 0.0 || DENDF[1] > 0.0) {
    output_table *c1 = critical_table(eh, store, "TABLE_PREDICT_TDIFF_CRITICAL1", s, 6);
    if (c1 == nullptr)
      return;
    c1->ott_add_column(eh, 3, "FACTOR", {.name = "Factor"});
    c1->ott_add_column(eh, 2, "DDF", {.name = "DDF", .fmt = "f0.1"});
    add_level_columns(eh, *c1);
    if (eh.terminate)
      return;
    // V, D, L of each contrast term in record(1..3) and record(7..9); row T + 1 gives the defaults.
    const bool strata = aov.R > aov.T;
    // Both terms are filled before either is looked up, so a term that is skipped below keeps
    // these defaults and L = 0.
    for (int i = 0; i < 2; ++i) {
      record[6 * i] = strata ? aov.aov(aov.T + 1, 4) : 0.0;
      record[6 * i + 1] = strata ? aov.aov(aov.T + 1, 3) : 0.0;
      record[6 * i + 2] = 0.0;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(DENDF[i] > 0.0))
        continue;
      const i8b r = static_cast<i8b>(DENDF[i]);
      const i8b q = aov.aov_terms(r);
      const wp df = aov.aov(r, 4);
      if (aov.term_codes(q) == 0)
        continue;
      record[6 * i + 2] = static_cast<wp>(aov.nlevels(q));
      for (i8b row = aov.T + 1; row <= aov.R; ++row) {
        // The first row whose degrees of freedom agree in single precision to within 0.01 supplies
        // V and D: 23.004 matches 23.0, 23.02 does not. Without a match the defaults stay.
        if (std::fabs(static_cast<rp>(aov.aov(row, 1)) - static_cast<rp>(df)) < 0.01f) {
          record[6 * i] = aov.aov(row, 2);
          record[6 * i + 1] = aov.aov(row, 1);
          break;
        }
      }
      const std::string qname(rtrim_view(aov.term_names[static_cast<std::size_t>(q - 1)]));
      for (i4b a = 1; a <= 3; ++a) {
        c1->ott_next_row(eh);
        c1->ott_set_string_values(eh, qname);
        c1->ott_set_real_values(eh, df, CRITLEVEL[a - 1], tukey(a, n, df), bfcv(a, k, df));
      }
    }
    if (DENDF[1] > 0.0 && strata && aov.aov(aov.T + 1, 3) > 0.0) {
      const wp V1 = record[0], D1 = record[1], L1 = record[2];
      const wp V2 = record[6], D2 = record[7], L2 = record[8];
      wp combined = 0.0, larger = 0.0;
      int j = 0;
      // Satterthwaite's approximation for a sum of two variances. With L2 = 4, V2 = 2, D2 = 30, V1
      // = 10 and D1 = 6, c is 6 and combined is 256 / (36/30 + 100/6), about 14.3. j points to the
      // other term than the one whose D is larger, for the footnote.
      if (D2 > D1) {
        const wp c = (L2 - 1.0) * V2;
        combined = (c + V1) * (c + V1) / (c * c / D2 + V1 * V1 / D1);
        larger = D2;
        j = 0;
      } else {
        const wp c = (L1 - 1.0) * V1;
        combined = (c + V2) * (c + V2) / (c * c / D1 + V2 * V2 / D2);
        larger = D1;
        j = 1;
      }
      output_table *c2 = critical_table(eh, store, "TABLE_PREDICT_TDIFF_CRITICAL2", s, 3);
      if (c2 == nullptr)
        return;
      add_level_columns(eh, *c2);
      if (eh.terminate)
        return;
      for (i4b a = 1; a <= 3; ++a) {
        c2->ott_next_row(eh);
        c2->ott_set_real_values(eh, CRITLEVEL[a - 1], tukey(a, n, combined), bfcv(a, k, combined));
      }
      c2->ott_add_footnote(eh,
                           to_string_real_wp(larger, "F0.1") +
                               " denominator degrees of freedom for contrasts with same " +
                               term_name(aov, static_cast<i8b>(DENDF[j])),
                           tft_info);
      c2->ott_add_footnote(
          eh, to_string_real_wp(combined, "F0.1") + " denominator degrees of freedom for all other contrasts",
          tft_info);
    }
  }

  // vt(p) the variance of cell p (0 when not included), vt(n + j) its t statistic against cell j.
  for (i8b p = 1; p <= n; ++p) {
    const i8b r = m + p;
    // The zero variance makes later cells skip this one, and its absence from list keeps it out of
    // the output.
    if (omit && cells(2, r) < 1) {
      vt[p - 1] = 0.0;
      continue;
    }
    // cells(1, r) is the offset of the packed row, and m steps over the cells of earlier
    // statements. With m = 2, p = 3 and an offset of 10, V(p, 1) is VPV(13) and the variance of
    // cell p is VPV(15).
    const wp *row = &VPV(cells(1, r) + m + 1); // row(j - 1) = V(p, j)
    const wp vp = row[p - 1];
    vt[p - 1] = vp;
    list.push_back(p);
    out.push_back(PV(r));
    for (i8b j = 1; j < p; ++j) {
      wp tv = 0.0;
      if (vt[j - 1] > 0.0) {
        // Variances 4 and 5 with covariance 2 give w = 5, so a difference of 3 has t = 3/sqrt(5),
        // about 1.34. The absolute value keeps rounding from handing sqrt a negative number, and a
        // w of 1e-10 or less is stored itself instead of being divided by.
        const wp w = std::fabs(vt[j - 1] + vp - 2.0 * row[j - 1]); // vt(j) = V(j, j) when positive
        tv = w > 1e-10 ? (PV(r) - PV(m + j)) / std::sqrt(w) : w;
      }
      vt[n + j - 1] = tv;
    }
    // The last entry of list is p itself, hence the stop one short. With cell 2 omitted, p = 4
    // writes its statistics against cells 1 and 3 only.
    for (std::size_t l = 0; l + 1 < list.size(); ++l)
      out.push_back(vt[n + list[l] - 1]);
  }
  t.ott_set_column_real_wp(eh, 1, out);
  if (!(DENDF[0] > 0.0) && !(DENDF[1] > 0.0)) {
    t.ott_add_footnote(eh, "critical values for testing these values are not available because", tft_info);
    t.ott_add_footnote(eh, "degrees of freedom are not available and/or the table is too complex",
                       tft_continuation);
  }
}

// Packs the variances of the estimable cells into a lower triangle, inverts it in place and takes
// the diagonal of the inverse, times S2, as the weights. Cells with cells(2, r) below 1 are left
// out here without a switch such as the omit of l_tdiff.
void l_heron(error_handler &eh, output_table_store &store, i8b m, fspan2<const i8b> cells, i8b n1, i8b n2,
             fspan1<const wp> PV, fspan1<const wp> VPV, i8b s, wp S2) {
  eht_scope scope(eh, "L_HERON");
  const i8b n = n1 * n2;
  std::vector<i8b> index;
  std::vector<wp> a;
  try {
    // These are upper bounds, reached when all n cells are estimable, so the later push_back calls
    // do not allocate outside the try block.
    index.reserve(static_cast<std::size_t>(std::max<i8b>(n, 0)));
    a.reserve(static_cast<std::size_t>(std::max<i8b>(n * (n + 1) / 2, 0)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  for (i8b i = 1; i <= n; ++i) {
    const i8b r = m + i;
    if (cells(2, r) < 1)
      continue;
    // Cell i joins index before its row is copied, so the row ends with its own variance.
    // Estimable cells 1 and 3 give V(1,1), V(3,1), V(3,3).
    index.push_back(i);
    const i8b start = cells(1, r);
    for (const i8b l : index)
      a.push_back(VPV(start + m + l));
  }
  const i8b mm = static_cast<i8b>(index.size());
  if (mm > 0) {
    wp log_det = 0.0;
    i8b n_singular = 0, n_negative = 0;
    k7vsmige(eh, fspan1<wp>(a), log_det, n_singular, mm, n_negative);
    if (eh.terminate)
      return;
    // A singular or negative pivot count ends the step with a notice and no termination, before a
    // table is registered.
    if (n_singular + n_negative > 0) {
      eh.eht_add({.message = "two stage predict failed (" + to_string_integer_i8b(n_negative) + ", " +
                             to_string_integer_i8b(n_singular) + ", " + to_string_integer_i8b(mm) + ")",
                  .etype = ehs_notice,
                  .terminate = false,
                  .location = 1});
      return;
    }
  }
  output_table *table = new_statement_table(eh, store, "TABLE_PREDICT_HERON", s, mm);
  if (table == nullptr)
    return;
  output_table &t = *table;
  t.ott_add_column(eh, 2, "C1", {.name = "COL1", .fmt = "g14.6"});
  t.ott_add_column(eh, 2, "C2", {.name = "COL2", .fmt = "g14.6"});
  // When S2 is exactly 1 the printed values are the weights themselves. Otherwise a weight of 0.5
  // with S2 = 4 prints as 2, and dividing by 4 returns 0.5.
  if (S2 == 1.0) {
    t.ott_add_title(eh, "Predicted values with Second Stage Weights");
  } else {
    t.ott_add_title(eh, "Predicted values with Effective Replication (ER)");
    t.ott_add_title(eh, "Divide ER by variance (" + to_string_real_wp(S2, "G14.7") + ") to get weights");
  }
  for (i8b k = 1; k <= mm; ++k) {
    // Diagonal element k of the packed triangle sits at k(k + 1)/2 counted from 1; k = 3 is the
    // sixth value, a[5]. index leads from k back to the cell whose predicted value goes beside it.
    const wp w = a[static_cast<std::size_t>(k * (k + 1) / 2 - 1)];
    t.ott_next_row(eh);
    if (eh.terminate)
      return;
    t.ott_set_real_values(eh, PV(m + index[static_cast<std::size_t>(k - 1)]), w * S2);
  }
}

} // namespace ondrel
