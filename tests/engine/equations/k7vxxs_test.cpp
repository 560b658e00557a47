#include "engine/equations/k7vxxs.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "mme_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace ondrel {
namespace k7vxxs_test {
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
    k7vxxs(eh,
           {.design = {fspan1<const wp>(fx.xv), fspan1<const i8b>(fx.xc), fspan1<const i8b>(fx.starts)},
            .N = N,
            .record_offset = 0,
            .equations = {fspan1<wp>(eq.dense_block), eq.sparse, eq.ndense},
            .neq = one_way::neq,
            .excluded = fspan1<const i8b>(excluded),
            .residual_eqs = resid_eqs,
            .residual_tri = fspan1<wp>(resid_tri),
            .F = 1,
            .D = D,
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
            .npattern = npattern},
           log_det, zero_weights);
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

  // Several traits without a pattern number for each record.
  residual_case multi;
  multi.npattern = 2;
  multi.run();
  ASSERT_TRUE(multi.eh.terminate);
  EXPECT_EQ(multi.eh.msg(multi.eh.message_count).etype, ehs_internal);
}

// Two crossed random factors (sparse rows that gather columns of other sparse rows) and a covariate in
// the dense block, 40 records.
struct crossed_design {
  static constexpr i8b nrec = 40, na = 6, nb = 4, ndense = 3, neq = ndense + na + nb;
  std::vector<double> xv;
  std::vector<i8b> xc, starts;
  crossed_design() {
    std::uint64_t seed = 7;
    auto draw = [&seed](i8b n) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<i8b>((seed >> 33) % static_cast<std::uint64_t>(n));
    };
    for (i8b k = 0; k < nrec; ++k) {
      starts.push_back(static_cast<i8b>(xv.size()));
      const i8b a = 1 + draw(na), b = 1 + draw(nb);
      xv.insert(xv.end(),
                {0.5 + 0.1 * static_cast<double>(draw(97)), 1.0, 0.3 * static_cast<double>(draw(11)) - 1.1,
                 1.0, 0.7 + 0.1 * static_cast<double>(draw(5))});
      xc.insert(xc.end(), {1, 2, 3, ndense + a, ndense + na + b});
    }
    xv.push_back(0.0);
    xc.push_back(0);
  }
  dense W() const {
    dense w(static_cast<std::size_t>(nrec * neq), 0.0);
    for (i8b k = 1; k <= nrec; ++k)
      for (i8b j = starts[static_cast<std::size_t>(k - 1)]; j < starts[static_cast<std::size_t>(k - 1)] + 5;
           ++j)
        at(w, nrec, k, xc[static_cast<std::size_t>(j)]) = xv[static_cast<std::size_t>(j)];
    return w;
  }
};

// One section of records first + 1 .. first + N over the crossed design: a scaled identity 1/σ², or
// known diagonal weights when `known_pos` > 0.
struct crossed_section {
  error_handler eh;
  ainv_mtxs work, known;
  farray2<i8b> STRUC{1, 15, 1, 2}, term_refs{7, 12, 1, 2}, param_refs{1, 6, 1, 2};
  std::vector<double> gammas{1.0}, ldets{0.0, 0.0}, term_row = std::vector<double>(4, 0.0), resid;
  std::vector<i8b> excluded = std::vector<i8b>(crossed_design::neq, 0);
  double log_det = 0.0;
  crossed_section() {
    STRUC.fill(0);
    term_refs.fill(0);
    param_refs.fill(0);
  }
  i8b run(const crossed_design &d, equations &eq, i8b first, i8b N, double sigma2, i8b known_pos = 0,
          residual_products *kept = nullptr) {
    STRUC(1, 1) = N;
    STRUC(3, 1) = -known_pos;
    i8b zero = -1;
    k7vxxs(eh,
           {.design = {fspan1<const wp>(d.xv), fspan1<const i8b>(d.xc),
                       fspan1<const i8b>(d.starts.data() + first, 1, N)},
            .N = N,
            .record_offset = first,
            .equations = {fspan1<wp>(eq.dense_block), eq.sparse, eq.ndense},
            .neq = crossed_design::neq,
            .excluded = fspan1<const i8b>(excluded),
            .residual_eqs = false,
            .residual_tri = fspan1<wp>(resid),
            .F = 1,
            .D = 1,
            .STRUC = STRUC,
            .param_refs = param_refs,
            .term_refs = term_refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .ngamma = 1,
            .term_log_dets = fspan1<const wp>(ldets),
            .sigma2 = sigma2,
            .scale_pos = 0,
            .known = known,
            .work = work,
            .term_row = fspan1<wp>(term_row)},
           log_det, zero, kept);
    return zero;
  }
};

// Each cell holds exactly the sums of a record-by-record accumulation (same products, same order), and
// a second section adds onto the rows the first built; the whole W'R⁻¹W matches the dense product.
TEST(ResidualPart, CrossedSparseRowsSumRecordByRecordAcrossSections) {
  using cd = crossed_design;
  const cd d;
  constexpr i8b split = 25;
  std::vector<double> weight;
  for (i8b k = 1; k <= split; ++k)
    weight.push_back(k == 10 ? 0.0 : 0.25 + 0.125 * static_cast<double>(k % 7));
  equations eq(cd::neq, cd::ndense);
  crossed_section one;
  const i8b kp = add_entry(one.eh, one.known, weight, storage_diagonal, split);
  EXPECT_EQ(one.run(d, eq, 0, split, 2.0, kp), 1);
  ASSERT_FALSE(one.eh.terminate);

  std::map<std::pair<i8b, i8b>, double> sums;
  dense Rinv = identity(cd::nrec, 0.0);
  for (i8b k = 1; k <= cd::nrec; ++k) {
    const double w = k <= split ? weight[static_cast<std::size_t>(k - 1)] / 2.0 : 1.0 / 0.8;
    at(Rinv, cd::nrec, k, k) = w;
    const auto p = static_cast<std::size_t>(d.starts[static_cast<std::size_t>(k - 1)]);
    if (w == 0.0 || k > split)
      continue;
    for (std::size_t j = p; j < p + 5; ++j)
      for (std::size_t jp = p; jp <= j; ++jp)
        sums[{d.xc[j], d.xc[jp]}] += d.xv[j] * (d.xv[jp] * w);
  }
  const dense got = eq.full();
  for (const auto &[cell, v] : sums)
    EXPECT_EQ(at(got, cd::neq, cell.first, cell.second), v)
        << "(" << cell.first << ", " << cell.second << ")";

  crossed_section two;
  EXPECT_EQ(two.run(d, eq, split, cd::nrec - split, 0.8), 0);
  ASSERT_FALSE(two.eh.terminate);
  expect_matrix_near(eq.full(), weighted_crossproduct(d.W(), cd::nrec, cd::neq, Rinv), cd::neq, 1e-12);
}

// A store with room for just the cells the equations end with (the iteration reserves what the last pass
// used) takes the sums without growing, though there are more sums than free cells; the rows are those
// of a store that had to grow.
TEST(ResidualPart, StoreWithRoomForTheNewCellsDoesNotGrow) {
  using cd = crossed_design;
  const cd d;
  equations grown(cd::neq, cd::ndense);
  crossed_section one;
  EXPECT_EQ(one.run(d, grown, 0, cd::nrec, 2.0), 0);
  ASSERT_FALSE(one.eh.terminate);
  const i8b heads = cd::neq - cd::ndense, used = grown.sparse.LX;
  ASSERT_GT(used, heads + 3) << "the fixture's store must have grown";
  equations sized(cd::neq, cd::ndense, used - heads);
  crossed_section two;
  EXPECT_EQ(two.run(d, sized, 0, cd::nrec, 2.0), 0);
  ASSERT_FALSE(two.eh.terminate);
  EXPECT_EQ(sized.sparse.SIZE, used);
  EXPECT_EQ(sized.sparse.LX, used);
  EXPECT_TRUE(sized.full() == grown.full());
  expect_matrix_near(sized.full(), weighted_crossproduct(d.W(), cd::nrec, cd::neq, identity(cd::nrec, 0.5)),
                     cd::neq, 1e-12);
}

// Kept products: the second pass refills W'W times its own 1/σ² without the records; records that
// change (a working variate) or new exclusions build them anew. Every pass matches the dense product.
TEST(ResidualPart, KeptProductsRefillAndFollowTheRecords) {
  using cd = crossed_design;
  cd d;
  residual_products kept;
  crossed_section s;
  auto pass = [&](double sigma2, const char *what) {
    equations eq(cd::neq, cd::ndense);
    s.log_det = 0.0;
    EXPECT_EQ(s.run(d, eq, 0, cd::nrec, sigma2, 0, &kept), 0) << what;
    ASSERT_FALSE(s.eh.terminate) << what;
    dense W = d.W();
    for (i8b c = 1; c <= cd::neq; ++c)
      if (s.excluded[static_cast<std::size_t>(c - 1)] > 0)
        for (i8b k = 1; k <= cd::nrec; ++k)
          at(W, cd::nrec, k, c) = 0.0;
    expect_matrix_near(eq.full(),
                       weighted_crossproduct(W, cd::nrec, cd::neq, identity(cd::nrec, 1.0 / sigma2)), cd::neq,
                       1e-12, what);
    EXPECT_NEAR(s.log_det, cd::nrec * std::log(sigma2), 1e-12) << what;
  };
  pass(2.0, "first pass");
  ASSERT_TRUE(kept.built);
  const large_vector<i8b> keys = kept.sums.keys;
  pass(0.6, "refilled");
  EXPECT_EQ(kept.sums.keys, keys);
  d.xv[static_cast<std::size_t>(d.starts[7])] += 1.5; // record 8's response
  pass(0.6, "changed response");
  s.excluded[cd::ndense + 2 - 1] = 1; // level 2 of the first factor
  pass(1.3, "excluded level");
}

// The iteration empties its equation store in place for the next pass: the arrays stay, and the cells
// past the heads still hold the last pass's keys, links and values (poisoned here). The refill reads
// none of them and ends cell for cell as a fresh store does.
TEST(ResidualPart, StoreEmptiedInPlaceEndsAsAFreshOne) {
  using cd = crossed_design;
  const cd d;
  residual_products kept;
  crossed_section s;
  equations reused(cd::neq, cd::ndense);
  EXPECT_EQ(s.run(d, reused, 0, cd::nrec, 2.0, 0, &kept), 0);
  ASSERT_FALSE(s.eh.terminate);
  sparse_mtx_llist &sp = reused.sparse;
  const i8b heads = cd::neq - cd::ndense, size = sp.SIZE;
  ASSERT_GT(sp.LX, heads);
  sp.spmt_empty(false);
  ASSERT_EQ(sp.SIZE, size);
  for (i8b k = heads + 1; k <= size; ++k) {
    sp.IX(1, k) = 1;
    sp.IX(2, k) = k;
    sp.X(k) = std::numeric_limits<double>::quiet_NaN();
  }
  sp.LX = heads;
  for (i8b r = 1; r <= heads; ++r) {
    sp.IX(1, r) = 1;
    sp.IX(2, r) = -1;
    sp.X(r) = 0.0;
  }
  std::fill(reused.dense_block.begin(), reused.dense_block.end(), 0.0);
  EXPECT_EQ(s.run(d, reused, 0, cd::nrec, 0.7, 0, &kept), 0);
  ASSERT_FALSE(s.eh.terminate);

  equations fresh(cd::neq, cd::ndense);
  EXPECT_EQ(s.run(d, fresh, 0, cd::nrec, 0.7, 0, &kept), 0);
  ASSERT_FALSE(s.eh.terminate);
  ASSERT_EQ(sp.LX, fresh.sparse.LX);
  for (i8b k = 1; k <= sp.LX; ++k) {
    EXPECT_EQ(sp.IX(1, k), fresh.sparse.IX(1, k)) << "cell " << k;
    EXPECT_EQ(sp.IX(2, k), fresh.sparse.IX(2, k)) << "cell " << k;
    EXPECT_EQ(sp.X(k), fresh.sparse.X(k)) << "cell " << k;
  }
  EXPECT_EQ(reused.dense_block, fresh.dense_block);
  if (HasFailure()) // a chain may run into the poisoned cells
    return;
  expect_matrix_near(reused.full(),
                     weighted_crossproduct(d.W(), cd::nrec, cd::neq, identity(cd::nrec, 1.0 / 0.7)), cd::neq,
                     1e-12);
}

} // namespace
} // namespace k7vxxs_test
} // namespace ondrel
