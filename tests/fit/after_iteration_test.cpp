// What follows every iteration of a fit: the log-likelihood base, the fault dispatch, the status
// texts, the user's stop requests and the parameter history.
#include "fit/after_iteration.hpp"
#include "fit/reports/parameter_history.hpp"
#include "fit/user_stop_requests.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/fit_failure_texts.hpp"

#include "../foundation/captured_unit.hpp"
#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <limits>
#include <sstream>

namespace ondrel {
namespace after_iteration_test {
namespace {

// Drives the code that runs after a fit iteration with hand-set state, then checks both the
// returned decision and the fields left behind. Messages are read back from an error_handler,
// which accumulates over calls, so a count after several calls is a running total. The option
// array built here, indexed 1 to 80, steers the iteration tests through single elements such as 5,
// 10 and 49. The stop-request tests work on marker files in a scratch directory. After a test of
// the row cycle, the history tests prime rows 2 to 6 and make the call that wraps and triggers the
// oscillation check.
farray1<i8b> aiopt() {
  farray1<i8b> a(1, 80);
  return a;
}

// --- after-iteration steps

TEST(AfterIteration, LogLBaseMovesOnlyFarAndOnlyForDirectiveFrontEnds) {
  error_handler eh;
  communication comm;
  // This switch enables the rebasing. The api object below leaves it at its default, and the same
  // LogL of -250000 then stays unshifted with a base of 0.
  comm.sa_like = true;
  farray1<i8b> a = aiopt();
  fit_iteration_state s;
  s.LOGL = -250000.0;
  s.LOGLP = -249000.0;
  EXPECT_EQ(after_iteration_steps(eh, comm, a, s), after_iteration_next::end_of_iteration);
  // Both log-likelihoods shift by the same base, so their difference of 1000 survives: -250000 +
  // 200000 = -50000 and -249000 + 200000 = -49000. LOGLMAX stays on the unshifted scale, so
  // comparing it with LOGL needs the base added back.
  EXPECT_EQ(s.logl_base, -200000.0);
  EXPECT_EQ(s.LOGL, -50000.0);
  EXPECT_EQ(s.LOGLP, -49000.0);
  EXPECT_EQ(s.LOGLMAX, -250000.0);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "LogL values are reported relative to a base of -200000.00");
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);

  // Every iteration hands in an unshifted LOGL, and the stored base is taken off again even when
  // it does not move: -260000 + 200000 = -60000. An unchanged base gives no second notice, so the
  // count stays at 1.
  s.LOGL = -260000.0; // 60000 from the base: kept
  after_iteration_steps(eh, comm, a, s);
  EXPECT_EQ(s.logl_base, -200000.0);
  EXPECT_EQ(s.LOGL, -60000.0);
  EXPECT_EQ(eh.message_count, 1);

  communication api;
  fit_iteration_state t;
  t.LOGL = -250000.0;
  after_iteration_steps(eh, api, a, t);
  EXPECT_EQ(t.logl_base, 0.0);
  EXPECT_EQ(t.LOGL, -250000.0);

  a(5) = 1; // a generalised model's sub-pass blocks the rebasing
  fit_iteration_state u;
  u.LOGL = -250000.0;
  after_iteration_steps(eh, comm, a, u);
  EXPECT_EQ(u.logl_base, 0.0);
}

// The flag is a character code: a blank when nothing was modified, otherwise 48 (the digit 0) plus
// this iteration's count, so 3 gives 51 and 12 gives 60, past the digits. The notice depends on
// the running total instead: 7 + 2 = 9 still reports, while 8 + 2 = 10 is silent.
TEST(AfterIteration, TraceFlagAndUsModificationNotices) {
  struct case_t {
    i8b before, now, flag;
    bool notice;
  };
  const case_t cases[] = {
      {0, 0, ' ', false}, {0, 3, 51, true}, {0, 12, 60, false}, {8, 2, 50, false}, {7, 2, 50, true}};
  for (const case_t &c : cases) {
    error_handler eh;
    communication comm;
    farray1<i8b> a = aiopt();
    // Element 10 carries this iteration's modification count in; NUSMOD carries the total from
    // earlier iterations and must come back as the sum of the two.
    a(10) = c.now;
    fit_iteration_state s;
    s.NUSMOD = c.before;
    s.ITER = 4;
    after_iteration_steps(eh, comm, a, s);
    EXPECT_EQ(s.FLAGCH, c.flag) << c.now;
    EXPECT_EQ(s.NUSMOD, c.before + c.now);
    EXPECT_EQ(eh.message_count, c.notice ? 1 : 0) << c.before << "+" << c.now;
    if (c.notice) {
      EXPECT_EQ(eh.msg(1).message, "US matrix updates modified " + std::to_string(c.now) +
                                       " time(s) at iteration 4 to keep them positive definite");
    }
  }
}

// Two ways out of a failed iteration. Code 2130 records an error yet still goes on to the results
// without terminating, while 1006 terminates and takes the common exit.
TEST(AfterIteration, FaultDispatch) {
  error_handler eh;
  communication comm;
  farray1<i8b> a = aiopt();
  // The pivot count is reported on its own, ahead of the fault's message, which fixes the order of
  // messages 1 and 2 below.
  a(49) = 2;
  fit_iteration_state s;
  s.FAULT = 2130;
  s.residual_ss = -1.5;
  s.LOGL = -10.0;
  EXPECT_EQ(after_iteration_steps(eh, comm, a, s), after_iteration_next::results_with_notices);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "2 negative pivot(s) in MME treated as singular");
  EXPECT_EQ(eh.msg(2).message, "residual Sum of squares is -1.50000");
  EXPECT_EQ(eh.msg(2).etype, ehs_error);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(s.LOGLMAX, -1e62); // a failed iteration does not raise the maximum

  error_handler e2;
  fit_iteration_state t;
  t.FAULT = 1006;
  EXPECT_EQ(after_iteration_steps(e2, comm, aiopt(), t), after_iteration_next::common_exit);
  EXPECT_TRUE(e2.terminate);
  EXPECT_EQ(e2.msg(1).message,
            "failed to invert a spatially indexed correlation structure, , the data may have "
            "duplicate points or the correlations may be too high");
}

// --- status texts

TEST(FitFailureTexts, EveryCodeHasOneText) {
  // The table probes both sides of the range edges: 3900 still speaks of G scores and 3901 of R
  // scores, which run up to 100000. Codes 3015 and 3123 have their own texts inside the G range.
  // The last two entries need the full 64-bit width: cut to 32 bits, 2 to the power 62 would
  // become 0 and read as a convergence failure.
  const std::pair<i8b, const char *> cases[] = {
      {-5, "Convergence Failed"},
      {0, "Convergence Failed"},
      {1, "Convergence Failed"},
      {2, "Pedigree factor has wrong size"},
      {3, "Negative Sum of Squares"},
      {7, "Failed ordering equations. Increase workspace"},
      {9, "Increase workspace or restructure the model"},
      {44, "Variance structure does not match data"},
      {95, "Insufficient submodels for !RUZEDOZ"},
      {280, "Residual Variance is Zero"},
      {315, "Ondrel failed to form XFA factors (XXF)"},
      {333, "Ondrel failed to build MME (XXG)"},
      {998, "Ondrel failed in ABSorption: Send job to the developers"},
      {999, "IEEE_NAN numeric processing error: send job to the developers"},
      {1000, "Ondrel failed in ABSorption: Send job to the developers"},
      {1005, "Correlation structure is not positive definite"},
      {1006, "Variance structure is not positive definite"},
      {2130, "No or Negative residual variation"},
      {3014, "Failed forming G scores: Increase memory?"},
      {3015, "XFA structures can only be used cross I for now"},
      {3016, "Failed forming G scores: Increase memory?"},
      {3021, "Failed forming G scores: Increase memory?"},
      {3123, "Failed forming G scores: GRM matrix size mismatch?"},
      {3124, "Failed forming G scores: Increase memory?"},
      {3900, "Failed forming G scores: Increase memory?"},
      {3901, "Failed forming R scores: Increase memory?"},
      {100000, "Failed forming R scores: Increase memory?"},
      {100001, "Out of memory absorbing"},
      {300000, "Invalid binary data"},
      {300001, "Invalid Poisson data"},
      {std::int64_t{1} << 62, "Invalid Poisson data"},
      {std::numeric_limits<i8b>::max(), "Invalid Poisson data"},
  };
  for (const auto &[code, text] : cases) {
    // Filling the buffer with x makes any character that the call fails to overwrite or blank show
    // up in the comparison.
    std::string t(errtxt_length, 'x');
    seterrtxt(code, t);
    EXPECT_EQ(t.size(), errtxt_length);
    EXPECT_EQ(std::string(rtrim_view(t)), text) << code;
  }
}

TEST(FitFailureTexts, ShorterTextLeavesNothingOfTheEarlierStatus) {
  std::string status = "Warning: iteration aborted because of singularities in AI matrix";
  status.resize(errtxt_length, ' ');
  seterrtxt(3, status);
  // The text has 23 characters, so the remainder must be blanks up to the fixed status length; a
  // tail of the longer warning would break the equality.
  EXPECT_EQ(status, std::string("Negative Sum of Squares") + std::string(errtxt_length - 23, ' '));
}

TEST(FitFailureTexts, StructureCode3020ExplainsOnTheOpenReportOnly) {
  std::string t;
  // The string starts empty, so the call has to give it its length rather than write into existing
  // characters.
  seterrtxt(3020, t); // no report open: the text alone
  EXPECT_EQ(std::string(rtrim_view(t)), "Error on 3-way structure having a reduced rank XFA term");
  // From here on the output to unit 7 is captured, so the second call with the same code also
  // writes the explanation that the first call left out.
  test_support::captured_unit report(7);
  seterrtxt(3020, t);
  EXPECT_EQ(report.text(), " A 3-way structure involving a reduced rank XFA term\n"
                           "         must have the XFA term first (or last); if an NRM/GRM term\n"
                           "         \xc3\xads also involved, it must be last (or first).\n");
}

TEST(FitFailureTexts, AdditionsAppendOnlyToAConvergedStatus) {
  std::string status = "LogL Converged";
  status.resize(errtxt_length, ' ');
  l_update_errtxt(status, "Singularity in Average Information Matrix");
  EXPECT_EQ(std::string(rtrim_view(status)), "LogL Converged; Singularity in Average Information Matrix");
  EXPECT_EQ(status.size(), errtxt_length);
  // The status is no longer the bare converged text but already carries an addition, so the second
  // call replaces the whole status instead of appending again.
  l_update_errtxt(status, "Singularity in Average Information Matrix");
  EXPECT_EQ(std::string(rtrim_view(status)), "Singularity in Average Information Matrix");
  // This status is 20 characters long: 14 for the text, 2 for the separator, and so only 4 left
  // for the addition.
  std::string small = "LogL Converged      ";
  l_update_errtxt(small, "a long addition");
  EXPECT_EQ(small, "LogL Converged; a lo"); // cut to the status's length
}

// --- user stop requests

class UserStop : public ScratchDir {
protected:
  // Markers are looked up by bare name, so the process itself must move into the scratch
  // directory. The working directory belongs to the whole process, which rules out running these
  // tests on parallel threads of one process.
  void SetUp() override {
    ScratchDir::SetUp();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Moving back comes first, so the process no longer stands in the scratch directory when the
    // base class cleans up.
    std::filesystem::current_path(old_);
    ScratchDir::TearDown();
  }
  static bool exists(const char *name) { return std::filesystem::exists(name); }
  std::filesystem::path old_;
};

TEST_F(UserStop, NothingRequested) {
  error_handler eh;
  i8b request = 0;
  check_for_user_abort(eh, request);
  EXPECT_EQ(request, not_given);
  EXPECT_EQ(eh.message_count, 0);
}

// One call acts on one marker and deletes only that one. The finish marker therefore survives the
// abort and is picked up by the next call, which requests 9 without setting terminate.
TEST_F(UserStop, AbortMarkerWinsThenFinishActsNextTime) {
  file("ABORTODR.NOW", "");
  file("FINALODR.NOW", "");
  error_handler eh;
  i8b request = 0;
  check_for_user_abort(eh, request);
  EXPECT_EQ(request, 8);
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "User sent an abort code, code = 99");
  EXPECT_FALSE(exists("ABORTODR.NOW"));
  EXPECT_TRUE(exists("FINALODR.NOW"));

  // The reset is needed between the calls: a user message still pending would decide the second
  // request by itself, and the finish marker would not be looked at. It also clears terminate and
  // makes the finish message number 1.
  eh.eht_reset(true);
  check_for_user_abort(eh, request);
  EXPECT_EQ(request, 9);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "User sent a finish code, code = -99");
  EXPECT_FALSE(exists("FINALODR.NOW"));
}

TEST_F(UserStop, PendingUserMessageDecidesWithoutTouchingFiles) {
  file("ABORTODR.NOW", "");
  error_handler eh;
  // The pending finish message outranks even an abort marker on disk: the request is 9, the marker
  // stays, and no further message is added.
  eh.eht_add({.ecode = ehc_user_finish, .iv = -1});
  i8b request = 0;
  check_for_user_abort(eh, request);
  EXPECT_EQ(request, 9);
  EXPECT_TRUE(exists("ABORTODR.NOW"));
  EXPECT_EQ(eh.message_count, 1);
}

TEST_F(UserStop, MarkerThatCannotBeOpenedCountsAsAbsent) {
  // A directory of that name exists but opens as no file (permissions would not bind the superuser).
  std::filesystem::create_directory("ABORTODR.NOW");
  error_handler eh;
  i8b request = 0;
  check_for_user_abort(eh, request);
  EXPECT_EQ(request, not_given);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_TRUE(exists("ABORTODR.NOW"));
}

// --- parameter history

struct history_fixture {
  error_handler eh;
  parameter_history h;
  k7vitr_parameters par;
  k7vitr_control ctl{.ITER = 1, .AIOPT = farray1<i8b>(1, 80)};
  // These three are references into par, so assigning to them changes the parameters passed to the
  // code under test. They need par declared before them, and a copied fixture would still refer to
  // the original's par.
  farray1<i8b> &ptype = par.PTYPE;
  farray1<i8b> &pcon = par.PCON;
  wp &stepf = par.step_factor;
  explicit history_fixture(i8b n) {
    h.allocate(eh, n);
    par.NG = n;
    ptype = farray1<i8b>(1, n);
    pcon = farray1<i8b>(1, n);
    ptype.fill(1);
  }
  // One call with full steps recorded: the iteration evaluated at `old` updated to `nw`.
  void call(farray1<wp> &old, farray1<wp> &nw, i8b iter, wp logl, i8b aiopt37 = 1000, i8b kgopt = 0) {
    // The caller's arrays are swapped into par and swapped back afterwards, so a reset written to
    // GAMMAS reaches the caller through nw. The second pair of swaps must stay, or the tests would
    // read stale values.
    ctl.ITER = iter;
    ctl.AIOPT(37) = aiopt37;
    par.GAMMA0.swap(old);
    par.GAMMAS.swap(nw);
    keepgm_save_and_adjust(eh, h, par, ctl, logl, true, kgopt);
    par.GAMMA0.swap(old);
    par.GAMMAS.swap(nw);
  }
};

farray1<wp> values(std::initializer_list<wp> v) {
  farray1<wp> a(1, static_cast<i8b>(v.size()));
  i8b i = 1;
  for (wp x : v)
    a(i++) = x;
  return a;
}

TEST(ParameterHistory, RowsCycleAndTheWrapRunsTheCheck) {
  history_fixture f(1);
  farray1<wp> old = values({5.0}), nw = values({5.0});
  // Row 1 is used once; after row 6 the cycle returns to row 2. KGFULL turns from 0 to 6 on call
  // 7, the first wrap. The parameter stays at 5.0 throughout, so the checks find nothing to
  // report.
  const i8b rows[] = {1, 2, 3, 4, 5, 6, 2, 3, 4, 5, 6, 2};
  for (i8b k = 0; k < 12; ++k) {
    f.call(old, nw, k + 1, -10.0 + static_cast<wp>(k));
    EXPECT_EQ(f.h.KGSLOT, rows[k]) << "call " << k + 1;
    EXPECT_EQ(f.h.KGSTAT(rows[k], 1), k + 1);
    EXPECT_EQ(f.h.KGSIX, rows[k] == 6);
    EXPECT_EQ(f.h.KGFULL, k >= 6 ? 6 : 0);
  }
  EXPECT_EQ(f.eh.message_count, 0);
}

// Fills rows 2..6 with a parameter's values, full steps, and the log-likelihoods of rows 5 and 6.
void prime(history_fixture &f, std::initializer_list<wp> rows, wp logl5, wp logl6, i8b col = 1) {
  i8b r = 2;
  for (wp v : rows) {
    f.h.KGHIST(r, col) = v;
    f.h.KGSTAT(r, 4) = 1000;
    ++r;
  }
  f.h.KGLOGL(5) = logl5;
  f.h.KGLOGL(6) = logl6;
  f.h.KGSLOT = 6;
  f.h.KGHIST(1, col) = 0.1;
}

// The check reads rows 3 to 6, then OLD, then NEW: here 2, 1, 2, 1, 2, 1. A reset also needs the
// log-likelihood to turn, as in -10, -9, -9.5, whereas -10, -9, -8 keeps rising. The new value
// becomes (2 + 1) / 2 = 1.5 and the step factor 0.4.
TEST(ParameterHistory, ZigzagIsResetToTheMidpointAndDamped) {
  struct case_t {
    const char *why;
    wp logl;
    i8b aiopt37_row5;
    bool reset;
  };
  const case_t cases[] = {{"turning point", -9.5, 1000, true},
                          {"no turning point", -8.0, 1000, false},
                          {"part step in row 5", -9.5, 999, false}};
  for (const case_t &c : cases) {
    history_fixture f(1);
    prime(f, {1.0, 2.0, 1.0, 2.0, 1.0}, -10.0, -9.0);
    // This must follow prime, which writes 1000, a full step, into the same element. A value of
    // 999 is enough to block the reset.
    f.h.KGSTAT(5, 4) = c.aiopt37_row5;
    farray1<wp> old = values({2.0}), nw = values({1.0});
    f.call(old, nw, 9, c.logl);
    EXPECT_EQ(nw(1), c.reset ? 1.5 : 1.0) << c.why;
    EXPECT_EQ(f.stepf, c.reset ? 0.4 : 1.0) << c.why;
    EXPECT_EQ(f.h.KGHIST(2, 1), 2.0) << c.why; // the value before the reset
    if (c.reset) {
      ASSERT_EQ(f.eh.message_count, 2);
      EXPECT_EQ(f.eh.msg(1).message, "oscillating parameter reset at iteration 9");
      EXPECT_EQ(f.eh.msg(1).etype, ehs_note);
      EXPECT_EQ(f.eh.msg(2).message, "given 0.200000E+01, resetting 0.100000E+01 to 0.150000E+01");
      EXPECT_EQ(f.eh.msg(2).etype, ehs_continuation);
    } else {
      EXPECT_EQ(f.eh.message_count, 0) << c.why;
    }
  }
}

TEST(ParameterHistory, TwoOscillatingParametersOneNoteOneDamping) {
  history_fixture f(2);
  prime(f, {1.0, 2.0, 1.0, 2.0, 1.0}, -10.0, -9.0, 1);
  prime(f, {3.0, 1.0, 3.0, 1.0, 3.0}, -10.0, -9.0, 2);
  // The two parameters swing in opposite directions, and each goes to its own midpoint: (2 + 1) /
  // 2 = 1.5 and (1 + 3) / 2 = 2. One note and two continuation lines make three messages, and the
  // factor is 0.4 once, not 0.4 for each parameter multiplied together.
  farray1<wp> old = values({2.0, 1.0}), nw = values({1.0, 3.0});
  f.call(old, nw, 9, -9.5);
  EXPECT_EQ(nw(1), 1.5);
  EXPECT_EQ(nw(2), 2.0);
  EXPECT_EQ(f.eh.message_count, 3);
  EXPECT_EQ(f.stepf, 0.4);
}

TEST(ParameterHistory, ZeroOldValues) {
  // OLD 0 and NEW not 0: an infinite ratio makes a candidate; OLD = NEW = 0 gives none.
  history_fixture f(2);
  prime(f, {1.0, -1.0, 1.0, -1.0, 1.0}, -10.0, -9.0, 1);
  prime(f, {1.0, -1.0, 1.0, -1.0, 1.0}, -10.0, -9.0, 2);
  // The first column reads -1, 1, -1, 1, 0, 0.5, still alternating, so it moves to (0 + 0.5) / 2 =
  // 0.25. The second does not change in its last step and keeps its 0.
  farray1<wp> old = values({0.0, 0.0}), nw = values({0.5, 0.0});
  f.call(old, nw, 9, -9.5);
  EXPECT_EQ(nw(1), 0.25);
  EXPECT_EQ(nw(2), 0.0);
}

TEST(ParameterHistory, CorrelationsRepeatingWithPeriodTwo) {
  for (i8b kgopt : {0, 1}) {
    history_fixture f(1);
    f.ptype(1) = 3;
    prime(f, {0.5, 0.6, 0.5, 0.6, 0.5}, -10.0, -9.0);
    farray1<wp> old = values({0.6}), nw = values({0.5});
    f.call(old, nw, 9, -9.5, 1000, kgopt);
    // With the switch the lag-two test applies (and finds the repetition); without it the zigzag
    // rule does (0.6 > 0.5 < 0.6 > 0.5 < 0.6 > 0.5 zigzags too).
    EXPECT_EQ(nw(1), 0.55) << kgopt;
  }
  history_fixture f(1);
  f.ptype(1) = 3;
  // Row 2 is overwritten by OLD, so the values compared are 0.6, 0.5, 0.6, 0.7, 0.6, 0.5. The 0.7
  // in row 6 against 0.5 in row 4 breaks the repetition, and NEW keeps 0.5 instead of moving to
  // 0.55.
  prime(f, {0.5, 0.6, 0.5, 0.6, 0.7}, -10.0, -9.0); // rows 4 and 6 differ: no period two
  farray1<wp> old = values({0.6}), nw = values({0.5});
  f.call(old, nw, 9, -9.5, 1000, 1);
  EXPECT_EQ(nw(1), 0.5);
}

} // namespace
} // namespace after_iteration_test
} // namespace ondrel
