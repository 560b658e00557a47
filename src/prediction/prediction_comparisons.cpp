/*
 * Compares the predicted values of one predict statement, pair by pair and as contrasts, using the
 * packed triangle of their variances. new_k7vsed drives the work: it resets the three summary
 * groups, counts the included cells to size the packed tables, and calls the table writers in a
 * fixed order. l_sed runs whatever was requested, because its summary becomes footnotes on the
 * prediction table, and these must be written before l_tdiff is handed the same 18 numbers as
 * scratch space. The writers here get their tables through new_statement_table and return early
 * when it yields null.
 */
#include "prediction/prediction_comparisons.hpp"

#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// The count in new_k7vsed and the loops of l_sed and l_varpv must share this test, or the number
// of values would not fit the size given to the packed tables.
bool included(fspan2<const i8b> cells, i8b r, bool omit) {
  return !omit || cells(2, r) >= 1;
}

// A packed table of one real column (type 3) registered under tag_<s>; 0 when registering failed.
output_table *packed_table(error_handler &eh, output_table_store &store, std::string_view tag, i8b s,
                           i8b nrows, std::string_view header, std::string_view fmt, std::string_view title) {
  output_table *t = new_statement_table(eh, store, tag, s, nrows, ott_type_packed_sym_mtx);
  if (t == nullptr)
    return nullptr;
  t->ott_add_column(eh, 2, "VALUES", {.name = header, .fmt = fmt});
  t->ott_add_title(eh, title);
  return eh.terminate ? nullptr : t;
}

// Fills v with n zeros. Callers that append clear it afterwards, which keeps the capacity, so
// their push_back calls need no further memory up to n values.
template <class T> bool allocate(error_handler &eh, std::vector<T> &v, i8b n) {
  try {
    v.assign(static_cast<std::size_t>(std::max<i8b>(n, 0)), T{});
    return true;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
}

// The fields are min, sum, max and count, with two more left alone. The sum becomes a mean only in
// new_k7vsed, and the minimum relies on the large start value set there.
void add_to_group(std::array<wp, 18> &rec, int group, wp x) {
  wp *g = rec.data() + 6 * group;
  g[0] = std::min(g[0], x);
  g[1] += x;
  g[2] = std::max(g[2], x);
  g[3] += 1.0;
}

} // namespace

void l_add_sed_footnote(error_handler &eh, output_table &table, std::string_view label, i8b width,
                        std::span<const wp, 6> group) {
  // A label longer than width is not cut. group[1] is printed as it stands, so the sum must
  // already have been divided by the count.
  std::string text(rtrim_view(label));
  if (static_cast<i8b>(text.size()) < width)
    text.resize(static_cast<std::size_t>(width), ' ');
  text += ": min " + to_string_real_wp(group[0], "F11.4") + "  mean " + to_string_real_wp(group[1], "F11.4") +
          "  max " + to_string_real_wp(group[2], "F11.4");
  table.ott_add_footnote(eh, text, tft_sed);
}

void l_sed(error_handler &eh, output_table_store &store, i8b P, i8b print_selection,
           const statement_cells_view &sc, std::array<wp, 18> &sed_summary, i8b s, std::string_view fmt) {
  eht_scope scope(eh, "L_SED");
  const fspan1<const wp> PV = sc.PV, VPV = sc.VPV;
  const fspan2<const i8b> cells = sc.cells;
  const i8b m = sc.m, n1 = sc.n1, n2 = sc.n2;
  const bool omit = sc.omit;
  // The % 4 keeps the two lowest flags, so 2 and 3 are the selections that contain psel_sed. For
  // the others the loop below still runs to fill the summary.
  const i8b sel = print_selection % 4;
  const bool table_wanted = sel == 2 || sel == 3;
  output_table *t = nullptr;
  std::vector<wp> column;
  if (table_wanted) {
    t = packed_table(eh, store, "TABLE_PREDICT_SED", s, P, "SED(PV)", fmt, "Predicted values with SED(PV)");
    if (t == nullptr || !allocate(eh, column, P))
      return;
    column.clear();
  }
  const i8b N = n1 * n2;
  std::vector<wp> V, S;
  std::vector<i8b> list;
  if (!allocate(eh, V, N) || !allocate(eh, S, N) || !allocate(eh, list, N))
    return;
  list.clear();
  for (i8b i = 1; i <= N; ++i) {
    const i8b r = m + i;
    if (!included(cells, r, omit)) {
      // The zero marks the cell as left out: later cells that meet it set the pair's S to 0, which
      // keeps the pair out of the summary.
      V[i - 1] = 0.0;
      continue;
    }
    // Each row of the triangle begins with the covariances to the m cells of earlier statements,
    // and + m + 1 steps over them.
    const wp *row = &VPV(cells(1, r) + m + 1); // row(j - 1) = C(i, j)
    V[i - 1] = row[i - 1];
    list.push_back(i);
    const wp vi = V[i - 1];
    // The variance of a difference: variances 4 and 9 with covariance 2 give 4 + 9 - 4 = 9 and an
    // SED of 3. Without fabs, a sum that rounding pushed below zero would give NaN.
    for (i8b j = 1; j < i; ++j)
      S[j - 1] = V[j - 1] > 0.0 ? std::sqrt(std::fabs(V[j - 1] + vi - 2.0 * row[j - 1])) : 0.0;
    if (t != nullptr) {
      column.push_back(PV(r));
      // The list already ends with i itself, so the loop stops one short. Three included cells
      // give PV1, PV2, S21, PV3, S31, S32, which are the P = 6 values.
      for (std::size_t l = 0; l + 1 < list.size(); ++l)
        column.push_back(S[list[l] - 1]);
    }
    const i8b a = i - 1;
    for (i8b j = 1; j < i; ++j) {
      // An earlier cell that is not estimable stays out of the summary even when omit is false and
      // its SED is in the table.
      if (S[j - 1] == 0.0 || cells(2, m + j) < 1)
        continue;
      const i8b b = j - 1;
      // Inner levels run fastest, so % n1 gives the inner and / n1 the outer level. With n1 = 3
      // and n2 = 2, a = 4 shares the inner level with b = 1 (group 0), the outer level with b = 3
      // (group 1) and neither with b = 0 (group 2).
      const int group = (n2 == 1 || a % n1 == b % n1) ? 0 : (a / n1 == b / n1 ? 1 : 2);
      add_to_group(sed_summary, group, S[j - 1]);
    }
  }
  if (t != nullptr)
    t->ott_set_column_real_wp(eh, 1, column);
}

void l_varpv(error_handler &eh, output_table_store &store, i8b P, i8b K, const statement_cells_view &sc,
             i8b s, std::string_view fmt) {
  eht_scope scope(eh, "L_VARPV");
  const fspan1<const wp> PV = sc.PV, VPV = sc.VPV;
  const fspan2<const i8b> cells = sc.cells;
  const i8b m = sc.m, n1 = sc.n1, n2 = sc.n2;
  const bool omit = sc.omit;
  const i8b n = n1 * n2;
  std::vector<i8b> list;
  if (!allocate(eh, list, n))
    return;
  list.clear();
  output_table *t =
      packed_table(eh, store, "TABLE_PREDICT_VAR", s, K + P, "Var(PV)", fmt, "Predicted values with Var(PV)");
  std::vector<wp> out;
  if (t == nullptr || !allocate(eh, out, K + P))
    return;
  out.clear();
  i8b omitted = 0;
  for (i8b j = 1; j <= n; ++j) {
    const i8b r = m + j;
    if (!included(cells, r, omit)) {
      ++omitted;
      continue;
    }
    // Listing r before its row is written makes the row end with the cell's own variance. Three
    // cells give 3 predictions and 6 triangle entries, 9 values in all. The list holds overall
    // cell numbers, so no m is added below.
    list.push_back(r);
    out.push_back(PV(r));
    const i8b start = cells(1, r);
    for (const i8b c : list)
      out.push_back(VPV(start + c));
  }
  t->ott_set_column_real_wp(eh, 1, out);
  if (omitted > 0)
    t->ott_add_footnote(eh, to_string_integer_i8b(omitted) + " nonestimable predictions omitted",
                        tft_warning);
}

void l_contrast(error_handler &eh, output_table_store &store, i8b m, fspan2<const i8b> cells,
                fspan1<const wp> PV, fspan1<const wp> VPV, fspan2<const wp> coeff, i8b N, i8b K, i8b s) {
  std::vector<wp> work; // values, then variances
  if (!allocate(eh, work, 2 * K))
    return;
  wp *value = work.data(), *var = work.data() + K;
  i8b nonestimable = 0;
  for (i8b i = 1; i <= N; ++i) {
    const i8b r = m + i;
    const wp *row = &VPV(cells(1, r) + m + 1); // row(j - 1) = C(i, j)
    // The triangle holds each pair once, hence the factor 2. Coefficients 1 and -1 on variances 4
    // and 9 with covariance 2 give -4 + 4 + 9 = 9, a standard error of 3.
    for (i8b j = 1; j < i; ++j)
      for (i8b k = 1; k <= K; ++k)
        var[k - 1] += 2.0 * coeff(j, k) * coeff(i, k) * row[j - 1];
    for (i8b k = 1; k <= K; ++k) {
      value[k - 1] += coeff(i, k) * PV(r);
      var[k - 1] += coeff(i, k) * coeff(i, k) * row[i - 1];
    }
    if (cells(2, r) < 1)
      ++nonestimable;
  }
  output_table *table = new_statement_table(eh, store, "TABLE_PREDICT_CONSTRAST", s, K);
  if (table == nullptr)
    return;
  output_table &t = *table;
  std::string tag;
  index_ctag(tag, "VALUE", 1);
  t.ott_add_column(eh, 2, tag, {.name = "Contrast", .fmt = "f12.4"});
  t.ott_add_column(eh, 2, "SE", {.name = "Stnd_Error", .fmt = "f12.4"});
  t.ott_add_column(eh, 2, "TVALUE", {.name = "t-value", .fmt = "f8.2"});
  // Three columns precede these, so the coefficients take columns 4 to N + 3, the range given to
  // the spanning label.
  for (i8b i = 1; i <= N; ++i) {
    index_ctag(tag, "COEFF", i);
    t.ott_add_column(eh, 2, tag, {.fmt = "f10.3"});
  }
  // A statement without cells has no coefficient column to span.
  if (N > 0)
    t.ott_add_spanning_label(eh, "Coefficients", 4, N + 3, true);
  if (eh.terminate)
    return;
  i8b improper = 0;
  for (i8b k = 1; k <= K; ++k) {
    wp sum = 0.0;
    for (i8b i = 1; i <= N; ++i)
      sum += coeff(i, k);
    if (N > 0 && sum != 0.0)
      ++improper;
    const wp se = std::sqrt(var[k - 1]);
    t.ott_next_row(eh);
    if (eh.terminate)
      return;
    t.ott_set_real_values(eh, value[k - 1], se, value[k - 1] / se);
    for (i8b i = 1; i <= N; ++i)
      t.ott_set_real_values(eh, coeff(i, k));
  }
  if (nonestimable > 0)
    t.ott_add_footnote(eh, "Contrasts involving Non-Estimable values are likely Non-Estimable", tft_note);
  if (improper > 0)
    t.ott_add_footnote(eh,
                       to_string_integer_i8b(improper) +
                           " of these Contrasts are not \"proper\" in that they do not sum to zero",
                       tft_note);
}

void new_k7vsed(error_handler &eh, output_table_store &store, i8b predict_pos, const statement_cells_view &sc,
                wp S2, const statement_requests &requests, std::array<wp, 18> &sed_summary,
                std::array<wp, 2> DENDF, i8b s, const tdiff_aov_summary &aov) {
  eht_scope scope(eh, "NEW_K7VSED");
  const fspan1<const wp> PV = sc.PV, VPV = sc.VPV;
  const fspan2<const i8b> cells = sc.cells;
  const i8b m = sc.m, n1 = sc.n1, n2 = sc.n2;
  const bool omit = sc.omit;
  const i8b print_selection = requests.print_selection, dec = requests.dec,
            contrast_pos = requests.contrast_pos;
  const std::string_view outer_name = requests.outer_name, inner_name = requests.inner_name;
  // The first SED of a group replaces the 1e25. A group that stays empty gets no footnote, so this
  // start value is not printed.
  for (int g = 0; g < 3; ++g)
    for (int w = 0; w < 6; ++w)
      sed_summary[6 * g + w] = w == 0 ? 1e25 : 0.0;
  const std::string_view fmt = dec % 2 == 0 ? "G18.9" : "G15.6";
  const i8b N = n1 * n2;
  i8b c = 0;
  for (i8b i = 1; i <= N; ++i)
    c += included(cells, m + i, omit) ? 1 : 0;
  // The size of a triangle with its diagonal: 4 included cells give 10.
  const i8b P = c * (c + 1) / 2;

  if (print_selection % 2 == 1) {
    l_varpv(eh, store, P, c, sc, s, fmt);
    if (eh.terminate)
      return;
  }
  l_sed(eh, store, P, print_selection, sc, sed_summary, s, fmt);
  if (eh.terminate)
    return;

  output_table &predict = store.table(predict_pos);
  // Divides the sum in place, so it may be called only once for a group, and only after its count
  // has been found to be above zero.
  auto group = [&](int g) -> std::span<const wp, 6> {
    wp *x = sed_summary.data() + 6 * g;
    x[1] /= x[3];
    return std::span<const wp, 6>(x, 6);
  };
  // With a single inner level all pairs share it, so l_sed puts them in group 0 and one footnote
  // is enough.
  if (n1 == 1) {
    if (sed_summary[3] >= 1.0)
      l_add_sed_footnote(eh, predict, "standard error of difference", 0, group(0));
  } else {
    // The 18 is the length of "for same level of ". With the least name width of 14 this makes 32,
    // the length of "for different levels of factors ", so the figures line up.
    const i8b width = std::max<i8b>({14, static_cast<i8b>(rtrim_view(outer_name).size()),
                                     static_cast<i8b>(rtrim_view(inner_name).size())}) +
                      18;
    const std::string same = "for same level of ";
    if (sed_summary[6 + 3] > 0.0)
      l_add_sed_footnote(eh, predict, same + std::string(rtrim_view(outer_name)), width, group(1));
    if (sed_summary[3] > 0.0)
      l_add_sed_footnote(eh, predict, same + std::string(rtrim_view(inner_name)), width, group(0));
    if (sed_summary[12 + 3] > 0.0)
      l_add_sed_footnote(eh, predict, "for different levels of factors ", width, group(2));
  }

  if ((print_selection & psel_tdiff) != 0) {
    l_tdiff(eh, store, P, sc, DENDF, s, fmt, sed_summary, aov);
    if (eh.terminate)
      return;
  }
  if ((print_selection & psel_heron) != 0) {
    l_heron(eh, store, m, cells, n1, n2, PV, VPV, s, S2);
    if (eh.terminate)
      return;
  }
  if ((print_selection & psel_contrast) != 0) {
    // The position is checked before PV(p) is read, and n1 + n2 before it is used as a divisor.
    const i8b p = contrast_pos;
    // The block's producer decides the head; a block that does not lie inside PV is its fault.
    if (p < PV.lbound() || p > PV.ubound() || n1 + n2 <= 0) {
      eh.eht_add({.message = "the contrast block lies outside the predicted values", .etype = ehs_internal});
      return;
    }
    // The head holds K times n1 + n2: with n1 = 3 and n2 = 2, a head of 10 means 2 contrasts, and
    // N * K = 12 coefficients follow from p + 1.
    const i8b K = static_cast<i8b>(std::trunc(PV(p))) / (n1 + n2);
    // Dividing the space left by N avoids forming N * K, which a huge head could overflow; testing
    // N > 0 first avoids a division by zero.
    if (K < 0 || (N > 0 && K > (PV.ubound() - p) / N)) {
      eh.eht_add({.message = "the contrast block lies outside the predicted values", .etype = ehs_internal});
      return;
    }
    const fspan2<const wp> coeff(PV.data() + (p + 1 - PV.lbound()), 1, N, 1, K);
    l_contrast(eh, store, m, cells, PV, VPV, coeff, N, K, s);
  }
}

output_table *new_statement_table(error_handler &eh, output_table_store &store, std::string_view tag, i8b s,
                                  i8b nrows, i8b type) {
  std::string name;
  index_ctag(name, tag, s);
  const i8b pos = store.otst_register_table(eh, name);
  // Position 0 counts as a failure even when eh.terminate is not set, so callers must test the
  // returned pointer.
  if (eh.terminate || pos == 0)
    return nullptr;
  output_table &t = store.table(pos);
  t.ott_setup(eh, name, {.nrows = nrows, .type = type});
  return eh.terminate ? nullptr : &t;
}

} // namespace ondrel
