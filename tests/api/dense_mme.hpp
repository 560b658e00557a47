// The dense mixed-model equations of a problem at a variance ratio γ, R = I:
// C = [X'X X'Z; Z'X Z'Z + G⁻¹/γ] and their right-hand sides [X'y; Z'y]. Several random terms are one Z
// with G block-diagonal (each block its term's ratio to the residual variance) and γ = 1.
#pragma once

#include "dense_reml_oracle.hpp"

#include <vector>

extern "C" void dsyev_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda, double *w,
                       double *work, const int *lwork, int *info, std::size_t jobz_len, std::size_t uplo_len);

namespace ondrel::fit_testing {

struct dense_mme {
  oracle::matrix C, rhs;
};

inline dense_mme dense_equations(const oracle::problem &pb, double gamma) {
  const int n = pb.X.rows, p = pb.X.cols, q = pb.Z.cols;
  oracle::matrix w(n, p + q), y(n, 1);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < p; ++k)
      w(i, k) = pb.X(i, k);
    for (int k = 0; k < q; ++k)
      w(i, p + k) = pb.Z(i, k);
    y(i, 0) = pb.y[static_cast<std::size_t>(i)];
  }
  dense_mme out{oracle::multiply(w, w, true), oracle::multiply(w, y, true)};
  const oracle::matrix ginv = oracle::cholesky(pb.G).inverse();
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i)
      out.C(p + i, p + j) += ginv(i, j) / gamma;
  return out;
}

// The Moore–Penrose inverse of a symmetric matrix from its eigen decomposition, eigenvalues below
// 1e-10 of the largest taken as zero: a generalised inverse of equations whose fixed part is written
// with every level, so that an estimable row x gives x′C⁺r and x′C⁺x as any other inverse does.
inline oracle::matrix pseudo_inverse(const oracle::matrix &c) {
  const int n = c.rows;
  oracle::matrix v = c;
  std::vector<double> w(static_cast<std::size_t>(n));
  int info = 0, lwork = -1;
  double size = 0.0;
  dsyev_("V", "L", &n, v.a.data(), &n, w.data(), &size, &lwork, &info, 1, 1);
  lwork = static_cast<int>(size);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, v.a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  const double tol = 1e-10 * std::abs(w.back());
  oracle::matrix out(n, n);
  for (int k = 0; k < n; ++k) {
    const double lambda = w[static_cast<std::size_t>(k)];
    if (std::abs(lambda) <= tol)
      continue;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        out(i, j) += v(i, k) * v(j, k) / lambda;
  }
  return out;
}

} // namespace ondrel::fit_testing
