// A trial for the predictions of structured models: A (3 levels) × B (4) in 10 blocks, one or two
// records a cell and block, x on a grid of quarters in [1, 7] (both ends taken), z in 1..5 and w in 1..2
// (the covariates of fac()), and about one response in twelve missing. The blocks' effects follow an
// AR(1) process along the blocks, the A:blk effects have a variance for each A level, the curve in x
// differs between the A levels. With `two_traits` a second response y2 follows, correlated with y
// within records and blocks, missing on records of its own.
#pragma once

#include "fit_host.hpp"
#include "prediction_terms_dense.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {

struct structured_trial {
  static constexpr int na = 3, nb = 4, nblk = 10, nz = 5, nw = 2;
  oracle::job_data d; // y (, y2), A, B, blk, x, z, w
  // Per record (all of them): the factor levels from 0, the covariates, the responses (NaN missing).
  std::vector<int> a, b, k;
  std::vector<double> x, z, w, y, y2;

  // The point of record r.
  terms_dense::point at(std::size_t r) const {
    return {{"A", terms_dense::one_hot(na, a[r])},
            {"B", terms_dense::one_hot(nb, b[r])},
            {"blk", terms_dense::one_hot(nblk, k[r])},
            {"x", {x[r]}},
            {"z", {z[r]}},
            {"w", {w[r]}}};
  }
  // The points and responses of the records whose response `y` holds a value.
  std::vector<terms_dense::point> points(const std::vector<double> &response) const {
    std::vector<terms_dense::point> out;
    for (std::size_t r = 0; r < response.size(); ++r)
      if (!std::isnan(response[r]))
        out.push_back(at(r));
    return out;
  }
  static std::vector<double> present(const std::vector<double> &response) {
    std::vector<double> out;
    for (const double v : response)
      if (!std::isnan(v))
        out.push_back(v);
    return out;
  }
  // The mean of a covariate over the records with a response of y.
  double mean(const std::vector<double> &covariate) const {
    double s = 0.0;
    int n = 0;
    for (std::size_t r = 0; r < y.size(); ++r)
      if (!std::isnan(y[r]))
        s += covariate[r], ++n;
    return s / n;
  }
};

inline structured_trial make_structured_trial(bool two_traits) {
  using T = structured_trial;
  oracle::seeded rng(80513);
  double u[T::nblk], u2[T::nblk], v[T::na][T::nblk];
  const double rho = 0.6, spread[T::na] = {0.6, 1.0, 1.5}, curve[T::na] = {-0.5, 0.0, 0.5};
  for (int k = 0; k < T::nblk; ++k) {
    u[k] = 1.5 * (k == 0 ? rng.normal() : rho * u[k - 1] / 1.5 + std::sqrt(1 - rho * rho) * rng.normal());
    u2[k] = 0.6 * u[k] + 0.5 * rng.normal();
    for (int a = 0; a < T::na; ++a)
      v[a][k] = spread[a] * rng.normal();
  }
  T t;
  for (int k = 0; k < T::nblk; ++k)
    for (int a = 0; a < T::na; ++a)
      for (int b = 0; b < T::nb; ++b)
        for (int c = rng.integer(1, 2); c > 0; --c) {
          const std::size_t r = t.a.size();
          const double x = r == 0 ? 1.0 : r == 1 ? 7.0 : 1.0 + 0.25 * rng.integer(0, 24);
          const double z = rng.integer(1, T::nz), w = rng.integer(1, T::nw);
          const double e = rng.normal();
          double y = 10.0 + 0.8 * a - 0.5 * b + 0.3 * x + curve[a] * std::sin(x) + 0.3 * z + 0.4 * (w - 1) +
                     u[k] + v[a][k] + 0.5 * e;
          double y2 = 4.0 + 0.5 * a + 0.3 * b + u2[k] + 0.4 * e + 0.6 * rng.normal();
          // The records at the ends of x keep their response, so that the covariate's range is [1, 7].
          if (rng.integer(1, 12) == 1 && r >= 2)
            y = std::nan("");
          if (rng.integer(1, 10) == 1 && !std::isnan(y))
            y2 = std::nan("");
          t.a.push_back(a), t.b.push_back(b), t.k.push_back(k);
          t.x.push_back(x), t.z.push_back(z), t.w.push_back(w), t.y.push_back(y), t.y2.push_back(y2);
        }
  oracle::job_data &d = t.d;
  d.nrow = static_cast<int>(t.a.size());
  std::vector<std::vector<double>> columns{t.y};
  std::vector<std::string> described{R"({"name": "y"})"};
  d.names = {"y"};
  if (two_traits) {
    columns.push_back(t.y2);
    described.push_back(R"({"name": "y2"})");
    d.names.push_back("y2");
  }
  const auto level_column = [](const std::vector<int> &v) {
    std::vector<double> c;
    for (const int l : v)
      c.push_back(l + 1.0);
    return c;
  };
  columns.insert(columns.end(), {level_column(t.a), level_column(t.b), level_column(t.k), t.x, t.z, t.w});
  described.insert(described.end(), {oracle::detail::factor("A", T::na), oracle::detail::factor("B", T::nb),
                                     oracle::detail::factor("blk", T::nblk), R"({"name": "x"})",
                                     R"({"name": "z"})", R"({"name": "w"})"});
  d.names.insert(d.names.end(), {"A", "B", "blk", "x", "z", "w"});
  for (const std::vector<double> &c : columns)
    d.data.insert(d.data.end(), c.begin(), c.end());
  d.dataset = oracle::detail::describe("trial", d.nrow, described);
  if (!two_traits)
    t.y2.clear();
  return t;
}

inline const structured_trial &one_trait_trial() {
  static const structured_trial t = make_structured_trial(false);
  return t;
}
inline const structured_trial &two_trait_trial() {
  static const structured_trial t = make_structured_trial(true);
  return t;
}

} // namespace ondrel::fit_testing
