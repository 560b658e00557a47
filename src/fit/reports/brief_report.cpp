/*
 * Walks the terms of a fit in equation order and writes each one to the main report, by row for
 * dense terms and as a single summary line for sparse ones. Row numbers come from adding up the
 * term sizes, so the walk has to count terms it does not print. When the request names a sparse
 * term, its coefficients pass through selection_indexes to selind, which evaluates each index per
 * level and asks getcii for the variance. The helpers at the top turn positions outside the term
 * tables into 0 or an empty name, so later tests see an ordinary "nothing here" value.
 */
#include "fit/reports/brief_report.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/reports/level_labels.hpp"
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/solution_table.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "output/opentxtcsv.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

// Dense rows whose t-value is below this (single precision, as the report always had it) with a
// large inverse diagonal look like undetected singularities.
constexpr wp tiny_t = static_cast<wp>(0.001f);
// Compared with the unscaled diagonal of the inverse, before the variance scale is applied.
constexpr wp large_inverse_diagonal = 1000.0;
constexpr i8b suspicious_rows_warned = 11;
// Bound to the formats: the heading repeats its group 20 times and a level line holds 40 numbers,
// two for each index.
constexpr i8b most_indexes = 20;
// Dense rows from which the solutions are no longer listed unless asked for.
constexpr i8b listed_dense_rows = 11;

const std::string index_failed = "selection Index calculation failed";

void internal_error(error_handler &eh, const std::string &what) {
  eh.eht_add({.message = "brief report: " + what, .etype = ehs_internal});
}

void notice(error_handler &eh, const std::string &message) {
  eh.eht_add({.message = message, .etype = ehs_notice});
}

void write(std::string_view line) {
  io_write_line(report_file_unit, line);
}

// A term or row the table does not have reads as 0.
i8b inter(const aidrpt_state &s, i8b row, i8b t) {
  const fspan2<const i8b> &I = s.terms.INTER;
  return row >= I.lbound(1) && row <= I.ubound(1) && t >= I.lbound(2) && t <= I.ubound(2) ? I(row, t) : 0;
}

i8b main_effect(const aidrpt_state &s, i8b t) {
  return t >= s.MAINEFF.lbound() && t <= s.MAINEFF.ubound() ? s.MAINEFF(t) : 0;
}

std::string term_name(const aidrpt_state &s, i8b t) {
  const fspan1<const std::string> &n = s.terms.names;
  return t >= n.lbound() && t <= n.ubound() ? std::string(rtrim_view(n(t))) : std::string();
}

// Names and labels are fixed-length texts on the report: left-aligned in their field (an A edit
// descriptor would right-align a shorter text).
std::string fixed_text(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// The level of dense row i of term t (first row f) as the listing shows it: a label (1X, A20) or a
// number (I21).
std::string dense_level(const aidrpt_state &s, i8b t, i8b i, i8b f) {
  const i8b position = i - f + 1;
  const auto number = [](i8b l) { return format_text("(I21)", {l}); };
  // Terms of these kinds, terms that are not main effects and jobs without label tables show the
  // plain position within the term.
  const i8b kind = inter(s, 1, t);
  if ((kind >= -27 && kind <= -24) || main_effect(s, t) <= 0 || s.sln_labels == nullptr)
    return number(position);
  const fspan1<const i2b> &FCLASS = s.sln_labels->FCLASS;
  const i8b field = inter(s, 3, t);
  // The class is 0 for a field without a label set, and the position itself is then the level
  // shown.
  const i8b c = field >= FCLASS.lbound() && field <= FCLASS.ubound() ? FCLASS(field) : 0;
  const level_label_tables &lt = s.sln_labels->labels;
  if (c <= 0 || !factor_known(lt, c))
    return number(position);
  // A non-negative third key is an offset into the level order map, which turns the position into
  // a level; a negative one means the levels already stand in order.
  const i8b l = lt.FLLKEY(3, c) >= 0 ? level_map(lt, lt.FLLKEY(3, c) + position) : position;
  const i8b o = kind == term_kind_level_offset ? inter(s, 4, t) - 1 : 0;
  // Key 5 selects the source of the text: 1 for stored labels, which start at key 1, 2 for numeric
  // level values, and otherwise the level number itself. With key 1 = 40, o = 0 and l = 3, the
  // label is number 43.
  if (lt.FLLKEY(5, c) == 1)
    return " " + fixed_text(stored_label(lt, lt.FLLKEY(1, c) + o + l), 20);
  if (lt.FLLKEY(5, c) == 2)
    return number(level_value(lt, c, l + o));
  return number(l);
}

// Rows 1..n of the packed dense inverse.
struct dense_view {
  fspan1<const wp> c;
  // Callers here ask for i >= j, the stored half of the triangle.
  wp operator()(i8b i, i8b j) const { return c(c.lbound() - 1 + packed_index(i, j)); }
};

// The rows of one dense term; counts the suspicious rows.
void dense_term(const aidrpt_state &s, wp scale, bool listing, i8b t, i8b f, i8b p, i8b &suspicious) {
  if (listing)
    write(format_text("(I4,1X,A)", {t, fixed_text(term_name(s, t), 30)}));
  const dense_view C{s.dense_cinv};
  for (i8b i = f; i <= p; ++i) {
    const wp v = C(i, i);
    // A row without a positive inverse diagonal has no standard error; it is neither listed nor
    // counted as suspicious.
    if (v <= 0.0)
      continue;
    const wp se = std::sqrt(v * scale);
    const wp T = s.SOLN(i) / se;
    // Counted before the listing test, so the warning at the end works for reports that list no
    // solutions.
    if (std::abs(T) < tiny_t && v > large_inverse_diagonal)
      ++suspicious;
    if (!listing)
      continue;
    std::string line = dense_level(s, t, i, f) + format_text("(2G15.6,F10.2)", {s.SOLN(i), se, T});
    if (i > f && C(i - 1, i - 1) > 0.0) {
      // Variance of the difference between neighbouring rows. Diagonals 2 and 3 with covariance
      // 0.5 and scale 1 give d = 4, so solutions 3 and 5 print 2 / 2 = 1.00. The column is left
      // off where the difference has no positive variance.
      const wp d = (C(i - 1, i - 1) + v - 2.0 * C(i, i - 1)) * scale;
      if (d > 0.0)
        line += format_text("(F10.2)", {(s.SOLN(i) - s.SOLN(i - 1)) / std::sqrt(d)});
    }
    write(line);
  }
}

// The selection indexes of term t (first row f); false when the report must stop.
bool selection_indexes(error_handler &eh, const aidrpt_state &s, i8b t, i8b f) {
  // Indexes need an interaction term; a main effect only earns the notice, and the report goes on.
  if (main_effect(s, t) != 0) {
    notice(eh, index_failed);
    return true;
  }
  const i8b n3 = inter(s, 3, t), n4 = inter(s, 4, t);
  const bool second_named = n3 <= n4;
  // The factor with fewer levels supplies the traits, the other one the levels to be ranked by
  // index.
  const i8b m = second_named ? n3 : n4;
  // The request holds the number of coefficients, then the term number, then the coefficients. A
  // count that does not convert becomes -1 and is refused below.
  i8b n = to_nint(s.sel_spec(s.sel_spec.lbound())).value_or(-1);
  // The request must hold its coefficients; a count it does not hold fails like a wrong multiple.
  if (m <= 0 || n < 0 || n % m != 0 || n > s.sel_spec.size() - 2) {
    notice(eh, index_failed);
    return true;
  }
  // Surplus indexes are dropped whole: 66 coefficients for 3 traits make 22 indexes, of which the
  // first 20, or 60 coefficients, are kept.
  if (n / m > most_indexes)
    n = most_indexes * m;
  const i8b q = n / m;
  if (s.sln_labels == nullptr) {
    internal_error(eh, "no level names for the selection indexes");
    return false;
  }

  i4b unit = -1;
  std::string separator;
  opentxtcsv(eh, s.base_name, "sli", 0, separator, s.position_text, {}, &unit);
  if (eh.terminate)
    return false;
  const bool asis = equal_trimmed(s.position_text, "ASIS");
  if (asis) {
    const std::string named = fixed_text(term_name(s, inter(s, second_named ? 2 : 1, t)), 32);
    std::vector<fmt_item> items{named}; // the items only view the name
    for (i8b j = 1; j <= q; ++j) {
      items.emplace_back("Index");
      items.emplace_back(j);
      items.emplace_back("SE");
    }
    io_write_line(unit, format_text("(A32,20(A8,I2,A10))", std::span<const fmt_item>(items)));
  }
  // Skips the count and the term number and numbers the coefficients from 1.
  const fspan1<const wp> coefficients(s.sel_spec.data() + 2, 1, n);
  selind(eh, s.SOLN, {.t = t, .first = f, .traits = m, .indexes = q, .coefficients = coefficients},
         s.terms.INTER, s.terms.names, s.sln_labels->FCLASS, s.sln_labels->labels, s.inverse, s.row_end,
         s.sigma2, unit);
  // Closed before the error test, so a failure in selind does not leave the unit open.
  io_close(unit);
  if (eh.terminate)
    return false;
  if (asis) {
    write(" Coefficients for indexes written to " + std::string(rtrim_view(s.base_name)) + ".sli");
    for (i8b j = 1; j <= q; ++j) {
      std::vector<fmt_item> items{j};
      // Coefficient r of index j: with 3 traits, index 2 starts at coefficient 4.
      for (i8b r = 1; r <= m; ++r)
        items.emplace_back(coefficients((j - 1) * m + r));
      write(format_text("(I6,20F9.4)", std::span<const fmt_item>(items)));
    }
  }
  return true;
}

// The "effects fitted" line of a sparse term.
void sparse_term(const aidrpt_state &s, i8b t, i8b df, i8b f, i8b p) {
  i8b zero = 0, singular = 0;
  for (i8b i = f; i <= p; ++i) {
    // Solutions within 1e-10 of zero count as zero; those whose inverse diagonal is exactly 0 as
    // well count as singular.
    if (std::abs(s.SOLN(i)) > 1e-10)
      continue;
    ++zero;
    if (s.cinv_diag(i) == 0.0)
      ++singular;
  }
  std::string line = format_text("(I4,1X,A,I8)", {t, fixed_text(term_name(s, t), 31), df});
  if (zero == 0)
    line += " effects fitted";
  else if (singular > 0)
    line += " effects fitted (+" + format_text("(I8)", {singular}) + " singular)";
  else
    line += " effects fitted (" + format_text("(I8)", {zero}) + " are zero)";
  write(line);
}

} // namespace

// The selected inverse stores each pair of rows once, so the sum gathers half the quadratic form,
// diagonals halved and cross products whole, and doubles it at the end. For a = (1, 2) and the
// block 4, 1, 3 by rows of its lower triangle, the half is 2 + 2 + 6 = 10 and the result is 20
// times s.
wp getcii(fspan1<const wp> a, i8b n, i8b c, i8b stride, const cinv_inverse_view &inverse,
          fspan1<const i8b> row_end, i8b f, wp s) {
  // First row of level c. With f = 10 and c = 2, stride 1 and n = 3 give rows 13, 14, 15; stride
  // 100 gives 11, 111, 211.
  const i8b B = stride == 1 ? f + (c - 1) * n : f + c - 1;
  wp sum = 0.0;
  for (i8b r = 1; r <= n; ++r) {
    const wp ar = a(a.lbound() - 1 + r);
    if (ar == 0.0)
      continue;
    const i8b er = B + (r - 1) * stride;
    if (er - 1 < row_end.lbound() || er > row_end.ubound())
      continue;
    // The run of er, walked back from its entry; it never reaches into the run before it. An empty
    // run (a row the store holds nothing of) adds nothing.
    const i8b entry = row_end(er);
    const i8b start = std::max({row_end(er - 1) + 1, inverse.keys.lbound(), inverse.values.lbound()});
    for (i8b pos = std::min({entry, inverse.keys.ubound(), inverse.values.ubound()}); pos >= start; --pos) {
      const i8b e = inverse.keys(pos);
      if (e < 2)
        break;
      if (e == er) {
        sum += ar * ar * inverse.values(pos) / 2.0;
        continue;
      }
      // Keys before the level's first row, or not a whole number of strides away, belong to other
      // levels or terms.
      if (e < B || e > er || (er - e) % stride != 0)
        continue;
      // The distance in strides finds the partner coefficient: from row 211 (r = 3) to row 11 with
      // stride 100 is 2 steps, so a(1).
      sum += ar * a(a.lbound() - 1 + r - (er - e) / stride) * inverse.values(pos);
    }
  }
  return s * 2.0 * sum;
}

void selind(error_handler &eh, fspan1<const wp> SOLN, const selind_term &term, fspan2<const i8b> INTER,
            fspan1<const std::string> names, fspan1<const i2b> FCLASS, const level_label_tables &labels,
            const cinv_inverse_view &inverse, fspan1<const i8b> row_end, wp sigma2, i4b unit) {
  eht_scope scope(eh, "SELIND");
  const i8b m = term.traits, q = term.indexes, f = term.first, t = term.t;
  // Value and standard error alternate, two entries per index, and are overwritten for every
  // level.
  std::vector<wp> pairs;
  try {
    pairs.resize(static_cast<std::size_t>(2 * q));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 2 * q});
    return;
  }
  // When the traits are the second factor they vary fastest and a level's rows are adjacent;
  // otherwise the rows of one level lie L apart.
  const bool by_level = m == INTER(4, t);
  const i8b genotype = by_level ? INTER(1, t) : INTER(2, t);
  const i8b L = by_level ? INTER(3, t) : INTER(4, t);
  const i8b stride = by_level ? 1 : L;
  if (f < SOLN.lbound() || f + L * m - 1 > SOLN.ubound()) {
    eh.eht_add({.message = "the rows of term " + std::to_string(t) + " lie outside the solutions",
                .etype = ehs_internal});
    return;
  }
  // With f = 10, m = 3 and L = 100, trait 3 of level 2 is row 15 in the first layout and row 211
  // in the second, the same rows getcii visits.
  const auto row = [&](i8b l, i8b j) { return by_level ? f + (l - 1) * m + j - 1 : f + (j - 1) * L + l - 1; };
  for (i8b l = 1; l <= L; ++l) {
    std::string name(32, ' ');
    classname(eh, name, genotype, l, labels, INTER, names, FCLASS);
    // The item only views the name, which therefore has to live until the line is formatted.
    std::vector<fmt_item> items{name};
    for (i8b j = 1; j <= q; ++j) {
      const fspan1<const wp> a(term.coefficients.data() + (j - 1) * m, 1, m);
      wp value = 0.0;
      for (i8b r = 1; r <= m; ++r)
        value += a(r) * SOLN(row(l, r));
      pairs[static_cast<std::size_t>(2 * (j - 1))] = value;
      pairs[static_cast<std::size_t>(2 * j - 1)] =
          std::sqrt(getcii(a, m, l, stride, inverse, row_end, f, sigma2));
    }
    for (const wp v : pairs)
      items.emplace_back(v);
    io_write_line(unit, format_text("(A32,40F10.4)", std::span<const fmt_item>(items)));
  }
}

void l_aidrpt_brief_dump(error_handler &eh, const communication &ct, const aidrpt_state &s,
                         const aidrpt_scale &sc) {
  eht_scope scope(eh, "L_AIDRPT_BRIEF_DUMP");
  if (!ct.output_to_file)
    return;
  const report_terms &T = s.terms;
  // The division is whole-numbered: 10 dense rows give 0 and are listed, 25 give 2 and are not. A
  // reduced_output of -1 makes the product 0 and lists any number of rows.
  const bool listing = (T.ndense / listed_dense_rows) * (s.reduced_output + 1) < 1;
  if (listing) {
    write("");
    write(std::string(21, ' ') + "Solution       Standard Error    T-value     T-prev");
  }
  // Row 1 lies before the first term: sizes 1 and 4 give rows 2 to 2 and 3 to 6.
  i8b p = 1, suspicious = 0;
  for (i8b k = 1; k <= T.nterms; ++k) {
    const i8b neq = T.term_sizes(k), t = T.term_id(k);
    // Advanced before the test for zero degrees of freedom, because a skipped term still occupies
    // its rows.
    p += neq;
    const i8b f = p - neq + 1;
    if (T.term_df(k) == 0)
      continue;
    if (f < 1 || p > T.neq || p > s.SOLN.ubound() || p > s.cinv_diag.ubound()) {
      internal_error(eh, "the rows of term " + std::to_string(t) + " lie outside the solutions");
      return;
    }
    // A term counts as dense only if its last row lies inside the dense block.
    if (p <= T.ndense) {
      dense_term(s, sc.scale, listing, t, f, p, suspicious);
      continue;
    }
    // The second entry of the request is the term number. After its indexes are written the term
    // still gets its ordinary line below; only a stopping error ends the report here.
    if (!s.sel_spec.empty() && to_nint(s.sel_spec(s.sel_spec.lbound() + 1)).value_or(0) == t &&
        !selection_indexes(eh, s, t, f))
      return;
    sparse_term(s, t, T.term_df(k), f, p);
  }
  if (suspicious >= suspicious_rows_warned)
    eh.eht_add({.message =
                    "standard errors of fixed effects appear too large, it is possible that a singularity "
                    "was not detected, try adjusting the tolerance",
                .etype = ehs_warning});
}

void plug_brief_report(aidrpt_builders &b) {
  b.l_aidrpt_brief_dump = [](error_handler &eh, const communication &ct, const aidrpt_state &s,
                             const aidrpt_scale &sc) { l_aidrpt_brief_dump(eh, ct, s, sc); };
}

} // namespace ondrel
