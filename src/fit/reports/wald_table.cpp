/*
 * Builds the table of Wald F statistics for the fixed terms of a model. The term lists and
 * statistics are checked first, so the main loop can index them freely; the columns are then laid
 * out according to whether conditional tests and denominator degrees of freedom were asked for.
 * The loop walks the terms from last to first, following their equations backwards, and adds a row
 * for each term that qualifies for a test. It also hands the incremental F values back to the
 * caller, and the footnotes come last.
 */
#include "fit/reports/wald_table.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "numerics/distributions.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"
#include "output/title_footnote_type.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace ondrel {

namespace {

// Marks a value that is not available, such as a probability without denominator degrees of
// freedom.
constexpr wp nan = std::numeric_limits<wp>::quiet_NaN();
// INTER(1, t) of a term that takes no marginality letter.
constexpr i8b no_marginality_letter = -8;

// The main loop passes its values type by type in this column order, so a column added, removed or
// moved here needs the same change in the value calls there.
void wald_columns(error_handler &eh, output_table &t, bool conditional, bool dendf) {
  t.ott_add_column(eh, ot_col_type_integer, "ID", {.name = ""});
  t.ott_add_column(eh, ot_col_type_string, "LABEL", {.name = "Source of Variation", .justify = 1});
  t.ott_add_column(eh, ot_col_type_integer, "DF", {.name = "NumDF"});
  if (dendf)
    t.ott_add_column(eh, ot_col_type_real, "DENDF",
                     {.name = conditional ? "DenDF_con" : "DenDF", .fmt = "F10.1", .display_missing = false});
  t.ott_add_column(eh, ot_col_type_real, "FINC", {.name = "F-inc", .fmt = "F9.2", .display_missing = false});
  if (conditional) {
    t.ott_add_column(eh, ot_col_type_real, "FCON",
                     {.name = "F-con", .fmt = "F9.2", .display_missing = false});
    t.ott_add_column(eh, ot_col_type_string, "FLG", {.name = dendf ? "M" : ""});
  }
  // The probability belongs to the conditional test when there is one, otherwise to the
  // incremental test.
  if (dendf)
    t.ott_add_column(eh, ot_col_type_real, conditional ? "PCON" : "PINC",
                     {.name = conditional ? "P-con" : "P-inc",
                      .fmt = "F6.3",
                      .cutoff = "<0.001",
                      .display_missing = false});
}

void wald_footnotes(error_handler &eh, output_table &t, const wald_table_inputs &w) {
  if (w.dendf_method > 0)
    t.ott_add_footnote(
        eh,
        std::string("the DenDF values are calculated ignoring fixed/boundary/singular variance "
                    "parameters using ") +
            (w.dendf_method == 1 ? "numerical" : "algebraic") + " derivatives",
        tft_notice);
  if (w.kr_adjust > 0)
    t.ott_add_footnote(eh, "F-values are adjusted to account for uncertainty in variance parameters",
                       tft_info);
  if (w.family > 1 || w.link >= 2) {
    t.ott_add_footnote(
        eh,
        "these Wald F statistics are based on the working variable and are not equivalent to an "
        "Analysis of Deviance",
        tft_warning);
    // Continues the warning just added, so the two must stay together and in this order.
    t.ott_add_footnote(eh,
                       "standard errors are scaled by the residual variance of the working variable, not the "
                       "residual deviance",
                       tft_continuation);
  }
}

void internal_error(error_handler &eh, const std::string &what) {
  eh.eht_add({.message = "Wald F table: " + what, .etype = ehs_internal});
}

// The statistics hold terms by row, with the conditional value in column 1 and the incremental one
// in column 2, while the degrees of freedom hold terms by column. Optional arrays are checked only
// when their option is on.
bool wald_inputs_fit(error_handler &eh, const report_terms &terms, const wald_table_inputs &w,
                     fspan1<wp> finc) {
  const i8b n = terms.nterms;
  const bool fit = w.wald_stats.extent(1) >= n && (n == 0 || w.wald_stats.extent(2) >= 2) &&
                   finc.size() >= n &&
                   (w.dendf_method <= 0 || (w.wald_ddf.extent(1) >= 2 && w.wald_ddf.extent(2) >= n)) &&
                   (w.cond_tests <= 0 || w.marg_code.size() >= n);
  if (!fit)
    internal_error(eh, "the statistics hold fewer terms than the " + std::to_string(n) + " of the model");
  return fit;
}

} // namespace

// Each term number must be a valid index into both the names and the second dimension of INTER,
// since the rows are built from those without further checks.
bool report_terms_fit(error_handler &eh, const report_terms &t) {
  const i8b n = t.nterms;
  if (t.term_id.size() < n || t.term_sizes.size() < n || t.term_df.size() < n || t.term_struct.size() < n ||
      t.report_flag.size() < n) {
    eh.eht_add({.message = "report terms: the term lists hold fewer than " + std::to_string(n) + " terms",
                .etype = ehs_internal});
    return false;
  }
  for (i8b k = 1; k <= n; ++k) {
    const i8b id = t.term_id(k);
    if (id < t.names.lbound() || id > t.names.ubound() || id < t.INTER.lbound(2) || id > t.INTER.ubound(2) ||
        t.INTER.lbound(1) > 1 || t.INTER.ubound(1) < 1) {
      eh.eht_add({.message = "report terms: term " + std::to_string(k) + " has the unknown number " +
                             std::to_string(id),
                  .etype = ehs_internal});
      return false;
    }
  }
  return true;
}

void l_dump_wald(error_handler &eh, const report_terms &terms, const wald_table_inputs &w, fspan1<wp> finc,
                 output_table &table) {
  eht_scope scope(eh, "L_DUMP_WALD");
  const bool conditional = w.cond_tests > 0;
  const bool dendf = w.dendf_method > 0;
  // Clearing comes before the checks, so rejected input does not leave an earlier table standing.
  table.ott_reset();
  if (!report_terms_fit(eh, terms) || !wald_inputs_fit(eh, terms, w, finc))
    return;
  table.ott_setup(eh, "TABLE_WALD", {.nrows = terms.nterms});
  table.ott_add_spanning_label(eh, "Wald F statistics", 3);
  wald_columns(eh, table, conditional, dendf);
  if (eh.terminate)
    return;

  // Sizes 1, 3 and 2 with 6 equations put the last term at 5 to 6, the second at 2 to 4 and the
  // first at 1.
  i8b e = terms.neq; // last equation of the current term
  for (i8b k = terms.nterms; k >= 1; --k) {
    if (terms.term_sizes(k) == 0)
      continue;
    const i8b b = e - terms.term_sizes(k);
    const i8b flag = terms.report_flag(k);
    // The last test needs the term's own last equation, so it must come before e moves on.
    const bool tested = terms.term_struct(k) == 0 && (flag <= 0 || flag == terms.report_reference) &&
                        terms.term_df(k) > 0 && e <= terms.ndense;
    // Moves on for untested terms too; otherwise every earlier term would be placed at the wrong
    // equations.
    e = b;
    if (!tested)
      continue;

    wp lambda = 1.0;
    i8b d = 0;
    wp shown_dendf = nan;
    const wp ddf = dendf ? w.wald_ddf(2, k) : 0.0;
    if (dendf) {
      // The degrees of freedom shown are capped at the residual ones: with 90 residual, 12.4 is
      // shown as it is and 120 as 90. A value of 0 or less leaves the cell missing, the factor at
      // 1 and d at 0, which rules out a probability.
      const wp v = std::min(ddf, static_cast<wp>(w.resid_df));
      if (v > 0) {
        shown_dendf = v;
        lambda = w.wald_ddf(1, k);
        d = ddf >= static_cast<wp>(w.resid_df) ? w.resid_df : static_cast<i8b>(std::llround(ddf));
      }
    }
    const wp f_inc = w.wald_stats(k, 2) * lambda;
    // Only tested terms are written; the caller's other elements keep their values.
    finc(k) = f_inc;

    wp f_con = nan;
    std::string flg;
    if (conditional) {
      // The dot stays when the conditional statistic is not positive or the term takes no letter.
      // Otherwise code 1 gives A, code 2 gives B and so on.
      flg = ".";
      if (w.wald_stats(k, 1) > 0) {
        f_con = w.wald_stats(k, 1) * lambda * w.sigma2 / w.scale;
        if (terms.INTER(1, terms.term_id(k)) != no_marginality_letter)
          flg = std::string(1, static_cast<char>(64 + w.marg_code(k)));
      }
    }
    const wp statistic = conditional ? f_con : f_inc;
    wp p = nan;
    // A value of d below 1 leaves the probability missing, so 0.3 degrees of freedom, which round
    // to 0, give none. A statistic of 0 or less gets probability 1 without calling the
    // distribution.
    if (!std::isnan(statistic) && d >= 1)
      p = statistic <= 0 ? 1.0 : g01edf('U', statistic, static_cast<wp>(terms.term_df(k)), ddf);
    // Blanks the table cell only; the caller has already received the value through finc.
    const wp finc_cell = w.aiopt5 == 4 ? nan : f_inc;

    table.ott_next_row(eh);
    table.ott_set_integer_values(eh, terms.term_id(k), terms.term_df(k));
    table.ott_set_string_values(eh, rtrim_view(terms.names(terms.term_id(k))));
    if (conditional && dendf)
      table.ott_set_real_values(eh, shown_dendf, finc_cell, f_con, p);
    else if (conditional)
      table.ott_set_real_values(eh, finc_cell, f_con);
    else if (dendf)
      table.ott_set_real_values(eh, shown_dendf, finc_cell, p);
    else
      table.ott_set_real_values(eh, finc_cell);
    if (conditional)
      table.ott_set_string_values(eh, flg);
    if (eh.terminate)
      return;
  }
  if (w.reduced_output <= 0)
    wald_footnotes(eh, table, w);
}

} // namespace ondrel
