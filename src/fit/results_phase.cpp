/*
 * Takes a finished fit through its numbered reporting steps: pending messages and heading,
 * likelihood scalars, hat values, F statistics, predictions, the report and the residual
 * diagnostics. results_phase fixes the order, and the helpers before it each carry out a step or
 * two, passing results on through results_phase_state. Routines that live elsewhere are reached
 * through results_callees; an empty callee gives a warning and the phase carries on, while a
 * terminated handler ends it. The order matters: messages are queued before the print that removes
 * them, hat_scale is set before the hat values, and AOVF lives from just before the F statistics
 * until the report is done.
 */
#include "fit/results_phase.hpp"

#include "fit/aiwork.hpp"
#include "fit/stage_timing_report.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/time_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/core_data_type.hpp"
#include "job/fit_failure_texts.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <utility>

namespace ondrel {

namespace {

// add_units_effects looks for this code in factor_type to find the term whose effects go onto the
// residuals.
constexpr i8b units_factor_type = -9;
// Compared with row 3 of STRUC: equality calls for the variogram of a one-dimensional section, and
// a larger value rules out the two-dimensional diagnostics.
constexpr i8b class_code_power = 6;
// While DDFSTAT(1, 1) still holds this value, wald_tests treats the denominator DF as not set up,
// just as when DDFSTAT is not allocated.
constexpr i8b ddf_setup_marker = -113;

// EM-method texts of the US summary, by AIOPT(33) mod 10.
constexpr std::string_view em_method_text[10] = {"Single standard EM update when AI update unacceptable",
                                                 "Iterated EM update when AI update unacceptable",
                                                 "Iterated PXEM update when AI update unacceptable",
                                                 "Iterated EM update when AI update unacceptable",
                                                 "Iterated PXEM update when AI update unacceptable",
                                                 "Single standard EM update when AI update unacceptable",
                                                 "Single step PXEM update when AI update unacceptable",
                                                 "Two step EM update when AI update unacceptable",
                                                 "One EM and one PXEM update when AI update unacceptable",
                                                 "Iterated EM update when AI update unacceptable"};

// A callee that is not connected yet: one warning per fit, and the phase goes on.
void not_connected(error_handler &eh, std::string_view routine, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " (" + std::string(routine) + ") is not implemented yet",
              .etype = ehs_warning,
              .ecode = ehc_not_implemented,
              .terminate = false,
              .unique = true});
}

void message(error_handler &eh, i8b severity, std::string_view text) {
  eh.eht_add({.message = text, .etype = severity});
}

// The pending messages of location 0 into the report, then removed (only when report files are written).
void print_pending(error_handler &eh, const communication &ct, bool blank_after = true) {
  if (ct.output_to_file)
    k7vcormsg_print(eh, true, report_file_unit,
                    {.location = 0, .blank_before = true, .blank_after = blank_after, .remove = true});
}

// Times a callee under its timer of group "AIWORK".
class aiwork_timer {
public:
  // A null timing store is allowed and turns both ends of the timer into no-ops. The name is kept
  // as a view, so its text must outlive the timer.
  aiwork_timer(results_phase_state &s, std::string_view name) : timers_(s.args.timers()), name_(name) {
    if (timers_ != nullptr)
      timers_->ts_start(name_, "AIWORK");
  }
  // Ending in the destructor stops the timer on every way out of the scope, so the scope must
  // close where the timed work ends.
  ~aiwork_timer() {
    if (timers_ != nullptr)
      timers_->ts_end(name_, "AIWORK");
  }
  // A copy would end the same timer a second time.
  aiwork_timer(const aiwork_timer &) = delete;
  aiwork_timer &operator=(const aiwork_timer &) = delete;

private:
  timing_store *timers_;
  std::string_view name_;
};

// Runs a callee, or warns that it is not connected; false when the handler terminated.
template <class F, class... A>
bool call_or_note(error_handler &eh, const F &callee, std::string_view routine, std::string_view what,
                  A &&...args) {
  if (callee)
    callee(eh, std::forward<A>(args)...);
  else
    not_connected(eh, routine, what);
  // A missing callee still gives true, because its warning does not terminate; false means the
  // caller must stop.
  return !eh.terminate;
}

// The same for a step of the phase, timed under group "AIWORK" when a timer name is given.
bool run_step(error_handler &eh, const results_callees::step &callee, results_phase_state &s,
              std::string_view routine, std::string_view what, std::string_view timer = {}) {
  if (timer.empty())
    return call_or_note(eh, callee, routine, what, s);
  // The timer is destroyed after the return value has been formed, so the whole call is timed.
  aiwork_timer t(s, timer);
  return call_or_note(eh, callee, routine, what, s);
}

// The status text at least at its own length.
void set_status(std::string &status, std::string text) {
  // Pads with blanks and never cuts: a 30-character text over a status of 80 becomes 80 long,
  // while one of 90 stays 90. Comparisons of the status therefore have to ignore trailing blanks.
  text.resize(std::max(status.size(), text.size()), ' ');
  status = std::move(text);
}

// Without a stage clock no line is written.
void stage_line(results_phase_state &s, std::string_view text) {
  if (stage_timing *t = s.args.stage_times())
    k7vtme(s.args.timing_unit, text, *t);
}

// Trailing blanks are dropped first, so a padded mode text compares equal to its plain word. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string_view text) {
  std::string out(rtrim_view(text));
  for (char &c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool in_range(fspan1<const i8b> v, i8b i) {
  return i >= v.lbound() && i <= v.ubound();
}

// A number outside the names gives an empty label instead of an index error. The view points into
// the name table and is valid only as long as that is.
std::string_view factor_label(const results_phase_state &s, i8b g) {
  return g >= s.terms.names.lbound() && g <= s.terms.names.ubound() ? rtrim_view(s.terms.names(g))
                                                                    : std::string_view{};
}

// Step 5.
void results_heading(const results_phase_state &s) {
  std::string line = std::string(10, ' ') + "- - - Results from analysis of";
  for (i8b i = s.response_list.lbound(); i <= s.response_list.ubound(); ++i) {
    const i8b k = s.response_list(i);
    // The first entry below 1 ends the list, whereas a number without a label is left out and the
    // loop goes on.
    if (k < 1)
      break;
    if (k >= s.response_labels.lbound() && k <= s.response_labels.ubound())
      line += " " + std::string(rtrim_view(s.response_labels(k)));
  }
  io_write_line(report_file_unit, "");
  io_write_line(report_file_unit, line + "  - - -");
}

// Steps 11-13.
void closing_notes(error_handler &eh, const communication &ct, const results_phase_state &s) {
  // The messages are only queued here; the caller's next print_pending puts them into the report.
  if (s.driver.it.NUSMOD >= 1) {
    message(eh, ehs_notice,
            "US structures were modified " + std::to_string(s.driver.it.NUSMOD) +
                " times to make them positive definite");
    message(
        eh, ehs_continuation,
        "if the structure has been fixed [flagged by B], it may not have converged to a maximum likelihood "
        "solution");
    // The remainder of a negative number is negative in C++, so 10 is added before the second
    // remainder: 13 selects text 3 and -3 selects text 7.
    const i8b m = s.args.ctl.AIOPT(33);
    const std::string t(rtrim_view(em_method_text[((m % 10) + 10) % 10]));
    if (ct.sa_like)
      message(eh, ehs_continuation,
              "used !EMFLAG " + std::to_string(m) + " " + t +
                  ", you could try !GU (negative definite US) or use "
                  "XFA instead");
    else
      message(eh, ehs_continuation, "used " + t + ", you could try negative definite US or XFA instead");
  }
  // A nonzero quadrature_factor suppresses the warning on negative weights.
  if (s.args.ctl.AIOPT(18) >= 1 && s.args.options().quadrature_factor == 0) {
    message(eh, ehs_warning,
            std::to_string(s.args.ctl.AIOPT(18)) + " negative weight(s) may have been treated as zero");
    message(
        eh, ehs_continuation,
        "they should be reset to 1; especially if associated with missing response values that need to be "
        "predicted (model term mv)");
    message(eh, ehs_continuation, "it is not safe to use zero weights to remove records from analysis");
  }
  if (s.args.options().family_code[0] >= 2)
    message(
        eh, ehs_notice,
        "while convergence of the LogL value indicates that the model has stabilized, its value CANNOT be "
        "used to formally test differences between Generalized Linear (Mixed) Models");
}

// Steps 15-16.
void likelihood_scalars(error_handler &eh, const communication &ct, output_table_store &otst,
                        results_phase_state &s) {
  // Element 20 is read as the number of parameters; a vector that does not reach it counts as 0,
  // which leaves out both criteria.
  const wp p = s.driver.RSTAT.ubound() >= 20 && s.driver.RSTAT.lbound() <= 20 ? s.driver.RSTAT(20) : 0.0;
  if (p > 0.0 && s.args.NIMP() == 0) {
    // The criteria use the log-likelihood with logl_base added, while SCALAR_LOGLIK below is saved
    // without it. The two agree only when the base is 0.
    const wp L = s.args.LOGL + s.driver.it.logl_base;
    // With p = 3 and L = -100 this is 2 * (3 + 100) = 206.
    s.driver.AIC = 2.0 * (p - L);
    const i4b n = static_cast<i4b>(std::lround(p));
    // With p = 3, L = -100 and NEDF = 50 this is 3 * 3.912 + 200 = 211.74. NEDF must be positive
    // for the logarithm.
    const wp bic = p * std::log(static_cast<wp>(s.args.NEDF)) - 2.0 * L;
    if (ct.output_to_file) {
      // Ten places with two decimals leave room for a sign and six digits, hence the wider format
      // beyond one million. The size of AIC picks the format for both lines.
      const std::string_view fmt = std::abs(s.driver.AIC) > 1000000.0 ? "f16.2" : "f10.2";
      io_write_line(report_file_unit, " Akaike Information Criterion " +
                                          to_string_real_wp(s.driver.AIC, fmt) + " (assuming " +
                                          std::to_string(n) + " parameters).");
      io_write_line(report_file_unit, " Bayesian Information Criterion " + to_string_real_wp(bic, fmt));
    }
    otst.otst_save_scalar_real_wp(eh, "SCALAR_AIC", s.driver.AIC);
    otst.otst_save_scalar_integer(eh, "SCALAR_AIC_NPARAM", n);
    otst.otst_save_scalar_real_wp(eh, "SCALAR_BIC", bic);
  }
  // Saved for every fit, also when the criteria above were skipped.
  otst.otst_save_scalar_real_wp(eh, "SCALAR_LOGLIK", s.args.LOGL);
  otst.otst_save_scalar_integer(eh, "SCALAR_DF", s.args.NEDF);
  otst.otst_save_scalar_real_wp(eh, "SCALAR_SIGMA2", s.args.S2);
}

// Step 17: 1 instead of S2 for a single section whose residual parameter is fixed at a value other than 1
// and whose first structure has no parameters.
wp hat_scale(const results_phase_state &s) {
  // The extents are tested before any indexing; a table too small for the second row, like more
  // than one trait or section, keeps S2.
  if (s.args.NTRT() != 1 || s.args.structures().NSECT != 1 || s.args.structures().NRSECT.extent(1) < 2 ||
      s.args.structures().NRSECT.extent(2) < 1 || s.args.structures().STRUC.extent(1) < 2 ||
      s.args.structures().STRUC.extent(2) < 1)
    return s.args.S2;
  // Row 2 of the section table gives the position of the section's parameter in PCON and GAMMAS.
  const i8b k = s.args.structures().NRSECT(s.args.structures().NRSECT.lbound(1) + 1,
                                           s.args.structures().NRSECT.lbound(2));
  // A position outside either vector means no usable parameter, and S2 stands.
  if (k < s.args.par.PCON.lbound() || k > s.args.par.PCON.ubound() || k < s.args.par.GAMMAS.lbound() ||
      k > s.args.par.GAMMAS.ubound())
    return s.args.S2;
  // With PCON(k) = 4, GAMMAS(k) = 2.5 and a 0 in row 2 of the first structure the answer is 1.
  // With GAMMAS(k) = 1 it is S2.
  return s.args.par.PCON(k) == 4 && s.args.par.GAMMAS(k) != 1.0 &&
                 s.args.structures().STRUC(s.args.structures().STRUC.lbound(1) + 1,
                                           s.args.structures().STRUC.lbound(2)) == 0
             ? 1.0
             : s.args.S2;
}

// Step 25, the Wald tests.
void wald_tests(error_handler &eh, const communication &ct, output_table_store &otst, results_phase_state &s,
                results_job_state &job, const results_callees &c) {
  // Stays -1 when no report files are written, and the callee then receives -1.
  i4b aov_unit = -1;
  if (ct.output_to_file) {
    const i8b ddf_status = s.driver.DDFSTAT.allocated() ? s.driver.DDFSTAT(1, 1) : ddf_setup_marker;
    // The .aov file is used when WALDREQ and PRINTLEVEL sum to at least 2, for example 1 and 1, or
    // when the denominator DF are set up and DDFOK holds. Otherwise the details go to the residual
    // file.
    if (s.args.WALDREQ + s.args.PRINTLEVEL >= 2 || (ddf_status != ddf_setup_marker && s.driver.DDFOK)) {
      const std::string mode = lower(s.OPENMODE);
      io_settings set;
      // Until an .aov file has been opened in this job, "append" is replaced by "asis"; after that
      // it is passed as it stands, like every other mode.
      io_settings_from_texts(set, "formatted", "", "", "",
                             mode == "append" && !job.AOVOPENED ? std::string_view("asis") : mode);
      const std::string name = std::string(rtrim_view(s.args.options().base_name)) + ".aov";
      // A failed open costs only the separate file: the details move to the residual file and
      // AOVOPENED is left as it was.
      if (io_open_new_unit(aov_unit, name, set) != 0) {
        eh.eht_add(
            {.message = "unable to open file " + name + ", the Wald test details go to the residual file",
             .etype = ehs_warning});
        aov_unit = residual_file_unit;
      } else {
        job.AOVOPENED = true;
      }
    } else {
      aov_unit = residual_file_unit;
    }
  }
  // Must come before the callee, which reads the method from s: without AIOPT(42) a method of 2 or
  // more falls back to 1.
  if (s.args.DDFMETH >= 2 && s.args.ctl.AIOPT(42) == 0)
    s.args.DDFMETH = 1;
  {
    // The braces end the timer before the tables are printed.
    aiwork_timer timer(s, "K7VAOVCALC");
    // The result is dropped on purpose of control flow: even after termination the function must
    // run on to close the unit, and the caller tests eh itself.
    call_or_note(eh, c.wald_tests, "K7VAOVCALC", "the Wald tests", s, aov_unit);
  }
  if (ct.output_to_file && !eh.terminate) {
    // Null means that the callee built no table of that name, and its printing is skipped. The
    // lookup has to follow the call that registers the tables.
    const auto table = [&](std::string_view name) -> output_table * {
      const i8b pos = otst.otst_find_table(name);
      return pos > 0 ? &otst.table(pos) : nullptr;
    };
    if (output_table *t = table("TABLE_STRATVAR")) {
      io_write_line(report_file_unit, "");
      t->ott_pretty_print(eh, report_file_unit);
    }
    // The incremental table itself goes to the .aov or residual unit; the report file gets only
    // its footnotes.
    output_table *incr = table("TABLE_INCRWALD");
    if (incr != nullptr) {
      incr->ott_print_footnotes(report_file_unit);
      io_write_line(aov_unit, "");
      incr->ott_pretty_print(eh, aov_unit);
    }
    if (output_table *t = table("TABLE_CONDRWALD")) {
      // The report receives one set of footnotes: those of the conditional table are used only
      // when there is no incremental table.
      if (incr == nullptr)
        t->ott_print_footnotes(report_file_unit);
      io_write_line(aov_unit, "");
      t->ott_pretty_print(eh, aov_unit);
    }
  }
  // The residual file is shared with other steps, so only a unit opened here may be closed.
  if (ct.output_to_file && aov_unit != -1 && aov_unit != residual_file_unit)
    io_close(aov_unit);
}

// Step 25 without Wald tests: F = SS / df / S2 of every dense term.
void simple_f(results_phase_state &s) {
  // AOVF must already have at least NFIXT rows. Terms that are passed over keep F = 0.
  s.AOVF.fill(0.0);
  for (i8b i = 1; i <= s.driver.NFIXT; ++i) {
    // The first term outside either view ends the loop, leaving later rows at 0.
    if (!in_range(s.term_numdf, i) || i < s.term_ss.lbound() || i > s.term_ss.ubound())
      break;
    const i8b df = s.term_numdf(i);
    // With SS = 24, 3 degrees of freedom and S2 = 2, F is 24 / 3 / 2 = 4. Terms without degrees of
    // freedom are left out, which avoids a division by zero.
    if (df >= 1)
      s.AOVF(i, 2) = s.term_ss(i) / static_cast<wp>(df) / s.args.S2;
  }
}

// Step 35.1: the "units" effects added to the residuals for plotting.
void add_units_effects(const communication &ct, results_phase_state &s) {
  if (!((s.driver.known_matrix1_order >= 1 || s.residuals.empty()) && s.args.NRESCOL() <= 1 &&
        (s.residual_kind == 4 || s.args.options().family_code[0] == 1)))
    return;
  // Counts the equations ahead of the current term and starts at 1 for the response row. After
  // terms of 1 and 4 equations it is 6, so the next term's effects begin at SOLS(7).
  i8b f = 1;
  for (i8b t = 1; t <= s.terms.nterms; ++t) {
    const i8b g = s.terms.name_index(t);
    if (in_range(s.factor_type, g) && s.factor_type(g) == units_factor_type) {
      // Effects and residuals are paired by position, so a units term with any other number of
      // effects leaves the residuals untouched. Only the first such term is considered.
      if (s.terms.term_sizes(t) != s.args.NDATA)
        return;
      // Both arrays must cover all NDATA records before the first one is changed, so the update is
      // all or nothing.
      if (f + s.args.NDATA > s.SOLS.ubound() || s.residuals.size() < s.args.NDATA)
        return;
      const i8b r1 = s.residuals.lbound() - 1;
      // A missing residual is skipped; adding to the missing value marker would turn it into an
      // ordinary number.
      for (i8b i = 1; i <= s.args.NDATA; ++i)
        if (!is_missing_value(s.residuals(r1 + i)))
          s.residuals(r1 + i) += s.SOLS(f + i);
      if (ct.output_to_file)
        io_write_line(report_file_unit, " Notice:  \"units\" added to \"Residuals\" for plotting");
      return;
    }
    f += s.terms.term_sizes(t);
  }
}

// Step 35.2-3: per residual section, the variogram, residual covariance, checks and plots.
void residual_diagnostics(error_handler &eh, const communication &ct, results_phase_state &s,
                          const results_callees &c) {
  add_units_effects(ct, s);
  const i8b run = cycle_of(s.args).CYCNUM;
  // Keeps the section numbers of different runs apart: in run 2 with 3 sections they become
  // 21..23, with 12 sections 201..212. A single plain run has offset 0.
  const i8b o =
      run >= 2 || s.cycles + s.extra_runs > 0 ? run * (s.args.structures().NSECT < 10 ? 10 : 100) : 0;
  // h is the largest row 3 entry met so far and is not reset per section, so one value above
  // class_code_power also rules out the later sections. r0 is the position of the section's first
  // residual.
  i8b h = 0, r0 = 1;
  const i8b nstruct = s.args.structures().STRUC.extent(2), srow1 = s.args.structures().STRUC.lbound(1);
  // Rows count from 1 whatever the lower bound; a column outside the table reads as 0.
  const auto struc = [&](i8b row, i8b k) {
    return k >= 1 && k <= nstruct ? s.args.structures().STRUC(srow1 + row - 1, k) : 0;
  };
  for (i8b sec = 1; sec <= s.args.structures().NSECT; ++sec) {
    const i8b p = sec + o;
    const i8b count = s.args.structures().NRSECT(s.args.structures().NRSECT.lbound(1),
                                                 s.args.structures().NRSECT.lbound(2) + sec - 1);
    i8b rows = count, cols = 1;
    // STRUC has NDIM columns per section and this is the last of them: section 2 of a
    // two-dimensional layout has columns 3 and 4, so column is 4.
    const i8b column = sec * std::max<i8b>(s.args.structures().NDIM, 1);
    if (s.args.structures().NDIM <= 1) {
      if (struc(3, sec) == class_code_power && ct.output_to_file) {
        if (!call_or_note(eh, c.spatvg, "SPATVG", "the spatial variogram", s, sec, r0, rows))
          return;
      }
    } else {
      // The floor of 1 guards the division below. With 120 records and 10 columns rows is 12; cols
      // has to divide count for rows * cols to cover the section.
      cols = std::max<i8b>(struc(1, column), 1);
      rows = count / cols;
      if (s.args.structures().NDIM == 2) {
        if (s.residual_covariance != 0) {
          if (!call_or_note(eh, c.varres, "VARRES", "the residual covariance matrices", s, sec))
            return;
        }
        h = std::max({h, struc(3, 2 * sec - 1), struc(3, 2 * sec)});
      }
    }
    // Passed on to the residual checks and also decides whether the two-dimensional diagnostics
    // follow.
    bool skip = true;
    // By default the checks see the section as one column, even when the two-dimensional
    // diagnostics get rows and cols.
    i8b shape_rows = rows * cols, shape_cols = 1;
    if (s.args.structures().NDIM == 2 && h <= class_code_power && s.args.NTRT() == 1) {
      wp scale = 1.0;
      // Only with several sections does each one's own parameter multiply S2; a position outside
      // GAMMAS leaves the factor at 1.
      if (s.args.structures().NSECT > 1) {
        const i8b k = s.args.structures().NRSECT(s.args.structures().NRSECT.lbound(1) + 1,
                                                 s.args.structures().NRSECT.lbound(2) + sec - 1);
        if (k >= s.args.par.GAMMAS.lbound() && k <= s.args.par.GAMMAS.ubound())
          scale = s.args.par.GAMMAS(k);
      }
      // From here AIC holds the section's scaled S2, for example 2 * 1.5 = 3, and no longer the
      // criterion. That was printed and saved by likelihood_scalars, so any use of it must come
      // before this loop.
      s.driver.AIC = s.args.S2 * scale;
      skip = false;
    } else if (!(cols >= 13 || s.args.NRESCOL() == 1)) {
      // Fewer than 13 columns with NRESCOL other than 1 keep their rows and columns for the
      // checks.
      shape_rows = rows, shape_cols = cols;
    }
    if (ct.output_to_file) {
      if (!call_or_note(eh, c.reschk, "RESCHK", "the residual checks", s, sec, p, r0, shape_rows, shape_cols,
                        skip))
        return;
      if (!skip) {
        // The third row from the end names the factor of the dimension, with 0 standing for the
        // residuals themselves.
        const i8b term = struc(s.args.structures().STRUC.extent(1) - 2, column);
        const std::string label = term == 0 ? "Residuals" : std::string(factor_label(s, term));
        if (!call_or_note(eh, c.auto2d, "AUTO2D", "the two-dimensional residual diagnostics", s, sec, p, r0,
                          rows, cols, std::string_view(label)))
          return;
      }
    }
    // Advanced also when no files are written, so r0 stays in step with the sections.
    r0 += rows * cols;
  }
}

// The record holds what the steps index.
bool state_fits(error_handler &eh, const results_phase_state &s) {
  // Reports a shortage as an internal error and passes the condition through, so the chain below
  // stops at the first failure and adds one error only.
  const auto short_of = [&](bool bad, std::string_view what) {
    if (bad)
      eh.eht_add({.message = "results phase: " + std::string(what) + " shorter than its count",
                  .etype = ehs_internal});
    return bad;
  };
  const equation_terms &t = s.terms;
  // Later steps index these tables without further tests, so a step that reads a new one needs its
  // condition here.
  return !(
      short_of(s.args.ctl.AIOPT.lbound() > 1 || s.args.ctl.AIOPT.ubound() < 80, "the option vector") ||
      short_of(t.nterms < s.args.NFACTP(), "the term tables") ||
      short_of(t.term_sizes.size() < t.nterms || t.marks.size() < t.nterms || t.name_index.size() < t.nterms,
               "a term table") ||
      short_of(s.args.structures().NSECT > 0 &&
                   (s.args.structures().NRSECT.extent(1) < 2 ||
                    s.args.structures().NRSECT.extent(2) < s.args.structures().NSECT),
               "the section table"));
}

} // namespace

// The spans point into arrays held by a, which must not be reallocated while this record is in
// use. What is not allocated leaves its span at the default.
results_phase_state::results_phase_state(aiwork_args &a, aiwork_state &s) : args(a), driver(s) {
  const i8b n = a.NFACTP();
  terms.nterms = n;
  if (n >= 1 && a.layout().term_sizes.allocated()) // the job's may run past NFACT
    terms.term_sizes = fspan1<const i8b>(a.layout().term_sizes).section(1, n);
  terms.marks = fspan1<const i8b>(a.term_flags);
  // The map gives each position's factor, so the names it indexes are the factor table's.
  terms.name_index = a.factor_codes();
  terms.names = fspan1<const std::string>(a.model().FACTOR);
  if (n >= 1 && a.structures().term_links.allocated())
    factor_type = fspan1<const i8b>(a.structures().term_links).section(1, n);
  // Limits the view to the NEQ equations, however long the array is.
  if (a.SOLS.allocated() && a.layout().NEQ >= 1)
    SOLS = fspan1<const wp>(a.SOLS.data(), 1, a.layout().NEQ);
}

// Without a job or driver the default record is returned. Otherwise the run is at least 1 and the
// last run at least the current one: 0 and 0 become 1 and 1, 5 and 3 become 5 and 5.
cycle_run cycle_of(const aiwork_args &a) {
  if (a.job == nullptr || a.job->driver == nullptr)
    return {};
  const job_driver_state &d = *a.job->driver;
  const i8b run = std::max<i8b>(d.run_number, 1);
  return {.CYCNUM = run, .CYCLAST = std::max<i8b>(d.last_run_number, run), .CYCTXT = d.cycle_value};
}

// Returns the position of the chosen term, or -1 for all random terms. The caller asks only when
// cinv is not 0.
i8b select_cinverse_part(error_handler &eh, const results_phase_state &s) {
  const i8b r = s.args.options().cinv;
  if (r == -1)
    return -1;
  const equation_terms &t = s.terms;
  const auto factor_at = [&](i8b pos) { return pos >= 1 && pos <= t.nterms ? t.name_index(pos) : 0; };
  // A positive request is a factor number and a negative one a term position, so -3 means the
  // factor of term 3. Since -1 already means all random terms, position 1 cannot be requested this
  // way.
  const i8b g = r > 0 ? r : factor_at(-r);
  i8b sel = -1;
  const auto written = [&](std::string_view label) {
    message(eh, ehs_notice, std::string(label) + " portion of C-Inverse written to file");
  };
  // When the first term is unmarked, the search covers just the positions after NFIXT, so a factor
  // that also stands in the dense part resolves to its sparse term.
  if (g >= 1 && t.nterms >= 1 && t.marks(1) == 0) {
    for (i8b pos = s.driver.NFIXT + 1; pos <= s.args.NFACTP(); ++pos) {
      if (factor_at(pos) == g) {
        written(factor_label(s, g));
        return pos;
      }
    }
  }
  // g is a factor: the part is chosen by the term position that holds it, never by g itself, which
  // would name whichever term happens to stand at position g.
  i8b at = 0;
  // This search starts at position 1 and takes the first match, so here a dense term hides a later
  // sparse one with the same factor.
  for (i8b pos = 1; g >= 1 && pos <= std::min(s.args.NFACTP(), t.nterms) && at == 0; ++pos)
    if (factor_at(pos) == g)
      at = pos;
  if (s.driver.NFIXT < at && at <= s.args.NFACTP()) {
    // A marked term is not selected, and the answer stays -1.
    if (t.marks(at) == 0) {
      sel = at;
      written(factor_label(s, g));
    }
  } else if (1 <= at && at <= s.driver.NFIXT) {
    message(eh, ehs_note,
            "the term " + std::string(factor_label(s, g)) +
                " is not in the sparse model, so unable to output the associated part of C-Inverse");
  }
  // Also follows the note on a dense term: the whole random part is written instead.
  if (sel == -1)
    message(eh, ehs_notice, "all random terms portion of C-Inverse written to file");
  return sel;
}

void results_phase(error_handler &eh, const communication &ct, output_table_store &otst,
                   results_phase_state &s, results_job_state &job, results_entry entry,
                   const results_callees &c) {
  eht_scope scope(eh, "AIWORK_RESULTS");
  // Runs before anything else, since the steps index the tables it checks.
  if (!state_fits(eh, s))
    return;
  const bool files = ct.output_to_file;
  // 1-2.
  if (entry == results_entry::with_notices)
    l_write_out_solution_notices(eh, s.args.outcome().fault_code, s.args.options().blup, s.args.IFAIL,
                                 s.args.outcome().ERRTXT, s.driver.SEWRONG, s.driver.NOOUTPUT);
  // Resetting each unit to -1 records that it is closed, so that it is not closed again.
  for (i4b *unit : {&s.driver.aiv_unit, &s.driver.bui_unit})
    if (*unit != -1) {
      io_close(*unit);
      *unit = -1;
    }
  if (eh.terminate)
    return;
  // 3-7.
  if (s.args.NPRED >= 1 && !s.args.FINAL)
    message(eh, ehs_notice, "predicted values are not formed because iteration is aborted");
  // Printed before the heading, so that earlier messages stand above the results.
  print_pending(eh, ct);
  if (files)
    results_heading(s);
  const cycle_run run = cycle_of(s.args);
  cycle_summary(ct,
                {s.args.LOGL, s.args.S2, s.args.NEDF, s.args.ctl.ITER, run.CYCNUM, run.CYCLAST, run.CYCTXT,
                 s.args.outcome().ERRTXT},
                job.cycle);
  // Length of the packed triangle of the dense block: NEQD = 4 gives 4 * 5 / 2 = 10.
  s.NDENSEPK = s.args.layout().NEQD * (s.args.layout().NEQD + 1) / 2;
  // 8-9.
  if (s.driver.NROUNDS >= 2) {
    if (!run_step(eh, c.ruzedoz_summary, s, "K7VIMPT", "the RUZEDOZ summary"))
      return;
  }
  if (s.args.PRINTLEVEL >= 2 && files) { // the history goes to the report file
    if (!run_step(eh, c.keepgm_print, s, "KEEPGM_PRINT", "the parameter history"))
      return;
  }
  // 10-16.
  s.args.IFAIL = s.args.outcome().fault_code;
  closing_notes(eh, ct, s);
  // Prints and removes the notes just queued, so they precede the information criteria in the
  // report.
  print_pending(eh, ct);
  likelihood_scalars(eh, ct, otst, s);
  if (eh.terminate)
    return;
  // 17-21.
  s.driver.hat_scale = hat_scale(s);
  if (s.args.ctl.AIOPT(65) + s.args.ctl.AIOPT(66) + s.args.ctl.AIOPT(67) > 0 && files) {
    message(eh, ehs_note, "model order for equations written to CMAT.bin, CPMAT.bin or CAMAT.bin");
    camat(eh, s.terms);
  }
  if (s.args.options().cinv != 0) {
    s.C_INVERSE_POSITION = select_cinverse_part(eh, s);
    // Receives -1 when all random terms are wanted, otherwise the term position found above.
    aircinv(eh, ct, otst, s.args.layout().NEQ, s.args.layout().NEQD, s.terms, s.C_INVERSE_POSITION, s.args.S2,
            s.inverse, s.row_end, s.args.options().base_name, !ct.sa_like);
    if (eh.terminate)
      return;
  }
  // Without an inverse every hat value is set to missing. Without design rows they are left as
  // they are and a warning is given. Otherwise airhat works with the hat_scale set above.
  if (s.no_inverse)
    for (i8b r = s.hats.lbound(); r <= s.hats.ubound(); ++r)
      s.hats(r) = missing_value;
  else if (s.design.start.empty() && s.args.NDATA > 0)
    not_connected(eh, "AIRHAT", "the hat values without the design rows");
  else
    airhat(eh, s.design.start.size(), s.design, s.args.layout().NEQD, s.activity, s.residuals, s.hats,
           s.driver.hat_scale, s.dense_inverse, s.inverse, s.run_end);
  if (eh.terminate)
    return;
  if (s.args.options().score >= 1 && s.args.ctl.AIOPT(6) >= 1 && files) {
    if (!run_step(eh, c.prscore, s, "PRSCORE", "the score file"))
      return;
  }
  // 22-25.
  if (s.driver.SEWRONG || s.args.outcome().fault_code != 0 || s.driver.NFIXT < 2 || s.no_inverse) {
    // Clearing the requests leads to simple_f below, and KADJ = 0 also keeps its adjusted F
    // warning from appearing.
    s.args.DDFMETH = s.args.KADJ = s.args.WALDREQ = 0;
    s.driver.DDFOK = false;
  }
  if (s.args.ctl.AIOPT(49) >= 1)
    message(eh, ehs_warning,
            "the singularity count includes " + std::to_string(s.args.ctl.AIOPT(49)) +
                " equation(s) with negative pivot(s)");
  // simple_f fills rows 1..NFIXT, and the extra row keeps the table nonempty when there are no
  // terms: NFIXT = 4 gives 5 rows with 4 factors and 7 rows with 7.
  const i8b aov_rows = std::max(s.driver.NFIXT + 1, s.args.NFACTP());
  // A failed allocation becomes a handler error carrying the number of elements, and no exception
  // leaves the phase for it.
  try {
    s.AOVF.deallocate();
    s.AOVF.allocate(1, aov_rows, 1, 4);
    s.AOVF.fill(0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = aov_rows * 4});
    return;
  }
  if (s.args.DDFMETH >= 1 || s.args.WALDREQ >= 1) {
    wald_tests(eh, ct, otst, s, job, c);
    if (eh.terminate)
      return;
  } else {
    simple_f(s);
    // simple_f makes no adjustment, so the request is withdrawn before the report is built.
    if (s.args.KADJ >= 1) {
      message(eh, ehs_warning, adjusted_f_not_formed);
      s.args.KADJ = 0;
    }
  }
  stage_line(s, stage_text_aov);
  // 26-30.
  if (s.driver.PREDPASS) {
    if (!run_step(eh, c.predictions, s, "NEW_K7VPRR", "the predictions", "NEW_K7VPRR"))
      return;
    stage_line(s, stage_text_prediction);
  }
  // Set ahead of the report step, so an aborted iteration is already marked when that runs.
  if (!s.args.FINAL)
    s.args.ctl.AIOPT(51) = 1;
  if (s.args.par.NAISING >= 1)
    message(eh, ehs_warning, std::to_string(s.args.par.NAISING) + " singularities in AI matrix");
  if (!run_step(eh, c.report, s, "NEW_AIDRPT", "the report", "NEW_AIDRPT"))
    return;
  // Held until now for the report; nothing below reads it.
  s.AOVF.deallocate();
  print_pending(eh, ct, false);
  // 31.
  if (equal_trimmed(s.args.outcome().ERRTXT, "LogL Converged") && s.NPNC >= 1) {
    set_status(s.args.outcome().ERRTXT,
               "Warning: " + std::string(rtrim_view(s.args.outcome().ERRTXT)) + "; Parameters Not Converged");
  }
  // The search starts at index 20, so an earlier "performed" does not count, and a shorter status
  // gives no match. The text is replaced only when NPNC is 0.
  if (s.args.MAXIT == 1 && s.args.outcome().ERRTXT.find("performed", 20) != std::string::npos &&
      s.NPNC == 0) {
    set_status(s.args.outcome().ERRTXT, " Parameters unchanged after one iteration.");
  }
  // 32-36.
  if (!s.driver.SEWRONG) {
    stage_line(s, stage_text_written);
    if (s.args.structures().NDIM < 5) {
      residual_diagnostics(eh, ct, s, c);
      if (eh.terminate)
        return;
    }
    // -1 is still nonzero, so the file is written in this call as well. The change stays in the
    // job record, where a later call finds -1 rather than 2.
    if (job.BINRES == 2)
      job.BINRES = -1;
    if (job.BINRES != 0 && s.exclusion_counts < 1) {
      if (!run_step(eh, c.binary_residual_file, s, "L_WRITE_BINRES_FILE", "the binary residual file"))
        return;
    }
  }
  // 37.
  print_pending(eh, ct, false);
  // The code saved in step 10 is put back last, so the status text for a failure replaces whatever
  // step 31 has set.
  if (s.args.IFAIL >= 1) {
    s.args.outcome().fault_code = s.args.IFAIL;
    s.args.outcome().fit_status = 1;
    seterrtxt(s.args.outcome().fault_code, s.args.outcome().ERRTXT);
  }
}

} // namespace ondrel
