// The dense symmetric inverses (Cholesky, pivot-block elimination, single-pivot elimination and the
// supernode-kernel form) against LAPACK inverses, determinants and eigenvalues computed here.
#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/smidense.hpp"
#include "foundation/test_hooks.hpp"

#include "../../support/dense_elimination_oracle.hpp"
#include "dense_oracle.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace dense_inverse_test {
namespace {

using test::at;
using test::dense;

// Eigenvalues (ascending) and eigenvectors (columns of z) of a symmetric matrix, by dsyev.
std::vector<double> eigen(dense a, std::int64_t n, dense *z = nullptr) {
  const blas_int m = static_cast<blas_int>(n);
  std::vector<double> w(static_cast<std::size_t>(n));
  blas_int lwork = -1, info = 0;
  double q = 0.0;
  dsyev_("V", "U", &m, a.data(), &m, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<blas_int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &m, a.data(), &m, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  if (z)
    *z = a;
  return w;
}

// X X' + n I: well conditioned and positive definite.
dense spd(std::mt19937 &rng, std::int64_t n) {
  dense x = test::random_matrix(rng, n, false);
  dense xt(x.size());
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= n; ++j)
      at(xt, n, i, j) = at(x, n, j, i);
  dense a = test::multiply(x, xt, n);
  for (std::int64_t i = 1; i <= n; ++i)
    at(a, n, i, i) += static_cast<double>(n);
  return a;
}

// Q diag(lambda) Q' with |lambda| in [1, 2] and `negative` of them negative, Q orthogonal.
dense indefinite(std::mt19937 &rng, std::int64_t n, std::int64_t negative) {
  dense q;
  eigen(test::random_matrix(rng, n, true), n, &q);
  std::uniform_real_distribution<double> u(1.0, 2.0);
  std::vector<double> lambda(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k)
    lambda[static_cast<std::size_t>(k)] = (k < negative ? -1.0 : 1.0) * u(rng);
  std::shuffle(lambda.begin(), lambda.end(), rng);
  // Element (i, j) is the sum over k of (q_ik lambda_k) q_jk in the order of k; the lower triangle is
  // formed and mirrored, so the result is exactly symmetric. Plain pointers: in the sanitized build this
  // test code is not optimised, and the n^3/2 steps of a 700 x 700 fixture through checked subscripts
  // took two minutes.
  const std::size_t m = static_cast<std::size_t>(n);
  dense ql(m * m);
  for (std::size_t k = 0; k < m; ++k)
    for (std::size_t i = 0; i < m; ++i)
      ql[i + k * m] = q[i + k * m] * lambda[k];
  dense a(m * m, 0.0);
  const double *qp = q.data(), *lp = ql.data();
  double *ap = a.data();
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < m; ++k)
        s += lp[i + k * m] * qp[j + k * m];
      ap[i + j * m] = s;
      ap[j + i * m] = s;
    }
  return a;
}

// X X' with rows i and j of X equal (X of n x 2n): rank n - 1, rows i and j of the result equal.
dense two_equal_rows(std::mt19937 &rng, std::int64_t n, std::int64_t i, std::int64_t j) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::int64_t c = 2 * n;
  dense x(static_cast<std::size_t>(n * c));
  for (auto &v : x)
    v = u(rng);
  for (std::int64_t k = 0; k < c; ++k)
    x[static_cast<std::size_t>((i - 1) + k * n)] = x[static_cast<std::size_t>((j - 1) + k * n)];
  return oracle::gram_rows(x, n, c);
}

double max_abs(const std::vector<double> &a) {
  double m = 0.0;
  for (double v : a)
    m = std::max(m, std::fabs(v));
  return m;
}

// Relative difference of two packed triangles.
double relative(const std::vector<double> &got, const std::vector<double> &want) {
  return test::max_abs_diff(got, want) / std::max(max_abs(want), 1e-300);
}

struct result {
  std::vector<double> inverse;
  double log_det = 0.0;
  i8b n_singular = 0, n_negative = 0;
  error_handler eh;
};

// The four routines behind one call shape (full inverse).
enum class kernel { smilm, sige, sige1, smidense };
const char *name(kernel k) {
  switch (k) {
  case kernel::smilm:
    return "smilm";
  case kernel::sige:
    return "k7vsmige";
  case kernel::sige1:
    return "k7vsmige1";
  default:
    return "smidense";
  }
}

void invert(kernel k, std::vector<double> a, std::int64_t n, result &r) {
  switch (k) {
  case kernel::smilm: {
    i8b info = 0;
    smilm(r.eh, a, n, r.log_det, false, info);
    EXPECT_EQ(info, 0);
    break;
  }
  case kernel::sige:
    k7vsmige(r.eh, a, r.log_det, r.n_singular, n, r.n_negative);
    break;
  case kernel::sige1: {
    std::vector<i8b> list(static_cast<std::size_t>(n));
    k7vsmige1(r.eh, a, r.log_det, list, r.n_singular, n, r.n_negative);
    break;
  }
  case kernel::smidense: {
    std::vector<double> piv(static_cast<std::size_t>(n));
    std::vector<i8b> status(static_cast<std::size_t>(n));
    i8b empty = -1;
    smidense(r.eh, a, n, r.log_det, piv, status, empty, r.n_singular, r.n_negative, 0, 0);
    EXPECT_EQ(empty, 0);
    break;
  }
  }
  r.inverse = std::move(a);
}

TEST(DenseInverses, PositiveDefiniteMatchLapack) {
  std::mt19937 rng(11);
  for (const std::int64_t n : {1, 2, 5, 9, 10, 11, 13, 40, 101, 300}) {
    const dense a = spd(rng, n);
    const std::vector<double> want = test::pack_lower(test::inverse(a, n), n);
    const double ldet = test::log_abs_det(a, n);
    for (kernel k : {kernel::smilm, kernel::sige, kernel::sige1, kernel::smidense}) {
      SCOPED_TRACE(std::string(name(k)) + " n=" + std::to_string(n));
      result r;
      invert(k, test::pack_lower(a, n), n, r);
      EXPECT_FALSE(r.eh.terminate);
      EXPECT_EQ(r.eh.message_count, 0);
      EXPECT_LT(relative(r.inverse, want), 1e-10);
      EXPECT_NEAR(r.log_det, ldet, 1e-10 * std::fabs(ldet) + 1e-12);
      EXPECT_EQ(r.n_singular, 0);
      EXPECT_EQ(r.n_negative, 0);
    }
  }
}

// Orders from 600 reach the supernode kernels of smidense in both phases.
TEST(DenseInverses, SupernodeKernelsOfLargeOrdersMatchLapack) {
  std::mt19937 rng(12);
  for (const std::int64_t n : {600, 1100}) {
    SCOPED_TRACE(n);
    const dense a = spd(rng, n);
    const std::vector<double> want = test::pack_lower(test::inverse(a, n), n);
    result r;
    invert(kernel::smidense, test::pack_lower(a, n), n, r);
    ASSERT_FALSE(r.eh.terminate);
    EXPECT_LT(relative(r.inverse, want), 1e-10);
    const double ldet = test::log_abs_det(a, n);
    EXPECT_NEAR(r.log_det, ldet, 1e-10 * std::fabs(ldet));
  }
  // a negative pivot inside a kernel block is counted and listed
  dense b = indefinite(rng, 700, 3);
  std::vector<double> p = test::pack_lower(b, 700), piv(700);
  std::vector<i8b> status(700);
  i8b empty = 0, sing = 0, neg = 0;
  double ld = 0.0;
  error_handler eh;
  smidense(eh, p, 700, ld, piv, status, empty, sing, neg, 0, 0);
  EXPECT_EQ(neg, 3);
  EXPECT_EQ(std::count_if(status.begin(), status.end(), [](i8b s) { return s < 0; }), 3);
  EXPECT_LT(relative(p, test::pack_lower(test::inverse(b, 700), 700)), 1e-9);
}

// Single pivots and positive-definite blocks keep the inertia: the negative count is the number of
// negative eigenvalues.
TEST(DenseInverses, IndefiniteMatricesCountNegativeEigenvalues) {
  std::mt19937 rng(13);
  struct row_case {
    std::int64_t n, negative;
  };
  for (const row_case c : {row_case{1, 1}, {4, 2}, {9, 3}, {30, 7}, {120, 40}}) {
    const dense a = indefinite(rng, c.n, c.negative);
    const std::vector<double> want = test::pack_lower(test::inverse(a, c.n), c.n);
    const double ldet = test::log_abs_det(a, c.n);
    for (kernel k : {kernel::sige, kernel::sige1, kernel::smidense}) {
      SCOPED_TRACE(std::string(name(k)) + " n=" + std::to_string(c.n));
      result r;
      invert(k, test::pack_lower(a, c.n), c.n, r);
      EXPECT_FALSE(r.eh.terminate);
      EXPECT_LT(relative(r.inverse, want), 1e-9);
      EXPECT_NEAR(r.log_det, ldet, 1e-9 * std::max(1.0, std::fabs(ldet)));
      EXPECT_EQ(r.n_singular, 0);
      EXPECT_EQ(r.n_negative, c.negative);
    }
    result r; // not positive definite: smilm reports it through info only
    std::vector<double> p = test::pack_lower(a, c.n);
    const std::vector<double> before = p;
    i8b info = 0;
    smilm(r.eh, p, c.n, r.log_det, false, info);
    EXPECT_GT(info, 0);
    EXPECT_EQ(r.log_det, 0.0);
    EXPECT_EQ(p, before);
    EXPECT_EQ(r.eh.message_count, 0);
  }
}

// Rows 7..10 = [I 2I; 2I I] (eigenvalues 3, 3, -1, -1): its trailing pair is definite but the Schur
// complement of rows 7, 8 is -3 I, so a four-row block there would hide both negative pivots.
TEST(DenseInverses, NegativeDefiniteSchurComplementIsNotHiddenInABlock) {
  const std::int64_t n = 10;
  dense a(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t i = 1; i <= n; ++i)
    at(a, n, i, i) = 1.0;
  for (std::int64_t i = 7; i <= 8; ++i)
    at(a, n, i, i + 2) = at(a, n, i + 2, i) = 2.0;
  result r;
  invert(kernel::sige, test::pack_lower(a, n), n, r);
  EXPECT_EQ(r.n_negative, 2);
  EXPECT_LT(relative(r.inverse, test::pack_lower(test::inverse(a, n), n)), 1e-14);
  EXPECT_NEAR(r.log_det, 2.0 * std::log(3.0), 1e-14);
}

// Two equal rows: the one with the smaller number is singular, its row and column of the result zero,
// the rest the inverse of the matrix without it.
TEST(DenseInverses, TwoEqualRowsMakeTheSmallerOneSingular) {
  std::mt19937 rng(14);
  struct row_case {
    std::int64_t n, i, j;
  };
  for (const row_case c : {row_case{3, 1, 2}, {8, 3, 7}, {25, 4, 20}, {150, 10, 140}}) {
    const dense a = two_equal_rows(rng, c.n, c.i, c.j);
    std::vector<std::int64_t> keep;
    for (std::int64_t r = 1; r <= c.n; ++r)
      if (r != c.i)
        keep.push_back(r);
    const std::int64_t m = c.n - 1;
    const dense sub = test::submatrix(a, c.n, keep);
    const dense subinv = test::inverse(sub, m);
    dense full(static_cast<std::size_t>(c.n * c.n), 0.0);
    for (std::int64_t r = 1; r <= m; ++r)
      for (std::int64_t s = 1; s <= m; ++s)
        at(full, c.n, keep[r - 1], keep[s - 1]) = at(subinv, m, r, s);
    const std::vector<double> want = test::pack_lower(full, c.n);
    const double ldet = test::log_abs_det(sub, m);
    for (kernel k : {kernel::sige, kernel::sige1, kernel::smidense}) {
      SCOPED_TRACE(std::string(name(k)) + " n=" + std::to_string(c.n));
      result r;
      invert(k, test::pack_lower(a, c.n), c.n, r);
      EXPECT_FALSE(r.eh.terminate);
      EXPECT_EQ(r.n_singular, 1);
      EXPECT_EQ(r.n_negative, 0);
      EXPECT_LT(relative(r.inverse, want), 1e-8);
      EXPECT_NEAR(r.log_det, ldet, 1e-8 * std::max(1.0, std::fabs(ldet)));
      for (std::int64_t s = 1; s <= c.n; ++s)
        EXPECT_EQ(r.inverse[static_cast<std::size_t>(packed_index_sym(c.i, s) - 1)], 0.0);
    }
  }
}

TEST(DenseInverses, SmallEdgeCasesOfTheEliminations) {
  for (kernel k : {kernel::sige, kernel::sige1}) {
    SCOPED_TRACE(name(k));
    {
      result r;
      invert(k, {4.0}, 1, r);
      EXPECT_EQ(r.inverse, std::vector<double>{0.25});
      EXPECT_DOUBLE_EQ(r.log_det, std::log(4.0));
    }
    for (const double d : {0.0, 5e-13, -5e-13}) {
      result r;
      invert(k, {d}, 1, r);
      EXPECT_EQ(r.inverse, std::vector<double>{0.0});
      EXPECT_EQ(r.n_singular, 1);
      EXPECT_EQ(r.log_det, 0.0);
    }
    for (const std::int64_t n : {3, 12}) {
      result r;
      invert(k, std::vector<double>(static_cast<std::size_t>(packed_length(n)), 0.0), n, r);
      EXPECT_EQ(max_abs(r.inverse), 0.0);
      EXPECT_EQ(r.n_singular, n);
      EXPECT_EQ(r.n_negative, 0);
      EXPECT_EQ(r.log_det, 0.0);
    }
    {
      const std::vector<double> d = {2.0, 0.5, 4.0, 8.0, 1.0, 3.0, 5.0, 6.0, 7.0, 9.0, 10.0, -0.25};
      const std::int64_t n = static_cast<std::int64_t>(d.size());
      std::vector<double> p(static_cast<std::size_t>(packed_length(n)), 0.0), want = p;
      double ldet = 0.0;
      for (std::int64_t i = 1; i <= n; ++i) {
        p[static_cast<std::size_t>(packed_index(i, i) - 1)] = d[static_cast<std::size_t>(i - 1)];
        want[static_cast<std::size_t>(packed_index(i, i) - 1)] = 1.0 / d[static_cast<std::size_t>(i - 1)];
        ldet += std::log(std::fabs(d[static_cast<std::size_t>(i - 1)]));
      }
      result r;
      invert(k, p, n, r);
      EXPECT_LT(test::max_abs_diff(r.inverse, want), 1e-15);
      EXPECT_EQ(r.n_negative, 1);
      EXPECT_NEAR(r.log_det, ldet, 1e-13);
    }
  }
}

TEST(DenseInverses, PivotAndRowListsNameSingularAndNegativeRows) {
  // diag(1, 0, -2, 3, -4) with a coupling that leaves the pattern alone.
  const std::vector<double> d = {1.0, 0.0, -2.0, 3.0, -4.0};
  std::vector<double> p(15, 0.0);
  for (std::int64_t i = 1; i <= 5; ++i)
    p[static_cast<std::size_t>(packed_index(i, i) - 1)] = d[static_cast<std::size_t>(i - 1)];
  {
    error_handler eh;
    std::vector<double> a = p;
    farray1<i8b> list;
    wp ld = 0.0;
    i8b sing = 0, neg = 0;
    k7vsmige(eh, a, ld, sing, 5, neg, &list);
    ASSERT_TRUE(list.allocated());
    EXPECT_EQ(list.size(), 5);
    EXPECT_EQ(sing, 1);
    EXPECT_EQ(neg, 2);
    EXPECT_EQ(list(1), 2);
    EXPECT_EQ(list(2), -3);
    EXPECT_EQ(list(3), -5);
    EXPECT_EQ(list(4), 1); // statuses after the list
    EXPECT_EQ(list(5), -1);
  }
  {
    error_handler eh;
    std::vector<double> a = p;
    std::vector<i8b> list(5, 0);
    wp ld = 0.0;
    i8b sing = 0, neg = 0;
    k7vsmige1(eh, a, ld, list, sing, 5, neg);
    EXPECT_EQ(list, (std::vector<i8b>{-5, -3, 2, 0, 0})); // in elimination order
  }
}

TEST(DenseInverses, CholeskyDeterminantOnlyLeavesTheMatrix) {
  std::mt19937 rng(15);
  const dense a = spd(rng, 7);
  std::vector<double> p = test::pack_lower(a, 7);
  const std::vector<double> before = p;
  error_handler eh;
  wp ld = 0.0;
  i8b info = -5;
  smilm(eh, p, 7, ld, true, info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(p, before);
  EXPECT_NEAR(ld, test::log_abs_det(a, 7), 1e-12);
}

TEST(DenseInverses, SupernodeFormEdgeCases) {
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed form" : "square form");
    test_hooks::set_dense_inverse_without_square(packed);
    auto diag = [](const std::vector<double> &d) {
      std::vector<double> p(static_cast<std::size_t>(packed_length(static_cast<i8b>(d.size()))), 0.0);
      for (std::size_t i = 1; i <= d.size(); ++i)
        p[static_cast<std::size_t>(packed_index(static_cast<i8b>(i), static_cast<i8b>(i)) - 1)] = d[i - 1];
      return p;
    };
    struct out {
      std::vector<double> a, piv;
      std::vector<i8b> status;
      wp ld = 0.0;
      i8b empty = 0, sing = 0, neg = 0;
      error_handler eh;
    };
    auto run = [](std::vector<double> a, i8b det_only, out &o) {
      const i8b n = packed_order(static_cast<i8b>(a.size()));
      o.piv.assign(static_cast<std::size_t>(n), 0.0);
      o.status.assign(static_cast<std::size_t>(n), 99);
      smidense(o.eh, a, n, o.ld, o.piv, o.status, o.empty, o.sing, o.neg, det_only, 0);
      o.a = std::move(a);
    };
    { // positive definite, factorisation only: 1/d in the pivots, the matrix left eliminated
      const std::vector<double> p = {4.0, 2.0, 3.0}; // [[4, 2], [2, 3]]
      out o;
      run(p, 1, o);
      EXPECT_NEAR(o.ld, std::log(8.0), 1e-15);
      EXPECT_NEAR(o.piv[1], 1.0 / 3.0, 1e-16);
      EXPECT_NEAR(o.piv[0], 1.0 / (4.0 - 4.0 / 3.0), 1e-15);
      EXPECT_NEAR(o.a[0], 4.0 - 4.0 / 3.0, 1e-15);
      EXPECT_EQ(o.eh.message_count, 0);
    }
    { // a zero row: singular, with the continuation after the caller's message
      out o;
      o.eh.eht_add({.message = "inverting the matrix", .etype = ehs_notice});
      run(diag({2.0, 0.0, 5.0}), 0, o);
      EXPECT_EQ(o.sing, 1);
      EXPECT_EQ(o.a, diag({0.5, 0.0, 0.2}));
      ASSERT_EQ(o.eh.message_count, 2);
      EXPECT_EQ(o.eh.msg(2).etype, ehs_continuation);
      EXPECT_EQ(o.eh.msg(2).message,
                "with singularity criterion 0.100000000000000E-09, 1 Singular and 0 negative");
      EXPECT_EQ(o.status, (std::vector<i8b>{2, 0, 0}));
    }
    { // a reduced pivot just below and just above 1e-10 (|a_kk| + 1)
      for (const double eps : {1.9e-10, 2.1e-10}) {
        // [[1 + eps, 1], [1, 1]]: row 1 reduces to eps
        out o;
        run({1.0 + eps, 1.0, 1.0}, 1, o);
        EXPECT_EQ(o.sing, eps < 2e-10 ? 1 : 0);
      }
    }
    { // an indefinite diagonal: reciprocals, the negative rows listed negated
      out o;
      run(diag({-1.0, 2.0, -4.0, 8.0}), 0, o);
      EXPECT_EQ(o.a, diag({-1.0, 0.5, -0.25, 0.125}));
      EXPECT_EQ(o.neg, 2);
      EXPECT_EQ(o.status, (std::vector<i8b>{-1, -3, 0, 0}));
    }
  }
}

// The square form works in panels of 256 columns from the last row up: orders around one and two panels,
// with a singular row and negative pivots on either side of a panel edge, against LAPACK and against the
// packed form (the same counts, row lists and pivots).
TEST(DenseInverses, PanelEdgesOfTheSquareFormMatchLapackAndThePackedForm) {
  std::mt19937 rng(17);
  struct edge_case {
    std::int64_t n, negative, equal_i; // equal_i > 0: rows equal_i and n equal (equal_i singular)
  };
  for (const edge_case c :
       {edge_case{256, 0, 0}, {257, 0, 1}, {300, 9, 0}, {513, 0, 257}, {513, 4, 0}, {520, 0, 264}}) {
    SCOPED_TRACE("n=" + std::to_string(c.n));
    const dense a = c.equal_i > 0    ? two_equal_rows(rng, c.n, c.equal_i, c.n)
                    : c.negative > 0 ? indefinite(rng, c.n, c.negative)
                                     : spd(rng, c.n);
    dense want_full = a;
    double ldet = 0.0;
    if (c.equal_i > 0) {
      std::vector<std::int64_t> keep;
      for (std::int64_t r = 1; r <= c.n; ++r)
        if (r != c.equal_i)
          keep.push_back(r);
      const dense sub = test::submatrix(a, c.n, keep), subinv = test::inverse(sub, c.n - 1);
      want_full.assign(want_full.size(), 0.0);
      for (std::int64_t r = 1; r < c.n; ++r)
        for (std::int64_t s = 1; s < c.n; ++s)
          at(want_full, c.n, keep[r - 1], keep[s - 1]) = at(subinv, c.n - 1, r, s);
      ldet = test::log_abs_det(sub, c.n - 1);
    } else {
      want_full = test::inverse(a, c.n);
      ldet = test::log_abs_det(a, c.n);
    }
    const std::vector<double> want = test::pack_lower(want_full, c.n);
    struct run {
      std::vector<double> inv, piv, det_piv;
      std::vector<i8b> status;
      double ld = 0.0, det_ld = 0.0;
      i8b sing = 0, neg = 0;
    } r[2];
    for (int packed = 0; packed < 2; ++packed) {
      test_hooks::set_dense_inverse_without_square(packed == 1);
      run &o = r[packed];
      for (const i8b det_only : {0, 1}) {
        error_handler eh;
        eh.eht_add({.message = "inverting the matrix", .etype = ehs_notice});
        std::vector<double> p = test::pack_lower(a, c.n), piv(static_cast<std::size_t>(c.n));
        std::vector<i8b> status(static_cast<std::size_t>(c.n));
        i8b empty = 0, sing = 0, neg = 0;
        double ld = 0.0;
        smidense(eh, p, c.n, ld, piv, status, empty, sing, neg, det_only, 0);
        ASSERT_FALSE(eh.terminate);
        EXPECT_EQ(sing, c.equal_i > 0 ? 1 : 0);
        EXPECT_EQ(neg, c.negative);
        EXPECT_NEAR(ld, ldet, 1e-9 * std::max(1.0, std::fabs(ldet)));
        if (det_only == 1) {
          o.det_piv = piv;
          o.det_ld = ld;
          continue;
        }
        EXPECT_LT(relative(p, want), c.equal_i > 0 ? 1e-8 : 1e-9);
        if (c.equal_i > 0) {
          for (std::int64_t s = 1; s <= c.n; ++s)
            EXPECT_EQ(p[static_cast<std::size_t>(packed_index_sym(c.equal_i, s) - 1)], 0.0);
        }
        EXPECT_EQ(eh.message_count, sing + neg > 0 ? 2 : 1); // the continuation after the caller's notice
        o.inv = std::move(p);
        o.piv = std::move(piv);
        o.status = std::move(status);
        o.ld = ld;
        o.sing = sing;
        o.neg = neg;
      }
    }
    test_hooks::set_dense_inverse_without_square(false);
    EXPECT_EQ(r[0].status, r[1].status);
    EXPECT_LT(relative(r[0].inv, r[1].inv), 1e-9);
    EXPECT_LT(relative(r[0].det_piv, r[1].det_piv), 1e-10);
    EXPECT_NEAR(r[0].det_ld, r[1].det_ld, 1e-10 * std::max(1.0, std::fabs(ldet)));
  }
}

TEST(DenseInverses, ThreadCountDoesNotChangeResults) {
  std::mt19937 rng(16);
  const std::int64_t n = 250;
  const dense a = indefinite(rng, n, 5), b = spd(rng, n);
  const int saved = omp_get_max_threads();
  std::vector<std::vector<double>> sige, dense_form;
  for (const int t : {1, 4}) {
    omp_set_num_threads(t);
    result r1, r2;
    invert(kernel::sige, test::pack_lower(a, n), n, r1);
    invert(kernel::smidense, test::pack_lower(b, n), n, r2);
    sige.push_back(r1.inverse);
    dense_form.push_back(r2.inverse);
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(sige[0], sige[1]);
  EXPECT_LT(relative(dense_form[0], dense_form[1]), 1e-12);
}

TEST(DenseInverses, BadArgumentsAreInternalErrors) {
  error_handler eh;
  std::vector<double> a(2, 1.0);
  wp ld = 0.0;
  i8b sing = 0, neg = 0;
  k7vsmige(eh, a, ld, sing, 2, neg); // needs 3 elements
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

} // namespace
} // namespace dense_inverse_test
} // namespace ondrel
