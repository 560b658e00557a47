// Mixed-model equations for the assembly tests: a dense block and linked-list sparse rows set up as the
// iteration leaves them before the residual part, read back as one dense symmetric matrix (with the row
// invariants checked on the way), the one-way fixture, and dense oracles (Kronecker products, W'R⁻¹W).
#pragma once

#include "../structures/dense_oracle.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel::test {

inline dense kron(const dense &a, i8b na, const dense &b, i8b nb) {
  const i8b n = na * nb;
  dense c(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= na; ++i)
    for (i8b j = 1; j <= na; ++j)
      for (i8b k = 1; k <= nb; ++k)
        for (i8b l = 1; l <= nb; ++l)
          at(c, n, (i - 1) * nb + k, (j - 1) * nb + l) = at(a, na, i, j) * at(b, nb, k, l);
  return c;
}
inline dense identity(i8b n, double x = 1.0) {
  dense a(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    at(a, n, i, i) = x;
  return a;
}
inline dense scaled(dense a, double x) {
  for (double &v : a)
    v *= x;
  return a;
}

// W'R⁻¹W for W (nrec x ncol, column-major) and R⁻¹ (nrec x nrec), through BLAS.
inline dense weighted_crossproduct(const dense &W, i8b nrec, i8b ncol, const dense &Rinv) {
  const blas_int m = static_cast<blas_int>(nrec), n = static_cast<blas_int>(ncol);
  const double one = 1.0, zero = 0.0;
  dense RW(static_cast<std::size_t>(nrec * ncol)), C(static_cast<std::size_t>(ncol * ncol));
  dgemm_("N", "N", &m, &n, &m, &one, Rinv.data(), &m, W.data(), &m, &zero, RW.data(), &m, 1, 1);
  dgemm_("T", "N", &n, &n, &m, &one, W.data(), &m, RW.data(), &m, &zero, C.data(), &n, 1, 1);
  return C;
}

// A store entry of the given storage code and order holding `values`; its position.
inline i8b add_entry(error_handler &eh, ainv_mtxs &s, const std::vector<double> &values, i8b code, i8b nrow) {
  const i8b id = s.amtxs_get_free_pos(eh);
  ainv_mtx &e = s.m(id);
  e.storage_type = code;
  e.nrow = nrow;
  e.AINV.allocate(1, static_cast<i8b>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k)
    e.AINV(static_cast<i8b>(k) + 1) = values[k];
  return id;
}

// The equations: neq equations, the first ndense in the packed block, the others sparse rows whose
// heads (column 1, link -1) come first in the container, with `spare` free cells so that growth is used.
struct equations {
  i8b neq, ndense;
  std::vector<double> dense_block;
  sparse_mtx_llist sparse;

  equations(i8b neq_, i8b ndense_, i8b spare = 3) : neq(neq_), ndense(ndense_) {
    dense_block.assign(static_cast<std::size_t>(packed_length(ndense)), 0.0);
    const i8b heads = neq - ndense, cap = heads + spare;
    sparse.sm_type = sm_linked_list;
    sparse.IX.allocate(1, 2, 1, cap);
    sparse.X.allocate(1, cap);
    sparse.SIZE = cap;
    sparse.LX = heads;
    for (i8b r = 1; r <= heads; ++r) {
      sparse.IX(1, r) = 1;
      sparse.IX(2, r) = -1;
    }
  }
  bool absent(i8b e) const {
    return e > ndense && sparse.IX(1, e - ndense) == -1 && sparse.IX(2, e - ndense) == -2;
  }
  bool started(i8b e) const { return e <= ndense || sparse.IX(2, e - ndense) >= 0; }

  // The assembled matrix, symmetric; every started sparse row must run ascending and end at its diagonal.
  dense full() const {
    dense a(static_cast<std::size_t>(neq * neq), 0.0);
    for (i8b i = 1; i <= ndense; ++i)
      for (i8b j = 1; j <= i; ++j)
        at(a, neq, i, j) = at(a, neq, j, i) = dense_block[static_cast<std::size_t>(packed_index(i, j) - 1)];
    for (i8b e = ndense + 1; e <= neq; ++e) {
      const i8b r = e - ndense;
      if (absent(e))
        continue;
      at(a, neq, e, 1) = at(a, neq, 1, e) = sparse.X(r);
      if (sparse.IX(2, r) < 0)
        continue;
      i8b previous = 1, last = 1;
      for (i8b p = sparse.IX(2, r); p != 0; p = sparse.IX(2, p)) {
        const i8b c = sparse.IX(1, p);
        EXPECT_GT(c, previous) << "row " << e << " not ascending";
        EXPECT_LE(c, e) << "row " << e << " beyond its diagonal";
        if (c <= previous || c > e || p > sparse.LX)
          break;
        at(a, neq, e, c) += sparse.X(p);
        if (c != e)
          at(a, neq, c, e) += sparse.X(p);
        previous = last = c;
      }
      EXPECT_EQ(last, e) << "sparse row " << e << " does not end with its diagonal";
    }
    return a;
  }
};

// Expects a (n x n) to equal b to within tol, element by element.
inline void expect_matrix_near(const dense &a, const dense &b, i8b n, double tol, const char *what = "") {
  ASSERT_EQ(a.size(), b.size());
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      EXPECT_NEAR(at(a, n, i, j), at(b, n, i, j), tol) << what << " (" << i << ", " << j << ")";
}

// The block of rows and columns first + 1 .. first + n.
inline dense block(const dense &a, i8b n_all, i8b first, i8b n) {
  std::vector<std::int64_t> keep;
  for (i8b k = 1; k <= n; ++k)
    keep.push_back(first + k);
  return submatrix(a, n_all, keep);
}

// The one-way fixture: 12 records, the response, an intercept and factor A (3 levels) in the dense
// block, factor B (4 levels) random and sparse. Equations: 1 y, 2 μ, 3-5 A, 6-9 B.
struct one_way {
  static constexpr i8b nrec = 12, neq = 9, ndense = 5;
  std::vector<double> y{3.1, 4.2, 5.0, 3.7, 6.3, 5.8, 7.1, 4.4, 6.9, 8.0, 5.5, 4.9};
  std::vector<i8b> A{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  std::vector<i8b> B{1, 2, 2, 3, 3, 3, 3, 1, 4, 4, 2, 3};
  // The compressed design store: header, μ, A, B per record, then a terminating entry.
  std::vector<double> xv;
  std::vector<i8b> xc, starts;

  one_way() {
    for (i8b k = 0; k < nrec; ++k) {
      const auto u = static_cast<std::size_t>(k);
      starts.push_back(static_cast<i8b>(xv.size()));
      xv.insert(xv.end(), {y[u], 1.0, 1.0, 1.0});
      xc.insert(xc.end(), {1, 2, 2 + A[u], 5 + B[u]});
    }
    xv.push_back(0.0);
    xc.push_back(0);
  }
  // W = [y X Z], nrec x neq.
  dense W() const {
    dense w(static_cast<std::size_t>(nrec * neq), 0.0);
    for (std::size_t k = 0; k < starts.size(); ++k)
      for (std::size_t j = static_cast<std::size_t>(starts[k]); j < static_cast<std::size_t>(starts[k]) + 4;
           ++j)
        at(w, nrec, static_cast<i8b>(k) + 1, xc[j]) = xv[j];
    return w;
  }
};

} // namespace ondrel::test
