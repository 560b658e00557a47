// A small linear mixed model held densely, for checking the score drivers: V = Z G Z' + R with G and
// R functions of the parameters, the REML log-likelihood, the trace and quadratic parts of its
// derivatives, and the mixed-model equations' inverse laid out as the drivers read it.
#pragma once

#include "engine/iteration/score_drivers.hpp"
#include "foundation/blas_lapack.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace ondrel::score_driver_test {

using theta = std::vector<double>;

// Dense rectangular matrix, column-major, 1-based subscripts.
struct mat {
  // Storage is one block of r * c doubles, all zero on construction, whose data pointer goes to
  // BLAS and LAPACK as it is.
  i8b r = 0, c = 0;
  std::vector<double> a;
  mat() = default;
  mat(i8b rows, i8b cols) : r(rows), c(cols), a(static_cast<std::size_t>(rows * cols), 0.0) {}
  // In a 3 x 2 matrix element (2, 2) sits at offset 1 + 1 * 3 = 4. Subscripts must lie in 1..r and
  // 1..c.
  double &operator()(i8b i, i8b j) { return a[static_cast<std::size_t>((i - 1) + (j - 1) * r)]; }
  double operator()(i8b i, i8b j) const { return a[static_cast<std::size_t>((i - 1) + (j - 1) * r)]; }
};

inline mat identity(i8b n, double v = 1.0) {
  mat m(n, n);
  for (i8b i = 1; i <= n; ++i)
    m(i, i) = v;
  return m;
}

// Forms op(x) op(y), transposing a factor when its flag starts with an upper-case T. The inner
// dimension is taken from x alone, so y must conform.
inline mat mul(const mat &x, const mat &y, const char *tx = "N", const char *ty = "N") {
  const bool t1 = *tx == 'T', t2 = *ty == 'T';
  const i8b m = t1 ? x.c : x.r, k = t1 ? x.r : x.c, n = t2 ? y.r : y.c;
  mat z(m, n);
  const blas_int M = static_cast<blas_int>(m), N = static_cast<blas_int>(n), K = static_cast<blas_int>(k);
  // BLAS requires leading dimensions of at least 1, even for a matrix without rows.
  const blas_int lx = static_cast<blas_int>(std::max<i8b>(x.r, 1)),
                 ly = static_cast<blas_int>(std::max<i8b>(y.r, 1));
  const double one = 1.0, zero = 0.0;
  if (m > 0 && n > 0)
    dgemm_(tx, ty, &M, &N, &K, &one, x.a.data(), &lx, y.a.data(), &ly, &zero, z.a.data(), &M, 1, 1);
  return z;
}

// Returns x + f * y; x is taken by value, so the caller's matrix keeps its values. Both must have
// the same shape, and f = -1 gives the difference.
inline mat add(mat x, const mat &y, double f = 1.0) {
  for (std::size_t i = 0; i < x.a.size(); ++i)
    x.a[i] += f * y.a[i];
  return x;
}

inline mat inv(mat x) {
  const blas_int n = static_cast<blas_int>(x.r);
  mat b = identity(x.r);
  std::vector<blas_int> piv(static_cast<std::size_t>(n));
  blas_int info = 0;
  dgesv_(&n, &n, x.a.data(), &n, piv.data(), b.a.data(), &n, &info);
  // A singular matrix gives info > 0, which fails the running test without stopping it.
  EXPECT_EQ(info, 0);
  return b;
}

// With x = L L', log det x is twice the sum of the logs of L's diagonal: diag(4, 9) has L =
// diag(2, 3) and gives 2 log 2 + 2 log 3 = log 36. The matrix must be symmetric positive definite.
inline double logdet(mat x) {
  const blas_int n = static_cast<blas_int>(x.r);
  blas_int info = 0;
  dpotrf_("L", &n, x.a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double s = 0.0;
  for (i8b i = 1; i <= x.r; ++i)
    s += 2.0 * std::log(x(i, i));
  return s;
}

inline double trace_of(const mat &x) {
  double s = 0.0;
  for (i8b i = 1; i <= x.r; ++i)
    s += x(i, i);
  return s;
}

// Each element of x scales a whole copy of y: with an 8 x 8 y, x(2, 1) * y(3, 4) lands in row 11,
// column 4.
inline mat kron(const mat &x, const mat &y) {
  mat z(x.r * y.r, x.c * y.c);
  for (i8b i = 1; i <= x.r; ++i)
    for (i8b j = 1; j <= x.c; ++j)
      for (i8b k = 1; k <= y.r; ++k)
        for (i8b l = 1; l <= y.c; ++l)
          z((i - 1) * y.r + k, (j - 1) * y.c + l) = x(i, j) * y(k, l);
  return z;
}

// y = X b + Z u + e with G(theta) (random block) and R(theta).
struct lmm {
  mat X, Z;
  std::vector<double> y;
  // G must return a matrix of order Z.c and R one of order n().
  std::function<mat(const theta &)> G, R;

  i8b n() const { return X.r; }
  // The extra one is the data row, so the fixed effects are equations 2..1 + X.c and the random
  // levels follow.
  i8b neq() const { return 1 + X.c + Z.c; }
  mat V(const theta &t) const { return add(mul(mul(Z, G(t)), Z, "N", "T"), R(t)); }
  // P = Vi - Vi X (X' Vi X)^-1 X' Vi. X needs full column rank, otherwise the inner inverse fails.
  mat P(const theta &t) const {
    const mat Vi = inv(V(t));
    const mat ViX = mul(Vi, X);
    return add(Vi, mul(mul(ViX, inv(mul(X, ViX, "T"))), ViX, "N", "T"), -1.0);
  }
  // The additive constant is left out; it cancels when two values are differenced.
  double loglik(const theta &t) const {
    const mat v = V(t), Vi = inv(v), Pm = P(t);
    mat yv(n(), 1);
    for (i8b i = 1; i <= n(); ++i)
      yv(i, 1) = y[static_cast<std::size_t>(i - 1)];
    return -0.5 * (logdet(v) + logdet(mul(X, mul(Vi, X), "T")) + mul(yv, mul(Pm, yv), "T")(1, 1));
  }
  // dV/dtheta_k; V is linear in each parameter separately, so the central difference is exact.
  mat dV(const theta &t, std::size_t k) const {
    theta a = t, b = t;
    // The floor of 1 keeps the step non-zero for a parameter at 0; a value of 0.5 is moved by
    // 0.001 each way.
    const double h = 1e-3 * std::max(std::fabs(t[k]), 1.0);
    a[k] += h;
    b[k] -= h;
    mat d = add(V(a), V(b), -1.0);
    for (auto &x : d.a)
      x /= 2 * h;
    return d;
  }
  double trace_score(const theta &t, std::size_t k) const { return -0.5 * trace_of(mul(P(t), dV(t, k))); }
  // Half of y'P dV P y. Added to trace_score it gives the full derivative of loglik for parameter
  // k.
  double quad_score(const theta &t, std::size_t k) const {
    const mat Pm = P(t);
    mat yv(n(), 1);
    for (i8b i = 1; i <= n(); ++i)
      yv(i, 1) = y[static_cast<std::size_t>(i - 1)];
    const mat Py = mul(Pm, yv);
    return 0.5 * mul(Py, mul(dV(t, k), Py), "T")(1, 1);
  }
  // The inverse of the mixed-model equations (equation 1 the data row, left 0).
  mat Cinv(const theta &t) const {
    mat Wm(n(), X.c + Z.c);
    for (i8b i = 1; i <= n(); ++i) {
      for (i8b j = 1; j <= X.c; ++j)
        Wm(i, j) = X(i, j);
      for (i8b j = 1; j <= Z.c; ++j)
        Wm(i, X.c + j) = Z(i, j);
    }
    // W'R^-1 W with W = [X Z]. The random block then gains G^-1, so both R and G must be
    // invertible here.
    mat M = mul(Wm, mul(inv(R(t)), Wm), "T");
    const mat Gi = inv(G(t));
    for (i8b i = 1; i <= Z.c; ++i)
      for (i8b j = 1; j <= Z.c; ++j)
        M(X.c + i, X.c + j) += Gi(i, j);
    const mat Ci = inv(M);
    mat C(neq(), neq());
    for (i8b i = 1; i < neq(); ++i)
      for (i8b j = 1; j < neq(); ++j)
        C(i + 1, j + 1) = Ci(i, j);
    return C;
  }
};

// The selected inverse of C as the drivers read it: equations 1..NDENSE packed, every later row full.
struct inverse_store {
  farray1<wp> dense, D;
  farray1<i8b> LAKEYM;
  sparse_mtx_llist A;
  // The view holds the address of A, so the store must outlive its use and stay where it was
  // built.
  selected_inverse_view view;

  inverse_store(const mat &C, i8b NDENSE) {
    const i8b N = C.r;
    dense.allocate(1, std::max<i8b>(NDENSE * (NDENSE + 1) / 2, 1), 0.0);
    // Starts at 2 so that the data equation's cells stay 0. Element (3, 2) is packed at 3 * 2 / 2
    // + 2 = 5.
    for (i8b i = 2; i <= NDENSE; ++i)
      for (i8b j = 2; j <= i; ++j)
        dense(i * (i - 1) / 2 + j) = C(i, j);
    D.allocate(1, N, 0.0);
    for (i8b i = 2; i <= N; ++i)
      D(i) = C(i, i);
    LAKEYM.allocate(0, N, 0);
    // With N = 6 and NDENSE = 2 the sparse rows need 3 + 4 + 5 + 6 = 18 cells; with NDENSE = N
    // none, though the arrays keep one cell.
    i8b total = 0;
    for (i8b r = NDENSE + 1; r <= N; ++r)
      total += r;
    A.sm_type = sm_compressed_reverse;
    A.IX.allocate(1, 2, 1, std::max<i8b>(total, 1));
    A.X.allocate(1, std::max<i8b>(total, 1), 0.0);
    A.LX = A.SIZE = total;
    i8b pos = 0;
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      for (i8b c = r; c >= 1; --c) { // the diagonal first, then the columns decreasing
        ++pos;
        A.IX(1, pos) = c;
        A.IX(2, pos) = c;
        A.X(pos) = c == 1 ? 0.0 : C(r, c);
      }
      // The row's last position, so row r occupies LAKEYM(r - 1) + 1 to LAKEYM(r). Entries
      // 0..NDENSE stay 0, which lets the first sparse row start at 1.
      LAKEYM(r) = pos;
    }
    view = {.N = N, .NDENSE = NDENSE, .dense = dense, .LAKEYM = LAKEYM, .SMTX_A = &A, .D = D};
  }
};

// The records of the model as a design store: response, then the non-zero columns of [X Z].
struct design_store {
  farray1<wp> values;
  farray1<i8b> columns, start;
  design_rows_view view;

  explicit design_store(const lmm &m) {
    std::vector<wp> v;
    std::vector<i8b> c, s;
    for (i8b i = 1; i <= m.n(); ++i) {
      // The number of values stored before this record, so its first value is at start(i) + 1.
      // With three values per record the entries run 0, 3, 6.
      s.push_back(static_cast<i8b>(v.size()));
      v.push_back(m.y[static_cast<std::size_t>(i - 1)]);
      // The response is stored even when it is zero, so every record begins with column 1.
      c.push_back(1);
      for (i8b j = 1; j <= m.X.c; ++j)
        if (m.X(i, j) != 0.0) {
          v.push_back(m.X(i, j));
          c.push_back(1 + j);
        }
      for (i8b j = 1; j <= m.Z.c; ++j)
        if (m.Z(i, j) != 0.0) {
          v.push_back(m.Z(i, j));
          // Same numbering as the equations of Cinv: with one fixed effect, level 4 is column 6.
          c.push_back(1 + m.X.c + j);
        }
    }
    values.allocate(1, static_cast<i8b>(v.size()));
    columns.allocate(1, static_cast<i8b>(c.size()));
    start.allocate(1, m.n());
    for (std::size_t k = 0; k < v.size(); ++k) {
      values(static_cast<i8b>(k + 1)) = v[k];
      columns(static_cast<i8b>(k + 1)) = c[k];
    }
    for (std::size_t k = 0; k < s.size(); ++k)
      start(static_cast<i8b>(k + 1)) = s[k];
    view = {.values = values, .columns = columns, .start = start};
  }
};

// Structure and parameter tables; every parameter scored at its own position.
struct tables {
  farray2<i8b> STRUC, strrec, parrec, PARPOS;
  farray1<wp> tau, gamma;
  farray1<i8b> codes;
  explicit tables(i8b nstr, const theta &t) {
    const i8b NG = static_cast<i8b>(t.size());
    STRUC.allocate(1, 15, 1, nstr);
    strrec.allocate(1, 6, 1, nstr);
    parrec.allocate(1, 6, 1, std::max<i8b>(NG, 1));
    PARPOS.allocate(1, 2, 1, std::max<i8b>(NG, 1));
    // tau stays zero until a test fills in the values its structures need.
    tau.allocate(1, std::max<i8b>(NG, 1), 0.0);
    gamma.allocate(1, std::max<i8b>(NG, 1), 0.0);
    codes.allocate(1, std::max<i8b>(NG, 1), 0);
    for (i8b p = 1; p <= NG; ++p) {
      PARPOS(1, p) = p;
      PARPOS(2, p) = p;
      gamma(p) = t[static_cast<std::size_t>(p - 1)];
    }
  }
  // codes is not part of this view; the residual tests pass it through their sections view.
  score_structures_view view() const {
    return {.STRUC = STRUC, .strrec = strrec, .parrec = parrec, .PARPOS = PARPOS, .tau = tau, .gamma = gamma};
  }
};

} // namespace ondrel::score_driver_test
