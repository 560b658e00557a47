// The absorb step inside one iteration through the library's stages: armed by -1.23e23 in PV, it
// runs after the factorisation, and VPV comes back scaled by σ². Checked against C⁻¹ and b̂ of the
// one-way model formed densely here (LAPACK dpotrf/dpotri), the aliased intercept left out.
#include "engine/iteration/prediction_absorb.hpp"

#include "foundation/blas_lapack.hpp"
#include "one_way_iteration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel {
namespace prediction_absorb_iteration_test {
namespace {

using test::one_way;

struct armed : test::one_way_iteration {
  k7vitr_stages stages = k7vitr_default_stages();
  farray1<wp> PV{1, 3}, VPV;
  farray1<linklist> store;
  farray2<i8b> cells{1, 2, 1, 3};
  // Rows by equation: 2 μ, 3..5 A, 6..9 B. Values 1, 2 estimable; value 3 (A1 alone) is not.
  std::vector<std::vector<std::pair<i8b, wp>>> rows{
      {{2, 1.0}, {3, 1.0}, {6, 0.25}, {7, 0.25}, {8, 0.25}, {9, 0.25}},
      {{2, 1.0}, {4, 1.0}, {7, 1.0}},
      {{3, 1.0}}};
  armed(wp gamma) : test::one_way_iteration(gamma, 1.0) {
    stages.update = [](error_handler &, k7vitr_call &) {};
    const i8b N = one_way::neq;
    store.allocate(1, N + 16);
    i8b lx = N;
    std::vector<i8b> tail(static_cast<std::size_t>(N + 1), 0);
    for (std::size_t k = 0; k < rows.size(); ++k)
      for (auto [e, v] : rows[k]) {
        const auto u = static_cast<std::size_t>(e);
        const i8b c = tail[u] == 0 ? e : ++lx;
        store(c) = {static_cast<i8b>(k) + 1, 0, v};
        if (tail[u] != 0)
          store(tail[u]).next = c;
        tail[u] = c;
      }
    for (i8b k = 1; k <= 3; ++k) {
      cells(1, k) = 0;
      cells(2, k) = 1;
    }
    VPV.allocate(1, 6, 0.0);
    PV.fill(0.0);
    PV(1) = -1.23e23;
    ctl.AIOPT(20) = 3;
    ctl.AIOPT(21) = lx;
    ctl.AIOPT(24) = 6;
    model.prediction_rows = fspan1<wp>(PV);
    opt.predictions = &VPV;
    opt.prediction_store = &store;
    opt.prediction_cells = &cells;
  }
};

TEST(PredictionAbsorbIteration, ArmedIterationGivesTheScaledDenseValues) {
  const wp gamma = 0.7;
  armed it(gamma);
  it.run_iteration(it.eh, it.ts, &it.stages);
  ASSERT_FALSE(it.eh.terminate) << it.eh.eht_last_message();
  EXPECT_NE(it.PV(1), -1.23e23);
  // C over equations 3..9 (the intercept is the aliased one): W'W plus I/γ on the random levels.
  const test::dense W = it.fx.W();
  const i8b n = one_way::neq - 2, nr = one_way::nrec;
  std::vector<double> C(static_cast<std::size_t>(n * n), 0.0), r(static_cast<std::size_t>(n), 0.0);
  for (i8b i = 0; i < n; ++i) {
    for (i8b j = 0; j < n; ++j)
      for (i8b k = 1; k <= nr; ++k)
        C[static_cast<std::size_t>(i + j * n)] += test::at(W, nr, k, i + 3) * test::at(W, nr, k, j + 3);
    for (i8b k = 1; k <= nr; ++k)
      r[static_cast<std::size_t>(i)] += test::at(W, nr, k, i + 3) * test::at(W, nr, k, 1);
    if (i + 3 >= 6)
      C[static_cast<std::size_t>(i + i * n)] += 1.0 / gamma;
  }
  blas_int bn = static_cast<blas_int>(n), info = 0;
  dpotrf_("L", &bn, C.data(), &bn, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &bn, C.data(), &bn, &info, 1);
  auto ci = [&](i8b e, i8b f) {
    const i8b i = std::max(e, f) - 3, j = std::min(e, f) - 3;
    return C[static_cast<std::size_t>(i + j * n)];
  };
  std::vector<double> b(static_cast<std::size_t>(one_way::neq + 1), 0.0);
  for (i8b e = 3; e <= one_way::neq; ++e)
    for (i8b f = 3; f <= one_way::neq; ++f)
      b[static_cast<std::size_t>(e)] += ci(e, f) * r[static_cast<std::size_t>(f - 3)];
  // μ set to 0 in the reduced parametrisation: its coefficient drops out of an estimable value.
  const wp s2 = it.res.S2;
  ASSERT_GT(std::abs(s2 - 1.0), 1e-3) << "the fixture must tell σ² from 1";
  for (i8b k = 1; k <= 2; ++k) {
    double pv = 0.0;
    for (auto [e, v] : it.rows[static_cast<std::size_t>(k - 1)])
      if (e >= 3)
        pv += v * b[static_cast<std::size_t>(e)];
    EXPECT_NEAR(it.PV(k), pv, 1e-10 * std::abs(pv)) << k;
    EXPECT_GT(it.cells(2, k), 0) << k;
    for (i8b j = 1; j <= k; ++j) {
      double v = 0.0;
      for (auto [e, x] : it.rows[static_cast<std::size_t>(k - 1)])
        for (auto [f, z] : it.rows[static_cast<std::size_t>(j - 1)])
          if (e >= 3 && f >= 3)
            v += x * ci(e, f) * z;
      EXPECT_NEAR(it.VPV(it.cells(1, k) + j), s2 * v, 1e-10 * std::abs(s2 * v)) << k << "," << j;
    }
  }
  EXPECT_LT(it.cells(2, 3), 0);
}

TEST(PredictionAbsorbIteration, ArmedWithoutTheDesignIsAnInternalError) {
  armed it(0.7);
  it.opt.prediction_store = nullptr;
  it.run_iteration(it.eh, it.ts, &it.stages);
  EXPECT_TRUE(it.eh.terminate);
  EXPECT_EQ(it.eh.eht_last_message(), "the prediction design is not handed to the iteration");
}

TEST(PredictionAbsorbIteration, UnarmedIterationLeavesTheArraysAlone) {
  armed it(0.7);
  it.PV(1) = 0.5;
  it.run_iteration(it.eh, it.ts, &it.stages);
  ASSERT_FALSE(it.eh.terminate) << it.eh.eht_last_message();
  EXPECT_EQ(it.PV(1), 0.5);
  EXPECT_EQ(it.cells(1, 2), 0);
}

} // namespace
} // namespace prediction_absorb_iteration_test
} // namespace ondrel
