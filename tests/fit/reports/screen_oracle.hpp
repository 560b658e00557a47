// What the regression screen is checked against: the order of its models (binary-reflected Gray codes
// kept by size, written here) and the residual sum of squares of y on a model's columns by least
// squares (LAPACK dgels), with a fixed-effects design given term by term.
#pragma once

#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

extern "C" void dgels_(const char *trans, const ondrel::blas_int *m, const ondrel::blas_int *n,
                       const ondrel::blas_int *nrhs, double *a, const ondrel::blas_int *lda, double *b,
                       const ondrel::blas_int *ldb, double *work, const ondrel::blas_int *lwork,
                       ondrel::blas_int *info, std::size_t trans_len);

namespace ondrel::screen_oracle {

using model = std::set<std::int64_t>; // screen terms, from 1

inline model as_model(std::uint64_t code) {
  model m;
  for (std::int64_t t = 1; code != 0; ++t, code >>= 1)
    if (code & 1)
      m.insert(t);
  return m;
}

// The sets of n terms whose size lies in nmin..nmax, in the order of the Gray codes k ^ (k >> 1),
// k = 1..2^n - 1, term 1 the lowest bit.
inline std::vector<model> gray_order(std::int64_t n, std::int64_t nmin, std::int64_t nmax) {
  std::vector<model> out;
  for (std::uint64_t k = 1; k < (std::uint64_t{1} << n); ++k) {
    const std::uint64_t c = k ^ (k >> 1);
    const int size = std::popcount(c);
    if (size >= nmin && size <= nmax)
      out.push_back(as_model(c));
  }
  return out;
}

inline std::string text(const std::vector<model> &ms) {
  std::string s;
  for (const model &m : ms) {
    s += "{";
    for (std::int64_t t : m)
      s += std::to_string(t) + (t == *m.rbegin() ? "" : ",");
    s += "} ";
  }
  return s;
}

using column = std::vector<double>;

// The residual sum of squares of y on the columns (none: y'y), by dgels.
inline double residual_ss(const column &y, const std::vector<const column *> &columns) {
  const blas_int m = static_cast<blas_int>(y.size()), n = static_cast<blas_int>(columns.size()), one = 1;
  double yy = 0.0;
  for (double v : y)
    yy += v * v;
  if (n == 0)
    return yy;
  std::vector<double> a;
  for (const column *c : columns)
    a.insert(a.end(), c->begin(), c->end());
  column b = y;
  blas_int lwork = -1, info = 0;
  double query = 0.0;
  dgels_("N", &m, &n, &one, a.data(), &m, b.data(), &m, &query, &lwork, &info, 1);
  lwork = static_cast<blas_int>(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgels_("N", &m, &n, &one, a.data(), &m, b.data(), &m, work.data(), &lwork, &info, 1);
  EXPECT_EQ(info, 0) << "oracle: rank-deficient columns";
  double rss = 0.0;
  for (blas_int i = n; i < m; ++i)
    rss += b[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i)];
  return rss;
}

// A fixed-effects design term by term: each term's equations as columns over the records, those the
// fit keeps (not aliased) marked.
struct design_term {
  std::int64_t id = 0;       // term number
  bool interaction = false;
  std::vector<column> columns{};
  std::vector<bool> kept{};
  std::int64_t df() const {
    std::int64_t d = 0;
    for (bool k : kept)
      d += k ? 1 : 0;
    return d;
  }
};

// The residual sum of squares of the model made of the kept columns of terms (1-based) in `m`.
inline double model_rss(const column &y, const std::vector<design_term> &terms, const model &m) {
  std::vector<const column *> cols;
  for (std::int64_t t : m) {
    const design_term &d = terms[static_cast<std::size_t>(t - 1)];
    for (std::size_t q = 0; q < d.columns.size(); ++q)
      if (d.kept[q])
        cols.push_back(&d.columns[q]);
  }
  return residual_ss(y, cols);
}

} // namespace ondrel::screen_oracle
