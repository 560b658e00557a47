// The inverse of a relationship matrix as the triples a host hands over for vm() or a ".giv" file.
#pragma once

#include "fit_host.hpp"

#include <cmath>
#include <vector>

namespace ondrel::fit_testing {

// The lower triangle of A-inverse by rows, elements that are not zero only (LAPACK leaves rounding
// noise where the inverse is exactly zero).
struct triples {
  std::vector<double> row, col, value;
};
inline triples a_inverse_triples(const oracle::matrix &a) {
  const oracle::matrix inv = oracle::cholesky(a).inverse();
  triples t;
  for (int i = 0; i < inv.rows; ++i)
    for (int j = 0; j <= i; ++j)
      if (i == j || std::abs(inv(i, j)) > 1e-9) {
        t.row.push_back(i + 1.0);
        t.col.push_back(j + 1.0);
        t.value.push_back(inv(i, j));
      }
  return t;
}

} // namespace ondrel::fit_testing
