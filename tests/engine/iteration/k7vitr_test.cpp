/*
 * The tests drive the iteration over the fixture's small model with a stage table that only logs
 * names, so a whole pass can be checked as a list of strings. Whole-driver tests build a case, set
 * options in `ctl`, then set up the log, run, and read the results from the case. Step tests take
 * a record from `call()` and run one step on it, such as weights, dropping or ordering. The log is
 * one static object that every new case clears, so log settings must follow construction and refer
 * to the newest case.
 */
#include "engine/iteration/k7vitr.hpp"

#include "../solver/eorder_fixtures.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/is_missing_value.hpp"
#include "k7vitr_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vitr_test {
namespace {

using test::iteration_case;
using test::log_of;
using calls = std::vector<std::string>;

// --- Stages run and end points ----------------------------------------------------------------------

struct mode_case {
  // `mode` goes into AIOPT(5) and `iter` into ITER. `pivots_zero` says whether D must read zero
  // once the run has ended.
  i8b mode, iter;
  calls expected;
  bool pivots_zero;
};

TEST(IterationDriver, RunModesRunTheirStagesAndEndWhereTheySay) {
  const calls head{"structures", "residual_part", "random_part", "absorption"};
  // Builds an expected sequence from the four stages shared by nearly all rows; `first` puts
  // em_prepare in front, which the table expects in iteration 1 only.
  auto with = [&](bool first, calls tail) {
    calls c = first ? calls{"em_prepare"} : calls{};
    c.insert(c.end(), head.begin(), head.end());
    c.insert(c.end(), tail.begin(), tail.end());
    return c;
  };
  // Mode 4 differs from mode 0 only in iteration 1, where the iterative solver takes the place of
  // the absorption, so that row cannot use the common head and is written out.
  const std::vector<mode_case> cases{
      {1, 1, with(true, {}), true},
      {2, 1, with(true, {"g_working_variables"}), true},
      {3, 2, with(false, {"g_working_variables", "selected_inversion"}), false},
      {0, 2,
       with(false,
            {"g_working_variables", "combined_wv", "selected_inversion", "g_scores", "r_scores", "update"}),
       false},
      {4, 1, {"em_prepare", "structures", "residual_part", "random_part", "iterative_solve"}, true},
      {4, 2,
       with(false,
            {"g_working_variables", "combined_wv", "selected_inversion", "g_scores", "r_scores", "update"}),
       false},
  };
  for (const mode_case &k : cases) {
    iteration_case t;
    t.ctl.AIOPT(5) = k.mode;
    t.ctl.ITER = k.iter;
    t.run();
    ASSERT_FALSE(t.eh.terminate) << "mode " << k.mode << " iteration " << k.iter;
    EXPECT_EQ(log_of().calls, k.expected) << "mode " << k.mode << " iteration " << k.iter;
    // The absorption double fills D with 1.0, so zeros after a run that absorbed must have been
    // written by the driver later. The first and last entries stand for the whole array.
    const bool zero = t.fac.f.D(1) == 0.0 && t.fac.f.D(t.model.NEQ) == 0.0;
    EXPECT_EQ(zero, k.pivots_zero) << "mode " << k.mode;
    EXPECT_EQ(t.ctl.AIOPT(31), 2) << "the private options are copied back";
    EXPECT_EQ(t.ctl.AIOPT(27), t.model.NEQ) << "a small system keeps the identity order";
  }
}

TEST(IterationDriver, OptionsAreCopiedBackAfterAStageFails) {
  iteration_case t;
  // The returned position is not kept: a fresh store is taken to give entry 1, which AIOPT(8) then
  // names as the weights.
  t.known.amtxs_get_free_pos(t.eh);
  std::vector<wp> w{1.0, 0.0, 2.0, 3.0, 0.0};
  ainv_mtx &e = t.known.m(1);
  e.storage_type = 8;
  e.AINV.allocate(1, 5);
  for (i8b r = 1; r <= 5; ++r)
    e.AINV(r) = w[static_cast<std::size_t>(r - 1)];
  t.ctl.AIOPT(8) = 1;
  // The double logs its name before it adds the terminating error, so random_part is still the
  // last call, and any stage run after the failure would show up in `back()`.
  log_of().terminate_in = "random_part";
  t.run();
  ASSERT_TRUE(t.eh.terminate);
  EXPECT_EQ(log_of().calls.back(), "random_part");
  EXPECT_EQ(t.ctl.AIOPT(18), 2);
  EXPECT_EQ(t.ctl.AIOPT(31), 2);
  // The residual part runs before the failing stage, so its double has already noted where the
  // roots were kept. An early end must release that entry just as a full pass does.
  EXPECT_FALSE(t.known.m(log_of().captured_pos).AINV.allocated()) << "the square-root entry is emptied";
}

// The last argument decides whether the run ends. The repeated call with false adds nothing, which
// is why the terminating one is message 2 and not 3.
TEST(IterationDriver, MissingStagesOfTheDefaultPathAnswerNotImplemented) {
  error_handler eh;
  k7vitr_stage_missing(eh, "K7VKAD", false);
  k7vitr_stage_missing(eh, "K7VKAD", false);
  EXPECT_FALSE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1) << "warned once";
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  k7vitr_stage_missing(eh, "K7VWVA", true);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(2).ecode, ehc_not_implemented);
}

// --- Restarts after zero-pivot repairs ------------------------------------------------------------------

TEST(IterationDriver, RepairsThatFallRestartThePassAndRepairsThatStayFail) {
  {
    iteration_case t;
    t.ctl.AIOPT(5) = 1;
    // Each absorption hands out the next count. 2 starts a second pass, 1 is lower and allows a
    // third, and 0 ends the repeats, so structures runs three times.
    log_of().repairs = {2, 1, 0};
    t.run();
    EXPECT_FALSE(t.eh.terminate);
    EXPECT_EQ(std::count(log_of().calls.begin(), log_of().calls.end(), "structures"), 3);
    EXPECT_EQ(t.fac.f.S(1), -1) << "a repaired order asks for a new pattern";
  }
  {
    iteration_case t;
    t.ctl.AIOPT(5) = 1;
    // The count stays at 2 after the restart, so the second pass is also the last and the run ends
    // in an error instead of looping.
    log_of().repairs = {2, 2};
    t.run();
    ASSERT_TRUE(t.eh.terminate);
    EXPECT_EQ(std::count(log_of().calls.begin(), log_of().calls.end(), "structures"), 2);
    EXPECT_TRUE(t.has("Lagrangian Equation order issue was not fixed", ehs_error));
    EXPECT_EQ(t.eh.msg(t.eh.message_count).iv, 2990);
  }
}

// --- Weights ----------------------------------------------------------------------------------------------

struct weights_case {
  // Input weights by record, then what the step must derive from them. `zeros` also counts
  // negative weights, whose roots are set to 0.
  std::vector<wp> w;
  std::vector<wp> roots;
  i8b zeros;
  wp log_sum, total;
};

TEST(IterationWeights, SquareRootsZeroCountLogSumAndTotal) {
  // Only positive weights enter the sums. In the first row 4, 1 and 9 total 14, and the log sum is
  // that of the roots, log(2·1·3) = log 6, not log 36. With no positive weight the log sum is 0
  // and the total is 1, not 0.
  const std::vector<weights_case> cases{
      {{4, 0, -1, 1, 9}, {2, 0, 0, 1, 3}, 2, std::log(6.0), 14.0},
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 5, 0.0, 1.0},
  };
  for (const weights_case &k : cases) {
    iteration_case t;
    const i8b pos = t.known.amtxs_get_free_pos(t.eh);
    ainv_mtx &e = t.known.m(pos);
    e.storage_type = 8;
    e.AINV.allocate(1, 5);
    for (i8b r = 1; r <= 5; ++r)
      e.AINV(r) = k.w[static_cast<std::size_t>(r - 1)];
    t.ctl.AIOPT(8) = pos;
    k7vitr_call c = t.call();
    // `call()` does not allocate this array, so a test that runs the weights step by itself has to
    // provide it.
    c.trait_weight_sums.allocate(1, 1, 0.0);
    k7vitr_weights(t.eh, c);
    ASSERT_FALSE(t.eh.terminate);
    ASSERT_GT(c.weights_pos, 0);
    const ainv_mtx &s = t.known.m(c.weights_pos);
    EXPECT_EQ(*s.name, "square-root of the weights");
    EXPECT_EQ(s.nrow, 5);
    for (i8b r = 1; r <= 5; ++r)
      EXPECT_DOUBLE_EQ(s.AINV(r), k.roots[static_cast<std::size_t>(r - 1)]);
    EXPECT_EQ(c.zero_weights, k.zeros);
    EXPECT_NEAR(c.log_weight_sum, k.log_sum, 1e-14);
    EXPECT_DOUBLE_EQ(c.weight_total, k.total);
  }
}

TEST(IterationWeights, TooFewWeightsIsAnInternalErrorAndTheEntryIsGoneAfterTheCall) {
  iteration_case t;
  const i8b pos = t.known.amtxs_get_free_pos(t.eh);
  t.known.m(pos).storage_type = 8;
  // Four weights for five records. The run must stop before structures, which leaves em_prepare as
  // the only logged call.
  t.known.m(pos).AINV.allocate(1, 4, 1.0);
  t.ctl.AIOPT(8) = pos;
  t.run();
  ASSERT_TRUE(t.eh.terminate);
  EXPECT_TRUE(t.has("there was an issue with the weight storage (5, 4", ehs_internal));
  EXPECT_EQ(log_of().calls, calls{"em_prepare"});

  iteration_case u;
  const i8b q = u.known.amtxs_get_free_pos(u.eh);
  u.known.m(q).storage_type = 8;
  u.known.m(q).AINV.allocate(1, 5, 4.0);
  u.ctl.AIOPT(8) = q;
  u.ctl.AIOPT(5) = 1;
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  // Building `u` cleared the log, so these values come from the second run. They were copied while
  // the residual part ran, because the entry itself is emptied by the time the run returns.
  ASSERT_EQ(log_of().captured.size(), 5U);
  EXPECT_DOUBLE_EQ(log_of().captured[0], 2.0);
  EXPECT_FALSE(u.known.m(log_of().captured_pos).AINV.allocated());
}

// --- Dropping terms ---------------------------------------------------------------------------------------

struct drop_case {
  // `value` is the current parameter and `previous` the one before it (GAMMA0); `code` is its PCON
  // on entry.
  i8b iter;
  bool drop_switch;
  i8b code;
  wp value, previous;
  bool dropped;
};

TEST(IterationDropping, NegligibleVariancesDropTheirTerms) {
  // Rows 2 and 3 share the value 9e-6 but differ in its ratio to the previous one: 0.009 drops the
  // term, 0.09 keeps it. Row 6 repeats row 2 with the switch off and keeps it. An exact zero drops
  // in iteration 1 even without the switch, yet not in iteration 2 with it. With code 7, 5e-4
  // still drops, but a value already at 0 does not.
  const std::vector<drop_case> cases{
      {1, false, 1, 0.0, 1.0, true}, {3, true, 1, 9e-6, 1e-3, true}, {3, true, 1, 9e-6, 1e-4, false},
      {3, true, 7, 5e-4, 1.0, true}, {2, true, 1, 0.0, 1.0, false},  {3, false, 1, 9e-6, 1e-3, false},
      {3, true, 7, 0.0, 1.0, false},
  };
  for (const drop_case &k : cases) {
    // Two levels give the random term equations 3 and 4, so a drop has to mark both and leave the
    // intercept, equation 2, alone.
    iteration_case t(5, 2);
    t.ctl.ITER = k.iter;
    t.model.drop_small_variance = k.drop_switch;
    t.par.GAMMAS(1) = k.value;
    t.par.GAMMA0(1) = k.previous;
    t.par.PCON(1) = k.code;
    k7vitr_call c = t.call();
    k7vitr_drop_terms(t.eh, c);
    const std::string where = "iteration " + std::to_string(k.iter) + " value " + std::to_string(k.value);
    EXPECT_EQ(t.terms.status(2) == 11, k.dropped) << where;
    EXPECT_EQ(c.reorder, k.dropped) << where;
    EXPECT_EQ(c.eq_status(3), k.dropped ? 11 : 0) << where;
    EXPECT_EQ(c.eq_status(4), k.dropped ? 11 : 0) << where;
    EXPECT_EQ(c.eq_status(2), 0) << where;
    if (k.dropped) {
      // A dropped parameter ends with code 7 and value 0, the state of the table's last row, which
      // is not dropped a second time.
      EXPECT_EQ(t.par.PCON(1), 7);
      EXPECT_EQ(t.par.GAMMAS(1), 0.0);
      EXPECT_TRUE(t.has("group dropped from model at iteration " + std::to_string(k.iter) +
                            " because variance is negligible",
                        ehs_notice));
      EXPECT_TRUE(t.has("This could just be an issue of the scale of a variate.", ehs_continuation));
    }
  }
}

TEST(IterationDriver, TheSavedPatternIsReusedOnlyWhileItsOrderStands) {
  // With 20 levels there are 22 equations, enough for the ordering stage to run; the default case
  // of 3 keeps the identity order and would never reach it.
  iteration_case t(30, 20);
  t.ctl.AIOPT(5) = 1;
  t.run();
  EXPECT_EQ(t.fac.f.S(1), -1) << "no pattern yet";
  // The absorption double saves no pattern, so an allocated array stands in for one. From here on
  // S(1) depends on whether the order has changed.
  t.fac.f.saved_keys.allocate(1, 1, 0);
  t.ctl.ITER = 2;
  t.run();
  EXPECT_EQ(t.fac.f.S(1), 0) << "ordered in iteration 2, to the order the pattern was built for";
  EXPECT_EQ(std::count(log_of().calls.begin(), log_of().calls.end(), "ordering"), 2);
  t.ctl.ITER = 3;
  t.run();
  EXPECT_EQ(t.fac.f.S(1), 0) << "order unchanged since the pattern was saved";
  ASSERT_FALSE(t.eh.terminate);

  // An ordering that moves two equations: the pattern was built for another order.
  iteration_case u(30, 20);
  u.ctl.AIOPT(5) = 1;
  u.run();
  u.fac.f.saved_keys.allocate(1, 1, 0);
  // Swapping positions 3 and 4 stays within the random term, so the order remains valid but no
  // longer matches the one the saved pattern belongs to.
  u.stages.ordering = [](error_handler &, k7vitr_call &c) {
    std::swap(c.fac.f.IORD(2, 3), c.fac.f.IORD(2, 4));
  };
  u.ctl.ITER = 2;
  u.run();
  EXPECT_EQ(u.fac.f.S(1), -1) << "a new order in iteration 2";
  ASSERT_FALSE(u.eh.terminate);
}

TEST(IterationDriver, TooLargeADenominatorDfWorkspaceIsANoticeAndTheIterationGoesOn) {
  iteration_case t(5, 10000);
  t.ctl.AIOPT(5) = 1;
  t.ctl.AIOPT(42) = 1;
  t.run();
  ASSERT_FALSE(t.eh.terminate);
  // `has` compares whole strings, so the trailing blanks in these two texts are part of the check.
  EXPECT_TRUE(t.has("Failed to allocate workspace for calculation of Denominator ", ehs_notice));
  EXPECT_TRUE(t.has("Degrees of Freedom by algebraic derivatives. ", ehs_continuation));
  EXPECT_EQ(t.ctl.AIOPT(42), 0);
  EXPECT_EQ(std::count(log_of().calls.begin(), log_of().calls.end(), "dendf_copy"), 0);
}

TEST(IterationDropping, ADroppedTermAsksForANewPattern) {
  iteration_case t;
  t.ctl.AIOPT(5) = 1;
  t.par.GAMMAS(1) = 0.0;
  // With a saved pattern present, the -1 below can only come from the dropped term and not from
  // the lack of a pattern.
  t.fac.f.saved_keys.allocate(1, 1, 0);
  t.run();
  ASSERT_FALSE(t.eh.terminate);
  EXPECT_EQ(t.terms.status(2), 11);
  EXPECT_EQ(t.fac.f.S(1), -1);
}

TEST(IterationSmallResidualVariances, SectionScalesBelowATenthOfTheirMeanAreFixed) {
  iteration_case t;
  // Parameters 2 to 4 are the scales of sections 1 to 3. Their mean is 3.05/3 = 1.016667 and a
  // tenth of it .101667, so only 0.05 lies below. Parameter 1 belongs to the random term and stays
  // out of the mean.
  t.parameters({0.5, 1.0, 2.0, 0.05});
  farray2<i8b> rs(1, 3, 1, 3);
  for (i8b s = 1; s <= 3; ++s) {
    rs(1, s) = 1;
    rs(2, s) = s + 1;
    rs(3, s) = 1;
  }
  t.model.NSECT = 3;
  t.model.RSECT = rs;
  t.ctl.AIOPT(69) = 1;
  // `call()` copies the options into the record, so AIOPT has to be set before it; a later change
  // in `ctl` would not reach the step.
  k7vitr_call c = t.call();
  k7vitr_small_residual_variances(t.eh, c);
  EXPECT_TRUE(t.has("small Residual variance in section 3 fixed at .101667", ehs_warning));
  EXPECT_EQ(t.eh.message_count, 1);
  EXPECT_EQ(t.par.PCON(4), 7);
  EXPECT_NEAR(t.par.GAMMAS(4), 3.05 / 30.0, 1e-15);
}

// --- Equation order ----------------------------------------------------------------------------------------

TEST(EquationOrderTable, TermsOfSizeZeroGetNoColumnsAndLinkMinus999IsNegative) {
  farray2<i8b> IORD(1, 2, 1, 6);
  // Equation 1 is the response and gets term 0. Term 1 takes equations 2 and 3, the empty term 2
  // is passed over, and term 3 takes 4 to 6, with its number negated because of its link.
  std::vector<i8b> sizes{2, 0, 3}, links{0, 5, -999};
  k7vmor(3, fspan1<const i8b>(sizes), IORD, 6, fspan1<const i8b>(links));
  const std::vector<std::pair<i8b, i8b>> want{{0, 1}, {1, 2}, {1, 3}, {-3, 4}, {-3, 5}, {-3, 6}};
  for (i8b e = 1; e <= 6; ++e) {
    EXPECT_EQ(IORD(1, e), want[static_cast<std::size_t>(e - 1)].first) << e;
    EXPECT_EQ(IORD(2, e), want[static_cast<std::size_t>(e - 1)].second) << e;
  }
}

// The default ordering stage in iterations 1 and 2 of a fit over one pattern forms the order once;
// a changed pattern, a requested reorder and an imputation pass form it again, each time the order the
// ordering forms from scratch.
TEST(EquationOrderChoice, TheSecondIterationTakesBackTheOrderWhileThePatternStands) {
  iteration_case t(30, 20);
  eorder_test::pattern p(22, 2);
  // The remainder lies between 0 and e - 4, so each equation from 4 on is linked to an earlier one
  // from 3 up, never to itself or to the dense equations. For example, 22 gives 3 + 154 % 19 = 5.
  for (i8b e = 4; e <= 22; ++e)
    p.link(e, 3 + (e * 7) % (e - 3));
  auto expect_fresh = [&](const std::string &where) {
    error_handler eh;
    farray2<i8b> want;
    const sparse_mtx_llist store = eorder_test::make_store(p);
    farray1<i8b> sizes(1, 2), links(1, 2);
    sizes(1) = 1;
    sizes(2) = 20;
    links(1) = 0;
    links(2) = 1;
    // Calls the ordering directly, without the memo, so a remembered order is compared with one
    // formed independently from the same pattern.
    k7veorb(eh, store, want, {.NEQ = 22, .NDENSE = 2, .NT = 2, .term_sizes = sizes, .term_links = links},
            t.st.STRUC, t.fac.first, t.ctl.AIOPT(2), {0, 0, 0}, t.known);
    ASSERT_FALSE(eh.terminate);
    for (i8b e = 1; e <= 22; ++e)
      ASSERT_EQ(t.fac.f.IORD(2, e), want(2, e)) << where << ", position " << e;
  };
  t.ctl.AIOPT(2) = 1;
  t.fac.f.IORD.allocate(1, 2, 1, 22);
  // The real stages are needed here: the ordering double only logs its name and would not advance
  // `order_memo.formed`.
  const k7vitr_stages &S = k7vitr_default_stages();
  auto iteration = [&](i8b iter, bool request, i8b impute) {
    t.ctl.ITER = iter;
    // Each iteration gets a new call record, so whatever is remembered between iterations has to
    // live in `t.fac`.
    k7vitr_call c = t.call();
    c.store = eorder_test::make_store(p);
    c.reorder = request;
    c.IMPUTE[1] = impute;
    ASSERT_TRUE(l_reorder_matrix(t.eh, c, S));
    ASSERT_FALSE(t.eh.terminate);
  };
  iteration(1, false, 0);
  EXPECT_EQ(t.fac.order_memo.formed, 1);
  expect_fresh("iteration 1");
  // Wiping the order proves that iteration 2 writes it back from the memo; otherwise values left
  // from iteration 1 would pass the check.
  t.fac.f.IORD.fill(0);
  iteration(2, false, 0);
  EXPECT_EQ(t.fac.order_memo.formed, 1) << "iteration 2 over the same pattern";
  expect_fresh("iteration 2");
  iteration(3, true, 0);
  EXPECT_EQ(t.fac.order_memo.formed, 2) << "a requested reorder";
  iteration(3, false, 1);
  EXPECT_EQ(t.fac.order_memo.formed, 3) << "an imputation pass";
  // Equation 22 was linked to 5 so far, so this coupling is new and the remembered order no longer
  // applies. The two iterations that follow raise the count by one, not two.
  p.link(22, 4);
  iteration(1, false, 0);
  iteration(2, false, 0);
  EXPECT_EQ(t.fac.order_memo.formed, 4) << "a changed pattern, then kept";
  expect_fresh("the changed pattern");
}

struct order_case {
  i8b fixed, isort, iter, repairs;
  bool request, ordered;
};

TEST(EquationOrderChoice, OrderingRunsOnlyWhenDueOrRequested) {
  // An order is due in iterations 1 and 2 and needs a request in iteration 3. A fixed value of 20
  // or an ISORT of -1 turns off the due ordering but still yields to a request. Pending repairs
  // win over both: the last row is due and requested, yet must not be ordered again.
  const std::vector<order_case> cases{
      {0, 1, 1, 0, false, true},   {0, 1, 2, 0, false, true},   {0, 1, 3, 0, false, false},
      {0, 1, 3, 0, true, true},    {20, 1, 1, 0, false, false}, {20, 1, 1, 0, true, true},
      {0, -1, 1, 0, false, false}, {0, -1, 1, 0, true, true},   {0, 1, 1, 2, true, false},
  };
  for (const order_case &k : cases) {
    iteration_case t(30, 20);
    t.ctl.ITER = k.iter;
    t.ctl.AIOPT(27) = k.fixed;
    t.ctl.AIOPT(2) = k.isort;
    k7vitr_call c = t.call();
    c.repairs = k.repairs;
    c.reorder = k.request;
    const bool ordered = l_reorder_matrix(t.eh, c, t.stages);
    EXPECT_EQ(ordered, k.ordered) << "fixed " << k.fixed << " isort " << k.isort << " iteration " << k.iter;
    EXPECT_EQ(log_of().calls.size(), k.ordered ? 1U : 0U);
    log_of().calls.clear();
  }
  iteration_case t(30, 20);
  t.ctl.AIOPT(2) = 7;
  k7vitr_call c = t.call();
  l_reorder_matrix(t.eh, c, t.stages);
  ASSERT_TRUE(t.eh.terminate);
  EXPECT_TRUE(t.has("unexpected value for ISORT in K7VITR", ehs_internal));
  EXPECT_EQ(t.eh.msg(1).iv, 7);
  EXPECT_TRUE(t.has("ordering method not available", ehs_continuation));
}

TEST(EquationOrderChoice, GroupSizesFromADirectProductOrTheTermSize) {
  iteration_case t(30, 20);
  // Term 2 becomes a direct product over structures 2 and 3, whose orders 4 and 5 multiply to its
  // 20 levels.
  t.links[1] = 20002;
  t.st.NSTR = 3;
  t.st.STRUC.allocate(1, 15, 1, 3);
  t.st.STRUC.fill(0);
  t.st.STRUC(1, 2) = 4;
  t.st.STRUC(1, 3) = 5;
  t.ctl.AIOPT(28) = 1;
  // This option goes in as a term number and comes out as a group count, so the checks below set
  // it again before each call.
  t.ctl.AIOPT(30) = 2;
  k7vitr_call c = t.call();
  l_reorder_matrix(t.eh, c, t.stages);
  EXPECT_EQ(c.AIOPT[29], 4);
  EXPECT_EQ(c.AIOPT[30], 5);

  t.links[1] = 1;
  c.AIOPT[29] = 4;
  c.AIOPT[30] = 2;
  l_reorder_matrix(t.eh, c, t.stages);
  EXPECT_EQ(c.AIOPT[30], 5) << "20 levels in groups of 4";
  // A group size of 0 must leave the term number as it was, since the count is found by dividing
  // the term's size by it.
  c.AIOPT[29] = 0;
  c.AIOPT[30] = 2;
  l_reorder_matrix(t.eh, c, t.stages);
  EXPECT_EQ(c.AIOPT[30], 2) << "no division by a zero group size";
  c.AIOPT[29] = 4;
  c.AIOPT[30] = 9;
  l_reorder_matrix(t.eh, c, t.stages);
  EXPECT_EQ(c.AIOPT[30], 9) << "a term number outside the model is left alone";
  EXPECT_FALSE(t.eh.terminate);
}

} // namespace
} // namespace k7vitr_test
} // namespace ondrel
