// A fixture of the substitution of extended factor-analytic levels with zero specific variances: the
// equations of a small design holding such a term, assembled as the iteration leaves them before it.
#pragma once

#include "engine/equations/mme_rows.hpp"
#include "mme_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace ondrel::test {

// Equations: 1 response, 2-3 a fixed factor (dense block), the term, then a later random term of three
// levels; data from random records that each hit a fixed level, a level of the term and a later level.
struct xfa_case {
  i8b nest, k, t = 4, m = 3;
  std::set<i8b> zero_levels; // 1..t
  i8b n() const { return t + k; }
  i8b f() const { return 3; }
  i8b P() const { return n() * m; }
  i8b N() const { return f() + P() + 3; }
  i8b level_eq(i8b i, i8b slot) const {
    return nest == 1 ? f() + (i - 1) * m + slot : f() + (slot - 1) * n() + i;
  }
  i8b factor_eq(i8b l, i8b slot) const {
    return nest == 1 ? f() + (t + l - 1) * m + slot : f() + (slot - 1) * n() + t + l;
  }
  std::vector<wp> theta() const { // ψ, then λ(i, l) by factor
    std::vector<wp> th;
    for (i8b i = 1; i <= t; ++i)
      th.push_back(zero_levels.count(i) ? 0.0 : 0.3 + 0.1 * static_cast<wp>(i));
    for (i8b l = 1; l <= k; ++l)
      for (i8b i = 1; i <= t; ++i)
        th.push_back(0.9 - 0.35 * static_cast<wp>(i) + 0.6 * static_cast<wp>(l) * (i % 2 == 0 ? -1 : 1));
    return th;
  }
  i8b ndense() const { return 3; }
  dense data() const {
    std::mt19937 rng(static_cast<unsigned>(17 + nest + 10 * k));
    std::uniform_int_distribution<i8b> fx(2, 3), lev(1, t), slot(1, m), later(1, 3);
    std::normal_distribution<wp> y(2.0, 1.0);
    const i8b nrec = 40;
    dense W(static_cast<std::size_t>(nrec * N()), 0.0);
    for (i8b r = 1; r <= nrec; ++r) {
      at(W, nrec, r, 1) = y(rng);
      at(W, nrec, r, fx(rng)) = 1.0;
      at(W, nrec, r, level_eq(lev(rng), slot(rng))) = 1.0;
      at(W, nrec, r, f() + P() + later(rng)) = 1.0;
    }
    return test::weighted_crossproduct(W, nrec, N(), test::identity(nrec));
  }

  // C assembled: the dense block of the response and the fixed factor, the rest sparse rows (every sparse
  // equation with its diagonal cell).
  equations assembled(const dense &C) const {
    const i8b n = N(), nd = ndense();
    equations eq(n, nd, 8);
    mme_rows rows{fspan1<wp>(eq.dense_block.data(), 1, static_cast<i8b>(eq.dense_block.size())), eq.sparse,
                  nd};
    error_handler eh;
    for (i8b e = 1; e <= n; ++e) {
      i8b cursor = 0;
      for (i8b c = 1; c <= e; ++c)
        if (at(C, n, e, c) != 0.0 || (c == e && e > nd))
          rows.add(eh, e, c, at(C, n, e, c), cursor);
    }
    EXPECT_FALSE(eh.terminate);
    return eq;
  }
};

} // namespace ondrel::test
