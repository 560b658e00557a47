// One fit driven end to end by a scripted iteration: the set-up rules, the messages, the passes,
// the convergence tests and the ways out.
#include "fit/aiwork.hpp"
#include "fit/fit_setup_rules.hpp"
#include "fit/reports/iteration_trace.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "output/output_table_store_type.hpp"

#include "../foundation/captured_unit.hpp"
#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace aiwork_test {
namespace {

// What the scripted iteration returns on each call (the last entry repeats).
struct step {
  // Rising values of 10 or so per entry keep a script unconverged; a script with one entry repeats
  // this LogL unchanged on later calls, so the LogL alone then gives no movement.
  wp LOGL = -100.0;
  // Large enough to hold off the convergence tests even when the LogL stands still: the cases
  // below converge with 1, 2 or 5 here, and a value of 20 or more also leaves the step factor
  // alone.
  i8b aiopt23 = 50;
  i8b aiopt25 = 0;
  i8b aiopt36 = 0;
  // Counted in thousandths of a full step, so 500 is the half step that convergence test B still
  // accepts and 499 just misses it.
  i8b aiopt37 = 1000;
  // Goes into PRINTLEVEL. A script sets it to 1 to make the fit converge at that very iteration,
  // which keeps tests of the set-up short.
  i8b nai = 3;
  i8b nsing = 0;
  i8b nedf = 10;
  wp rstat11 = 0.0;
  wp aic = 0.0;
  bool grow_store = false;
  bool user_finish = false;
};

// What the iteration saw on each call.
struct seen {
  // A snapshot by value of what the driver had set before the iteration ran; later changes to the
  // arguments do not reach it, so calls can be compared with each other after the fit.
  i8b ITER;
  bool FINAL;
  int threads;
  i8b aiopt3, aiopt42, aiopt52;
  wp STEPF;
};

// Carries both directions of the exchange: the test fills in steps and each, the scripted callees
// fill in calls, results_calls and with_notices. The number of entries in calls is the number of
// iterations the driver ran.
struct script {
  std::vector<step> steps;
  std::vector<seen> calls;
  int results_calls = 0;
  bool with_notices = false;
  std::function<void(aiwork_args &)> each; // run at the end of every call of the iteration
};
// The callees have no parameter through which a test could hand them its script, so they reach it
// here. It must point at a live script before aiwork is called, and the fixtures clear it in
// TearDown.
script *current = nullptr;

// Stands in for the numerical iteration: it first records what it was given, then writes the
// scripted outcome into the places the driver reads back, and last raises the scripted events.
void scripted_iteration(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  script &sc = *current;
  // Recorded before anything is overwritten below, so the entry shows the driver's settings and
  // not the script's.
  sc.calls.push_back({a.ctl.ITER, a.FINAL, omp_get_max_threads(), a.ctl.AIOPT(3), a.ctl.AIOPT(42),
                      a.ctl.AIOPT(52), a.par.step_factor});
  // The push above makes the size the number of this call, counted from 1. With 2 steps, call 5
  // reads entry min(5, 2) - 1 = 1, the last one. The list must not be empty, or the subtraction
  // wraps around.
  const step &p = sc.steps[std::min(sc.calls.size(), sc.steps.size()) - 1];
  a.LOGL = p.LOGL;
  a.ctl.AIOPT(23) = p.aiopt23;
  a.ctl.AIOPT(25) = p.aiopt25;
  a.ctl.AIOPT(36) = p.aiopt36;
  a.ctl.AIOPT(37) = p.aiopt37;
  a.PRINTLEVEL = p.nai;
  a.NEDF = p.nedf;
  s.NSING = p.nsing;
  s.RSTAT(11) = p.rstat11;
  s.AIC = p.aic;
  // Takes one more store entry in mid-fit, which the driver is expected to notice when it starts
  // the following pass.
  if (p.grow_store)
    a.AMTXS->amtxs_get_free_pos(eh);
  // The user's request to finish arrives as a message code on the handler, not as a return value,
  // so the driver has to pick it up there after the call.
  if (p.user_finish)
    eh.eht_add({.ecode = ehc_user_finish});
  // Comes last so that a hook can see, and overwrite, what the step has just set.
  if (sc.each)
    sc.each(a);
}

// Writes no results; it counts its calls and keeps the flag, which tells the tests by which way
// out the driver reached the results, or that it did not.
void recorded_results(error_handler &, aiwork_args &, aiwork_state &, bool with_notices) {
  ++current->results_calls;
  current->with_notices = with_notices;
}

// Fails with an allocation error whenever it is called, so a test that sets NPRED can check that
// the driver turns the failure into a message and carries on.
void prediction_out_of_memory(error_handler &eh, aiwork_args &, aiwork_state &) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = 123});
}

// Filled by position: the iteration, the results, then the prediction. All tests that run a whole
// fit share this one set and differ through the script alone.
const aiwork_callees scripted{scripted_iteration, recorded_results, prediction_out_of_memory};

// Joins the messages of one type in the order they were added, with a bar after each, so two
// messages give "a|b|". Comparing the whole string therefore also proves that there are no others
// of that type.
std::string text_of(const error_handler &eh, i8b etype) {
  std::string all;
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (eh.msg(i).etype == etype)
      all += std::string(rtrim_view(eh.msg(i).message)) + "|";
  return all;
}

// Compares whole messages with trailing blanks removed, whatever their type. A text that is only
// part of a message does not count; such cases search the result of text_of instead.
bool holds(const error_handler &eh, std::string_view text) {
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (rtrim_view(eh.msg(i).message) == text)
      return true;
  return false;
}

// One residual section whose scale is parameter `scale`.
void one_section(aiwork_args &a, i8b scale) {
  a.structures().NDIM = 1;
  a.structures().NSECT = 1;
  // The bounds are 1..3 for the rows and 1..1 for the single section; the scale's parameter number
  // sits in row 2.
  a.structures().NRSECT.allocate(1, 3, 1, 1);
  a.structures().NRSECT(2, 1) = scale;
}

// A one-way model: the mean (fixed) and a random term of 3 levels; parameters: the term's ratio and
// the residual variance.
class Fit : public ::testing::Test {
protected:
  // Builds a complete small model, so a test changes just the settings it is about before it calls
  // run. The arguments hold pointers to the fixture's members, which live as long as the test.
  void SetUp() override {
    current = &sc;
    // Plays the host's thread count. TearDown expects this same number, so a fit that lowers it
    // for its own use has to put it back on each way out.
    omp_set_num_threads(8);
    a.comm = &comm;
    a.cdt = &options;
    a.otst = &otst;
    a.AMTXS = &store;
    a.NDATA = 12;
    a.own_model.NFACTP = 2;
    // A link of 0 marks a fixed term, another value a random one.
    a.structures().term_links = ints({0, 1});
    a.layout().term_sizes = ints({1, 3});
    a.own_model.NEWORD = ints({1, 2});
    a.term_flags = ints({0, 0});
    a.own_model.NFACT = 2;
    a.own_model.FACTOR.allocate(1, 2);
    a.own_model.FACTOR(1) = "mu";
    a.own_model.FACTOR(2) = "A";
    a.par.NG = 2;
    a.par.GAMMAS.allocate(1, 2);
    a.par.GAMMAS(1) = 0.5;
    a.par.GAMMAS(2) = 1.0;
    a.par.PTYPE = ints({1, 1});
    a.par.PCON = ints({0, 0});
    // One response row, one equation for the mean and three for the levels of A: 1 + 1 + 3 = 5.
    // The dense part below holds the response row and the mean, hence 2.
    a.layout().NEQ = 5;
    a.layout().NEQD = 2;
    one_section(a, 2);
    a.NGFIRST = 1;
    a.MAXIT = 10;
    a.ctl.AIOPT(51) = 1;
    // Zero asks for no particular number of threads, so the fit uses the 8 set above.
    a.ctl.AIOPT(57) = 0;
  }
  void TearDown() override {
    EXPECT_EQ(omp_get_max_threads(), 8) << "the host's thread count must survive the fit";
    // The handler's call stack must be back to empty even when a fit ended in an error, so an
    // early return that skips its pop shows up here. After fresh only the last fit is covered.
    EXPECT_EQ(eh.stack.depth, 0);
    current = nullptr;
  }
  // The arrays count from 1, so the values are stored from index 1 on: ints({0, 1}) gives r(1) = 0
  // and r(2) = 1.
  static farray1<i8b> ints(std::initializer_list<i8b> v) {
    farray1<i8b> r(1, static_cast<i8b>(v.size()));
    i8b i = 1;
    for (i8b x : v)
      r(i++) = x;
    return r;
  }
  // Settings must be in place before this call, and the outcome is read afterwards from the
  // arguments, the handler and the script. It does not clear earlier calls, so a second fit in one
  // test needs fresh first.
  void run(std::vector<step> steps) {
    sc.steps = std::move(steps);
    aiwork(eh, a, scripted);
  }
  // ERRTXT has a fixed length of 120 and is padded with blanks, which are removed here so that the
  // tests can compare the bare text.
  std::string errtxt() const { return std::string(rtrim_view(a.outcome().ERRTXT)); }
  // Two leading fixed terms and a random one, so that the denominator df survive rule 2.
  void three_terms() {
    // Everything that is sized by the number of terms or parameters has to change together here: a
    // vector left at its old length would be read past its end.
    a.own_model.NFACTP = 3;
    a.structures().term_links = ints({0, 0, 1});
    a.layout().term_sizes = ints({1, 1, 3});
    a.own_model.NEWORD = ints({1, 2, 3});
    a.term_flags = ints({0, 0, 0});
    a.own_model.NFACT = 3;
    a.own_model.FACTOR.allocate(1, 3);
    // The response row, two fixed terms of one equation each and the three levels of the random
    // term: 1 + 1 + 1 + 3 = 6.
    a.layout().NEQ = 6;
    a.NGFIRST = 3;
    a.par.NG = 3;
    a.par.GAMMAS = farray1<wp>(1, 3);
    a.par.GAMMAS.fill(1.0);
    a.par.PTYPE = ints({1, 1, 1});
    a.par.PCON = ints({0, 0, 0});
    a.structures().NRSECT(2, 1) = 3;
    a.layout().NEQD = 3; // the response row and the two fixed terms
  }
  // Another fit with the same model.
  void fresh(i8b maxit = 10) {
    // Assigned in place, so the pointer in current stays valid. The model, the options, the AIOPT
    // values and the store are not reset; a test that changes those between fits has to set them
    // again itself.
    sc = script{};
    eh = error_handler{};
    otst = output_table_store{};
    a.ctl.ITER = 0;
    // A fit leaves this true after its last pass, and a fit that starts with it true runs a single
    // pass, so without the reset the next case would end at once.
    a.FINAL = false;
    a.par.step_factor = 1.0;
    // Fits shorten or keep this limit in place, for instance to 1 or 3, so the next one needs it
    // restored.
    a.MAXIT = maxit;
  }

  script sc;
  error_handler eh;
  communication comm;
  output_table_store otst;
  ainv_mtxs store;
  core_data options = default_fit_options(); // the job's options the fit reads
  aiwork_args a;
};

// --- set-up

TEST_F(Fit, NoIterationsAllowedIsNotProcessed) {
  // With no passes allowed the driver has to leave before the iteration and before the results,
  // yet this is a refusal with a status and a message, not an error that terminates.
  a.MAXIT = 0;
  run({{}});
  EXPECT_EQ(a.outcome().fit_status, 2);
  EXPECT_TRUE(holds(eh, "model not processed because maximum number of iterations was set to 0"));
  EXPECT_TRUE(sc.calls.empty());
  EXPECT_EQ(sc.results_calls, 0);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(Fit, FinalOnEntryRunsOneFinalPass) {
  a.FINAL = true;
  // An odd value on purpose: the single final pass must be run with a full step, so the iteration
  // has to see 1.0 and not 0.3.
  a.par.step_factor = 0.3;
  a.aiopt39_option = 4;
  run({{}});
  ASSERT_EQ(sc.calls.size(), 1u);
  EXPECT_TRUE(sc.calls[0].FINAL);
  EXPECT_EQ(sc.calls[0].aiopt52, 1);
  EXPECT_EQ(sc.calls[0].STEPF, 1.0);
  EXPECT_EQ(a.MAXIT, 1);
  EXPECT_EQ(a.ctl.AIOPT(39), 0);
  EXPECT_EQ(errtxt(), " Warning: Only one iteration performed");
  EXPECT_EQ(a.outcome().ERRTXT.size(), 120u);
  EXPECT_EQ(sc.results_calls, 1);
  EXPECT_FALSE(sc.with_notices);
  // SOLS starts as negative zero.
  ASSERT_TRUE(a.SOLS.allocated());
  // Negative zero compares equal to 0.0, so the equality alone would accept a plain zero. The sign
  // bit tells the two apart.
  EXPECT_TRUE(std::signbit(a.SOLS(1, 1)) && a.SOLS(1, 1) == 0.0);
}

// Asking for 0 or for more threads than the host has, such as 9 of 8, gives all 8; a request
// within range, such as 3, is taken as it is.
struct thread_case {
  i8b asked;
  i8b used;
  const char *note;
};

TEST_F(Fit, ThreadCountForTheFitOnlyWithItsNote) {
  for (const thread_case &c : {thread_case{0, 8, "this job uses all of the 8 processor threads"},
                               thread_case{9, 8, "this job uses all of the 8 processor threads"},
                               thread_case{3, 3, "this job uses 3 of the 8 processor threads"}}) {
    SCOPED_TRACE(c.asked);
    // One pass is enough, since the thread count is settled before the iteration and recorded by
    // its first call.
    fresh(1);
    a.ctl.AIOPT(57) = c.asked;
    run({{}});
    ASSERT_EQ(sc.calls.size(), 1u);
    EXPECT_EQ(sc.calls[0].threads, c.used);
    EXPECT_EQ(a.ctl.AIOPT(57), c.used);
    EXPECT_EQ(text_of(eh, ehs_note), std::string(c.note) + "|");
    // Checked in each round, because the next fit would start from a wrong count and TearDown sees
    // only what the last one left.
    EXPECT_EQ(omp_get_max_threads(), 8);
  }
}

TEST_F(Fit, RunOptionsSettledAtSetUp) {
  a.ctl.AIOPT(38) = 10;
  a.MAXIT = 10;
  a.KADJ = 1;
  options.score = 4;
  // Converging in the first iteration leaves the settings as set-up made them. They are changed in
  // place, so the values asked for above are gone afterwards.
  run({{.nai = 1}});
  EXPECT_EQ(a.ctl.AIOPT(38), 7);
  EXPECT_EQ(a.KADJ, 0) << "KADJ needs !TESTMODE";
  EXPECT_EQ(a.ctl.AIOPT(39), 1);
  EXPECT_EQ(a.ctl.AIOPT(6), 1);
  EXPECT_EQ(a.ctl.AIOPT(62), 4);
  EXPECT_EQ(a.ctl.AIOPT(55), 0);
}

TEST_F(Fit, TestModeKadjWithNumericalDerivativesAsksOneMoreIteration) {
  options.testmode = 1;
  // With the default model's single fixed term the denominator df would be switched off, and
  // neither DDFMETH nor KADJ would get as far as the iteration.
  three_terms();
  a.DDFMETH = 1;
  a.KADJ = 1;
  run({{.nai = 1}});
  EXPECT_TRUE(holds(eh, "!TESTMODE has been selected, results from the following qualifiers have not been "
                        "thoroughly validated:"));
  EXPECT_EQ(a.KADJ, 2);
  // Converged at iteration 1; AIOPT(3) < 0 asks for the FINAL iteration 2, where it turns positive.
  ASSERT_EQ(sc.calls.size(), 2u);
  EXPECT_EQ(sc.calls[0].aiopt3, -1);
  EXPECT_TRUE(sc.calls[1].FINAL);
  EXPECT_EQ(sc.calls[1].aiopt3, 1);
}

TEST_F(Fit, PredictionOutOfMemoryDropsThePredictionsAndGoesOn) {
  a.NPRED = 2;
  a.NAODEV = 1;
  // The failed prediction costs the fit nothing but the prediction: NPRED drops to 0, nothing
  // terminates and the results are still written once.
  run({{.nai = 1}});
  EXPECT_TRUE(holds(eh, "analysis of Deviance is omitted because predict is active"));
  EXPECT_EQ(a.NAODEV, 0);
  EXPECT_TRUE(holds(eh, "Unable to allocate sufficient memory to perform the requested prediction"));
  EXPECT_EQ(a.NPRED, 0);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(sc.results_calls, 1);
}

TEST_F(Fit, ImputationNeedsTwoSubmodels) {
  options.impute = 1;
  // One short of the two that are needed, so the fit stops during set-up and the iteration is not
  // reached.
  a.NSUBMD = 1;
  run({{}});
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(holds(eh, "the model must have at least 2 submodels to use RUZEDOZ"));
  EXPECT_TRUE(sc.calls.empty());
}

// Rounds whose draws have no random stream to come from are refused before any iteration, never fitted
// plainly.
TEST_F(Fit, ImputationRoundsWithoutAStreamAreRefusedBeforeAnyIteration) {
  options.impute = 2;
  // Enough to pass the rule on the number of submodels, so the refusal must come from the absent
  // random streams.
  a.NSUBMD = 2;
  run({{}});
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_etype, ehs_internal);
  EXPECT_TRUE(holds(eh,
                    "imputation cycles need the job's random streams, two solution columns and the design "
                    "values"));
  EXPECT_TRUE(sc.calls.empty());
  EXPECT_EQ(sc.results_calls, 0);
}

TEST_F(Fit, StoreGrowingBetweenPassesIsAnInternalError) {
  // The entry is taken during pass 2 and the sizes are compared at the start of pass 3, so the
  // message names iteration 3 while only two calls were made. The rising LogL keeps the fit from
  // converging before that.
  run({{.LOGL = -100.0}, {.LOGL = -90.0, .grow_store = true}, {.LOGL = -80.0}});
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_etype, ehs_internal);
  EXPECT_TRUE(holds(eh, "looks like the size of AMTXS is growing per iteration - it shouldnt: iteration = 3, "
                        "old_mused = 0, mused = 1"));
  EXPECT_EQ(sc.calls.size(), 2u);
  EXPECT_EQ(sc.results_calls, 0);
}

TEST_F(Fit, LogLNotANumberAbortsToResultsWithoutNotices) {
  // A NaN compares false with everything, so the driver has to test for it explicitly; otherwise
  // the convergence comparisons would let the fit run on. Here it stops, but still goes through
  // the results.
  run({{.LOGL = std::numeric_limits<wp>::quiet_NaN()}});
  EXPECT_EQ(a.IFAIL, 3);
  EXPECT_EQ(text_of(eh, ehs_error), "convergence has failed, this may be because you have specified  an "
                                    "inappropriate model for your data structure|");
  EXPECT_TRUE(holds(eh, "or because the data does not fit the model well, if you cannot resolve the problem, "
                        "please report it to the developers  for investigation"));
  EXPECT_EQ(errtxt(), "Job aborted");
  EXPECT_EQ(sc.results_calls, 1);
  EXPECT_FALSE(sc.with_notices);
}

TEST_F(Fit, UnconvergedFitRunsToTheLimit) {
  a.MAXIT = 4;
  // Each pass gains 10, far from converged. The last pass allowed is run as the FINAL one, so the
  // limit of 4 gives three ordinary calls and one final call, not five.
  run({{.LOGL = -100.0}, {.LOGL = -90.0}, {.LOGL = -80.0}, {.LOGL = -70.0}});
  ASSERT_EQ(sc.calls.size(), 4u);
  EXPECT_FALSE(sc.calls[2].FINAL);
  EXPECT_TRUE(sc.calls[3].FINAL);
  EXPECT_EQ(errtxt(), " Warning: LogL not converged");
  EXPECT_EQ(a.outcome().fit_status, 0);
  EXPECT_EQ(sc.results_calls, 1);
}

// --- convergence

struct convergence_case {
  const char *name;
  std::vector<step> steps;
  // Counts every call, the last one included. A case that does not converge shows the limit of 10
  // that fresh sets.
  std::size_t iterations; // calls of the iteration
  bool converged;
};

TEST_F(Fit, ConvergenceTests) {
  // Two of these in a row give a LogL change of 0, yet the default parameter change of 50 keeps
  // the fit going, so a case can reach iteration 3 with a known LogL before it.
  const step far{.LOGL = -110.0};
  const std::vector<convergence_case> cases = {
      {"NAI 1 normal identity", {{.nai = 1}}, 1, true},
      {"d 0.004 halves 5 to 2", {far, far, {.LOGL = -109.996, .aiopt23 = 5}}, 3, true},
      {"d 0.005 in iteration 3", {far, far, {.LOGL = -109.995, .aiopt23 = 2}}, 3, true},
      {"d 0.005 in iteration 2", {far, {.LOGL = -109.995, .aiopt23 = 2}, {.LOGL = -100.0}}, 10, false},
      {"test B half step",
       {far,
        {.LOGL = -100.0, .aiopt23 = 1, .aiopt37 = 500},
        {.LOGL = -99.9995, .aiopt23 = 1, .aiopt37 = 500}},
       3,
       true},
      {"test B step 499",
       {far,
        {.LOGL = -100.0, .aiopt23 = 1, .aiopt37 = 499},
        {.LOGL = -99.9995, .aiopt23 = 1, .aiopt37 = 499},
        {.LOGL = -90.0}},
       10,
       false},
  };
  // The cases come in pairs around a limit. A LogL change of 0.005 converges in iteration 3 but
  // not in iteration 2, and a change of 0.0005 with a parameter change of 1 converges at step 500
  // but not at 499.
  for (const convergence_case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run(c.steps);
    EXPECT_EQ(sc.calls.size(), c.iterations);
    EXPECT_EQ(errtxt(), c.converged ? "LogL Converged" : " Warning: LogL not converged");
    EXPECT_EQ(sc.results_calls, 1);
  }
}

TEST_F(Fit, HalvedChangeIsKept) {
  // The LogL moves by 0.004, so the parameter change of 5 is halved in whole numbers, 5 / 2 = 2,
  // before it is tested. The halved value is written back and not just used in the comparison.
  run({{.LOGL = -110.0}, {.LOGL = -110.0}, {.LOGL = -109.996, .aiopt23 = 5}});
  EXPECT_EQ(a.ctl.AIOPT(23), 2);
}

TEST_F(Fit, StepFactorResetBelowTwentyPerCent) {
  // The boundary itself belongs to the side that keeps the factor: 19 brings it back to 1.0, while
  // 20 leaves 0.5.
  for (const auto &[change, stepf] : {std::pair<i8b, wp>{19, 1.0}, std::pair<i8b, wp>{20, 0.5}}) {
    SCOPED_TRACE(change);
    fresh(3);
    // Must follow fresh, which puts the factor back to 1.0.
    a.par.step_factor = 0.5;
    run({{.LOGL = -100.0, .aiopt23 = change}, {.LOGL = -90.0, .aiopt23 = change}});
    ASSERT_GE(sc.calls.size(), 2u);
    // The second call is the first that can show the effect, because the change in the parameters
    // is known only after the first.
    EXPECT_EQ(sc.calls[1].STEPF, stepf);
  }
}

TEST_F(Fit, RepeatedDecreasesEndTheFit) {
  struct decrease_case {
    i8b at;
    wp count;
    bool fails;
  };
  // The count of decreases that is tolerated grows with the iteration number: in iteration 5 a
  // count of 7.0 passes and 7.5 fails, in iteration 20 a count of 10.0 still passes and 10.5
  // fails.
  for (const decrease_case &c : {decrease_case{5, 7.5, true}, decrease_case{5, 7.0, false},
                                 decrease_case{20, 10.0, false}, decrease_case{20, 10.5, true}}) {
    SCOPED_TRACE(c.at);
    fresh(30);
    std::vector<step> steps;
    for (i8b i = 1; i <= c.at; ++i)
      steps.push_back({.LOGL = -200.0 + 10.0 * static_cast<wp>(i), .rstat11 = i == c.at ? c.count : 0.0});
    // Only a fit that survives iteration `at` gets to this entry, so the number of calls tells the
    // two outcomes apart.
    steps.push_back({.LOGL = -1000.0});
    run(steps);
    if (c.fails) {
      EXPECT_EQ(sc.calls.size(), static_cast<std::size_t>(c.at));
      EXPECT_EQ(errtxt(), "Convergence failure");
      EXPECT_TRUE(holds(eh, "AI updates repeatedly lowered the LogL"));
    } else {
      EXPECT_GT(sc.calls.size(), static_cast<std::size_t>(c.at));
    }
  }
}

TEST_F(Fit, ExtraIterationsAfterConvergence) {
  options.extra = 2;
  // Converged in iteration 1, and two more are asked for: 1 + 2 = 3 calls. The FINAL mark moves to
  // the last of them, and the text still reports convergence.
  run({{.nai = 1}});
  ASSERT_EQ(sc.calls.size(), 3u);
  EXPECT_FALSE(sc.calls[1].FINAL);
  EXPECT_TRUE(sc.calls[2].FINAL);
  EXPECT_EQ(errtxt(), "LogL Converged");
}

TEST_F(Fit, FinalIterationForAlgebraicDenominatorDf) {
  three_terms();
  a.layout().NEQD = 3;
  // Converges in iteration 2, but the algebraic df need one more pass with AIOPT(42) switched on,
  // so a third follows as the FINAL one and the limit is cut from 10 to 3.
  run({{.LOGL = -110.0}, {.nai = 1}});
  EXPECT_EQ(a.DDFMETH, 6);
  ASSERT_EQ(sc.calls.size(), 3u);
  EXPECT_EQ(sc.calls[1].aiopt42, 0);
  EXPECT_TRUE(sc.calls[2].FINAL);
  EXPECT_EQ(sc.calls[2].aiopt42, 1);
  EXPECT_EQ(a.MAXIT, 3);
}

TEST_F(Fit, UserFinishRunsOneLastIteration) {
  // A request in iteration n allows one more pass, so the limit becomes n + 1: 2 gives 3, and 9
  // gives 10, which is also the limit the fit started with.
  for (const auto &[at, maxit] : {std::pair<std::size_t, i8b>{2, 3}, std::pair<std::size_t, i8b>{9, 10}}) {
    SCOPED_TRACE(at);
    fresh();
    std::vector<step> steps;
    for (std::size_t i = 1; i <= 10; ++i)
      steps.push_back({.LOGL = -200.0 + 10.0 * static_cast<wp>(i), .user_finish = i == at});
    run(steps);
    EXPECT_EQ(a.MAXIT, maxit);
    EXPECT_EQ(sc.calls.size(), static_cast<std::size_t>(maxit));
    EXPECT_EQ(errtxt(), "JOB INTERUPTED by USER");
    EXPECT_EQ(sc.results_calls, 1);
  }
}

TEST_F(Fit, FirstAiSingularityReportEndsWithNotices) {
  // The second entry is there to be missed: the singularities end the fit in the first pass,
  // though the LogL would have gone on rising.
  run({{.LOGL = -100.0, .aiopt36 = 2}, {.LOGL = -90.0, .aiopt36 = 2}});
  ASSERT_EQ(sc.calls.size(), 1u);
  EXPECT_EQ(text_of(eh, ehs_notice),
            "2 singularities appeared in Average Information matrix, this could be a "
            "problem of scale or a problem with the model|");
  EXPECT_EQ(errtxt(), "Warning: iteration aborted because of singularities in AI matrix");
  EXPECT_TRUE(sc.with_notices);
}

TEST_F(Fit, DesignSingularityNotes) {
  a.MAXIT = 3;
  run({{.LOGL = -100.0, .nsing = 2},
       {.LOGL = -90.0, .nsing = 3, .nedf = 10},
       {.LOGL = -80.0, .nsing = 4, .nedf = 9}});
  EXPECT_TRUE(holds(eh, "2 singularities detected in design matrix"));
  // Iteration 2 found one more with unchanged df: no warning; iteration 3 one more with new df.
  const std::string warnings = "|" + text_of(eh, ehs_warning);
  EXPECT_NE(warnings.find("|1 more singularities detected in design|"), std::string::npos) << warnings;
  // The first and the last position agree only if the text occurs once, which shows that iteration
  // 2 gave no such warning.
  EXPECT_EQ(warnings.find("more singularities"), warnings.rfind("more singularities"));
  EXPECT_TRUE(holds(eh, "reset tolerance to 1 1 if the new DF are correct, otherwise try -1 -1"));

  fresh(1);
  a.ctl.AIOPT(40) = 2;
  a.ctl.AIOPT(41) = 3;
  // With both tolerances set beforehand, the same finding is reported in a different message that
  // quotes them.
  run({{.LOGL = -100.0, .nsing = 2}});
  EXPECT_TRUE(holds(eh, "2singularties detected (tolerance: 2 3)"));
}

TEST_F(Fit, DevianceScalarsOnlyWithADeviance) {
  a.MAXIT = 1;
  run({{.LOGL = -100.0}});
  // The store answers 0 for a name it does not hold, so 0 here means that the scalar was not
  // written.
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_GLMDEV"), 0);

  fresh(1);
  // The value in aic is what makes the difference from the first fit; there it stayed at its
  // default of 0.
  run({{.LOGL = -100.0, .nedf = 10, .aic = -50.0}});
  ASSERT_NE(otst.otst_find_scalar("SCALAR_GLMDEV"), 0);
  ASSERT_NE(otst.otst_find_scalar("SCALAR_GLMDDF"), 0);
  EXPECT_NE(otst.otst_find_scalar("SCALAR_GLMDF"), 0);
}

TEST_F(Fit, BlupRunEndsAfterOneIterationWithNotices) {
  options.blup = 1;
  // Far from converged and with passes left, so the single call is due to the BLUP option. The
  // trace table is still written for that one iteration.
  run({{.LOGL = -100.0}});
  EXPECT_EQ(sc.calls.size(), 1u);
  EXPECT_EQ(errtxt(), "BLUP run done");
  EXPECT_TRUE(sc.with_notices);
  EXPECT_NE(otst.otst_find_table("TABLE_TRACE"), 0);
}

// Answers the trace message with an abort; the set-up messages go through.
void monitor_asks_abort(i4b *status, const char *text, i4b) {
  *status = std::strstr(text, "einfo") == nullptr ? 1 : 0;
}

TEST_F(Fit, MonitorAbortAfterTheTraceEndsWithoutResults) {
  // The monitor answers 0 to texts that contain "einfo" and 1 to others. The first of those others
  // comes after iteration 1, so one call is made and the fit then ends as a user abort, without
  // results.
  comm.monfn = monitor_asks_abort;
  run({{.LOGL = -100.0}});
  EXPECT_EQ(sc.calls.size(), 1u);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_etype, ehs_user);
  EXPECT_EQ(sc.results_calls, 0);
  // A job that writes no files hears nothing of the file writers that are not built.
  EXPECT_FALSE(
      holds(eh, "the parameter-value file (tsvio_write) is not implemented yet; nothing is written"));
  EXPECT_FALSE(holds(eh, "the restart file (aidcon_save) is not implemented yet; nothing is written"));
}

TEST_F(Fit, LocalMaximumWarning) {
  a.MAXIT = 3;
  // The best LogL, -90, is passed in iteration 2 and the fit ends on -95, hence the 5.00 in the
  // message.
  run({{.LOGL = -100.0}, {.LOGL = -90.0}, {.LOGL = -95.0}});
  const std::string text = text_of(eh, ehs_warning);
  // Searched for as a part, because the message goes on after this text.
  EXPECT_NE(
      text.find("it appears we may have finished at a local maximum LogL, rather than at the true maximum "
                "since an interim LogL was 5.00 better, adjust the step size or use "),
      std::string::npos);
  EXPECT_EQ(errtxt(), " Warning: LogL not converged; Possibly a local maxima");
}

// --- the marker files of the working directory

// A fit of no model terms in a directory of its own.
class FitMarkers : public ScratchDir {
protected:
  void SetUp() override {
    // The base class has to go first here and last in TearDown, so the directory exists for as
    // long as the test's own set-up and clean-up run.
    ScratchDir::SetUp();
    current = &sc;
    a.comm = &comm;
    a.cdt = &options;
    a.otst = &otst;
    a.AMTXS = &store;
    a.MAXIT = 5;
  }
  void TearDown() override {
    current = nullptr;
    ScratchDir::TearDown();
  }

  script sc;
  error_handler eh;
  communication comm;
  output_table_store otst;
  ainv_mtxs store;
  core_data options = default_fit_options(); // the job's options the fit reads
  aiwork_args a;
};

TEST_F(FitMarkers, AbortMarkerEndsWithResults) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The driver looks for its marker files in the working directory, so the test moves there. That
  // setting belongs to the whole process and is put back straight after the fit, before the
  // checks.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::ofstream("ABORTODR.NOW") << "x";
  // Neither entry converges, so stopping after one call is the marker's doing. Unlike an abort by
  // the monitor, this way out still writes the results.
  sc.steps = {{.LOGL = -100.0}, {.LOGL = -90.0}};
  aiwork(eh, a, scripted);
  EXPECT_EQ(chdir(old), 0);
  EXPECT_EQ(sc.calls.size(), 1u);
  EXPECT_EQ(std::string(rtrim_view(a.outcome().ERRTXT)), "JOB ABORTED by USER");
  EXPECT_EQ(sc.results_calls, 1);
  EXPECT_FALSE(sc.with_notices);
}

TEST_F(FitMarkers, ReportLinesAndTheAivFile) {
  // Set up before the fit, so that the report lines it writes are collected here and can be
  // compared as text.
  test_support::captured_unit report(unit_main_report);
  sc.steps = {{.LOGL = -100.0, .nai = 1}};
  comm.output_to_file = true;
  a.DETCREQ = 1;
  // The file names are built from the part before the first blank: "job  rest" gives job.aiv.
  options.base_name = dir_ + "/job  rest";
  // Ten parameters listed (2..11): three on the line of the text, seven on the next.
  a.par.NG = 11;
  a.par.GAMMAS = farray1<wp>(1, 11);
  // Gives each parameter a value that shows its number: the list starts with 1.0000 for parameter
  // 2 and ends with 5.5000 for parameter 11.
  for (i8b i = 1; i <= 11; ++i)
    a.par.GAMMAS(i) = 0.5 * static_cast<wp>(i);
  a.par.PTYPE = farray1<i8b>(1, 11);
  a.par.PCON = farray1<i8b>(1, 11);
  // The scale is parameter 12, one beyond the eleven defined here, so no listed parameter is the
  // residual's and the list runs through to 11.
  one_section(a, 12);
  aiwork(eh, a, scripted);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/job.aiv"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/job.bui"));
  const std::string text = report.text();
  EXPECT_NE(text.find(" Final parameter values     1.0000     1.5000     2.0000\n"
                      "     2.5000     3.0000     3.5000     4.0000     4.5000     5.0000     5.5000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" Determinant of C matrix: "), std::string::npos);
  EXPECT_NE(otst.otst_find_scalar("SCALAR_DETC"), 0);
  // The parameter-value table names structures by the job's factors: a fit without its job's tables
  // writes none, and says nothing of it.
  EXPECT_FALSE(
      holds(eh, "the parameter-value file (tsvio_write) is not implemented yet; nothing is written"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/job.msv"));
}

TEST_F(FitMarkers, UnopenableReportFileEndsTheFit) {
  sc.steps = {{}};
  comm.output_to_file = true;
  // The directory does not exist, so opening the report file fails. That happens during set-up,
  // before any iteration has been run.
  options.base_name = dir_ + "/no/such/dir/job";
  aiwork(eh, a, scripted);
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(holds(eh, "unable to open file " + dir_ + "/no/such/dir/job.aiv"));
  EXPECT_TRUE(sc.calls.empty());
}

// --- the genomic step

// ln det of G = sum_k w(k) x_k x_k' over six genotypes, by dpotrf.
double genomic_log_det(const std::vector<std::vector<float>> &x, const std::vector<double> &w) {
  const blas_int n = static_cast<blas_int>(x.size());
  // Stored by columns, as LAPACK expects: row r of column c is at c * n + r. The sum is a plain
  // triple loop on purpose, so the expected value does not depend on the code under test.
  std::vector<double> g(static_cast<std::size_t>(n * n), 0.0);
  for (blas_int r = 0; r < n; ++r)
    for (blas_int c = 0; c < n; ++c)
      for (std::size_t k = 0; k < w.size(); ++k)
        g[static_cast<std::size_t>(c * n + r)] +=
            w[k] * x[static_cast<std::size_t>(r)][k] * x[static_cast<std::size_t>(c)][k];
  blas_int info = 0;
  dpotrf_("L", &n, g.data(), &n, &info, blas_char_len);
  // A positive value would mean that a leading minor is not positive, and the logarithms below
  // would then be meaningless.
  EXPECT_EQ(info, 0);
  double ld = 0.0;
  // The factor L is triangular with G = L L', so det G is the product of the squared diagonal
  // elements and its logarithm the sum of 2 ln L(i,i).
  for (blas_int i = 0; i < n; ++i)
    ld += 2.0 * std::log(g[static_cast<std::size_t>(i * n + i)]);
  return ld;
}

// Six genotypes with ten real-valued markers (centres 0) and their genomic matrix in store entry 1.
class FitGenomic : public Fit {
protected:
  void SetUp() override {
    Fit::SetUp();
    x.assign(6, std::vector<float>(10));
    md.ids = 6;
    md.markers = 10;
    md.smode = 32;
    // One value per word, matching the way rdata is filled below; the bits of a float take the low
    // half of a 64-bit word.
    md.values_per_word = 1;
    md.rdata.allocate(1, 10, 1, 6);
    md.marker_work_2.allocate(1, 10, 0.5);
    md.marker_work_3.allocate(1, 10, 0.0);
    // A fixed seed gives the same markers in each run. The values are quarters between -2 and 2,
    // which a float holds exactly, so x and rdata agree without rounding.
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> quarter(-8, 8);
    for (i8b i = 1; i <= 6; ++i)
      for (i8b k = 1; k <= 10; ++k) {
        const float v = static_cast<float>(quarter(gen)) / 4.0f;
        x[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)] = v;
        // Stores the bit pattern and not the number. Going through an unsigned type keeps the
        // upper half of the word zero for negative values too.
        md.rdata(k, i) = static_cast<i8b>(std::bit_cast<std::uint32_t>(v));
      }
    const i8b e = store.amtxs_get_free_pos(eh);
    ASSERT_EQ(e, 1);
    // The log determinant of 123.0 is a marker value: as long as it can still be read, the matrix
    // has not been formed again.
    store.m(e).amtx_create(eh, storage_dense, {.nrow = 6, .ldet = 123.0, .reserve = true});
    a.markers = &md;
    a.gblup_count = 1;
    // This position counts from 0 while the store counts from 1, so entry 1 is position 0.
    a.gblup_position = e - 1;
  }
  std::vector<double> weights() const {
    std::vector<double> w;
    for (i8b k = 1; k <= 10; ++k)
      w.push_back(md.marker_work_2(k));
    return w;
  }
  marker_data md;
  std::vector<std::vector<float>> x;
};

TEST_F(FitGenomic, MatrixReformedFromTheWeightsOfEachIteration) {
  for (i8b method : {1, 0}) {
    SCOPED_TRACE(method);
    fresh(3);
    md.method = method;
    // The weights and the log determinant belong to objects that fresh does not touch, so the
    // second round would otherwise start from what the first one left.
    md.marker_work_2.fill(0.5);
    store.m(1).ldet = 123.0;
    std::vector<double> ldet_seen;
    std::vector<std::vector<double>> weights_after;
    // Runs at the end of a pass: it notes the log determinant that the pass worked with, then
    // changes the weights that the next pass must build on.
    sc.each = [&](aiwork_args &) {
      ldet_seen.push_back(store.m(1).ldet);
      // The factor differs between markers, so the matrix changes in shape and not just in scale.
      // After pass 1, marker 1 is multiplied by 1 + 0.1 * (1 + 1) = 1.2 and marker 3 by 1.1.
      for (i8b k = 1; k <= 10; ++k)
        md.marker_work_2(k) *= 1.0 + 0.1 * static_cast<double>(k % 3 + ldet_seen.size());
      weights_after.push_back(weights());
    };
    run({{.LOGL = -100.0}, {.LOGL = -90.0}, {.LOGL = -80.0}});
    ASSERT_FALSE(eh.terminate);
    ASSERT_EQ(ldet_seen.size(), 3u);
    EXPECT_EQ(ldet_seen[0], 123.0) << "iteration 1 works on the matrix formed at set-up";
    // Index t is iteration t + 1, which uses the weights left by iteration t, stored at t - 1.
    // Method 0 must leave the matrix alone, so the marker value stays.
    for (std::size_t t = 1; t < 3; ++t) {
      if (method == 0)
        EXPECT_EQ(ldet_seen[t], 123.0);
      else
        EXPECT_NEAR(ldet_seen[t], genomic_log_det(x, weights_after[t - 1]), 1e-10) << "iteration " << t + 1;
    }
  }
}

TEST_F(FitGenomic, FailureInTheSecondIterationEndsTheFit) {
  md.method = 1;
  // Zero weights make the whole matrix zero, so the factorization fails at its first leading
  // minor. That happens when iteration 2 forms the matrix, before its call, and so only one call
  // is recorded.
  sc.each = [&](aiwork_args &) { md.marker_work_2.fill(0.0); };
  run({{.LOGL = -100.0}, {.LOGL = -90.0}, {.LOGL = -80.0}});
  EXPECT_EQ(sc.calls.size(), 1u);
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(holds(eh, "failed to invert the GRM based on .grr file (leading minor order=1)"));
}

// --- set-up rules

struct ddf_case {
  // The plain columns are the inputs, the want columns what the rule must leave in DDFMETH and
  // KADJ. In DDFMETH 6 stands for algebraic derivatives, 1 for numerical ones and 0 for none.
  const char *name;
  i8b neq, ntrt, maxit, ddfmeth, kadj, positive;
  i8b want_ddf, want_kadj;
  bool notice;
};

constexpr const char *numerical_ddf_notice =
    "algebraic Denominator DF calculation is not available, numerical derivatives will be used";

// The arguments the DenDF rule reads, from a case: every parameter positive.
void ddf_arguments(const ddf_case &c, aiwork_args &a, core_data &options) {
  a.layout().NEQ = c.neq;
  options.NTRT = c.ntrt;
  a.cdt = &options;
  a.MAXIT = c.maxit;
  a.DDFMETH = c.ddfmeth;
  a.KADJ = c.kadj;
  a.layout().NEQD = 10;
  a.NGFIRST = 1;
  a.par.NG = c.positive;
  // Sized to the case and filled with ones, so the number of positive parameters is exactly the
  // number asked for.
  a.par.GAMMAS = farray1<wp>(1, c.positive);
  a.par.GAMMAS.fill(1.0);
}

TEST(FitSetUpRules, DenominatorDfDefault) {
  // More equations move the default from algebraic to numerical and then to none: 600 gives 6,
  // 1500 gives 1 and 12000 gives 0. The notice is due where algebraic derivatives are ruled out
  // for another reason, such as a second trait or a single iteration.
  const ddf_case cases[] = {
      {"600 equations", 600, 1, 20, 0, 0, 4, 6, 0, false},
      {"1500 equations", 1500, 1, 20, 0, 0, 4, 1, 0, false},
      {"12000 equations", 12000, 1, 20, 0, 0, 4, 0, 0, false},
      {"two traits", 600, 2, 20, 0, 0, 4, 1, 0, true},
      {"ten positive parameters", 600, 1, 20, 0, 0, 10, 0, 0, false},
      {"one iteration, given 6", 600, 1, 1, 6, 1, 4, 1, 2, true},
      {"given 6 with kadj", 600, 1, 20, 6, 2, 4, 6, 1, false},
  };
  for (const ddf_case &c : cases) {
    SCOPED_TRACE(c.name);
    error_handler eh;
    aiwork_args a;
    core_data options = default_fit_options();
    ddf_arguments(c, a, options);
    aiwork_state s;
    // Set by hand because the rule that counts the fixed terms is not run here. With a count of 1
    // the calculation would be switched off in every case.
    s.NFIXT = 3;
    fit_rule_ddf(eh, a, s);
    EXPECT_EQ(a.DDFMETH, c.want_ddf);
    EXPECT_EQ(a.KADJ, c.want_kadj);
    EXPECT_EQ(holds(eh, numerical_ddf_notice), c.notice);
  }
}

TEST(FitSetUpRules, DenominatorDfOffForOneFixedTermOrZeroPsi) {
  error_handler eh;
  aiwork_args a;
  aiwork_state s;
  a.layout().NEQ = 600;
  a.MAXIT = 20;
  a.layout().NEQD = 10;
  a.par.NG = 4;
  a.par.GAMMAS = farray1<wp>(1, 4);
  a.par.GAMMAS.fill(1.0);
  s.NFIXT = 1;
  // Asked for explicitly, and still switched off: with a single fixed term the request does not
  // count.
  a.DDFMETH = 6;
  fit_rule_ddf(eh, a, s);
  EXPECT_EQ(a.DDFMETH, 0);

  // XFA of order 2 with one factor: 4 parameters, the first 2 - 1 ... specific variances first.
  s.NFIXT = 3;
  a.DDFMETH = 0;
  a.structures().NSTRUC = 1;
  // The rows used are the order, the number of parameters, the class and the number of the first
  // parameter.
  a.structures().STRUC.allocate(1, 6, 1, 1);
  a.structures().STRUC(1, 1) = 2;
  a.structures().STRUC(2, 1) = 4;
  a.structures().STRUC(3, 1) = 15;
  a.structures().STRUC(4, 1) = 1;
  // Parameter 1 is among the specific variances, which take the first two places of this
  // structure, so this is the zero PSI the rule looks for. The remaining parameters stay positive.
  a.par.GAMMAS(1) = 0.0;
  fit_rule_ddf(eh, a, s);
  EXPECT_EQ(a.DDFMETH, 0);
  EXPECT_TRUE(holds(eh, "DenDF calculations are not performed for XFA models with zero PSIs"));
}

// A structure on a known matrix (negative class) keeps the algebraic DenDF when a random term's
// structure holds it, as a single structure (the term's link names its parameter) or as a component of
// a direct product (the link names a run of columns holding it); one that no random term holds (a
// residual's) takes numerical derivatives, with the notice.
TEST(FitSetUpRules, DenominatorDfWithAKnownMatrix) {
  struct known_case {
    const char *name;
    i8b link; // the random term's variance link
    i8b want_ddf;
    bool notice;
  };
  // The known matrix has parameter 2, so link 2 reaches it directly. Link 3 leads to neither
  // column, which leaves the matrix outside the random terms.
  const known_case cases[] = {
      {"single structure", 2, 6, false},
      {"component of a product of columns 1 and 2", 20001, 6, false},
      {"held by no random term", 3, 1, true},
  };
  for (const known_case &c : cases) {
    SCOPED_TRACE(c.name);
    error_handler eh;
    aiwork_args a;
    core_data options = default_fit_options();
    // These inputs alone would keep the 6 that is asked for, so a change to 1 comes from the known
    // matrix. The want fields are not read by this call.
    ddf_arguments({"", 600, 1, 20, 6, 0, 3, 0, 0, false}, a, options);
    aiwork_state s;
    s.NFIXT = 3;
    a.own_model.NFACTP = 2;
    a.structures().term_links = farray1<i8b>(1, 2);
    a.structures().term_links(2) = c.link;
    // Column 1 an identity of no parameter, column 2 the known matrix 1 of parameter 2.
    a.structures().NSTRUC = 2;
    a.structures().STRUC.allocate(1, 6, 1, 2);
    a.structures().STRUC.fill(0);
    a.structures().STRUC(1, 1) = 3;
    a.structures().STRUC(1, 2) = 40;
    a.structures().STRUC(2, 2) = 1;
    a.structures().STRUC(3, 2) = -1;
    a.structures().STRUC(4, 2) = 2;
    fit_rule_ddf(eh, a, s);
    EXPECT_EQ(a.DDFMETH, c.want_ddf);
    EXPECT_EQ(holds(eh, numerical_ddf_notice), c.notice);
  }
}

TEST(FitSetUpRules, GlmmMargin) {
  struct margin_case {
    i8b margfac;
    i8b want_margfac, want_count, want59, want60;
    const char *notice;
  };
  // Terms: fixed (code 1, 1 level), random (code 2, 3 levels), random (code 3, 4 levels); NEQ 9.
  const margin_case cases[] = {
      {-1, -1, 6, 6, 3,
       "marginal GLMM; Working variable is based on FIXED(DENSE) model assuming all SPARSE effects are "
       "RANDOM"},
      {1, 0, 9, 0, 0,
       "GLMM !MARGIN qualifier factor MUST be RANDOM but mu is not fitted as random so qualifier is ignored"},
      {3, 0, 5, 5, 4, "GLMM Working variable calculated ignoring C"},
      {2, 2, 9, 2, 3, "GLMM Working variable calculated ignoring B"},
  };
  for (const margin_case &c : cases) {
    SCOPED_TRACE(c.margfac);
    error_handler eh;
    aiwork_args a;
    aiwork_state s;
    a.own_model.NFACTP = 3;
    a.structures().term_links = farray1<i8b>(1, 3);
    a.structures().term_links(2) = 1;
    a.structures().term_links(3) = 1;
    a.layout().term_sizes = farray1<i8b>(1, 3);
    a.layout().term_sizes(1) = 1;
    a.layout().term_sizes(2) = 3;
    a.layout().term_sizes(3) = 4;
    a.own_model.NEWORD = farray1<i8b>(1, 3);
    for (i8b i = 1; i <= 3; ++i)
      a.own_model.NEWORD(i) = i;
    a.own_model.NFACT = 3;
    a.own_model.FACTOR.allocate(1, 3);
    // The trailing blanks must not show up in the message, which names the factor as plain "mu".
    a.own_model.FACTOR(1) = "mu  ";
    a.own_model.FACTOR(2) = "B";
    a.own_model.FACTOR(3) = "C";
    a.layout().NEQ = 9;
    a.layout().NEQD = 6;
    a.MARGFAC = c.margfac;
    fit_rule_glmm_margin(eh, a, s);
    EXPECT_EQ(a.MARGFAC, c.want_margfac);
    EXPECT_EQ(s.glmm_equation_count, c.want_count);
    EXPECT_EQ(a.ctl.AIOPT(59), c.want59);
    EXPECT_EQ(a.ctl.AIOPT(60), c.want60);
    EXPECT_EQ(text_of(eh, ehs_notice), std::string(c.notice) + "|");
  }
}

TEST(FitSetUpRules, DevianceSubmodels) {
  aiwork_args a;
  a.own_model.NFACTP = 3;
  a.layout().term_sizes = farray1<i8b>(1, 3);
  a.layout().term_sizes(1) = 1;
  a.layout().term_sizes(2) = 3;
  a.layout().term_sizes(3) = 4;
  a.term_flags = farray1<i8b>(1, 3);
  // A value that the rule does not produce, so each flag that reads 1 or 0 afterwards has been
  // written by it.
  a.term_flags.fill(7);
  a.layout().NEQD = 6;
  a.NAODEV = 1;
  core_data options = default_fit_options();
  options.family_code[0] = 2;
  a.cdt = &options;
  // The dense part has 6 equations. The terms of 1 and 3 equations fit into it and get flag 1; the
  // term of 4 would run past it and gets 0.
  fit_rule_deviance_submodels(a);
  EXPECT_EQ(a.term_flags(1), 1);
  EXPECT_EQ(a.term_flags(2), 1);
  EXPECT_EQ(a.term_flags(3), 0);
  EXPECT_EQ(a.NAODEV, 2);
  EXPECT_EQ(a.AODFLAG, 1);

  // The arguments hold a pointer to the options, so this change is seen by the next call without
  // setting it again.
  options.family_code[0] = 1;
  a.NAODEV = 3;
  a.AODFLAG = 1;
  fit_rule_deviance_submodels(a);
  EXPECT_EQ(a.NAODEV, 0);
  EXPECT_EQ(a.AODFLAG, 0);
}

TEST(FitSetUpRules, FixedTermsAndLastListedParameter) {
  struct rule1_case {
    const char *name;
    i8b nspat, entry;
    std::vector<i8b> flags;
    i8b want_last;
  };
  // NGAMMA 4, NFACT 4, NGFIRST 3.
  const rule1_case cases[] = {
      {"several sections", 2, 4, {0, 0, 0, 0}, 2}, {"section before the last", 1, 3, {0, 0, 0, 0}, 2},
      {"last flag not 1", 1, 4, {0, 0, 1, 1}, 2},  {"all flags 1", 1, 4, {1, 1, 1, 1}, 4},
      {"short flag vector", 1, 4, {1}, 4},
  };
  for (const rule1_case &c : cases) {
    SCOPED_TRACE(c.name);
    aiwork_args a;
    aiwork_state s;
    a.par.NG = 4;
    a.own_model.NFACTP = 4;
    a.NGFIRST = 3;
    one_section(a, c.entry);
    // Must come after one_section, which sets the number of dimensions to 1.
    a.structures().NDIM = c.nspat;
    a.term_flags = farray1<i8b>(1, static_cast<i8b>(c.flags.size()));
    for (std::size_t i = 0; i < c.flags.size(); ++i)
      a.term_flags(static_cast<i8b>(i) + 1) = c.flags[i];
    a.layout().term_sizes = farray1<i8b>(1, 4);
    a.layout().term_sizes.fill(1);
    a.layout().NEQD = 2;
    fit_rule_fixed_terms(a, s);
    EXPECT_EQ(s.NGLAST, c.want_last);
    // The dense part has two equations, the response row and one term of a single equation, so one
    // fixed term is counted.
    EXPECT_EQ(s.NFIXT, 1);
  }
  // A residual parameter beyond the list: the last term's parameter is dropped when it is 0.
  aiwork_args a;
  aiwork_state s;
  a.par.NG = 3;
  a.own_model.NFACTP = 2;
  a.NGFIRST = 1;
  one_section(a, 5);
  // Left at zero on purpose. Parameter 2 belongs to the last term and is 0, so the list ends at 1.
  a.par.GAMMAS = farray1<wp>(1, 3);
  a.layout().term_sizes = farray1<i8b>(1, 2);
  fit_rule_fixed_terms(a, s);
  EXPECT_EQ(s.NGLAST, 1);
}

// --- weights into the known matrices

TEST(FitWeights, CopiedIntoTheWeightEntries) {
  error_handler eh;
  ainv_mtxs store;
  // The four entries are taken before any is filled, so the numbers used below stay fixed.
  for (int i = 0; i < 4; ++i)
    store.amtxs_get_free_pos(eh);
  ASSERT_EQ(store.MUSED, 4);
  farray1<wp> wts(1, 10);
  for (i8b i = 1; i <= 10; ++i)
    wts(i) = static_cast<wp>(i);
  // 1: diagonal of order 5, offset 2 (8 weights left): 5 copied. 2: 3 values held: 3 copied.
  // 3: offset 10: nothing. 4: not made of weights.
  store.m(1).is_weights = true;
  store.m(1).storage_type = storage_diagonal;
  store.m(1).nrow = 5;
  store.m(1).wts_offset = 2;
  store.m(2).is_weights = true;
  store.m(2).storage_type = storage_vector;
  store.m(2).AINV = farray1<wp>(1, 3);
  store.m(3).is_weights = true;
  store.m(3).storage_type = storage_vector;
  store.m(3).wts_offset = 10;
  store.m(3).AINV = farray1<wp>(1, 2);
  store.m(4).AINV = farray1<wp>(1, 2);
  // Without a map the weights are taken in order from behind the offset: entry 1 skips 2 and
  // receives weights 3 to 7.
  l_copy_wts_into_amtxs(eh, store, wts, {});
  ASSERT_FALSE(eh.terminate);
  // The test gave this entry an order but no values, so the copy has to provide the room itself.
  ASSERT_GE(store.m(1).AINV.size(), 5);
  for (i8b k = 1; k <= 5; ++k)
    EXPECT_EQ(store.m(1).AINV(k), static_cast<wp>(2 + k));
  for (i8b k = 1; k <= 3; ++k)
    EXPECT_EQ(store.m(2).AINV(k), static_cast<wp>(k));
  EXPECT_EQ(store.m(3).AINV(1), 0.0);
  EXPECT_EQ(store.m(4).AINV(1), 0.0);

  // With a map the offset only limits the count.
  farray1<i8b> map(1, 5);
  for (i8b k = 1; k <= 5; ++k)
    map(k) = 11 - k;
  l_copy_wts_into_amtxs(eh, store, wts, map);
  ASSERT_FALSE(eh.terminate);
  for (i8b k = 1; k <= 5; ++k)
    EXPECT_EQ(store.m(1).AINV(k), static_cast<wp>(11 - k));

  // One past the last of the ten weights. The copy must refuse it as an internal error that names
  // the entry, instead of reading outside the array.
  map(2) = 11;
  l_copy_wts_into_amtxs(eh, store, wts, map);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_etype, ehs_internal);
  EXPECT_TRUE(holds(eh, "weight map entry 2 of known matrix 1 names weight 11 outside 1..10"));
}

} // namespace
} // namespace aiwork_test
} // namespace ondrel

namespace ondrel {
namespace aiwork_test {
namespace {

TEST(HglmInfo, ResetAndDump) {
  hglm_info h;
  h.NHSECT = 2;
  h.HDIST = 3;
  h.HLINK = 5;
  // The first and the last element are set, so a reset that stops short of either end would be
  // noticed.
  h.HG[0] = 1.5;
  h.HG[9] = 2.0;
  error_handler eh;
  h.hit_reset(eh);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(h.NHSECT + h.HDIST + h.HLINK, 0);
  EXPECT_EQ(h.HG.size(), 10u);
  for (const wp g : h.HG)
    EXPECT_EQ(g, 0.0);
  h.HLINK = 2;
  h.HG[1] = 0.25;
  std::string text;
  {
    // The capture ends with this block, so the text has to be copied out first, and messages from
    // the checks below go to the real output.
    test_support::captured_unit out(unit_stdout);
    h.hit_dump(0, "hglm");
    text = out.text();
  }
  // The three scalars, then the vector, in that order.
  const std::size_t l = text.find("HLINK"), d = text.find("HDIST"), n = text.find("NHSECT"),
                    g = text.find("HG ");
  ASSERT_NE(l, std::string::npos) << text;
  EXPECT_LT(l, d);
  EXPECT_LT(d, n);
  EXPECT_LT(n, g);
  EXPECT_NE(text.find("0.25"), std::string::npos) << text;
}

} // namespace
} // namespace aiwork_test
} // namespace ondrel
