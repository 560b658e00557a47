#include "engine/iteration/k7vwvg.hpp"
#include "engine/iteration/per_value_products.hpp"

#include "engine/structures/packed_triangle.hpp"

#include "store_contents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

namespace ondrel {
namespace working_variables_test {
namespace {

using test::cellmap;
using test::contents;
using test::fill_store;

// --- k7vwvg -------------------------------------------------------------------------------------------

struct random_terms {
  error_handler eh;
  ainv_mtxs work, known;
  farray1<linklist> cells;
  i8b used = 0, capacity;
  farray2<i8b> keys{1, 2, 1, 4}, STRUC{1, 15, 1, 3}, refs{7, 12, 1, 3}, prefs{1, 6, 1, 4};
  std::vector<i8b> sizes, sections, codes, counts;
  std::vector<double> gammas{0.5, 2.0, 1.0, 1.0}, u, ldets{0.0, 0.0, 0.0};
  i8b N;
  double log_det = 0.0;

  random_terms(std::vector<i8b> sizes_, std::vector<i8b> codes_, i8b capacity_)
      : capacity(capacity_), sizes(sizes_), codes(codes_) {
    N = 1;
    for (const i8b n : sizes)
      N += n;
    sections.assign(sizes.size(), 0);
    counts = sizes;
    u.assign(static_cast<std::size_t>(N), 0.0);
    cells.allocate(1, capacity);
    keys.fill(0);
    refs.fill(0);
    prefs.fill(0);
    for (i8b p = 1; p <= 4; ++p)
      keys(1, p) = 2 + p; // keys 3 ..
    STRUC.fill(0);
  }
  void run() {
    k7vwvg(eh, cells, used, capacity, keys,
           {.NEQ = N,
            .NT = static_cast<i8b>(sizes.size()),
            .term_sizes = fspan1<const i8b>(sizes),
            .term_links = fspan1<const i8b>(codes),
            .term_status = fspan1<const i8b>(sections),
            .active_status = 1},
           {.STRUC = STRUC,
            .GAMREF = prefs,
            .STRREF = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = fspan1<const wp>(ldets),
            .known = known,
            .work = work},
           fspan1<wp>(u), log_det, fspan1<const i8b>(counts), false);
  }
};

TEST(RandomWorkingVariables, ScaledIdentityTermsOfTheOneWayFixture) {
  // μ fixed; A (3, dense, θ₂ = 2) and B (4, sparse, θ₁ = 0.5) random.
  random_terms r({1, 3, 4}, {0, 2, 1}, 9);
  r.u = {0.0, 5.0, 0.3, 0.0, -0.3, 0.25, -0.5, 0.0, 0.125};
  r.used = 3; // reset to N on entry
  r.run();
  ASSERT_FALSE(r.eh.terminate) << r.eh.eht_last_message();
  cellmap want;
  for (const i8b e : {3, 5})
    want[{e, 4}] = r.u[static_cast<std::size_t>(e - 1)] / 2.0;
  for (const i8b e : {6, 7, 9})
    want[{e, 3}] = r.u[static_cast<std::size_t>(e - 1)] / 0.5;
  EXPECT_EQ(contents(r.cells, r.N), want);
  EXPECT_EQ(r.used, 9);
  EXPECT_NEAR(r.log_det, 3 * std::log(2.0) + 4 * std::log(0.5), 1e-14);
}

TEST(RandomWorkingVariables, ZeroParameterAndZeroSolutions) {
  {
    random_terms r({4}, {1}, 5);
    r.gammas[0] = 0.0;
    r.u = {0, 1, 2, 3, 4};
    r.run();
    EXPECT_TRUE(contents(r.cells, r.N).empty());
    EXPECT_EQ(r.log_det, 0.0);
  }
  {
    random_terms r({4}, {1}, 5);
    r.run();
    EXPECT_TRUE(contents(r.cells, r.N).empty());
    EXPECT_EQ(r.used, 5);
    EXPECT_NEAR(r.log_det, 4 * std::log(0.5), 1e-14);
  }
  {
    // The store grows by N when a term might not fit.
    random_terms r({2, 3}, {1, 2}, 6);
    r.u = {0, 1, 1, 1, 1, 1};
    r.run();
    ASSERT_FALSE(r.eh.terminate);
    EXPECT_EQ(r.capacity, 12);
    EXPECT_EQ(contents(r.cells, r.N).size(), 5u);
  }
}

TEST(RandomWorkingVariables, LogDeterminantOfStructuredTerms) {
  struct rule {
    const char *what;
    i8b cls1, nparam1, cls2, groups;
    double want; // with ld = (0.7, 1.3)
  };
  // P = 2 x 5 = 10: (a) a known matrix with 1 group: ld₂ 10/5 + ld₁ ((5 - 1)(10/5))/2; (b) DIAG by known
  // with one of its two parameters non-zero: 1 ld₂ + (10/2) ld₁; (c) plain: (10/2) ld₁ + (10/5) ld₂.
  const rule rules[] = {{"known with groups", 9, 3, -1, 1, 1.3 * 2 + 0.7 * 4},
                        {"DIAG by known", 8, 2, -1, 0, 1.3 * 1 + 0.7 * 5},
                        {"plain", 9, 3, 1, 0, 0.7 * 5 + 1.3 * 2}};
  for (const rule &c : rules) {
    random_terms r({10}, {20001}, 11);
    const i8b kp = r.known.amtxs_get_free_pos(r.eh);
    r.known.m(kp).nrow = 5;
    r.known.m(kp).ngroups = c.groups;
    r.STRUC(1, 1) = 2;
    r.STRUC(2, 1) = c.nparam1;
    r.STRUC(3, 1) = c.cls1;
    r.STRUC(4, 1) = 2;
    r.gammas = {1.0, 0.0, 0.4, 1.0}; // DIAG parameters 2 and 3: one is zero
    r.STRUC(1, 2) = 5;
    r.STRUC(3, 2) = c.cls2 < 0 ? -kp : c.cls2;
    r.ldets = {0.7, 1.3, 0.0};
    r.run();
    EXPECT_NEAR(r.log_det, c.want, 1e-14) << c.what;
    ASSERT_FALSE(r.eh.terminate) << c.what << ": " << r.eh.eht_last_message();
  }
  // A known matrix with groups alone adds its own log-determinant.
  random_terms one({5}, {10001}, 6);
  const i8b kp = one.known.amtxs_get_free_pos(one.eh);
  one.known.m(kp).nrow = 5;
  one.known.m(kp).ngroups = 2;
  one.STRUC(1, 1) = 5;
  one.STRUC(3, 1) = -kp;
  one.ldets = {0.9, 0.0, 0.0};
  one.run();
  EXPECT_NEAR(one.log_det, 0.9, 1e-15);
}

// --- k7vwv1, k7vwvz, k7vwvc ---------------------------------------------------------------------------

// Three keys; solutions of equations 2 and 4 (3 empty); one data value: header y = 3, then columns 2, 3, 4.
struct per_value {
  error_handler eh;
  farray1<linklist> solutions, rhs_cells;
  i8b rhs_used = 4, rhs_cursor = 0, rhs_free = 0, rhs_capacity = 8;
  std::vector<double> xv{3.0, 1.0, 2.0, 0.5, 7.0}, d{3.0, 0.0, 0.0}, u = std::vector<double>(3),
                                                                     tri = std::vector<double>(6, 0.0);
  std::vector<i8b> xc{1, 2, 3, 4, 1};
  farray2<i8b> table{1, 2, 1, 4};
  double weight = 2.0;

  per_value() {
    fill_store(solutions, 4, 8, {{2, 1, 0.5}, {2, 3, 2.0}, {4, 2, 1.5}});
    rhs_cells.allocate(1, rhs_capacity);
    table.fill(0);
  }
  equation_row_store rhs() { return {rhs_cells, rhs_used, rhs_cursor, rhs_free, rhs_capacity}; }
  void run() {
    k7vwv1(eh, fspan1<wp>(d), fspan1<const wp>(xv), fspan1<const i8b>(xc), solutions, 1, 3, fspan1<wp>(tri),
           rhs(), weight, table, fspan1<wp>(u));
  }
};

TEST(PerValueProducts, FittedValuesCrossProductsAndRightHandSides) {
  per_value p;
  p.table(1, 3) = -1; // equation 3 takes no right-hand side
  p.run();
  ASSERT_FALSE(p.eh.terminate);
  const std::vector<double> d{3.0 + 0.5, 0.5 * 1.5, 2.0}; // y, then the fitted values
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_DOUBLE_EQ(p.d[k], d[k]);
  for (i8b i = 1; i <= 3; ++i)
    for (i8b m = 1; m <= i; ++m)
      EXPECT_DOUBLE_EQ(p.tri[static_cast<std::size_t>(packed_index(i, m) - 1)],
                       2.0 * d[static_cast<std::size_t>(i - 1)] * d[static_cast<std::size_t>(m - 1)]);
  cellmap want;
  const std::pair<i8b, double> entries[] = {{1, 3.0}, {2, 1.0}, {4, 0.5}};
  for (const auto &[e, x] : entries)
    for (i8b k = 1; k <= 3; ++k)
      want[{e, k}] = x * 2.0 * d[static_cast<std::size_t>(k - 1)];
  const cellmap got = contents(p.rhs_cells, 4);
  ASSERT_EQ(got.size(), want.size());
  for (const auto &[k, x] : want)
    EXPECT_NEAR(got.at(k), x, 1e-14);
}

// The right-hand sides summed per equation over two data values and written once hold the sums of
// their products (the store grows for them); products of 1e-15 or less make no cell; a row already
// holding cells is refused; a size over the limit is declined, for the caller's own path.
TEST(PerValueProducts, RightHandSidesSummedPerEquation) {
  const auto value = [](per_value &p, rhs_row_sums &sums, double y) {
    std::fill(p.d.begin(), p.d.end(), 0.0);
    p.d[0] = y;
    k7vwv1(p.eh, fspan1<wp>(p.d), fspan1<const wp>(p.xv), fspan1<const i8b>(p.xc), p.solutions, 1, 3,
           fspan1<wp>(p.tri), p.rhs(), p.weight, p.table, fspan1<wp>(p.u), &sums);
  };
  rhs_row_sums sums;
  EXPECT_FALSE(sums.prepare(3, 4, 11));
  ASSERT_TRUE(sums.prepare(3, 4, 12));
  per_value p;
  p.table(1, 3) = -1; // equation 3 takes no right-hand side
  value(p, sums, 3.0);
  value(p, sums, 1.0);
  ASSERT_FALSE(p.eh.terminate);
  EXPECT_TRUE(contents(p.rhs_cells, 4).empty());
  ASSERT_TRUE(sums.write_rows(p.eh, p.rhs()));
  cellmap want;
  const std::pair<i8b, double> entries[] = {{1, 3.0}, {2, 1.0}, {4, 0.5}};
  for (const auto &[e, x] : entries) {
    want[{e, 1}] = x * 2.0 * (3.5 + 1.5);
    want[{e, 2}] = 2 * x * 2.0 * 0.75;
    want[{e, 3}] = 2 * x * 2.0 * 2.0;
  }
  const cellmap got = contents(p.rhs_cells, 4);
  ASSERT_EQ(got.size(), want.size());
  for (const auto &[k, x] : want)
    EXPECT_NEAR(got.at(k), x, 1e-14);

  ASSERT_TRUE(sums.prepare(3, 4, 12));
  per_value q;
  q.weight = 1e-17; // every product 1e-15 or less
  value(q, sums, 3.0);
  ASSERT_TRUE(sums.write_rows(q.eh, q.rhs()));
  EXPECT_TRUE(contents(q.rhs_cells, 4).empty());

  ASSERT_TRUE(sums.prepare(3, 4, 12));
  per_value r;
  value(r, sums, 3.0);
  r.rhs_cells(2) = linklist{1, 0, 5.0};
  EXPECT_FALSE(sums.write_rows(r.eh, r.rhs()));
  ASSERT_TRUE(r.eh.terminate);
  EXPECT_EQ(r.eh.msg(r.eh.message_count).message, "row 2 of the equation-row store is not empty");
}

// One to five keys (loops of a fixed length for one to three, the general loop above): two data values
// over a store whose rows hold some of the keys give the fitted values, the weighted cross products
// and the right-hand sides summed per equation of a direct computation.
TEST(PerValueProducts, EveryKeyCountAgreesWithADirectSum) {
  // Data values: header (column 1, y), then columns 2..4; the second value has no column 3.
  const std::vector<double> xv{3.0, 1.0, 2.0, 0.5, -1.5, 0.25, 4.0, 1.0};
  const std::vector<i8b> xc{1, 2, 3, 4, 1, 2, 4, 1};
  const i8b starts[] = {1, 5};
  const double weight = 0.75;
  for (i8b nk = 1; nk <= 5; ++nk) {
    SCOPED_TRACE(nk);
    error_handler eh;
    // Row e holds the keys k with (e + k) % 3 != 0, value e + k / 8.
    std::vector<std::tuple<i8b, i8b, double>> cells;
    std::vector<std::vector<double>> sol(5, std::vector<double>(static_cast<std::size_t>(nk), 0.0));
    for (i8b e = 2; e <= 4; ++e)
      for (i8b k = 1; k <= nk; ++k)
        if ((e + k) % 3 != 0) {
          cells.emplace_back(e, k, static_cast<double>(e) + static_cast<double>(k) / 8.0);
          sol[static_cast<std::size_t>(e)][static_cast<std::size_t>(k - 1)] = std::get<2>(cells.back());
        }
    farray1<linklist> solutions, rhs_cells;
    fill_store(solutions, 4, 4 + 4 * nk, cells);
    rhs_cells.allocate(1, 64);
    i8b used = 4, cursor = 0, free_count = 0, capacity = 64;
    const equation_row_store rhs{rhs_cells, used, cursor, free_count, capacity};
    farray2<i8b> table(1, 2, 1, 4);
    table.fill(0);
    rhs_row_sums sums;
    ASSERT_TRUE(sums.prepare(nk, 4, 1000));
    std::vector<double> tri(static_cast<std::size_t>(packed_length(nk)), 0.0),
        u(static_cast<std::size_t>(nk));
    std::vector<double> want_tri(tri.size(), 0.0), want_sums(static_cast<std::size_t>(4 * nk), 0.0);
    data_value_products products(eh, fspan1<const wp>(xv.data(), 1, 8), fspan1<const i8b>(xc.data(), 1, 8),
                                 solutions, nk, fspan1<wp>(tri), rhs, table, fspan1<wp>(u), &sums);
    for (const i8b start : starts) {
      std::vector<double> d(static_cast<std::size_t>(nk), 0.0);
      d[0] = xv[static_cast<std::size_t>(start - 1)];
      std::vector<double> want = d;
      for (i8b j = start + 1; j <= 8 && xc[static_cast<std::size_t>(j - 1)] > 1; ++j)
        for (i8b k = 0; k < nk; ++k)
          want[static_cast<std::size_t>(k)] +=
              xv[static_cast<std::size_t>(j - 1)] *
              sol[static_cast<std::size_t>(xc[static_cast<std::size_t>(j - 1)])][static_cast<std::size_t>(k)];
      products.add(fspan1<wp>(d), start, weight);
      for (i8b k = 0; k < nk; ++k)
        EXPECT_DOUBLE_EQ(d[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)]);
      for (i8b i = 1; i <= nk; ++i)
        for (i8b m = 1; m <= i; ++m)
          want_tri[static_cast<std::size_t>(packed_index(i, m) - 1)] +=
              weight * want[static_cast<std::size_t>(i - 1)] * want[static_cast<std::size_t>(m - 1)];
      for (i8b j = start, previous = 0; j <= 8 && xc[static_cast<std::size_t>(j - 1)] > previous; ++j) {
        previous = xc[static_cast<std::size_t>(j - 1)];
        for (i8b k = 0; k < nk; ++k)
          want_sums[static_cast<std::size_t>((previous - 1) * nk + k)] +=
              xv[static_cast<std::size_t>(j - 1)] * weight * want[static_cast<std::size_t>(k)];
      }
    }
    ASSERT_FALSE(eh.terminate);
    for (std::size_t k = 0; k < tri.size(); ++k)
      EXPECT_NEAR(tri[k], want_tri[k], 1e-13 * std::max(1.0, std::abs(want_tri[k]))) << "element " << k;
    for (std::size_t k = 0; k < want_sums.size(); ++k)
      EXPECT_NEAR(sums.sums[k], want_sums[k], 1e-13 * std::max(1.0, std::abs(want_sums[k]))) << "sum " << k;
  }
}

TEST(PerValueProducts, ZeroFittedValueAndNegativeFreeCount) {
  per_value p;
  p.xv[3] = 0.0; // equation 4 contributes nothing: d(2) stays 0
  p.tri[packed_index(2, 2) - 1] = 7.0;
  p.run();
  EXPECT_EQ(p.d[1], 0.0);
  EXPECT_EQ(p.tri[packed_index(2, 1) - 1], 0.0);
  EXPECT_EQ(p.tri[packed_index(2, 2) - 1], 7.0);
  EXPECT_EQ(p.tri[packed_index(3, 2) - 1], 0.0);

  per_value q;
  q.rhs_used = 6; // cell 5 heads a free chain that the free count of 0 does not promise
  q.rhs_cursor = 5;
  q.rhs_capacity = 20;
  q.rhs_cells.allocate(1, 20);
  q.rhs_cells(5).next = 6;
  q.run();
  ASSERT_TRUE(q.eh.terminate);
  EXPECT_EQ(q.eh.msg(q.eh.message_count).message, "something wrong with workspace");
  EXPECT_EQ(q.eh.msg(q.eh.message_count).iv, 6);
}

TEST(PerValueProducts, FittedValuesIntoTheWorkingVariableStore) {
  per_value p;
  farray1<linklist> wv;
  fill_store(wv, 3, 10, {{2, 2, 1.0}});
  i8b hint = 2, used = 3;
  k7vwvz(p.eh, wv, 2, hint, used, 10, p.xv, p.xc, p.solutions, 1);
  ASSERT_FALSE(p.eh.terminate);
  EXPECT_EQ(contents(wv, 3), (cellmap{{{2, 1}, 0.5}, {{2, 2}, 1.0 + 0.75}, {{2, 3}, 2.0}}));
  // A value without design entries adds nothing.
  k7vwvz(p.eh, wv, 1, hint, used, 10, p.xv, p.xc, p.solutions, 5);
  EXPECT_EQ(wv(1).column, 0);
  // No spare cell: the internal error, nothing written past the capacity.
  farray1<linklist> full;
  fill_store(full, 1, 2, {{1, 5, 1.0}, {1, 6, 1.0}});
  i8b h = 0, u2 = 2;
  k7vwvz(p.eh, full, 1, h, u2, 2, p.xv, p.xc, p.solutions, 1);
  ASSERT_TRUE(p.eh.terminate);
  EXPECT_EQ(p.eh.msg(p.eh.message_count).etype, ehs_internal);
  EXPECT_EQ(u2, 2);
}

TEST(PerValueProducts, CombinedTermRowsCopied) {
  // Terms: scaled identity (2 eq.), combined with form codes 1 (2 eq.), of another section (2 eq.), combined
  // with form codes 2 x 1 (2 x 1 eq.).
  error_handler eh;
  farray1<linklist> solutions, rhs_cells;
  fill_store(solutions, 9, 20, {{2, 1, 1.0}, {4, 2, 1.0}, {6, 1, 1.0}, {8, 1, 0.5}, {8, 3, 2.5}});
  rhs_cells.allocate(1, 12);
  i8b used = 9, cursor = 0, free_count = 0, capacity = 12;
  farray2<i8b> STRUC(1, 15, 1, 4);
  STRUC.fill(0);
  for (i8b c = 1; c <= 4; ++c) {
    STRUC(1, c) = c == 4 ? 1 : 2;
    STRUC(15, c) = c == 3 ? 2 : 1;
  }
  STRUC(15, 2) = 2; // the other section's term
  const std::vector<i8b> sizes{2, 2, 2, 2}, sections{0, 0, 2, 1}, codes{5, 10001, 10002, 20003};
  k7vwvc(eh, solutions, equation_row_store{rhs_cells, used, cursor, free_count, capacity}, 3, 4,
         fspan1<const i8b>(sizes), fspan1<const i8b>(sections), 1, fspan1<const i8b>(codes), STRUC);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(contents(rhs_cells, 9), (cellmap{{{8, 1}, 0.5}, {{8, 3}, 2.5}}));
}

} // namespace
} // namespace working_variables_test
} // namespace ondrel
