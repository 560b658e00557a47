// Small fixtures of the score-kernel tests: dense matrices and Kronecker products, a selected-inverse
// store built from a dense symmetric matrix, and a row server serving dense matrices by record id.
#pragma once

#include "engine/iteration/score_kernels.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace ondrel::score_test {

// Dense square matrix, 1-based.
struct dense {
  i8b n = 0;
  std::vector<double> a;
  dense() = default;
  explicit dense(i8b order) : n(order), a(static_cast<std::size_t>(order * order), 0.0) {}
  dense(i8b order, std::initializer_list<double> rows) : dense(order) {
    auto it = rows.begin();
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= n; ++j)
        (*this)(i, j) = *it++;
  }
  double &operator()(i8b i, i8b j) { return a[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
  double operator()(i8b i, i8b j) const { return a[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
};

inline dense kron(const dense &x, const dense &y) {
  dense z(x.n * y.n);
  for (i8b i = 1; i <= x.n; ++i)
    for (i8b j = 1; j <= x.n; ++j)
      for (i8b k = 1; k <= y.n; ++k)
        for (i8b l = 1; l <= y.n; ++l)
          z((i - 1) * y.n + k, (j - 1) * y.n + l) = x(i, j) * y(k, l);
  return z;
}

// A random symmetric positive definite matrix.
inline dense random_spd(i8b n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  dense b(n), q(n);
  for (auto &x : b.a)
    x = u(g);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j) {
      double s = i == j ? static_cast<double>(n) : 0.0;
      for (i8b k = 1; k <= n; ++k)
        s += b(i, k) * b(j, k);
      q(i, j) = s;
    }
  return q;
}

// Packed lower triangle by rows of a symmetric matrix.
inline farray1<wp> packed(const dense &q) {
  farray1<wp> p(1, q.n * (q.n + 1) / 2);
  for (i8b i = 1; i <= q.n; ++i)
    for (i8b j = 1; j <= i; ++j)
      p(i * (i - 1) / 2 + j) = q(i, j);
  return p;
}

// The selected inverse of equations 1..NEQ as a compressed-reverse store: row r (r > NEQD) at
// positions IXROW(r-1)+1 .. IXROW(r), key 1 at the top and the diagonal at the bottom. Element (r, c),
// 1 < c < r, is stored when keep(r, c) holds; the diagonal always.
struct store_fixture {
  sparse_mtx_llist store;
  farray1<i8b> IXROW;

  store_fixture(const dense &Q, i8b NEQD, const std::function<bool(i8b, i8b)> &keep = {}) {
    const i8b N = Q.n;
    std::vector<std::vector<i8b>> keys(static_cast<std::size_t>(N + 1));
    i8b total = 0;
    for (i8b r = NEQD + 1; r <= N; ++r) {
      auto &k = keys[static_cast<std::size_t>(r)];
      k.push_back(1);
      for (i8b c = 2; c < r; ++c)
        if (!keep || keep(r, c))
          k.push_back(c);
      k.push_back(r);
      total += static_cast<i8b>(k.size());
    }
    store.sm_type = sm_compressed_reverse;
    store.IX.allocate(1, 2, 1, total);
    store.X.allocate(1, total);
    store.LX = store.SIZE = total;
    IXROW.allocate(0, N, 0);
    i8b next = 1;
    for (i8b r = NEQD + 1; r <= N; ++r) {
      const auto &k = keys[static_cast<std::size_t>(r)];
      const i8b len = static_cast<i8b>(k.size());
      for (i8b e = 0; e < len; ++e) {
        const i8b pos = next + len - 1 - e;
        store.IX(1, pos) = k[static_cast<std::size_t>(e)];
        store.X(pos) = k[static_cast<std::size_t>(e)] == 1 ? 1e6 : Q(r, k[static_cast<std::size_t>(e)]);
      }
      next += len;
      IXROW(r) = next - 1;
    }
    for (i8b r = NEQD; r >= 0; --r)
      IXROW(r) = 0;
  }
};

// A row server over dense matrices chosen by (word 1 of the record handed over, request code). It
// serves the non-zero entries of the row, counts its calls per id and can fail on the k-th call.
struct dense_server {
  std::map<std::pair<i8b, i8b>, dense> mats;
  std::map<i8b, int> calls;
  std::vector<const i8b *> extras;
  std::vector<i8b> ids; // the record of each call, beside its extra argument
  int fail_at = 0; // 0: never
  int total = 0;

  k7vvrw_fn fn() {
    return [this](error_handler &eh, fspan1<wp> values, fspan1<i8b> columns, i8b &count, i8b &index,
                  i8b order, fspan1<const i8b> record, fspan2<const i8b>, ainv_mtxs &, i8b code,
                  const i8b *extra, const ainv_mtxs &, k7vvar_cursors &) {
      ++total;
      if (fail_at != 0 && total == fail_at) {
        eh.eht_add({.message = "row server double fails", .etype = ehs_error, .terminate = true});
        return;
      }
      const i8b id = record(record.lbound());
      ++calls[id];
      extras.push_back(extra);
      ids.push_back(id);
      const dense &m = mats.at({id, code});
      const i8b row = index % order + 1;
      index /= order;
      count = 0;
      for (i8b c = 1; c <= order; ++c)
        if (m(row, c) != 0.0) {
          columns(++count) = c;
          values(c) = m(row, c);
        }
    };
  }
};

// A structure table of `n` columns (15 rows, zero) and records whose word 4 is the given id.
struct structures {
  farray2<i8b> STRUC;
  farray2<i8b> rec;
  explicit structures(i8b n) {
    STRUC.allocate(1, 15, 1, n);
    rec.allocate(1, 6, 1, n);
    for (i8b k = 1; k <= n; ++k)
      for (i8b r = 1; r <= 15; ++r) {
        STRUC(r, k) = 0;
        if (r <= 6)
          rec(r, k) = 0;
      }
  }
};

} // namespace ondrel::score_test
