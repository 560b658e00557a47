// k7vscg and k7vscr against the trace parts -1/2 tr(P dV) of a dense REML fit, and against central
// differences of the dense REML log-likelihood once the quadratic parts are added.
#include "engine/equations/k7vxxs.hpp"
#include "engine/iteration/score_drivers.hpp"
#include "foundation/error_handler_type.hpp"
#include "score_driver_fixture.hpp"
#include "score_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <utility>

namespace ondrel {
namespace score_drivers_test {
namespace {

using namespace score_driver_test;

constexpr double tol = 1e-9;

// The levels of the 24 records of the one-way fixture (unbalanced) and their responses.
const std::vector<int> level_of = {1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 1, 2, 2, 3, 4, 4, 4, 1, 2, 3, 1, 4, 2, 3};

std::vector<double> responses(i8b n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> d(10.0, 2.0);
  std::vector<double> y;
  for (i8b i = 0; i < n; ++i)
    y.push_back(d(g));
  return y;
}

// Intercept plus a random factor whose level of record i is lev(i) (levels 1..q).
lmm one_way(i8b n, i8b q, const std::function<i8b(i8b)> &lev) {
  lmm m;
  m.X = mat(n, 1);
  m.Z = mat(n, q);
  for (i8b i = 1; i <= n; ++i) {
    m.X(i, 1) = 1.0;
    m.Z(i, lev(i)) = 1.0;
  }
  m.y = responses(n, 7);
  return m;
}

lmm one_way24() {
  return one_way(24, 4, [](i8b i) { return level_of[static_cast<std::size_t>(i - 1)]; });
}

// The numerator relationship matrix of a pedigree (parents 0 unknown, parents before offspring).
mat relationship(const std::vector<std::pair<int, int>> &ped) {
  const i8b n = static_cast<i8b>(ped.size());
  mat A(n, n);
  for (i8b i = 1; i <= n; ++i) {
    const auto [s, d] = ped[static_cast<std::size_t>(i - 1)];
    for (i8b j = 1; j < i; ++j) {
      A(i, j) = A(j, i) = 0.5 * ((s > 0 ? A(j, s) : 0.0) + (d > 0 ? A(j, d) : 0.0));
    }
    A(i, i) = 1.0 + (s > 0 && d > 0 ? 0.5 * A(s, d) : 0.0);
  }
  return A;
}

// Eight animals, animal 5 inbred (its parents share animal 1).
const std::vector<std::pair<int, int>> pedigree8 = {{0, 0}, {0, 0}, {1, 2}, {1, 0},
                                                    {3, 4}, {2, 0}, {0, 0}, {7, 6}};

// A packed (storage 9) or diagonal (storage 8) entry of a known-matrix store.
void put_packed(ainv_mtxs &s, i8b id, const mat &M) {
  ainv_mtx &e = s.m(id);
  e.storage_type = storage_dense;
  e.nrow = M.r;
  e.AINV.allocate(1, M.r * (M.r + 1) / 2);
  for (i8b i = 1; i <= M.r; ++i)
    for (i8b j = 1; j <= i; ++j)
      e.AINV(i * (i - 1) / 2 + j) = M(i, j);
}
void put_vector(ainv_mtxs &s, i8b id, const std::vector<double> &v, i8b storage = storage_diagonal) {
  ainv_mtx &e = s.m(id);
  e.storage_type = storage;
  e.nrow = static_cast<i8b>(v.size());
  e.AINV.allocate(1, e.nrow);
  for (i8b i = 1; i <= e.nrow; ++i)
    e.AINV(i) = v[static_cast<std::size_t>(i - 1)];
}
void make_store(ainv_mtxs &s, i8b entries) {
  s.m.allocate(1, entries);
  s.MUSED = entries;
}

// The G walk over a term table; `terms` below the table's length leaves room after the terms, as the
// job's tables have (-1: every entry is a term).
struct g_case {
  std::vector<i8b> RLEVEL, TVLINK, selector;
  i8b current = 0;
  i8b terms = -1;
  g_case(std::vector<i8b> levels, std::vector<i8b> links, std::vector<i8b> sel = {}, i8b cur = 0, i8b nt = -1)
      : RLEVEL(std::move(levels)), TVLINK(std::move(links)), selector(std::move(sel)), current(cur),
        terms(nt) {}
};

farray1<wp> run_g(error_handler &eh, const g_case &c, const tables &tb, const inverse_store &inv,
                  ainv_mtxs &work, const ainv_mtxs &amtxs, const k7vvrw_fn &srv, i8b NAI) {
  farray1<wp> scores;
  std::vector<i8b> sel = c.selector;
  sel.resize(c.RLEVEL.size(), 0);
  const i8b NT = c.terms >= 0 ? c.terms : static_cast<i8b>(c.RLEVEL.size());
  k7vscg(eh, scores, NAI,
         {.NT = NT,
          .term_sizes = c.RLEVEL,
          .term_links = c.TVLINK,
          .term_status = sel,
          .active_status = c.current},
         tb.view(), inv.view, work, amtxs, srv);
  return scores;
}

struct residual_case {
  farray2<i8b> RSECT, order;
  i8b R = 1;
  i8b C = 0;
  i8b sqrt_weights = 0;
  residual_case(const std::vector<std::array<i8b, 3>> &sections, i8b N) {
    RSECT.allocate(1, 3, 1, static_cast<i8b>(sections.size()));
    for (std::size_t s = 0; s < sections.size(); ++s)
      for (i8b r = 1; r <= 3; ++r)
        RSECT(r, static_cast<i8b>(s + 1)) = sections[s][static_cast<std::size_t>(r - 1)];
    order.allocate(1, 2, 1, N);
  }
  residual_sections_view view(const tables &tb) const {
    return {.RSECT = RSECT, .R = R, .codes = tb.codes, .C = C, .sqrt_weights = sqrt_weights, .order = order};
  }
};

// The G scores of the one-way fixture's random term (scalar parameter 1), then the residual scores.
farray1<wp> one_way_scores(error_handler &eh, const tables &tb, const inverse_store &inv,
                           const design_store &ds, const residual_case &rc, ainv_mtxs &work,
                           const ainv_mtxs &amtxs, i8b NAI) {
  farray1<wp> sc = run_g(eh, {{1, 4}, {0, 1}}, tb, inv, work, amtxs, {}, NAI);
  if (!eh.terminate)
    k7vscr(eh, ds.view, rc.view(tb), tb.view(), inv.view, work, amtxs, {}, sc);
  return sc;
}

// A diagonal R of order 24 with element v(t, i).
std::function<mat(const theta &)> diagonal_r(std::function<double(const theta &, i8b)> v) {
  return [v](const theta &t) {
    mat r(24, 24);
    for (i8b i = 1; i <= 24; ++i)
      r(i, i) = v(t, i);
    return r;
  };
}

// ---- The one-way fixture: scalar G term and identity residual sections ------------------------------

struct OneWayNdense : ::testing::TestWithParam<i8b> {};

// G = gamma I, R = s I: both trace parts, with the random levels sparse or in the dense part.
TEST_P(OneWayNdense, ScalarTermAndScaleMatchTheDenseTraces) {
  const lmm m = [] {
    lmm x = one_way24();
    x.G = [](const theta &t) { return identity(4, t[0]); };
    x.R = [](const theta &t) { return identity(24, t[1]); };
    return x;
  }();
  const theta th = {0.5, 1.3};
  const inverse_store inv(m.Cinv(th), GetParam());
  const design_store ds(m);
  tables tb(1, th);
  tb.STRUC(1, 1) = 24;
  ainv_mtxs work, amtxs;
  error_handler eh;
  const residual_case rc({{24, 2, 1}}, m.neq());
  const farray1<wp> sc = one_way_scores(eh, tb, inv, ds, rc, work, amtxs, 2);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NEAR(sc(1), m.trace_score(th, 0), tol);
  EXPECT_NEAR(sc(2), m.trace_score(th, 1), tol);
}

INSTANTIATE_TEST_SUITE_P(ScoreDrivers, OneWayNdense, ::testing::Values(2, 6));

// Two residual sections with their own scales: trace parts, and with the quadratic parts the whole
// score vector equals the central difference of the REML log-likelihood.
TEST(ScoreDrivers, TwoSectionsMatchTheLikelihoodDifferences) {
  lmm m = one_way24();
  m.G = [](const theta &t) { return identity(4, t[0]); };
  m.R = diagonal_r([](const theta &t, i8b i) { return i <= 14 ? t[1] : t[2]; });
  const theta th = {0.5, 1.3, 0.7};
  const inverse_store inv(m.Cinv(th), 2);
  const design_store ds(m);
  tables tb(2, th);
  tb.STRUC(1, 1) = 14;
  tb.STRUC(1, 2) = 10;
  ainv_mtxs work, amtxs;
  error_handler eh;
  const residual_case rc({{14, 2, 1}, {10, 3, 2}}, m.neq());
  const farray1<wp> sc = one_way_scores(eh, tb, inv, ds, rc, work, amtxs, 3);
  ASSERT_FALSE(eh.terminate);
  for (std::size_t k = 0; k < 3; ++k) {
    const i8b p = static_cast<i8b>(k + 1);
    EXPECT_NEAR(sc(p), m.trace_score(th, k), tol) << "parameter " << p;
    theta a = th, b = th;
    const double h = 1e-6 * th[k];
    a[k] += h;
    b[k] -= h;
    const double fd = (m.loglik(a) - m.loglik(b)) / (2 * h);
    EXPECT_NEAR(sc(p) + m.quad_score(th, k), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "parameter " << p;
  }
}

// An identity section with a scaling parameter (weight kind -1) and a diagonal known-matrix section
// (kind >= 0), each with its scaling parameter: R = s g I and R = s g diag(1/w).
TEST(ScoreDrivers, WeightedAndScaledSectionsMatchTheDenseTraces) {
  const std::vector<double> w = responses(24, 3);
  for (const bool diagonal : {false, true}) {
    SCOPED_TRACE(diagonal ? "diagonal known matrix" : "scaled identity");
    lmm m = one_way24();
    m.G = [](const theta &t) { return identity(4, t[0]); };
    m.R = diagonal_r([&](const theta &t, i8b i) {
      return t[2] * t[1] / (diagonal ? w[static_cast<std::size_t>(i - 1)] : 1.0);
    });
    const theta th = {0.5, 0.8, 1.3};
    const inverse_store inv(m.Cinv(th), 2);
    const design_store ds(m);
    tables tb(1, th);
    tb.STRUC(1, 1) = 24;
    tb.STRUC(2, 1) = 1;
    tb.STRUC(3, 1) = diagonal ? -1 : 0;
    tb.STRUC(4, 1) = 2;
    tb.tau(2) = 24 / th[1];
    ainv_mtxs work, amtxs;
    make_store(amtxs, 1);
    put_vector(amtxs, 1, w);
    error_handler eh;
    const residual_case rc({{24, 3, 1}}, m.neq());
    const farray1<wp> sc = one_way_scores(eh, tb, inv, ds, rc, work, amtxs, 3);
    ASSERT_FALSE(eh.terminate);
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(sc(static_cast<i8b>(k + 1)), m.trace_score(th, k), tol) << "parameter " << k + 1;
  }
}

// W'W of the fixture's records, W = [y X Z], as the assembly keeps it for a scaled identity: the dense
// block packed, each sparse row's keys (those a record shares with it) ascending, its diagonal last.
residual_products kept_products(const lmm &m, i8b nd) {
  const i8b n = m.n(), N = m.neq();
  mat W(n, N);
  for (i8b i = 1; i <= n; ++i) {
    W(i, 1) = m.y[static_cast<std::size_t>(i - 1)];
    for (i8b j = 1; j <= m.X.c; ++j)
      W(i, 1 + j) = m.X(i, j);
    for (i8b j = 1; j <= m.Z.c; ++j)
      W(i, 1 + m.X.c + j) = m.Z(i, j);
  }
  const mat WW = mul(W, W, "T");
  residual_products k;
  k.built = k.readable = true;
  k.N = n;
  k.neq = N;
  k.ndense = nd;
  for (i8b e = 1; e <= nd; ++e)
    for (i8b t = 1; t <= e; ++t)
      k.dense.push_back(WW(e, t));
  k.sums.first.push_back(0);
  for (i8b e = nd + 1; e <= N; ++e) {
    for (i8b t = 1; t <= e; ++t) {
      bool shared = false;
      for (i8b i = 1; i <= n; ++i)
        shared = shared || (W(i, e) != 0.0 && W(i, t) != 0.0);
      if (shared) {
        k.sums.keys.push_back(t);
        k.sums.values.push_back(WW(e, t));
      }
    }
    k.sums.first.push_back(static_cast<i8b>(k.sums.keys.size()));
  }
  return k;
}

// The residual scores read from the kept W'W equal the dense traces, with the levels sparse or dense
// and with a scaling parameter on the identity; kept sums that are not readable, or made for other
// records, are passed over (their values doubled here, so reading them would show).
TEST(ScoreDrivers, KeptResidualProductsGiveTheDenseTraces) {
  struct kept_case {
    const char *name;
    i8b nd;
    bool scaled;
    std::function<void(residual_products &)> spoil; // null: the products are sound and read
  };
  const auto doubled = [](residual_products &k) {
    for (double &v : k.dense)
      v *= 2;
    for (double &v : k.sums.values)
      v *= 2;
  };
  const std::vector<kept_case> cases = {
      {"sparse levels", 2, false, nullptr},
      {"dense levels", 6, false, nullptr},
      {"scaled identity", 2, true, nullptr},
      {"not readable", 2, false,
       [&](residual_products &k) {
         doubled(k);
         k.readable = false;
       }},
      {"other records", 2, true,
       [&](residual_products &k) {
         doubled(k);
         k.record_offset = 3;
       }},
      {"other dense size", 2, false,
       [&](residual_products &k) {
         doubled(k);
         k.ndense = 3;
       }},
  };
  for (const kept_case &kc : cases) {
    SCOPED_TRACE(kc.name);
    lmm m = one_way24();
    m.G = [](const theta &t) { return identity(4, t[0]); };
    m.R = [&](const theta &t) { return identity(24, kc.scaled ? t[2] * t[1] : t[1]); };
    const theta th = kc.scaled ? theta{0.5, 0.8, 1.3} : theta{0.5, 1.3};
    const i8b NAI = static_cast<i8b>(th.size());
    const inverse_store inv(m.Cinv(th), kc.nd);
    const design_store ds(m);
    tables tb(1, th);
    tb.STRUC(1, 1) = 24;
    if (kc.scaled) {
      tb.STRUC(2, 1) = 1;
      tb.STRUC(4, 1) = 2;
      tb.tau(2) = 24 / th[1];
    }
    residual_products kept = kept_products(m, kc.nd);
    if (kc.spoil)
      kc.spoil(kept);
    ainv_mtxs work, amtxs;
    error_handler eh;
    const residual_case rc({{24, NAI, 1}}, m.neq());
    residual_sections_view sec = rc.view(tb);
    sec.kept = &kept;
    farray1<wp> sc = run_g(eh, {{1, 4}, {0, 1}}, tb, inv, work, amtxs, {}, NAI);
    ASSERT_FALSE(eh.terminate);
    k7vscr(eh, ds.view, sec, tb.view(), inv.view, work, amtxs, {}, sc);
    ASSERT_FALSE(eh.terminate);
    for (std::size_t k = 0; k < th.size(); ++k)
      EXPECT_NEAR(sc(static_cast<i8b>(k + 1)), m.trace_score(th, k), tol) << "parameter " << k + 1;
  }
}

// ---- Known matrices and structures served by doubles -----------------------------------------------

lmm animal_model(i8b traits) {
  const i8b n = 24;
  lmm m = one_way(n, 8 * traits, [&](i8b i) { return ((i - 1) % traits) * 8 + (i * 5) % 8 + 1; });
  return m;
}

// G = gamma A for eight animals (one inbred), A^-1 a known matrix; thrlev 1 drops one level.
TEST(ScoreDrivers, KnownRelationshipMatrixAndItsThresholdLevels) {
  const mat A = relationship(pedigree8);
  lmm m = animal_model(1);
  m.G = [&](const theta &t) {
    mat g = A;
    for (auto &x : g.a)
      x *= t[0];
    return g;
  };
  m.R = [](const theta &) { return identity(24); };
  const theta th = {0.6};
  const inverse_store inv(m.Cinv(th), 2);
  for (const i8b thrlev : {0, 1}) {
    tables tb(1, th);
    tb.STRUC(1, 1) = 8;
    tb.STRUC(2, 1) = 1;
    tb.STRUC(3, 1) = -1;
    tb.STRUC(4, 1) = 1;
    tb.strrec(6, 1) = 1;
    tb.tau(1) = 1 / th[0];
    ainv_mtxs work, amtxs;
    make_store(amtxs, 1);
    put_packed(amtxs, 1, score_driver_test::inv(A));
    amtxs.m(1).thrlev = thrlev;
    make_store(work, 1);
    put_vector(work, 1, {1 / th[0]}, storage_vector);
    error_handler eh;
    const farray1<wp> sc = run_g(eh, {{1, 8}, {0, 10001}}, tb, inv, work, amtxs, {}, 1);
    ASSERT_FALSE(eh.terminate);
    // One level fewer: the trace term -n tau / 2 loses one tau / 2.
    EXPECT_NEAR(sc(1), m.trace_score(th, 0) + 0.5 * static_cast<double>(thrlev) / th[0], tol);
  }
}

// DIAG(3) (the sandwich path) and DIAG(2) x A with A parameter-free, rows served by a double.
TEST(ScoreDrivers, DiagonalStructureAndProductWithAParameterFreeComponent) {
  const mat A = relationship(pedigree8);
  for (const bool product : {false, true}) {
    SCOPED_TRACE(product ? "DIAG(2) x A" : "DIAG(3)");
    const i8b nd = product ? 2 : 3;
    lmm m = product ? animal_model(2) : one_way(24, 3, [](i8b i) { return (i * 7) % 3 + 1; });
    m.G = [&](const theta &t) {
      mat d(nd, nd);
      for (i8b i = 1; i <= nd; ++i)
        d(i, i) = t[static_cast<std::size_t>(i - 1)];
      return product ? kron(d, A) : d;
    };
    m.R = [](const theta &) { return identity(24); };
    const theta th = product ? theta{0.4, 1.5} : theta{0.4, 0.9, 1.5};
    const inverse_store inv(m.Cinv(th), 2);
    tables tb(2, th);
    tb.STRUC(1, 1) = nd;
    tb.STRUC(2, 1) = nd;
    tb.STRUC(3, 1) = 8;
    tb.STRUC(4, 1) = 1;
    tb.strrec(4, 1) = 50;
    tb.STRUC(1, 2) = 8;
    tb.STRUC(3, 2) = -1;
    score_test::dense_server srv;
    score_test::dense dinv(nd);
    for (i8b i = 1; i <= nd; ++i) {
      dinv(i, i) = 1 / th[static_cast<std::size_t>(i - 1)];
      tb.tau(i) = 1 / th[static_cast<std::size_t>(i - 1)];
    }
    srv.mats[{50, 0}] = dinv;
    ainv_mtxs work, amtxs;
    make_store(amtxs, 1);
    put_packed(amtxs, 1, score_driver_test::inv(A));
    error_handler eh;
    const farray1<wp> sc =
        run_g(eh, {{1, m.Z.c}, {0, product ? 20001 : 10001}}, tb, inv, work, amtxs, srv.fn(), nd);
    ASSERT_FALSE(eh.terminate);
    for (std::size_t k = 0; k < static_cast<std::size_t>(nd); ++k)
      EXPECT_NEAR(sc(static_cast<i8b>(k + 1)), m.trace_score(th, k), tol) << "parameter " << k + 1;
  }
}

// ---- The walk's rules ---------------------------------------------------------------------------------

// Terms: intercept, A (2 levels, gamma 1), B (2 levels, code 0: joins A), C (3 levels, gamma 2).
struct walk_rules : ::testing::Test {
  lmm m = one_way(24, 7, [](i8b i) { return (i * 3) % 7 + 1; });
  theta th = {0.5, 0.8};
  walk_rules() {
    m.G = [](const theta &t) {
      mat g(7, 7);
      for (i8b i = 1; i <= 7; ++i)
        g(i, i) = i <= 4 ? t[0] : t[1];
      return g;
    };
    m.R = [](const theta &) { return identity(24); };
  }
};

TEST_F(walk_rules, GroupingSelectorsZeroValuesAndMissingScale) {
  const inverse_store inv(m.Cinv(th), 2);
  struct row {
    const char *name;
    g_case c;
    double gamma1;
    bool score1, score2, notice;
  };
  const row rows[] = {
      {"grouped", {{1, 2, 2, 3}, {0, 1, 0, 2}, {}, 0}, 0.5, true, true, false},
      {"selected", {{1, 2, 2, 3}, {0, 1, 0, 2}, {0, 2, 0, 0}, 2}, 0.5, true, true, false},
      {"not selected", {{1, 2, 2, 3}, {0, 1, 0, 2}, {0, 2, 0, 0}, 1}, 0.5, false, true, false},
      {"zero value", {{1, 2, 2, 3}, {0, 1, 0, 2}, {}, 0}, 0.0, false, true, false},
      {"identity without scale", {{1, 2, 2, 3}, {0, 10001, 0, 2}, {}, 0}, 0.5, false, true, true},
      {"identity with zero scale", {{1, 2, 2, 3}, {0, 10002, 0, 2}, {}, 0}, 0.0, false, true, false},
      {"room after the terms", {{1, 2, 2, 3, 5, 4}, {0, 1, 0, 2, 1, 2}, {}, 0, 4}, 0.5, true, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tables tb(2, th);
    tb.STRUC(1, 1) = 4;
    tb.STRUC(1, 2) = 4;
    tb.STRUC(4, 2) = 1; // column 2: an identity scaled by gamma 1
    tb.gamma(1) = r.gamma1;
    ainv_mtxs work, amtxs;
    error_handler eh;
    const farray1<wp> sc = run_g(eh, r.c, tb, inv, work, amtxs, {}, 2);
    ASSERT_FALSE(eh.terminate);
    EXPECT_NEAR(sc(1), r.score1 ? m.trace_score(th, 0) : 0.0, tol);
    EXPECT_NEAR(sc(2), r.score2 ? m.trace_score(th, 1) : 0.0, tol);
    EXPECT_EQ(eh.message_count > 0, r.notice);
    if (r.notice) {
      EXPECT_EQ(eh.msg(1).message, "Scaling parameter is expected for Identity matrix");
      EXPECT_EQ(eh.msg(1).etype, ehs_notice);
    }
  }
}

// Zero-specific-variance XFA components: one error per extra or misplaced one, the walk goes on; the
// correction needs the assembled equations (the levels' cells), a view without them is an internal error.
TEST_F(walk_rules, XfaComponentsWithZeroSpecificVariances) {
  const inverse_store inv(m.Cinv(th), 2);
  tables tb(5, th);
  for (i8b k = 1; k <= 3; ++k) {
    tb.STRUC(1, k) = k == 3 ? 1 : 2;
    tb.STRUC(3, k) = 15;
    tb.STRUC(7, k) = k == 3 ? 0 : 1;
  }
  ainv_mtxs work, amtxs;
  error_handler eh;
  // A product of three: the first and the middle one have zero specific variances.
  farray1<wp> sc = run_g(eh, {{1, 4, 3}, {0, 30001, 2}}, tb, inv, work, amtxs, {}, 2);
  ASSERT_FALSE(eh.terminate);
  std::vector<std::string> texts;
  for (i8b i = 1; i <= eh.message_count; ++i)
    texts.push_back(eh.msg(i).message);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Only one XFA term with zero PSIs is permitted",
                                      "XFA term with Zero PSIs must be first or last in direct product"}));
  EXPECT_NEAR(sc(2), m.trace_score(th, 1), tol);
  // XFA x identity (the identity parameter-free) with a specific variance at 0: the correction is reached.
  tb.STRUC(2, 4) = 2;
  tb.STRUC(4, 4) = 1;
  tb.STRUC(1, 4) = 2;
  tb.STRUC(3, 4) = 15;
  tb.STRUC(7, 4) = 1;
  tb.STRUC(1, 5) = 2;
  tb.gamma(1) = 0.0;
  error_handler eh2;
  sc = run_g(eh2, {{1, 4, 3}, {0, 20004, 2}}, tb, inv, work, amtxs, {}, 2);
  EXPECT_TRUE(eh2.terminate);
  EXPECT_EQ(eh2.msg(eh2.message_count).message, "the assembled equations are not handed to the G scores");
  EXPECT_EQ(eh2.msg(eh2.message_count).etype, ehs_internal);
}

// A two-component product without any parameter: "failed forming G scores", 3000 + the term.
TEST_F(walk_rules, ProductWithoutParametersFails) {
  const inverse_store inv(m.Cinv(th), 2);
  tables tb(2, th);
  tb.STRUC(1, 1) = 2;
  tb.STRUC(1, 2) = 2;
  ainv_mtxs work, amtxs;
  error_handler eh;
  run_g(eh, {{1, 4, 3}, {0, 20001, 2}}, tb, inv, work, amtxs, {}, 2);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).message, "failed forming G scores");
  EXPECT_EQ(eh.msg(eh.message_count).iv, 3002);
}

// ---- Residual skip rules --------------------------------------------------------------------------------

TEST(ScoreDrivers, ResidualSkipRules) {
  lmm m = one_way24();
  m.G = [](const theta &t) { return identity(4, t[0]); };
  m.R = [](const theta &t) { return identity(24, t[2] * t[1]); };
  struct row {
    const char *name;
    double scale;
    i8b scale_code, component_code;
    bool score_scale, score_component;
  };
  const row rows[] = {
      {"free", 1.3, 0, 0, true, true},
      {"fixed scale", 1.3, 4, 0, false, true},
      {"constrained scale", 1.3, 7, 0, false, true},
      {"first parameter fixed", 1.3, 0, 4, true, true},
      {"single section at 1.0, first parameter code 5", 1.0, 0, 5, false, false},
      {"single section at 1.0, first parameter free", 1.0, 0, 0, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const theta th = {0.5, 0.8, r.scale};
    const inverse_store inv(m.Cinv(th), 2);
    const design_store ds(m);
    tables tb(1, th);
    tb.STRUC(1, 1) = 24;
    tb.STRUC(2, 1) = 1;
    tb.STRUC(4, 1) = 2;
    tb.tau(2) = 24 / th[1];
    tb.codes(3) = r.scale_code;
    tb.codes(2) = r.component_code;
    ainv_mtxs work, amtxs;
    error_handler eh;
    farray1<wp> sc(1, 3);
    residual_case rc({{24, 3, 1}}, m.neq());
    k7vscr(eh, ds.view, rc.view(tb), tb.view(), inv.view, work, amtxs, {}, sc);
    ASSERT_FALSE(eh.terminate);
    EXPECT_NEAR(sc(3), r.score_scale ? m.trace_score(th, 2) : 0.0, tol);
    EXPECT_NEAR(sc(2), r.score_component ? m.trace_score(th, 1) : 0.0, tol);
  }
}

// ---- Identity by structure ------------------------------------------------------------------------------

// Records in blocks of L; R = s W^-1/2 (I x Sigma) W^-1/2 per section, Sigma^-1 served by a double.
struct identity_by_structure : ::testing::Test {
  lmm m = one_way24();
  score_test::dense_server srv;
  ainv_mtxs work, amtxs;
  std::vector<double> w = responses(24, 11);

  static mat blocks(const mat &S, i8b n, i8b from, i8b to, double s, const std::vector<double> &sw) {
    mat r(n, n);
    for (i8b i = from; i <= to; ++i)
      for (i8b j = from; j <= to; ++j)
        if ((i - from) / S.r == (j - from) / S.r)
          r(i, j) = s * S((i - from) % S.r + 1, (j - from) % S.r + 1) /
                    (sw[static_cast<std::size_t>(i - 1)] * sw[static_cast<std::size_t>(j - 1)]);
    return r;
  }
  void serve_inverse(const mat &S) {
    const mat Si = score_driver_test::inv(S);
    score_test::dense d(S.r);
    for (i8b i = 1; i <= S.r; ++i)
      for (i8b j = 1; j <= S.r; ++j)
        d(i, j) = Si(i, j);
    srv.mats[{60, 0}] = d;
  }
};

// L = 1: the scale score of an identity section.
TEST_F(identity_by_structure, OneByOneIsTheScaleScore) {
  m.G = [](const theta &t) { return identity(4, t[0]); };
  m.R = [](const theta &t) { return identity(24, t[1]); };
  const theta th = {0.5, 1.3};
  const inverse_store inv(m.Cinv(th), 2);
  const design_store ds(m);
  tables tb(2, th);
  tb.STRUC(1, 1) = 24;
  tb.STRUC(1, 2) = 1;
  tb.STRUC(3, 2) = 1;
  tb.strrec(4, 2) = 60;
  serve_inverse(identity(1));
  error_handler eh;
  farray1<wp> sc(1, 2);
  residual_case rc({{24, 2, 1}}, m.neq());
  rc.R = 2;
  k7vscr(eh, ds.view, rc.view(tb), tb.view(), inv.view, work, amtxs, srv.fn(), sc);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NEAR(sc(2), m.trace_score(th, 1), tol);
}

// Sigma unstructured (2 x 2, three parameters) at scale 1.0.
TEST_F(identity_by_structure, UnstructuredSigmaScores) {
  const auto sigma = [](const theta &t) {
    mat S(2, 2);
    S(1, 1) = t[2];
    S(2, 1) = S(1, 2) = t[3];
    S(2, 2) = t[4];
    return S;
  };
  const std::vector<double> ones(24, 1.0);
  m.G = [](const theta &t) { return identity(4, t[0]); };
  m.R = [&](const theta &t) { return blocks(sigma(t), 24, 1, 24, t[1], ones); };
  const theta th = {0.5, 1.0, 1.2, 0.3, 0.7};
  const inverse_store inv(m.Cinv(th), 2);
  const design_store ds(m);
  tables tb(2, th);
  tb.STRUC(1, 1) = 24;
  tb.STRUC(1, 2) = 2;
  tb.STRUC(2, 2) = 3;
  tb.STRUC(3, 2) = 9;
  tb.STRUC(4, 2) = 3;
  tb.strrec(4, 2) = 60;
  const mat Si = score_driver_test::inv(sigma(th));
  tb.tau(3) = Si(1, 1);
  tb.tau(4) = 2 * Si(2, 1);
  tb.tau(5) = Si(2, 2);
  serve_inverse(sigma(th));
  error_handler eh;
  farray1<wp> sc(1, 5);
  residual_case rc({{24, 2, 1}}, m.neq());
  rc.R = 2;
  k7vscr(eh, ds.view, rc.view(tb), tb.view(), inv.view, work, amtxs, srv.fn(), sc);
  ASSERT_FALSE(eh.terminate);
  for (std::size_t k = 1; k < 5; ++k)
    EXPECT_NEAR(sc(static_cast<i8b>(k + 1)), m.trace_score(th, k), tol) << "parameter " << k + 1;
}

// Two sections with weighted records: the second section reads the weights of its own records.
TEST_F(identity_by_structure, SecondSectionReadsItsOwnRecordsWeights) {
  mat S(2, 2);
  S(1, 1) = 1.0;
  S(2, 1) = S(1, 2) = 0.4;
  S(2, 2) = 2.0;
  std::vector<double> sw;
  for (const double x : w)
    sw.push_back(std::sqrt(std::fabs(x) / 10.0 + 0.5));
  m.G = [](const theta &t) { return identity(4, t[0]); };
  m.R = [&](const theta &t) { return add(blocks(S, 24, 1, 10, t[1], sw), blocks(S, 24, 11, 24, t[2], sw)); };
  const theta th = {0.5, 1.3, 0.7};
  const inverse_store inv(m.Cinv(th), 2);
  const design_store ds(m);
  tables tb(4, th);
  for (const i8b k : {1, 3}) {
    tb.STRUC(1, k) = k == 1 ? 10 : 14;
    tb.STRUC(1, k + 1) = 2;
    tb.STRUC(3, k + 1) = 1;
    tb.strrec(4, k + 1) = 60;
  }
  serve_inverse(S);
  make_store(amtxs, 1);
  put_vector(amtxs, 1, sw);
  error_handler eh;
  farray1<wp> sc(1, 3);
  residual_case rc({{10, 2, 1}, {14, 3, 3}}, m.neq());
  rc.R = 2;
  rc.sqrt_weights = 1;
  k7vscr(eh, ds.view, rc.view(tb), tb.view(), inv.view, work, amtxs, srv.fn(), sc);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NEAR(sc(2), m.trace_score(th, 1), tol);
  EXPECT_NEAR(sc(3), m.trace_score(th, 2), tol);
}

// A section served row by row (weight kind -3): R = s W^-1/2 (Sigma x I) W^-1/2, Sigma^-1 a packed
// matrix of the working store read by the structure row server, the identity left to its default row.
TEST(ScoreDrivers, SectionServedRowByRowMatchesTheDenseTrace) {
  lmm m = one_way24();
  mat S(2, 2);
  S(1, 1) = 1.5;
  S(2, 1) = S(1, 2) = -0.6;
  S(2, 2) = 0.9;
  std::vector<double> sw;
  for (const double x : responses(24, 13))
    sw.push_back(std::sqrt(std::fabs(x) / 10.0 + 0.5));
  m.G = [](const theta &t) { return identity(4, t[0]); };
  m.R = [&](const theta &t) {
    mat r(24, 24);
    for (i8b i = 1; i <= 24; ++i)
      for (i8b j = 1; j <= 24; ++j)
        if ((i - 1) % 12 == (j - 1) % 12)
          r(i, j) = t[1] * S((i - 1) / 12 + 1, (j - 1) / 12 + 1) /
                    (sw[static_cast<std::size_t>(i - 1)] * sw[static_cast<std::size_t>(j - 1)]);
    return r;
  };
  const theta th = {0.5, 1.3};
  const inverse_store inv(m.Cinv(th), 2);
  const design_store ds(m);
  tables tb(2, th);
  tb.STRUC(1, 1) = 2;
  tb.STRUC(3, 1) = 9;
  tb.STRUC(1, 2) = 12;
  tb.strrec(4, 1) = 9; // a packed matrix, data in working-store entry 1
  tb.strrec(6, 1) = 1;
  const mat Si = score_driver_test::inv(S);
  ainv_mtxs work, amtxs;
  make_store(work, 1);
  put_vector(work, 1, {Si(1, 1), Si(2, 1), Si(2, 2)}, storage_vector);
  make_store(amtxs, 1);
  put_vector(amtxs, 1, sw);
  error_handler eh;
  farray1<wp> sc(1, 2);
  residual_case rc({{24, 2, 1}}, m.neq());
  rc.R = 2;
  rc.sqrt_weights = 1;
  k7vscr(eh, ds.view, rc.view(tb), tb.view(), inv.view, work, amtxs, {}, sc);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NEAR(sc(2), m.trace_score(th, 1), tol);
}

// Multivariate records are not built yet.
// Multivariate records whose pattern table is missing are refused before anything is scored.
TEST(ScoreDrivers, MultivariateRecordsWithoutTheirPatterns) {
  error_handler eh;
  residual_sections_view sec{.traits = 2};
  farray1<wp> sc(1, 1);
  sc(1) = 0.25;
  ainv_mtxs work, amtxs;
  k7vscr(eh, {}, sec, {}, {}, work, amtxs, {}, sc);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  EXPECT_EQ(sc(1), 0.25);
}

} // namespace
} // namespace score_drivers_test
} // namespace ondrel
