// Outlier statistics of random effects (G⁻¹û and its variance G⁻¹ − S G⁻¹C⁻¹G⁻¹) from an elimination
// form of C laid out as the factorisation leaves it, against G⁻¹ and C⁻¹ formed densely here (C⁻¹ by
// LAPACK), for scaled-identity and direct-product terms, the terms left out, skipped positions and
// a statistic store too short for what it must hold.
#include "engine/iteration/k7vgiua.hpp"

#include "engine/equations/row_linked_store.hpp"

#include "../structures/row_fixture.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vgiua_test {
namespace {

using namespace ondrel::test;

struct term {
  i8b code, size, sub = 0;
};

// One case: equations 1 (response) .. N, the first `ndense` dense; terms in equation order from 2.
struct outlier_case {
  std::string name;
  i8b ndense;
  std::vector<term> terms;
  std::vector<double> gammas;
  double S = 1.0;
  i8b skipped_equation = 0;   // marked negative in the equation table
  i8b uncoupled_equation = 0; // C has no off-diagonal entries in its row
  i8b capacity = 0;           // statistic store capacity at the call (0: none yet)
  std::vector<double> us2{};  // the inverse of a 2 x 2 structure for direct-product codes (packed)
  // When set, the sparse positions are a separator (the first, eliminated last) and two groups after
  // it, uncoupled from each other: {separator, first group}; the second group takes the rest.
  std::pair<i8b, i8b> split{0, 0};
};

// Dense matrices indexed from 1.
using mat = std::vector<std::vector<double>>;
mat square(i8b n) {
  return mat(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1), 0.0));
}

// The inverse of the equations 2..N of C other than `left_out`, by dpotrf/dpotri; zero rows elsewhere.
mat dense_inverse(const mat &C, i8b N, i8b left_out) {
  std::vector<i8b> keep;
  for (i8b i = 2; i <= N; ++i)
    if (i != left_out)
      keep.push_back(i);
  const blas_int n = static_cast<blas_int>(keep.size());
  std::vector<double> a(keep.size() * keep.size());
  for (std::size_t j = 0; j < keep.size(); ++j)
    for (std::size_t i = 0; i < keep.size(); ++i)
      a[j * keep.size() + i] = C[static_cast<std::size_t>(keep[i])][static_cast<std::size_t>(keep[j])];
  blas_int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  mat inv = square(N);
  for (std::size_t j = 0; j < keep.size(); ++j)
    for (std::size_t i = j; i < keep.size(); ++i)
      inv[static_cast<std::size_t>(keep[i])][static_cast<std::size_t>(keep[j])] =
          inv[static_cast<std::size_t>(keep[j])][static_cast<std::size_t>(keep[i])] = a[j * keep.size() + i];
  return inv;
}

struct run_result {
  error_handler eh;
  std::vector<double> gi, var; // by equation, index 1..N
  i8b aiopt51 = 3, capacity = 0;
  std::vector<double> want_gi, want_var;
};

run_result run(const outlier_case &c, i8b aiopt51 = 3) {
  run_result out;
  i8b N = 1;
  for (const term &t : c.terms)
    N += t.size;
  // Positions: dense equations in place, the sparse ones reversed in pairs so that position and
  // equation differ.
  std::vector<i8b> eq_at(static_cast<std::size_t>(N + 1)), pos_of(static_cast<std::size_t>(N + 1));
  for (i8b r = 1; r <= N; ++r)
    eq_at[static_cast<std::size_t>(r)] = r;
  for (i8b r = c.ndense + 1; r + 1 <= N; r += 2)
    std::swap(eq_at[static_cast<std::size_t>(r)], eq_at[static_cast<std::size_t>(r + 1)]);
  for (i8b r = 1; r <= N; ++r)
    pos_of[static_cast<std::size_t>(eq_at[static_cast<std::size_t>(r)])] = r;
  // Group of a position under the split: 1 and 2 the groups, 0 otherwise.
  auto group = [&](i8b r) {
    if (c.split.first <= 0 || r <= c.ndense + c.split.first)
      return 0;
    return r <= c.ndense + c.split.first + c.split.second ? 1 : 2;
  };
  // C: positive definite, some couplings zero; the uncoupled equation keeps only its diagonal.
  mat C = square(N);
  unsigned x = 977u + static_cast<unsigned>(N);
  for (i8b i = 1; i <= N; ++i)
    for (i8b j = 1; j < i; ++j) {
      x = x * 1103515245u + 12345u;
      const double v = (x >> 6) % 3 == 0 ? 0.0 : static_cast<double>((x >> 8) % 1000) / 1000.0 - 0.5;
      const bool cut =
          i == c.uncoupled_equation || j == c.uncoupled_equation ||
          group(pos_of[static_cast<std::size_t>(i)]) * group(pos_of[static_cast<std::size_t>(j)]) == 2;
      C[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
          C[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = cut ? 0.0 : v;
    }
  for (i8b i = 1; i <= N; ++i) {
    double s = 1.0;
    for (i8b j = 1; j <= N; ++j)
      s += std::abs(C[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
    C[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = s + 0.1 * static_cast<double>(i);
  }
  // Elimination form in position order, last position first; the skipped position is no pivot.
  mat W = square(N);
  for (i8b r = 1; r <= N; ++r)
    for (i8b k = 1; k <= N; ++k)
      W[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] =
          C[static_cast<std::size_t>(eq_at[static_cast<std::size_t>(r)])]
           [static_cast<std::size_t>(eq_at[static_cast<std::size_t>(k)])];
  const i8b skip_pos = c.skipped_equation != 0 ? pos_of[static_cast<std::size_t>(c.skipped_equation)] : 0;
  mat F = W; // rows as eliminated
  for (i8b r = N; r >= 2; --r) {
    for (i8b k = 1; k <= r; ++k)
      F[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] =
          W[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)];
    if (r == skip_pos)
      continue;
    const double d = W[static_cast<std::size_t>(r)][static_cast<std::size_t>(r)];
    for (i8b j = 2; j < r; ++j)
      for (i8b k = 2; k < r; ++k)
        W[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] -=
            W[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] *
            W[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] / d;
  }
  // Dense block (packed by rows) and the sparse rows: key 1 at the row's top position, couplings with
  // ascending keys below it, the pivot (key r) at its bottom.
  std::vector<double> dense;
  for (i8b r = 1; r <= c.ndense; ++r)
    for (i8b k = 1; k <= r; ++k)
      dense.push_back(F[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)]);
  std::vector<std::pair<i8b, double>> entries; // bottom-up
  farray1<i8b> row_end(1, N);
  row_end.fill(0);
  for (i8b r = c.ndense + 1; r <= N; ++r) {
    entries.push_back({r, F[static_cast<std::size_t>(r)][static_cast<std::size_t>(r)]});
    for (i8b k = r - 1; k >= 2; --k)
      if (F[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] != 0.0)
        entries.push_back({k, F[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)]});
    entries.push_back({1, 0.25});
    row_end(r) = static_cast<i8b>(entries.size());
  }
  sparse_mtx_llist A;
  A.spmt_reserve(out.eh, std::max<i8b>(static_cast<i8b>(entries.size()), 1),
                 {.form = sm_compressed_reverse, .with_values = true});
  for (std::size_t q = 0; q < entries.size(); ++q) {
    A.IX(1, static_cast<i8b>(q) + 1) = entries[q].first;
    A.X(static_cast<i8b>(q) + 1) = entries[q].second;
  }
  // The equation table and the terms.
  farray2<i8b> EQTERM(1, 2, 1, N);
  EQTERM.fill(0);
  std::vector<i8b> rlevel, tyfact, termsub;
  i8b e = 1;
  for (std::size_t k = 0; k < c.terms.size(); ++k) {
    rlevel.push_back(c.terms[k].size);
    tyfact.push_back(c.terms[k].code);
    termsub.push_back(c.terms[k].sub);
    for (i8b j = 1; j <= c.terms[k].size; ++j)
      EQTERM(1, ++e) = static_cast<i8b>(k) + 1;
  }
  if (c.skipped_equation != 0)
    EQTERM(1, c.skipped_equation) = -EQTERM(1, c.skipped_equation);
  for (i8b r = 1; r <= N; ++r)
    EQTERM(2, r) = eq_at[static_cast<std::size_t>(r)];
  farray2<wp> SOLS(1, N, 1, 3);
  SOLS.fill(-7.0);
  for (i8b i = 1; i <= N; ++i)
    SOLS(i, 1) = std::sin(1.7 * static_cast<double>(i));

  // Direct products: the 2 x 2 inverse structure ⊗ identity.
  stores s;
  farray2<i8b> STRUC(1, 15, 1, 2), term_refs(7, 12, 1, 2), param_refs(1, 6, 1, 1);
  STRUC.fill(0);
  term_refs.fill(0);
  param_refs.fill(0);
  i8b product_order = 0;
  for (const term &t : c.terms)
    if (t.code > 10000)
      product_order = t.size / 2;
  if (product_order > 0) {
    STRUC(1, 1) = 2;
    STRUC(1, 2) = product_order;
    term_refs(10, 1) = 9;
    term_refs(12, 1) = s.add_work(c.us2);
    std::vector<double> identity;
    for (i8b i = 1; i <= product_order; ++i)
      for (i8b j = 1; j <= i; ++j)
        identity.push_back(i == j ? 1.0 : 0.0);
    term_refs(10, 2) = 9;
    term_refs(12, 2) = s.add_work(identity);
  }
  std::vector<double> term_row(16, 0.0);
  k7vgiua_terms t;
  t.NFACT = static_cast<i8b>(c.terms.size());
  t.term_sizes = fspan1<const i8b>(rlevel.data(), 1, t.NFACT);
  t.TERMSUB = fspan1<const i8b>(termsub.data(), 1, t.NFACT);
  t.CURSUB = 1;
  t.GAMMAS = fspan1<const wp>(c.gammas.data(), 1, static_cast<i8b>(c.gammas.size()));
  t.term_links = fspan1<const i8b>(tyfact.data(), 1, t.NFACT);
  t.STRUC = STRUC;
  t.param_refs = param_refs;
  t.term_refs = term_refs;
  t.work = &s.work;
  t.amtxs = &s.known;
  t.term_row = fspan1<wp>(term_row);
  const k7vgiua_factor fac{fspan1<const wp>(dense.data(), 1, static_cast<i8b>(dense.size())), &A, c.ndense,
                           row_end};
  farray1<linklist> cells;
  i8b capacity = 0;
  if (c.capacity > 0)
    growll(out.eh, cells, 0, capacity, c.capacity);
  out.aiopt51 = aiopt51;
  k7vgiua(out.eh, t, SOLS, N, EQTERM, fac, out.aiopt51, c.S, cells, capacity);
  out.capacity = capacity;
  out.gi.assign(static_cast<std::size_t>(N + 1), 0.0);
  out.var = out.gi;
  for (i8b i = 1; i <= N; ++i) {
    out.gi[static_cast<std::size_t>(i)] = SOLS(i, 2);
    out.var[static_cast<std::size_t>(i)] = SOLS(i, 3);
  }

  // The formulas, densely: G⁻¹ of the terms treated, C⁻¹ of the equations not skipped.
  mat Gi = square(N);
  std::vector<bool> has(static_cast<std::size_t>(N + 1), false);
  e = 1;
  for (std::size_t k = 0; k < c.terms.size(); e += c.terms[k].size, ++k) {
    const term &tk = c.terms[k];
    if (tk.code <= 0 || (tk.sub >= 1 && tk.sub != 1))
      continue;
    i8b n = tk.size;
    for (std::size_t j = k + 1; j < c.terms.size() && c.terms[j].code < 0; ++j)
      n += c.terms[j].size;
    if (tk.code <= 10000) {
      const double g = c.gammas[static_cast<std::size_t>(tk.code - 1)];
      if (g == 0.0)
        continue;
      for (i8b j = 1; j <= n; ++j)
        Gi[static_cast<std::size_t>(e + j)][static_cast<std::size_t>(e + j)] = 1.0 / (g * c.S);
    } else {
      const double u[2][2] = {{c.us2[0], c.us2[1]}, {c.us2[1], c.us2[2]}};
      const i8b m = n / 2;
      for (i8b a = 0; a < 2; ++a)
        for (i8b b = 0; b < 2; ++b)
          for (i8b l = 1; l <= m; ++l)
            Gi[static_cast<std::size_t>(e + a * m + l)][static_cast<std::size_t>(e + b * m + l)] =
                u[a][b] / c.S;
    }
    for (i8b j = 1; j <= n; ++j)
      has[static_cast<std::size_t>(e + j)] = true;
  }
  const mat Ci = dense_inverse(C, N, c.skipped_equation);
  out.want_gi.assign(static_cast<std::size_t>(N + 1), 0.0);
  out.want_var = out.want_gi;
  for (i8b i = 2; i <= N; ++i) {
    if (!has[static_cast<std::size_t>(i)])
      continue;
    double gi = 0.0, q = 0.0;
    for (i8b j = 2; j <= N; ++j) {
      gi += Gi[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] * SOLS(j, 1);
      for (i8b k = 2; k <= N; ++k)
        q += Gi[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] *
             Ci[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] *
             Gi[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
    }
    out.want_gi[static_cast<std::size_t>(i)] = gi;
    out.want_var[static_cast<std::size_t>(i)] =
        Gi[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] - c.S * q;
  }
  return out;
}

std::vector<outlier_case> formula_cases() {
  return {
      {.name = "scaled identity, dense fixed block",
       .ndense = 3,
       .terms = {{0, 2}, {1, 6}},
       .gammas = {0.7},
       .S = 2.5},
      {.name = "two terms, one continued by a negative code",
       .ndense = 2,
       .terms = {{0, 1}, {1, 3}, {-1, 2}, {2, 4}},
       .gammas = {0.4, 1.3},
       .S = 1.5},
      {.name = "a term of another submodel and one with g = 0",
       .ndense = 2,
       .terms = {{0, 1}, {1, 3, 2}, {2, 4, 1}, {3, 3}},
       .gammas = {0.4, 1.3, 0.0},
       .S = 0.8},
      {.name = "a skipped position",
       .ndense = 2,
       .terms = {{0, 1}, {1, 7}},
       .gammas = {0.9},
       .S = 1.2,
       .skipped_equation = 5},
      {.name = "an uncoupled equation",
       .ndense = 2,
       .terms = {{0, 1}, {1, 5}},
       .gammas = {0.6},
       .S = 1.1,
       .uncoupled_equation = 4},
      {.name = "US(2) x identity",
       .ndense = 2,
       .terms = {{0, 1}, {10001 + 10000, 6}},
       .gammas = {1.0},
       .S = 1.7,
       .us2 = {2.0, -0.6, 1.5}},
      // Rows of the dense block summed by column: random equations in it, one of them skipped.
      {.name = "random equations in the dense block",
       .ndense = 5,
       .terms = {{1, 6}, {0, 3}},
       .gammas = {0.9},
       .S = 1.4},
      {.name = "a skipped position in the dense block",
       .ndense = 6,
       .terms = {{0, 1}, {1, 4}, {2, 5}},
       .gammas = {0.7, 1.6},
       .S = 0.9,
       .skipped_equation = 4},
      {.name = "US(2) x identity in the dense block",
       .ndense = 6,
       .terms = {{0, 1}, {10001 + 10000, 8}},
       .gammas = {1.0},
       .S = 1.2,
       .us2 = {1.6, 0.5, 1.1}},
      {.name = "stores too short in both phases",
       .ndense = 2,
       .terms = {{0, 1}, {20001, 8}, {1, 3}},
       .gammas = {0.5},
       .S = 1.3,
       .capacity = 12,
       .us2 = {1.2, 0.4, 0.9}},
      // Long rows held by column in a separator and in the upper part of the larger group, whose
      // positions lie above those of the smaller group held as lists.
      {.name = "a separator over two uncoupled groups",
       .ndense = 2,
       .terms = {{0, 1}, {1, 40}},
       .gammas = {0.8},
       .S = 1.3,
       .skipped_equation = 30,
       .split = {4, 8}},
  };
}

TEST(OutlierStatistics, AgreeWithTheDenseFormulas) {
  for (const outlier_case &c : formula_cases()) {
    SCOPED_TRACE(c.name);
    const run_result r = run(c);
    ASSERT_FALSE(r.eh.terminate) << (r.eh.message_count > 0 ? r.eh.msg(r.eh.message_count).message : "");
    EXPECT_EQ(r.aiopt51, 3);
    if (c.capacity > 0) {
      EXPECT_GT(r.capacity, c.capacity); // grown, not given up
    }
    double scale = 0.0;
    for (std::size_t i = 2; i < r.gi.size(); ++i)
      scale = std::max({scale, std::abs(r.want_gi[i]), std::abs(r.want_var[i])});
    ASSERT_GT(scale, 0.0);
    for (std::size_t i = 2; i < r.gi.size(); ++i) {
      SCOPED_TRACE("equation " + std::to_string(i));
      EXPECT_NEAR(r.gi[i], r.want_gi[i], 1e-12 * scale);
      EXPECT_NEAR(r.var[i], r.want_var[i], 1e-12 * scale);
    }
  }
}

// Rows held by column take the same additions in the same order as the linked lists: the statistics
// are the same numbers, whichever rows are held so and however the closing rows are blocked.
TEST(OutlierStatistics, RowsByColumnGiveTheNumbersOfTheLists) {
  struct mode {
    int method;
    i8b block;
  };
  const std::vector<mode> modes{{0, 0}, {1, 0}, {1, 3}, {0, 5}};
  for (const outlier_case &c : formula_cases()) {
    SCOPED_TRACE(c.name);
    test_hooks::force_outlier_rows(-1);
    outlier_cell_counts lists;
    test_hooks::set_outlier_cell_counts(&lists);
    const run_result want = run(c);
    ASSERT_FALSE(want.eh.terminate);
    EXPECT_EQ(lists.rows_by_column, 0);
    EXPECT_GT(lists.added, 0);
    for (const mode &m : modes) {
      SCOPED_TRACE("method " + std::to_string(m.method) + ", block " + std::to_string(m.block));
      test_hooks::force_outlier_rows(m.method, m.block);
      outlier_cell_counts counts;
      test_hooks::set_outlier_cell_counts(&counts);
      const run_result got = run(c);
      ASSERT_FALSE(got.eh.terminate);
      EXPECT_GT(counts.rows_by_column, 0);
      EXPECT_GT(counts.visited, 0);
      for (std::size_t i = 2; i < got.gi.size(); ++i) {
        SCOPED_TRACE("equation " + std::to_string(i));
        EXPECT_EQ(got.gi[i], want.gi[i]);
        EXPECT_EQ(got.var[i], want.var[i]);
      }
    }
  }
  test_hooks::reset();
}

// A skipped position carries nothing: its own equation keeps the variance of G⁻¹ alone.
TEST(OutlierStatistics, SkippedPositionKeepsItsOwnVariance) {
  const outlier_case skipped{.name = "skip",
                             .ndense = 2,
                             .terms = {{0, 1}, {1, 7}},
                             .gammas = {0.9},
                             .S = 1.2,
                             .skipped_equation = 5};
  const run_result a = run(skipped);
  EXPECT_DOUBLE_EQ(a.var[5], 1.0 / (0.9 * 1.2));
  EXPECT_DOUBLE_EQ(a.gi[5], std::sin(1.7 * 5) / (0.9 * 1.2));
}

TEST(OutlierStatistics, FewerThanThreeColumnsLeaveTheSolutionsAlone) {
  const outlier_case c{.name = "two columns", .ndense = 2, .terms = {{0, 1}, {1, 4}}, .gammas = {0.5}};
  const run_result r = run(c, 2);
  EXPECT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.aiopt51, 2);
  for (std::size_t i = 1; i < r.gi.size(); ++i) {
    EXPECT_EQ(r.gi[i], -7.0);
    EXPECT_EQ(r.var[i], -7.0);
  }
}

} // namespace
} // namespace k7vgiua_test
} // namespace ondrel
