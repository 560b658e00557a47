// The augmented inverse of a genomic relationship matrix against LAPACK inverses and determinants of
// the matrix without its empty or dependent rows.
#include "engine/structures/k7vsmisg.hpp"
#include "engine/structures/packed_triangle.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vsmisg_test {
namespace {

using test::at;
using test::dense;

ainv_mtx grm_entry(const std::vector<double> &packed, i8b n) {
  ainv_mtx e;
  e.storage_type = storage_dense;
  e.nrow = n;
  e.AINV.allocate(1, static_cast<i8b>(packed.size()));
  for (std::size_t k = 0; k < packed.size(); ++k)
    e.AINV(static_cast<i8b>(k + 1)) = packed[k];
  return e;
}

// Z Z' / m for a random n x m matrix Z, with its columns centred when `centred` (rank n - 1).
dense markers(std::mt19937 &rng, std::int64_t n, std::int64_t m, bool centred) {
  std::uniform_int_distribution<int> g(0, 2);
  std::vector<double> z(static_cast<std::size_t>(n * m));
  for (auto &v : z)
    v = g(rng);
  if (centred)
    for (std::int64_t k = 0; k < m; ++k) {
      double s = 0.0;
      for (std::int64_t i = 0; i < n; ++i)
        s += z[static_cast<std::size_t>(i + k * n)];
      for (std::int64_t i = 0; i < n; ++i)
        z[static_cast<std::size_t>(i + k * n)] -= s / static_cast<double>(n);
    }
  dense a(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (std::int64_t k = 0; k < m; ++k)
        s += z[static_cast<std::size_t>((i - 1) + k * n)] * z[static_cast<std::size_t>((j - 1) + k * n)];
      at(a, n, i, j) = at(a, n, j, i) = s / static_cast<double>(m);
    }
  if (!centred)
    for (std::int64_t i = 1; i <= n; ++i)
      at(a, n, i, i) += 0.5;
  return a;
}

struct run {
  error_handler eh;
  ainv_mtx e;
  i8b neg = -1, empty_out = -7, kept = 0, neg_out = 0;
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (i8b i = 1; i <= eh.message_count; ++i)
      t.push_back(eh.msg(i).message);
    return t;
  }
  // The leading block of order n of the result, unpacked.
  dense leading(i8b n) const {
    std::vector<double> p;
    for (i8b k = 1; k <= packed_length(n); ++k)
      p.push_back(e.AINV(k));
    return test::unpack(p, n);
  }
};

void invert(run &r, const dense &g, i8b n, i8b n_empty, double tol) {
  r.e = grm_entry(test::pack_lower(g, n), n);
  k7vsmisg(r.eh, r.e, r.neg, r.empty_out, n_empty, tol, r.kept, r.neg_out);
}

// The leading block against the inverse of G over `keep`, zero elsewhere except `ones` on the diagonal.
void expect_leading(const run &r, const dense &g, i8b n, const std::vector<std::int64_t> &keep,
                    const std::vector<std::int64_t> &ones = {}) {
  const std::int64_t m = static_cast<std::int64_t>(keep.size());
  const dense inv = test::inverse(test::submatrix(g, n, keep), m);
  dense want(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t a = 1; a <= m; ++a)
    for (std::int64_t b = 1; b <= m; ++b)
      at(want, n, keep[a - 1], keep[b - 1]) = at(inv, m, a, b);
  for (std::int64_t i : ones)
    at(want, n, i, i) = 1.0;
  const dense got = r.leading(n);
  double scale = 0.0;
  for (double v : want)
    scale = std::max(scale, std::fabs(v));
  EXPECT_LT(test::max_abs_diff(got, want), 1e-10 * scale);
  EXPECT_NEAR(r.e.ldet, test::log_abs_det(test::submatrix(g, n, keep), m), 1e-10 * n);
}

TEST(GrmInverse, PositiveDefiniteGivesTheInverseQuietly) {
  std::mt19937 rng(21);
  const i8b n = 12;
  const dense g = markers(rng, n, 30, false);
  run r;
  invert(r, g, n, 0, 1e-8);
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.e.nrow, n);
  EXPECT_EQ(r.eh.message_count, 0);
  EXPECT_EQ(r.neg, 0);
  EXPECT_EQ(r.empty_out, -7);
  EXPECT_EQ(r.kept, 0);
  std::vector<std::int64_t> all;
  for (std::int64_t i = 1; i <= n; ++i)
    all.push_back(i);
  expect_leading(r, g, n, all);
}

TEST(GrmInverse, EmptyRowIsKeptAsAnAugmentationRow) {
  std::mt19937 rng(22);
  const i8b n = 7, empty = 4;
  dense g = markers(rng, n, 25, false);
  for (i8b j = 1; j <= n; ++j)
    at(g, n, empty, j) = at(g, n, j, empty) = 0.0;
  at(g, n, empty, empty) = missing_value;
  run r;
  invert(r, g, n, 1, 1e-8);
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.e.nrow, n + 1);
  EXPECT_EQ(r.kept, 1);
  EXPECT_EQ(r.neg_out, 0);
  EXPECT_EQ(r.texts(),
            (std::vector<std::string>{
                "1 singularities and 0 negative pivots found inverting the GRM matrix, the inverse "
                "matrix has been augmented to order 8",
                "includes the 1 empty rows", "singularity declared when |pivot| < 0.1E-07"}));
  EXPECT_EQ(r.eh.msg(1).etype, ehs_notice);
  EXPECT_EQ(r.eh.msg(2).etype, ehs_continuation);
  expect_leading(r, g, n, {1, 2, 3, 5, 6, 7}, {empty});
  // the augmentation row couples the empty row's equation
  EXPECT_EQ(r.e.AINV(packed_index(n + 1, empty)), 1.0);
}

TEST(GrmInverse, DependentRowStopsTheEliminationOneShort) {
  std::mt19937 rng(23);
  const i8b n = 6;
  const dense g = markers(rng, n, 40, true);
  run r;
  invert(r, g, n, 0, 1e-8);
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.e.nrow, n + 1);
  EXPECT_EQ(r.kept, 1);
  ASSERT_EQ(r.eh.message_count, 2);
  EXPECT_EQ(r.eh.msg(1).message, "1 singularities and 0 negative pivots found inverting the GRM matrix, the "
                                 "inverse matrix has been augmented to order 7");
  // rows n..2 were eliminated: row 1 is the dependent one
  expect_leading(r, g, n, {2, 3, 4, 5, 6});
}

TEST(GrmInverse, NegativeEigenvalueIsCountedWithoutAugmentation) {
  const i8b n = 5;
  // diag(2, 3, -1, 4, 5) with small couplings: one negative eigenvalue
  dense g(static_cast<std::size_t>(n * n), 0.0);
  const double d[] = {2.0, 3.0, -1.0, 4.0, 5.0};
  for (i8b i = 1; i <= n; ++i) {
    at(g, n, i, i) = d[i - 1];
    if (i > 1)
      at(g, n, i, i - 1) = at(g, n, i - 1, i) = 0.1;
  }
  run r;
  invert(r, g, n, 0, 1e-8);
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.e.nrow, n);
  EXPECT_EQ(r.neg, 1);
  EXPECT_EQ(r.neg_out, 1);
  EXPECT_EQ(r.kept, 0);
  EXPECT_EQ(r.eh.msg(1).message, "0 singularities and 1 negative pivots found inverting the GRM matrix, the "
                                 "inverse matrix has been augmented to order 5");
  expect_leading(r, g, n, {1, 2, 3, 4, 5});
}


// Order 300: pivots are applied to the rows above them in batches, so a batch fills, the long updates
// run on threads, and a zero pivot in the middle of a batch (two decoupled rows with G = [2 1; 1 0],
// the zero eliminated first) must see every earlier pivot before it searches for a replacement and
// swaps; two empty rows ride along.
TEST(GrmInverse, LargeIndefiniteWithEmptyRowsAndZeroPivots) {
  std::mt19937 rng(24);
  const i8b n = 300;
  dense g = markers(rng, n, 400, false);
  const auto isolate = [&](i8b i) {
    for (i8b j = 1; j <= n; ++j)
      at(g, n, i, j) = at(g, n, j, i) = 0.0;
  };
  for (i8b a : {100, 250}) {
    isolate(a);
    isolate(a + 1);
    at(g, n, a + 1, a) = at(g, n, a, a + 1) = 1.0;
    at(g, n, a, a) = 2.0;
  }
  for (i8b e : {5, 200}) {
    isolate(e);
    at(g, n, e, e) = missing_value;
  }
  run r;
  invert(r, g, n, 2, 1e-8);
  ASSERT_FALSE(r.eh.terminate);
  // a replacement pivot moves the kept region's boundary, so the order may exceed n + 2
  EXPECT_GE(r.e.nrow, n + 2);
  EXPECT_EQ(r.neg_out, 2); // each [0 1; 1 0] pair has one negative eigenvalue
  std::vector<std::int64_t> keep;
  for (std::int64_t i = 1; i <= n; ++i)
    if (i != 5 && i != 200)
      keep.push_back(i);
  expect_leading(r, g, n, keep, {5, 200});
}

} // namespace
} // namespace k7vsmisg_test
} // namespace ondrel
