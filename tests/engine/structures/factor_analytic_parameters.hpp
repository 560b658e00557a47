// Random parameters of factor-analytic structures, in the layouts the structure procedures read.
#pragma once

#include "foundation/kinds.hpp"

#include <random>
#include <vector>

namespace ondrel::test {

// Classes 10 and 13: n k loadings factor by factor, then n variances (loadings halved for the
// correlation form, class 10).
inline std::vector<wp> random_fa(std::mt19937 &rng, i8b n, i8b k, bool correlation) {
  std::uniform_real_distribution<double> loading(-0.5, 0.5), variance(0.5, 2.0);
  std::vector<wp> g;
  for (i8b p = 1; p <= n * k; ++p)
    g.push_back(correlation ? loading(rng) : 2.0 * loading(rng));
  for (i8b i = 1; i <= n; ++i)
    g.push_back(variance(rng));
  return g;
}

// Class 15: t specific variances, then k loading vectors of t values.
inline std::vector<wp> random_xfa(std::mt19937 &rng, i8b t, i8b k) {
  std::uniform_real_distribution<double> loading(-1.0, 1.0), variance(0.3, 1.5);
  std::vector<wp> g;
  for (i8b i = 1; i <= t; ++i)
    g.push_back(variance(rng));
  for (i8b p = 1; p <= k * t; ++p)
    g.push_back(loading(rng));
  return g;
}

} // namespace ondrel::test
