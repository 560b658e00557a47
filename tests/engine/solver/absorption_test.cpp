// One pass of the formation and absorption driver against LAPACK on the same equations: log|C|, the
// solutions, the absorbed data-row diagonal, singular equations, repairs, the dense pivot tests and
// the term ranks of the dense part.
#include "engine/solver/k7vxxail.hpp"
#include "engine/solver/symabsf.hpp"
#include "mme_fixture.hpp"
#include "pedigree/k7vaig.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>

namespace ondrel {
namespace absorption_test {
namespace {

using solver_test::dense_answer;
using solver_test::lapack_answer;
using solver_test::make_iord;
using solver_test::make_store;
using solver_test::mme;

using solver_test::pass;

// Diagonals that make rows 2..top of `m` dominant, so that the equations are positive definite, and a
// right-hand side in column 1 drawn after each row's diagonal.
template <class Draw> void dominant_rows(mme &m, i8b top, Draw draw) {
  for (i8b i = 2; i <= top; ++i) {
    double s = 1.0;
    for (i8b j = 2; j <= top; ++j)
      s += j != i ? std::abs(m.at(i, j)) : 0.0;
    m.set(i, i, s);
    m.set(i, 1, draw());
  }
}

void expect_matches(const pass &p, const mme &m, const dense_answer &want, const char *what) {
  ASSERT_EQ(want.info, 0);
  EXPECT_NEAR(p.f.logdet, want.logdet, 1e-10 * std::max(1.0, std::abs(want.logdet))) << what;
  EXPECT_NEAR(p.C(1), want.c11, 1e-10 * std::abs(m.at(1, 1))) << what;
  double scale = 1.0;
  for (i8b e = 2; e <= m.N; ++e)
    scale = std::max(scale, std::abs(want.solution[static_cast<std::size_t>(e)]));
  for (i8b e = 2; e <= m.N; ++e)
    ASSERT_NEAR(p.f.solution(e, 1), want.solution[static_cast<std::size_t>(e)], 1e-10 * scale)
        << what << " equation " << e;
}

// The factor's layout: each sparse row from LAKEYM(r) down to LAKEYM(r-1)+1, key 1 first, keys
// ascending, the diagonal last, holding the pivot whose inverse is in D.
void expect_factor_layout(const pass &p, const mme &m) {
  for (i8b r = m.NDENSE + 1; r <= m.N; ++r) {
    const i8b top = p.f.LAKEYM(r), bottom = p.f.LAKEYM(r - 1) + 1;
    ASSERT_GE(top, bottom) << r;
    EXPECT_EQ(p.f.SMTX_A.IX(1, top), 1) << r;
    if (top == bottom)
      continue;
    for (i8b q = top; q > bottom; --q)
      ASSERT_LT(p.f.SMTX_A.IX(1, q), p.f.SMTX_A.IX(1, q - 1)) << r;
    EXPECT_EQ(p.f.SMTX_A.IX(1, bottom), r);
    if (p.f.D(r) != 0.0) {
      EXPECT_NEAR(p.f.D(r) * p.f.SMTX_A.X(bottom), 1.0, 1e-12) << r;
    }
  }
}

struct oracle_case {
  i8b N, NDENSE;
  double density;
  int threads;
};

class AbsorptionOracle : public ::testing::TestWithParam<oracle_case> {};

TEST_P(AbsorptionOracle, LogDeterminantSolutionsAndFactorAgreeWithLapack) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.N * 31 + c.NDENSE));
  const auto m = solver_test::random_mme(rng, c.N, c.NDENSE, c.density, 2);
  const auto order = solver_test::shuffled_order(rng, m);
  pass p(m, order);
  p.ctl.threads = c.threads;
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  EXPECT_EQ(p.f.repairs, 0);
  i8b head_only = 0;
  for (i8b e = m.NDENSE + 1; e <= m.N; ++e)
    head_only += m.head_only(e) ? 1 : 0;
  EXPECT_EQ(p.f.singular, head_only) << "rows without coefficients are singular";
  const auto want = lapack_answer(m);
  expect_matches(p, m, want, "new build");
  expect_factor_layout(p, m);
  EXPECT_NEAR(p.f.reductions(1), m.at(1, 1) - p.C(1), 1e-9 * m.at(1, 1));
  EXPECT_EQ(p.f.accepted(1), m.N - 1 - head_only);

  // The next pass refills the saved pattern and must give the same answers.
  p.f.S(1) = 0;
  p.f.IORD = make_iord(m, order);
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  expect_matches(p, m, want, "saved pattern");

  // Without block steps: the same answers.
  p.f.S(1) = -1;
  p.f.IORD = make_iord(m, order);
  p.ctl.aiopt61 = 1;
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  expect_matches(p, m, want, "single rows only");
}

INSTANTIATE_TEST_SUITE_P(
    Absorption, AbsorptionOracle,
    ::testing::Values(oracle_case{20, 1, 0.2, 1}, oracle_case{60, 4, 0.08, 2}, oracle_case{100, 12, 0.04, 8},
                      oracle_case{400, 6, 0.01, 1},
                      oracle_case{160, 12, 0.5, 3},     // rows of more than 50 entries: the parallel update
                      oracle_case{150, 130, 0.05, 2},   // dense rows from 101: the parallel dense update
                      oracle_case{560, 520, 0.05, 1})); // a dense supernode from row 500

// Everything a pass leaves for its callers, bit for bit.
void expect_identical_passes(const pass &a, const pass &b) {
  ASSERT_EQ(a.f.SMTX_A.SIZE, b.f.SMTX_A.SIZE);
  ASSERT_EQ(a.f.SMTX_A.LX, b.f.SMTX_A.LX);
  EXPECT_EQ(a.f.SMTX_A.sm_type, b.f.SMTX_A.sm_type);
  for (i8b q = 1; q <= a.f.SMTX_A.SIZE; ++q) {
    ASSERT_EQ(a.f.SMTX_A.IX(1, q), b.f.SMTX_A.IX(1, q)) << q;
    ASSERT_EQ(a.f.SMTX_A.IX(2, q), b.f.SMTX_A.IX(2, q)) << q;
    ASSERT_EQ(a.f.SMTX_A.X(q), b.f.SMTX_A.X(q)) << q;
  }
  const i8b N = a.f.D.size();
  for (i8b r = 1; r <= N; ++r) {
    ASSERT_EQ(a.f.LAKEYM(r), b.f.LAKEYM(r)) << r;
    ASSERT_EQ(a.f.D(r), b.f.D(r)) << r;
    ASSERT_EQ(a.f.solution(r, 1), b.f.solution(r, 1)) << r;
    ASSERT_EQ(a.f.S(r), b.f.S(r)) << r;
  }
  ASSERT_EQ(a.f.saved_keys.size(), b.f.saved_keys.size());
  for (i8b s = 1; s <= a.f.saved_keys.size(); ++s)
    ASSERT_EQ(a.f.saved_keys(s), b.f.saved_keys(s)) << s;
  EXPECT_EQ(a.f.logdet, b.f.logdet);
  EXPECT_EQ(a.C(1), b.C(1));
  EXPECT_EQ(a.f.singular, b.f.singular);
}

// The arrays a pass keeps for the next one (the factor store, the working matrix, the lists) hold
// the last problem's numbers: a pass that inherits them, from the same pattern with other values or
// from a larger problem, gives the factor of a pass with fresh arrays, and LAPACK's answers.
TEST(Absorption, KeptArraysGiveTheFactorOfFreshOnes) {
  std::mt19937_64 rng(77);
  const auto m = solver_test::random_mme(rng, 120, 4, 0.05, 2);
  const auto order = solver_test::shuffled_order(rng, m);
  auto other_values = m; // the same pattern: a later iteration's equations
  for (i8b i = 2; i <= m.N; ++i)
    for (i8b j = 1; j < i; ++j)
      if (m.assembled(i, j))
        other_values.set(i, j, 0.5 * m.at(i, j));
  std::mt19937_64 rng_large(78);
  const auto larger = solver_test::random_mme(rng_large, 300, 6, 0.05);
  const auto larger_order = solver_test::shuffled_order(rng_large, larger);
  const auto want = lapack_answer(m);

  // New build, then a refill of the saved pattern.
  auto two_passes = [&](pass &p) {
    p.f.S(1) = -1;
    p.f.IORD = make_iord(m, order);
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    p.f.S(1) = 0;
    p.f.IORD = make_iord(m, order);
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  };
  pass fresh(m, order);
  two_passes(fresh);
  expect_matches(fresh, m, want, "fresh arrays");

  {
    SCOPED_TRACE("same pattern, other values");
    pass kept(m, order);
    kept.run(other_values);
    ASSERT_FALSE(kept.eh.terminate) << kept.eh.eht_last_message();
    for (int k = 0; k < 2; ++k) {
      kept.f.S(1) = 0;
      kept.f.IORD = make_iord(m, order);
      kept.run(other_values);
      ASSERT_FALSE(kept.eh.terminate) << kept.eh.eht_last_message();
    }
    kept.f.S(1) = 0;
    kept.f.IORD = make_iord(m, order);
    kept.run(m);
    ASSERT_FALSE(kept.eh.terminate) << kept.eh.eht_last_message();
    expect_matches(kept, m, want, "kept arrays, same pattern");
    expect_identical_passes(fresh, kept);
  }
  {
    SCOPED_TRACE("arrays of a larger problem");
    pass large(larger, larger_order);
    large.run(larger);
    large.f.S(1) = 0;
    large.f.IORD = make_iord(larger, larger_order);
    large.run(larger);
    ASSERT_FALSE(large.eh.terminate) << large.eh.eht_last_message();
    pass kept(m, order);
    kept.f.work = std::move(large.f.work);
    kept.f.SMTX_A = std::move(large.f.SMTX_A);
    two_passes(kept);
    expect_matches(kept, m, want, "kept arrays of a larger problem");
    expect_identical_passes(fresh, kept);
  }
}

// Every factor row against a dense elimination in the pass's order: row r holds, under each of its
// keys, the element of C after the rows before it (positions above r) are eliminated. Pivots and
// singular decisions are the same with one thread and with four, with and without block steps.
TEST(Absorption, FactorRowsAreTheSchurComplementsForEveryThreadCount) {
  std::mt19937_64 rng(41);
  const auto m = solver_test::random_mme(rng, 260, 3, 0.02, 3);
  const auto order = solver_test::shuffled_order(rng, m);
  std::vector<double> first_D;
  std::vector<i8b> first_groups;
  for (const auto &[threads, aiopt61] : {std::pair{1, 0}, std::pair{4, 0}, std::pair{4, 1}}) {
    pass p(m, order);
    p.ctl.threads = threads;
    p.ctl.aiopt61 = aiopt61;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    SCOPED_TRACE(threads);
    solver_test::expect_rows_are_schur_complements(p, m);
    const i8b N = m.N;
    std::vector<double> D(p.f.D.begin(), p.f.D.end());
    std::vector<i8b> groups;
    for (i8b e = 1; e <= N; ++e)
      groups.push_back(p.f.IORD(1, e));
    if (first_D.empty()) {
      first_D = D;
      first_groups = groups;
      continue;
    }
    EXPECT_EQ(groups, first_groups) << "singular decisions, threads " << threads;
    for (std::size_t r = 0; r < D.size(); ++r)
      ASSERT_NEAR(D[r], first_D[r], 1e-12 * std::abs(first_D[r])) << "pivot " << r + 1;
  }
}

// Rows that fill up late go by sparse supernodes (no root block) whose update of the remaining rows is
// large enough to be shared among threads: the factor is the same to the bit on any count, and right.
TEST(Absorption, SupernodeUpdatesGiveTheSameBitsOnAnyThreadCount) {
  std::mt19937_64 rng(5);
  const auto m = solver_test::random_mme(rng, 700, 2, 0.02);
  const auto order = solver_test::shuffled_order(rng, m);
  std::vector<double> first_D, first_values;
  wp first_logdet = 0.0;
  for (const i8b threads : {1, 3, 4}) {
    pass p(m, order);
    p.ctl.threads = threads;
    p.ctl.root_block = 1000000;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    SCOPED_TRACE(threads);
    std::vector<double> D(p.f.D.begin(), p.f.D.end());
    std::vector<double> values(p.f.SMTX_A.X.data(), p.f.SMTX_A.X.data() + p.f.SMTX_A.X.size());
    if (threads == 1) {
      solver_test::expect_rows_are_schur_complements(p, m);
      first_D = D, first_values = values, first_logdet = p.f.logdet;
      continue;
    }
    EXPECT_EQ(D, first_D);
    EXPECT_EQ(values, first_values);
    EXPECT_EQ(p.f.logdet, first_logdet);
  }
}

// An animal model: a mean (dense) and the breeding values of a pedigree (the A-inverse scaled by
// the variance ratio), one record for most animals, under shuffled orders and 1 or 3 threads.
TEST(Absorption, AnimalModelWithAInverse) {
  const i8b n = 60;
  farray2<i8b> ped(1, 3, 1, n);
  for (i8b k = 1; k <= n; ++k) {
    ped(1, k) = k;
    ped(2, k) = k > 8 ? 1 + (k * 7) % (k > 30 ? 30 : k - 1) : 0;
    ped(3, k) = k > 10 ? 1 + (k * 3 + 1) % (k - 1) : 0;
    if (ped(3, k) == ped(2, k))
      ped(3, k) = 0;
  }
  error_handler eh;
  sparse_mtx_llist ainv;
  wp logdet = 0;
  i8b G = 0, failure = 0;
  farray1<wp> F(0, n);
  const farray1<i8b> sex(1, 1);
  k7vaig(eh, n, ainv, ped, logdet, 0.0, false, false, 0.0, false, false, 0.0, G, 0.0, F, failure, sex);
  ASSERT_EQ(failure, 0);
  ASSERT_FALSE(eh.terminate);
  const double lambda = 2.5;
  mme m(2 + n, 2);
  m.group.assign(static_cast<std::size_t>(m.N + 1), 2);
  m.group[1] = 0, m.group[2] = 1;
  double nrec = 0.0, sy = 0.0, yy = 0.0;
  for (i8b i = 1; i <= n; ++i)
    for (i8b c = i; c > 0; c = ainv.IX(2, c))
      m.set(2 + i, 2 + ainv.IX(1, c), lambda * ainv.X(c));
  for (i8b i = 1; i <= n; ++i) {
    const double y = std::sin(static_cast<double>(i)) * 3.0;
    if (i % 5 == 0) {
      m.a[m.ix(2 + i, 1)] = m.a[m.ix(1, 2 + i)] = 0.0;
      m.has[m.ix(2 + i, 1)] = m.has[m.ix(1, 2 + i)] = 1;
      continue;
    }
    m.set(2 + i, 2 + i, m.at(2 + i, 2 + i) + 1.0);
    m.set(2 + i, 2, 1.0);
    m.set(2 + i, 1, y);
    nrec += 1.0, sy += y, yy += y * y;
  }
  m.set(2, 2, nrec), m.set(2, 1, sy), m.set(1, 1, yy + 1.0);
  const auto want = lapack_answer(m);
  std::mt19937_64 rng(2103);
  for (int threads : {1, 3}) {
    pass p(m, solver_test::shuffled_order(rng, m), {1, n});
    p.ctl.threads = threads;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    EXPECT_EQ(p.f.singular, 0);
    expect_matches(p, m, want, "animal model");
    EXPECT_EQ(p.f.accepted(1), 1);
    EXPECT_EQ(p.f.accepted(2), n);
    EXPECT_NEAR(p.f.reductions(1) + p.f.reductions(2), m.at(1, 1) - p.C(1), 1e-9 * m.at(1, 1));
  }
}

// The one-way model: an intercept (dense) and the levels of a factor (sparse) that sum to it.
TEST(Absorption, AliasedInterceptIsOneSingularDenseEquation) {
  const i8b L = 12;
  mme m(2 + L, 2);
  m.group.assign(static_cast<std::size_t>(m.N + 1), 2);
  m.group[1] = 0, m.group[2] = 1;
  double total = 0.0, yy = 0.0, sy = 0.0;
  for (i8b l = 1; l <= L; ++l) {
    const double n = static_cast<double>(1 + l % 4), y = 0.7 * static_cast<double>(l) - 2.0;
    m.set(2 + l, 2 + l, n);
    m.set(2 + l, 2, n);
    m.set(2 + l, 1, y);
    total += n, sy += y, yy += y * y + 1.0;
  }
  m.set(2, 2, total);
  m.set(2, 1, sy);
  m.set(1, 1, yy);
  std::mt19937_64 rng(3);
  pass p(m, solver_test::shuffled_order(rng, m), {1, L});
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  EXPECT_EQ(p.f.singular, 1);
  EXPECT_EQ(p.f.IORD(1, 2), -1) << "group code negated";
  EXPECT_EQ(p.f.D(2), 0.0);
  EXPECT_EQ(p.f.solution(2, 1), 0.0);
  std::vector<char> drop(static_cast<std::size_t>(m.N + 1), 0);
  drop[2] = 1;
  expect_matches(p, m, lapack_answer(m, drop), "intercept dropped");
  EXPECT_EQ(p.f.accepted(1), 0);
  EXPECT_EQ(p.f.accepted(2), L);
}

// The equations with one more, N + 1, a copy of the last (coupled to it as to itself).
mme with_copy_of_last(const mme &base) {
  const i8b n = base.N;
  mme m(n + 1, base.NDENSE);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      if (base.assembled(i, j))
        m.set(i, j, base.at(i, j));
  for (i8b j = 1; j < n; ++j)
    if (base.assembled(n, j))
      m.set(n + 1, j, base.at(n, j));
  m.set(n + 1, n + 1, base.at(n, n));
  m.set(n + 1, n, base.at(n, n));
  return m;
}

// Two identical sparse equations: the one eliminated second is singular (no repair after iteration 1).
TEST(Absorption, ConfoundedSparseEquationIsSingular) {
  std::mt19937_64 rng(5);
  const mme m = with_copy_of_last(solver_test::random_mme(rng, 40, 2, 0.1));
  auto order = solver_test::shuffled_order(rng, m);
  pass p(m, order);
  p.ctl.iteration = 2;
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  EXPECT_EQ(p.f.singular, 1);
  EXPECT_EQ(p.f.repairs, 0);
  const auto lower =
      std::find(order.begin(), order.end(), 40) < std::find(order.begin(), order.end(), 41) ? 40 : 41;
  EXPECT_LT(p.f.IORD(1, lower), 0);
  std::vector<char> drop(static_cast<std::size_t>(m.N + 1), 0);
  drop[static_cast<std::size_t>(lower)] = 1;
  expect_matches(p, m, lapack_answer(m, drop), "later duplicate dropped");
}

TEST(Absorption, ZeroPivotRepairMovesThePartnerAndAsksForANewBuild) {
  mme m(6, 1);
  for (i8b i = 2; i <= 6; ++i)
    m.set(i, i, 4.0), m.set(i, 1, 1.0);
  m.set(3, 3, 0.0); // constraint equation 3
  m.set(5, 3, 2.0); // its partner 5, stored in 5's chain
  pass p(m, {2, 5, 4, 3, 6});
  p.f.S(1) = 0; // even a pass that may refill ends with the stamp asking for a new build
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  EXPECT_EQ(p.f.repairs, 1);
  EXPECT_EQ(p.f.S(1), -1);
  std::vector<i8b> got;
  for (i8b r = 2; r <= 6; ++r)
    got.push_back(p.f.IORD(2, r));
  EXPECT_EQ(got, (std::vector<i8b>{2, 4, 3, 5, 6}));

  // The repeated pass (repair count positive: no pre-pass) solves the system.
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  EXPECT_EQ(p.f.repairs, 0);
  EXPECT_EQ(p.f.singular, 0);
  // The system is indefinite: the solution is checked through its residuals.
  for (i8b i = 2; i <= 6; ++i) {
    double r = m.at(i, 1);
    for (i8b j = 2; j <= 6; ++j)
      r -= m.at(i, j) * p.f.solution(j, 1);
    EXPECT_NEAR(r, 0.0, 1e-12) << i;
  }
}

// A saved pattern that lost a fill slot (its key moved to a neighbour's): the update that needs it is
// an internal error, not a silent loss.
TEST(Absorption, MissingFillIsAnInternalError) {
  std::mt19937_64 rng(17);
  const auto m = solver_test::random_mme(rng, 80, 2, 0.06);
  const auto order = solver_test::shuffled_order(rng, m);
  pass p(m, order);
  p.ctl.aiopt61 = 1;
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  bool corrupted = false;
  for (i8b r = m.N; r > m.NDENSE && !corrupted; --r) {
    const i8b e = p.f.IORD(2, r);
    for (i8b s = p.f.S(r) + 1; s < p.f.S(r + 1) - 1 && !corrupted; ++s) {
      const i8b k = p.f.saved_keys(s);
      const i8b g = k <= m.NDENSE ? k : p.f.IORD(2, k);
      if (!m.assembled(e, g) && k - 1 > p.f.saved_keys(s - 1)) {
        p.f.saved_keys(s) = static_cast<i4b>(k - 1);
        corrupted = true;
      }
    }
  }
  ASSERT_TRUE(corrupted) << "the fixture needs a fill slot";
  p.f.S(1) = 0;
  p.run(m);
  ASSERT_TRUE(p.eh.terminate);
  EXPECT_NE(p.eh.eht_last_message().find("IL insertion error XXAO 683 ("), std::string::npos);
}

TEST(Absorption, TwoRowStepKernel) {
  // Rows 3 and 4 (positions) coupled; row 4 eliminated first.
  mme m(4, 1);
  m.set(2, 2, 3.0), m.set(3, 3, 5.0), m.set(4, 4, 4.0);
  m.set(4, 3, 2.0), m.set(4, 2, 1.0), m.set(3, 2, 0.5);
  for (i8b i = 2; i <= 4; ++i)
    m.set(i, 1, static_cast<double>(i));
  m.set(1, 1, 50.0);
  pass p(m, {2, 3, 4});
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  expect_matches(p, m, lapack_answer(m), "two-row step");

  // The kernel alone: G fails a tolerance above it, and nothing is written.
  p.f.S(1) = -1;
  p.f.IORD = make_iord(m, {2, 3, 4});
  working_matrix IL;
  auto D = solver_test::filled<wp>(1, 4, 0.0);
  l_il_not_saved(p.eh, 1, 4, 0, 1e-8, p.f.S, p.f.IORD, make_store(m), IL, D);
  sparse_mtx_llist A;
  A.spmt_resize_to(p.eh, IL.LX, {.exact = true, .form = sm_compressed_reverse});
  i8b LXZ = IL.LX;
  auto LAKEYM = solver_test::filled<i8b>(1, 4, 0);
  LAKEYM(4) = LXZ;
  const wp d = k7vxilbll(A, IL, LXZ, p.f.S(4), p.f.S(5), 4);
  EXPECT_EQ(d, 4.0);
  auto C = solver_test::filled<wp>(1, 1, 50.0);
  const i8b before = LXZ, lx = A.LX;
  EXPECT_EQ(k7vxilall(p.eh, C, A, IL, LXZ, 1, p.f.S, LAKEYM, 4, 10.0, 1), 0.0);
  EXPECT_EQ(LXZ, before);
  EXPECT_EQ(A.LX, lx);
  EXPECT_EQ(C(1), 50.0);
  EXPECT_DOUBLE_EQ(k7vxilall(p.eh, C, A, IL, LXZ, 1, p.f.S, LAKEYM, 4, 1e-8, 1), 5.0 - 4.0 / 4.0);
  EXPECT_DOUBLE_EQ(C(1), 50.0 - 16.0 / 4.0 - std::pow(3.0 - 2.0 * 4.0 / 4.0, 2) / 4.0);
  EXPECT_FALSE(p.eh.terminate);
}

TEST(Absorption, NonFinitePivotIsAnError) {
  mme m(5, 1);
  for (i8b i = 2; i <= 5; ++i)
    m.set(i, i, 2.0), m.set(i, 1, 1.0);
  m.set(4, 4, std::nan(""));
  pass p(m, {2, 3, 4, 5});
  p.run(m);
  ASSERT_TRUE(p.eh.terminate);
  EXPECT_NE(p.eh.eht_last_message().find("equation 4"), std::string::npos);
}

TEST(Absorption, DensePartOnly) {
  std::mt19937_64 rng(9);
  const auto m = solver_test::random_mme(rng, 7, 7, 0.0);
  pass p(m, {});
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  expect_matches(p, m, lapack_answer(m), "dense only");
  EXPECT_EQ(p.f.SMTX_A.IX(1, 1), 1);
  EXPECT_EQ(p.f.LAKEYM(7), 1);
}

// A dense pivot below its tolerance with a strong element in a well-conditioned column.
struct dense_test_case {
  bool tol_42;
  bool accepted;
  const char *continuation;
};
class DensePivotTest : public ::testing::TestWithParam<dense_test_case> {};

TEST_P(DensePivotTest, NoticeAndContinuation) {
  const auto c = GetParam();
  mme m(4, 4);
  m.set(1, 1, 10.0);
  m.set(2, 2, 3.0), m.set(3, 3, 10.0);
  const double t = c.tol_42 ? 1e-9 : 1e-8;
  m.set(4, 4, 0.5 * t);
  m.set(4, 3, 0.01);
  m.set(4, 1, 1.0);
  pass p(m, {});
  p.ctl.tol_42 = c.tol_42;
  p.run(m);
  ASSERT_GE(p.eh.message_count, 2);
  EXPECT_EQ(p.eh.msg(1).message, "equation 4 appears singular");
  EXPECT_EQ(p.eh.msg(2).message, c.continuation);
  EXPECT_EQ(p.ctl.aiopt40, c.accepted ? -1 : 0);
  EXPECT_EQ(p.f.D(4) != 0.0, c.accepted);
}
INSTANTIATE_TEST_SUITE_P(
    Absorption, DensePivotTest,
    ::testing::Values(
        dense_test_case{false, true, "assuming it is not singular, so setting the tolerance option to -1"},
        dense_test_case{true, false, "set the tolerance option to -2 if it should not be singular"}));

TEST(Absorption, ToleranceOptions) {
  mme m(3, 1);
  m.set(2, 2, 1e-9), m.set(3, 3, 1.0), m.set(2, 1, 1.0), m.set(3, 1, 1.0), m.set(1, 1, 5.0);
  // A pivot of 1e-9: singular under t = 1e-8, accepted under 1e-9 x 10^-1 in iteration 2 with tol_42.
  pass p(m, {2, 3});
  p.ctl.iteration = 2;
  p.run(m);
  EXPECT_EQ(p.f.singular, 1);
  pass q(m, {2, 3});
  q.ctl.iteration = 2;
  q.ctl.tol_42 = true;
  q.ctl.aiopt41 = 0;
  q.run(m);
  EXPECT_EQ(q.f.singular, 0);
}

// Term ranks: the dense part of four terms; each T(i, j) against the rank of term i's block of the
// Schur complement left when the equations after term j are eliminated.
TEST(TermRanks, AgainstDenseRanks) {
  const std::vector<i8b> sizes{3, 2, 1, 3};
  const i8b N = 10;
  mme m(N, N);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // A random basis X (20 x 9); term 2's columns zero (all at tolerance); term 4's first column a copy of
  // term 1's first (aliased with a later term).
  const int rows = 20;
  std::vector<double> X(static_cast<std::size_t>(rows * 9));
  for (auto &x : X)
    x = u(rng);
  auto col = [&](int c) { return &X[static_cast<std::size_t>(c * rows)]; };
  std::fill(col(3), col(3) + rows, 0.0);
  std::fill(col(4), col(4) + rows, 0.0);
  std::copy(col(0), col(0) + rows, col(6));
  for (int a = 0; a < 9; ++a) {
    for (int b = 0; b <= a; ++b) {
      double s = 0.0;
      for (int k = 0; k < rows; ++k)
        s += col(a)[k] * col(b)[k];
      if (s != 0.0 || a == b)
        m.set(a + 2, b + 2, s);
    }
    m.set(a + 2, 1, col(a)[0]);
  }
  m.set(1, 1, 100.0);
  m.group = {0, 0, 1, 1, 1, 2, 2, 3, 4, 4, 4};
  pass p(m, {}, sizes);
  p.f.request.allocate(1, 2, 1, 1);
  p.f.request(1, 1) = -113;
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  ASSERT_EQ(p.f.request.ubound(1), 4);
  ASSERT_EQ(p.f.request.ubound(2), 4);
  // Expected: eliminate equations after term j (non-singular ones, in order) then the rank of term i.
  // Term 1 loses the column that term 4 repeats once term 4 is eliminated; term 2 is all zero.
  const std::vector<std::vector<i8b>> want{{2, 2, 2, 3}, {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 3}};
  for (i8b i = 1; i <= 4; ++i)
    for (i8b j = i; j <= 4; ++j)
      EXPECT_EQ(p.f.request(i, j), want[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)])
          << "T(" << i << ", " << j << ")";
}

// The last rows of the order that fill into a full triangle go by dense blocks: pivots, singular
// decisions, log|C|, the factor rows and the solutions agree with the row-by-row elimination
// (AIOPT(61) = 1) and with LAPACK, for one thread and several.
struct root_case {
  i8b N, NDENSE;
  double density;
  int threads;
  i8b root_block, head_only, min_rows;
  i8b iteration = 1; // from 2 the block may sit above sparse rows eliminated after it
};

class RootBlock : public ::testing::TestWithParam<root_case> {};

void expect_same_decisions(const pass &p, const pass &ref, const mme &m) {
  EXPECT_EQ(p.f.singular, ref.f.singular);
  EXPECT_EQ(p.f.repairs, ref.f.repairs);
  for (i8b e = 1; e <= m.N; ++e) {
    ASSERT_EQ(p.f.IORD(1, e), ref.f.IORD(1, e)) << "group code of " << e;
    ASSERT_EQ(p.f.IORD(2, e), ref.f.IORD(2, e)) << "equation at " << e;
    ASSERT_NEAR(p.f.D(e), ref.f.D(e), 1e-11 * std::abs(ref.f.D(e))) << "pivot " << e;
  }
  EXPECT_NEAR(p.f.logdet, ref.f.logdet, 1e-11 * std::max(1.0, std::abs(ref.f.logdet)));
}

TEST_P(RootBlock, AgreesWithLapackAndWithRowByRow) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.N * 7 + c.NDENSE));
  const auto m = solver_test::random_mme(rng, c.N, c.NDENSE, c.density, c.head_only);
  const auto order = solver_test::shuffled_order(rng, m);
  pass ref(m, order);
  ref.ctl.aiopt61 = 1;
  ref.ctl.iteration = c.iteration;
  ref.run(m);
  ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
  EXPECT_EQ(ref.f.root_rows, 0);
  pass p(m, order);
  p.ctl.iteration = c.iteration;
  p.ctl.threads = c.threads;
  p.ctl.root_block = c.root_block;
  p.ctl.parallel_updates = 1; // the rows waiting for the block are applied by every thread given
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  EXPECT_GE(p.f.root_rows, c.min_rows);
  const auto want = lapack_answer(m);
  expect_matches(p, m, want, "root block");
  expect_factor_layout(p, m);
  solver_test::expect_rows_are_schur_complements(p, m);
  expect_same_decisions(p, ref, m);
  for (i8b g = 1; g <= p.f.accepted.ubound(); ++g) {
    EXPECT_EQ(p.f.accepted(g), ref.f.accepted(g));
    EXPECT_NEAR(p.f.reductions(g), ref.f.reductions(g), 1e-9 * m.at(1, 1));
  }
  for (i8b i = 1; i <= m.NDENSE * (m.NDENSE + 1) / 2; ++i)
    ASSERT_NEAR(p.C(i), ref.C(i), 1e-10 * std::max(1.0, std::abs(ref.C(i)))) << "dense element " << i;

  p.f.S(1) = 0;
  p.f.IORD = make_iord(m, order);
  p.run(m);
  ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
  expect_matches(p, m, want, "root block, saved pattern");
}

INSTANTIATE_TEST_SUITE_P(Absorption, RootBlock,
                         ::testing::Values(root_case{300, 3, 0.3, 1, 8, 2, 30},
                                           root_case{300, 3, 0.3, 4, 8, 2, 30},
                                           root_case{420, 1, 0.5, 4, 16, 0, 300}, // several panels
                                           // block and factor store of several MB: their pages are
                                           // mapped in and cleared on the team, the block kept for the
                                           // second pass
                                           root_case{900, 1, 0.5, 4, 16, 0, 730},
                                           root_case{200, 25, 0.2, 2, 8, 1, 50},
                                           root_case{300, 3, 0.3, 1, 8, 2, 100, 2},
                                           root_case{200, 25, 0.2, 4, 8, 3, 40, 2}));

// The rows waiting for the block are applied by columns dealt to the threads, each column taking its
// rows in the same order: the factor, pivots and log|C| are those of one thread, bit for bit.
TEST(Absorption, RootBlockCatchUpIsTheSameOnEveryThreadCount) {
  std::mt19937_64 rng(2103);
  const auto m = solver_test::random_mme(rng, 300, 3, 0.3, 2);
  const auto order = solver_test::shuffled_order(rng, m);
  std::vector<double> first_factor, first_D;
  double first_logdet = 0.0;
  for (int threads : {1, 2, 4}) {
    pass p(m, order);
    p.ctl.threads = threads;
    p.ctl.root_block = 8;
    p.ctl.parallel_updates = 1;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    ASSERT_GE(p.f.root_rows, 30);
    const std::vector<double> factor(p.f.SMTX_A.X.data(), p.f.SMTX_A.X.data() + p.f.SMTX_A.LX);
    const std::vector<double> D(p.f.D.data(), p.f.D.data() + m.N);
    if (threads == 1) {
      first_factor = factor;
      first_D = D;
      first_logdet = p.f.logdet;
      expect_matches(p, m, lapack_answer(m), "one thread");
      continue;
    }
    EXPECT_EQ(factor, first_factor) << threads << " threads";
    EXPECT_EQ(D, first_D) << threads << " threads";
    EXPECT_EQ(p.f.logdet, first_logdet) << threads << " threads";
  }
}

// The block's gathering from the working matrix, its fill check and its writing to the factor go by
// columns on the team: the factor's keys and values, its row starts, the pivots and the solutions of four
// threads are one thread's, bit for bit, and the factor is laid out as the rows ask.
TEST(Absorption, RootBlockWrittenByColumnsOnThreadsEqualsOneThread) {
  std::mt19937_64 rng(3307);
  const auto m = solver_test::random_mme(rng, 420, 1, 0.5, 0);
  const auto order = solver_test::shuffled_order(rng, m);
  std::vector<std::unique_ptr<pass>> runs;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    runs.push_back(std::make_unique<pass>(m, order));
    pass &p = *runs.back();
    p.ctl.threads = threads;
    p.ctl.root_block = 16;
    p.ctl.parallel_updates = 1; // every thread given takes columns
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    ASSERT_GE(p.f.root_rows, 300);
    expect_factor_layout(p, m);
  }
  const pass &one = *runs[0], &four = *runs[1];
  ASSERT_EQ(four.f.SMTX_A.LX, one.f.SMTX_A.LX);
  const auto same = [](const auto &a, const auto &b) {
    return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
  };
  EXPECT_TRUE(same(one.f.SMTX_A.IX, four.f.SMTX_A.IX));
  EXPECT_TRUE(same(one.f.SMTX_A.X, four.f.SMTX_A.X));
  EXPECT_TRUE(same(one.f.LAKEYM, four.f.LAKEYM));
  EXPECT_TRUE(same(one.f.D, four.f.D));
  EXPECT_TRUE(same(one.f.solution, four.f.solution));
  expect_matches(four, m, lapack_answer(m), "four threads");
}

// Rows waiting for many keys of the root block are applied in groups (one product per group, added
// once), with rows of few keys between them applied alone: 20 rows hold 260-270 of the block's 300
// keys from one pool, the rows between them 1-4 keys. The factor, pivots, decisions and log|C| agree with
// the row-by-row elimination and with LAPACK, and four threads give one thread's factor bit for bit.
TEST(Absorption, RootBlockRowsAppliedInGroups) {
  std::mt19937_64 rng(7731);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  const i8b block = 300, waiting = 60, N = 1 + block + waiting;
  mme m(N, 1);
  for (i8b i = 2; i <= block + 1; ++i)
    for (i8b j = 2; j < i; ++j)
      m.set(i, j, u(rng));
  std::vector<i8b> pool(static_cast<std::size_t>(block));
  std::iota(pool.begin(), pool.end(), 2);
  for (i8b r = block + 2; r <= N; ++r) {
    std::shuffle(pool.begin(), pool.end(), rng);
    const bool long_row = (r - block) % 3 == 0; // every third row, the others between them
    const i8b keys = long_row ? 260 + (r % 11) : 1 + r % 4;
    for (i8b q = 0; q < keys; ++q)
      m.set(r, pool[static_cast<std::size_t>(q)], u(rng));
  }
  dominant_rows(m, N, [&] { return u(rng); });
  m.set(1, 1, 1000.0);
  std::vector<i8b> order(static_cast<std::size_t>(N - 1));
  std::iota(order.begin(), order.end(), 2);

  pass ref(m, order);
  ref.ctl.aiopt61 = 1;
  ref.run(m);
  ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
  const auto want = lapack_answer(m);
  std::unique_ptr<pass> first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto p = std::make_unique<pass>(m, order);
    p->ctl.threads = threads;
    p->ctl.root_block = 8;
    p->ctl.root_fill = 1.0; // the waiting rows stay out of the block
    p->ctl.parallel_updates = 1;
    p->run(m);
    ASSERT_FALSE(p->eh.terminate) << p->eh.eht_last_message();
    ASSERT_EQ(p->f.root_rows, block);
    EXPECT_EQ(p->f.grouped_rows, waiting / 3);
    if (threads == 1) {
      expect_matches(*p, m, want, "grouped rows");
      expect_factor_layout(*p, m);
      solver_test::expect_rows_are_schur_complements(*p, m);
      expect_same_decisions(*p, ref, m);
      for (i8b r = 2; r <= N; ++r)
        ASSERT_NEAR(p->f.D(r), ref.f.D(r), 1e-12 * std::abs(ref.f.D(r))) << "pivot " << r;
      EXPECT_NEAR(p->f.logdet, ref.f.logdet, 1e-12 * std::abs(ref.f.logdet));
      first = std::move(p);
      continue;
    }
    expect_identical_passes(*p, *first);
  }
}

// Rows eliminated just above the block may be applied to its first row before the block is formed
// (row 23 waits only for that row, 21, and is applied when row 22 brings 21 up to date); the block
// must not take them a second time.
TEST(Absorption, RowAppliedToTheBlockBeforeItIsFormedCountsOnce) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  mme m(23, 1);
  for (i8b i = 2; i <= 21; ++i)
    for (i8b j = 2; j < i; ++j)
      m.set(i, j, u(rng));
  m.set(22, 5, 0.7);
  m.set(22, 10, -0.4);
  m.set(23, 21, 0.9);
  dominant_rows(m, 23, [&] { return u(rng); });
  m.set(1, 1, 100.0);
  std::vector<i8b> order(22);
  std::iota(order.begin(), order.end(), 2);
  for (const i8b iteration : {1, 2}) {
    pass p(m, order);
    p.ctl.iteration = iteration;
    p.ctl.root_block = 8;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    ASSERT_EQ(p.f.root_rows, 20);
    expect_matches(p, m, lapack_answer(m), "row applied early");
  }
}

// Two identical equations inside the block: the one eliminated second is singular, as row by row.
TEST(Absorption, SingularEquationInTheRootBlock) {
  std::mt19937_64 rng(9);
  const mme m = with_copy_of_last(solver_test::random_mme(rng, 80, 2, 0.4));
  const auto order = solver_test::shuffled_order(rng, m);
  const i8b lower_eq =
      std::find(order.begin(), order.end(), 80) < std::find(order.begin(), order.end(), 81) ? 80 : 81;
  const i8b at = m.NDENSE + 1 + (std::find(order.begin(), order.end(), lower_eq) - order.begin());
  pass ref(m, order);
  ref.ctl.iteration = 2;
  ref.ctl.aiopt61 = 1;
  ref.run(m);
  ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
  std::vector<char> drop(static_cast<std::size_t>(m.N + 1), 0);
  drop[static_cast<std::size_t>(lower_eq)] = 1;
  for (int threads : {1, 4}) {
    pass p(m, order);
    p.ctl.iteration = 2;
    p.ctl.threads = threads;
    p.ctl.root_block = 4;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    ASSERT_LE(at, m.NDENSE + p.f.root_rows) << "the duplicate is eliminated in the block";
    EXPECT_EQ(p.f.singular, 1);
    EXPECT_LT(p.f.IORD(1, lower_eq), 0);
    expect_same_decisions(p, ref, m);
    expect_matches(p, m, lapack_answer(m, drop), "later duplicate dropped");
  }
}

// A near-zero pivot that comes first in the block, in iteration 1: it is repaired
// with its partner as row by row, and the pass asks for a new build.
TEST(Absorption, ZeroPivotRepairInTheRootBlock) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  mme m(32, 1);
  for (i8b i = 2; i <= 20; ++i)
    for (i8b j = 2; j < i; ++j)
      m.set(i, j, u(rng));
  for (i8b j = 2; j <= 20; ++j)
    m.set(21, j, 1.0);
  for (i8b i = 22; i <= 32; ++i)
    for (int k = 0; k < 3; ++k)
      m.set(i, 2 + static_cast<i8b>(rng() % 19), u(rng));
  for (i8b i = 2; i <= 32; ++i) {
    double s = 1.0;
    for (i8b j = 2; j <= 32; ++j)
      s += j != i ? std::abs(m.at(i, j)) : 0.0;
    m.set(i, i, i == 21 ? 1e-12 : s); // below the tolerance; an exact 0 would be moved before the pass
    m.set(i, 1, u(rng));
  }
  m.set(1, 1, 100.0);
  std::vector<i8b> order(31);
  std::iota(order.begin(), order.end(), 2);
  pass ref(m, order);
  ref.ctl.aiopt61 = 1;
  ref.run(m);
  ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
  ASSERT_EQ(ref.f.repairs, 1);
  for (int threads : {1, 4}) {
    pass p(m, order);
    p.ctl.threads = threads;
    p.ctl.root_block = 8;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    EXPECT_EQ(p.f.root_rows, 20);
    EXPECT_EQ(p.f.S(1), -1);
    expect_same_decisions(p, ref, m);
  }
}

// Near-zero pivots deep inside a block of several panels, in iteration 1: each is repaired with the current
// diagonal of its partner, the next column, which the block's panels have brought up to date only in part.
// Columns 15, 63, 127 and 255 end a step or a panel; 200 lies inside one.
TEST(Absorption, ZeroPivotRepairsAcrossTheBlockPanels) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  const i8b top = 301; // equations 2..301, one block eliminated from 301 down: column j is 301 - j
  mme m(top, 1);
  for (i8b i = 2; i <= top; ++i)
    for (i8b j = 2; j < i; ++j)
      m.set(i, j, u(rng));
  // Equation e takes the coefficients of `before`, eliminated just before it, on every column
  // eliminated before them: its pivot cancels to rounding, its couplings to later columns do not
  // (strong ones, so that the repaired pivot is not small).
  const std::vector<i8b> columns{15, 63, 127, 200, 255};
  for (const i8b j : columns)
    for (i8b k = 2; k < top - j; ++k)
      m.set(top - j, k, 20.0 * u(rng));
  dominant_rows(m, top, [&] { return u(rng); });
  for (const i8b j : columns) {
    const i8b e = top - j, before = e + 1;
    for (i8b k = before + 1; k <= top; ++k)
      m.set(e, k, m.at(before, k));
    m.set(e, e, m.at(before, before));
    m.set(e, before, m.at(before, before));
  }
  m.set(1, 1, 100.0);
  std::vector<i8b> order(top - 1);
  std::iota(order.begin(), order.end(), 2);
  pass ref(m, order);
  ref.ctl.aiopt61 = 1;
  ref.run(m);
  ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
  ASSERT_EQ(ref.f.repairs, static_cast<i8b>(columns.size()));
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    pass p(m, order);
    p.ctl.threads = threads;
    p.ctl.root_block = 8;
    p.ctl.parallel_updates = 1;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    EXPECT_EQ(p.f.root_rows, top - 1);
    EXPECT_EQ(p.f.S(1), -1);
    expect_same_decisions(p, ref, m);
  }
}

// Equations in groups that couple only within themselves (each to one or two earlier ones of its group,
// as progeny to parents), to the dense part and to a few separator equations that couple among
// themselves. Ordered with the separators last and each group's later equations eliminated first, the
// groups are independent subtrees of the elimination tree under a root block of separators.
struct grouped_system {
  mme m;
  std::vector<i8b> order;
};

// Groups of rows each a random forest (independent subtrees) over `separators` rows that fill into the
// root; `clique` rows on top of them all coupled to one another (a supernode above the tasks).
grouped_system grouped_mme(std::mt19937_64 &rng, i8b NDENSE, const std::vector<i8b> &sizes, i8b separators,
                           i8b clique = 0) {
  i8b N = NDENSE + separators + clique;
  for (const i8b g : sizes)
    N += g;
  grouped_system out{mme(N, NDENSE), {}};
  mme &m = out.m;
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  for (i8b i = 2; i <= NDENSE; ++i)
    for (i8b j = 2; j < i; ++j)
      m.set(i, j, u(rng));
  const i8b sep0 = NDENSE + 1;
  for (i8b i = sep0; i < sep0 + separators; ++i) {
    out.order.push_back(i);
    for (i8b j = sep0; j < i; ++j)
      if (p(rng) < 0.8)
        m.set(i, j, u(rng));
    for (i8b j = 2; j <= NDENSE; ++j)
      if (p(rng) < 0.3)
        m.set(i, j, u(rng));
  }
  i8b e = sep0 + separators;
  for (const i8b g : sizes) {
    const i8b first = e;
    for (i8b q = 0; q < g; ++q, ++e) {
      out.order.push_back(e);
      // One draw per statement: the order of a call's arguments is the compiler's.
      for (int k = 0; k < (q >= 2 ? 2 : q); ++k) {
        const i8b parent = first + static_cast<i8b>(rng() % static_cast<std::uint64_t>(q));
        m.set(e, parent, u(rng));
      }
      if (q == 0 || p(rng) < 0.05) {
        const i8b sep = sep0 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(separators));
        m.set(e, sep, u(rng));
      }
      for (i8b j = 2; j <= NDENSE; ++j)
        if (p(rng) < 0.2)
          m.set(e, j, u(rng));
    }
  }
  for (const i8b first = e; e < first + clique; ++e) {
    out.order.push_back(e);
    for (i8b j = first; j < e; ++j)
      m.set(e, j, u(rng));
    for (i8b j = sep0; j < sep0 + separators; ++j)
      if (p(rng) < 0.5)
        m.set(e, j, u(rng));
    for (i8b j = 2; j <= NDENSE; ++j)
      if (p(rng) < 0.2)
        m.set(e, j, u(rng));
  }
  double yy = 0.0;
  for (i8b i = 2; i <= N; ++i) {
    double s = 1.0;
    for (i8b j = 2; j <= N; ++j)
      s += j != i ? std::abs(m.at(i, j)) : 0.0;
    m.set(i, i, s + p(rng));
    const double v = 3.0 * u(rng);
    m.set(i, 1, v);
    yy += v * v;
  }
  m.set(1, 1, 10.0 * yy + 1.0);
  return out;
}

void force_subtree_tasks(pass &p, i8b tasks, int threads) {
  p.ctl.subtree_work = 0.0;
  p.ctl.subtree_tasks = tasks;
  p.ctl.threads = threads;
  p.ctl.parallel_updates = 1; // every thread given takes tasks
  p.ctl.root_block = 8;
}

struct subtree_case {
  i8b NDENSE;
  std::vector<i8b> sizes;
  i8b separators, tasks, iteration;
};

class SubtreeTasks : public ::testing::TestWithParam<subtree_case> {};

// The sparse rows above the root block eliminated by independent subtrees: one thread agrees with
// LAPACK, with the elimination in one run (every pivot decision, count and fall of C(1,1)) and with
// itself on a refill; two and four threads give the one-thread result bit for bit.
TEST_P(SubtreeTasks, SameOnEveryThreadCountAndAgreeWithLapack) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.NDENSE * 131 + c.tasks));
  const grouped_system sys = grouped_mme(rng, c.NDENSE, c.sizes, c.separators);
  const mme &m = sys.m;
  const std::vector<i8b> &order = sys.order;
  pass ref(m, order);
  ref.ctl.iteration = c.iteration;
  ref.ctl.root_block = 8;
  ref.run(m);
  ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
  EXPECT_EQ(ref.f.subtree_rows, 0) << "too small for tasks by default";
  const auto want = lapack_answer(m);
  std::unique_ptr<pass> first;
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    auto p = std::make_unique<pass>(m, order);
    p->ctl.iteration = c.iteration;
    force_subtree_tasks(*p, c.tasks, threads);
    p->run(m);
    ASSERT_FALSE(p->eh.terminate) << p->eh.eht_last_message();
    EXPECT_GT(p->f.subtree_rows, (m.N - m.NDENSE) / 5);
    EXPECT_EQ(p->f.root_rows, ref.f.root_rows);
    if (threads > 1) {
      expect_identical_passes(*p, *first);
      for (i8b i = 1; i <= m.NDENSE * (m.NDENSE + 1) / 2; ++i)
        ASSERT_EQ(p->C(i), first->C(i)) << "dense element " << i;
      for (i8b g = 1; g <= p->f.accepted.ubound(); ++g) {
        EXPECT_EQ(p->f.accepted(g), first->f.accepted(g));
        EXPECT_EQ(p->f.reductions(g), first->f.reductions(g));
      }
      continue;
    }
    expect_matches(*p, m, want, "subtree tasks");
    expect_factor_layout(*p, m);
    solver_test::expect_rows_are_schur_complements(*p, m);
    expect_same_decisions(*p, ref, m);
    for (i8b g = 1; g <= p->f.accepted.ubound(); ++g) {
      EXPECT_EQ(p->f.accepted(g), ref.f.accepted(g));
      EXPECT_NEAR(p->f.reductions(g), ref.f.reductions(g), 1e-10 * m.at(1, 1));
    }
    for (i8b i = 1; i <= m.NDENSE * (m.NDENSE + 1) / 2; ++i)
      ASSERT_NEAR(p->C(i), ref.C(i), 1e-10 * std::max(1.0, std::abs(ref.C(i)))) << "dense element " << i;
    first = std::move(p);
  }
  first->f.S(1) = 0;
  first->f.IORD = make_iord(m, order);
  first->run(m);
  ASSERT_FALSE(first->eh.terminate) << first->eh.eht_last_message();
  EXPECT_GT(first->f.subtree_rows, 0);
  expect_matches(*first, m, want, "subtree tasks, saved pattern");
}

INSTANTIATE_TEST_SUITE_P(Absorption, SubtreeTasks,
                         ::testing::Values(subtree_case{1, {30, 12, 45, 8, 25, 60, 3, 33}, 12, 4, 2},
                                           subtree_case{4, {30, 12, 45, 8, 25, 60, 3, 33}, 12, 4, 1},
                                           subtree_case{6, {90, 70, 15, 40}, 10, 16, 2},
                                           subtree_case{3, {120}, 10, 8, 1})); // one group, split inside

// Every part that threads at once: independent subtrees, a sparse supernode above them, the root block,
// a row left without coefficients (singular, inside a task) and, with 520 dense equations, the dense
// supernodes. Four threads give the factor, pivots, singular set and log|C| of one thread bit for bit,
// and one thread agrees with LAPACK.
struct thread_count_case {
  i8b NDENSE;
  std::vector<i8b> sizes;
  i8b separators, clique;
  double parallel_updates; // a thread per this many updates (1: every thread given everywhere)
};

class ThreadCounts : public ::testing::TestWithParam<thread_count_case> {};

TEST_P(ThreadCounts, FourThreadsGiveTheOneThreadFactor) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(7700 + c.NDENSE));
  grouped_system sys = grouped_mme(rng, c.NDENSE, c.sizes, c.separators, c.clique);
  mme &m = sys.m;
  const i8b empty = m.NDENSE + c.separators + 5; // a row of the first group
  for (i8b j = 2; j <= m.N; ++j) {
    m.a[m.ix(empty, j)] = m.a[m.ix(j, empty)] = 0.0;
    m.has[m.ix(empty, j)] = m.has[m.ix(j, empty)] = 0;
  }
  ASSERT_TRUE(m.head_only(empty));
  const auto want = lapack_answer(m);
  std::unique_ptr<pass> first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto p = std::make_unique<pass>(m, sys.order);
    force_subtree_tasks(*p, 4, threads);
    p->ctl.parallel_updates = c.parallel_updates;
    p->run(m);
    ASSERT_FALSE(p->eh.terminate) << p->eh.eht_last_message();
    EXPECT_GT(p->f.subtree_rows, (m.N - m.NDENSE) / 3);
    EXPECT_GE(p->f.root_rows, c.separators);
    EXPECT_EQ(p->f.singular, 1);
    EXPECT_EQ(p->f.D(std::find(sys.order.begin(), sys.order.end(), empty) - sys.order.begin() + m.NDENSE + 1),
              0.0);
    if (threads == 1) {
      expect_matches(*p, m, want, "one thread");
      expect_factor_layout(*p, m);
      first = std::move(p);
      continue;
    }
    expect_identical_passes(*p, *first);
    for (i8b e = 1; e <= m.N; ++e) {
      ASSERT_EQ(p->f.IORD(1, e), first->f.IORD(1, e)) << "group code of " << e;
      ASSERT_EQ(p->f.IORD(2, e), first->f.IORD(2, e)) << "equation at " << e;
    }
    for (i8b i = 1; i <= m.NDENSE * (m.NDENSE + 1) / 2; ++i)
      ASSERT_EQ(p->C(i), first->C(i)) << "dense element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Absorption, ThreadCounts,
                         ::testing::Values(thread_count_case{3, {40, 25, 60, 30, 50}, 12, 40, 1.0},
                                           // the dense rows below the dense supernode on one
                                           thread_count_case{520, {30, 45, 20}, 10, 30, 1e5}));

// A near-zero pivot inside a task in iteration 1 that a later row could repair: the task leaves the row
// to the serial pass, which repairs it as the elimination in one run does; a pivot with nothing to repair
// it is singular in the task.
TEST(Absorption, ZeroPivotInASubtreeTask) {
  std::mt19937_64 rng(808);
  grouped_system sys = grouped_mme(rng, 2, {40, 40, 40, 40}, 8);
  mme &m = sys.m;
  const std::vector<i8b> &order = sys.order;
  // The last equation of the second group: eliminated before the rest of its group, coupled to one
  // of them; first with a partner to repair it, then alone with nothing.
  const i8b e = 2 + 8 + 80;
  const i8b partner = [&] {
    for (i8b j = e - 1; j > 2 + 8 + 40; --j)
      if (m.assembled(e, j))
        return j;
    return i8b{0};
  }();
  ASSERT_NE(partner, 0);
  m.set(e, partner, 1.0);
  m.set(e, e, 1e-12);
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone);
    mme x = m;
    if (alone)
      for (i8b j = 2; j <= x.N; ++j)
        if (j != e && x.assembled(e, j))
          x.a[x.ix(e, j)] = x.a[x.ix(j, e)] = 1e-14;
    pass ref(x, order);
    ref.ctl.root_block = 8;
    ref.run(x);
    ASSERT_FALSE(ref.eh.terminate) << ref.eh.eht_last_message();
    ASSERT_EQ(ref.f.repairs, alone ? 0 : 1);
    for (int threads : {1, 4}) {
      pass p(x, order);
      force_subtree_tasks(p, 4, threads);
      p.run(x);
      ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
      const i8b at = m.NDENSE + 1 + (std::find(order.begin(), order.end(), e) - order.begin());
      ASSERT_GE(p.f.work.split.task(at), 0) << "the equation is eliminated in a task";
      EXPECT_EQ(p.f.S(1), alone ? ref.f.S(1) : -1);
      expect_same_decisions(p, ref, x);
    }
  }
}

// A saved pattern that lost a fill slot in a row of a task: an internal error, with one thread and four.
TEST(Absorption, MissingFillInASubtreeTask) {
  std::mt19937_64 rng(23);
  const grouped_system sys = grouped_mme(rng, 2, {40, 40, 40, 40}, 8);
  const mme &m = sys.m;
  const std::vector<i8b> &order = sys.order;
  for (int threads : {1, 4}) {
    pass p(m, order);
    force_subtree_tasks(p, 4, threads);
    p.ctl.iteration = 2;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate) << p.eh.eht_last_message();
    ASSERT_GT(p.f.subtree_rows, 0);
    bool corrupted = false;
    for (i8b r = m.N; r > m.NDENSE && !corrupted; --r) {
      if (p.f.work.split.task(r) < 0)
        continue;
      const i8b e = p.f.IORD(2, r);
      for (i8b s = p.f.S(r) + 1; s < p.f.S(r + 1) - 1 && !corrupted; ++s) {
        const i8b k = p.f.saved_keys(s);
        const i8b g = k <= m.NDENSE ? k : p.f.IORD(2, k);
        if (k > m.NDENSE + 8 && !m.assembled(e, g) && k - 1 > p.f.saved_keys(s - 1)) {
          p.f.saved_keys(s) = static_cast<i4b>(k - 1);
          corrupted = true;
        }
      }
    }
    ASSERT_TRUE(corrupted) << "the fixture needs a fill slot";
    p.f.S(1) = 0;
    p.run(m);
    ASSERT_TRUE(p.eh.terminate);
    const std::string msg = p.eh.eht_last_message();
    EXPECT_TRUE(msg.find("IL insertion error XXAO 683 (") != std::string::npos ||
                msg.find("XILA error 837 [") != std::string::npos)
        << msg;
  }
}

} // namespace
} // namespace absorption_test
} // namespace ondrel
