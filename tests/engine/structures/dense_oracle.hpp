// Dense n x n matrices (column-major std::vector) for checking the packed kernels: conversions to and
// from packed triangles, random fixtures, and LAPACK/BLAS results to compare with.
#pragma once

#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ondrel::test {

using dense = std::vector<double>;

inline double &at(dense &a, std::int64_t n, std::int64_t i, std::int64_t j) {
  return a[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
}
inline double at(const dense &a, std::int64_t n, std::int64_t i, std::int64_t j) {
  return a[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
}

// The symmetric matrix whose lower triangle is packed row by row in p.
inline dense unpack(const std::vector<double> &p, std::int64_t n) {
  dense a(static_cast<std::size_t>(n * n));
  std::size_t q = 0;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= i; ++j) {
      at(a, n, i, j) = p[q];
      at(a, n, j, i) = p[q];
      ++q;
    }
  return a;
}

// The lower triangle of a packed row by row (a need not be symmetric).
inline std::vector<double> pack_lower(const dense &a, std::int64_t n) {
  std::vector<double> p;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= i; ++j)
      p.push_back(at(a, n, i, j));
  return p;
}

inline dense multiply(const dense &a, const dense &b, std::int64_t n) {
  dense c(static_cast<std::size_t>(n * n));
  const blas_int m = static_cast<blas_int>(n);
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &m, &m, &m, &one, a.data(), &m, b.data(), &m, &zero, c.data(), &m, 1, 1);
  return c;
}

// The inverse by LU with partial pivoting; fails the test when the matrix is singular.
inline dense inverse(dense a, std::int64_t n) {
  const blas_int m = static_cast<blas_int>(n);
  dense b(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t i = 1; i <= n; ++i)
    at(b, n, i, i) = 1.0;
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  blas_int info = 0;
  dgesv_(&m, &m, a.data(), &m, ipiv.data(), b.data(), &m, &info);
  EXPECT_EQ(info, 0) << "oracle: singular matrix";
  return b;
}

// log |det a| from the LU factors.
inline double log_abs_det(dense a, std::int64_t n) {
  const blas_int m = static_cast<blas_int>(n), one = 1;
  std::vector<double> b(static_cast<std::size_t>(n), 0.0);
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  blas_int info = 0;
  dgesv_(&m, &one, a.data(), &m, ipiv.data(), b.data(), &m, &info);
  EXPECT_EQ(info, 0) << "oracle: singular matrix";
  double s = 0.0;
  for (std::int64_t i = 1; i <= n; ++i)
    s += std::log(std::fabs(at(a, n, i, i)));
  return s;
}

// Rows and columns `keep` (1-based) of a.
inline dense submatrix(const dense &a, std::int64_t n, const std::vector<std::int64_t> &keep) {
  const std::int64_t k = static_cast<std::int64_t>(keep.size());
  dense s(static_cast<std::size_t>(k * k));
  for (std::int64_t i = 1; i <= k; ++i)
    for (std::int64_t j = 1; j <= k; ++j)
      at(s, k, i, j) = at(a, n, keep[i - 1], keep[j - 1]);
  return s;
}

inline dense random_matrix(std::mt19937 &rng, std::int64_t n, bool symmetric) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  dense a(static_cast<std::size_t>(n * n));
  for (std::int64_t j = 1; j <= n; ++j)
    for (std::int64_t i = 1; i <= n; ++i)
      at(a, n, i, j) = u(rng);
  if (symmetric)
    for (std::int64_t j = 1; j <= n; ++j)
      for (std::int64_t i = 1; i < j; ++i)
        at(a, n, i, j) = at(a, n, j, i);
  return a;
}

inline double max_abs_diff(const std::vector<double> &a, const std::vector<double> &b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

} // namespace ondrel::test
