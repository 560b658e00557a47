// The per-record R⁻¹e and diag P of one iteration against a dense computation of
// P = V⁻¹ - V⁻¹X (X'V⁻¹X)⁻¹ X'V⁻¹ on a one-way model whose intercept is aliased with the factor A.
#include "../equations/mme_fixture.hpp"
#include "engine/iteration/k7vrie.hpp"
#include "k7vitr_fixture.hpp"
#include "one_way_iteration.hpp"
#include "score_driver_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {
namespace k7vrie_test {
namespace {

using score_driver_test::mat;
using test::one_way;

// σ² and the parameters as the residual stage saw them (the update changes them afterwards).
struct seen {
  wp S2 = 0.0;
  bool called = false;
};
seen &seen_by_stage() {
  static seen s;
  return s;
}

void watched_residual_inverse(error_handler &eh, k7vitr_call &c) {
  seen_by_stage() = {c.res.S2, true};
  k7vitr_default_stages().residual_inverse(eh, c);
}

// The one-way fixture through the library's stages with the residual diagnostics asked for.
struct one_way_iteration : test::one_way_iteration {
  k7vitr_stages stages = k7vitr_default_stages();
  one_way_iteration(wp gamma, wp scale) : test::one_way_iteration(gamma, scale) {
    ctl.AIOPT(52) = 1;
    stages.residual_inverse = watched_residual_inverse;
    // The update is not what is checked here, and the fixture gives it no vectors.
    stages.update = [](error_handler &, k7vitr_call &) {};
    seen_by_stage() = {};
  }
  void run() { run_iteration(eh, ts, &stages); }
};

// P of V = c (γ ZZ' + r I), X the three A columns.
mat dense_P(const one_way &fx, wp gamma, wp r, wp c) {
  const i8b n = one_way::nrec;
  mat X(n, 3), Z(n, 4);
  for (i8b k = 1; k <= n; ++k) {
    X(k, fx.A[static_cast<std::size_t>(k - 1)]) = 1.0;
    Z(k, fx.B[static_cast<std::size_t>(k - 1)]) = 1.0;
  }
  mat V = score_driver_test::mul(Z, Z, "N", "T");
  for (double &v : V.a)
    v *= gamma * c;
  for (i8b k = 1; k <= n; ++k)
    V(k, k) += r * c;
  const mat Vi = score_driver_test::inv(V);
  const mat ViX = score_driver_test::mul(Vi, X);
  const mat XViXi = score_driver_test::inv(score_driver_test::mul(X, ViX, "T"));
  return score_driver_test::add(Vi, score_driver_test::mul(score_driver_test::mul(ViX, XViXi), ViX, "N", "T"),
                                -1.0);
}

void expect_blocks(const one_way_iteration &it, const mat &P) {
  const i8b n = one_way::nrec;
  for (i8b r = 1; r <= n; ++r) {
    wp Py = 0.0;
    for (i8b k = 1; k <= n; ++k)
      Py += P(r, k) * it.fx.y[static_cast<std::size_t>(k - 1)];
    EXPECT_NEAR(it.res.residuals(r, 2), Py, 1e-10 * std::max(1.0, std::abs(Py))) << "record " << r;
    EXPECT_NEAR(it.res.residuals(r, 3), P(r, r), 1e-10 * std::max(1.0, P(r, r))) << "record " << r;
  }
}

TEST(K7vrie, UnitScaleStandsForSigma2) {
  for (const wp gamma : {0.5, 2.0}) {
    one_way_iteration it(gamma, 1.0);
    it.run();
    ASSERT_FALSE(it.eh.terminate) << it.eh.eht_last_message();
    ASSERT_TRUE(seen_by_stage().called);
    const wp s2 = seen_by_stage().S2;
    ASSERT_GT(std::abs(s2 - 1.0), 1e-3) << "the fixture must tell σ² from 1";
    expect_blocks(it, dense_P(it.fx, gamma, 1.0, s2));
  }
}

TEST(K7vrie, OtherScaleIsTheResidualVariance) {
  const wp p = 0.9999999;
  one_way_iteration it(0.5, p);
  it.run();
  ASSERT_FALSE(it.eh.terminate) << it.eh.eht_last_message();
  ASSERT_TRUE(seen_by_stage().called);
  ASSERT_GT(std::abs(seen_by_stage().S2 - 1.0), 1e-3);
  expect_blocks(it, dense_P(it.fx, 0.5, p, 1.0));
}

// Several traits: validation only, nothing written.
struct multi : ::testing::Test {
  error_handler eh;
  ainv_mtxs known;
  farray2<i8b> RSECT{1, 3, 1, 1}, STRUC{1, 15, 1, 3};
  farray2<wp> residuals{1, 4, 1, 3};
  k7vrie_inputs in;
  ainv_mtxs work;

  multi() {
    RSECT(1, 1) = 4;
    RSECT(2, 1) = 1;
    STRUC.fill(0);
    residuals.fill(7.0);
    in.NSECT = 1;
    in.RSECT = RSECT;
    in.STRUC = STRUC;
    in.traits = 2;
    in.NCELL = 0;
  }
  void run(i8b first) {
    RSECT(3, 1) = first;
    k7vrie(eh, in, work, known, fspan2<wp>(residuals));
  }
};

TEST_F(multi, PositiveClassIsRefusedByStructureIndex) {
  STRUC(3, 2) = 1;
  run(2);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "Correlation structure is not positive definite");
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_error);
  EXPECT_EQ(eh.msg(eh.message_count).iv, 1002);
  for (i8b r = 1; r <= 4; ++r)
    for (i8b b = 1; b <= 3; ++b)
      EXPECT_EQ(residuals(r, b), 7.0);
}

TEST_F(multi, CellsAreNotImplemented) {
  in.NCELL = 1;
  run(1);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "Code not implemented if NCELL /= 0");
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  EXPECT_EQ(eh.msg(eh.message_count).routine, "K7VRIE_MULT");
}

TEST_F(multi, IdentityWithoutCellsPassesSilently) {
  run(1);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.message_count, 0);
  for (i8b r = 1; r <= 4; ++r)
    for (i8b b = 1; b <= 3; ++b)
      EXPECT_EQ(residuals(r, b), 7.0);
}

} // namespace
} // namespace k7vrie_test
} // namespace ondrel
