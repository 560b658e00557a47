// The results phase on a scripted fit record: the solution notices, the CYCLE profile, the information
// criteria and scalars, the C-inverse choice, the Wald switches and the simple F column, the status
// texts, the report-file gating, the "units" effects and the failure status.
#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "fit/reports/residual_checks.hpp"
#include "fit/reports/spatial_variogram.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/fit_failure_texts.hpp"
#include "job/output_files.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_store_type.hpp"

#include "../foundation/captured_unit.hpp"
#include "fit_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace results_phase_test {
namespace {

// Compares whole texts, so a message that merely contains the wanted words does not count.
// Messages are numbered from 1 to message_count.
bool has_message(const error_handler &eh, std::string_view text) {
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (eh.msg(i).message == text)
      return true;
  return false;
}

// The rows fix the precedence of the notices: a fault wins over a BLUP run, which wins over a
// failed iteration. The second row sets all three (fault 2, blup 1, ifail 3) and expects just the
// fault's text.
TEST(SolutionNotices, ExactlyOneBranch) {
  struct row {
    // The first four fields are inputs. An empty first means that no message at all is expected,
    // and errtxt is compared as a prefix because the real text is padded with blanks.
    bool nooutput;
    i8b fault, blup, ifail;
    std::string first;
    bool sewrong, terminate;
    std::string errtxt;
  };
  const std::vector<row> rows{
      {true, 5, 1, 3, "the estimation was ABORTED because a fault occurred, no further output possible",
       false, true, "LogL Converged"},
      {false, 2, 1, 3, "the estimation was ABORTED because a fault occurred", true, false, "LogL Converged"},
      {false, 0, 1, 3, "variance parameters were not estimated because the !BLUP qualifier was specified",
       true, false, "LogL Converged"},
      {false, 0, 2, 0, "variance parameters were not estimated because the !BLUP qualifier was specified",
       false, false, "LogL Converged"},
      {false, 0, 0, 3, "iteration was aborted because model is not converging", false, false,
       "Convergence failed"},
      {false, 0, 0, 2, "", false, false, "LogL Converged"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.first + " " + std::to_string(r.blup));
    error_handler eh;
    std::string errtxt = "LogL Converged";
    // The status text is a fixed field of 120 characters. The notices may replace its content but
    // must keep that width, which is checked again after the call.
    errtxt.resize(120, ' ');
    bool sewrong = false;
    l_write_out_solution_notices(eh, r.fault, r.blup, r.ifail, errtxt, sewrong, r.nooutput);
    if (r.first.empty()) {
      EXPECT_EQ(eh.message_count, 0);
    } else {
      // Stops the test here when there is no message, so that msg(1) is not read from an empty
      // list.
      ASSERT_GE(eh.message_count, 1);
      EXPECT_EQ(eh.msg(1).message, r.first);
    }
    EXPECT_EQ(sewrong, r.sewrong);
    EXPECT_EQ(eh.terminate, r.terminate);
    EXPECT_EQ(errtxt.size(), 120u);
    EXPECT_EQ(errtxt.substr(0, r.errtxt.size()), r.errtxt);
  }
}

// Captures what a piece of code writes on the main report.
template <class F> std::string report_of(F &&f) {
  // A non-fatal check, since the fatal form returns without a value and cannot be used in a
  // function that returns a string. The captured text has to be fetched before the unit is closed.
  EXPECT_EQ(io_open_capture(report_file_unit), 0);
  f();
  std::string text;
  io_captured_text(report_file_unit, text);
  io_close(report_file_unit);
  return text;
}

// One state goes through all four calls, so their order matters: cycle 1 sets the baseline 0,
// cycle 2 opens a peak at 1.4, cycle 3 closes it and cycle 4 moves the baseline to -1.
TEST(CycleProfile, PeaksOpenAndCloseAroundTheBaseline) {
  communication ct;
  ct.output_to_file = true;
  cycle_profile_state c;
  // Runs one cycle and returns just that cycle's report text. The captured state c carries the
  // profile from one call to the next, while logl, n and txt are what the calls vary.
  const auto fit = [&](i8b n, wp logl, const char *txt, const char *err = "LogL Converged") {
    return report_of([&] { cycle_summary(ct, {logl, 1.0, 9, 5, n, 5, txt, err}, c); });
  };
  // The heading is written together with the first cycle's line.
  EXPECT_EQ(fit(1, 0.0, "v1"), " LogL:    LogL  Residual        NEDF  NIT Cycle Text\n"
                               " LogL:       0.00   1.00000           9    5 v1 \"LogL Converged\"\n");
  EXPECT_EQ(c.BESTLINE, "0.00  1.00000  9  5  v1  LogL Converged"); // the first cycle is always the best
  fit(2, 1.4, "v2");                                                // 1.4 opens a peak
  EXPECT_EQ(c.PEAKCYC, 2);
  EXPECT_EQ(c.PEAKLOGL, 1.4);
  EXPECT_EQ(c.BESTLINE, "1.40  1.00000  9  5  v2  LogL Converged");
  // The notice comes while cycle 3 is handled but names cycle 2 and its text v2, so the state has
  // to remember the peak's own cycle and text. The deviance is twice the LogL above the baseline,
  // 2 * 1.4 = 2.80, and the open peak then drops back to the baseline 0.
  const std::string closed = fit(3, 0.5, "v3"); // falls below 0 + 1.4: reported and closed
  EXPECT_NE(closed.find(" Local CYCLE LogL Peak at CYCLE:    2 v2 LogL:     1.40 Deviance:    2.80\n"),
            std::string::npos);
  EXPECT_EQ(c.PEAKLOGL, 0.0);
  // No peak is open here and -1 is under the baseline 0, so baseline and peak value both go down
  // to -1. Later rises are then measured from there.
  fit(4, -1.0, "v4"); // converged at or below the baseline: the baseline moves
  EXPECT_EQ(c.BASELOGL, -1.0);
  EXPECT_EQ(c.PEAKLOGL, -1.0);

  // A fresh state for the threshold from below. The limit is 1.4 in single precision, about
  // 1.39999998: the double 1.4 used above reaches it, while 1.3999999 falls just short and opens
  // no peak.
  cycle_profile_state d;
  cycle_summary(ct, {0.0, 1.0, 9, 5, 1, 5, "a", "LogL Converged"}, d);
  report_of([&] { cycle_summary(ct, {1.3999999, 1.0, 9, 5, 2, 5, "b", "LogL Converged"}, d); });
  EXPECT_EQ(d.PEAKLOGL, 0.0); // below the single-precision 1.4
}

// With output_to_file left unset, cycle 3 at 0.1 lies below 0 + 1.4 and would close the peak if
// reports were on. Here the peak stays at 2.0 and nothing is written, yet the best LogL is still
// tracked.
TEST(CycleProfile, WithoutReportFilesPeaksStayOpen) {
  communication ct;
  cycle_profile_state c;
  const std::string text = report_of([&] {
    cycle_summary(ct, {0.0, 1.0, 9, 5, 1, 3, "a", "LogL Converged"}, c);
    cycle_summary(ct, {2.0, 1.0, 9, 5, 2, 3, "b", "LogL Converged"}, c);
    cycle_summary(ct, {0.1, 1.0, 9, 5, 3, 3, "c", "LogL Converged"}, c);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(c.PEAKLOGL, 2.0);
  EXPECT_EQ(c.BESTLOGL, 2.0);
}

// A fit of three records: "mu" (dense), "Var" (2 levels, dense), "units" (3 levels, sparse).
class ResultsPhase : public ::testing::Test {
protected:
  // The spans in s are set on these vectors, so changes made by the phase show up here. A test
  // that resizes one must set its span or table again.
  std::vector<i8b> sizes{1, 2, 3}, marks{0, 0, 0}, factor{1, 2, 3}, ftype{0, 0, -9}, numdf{1, 1},
      struc = std::vector<i8b>(16, 0), resp{1, 0}, ends;
  std::vector<std::string> names{"mu", "Var", "units"}, resp_labels{"yield"};
  // Seven solutions: four of the dense equations, then 0.1, 0.2 and 0.3 for the three levels of
  // "units". The tests of the "units" effects expect these last three to be added to the residuals
  // in order.
  std::vector<wp> sols{0, 1, 2, 3, 0.1, 0.2, 0.3}, residuals{1.0, -1.0, 2.0}, ss{8.0, 6.0},
      hats = std::vector<wp>(3, 0.0);
  communication ct;
  output_table_store otst;
  results_job_state job;
  odr_testing::fit_records fit;
  // Works on the args and driver of fit, which is why fit is declared before it. Tests may change
  // either side, and the phase sees the same records.
  results_phase_state s{fit.args, fit.driver};
  results_callees c;
  // The names of the stubs in the order in which the phase called them. It is not emptied between
  // runs of one test unless the test does so.
  std::vector<std::string> calls;
  // The F value that the report stub found in its table. It starts at -1 so that a report that
  // never ran cannot be mistaken for an F of 0.
  wp aov_f2 = -1.0;

  // Describes one section of three records with one variance parameter. It can be called again
  // within a test, after fit.args and fit.driver have been reset, to get a new starting point.
  void SetUp() override {
    aiwork_args &a = fit.args;
    aiwork_state &d = fit.driver;
    // The options are reached through this pointer, so a test that sets fit.options before a run
    // changes what the phase reads.
    a.cdt = &fit.options;
    a.ctl.AIOPT.fill(0);
    d.RSTAT.fill(0.0);
    d.RSTAT(20) = 2.0;
    a.par.GAMMAS = odr_testing::array_of<wp>({1.0}), a.par.PCON = odr_testing::array_of<i8b>({0}),
    a.par.NG = 1;
    a.LOGL = -123.4, a.S2 = 2.0, a.NEDF = 9, a.ctl.ITER = 4, a.MAXIT = 30, a.FINAL = true;
    a.outcome().ERRTXT = "LogL Converged";
    a.outcome().ERRTXT.resize(120, ' ');
    a.layout().NEQ = 7, a.layout().NEQD = 4, a.own_model.NFACTP = 3, d.NFIXT = 2, a.NDATA = 3;
    d.NOOUTPUT = false, d.DDFOK = true; // as the fit leaves them once it has output
    s.terms = {3, fspan1<const i8b>(sizes), fspan1<const i8b>(marks), fspan1<const i8b>(factor),
               fspan1<const std::string>(names)};
    s.factor_type = ftype;
    s.SOLS = sols;
    s.term_ss = ss, s.term_numdf = numdf;
    s.response_list = resp, s.response_labels = fspan1<const std::string>(resp_labels);
    a.structures().NSECT = 1, a.structures().NDIM = 1;
    a.structures().NRSECT = odr_testing::table_of<i8b>({3, 1}, 2, 1);
    struc[0] = 3;
    a.structures().STRUC = odr_testing::table_of(struc, 16, 1);
    s.residuals = residuals;
    s.hats = hats;
    d.known_matrix1_order = 1;
    ends.assign(7, 0);
    s.design.start = fspan1<const i8b>(ends.data(), 1, 0); // no records: the hat step has nothing to do
    // Records F at the moment the report is made, after the phase has had its chance to fill it.
    // It also hands back npnc, which is read at call time, so a test can set it after SetUp.
    c.report = [this](error_handler &, results_phase_state &st) {
      calls.push_back("report");
      aov_f2 = st.AOVF(1, 2);
      st.NPNC = npnc;
    };
    // Writes a line only when it is given a unit. The number in it is the length of calls, which
    // tells where this call came among all calls so far: the first of a test writes 1.
    c.wald_tests = [this](error_handler &, results_phase_state &, i4b unit) {
      calls.push_back("wald");
      if (unit > 0)
        io_write_line(unit, "WALD " + std::to_string(calls.size()));
    };
    c.varres = [this](error_handler &, results_phase_state &, i8b) { calls.push_back("varres"); };
    c.reschk = [this](error_handler &, results_phase_state &, i8b, i8b, i8b, i8b, i8b, bool &) {
      calls.push_back("reschk");
    };
  }
  i8b npnc = 0;
  bool called(const char *what) const { return std::find(calls.begin(), calls.end(), what) != calls.end(); }
  // Output tables and job state belong to the fixture, so several runs in one test act like
  // successive fits of one job. Notices are left out unless the entry asks for them.
  std::string run(error_handler &eh, results_entry entry = results_entry::without_notices) {
    return report_of([&] { results_phase(eh, ct, otst, s, job, entry, c); });
  }
  // Uses an error handler of its own, so that a failed lookup does not mark the handler under
  // test.
  wp scalar(const char *name) {
    wp v = 0.0;
    error_handler e;
    otst.otst_output_scalar(e, name, &v);
    return v;
  }
  // Integer scalars come back through the last argument, so the pointer for a real value is null.
  i8b iscalar(const char *name) {
    i8b v = 0;
    error_handler e;
    otst.otst_output_scalar(e, name, nullptr, &v);
    return v;
  }
};

// With LogL -123.4 and two parameters, -2 LogL is 246.8. AIC adds 2 * 2 and gives 250.80, and BIC
// adds 2 * ln 9, about 4.39, and gives 251.19, where 9 is NEDF.
TEST_F(ResultsPhase, InformationCriteriaAndScalars) {
  ct.output_to_file = true;
  error_handler eh;
  const std::string text = run(eh);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_NE(text.find("          - - - Results from analysis of yield  - - -\n"), std::string::npos);
  EXPECT_NE(text.find(" Akaike Information Criterion 250.80 (assuming 2 parameters).\n"), std::string::npos);
  EXPECT_NE(text.find(" Bayesian Information Criterion 251.19\n"), std::string::npos);
  EXPECT_NEAR(scalar("SCALAR_AIC"), 250.8, 1e-12);
  EXPECT_NEAR(scalar("SCALAR_BIC"), 2.0 * std::log(9.0) + 246.8, 1e-12);
  EXPECT_EQ(iscalar("SCALAR_AIC_NPARAM"), 2);
  EXPECT_EQ(scalar("SCALAR_LOGLIK"), -123.4);
  EXPECT_EQ(iscalar("SCALAR_DF"), 9);
  EXPECT_EQ(scalar("SCALAR_SIGMA2"), 2.0);
  // The packed triangle of the four dense equations has 4 * 5 / 2 = 10 elements.
  EXPECT_EQ(s.NDENSEPK, 10);
  EXPECT_EQ(s.args.outcome().fit_status, 0);
}

TEST_F(ResultsPhase, CriteriaFormatsAndImputation) {
  ct.output_to_file = true;
  // AIC is 999996 + 4 = 1000000, and 1000000.00 fills exactly ten characters. The next value,
  // 12345674 + 4, needs eleven and must still be printed in full, not as asterisks.
  s.args.LOGL = -499998.0; // |AIC| exactly 1000000 keeps f10.2
  error_handler eh;
  EXPECT_NE(run(eh).find(" Akaike Information Criterion 1000000.00 (assuming"), std::string::npos);
  s.args.LOGL = -6172837.0; // too wide for f10.2
  EXPECT_NE(run(eh).find(" Akaike Information Criterion 12345678.00 (assuming"), std::string::npos);

  // Without the reset, the AIC stored by the two runs above would still be found, and the check
  // that an imputation run stores none would fail.
  otst.otst_reset();
  fit.options.impute = 1;
  const std::string text = run(eh);
  EXPECT_EQ(text.find("Akaike"), std::string::npos);
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_AIC"), 0);
  EXPECT_NE(otst.otst_find_scalar("SCALAR_LOGLIK"), 0);
}

// Tests are made only when the standard errors hold, there is no fault and at least two dense
// terms exist. Each of the first three rows breaks one of these conditions, and the last breaks
// none.
TEST_F(ResultsPhase, WaldSwitchesClearedAndSimpleF) {
  struct row {
    const char *what;
    bool sewrong;
    i8b fault, nfixt;
  };
  for (const row r : {row{"standard errors wrong", true, 0, 2}, row{"fault", false, 3, 2},
                      row{"one dense term", false, 0, 1}, row{"tested", false, 0, 2}}) {
    SCOPED_TRACE(r.what);
    // A run clears switches such as WALDREQ and DDFOK, so each row starts from new records. They
    // are assigned in place, which keeps s attached to them, and the row's own values have to
    // follow SetUp, which sets NFIXT to 2.
    fit.args = aiwork_args{};
    fit.driver = aiwork_state{};
    SetUp();
    calls.clear();
    s.args.WALDREQ = 1, s.args.DDFMETH = 1, s.args.KADJ = 1;
    s.driver.SEWRONG = r.sewrong, s.args.outcome().fault_code = r.fault, s.driver.NFIXT = r.nfixt;
    error_handler eh;
    run(eh);
    const bool tested = !r.sewrong && r.fault == 0 && r.nfixt >= 2;
    EXPECT_EQ(called("wald"), tested);
    EXPECT_EQ(s.driver.DDFOK, tested);
    EXPECT_EQ(s.args.WALDREQ, tested ? 1 : 0);
    // Without tests the report sees F = SS / df / S2.
    EXPECT_EQ(aov_f2, tested ? 0.0 : 8.0 / 1.0 / 2.0);
  }
}

TEST_F(ResultsPhase, StatusTexts) {
  struct row {
    std::string in;
    i8b maxit, npnc;
    std::string out;
  };
  // The position decides: with a limit of one iteration, the text is replaced in this form, but
  // the same word at position 5 in the next one leaves the text alone.
  const std::string late = "Iterations:     one performed";  // "performed" from position 21
  const std::string early = "one performed, LogL Converged"; // before position 21
  for (const row &r :
       {row{"LogL Converged", 30, 1, "Warning: LogL Converged; Parameters Not Converged"},
        row{"LogL Converged", 30, 0, "LogL Converged"},
        row{late, 1, 0, " Parameters unchanged after one iteration."}, row{early, 1, 0, early}}) {
    SCOPED_TRACE(r.in);
    s.args.outcome().ERRTXT = r.in;
    s.args.outcome().ERRTXT.resize(120, ' ');
    s.args.MAXIT = r.maxit, npnc = r.npnc;
    error_handler eh;
    run(eh);
    // One character more than the expected text is compared. It has to be blank, which shows that
    // no tail of a longer earlier text is left right behind the new one.
    EXPECT_EQ(s.args.outcome().ERRTXT.substr(0, r.out.size() + 1), r.out + " ");
  }
}

TEST_F(ResultsPhase, WithoutReportFilesNothingIsWrittenButResultsStay) {
  // Two dimensions of 1 and 3 make up the same three records. Each column of STRUC has 16 entries,
  // so the size of the second dimension is at index 16.
  s.args.structures().NDIM = 2, s.residual_covariance = 1;
  struc.assign(32, 0);
  struc[0] = 1, struc[16] = 3;
  s.args.structures().STRUC = odr_testing::table_of(struc, 16, 2);
  error_handler eh;
  const std::string text = run(eh);
  EXPECT_EQ(text, "");
  EXPECT_NE(otst.otst_find_scalar("SCALAR_LOGLIK"), 0);
  EXPECT_TRUE(called("varres")); // not gated on report files
  EXPECT_FALSE(called("reschk"));
  // The "units" solutions (equations 5..7) added to the residuals.
  EXPECT_DOUBLE_EQ(residuals[0], 1.1);
  EXPECT_DOUBLE_EQ(residuals[1], -0.8);
  EXPECT_DOUBLE_EQ(residuals[2], 2.3);
}

// A missing residual has to keep its exact marker value. Adding the "units" effect 0.2 to it would
// turn it into an ordinary number.
TEST_F(ResultsPhase, UnitsNoticeAndMissingResiduals) {
  ct.output_to_file = true;
  residuals[1] = missing_value;
  error_handler eh;
  const std::string text = run(eh);
  EXPECT_NE(text.find(" Notice:  \"units\" added to \"Residuals\" for plotting\n"), std::string::npos);
  EXPECT_EQ(residuals[1], missing_value);
  EXPECT_TRUE(called("reschk"));
}

TEST_F(ResultsPhase, TwoFitsAppendToOneWaldFile) {
  ct.output_to_file = true;
  fit.options.base_name = ::testing::TempDir() + "results_phase_aov";
  const std::string file = fit.options.base_name + ".aov";
  // The file is opened for appending, so one left by an earlier run would add its lines to the
  // text compared below.
  std::remove(file.c_str());
  s.OPENMODE = "APPEND";
  s.args.WALDREQ = 2;
  // The counter hides the fixture's fit, so inside the loop the records are reached through s. The
  // job state is shared by both passes, as it is between the fits of one job.
  for (int fit = 0; fit < 2; ++fit) {
    error_handler eh;
    run(eh);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    s.args.WALDREQ = 2;
  }
  EXPECT_TRUE(job.AOVOPENED);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "WALD 1\nWALD 4\n"); // report and reschk calls in between
  std::remove(file.c_str());
}

// A fault that leaves output possible does not end the phase: the notice, the heading, the report
// and the scalars still appear, and the failure is passed on in fit_status and the status text.
TEST_F(ResultsPhase, PositiveFaultEndsAsFailedFit) {
  ct.output_to_file = true;
  s.args.outcome().fault_code = 2, s.args.WALDREQ = 1;
  error_handler eh;
  const std::string text = run(eh, results_entry::with_notices);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NE(text.find("the estimation was ABORTED because a fault occurred"), std::string::npos);
  EXPECT_NE(text.find("Results from analysis of"), std::string::npos);
  EXPECT_NE(otst.otst_find_scalar("SCALAR_LOGLIK"), 0);
  EXPECT_FALSE(called("wald"));
  EXPECT_TRUE(called("report"));
  EXPECT_FALSE(called("reschk")); // the notices made the standard errors unreliable
  EXPECT_EQ(s.args.outcome().fit_status, 1);
  EXPECT_EQ(s.args.outcome().fault_code, 2);
  // The expected text comes from the same routine that maps fault codes to texts, so this checks
  // the choice of code 2 and not the wording.
  std::string want(120, ' ');
  seterrtxt(2, want);
  EXPECT_EQ(s.args.outcome().ERRTXT, want);
}

// The round files of an imputation run are the fit's: the phase closes them in the driver's state, so
// that the fit's closing sequence does not close them a second time.
TEST_F(ResultsPhase, RoundFilesAreClosedInTheFitsState) {
  const std::string file = ::testing::TempDir() + "results_phase_rounds.aiv";
  i4b unit = -1;
  ASSERT_EQ(io_open_new_unit(unit, file), 0);
  fit.driver.aiv_unit = unit;
  error_handler eh;
  run(eh);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(fit.driver.aiv_unit, -1);
  EXPECT_EQ(fit.driver.bui_unit, -1);
  // The unit number kept in the local variable is asked about, because the driver's field is
  // already -1. Both are needed: a field set to -1 alone would not show that the file was closed.
  io_inquiry q;
  ASSERT_EQ(io_inquire_unit(unit, q), io_ok);
  EXPECT_FALSE(q.opened);
  std::remove(file.c_str());
}

// NOOUTPUT is set without a fault code and has to be enough to stop the phase. The notices raise
// the termination, so this entry asks for them, and no scalar is stored and no stub is called.
TEST_F(ResultsPhase, NoOutputEndsThePhaseAfterItsMessage) {
  s.driver.NOOUTPUT = true;
  error_handler eh;
  run(eh, results_entry::with_notices);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_LOGLIK"), 0);
  EXPECT_TRUE(calls.empty());
}

// The request lives in the job state, so the changed value is what the next fit of the same job
// would find.
TEST_F(ResultsPhase, BinaryFileRequestTwoBecomesMinusOne) {
  job.BINRES = 2;
  bool written = false;
  c.binary_residual_file = [&](error_handler &, results_phase_state &) { written = true; };
  error_handler eh;
  run(eh);
  EXPECT_TRUE(written);
  EXPECT_EQ(job.BINRES, -1);
}

// Position -1 stands both for no request and for all random terms, so the messages tell the two
// apart. The sign of a term number makes no difference, and 7, beyond the three terms, selects all
// random terms.
TEST_F(ResultsPhase, CInverseChoice) {
  // Terms: mu, Var dense (NFIXT 2); units sparse at position 3.
  struct row {
    i8b request;
    i8b position;
    std::string message;
  };
  for (const row &r : {row{-1, -1, ""}, row{3, 3, "units portion of C-Inverse written to file"},
                       row{-3, 3, "units portion of C-Inverse written to file"},
                       row{2, -1,
                           "the term Var is not in the sparse model, so unable to output the associated "
                           "part of C-Inverse"},
                       row{7, -1, "all random terms portion of C-Inverse written to file"}}) {
    SCOPED_TRACE(r.request);
    fit.options.cinv = r.request;
    error_handler eh;
    EXPECT_EQ(select_cinverse_part(eh, s), r.position);
    if (r.message.empty()) {
      EXPECT_EQ(eh.message_count, 0);
    } else {
      EXPECT_TRUE(has_message(eh, r.message));
    }
    // A dense term gives two messages: the refusal in the table and then the fallback to all
    // random terms.
    if (r.request == 2) {
      EXPECT_TRUE(has_message(eh, "all random terms portion of C-Inverse written to file"));
    }
  }
}

// The variogram and the checks connected to a fit's records: section 1 (10 records on a distance
// structure, its coordinates in the known-matrix store) gets its variogram and then its checks, section 2
// (12 records) its checks from record 11 on, each as the routines give them for those records.
TEST_F(ResultsPhase, ConnectedChecksReadEachSectionsRecords) {
  ct.output_to_file = true;
  constexpr i8b n1 = 10, n2 = 12, n = n1 + n2;
  std::vector<wp> R(n), F(n);
  for (i8b i = 0; i < n; ++i)
    R[static_cast<std::size_t>(i)] = 0.3 * std::sin(1.7 * static_cast<wp>(i)) * static_cast<wp>(i + 1),
    F[static_cast<std::size_t>(i)] = 5.0 + 0.5 * static_cast<wp>(i);
  // Pairs of record count and section number, one pair per column of the table.
  std::vector<i8b> sections{n1, 1, n2, 2};
  s.args.structures().NSECT = 2;
  s.args.structures().NRSECT = odr_testing::table_of(sections, 2, 2);
  struc.assign(32, 0);
  struc[0] = n1, struc[2] = 6, struc[16] = n2;
  s.args.structures().STRUC = odr_testing::table_of(struc, 16, 2);
  s.residuals = fspan1<wp>(R);
  s.fitted = fspan1<const wp>(F.data(), 1, n);
  s.args.NDATA = n;

  error_handler eh;
  ainv_mtxs store;
  const i8b id = store.amtxs_register_to_ainv(eh, 3);
  i8b pos = 0;
  store.amtxs_pos_integer_i8b(id, pos);
  // Element access below needs a valid position, so a failed lookup ends the test here.
  ASSERT_GE(pos, 1);
  ainv_mtx &e = store.m(pos);
  e.storage_type = 6001, e.nrow = n1;
  e.LAINV.allocate(1, 4, 0);
  // Two coordinates for each record, matching the 2 passed to spatvg below.
  e.LAINV(2) = 2;
  e.AINV.allocate(1, 2 * n1);
  // Coordinates are stored in pairs, record i at 2i-1 and 2i, on a grid four wide. Record 5 gets
  // (1, 1) at elements 9 and 10, and no two records share a point.
  for (i8b i = 1; i <= n1; ++i)
    e.AINV(2 * i - 1) = static_cast<wp>(i % 4), e.AINV(2 * i) = static_cast<wp>(i / 4);
  aiwork_args &a = fit.args;
  a.AMTXS = &store;
  aiwork_state &st = fit.driver;
  st.iteration_records = std::make_shared<aiwork_iteration_records>();
  // Removes the recording stub, so that the checks in this run come from the connection and not
  // from the fixture.
  c.reschk = nullptr;
  connect_residual_checks(c, a, st);

  std::string want;
  {
    // The expected text is captured in a scope of its own, so that this capture ends before the
    // same unit is captured again for the run. It is taken first because the phase can change the
    // residuals in place, and s.residuals is set on R.
    test_support::captured_unit u(residual_file_unit);
    spatvg(1, fspan1<const wp>(e.AINV), n1, 2, fspan1<const wp>(R.data(), 1, n1), residual_file_unit, false,
           "", 0);
    for (const i8b sec : {1, 2}) {
      // r0 is an offset from zero: section 2 starts at offset 10, which is record 11, and covers
      // 12 rows.
      const i8b r0 = sec == 1 ? 0 : n1, rows = sec == 1 ? n1 : n2;
      error_handler quiet;
      reschk(quiet, sec,
             {.R = fspan1<const wp>(R.data() + r0, 1, rows),
              .S2 = {},
              .S3 = {},
              .F = fspan1<const wp>(F.data() + r0, 1, rows),
              .N = rows,
              .ncol = 1},
             true, false, 0);
    }
    want = u.text();
  }
  test_support::captured_unit u(residual_file_unit);
  run(eh);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(u.text(), want);
  // Two empty texts would also be equal, so these two checks make sure that the variogram and the
  // second section's output are really in the expected text.
  EXPECT_NE(want.find(" Spatial variogram for section   1"), std::string::npos);
  EXPECT_NE(want.find("_RvE_2"), std::string::npos);
}

} // namespace
} // namespace results_phase_test
} // namespace ondrel
