// Stores and dense matrices for the row-server tests: entries made by hand in a working store and a
// known-matrix store, a structure column, and a row read back as (column, value) pairs with the
// server's promises checked on the way (columns ascending and inside the order, nothing else written).
#pragma once

#include "engine/structures/k7vvrw.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace ondrel::test {

using dmat = std::vector<std::vector<double>>; // dmat[i-1][j-1]

inline dmat zeros(i8b n) {
  return dmat(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
}
inline double &el(dmat &a, i8b i, i8b j) {
  return a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
}
inline double el(const dmat &a, i8b i, i8b j) {
  return a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
}
inline i8b order_of(const dmat &a) {
  return static_cast<i8b>(a.size());
}
inline dmat mul(const dmat &a, const dmat &b) {
  const i8b n = order_of(a);
  dmat c = zeros(n);
  for (i8b i = 1; i <= n; ++i)
    for (i8b k = 1; k <= n; ++k)
      for (i8b j = 1; j <= n; ++j)
        el(c, i, j) += el(a, i, k) * el(b, k, j);
  return c;
}
// The packed lower triangle of a symmetric matrix, row by row.
inline std::vector<double> packed(const dmat &a) {
  std::vector<double> p;
  for (i8b i = 1; i <= order_of(a); ++i)
    for (i8b j = 1; j <= i; ++j)
      p.push_back(el(a, i, j));
  return p;
}
// A symmetric matrix with the given diagonal and pseudo-random off-diagonal values (some zero).
inline dmat some_symmetric(i8b n, unsigned seed) {
  dmat a = zeros(n);
  unsigned x = seed;
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      x = x * 1103515245u + 12345u;
      const double v = static_cast<double>((x >> 8) % 1000) / 500.0 - 1.0;
      el(a, i, j) = el(a, j, i) = i == j ? 2.0 + v : ((x >> 4) % 5 == 0 ? 0.0 : v);
    }
  return a;
}

inline const error_message &last(const error_handler &eh) {
  return eh.msg(eh.message_count);
}

struct stores {
  error_handler eh;
  ainv_mtxs work, known;
  k7vvar_cursors cursors;
  farray2<i8b> struc{1, 15, 1, 1};

  stores() { struc.fill(0); }

  static i8b add(error_handler &eh, ainv_mtxs &s, const std::vector<double> &values,
                 i8b code = storage_vector, i8b nrow = 0, const std::vector<i8b> &index = {}) {
    const i8b id = s.amtxs_get_free_pos(eh);
    ainv_mtx &e = s.m(id);
    e.storage_type = code;
    e.nrow = nrow != 0 ? nrow : static_cast<i8b>(values.size());
    e.AINV.allocate(1, static_cast<i8b>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
      e.AINV(static_cast<i8b>(k) + 1) = values[k];
    if (!index.empty()) {
      e.LAINV.allocate(1, static_cast<i8b>(index.size()));
      for (std::size_t k = 0; k < index.size(); ++k)
        e.LAINV(static_cast<i8b>(k) + 1) = index[k];
    }
    return id;
  }
  i8b add_work(const std::vector<double> &values) { return add(eh, work, values); }

  struct row_read {
    std::map<i8b, double> v;
    i8b count = 0;
    i8b index_after = -1;
  };
  // Row r (or the combined index q when given) of the matrix (kind, a, d) of order n.
  row_read row(i8b kind, i8b a, i8b d, i8b n, i8b r, i8b t = 0, i8b cls = 0, i8b q = -1) {
    const double unset = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> vals(static_cast<std::size_t>(n), unset);
    std::vector<i8b> cols(static_cast<std::size_t>(n), -7);
    const i8b ref[3] = {kind, a, d};
    row_read out;
    i8b index = q >= 0 ? q : r - 1;
    k7vvrw(eh, fspan1<wp>(vals), fspan1<i8b>(cols), out.count, index, n, fspan1<const i8b>(ref, 1, 3), struc,
           work, t, &cls, known, cursors);
    out.index_after = index;
    EXPECT_GE(out.count, 0);
    EXPECT_LE(out.count, n);
    for (i8b k = 0; k < out.count; ++k) {
      const i8b c = cols[static_cast<std::size_t>(k)];
      EXPECT_TRUE(c >= 1 && c <= n) << "column " << c;
      if (k > 0) {
        EXPECT_LT(cols[static_cast<std::size_t>(k - 1)], c) << "columns not ascending";
      }
      if (c >= 1 && c <= n)
        out.v[c] = vals[static_cast<std::size_t>(c - 1)];
    }
    for (i8b c = 1; c <= n; ++c)
      if (!out.v.count(c)) {
        EXPECT_TRUE(std::isnan(vals[static_cast<std::size_t>(c - 1)]))
            << "unlisted column " << c << " written";
      }
    return out;
  }

  // Every row of the matrix equals `expected`: listed values match, unlisted elements are zero.
  void expect_rows(const dmat &expected, i8b kind, i8b a, i8b d, i8b t = 0, i8b cls = 0, double tol = 1e-12) {
    const i8b n = order_of(expected);
    for (i8b r = 1; r <= n; ++r) {
      const row_read got = row(kind, a, d, n, r, t, cls);
      ASSERT_FALSE(eh.terminate) << "kind " << kind << " row " << r;
      for (i8b c = 1; c <= n; ++c) {
        const auto it = got.v.find(c);
        EXPECT_NEAR(it == got.v.end() ? 0.0 : it->second, el(expected, r, c), tol)
            << "kind " << kind << " row " << r << " column " << c;
      }
    }
  }
};

} // namespace ondrel::test
