// Margins of a two-way prediction table against least squares on sum-to-zero columns written here
// (LAPACK dgels for the coefficients, dpotrf/dpotri for (X'X)⁻¹), and the table stepping.
#include "prediction/prediction_margins.hpp"

#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

// The margin tests build a small two-way table with a known variance matrix, run k7vprz on it, and
// compare its margins, filled cells and packed variances with an additive least-squares fit
// computed separately through LAPACK. A table object holds both the full matrix V, which the
// reference fit reads, and the packed VPV with its records, which k7vprz reads and partly
// overwrites, so V and pv stay unchanged as the reference. The stepping tests call k7vprm0
// repeatedly on one stepping object, because the level counters live in its R array and carry over
// from call to call.
extern "C" void dgels_(const char *trans, const ondrel::blas_int *m, const ondrel::blas_int *n,
                       const ondrel::blas_int *nrhs, double *a, const ondrel::blas_int *lda, double *b,
                       const ondrel::blas_int *ldb, double *work, const ondrel::blas_int *lwork,
                       ondrel::blas_int *info, std::size_t trans_len);

namespace ondrel {
namespace prediction_margins_test {
namespace {

// A 2 x 3 table after one cell of an earlier statement (off = 1): PV, a random SPD variance matrix
// over all seven values, and the profile storage the absorb step leaves (every row from column 1).
struct table {
  // V is indexed over all seven values, so row and column 1 belong to the earlier statement's cell
  // and the table itself occupies 2 to 7.
  static constexpr i8b n1 = 2, n2 = 3, off = 1, C = 7;
  std::vector<double> pv, V; // V full, C x C, row-major (0-based)
  farray1<wp> PV, VPV;
  farray2<i8b> records;
  explicit table(const std::vector<i8b> &status) {
    // The fixed seed, and draws that do not depend on status, give every table the same pv and V;
    // only the packed layout differs between cases.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    pv.resize(C);
    for (auto &x : pv)
      x = 10.0 + 3.0 * u(rng);
    std::vector<double> G(C * C);
    for (auto &x : G)
      x = u(rng);
    V.assign(C * C, 0.0);
    for (i8b i = 0; i < C; ++i)
      for (i8b j = 0; j < C; ++j) {
        for (i8b l = 0; l < C; ++l)
          V[static_cast<std::size_t>(i * C + j)] +=
              G[static_cast<std::size_t>(i * C + l)] * G[static_cast<std::size_t>(j * C + l)];
        if (i == j)
          V[static_cast<std::size_t>(i * C + j)] += 0.5;
      }
    PV.allocate(1, C);
    records.allocate(1, 2, 1, C);
    i8b n = 0;
    for (i8b k = 1; k <= C; ++k) {
      PV(k) = pv[static_cast<std::size_t>(k - 1)];
      const i8b s = status[static_cast<std::size_t>(k - 1)];
      // A stored row gets the offset before its first word, so element j is at records(1, k) + j.
      // An empty row gets the position of its single word itself, hence the n + 1 - v.
      const i8b v = s == 0 ? 0 : 1;
      records(1, k) = n + 1 - v;
      records(2, k) = s == 0 ? 0 : (s > 0 ? 1 : -1);
      // Row k takes k words, an empty row one. With status 1, 1, 1, 0, 1 the records are 0, 1, 3,
      // 7, 7: value 3 has its variance at 3 + 3 = 6, value 4 has its one word at 7, and row 5
      // starts at 8.
      n += v > 0 && v < k ? k - v + 1 : 1;
    }
    VPV.allocate(1, n, 0.0);
    for (i8b k = 1; k <= C; ++k) {
      // The filler is negative, which no variance can be, so a word that was not replaced by a
      // fitted variance shows up in the comparison.
      if (records(2, k) == 0) {
        VPV(records(1, k)) = -5.0; // the empty row's one word
        continue;
      }
      for (i8b j = 1; j <= k; ++j)
        VPV(records(1, k) + j) = V[static_cast<std::size_t>((k - 1) * C + j - 1)];
    }
  }
  // The first factor runs fastest: cell(2, 1) = 1 + 2 + 0 = 3 and cell(1, 2) = 1 + 1 + 2 = 4.
  static i8b cell(i8b i1, i8b i2) { return off + i1 + (i2 - 1) * n1; }
  double v(i8b k, i8b j) const { return V[static_cast<std::size_t>((k - 1) * C + j - 1)]; }
};

// Design row of one cell: intercept, n1 - 1 columns for the first factor, n2 - 1 for the second.
// The last level is -1 in all columns of its factor, so coding(2, 3) is 1, -1, -1, -1 and
// coding(1, 2) is 1, 1, 0, 1. An index of 0 leaves that factor's columns at zero; since its
// effects sum to zero, the row then gives the mean over its levels, which is a margin.
std::vector<double> coding(i8b i1, i8b i2) {
  std::vector<double> x(table::n1 + table::n2 - 1, 0.0);
  x[0] = 1.0;
  auto code = [&](std::size_t at, i8b i, i8b n) {
    for (i8b c = 1; c < n; ++c)
      x[at + static_cast<std::size_t>(c - 1)] = i == n ? -1.0 : (c == i ? 1.0 : 0.0);
  };
  if (i1 >= 1)
    code(1, i1, table::n1);
  if (i2 >= 1)
    code(table::n1, i2, table::n2);
  return x;
}

// The additive fit on the estimable cells, written out: b by dgels, M = (X'X)⁻¹, C = M X'VX M.
struct fit {
  // C is the q x q covariance matrix of the coefficients b, so var is the quadratic form x'Cx for
  // the same row x that value takes.
  std::vector<double> b, C;
  double value(const std::vector<double> &x) const {
    double s = 0.0;
    for (std::size_t a = 0; a < x.size(); ++a)
      s += x[a] * b[a];
    return s;
  }
  double var(const std::vector<double> &x) const {
    const std::size_t q = x.size();
    double s = 0.0;
    for (std::size_t a = 0; a < q; ++a)
      for (std::size_t c = 0; c < q; ++c)
        s += x[a] * C[a * q + c] * x[c];
    return s;
  }
};

// The fit itself is unweighted; V enters only afterwards, through the covariance of the
// coefficients. The estimable cells must number at least q = 4 and connect the levels of both
// factors, or X'X is singular. The third status case below has exactly four, so there the fit
// passes through every remaining cell.
fit least_squares(const table &t, const std::vector<i8b> &status) {
  const blas_int q = table::n1 + table::n2 - 1;
  std::vector<i8b> cells;
  std::vector<std::vector<double>> xs;
  for (i8b i2 = 1; i2 <= table::n2; ++i2)
    for (i8b i1 = 1; i1 <= table::n1; ++i1)
      if (status[static_cast<std::size_t>(table::cell(i1, i2) - 1)] > 0) {
        cells.push_back(table::cell(i1, i2));
        xs.push_back(coding(i1, i2));
      }
  const auto m = static_cast<blas_int>(cells.size());
  std::vector<double> X(static_cast<std::size_t>(m * q)), y(static_cast<std::size_t>(m));
  for (blas_int r = 0; r < m; ++r) {
    y[static_cast<std::size_t>(r)] = t.pv[static_cast<std::size_t>(cells[static_cast<std::size_t>(r)] - 1)];
    for (blas_int c = 0; c < q; ++c)
      X[static_cast<std::size_t>(r + c * m)] = xs[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  }
  // dgels overwrites its matrix with the factorization, while X is still needed for X'X and X'VX,
  // so it works on a copy.
  std::vector<double> A = X;
  blas_int one = 1, info = 0, lwork = 256;
  std::vector<double> work(256);
  dgels_("N", &m, &q, &one, A.data(), &m, y.data(), &m, work.data(), &lwork, &info, 1);
  EXPECT_EQ(info, 0);
  fit f;
  // dgels returns the coefficients in the first q entries of the right-hand side; the entries
  // after them belong to the residual.
  f.b.assign(y.begin(), y.begin() + q);
  std::vector<double> XtX(static_cast<std::size_t>(q * q), 0.0), B(static_cast<std::size_t>(q * q), 0.0);
  for (blas_int a = 0; a < q; ++a)
    for (blas_int c = 0; c < q; ++c)
      for (blas_int r = 0; r < m; ++r) {
        XtX[static_cast<std::size_t>(a + c * q)] +=
            X[static_cast<std::size_t>(r + a * m)] * X[static_cast<std::size_t>(r + c * m)];
        // B collects X'VX, with V read only at the rows and columns of the cells used in the fit.
        for (blas_int s = 0; s < m; ++s)
          B[static_cast<std::size_t>(a + c * q)] +=
              X[static_cast<std::size_t>(r + a * m)] *
              t.v(cells[static_cast<std::size_t>(r)], cells[static_cast<std::size_t>(s)]) *
              X[static_cast<std::size_t>(s + c * m)];
      }
  dpotrf_("L", &q, XtX.data(), &q, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &q, XtX.data(), &q, &info, 1);
  // dpotri fills only the lower triangle, so it is mirrored before the full matrix products below.
  for (blas_int a = 0; a < q; ++a)
    for (blas_int c = a + 1; c < q; ++c)
      XtX[static_cast<std::size_t>(a + c * q)] = XtX[static_cast<std::size_t>(c + a * q)];
  std::vector<double> MB(static_cast<std::size_t>(q * q), 0.0);
  f.C.assign(static_cast<std::size_t>(q * q), 0.0);
  for (blas_int a = 0; a < q; ++a)
    for (blas_int c = 0; c < q; ++c)
      for (blas_int e = 0; e < q; ++e)
        MB[static_cast<std::size_t>(a + e * q)] +=
            XtX[static_cast<std::size_t>(a + c * q)] * B[static_cast<std::size_t>(c + e * q)];
  for (blas_int a = 0; a < q; ++a)
    for (blas_int c = 0; c < q; ++c)
      for (blas_int e = 0; e < q; ++e)
        f.C[static_cast<std::size_t>(a * q + e)] +=
            MB[static_cast<std::size_t>(a + c * q)] * XtX[static_cast<std::size_t>(c + e * q)];
  return f;
}

// With no cell missing the design is balanced, so additive margins reduce to plain averages of
// cells, and the expected values need no fit. W holds the n1 and then the n2 margins in 1..p and
// their variances in the same order in p + 1..2p, here 5 and 5 words.
TEST(MarginFit, EveryCellEstimableGivesMeansAndBlockVariances) {
  const std::vector<i8b> status(7, 1);
  table t(status);
  farray1<i8b> L;
  farray1<wp> W;
  i8b st = -1;
  error_handler eh;
  k7vprz(eh, fspan1<wp>(t.PV), fspan1<wp>(t.VPV), table::n1, table::n2, table::off,
         fspan2<const i8b>(t.records), L, W, st);
  ASSERT_EQ(st, 0);
  constexpr i8b p = table::n1 + table::n2;
  ASSERT_EQ(W.size(), 2 * p);
  ASSERT_EQ(L.size(), p);
  // The variance of a mean is the sum of the whole block of V over those cells divided by n².
  // Going through all ordered pairs counts each covariance twice, as it must be.
  auto mean_and_var = [&](const std::vector<i8b> &ks) {
    double m = 0.0, v = 0.0;
    for (i8b k : ks) {
      m += t.pv[static_cast<std::size_t>(k - 1)];
      for (i8b j : ks)
        v += t.v(k, j);
    }
    const double n = static_cast<double>(ks.size());
    return std::pair{m / n, v / (n * n)};
  };
  for (i8b i1 = 1; i1 <= table::n1; ++i1) {
    const auto [m, v] = mean_and_var({table::cell(i1, 1), table::cell(i1, 2), table::cell(i1, 3)});
    EXPECT_NEAR(W(i1), m, 1e-12);
    EXPECT_NEAR(W(p + i1), v, 1e-12);
  }
  for (i8b i2 = 1; i2 <= table::n2; ++i2) {
    const auto [m, v] = mean_and_var({table::cell(1, i2), table::cell(2, i2)});
    EXPECT_NEAR(W(table::n1 + i2), m, 1e-12);
    EXPECT_NEAR(W(p + table::n1 + i2), v, 1e-12);
  }
  for (i8b i = 1; i <= p; ++i)
    EXPECT_EQ(L(i), 1);
}

// Non-estimable cells: an empty one (its variance at o(k)), an aliased one (at o(k) + k); the
// margins of their levels get status <= 0.
TEST(MarginFit, NonEstimableCellsTakeTheAdditiveFit) {
  // Statuses by predicted value 1..7; value 1 is outside the table.
  const std::vector<std::vector<i8b>> cases{
      {1, 1, 1, 0, 1, 1, 1}, {1, 1, 1, 1, 1, -1, 1}, {1, 0, 1, 1, -1, 1, 1}};
  for (const auto &status : cases) {
    table t(status);
    // The copy is taken before the call, since k7vprz writes into PV and VPV in place.
    const table before = t;
    const fit f = least_squares(t, status);
    farray1<i8b> L;
    farray1<wp> W;
    i8b st = -1;
    error_handler eh;
    k7vprz(eh, fspan1<wp>(t.PV), fspan1<wp>(t.VPV), table::n1, table::n2, table::off,
           fspan2<const i8b>(t.records), L, W, st);
    ASSERT_EQ(st, 0);
    constexpr i8b p = table::n1 + table::n2;
    // Marks the VPV words that may change, by their 1-based index. All others, covariances of the
    // filled cells included, must keep exactly their old value.
    std::vector<char> changed(static_cast<std::size_t>(t.VPV.size() + 1), 0);
    for (i8b i2 = 1; i2 <= table::n2; ++i2)
      for (i8b i1 = 1; i1 <= table::n1; ++i1) {
        const i8b k = table::cell(i1, i2), s = status[static_cast<std::size_t>(k - 1)];
        if (s > 0) {
          EXPECT_EQ(t.PV(k), before.PV(k));
          continue;
        }
        const auto x = coding(i1, i2);
        EXPECT_NEAR(t.PV(k), f.value(x), 1e-10) << k;
        // An empty row has only the word its record points to, whereas an aliased row is stored in
        // full and its variance is the last of its k words.
        const i8b at = t.records(1, k) + (s < 0 ? k : 0);
        EXPECT_NEAR(t.VPV(at), f.var(x), 1e-10) << k;
        changed[static_cast<std::size_t>(at)] = 1;
      }
    for (i8b i = 1; i <= t.VPV.size(); ++i) {
      if (!changed[static_cast<std::size_t>(i)]) {
        EXPECT_EQ(t.VPV(i), before.VPV(i)) << i;
      }
    }
    for (i8b i1 = 1; i1 <= table::n1; ++i1) {
      const auto x = coding(i1, 0);
      EXPECT_NEAR(W(i1), f.value(x), 1e-10);
      EXPECT_NEAR(W(p + i1), f.var(x), 1e-10);
      // Starting from 1, worst ends as the lowest status among the level's cells. In the third
      // case level 1 has the empty cell 2 and level 2 the aliased cell 5, so L(1) must be at most
      // 0 and L(2) at most -1.
      i8b worst = 1;
      for (i8b i2 = 1; i2 <= table::n2; ++i2)
        worst = std::min(worst, status[static_cast<std::size_t>(table::cell(i1, i2) - 1)]);
      EXPECT_EQ(L(i1) >= 1, worst >= 1);
      EXPECT_LE(L(i1), worst);
    }
    for (i8b i2 = 1; i2 <= table::n2; ++i2) {
      const auto x = coding(0, i2);
      EXPECT_NEAR(W(table::n1 + i2), f.value(x), 1e-10);
      EXPECT_NEAR(W(p + table::n1 + i2), f.var(x), 1e-10);
      // For the second factor only the sign of L is compared with the cell statuses, not how low
      // it goes.
      const i8b worst = std::min({i8b{1}, status[static_cast<std::size_t>(table::cell(1, i2) - 1)],
                                  status[static_cast<std::size_t>(table::cell(2, i2) - 1)]});
      EXPECT_EQ(L(table::n1 + i2) >= 1, worst >= 1);
    }
  }
}

// Without estimable cells in a level its effect cannot be fitted. The call reports this through
// st, not as a terminating error, and must leave both arrays as they were.
TEST(MarginFit, AWholeLevelEmptyIsCountedAndChangesNothing) {
  std::vector<i8b> status{1, 1, 1, 1, 1, 0, -1}; // the third level of the second factor has no estimable cell
  table t(status);
  const table before = t;
  farray1<i8b> L;
  farray1<wp> W;
  i8b st = 0;
  error_handler eh;
  k7vprz(eh, fspan1<wp>(t.PV), fspan1<wp>(t.VPV), table::n1, table::n2, table::off,
         fspan2<const i8b>(t.records), L, W, st);
  EXPECT_GE(st, 1);
  EXPECT_FALSE(eh.terminate);
  for (i8b k = 1; k <= table::C; ++k)
    EXPECT_EQ(t.PV(k), before.PV(k));
  for (i8b i = 1; i <= t.VPV.size(); ++i)
    EXPECT_EQ(t.VPV(i), before.VPV(i));
}

// Stepping records: factor 1 (3 levels) at design position 0, factor 2 (2 levels) at 1, factor 3
// (3 levels, role -5: copied with the named factor) at 2; statement 1 (B = 3).
struct stepping {
  // Columns 1..n of R describe the factors, columns B + 1..B + n their use in the statement.
  // There, row 2 is the start of the level list in source, row 3 its length and row 6 the counter.
  static constexpr i8b n = 3, B = 3;
  farray2<i8b> R{1, 8, 1, 6};
  farray1<wp> source{1, 8};
  farray1<wp> dvec{0, 4};
  stepping(i8b levels2 = 2) {
    R.fill(0);
    const i8b levels[] = {3, levels2, 3}, starts[] = {1, 4, 6}, roles[] = {0, 0, -5};
    for (i8b j = 1; j <= n; ++j) {
      R(2, j) = j - 1; // design position
      R(1, B + j) = j <= 2 ? 1 : 0;
      R(2, B + j) = starts[j - 1];
      R(3, B + j) = levels[j - 1];
      R(6, B + j) = 0;
      R(7, B + j) = roles[j - 1];
    }
    R(8, B + 1) = 1; // stepping positions: factor 2 fastest
    R(8, B + 2) = 3;
    R(8, B + 3) = 2;
    // Each source value is ten times its index, so a value in dvec tells which list entry was
    // copied: 10 to 30 for factor 1, 40 and 50 for factor 2, 60 to 80 for factor 3.
    for (i8b i = 1; i <= 8; ++i)
      source(i) = 10.0 * static_cast<double>(i);
    // No source value is negative, so a -1 found later is a position the call did not touch.
    dvec.fill(-1.0);
  }
};

TEST(TableStepping, NamedFactorVisitsCellsFastestLastAndCopiesLinkedFactors) {
  stepping s;
  std::vector<i8b> cells;
  std::vector<bool> wrapped;
  // Six calls cover the 3 x 2 cells and the seventh starts again at cell 1. The flag is raised on
  // the call that delivers the last cell, so a caller still has to use that cell before stopping.
  for (int call = 0; call < 7; ++call) {
    bool all = false;
    i8b cell = 0, empty = -1;
    k7vprm0(1, all, cell, fspan1<const wp>(s.source), fspan2<i8b>(s.R), 1, 3, fspan1<wp>(s.dvec), stepping::n,
            empty);
    EXPECT_EQ(empty, 0);
    cells.push_back(cell);
    wrapped.push_back(all);
    // Factor 2 changes on every call and factor 1 on every second one. Call 3 gives c1 = 1 and c2
    // = 1, so dvec holds 20, 50 and 70 at cell 4.
    const i8b c1 = (call / 2) % 3, c2 = call % 2;
    EXPECT_EQ(s.dvec(0), s.source(1 + c1)) << call;
    EXPECT_EQ(s.dvec(1), s.source(4 + c2)) << call;
    EXPECT_EQ(s.dvec(2), s.source(6 + c1)) << call; // the linked factor follows factor 1's level
    EXPECT_EQ(s.dvec(4), -1.0);                     // past the cleared positions
  }
  EXPECT_EQ(cells, (std::vector<i8b>{1, 2, 3, 4, 5, 6, 1}));
  EXPECT_EQ(wrapped, (std::vector<bool>{false, false, false, false, false, true, false}));
}

TEST(TableStepping, WithoutNamedFactorEveryCounterAdvances) {
  stepping s;
  s.R(6, stepping::B + 3) = -1; // factor 3 not stepped
  bool all = false;
  i8b cell = 0, empty = -1;
  k7vprm0(1, all, cell, fspan1<const wp>(s.source), fspan2<i8b>(s.R), -1, -1, fspan1<wp>(s.dvec), stepping::n,
          empty);
  EXPECT_FALSE(all);
  EXPECT_EQ(s.dvec(0), 10.0);
  EXPECT_EQ(s.dvec(1), 40.0);
  EXPECT_EQ(s.dvec(2), -1.0); // not cleared (last < 0), not stepped
  EXPECT_EQ(cell, 1);         // the last factor handled counts: its advanced counter
  EXPECT_EQ(s.R(6, stepping::B + 1), 1);
  EXPECT_EQ(s.R(6, stepping::B + 2), 1);
  // Here the counters advance side by side, not nested: factor 2 finishes its two levels on this
  // call while factor 1 still has one left, so the flag stays false.
  k7vprm0(1, all, cell, fspan1<const wp>(s.source), fspan2<i8b>(s.R), -1, -1, fspan1<wp>(s.dvec), stepping::n,
          empty);
  EXPECT_FALSE(all); // factor 1 went on to level 2
  EXPECT_EQ(cell, 0);
  k7vprm0(1, all, cell, fspan1<const wp>(s.source), fspan2<i8b>(s.R), -1, -1, fspan1<wp>(s.dvec), stepping::n,
          empty);
  EXPECT_FALSE(all);
  // Cycles of 3 and 2 would first end together on the sixth call. Setting the zero-based counters
  // to 2 and 1 puts both factors on their last level at once.
  s.R(6, stepping::B + 1) = 2;
  s.R(6, stepping::B + 2) = 1;
  k7vprm0(1, all, cell, fspan1<const wp>(s.source), fspan2<i8b>(s.R), -1, -1, fspan1<wp>(s.dvec), stepping::n,
          empty);
  EXPECT_TRUE(all); // both wrapped at once
  EXPECT_EQ(empty, 0);
}

TEST(TableStepping, ACountedFactorWithoutLevelsMarksTheTableEmpty) {
  stepping s(0);
  bool all = false;
  i8b cell = 0, empty = 0;
  s.R(6, stepping::B + 2) = -1; // not stepped: its empty level list is not read
  k7vprm0(1, all, cell, fspan1<const wp>(s.source), fspan2<i8b>(s.R), 1, 3, fspan1<wp>(s.dvec), stepping::n,
          empty);
  EXPECT_EQ(empty, 0);
  stepping t(0);
  // These four assignments repeat what the constructor set for a factor of 0 levels. What differs
  // from s is that the counter is not -1, so the factor is stepped, and that the stepping order is
  // changed below.
  t.R(6, stepping::B + 2) = 0;
  t.R(1, stepping::B + 2) = 1;
  t.R(2, stepping::B + 2) = 4;
  // A counted factor of 0 levels: its stride factor is 0.
  t.R(3, stepping::B + 2) = 0;
  t.R(8, stepping::B + 3) = 1; // handled first; the copy reads its level 0 at the list's position
  t.R(8, stepping::B + 1) = 2;
  k7vprm0(1, all, cell, fspan1<const wp>(t.source), fspan2<i8b>(t.R), 1, 3, fspan1<wp>(t.dvec), stepping::n,
          empty);
  EXPECT_EQ(empty, 1);
}

} // namespace
} // namespace prediction_margins_test
} // namespace ondrel
