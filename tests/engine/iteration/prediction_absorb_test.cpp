// The prediction absorb step against a dense computation: mixed-model equations formed densely from
// records, factorised by the solver, the prediction rows eliminated through the factor; PV = X_p b̂
// and VPV = X_p C⁻¹ X_p' with C⁻¹ and b̂ from LAPACK (dpotrf/dpotri).
#include "engine/iteration/prediction_absorb.hpp"

#include "../solver/mme_fixture.hpp"
#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace prediction_absorb_test {
namespace {

using solver_test::mme;
using solver_test::pass;

// The equations of a model from records: equation 1 the response, 2..nd the fixed columns, the
// rest random levels with variance ratio lambda added to their diagonals.
struct model_equations {
  i8b N = 0, NDENSE = 0;
  mme m{1, 1};
  std::vector<char> random; // by equation
};

// Records: each gives the columns it touches with their design values; y the response.
struct record {
  std::vector<std::pair<i8b, double>> x;
  double y = 0.0;
};

model_equations equations_from(const std::vector<record> &recs, i8b N, i8b NDENSE, double lambda) {
  model_equations me;
  me.N = N;
  me.NDENSE = NDENSE;
  me.m = mme(N, NDENSE);
  me.random.assign(static_cast<std::size_t>(N + 1), 0);
  for (const record &r : recs) {
    for (auto [i, xi] : r.x) {
      me.m.add(i, 1, xi * r.y);
      for (auto [j, xj] : r.x)
        if (j <= i)
          me.m.add(i, j, i == j ? xi * xj : xi * xj);
    }
    me.m.add(1, 1, r.y * r.y);
  }
  for (i8b e = NDENSE + 1; e <= N; ++e) {
    me.random[static_cast<std::size_t>(e)] = 1;
    me.m.add(e, e, lambda);
  }
  return me;
}

// The dense oracle: C⁻¹ over the equations kept (2..N without `drop`) and b̂.
struct oracle {
  i8b N = 0;
  std::vector<double> Cinv; // N x N by equation (1-based, row-major), 0 outside the kept ones
  std::vector<double> b;
  double at(i8b i, i8b j) const { return Cinv[static_cast<std::size_t>(i * (N + 1) + j)]; }
};

oracle dense_oracle(const mme &m, const std::vector<i8b> &drop = {}) {
  std::vector<i8b> keep;
  for (i8b i = 2; i <= m.N; ++i)
    if (std::find(drop.begin(), drop.end(), i) == drop.end())
      keep.push_back(i);
  const auto n = static_cast<blas_int>(keep.size());
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (blas_int c = 0; c < n; ++c)
    for (blas_int r = 0; r < n; ++r)
      a[static_cast<std::size_t>(r + c * n)] =
          m.at(keep[static_cast<std::size_t>(r)], keep[static_cast<std::size_t>(c)]);
  blas_int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  oracle o;
  o.N = m.N;
  o.Cinv.assign(static_cast<std::size_t>((m.N + 1) * (m.N + 1)), 0.0);
  o.b.assign(static_cast<std::size_t>(m.N + 1), 0.0);
  for (blas_int c = 0; c < n; ++c)
    for (blas_int r = c; r < n; ++r) {
      const double v = a[static_cast<std::size_t>(r + c * n)];
      const i8b i = keep[static_cast<std::size_t>(r)], j = keep[static_cast<std::size_t>(c)];
      o.Cinv[static_cast<std::size_t>(i * (m.N + 1) + j)] = v;
      o.Cinv[static_cast<std::size_t>(j * (m.N + 1) + i)] = v;
    }
  for (i8b i = 2; i <= m.N; ++i)
    for (i8b j = 2; j <= m.N; ++j)
      o.b[static_cast<std::size_t>(i)] += o.at(i, j) * m.at(j, 1);
  return o;
}

// Prediction rows: row k's coefficients by natural equation.
using prow = std::vector<std::pair<i8b, double>>;

// The prediction store with its rows built from the prediction rows (rows by equation, columns the
// predicted values), with exactly the room it needs so that every new cell grows it.
struct store {
  farray1<linklist> cells;
  i8b lx = 0;
};

store build_store(const std::vector<prow> &rows, i8b N) {
  std::vector<std::vector<std::pair<i8b, double>>> by_eq(static_cast<std::size_t>(N + 1));
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (auto [e, v] : rows[k])
      by_eq[static_cast<std::size_t>(e)].push_back({static_cast<i8b>(k) + 1, v});
  store s;
  i8b total = N;
  for (i8b e = 1; e <= N; ++e)
    total += std::max<i8b>(static_cast<i8b>(by_eq[static_cast<std::size_t>(e)].size()) - 1, 0);
  s.cells.allocate(1, total);
  for (i8b e = 1; e <= N; ++e)
    s.cells(e) = linklist{};
  s.lx = N;
  for (i8b e = 1; e <= N; ++e) {
    i8b prev = 0;
    for (auto [k, v] : by_eq[static_cast<std::size_t>(e)]) {
      const i8b c = prev == 0 ? e : ++s.lx;
      s.cells(c) = {k, 0, v};
      if (prev != 0)
        s.cells(prev).next = c;
      prev = c;
    }
  }
  return s;
}

// What one run of the step gives.
struct absorbed {
  farray1<wp> PV, VPV;
  farray2<i8b> records;
  error_handler eh;
  prediction_absorb_sizes sizes;
};

i8b vpv_length(const std::vector<i8b> &first) {
  i8b n = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const i8b k = static_cast<i8b>(i) + 1, v = first[i];
    n += v > 0 && v < k ? k - v + 1 : 1;
  }
  return n;
}

void run_absorb(absorbed &out, const pass &p, const mme &m, const std::vector<prow> &rows,
                const std::vector<i8b> &first, i8b threads = 1, const prediction_model_view *model = nullptr,
                store *given = nullptr) {
  const i8b npv = static_cast<i8b>(rows.size());
  store s = given ? *given : build_store(rows, m.N);
  out.records.allocate(1, 2, 1, npv);
  for (i8b k = 1; k <= npv; ++k) {
    out.records(1, k) = 0;
    out.records(2, k) = first[static_cast<std::size_t>(k - 1)];
  }
  out.PV.allocate(1, std::max<i8b>(npv, 1), -1.23e23);
  out.VPV.allocate(1, vpv_length(first), 7.0);
  farray1<i8b> status(1, m.N);
  status.fill(0);
  prediction_model_view none{};
  none.equation_status = fspan1<const i8b>(status);
  const prediction_factor_view fac{.NEQ = m.N,
                                   .NEQD = m.NDENSE,
                                   .dense = fspan1<const wp>(p.C),
                                   .sparse = &p.f.SMTX_A,
                                   .row_end = fspan1<const i8b>(p.f.LAKEYM),
                                   .inverse_pivots = fspan1<const wp>(p.f.D),
                                   .equation_map = fspan2<const i8b>(p.f.IORD)};
  k7vpra(out.eh, fac, model ? *model : none, s.cells, s.lx, npv, fspan2<i8b>(out.records), fspan1<wp>(out.PV),
         fspan1<wp>(out.VPV), threads, &out.sizes);
}

// Every predicted value and every stored element of VPV against the oracle.
void expect_oracle(const absorbed &a, const oracle &o, const std::vector<prow> &rows,
                   const std::vector<i8b> &first, double tol = 1e-10) {
  ASSERT_FALSE(a.eh.terminate) << a.eh.messages[0].message;
  auto xcx = [&](const prow &x, const prow &z) {
    double s = 0.0;
    for (auto [i, xi] : x)
      for (auto [j, zj] : z)
        s += xi * o.at(i, j) * zj;
    return s;
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    double pv = 0.0;
    for (auto [e, v] : rows[k])
      pv += v * o.b[static_cast<std::size_t>(e)];
    EXPECT_NEAR(a.PV(static_cast<i8b>(k) + 1), pv, tol * std::max(1.0, std::abs(pv))) << "PV " << k + 1;
    const i8b kk = static_cast<i8b>(k) + 1, c = first[k];
    if (c == 0)
      continue;
    for (i8b j = c; j <= kk; ++j) {
      const double v = xcx(rows[k], rows[static_cast<std::size_t>(j - 1)]);
      EXPECT_NEAR(a.VPV(a.records(1, kk) + j), v, tol * std::max(1.0, std::abs(v)))
          << "VPV " << kk << "," << j;
    }
  }
}

// The mixed model of the checks: intercept, a 3-level factor (two columns), a covariate; random A
// of 8 levels and B of 5 levels; 60 records.
struct mixed_model {
  static constexpr i8b ND = 5, NA = 8, NB = 5;
  static constexpr i8b N = ND + NA + NB;
  model_equations me;
  std::vector<double> cov;
  mixed_model() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<record> recs;
    for (int r = 0; r < 60; ++r) {
      record rec;
      const int t = r % 3, a = (r * 5 + r / 7) % NA, b = (r * 3 + r / 11) % NB;
      const double c = 2.0 + u(rng);
      cov.push_back(c);
      rec.x.push_back({2, 1.0});
      if (t >= 1)
        rec.x.push_back({2 + t, 1.0});
      rec.x.push_back({5, c});
      rec.x.push_back({ND + 1 + a, 1.0});
      rec.x.push_back({ND + NA + 1 + b, 1.0});
      rec.y = 10.0 + t + 0.5 * c + u(rng) * 2.0 + 0.3 * a - 0.2 * b;
      recs.push_back(rec);
    }
    me = equations_from(recs, N, ND, 1.7);
  }
  i8b A(i8b level) const { return ND + level; }
  i8b B(i8b level) const { return ND + NA + level; }
  double mean_cov() const {
    return std::accumulate(cov.begin(), cov.end(), 0.0) / static_cast<double>(cov.size());
  }
};

std::vector<i8b> order_of(const mme &m, unsigned seed) {
  std::mt19937_64 rng(seed);
  return solver_test::shuffled_order(rng, m);
}

std::vector<prow> six_rows(const mixed_model &mm) {
  const double cb = mm.mean_cov();
  prow avgA;
  avgA.push_back({2, 1.0});
  avgA.push_back({5, cb});
  for (i8b a = 1; a <= mixed_model::NA; ++a)
    avgA.push_back({mm.A(a), 1.0 / mixed_model::NA});
  return {
      {{2, 1.0}, {5, cb}},                           // trt 1, fixed only
      {{2, 1.0}, {3, 1.0}, {5, cb}, {mm.A(3), 1.0}}, // trt 2 at A level 3
      {{2, 1.0}, {4, 1.0}, {5, cb}, {mm.A(5), 1.0}, {mm.B(2), 1.0}},
      {{mm.B(4), 1.0}, {mm.A(8), -2.0}},                        // random only
      avgA,                                                     // averaged over A
      {{2, 1.0}, {3, 0.5}, {4, 0.5}, {5, 3.0}, {mm.B(1), 0.2}}, // margin-like row
  };
}

TEST(PredictionAbsorb, PredictedValuesAndVarianceAreTheDenseOnes) {
  const mixed_model mm;
  const mme &m = mm.me.m;
  const oracle o = dense_oracle(m);
  const std::vector<prow> rows = six_rows(mm);
  // Cases: one value (serial path), six values under one anchor, and a later anchor with a
  // diagonal-only row; two equation orders.
  struct c {
    std::vector<i8b> pick;  // rows used (0-based)
    std::vector<i8b> first; // c(k)
  };
  const std::vector<c> cases{{{2}, {1}},
                             {{4}, {1}},
                             {{0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}},
                             {{0, 1, 2, 3, 4, 5}, {1, 1, 1, 4, 4, 6}}};
  for (unsigned seed : {1u, 2u})
    for (const c &cs : cases) {
      pass p(m, order_of(m, seed));
      p.run(m);
      ASSERT_FALSE(p.eh.terminate);
      std::vector<prow> use;
      for (i8b i : cs.pick)
        use.push_back(rows[static_cast<std::size_t>(i)]);
      absorbed a;
      run_absorb(a, p, m, use, cs.first);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(use.size()) + " values");
      expect_oracle(a, o, use, cs.first);
      for (i8b k = 1; k <= static_cast<i8b>(use.size()); ++k)
        EXPECT_GT(a.records(2, k), 0) << k;
    }
}

// A random factor of 300 levels and one random regression present in every record, placed last in
// the order: its factor row couples with every level (beyond 200 positions), and the fill makes the
// levels' rows long too. The couplings run in parallel; 1, 2 and 4 threads give the same bits.
TEST(PredictionAbsorb, LongRowsGiveTheSameBitsOnAnyThreadCount) {
  constexpr i8b NA = 300, N = 2 + NA + 1, H = N;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<record> recs;
  for (i8b r = 0; r < 2 * NA; ++r) {
    record rec;
    const double h = 1.0 + u(rng);
    rec.x = {{2, 1.0}, {3 + r % NA, 1.0}, {H, h}};
    rec.y = 5.0 + u(rng) + 0.4 * h;
    recs.push_back(rec);
  }
  const model_equations me = equations_from(recs, N, 2, 0.8);
  const mme &m = me.m;
  std::vector<i8b> order(NA);
  std::iota(order.begin(), order.end(), 3);
  std::shuffle(order.begin(), order.end(), rng);
  order.push_back(H);
  pass p(m, order);
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  ASSERT_GT(p.f.LAKEYM(N) - p.f.LAKEYM(N - 1), 200);
  std::vector<prow> rows;
  for (i8b k = 0; k < 10; ++k) {
    prow x{{2, 1.0}, {H, 0.1 * static_cast<double>(k)}};
    for (i8b a = 0; a < 50; ++a)
      x.push_back({3 + (k * 29 + a * 6) % NA, 1.0 / 50.0});
    std::sort(x.begin(), x.end());
    rows.push_back(x);
  }
  const std::vector<i8b> first(rows.size(), 1);
  const oracle o = dense_oracle(m);
  absorbed one;
  run_absorb(one, p, m, rows, first, 1);
  expect_oracle(one, o, rows, first, 1e-9);
  for (i8b t : {2, 4}) {
    absorbed a;
    run_absorb(a, p, m, rows, first, t);
    ASSERT_FALSE(a.eh.terminate);
    EXPECT_EQ(std::memcmp(a.PV.data(), one.PV.data(), sizeof(wp) * static_cast<std::size_t>(one.PV.size())),
              0)
        << t;
    EXPECT_EQ(
        std::memcmp(a.VPV.data(), one.VPV.data(), sizeof(wp) * static_cast<std::size_t>(one.VPV.size())), 0)
        << t;
  }
}

// Fixed equations without data: a dense level and a sparse one, both singular. Coefficients above
// 1e-5 on them make a value aliased; below, it stays estimable. A sparse singular row of its pivot
// alone marks only when its equation's status is the reference status (block path).
struct singular_model {
  static constexpr i8b ND = 6, NA = 8, N = ND + NA + 1, S = N; // equation 6 dense, S sparse: no data
  model_equations me;
  singular_model() {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<record> recs;
    for (int r = 0; r < 40; ++r) {
      record rec;
      rec.x = {{2, 1.0}, {3 + r % 3, 1.0}, {ND + 1 + (r * 3) % NA, 1.0}};
      rec.y = 3.0 + (r % 3) + u(rng);
      recs.push_back(rec);
    }
    me = equations_from(recs, N, ND, 1.3);
    me.m.has[me.m.ix(S, S)] = 0; // the sparse fixed level: no data and no variance
    me.m.a[me.m.ix(S, S)] = 0.0;
  }
};

TEST(PredictionAbsorb, AliasedAndEmptyValues) {
  const singular_model sm;
  const mme &m = sm.me.m;
  // Equation 3..5 with the intercept: one of the four is aliased (the factorisation finds which).
  pass p(m, order_of(m, 4));
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  ASSERT_EQ(p.f.D(6), 0.0);
  i8b spos = 0;
  for (i8b r = singular_model::ND + 1; r <= m.N; ++r)
    if (p.f.IORD(2, r) == singular_model::S)
      spos = r;
  ASSERT_EQ(p.f.D(spos), 0.0);
  std::vector<i8b> drop{6, singular_model::S};
  for (i8b r = 2; r <= singular_model::ND; ++r)
    if (p.f.D(r) == 0.0 && r != 6)
      drop.push_back(r);
  const oracle o = dense_oracle(m, drop);
  const i8b A1 = singular_model::ND + 1, A2 = singular_model::ND + 2;
  auto fixed_of = [&](i8b e) { return std::find(drop.begin(), drop.end(), e) == drop.end(); };
  i8b est = 3; // a level of the 3-level factor the factorisation kept
  while (!fixed_of(est))
    ++est;
  const std::vector<prow> rows{
      {{2, 1.0}, {6, 1.0}},                  // aliased on the dense level
      {{2, 1.0}, {6, 1e-6}, {est, 1.0}},     // estimable: 1e-6 does not count
      {{A1, 1.0}, {singular_model::S, 0.5}}, // aliased on the sparse level (status 0)
      {{2, 1.0}, {est, 1.0}, {A2, 1.0}},     // diagonal only
      {},                                    // no coefficients: empty
  };
  const std::vector<i8b> first{1, 1, 1, 4, 0};
  farray1<i8b> status(1, m.N);
  struct c {
    i8b status_of_s;
    bool s_aliased;
  };
  for (const c &cs : {c{0, true}, c{11, false}}) {
    status.fill(0);
    status(singular_model::S) = cs.status_of_s;
    prediction_model_view mdl{};
    mdl.equation_status = fspan1<const i8b>(status);
    absorbed a;
    run_absorb(a, p, m, rows, first, 1, &mdl);
    ASSERT_FALSE(a.eh.terminate);
    EXPECT_LT(a.records(2, 1), 0);
    EXPECT_EQ(a.records(2, 2), 1);
    EXPECT_EQ(a.records(2, 3) < 0, cs.s_aliased);
    EXPECT_EQ(a.records(2, 4), 4);
    EXPECT_EQ(a.records(2, 5), 0);
    EXPECT_EQ(a.PV(5), 0.0);
    // The estimable ones against the oracle without the singular equations.
    const std::vector<prow> est_rows{rows[1], rows[3]};
    for (std::size_t i : {std::size_t{1}, std::size_t{3}}) {
      double pv = 0.0;
      for (auto [e, v] : rows[i])
        pv += v * o.b[static_cast<std::size_t>(e)];
      EXPECT_NEAR(a.PV(static_cast<i8b>(i) + 1), pv, 1e-10 * std::abs(pv));
    }
    double v22 = 0.0, v44 = 0.0;
    for (auto [i, x] : rows[1])
      for (auto [j, z] : rows[1])
        v22 += x * o.at(i, j) * z;
    for (auto [i, x] : rows[3])
      for (auto [j, z] : rows[3])
        v44 += x * o.at(i, j) * z;
    EXPECT_NEAR(a.VPV(a.records(1, 2) + 2), v22, 1e-10 * v22);
    EXPECT_NEAR(a.VPV(a.records(1, 4) + 4), v44, 1e-10 * v44);
    EXPECT_EQ(a.records(1, 4) + 4, a.VPV.size() - 1); // one word for the diagonal row, one for the empty
  }
  // One value alone takes the serial path, which marks whatever its status.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    absorbed a;
    status.fill(0);
    status(singular_model::S) = 11;
    prediction_model_view mdl{};
    mdl.equation_status = fspan1<const i8b>(status);
    run_absorb(a, p, m, {rows[i]}, {1}, 1, &mdl);
    ASSERT_FALSE(a.eh.terminate);
    EXPECT_EQ(a.records(2, 1) < 0, i != 1) << i;
    if (i == 1) {
      double pv = 0.0;
      for (auto [e, v] : rows[1])
        pv += v * o.b[static_cast<std::size_t>(e)];
      EXPECT_NEAR(a.PV(1), pv, 1e-10 * std::abs(pv));
    }
  }
}

// A column above the number of values in the serial path: word 1 of record 1 tells the report.
TEST(PredictionAbsorb, SerialPathRefusesAColumnPastTheValues) {
  const mixed_model mm;
  const mme &m = mm.me.m;
  pass p(m, order_of(m, 1));
  p.run(m);
  store s = build_store({{{2, 1.0}, {mm.A(2), 1.0}}, {{mm.A(2), 1.0}}}, m.N); // a second column on A(2)
  absorbed a;
  run_absorb(a, p, m, {{{2, 1.0}, {mm.A(2), 1.0}}}, {1}, 1, nullptr, &s);
  EXPECT_EQ(a.records(1, 1), -123456789);
  EXPECT_FALSE(a.eh.terminate);
}

// The laid-out row update: a missing column before a larger one, an empty block, a block that ends.
TEST(PredictionAbsorb, LaidOutRowUpdateCodes) {
  const std::vector<i8b> bcol{2, 4, 7, 9};
  struct c {
    std::vector<i8b> cols;
    i8b start, end, code;
  };
  const std::vector<c> cases{
      {{2, 7}, 0, 4, 0}, {{4, 9}, 1, 4, 0}, {{3}, 0, 4, 2}, {{2}, 2, 2, 1}, {{9}, 0, 3, 1}};
  for (const c &cs : cases) {
    std::vector<wp> bval(bcol.size(), 1.0), vals(cs.cols.size(), 2.0);
    const i8b code = k7vprv21(bcol.data(), bval.data(), cs.start, cs.end, -0.5, cs.cols.data(), vals.data(),
                              static_cast<i8b>(cs.cols.size()));
    EXPECT_EQ(code, cs.code);
    if (code == 0)
      for (std::size_t i = 0; i < bcol.size(); ++i) {
        const bool hit = std::find(cs.cols.begin(), cs.cols.end(), bcol[i]) != cs.cols.end();
        EXPECT_EQ(bval[i], hit ? 0.0 : 1.0);
      }
  }
}

// An extended factor-analytic structure in the 8 equations of A, alone or crossed with a structure
// of 2 levels (running slowest or fastest): a specific level whose ψ is 0 has its coefficients moved
// onto the factor levels by the loadings. The same prediction with the coefficients moved by hand
// gives the same values; the redistribution runs only when the last factor row takes no part.
TEST(PredictionAbsorb, FactorAnalyticZeroSpecificVarianceMovesCoefficients) {
  const mixed_model mm;
  // The model's equations and one more, uncoupled, placed last: its row takes no part.
  constexpr i8b N = mixed_model::N + 1;
  mme m(N, mixed_model::ND);
  for (i8b i = 1; i <= mixed_model::N; ++i)
    for (i8b j = 1; j <= mixed_model::N; ++j)
      if (mm.me.m.assembled(i, j))
        m.set(i, j, mm.me.m.at(i, j));
  std::vector<i8b> order = order_of(mm.me.m, 8);
  order.push_back(N);
  pass p(m, order);
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  ASSERT_EQ(p.f.D(N), 0.0);
  pass q = p;
  q.f.SMTX_A.IX(1, q.f.LAKEYM(N)) = 0;
  const oracle o = dense_oracle(m, {N});

  // Structures: (order, class code, first parameter, factors); the XFA one has q = 1.
  struct structure {
    i8b order, cls, first, factors;
  };
  struct layout {
    std::vector<structure> s;
    i8b zero; // the specific level whose ψ is 0
    bool slow;
  };
  const std::vector<layout> layouts{{{{8, 15, 1, 2}}, 3, false},
                                    {{{4, 15, 1, 1}, {2, 0, 0, 0}}, 2, true},
                                    {{{2, 0, 0, 0}, {4, 15, 1, 1}}, 2, false}};
  for (const layout &lt : layouts) {
    SCOPED_TRACE(std::to_string(lt.s.size()) + " structures, " + (lt.slow ? "slow" : "fast"));
    const structure &x = lt.slow || lt.s.size() == 1 ? lt.s.front() : lt.s.back();
    const i8b L = x.order, f = x.factors, pp = L - f, others = 8 / L;
    // Terms: intercept, trt (2), covariate, A (8), B (5), extra (1).
    farray1<i8b> sizes(1, 6), tyfact(1, 6), status(1, N);
    const i8b sz[] = {1, 2, 1, 8, 5, 1};
    for (i8b t = 1; t <= 6; ++t) {
      sizes(t) = sz[t - 1];
      tyfact(t) = t;
    }
    tyfact(4) = static_cast<i8b>(lt.s.size()) * 10000 + 1;
    status.fill(0);
    farray2<i8b> STRUC(1, 15, 1, static_cast<i8b>(lt.s.size()));
    STRUC.fill(0);
    for (std::size_t i = 0; i < lt.s.size(); ++i) {
      const i8b c = static_cast<i8b>(i) + 1;
      STRUC(1, c) = lt.s[i].order;
      STRUC(3, c) = lt.s[i].cls;
      STRUC(4, c) = lt.s[i].first;
      STRUC(6, c) = lt.s[i].factors;
    }
    farray1<wp> G(1, 18);
    for (i8b i = 1; i <= 18; ++i)
      G(i) = 0.1 * static_cast<double>(i);
    G(lt.zero) = 0.0;
    const prediction_model_view mdl{.NFACT = 6,
                                    .term_sizes = fspan1<const i8b>(sizes),
                                    .STRUC = fspan2<const i8b>(STRUC),
                                    .TYFACT = fspan1<const i8b>(tyfact),
                                    .GAMMAS = fspan1<const wp>(G),
                                    .reference_status = 0,
                                    .equation_status = fspan1<const i8b>(status)};
    // Level a of the XFA structure at level c of the other one, as an equation of A.
    auto eq = [&](i8b a, i8b c) { return mm.A(lt.slow ? (a - 1) * others + c : a + (c - 1) * L); };
    std::vector<prow> rows{
        {{2, 1.0}}, {{mm.A(3), 1.0}, {mm.A(4), -1.0}, {mm.B(1), 1.0}}, {{2, 1.0}, {mm.A(6), 1.0}}};
    for (i8b a = 1; a <= 8; ++a)
      rows[0].push_back({mm.A(a), 0.1 * static_cast<double>(a)});
    std::vector<prow> moved;
    for (const prow &r : rows) {
      std::map<i8b, double> x_of(r.begin(), r.end());
      for (i8b c = 1; c <= others; ++c) {
        const auto at = x_of.find(eq(lt.zero, c));
        if (at == x_of.end())
          continue;
        const double v = at->second;
        x_of.erase(at);
        for (i8b j = 1; j <= f; ++j)
          x_of[eq(pp + j, c)] += v * G(1 + j * pp + lt.zero - 1);
      }
      moved.emplace_back(x_of.begin(), x_of.end());
    }
    ASSERT_NE(moved, rows);
    const std::vector<i8b> first{1, 1, 1};
    absorbed plain, by_hand, redistributed;
    run_absorb(plain, p, m, rows, first, 1, &mdl);
    run_absorb(redistributed, q, m, rows, first, 1, &mdl);
    run_absorb(by_hand, q, m, moved, first, 1, &mdl);
    ASSERT_FALSE(redistributed.eh.terminate);
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_NEAR(redistributed.PV(k), by_hand.PV(k), 1e-12 * std::abs(by_hand.PV(k)));
    for (i8b i = 1; i <= by_hand.VPV.size(); ++i)
      EXPECT_NEAR(redistributed.VPV(i), by_hand.VPV(i), 1e-12 * std::abs(by_hand.VPV(i)));
    expect_oracle(plain, o, rows, first);
    expect_oracle(by_hand, o, moved, first);
  }
}

// A factor whose rows lack the fill of an elimination (row 4 couples with 3 and 2, row 3 not with
// 2): the laid-out row 2 misses the columns row 4 passes to it, which the block path reports.
TEST(PredictionAbsorb, MissingFillIsAnInternalError) {
  sparse_mtx_llist A;
  error_handler setup;
  A.spmt_resize_to(setup, 8, {.exact = true, .form = sm_linked_list, .with_values = true});
  const i8b keys[] = {2, 1, 3, 1, 4, 3, 2, 1};
  for (i8b p = 1; p <= 8; ++p) {
    A.IX(1, p) = keys[p - 1];
    A.X(p) = keys[p - 1] == 1 ? 1.0 : (p == 1 || p == 3 || p == 5 ? 2.0 : 0.5);
  }
  A.LX = 8;
  farray1<i8b> L(1, 4);
  L(1) = 0;
  L(2) = 2;
  L(3) = 4;
  L(4) = 8;
  farray1<wp> D(1, 4), dense(1, 1);
  D.fill(0.5);
  dense(1) = 1.0;
  farray2<i8b> IORD(1, 2, 1, 4);
  for (i8b e = 1; e <= 4; ++e) {
    IORD(1, e) = 1;
    IORD(2, e) = e;
  }
  const prediction_factor_view fac{.NEQ = 4,
                                   .NEQD = 1,
                                   .dense = fspan1<const wp>(dense),
                                   .sparse = &A,
                                   .row_end = fspan1<const i8b>(L),
                                   .inverse_pivots = fspan1<const wp>(D),
                                   .equation_map = fspan2<const i8b>(IORD)};
  struct c {
    std::vector<std::vector<std::pair<i8b, double>>> rows; // by predicted value: (equation, x)
    std::string message;
  };
  const std::vector<c> cases{{{{{4, 1.0}}, {{4, 1.0}}}, "predict absorb error - row is empty"},
                             {{{{4, 1.0}}, {{4, 1.0}}, {{2, 1.0}}}, "predict absorb error - insert before"}};
  for (const c &cs : cases) {
    const store given = build_store(cs.rows, 4);
    farray1<linklist> cells = given.cells;
    i8b lx = given.lx;
    const i8b npv = static_cast<i8b>(cs.rows.size());
    farray2<i8b> records(1, 2, 1, npv);
    for (i8b k = 1; k <= npv; ++k) {
      records(1, k) = 0;
      records(2, k) = 1;
    }
    farray1<wp> PV(1, npv), VPV(1, npv * (npv + 1) / 2);
    farray1<i8b> status(1, 4);
    status.fill(0);
    prediction_model_view mdl{};
    mdl.equation_status = fspan1<const i8b>(status);
    error_handler eh;
    k7vpra(eh, fac, mdl, cells, lx, npv, fspan2<i8b>(records), fspan1<wp>(PV), fspan1<wp>(VPV));
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(eh.eht_last_message(), cs.message);
  }
}

} // namespace
} // namespace prediction_absorb_test
} // namespace ondrel
