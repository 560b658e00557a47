// The rules that decide, inside the variance-parameter update, whether the AI proposal of a US(2)
// matrix stands, is shortened, pulled back or replaced by an EM step (l_in_us for an AI row,
// l_rgmstr_10 for a structure, l_single_step_em), each case from a small hand-made state.
#include "engine/iteration/variance_update_object.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace em_update_rules_test {
namespace {

using vupd_detail::pk;

// Parameters 1-3 a US(2) matrix (structure 1), crossed with an identity of 10 levels (structure 2), or
// with another partner; parameter 4 a free variance. Entry values (1, 0.5, 1) and 2; the values before
// the previous update, toward which a block is pulled back, (0.9, 0.3, 0.8) and 1.5.
struct us_state {
  error_handler eh;
  farray1<wp> GAMMAS, AIMAT, AIOUT, SCORES, STRVAL, GAMMA0, GAMCOEF, GAMLOWER;
  farray2<i8b> AIMAP, STRUC;
  farray2<wp> SCOREOUT;
  farray1<i8b> PTYPE, PCON, GAMLINK, TYFACT, RLEVEL;
  i8b AIOPT10 = 0, AIOPT33 = 0, MAXCHG = 0, NADJUST = 0, NAISING = 0;
  std::array<i8b, 4> aiopt{0, 1000, 0, -1};
  k7vupd_em_context em{};
  wp NESTIM = 0.0, STEPF = 0.5, DAMPUSED = 1.0, STEPPREV = 1.0;
  std::array<wp, 3> entry{1.0, 0.5, 1.0};
  std::array<wp, 3> previous{0.9, 0.3, 0.8}; // GAMMA0: the values before the previous update

  // proposal: the AI step's values of the US block; divisor: STRUC(15) of the US matrix.
  explicit us_state(std::array<wp, 3> proposal, i8b divisor = 1, i8b partner_class = 0) {
    GAMMAS.allocate(1, 4);
    for (iwb k = 1; k <= 3; ++k)
      GAMMAS(k) = proposal[static_cast<std::size_t>(k - 1)];
    GAMMAS(4) = 2.0;
    AIMAT.allocate(1, 10, 0.0);
    for (iwb k = 1; k <= 4; ++k)
      AIMAT(pk(k, k)) = 2.0;
    AIMAT(pk(4, 1)) = 0.3;
    AIMAT(pk(4, 2)) = -0.2;
    SCORES.allocate(1, 4);
    const wp s[4] = {0.1, 1.2, -0.1, 0.4};
    for (iwb k = 1; k <= 4; ++k)
      SCORES(k) = s[k - 1];
    STRVAL.allocate(1, 2, -1.0);
    GAMMA0.allocate(1, 4, 1.5);
    for (iwb k = 1; k <= 3; ++k)
      GAMMA0(k) = previous[static_cast<std::size_t>(k - 1)];
    GAMCOEF.allocate(1, 4, 1.0);
    GAMLOWER.allocate(1, 4, 0.0);
    PTYPE.allocate(1, 4, 1);
    PTYPE(2) = 2;
    PCON.allocate(1, 4, 1);
    GAMLINK.allocate(1, 4, 0);
    AIMAP.allocate(1, 2, 1, 4);
    for (iwb k = 1; k <= 4; ++k)
      AIMAP(1, k) = AIMAP(2, k) = k;
    STRUC.allocate(1, 15, 1, 2);
    STRUC.fill(0);
    STRUC(1, 1) = 2 * divisor;
    STRUC(2, 1) = 3;
    STRUC(3, 1) = 9;
    STRUC(4, 1) = 1;
    STRUC(15, 1) = divisor;
    STRUC(1, 2) = 10;
    STRUC(3, 2) = partner_class;
    STRUC(15, 2) = 1;
    TYFACT.allocate(1, 1, 20001);
    RLEVEL.allocate(1, 1, 20);
    em.eq.NT = 1;
    em.eq.term_links = TYFACT;
    em.eq.term_sizes = RLEVEL;
  }

  // The update object of one call at iteration `iter`, its work copies set as the update sets them
  // (A and B the entry values, S the AI matrix).
  vupd_detail::update call(i8b iter) {
    vupd_detail::update u{eh,     GAMMAS, 4,       AIMAP,   4,       AIMAT, AIOUT,    SCORES,   SCOREOUT,
                          2,      STRUC,  AIOPT10, AIOPT33, aiopt,   0.0,   STRVAL,   em,       NESTIM,
                          GAMMA0, PTYPE,  PCON,    GAMLINK, GAMCOEF, 4,     1,        GAMLOWER, 0,
                          STEPF,  1,      MAXCHG,  0,       NADJUST, iter,  DAMPUSED, STEPPREV, NAISING};
    u.A.allocate(1, 4);
    u.B.allocate(1, 4);
    for (iwb k = 1; k <= 4; ++k)
      u.A(k) = u.B(k) = k <= 3 ? entry[static_cast<std::size_t>(k - 1)] : 2.0;
    u.S = AIMAT;
    return u;
  }
  std::array<wp, 3> block() const { return {GAMMAS(1), GAMMAS(2), GAMMAS(3)}; }
  std::array<i8b, 3> codes() const { return {PCON(1), PCON(2), PCON(3)}; }
  bool has(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text)
        return true;
    return false;
  }
};

// A 2 x 2 proposal with unit variances and correlation r: its conditioning ratio is 1/(1 - r²).
std::array<wp, 3> correlated(wp ratio) {
  return {1.0, std::sqrt(1.0 - 1.0 / ratio), 1.0};
}
const std::array<wp, 3> well = {1.0, 0.2, 1.0};       // positive definite, ratio 1.04
const std::array<wp, 3> indefinite = {1.0, 1.5, 1.0}; // a negative pivot
const std::array<wp, 3> singular = {1.0, 1.0, 1.0};   // a zero pivot, none negative

std::array<wp, 3> pulled_back(const std::array<wp, 3> &p, const std::array<wp, 3> &e) {
  return {(p[0] + 2 * e[0]) / 3, (p[1] + 2 * e[1]) / 3, (p[2] + 2 * e[2]) / 3};
}

struct rule_case {
  const char *what;
  std::array<wp, 3> proposal;
  i8b aiopt33, iter;
  wp stepf;
  std::array<i8b, 3> codes;
  i8b divisor;
  // expected
  i8b status;
  wp stepf_after;
  enum { kept, pulled, em_step } values;
  std::array<i8b, 3> codes_after;
  i8b em_updates;
};

// The block after the call: the proposal kept or pulled back in GAMMAS, or the EM values in the update's
// restart copy B (where both the single step and k7vemu leave them).
void expect_values(const us_state &s, const vupd_detail::update &u, decltype(rule_case::values) values,
                   const std::array<wp, 3> &proposal) {
  std::array<wp, 3> got = s.block();
  if (values == rule_case::kept) {
    EXPECT_EQ(got, proposal);
  } else if (values == rule_case::pulled) {
    const std::array<wp, 3> want = pulled_back(proposal, s.previous);
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_DOUBLE_EQ(got[k], want[k]) << k;
  } else {
    got = {u.B(1), u.B(2), u.B(3)};
    // The single EM step from the entry values: G + (1/q) G W G, q = 10, W the scores with the
    // diagonal doubled, formed densely here.
    const double G[2][2] = {{1.0, 0.5}, {0.5, 1.0}};
    const double W[2][2] = {{0.2, 1.2}, {1.2, -0.2}};
    double GWG[2][2] = {};
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < 2; ++k)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            GWG[i][k] += G[i][a] * W[a][b] * G[b][k];
    EXPECT_NEAR(got[0], 1.0 + GWG[0][0] / 10, 1e-12);
    EXPECT_NEAR(got[1], 0.5 + GWG[1][0] / 10, 1e-12);
    EXPECT_NEAR(got[2], 1.0 + GWG[1][1] / 10, 1e-12);
  }
}

// One row of a rule table: the state the row sets, the rule's status and what the call leaves.
template <class Rule> void expect_rule_case(const rule_case &c, Rule rule) {
  SCOPED_TRACE(c.what);
  us_state s(c.proposal, c.divisor);
  s.AIOPT33 = c.aiopt33;
  s.STEPF = c.stepf;
  for (iwb k = 1; k <= 3; ++k)
    s.PCON(k) = c.codes[static_cast<std::size_t>(k - 1)];
  vupd_detail::update u = s.call(c.iter);
  const i8b status = rule(u);
  ASSERT_FALSE(s.eh.terminate);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(s.STEPF, c.stepf_after);
  EXPECT_EQ(s.codes(), c.codes_after);
  EXPECT_EQ(s.AIOPT10, c.em_updates);
  expect_values(s, u, c.values, c.proposal);
}

// l_rgmstr_10 for the US structure, each row one path of its rules.
TEST(EmUpdateRules, StructureRuleTable) {
  using v = rule_case;
  const std::array<i8b, 3> free{1, 1, 1};
  const rule_case cases[] = {
      {"positive definite proposal stands", well, 0, 3, 0.5, free, 1, 1, 0.5, v::kept, free, 0},
      {"a held code (4) keeps the proposal",
       indefinite,
       0,
       3,
       0.5,
       {1, 4, 1},
       1,
       1,
       0.5,
       v::kept,
       {1, 4, 1},
       0},
      {"halving needs iteration 2: at 1 the single EM step",
       indefinite,
       0,
       1,
       0.9,
       free,
       1,
       0,
       0.9,
       v::em_step,
       {51, 51, 51},
       1},
      {"step halved past 0.8", indefinite, 0, 3, 0.9, free, 1, 2, 0.45, v::kept, free, 0},
      {"step of exactly 0.8 (single precision) not halved again",
       indefinite,
       0,
       3,
       static_cast<wp>(0.8f),
       {1, 6, 1},
       1,
       3,
       static_cast<wp>(0.8f),
       v::pulled,
       {1, 6, 1},
       1},
      {"a code 4..7 pulls the block back",
       indefinite,
       0,
       3,
       0.5,
       {1, 7, 1},
       1,
       3,
       0.5,
       v::pulled,
       {1, 7, 1},
       1},
      {"divisor 2 with only a zero pivot stands", singular, 0, 3, 0.9, free, 2, 1, 0.9, v::kept, free, 0},
      {"divisor 2 with a negative pivot is halved", indefinite, 0, 3, 0.9, free, 2, 2, 0.45, v::kept, free,
       0},
      {"two leading EM iterations: iteration 1 whatever the proposal",
       well,
       20,
       1,
       0.9,
       free,
       1,
       0,
       0.9,
       v::em_step,
       {51, 51, 51},
       0},
      {"two leading EM iterations: iteration 2",
       well,
       20,
       2,
       0.9,
       free,
       1,
       0,
       0.9,
       v::em_step,
       {51, 51, 51},
       0},
      {"two leading EM iterations: from iteration 3 the tests again", well, 20, 3, 0.9, free, 1, 1, 0.9,
       v::kept, free, 0},
  };
  for (const rule_case &c : cases)
    expect_rule_case(c, [](vupd_detail::update &u) { return u.l_rgmstr_10(1); });
}

// After an EM step of k7vemu the update goes on (status 1) from AIOPT(33) = 11 and is redone (2) below;
// a block code 77 becomes 51 before the step; a known matrix beside the US matrix makes the single
// step the rule from then on (AIOPT(33) = 5).
TEST(EmUpdateRules, StructureStatusAfterTheEmStep) {
  const struct {
    i8b aiopt33, partner_class;
    i8b status, aiopt33_after;
  } cases[] = {{11, 8, 1, 11}, {1, 8, 2, 1}, {15, 0, 1, 15}, {5, 0, 2, 5}, {1, -1, 2, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "AIOPT(33) " << c.aiopt33 << ", partner class " << c.partner_class);
    us_state s(indefinite, 1, c.partner_class);
    s.AIOPT33 = c.aiopt33;
    s.PCON(2) = 77;
    vupd_detail::update u = s.call(3);
    const i8b status = u.l_rgmstr_10(1);
    ASSERT_FALSE(s.eh.terminate);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(s.AIOPT33, c.aiopt33_after);
    EXPECT_EQ(s.AIOPT10, 1);
    // 77 became 51 before the step, which then raised every code of the block by 60 and counted only the
    // two parameters not already held (below 51) as changed.
    EXPECT_EQ(s.codes(), (std::array<i8b, 3>{61, 111, 61}));
    EXPECT_EQ(s.MAXCHG, 2);
    expect_values(s, u, rule_case::em_step, indefinite);
  }
}

// l_in_us for the AI row of the covariance, each row one path of its rules.
TEST(EmUpdateRules, AiRowRuleTable) {
  using v = rule_case;
  const std::array<i8b, 3> free{1, 1, 1};
  const rule_case cases[] = {
      {"no EM option: a free code is not eligible", indefinite, 0, 3, 0.9, free, 1, 1, 0.9, v::kept, free, 0},
      {"no EM option: code 51 eligible, a well-conditioned matrix stands",
       well,
       0,
       3,
       0.9,
       {51, 51, 51},
       1,
       0,
       0.9,
       v::kept,
       {51, 51, 51},
       0},
      {"no EM option: an ill-conditioned but positive definite matrix stands",
       correlated(1001.0),
       0,
       3,
       0.9,
       {51, 51, 51},
       1,
       0,
       0.9,
       v::kept,
       {51, 51, 51},
       0},
      {"EM option: ratio below 1000 stands", correlated(999.0), 1, 3, 0.9, free, 1, 0, 0.9, v::kept, free, 0},
      {"EM option: ratio above 1000 halves the step", correlated(1001.0), 1, 3, 0.9, free, 1, 2, 0.45,
       v::kept, free, 0},
      {"halved at iteration 1 too", indefinite, 1, 1, 0.9, free, 1, 2, 0.45, v::kept, free, 0},
      {"not halved after iteration 9: the EM step",
       indefinite,
       5,
       10,
       0.9,
       free,
       1,
       0,
       0.9,
       v::em_step,
       {61, 61, 61},
       1},
      {"divisor 2 with only a zero pivot stands", singular, 1, 3, 0.9, free, 2, 0, 0.9, v::kept, free, 0},
      {"a last digit of 4 or more pulls back and holds",
       indefinite,
       1,
       3,
       0.5,
       {1, 14, 1},
       1,
       1,
       0.5,
       v::pulled,
       {51, 14, 51},
       0},
  };
  for (const rule_case &c : cases)
    expect_rule_case(c, [](vupd_detail::update &u) { return u.l_in_us(2); });
}

// A constrained element (a code other than 1 below 10) keeps the block out of the EM step, with one
// notice however often it is met.
TEST(EmUpdateRules, ConstrainedBlockIsNotEmUpdated) {
  us_state s(indefinite);
  s.AIOPT33 = 5;
  s.PCON(3) = 3;
  vupd_detail::update u = s.call(3);
  EXPECT_EQ(u.l_in_us(1), 0);
  EXPECT_EQ(u.l_in_us(2), 0);
  ASSERT_FALSE(s.eh.terminate);
  EXPECT_EQ(s.block(), indefinite);
  EXPECT_EQ(s.AIOPT10, 0);
  int notices = 0;
  for (i8b i = 1; i <= s.eh.message_count; ++i)
    notices += s.eh.msg(i).message == "No EM update of constrained US structure" ? 1 : 0;
  EXPECT_EQ(notices, 1);
}

} // namespace
} // namespace em_update_rules_test
} // namespace ondrel
