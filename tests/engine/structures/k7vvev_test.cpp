/*
 * Checks the symmetric eigenvalue routine against LAPACK and against the defining properties of a
 * decomposition, and then the repair of covariance matrices. with_lapack() supplies reference
 * values in descending order, with_k7vvev() runs the routine under test, and
 * expect_decomposition() compares the two. Vectors are judged mainly by residual and
 * orthonormality, since equal eigenvalues leave their vectors free to rotate. k7vvev overwrites
 * its input with the vectors, so the checks keep the original matrix apart.
 */
#include "engine/structures/k7vvev.hpp"

#include "engine/structures/packed_triangle.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace k7vvev_test {
namespace {

using test::at;
using test::dense;

struct eigen {
  std::vector<double> values; // descending
  dense vectors;              // columns in the order of the values
};

// The matrix is taken by value because dsyev overwrites it with the eigenvectors.
eigen with_lapack(dense a, i8b n) {
  const blas_int m = static_cast<blas_int>(n);
  // dsyev needs at least 3n - 1 elements of workspace; 8n + 8 leaves room for blocked work.
  std::vector<double> w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(8 * n + 8));
  const blas_int lwork = static_cast<blas_int>(work.size());
  blas_int info = 0;
  // The two trailing ones are the lengths of the character arguments, which Fortran compilers
  // expect as hidden parameters.
  dsyev_("V", "L", &m, a.data(), &m, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  eigen e;
  e.vectors.resize(a.size());
  for (i8b k = 0; k < n; ++k) { // ascending from LAPACK, descending here
    // For n = 3 and k = 0 this takes w[2], the largest value, and the next loop copies column 3 to
    // column 1, so values and vectors stay paired.
    e.values.push_back(w[static_cast<std::size_t>(n - 1 - k)]);
    for (i8b i = 1; i <= n; ++i)
      at(e.vectors, n, i, k + 1) = at(a, n, i, n - k);
  }
  return e;
}

// status starts at -5 so that a 0 afterwards must have been written by the call.
struct ours {
  error_handler eh;
  std::vector<double> values;
  dense A, loadings;
  i8b status = -5;
};

// k7vvev with every vector wanted; the strictly upper triangle holds a marker it must not read.
ours with_k7vvev(const dense &a, i8b n) {
  ours o;
  o.A = a;
  // Reading one of these 99s would spoil the eigenvalues, so agreement with LAPACK also proves
  // that the lower triangle suffices.
  for (i8b j = 1; j <= n; ++j)
    for (i8b i = 1; i < j; ++i)
      at(o.A, n, i, j) = 99.0;
  o.values.assign(static_cast<std::size_t>(n), 0.0);
  o.loadings.assign(static_cast<std::size_t>(n * n), 0.0);
  k7vvev(o.eh, n, n, n, fspan1<wp>(o.A.data(), 1, n * n), fspan1<wp>(o.values.data(), 1, n),
         fspan1<wp>(o.loadings.data(), 1, n * n), o.status);
  return o;
}

// Values to 1e-6 relative, every vector a unit eigenvector (A x = λ x), the vectors orthonormal, the
// loadings the vectors times √|λ|, a majority of non-negative components.
void expect_decomposition(const dense &a, i8b n, double vector_tol) {
  const eigen ref = with_lapack(a, n);
  const ours got = with_k7vvev(a, n);
  ASSERT_FALSE(got.eh.terminate);
  EXPECT_EQ(got.status, 0);
  // The values are sorted, so the largest in absolute terms is at one of the two ends; the
  // tolerances are relative to it.
  const double scale = std::max(std::abs(ref.values.front()), std::abs(ref.values.back()));
  for (i8b k = 0; k < n; ++k)
    EXPECT_NEAR(got.values[static_cast<std::size_t>(k)], ref.values[static_cast<std::size_t>(k)], 1e-6 * scale)
        << "eigenvalue " << k;
  for (i8b k = 1; k <= n; ++k) {
    const double lambda = got.values[static_cast<std::size_t>(k - 1)];
    i8b non_negative = 0;
    for (i8b i = 1; i <= n; ++i) {
      double ax = 0.0;
      for (i8b j = 1; j <= n; ++j)
        ax += at(a, n, i, j) * at(got.A, n, j, k);
      // The residual uses the original a, as got.A now holds the vectors.
      EXPECT_NEAR(ax, lambda * at(got.A, n, i, k), vector_tol * scale) << "vector " << k << " row " << i;
      EXPECT_NEAR(at(got.loadings, n, i, k), at(got.A, n, i, k) * std::sqrt(std::abs(lambda)), 1e-12);
      non_negative += at(got.A, n, i, k) >= 0.0 ? 1 : 0;
    }
    // At least half the components, rounded up, must be non-negative: 3 of 5, and 3 of 6. This
    // settles the sign in most cases but not in a tie.
    EXPECT_GE(non_negative, n - n / 2) << "vector " << k;
    // Stopping at l = k covers each pair once and includes the unit length of vector k itself.
    for (i8b l = 1; l <= k; ++l) {
      double dot = 0.0;
      for (i8b i = 1; i <= n; ++i)
        dot += at(got.A, n, i, k) * at(got.A, n, i, l);
      EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, vector_tol) << "vectors " << k << ", " << l;
    }
  }
  // Distinct eigenvalues: the vectors equal LAPACK's up to sign.
  for (i8b k = 1; k <= n; ++k) {
    // A vector is fixed up to sign only if its eigenvalue stands clear of both neighbours. Among
    // 3, 3, 3, 1, 1, -2 only the last qualifies. The tests on k come first so that the ends do not
    // read outside the list.
    const bool distinct =
        (k == 1 || ref.values[static_cast<std::size_t>(k - 2)] - ref.values[static_cast<std::size_t>(k - 1)] > 1e-3 * scale) &&
        (k == n || ref.values[static_cast<std::size_t>(k - 1)] - ref.values[static_cast<std::size_t>(k)] > 1e-3 * scale);
    if (!distinct)
      continue;
    double dot = 0.0;
    for (i8b i = 1; i <= n; ++i)
      dot += at(got.A, n, i, k) * at(ref.vectors, n, i, k);
    // The dot product of two unit vectors is 1 or -1 when they agree up to sign.
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-8) << "vector " << k;
  }
}

TEST(EigenDecomposition, RandomSymmetricMatricesAgreeWithLapack) {
  std::mt19937 rng(11);
  for (i8b n : {2, 3, 5, 8, 13, 21, 40}) {
    SCOPED_TRACE(n);
    expect_decomposition(test::random_matrix(rng, n, true), n, 1e-8);
  }
}

// Diagonal, block-diagonal (a column zero below the diagonal at the first step and later) and repeated
// eigenvalues: decomposed in full, the vectors of equal eigenvalues orthonormal.
TEST(EigenDecomposition, ReducedColumnsAndRepeatedEigenvalues) {
  std::mt19937 rng(5);
  const i8b n = 6;
  dense diagonal(static_cast<std::size_t>(n * n), 0.0);
  // Gives -1.5, -0.5, up to 3.5: mixed signs in ascending order, so the routine has to reorder
  // values and vectors even though nothing needs reducing.
  for (i8b i = 1; i <= n; ++i)
    at(diagonal, n, i, i) = static_cast<double>(i) - 2.5;
  dense blocks = diagonal;
  const dense r = test::random_matrix(rng, 3, true);
  for (i8b i = 1; i <= 3; ++i)
    for (i8b j = 1; j <= 3; ++j)
      at(blocks, n, 3 + i, 3 + j) = at(r, 3, i, j);
  // Couples rows 2 and 3, which leaves row 1 on its own and rows 4 to 6 as the random block.
  at(blocks, n, 2, 3) = at(blocks, n, 3, 2) = 0.7;
  dense identity(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    at(identity, n, i, i) = 2.0;
  // Q diag(3, 3, 3, 1, 1, -2) Q' for a random orthogonal Q (from a QR of random columns, Gram–Schmidt).
  dense q = test::random_matrix(rng, n, false);
  // Columns are finished from left to right. Subtracting dot times column l without dividing
  // relies on column l having unit length already.
  for (i8b k = 1; k <= n; ++k) {
    for (i8b l = 1; l < k; ++l) {
      double dot = 0.0;
      for (i8b i = 1; i <= n; ++i)
        dot += at(q, n, i, k) * at(q, n, i, l);
      for (i8b i = 1; i <= n; ++i)
        at(q, n, i, k) -= dot * at(q, n, i, l);
    }
    double norm = 0.0;
    for (i8b i = 1; i <= n; ++i)
      norm += at(q, n, i, k) * at(q, n, i, k);
    for (i8b i = 1; i <= n; ++i)
      at(q, n, i, k) /= std::sqrt(norm);
  }
  const double lam[] = {3, 3, 3, 1, 1, -2};
  dense repeated(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      for (i8b k = 1; k <= n; ++k)
        at(repeated, n, i, j) += at(q, n, i, k) * lam[k - 1] * at(q, n, j, k);
  // Holds a reference, so the matrices must outlive the list; they are locals of the enclosing
  // test.
  struct named {
    const char *what;
    const dense &a;
  };
  for (const named &c : {named{"diagonal", diagonal}, named{"block diagonal", blocks}, named{"2 I", identity},
                         named{"repeated", repeated}}) {
    SCOPED_TRACE(c.what);
    expect_decomposition(c.a, n, 1e-8);
  }
}

TEST(EigenDecomposition, OrderOneAndValuesOnly) {
  {
    // Order one is kept out of expect_decomposition, which would want the loading 1 * sqrt(4) = 2
    // where the routine returns -4.
    ours o = with_k7vvev(dense{-4.0}, 1);
    EXPECT_EQ(o.values[0], -4.0);
    EXPECT_EQ(o.loadings[0], -4.0); // the value itself, not its root
    EXPECT_EQ(o.A[0], 1.0);
  }
  error_handler eh;
  dense a{2.0, 1.0, 1.0, 2.0}, load(4, -7.0);
  std::vector<double> values(2);
  i8b status = -5;
  // With zero vectors wanted the values are still computed, 2 + 1 = 3 and 2 - 1 = 1, and the
  // loadings must keep their -7.
  k7vvev(eh, 2, 2, 0, fspan1<wp>(a.data(), 1, 4), fspan1<wp>(values.data(), 1, 2), fspan1<wp>(load.data(), 1, 4),
         status);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(values[0], 3.0, 1e-12);
  EXPECT_NEAR(values[1], 1.0, 1e-12);
  EXPECT_EQ(load, dense(4, -7.0));
}

// The repair of unstructured matrices: variances kept, correlations shrunk by one factor so that the
// smallest correlation eigenvalue becomes 0.01 (with 0.99), and nothing done to sound matrices.
TEST(UnstructuredRepair, CorrelationsShrinkToTheSmallestEigenvalueBound) {
  // status is 1 for a repaired matrix, 0 for one left as it was and -1 for one that is refused.
  struct repair_case {
    const char *what;
    i8b n;
    std::vector<double> V; // packed
    i8b status;
  };
  const repair_case cases[] = {
      {"correlation 1", 2, {4.0, 6.0, 9.0}, 1},
      {"uncorrelated first trait, the others perfectly correlated", 3, {1.0, 0.0, 4.0, 0.0, 2.0, 1.0}, 1},
      {"positive definite", 3, {2.0, 0.5, 1.0, 0.3, 0.2, 1.5}, 0},
      {"variance below 1e-8", 2, {1e-9, 0.0, 1.0}, -1},
      {"order one", 1, {1e-8}, 0},
  };
  for (const repair_case &c : cases) {
    SCOPED_TRACE(c.what);
    error_handler eh;
    std::vector<double> V = c.V, work(1);
    // repairs starts at 5 to show that the call adds to a running count instead of setting it.
    i8b status = 0, repairs = 5;
    k7vvus(eh, fspan1<wp>(V.data(), 1, static_cast<i8b>(V.size())), fspan1<wp>(work.data(), 1, 1), c.n, status, 0,
           0.99, repairs);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(status, c.status);
    // A refusal does not count as a repair, so -1 leaves the count at 5.
    EXPECT_EQ(repairs, 5 + std::max<i8b>(c.status, 0));
    if (c.status != 1) {
      EXPECT_EQ(V, c.V);
      continue;
    }
    // Variances stay; the repaired correlation matrix is (1 - s) I + s R for one s, smallest eigenvalue 0.01.
    dense corr(static_cast<std::size_t>(c.n * c.n)), before = corr;
    // Negative means not yet known: the first non-zero correlation sets the factor and the others
    // must match it. For {4, 6, 9} the correlation is 6 / (2 * 3) = 1 with eigenvalues 2 and 0; 1
    // - s = 0.01 gives s = 0.99, and the covariance becomes 5.94.
    double s = -1.0;
    for (i8b i = 1; i <= c.n; ++i) {
      EXPECT_NEAR(V[static_cast<std::size_t>(packed_index(i, i) - 1)], c.V[static_cast<std::size_t>(packed_index(i, i) - 1)],
                  1e-12 * c.V[static_cast<std::size_t>(packed_index(i, i) - 1)]);
      for (i8b j = 1; j <= c.n; ++j) {
        // Turns a covariance into a correlation using the variances of the same matrix, so V and
        // c.V are each scaled by their own.
        const auto el = [&](const std::vector<double> &p) {
          return p[static_cast<std::size_t>(packed_index_sym(i, j) - 1)] /
                 std::sqrt(p[static_cast<std::size_t>(packed_index(i, i) - 1)] * p[static_cast<std::size_t>(packed_index(j, j) - 1)]);
        };
        at(corr, c.n, i, j) = el(V);
        at(before, c.n, i, j) = el(c.V);
        // Zero correlations are left out because they have no ratio, as for the first trait of the
        // second case.
        if (i != j && at(before, c.n, i, j) != 0.0) {
          const double ratio = at(corr, c.n, i, j) / at(before, c.n, i, j);
          if (s < 0.0)
            s = ratio;
          EXPECT_NEAR(ratio, s, 1e-9);
        }
      }
    }
    const eigen e = with_lapack(corr, c.n);
    // The values are in descending order, so the last is the smallest.
    EXPECT_NEAR(e.values.back(), 0.01, 1e-8);
  }
}

} // namespace
} // namespace k7vvev_test
} // namespace ondrel
