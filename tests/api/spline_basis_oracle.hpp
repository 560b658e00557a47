// The natural cubic spline basis of a smoothing spline at its knots and between them, written out for
// the tests that check spline terms against dense computations.
#pragma once

#include "dense_reml_oracle.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

extern "C" void dgesv_(const int *n, const int *nrhs, double *a, const int *lda, int *ipiv, double *b,
                       const int *ldb, int *info);

namespace ondrel::fit_testing {

// The natural cubic spline basis at knots t: at the knots D = Q (Q'Q)^-1 Lr with Lr the Cholesky factor of
// R, so that D D' = Q (Q'Q)^-1 R (Q'Q)^-1 Q'; the second derivatives G solve R G = Q' D (zero at the ends).
struct spline_basis_at_knots {
  std::vector<double> t;
  oracle::matrix D, G;

  explicit spline_basis_at_knots(std::vector<double> knots) : t(std::move(knots)) {
    const int nk = static_cast<int>(t.size()), nc = nk - 2;
    oracle::matrix Q(nk, nc), R(nc, nc);
    for (int j = 0; j < nc; ++j) {
      const double a = t[static_cast<std::size_t>(j + 1)] - t[static_cast<std::size_t>(j)];
      const double b = t[static_cast<std::size_t>(j + 2)] - t[static_cast<std::size_t>(j + 1)];
      Q(j, j) = 1.0 / a;
      Q(j + 1, j) = -1.0 / a - 1.0 / b;
      Q(j + 2, j) = 1.0 / b;
      R(j, j) = (a + b) / 3.0;
      if (j + 1 < nc)
        R(j, j + 1) = R(j + 1, j) = b / 6.0;
    }
    oracle::matrix L = R;
    int info = 0;
    dpotrf_("L", &nc, L.a.data(), &nc, &info, 1);
    EXPECT_EQ(info, 0);
    for (int j = 0; j < nc; ++j)
      for (int i = 0; i < j; ++i)
        L(i, j) = 0.0;
    oracle::matrix QtQ = oracle::multiply(Q, Q, true);
    std::vector<int> ipiv(static_cast<std::size_t>(nc));
    dgesv_(&nc, &nc, QtQ.a.data(), &nc, ipiv.data(), L.a.data(), &nc, &info);
    EXPECT_EQ(info, 0);
    D = oracle::multiply(Q, L);
    oracle::matrix gamma = oracle::multiply(Q, D, true), r = R;
    dgesv_(&nc, &nc, r.a.data(), &nc, ipiv.data(), gamma.a.data(), &nc, &info);
    EXPECT_EQ(info, 0);
    G = oracle::matrix(nk, nc);
    for (int i = 0; i < nc; ++i)
      for (int c = 0; c < nc; ++c)
        G(i + 1, c) = gamma(i, c);
  }

  // Column c of the spline at s: cubic between knots, linear beyond the first and the last.
  double at(int c, double s) const {
    const int nk = static_cast<int>(t.size());
    const auto T = [&](int j) { return t[static_cast<std::size_t>(j)]; };
    if (s <= T(0)) {
      const double h = T(1) - T(0);
      return D(0, c) + (s - T(0)) * ((D(1, c) - D(0, c)) / h - h * G(1, c) / 6.0);
    }
    if (s >= T(nk - 1)) {
      const double h = T(nk - 1) - T(nk - 2);
      return D(nk - 1, c) + (s - T(nk - 1)) * ((D(nk - 1, c) - D(nk - 2, c)) / h + h * G(nk - 2, c) / 6.0);
    }
    int j = 1;
    while (T(j) < s)
      ++j;
    const double a = T(j - 1), b = T(j), h = b - a;
    return ((s - a) * D(j, c) + (b - s) * D(j - 1, c)) / h -
           (s - a) * (b - s) / 6.0 * ((1.0 + (s - a) / h) * G(j, c) + (1.0 + (b - s) / h) * G(j - 1, c));
  }
};

} // namespace ondrel::fit_testing
