/*
 * Compares the rows that the row server returns with entries worked out by hand or with a dense
 * matrix built in the test. A test makes a `stores`, registers values in its working or known
 * store, sets fields of `struc` where a layout depends on them, and asks for one row through `row`
 * or for a whole matrix through `expect_rows`. The identifiers returned on registration are what
 * the calls take, and a minus sign or an added flag changes how the values are used. The error
 * tests take new stores for their cases and read the last message.
 */
#include "engine/structures/k7vvrw.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/k7vain.hpp"
#include "row_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace ondrel {
namespace k7vvrw_test {
namespace {

using namespace ondrel::test;
using entries = std::map<i8b, double>;

// ---- The small cases, one table ----

struct small_case {
  std::string name;
  // Registers the values of the case and sets the arguments through the references. They are all
  // zero beforehand, so a case assigns just those it needs, and zero stands for no scale, no data
  // and no selector.
  std::function<void(stores &, i8b &kind, i8b &a, i8b &d, i8b &t)> setup;
  i8b n, r;
  // The exact set of stored entries by column, counted from 1. A stored zero is an entry, so {{2,
  // 0.0}} and {} are different results.
  entries expected;
};

std::vector<small_case> small_cases() {
  return {
      {"kind -1 gives a zero diagonal entry",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         // Row 2 comes back with one entry whose value is zero, not as an empty row; the size
         // check in the test tells the two apart.
         k = -1;
         d = s.add_work({5.0});
       },
       3,
       2,
       {{2, 0.0}}},
      {"an identifier the store lacks gives the identity row",
       [](stores &, i8b &k, i8b &, i8b &d, i8b &) {
         k = 2;
         // Nothing was registered in this store, so 77 resolves to no data and row 3 is the third
         // row of the identity, whatever the kind asks for.
         d = 77;
       },
       3,
       3,
       {{3, 1.0}}},
      {"Toeplitz row 2",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 2;
         // Value k belongs to lag k - 1. Row 2 of order 3 sees the lags 1, 0, 1, hence 0.5, 1.0,
         // 0.5; the 0.25 of lag 2 appears just in rows 1 and 3.
         d = s.add_work({1.0, 0.5, 0.25});
       },
       3,
       2,
       {{1, 0.5}, {2, 1.0}, {3, 0.5}}},
      {"band of order 4, row 1",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 3;
         // The diagonal comes first and the subdiagonal after it, 4 + 3 = 7 values. Row 1 has its
         // diagonal 1 and, by symmetry, element (2,1) = 0.1 in column 2.
         d = s.add_work({1, 2, 3, 4, 0.1, 0.2, 0.3});
       },
       4,
       1,
       {{1, 1.0}, {2, 0.1}}},
      {"band of order 4, row 4",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 3;
         // The last row has no right neighbour: it takes the fourth diagonal value 4 and the third
         // subdiagonal value 0.3, and a fifth column must not appear.
         d = s.add_work({1, 2, 3, 4, 0.1, 0.2, 0.3});
       },
       4,
       4,
       {{3, 0.3}, {4, 4.0}}},
      {"packed triangle with a zero row",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 9;
         // Packed by rows, the triangle has (2,1) = 0, (2,2) = 0 and (3,2) = 0, so row 2 is zero
         // throughout. Zero off-diagonals are dropped but the diagonal stays, which leaves one
         // entry.
         d = s.add_work({1, 0, 0, 0.5, 0, 2});
       },
       3,
       2,
       {{2, 0.0}}},
      {"pair (2,1) without data, row 2",
       [](stores &, i8b &k, i8b &, i8b &, i8b &) { k = 1002; },
       3,
       2,
       {{1, 1.0}}},
      {"pair (2,1) without data, row 1",
       [](stores &, i8b &k, i8b &, i8b &, i8b &) { k = 1002; },
       3,
       1,
       {{2, 1.0}}},
      {"pair (2,1) without data, row 3", [](stores &, i8b &k, i8b &, i8b &, i8b &) { k = 1002; }, 3, 3, {}},
      {"diagonal scale (2, 3) on a correlation row",
       [](stores &s, i8b &k, i8b &a, i8b &d, i8b &) {
         k = 9;
         d = s.add_work({1.0, 0.5, 1.0});
         // The flag added to the identifier makes the scale a diagonal with one value per row. Row
         // 1 becomes 2 * 1.0 * 2 = 4 and 2 * 0.5 * 3 = 3.
         a = s.add_work({2.0, 3.0}) + ainv_id_flag;
       },
       2,
       1,
       {{1, 4.0}, {2, 3.0}}},
      {"a scalar scale with t < 0 multiplies by its square",
       [](stores &s, i8b &k, i8b &a, i8b &d, i8b &t) {
         k = 2;
         d = s.add_work({2.0, 0.5});
         // A negated identifier marks a scale of one value. With t = -1 the factor is 3 * 3 = 9,
         // so the Toeplitz row 2.0, 0.5 turns into 18.0, 4.5.
         a = -s.add_work({3.0});
         t = -1;
       },
       2,
       1,
       {{1, 18.0}, {2, 4.5}}},
      {"block Toeplitz, row 4",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 2;
         d = s.add_work({10, 11, 12, 13, 14});
         // The index holds a pair for each row, and the first number of a pair is the row where
         // the block starts, which is also where the block's values start in D. Rows 3 to 5 start
         // at 3, so lags 0, 1, 2 read 12, 13, 14 and row 4 becomes 13, 12, 13.
         const i8b e = stores::add(s.eh, s.known, {0.0}, 10, 5, {1, 0, 1, 0, 3, 0, 3, 0, 3, 0});
         // Field 9 of the structure links it to the known entry through the negated identifier;
         // without it the kind would be read as one plain Toeplitz matrix.
         s.struc(9, 1) = -e;
       },
       5,
       4,
       {{3, 13.0}, {4, 12.0}, {5, 13.0}}},
      {"block Toeplitz, row 1",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 2;
         d = s.add_work({10, 11, 12, 13, 14});
         // Row 1 lies in the block of rows 1 and 2 and reads lags 0 and 1 at positions 1 and 2,
         // giving 10 and 11. Column 3 belongs to the next block and gets no entry.
         const i8b e = stores::add(s.eh, s.known, {0.0}, 10, 5, {1, 0, 1, 0, 3, 0, 3, 0, 3, 0});
         s.struc(9, 1) = -e;
       },
       5,
       1,
       {{1, 10.0}, {2, 11.0}}},
      {"block Toeplitz, a row outside every block is empty",
       [](stores &s, i8b &k, i8b &, i8b &d, i8b &) {
         k = 2;
         d = s.add_work({10, 11, 12});
         // Row 3 names 9 as its block start, past the order 3, so it belongs to no block.
         const i8b e = stores::add(s.eh, s.known, {0.0}, 10, 3, {1, 0, 1, 0, 9, 0});
         s.struc(9, 1) = -e;
       },
       3,
       3,
       {}},
  };
}

class SmallRows : public ::testing::TestWithParam<small_case> {};

// Equal sizes together with the presence of every expected column rule out extra entries. The
// presence is asserted before the value is read because `at` throws on an absent column.
TEST_P(SmallRows, GiveTheListedEntries) {
  const small_case &c = GetParam();
  stores s;
  i8b kind = 0, a = 0, d = 0, t = 0;
  c.setup(s, kind, a, d, t);
  const auto got = s.row(kind, a, d, c.n, c.r, t);
  ASSERT_FALSE(s.eh.terminate);
  ASSERT_EQ(got.v.size(), c.expected.size());
  for (const auto &[col, val] : c.expected) {
    ASSERT_TRUE(got.v.count(col)) << "column " << col;
    EXPECT_DOUBLE_EQ(got.v.at(col), val) << "column " << col;
  }
}

// GoogleTest accepts letters, digits and underscores in a parameter name, so other characters
// become underscores: "kind -1" turns into "kind__1". Case names must stay distinct after this
// change. The cast is needed because `isalnum` is undefined for a negative char.
INSTANTIATE_TEST_SUITE_P(RowServer, SmallRows, ::testing::ValuesIn(small_cases()), [](const auto &info) {
  std::string n;
  for (char ch : info.param.name)
    n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(RowServer, CombinedIndexGivesTheRowAndLeavesTheQuotient) {
  stores s;
  const i8b d = s.add_work({1.0, 0.5, 0.25});
  // Row 0 tells the server to take the row from the combined index, counted from zero: 16 mod 3 +
  // 1 = 2, and 16 / 3 = 5 is left for the next factor.
  const auto got = s.row(2, 0, d, 3, 0, 0, 0, 3 * 5 + 1); // row 2, quotient 5
  EXPECT_EQ(got.index_after, 5);
  EXPECT_DOUBLE_EQ(got.v.at(2), 1.0);
  EXPECT_DOUBLE_EQ(got.v.at(3), 0.5);
}

// The numbering starts at 1: packed positions 1, 2, 3 are (1,1), (2,1), (2,2), while the strictly
// lower numbers 1, 2, 3 are (2,1), (3,1), (3,2). Inverting k = i(i+1)/2 by a square root is most
// delicate at the ends of rows, so all 4095 positions up to order 90 are tried.
TEST(RowServer, PairNumberingThroughTheSquareRoot) {
  // Packed positions enumerated row by row, and the strictly lower pairs likewise.
  i8b k = 0, ks = 0;
  for (i8b i = 1; i <= 90; ++i)
    for (i8b j = 1; j <= i; ++j) {
      i8b pi = 0, pj = 0;
      k7vvrw_detail::pair_of(++k, false, pi, pj);
      ASSERT_EQ(std::make_pair(pi, pj), std::make_pair(i, j)) << "k = " << k;
      if (j < i) {
        k7vvrw_detail::pair_of(++ks, true, pi, pj);
        ASSERT_EQ(std::make_pair(pi, pj), std::make_pair(i, j)) << "strictly lower k = " << ks;
      }
    }
}

// ---- Dense reconstruction: every row of every kind against the matrix built here ----

dmat unit_pair(i8b n, i8b i, i8b j) {
  // With i = j both assignments hit the same element, so a diagonal pair has the value 1 and not
  // 2.
  dmat e = zeros(n);
  el(e, i, j) = 1.0;
  el(e, j, i) = 1.0;
  return e;
}

TEST(RowServerDense, ToeplitzBandsAndDiagonal) {
  const i8b n = 6;
  stores s;
  const std::vector<double> v{3.0, -0.7, 0.4, 0.0, 0.2, -0.1};
  dmat T = zeros(n);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      el(T, i, j) = v[static_cast<std::size_t>(std::abs(i - j))];
  // The arguments are the dense matrix, kind, scale and data, then optionally the selector, the
  // known entry and a tolerance. The order is not passed, since the matrix carries it.
  s.expect_rows(T, 2, 0, s.add_work(v));

  const dmat A = some_symmetric(n, 7);
  // Kind 2 + w is a band of w subdiagonals, stored diagonal by diagonal from the main one. For n =
  // 6 and w = 3 that makes 6 + 5 + 4 + 3 = 18 values.
  for (i8b w = 1; w <= 3; ++w) {
    std::vector<double> diags;
    dmat B = zeros(n);
    for (i8b k = 0; k <= w; ++k)
      for (i8b j = 1; j <= n - k; ++j) {
        diags.push_back(el(A, j + k, j));
        el(B, j + k, j) = el(B, j, j + k) = el(A, j + k, j);
      }
    s.expect_rows(B, 2 + w, 0, s.add_work(diags));
  }

  const std::vector<double> dg{1.5, 2.5, missing_value, 4.5, 5.5, 6.5};
  dmat G = zeros(n);
  // The dense matrix has a zero where the data value is missing, while the server leaves that row
  // empty; the count below pins this down.
  for (i8b i = 1; i <= n; ++i)
    el(G, i, i) = i == 3 ? 0.0 : dg[static_cast<std::size_t>(i - 1)];
  const i8b gid = s.add_work(dg);
  s.expect_rows(G, 8, 0, gid);
  EXPECT_EQ(s.row(8, 0, gid, n, 3).count, 0) << "a missing diagonal value gives an empty row";
}

TEST(RowServerDense, PackedPlainHalvedAndBlockDiagonal) {
  const i8b n = 5, h = 3;
  stores s;
  const dmat P = some_symmetric(n, 11);
  s.expect_rows(P, 9, 0, s.add_work(packed(P)));

  // Halved: [[0, I], [I, -M]] on half order h, for the packed and the diagonal kinds.
  const dmat M = some_symmetric(h, 5);
  dmat H = zeros(2 * h), HD = zeros(2 * h);
  std::vector<double> md;
  for (i8b i = 1; i <= h; ++i) {
    el(H, i, i + h) = el(H, i + h, i) = el(HD, i, i + h) = el(HD, i + h, i) = 1.0;
    el(HD, i + h, i + h) = -el(M, i, i);
    md.push_back(el(M, i, i));
    for (i8b j = 1; j <= h; ++j)
      el(H, i + h, j + h) = -el(M, i, j);
  }
  // Field 15 set to 2 selects the halved form: the data hold M of order 3, but the rows served are
  // of order 6.
  s.struc(15, 1) = 2;
  s.expect_rows(H, 9, 0, s.add_work(packed(M)));
  s.expect_rows(HD, 8, 0, s.add_work(md));
  // The same store goes on to the block diagonal case, which would otherwise be read as halved
  // too.
  s.struc(15, 1) = 0;

  // Block diagonal: blocks of sizes 2 and 3, their triangles after offsets 0 and 3 of D.
  const dmat B1 = some_symmetric(2, 3), B2 = some_symmetric(3, 4);
  std::vector<double> d = packed(B1);
  for (double x : packed(B2))
    d.push_back(x);
  dmat B = zeros(n);
  for (i8b i = 1; i <= 2; ++i)
    for (i8b j = 1; j <= 2; ++j)
      el(B, i, j) = el(B1, i, j);
  for (i8b i = 1; i <= 3; ++i)
    for (i8b j = 1; j <= 3; ++j)
      el(B, i + 2, j + 2) = el(B2, i, j);
  // Index: element 3 >= 2 marks the layout; 2r + 2 the block, 2r + 3 its first row.
  std::vector<i8b> ix(2 * n + 3, 0);
  ix[2] = 2;
  for (i8b r = 1; r <= n; ++r) {
    // For r = 4, elements 10 and 11 get block 2 and first row 3. The last element written is 2n +
    // 3, which sets the length of the index.
    ix[static_cast<std::size_t>(2 * r + 1)] = r <= 2 ? 1 : 2;
    ix[static_cast<std::size_t>(2 * r + 2)] = r <= 2 ? 1 : 3;
  }
  const i8b e = stores::add(s.eh, s.known, {0.0}, 6003, 5, ix);
  ainv_mtx &en = s.known.m(e);
  // Column b describes block b: its size, then the number of values that come before its triangle.
  // Block 1 takes 2 * 3 / 2 = 3 values, hence the offset 3 of block 2.
  en.NESTA.allocate(1, 2, 1, 2);
  en.NESTA(1, 1) = 2;
  en.NESTA(2, 1) = 0;
  en.NESTA(1, 2) = 3;
  en.NESTA(2, 2) = 3;
  s.struc(9, 1) = -e;
  s.expect_rows(B, 9, 0, s.add_work(d));
}

TEST(RowServerDense, UnitPatternsWithAndWithoutData) {
  const i8b n = 4;
  stores s;
  const dmat P = some_symmetric(n, 13);
  const i8b pid = s.add_work(packed(P));
  const std::vector<double> dd{1.5, -2.0, 0.5, 3.0};
  const i8b did = s.add_work(dd);
  for (i8b m = 1; m <= n; ++m) {
    dmat E = zeros(n);
    el(E, m, m) = 1.0;
    s.expect_rows(E, 100 + m, 0, 0);
    // With diagonal data D the pattern becomes D E D, so the single entry is the square of value
    // m: for m = 2, (-2)^2 = 4.
    el(E, m, m) = dd[static_cast<std::size_t>(m - 1)] * dd[static_cast<std::size_t>(m - 1)];
    s.expect_rows(E, 100 + m, 0, -did);
  }
  i8b k = 0, ks = 0;
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      const dmat E = unit_pair(n, i, j);
      // 1000 + k names a pair by its packed position and 5100 + ks by its strictly lower number,
      // so 1002 and 5101 both mean (2,1). The counter moves in the first call of each kind, and
      // the second must reuse it.
      s.expect_rows(E, 1000 + ++k, 0, 0);
      // Packed data P turn the pattern E into P E P. The dense product adds its terms in its own
      // order, so a small tolerance replaces exact equality.
      s.expect_rows(mul(P, mul(E, P)), 1000 + k, 0, pid, 0, 0, 1e-12);
      if (j < i) {
        s.expect_rows(E, 5100 + ++ks, 0, 0);
        s.expect_rows(mul(P, mul(E, P)), 5100 + ks, 0, -pid, 0, 0, 1e-12);
      }
    }
  // Kind 5000 + l has ones at lag l. The lag stops at n - 1, where just the two corner elements
  // (n,1) and (1,n) are left.
  for (i8b l = 1; l < n; ++l) {
    dmat Bl = zeros(n);
    for (i8b i = 1; i + l <= n; ++i)
      el(Bl, i, i + l) = el(Bl, i + l, i) = 1.0;
    s.expect_rows(Bl, 5000 + l, 0, 0);
    s.expect_rows(mul(P, mul(Bl, P)), 5000 + l, 0, pid, 0, 0, 1e-12);
  }
}

// ---- Scale step ----

// S C S with s = f(variances), as a dense matrix.
dmat scaled(const dmat &C, const std::vector<double> &var, bool inverse) {
  const i8b n = order_of(C);
  dmat V = zeros(n);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j) {
      const double si = std::sqrt(var[static_cast<std::size_t>(i - 1)]),
                   sj = std::sqrt(var[static_cast<std::size_t>(j - 1)]);
      // With variances 4 and 9 the element is multiplied by 2 * 3 = 6, or divided by 6 in the
      // inverse form.
      el(V, i, j) = el(C, i, j) * (inverse ? 1.0 / (si * sj) : si * sj);
    }
  return V;
}

TEST(RowServerScale, DerivativesEqualCentralDifferences) {
  const i8b n = 4;
  const dmat C = some_symmetric(n, 21);
  const std::vector<double> var{1.7, 0.6, 2.4, 1.1};
  for (bool inverse : {false, true}) {
    stores s;
    std::vector<double> sv;
    // The store gets standard deviations or their reciprocals, whereas the derivatives below are
    // taken by the variances themselves.
    for (double x : var)
      sv.push_back(inverse ? 1.0 / std::sqrt(x) : std::sqrt(x));
    const i8b d = s.add_work(packed(C)), a = s.add_work(sv) + ainv_id_flag;
    s.expect_rows(scaled(C, var, inverse), 9, a, d);
    for (i8b t = 1; t <= n; ++t) {
      // A central difference has an error of order h squared, about 1e-10 here, and rounding adds
      // about 1e-16 / 1e-5 = 1e-11. Both stay under the tolerance 1e-8.
      const double h = 1e-5;
      std::vector<double> up = var, down = var;
      up[static_cast<std::size_t>(t - 1)] += h;
      down[static_cast<std::size_t>(t - 1)] -= h;
      const dmat U = scaled(C, up, inverse), L = scaled(C, down, inverse);
      dmat FD = zeros(n);
      for (i8b i = 1; i <= n; ++i)
        for (i8b j = 1; j <= n; ++j) // V^-1 dV V^-1 = -d(V^-1): the inverse form is served negated
          el(FD, i, j) = (inverse ? -1.0 : 1.0) * (el(U, i, j) - el(L, i, j)) / (2 * h);
      s.expect_rows(FD, 9, a, d, inverse ? -t : t, 0, 1e-8);
    }
  }
}

TEST(RowServerScale, OneValueScaleBySelector) {
  const i8b n = 3;
  const double g = 2.5;
  const struct {
    i8b t;
    // A scale of one value applies g for t = 0 and 2, nothing for t = 1 and 3, and g squared for a
    // negative t.
    double factor;
  } cases[] = {{0, g}, {2, g}, {1, 1.0}, {3, 1.0}, {-1, g * g}, {-3, g * g}};
  for (const auto &c : cases) {
    stores s;
    const dmat C = some_symmetric(n, 3);
    dmat F = C;
    for (auto &rw : F)
      for (double &x : rw)
        x *= c.factor;
    s.expect_rows(F, 9, -s.add_work({g}), s.add_work(packed(C)), c.t);
  }
  // 0 < a <= 10000 means no scale; kind -1 and identity rows are scaled too.
  stores s;
  const dmat C = some_symmetric(n, 3);
  s.expect_rows(C, 9, 9999, s.add_work(packed(C)));
  EXPECT_DOUBLE_EQ(s.row(0, -s.add_work({g}), 0, n, 2).v.at(2), g);
}

// ---- Kind 0 over a known matrix ----

struct known_fixture {
  stores s;
  i8b n = 50;
  dmat A;
  i8b sparse_id = 0;
  known_fixture() {
    farray2<i8b> ped(1, 3, 1, n);
    for (i8b k = 1; k <= n; ++k) {
      ped(1, k) = k;
      // A parent's number stays below its child's, as 1 + x % (k - 1) is at most k - 1: for k =
      // 11, 1 + 77 % 10 = 8. The first ten have no parents, and 11 and 12 have one.
      ped(2, k) = k > 10 ? 1 + (k * 7) % (k > 20 ? 20 : k - 1) : 0;
      ped(3, k) = k > 12 ? 1 + (k * 3 + 1) % (k - 1) : 0;
      // Both formulas can pick the same individual; the second parent is then taken as unknown.
      if (ped(3, k) == ped(2, k))
        ped(3, k) = 0;
    }
    sparse_mtx_llist ainv;
    wp logdet = 0;
    i8b G = 0, failure = 0;
    farray1<wp> F(0, n), out(1, n);
    const farray1<i8b> sex(1, 1);
    k7vaig(s.eh, n, ainv, ped, logdet, 0.0, false, false, 0.0, false, false, 0.0, G, 0.0, F, failure, sex);
    EXPECT_EQ(failure, 0);
    A = zeros(n);
    // Element i of the linked list opens row i, and IX(2, e) leads to the next element of the row
    // until it is zero. The list has one triangle, so both sides of A are set.
    for (i8b i = 1; i <= n; ++i)
      for (i8b e = i; e > 0; e = ainv.IX(2, e))
        el(A, i, ainv.IX(1, e)) = el(A, ainv.IX(1, e), i) = ainv.X(e);
    sparse_id = s.known.amtxs_get_free_pos(s.eh);
    farray1<wp> in(1, n);
    in.fill(0.0);
    k7vaip(s.eh, s.known.m(sparse_id), ainv, n, in, out, 0.0);
    EXPECT_FALSE(s.eh.terminate);
  }
};

TEST(RowServerKnown, SparseAInverseRowsTwoPasses) {
  known_fixture f;
  const double g = 1.75;
  dmat gA = f.A;
  for (auto &rw : gA)
    for (double &x : rw)
      x *= g;
  const i8b d = f.s.add_work({g});
  f.s.expect_rows(gA, 0, 0, d, 0, -f.sparse_id);
  // The same store is asked again, so rows served after a full pass must equal those of the first
  // one.
  f.s.expect_rows(gA, 0, 0, d, 0, -f.sparse_id);
}

TEST(RowServerKnown, DiagonalPackedAndLeadingVectorForms) {
  known_fixture f;
  const i8b n = 6;
  const dmat K = some_symmetric(n, 17);
  // The 99s fill the n leading values of the form with code 19. A reader that did not skip them
  // would show them in the rows.
  std::vector<double> diag, lead(static_cast<std::size_t>(n), 99.0);
  for (i8b i = 1; i <= n; ++i)
    diag.push_back(el(K, i, i));
  std::vector<double> lead_packed = lead;
  for (double x : packed(K))
    lead_packed.push_back(x);
  dmat D = zeros(n);
  for (i8b i = 1; i <= n; ++i)
    el(D, i, i) = 2.0 * el(K, i, i);
  dmat K2 = K;
  for (auto &rw : K2)
    for (double &x : rw)
      x *= 2.0;
  stores &s = f.s;
  const i8b d = s.add_work({2.0});
  s.expect_rows(D, 0, 0, d, 0, -stores::add(s.eh, s.known, diag, storage_diagonal, n));
  s.expect_rows(K2, 0, 0, d, 0, -stores::add(s.eh, s.known, packed(K), storage_dense, n));
  s.expect_rows(K2, 0, 0, d, 0, -stores::add(s.eh, s.known, lead_packed, 19, n));
  // Without a class the kind is the scalar times the identity.
  dmat I2 = zeros(n);
  for (i8b i = 1; i <= n; ++i)
    el(I2, i, i) = 2.0;
  s.expect_rows(I2, 0, 0, d);
  // A tridiagonal entry d₁, e₁, d₂, …, d_n: its rows are the band.
  std::vector<double> band;
  dmat T2 = zeros(n);
  for (i8b i = 1; i <= n; ++i) {
    // The values are 4.0, 0.4, 5.0, 0.3 and so on, 2n - 1 = 11 in all, because the last row has no
    // off-diagonal after it.
    band.push_back(3.0 + static_cast<double>(i));
    el(T2, i, i) = 2.0 * band.back();
    if (i < n) {
      band.push_back(0.5 - 0.1 * static_cast<double>(i));
      el(T2, i, i + 1) = el(T2, i + 1, i) = 2.0 * band.back();
    }
  }
  s.expect_rows(T2, 0, 0, d, 0, -stores::add(s.eh, s.known, band, storage_tridiagonal, n));
  // Another storage code: "fixed ainverse".
  const i8b tri = stores::add(s.eh, s.known, std::vector<double>(n, 1.0), storage_vector, n);
  // This comes last because it sets `terminate` in the store that the checks above share.
  s.row(0, 0, d, n, 1, 0, -tri);
  ASSERT_TRUE(s.eh.terminate);
  EXPECT_EQ(last(s.eh).message, "fixed ainverse");
  EXPECT_EQ(last(s.eh).iv, 116);
  EXPECT_EQ(last(s.eh).id, 1);
}

// ---- Failures ----

TEST(RowServerErrors, UndefinedKindsAndPatterns) {
  const struct {
    i8b kind;
    bool data;
    i8b field15;
    i8b a;
    std::string message;
    i8b iv, id;
  } cases[] = {
      {1, true, 0, 0, "undefined structure", 119, 2},   {6, true, 0, 0, "undefined structure", 115, 3},
      {7, true, 0, 0, "undefined structure", 119, 7},   {10, true, 0, 0, "undefined structure", 119, 7},
      {100, true, 0, 0, "undefined structure", 119, 7}, {102, false, 2, 0, "derivative of R", 108, 6},
      {103, false, 3, 0, "derivative of R", 108, 6},
  };
  // Kinds that share a message still differ in iv and id, so these two numbers tell which check
  // reported.
  for (const auto &c : cases) {
    stores s;
    s.struc(15, 1) = c.field15;
    const i8b d = c.data ? s.add_work({1, 2, 3, 4, 5, 6}) : 0;
    s.row(c.kind, c.a, d, 4, 2);
    ASSERT_TRUE(s.eh.terminate) << c.kind;
    EXPECT_EQ(last(s.eh).message, c.message) << c.kind;
    EXPECT_EQ(last(s.eh).etype, ehs_internal);
    EXPECT_EQ(last(s.eh).iv, c.iv) << c.kind;
    EXPECT_EQ(last(s.eh).id, c.id) << c.kind;
  }
}

TEST(RowServerErrors, ShortOrUndefinedInputsNeverWritePastTheRow) {
  {
    stores s; // factor-analytic kinds whose loadings (or level count) the data does not hold
    for (i8b kind : {10001, 13001, 15001, 17501}) {
      // New stores for each kind keep the message and `terminate` of one kind from passing for
      // those of the next.
      stores t;
      t.row(kind, 0, t.add_work({1, 2, 3, 4, 5, 6}), 3, 1);
      ASSERT_TRUE(t.eh.terminate) << kind;
      EXPECT_EQ(last(t.eh).etype, ehs_internal) << kind;
    }
  }
  {
    stores s; // buffers shorter than the order
    const i8b d = s.add_work({1.0, 0.5, 0.25});
    // Two values for an order of 3, filled with -1 so that a write before the length check would
    // show. The routine is called directly here, so the test sets the buffer lengths itself.
    std::vector<double> vals(2, -1.0);
    std::vector<i8b> cols(3, -1);
    const i8b ref[3] = {2, 0, d};
    i8b count = 0, index = 0;
    k7vvrw(s.eh, fspan1<wp>(vals), fspan1<i8b>(cols), count, index, 3, fspan1<const i8b>(ref, 1, 3), s.struc,
           s.work, 0, nullptr, s.known, s.cursors);
    ASSERT_TRUE(s.eh.terminate);
    EXPECT_EQ(last(s.eh).etype, ehs_internal);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vals, std::vector<double>(2, -1.0));
  }
  {
    stores s; // data shorter than the kind needs
    // A packed triangle of order 3 needs 6 values and row 3 reads the last three of them, but the
    // data have two.
    s.row(9, 0, s.add_work({1.0, 0.5}), 3, 3);
    ASSERT_TRUE(s.eh.terminate);
    EXPECT_EQ(last(s.eh).etype, ehs_internal);
  }
}

} // namespace
} // namespace k7vvrw_test
} // namespace ondrel
