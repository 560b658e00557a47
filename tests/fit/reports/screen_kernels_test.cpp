// The regression screen's kernels: the model order against a Gray-code filter written here, the block
// exchange as row orders and statuses, and the two sweeps against LAPACK inverses (dpotrf/dpotri).
#include "fit/reports/screen_kernels.hpp"

#include "screen_oracle.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace screen_kernels_test {
namespace {

using screen_oracle::model;
using screen_oracle::text;

struct listed {
  std::vector<model> models;
  std::vector<std::pair<i8b, i8b>> moves{}; // (drop, add)
};

// Every model the generator lists from terms 1..nmin, checking each call's move, marks and size.
listed generate(i8b n, i8b nmin, i8b nmax) {
  screen_generator g{.n = n, .nmax = nmax};
  i8b drop = 0, add = nmin, status = -1;
  model current;
  for (i8b t = 1; t <= nmin; ++t)
    current.insert(t);
  listed out{.models = {current}};
  for (int calls = 0; calls < (1 << 12); ++calls) {
    scrgen(g, drop, add, status);
    if (status < 0)
      return out;
    if (drop > 0) {
      EXPECT_EQ(current.erase(drop), 1u) << "dropped a term not in the model";
    }
    if (add > 0) {
      EXPECT_TRUE(current.insert(add).second) << "added a term already in the model";
    }
    EXPECT_EQ(status, static_cast<i8b>(current.size()));
    for (i8b t = 1; t <= n; ++t)
      EXPECT_EQ(g.marks[static_cast<std::size_t>(t - 1)], current.count(t) ? t : 0);
    out.models.push_back(current);
    out.moves.emplace_back(drop, add);
  }
  ADD_FAILURE() << "the generator does not end";
  return out;
}

TEST(ScreenGenerator, ListsTheRangesInGrayCodeOrder) {
  struct range_case {
    i8b n, nmin, nmax;
    std::vector<model> models;
  };
  const range_case cases[] = {
      {4, 1, 4, {{1}, {1, 2}, {2}, {2, 3}, {1, 2, 3}, {1, 3}, {3}, {3, 4}, {1, 3, 4}, {1, 2, 3, 4}, {2, 3, 4},
                 {2, 4}, {1, 2, 4}, {1, 4}, {4}}},
      {4, 2, 4, {{1, 2}, {2, 3}, {1, 2, 3}, {1, 3}, {3, 4}, {1, 3, 4}, {1, 2, 3, 4}, {2, 3, 4}, {2, 4}, {1, 2, 4}, {1, 4}}},
      {4, 2, 2, {{1, 2}, {2, 3}, {1, 3}, {3, 4}, {2, 4}, {1, 4}}},
      {4, 3, 4, {{1, 2, 3}, {1, 3, 4}, {1, 2, 3, 4}, {2, 3, 4}, {1, 2, 4}}},
      {3, 1, 2, {{1}, {1, 2}, {2}, {2, 3}, {1, 3}, {3}}},
      {3, 1, 3, {{1}, {1, 2}, {2}, {2, 3}, {1, 2, 3}, {1, 3}, {3}}},
  };
  for (const range_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + ": " + std::to_string(c.nmin) + ".." + std::to_string(c.nmax));
    EXPECT_EQ(text(generate(c.n, c.nmin, c.nmax).models), text(c.models));
  }
  const std::vector<std::pair<i8b, i8b>> moves = {{1, 3}, {0, 1}, {2, 0}, {1, 4}, {0, 1},
                                                  {0, 2}, {1, 0}, {3, 0}, {0, 1}, {2, 0}};
  EXPECT_EQ(generate(4, 2, 4).moves, moves);
}

// Up to 10 terms and every range: each set of the range once, in the filter's order, consecutive sets
// at most one drop and one add apart.
TEST(ScreenGenerator, EverySetOfEveryRangeOnceAndOneMoveApart) {
  for (i8b n = 2; n <= 10; ++n)
    for (i8b nmin = 1; nmin <= n; ++nmin)
      for (i8b nmax = nmin; nmax <= n; ++nmax) {
        SCOPED_TRACE(std::to_string(n) + ": " + std::to_string(nmin) + ".." + std::to_string(nmax));
        const listed l = generate(n, nmin, nmax);
        const std::vector<model> want = screen_oracle::gray_order(n, nmin, nmax);
        ASSERT_EQ(l.models.size(), want.size());
        ASSERT_TRUE(l.models == want) << text(l.models);
        for (const auto &[drop, add] : l.moves)
          EXPECT_TRUE(drop > 0 || add > 0);
        if (nmin == nmax) {
          for (const auto &[drop, add] : l.moves)
            EXPECT_TRUE(drop > 0 && add > 0) << "an exchange at a fixed size";
        }
      }
}

// a(i, j) = 1000 max + min identifies the rows and columns an element came from.
std::vector<wp> labelled(i8b n) {
  std::vector<wp> a;
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      a.push_back(1000.0 * static_cast<wp>(i) + static_cast<wp>(j));
  return a;
}

TEST(ScreenBlockExchange, RowOrdersAndStatuses) {
  struct exchange_case {
    i8b i, j;
    std::vector<i8b> sizes;
    i8b n;
    i8b status;
    std::vector<i8b> order; // the rows of the input in the output's positions; empty: unchanged
  };
  const exchange_case cases[] = {
      {1, 2, {2, 3}, 6, 0, {3, 4, 5, 1, 2, 6}},
      {2, 1, {2, 3}, 6, 0, {3, 4, 5, 1, 2, 6}},
      {1, 3, {2, 3, 3}, 8, 0, {6, 7, 8, 3, 4, 5, 1, 2}},
      {1, 3, {2, 0, 3}, 6, 0, {3, 4, 5, 1, 2, 6}},
      {2, 3, {1, 1, 2}, 5, 0, {1, 3, 4, 2, 5}},
      {1, 1, {2, 3}, 6, 0, {}},
      {0, 2, {2, 3}, 6, 1, {}},
      {1, -1, {2, 3}, 6, 2, {}},
      {1, 0, {2, 3}, 6, 2, {}},
      {1, 2, {2, 0}, 6, 5, {}},
      {1, 2, {0, 2}, 6, 5, {}},
      {2, 1, {0, 2}, 6, 5, {}},
      {1, 2, {0, 9}, 6, 5, {}},     // empty block before one beyond the matrix
      {1, 2, {3, 4}, 6, 4, {}},
      {1, 3, {3, -1, 5}, 6, 4, {}}, // beyond the matrix before a negative size
      {1, 3, {2, -1, 3}, 6, 3, {}},
  };
  for (const exchange_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.i) + "," + std::to_string(c.j) + " status " + std::to_string(c.status));
    std::vector<wp> a = labelled(c.n);
    const std::vector<wp> before = a;
    i8b status = -7;
    smspvp(fspan1<wp>(a), c.i, c.j, fspan1<const i8b>(c.sizes), c.n, status);
    EXPECT_EQ(status, c.status);
    if (c.order.empty()) {
      EXPECT_EQ(a, before);
      continue;
    }
    for (i8b p = 1; p <= c.n; ++p)
      for (i8b q = 1; q <= p; ++q) {
        const i8b r = c.order[static_cast<std::size_t>(p - 1)], s = c.order[static_cast<std::size_t>(q - 1)];
        EXPECT_EQ(a[static_cast<std::size_t>(p * (p - 1) / 2 + q - 1)],
                  1000.0 * static_cast<wp>(std::max(r, s)) + static_cast<wp>(std::min(r, s)))
            << p << "," << q;
      }
  }
}

// Dense column-major symmetric matrices of order n for the sweeps.
using dense = std::vector<wp>;

dense random_spd(i8b n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  dense b(static_cast<std::size_t>(n * n)), m(static_cast<std::size_t>(n * n), 0.0);
  for (wp &x : b)
    x = u(rng);
  for (i8b i = 0; i < n; ++i)
    for (i8b j = 0; j < n; ++j) {
      for (i8b k = 0; k < n; ++k)
        m[static_cast<std::size_t>(i + j * n)] += b[static_cast<std::size_t>(i + k * n)] * b[static_cast<std::size_t>(j + k * n)];
      if (i == j)
        m[static_cast<std::size_t>(i + j * n)] += 1.0;
    }
  return m;
}

// The inverse of the trailing block from row `from` (0-based) of a, by dpotrf/dpotri.
dense lapack_inverse(const dense &a, i8b n, i8b from = 0) {
  const blas_int m = static_cast<blas_int>(n - from);
  dense s(static_cast<std::size_t>(m * m));
  for (i8b i = 0; i < m; ++i)
    for (i8b j = 0; j < m; ++j)
      s[static_cast<std::size_t>(i + j * m)] = a[static_cast<std::size_t>(from + i + (from + j) * n)];
  blas_int info = 0;
  dpotrf_("L", &m, s.data(), &m, &info, blas_char_len);
  EXPECT_EQ(info, 0);
  dpotri_("L", &m, s.data(), &m, &info, blas_char_len);
  EXPECT_EQ(info, 0);
  for (i8b j = 0; j < m; ++j)
    for (i8b i = 0; i < j; ++i)
      s[static_cast<std::size_t>(i + j * m)] = s[static_cast<std::size_t>(j + i * m)];
  return s;
}

std::vector<wp> pack(const dense &a, i8b n) {
  std::vector<wp> p;
  for (i8b i = 0; i < n; ++i)
    for (i8b j = 0; j <= i; ++j)
      p.push_back(a[static_cast<std::size_t>(i + j * n)]);
  return p;
}

wp packed_at(const std::vector<wp> &p, i8b i, i8b j) { // 1-based, either order
  if (i < j)
    std::swap(i, j);
  return p[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
}

// The largest difference between the trailing block of packed p from row `from` + 1 and dense b.
wp trailing_difference(const std::vector<wp> &p, const dense &b, i8b n, i8b from) {
  const i8b m = n - from;
  wp worst = 0.0;
  for (i8b i = 1; i <= m; ++i)
    for (i8b j = 1; j <= i; ++j)
      worst = std::max(worst, std::abs(packed_at(p, from + i, from + j) -
                                       b[static_cast<std::size_t>((i - 1) + (j - 1) * m)]));
  return worst;
}

TEST(ScreenSweeps, ForwardAndReverseAgainstLapackInverses) {
  const i8b n = 12;
  for (const i8b d : {1, 3, 5}) {
    SCOPED_TRACE("d = " + std::to_string(d));
    const dense M = random_spd(n, static_cast<std::uint32_t>(17 + d));
    const dense Minv = lapack_inverse(M, n), M22inv = lapack_inverse(M, n, d);
    // Forward: M11 and M21 with the inverse of M22 in the trailing block.
    std::vector<wp> a = pack(M, n);
    for (i8b i = 1; i <= n - d; ++i)
      for (i8b j = 1; j <= i; ++j)
        a[static_cast<std::size_t>((d + i) * (d + i - 1) / 2 + d + j - 1)] =
            M22inv[static_cast<std::size_t>((i - 1) + (j - 1) * (n - d))];
    error_handler eh;
    wp logdet = 0.0;
    i8b nsing = -1, dd = d;
    smifwd(eh, fspan1<wp>(a), logdet, nsing, dd, n);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(nsing, 0);
    EXPECT_LT(trailing_difference(a, Minv, n, 0), 1e-12);
    // Reverse on the result, then on LAPACK's inverse: the inverse of M22.
    dd = d;
    smirev(eh, fspan1<wp>(a), logdet, nsing, dd, n);
    EXPECT_EQ(nsing, 0);
    EXPECT_LT(trailing_difference(a, M22inv, n, d), 1e-12);
    std::vector<wp> b = pack(Minv, n);
    dd = d;
    smirev(eh, fspan1<wp>(b), logdet, nsing, dd, n);
    EXPECT_EQ(nsing, 0);
    EXPECT_LT(trailing_difference(b, M22inv, n, d), 1e-12);
    EXPECT_TRUE(eh.stack.depth == 0);
  }
}

TEST(ScreenSweeps, NoBlockChangesNothingAndASingularComplementIsReported) {
  const i8b n = 6;
  const dense M = random_spd(n, 5);
  std::vector<wp> a = pack(lapack_inverse(M, n), n);
  const std::vector<wp> before = a;
  error_handler eh;
  wp logdet = 0.0;
  i8b nsing = -1, d = 0;
  smifwd(eh, fspan1<wp>(a), logdet, nsing, d, n);
  EXPECT_EQ(nsing, 0);
  smirev(eh, fspan1<wp>(a), logdet, nsing, d, n);
  EXPECT_EQ(nsing, 0);
  EXPECT_EQ(a, before);

  // Row 1 of M is the sum of rows 2 and 3 (and so is column 1): its Schur complement is 0.
  dense S = M;
  for (i8b j = 0; j < n; ++j)
    S[static_cast<std::size_t>(0 + j * n)] = S[static_cast<std::size_t>(1 + j * n)] + S[static_cast<std::size_t>(2 + j * n)];
  for (i8b i = 0; i < n; ++i)
    S[static_cast<std::size_t>(i + 0 * n)] = S[static_cast<std::size_t>(i + 1 * n)] + S[static_cast<std::size_t>(i + 2 * n)];
  S[0] = S[1 + n] + S[2 + n] + S[1 + 2 * n] + S[2 + 2 * n];
  const dense C = lapack_inverse(S, n, 1);
  std::vector<wp> f = pack(S, n);
  for (i8b i = 1; i <= n - 1; ++i)
    for (i8b j = 1; j <= i; ++j)
      f[static_cast<std::size_t>((1 + i) * i / 2 + 1 + j - 1)] = C[static_cast<std::size_t>((i - 1) + (j - 1) * (n - 1))];
  d = 1;
  smifwd(eh, fspan1<wp>(f), logdet, nsing, d, n);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(nsing, 1);
}

} // namespace
} // namespace screen_kernels_test
} // namespace ondrel
