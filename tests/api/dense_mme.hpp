// The dense mixed-model equations of a one-random-term problem at a variance ratio γ, R = I:
// C = [X'X X'Z; Z'X Z'Z + G⁻¹/γ] and their right-hand sides [X'y; Z'y].
#pragma once

#include "dense_reml_oracle.hpp"

#include <vector>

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

} // namespace ondrel::fit_testing
