#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/associated_factors.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace associated_factors_test {
namespace {

using namespace prediction_testing;

// Model mu (1 level), S (sites, 3 levels), R (regions, 10 levels), T (4 levels) in that order; base
// factors R and S (data columns 1 and 2), associated as R then S (sites numbered within regions).
struct association : ::testing::Test {
  design_model_fixture model;
  prediction_request_arrays req = empty_requests(2, 3);
  prediction_design_state st;
  error_handler eh;
  farray2<i8b> counts{1, 4, 1, 60};

  void SetUp() override {
    model.mt = factor_table({factor_entry("mu", 1, -3, -1), factor_entry("S", 3, -1, 2),
                             factor_entry("R", 10, -1, 1), factor_entry("T", 4, -1, 3)});
    model.factor_list = {1, 2, 3, 4};
    model.indicator = {1, 1, 1, 1};
    req.FREC(1, 1) = 3, req.FREC(2, 1) = 2, req.FREC(4, 1) = 3; // R
    req.FREC(1, 2) = 2, req.FREC(2, 2) = 3, req.FREC(4, 2) = 2; // S
    req.NPTABL(nptabl_associate, 1) = 5;
    req.IVALS(5) = 2; // one list of two members
    req.IVALS(6) = 1;
    req.IVALS(7) = 2;
    counts.fill(-5);
  }
  void expect_dropped(const std::string &name) {
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, "failed to set up association for predict in relation to " + name +
                                     ", aborting all predict statements");
    EXPECT_EQ(eh.msg(1).etype, ehs_warning);
    EXPECT_EQ(eh.msg(1).location, 1);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(st.associate_position, 0);
    EXPECT_FALSE(st.association_in_use());
    for (i8b s = 1; s <= req.NPRED; ++s)
      EXPECT_EQ(req.NPTABL(nptabl_outcome, s), -1);
    EXPECT_EQ(st.notice_count, 1);
    EXPECT_EQ(st.notice_codes(1), 1);
  }
};

TEST_F(association, SitesWithinRegionsAreNestedByLevelCounts) {
  setup_association(eh, st, req, model.view(), counts, 100);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_TRUE(st.association_in_use());
  EXPECT_EQ(st.associated_count, 2);
  EXPECT_EQ(st.NESTA(1), 1);
  EXPECT_EQ(st.NESTA(2), 2);
  // R after mu and S: base 1 + 1 + 3; S nested: 30 levels placed after R's range (5 + 10).
  EXPECT_EQ(st.NESTB(1), 5);
  EXPECT_EQ(st.NESTL(1), 10);
  EXPECT_EQ(st.nested_position, 2);
  EXPECT_EQ(st.nested_levels, 3);
  EXPECT_EQ(st.nested_base, 2);
  EXPECT_EQ(st.NESTL(2), 30);
  EXPECT_EQ(st.NESTB(2), 15);
  // Codes cleared over each factor's own equations (S before it moved).
  for (i8b e = 1; e <= 20; ++e)
    EXPECT_EQ(counts(4, e), (e >= 3 && e <= 15) ? 0 : -5) << e;
  for (i8b k = 3; k <= max_associated_factors; ++k)
    EXPECT_EQ(st.NESTL(k), 1);
}

TEST_F(association, NoMembersNoAssociation) {
  req.IVALS(5) = 0;
  setup_association(eh, st, req, model.view(), counts, 100);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(st.association_in_use());
  for (i8b k = 1; k <= max_associated_factors; ++k) {
    EXPECT_EQ(st.NESTL(k), 1);
    EXPECT_EQ(st.NESTB(k), 1);
  }
}

TEST_F(association, OneLevelMemberDropsEveryStatement) {
  model.mt.FLEVEL(2) = 1;
  setup_association(eh, st, req, model.view(), counts, 100);
  expect_dropped("S");
}

TEST_F(association, MemberInNoModelTermDropsEveryStatement) {
  req.FREC(4, 1) = 0;
  setup_association(eh, st, req, model.view(), counts, 100);
  expect_dropped("R");
}

TEST_F(association, MemberNotInTheFactorListDropsEveryStatement) {
  model.factor_list = {1, 2, 4};
  setup_association(eh, st, req, model.view(), counts, 100);
  expect_dropped("R");
}

TEST_F(association, NestedRangeBeyondThePositionLimitDrops) {
  setup_association(eh, st, req, model.view(), counts, 44); // needs 15 + 30
  expect_dropped("S");
}

TEST_F(association, PresentTableFollowsAFailedAssociation) {
  model.mt.FLEVEL(2) = 1;
  req.FREC(8, frec_column(req, 1, 1)) = 1;
  req.FREC(8, frec_column(req, 1, 2)) = 2;
  req.FREC(4, frec_column(req, 1, 1)) = -1;
  l_k7vprn(eh, st, req, model.view(), counts, 100);
  EXPECT_EQ(eh.message_count, 1);
  EXPECT_EQ(st.npres, 1);
  EXPECT_EQ(st.present_table_size, 10);
}

// The term check with three associated factors: position 1 the earlier list, 2 and 3 the last.
struct term_check : ::testing::Test {
  prediction_design_state st;
  error_handler eh;
  void SetUp() override {
    st.associate_position = 9;
    st.tens_count = 1;
    st.units_count = 2;
    st.associated_count = 3;
    st.NAVE(1) = 11, st.NAVE(2) = 12, st.NAVE(3) = 13;
  }
  // The flags of one model term's factors.
  std::vector<i8b> term(const std::vector<i8b> &factors, i8b row) {
    std::vector<i8b> flags;
    for (const i8b f : factors)
      flags.push_back(l_chknest(eh, st, f, "site:block", 4, row));
    return flags;
  }
};

TEST_F(term_check, PositionsStartClearAndClearAtEveryPoint) {
  EXPECT_EQ(st.recorded_position, 0);
  EXPECT_EQ(st.held_position, 0);
  term({13, 12}, 1);
  EXPECT_EQ(st.held_position, 3);
  EXPECT_EQ(st.recorded_position, 2);
  st.start_prediction_point();
  EXPECT_EQ(st.held_position, 0);
  EXPECT_EQ(st.recorded_position, 0);
  term({12}, 2);
  EXPECT_EQ(st.recorded_position, 2);
  term({7}, 2); // not associated
  EXPECT_EQ(st.recorded_position, 0);
}

TEST_F(term_check, FactorsOfTwoListsPassSilently) {
  EXPECT_EQ(term({11, 12}, 1), (std::vector<i8b>{0, 0}));
  EXPECT_EQ(st.recorded_position, 2);
  EXPECT_EQ(st.held_position, 0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(term_check, EarlierListedLaterFactorWarnsOncePerStatement) {
  EXPECT_EQ(term({13, 12}, 5), (std::vector<i8b>{0, 0}));
  st.start_prediction_point();
  term({13, 12}, 5); // another term of the same point
  st.start_prediction_point();
  term({13, 12}, 6); // the next point
  ASSERT_EQ(eh.message_count, 4);
  EXPECT_EQ(eh.msg(1).message,
            "in predict statement 4, model term site:block involves two associated factors");
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(1).location, 1);
  EXPECT_EQ(eh.msg(2).message, "this is usually not necessary and should be avoided if possible");
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_EQ(st.warned_row, 5);
  st.start_statement();
  st.start_prediction_point();
  term({13, 12}, 9);
  EXPECT_EQ(eh.message_count, 6);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(term_check, LaterListedLaterFactorCannotBeWeighted) {
  EXPECT_EQ(term({12, 13}, 1), (std::vector<i8b>{0, 1}));
  EXPECT_EQ(st.recorded_position, 2);
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(eh.msg(1).message, "unable to properly weight predict statement 4, model term site:block as it "
                               "involves two associated factors");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_EQ(eh.msg(1).location, 1);
  EXPECT_EQ(eh.msg(2).message, "this is usually not necessary and should be avoided if possible");
  EXPECT_EQ(eh.msg(3).message,
            "if it cant be avoided, try reversing the order of the two associated components");
  EXPECT_EQ(eh.msg(3).etype, ehs_continuation);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(term_check, NoAssociationNoCheck) {
  st.associate_position = 0;
  EXPECT_EQ(term({13, 12}, 1), (std::vector<i8b>{0, 0}));
  EXPECT_EQ(st.recorded_position, 0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(NestingErrors, IncompleteLevelsAndInconsistentCodes) {
  prediction_design_state st;
  st.associate_position = 3;
  st.associated_count = 3;
  st.NESTL(1) = 4, st.NESTL(2) = 6;
  st.NESTV(1) = 2, st.NESTV(2) = 0, st.NESTV(3) = 5;
  farray2<i8b> counts(1, 4, 1, 10);
  counts.fill(0);
  counts(4, 7) = 11;
  error_handler eh;
  l_nesterr(eh, st, 0, 1, counts);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "there is an incomplete set of factor levels in the nesting for predict ");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.msg(2).message, to_string_integer_i8b_vec(std::vector<i8b>{2, 0, 5}));
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);

  st.last_level = -1;
  l_nesterr(eh, st, 7, 1, counts); // no enclosing factor: level 0
  EXPECT_EQ(st.last_level, 0);
  l_nesterr(eh, st, 7, 2, counts);
  EXPECT_EQ(st.last_level, 2); // (11 - 1) div 4
  l_nesterr(eh, st, 7, 2, counts);
  ASSERT_EQ(eh.message_count, 4);
  EXPECT_EQ(eh.msg(3).message, "nesting error detected in predict with nested factor 1");
  EXPECT_EQ(eh.msg(3).etype, ehs_warning);
  EXPECT_EQ(eh.msg(4).message, "nesting error detected in predict with nested factor 2");
  EXPECT_EQ(st.notice_count, 4);
  for (i8b i = 1; i <= 4; ++i)
    EXPECT_EQ(st.notice_codes(i), 1);
}

// Weights of A (2 levels, equations 1-2) and B (5 levels nested 2 + 3 in A, equations 3-7), records
// A: 10, 20 and B: 4, 6 | 5, 5, 10.
struct nesting_weights : ::testing::Test {
  prediction_request_arrays req = empty_requests(2, 1);
  prediction_design_state st;
  farray2<i8b> counts{1, 4, 1, 7};
  farray1<wp> sums{1, 7};
  farray1<i8b> work{1, 7};

  void SetUp() override {
    st.associate_position = 1;
    st.units_count = 2;
    st.associated_count = 2;
    st.NESTA(1) = 1, st.NESTA(2) = 2;
    st.NESTB(1) = 0, st.NESTL(1) = 2;
    st.NESTB(2) = 2, st.NESTL(2) = 5;
    counts.fill(0);
    const std::vector<i8b> codes = {1, 1, 1, 1, 2, 2, 2};
    const std::vector<wp> records = {10, 20, 4, 6, 5, 5, 10};
    for (i8b e = 1; e <= 7; ++e) {
      counts(4, e) = codes[static_cast<std::size_t>(e - 1)];
      sums(e) = records[static_cast<std::size_t>(e - 1)];
    }
    work.fill(0);
  }
  std::vector<wp> run(i8b previous, i8b &averaged) {
    l_asswts(st, req, 1, previous, averaged, 0, 2, sums, work, counts);
    return std::vector<wp>(sums.begin(), sums.end());
  }
  static void expect_near(const std::vector<wp> &got, const std::vector<wp> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-14) << "equation " << i + 1;
  }
};

TEST_F(nesting_weights, NothingClassifiedNothingAveraged) {
  i8b t = -1;
  const std::vector<wp> w = run(0, t);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(st.current_divisor, 30);
  // Record shares of A; B's occupied levels count one each.
  expect_near(w, {10. / 30, 20. / 30, 1. / 30, 1. / 30, 1. / 30, 1. / 30, 1. / 30});
}

TEST_F(nesting_weights, ClassifiedOuterFactor) {
  i8b t = -1;
  const std::vector<wp> w = run(1, t);
  EXPECT_EQ(t, 0);
  expect_near(w, {10, 20, 1. / 10, 1. / 10, 1. / 20, 1. / 20, 1. / 20});
}

TEST_F(nesting_weights, AveragedInnerFactorEqualShares) {
  req.FREC(4, frec_column(req, 1, 2)) = 1; // B averaged, no values given
  i8b t = -1;
  const std::vector<wp> w = run(0, t);
  EXPECT_EQ(t, 2);
  // Each of the 5 occupied sites 1/5; regions collect their sites' weights.
  expect_near(w, {2. / 5, 3. / 5, 0.2, 0.2, 0.2, 0.2, 0.2});
  EXPECT_EQ(work(3), 1);
}

TEST_F(nesting_weights, AveragedInnerFactorGivenValues) {
  const i8b b = frec_column(req, 1, 2);
  req.FREC(4, b) = 11;
  req.FREC(5, b) = 5;
  const std::vector<wp> values = {0.1, 0.2, 0.3, 0.25, 0.15};
  for (std::size_t i = 0; i < values.size(); ++i)
    req.PVALS(11 + static_cast<i8b>(i)) = values[i];
  i8b t = -1;
  const std::vector<wp> w = run(0, t);
  EXPECT_EQ(t, 2);
  expect_near(w, {0.3, 0.7, 0.1, 0.2, 0.3, 0.25, 0.15});
}

TEST_F(nesting_weights, AveragedInnerFactorWithinClassifiedOuter) {
  req.FREC(4, frec_column(req, 1, 2)) = 1;
  i8b t = -1;
  const std::vector<wp> w = run(1, t);
  EXPECT_EQ(t, 2);
  // A's levels count their occupied sites (2 and 3); each site an equal share of its region.
  expect_near(w, {2, 3, 0.5, 0.5, 1. / 3, 1. / 3, 1. / 3});
}

TEST_F(nesting_weights, EmptySiteKeepsNoWeight) {
  req.FREC(4, frec_column(req, 1, 2)) = 1;
  sums(5) = 0;
  counts(4, 5) = 0;
  i8b t = -1;
  const std::vector<wp> w = run(1, t);
  expect_near(w, {2, 2, 0.5, 0.5, 0, 0.5, 0.5});
}

// Three nested factors: A (2 levels, equations 1-2), B (3 levels: 2 in A1, 1 in A2; equations 3-5)
// and C (4 levels: 2 in B1, 1 in B2, 1 in B3; equations 6-9). B is averaged; C follows it.
TEST(NestingWeightsBelowTheAveragedFactor, RecordSharesOrEqualShares) {
  for (const bool c_averaged : {false, true}) {
    SCOPED_TRACE(c_averaged ? "C averaged too" : "C by its records");
    prediction_request_arrays req = empty_requests(3, 1);
    prediction_design_state st;
    st.associate_position = 1;
    st.units_count = st.associated_count = 3;
    for (i8b k = 1; k <= 3; ++k)
      st.NESTA(k) = k;
    st.NESTB(1) = 0, st.NESTL(1) = 2;
    st.NESTB(2) = 2, st.NESTL(2) = 3;
    st.NESTB(3) = 5, st.NESTL(3) = 4;
    req.FREC(4, frec_column(req, 1, 2)) = 1;
    req.FREC(4, frec_column(req, 1, 3)) = c_averaged ? 1 : 0;
    // Codes: A's levels 1; B's its region; C's (region of its B) x 3 + level of its B.
    const std::vector<i8b> codes = {1, 1, 1, 1, 2, 4, 4, 5, 9};
    const std::vector<wp> records = {10, 5, 6, 4, 5, 2, 4, 4, 5};
    farray2<i8b> counts(1, 4, 1, 9);
    counts.fill(0);
    farray1<wp> sums(1, 9);
    farray1<i8b> work(1, 9);
    work.fill(0);
    for (i8b e = 1; e <= 9; ++e) {
      counts(4, e) = codes[static_cast<std::size_t>(e - 1)];
      sums(e) = records[static_cast<std::size_t>(e - 1)];
    }
    i8b t = -1;
    l_asswts(st, req, 1, 0, t, 0, 3, sums, work, counts);
    EXPECT_EQ(t, 2);
    // B: a third each, collected by A; C (its records set to 1 as the last position) shares its B's
    // weight by records of B, or equally among the Cs of its B.
    const std::vector<wp> expected =
        c_averaged
            ? std::vector<wp>{2. / 3, 1. / 3, 1. / 3, 1. / 3, 1. / 3, 1. / 6, 1. / 6, 1. / 3, 1. / 3}
            : std::vector<wp>{2. / 3, 1. / 3, 1. / 3, 1. / 3, 1. / 3, 1. / 18, 1. / 18, 1. / 12, 1. / 15};
    for (i8b e = 1; e <= 9; ++e)
      EXPECT_NEAR(sums(e), expected[static_cast<std::size_t>(e - 1)], 1e-14) << "equation " << e;
    // B1's records kept before they became weights, or the number of Cs within B1.
    EXPECT_EQ(work(3), c_averaged ? 2 : 6);
  }
}

} // namespace
} // namespace associated_factors_test
} // namespace ondrel
