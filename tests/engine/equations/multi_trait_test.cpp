#include "engine/equations/k7vxxm.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/iteration/k7vemv.hpp"
#include "multi_trait_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel {
namespace multi_trait_test {
namespace {

using namespace ondrel::test;

// One section of the three-trait records: term 1 the units (order 12, class 0), term 2 the US traits.
struct multi_section {
  multi_trait fx;
  equations eq{multi_trait::neq, multi_trait::ndense};
  error_handler eh;
  ainv_mtxs work, known;
  farray2<i8b> STRUC{1, 15, 1, 2}, term_refs{7, 12, 1, 2}, param_refs{1, 6, 1, 2};
  std::vector<double> gammas{1.0, 1.0}, ldets{0.0, 0.0}, term_row = std::vector<double>(12, 0.0);
  std::vector<i8b> excluded = std::vector<i8b>(multi_trait::neq, 0), table;
  std::vector<double> resid_tri;
  double log_det = 0.0, sigma2 = 1.7;
  i8b zero_weights = -5;

  multi_section() {
    STRUC(1, 1) = multi_trait::units;
    STRUC(1, 2) = multi_trait::t;
    STRUC(3, 2) = 9;
    table = fx.register_patterns(eh, work, fx.Sigma);
    ldets[1] = fx.pattern_log_det(fx.Sigma);
  }
  void run() {
    resid_tri.assign(static_cast<std::size_t>(packed_length(multi_trait::neq + multi_trait::N)), 0.0);
    k7vxxs(eh,
           {.design = {fspan1<const wp>(fx.xv), fspan1<const i8b>(fx.xc), fspan1<const i8b>(fx.starts)},
            .N = multi_trait::N,
            .record_offset = 0,
            .equations = {fspan1<wp>(eq.dense_block), eq.sparse, eq.ndense},
            .neq = multi_trait::neq,
            .excluded = fspan1<const i8b>(excluded),
            .residual_eqs = true,
            .residual_tri = fspan1<wp>(resid_tri),
            .F = 1,
            .D = 2,
            .STRUC = STRUC,
            .param_refs = param_refs,
            .term_refs = term_refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .ngamma = 2,
            .term_log_dets = fspan1<const wp>(ldets),
            .sigma2 = sigma2,
            .scale_pos = 0,
            .known = known,
            .work = work,
            .term_row = fspan1<wp>(term_row),
            .ntrait = multi_trait::t,
            .npattern = fx.npattern(),
            .pattern_numbers = fspan1<const i8b>(fx.unit_pattern),
            .pattern_table = fspan2<const i8b>(table.data(), 1, 5, 1, fx.npattern())},
           log_det, zero_weights);
  }
};

TEST(SeveralTraits, EquationsAndLogDeterminantMatchTheDenseResidual) {
  multi_section m;
  m.run();
  ASSERT_FALSE(m.eh.terminate);
  const multi_trait &fx = m.fx;
  const dense Rinv = fx.R(fx.Sigma, m.sigma2, true);
  expect_matrix_near(m.eq.full(), weighted_crossproduct(fx.W(), multi_trait::N, multi_trait::neq, Rinv),
                     multi_trait::neq, 1e-11);
  // log|R| over the present values: the trait term's pattern blocks and σ² once per present value.
  i8b present = 0;
  for (i8b v = 1; v <= multi_trait::N; ++v)
    present += fx.present(v) ? 1 : 0;
  EXPECT_NEAR(m.log_det, cholesky_log_det(fx.R(fx.Sigma, m.sigma2, false), multi_trait::N), 1e-10);
  EXPECT_EQ(m.zero_weights, multi_trait::N - present);
  // The residual equations: (S, S') the record's block inverse without the weight, (S, c) = (R⁻¹W)(v, c).
  const i8b q = multi_trait::neq, n = multi_trait::N;
  const dense W = fx.W();
  for (i8b v = 1; v <= n; ++v) {
    if (!fx.present(v))
      continue;
    const i8b u = (v - 1) / multi_trait::t;
    for (i8b w = multi_trait::t * u + 1; w <= v; ++w)
      EXPECT_NEAR(m.resid_tri[static_cast<std::size_t>(packed_index(q + v, q + w) - 1)], m.sigma2 * at(Rinv, n, v, w),
                  1e-12);
    for (i8b c = 1; c <= q; ++c) {
      double rw = 0.0;
      for (i8b j = 1; j <= n; ++j)
        rw += at(Rinv, n, v, j) * at(W, n, j, c);
      EXPECT_NEAR(m.resid_tri[static_cast<std::size_t>(packed_index(q + v, c) - 1)], rw, 1e-12) << v << " " << c;
    }
  }
}

TEST(SeveralTraits, WeightsOfTheFirstTermAndRefusedStructures) {
  { // a parameter of the units term divides the weight, and enters the log-determinant per value
    multi_section m;
    m.STRUC(2, 1) = 1;
    m.STRUC(4, 1) = 2;
    m.gammas[1] = 3.0;
    m.sigma2 = 1.0;
    m.run();
    ASSERT_FALSE(m.eh.terminate);
    expect_matrix_near(m.eq.full(),
                       weighted_crossproduct(m.fx.W(), multi_trait::N, multi_trait::neq, m.fx.R(m.fx.Sigma, 3.0, true)),
                       multi_trait::neq, 1e-11);
    EXPECT_NEAR(m.log_det, cholesky_log_det(m.fx.R(m.fx.Sigma, 3.0, false), multi_trait::N), 1e-10);
  }
  { // a first term of a structure class of its own
    multi_section m;
    m.STRUC(3, 1) = 2;
    m.run();
    ASSERT_TRUE(m.eh.terminate);
    EXPECT_EQ(m.eh.msg(m.eh.message_count).message, "Invalid Multivariate Error Structure");
    EXPECT_EQ(m.eh.msg(m.eh.message_count).ecode, 1001);
  }
  { // a known matrix of order 1 as the first term
    multi_section m;
    m.STRUC(3, 1) = -add_entry(m.eh, m.known, {1.0}, storage_diagonal, 1);
    m.run();
    ASSERT_TRUE(m.eh.terminate);
    EXPECT_EQ(m.eh.msg(m.eh.message_count).message, "Correlation structure is not positive definite");
    EXPECT_EQ(m.eh.msg(m.eh.message_count).iv, 1001);
  }
}

// Row i of every record's block: repeated patterns copied, a pattern met again recomputed, pattern 0
// zero, and the scale vector read from the section's offset.
TEST(SeveralTraits, BlockRowsFollowThePatterns) {
  multi_section m;
  const multi_trait &fx = m.fx;
  const i8b t = multi_trait::t, units = multi_trait::units;
  std::vector<double> scale(static_cast<std::size_t>(5 + multi_trait::N));
  for (std::size_t k = 0; k < scale.size(); ++k)
    scale[k] = 0.5 + 0.1 * static_cast<double>(k % 7);
  const i8b sp = add_entry(m.eh, m.known, scale, storage_vector, static_cast<i8b>(scale.size()));
  // Units 6 and 7 share pattern 1 (all present) to show the copy.
  std::vector<i8b> pattern = fx.unit_pattern;
  pattern[6] = pattern[5];
  std::vector<double> coef(static_cast<std::size_t>(multi_trait::N), -1.0);
  k7vvar_cursors cursors;
  for (const i8b offset : {i8b{0}, i8b{5}})
    for (i8b i = 1; i <= t; ++i) {
      k7vxxm(m.eh, fspan1<wp>(coef), i, units, t, fspan1<const i8b>(pattern), fspan2<const i8b>(m.STRUC), m.work,
             offset == 0 ? 0 : sp, offset, m.known, cursors, fspan2<const i8b>(m.table.data(), 1, 5, 1, fx.npattern()));
      ASSERT_FALSE(m.eh.terminate);
      for (i8b u = 1; u <= units; ++u) {
        const i8b L = pattern[static_cast<std::size_t>(u - 1)];
        const dense inv = L == 0 ? dense(9, 0.0) : fx.pattern_inverse(fx.Sigma, fx.pattern_bits[static_cast<std::size_t>(L - 1)]);
        for (i8b j = 1; j <= t; ++j) {
          double want = at(inv, t, i, j);
          if (offset > 0)
            want *= scale[static_cast<std::size_t>(offset + t * (u - 1) + i - 1)] *
                    scale[static_cast<std::size_t>(offset + t * (u - 1) + j - 1)];
          EXPECT_NEAR(coef[static_cast<std::size_t>(t * (u - 1) + j - 1)], want, 1e-13) << u << " " << i << " " << j;
        }
      }
    }
}

// The thresholds of an ordinal response: a first term of class -1 over a tridiagonal first known matrix
// with blocks of t reads row i of every record's block from d1, e1, ..., dt (and a closing 0); blocks of
// another size leave the rows to the patterns, and a matrix short of its records is an internal error.
TEST(SeveralTraits, TridiagonalWeightBlocksGiveTheRowsDirectly) {
  multi_section m;
  const i8b t = multi_trait::t, units = multi_trait::units;
  std::vector<double> blocks(static_cast<std::size_t>(2 * multi_trait::N));
  for (std::size_t k = 0; k < blocks.size(); ++k)
    blocks[k] = k % 2 == 0 ? 2.0 + 0.1 * static_cast<double>(k) : -0.3 - 0.01 * static_cast<double>(k);
  const i8b id = m.known.amtxs_register_to_ainv(m.eh, 1);
  i8b pos = 0;
  m.known.amtxs_pos_integer_i8b(id, pos);
  ASSERT_GE(pos, 1);
  ainv_mtx &e = m.known.m(pos);
  e.storage_type = storage_tridiagonal;
  e.thrlev = t;
  e.AINV.allocate(1, static_cast<i8b>(blocks.size()));
  for (std::size_t k = 0; k < blocks.size(); ++k)
    e.AINV(static_cast<i8b>(k) + 1) = blocks[k];
  m.STRUC(3, 1) = -1;
  const fspan2<const i8b> table(m.table.data(), 1, 5, 1, m.fx.npattern());
  std::vector<double> coef(static_cast<std::size_t>(multi_trait::N), -1.0);
  k7vvar_cursors cursors;
  for (i8b i = 1; i <= t; ++i) {
    k7vxxm(m.eh, fspan1<wp>(coef), i, units, t, fspan1<const i8b>(m.fx.unit_pattern),
           fspan2<const i8b>(m.STRUC), m.work, 0, 0, m.known, cursors, table);
    ASSERT_FALSE(m.eh.terminate);
    for (i8b u = 1; u <= units; ++u)
      for (i8b j = 1; j <= t; ++j) {
        const std::size_t b = static_cast<std::size_t>(2 * t * (u - 1));
        double want = 0.0;
        if (j == i)
          want = blocks[b + static_cast<std::size_t>(2 * i - 2)];
        else if (j == i - 1 || j == i + 1)
          want = blocks[b + static_cast<std::size_t>(2 * std::min(i, j) - 1)];
        EXPECT_EQ(coef[static_cast<std::size_t>(t * (u - 1) + j - 1)], want) << u << " " << i << " " << j;
      }
  }
  // Blocks of another size: the pattern inverses serve the rows.
  e.thrlev = t - 1;
  k7vxxm(m.eh, fspan1<wp>(coef), 1, units, t, fspan1<const i8b>(m.fx.unit_pattern),
         fspan2<const i8b>(m.STRUC), m.work, 0, 0, m.known, cursors, table);
  ASSERT_FALSE(m.eh.terminate);
  const i8b L = m.fx.unit_pattern[0];
  ASSERT_GE(L, 1);
  const dense inv = m.fx.pattern_inverse(m.fx.Sigma, m.fx.pattern_bits[static_cast<std::size_t>(L - 1)]);
  EXPECT_NEAR(coef[1], at(inv, t, 1, 2), 1e-13);
  // Too few values for the records.
  e.thrlev = t;
  e.AINV.allocate(1, 2 * t);
  k7vxxm(m.eh, fspan1<wp>(coef), 1, units, t, fspan1<const i8b>(m.fx.unit_pattern),
         fspan2<const i8b>(m.STRUC), m.work, 0, 0, m.known, cursors, table);
  EXPECT_TRUE(m.eh.terminate);
}

// Presence patterns: bits with trait 1 highest, per section in order of first appearance, counts in
// row 2 under the section's first structure, pattern 0 for nothing present (and left out of the sums).
TEST(PresencePatterns, PatternsPerSectionAndSums) {
  multi_trait fx;
  error_handler eh;
  farray2<i8b> MVPAT;
  farray1<i8b> MVREC;
  i8b n = -1;
  // Two sections: units 1-5 (first structure 3) and 6-12 (first structure 7).
  farray2<i8b> sect(1, 3, 1, 2);
  sect(1, 1) = 15;
  sect(3, 1) = 3;
  sect(1, 2) = 21;
  sect(3, 2) = 7;
  k7vemv(eh, fspan1<const wp>(fx.xv), fspan1<const i8b>(fx.starts), 3, MVPAT, n, MVREC, 2, sect);
  ASSERT_FALSE(eh.terminate);
  // Section 1: 7, 5, 3, 7, 5; section 2: 7, 3, 0, 7, 5, 3, 7.
  const std::vector<i8b> bits{7, 5, 3, 7, 3, 5}, code{400000002, 400000002, 400000001, 800000003, 800000002, 800000001};
  const std::vector<i8b> rec{1, 2, 3, 1, 2, 4, 5, 0, 4, 6, 5, 4};
  ASSERT_EQ(n, 6);
  ASSERT_EQ(MVPAT.extent(2), 6);
  for (i8b p = 1; p <= n; ++p) {
    EXPECT_EQ(MVPAT(1, p), bits[static_cast<std::size_t>(p - 1)]) << p;
    EXPECT_EQ(MVPAT(2, p), code[static_cast<std::size_t>(p - 1)]) << p;
  }
  for (i8b r = 1; r <= 12; ++r)
    EXPECT_EQ(MVREC(r), rec[static_cast<std::size_t>(r - 1)]) << r;
  std::vector<double> Q(36), S(6, -1.0);
  for (std::size_t k = 0; k < Q.size(); ++k)
    Q[k] = static_cast<double>(k + 1);
  k7vemc(fspan1<const i8b>(MVREC), 12, fspan1<const wp>(Q), 3, fspan1<wp>(S), n);
  const std::vector<double> sums{1 + 10, 4 + 13, 7, 16 + 25 + 34, 19 + 31, 28};
  for (std::size_t p = 0; p < 6; ++p)
    EXPECT_EQ(S[p], sums[p]) << p + 1;

  // One trait, and everything missing: no patterns, arrays allocated and empty.
  for (const i8b NT : {i8b{1}, i8b{3}}) {
    multi_trait none;
    for (std::size_t k = 0; k + 1 < none.xv.size(); k += 3)
      none.xv[k] = missing_value;
    farray2<i8b> one(1, 3, 1, 1);
    one(1, 1) = 36;
    k7vemv(eh, fspan1<const wp>(none.xv), fspan1<const i8b>(none.starts), NT, MVPAT, n, MVREC, 1, one);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(MVPAT.allocated());
    EXPECT_EQ(MVPAT.extent(2), 0);
    EXPECT_TRUE(MVREC.allocated());
    EXPECT_EQ(MVREC.size(), NT == 1 ? 0 : 12);
  }
}

TEST(PresencePatterns, SectionNotMadeOfWholeRecordsIsRefused) {
  multi_trait fx;
  error_handler eh;
  farray2<i8b> MVPAT, sect(1, 3, 1, 1);
  farray1<i8b> MVREC;
  i8b n = -1;
  sect(1, 1) = 7;
  k7vemv(eh, fspan1<const wp>(fx.xv), fspan1<const i8b>(fx.starts), 2, MVPAT, n, MVREC, 1, sect);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).message, "residual section 1 holds 7 values, not a multiple of the 2 traits");
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(MVPAT.allocated());
  EXPECT_TRUE(MVREC.allocated());
}

} // namespace
} // namespace multi_trait_test
} // namespace ondrel
