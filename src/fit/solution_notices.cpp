/*
 * Turns the outcome of an estimation into messages and follows the log-likelihood over a series of
 * cycles. For each cycle with a text, cycle_summary writes a report line, keeps the best cycle so
 * far and passes the values on to l_snprof, which looks for local peaks. Both work on one
 * cycle_profile_state, which cycle 1 initialises, so that cycle has to come first.
 */
#include "fit/solution_notices.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"

namespace ondrel {

namespace {

// The thresholds of the profile act in single precision.
constexpr wp peak_rise = static_cast<wp>(1.4f);
// Lower than peak_rise, so a peak that passed the rise test also counts as open, while a peak
// reset to the base does not.
constexpr wp peak_open = static_cast<wp>(1.3f);

void continuation(error_handler &eh, std::string_view text) {
  eh.eht_add({.message = text, .etype = ehs_continuation});
}

// The text at its own length, blank-padded or cut (an empty text takes no length).
void set_padded(std::string &target, std::string_view text) {
  // The length is taken before the assignment replaces it: at length 20 "Convergence failed" gains
  // two blanks, at length 10 it becomes "Convergenc".
  const std::size_t n = target.size();
  target.assign(text);
  if (n > 0)
    target.resize(n, ' ');
}

void write_peak_line(const cycle_profile_state &c) {
  io_write_line(report_file_unit,
                format_text("(A,I5,1X,A,A,F9.2,A,F8.2)",
                            {" Local CYCLE LogL Peak at CYCLE:", c.PEAKCYC, rtrim_view(c.PEAKTXT),
                             " LogL:", c.PEAKLOGL, " Deviance:", 2.0 * (c.PEAKLOGL - c.BASELOGL)}));
}

} // namespace

// Only the first case that holds is reported, in the order NOOUTPUT, FAULT, BLUP, IFAIL; a fault
// thus hides the !BLUP notice. SEWRONG is set here but not cleared, so the caller must initialise
// it. An IFAIL below 3 gives no message.
void l_write_out_solution_notices(error_handler &eh, i8b FAULT, i8b BLUP, i8b IFAIL, std::string &ERRTXT,
                                  bool &SEWRONG, bool NOOUTPUT) {
  if (NOOUTPUT) {
    eh.eht_add({.message = "the estimation was ABORTED because a fault occurred, no further output possible",
                .etype = ehs_error,
                .terminate = true,
                .iv = FAULT});
  } else if (FAULT >= 1) {
    eh.eht_add({.message = "the estimation was ABORTED because a fault occurred", .etype = ehs_warning});
    continuation(eh, "the standard errors of variance components, solutions, derived quantities and other "
                     "results are probably partly wrong, but are output to help you locate possible causes");
    SEWRONG = true;
  } else if (BLUP >= 1) {
    eh.eht_add({.message = "variance parameters were not estimated because the !BLUP qualifier was specified",
                .etype = ehs_notice});
    continuation(
        eh, "the Standard Errors of variance components (and solutions?) and derived quantities are wrong");
    continuation(eh, "use !MAXIT 1 instead of !BLUP to get correct standard errors");
    if (BLUP == 1)
      SEWRONG = true;
  } else if (IFAIL >= 3) {
    eh.eht_add({.message = "iteration was aborted because model is not converging", .etype = ehs_notice});
    continuation(eh,
                 "consider changing the starting values, the model or use !CONTINUE to push on regardless");
    set_padded(ERRTXT, "Convergence failed");
  }
}

void cycle_summary(const communication &ct, const cycle_fit &f, cycle_profile_state &c) {
  const std::string_view cyc = rtrim_view(f.CYCTXT), err = rtrim_view(f.ERRTXT);
  if (cyc.empty())
    return;
  if (f.CYCNUM == 1) {
    if (ct.output_to_file)
      io_write_line(report_file_unit, " LogL:    LogL  Residual        NEDF  NIT Cycle Text");
    // Starting one below the first value lets cycle 1 pass the strict test further down and fill
    // BESTLINE: -250 starts from -251. Later ties keep the earlier cycle.
    c.BESTLOGL = f.LOGL - 1.0;
    c.BASELOGL = c.PEAKLOGL = f.LOGL;
  }
  if (ct.output_to_file)
    io_write_line(report_file_unit,
                  format_text("(A,F11.2,G14.6,I8,I5)", {" LogL:", f.LOGL, f.S2, f.NEDF, f.ITER}) + " " +
                      std::string(cyc) + " \"" + std::string(err) + "\"");
  if (f.LOGL > c.BESTLOGL) {
    c.BESTLINE = to_string_real_wp(f.LOGL, "f8.2") + "  " + to_string_real_wp(f.S2, "g14.6") + "  " +
                 std::to_string(f.NEDF) + "  " + std::to_string(f.ITER) + "  " + std::string(cyc) + "  " +
                 std::string(err);
    c.BESTLOGL = f.LOGL;
  }
  l_snprof(ct, f, c);
}

void l_snprof(const communication &ct, const cycle_fit &f, cycle_profile_state &c) {
  // Convergence at or below the base restarts the profile from this value; a peak still open is
  // dropped without a line.
  if (c.BASELOGL >= f.LOGL && equal_trimmed(f.ERRTXT, "LogL Converged")) {
    c.PEAKLOGL = c.BASELOGL = f.LOGL;
    return;
  }
  // With base -100, cycles of -98, -97 and -99.5 set the peak at -98, raise it to -97, then fall
  // below about -98.6, which writes the peak with deviance 6.00. A value of -98.3 instead would
  // leave the peak open.
  if (f.LOGL > c.PEAKLOGL && f.LOGL > c.BASELOGL + peak_rise) {
    c.PEAKLOGL = f.LOGL;
    c.PEAKTXT.assign(f.CYCTXT);
    c.PEAKCYC = f.CYCNUM;
    // No later cycle can show the fall from this peak, so it is written at once.
    if (f.CYCNUM == f.CYCLAST && ct.output_to_file)
      write_peak_line(c);
  } else if (c.PEAKLOGL > c.BASELOGL + peak_open &&
             (f.LOGL < c.BASELOGL + peak_rise || f.CYCNUM == f.CYCLAST) && ct.output_to_file) {
    write_peak_line(c);
    // Closes the peak so that it is not written again; the base stays, and a later rise above it
    // can open a new one.
    c.PEAKLOGL = c.BASELOGL;
  }
}

} // namespace ondrel
