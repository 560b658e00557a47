#include "engine/equations/k7vxxs.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "mme_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ondrel {
namespace {

using namespace ondrel::test;

// One residual section over the one-way fixture: structure terms 1..D, parameters 1..2.
struct residual_case {
  one_way fx;
  equations eq{one_way::neq, one_way::ndense};
  error_handler eh;
  ainv_mtxs work, known;
  farray2<i8b> STRUC{1, 15, 1, 2}, term_refs{7, 12, 1, 2}, param_refs{1, 6, 1, 2};
  std::vector<double> gammas{1.0, 1.0}, ldets{0.0, 0.0}, term_row = std::vector<double>(12, 0.0);
  std::vector<i8b> excluded = std::vector<i8b>(one_way::neq, 0);
  std::vector<double> resid_tri;
  double log_det = 0.0, sigma2 = 2.0;
  i8b zero_weights = -5, D = 1, N = one_way::nrec, npattern = 0;
  bool resid_eqs = false;

  residual_case() { STRUC(1, 1) = one_way::nrec; }
  void residual_equations() {
    resid_eqs = true;
    resid_tri.assign(static_cast<std::size_t>(packed_length(one_way::neq + one_way::nrec)), 0.0);
  }
  void run() {
    k7vxxs(eh, fspan1<const wp>(fx.xv), fspan1<const i8b>(fx.xc), static_cast<i8b>(fx.xv.size()), work,
           fspan1<wp>(eq.dense_block), static_cast<i8b>(eq.dense_block.size()), eq.sparse, eq.ndense,
           fspan1<const i8b>(fx.starts), fspan1<const i8b>(excluded), N, 1, one_way::neq, D, STRUC,
           param_refs, term_refs, fspan1<const wp>(gammas), 2, log_det, fspan1<const wp>(ldets), sigma2, 1,
           npattern, {}, 0, zero_weights, known, resid_eqs, fspan1<wp>(resid_tri), 0, {},
           fspan1<wp>(term_row));
  }
  // W'R⁻¹W of the fixture with the given R⁻¹, excluded columns zeroed.
  dense expected(const dense &Rinv) const {
    dense W = fx.W();
    for (i8b c = 1; c <= one_way::neq; ++c)
      if (excluded[static_cast<std::size_t>(c - 1)] > 0)
        for (i8b k = 1; k <= one_way::nrec; ++k)
          at(W, one_way::nrec, k, c) = 0.0;
    return weighted_crossproduct(W, one_way::nrec, one_way::neq, Rinv);
  }
  // The residual equations: (S, S') = R⁻¹ (lower), (S, c) = (R⁻¹W)(k, c).
  void expect_residual_equations(const dense &Rinv) const {
    const i8b n = one_way::nrec, q = one_way::neq;
    const dense W = fx.W();
    for (i8b i = 1; i <= n; ++i) {
      for (i8b j = 1; j <= i; ++j)
        EXPECT_NEAR(resid_tri[static_cast<std::size_t>(packed_index(q + i, q + j) - 1)], at(Rinv, n, i, j),
                    1e-12)
            << "(" << i << ", " << j << ")";
      for (i8b c = 1; c <= q; ++c) {
        double rw = 0.0;
        for (i8b j = 1; j <= n; ++j)
          rw += at(Rinv, n, i, j) * at(W, n, j, c);
        EXPECT_NEAR(resid_tri[static_cast<std::size_t>(packed_index(q + i, c) - 1)], rw, 1e-12)
            << "record " << i << " column " << c;
      }
    }
  }
};

TEST(ResidualPart, IdentityResidualOfTheOneWayFixture) {
  residual_case r;
  r.residual_equations();
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  const dense Rinv = identity(one_way::nrec, 0.5);
  expect_matrix_near(r.eq.full(), r.expected(Rinv), one_way::neq, 1e-12);
  EXPECT_NEAR(r.log_det, 12.0 * std::log(2.0), 1e-12);
  EXPECT_EQ(r.zero_weights, 0);
  r.expect_residual_equations(Rinv);
  // A parameter of the single identity term divides the weight.
  residual_case p;
  p.STRUC(4, 1) = 2;
  p.gammas[1] = 4.0;
  p.run();
  expect_matrix_near(p.eq.full(), p.expected(identity(one_way::nrec, 0.125)), one_way::neq, 1e-12);
}

TEST(ResidualPart, ExcludedEquationsReceiveNothing) {
  residual_case r;
  r.excluded[0] = 1; // the response
  r.excluded[6] = 2; // level 2 of B, a sparse equation
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  expect_matrix_near(r.eq.full(), r.expected(identity(one_way::nrec, 0.5)), one_way::neq, 1e-12);
  EXPECT_FALSE(r.eq.started(7));
}

TEST(ResidualPart, EmptySectionAndTinyVariance) {
  const struct {
    i8b N;
    double sigma2, log_det;
  } cases[] = {{0, 2.0, 0.0}, {12, 1e-10, 1.5}};
  for (const auto &c : cases) {
    residual_case r;
    r.N = c.N;
    r.sigma2 = c.sigma2;
    r.ldets[0] = 1.5; // counted once per block of the term's order 12
    r.run();
    ASSERT_FALSE(r.eh.terminate);
    EXPECT_DOUBLE_EQ(r.log_det, c.log_det) << "N " << c.N;
    const dense got = r.eq.full();
    const dense want =
        c.N == 0 ? dense(got.size(), 0.0) : r.expected(identity(one_way::nrec, 1.0 / c.sigma2));
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-12 * (1.0 + std::abs(want[k])));
  }
}

TEST(ResidualPart, DiagonalKnownWeights) {
  std::vector<double> d{1.0, 2.0, 0.5, 1.5, 0.0, 3.0, 1.0, 0.25, 2.0, 1.0, 0.75, 1.25};
  residual_case r;
  const i8b kp = add_entry(r.eh, r.known, d, storage_diagonal, 12);
  r.STRUC(3, 1) = -kp;
  r.STRUC(4, 1) = 2;
  r.gammas[1] = 4.0;
  r.residual_equations();
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.zero_weights, 1);
  dense Rinv = identity(one_way::nrec, 0.0);
  for (i8b k = 1; k <= 12; ++k)
    at(Rinv, 12, k, k) = d[static_cast<std::size_t>(k - 1)] / (2.0 * 4.0);
  expect_matrix_near(r.eq.full(), r.expected(Rinv), one_way::neq, 1e-12);
  // The skipped record has no residual equation either.
  EXPECT_EQ(r.resid_tri[static_cast<std::size_t>(packed_index(9 + 5, 9 + 5) - 1)], 0.0);

  // A weight that is not a number stops the section, naming the record.
  d[6] = std::numeric_limits<double>::quiet_NaN();
  residual_case bad;
  bad.STRUC(3, 1) = -add_entry(bad.eh, bad.known, d, storage_diagonal, 12);
  bad.run();
  ASSERT_TRUE(bad.eh.terminate);
  const error_message &m = bad.eh.msg(bad.eh.message_count);
  EXPECT_EQ(m.etype, ehs_error);
  EXPECT_EQ(m.iv, 7);
  for (const double x : bad.eq.full())
    EXPECT_FALSE(std::isnan(x));
}

TEST(ResidualPart, KnownMatrixOfForm6IsRefused) {
  residual_case r;
  r.STRUC(3, 1) = -add_entry(r.eh, r.known, std::vector<double>(12, 1.0), 6, 12);
  r.run();
  ASSERT_TRUE(r.eh.terminate);
  EXPECT_EQ(r.eh.msg(r.eh.message_count).message, "unknown value of 6 for sparse matrix type");
  EXPECT_EQ(r.eh.msg(r.eh.message_count).etype, ehs_internal);
}

TEST(ResidualPart, DirectProductAgainstTheDenseInverse) {
  // R = σ² Σ ⊗ I₄ with Σ of order 3; the row server reads Σ⁻¹ registered as a packed triangle.
  const dense Sigma = {2.0, 0.6, -0.3, 0.6, 1.5, 0.4, -0.3, 0.4, 1.2};
  const dense Sinv = inverse(Sigma, 3);
  residual_case r;
  r.D = 2;
  r.STRUC(1, 1) = 3;
  r.STRUC(3, 1) = 9;
  r.STRUC(1, 2) = 4;
  r.term_refs(10, 1) = 9;
  r.term_refs(12, 1) = add_entry(r.eh, r.work, pack_lower(Sinv, 3), storage_vector, 6) + ainv_id_flag;
  r.ldets = {0.7, -0.3};
  r.residual_equations();
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  const dense Rinv = inverse(scaled(kron(Sigma, 3, identity(4), 4), 2.0), 12);
  expect_matrix_near(r.eq.full(), r.expected(Rinv), one_way::neq, 1e-11);
  EXPECT_NEAR(r.log_det, 0.7 * 4 - 0.3 * 3 + 12 * std::log(2.0), 1e-12);
  EXPECT_EQ(r.zero_weights, 0);
  r.expect_residual_equations(Rinv);
}

TEST(ResidualPart, BadDesignColumnAndSeveralTraits) {
  residual_case r;
  r.fx.xc[7] = 12; // record 2's B column beyond the equations
  r.run();
  ASSERT_TRUE(r.eh.terminate);
  const error_message &m = r.eh.msg(r.eh.message_count);
  EXPECT_EQ(m.message, "Sparse matrix linked list not set up as expected");
  EXPECT_EQ(m.ecode, 136);
  EXPECT_EQ(m.routine, "K7VXXS:L_K7VXXS_STORE_SSP");

  residual_case multi;
  multi.npattern = 2;
  multi.run();
  ASSERT_TRUE(multi.eh.terminate);
  EXPECT_EQ(multi.eh.msg(multi.eh.message_count).ecode, ehc_not_implemented);
}

} // namespace
} // namespace ondrel
