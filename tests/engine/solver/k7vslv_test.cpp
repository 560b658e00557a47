// The iterative solution of the mixed-model equations (Gauss-Seidel and preconditioned conjugate
// gradients) against LAPACK's solution of the same equations, the closing sums (y'Py per term, df, σ²),
// and the method options, notices, progress lines and stops of the cycles.
#include "../../foundation/scratch_dir.hpp"
#include "mme_fixture.hpp"

#include "engine/solver/equation_store_compaction.hpp"
#include "engine/solver/k7vslv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel::solver_test {
namespace k7vslv_test {
namespace {

// Equations with their term table: dense equations 2..NDENSE belong to fixed term 1, the sparse ones
// to random terms 2 and 3 (first and second half).
struct system {
  mme m;
  i8b NFACT = 3;
  std::vector<i8b> term_of; // by equation, 0 for equation 1
  std::vector<i8b> tyfact{0, 1, 2}, termsub{0, 0, 0}, rlevel{0, 0, 0};
  explicit system(mme e) : m(std::move(e)), term_of(static_cast<std::size_t>(m.N + 1), 0) {
    const i8b half = m.NDENSE + (m.N - m.NDENSE + 1) / 2;
    for (i8b i = 2; i <= m.N; ++i) {
      const i8b t = i <= m.NDENSE ? 1 : (i <= half ? 2 : 3);
      term_of[static_cast<std::size_t>(i)] = t;
      ++rlevel[static_cast<std::size_t>(t - 1)];
    }
  }
};

struct solve_result {
  error_handler eh;
  std::vector<wp> soln, ssterm;
  std::vector<i8b> dfterm;
  farray2<i8b> EQTERM;
  wp S2 = -1.0;
  i8b AIOPT5 = 0, RESDF = 0;
  std::string progress;

  std::vector<std::string> texts() const {
    std::vector<std::string> v;
    for (i8b k = 1; k <= eh.message_count; ++k)
      v.push_back(rtrim(eh.msg(k).message));
    return v;
  }
  bool said(const std::string &t) const {
    const auto v = texts();
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  std::vector<std::string> rounds() const {
    std::vector<std::string> v;
    for (const std::string &t : texts())
      if (t.rfind("Round ", 0) == 0)
        v.push_back(t);
    return v;
  }
  static std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ')
      s.pop_back();
    return s;
  }
};

// On the store the assembly would leave, or on `given`, which the solver lays out.
solve_result solve(const system &s, i8b aiopt5, i8b observations, sparse_mtx_llist *given = nullptr) {
  solve_result r;
  const mme &m = s.m;
  const farray1<wp> C = packed_dense(m);
  sparse_mtx_llist made = given ? sparse_mtx_llist{} : make_store(m);
  sparse_mtx_llist &store = given ? *given : made;
  r.EQTERM.allocate(1, 2, 1, m.N);
  r.EQTERM.fill(0);
  for (i8b i = 1; i <= m.N; ++i)
    r.EQTERM(1, i) = s.term_of[static_cast<std::size_t>(i)];
  r.soln.assign(static_cast<std::size_t>(m.N), -5.0);
  std::vector<wp> work(static_cast<std::size_t>(m.N), 7.0);
  r.ssterm.assign(static_cast<std::size_t>(s.NFACT), -1.0);
  r.dfterm.assign(static_cast<std::size_t>(s.NFACT), -1);
  r.AIOPT5 = aiopt5;
  r.RESDF = observations;
  k7vslv(r.eh, fspan1<const wp>(C), m.NDENSE * (m.NDENSE + 1) / 2, store,
         {.NEQ = m.N,
          .NDENSE = m.NDENSE,
          .NT = s.NFACT,
          .term_sizes = fspan1<const i8b>(s.rlevel),
          .term_links = fspan1<const i8b>(s.tyfact),
          .term_status = fspan1<const i8b>(s.termsub),
          .active_status = 0},
         fspan2<i8b>(r.EQTERM), fspan1<wp>(r.ssterm), fspan1<i8b>(r.dfterm), fspan1<wp>(r.soln),
         fspan1<wp>(work), r.S2, r.AIOPT5, r.RESDF, &r.progress);
  return r;
}

// The solutions agree with LAPACK's to `tol` relative to the largest; the sums follow from them.
void expect_lapack(const system &s, const solve_result &r, double tol, i8b observations) {
  const mme &m = s.m;
  const dense_answer want = lapack_answer(m);
  ASSERT_EQ(want.info, 0);
  double scale = 0.0;
  for (i8b i = 2; i <= m.N; ++i)
    scale = std::max(scale, std::abs(want.solution[static_cast<std::size_t>(i)]));
  EXPECT_EQ(r.soln[0], 0.0);
  for (i8b i = 2; i <= m.N; ++i)
    EXPECT_NEAR(r.soln[static_cast<std::size_t>(i - 1)], want.solution[static_cast<std::size_t>(i)],
                tol * scale)
        << "equation " << i;
  std::vector<wp> ss(3, 0.0);
  for (i8b i = 2; i <= m.N; ++i)
    ss[static_cast<std::size_t>(s.term_of[static_cast<std::size_t>(i)] - 1)] +=
        want.solution[static_cast<std::size_t>(i)] * m.at(i, 1);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_NEAR(r.ssterm[t], ss[t], 1e-6 * m.at(1, 1)) << "term " << t + 1;
    EXPECT_EQ(r.dfterm[t], s.rlevel[t]) << "term " << t + 1;
  }
  const i8b df = observations - (m.NDENSE - 1);
  EXPECT_EQ(r.RESDF, df);
  EXPECT_NEAR(r.S2, want.c11 / static_cast<wp>(df), 1e-6 * m.at(1, 1) / static_cast<wp>(df));
}

// A chain whose neighbours are coupled by -1 and whose diagonals are `diagonal` (SPD above 2): the
// closer to 2, the more cycles it takes.
mme chain(i8b N, i8b NDENSE, double diagonal) {
  mme m(N, NDENSE);
  double yy = 1.0;
  for (i8b i = 2; i <= N; ++i) {
    m.set(i, i, diagonal);
    if (i >= 3)
      m.set(i, i - 1, -1.0);
    const double v = std::sin(0.7 * static_cast<double>(i)) + 0.5;
    m.set(i, 1, v);
    yy += v * v;
  }
  m.set(1, 1, 100.0 * yy);
  return m;
}

struct lapack_case {
  const char *name;
  i8b N, NDENSE;
  double density;
  i8b head_only;
  std::uint64_t seed;
};

class k7vslv_lapack : public ::testing::TestWithParam<lapack_case> {};

// Every system by PCG, plain Gauss-Seidel and over-relaxed Gauss-Seidel.
TEST_P(k7vslv_lapack, SolutionsAndSumsAgreeWithTheDenseSolve) {
  const lapack_case &c = GetParam();
  std::mt19937_64 rng(c.seed);
  mme m = random_mme(rng, c.N, c.NDENSE, c.density, c.head_only);
  // The stopping rules bound the last change, not the error: strongly dominant diagonals make the
  // last cycles contract fast enough for the error to follow the change.
  for (i8b i = 2; i <= m.N; ++i)
    if (m.assembled(i, i))
      m.set(i, i, 10.0 * m.at(i, i));
  const system s(m);
  const i8b observations = 3 * c.N;
  // Over-relaxation contracts by about ω - 1 a cycle, so its error is a few times the last change.
  struct method {
    i8b aiopt5;
    double tol;
  };
  for (const method &k : {method{4, 1e-6}, method{10, 1e-6}, method{7, 1e-5}}) {
    SCOPED_TRACE(k.aiopt5);
    const solve_result r = solve(s, k.aiopt5, observations);
    ASSERT_FALSE(r.eh.terminate);
    EXPECT_EQ(r.AIOPT5, k.aiopt5 % 10);
    expect_lapack(s, r, k.tol, observations);
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, k7vslv_lapack,
                         ::testing::Values(lapack_case{"DenseRowOnly", 12, 1, 0.3, 0, 11},
                                           lapack_case{"TwoDense", 15, 2, 0.25, 0, 12},
                                           lapack_case{"ThreeDense", 20, 3, 0.2, 0, 13},
                                           lapack_case{"FourDenseWithEmptyRows", 30, 4, 0.15, 3, 14}),
                         [](const auto &i) { return std::string(i.param.name); });

// Slowly converging systems: a weakly dominant chain (many cycles) and a near-singular pair.
TEST(k7vslv, ChainAndNearSingularSystemsAgreeWithTheDenseSolve) {
  mme near(8, 2);
  for (i8b i = 2; i <= 8; ++i) {
    near.set(i, i, 4.0);
    near.set(i, 1, static_cast<double>(i) - 4.5);
  }
  near.set(2, 2, 1.0);
  // Equations 5 and 6 almost the same: the eigenvalues of their block are 2 and 1e-4.
  near.set(5, 5, 1.00005);
  near.set(6, 6, 1.00005);
  near.set(6, 5, 0.99995);
  near.set(1, 1, 1e4);
  struct sys_case {
    const char *name;
    mme m;
    i8b aiopt5;
    double tol;
  };
  // The chain takes tens of cycles; its error is then a multiple of the last change the rules allow.
  for (const sys_case &c : {sys_case{"chain PCG", chain(60, 2, 2.4), 4, 1e-4},
                            sys_case{"chain Gauss-Seidel", chain(60, 2, 2.4), 10, 1e-4},
                            sys_case{"chain relaxed Gauss-Seidel", chain(60, 2, 2.4), 15, 1e-4},
                            sys_case{"near-singular PCG", near, 4, 1e-6}}) {
    SCOPED_TRACE(c.name);
    const system s(c.m);
    const solve_result r = solve(s, c.aiopt5, 100);
    ASSERT_FALSE(r.eh.terminate);
    expect_lapack(s, r, c.tol, 100);
    EXPECT_GE(r.rounds().size(), 2u);
    if (c.m.N == 60) {
      EXPECT_GE(std::stoll(r.progress.substr(6, 6)), 15) << r.progress;
    }
  }
}

// The method digit, its notice, the cycle limit and the posted rounds.
TEST(k7vslv, OptionsNoticesAndPostedRounds) {
  const system slow(chain(400, 1, 2.0001));
  struct option_case {
    i8b aiopt5;
    i8b digit;
    const char *notice;
    std::vector<i8b> posted; // rounds posted, the last one twice
  };
  const std::vector<i8b> tens{10, 20, 30, 40, 50, 60, 70, 80, 90};
  auto rounds = [](std::vector<i8b> v, const std::vector<i8b> &more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const std::vector<i8b> early{2, 3, 4, 5, 6, 7, 8, 9};
  for (const option_case &c :
       {option_case{300, 0, "solving mixed model equations by Gauss Seidel iteration",
                    rounds(tens, {100, 200, 300, 300})},
        option_case{257, 7,
                    "solving mixed model equations by Gauss Seidel iteration, with relaxation factor  1.7",
                    rounds(tens, {100, 200, 257})},
        option_case{104, 4, "solving mixed model equations by PCG iteration method",
                    rounds(rounds(early, tens), {100, 104})},
        option_case{114, 4, "solving mixed model equations by PCG iteration method",
                    rounds(rounds(early, tens), {100, 110, 114})}}) {
    SCOPED_TRACE(c.aiopt5);
    const solve_result r = solve(slow, c.aiopt5, 1000);
    EXPECT_FALSE(r.eh.terminate);
    EXPECT_EQ(r.AIOPT5, c.digit);
    EXPECT_TRUE(r.said(c.notice)) << ::testing::PrintToString(r.texts());
    std::vector<i8b> posted;
    for (const std::string &t : r.rounds())
      posted.push_back(std::stoll(t.substr(6, 6)));
    EXPECT_EQ(posted, c.posted);
    const i8b last = c.posted.back();
    EXPECT_TRUE(r.said("iterative solution of the mixed model equations stopped before converging at round " +
                       std::to_string(last)));
    ASSERT_EQ(r.progress.size(), 72u);
    EXPECT_EQ(r.progress.substr(0, 12),
              "Round " + std::string(6 - std::to_string(last).size(), ' ') + std::to_string(last));
  }
  // Converged: no warning; 5004 and 100 name the limit, not the method.
  std::mt19937_64 rng(5);
  const system quick(random_mme(rng, 10, 2, 0.3));
  for (const i8b aiopt5 : {i8b{5004}, i8b{100}}) {
    const solve_result r = solve(quick, aiopt5, 50);
    EXPECT_EQ(r.AIOPT5, aiopt5 % 10);
    // PCG posts rounds 2 to 9, so a quick stop is posted twice; Gauss-Seidel posts only the stop.
    const std::vector<std::string> posted = r.rounds();
    ASSERT_GE(posted.size(), aiopt5 == 5004 ? 3u : 1u);
    EXPECT_EQ(posted.back(), r.progress.substr(0, posted.back().size()));
    if (aiopt5 == 5004)
      EXPECT_EQ(posted[posted.size() - 2], posted.back());
    else
      EXPECT_EQ(posted.size(), 1u);
    EXPECT_TRUE(r.said(aiopt5 == 5004 ? "solving mixed model equations by PCG iteration method"
                                      : "solving mixed model equations by Gauss Seidel iteration"));
    for (const std::string &t : r.texts())
      EXPECT_EQ(t.find("stopped before converging"), std::string::npos);
  }
}

// Gauss-Seidel on an indefinite matrix diverges: a measure above 1 from round 6 on stops the sweeps,
// with the advice when relaxed (which here delays it).
TEST(k7vslv, DivergenceOnAnIndefiniteMatrix) {
  mme m(4, 1);
  const double a[3][3] = {{2, 1, 2}, {1, -1, -1}, {2, -1, 1}}, b[3] = {-2, -3, -1};
  for (i8b i = 0; i < 3; ++i) {
    for (i8b j = 0; j <= i; ++j)
      m.set(i + 2, j + 2, a[i][j]);
    m.set(i + 2, 1, b[i]);
  }
  m.set(1, 1, 20.0);
  const system s(m);
  for (const i8b aiopt5 : {i8b{10}, i8b{13}}) {
    SCOPED_TRACE(aiopt5);
    const solve_result r = solve(s, aiopt5, 20);
    EXPECT_FALSE(r.eh.terminate);
    EXPECT_TRUE(r.said(aiopt5 == 10 ? "convergence failure"
                                    : "convergence failure, try reducing the acceleration factor"))
        << ::testing::PrintToString(r.texts());
    EXPECT_EQ(r.progress.substr(0, 12), aiopt5 == 10 ? "Round      7" : "Round     40");
  }
}

// The dense block alone: singular pivots at 1e-9, df and σ² without cycles; no df left is an error.
TEST(k7vslv, DenseBlockAloneAndItsSingularPivots) {
  struct dense_case {
    double pivot;
    bool singular;
  };
  for (const dense_case &c : {dense_case{1e-9, true}, dense_case{-1e-9, true}, dense_case{1.000001e-9, false},
                              dense_case{2.0, false}}) {
    SCOPED_TRACE(c.pivot);
    mme m(3, 3);
    m.set(2, 2, 4.0);
    m.set(3, 3, c.pivot);
    m.set(3, 2, 0.0);
    m.set(2, 1, 2.0);
    m.set(3, 1, 3e-9);
    m.set(1, 1, 9.0);
    system s(m);
    const solve_result r = solve(s, 4, 10);
    ASSERT_FALSE(r.eh.terminate);
    EXPECT_TRUE(r.rounds().empty());
    EXPECT_EQ(r.texts().size(), 0u) << ::testing::PrintToString(r.texts());
    EXPECT_EQ(r.EQTERM(1, 3), c.singular ? 0 : 1);
    EXPECT_EQ(r.dfterm[0], c.singular ? 1 : 2);
    EXPECT_EQ(r.RESDF, 10 - r.dfterm[0]);
    EXPECT_DOUBLE_EQ(r.soln[1], 0.5);
    EXPECT_DOUBLE_EQ(r.soln[2], c.singular ? 0.0 : 3e-9 / c.pivot);
    const double ypy = 9.0 - 1.0 - (c.singular ? 0.0 : 3e-9 * 3e-9 / c.pivot);
    EXPECT_NEAR(r.S2, ypy / static_cast<double>(r.RESDF), 1e-12);
  }
  mme m(3, 3);
  m.set(2, 2, 1.0);
  m.set(3, 3, 1.0);
  m.set(1, 1, 1.0);
  const solve_result r = solve(system(m), 4, 2);
  EXPECT_TRUE(r.eh.terminate);
  EXPECT_TRUE(r.said("no residual degrees of freedom"));
}

// The cycles walk a laid-out store by position and any other by its links, in the same order: the
// same numbers bit for bit. A diagonal whose link is -1 (a valid end) keeps the store as it is.
TEST(k7vslv, SameSolutionsBitForBitWhereverTheStoreKeepsItsCells) {
  std::mt19937_64 rng(129);
  const system s(random_mme(rng, 60, 3, 0.1, 2));
  const i8b heads = s.m.N - s.m.NDENSE;
  const sparse_mtx_llist assembled = make_store(s.m);
  const auto chains = store_chains(assembled, heads);
  i8b first = heads; // the first chain laid out
  while (assembled.IX(2, first) <= 0)
    --first;
  for (const i8b aiopt5 : {i8b{4}, i8b{10}, i8b{17}}) {
    SCOPED_TRACE(aiopt5);
    sparse_mtx_llist scattered = scattered_store(rng, assembled, heads, 25), linked = assembled;
    i8b diagonal = linked.IX(2, first);
    while (linked.IX(2, diagonal) > 0)
      diagonal = linked.IX(2, diagonal);
    linked.IX(2, diagonal) = -1;
    const solve_result a = solve(s, aiopt5, 200, &scattered), b = solve(s, aiopt5, 200, &linked);
    ASSERT_FALSE(a.eh.terminate);
    ASSERT_FALSE(b.eh.terminate);
    EXPECT_EQ(a.soln, b.soln);
    EXPECT_EQ(a.ssterm, b.ssterm);
    EXPECT_EQ(a.S2, b.S2);
    EXPECT_EQ(a.progress, b.progress);
    // The solved store holds the same chains, laid out from the last equation's down.
    EXPECT_EQ(store_chains(scattered, heads), chains);
    EXPECT_EQ(scattered.IX(2, first), heads + 1);
    EXPECT_EQ(linked.IX(2, first), assembled.IX(2, first));
  }
}

// Conjugate gradients hold a laid-out store's keys packed while they cycle and put them back: the store
// afterwards is cell for cell the laid-out one, and the solutions are bit for bit those of the walk by
// links. Also when a row that takes no part has a chain (head key 0), which keeps the keys unpacked.
TEST(k7vslv, PcgLeavesTheLaidOutStoreCellForCell) {
  std::mt19937_64 rng(1291);
  mme m = random_mme(rng, 80, 3, 0.08, 4);
  for (i8b i = 2; i <= m.N; ++i)
    if (m.assembled(i, i))
      m.set(i, i, 10.0 * m.at(i, i));
  const system s(m);
  const i8b heads = s.m.N - s.m.NDENSE;
  for (const bool idle_chain : {false, true}) {
    SCOPED_TRACE(idle_chain);
    sparse_mtx_llist assembled = make_store(s.m);
    if (idle_chain) {
      i8b h = heads / 2;
      while (assembled.IX(2, h) <= 0)
        --h;
      assembled.IX(1, h) = 0;
    }
    sparse_mtx_llist scattered = scattered_store(rng, assembled, heads, 30), linked = assembled;
    sparse_mtx_llist laid_out = scattered;
    ASSERT_TRUE(compact_store_rows(laid_out, s.m.NDENSE, s.m.N));
    // A diagonal whose link is -1 keeps the store from being laid out.
    i8b diagonal = heads;
    while (linked.IX(2, diagonal) <= 0)
      --diagonal;
    while (linked.IX(2, diagonal) > 0)
      diagonal = linked.IX(2, diagonal);
    linked.IX(2, diagonal) = -1;
    const solve_result a = solve(s, 4, 300, &scattered), b = solve(s, 4, 300, &linked);
    ASSERT_FALSE(a.eh.terminate);
    ASSERT_FALSE(b.eh.terminate);
    EXPECT_EQ(scattered.IX.storage(), laid_out.IX.storage());
    EXPECT_EQ(scattered.X, laid_out.X);
    EXPECT_EQ(scattered.LX, laid_out.LX);
    EXPECT_EQ(a.soln, b.soln);
    EXPECT_EQ(a.progress, b.progress);
    if (!idle_chain)
      expect_lapack(s, a, 1e-6, 300);
  }
}

class k7vslv_marker : public ScratchDir {};

// The user's stop marker before the first round: one sweep, the marker deleted, the warning.
TEST_F(k7vslv_marker, StopMarkerEndsTheSweepsWithAWarning) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  file("ABORTODR.NOW", "");
  const system s(chain(6, 1, 4.0));
  const solve_result r = solve(s, 10, 20);
  const bool left = scratch_exists(dir_ + "/ABORTODR.NOW");
  ASSERT_EQ(chdir(here), 0);
  EXPECT_FALSE(left);
  EXPECT_TRUE(r.rounds().empty());
  EXPECT_TRUE(r.said("iterative solution of the mixed model equations stopped before converging at round 1"));
  // One backward Gauss-Seidel sweep from zero.
  std::vector<double> x(7, 0.0);
  for (i8b i = 6; i >= 2; --i) {
    double v = s.m.at(i, 1);
    if (i < 6)
      v -= s.m.at(i + 1, i) * x[static_cast<std::size_t>(i + 1)];
    x[static_cast<std::size_t>(i)] = v / s.m.at(i, i);
  }
  for (i8b i = 2; i <= 6; ++i)
    EXPECT_DOUBLE_EQ(r.soln[static_cast<std::size_t>(i - 1)], x[static_cast<std::size_t>(i)]) << i;
}

} // namespace
} // namespace k7vslv_test
} // namespace ondrel::solver_test
