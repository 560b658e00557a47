// The dense mixed-model solution the fits' random effects are checked against.
#pragma once

#include "dense_reml_oracle.hpp"

#include <vector>

namespace ondrel::oracle {

// P y = V⁻¹(y − Xb) at the generalised least-squares b: the random effects are G Z′ P y.
inline matrix projected_y(const matrix &V, const matrix &X, const std::vector<double> &y) {
  const matrix xb = multiply(X, reml_at(V, X, y).b);
  matrix r(V.rows, 1);
  for (int i = 0; i < V.rows; ++i)
    r(i, 0) = y[static_cast<std::size_t>(i)] - xb(i, 0);
  return cholesky(V).solve(r);
}

} // namespace ondrel::oracle
