// The selected inversion and the working-variable absorption against LAPACK on the same equations:
// every stored element of the inverse, its diagonal and dense block, and AI - W'C^-1W.
#include "engine/dense/dsnodebackpass.hpp"
#include "engine/solver/k7vwva.hpp"
#include "engine/solver/k7vwvi.hpp"
#include "engine/solver/working_variable_absorption.hpp"
#include "mme_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace selected_inversion_test {
namespace {

using solver_test::mme;
using solver_test::pass;

// The inverse of C(2..N) over the equations that are not dropped (0 in their rows and columns).
struct dense_inverse {
  i8b N = 0;
  std::vector<double> z; // (N+1) x (N+1), 1-based
  std::vector<char> keep;
  double at(i8b i, i8b j) const { return z[static_cast<std::size_t>(i * (N + 1) + j)]; }
};

dense_inverse lapack_inverse(const mme &m, const std::vector<char> &drop) {
  dense_inverse out;
  out.N = m.N;
  out.z.assign(static_cast<std::size_t>((m.N + 1) * (m.N + 1)), 0.0);
  out.keep.assign(static_cast<std::size_t>(m.N + 1), 0);
  std::vector<i8b> keep;
  for (i8b i = 2; i <= m.N; ++i)
    if (!drop[static_cast<std::size_t>(i)]) {
      keep.push_back(i);
      out.keep[static_cast<std::size_t>(i)] = 1;
    }
  const auto n = static_cast<blas_int>(keep.size());
  std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (blas_int c = 0; c < n; ++c)
    for (blas_int r = 0; r < n; ++r)
      a[static_cast<std::size_t>(r + c * n)] =
          m.at(keep[static_cast<std::size_t>(r)], keep[static_cast<std::size_t>(c)]);
  blas_int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  for (blas_int c = 0; c < n; ++c)
    for (blas_int r = c; r < n; ++r) {
      const i8b i = keep[static_cast<std::size_t>(r)], j = keep[static_cast<std::size_t>(c)];
      out.z[static_cast<std::size_t>(i * (m.N + 1) + j)] =
          out.z[static_cast<std::size_t>(j * (m.N + 1) + i)] = a[static_cast<std::size_t>(r + c * n)];
    }
  return out;
}

// Store B: random rows over p parameters in assembly numbering (some empty), heads 1..N.
struct wv_rows {
  farray1<linklist> cells;
  i8b used = 0, free_head = 0, nwvfr = 0, capacity = 0;
  std::vector<double> w; // N x p dense copy, (e - 1) * p + (r - 1)
  i8b N = 0, p = 0;
  wv_rows(std::mt19937_64 &rng, i8b n, i8b np, double fill) : N(n), p(np) {
    capacity = N + N * p + 10;
    cells.allocate(1, capacity);
    used = N;
    w.assign(static_cast<std::size_t>(N * p), 0.0);
    std::uniform_real_distribution<double> u(-1.0, 1.0), pr(0.0, 1.0);
    for (i8b e = 1; e <= N; ++e) {
      i8b last = 0;
      for (i8b r = 1; r <= p; ++r) {
        if (pr(rng) >= fill)
          continue;
        const double v = u(rng);
        w[static_cast<std::size_t>((e - 1) * p + r - 1)] = v;
        const i8b c = last == 0 ? e : ++used;
        cells(c) = linklist{r, 0, v};
        if (last != 0)
          cells(last).next = c;
        last = c;
      }
    }
  }
  k7vwva_store view() { return {cells, used, free_head, nwvfr, capacity}; }
};

farray1<wp> random_ai(std::mt19937_64 &rng, i8b p) {
  farray1<wp> AI(1, p * (p + 3) / 2);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (i8b k = 1; k <= p * (p + 1) / 2; ++k)
    AI(k) = u(rng);
  return AI;
}

struct inversion_run {
  pass ps;
  sparse_mtx_llist inverse;
  farray1<wp> bordered;
  k7vwva_controls ctl;
  std::vector<char> singular;
  inversion_run(const mme &m, const std::vector<i8b> &order, i8b threads) : ps(m, order) {
    ps.ctl.threads = threads;
    ps.run(m);
    EXPECT_FALSE(ps.eh.terminate) << ps.eh.eht_last_message();
    singular.assign(static_cast<std::size_t>(m.N + 1), 0);
    for (i8b r = 2; r <= m.N; ++r)
      if (ps.f.D(r) == 0.0)
        singular[static_cast<std::size_t>(ps.f.IORD(2, r))] = 1;
    ctl.threads = threads;
  }
  void run(const mme &m, k7vwva_store store, i8b p, farray1<wp> &AI) {
    k7vwva(ps.eh, bordered, ps.C, inverse, ps.f, store, p, AI, m.NDENSE, m.N, {}, ctl);
  }
};

// SMTX_A, D and the dense block against the dense inverse.
void expect_inverse(const inversion_run &r, const mme &m, const dense_inverse &z, const char *what) {
  double scale = 0.0;
  for (i8b i = 2; i <= m.N; ++i)
    scale = std::max(scale, std::abs(z.at(i, i)));
  const double tol = 1e-10 * std::max(scale, 1.0);
  const auto &A = r.ps.f.SMTX_A;
  const auto &L = r.ps.f.LAKEYM;
  for (i8b e = 2; e <= m.N; ++e)
    ASSERT_NEAR(r.ps.f.D(e), z.at(e, e), tol) << what << " diagonal " << e;
  for (i8b t = m.NDENSE + 1; t <= m.N; ++t)
    for (i8b q = L(t - 1) + 1; q <= L(t); ++q) {
      const i8b c = A.IX(1, q);
      ASSERT_LE(c, t);
      const double want = c == 1 ? 0.0 : z.at(t, c);
      ASSERT_NEAR(A.X(q), want, tol) << what << " row " << t << " column " << c;
    }
  for (i8b j = 2; j <= m.NDENSE; ++j)
    for (i8b k = 1; k <= j; ++k)
      ASSERT_NEAR(r.ps.C(j * (j - 1) / 2 + k), k == 1 ? 0.0 : z.at(j, k), tol)
          << what << " dense " << j << "," << k;
  // Each row's keys ascend from its top position down to the diagonal.
  for (i8b t = m.NDENSE + 1; t <= m.N; ++t) {
    i8b last = 0;
    for (i8b q = L(t); q > L(t - 1); --q) {
      ASSERT_GT(A.IX(1, q), last) << what << " row " << t;
      last = A.IX(1, q);
    }
    ASSERT_EQ(last, t) << what << " row " << t;
  }
}

struct oracle_case {
  i8b N, NDENSE;
  double density;
  i8b head_only;
  std::vector<i8b> threads;
};

class SelectedInverseOracle : public ::testing::TestWithParam<oracle_case> {};

TEST_P(SelectedInverseOracle, ElementsOnThePatternEqualTheDenseInverse) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.N * 17 + c.NDENSE));
  const auto m = solver_test::random_mme(rng, c.N, c.NDENSE, c.density, c.head_only);
  const auto order = solver_test::shuffled_order(rng, m);
  for (i8b threads : c.threads) {
    inversion_run r(m, order, threads);
    const auto z = lapack_inverse(m, r.singular);
    r.ctl.aiopt5 = 1;
    wv_rows rows(rng, m.N, 3, 0.5);
    auto AI = random_ai(rng, 3);
    const auto AI0 = AI;
    r.run(m, rows.view(), 3, AI);
    ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
    expect_inverse(r, m, z, "inverse");
    EXPECT_TRUE(AI == AI0) << "AIOPT(5) = 1 leaves the accumulator";
  }
}

INSTANTIATE_TEST_SUITE_P(SelectedInversion, SelectedInverseOracle,
                         ::testing::Values(oracle_case{20, 1, 0.2, 2, {1, 2, 8}},
                                           oracle_case{60, 4, 0.08, 3, {1, 2, 8}},
                                           oracle_case{140, 12, 0.6, 2, {3}}, // rows of 101 entries and more
                                           oracle_case{130, 110, 0.05, 1, {2}},   // dense rows from 100
                                           oracle_case{30, 30, 0.1, 0, {1}},      // no sparse row
                                           oracle_case{560, 530, 0.02, 1, {1}})); // dense panels from 500

// The hand-over rows of two runs of the same equations, key for key and bit for bit.
void expect_same_rows(const inversion_run &x, const inversion_run &y, const mme &m) {
  const auto &a = x.ps.f.SMTX_A, &b = y.ps.f.SMTX_A;
  const auto &La = x.ps.f.LAKEYM, &Lb = y.ps.f.LAKEYM;
  ASSERT_EQ(a.LX, b.LX);
  for (i8b t = m.NDENSE + 1; t <= m.N; ++t) {
    ASSERT_EQ(La(t) - La(t - 1), Lb(t) - Lb(t - 1)) << "row " << t;
    for (i8b q = La(t), r = Lb(t); q > La(t - 1); --q, --r) {
      EXPECT_EQ(a.IX(1, q), b.IX(1, r)) << "row " << t;
      EXPECT_EQ(a.X(q), b.X(r)) << "row " << t;
    }
  }
}

// The fit keeps the inverse's storage and the inversion's work arrays from one iteration to the next:
// arrays left by a larger problem (longer, stale keys and values, a dense chain of its own) are
// written into and give the dense inverse, every row the same to the last bit as with fresh storage.
TEST(SelectedInversion, ReusedContainerGivesTheSameInverseAsAFreshOne) {
  std::mt19937_64 rng(29);
  const auto big = solver_test::random_mme(rng, 90, 3, 0.2, 2);
  const auto m = solver_test::random_mme(rng, 40, 2, 0.15, 2);
  const auto order = solver_test::shuffled_order(rng, m);
  inversion_run left(big, solver_test::shuffled_order(rng, big), 1), fresh(m, order, 1), reused(m, order, 1);
  wv_rows rows(rng, big.N, 1, 0.0);
  auto AI = random_ai(rng, 1);
  k7vwva_work work;
  i8b chain_left = 0, chain_reused = 0;
  for (auto *r : {&left, &fresh, &reused}) {
    r->ctl.aiopt5 = 1;
    r->ctl.dense_chain = 4;
  }
  left.ctl.work = reused.ctl.work = &work;
  left.ctl.chain_rows = &chain_left;
  reused.ctl.chain_rows = &chain_reused;
  left.run(big, rows.view(), 1, AI);
  ASSERT_FALSE(left.ps.eh.terminate) << left.ps.eh.eht_last_message();
  const std::size_t keys_left = work.keys_size;
  ASSERT_GT(keys_left, 0u);
  reused.inverse = left.inverse;
  const i8b kept = reused.inverse.SIZE;
  fresh.run(m, rows.view(), 1, AI);
  reused.run(m, rows.view(), 1, AI);
  ASSERT_FALSE(reused.ps.eh.terminate) << reused.ps.eh.eht_last_message();
  EXPECT_EQ(reused.ps.f.SMTX_A.SIZE, kept) << "the arrays are kept, not allocated again";
  EXPECT_EQ(work.keys_size, keys_left) << "the larger problem's key copy is kept, not allocated again";
  EXPECT_GT(chain_left, 0) << "the larger problem leaves a chain block of its own";
  EXPECT_GT(chain_reused, 0) << "the chain block is written into the kept arrays";
  expect_inverse(reused, m, lapack_inverse(m, reused.singular), "reused container");
  expect_same_rows(fresh, reused, m);
}

// While the factor's pattern stays, the hand-over writes each value where the plan it keeps says:
// runs of the same equations with new values through one kept work (the first makes the plan, the
// others take it) give their own inverse, every row the same to the last bit as a fresh run's.
TEST(SelectedInversion, KeptHandOverPlanTakesTheNewValues) {
  std::mt19937_64 rng(31);
  const auto m = solver_test::random_mme(rng, 60, 3, 0.12, 2);
  const auto order = solver_test::shuffled_order(rng, m);
  wv_rows rows(rng, m.N, 1, 0.0);
  k7vwva_work work;
  for (const double scale : {1.0, 1.5, 0.75}) {
    SCOPED_TRACE(scale);
    mme v = m;
    for (double &x : v.a)
      x *= scale;
    inversion_run kept(v, order, 1), fresh(v, order, 1);
    kept.ctl.aiopt5 = fresh.ctl.aiopt5 = 1;
    kept.ctl.work = &work;
    auto AI = random_ai(rng, 1);
    kept.run(v, rows.view(), 1, AI);
    fresh.run(v, rows.view(), 1, AI);
    ASSERT_FALSE(kept.ps.eh.terminate) << kept.ps.eh.eht_last_message();
    ASSERT_TRUE(work.handover.plan.valid) << "the hand-over keeps its plan";
    expect_inverse(kept, v, lapack_inverse(v, kept.singular), "kept plan");
    expect_same_rows(fresh, kept, v);
  }
}

// The hand-over sums equal columns of a row (a factor row naming one key twice) and closes the gap
// this leaves, the rows still running from the top with their diagonals last; on one thread and
// shared out over four.
TEST(SelectedInversion, HandOverSumsEqualColumnsAndClosesTheGap) {
  for (i8b threads : {1, 4}) {
    SCOPED_TRACE(threads);
    error_handler eh;
    sparse_mtx_llist factor, storage;
    factor.spmt_reserve(eh, 10, {.form = sm_compressed_reverse, .with_values = true});
    ASSERT_EQ(factor.SIZE, 10);
    // Position 3: keys 1, 2, 2, 3 at positions 10..7; position 2: keys 1, 2 at 6..5.
    const i8b keys[] = {2, 1, 3, 2, 2, 1};
    const wp values[] = {0.6, 0.5, 0.4, 0.3, 0.2, 0.1};
    for (i8b q = 5; q <= 10; ++q) {
      factor.IX(1, q) = keys[q - 5];
      factor.X(q) = values[q - 5];
    }
    factor.LX = 6;
    farray1<i8b> L;
    L.allocate(0, 3, 0);
    L(1) = 4, L(2) = 6, L(3) = 10;
    farray2<i8b> IORD(1, 2, 1, 3);
    for (i8b e = 1; e <= 3; ++e)
      IORD(1, e) = 1, IORD(2, e) = e;
    k7vwvi(eh, storage, factor, 1, 3, IORD, L, 0, 0, nullptr, threads, 1);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    ASSERT_EQ(factor.LX, 5);
    EXPECT_EQ(L(3), factor.SIZE);
    EXPECT_EQ(L(2), L(3) - 3);
    EXPECT_EQ(L(1), L(2) - 2);
    const i8b want_keys[] = {1, 2, 3, 1, 2};
    const wp want_values[] = {0.1, 0.2 + 0.3, 0.4, 0.5, 0.6};
    for (i8b k = 0; k < 5; ++k) {
      EXPECT_EQ(factor.IX(1, L(3) - k), want_keys[k]) << k;
      EXPECT_EQ(factor.X(L(3) - k), want_values[k]) << k;
    }
  }
}

// A long row (more than the short rows sorted in place) whose columns arrive out of order, one column
// three times: the row comes out ordered by column, and the three values are summed in the factor's
// order (they are chosen so that the reverse order, or the larger two first, gives another sum).
TEST(SelectedInversion, HandOverOrdersALongRowAndSumsEqualColumnsInTheFactorsOrder) {
  constexpr i8b N = 40, twice = 5; // key `twice` is held three times by row N
  const wp big = 1e16;
  for (i8b threads : {1, 4}) {
    SCOPED_TRACE(threads);
    error_handler eh;
    sparse_mtx_llist factor, storage;
    // Rows 2..N-1 hold their diagonal alone; row N its diagonal, then keys N-1 down to 2 with `twice`
    // two more times (the factor's order reads the row from its last position up).
    std::vector<std::pair<i8b, wp>> row_n{{N, 100.0}};
    for (i8b k = N - 1; k >= 2; --k) {
      if (k == twice) {
        row_n.emplace_back(k, -big);
        row_n.emplace_back(k, big);
        row_n.emplace_back(k, 1.0);
      } else {
        row_n.emplace_back(k, 0.5 * static_cast<wp>(k));
      }
    }
    const i8b entries = (N - 2) + static_cast<i8b>(row_n.size()), size = entries + 4;
    factor.spmt_reserve(eh, size, {.form = sm_compressed_reverse, .with_values = true});
    ASSERT_EQ(factor.SIZE, size);
    farray1<i8b> L;
    L.allocate(0, N, 0);
    L(1) = size - entries;
    i8b q = L(1);
    for (i8b r = 2; r < N; ++r) {
      ++q;
      factor.IX(1, q) = r;
      factor.X(q) = static_cast<wp>(r);
      L(r) = q;
    }
    for (const auto &[k, v] : row_n) {
      ++q;
      factor.IX(1, q) = k;
      factor.X(q) = v;
    }
    L(N) = q;
    factor.LX = entries;
    // Positions 2..N-1 hold the equations in reverse, so row N's columns arrive falling.
    farray2<i8b> IORD(1, 2, 1, N);
    for (i8b H = 1; H <= N; ++H)
      IORD(1, H) = 1, IORD(2, H) = H == 1 || H == N ? H : N + 1 - H;
    k7vwvi(eh, storage, factor, 1, N, IORD, L, 0, 0, nullptr, threads, 1);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    ASSERT_EQ(L(N) - L(N - 1), N - 1); // columns 2..N, the thrice-held one once
    for (i8b c = 2; c <= N; ++c) {
      const i8b at = L(N) - (c - 2);
      EXPECT_EQ(factor.IX(1, at), c) << c;
      const i8b key = c == N ? N : N + 1 - c;
      const wp want = c == N ? 100.0 : key == twice ? (1.0 + big) + -big : 0.5 * static_cast<wp>(key);
      EXPECT_EQ(factor.X(at), want) << c;
    }
  }
}

// AI after the step = AI - W'C^-1W over the nonsingular equations 2..N; the inverse is unchanged by it.
struct wv_case {
  i8b N, NDENSE;
  double density;
  i8b p;
};

class WorkingVariableOracle : public ::testing::TestWithParam<wv_case> {};

// Each row of store B summed by column (N x p, as wv_rows::w).
std::vector<double> store_rows(const wv_rows &rows) {
  std::vector<double> w(static_cast<std::size_t>(rows.N * rows.p), 0.0);
  for (i8b e = 1; e <= rows.N; ++e)
    for (i8b c = e; c > 0; c = rows.cells(c).next)
      if (const linklist &x = rows.cells(c); x.column >= 1 && x.column <= rows.p)
        w[static_cast<std::size_t>((e - 1) * rows.p + x.column - 1)] += x.value;
  return w;
}

// AI -= W'C^-1W over the nonsingular equations 2..N (W by assembly numbering, rows.w).
farray1<wp> expected_ai(const farray1<wp> &AI, const wv_rows &rows, const dense_inverse &z) {
  auto want = AI;
  const i8b p = rows.p;
  for (i8b a = 1; a <= p; ++a)
    for (i8b b = 1; b <= a; ++b) {
      double s = 0.0;
      for (i8b i = 2; i <= rows.N; ++i)
        for (i8b j = 2; j <= rows.N; ++j)
          s += rows.w[static_cast<std::size_t>((i - 1) * p + a - 1)] * z.at(i, j) *
               rows.w[static_cast<std::size_t>((j - 1) * p + b - 1)];
      want(a * (a - 1) / 2 + b) -= s;
    }
  return want;
}

// The linked rows and (p <= 10) the dense rows of the subtree tasks: AI against the dense product, the
// dense rows left in the store (which the bordered inverse reads) the same by either path.
TEST_P(WorkingVariableOracle, AccumulatorLosesWPrimeCInverseW) {
  const auto c = GetParam();
  std::vector<double> linked_rows;
  for (const bool dense : {false, true}) {
    if (dense && c.p > dense_row_params)
      continue;
    SCOPED_TRACE(dense ? "dense rows" : "linked rows");
    std::mt19937_64 rng(static_cast<std::uint64_t>(c.N * 7 + c.p));
    const auto m = solver_test::random_mme(rng, c.N, c.NDENSE, c.density, 2);
    const auto order = solver_test::shuffled_order(rng, m);
    inversion_run r(m, order, 2);
    r.ctl.wv_dense_from = dense ? 0 : m.N + 1;
    const auto z = lapack_inverse(m, r.singular);
    wv_rows rows(rng, m.N, c.p, 0.6);
    auto AI = random_ai(rng, c.p);
    const auto want = expected_ai(AI, rows, z);
    r.run(m, rows.view(), c.p, AI);
    ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
    for (i8b k = 1; k <= c.p * (c.p + 1) / 2; ++k)
      ASSERT_NEAR(AI(k), want(k), 1e-10 * std::max(1.0, std::abs(want(k)))) << "element " << k;
    expect_inverse(r, m, z, "after the working variables");
    const auto after = store_rows(rows);
    if (!dense) {
      linked_rows = after;
      continue;
    }
    for (auto k = static_cast<std::size_t>(c.p); k < static_cast<std::size_t>(m.NDENSE * c.p); ++k)
      ASSERT_NEAR(after[k], linked_rows[k], 1e-10 * std::max(1.0, std::abs(linked_rows[k])))
          << "row value " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SelectedInversion, WorkingVariableOracle,
    ::testing::Values(wv_case{20, 1, 0.2, 3}, wv_case{60, 5, 0.08, 10}, wv_case{60, 5, 0.08, 11},
                      wv_case{300, 3, 0.02, 3}, // nested chains above 100: the block path
                      wv_case{260, 6, 0.015, 11}));

// The bordered dense inverse: with AI before the step = W'C^-1W + S (S positive definite), the dense
// block of the inverse of [[C, W~], [W~', S + W~'C^-1W~]] is C^-1 + C^-1 W~ S~^-1 W~' C^-1 there, where
// W~ is W without the columns of the positions whose role keeps them out of the dense rows (stand-in:
// the response in place of the overall scale, or left out), and S~ is S without the rows and columns
// of the positions left out. By the linked rows and by the dense ones.
TEST(SelectedInversion, BorderedDenseInverseAgainstTheDenseBorderedMatrix) {
  const std::vector<std::vector<i8b>> role_sets = {{},
                                                   {bordered_stand_in, bordered_taken, bordered_left_out},
                                                   {bordered_left_out, bordered_taken, bordered_stand_in}};
  for (const bool dense : {false, true})
    for (const std::vector<i8b> &roles : role_sets) {
      SCOPED_TRACE(roles.empty() ? "every position taken" : "positions with roles");
      SCOPED_TRACE(dense ? "dense rows" : "linked rows");
      std::mt19937_64 rng(41);
      const i8b p = 3;
      const auto m = solver_test::random_mme(rng, 40, 6, 0.1, 1);
      inversion_run r(m, solver_test::shuffled_order(rng, m), 1);
      const auto z = lapack_inverse(m, r.singular);
      wv_rows rows(rng, m.N, p, 0.7);
      const auto role = [&](i8b a) {
        return roles.empty() ? bordered_taken : roles[static_cast<std::size_t>(a - 1)];
      };
      // The bordered matrix over the kept equations and the parameters, inverted by LAPACK.
      std::vector<i8b> keep;
      for (i8b e = 2; e <= m.N; ++e)
        if (!r.singular[static_cast<std::size_t>(e)])
          keep.push_back(e);
      const auto nk = static_cast<i8b>(keep.size());
      const blas_int n = static_cast<blas_int>(nk + p);
      std::vector<double> M(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
      auto at = [&](i8b i, i8b j) -> double & { return M[static_cast<std::size_t>(i + j * n)]; };
      auto w = [&](i8b e, i8b a) { return rows.w[static_cast<std::size_t>((e - 1) * p + a - 1)]; };
      auto wt = [&](i8b e, i8b a) { return role(a) == bordered_taken ? w(e, a) : 0.0; };
      auto AI = solver_test::filled<wp>(1, p * (p + 3) / 2, 0.0);
      for (i8b a = 1; a <= p; ++a)
        for (i8b b = 1; b <= a; ++b) {
          const double s = a == b ? 2.0 + 0.1 * static_cast<double>(a) : 0.3;
          double full = s, kept = s;
          for (i8b i : keep)
            for (i8b j : keep) {
              full += w(i, a) * z.at(i, j) * w(j, b);
              kept += wt(i, a) * z.at(i, j) * wt(j, b);
            }
          AI(a * (a - 1) / 2 + b) = full;
          const bool out = role(a) == bordered_left_out || role(b) == bordered_left_out;
          at(a - 1, b - 1) = at(b - 1, a - 1) = out ? (a == b ? 1.0 : 0.0) : kept;
        }
      for (i8b x = 0; x < nk; ++x) {
        for (i8b a = 1; a <= p; ++a)
          at(p + x, a - 1) = at(a - 1, p + x) = wt(keep[static_cast<std::size_t>(x)], a);
        for (i8b y = 0; y < nk; ++y)
          at(p + x, p + y) = m.at(keep[static_cast<std::size_t>(x)], keep[static_cast<std::size_t>(y)]);
      }
      blas_int info = 0;
      dpotrf_("L", &n, M.data(), &n, &info, 1);
      ASSERT_EQ(info, 0);
      dpotri_("L", &n, M.data(), &n, &info, 1);
      ASSERT_EQ(info, 0);
      const auto C_absorbed = r.ps.C;
      r.ctl.aiopt3 = 1;
      r.ctl.wv_dense_from = dense ? 0 : m.N + 1;
      if (!roles.empty())
        r.ctl.bordered_roles = fspan1<const i8b>(roles.data(), 1, p);
      r.run(m, rows.view(), p, AI);
      ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
      ASSERT_TRUE(r.bordered.allocated());
      for (i8b k = 1; k <= m.NDENSE; ++k) {
        EXPECT_EQ(r.bordered(k * (k - 1) / 2 + 1), C_absorbed(k * (k - 1) / 2 + 1))
            << "column 1 of row " << k;
        for (i8b l = 2; l <= k; ++l) {
          const auto xk = std::find(keep.begin(), keep.end(), k) - keep.begin();
          const auto xl = std::find(keep.begin(), keep.end(), l) - keep.begin();
          const double want = std::max(xk, xl) < nk ? at(p + std::max(xk, xl), p + std::min(xk, xl)) : 0.0;
          EXPECT_NEAR(r.bordered(k * (k - 1) / 2 + l), want, 1e-10) << k << "," << l;
        }
      }
    }
}

// A row kept on the working-variable file cannot be read here.
TEST(SelectedInversion, RowOnTheWorkingVariableFileIsAnInternalError) {
  std::mt19937_64 rng(43);
  const auto m = solver_test::random_mme(rng, 30, 3, 0.1, 0);
  const auto order = solver_test::shuffled_order(rng, m);
  for (const i8b dense_from : {m.N + 1, i8b{0}}) {
    inversion_run r(m, order, 1);
    r.ctl.wv_dense_from = dense_from;
    wv_rows rows(rng, m.N, 3, 1.0);
    rows.cells(m.N).column = -1;
    auto AI = random_ai(rng, 3);
    r.run(m, rows.view(), 3, AI);
    EXPECT_TRUE(r.ps.eh.terminate) << dense_from;
    EXPECT_EQ(r.ps.eh.eht_last_message(), "trying to read from a file when we were not expecting it");
  }
}

// Elements that involve an equation of negative group code are 0 in the inverse.
TEST(SelectedInversion, NegativeGroupCodeGivesZeroElements) {
  std::mt19937_64 rng(47);
  const auto m = solver_test::random_mme(rng, 40, 2, 0.15, 0);
  inversion_run r(m, solver_test::shuffled_order(rng, m), 1);
  const i8b e = 17;
  r.ps.f.IORD(1, e) = -r.ps.f.IORD(1, e);
  r.ctl.aiopt5 = 1;
  wv_rows rows(rng, m.N, 2, 0.5);
  auto AI = random_ai(rng, 2);
  r.run(m, rows.view(), 2, AI);
  ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
  const auto &A = r.ps.f.SMTX_A;
  i8b seen = 0;
  for (i8b t = m.NDENSE + 1; t <= m.N; ++t)
    for (i8b q = r.ps.f.LAKEYM(t - 1) + 1; q <= r.ps.f.LAKEYM(t); ++q)
      if (t == e || A.IX(1, q) == e) {
        EXPECT_EQ(A.X(q), 0.0) << t << "," << A.IX(1, q);
        ++seen;
      }
  EXPECT_GT(seen, 1);
  EXPECT_EQ(A.IX(1, r.ps.f.LAKEYM(e - 1) + 1), e) << "the row of the equation ends with its diagonal";
}

// dsnodebackpass on a dense block absorbed from its last equation to its first, rows before the panel
// set to the LAPACK inverse; the panel rows must equal it too.
struct panel_case {
  i8b n, i0, k0, removed; // removed: an equation before the panel left out (0: none)
  bool singular_second;   // D(i0 + 1) = 0 ends the panel after one row
  i8b want_iend;
};

class SupernodeBackPass : public ::testing::TestWithParam<panel_case> {};

TEST_P(SupernodeBackPass, PanelRowsEqualTheDenseInverse) {
  const auto c = GetParam();
  const i8b n = c.n;
  std::mt19937_64 rng(static_cast<std::uint64_t>(n + c.i0));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  mme m(n, n);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j < i; ++j)
      m.set(i, j, u(rng) / static_cast<double>(n));
  for (i8b i = 1; i <= n; ++i)
    m.set(i, i, 2.0 + u(rng));
  auto live = [&](i8b e) { return e >= c.k0 && e != c.removed; };
  // Absorption from n down: row j holds its entries when j is eliminated.
  std::vector<double> S(m.a);
  auto s = [&](i8b i, i8b j) -> double & { return S[m.ix(i, j)]; };
  std::vector<double> P(static_cast<std::size_t>(n * (n + 1) / 2 + 1), 7.0),
      D(static_cast<std::size_t>(n + 1), 0.0);
  for (i8b j = n; j >= 1; --j) {
    if (!live(j))
      continue;
    D[static_cast<std::size_t>(j)] = 1.0 / s(j, j);
    for (i8b k = 1; k < j; ++k)
      P[static_cast<std::size_t>(j * (j - 1) / 2 + k)] = live(k) ? s(j, k) : (k < c.k0 ? 7.0 : 0.0);
    for (i8b k = 1; k < j; ++k)
      for (i8b l = 1; l <= k; ++l)
        if (live(k) && live(l))
          s(k, l) -= s(j, k) * s(j, l) * D[static_cast<std::size_t>(j)];
  }
  std::vector<char> drop(static_cast<std::size_t>(n + 1), 0);
  drop[1] = c.k0 == 2;
  if (c.removed)
    drop[static_cast<std::size_t>(c.removed)] = 1;
  mme full = m;
  if (c.k0 == 1) { // the oracle counts from 2: shift by one equation
    full = mme(n + 1, n + 1);
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= n; ++j)
        full.a[full.ix(i + 1, j + 1)] = m.at(i, j);
    drop.insert(drop.begin(), 0);
  }
  const auto z = lapack_inverse(full, drop);
  const i8b off = c.k0 == 1 ? 1 : 0;
  for (i8b j = c.k0; j < c.i0; ++j) {
    for (i8b k = c.k0; k <= j; ++k)
      P[static_cast<std::size_t>(j * (j - 1) / 2 + k)] = z.at(j + off, k + off);
    D[static_cast<std::size_t>(j)] = z.at(j + off, j + off);
  }
  if (c.singular_second)
    D[static_cast<std::size_t>(c.i0 + 1)] = 0.0;
  const auto P_row1 = P[1];
  error_handler eh;
  i8b iend = 0;
  dsnodebackpass(eh, c.k0, c.i0, iend, n, P.data() + 1, D.data() + 1);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(iend, c.want_iend);
  for (i8b j = c.i0; j <= iend; ++j) {
    for (i8b k = c.k0; k <= j; ++k)
      ASSERT_NEAR(P[static_cast<std::size_t>(j * (j - 1) / 2 + k)], z.at(j + off, k + off), 1e-10)
          << "row " << j << " column " << k;
    EXPECT_NEAR(D[static_cast<std::size_t>(j)], z.at(j + off, j + off), 1e-10);
  }
  EXPECT_EQ(P[1], P_row1);
  if (c.k0 == 2) {
    EXPECT_EQ(P[static_cast<std::size_t>(c.i0 * (c.i0 - 1) / 2 + 1)], 7.0) << "column 1 is not written";
  }
}

INSTANTIATE_TEST_SUITE_P(SelectedInversion, SupernodeBackPass,
                         ::testing::Values(panel_case{300, 241, 1, 0, false,
                                                      280}, // (i0 - 1) a multiple of 80
                                           panel_case{300, 275, 2, 0, false, 300},   // i0 + 39 beyond n
                                           panel_case{330, 263, 2, 150, false, 302}, // a singular row before
                                           panel_case{300, 250, 1, 0, true, 250}));  // singular second row

// Equations at positions 2..k+1 coupled to each other (a clique: nested rows, a chain of k rows), then
// `tail` sparse equations in order; `twin` > 0 makes the equation at position twin + 10 a copy of the
// one at position twin, so that C is singular and the absorption drops the one at `twin`; `isolated`
// leaves the tail equations uncoupled, so that no row outside the chain nests.
solver_test::mme chain_mme(std::mt19937_64 &rng, i8b k, i8b tail, i8b twin, bool isolated = false) {
  auto m = solver_test::random_mme(rng, 1 + k + tail, 1, isolated ? 0.0 : 0.01);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (i8b i = 2; i <= k + 1; ++i) {
    double s = 0.0;
    for (i8b j = 2; j < i; ++j) {
      const double v = 0.2 * u(rng);
      s += std::abs(v);
      m.set(i, j, m.at(i, j) + v);
    }
    for (i8b j = 2; j <= m.N; ++j)
      if (j != i)
        s += std::abs(m.at(i, j));
    m.set(i, i, s + 1.0);
  }
  if (twin > 0) {
    const i8b a = twin, b = twin + 10;
    for (i8b j = 1; j <= m.N; ++j)
      if (j != a && j != b) {
        if (m.assembled(a, j))
          m.set(b, j, m.at(a, j));
        else if (m.assembled(b, j))
          m.set(b, j, 0.0);
      }
    m.set(b, b, m.at(a, a));
    m.set(a, b, m.at(a, a));
  }
  return m;
}

std::vector<i8b> in_order(const solver_test::mme &m) {
  std::vector<i8b> o(static_cast<std::size_t>(m.N - m.NDENSE));
  std::iota(o.begin(), o.end(), m.NDENSE + 1);
  return o;
}

struct chain_case {
  i8b k, tail, twin;
  bool isolated;
  bool node_expected; // a row of 20 entries or more with a nested successor, 200 equations before the end
};

class NodePath : public ::testing::TestWithParam<chain_case> {};

// The node path (AIOPT(61) = 0) and the element path (AIOPT(61) = 1) both give the dense inverse; the
// node path changes rounding only where it is taken. The node path with its products and gathers in
// pieces (every node split) gives it too.
TEST_P(NodePath, NodeAndElementPathsGiveTheDenseInverse) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.k * 31 + c.twin));
  const auto m = chain_mme(rng, c.k, c.tail, c.twin, c.isolated);
  {
    inversion_run r(m, in_order(m), 1);
    r.ctl.aiopt5 = 1;
    r.ctl.node_split = 1;
    wv_rows rows(rng, m.N, 1, 0.0);
    auto AI = random_ai(rng, 1);
    r.run(m, rows.view(), 1, AI);
    ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
    expect_inverse(r, m, lapack_inverse(m, r.singular), "node path in pieces");
  }
  std::vector<std::vector<double>> values;
  std::vector<std::vector<double>> diagonals;
  for (i8b aiopt61 : {0, 1}) {
    inversion_run r(m, in_order(m), 1);
    if (c.twin > 0) {
      ASSERT_EQ(r.ps.f.D(c.twin), 0.0) << "the twin makes the equation singular";
    }
    const auto z = lapack_inverse(m, r.singular);
    r.ctl.aiopt5 = 1;
    r.ctl.aiopt61 = aiopt61;
    wv_rows rows(rng, m.N, 1, 0.0);
    auto AI = random_ai(rng, 1);
    r.run(m, rows.view(), 1, AI);
    ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
    expect_inverse(r, m, z, aiopt61 == 0 ? "node path" : "element path");
    values.emplace_back(r.ps.f.SMTX_A.X.begin(), r.ps.f.SMTX_A.X.end());
    diagonals.emplace_back(r.ps.f.D.begin(), r.ps.f.D.end());
  }
  EXPECT_EQ(values[0] != values[1] || diagonals[0] != diagonals[1], c.node_expected);
}

INSTANTIATE_TEST_SUITE_P(SelectedInversion, NodePath,
                         ::testing::Values(chain_case{20, 230, 0, true, false}, // rows of 19 nest, 20 ends
                                           chain_case{21, 230, 0, true, true},  // rows of 20 nest: a node
                                           chain_case{60, 210, 0, false, true},
                                           chain_case{60, 150, 0, false, false},     // too near the end
                                           chain_case{60, 220, 30, false, true},     // a node stops at D = 0
                                           chain_case{240, 210, 150, false, true})); // 200-row limit

// The inverse is the same to the last bit at 1, 2, 3 and 4 threads: long sparse rows (101 entries and
// more, a team from 400) by the element path and by the node path (whole, or its products in pieces
// that the team takes), dense rows from 100, and rows above the tasks whose classes a team shares
// (from 200 entries here).
TEST(SelectedInversion, ThreadCountDoesNotChangeTheInverse) {
  std::mt19937_64 rng(53);
  const auto chain = chain_mme(rng, 420, 210, 0);
  const auto dense = solver_test::random_mme(rng, 160, 130, 0.05, 1);
  for (const auto *m : {&chain, &dense})
    for (auto [aiopt61, node_split] :
         {std::pair<i8b, i8b>{0, node_split_default}, {0, 30}, {1, node_split_default}}) {
      SCOPED_TRACE(testing::Message() << "nodes split from " << node_split);
      std::vector<double> first_x, first_d;
      for (i8b threads : {1, 2, 3, 4}) {
        inversion_run r(*m, in_order(*m), 1);
        r.ctl.aiopt5 = 1;
        r.ctl.aiopt61 = aiopt61;
        r.ctl.node_split = node_split;
        r.ctl.threads = threads;
        r.ctl.handover_entries = 1;
        r.ctl.team_entries = 200;
        wv_rows rows(rng, m->N, 1, 0.0);
        auto AI = random_ai(rng, 1);
        r.run(*m, rows.view(), 1, AI);
        ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
        std::vector<double> x(r.ps.f.SMTX_A.X.begin(), r.ps.f.SMTX_A.X.end()),
            d(r.ps.f.D.begin(), r.ps.f.D.end());
        x.insert(x.end(), r.ps.C.begin(), r.ps.C.end());
        if (threads == 1) {
          first_x = x;
          first_d = d;
        } else {
          EXPECT_TRUE(x == first_x) << threads << " threads, AIOPT(61) " << aiopt61;
          EXPECT_TRUE(d == first_d) << threads << " threads, AIOPT(61) " << aiopt61;
        }
      }
    }
}

// Couplings of the sparse equations to the dense ones (each with probability `dense`), a dominant
// diagonal and the right-hand side in column 1.
void couple_and_dominate(solver_test::mme &m, std::mt19937_64 &rng, double dense) {
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  for (i8b i = 2; i <= m.N; ++i)
    for (i8b j = 2; j < std::min(i, m.NDENSE + 1); ++j)
      if (i <= m.NDENSE || p(rng) < dense)
        m.set(i, j, u(rng));
  for (i8b i = 2; i <= m.N; ++i) {
    double s = 1.0;
    for (i8b j = 2; j <= m.N; ++j)
      if (j != i)
        s += std::abs(m.at(i, j));
    m.set(i, i, s + p(rng));
    m.set(i, 1, u(rng));
  }
  m.set(1, 1, 1e3);
}

// A forest: clusters of sparse equations coupled within the cluster and to the dense equations only,
// ordered cluster by cluster (`order`), so the elimination tree has many subtrees.
solver_test::mme forest_mme(std::mt19937_64 &rng, std::vector<i8b> &order) {
  const i8b NDENSE = 3;
  std::vector<i8b> sizes{60}; // first: the node path needs 200 rows after it
  for (int k = 0; k < 30; ++k)
    sizes.push_back(std::vector<i8b>{6, 10, 14}[static_cast<std::size_t>(k % 3)]);
  const i8b N = NDENSE + std::accumulate(sizes.begin(), sizes.end(), i8b{0});
  solver_test::mme m(N, NDENSE);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  for (i8b e0 = NDENSE + 1; const i8b size : sizes) {
    std::vector<i8b> cluster(static_cast<std::size_t>(size));
    std::iota(cluster.begin(), cluster.end(), e0);
    for (i8b i = e0 + 1; i < e0 + size; ++i)
      for (i8b j = e0; j < i; ++j)
        if (j == i - 1 || p(rng) < 0.2)
          m.set(i, j, u(rng));
    std::shuffle(cluster.begin(), cluster.end(), rng);
    order.insert(order.end(), cluster.begin(), cluster.end());
    e0 += size;
  }
  couple_and_dominate(m, rng, 0.3);
  return m;
}

// On the forest the walk splits into the rows above the subtrees and tasks of whole subtrees (one
// cluster long enough for the node path). At 1 to 4 threads the inverse equals the dense one, and
// all are the same to the last bit.
TEST(SelectedInversion, SubtreeTasksGiveTheDenseInverseForAnyThreadCount) {
  std::mt19937_64 rng(61);
  std::vector<i8b> order;
  const auto m = forest_mme(rng, order);
  for (i8b aiopt61 : {0, 1}) {
    std::vector<double> first;
    for (i8b threads : {1, 2, 3, 4}) {
      inversion_run r(m, order, threads);
      const auto z = lapack_inverse(m, r.singular);
      r.ctl.aiopt5 = 1;
      r.ctl.aiopt61 = aiopt61;
      r.ctl.handover_entries = 1;
      wv_rows rows(rng, m.N, 1, 0.0);
      auto AI = random_ai(rng, 1);
      r.run(m, rows.view(), 1, AI);
      ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
      expect_inverse(r, m, z, threads == 1 ? "1 thread" : "more threads");
      std::vector<double> x(r.ps.f.SMTX_A.X.begin(), r.ps.f.SMTX_A.X.end());
      x.insert(x.end(), r.ps.f.D.begin(), r.ps.f.D.end());
      if (threads == 1)
        first = x;
      else
        EXPECT_TRUE(x == first) << threads << " threads, AIOPT(61) " << aiopt61;
    }
  }
}

// A tree of separators, as nested dissection leaves it: cluster c (1..63, heap order) holds equations
// chained to each other and coupled to its parent and grandparent clusters only, the clusters numbered
// parent first, so that siblings' subtrees are independent and the rows above the subtree tasks branch
// at every level. The root cluster is a clique (a dense chain when k7vwva_controls::dense_chain allows).
solver_test::mme separator_tree_mme(std::mt19937_64 &rng) {
  const i8b NDENSE = 2, clusters = 63;
  auto size_of = [](i8b c) -> i8b { return c == 1 ? 30 : c < 4 ? 14 : c < 16 ? 10 : 6; };
  std::vector<i8b> begin{0, NDENSE + 1};
  for (i8b c = 1; c <= clusters; ++c)
    begin.push_back(begin.back() + size_of(c));
  const i8b N = begin.back() - 1;
  solver_test::mme m(N, NDENSE);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  auto pick = [&](i8b c) {
    std::uniform_int_distribution<i8b> e(begin[static_cast<std::size_t>(c)],
                                         begin[static_cast<std::size_t>(c + 1)] - 1);
    return e(rng);
  };
  for (i8b c = 1; c <= clusters; ++c) {
    const i8b e0 = begin[static_cast<std::size_t>(c)], e1 = begin[static_cast<std::size_t>(c + 1)];
    for (i8b i = e0 + 1; i < e1; ++i)
      for (i8b j = e0; j < i; ++j)
        if (c == 1 || j == i - 1 || p(rng) < 0.3)
          m.set(i, j, u(rng));
    for (i8b i = e0; i < e1 && c > 1; ++i) {
      m.set(i, pick(c / 2), u(rng));
      if (c > 3 && p(rng) < 0.5)
        m.set(i, pick(c / 4), u(rng));
    }
  }
  couple_and_dominate(m, rng, 0.1);
  return m;
}

// On the separator tree the rows above the subtree tasks are themselves shared out as units that wait
// for their ancestors, with the root cluster row by row or as a dense chain: one thread gives the
// dense inverse, and 2, 3 and 4 threads the same to the last bit. Every node split, the threads that
// wait for a unit take pieces of the nodes and long rows of the others.
TEST(SelectedInversion, BranchingRowsAboveTheTasksGiveTheSameInverseForAnyThreadCount) {
  std::mt19937_64 rng(67);
  const auto m = separator_tree_mme(rng);
  for (i8b aiopt61 : {0, 1})
    for (i8b chain : {i8b{400}, i8b{20}})
      for (i8b node_split : {node_split_default, i8b{1}}) {
        SCOPED_TRACE(testing::Message() << "AIOPT(61) " << aiopt61 << ", dense chain from " << chain
                                        << ", nodes split from " << node_split);
        std::vector<double> first;
        for (i8b threads : {1, 2, 3, 4}) {
          inversion_run r(m, in_order(m), threads);
          r.ctl.aiopt5 = 1;
          r.ctl.aiopt61 = aiopt61;
          r.ctl.dense_chain = chain;
          r.ctl.node_split = node_split;
          r.ctl.team_entries = 0;
          i8b chain_rows = -1;
          r.ctl.chain_rows = &chain_rows;
          wv_rows rows(rng, m.N, 1, 0.0);
          auto AI = random_ai(rng, 1);
          r.run(m, rows.view(), 1, AI);
          ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
          EXPECT_EQ(chain_rows > 0, chain == 20 && aiopt61 == 0);
          std::vector<double> x(r.ps.f.SMTX_A.X.begin(), r.ps.f.SMTX_A.X.end());
          x.insert(x.end(), r.ps.f.D.begin(), r.ps.f.D.end());
          if (threads == 1) {
            expect_inverse(r, m, lapack_inverse(m, r.singular), "1 thread");
            first = x;
          } else {
            EXPECT_TRUE(x == first) << threads << " threads";
          }
        }
      }
}

// The working-variable rows as dense rows on the forest (one to three parameters take loops of a fixed
// length, more the general ones): subtree tasks that send to the dense rows and the right-hand side. At
// 1, 2 and 4 threads AI equals AI - W'C^-1W, and AI and the rows left in the store are the same to the
// last bit.
TEST(SelectedInversion, WorkingVariableTasksGiveTheSameResultForAnyThreadCount) {
  std::mt19937_64 rng(67);
  std::vector<i8b> order;
  const auto m = forest_mme(rng, order);
  for (const i8b p : {1, 2, 3, 4, 10}) {
    std::vector<double> first_ai, first_rows;
    for (i8b threads : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << p << " parameters, " << threads << " threads");
      inversion_run r(m, order, threads);
      r.ctl.wv_dense_from = 0;
      const auto z = lapack_inverse(m, r.singular);
      std::mt19937_64 same(static_cast<std::uint64_t>(p));
      wv_rows rows(same, m.N, p, 0.7);
      auto AI = random_ai(same, p);
      const auto want = expected_ai(AI, rows, z);
      r.run(m, rows.view(), p, AI);
      ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
      std::vector<double> ai(AI.begin(), AI.end());
      for (i8b k = 1; k <= p * (p + 1) / 2; ++k)
        ASSERT_NEAR(AI(k), want(k), 1e-10 * std::max(1.0, std::abs(want(k)))) << "element " << k;
      if (threads == 1) {
        first_ai = ai;
        first_rows = store_rows(rows);
      } else {
        EXPECT_TRUE(ai == first_ai);
        EXPECT_TRUE(store_rows(rows) == first_rows);
      }
    }
  }
}

// The inverse of C(2..N) without the dropped equations by a general solve (C may be indefinite).
dense_inverse general_inverse(const mme &m, const std::vector<char> &drop) {
  dense_inverse out;
  out.N = m.N;
  out.z.assign(static_cast<std::size_t>((m.N + 1) * (m.N + 1)), 0.0);
  std::vector<i8b> keep;
  for (i8b i = 2; i <= m.N; ++i)
    if (!drop[static_cast<std::size_t>(i)])
      keep.push_back(i);
  const auto n = static_cast<blas_int>(keep.size());
  std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)), b(a.size(), 0.0);
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  for (blas_int c = 0; c < n; ++c) {
    b[static_cast<std::size_t>(c + c * n)] = 1.0;
    for (blas_int r = 0; r < n; ++r)
      a[static_cast<std::size_t>(r + c * n)] =
          m.at(keep[static_cast<std::size_t>(r)], keep[static_cast<std::size_t>(c)]);
  }
  blas_int info = 0;
  dgesv_(&n, &n, a.data(), &n, ipiv.data(), b.data(), &n, &info);
  EXPECT_EQ(info, 0);
  for (blas_int c = 0; c < n; ++c)
    for (blas_int r = 0; r < n; ++r)
      out.z[static_cast<std::size_t>(keep[static_cast<std::size_t>(r)] * (m.N + 1) +
                                     keep[static_cast<std::size_t>(c)])] =
          b[static_cast<std::size_t>(r + c * n)];
  return out;
}

struct dense_chain_case {
  const char *what;
  i8b k, tail, twin; // k > 0: chain_mme(k, tail, twin) in order; else random_mme(tail, twin, 0.3) shuffled
  bool indefinite;   // every third diagonal negated (still diagonally dominant)
  i8b least;         // k7vwva_controls::dense_chain
  i8b min_rows;      // rows the block must take
  i8b joined;        // the first `joined` tail equations coupled to about 70 % of the clique
};

// Couples each of the `joined` equations after a clique of k (positions k+2 on) to about 70 % of the
// clique's equations and to each other, keeping the rows diagonally dominant: eliminated before the
// clique, their rows hold most of its keys but not all, as the rows joining the root block of an
// animal model do (long enough to stay above the subtree tasks).
void join_to_clique(std::mt19937_64 &rng, solver_test::mme &m, i8b k, i8b joined) {
  std::bernoulli_distribution pick(0.7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (i8b e = k + 2; e <= k + 1 + joined; ++e)
    for (i8b c = 2; c < e; ++c)
      if (c > k + 1 || pick(rng)) {
        const double v = 0.05 * u(rng);
        m.set(e, c, m.at(e, c) + v);
        m.set(e, e, m.at(e, e) + std::abs(v));
        m.set(c, c, m.at(c, c) + std::abs(v));
      }
}

class DenseChain : public ::testing::TestWithParam<dense_chain_case> {};

// The dense chain at the root inverted as one block: every element against a LAPACK inverse, the
// same elements as row by row (the chain left to the walk) up to rounding, and the same bits at 1
// and 4 threads; the rows below it read the block.
TEST_P(DenseChain, BlockInverseEqualsTheDenseInverseAndTheRowByRowOne) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.k * 13 + c.tail * 7 + c.twin));
  auto m = c.k > 0 ? chain_mme(rng, c.k, c.tail, c.twin) : solver_test::random_mme(rng, c.tail, c.twin, 0.3);
  if (c.joined > 0)
    join_to_clique(rng, m, c.k, c.joined);
  if (c.indefinite)
    for (i8b e = 2; e <= m.N; e += 3)
      m.set(e, e, -m.at(e, e));
  const auto order = c.k > 0 ? in_order(m) : solver_test::shuffled_order(rng, m);
  std::vector<std::vector<double>> results;
  for (i8b least : {c.least, m.N + 1}) // the block, then the rows one by one
    for (i8b threads : {1, 4}) {
      inversion_run r(m, order, threads);
      ASSERT_EQ(r.ps.f.singular, c.k > 0 && c.twin > 0 ? 1 : 0);
      const auto z = c.indefinite ? general_inverse(m, r.singular) : lapack_inverse(m, r.singular);
      r.ctl.aiopt5 = 1;
      r.ctl.dense_chain = least;
      r.ctl.handover_entries = 1;
      i8b rows_taken = -1;
      r.ctl.chain_rows = &rows_taken;
      wv_rows rows(rng, m.N, 1, 0.0);
      auto AI = random_ai(rng, 1);
      r.run(m, rows.view(), 1, AI);
      ASSERT_FALSE(r.ps.eh.terminate) << r.ps.eh.eht_last_message();
      if (least == c.least)
        EXPECT_GE(rows_taken, c.min_rows) << c.what;
      else
        EXPECT_EQ(rows_taken, 0) << c.what;
      expect_inverse(r, m, z, c.what);
      results.emplace_back(r.ps.f.SMTX_A.X.begin(), r.ps.f.SMTX_A.X.end());
      results.back().insert(results.back().end(), r.ps.f.D.begin(), r.ps.f.D.end());
    }
  EXPECT_TRUE(results[0] == results[1]) << c.what << ": 1 and 4 threads";
  double scale = 1.0;
  for (double v : results[2])
    scale = std::max(scale, std::abs(v));
  ASSERT_EQ(results[0].size(), results[2].size());
  for (std::size_t k = 0; k < results[0].size(); ++k)
    ASSERT_NEAR(results[0][k], results[2][k], 1e-12 * scale) << c.what << ": against row by row, " << k;
}

INSTANTIATE_TEST_SUITE_P(
    SelectedInversion, DenseChain,
    ::testing::Values(dense_chain_case{"clique and tail", 60, 80, 0, false, 30, 60, 0},
                      dense_chain_case{"singular row in the chain", 60, 80, 20, false, 30, 60, 0},
                      dense_chain_case{"dense keys below the chain", 0, 120, 12, false, 30, 40, 0},
                      dense_chain_case{"negative pivots", 0, 120, 6, true, 30, 40, 0},
                      dense_chain_case{"default length", 420, 60, 0, false, 400, 400, 0},
                      dense_chain_case{"rows holding most keys join", 60, 80, 0, false, 30, 72, 12},
                      dense_chain_case{"joined rows, negative pivots", 60, 80, 0, true, 30, 72, 12}));

// The rows of a dense chain as invert_chain takes them, built from T (unit lower over the chain's rows,
// row r's multipliers on keys lo..r-1), M (its multipliers on the s rows below, the dense equations
// 2..s+1) and the inverse pivots D: each stored value is the multiplier over D(r). Some keys are left
// out (a zero multiplier), zero pivots make singular rows. Z(S, S) = G sits in the dense triangle.
struct chain_rows {
  i8b n, s, lo;
  std::vector<double> T, M, G, D; // T n x n, M n x s, G s x s column-major; D by chain row
  std::vector<i8b> key{0}, LAKEYM, below;
  std::vector<double> val{0.0}, Dall, P;

  chain_rows(std::mt19937_64 &rng, i8b rows, i8b outside, i8b zero_every, bool negative, double missing)
      : n(rows), s(outside), lo(outside + 2), T(static_cast<std::size_t>(rows * rows), 0.0),
        M(static_cast<std::size_t>(rows * outside), 0.0), G(static_cast<std::size_t>(outside * outside)),
        D(static_cast<std::size_t>(rows)) {
    std::uniform_real_distribution<double> u(-1.0, 1.0), piv(0.5, 2.0);
    std::bernoulli_distribution drop(missing);
    const double size = 0.5 / std::sqrt(static_cast<double>(n));
    LAKEYM.assign(static_cast<std::size_t>(lo + n), 0);
    Dall.assign(static_cast<std::size_t>(lo + n), 1.0);
    for (i8b i = 0; i < n; ++i) {
      const i8b r = lo + i;
      double &d = D[static_cast<std::size_t>(i)];
      d = zero_every > 0 && i % zero_every == zero_every - 1 ? 0.0
                                                             : piv(rng) * (negative && i % 3 == 1 ? -1 : 1);
      Dall[static_cast<std::size_t>(r)] = d;
      T[static_cast<std::size_t>(i + i * n)] = 1.0;
      const auto entry = [&](i8b k, double multiplier) {
        key.push_back(k);
        val.push_back(d == 0.0 ? 0.0 : multiplier / d);
      };
      entry(r, 1.0);
      for (i8b j = i - 1; j >= 0; --j)
        if (!drop(rng)) {
          const double t = size * u(rng);
          entry(lo + j, t);
          if (d != 0.0)
            T[static_cast<std::size_t>(i + j * n)] = t;
        }
      for (i8b v = s - 1; v >= 0; --v)
        if (i == 0 || !drop(rng)) {
          const double t = size * u(rng);
          entry(v + 2, t);
          if (d != 0.0)
            M[static_cast<std::size_t>(i + v * n)] = t;
        }
      entry(1, 0.0);
      LAKEYM[static_cast<std::size_t>(r)] = static_cast<i8b>(key.size()) - 1;
    }
    P.assign(static_cast<std::size_t>((s + 1) * (s + 2) / 2 + 1), 0.0);
    for (i8b v = 0; v < s; ++v) {
      below.push_back(v + 2);
      for (i8b w = 0; w <= v; ++w) {
        const double g = w == v ? 2.0 : 0.2 * u(rng);
        G[static_cast<std::size_t>(v + w * s)] = G[static_cast<std::size_t>(w + v * s)] = g;
        P[static_cast<std::size_t>((v + 2) * (v + 1) / 2 + w + 2)] = g;
      }
    }
  }
  inverse_factor factor() {
    return {key.data(), val.data(), P.data(), LAKEYM.data(), Dall.data(), s + 1, lo + n - 1};
  }
};

// The chain's inverse by LAPACK: with U = T^-1 (dtrtri), Z = U (D + M G M') U' and Z(chain, S) = -U M G.
struct chain_oracle {
  std::vector<double> Z, ZS; // n x n, n x s
  chain_oracle(const chain_rows &c) {
    const i8b n = c.n, s = c.s;
    std::vector<double> U = c.T, inner(static_cast<std::size_t>(n * n), 0.0),
                        UM(static_cast<std::size_t>(n * s));
    const auto bn = static_cast<blas_int>(n);
    blas_int info = 0;
    dtrtri_("L", "U", &bn, U.data(), &bn, &info, 1, 1);
    EXPECT_EQ(info, 0);
    const auto at = [n](i8b i, i8b j) { return static_cast<std::size_t>(i + j * n); };
    const auto u = [&](i8b i, i8b j) { return i == j ? 1.0 : i > j ? U[at(i, j)] : 0.0; };
    for (i8b i = 0; i < n; ++i)
      for (i8b j = 0; j < n; ++j) {
        double x = i == j ? c.D[static_cast<std::size_t>(i)] : 0.0;
        for (i8b v = 0; v < s; ++v)
          for (i8b w = 0; w < s; ++w)
            x += c.M[at(i, v)] * c.G[static_cast<std::size_t>(v + w * s)] * c.M[at(j, w)];
        inner[at(i, j)] = x;
      }
    std::vector<double> W(static_cast<std::size_t>(n * n), 0.0);
    Z.assign(static_cast<std::size_t>(n * n), 0.0);
    for (i8b i = 0; i < n; ++i)
      for (i8b j = 0; j < n; ++j)
        for (i8b k = 0; k <= i; ++k)
          W[at(i, j)] += u(i, k) * inner[at(k, j)];
    for (i8b i = 0; i < n; ++i)
      for (i8b j = 0; j < n; ++j)
        for (i8b k = 0; k <= j; ++k)
          Z[at(i, j)] += W[at(i, k)] * u(j, k);
    ZS.assign(static_cast<std::size_t>(n * s), 0.0);
    for (i8b i = 0; i < n; ++i)
      for (i8b v = 0; v < s; ++v)
        for (i8b k = 0; k <= i; ++k)
          for (i8b w = 0; w < s; ++w)
            ZS[at(i, v)] -= u(i, k) * c.M[at(k, w)] * c.G[static_cast<std::size_t>(w + v * s)];
  }
};

struct chain_inverse_case {
  const char *what;
  i8b n, s;       // rows of the chain, rows below it
  i8b zero_every; // every k-th pivot zero (0 none)
  bool negative;  // every third pivot negative
  double missing; // share of keys left out
};

class ChainInverse : public ::testing::TestWithParam<chain_inverse_case> {};

// The chain's rows of the inverse, its diagonal and the block the rows below read, against LAPACK to
// 1e-11 of the largest element, into work arrays left by a longer chain (stale values everywhere);
// 2, 3 and 4 threads give the one-thread bits.
TEST_P(ChainInverse, RowsAndBlockEqualTheDenseInverseForAnyThreadCount) {
  const auto c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.n * 31 + c.s));
  chain_rows rows(rng, c.n, c.s, c.zero_every, c.negative, c.missing);
  const chain_oracle z(rows);
  double scale = 1.0;
  for (double v : z.Z)
    scale = std::max(scale, std::abs(v));
  const double tol = 1e-11 * scale;
  const std::vector<double> val0 = rows.val, D0 = rows.Dall;
  k7vwva_work kept;
  {
    chain_rows longer(rng, c.n + 37, c.s + 3, 0, false, 0.0);
    error_handler eh;
    ASSERT_TRUE(invert_chain(eh, longer.factor(),
                             {.lo = longer.lo, .hi = longer.lo + longer.n - 1, .below = longer.below}, kept,
                             3));
  }
  std::vector<double> first_val, first_block;
  for (i8b threads : {1, 2, 3, 4}) {
    rows.val = val0;
    rows.Dall = D0;
    error_handler eh;
    ASSERT_TRUE(invert_chain(eh, rows.factor(), {.lo = rows.lo, .hi = rows.lo + c.n - 1, .below = rows.below},
                             kept, threads))
        << c.what;
    const std::vector<double> block(kept.block.begin(), kept.block.begin() + c.n * c.n);
    if (threads > 1) {
      EXPECT_TRUE(rows.val == first_val && block == first_block) << c.what << ", " << threads << " threads";
      continue;
    }
    first_val = rows.val;
    first_block = block;
    const auto at = [&](i8b i, i8b j) { return static_cast<std::size_t>(i + j * c.n); };
    for (i8b i = 0; i < c.n; ++i) {
      const i8b r = rows.lo + i, a = c.n - 1 - i;
      EXPECT_NEAR(rows.Dall[static_cast<std::size_t>(r)], z.Z[at(i, i)], tol) << c.what << " diagonal " << i;
      for (i8b k = 0; k <= i; ++k) // column a of the block, from its diagonal: rows lo + i .. lo
        ASSERT_NEAR(block[at(a + (i - k), a)], z.Z[at(i, k)], tol) << c.what << " block " << i << "," << k;
      for (i8b q = rows.LAKEYM[static_cast<std::size_t>(r - 1)] + 1;
           q <= rows.LAKEYM[static_cast<std::size_t>(r)]; ++q) {
        const i8b key = rows.key[static_cast<std::size_t>(q)];
        const double want = key == 1         ? 0.0
                            : key >= rows.lo ? z.Z[at(i, key - rows.lo)]
                                             : z.ZS[at(i, key - 2)];
        ASSERT_NEAR(rows.val[static_cast<std::size_t>(q)], want, tol)
            << c.what << " row " << i << " key " << key;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SelectedInversion, ChainInverse,
    ::testing::Values(chain_inverse_case{"one tile", 10, 0, 0, false, 0.0},
                      chain_inverse_case{"tiles, nothing below", 96, 0, 0, false, 0.0},
                      chain_inverse_case{"a narrow last tile, rows below", 75, 5, 0, false, 0.0},
                      chain_inverse_case{"zero pivots, rows below", 100, 3, 7, false, 0.0},
                      chain_inverse_case{"rows below wider than a tile", 70, 40, 0, false, 0.0},
                      chain_inverse_case{"keys left out, negative pivots", 90, 2, 11, true, 0.3}));

// A pattern column missing from a row of the inverse stops the node with the storage message.
TEST(SelectedInversion, NodeOverAMalformedRowStopsTheWalk) {
  std::mt19937_64 rng(59);
  const auto m = chain_mme(rng, 40, 210, 0);
  inversion_run r(m, in_order(m), 1);
  r.ctl.aiopt5 = 1;
  // Row 10 loses column 5: its key becomes one no later row names.
  auto &A = r.ps.f.SMTX_A;
  for (i8b q = r.ps.f.LAKEYM(9) + 1; q <= r.ps.f.LAKEYM(10); ++q)
    if (A.IX(1, q) == 5)
      A.IX(1, q) = 4;
  wv_rows rows(rng, m.N, 1, 0.0);
  auto AI = random_ai(rng, 1);
  r.run(m, rows.view(), 1, AI);
  EXPECT_TRUE(r.ps.eh.terminate);
  EXPECT_EQ(r.ps.eh.eht_last_message(),
            "unexpected issue with sparse matrix storage, not ordered as expected");
}

} // namespace
} // namespace selected_inversion_test
} // namespace ondrel
