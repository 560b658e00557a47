// A small generalised least-squares fit refitted densely: the oracle of the Wald tests. The model has
// fixed terms of the given sizes in dense-block order, a design X, a diagonal weight matrix W and a
// response y; C = X'WX, and the packed augmented matrix holds [s, b'; b, C^-1].
#pragma once

#include "engine/structures/packed_triangle.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ondrel::test_support {

// Dense column-major square matrix.
struct dense {
  i8b n = 0;
  std::vector<wp> a;
  explicit dense(i8b order) : n(order), a(static_cast<std::size_t>(order * order), 0.0) {}
  wp &operator()(i8b i, i8b j) { return a[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; }
  wp operator()(i8b i, i8b j) const { return a[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; }
};

// Solves A x = b for several right-hand sides (columns of b), by LAPACK.
inline std::vector<wp> solve(dense A, std::vector<wp> b, i8b nrhs = 1) {
  blas_int n = static_cast<blas_int>(A.n), nr = static_cast<blas_int>(nrhs), info = 0;
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  dgesv_(&n, &nr, A.a.data(), &n, ipiv.data(), b.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return b;
}

inline dense inverse(const dense &A) {
  std::vector<wp> id(static_cast<std::size_t>(A.n * A.n), 0.0);
  for (i8b i = 0; i < A.n; ++i)
    id[static_cast<std::size_t>(i * A.n + i)] = 1.0;
  dense r(A.n);
  r.a = solve(A, id, A.n);
  return r;
}

inline dense multiply(const dense &A, const dense &B) {
  dense C(A.n);
  const blas_int n = static_cast<blas_int>(A.n);
  const wp one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &n, &n, &one, A.a.data(), &n, B.a.data(), &n, &zero, C.a.data(), &n, blas_char_len,
         blas_char_len);
  return C;
}

// Quadratic form v' M^-1 v.
inline wp quad_inverse(const dense &M, const std::vector<wp> &v) {
  std::vector<wp> x = solve(M, v);
  wp t = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i)
    t += v[i] * x[i];
  return t;
}

struct gls_fixture {
  std::vector<i8b> sizes; // equations per term, dense-block order
  i8b p = 0;              // equations
  i8b nobs = 0;
  std::vector<wp> X;    // nobs x p
  std::vector<wp> w, y; // weights and response
  wp s = 1.7;           // scale

  gls_fixture(std::vector<i8b> term_sizes, i8b observations, unsigned seed) : sizes(std::move(term_sizes)) {
    for (i8b q : sizes)
      p += q;
    nobs = observations;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<wp> u(-1.0, 1.0);
    X.resize(static_cast<std::size_t>(nobs * p));
    for (auto &x : X)
      x = u(gen);
    for (i8b r = 0; r < nobs; ++r) {
      w.push_back(0.5 + 0.5 * (u(gen) + 1.0));
      y.push_back(2.0 * u(gen) + X[static_cast<std::size_t>(r)]);
    }
  }
  wp x(i8b r, i8b c) const { return X[static_cast<std::size_t>((r - 1) + (c - 1) * nobs)]; }

  // Coefficients and right-hand sides of the model with equations cols (1-based).
  void normal_equations(const std::vector<i8b> &cols, dense &C, std::vector<wp> &rhs) const {
    const i8b m = static_cast<i8b>(cols.size());
    C = dense(m);
    rhs.assign(static_cast<std::size_t>(m), 0.0);
    for (i8b r = 1; r <= nobs; ++r) {
      const wp wr = w[static_cast<std::size_t>(r - 1)];
      for (i8b a = 1; a <= m; ++a) {
        rhs[static_cast<std::size_t>(a - 1)] +=
            x(r, cols[static_cast<std::size_t>(a - 1)]) * wr * y[static_cast<std::size_t>(r - 1)];
        for (i8b b = 1; b <= m; ++b)
          C(a, b) +=
              x(r, cols[static_cast<std::size_t>(a - 1)]) * wr * x(r, cols[static_cast<std::size_t>(b - 1)]);
      }
    }
  }

  // Equations of terms from..last.
  std::vector<i8b> columns_from_term(i8b from) const {
    std::vector<i8b> cols;
    i8b g = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      for (i8b e = 1; e <= sizes[k]; ++e)
        if (static_cast<i8b>(k) + 1 >= from)
          cols.push_back(g + e);
      g += sizes[k];
    }
    return cols;
  }

  // The dense fit without terms 1..from-1: estimates and inverse coefficients.
  void refit(i8b from, std::vector<wp> &b, dense &Cinv) const {
    dense C(0);
    std::vector<wp> rhs;
    normal_equations(columns_from_term(from), C, rhs);
    Cinv = inverse(C);
    b = solve(C, rhs);
  }

  // Packed [s, b'; b, C^-1] of the full model, order p + 1.
  farray1<wp> augmented() const {
    std::vector<wp> b;
    dense Ci(0);
    refit(1, b, Ci);
    farray1<wp> A(1, packed_length(p + 1));
    A(1) = s;
    for (i8b i = 2; i <= p + 1; ++i) {
      A(packed_index(i, 1)) = b[static_cast<std::size_t>(i - 2)];
      for (i8b j = 2; j <= i; ++j)
        A(packed_index(i, j)) = Ci(i - 1, j - 1);
    }
    return A;
  }

  // Sequential Wald F of term k: the term tested in the model of terms k..last.
  wp sequential_f(i8b k) const {
    std::vector<wp> b;
    dense Ci(0);
    refit(k, b, Ci);
    const i8b q = sizes[static_cast<std::size_t>(k - 1)];
    dense M(q);
    std::vector<wp> v(static_cast<std::size_t>(q));
    for (i8b a = 1; a <= q; ++a) {
      v[static_cast<std::size_t>(a - 1)] = b[static_cast<std::size_t>(a - 1)];
      for (i8b c = 1; c <= q; ++c)
        M(a, c) = Ci(a, c);
    }
    return quad_inverse(M, v) / s / static_cast<wp>(q);
  }
};

} // namespace ondrel::test_support
