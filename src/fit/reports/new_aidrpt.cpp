/*
 * Runs the reporting stage of a fit by calling the table builders one after another over one
 * shared state record. The checks come first, then the variance step fixes the scale, and the
 * driver rewrites the inverse diagonal and the first column of the dense inverse; the later
 * builders read those changed values, so the order of steps matters. Tables go into slots of the
 * store and are built whether or not files are wanted; printing follows where output_to_file is
 * set. After each step that can fail, the handler's terminate flag decides whether the next one
 * runs. A missing builder costs its own table only.
 */
#include "fit/reports/new_aidrpt.hpp"

#include "fit/reports/ondrel_output_table_names.hpp"
#include "output/opentxtcsv.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "json_access/marker_data_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b unstructured_model = 9;
// Factor tables of structures of this order or more are left out of a reduced report.
constexpr i8b reduced_report_order = 8;

// The answer of a builder that is not there yet: one warning per fit, and the driver goes on.
void not_built(error_handler &eh, std::string_view builder, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " (" + std::string(builder) + ") is not implemented yet",
              .etype = ehs_warning,
              .ecode = ehc_not_implemented,
              .terminate = false,
              .unique = true});
}

void internal_error(error_handler &eh, const std::string &what) {
  eh.eht_add({.message = "report driver: " + what, .etype = ehs_internal});
}

// Position of element (i, j) in a lower triangle stored row by row, counted from 1. It needs i >=
// j >= 1: (3, 2) gives 3 * 2 / 2 + 2 = 5.
i8b packed_position(i8b i, i8b j) {
  return i * (i - 1) / 2 + j;
}

// The views the driver indexes must hold what the counts say.
bool state_fits(error_handler &eh, const aidrpt_state &s) {
  const report_terms &t = s.terms;
  auto short_of = [&](std::string_view what, i8b have, i8b need) {
    // True means too short. The chain below stops at the first true answer, so one call reports at
    // most one shortage.
    if (have >= need)
      return false;
    internal_error(eh, std::string(what) + " holds " + std::to_string(have) + ", " + std::to_string(need) +
                           " are needed");
    return true;
  };
  const i8b nvrb = s.dense_order * (s.dense_order + 1) / 2;
  const i8b nstruct = s.nstruct;
  // At least one element of the dense inverse is asked for even at order 0, because the driver
  // writes element 1 unconditionally. With no structures the row count is taken as 16, so an empty
  // structure table passes.
  return !(short_of("the diagonal of the inverse", s.cinv_diag.size(), t.neq) ||
           short_of("the solutions", s.SOLN.size(), t.ndense) ||
           short_of("the dense inverse order", s.dense_order, t.ndense) ||
           short_of("the dense inverse", s.dense_cinv.size(), std::max<i8b>(nvrb, 1)) ||
           short_of("the fitted values", s.fitted_length, s.NREC) ||
           short_of("the residuals", s.residuals.size(), s.NREC) ||
           short_of("the hat values", s.hats.size(), s.NREC) ||
           short_of("the record positions", s.POS.size(), s.NREC) ||
           short_of("the option vector", s.AIOPT.size(), 80) ||
           short_of("the structure table rows", nstruct > 0 ? s.STRUC.extent(1) : 16, 16) ||
           short_of("the structure table", s.STRUC.extent(2), nstruct) ||
           short_of("the score statistics", s.score_stat.size(), nstruct));
}

// Opens a result file through the opener; false when it failed (the opener said why).
bool open_result(error_handler &eh, const aidrpt_state &s, std::string_view ext, i8b kind, i4b &unit,
                 std::string &separator) {
  opentxtcsv(eh, s.base_name, ext, kind, separator, s.position_text, {}, &unit);
  return !eh.terminate;
}

// A new empty slot of the store for a builder to fill; null when it could not be had.
output_table *new_slot(error_handler &eh, output_table_store &otst) {
  const i8b pos = otst.otst_register_table(eh);
  // Callers get null both for a failed registration and for a handler already terminated, so they
  // need test only the pointer.
  return pos > 0 && !eh.terminate ? &otst.table(pos) : nullptr;
}

void print_table(error_handler &eh, const output_table_store &otst, std::string_view name, i4b unit,
                 bool eigen_layout = false) {
  // A table that was never registered is passed over silently, so a factor builder may supply one
  // of its two tables without the other.
  const i8b pos = otst.otst_find_table(name);
  if (pos == 0)
    return;
  if (eigen_layout) {
    io_write_line(unit, "");
    otst.table(pos).ott_pretty_print(eh, unit, 8, true);
  } else {
    otst.table(pos).ott_pretty_print(eh, unit);
  }
}

// Step 5: the factor tables and score tests of the variance structures.
void structure_reports(error_handler &eh, const communication &ct, output_table_store &otst, aidrpt_state &s,
                       const aidrpt_builders &b) {
  const report_terms &t = s.terms;
  i8b factor_count = 0;
  for (i8b k = 1; k <= s.nstruct; ++k) {
    // A structure without parameters gets neither factor tables nor a score test line.
    const i8b nparams = s.STRUC(2, k);
    if (nparams == 0)
      continue;
    std::string label = "Residual";
    for (i8b j = 1; j <= t.nterms; ++j) {
      // A code above 10000 packs a run of structures as count * 10000 + first. 20003 gives q = 2
      // and r = 3, so the term owns structures 3 and 4. When several terms cover structure k the
      // last one names it; when none does the label stays "Residual".
      const i8b code = t.term_struct(j);
      if (code <= 10000)
        continue;
      const i8b q = code / 10000, r = code % 10000;
      if (r <= k && k < r + q)
        label = rtrim_view(t.names(t.term_id(j)));
    }
    if (!(s.reduced_output > 0 && s.STRUC(1, k) >= reduced_report_order)) {
      // The count is remembered because matprt may register nothing for this structure. Without
      // the comparison below, the tables of the previous structure, which carry the current
      // number, would be printed a second time.
      const i8b before = factor_count;
      if (b.matprt) {
        b.matprt(eh, otst, s, k, label, factor_count);
        if (eh.terminate)
          return;
      } else {
        not_built(eh, "matprt", "the factor covariance table");
      }
      if (ct.output_to_file && factor_count != before) {
        std::string name;
        index_ctag(name, "TABLE_FACTOR_COVCOR", factor_count);
        print_table(eh, otst, name, report_file_unit);
        index_ctag(name, "TABLE_FACTOR_EIGEN", factor_count);
        print_table(eh, otst, name, residual_file_unit, true);
      }
    }
    // The score line appears for unstructured models whose statistic exceeds 1, and it does not
    // depend on the factor tables having been printed.
    if (s.AIOPT(31) >= 2 && ct.output_to_file && s.STRUC(3, k) == unstructured_model &&
        s.score_stat(k) > 1.0) {
      const i8b factor = s.STRUC(16, k);
      std::string line;
      // The factor name is looked up only when row 14 is greater than row 16, so only then must
      // the index lie within structure_names. With rows 14 and 16 at 5 and 3 the line shows name
      // 3; with 3 and 3 it shows the structure number k.
      if (s.STRUC(14, k) > factor &&
          (factor < s.structure_names.lbound() || factor > s.structure_names.ubound())) {
        internal_error(eh, "structure " + std::to_string(k) + " names the unknown factor " +
                               std::to_string(factor));
        return;
      }
      if (s.STRUC(14, k) <= factor)
        line = format_text("(' Score Test ',I3,F8.1,I4,' df')", {k, s.score_stat(k), nparams});
      else
        line = format_text("(' Score Test ',A,' ',F8.1,I4,' df')",
                           {rtrim_view(s.structure_names(factor)), s.score_stat(k), nparams});
      io_write_line(report_file_unit, line);
      io_write_line(report_file_unit, "");
    }
  }
}

// Step 6: marker effects and their standard errors.
void gblup_reports(error_handler &eh, const communication &ct, aidrpt_state &s, const aidrpt_builders &b) {
  if (s.markers != nullptr && s.markers->method == 0) {
    if (!b.gblupeffects) {
      not_built(eh, "gblupeffects", "marker effects of a genomic relationship");
    } else {
      b.gblupeffects(eh, s);
      if (eh.terminate)
        return;
    }
  }
  // Tested again although the driver checked it before the call, since gblupeffects may set
  // gblup_id to 0, and then no standard errors are wanted.
  if (s.gblup_id <= 0)
    return;
  const i8b n = s.markers != nullptr ? s.markers->markers : 0;
  std::vector<wp> se;
  try {
    // A negative count would become a huge size in the cast, so it is raised to 0 first.
    se.assign(static_cast<std::size_t>(std::max<i8b>(n, 0)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  if (!b.gbluppev) {
    not_built(eh, "gbluppev", "standard errors of marker effects");
    return;
  }
  b.gbluppev(eh, s, fspan1<wp>(se));
  // The standard errors are computed without report files too; only the marker report depends on
  // them.
  if (eh.terminate || !ct.output_to_file)
    return;
  if (b.gblupreport)
    b.gblupreport(eh, s, fspan1<const wp>(se));
  else
    not_built(eh, "gblupreport", "the marker report");
}

// Step 7: TABLE_SLN and the solution file.
void solution_table(error_handler &eh, const communication &ct, output_table_store &otst, aidrpt_state &s,
                    const aidrpt_scale &sc, const aidrpt_builders &b) {
  if (!b.l_aidrpt_slnform_dump) {
    not_built(eh, "l_aidrpt_slnform_dump", "the solutions table");
    return;
  }
  i4b unit = -1;
  // Without report files the builder receives these four blanks as its separator.
  std::string separator(4, ' ');
  // The file is opened before the table is built, because the builder needs the separator that the
  // opener may set.
  if (ct.output_to_file && !open_result(eh, s, "sln", s.solution_form, unit, separator))
    return;
  // From here on there is no early return: the unit is open and has to reach the io_close below
  // even if the slot or the builder fails.
  output_table *slot = new_slot(eh, otst);
  if (slot != nullptr)
    b.l_aidrpt_slnform_dump(eh, ct, s, *slot, separator, sc.sqrt_scale);
  if (slot != nullptr && !eh.terminate && ct.output_to_file)
    slot->ott_pretty_print(eh, unit);
  if (ct.output_to_file)
    io_close(unit);
}

// Step 8: TABLE_YHT, the fitted-value file and the trace line.
void fitted_table(error_handler &eh, const communication &ct, output_table_store &otst, aidrpt_state &s,
                  const aidrpt_builders &b) {
  // Set ahead of the builder check, so sigma is available even when new_aidrst is absent.
  s.sigma = std::sqrt(s.sigma2);
  if (!b.new_aidrst) {
    not_built(eh, "new_aidrst", "the fitted values table");
    return;
  }
  // Here the table comes first and the file second, as this builder takes no separator. A failed
  // build therefore leaves no unit open.
  output_table *slot = new_slot(eh, otst);
  if (slot == nullptr)
    return;
  const wp trace = b.new_aidrst(eh, ct, s, *slot);
  if (eh.terminate || !ct.output_to_file)
    return;
  i4b unit = -1;
  std::string separator;
  if (!open_result(eh, s, "yht", s.fitted_form, unit, separator))
    return;
  slot->ott_pretty_print(eh, unit);
  io_close(unit);
  io_write_line(residual_file_unit, format_text("(10X,\"Trace of W(W'R^W+G^)^W'\",G15.8)", {trace}));
}

// Step 11: the packed dense inverse on the .vrb file, shifted and scaled as AIOPT(3) and the scale say.
void dense_inverse_file(error_handler &eh, aidrpt_state &s, const aidrpt_scale &sc) {
  const i8b a = s.AIOPT(3);
  const i8b nvrb = s.dense_order * (s.dense_order + 1) / 2;
  // With ratio parameters only the leading ndense rows are rewritten; otherwise all rows are.
  const i8b m = sc.gamma_param ? s.terms.ndense : s.dense_order;
  const bool shift = a != 0 && m >= 2;
  // The sign of AIOPT(3) plays no part. A value of 1 or -1 gives offset 0, which moves nothing and
  // leaves only the scaling.
  const i8b offset = std::abs(a) - 1;
  // The last row reads up to its own last element plus the offset: never past the stored elements.
  if (shift && packed_position(m, m) + offset > nvrb) {
    internal_error(eh, "the dense inverse shift of " + std::to_string(a) + " reads past its " +
                           std::to_string(nvrb) + " elements");
    return;
  }
  i4b unit = -1;
  std::string separator;
  if (!open_result(eh, s, "vrb", 0, unit, separator))
    return;
  // This is a view, so the changes below land in the fit's own dense inverse, and the regression
  // screen that runs later sees them.
  fspan1<wp> c = s.dense_cinv;
  const i8b lb = c.lbound() - 1; // packed position p is c(lb + p)
  if (a == 0 && sc.gamma_param) {
    // Both indexes start at 2 because column 1 holds sigma2 and the solutions, which must not be
    // scaled.
    for (i8b i = 2; i <= m; ++i)
      for (i8b j = 2; j <= i; ++j)
        c(lb + packed_position(i, j)) *= sc.scale;
  } else if (shift) {
    const wp factor = sc.gamma_param ? sc.scale : 1.0;
    std::vector<wp> row;
    for (i8b i = 2; i <= m; ++i) {
      // Row 3 starts at position 5; with a = 2 it takes the values at 6 and 7 and stores them at 5
      // and 6. Source and target overlap, hence the copy in `row`. Rows go upwards, so each one
      // reads elements that no earlier row has overwritten.
      const i8b first = packed_position(i, 2);
      row.assign(c.data() + (first + offset - 1), c.data() + (first + offset - 1 + i - 1));
      for (i8b j = 0; j < i - 1; ++j)
        c(lb + first + j) = row[static_cast<std::size_t>(j)] * factor;
    }
  }
  // All stored elements are written, five to a line, including column 1 and any rows beyond m.
  io_write_line(unit,
                format_text("(5E15.6)", std::span<const double>(c.data(), static_cast<std::size_t>(nvrb))));
  io_close(unit);
}

// Step 13: the fitted values of the records, and missing residuals and hats where they are missing.
void fitted_vector(error_handler &eh, aidrpt_state &s) {
  try {
    // The vector may be longer than NREC; elements past the last record keep the 0 given here.
    s.fitted.allocate(1, s.fitted_length, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = s.fitted_length});
    return;
  }
  for (i8b r = 1; r <= s.NREC; ++r) {
    // POS is stored less 1, so a value of 0 means working(1). The range is tested per record
    // because state_fits checks only how many positions there are.
    const i8b p = s.POS(r) + 1;
    if (p < s.working.lbound() || p > s.working.ubound()) {
      internal_error(eh, "record " + std::to_string(r) + " has no working variate at " + std::to_string(p));
      return;
    }
    s.fitted(r) = s.working(p);
    if (is_missing_value(s.fitted(r))) {
      s.residuals(r) = missing_value;
      s.hats(r) = missing_value;
    }
  }
}

} // namespace

// One call per finished fit: the diagonal is replaced by its square roots in place, so a second
// call on the same state would take roots of roots.
void new_aidrpt(error_handler &eh, const communication &ct, output_table_store &otst, aidrpt_state &s,
                const aidrpt_builders &b) {
  eht_scope scope(eh, "NEW_AIDRPT");
  // Both checks come before the first change to the state, so a refused call leaves the fit's
  // arrays as they were.
  if (!report_terms_fit(eh, s.terms) || !state_fits(eh, s))
    return;
  const report_terms &t = s.terms;
  const bool files = ct.output_to_file;

  // 1-2. Variance components, which fix the scale of every later table.
  s.sigma2 = std::max(0.0, s.sigma2);
  // If the variance builder is absent these defaults stand: scale 1 and no ratio parameters, so
  // later tables are left unscaled.
  aidrpt_scale sc;
  if (b.chunk_of_aidrpt)
    b.chunk_of_aidrpt(eh, ct, otst, s, sc);
  else
    not_built(eh, "chunk_of_aidrpt", "the variance components table");
  if (eh.terminate)
    return;

  // 3-4. Standard errors, and the first row of the dense inverse for every later builder.
  for (i8b i = 1; i <= t.neq; ++i)
    if (s.cinv_diag(i) > 0)
      s.cinv_diag(i) = std::sqrt(s.cinv_diag(i));
  const i8b lb = s.dense_cinv.lbound() - 1;
  // Column 1 of the packed inverse is overwritten: sigma2 goes to position 1 and solutions 2, 3
  // and 4 to positions 2, 4 and 7. This follows the variance step, which may still change sigma2.
  s.dense_cinv(lb + 1) = s.sigma2;
  for (i8b j = 2; j <= t.ndense; ++j)
    s.dense_cinv(lb + packed_position(j, 1)) = s.SOLN(j);

  structure_reports(eh, ct, otst, s, b);
  if (eh.terminate)
    return;
  if (s.gblup_id > 0) {
    gblup_reports(eh, ct, s, b);
    if (eh.terminate)
      return;
  }
  if (s.solution_form >= 0) {
    solution_table(eh, ct, otst, s, sc, b);
    if (eh.terminate)
      return;
  }
  fitted_table(eh, ct, otst, s, b);
  if (eh.terminate)
    return;

  // 9. Wald F statistics, after the messages so far.
  output_table *wald = new_slot(eh, otst);
  if (wald == nullptr)
    return;
  // Gathered only now because sigma2 and the scale have their final values after the variance
  // step.
  const wald_table_inputs w{.wald_stats = s.wald_stats,
                            .wald_ddf = s.wald_ddf,
                            .marg_code = s.marg_code,
                            .cond_tests = s.cond_tests,
                            .dendf_method = s.dendf_method,
                            .kr_adjust = s.kr_adjust,
                            .resid_df = s.resid_df,
                            .reduced_output = s.reduced_output,
                            .family = s.family,
                            .link = s.link,
                            .aiopt5 = s.no_inverse ? 4 : s.AIOPT(5),
                            .sigma2 = s.sigma2,
                            .scale = sc.scale};
  l_dump_wald(eh, t, w, s.finc, *wald);
  if (eh.terminate)
    return;
  k7vcormsg_print(eh, files, report_file_unit, {.remove = true});
  if (files) {
    io_write_line(report_file_unit, "");
    wald->ott_pretty_print(eh, report_file_unit);
  }

  // 10. The brief report computes and writes only into the report file.
  if (s.reduced_output <= 0 && files) {
    if (b.l_aidrpt_brief_dump)
      b.l_aidrpt_brief_dump(eh, ct, s, sc);
    else
      not_built(eh, "l_aidrpt_brief_dump", "the brief report");
    if (eh.terminate)
      return;
  }
  // Kept behind the Wald table and the brief report, since it shifts and scales the dense inverse
  // in place and those steps must see it unchanged.
  if (s.write_vrb) {
    dense_inverse_file(eh, s, sc);
    if (eh.terminate)
      return;
  }
  if (s.screen_terms > 0) {
    if (!b.aiscrn) {
      not_built(eh, "aiscrn", "the regression screen");
    } else {
      output_table *screen = new_slot(eh, otst);
      if (screen == nullptr)
        return;
      b.aiscrn(eh, s, *screen);
      if (eh.terminate)
        return;
      if (files)
        screen->ott_pretty_print(eh, report_file_unit);
    }
  }
  // Has to follow fitted_table, whose builder replaces the working variates by the fitted values
  // that are copied here.
  fitted_vector(eh, s);
}

} // namespace ondrel
