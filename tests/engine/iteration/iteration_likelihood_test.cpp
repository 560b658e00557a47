// The REML log-likelihood, df and σ² of one iteration against a dense computation, and the steps
// around the AI matrix.
#include "../equations/mme_fixture.hpp"
#include "engine/equations/row_linked_store.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/is_missing_value.hpp"
#include "k7vitr_fixture.hpp"
#include "one_way_iteration.hpp"
#include "store_contents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace iteration_likelihood_test {
namespace {

using test::at;
using test::dense;
using test::iteration_case;
using test::one_way;

// a (m x k) times b (k x n), column-major.
dense product(const dense &a, const dense &b, i8b m, i8b k, i8b n) {
  dense c(static_cast<std::size_t>(m * n), 0.0);
  for (i8b i = 1; i <= m; ++i)
    for (i8b j = 1; j <= n; ++j)
      for (i8b l = 1; l <= k; ++l)
        at(c, m, i, j) += a[static_cast<std::size_t>((l - 1) * m + i - 1)] * at(b, k, l, j);
  return c;
}
dense transpose(const dense &a, i8b m, i8b n) {
  dense t(static_cast<std::size_t>(m * n));
  for (i8b i = 1; i <= m; ++i)
    for (i8b j = 1; j <= n; ++j)
      at(t, n, j, i) = a[static_cast<std::size_t>((j - 1) * m + i - 1)];
  return t;
}

struct reml_oracle {
  wp L, sigma2, yPy;
};

// REML of y = Xb + Zu + e, var(u) = γσ²I, var(e) = σ²W⁻¹; X the three A columns (μ is aliased).
reml_oracle dense_reml(const one_way &fx, wp gamma, const std::vector<wp> &w) {
  const i8b n = one_way::nrec;
  dense X(static_cast<std::size_t>(n * 3), 0.0), Z(static_cast<std::size_t>(n * 4), 0.0), y(fx.y);
  for (i8b r = 1; r <= n; ++r) {
    at(X, n, r, fx.A[static_cast<std::size_t>(r - 1)]) = 1.0;
    at(Z, n, r, fx.B[static_cast<std::size_t>(r - 1)]) = 1.0;
  }
  dense H = product(Z, transpose(Z, n, 4), n, 4, n);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      at(H, n, i, j) = gamma * at(H, n, i, j) + (i == j ? 1.0 / w[static_cast<std::size_t>(i - 1)] : 0.0);
  const dense Hi = test::inverse(H, n);
  const dense HiX = product(Hi, X, n, n, 3);
  const dense XHX = product(transpose(X, n, 3), HiX, 3, n, 3);
  const dense XHXi = test::inverse(XHX, 3);
  dense P = Hi;
  const dense M = product(product(HiX, XHXi, n, 3, 3), transpose(HiX, n, 3), n, 3, n);
  for (std::size_t k = 0; k < P.size(); ++k)
    P[k] -= M[k];
  const dense Py = product(P, y, n, n, 1);
  wp yPy = 0.0;
  for (i8b i = 0; i < n; ++i)
    yPy += y[static_cast<std::size_t>(i)] * Py[static_cast<std::size_t>(i)];
  const wp df = 9.0, s2 = yPy / df;
  const wp L = -0.5 * (df * std::log(s2) + test::log_abs_det(H, n) + test::log_abs_det(XHX, 3) + df);
  return {L, s2, yPy};
}

// The one-way fixture through the library's stages, up to the record working variables.
struct one_way_iteration : test::one_way_iteration {
  explicit one_way_iteration(wp gamma, const std::vector<wp> &weights = {})
      : test::one_way_iteration(gamma, 1.0, weights) {
    ctl.AIOPT(5) = 2;
  }
  void run() { run_iteration(eh, ts); }
};

TEST(IterationLikelihood, OneWayModelMatchesTheDenseReml) {
  for (const wp gamma : {0.5, 2.0}) {
    one_way_iteration it(gamma);
    it.run();
    ASSERT_FALSE(it.eh.terminate) << it.eh.eht_last_message();
    const reml_oracle o = dense_reml(it.fx, gamma, std::vector<wp>(one_way::nrec, 1.0));
    EXPECT_EQ(it.res.NEDF, 9);
    EXPECT_NEAR(it.res.S2, o.sigma2, 1e-10 * o.sigma2) << "gamma " << gamma;
    EXPECT_NEAR(it.res.STATS(16), o.yPy, 1e-10 * o.yPy);
    EXPECT_NEAR(it.res.LOGL, o.L, 1e-10 * std::abs(o.L)) << "gamma " << gamma;
    EXPECT_EQ(it.res.STATS(12), it.res.LOGL);
    for (i8b r = 1; r <= one_way::nrec; ++r)
      EXPECT_TRUE(std::isfinite(it.res.residuals(r, 1)));
    EXPECT_EQ(it.fac.f.D(3), 0.0) << "run mode 2 leaves the pivots zero";
  }
}

TEST(IterationLikelihood, WeightedRecordsChangeTheLikelihoodAsTheDenseOne) {
  std::vector<wp> w;
  for (i8b r = 0; r < one_way::nrec; ++r)
    w.push_back(r % 3 == 0 ? 1.0 : r % 3 == 1 ? 2.0 : 0.5);
  one_way_iteration a(0.5, w), b(2.0, w);
  a.run();
  b.run();
  ASSERT_FALSE(a.eh.terminate) << a.eh.eht_last_message();
  ASSERT_FALSE(b.eh.terminate) << b.eh.eht_last_message();
  const wp want = dense_reml(a.fx, 0.5, w).L - dense_reml(b.fx, 2.0, w).L;
  EXPECT_NEAR(a.res.LOGL - b.res.LOGL, want, 1e-10 * std::abs(a.res.LOGL));
}

// --- The steps on their own --------------------------------------------------------------------------------

TEST(IterationLikelihood, ResidualDfFromRanksAndKnownMatrixGroups) {
  iteration_case t(10, 4);
  t.links = {0, 10001};
  t.fac.f.accepted.allocate(1, 2);
  k7vitr_call c = t.call();
  // term 1 fixed of rank 0; term 2 on a known matrix of 2 levels with one fixed group.
  t.fac.f.accepted(1) = 0;
  t.fac.f.accepted(2) = 3;
  const i8b id = t.known.amtxs_get_free_pos(t.eh);
  t.known.m(id).nrow = 2;
  t.known.m(id).ngroups = 1;
  t.st.STRUC(3, 1) = -id;
  c.residual_count = 1;
  c.AIOPT[9] = 2;
  c.res.logC = 1.5;
  c.res.LOGL = 0.25;
  k7vitr_residual_df(t.eh, c);
  EXPECT_EQ(t.res.NEDF, 2 + 10 - 1 - 0 + (4 - 3 - 1 * (4 / 2)));
  EXPECT_DOUBLE_EQ(t.res.STATS(13), 1.5);
  EXPECT_DOUBLE_EQ(t.res.STATS(14), 0.25);
  EXPECT_DOUBLE_EQ(t.res.LOGL, 1.75);
}

TEST(IterationLikelihood, NoResidualDfIsAnError) {
  iteration_case t;
  k7vitr_call c = t.call();
  t.res.dense.allocate(1, 3, 1.0);
  t.res.NEDF = 0;
  k7vitr_likelihood(t.eh, c);
  ASSERT_TRUE(t.eh.terminate);
  EXPECT_TRUE(t.has("no residual degrees of freedom", ehs_error));
}

struct step_case {
  wp factor, previous, L_pieces;
  i8b switch12;
  wp after;
};

TEST(IterationLikelihood, StepFactorFallsAfterALargeChange) {
  // Several sections: L = -0.5 (pieces + y'Py) with y'Py = 2.
  const std::vector<step_case> cases{{0.3, 0.0, 298.0, 1, 0.1},
                                     {0.25, 0.0, 298.0, 1, 0.25},
                                     {0.3, 0.0, 298.0, 0, 0.3},
                                     {0.3, 0.0, 100.0, 1, 0.3}};
  for (const step_case &k : cases) {
    iteration_case t;
    t.model.NSECT = 2;
    k7vitr_call c = t.call();
    t.res.dense.allocate(1, 3, 0.0);
    t.res.dense(1) = 2.0;
    t.res.NEDF = 5;
    t.res.LOGL = k.L_pieces;
    t.res.STATS(12) = k.previous;
    t.par.step_factor = k.factor;
    c.AIOPT[12] = k.switch12;
    k7vitr_likelihood(t.eh, c);
    EXPECT_DOUBLE_EQ(t.res.LOGL, -0.5 * (k.L_pieces + 2.0));
    EXPECT_DOUBLE_EQ(t.res.STATS(18), t.res.LOGL - k.previous);
    EXPECT_DOUBLE_EQ(t.res.S2, 1.0);
    EXPECT_NEAR(t.par.step_factor, k.after, 1e-15);
  }
}

TEST(IterationLikelihood, InitialValueHintsInIterationOne) {
  for (const wp ratio : {4.0, 0.1, 1.0}) {
    iteration_case t;
    t.model.NSECT = 2;
    t.comm.sa_like = true;
    k7vitr_call c = t.call();
    t.res.dense.allocate(1, 3, 0.0);
    t.res.NEDF = 10;
    t.res.dense(1) = ratio * 10.0;
    k7vitr_likelihood(t.eh, c);
    EXPECT_EQ(t.has("some initial variance parameters may be too small", ehs_notice), ratio > 3.0);
    EXPECT_EQ(t.has("some initial variance parameters may be too large", ehs_notice), ratio < 0.2);
    EXPECT_EQ(t.has("if the job fails, scale up the data or improve the initial values", ehs_continuation),
              ratio != 1.0);
  }
}

TEST(IterationAiMatrix, ParameterMapAndThePlaceholderThroughTheIteration) {
  iteration_case t;
  // Two sections; parameters 1, 2 belong to terms (NT = 2).
  t.parameters({0.0, 0.0, 0.0, missing_value, 1.0, 1.0});
  t.par.eligible(1) = 0;
  farray2<i8b> rs(1, 3, 1, 2);
  rs(1, 1) = 3;
  rs(1, 2) = 2;
  rs(2, 1) = 5;
  rs(2, 2) = 6;
  rs(3, 1) = rs(3, 2) = 1;
  t.model.NSECT = 2;
  t.model.RSECT = rs;
  k7vitr_call c = t.call();
  k7vitr_parameter_map(t.eh, c);
  ASSERT_FALSE(t.eh.terminate);
  EXPECT_EQ(c.placeholder, 1);
  EXPECT_EQ(t.par.PCON(1), 5);
  ASSERT_EQ(t.res.NAI, 4);
  const std::vector<i8b> order{1, 3, 5, 6};
  for (i8b k = 1; k <= 4; ++k)
    EXPECT_EQ(t.res.AIMAP(2, k), order[static_cast<std::size_t>(k - 1)]);
  EXPECT_EQ(t.res.AIMAP(1, 2), 0) << "a zero term parameter stays out";
  EXPECT_EQ(t.res.AIMAP(1, 4), 0) << "a missing parameter stays out";
  EXPECT_EQ(t.res.AI.size(), 4 * 7 / 2);

  // Scores: the response row moves into them; the placeholder is then held.
  c.placeholder_pos = 1;
  t.res.S2 = 1.0;
  t.res.scores.allocate(1, 4, 0.0);
  for (i8b k = 1; k <= 10; ++k)
    t.res.AI(k) = static_cast<wp>(k);
  k7vitr_ai_adjustments(c);
  EXPECT_EQ(t.par.PCON(1), 4);
  EXPECT_EQ(t.res.scores(1), 0.0);
  EXPECT_DOUBLE_EQ(t.res.scores(3), 4.0);

  k7vitr_after_update(t.eh, c, t.stages);
  EXPECT_EQ(c.AIOPT[48], 1);
  ASSERT_EQ(t.res.NAI, 3);
  EXPECT_EQ(t.par.GAMMAS(1), 0.0);
  EXPECT_EQ(t.res.AIMAP(2, 1), 3);
  EXPECT_EQ(t.res.AIMAP(1, 5), 2);
  // Rows 2..4 of the 4 x 4 triangle: (2,2)=3, (3,2)=5, (3,3)=6, (4,2)=8, (4,3)=9, (4,4)=10.
  const std::vector<wp> left{3, 5, 6, 8, 9, 10};
  for (i8b k = 1; k <= 6; ++k)
    EXPECT_EQ(t.res.AI(k), left[static_cast<std::size_t>(k - 1)]) << k;
}

TEST(IterationAiMatrix, ResponseRowScalingRescalingAndTheProfiledParameter) {
  iteration_case t;
  k7vitr_call c = t.call();
  k7vitr_parameter_map(t.eh, c);
  ASSERT_EQ(t.res.NAI, 2);
  c.placeholder_pos = 2;
  t.res.S2 = 2.0;
  t.res.AI(1) = 1.0;
  t.res.AI(2) = 4.0;
  t.res.AI(3) = 8.0;
  k7vitr_ai_scaling(c);
  EXPECT_DOUBLE_EQ(t.res.AI(3), 2.0) << "times 0.5 / σ²";
  c.AIOPT[58] = 1;
  t.res.STATS(19) = 3.0;
  t.res.scores.allocate(1, 2, 0.0);
  t.res.scores(1) = 0.5;
  k7vitr_ai_adjustments(c);
  // (1,1) by 9, (2,1) by 3 then by σ²; (2,2) by σ² twice; score 1 takes the scaled (2,1).
  EXPECT_DOUBLE_EQ(t.res.AI(1), 2.25);
  EXPECT_DOUBLE_EQ(t.res.scores(1), 0.5 + 3.0);
  EXPECT_DOUBLE_EQ(t.res.AI(2), 1.5);
  EXPECT_DOUBLE_EQ(t.res.AI(3), 0.5);
  EXPECT_EQ(t.res.scores(2), 0.0);
  EXPECT_EQ(c.profiled, 2);
  EXPECT_EQ(t.par.PCON(2), 1) << "one section keeps the scale's code";
}

// --- Random part ----------------------------------------------------------------------------------

// The equations as the random part leaves them, captured before the absorption works on them.
dense captured_equations;

void capture_then_absorb(error_handler &eh, k7vitr_call &c) {
  test::equations eq(c.model.NEQ, c.terms.NDENSE);
  eq.dense_block.assign(c.res.dense.data(), c.res.dense.data() + packed_length(c.terms.NDENSE));
  eq.sparse = c.store;
  captured_equations = eq.full();
  k7vitr_default_stages().absorption(eh, c);
}

struct term_status_case {
  i8b status, active;
  bool takes_part;
};

// G⁻¹ goes only to the terms that take part: a term the iteration dropped (status 11), or one of
// another submodel than the active one, gets none even while its ratio is not zero, so its equations
// stay empty (the residual part leaves them out as well) instead of holding G⁻¹ alone.
TEST(IterationRandomPart, OnlyTermsOfTheActiveStatusGetTheirGInverse) {
  const wp gamma = 0.5;
  const std::vector<term_status_case> cases{{0, 0, true}, {11, 0, false}, {2, 2, true}, {2, 0, false}};
  for (const term_status_case &k : cases) {
    const std::string where = "status " + std::to_string(k.status) + " active " + std::to_string(k.active);
    test::one_way_iteration t(gamma, 1.0);
    t.ctl.AIOPT(5) = 1; // end after the absorption
    t.terms.status(3) = k.status;
    t.model.active_status = k.active;
    k7vitr_stages stages = k7vitr_default_stages();
    stages.absorption = capture_then_absorb;
    captured_equations.clear();
    t.run_iteration(t.eh, t.ts, &stages);
    ASSERT_FALSE(t.eh.terminate) << where;
    const i8b n = one_way::neq;
    ASSERT_EQ(captured_equations.size(), static_cast<std::size_t>(n * n)) << where;
    const dense W = t.fx.W();
    const dense wtw = product(transpose(W, one_way::nrec, n), W, n, one_way::nrec, n);
    // B's four equations follow the response, μ and A's three.
    for (i8b i = 6; i <= n; ++i)
      for (i8b j = 6; j <= i; ++j) {
        const wp want = k.takes_part ? at(wtw, n, i, j) + (i == j ? 1.0 / gamma : 0.0) : 0.0;
        EXPECT_NEAR(at(captured_equations, n, i, j), want, 1e-12)
            << where << " at (" << i << ", " << j << ")";
      }
  }
}

// --- Terms outside the active status after the random part ------------------------------------------

// Two random terms beside mu: term 2 (equations 3-4) and term 3 (equations 5-7), each with a parameter
// of its own (keys 1 and 2), solutions û nonzero everywhere, as an imputation pass of another submodel
// leaves them. Each case gives the terms' status and the active status.
struct active_terms_case {
  i8b status2, status3, active;
  bool takes2, takes3;
};

const std::vector<active_terms_case> active_terms_cases{{0, 0, 0, true, true},
                                                        {11, 0, 0, false, true},
                                                        {2, 3, 2, true, false},
                                                        {2, 3, 3, false, true},
                                                        {0, 3, 2, true, false}};

struct two_random_terms : iteration_case {
  std::vector<i8b> sizes3{1, 2, 3}, links3{0, 1, 2};
  const std::vector<wp> theta{0.5, 2.0};
  const std::vector<wp> u{0.0, 0.3, -1.2, 0.7, 0.4, -0.9, 1.5}; // equations 1..7
  two_random_terms(const active_terms_case &k, const std::vector<i8b> &links) {
    links3 = links;
    model.NT = 3;
    model.NEQ = 7;
    model.term_sizes = fspan1<const i8b>(sizes3);
    model.term_links = fspan1<const i8b>(links3);
    terms.status.allocate(1, 3, 0);
    terms.status(2) = k.status2;
    terms.status(3) = k.status3;
    model.active_status = k.active;
    parameters({theta[0], theta[1], 1.0});
    fac.f.solution.allocate(1, 7, 1, 2);
    fac.f.solution.fill(0.0);
    for (i8b e = 1; e <= 7; ++e)
      fac.f.solution(e, 1) = u[static_cast<std::size_t>(e - 1)];
    fac.f.accepted.allocate(1, 3, 0);
    for (i8b t = 1; t <= 3; ++t)
      fac.f.accepted(t) = sizes3[static_cast<std::size_t>(t - 1)];
  }
  bool takes(const active_terms_case &k, i8b t) const { return t == 2 ? k.takes2 : k.takes3; }
  static i8b first_equation(i8b t) { return t == 2 ? 3 : 5; }
};

std::string where_of(const active_terms_case &k) {
  return "status " + std::to_string(k.status2) + ", " + std::to_string(k.status3) + " active " +
         std::to_string(k.active);
}

// The G working variables û/θ under the parameter's key, and the term's c(t) log θ, come only from the
// terms that took part in the equations: a term the iteration dropped, or one of another submodel, adds
// no row and nothing to the log-likelihood although its θ and û are not 0.
TEST(IterationActiveTerms, GWorkingVariablesOnlyOfTermsThatTakePart) {
  for (const active_terms_case &k : active_terms_cases) {
    const std::string where = where_of(k);
    two_random_terms t(k, {0, 1, 2});
    k7vitr_call c = t.call();
    for (i8b g = 1; g <= 3; ++g)
      t.res.AIMAP(1, g) = t.res.AIMAP(2, g) = g;
    t.wv.A.allocate(1, 200);
    std::fill_n(t.wv.A.data(), 200, linklist{});
    t.wv.capA = 200;
    t.res.LOGL = 0.0;
    k7vitr_default_stages().g_working_variables(t.eh, c);
    ASSERT_FALSE(t.eh.terminate) << where << ": " << t.eh.eht_last_message();
    test::cellmap want;
    wp logdet = 0.0;
    for (i8b term = 2; term <= 3; ++term) {
      if (!t.takes(k, term))
        continue;
      const i8b g = term - 1, n = t.sizes3[static_cast<std::size_t>(term - 1)];
      const wp th = t.theta[static_cast<std::size_t>(g - 1)];
      for (i8b e = t.first_equation(term); e < t.first_equation(term) + n; ++e)
        want[{e, g}] = t.u[static_cast<std::size_t>(e - 1)] / th;
      logdet += static_cast<wp>(n) * std::log(th);
    }
    const test::cellmap got = test::contents(t.wv.A, 7);
    ASSERT_EQ(got.size(), want.size()) << where;
    for (const auto &[rc, v] : want) {
      ASSERT_TRUE(got.count(rc)) << where << " row " << rc.first;
      EXPECT_NEAR(got.at(rc), v, 1e-14) << where << " row " << rc.first;
    }
    EXPECT_NEAR(t.res.LOGL, logdet, 1e-14) << where;
  }
}

// The combined-term working variables carry store A's rows into store B only for the terms that take
// part; the rows of a term outside (filled here in store A all the same) stay out.
TEST(IterationActiveTerms, CombinedWorkingVariablesOnlyOfTermsThatTakePart) {
  for (const active_terms_case &k : active_terms_cases) {
    const std::string where = where_of(k);
    two_random_terms t(k, {0, 10001, 10002});
    t.st.NSTR = 2;
    t.st.STRUC.deallocate();
    t.st.STRUC.allocate(1, 15, 1, 2);
    t.st.STRUC.fill(0);
    t.st.STRUC(1, 1) = 2;
    t.st.STRUC(1, 2) = 3;
    t.st.STRUC(15, 1) = t.st.STRUC(15, 2) = 2;
    k7vitr_call c = t.call();
    t.res.NAI = 3;
    t.wv.A.allocate(1, 200);
    std::fill_n(t.wv.A.data(), 200, linklist{});
    t.wv.capA = 200;
    i8b usedA = 7;
    for (i8b e = 3; e <= 7; ++e) {
      i8b hint = 0;
      k7vwvs(t.eh, t.wv.A, usedA, hint, t.wv.capA, e, e <= 4 ? 1 : 2, static_cast<wp>(e));
    }
    t.wv.B.allocate(1, 200);
    std::fill_n(t.wv.B.data(), 200, linklist{});
    t.wv.capB = 200;
    c.B_counters = {8, 8, 0};
    k7vitr_default_stages().combined_wv(t.eh, c);
    ASSERT_FALSE(t.eh.terminate) << where << ": " << t.eh.eht_last_message();
    test::cellmap want;
    for (i8b e = 3; e <= 7; ++e)
      if (t.takes(k, e <= 4 ? 2 : 3))
        want[{e, e <= 4 ? 1 : 2}] = static_cast<wp>(e);
    const test::cellmap got = test::contents(t.wv.B, 7);
    EXPECT_EQ(got, want) << where;
  }
}

// The G scores −½(q − Σ T(i)/θ)/θ, T the inverse diagonal over the term's equations, only of the terms
// that take part.
TEST(IterationActiveTerms, GScoresOnlyOfTermsThatTakePart) {
  const std::vector<wp> D{0.0, 0.8, 0.25, 0.6, 1.1, 0.9, 0.35};
  for (const active_terms_case &k : active_terms_cases) {
    const std::string where = where_of(k);
    two_random_terms t(k, {0, 1, 2});
    k7vitr_call c = t.call();
    t.res.NAI = 3;
    for (i8b g = 1; g <= 3; ++g)
      t.res.AIMAP(1, g) = t.res.AIMAP(2, g) = g;
    t.fac.f.D.allocate(1, 7);
    for (i8b e = 1; e <= 7; ++e)
      t.fac.f.D(e) = D[static_cast<std::size_t>(e - 1)];
    k7vitr_default_stages().g_scores(t.eh, c);
    ASSERT_FALSE(t.eh.terminate) << where << ": " << t.eh.eht_last_message();
    ASSERT_EQ(t.res.scores.size(), 3) << where;
    for (i8b term = 2; term <= 3; ++term) {
      const i8b g = term - 1, n = t.sizes3[static_cast<std::size_t>(term - 1)];
      const wp th = t.theta[static_cast<std::size_t>(g - 1)];
      wp S = 0.0;
      for (i8b e = t.first_equation(term); e < t.first_equation(term) + n; ++e)
        S += D[static_cast<std::size_t>(e - 1)];
      const wp want = t.takes(k, term) ? -0.5 * (static_cast<wp>(n) - S / th) / th : 0.0;
      EXPECT_NEAR(t.res.scores(g), want, 1e-14) << where << " term " << term;
    }
    EXPECT_EQ(t.res.scores(3), 0.0) << where;
  }
}

} // namespace
} // namespace iteration_likelihood_test
} // namespace ondrel
