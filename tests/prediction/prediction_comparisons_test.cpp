// Comparisons among predicted values: SEDs and their footnotes, the Var(PV), SED, t-difference,
// second-stage weight and contrast tables, and the studentized-range critical values. Numbers are
// checked against dense computations over the full variance matrix written here (LAPACK for inverses
// and contrast variances).
#include "../foundation/captured_unit.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "numerics/distributions.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_comparisons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace prediction_comparisons_test {
namespace {

// All cells of a run of statements: a full symmetric variance matrix, its packed form with row r
// starting after position r(r-1)/2, the predicted values and the statuses. The statement under test
// has cells m + 1 .. m + n1 n2.
struct cells_fixture {
  // Number of cells, not the length of PV: tests may append a contrast block to PV after the
  // cells, while the statuses and the variance matrix keep to C.
  i8b C = 0;
  std::vector<double> Vfull; // C x C, column-major
  std::vector<wp> PV, VPV;
  // Column r holds two numbers for cell r: where its packed variance row starts, as a zero-based
  // offset, and its status. A status of 1 or more is estimable; 0 and negative values are not.
  std::vector<i8b> rec; // (2, C)

  // The seed fixes the generator, but the standard leaves the distribution's algorithm to the
  // library, so the same seed may give other numbers elsewhere. Expected values are therefore
  // computed from the fixture and not written down as constants.
  cells_fixture(i8b ncells, unsigned seed) : C(ncells) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> B(static_cast<std::size_t>(C * C));
    for (double &b : B)
      b = u(gen);
    Vfull.assign(static_cast<std::size_t>(C * C), 0.0);
    for (i8b i = 0; i < C; ++i)
      for (i8b j = 0; j < C; ++j) {
        // The matrix is (BB' + 0.5 I) / C. The added diagonal makes it strictly positive definite,
        // so each pair of cells has a positive SED and the Cholesky inverse exists until a test
        // overwrites elements.
        double s = i == j ? 0.5 : 0.0;
        for (i8b k = 0; k < C; ++k)
          s += B[i + k * C] * B[j + k * C];
        Vfull[i + j * C] = s / static_cast<double>(C);
      }
    for (i8b i = 0; i < C; ++i)
      PV.push_back(10.0 + 5.0 * u(gen));
    // Fills both rows with 1. pack() then replaces the offsets in the first row, and the 1s left
    // in the second row make each cell estimable until set_status says otherwise.
    rec.assign(static_cast<std::size_t>(2 * C), 1);
    pack();
  }
  // Rebuilds the packed lower triangle and the row offsets from Vfull, leaving the statuses alone.
  // It has to run after the last set_v, since set_v changes only the full matrix and the code
  // under test reads the packed one.
  void pack() {
    VPV.clear();
    for (i8b r = 1; r <= C; ++r) {
      // The offset counts the elements before row r: 0, 1 and 3 for rows 1, 2 and 3, so element
      // (3, 2) is at 3 + 2 = 5, counting from 1.
      rec[2 * (r - 1)] = r * (r - 1) / 2;
      for (i8b c = 1; c <= r; ++c)
        VPV.push_back(v(r, c));
    }
  }
  // Row and column are counted from 1 over all cells, so a statement's local cell i is read as m +
  // i.
  double v(i8b r, i8b c) const { return Vfull[(r - 1) + (c - 1) * C]; }
  // Writes both triangles to keep the matrix symmetric. VPV is out of date from here until pack()
  // is called.
  void set_v(i8b r, i8b c, double x) {
    Vfull[(r - 1) + (c - 1) * C] = x;
    Vfull[(c - 1) + (r - 1) * C] = x;
  }
  void set_status(i8b r, i8b st) { rec[2 * (r - 1) + 1] = st; }
  i8b status(i8b r) const { return rec[2 * (r - 1) + 1]; }
  // The views made here and below point into the fixture's vectors. Take them afresh after
  // anything that may reallocate a vector, such as push_back on PV.
  fspan2<const i8b> cells() const { return fspan2<const i8b>(rec.data(), 1, 2, 1, C); }
  // The bound is the vector's length and not C, so that appended contrast heads and coefficients
  // can be reached through the same view.
  fspan1<const wp> pv() const { return fspan1<const wp>(PV.data(), 1, static_cast<i8b>(PV.size())); }
  fspan1<const wp> vpv() const { return fspan1<const wp>(VPV.data(), 1, static_cast<i8b>(VPV.size())); }
};

std::vector<wp> column_values(const output_table &t, i8b c = 1) {
  std::vector<wp> out;
  for (i8b i = 1; i <= t.nrows; ++i)
    out.push_back(t.real_col(c, i));
  return out;
}

std::vector<std::string> footnotes(const output_table &t) {
  std::vector<std::string> out;
  // Texts are optional. An unset one is read as an empty string, so a missing text shows up as a
  // mismatch in the comparison instead of an exception.
  for (i8b i = 1; i <= t.nfootnotes; ++i)
    out.push_back(t.footnotes(i).txt.value_or(""));
  return out;
}

std::vector<i8b> footnote_types(const output_table &t) {
  std::vector<i8b> out;
  for (i8b i = 1; i <= t.nfootnotes; ++i)
    out.push_back(t.footnotes(i).type);
  return out;
}

std::vector<std::string> titles(const output_table &t) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= t.ntitles; ++i)
    out.push_back(t.titles(i).txt.value_or(""));
  return out;
}

std::vector<std::string> table_names(const output_table_store &st) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= st.ntables; ++i)
    out.push_back(st.table(i).name.value_or(""));
  return out;
}

const output_table &find(const output_table_store &st, std::string_view name) {
  // otst_find_table gives a position counted from 1, and 0 when the name is not there.
  const i8b pos = st.otst_find_table(name);
  EXPECT_GT(pos, 0) << name;
  return st.table(pos);
}

// Starts with the prediction table already registered, as the driver needs a table to attach its
// SED footnotes to. A store count of 1 in the tests below thus means that nothing was added.
struct store_fixture {
  error_handler eh;
  output_table_store store;
  i8b predict_pos = 0;
  store_fixture() {
    eh.eht_initialise();
    predict_pos = store.otst_register_table(eh, "TABLE_PREDICT_1");
    store.table(predict_pos).ott_setup(eh, "TABLE_PREDICT_1");
  }
};

// Start values for three groups of six slots: minimum, sum, maximum and count in the first four.
// The minimum starts at 1e25 so that the first SED replaces it; zero would stay the minimum for
// good.
std::array<wp, 18> fresh_summary() {
  std::array<wp, 18> s{};
  for (int g = 0; g < 3; ++g)
    s[6 * g] = 1e25;
  return s;
}

// ---- SEDs ------------------------------------------------------------------------------------------

// A 3 x 2 statement after two cells of another statement; local cells 2 and 5 non-estimable.
TEST(SedTable, EverySedAndGroupAgainstTheFullMatrix) {
  // Two foreign cells lie before the statement and one after it, so dropping the offset m or
  // running one cell too far would pick up values that do not match.
  const i8b m = 2, n1 = 3, n2 = 2, N = 6;
  cells_fixture f(m + N + 1, 11);
  // One status is 0 and the other negative, to check that both count as non-estimable.
  f.set_status(m + 2, 0);
  f.set_status(m + 5, -1);
  // Pairs by factor levels: cell i has inner level (i-1) mod 3, outer level (i-1) div 3.
  auto expected_group = [](i8b i, i8b j) {
    // Pairs come with i > j. The 15 pairs split into 3 with the same inner level (group 0), 3 + 3
    // with the same outer level (group 1) and 6 that differ in both (group 2).
    static const std::vector<std::pair<i8b, i8b>> g1 = {{4, 1}, {5, 2}, {6, 3}};
    for (auto p : g1)
      if (p == std::make_pair(i, j))
        return 0;
    return ((i <= 3) == (j <= 3)) ? 1 : 2;
  };
  for (const bool omit : {true, false}) {
    SCOPED_TRACE(omit);
    store_fixture s;
    std::vector<i8b> inc;
    for (i8b i = 1; i <= N; ++i)
      if (!omit || f.status(m + i) >= 1)
        inc.push_back(i);
    const i8b c = static_cast<i8b>(inc.size());
    std::array<wp, 18> sum = fresh_summary();
    // The size passed in is c predicted values plus c(c-1)/2 pairs, which is c(c+1)/2: 10 rows for
    // the four estimable cells and 21 for all six.
    l_sed(s.eh, s.store, c * (c + 1) / 2, 2,
          {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = m, .n1 = n1, .n2 = n2, .omit = omit}, sum,
          1, "G15.6");
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = find(s.store, "TABLE_PREDICT_SED_1");
    EXPECT_EQ(t.type, ott_type_packed_sym_mtx);
    EXPECT_EQ(t.nrows, c * (c + 1) / 2);
    EXPECT_EQ(titles(t), std::vector<std::string>{"Predicted values with SED(PV)"});
    EXPECT_EQ(t.cinfo.column(1).name.value_or(""), "SED(PV)");
    std::vector<wp> want;
    std::array<double, 3> mn{1e25, 1e25, 1e25}, sm{}, mx{}, cnt{};
    for (std::size_t a = 0; a < inc.size(); ++a) {
      const i8b i = inc[a];
      // Rows follow the lower triangle row by row, with the predicted value where the diagonal
      // would be. It is pushed before the inner loop here, and the comparison relies on the table
      // using that same order.
      want.push_back(f.PV[m + i - 1]);
      for (std::size_t b = 0; b < a; ++b) {
        const i8b j = inc[b];
        // The variance of a difference is Vii + Vjj - 2 Vij, so the covariance must come from the
        // statement's own block at m + i, m + j.
        const double sed = std::sqrt(f.v(m + i, m + i) + f.v(m + j, m + j) - 2.0 * f.v(m + i, m + j));
        want.push_back(sed);
        // Only the earlier cell's status decides whether a pair enters the summary. The test makes
        // a difference only with omit off, because otherwise j is estimable already.
        if (f.status(m + j) >= 1) {
          const int g = expected_group(i, j);
          mn[g] = std::min(mn[g], sed);
          mx[g] = std::max(mx[g], sed);
          sm[g] += sed;
          cnt[g] += 1;
        }
      }
    }
    const std::vector<wp> got = column_values(t);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-13) << k;
    for (int g = 0; g < 3; ++g) {
      EXPECT_EQ(sum[6 * g + 3], cnt[g]) << g;
      EXPECT_NEAR(sum[6 * g], mn[g], 1e-13) << g;
      EXPECT_NEAR(sum[6 * g + 1], sm[g], 1e-12) << g;
      EXPECT_NEAR(sum[6 * g + 2], mx[g], 1e-13) << g;
    }
    // Omit off: the pairs whose earlier cell is non-estimable ((3..6, 2) and (6, 5)) are in the table
    // but not in the groups, while (2, 1) counts.
    if (!omit) {
      EXPECT_EQ(cnt[0] + cnt[1] + cnt[2], 15.0 - 4.0 - 1.0);
    }
  }
}

TEST(SedTable, ZeroVarianceNoTableAndNoCells) {
  // Cell 2's variance 0: SED 0 with every later cell, not counted.
  cells_fixture f(4, 5);
  // The covariances of cell 2 are left as they were, so only its variance is zero. Pair (2, 1),
  // where cell 2 is the later one, still counts.
  f.set_v(2, 2, 0.0);
  f.pack();
  store_fixture s;
  std::array<wp, 18> sum = fresh_summary();
  // Selection 1 lacks the part with value 2 that asks for the SED table, yet the summary has to be
  // filled all the same because the footnotes are made from it.
  l_sed(s.eh, s.store, 10, 1,
        {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = 0, .n1 = 1, .n2 = 4, .omit = true}, sum, 3,
        "G15.6");
  EXPECT_EQ(s.store.ntables, 1); // selection 1: no SED table
  EXPECT_EQ(sum[3], 6.0 - 2.0);  // pairs (3,2) and (4,2) dropped
  // Slots 9 and 15 are the counts of the second and third groups. With n1 = 1 there is a single
  // factor and all pairs go to the first group.
  EXPECT_EQ(sum[9] + sum[15], 0.0);

  // Nothing included: a table without rows, summary empty.
  cells_fixture g(3, 6);
  for (i8b r = 1; r <= 3; ++r)
    g.set_status(r, 0);
  store_fixture s2;
  std::array<wp, 18> sum2 = fresh_summary();
  // With all cells left out the size is 0. The table is still registered under its name, so a
  // reader of the store finds it empty and not absent.
  l_sed(s2.eh, s2.store, 0, 3,
        {.PV = g.pv(), .VPV = g.vpv(), .cells = g.cells(), .m = 0, .n1 = 1, .n2 = 3, .omit = true}, sum2, 2,
        "G15.6");
  ASSERT_FALSE(s2.eh.terminate);
  EXPECT_EQ(find(s2.store, "TABLE_PREDICT_SED_2").nrows, 0);
  EXPECT_EQ(sum2[3], 0.0);
}

// ---- footnotes ---------------------------------------------------------------------------------

// Unit variances with covariances chosen so that the SEDs are the given distances.
cells_fixture sed_cells(const std::vector<std::vector<double>> &sed) {
  const i8b n = static_cast<i8b>(sed.size());
  cells_fixture f(n, 1);
  // With unit variances SED² = 2 - 2 cov, hence cov = 1 - SED²/2. For a distance of 0.4 the
  // covariance is 0.92, and 2 - 1.84 = 0.16 has the root 0.4.
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      f.set_v(i, j, i == j ? 1.0 : 1.0 - sed[i - 1][j - 1] * sed[i - 1][j - 1] / 2.0);
  // Needed because the fixture's constructor has already packed its random matrix.
  f.pack();
  return f;
}

// Calls the driver for a statement whose cells start at 1. In the selection, 1 asks for the
// variance table, 2 for the SEDs and 16 for the contrasts, while 4 and 8 cover the t-differences
// and the weights. Selection 0 still gives the SED footnotes.
void run_driver(store_fixture &s, const cells_fixture &f, i8b n1, i8b n2, i8b sel, std::string_view outer,
                std::string_view inner, i8b dec = -1, std::array<wp, 2> DENDF = {0, 0},
                const tdiff_aov_summary &aov = {}, i8b contrast_pos = 0, bool omit = true) {
  // Zeros go in here, not the 1e25 start values of fresh_summary. The footnotes below still show
  // the right minimum, which they could not if the driver relied on its caller for the start
  // values.
  std::array<wp, 18> sum{};
  new_k7vsed(s.eh, s.store, s.predict_pos,
             {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = 0, .n1 = n1, .n2 = n2, .omit = omit},
             1.0,
             {.print_selection = sel,
              .dec = dec,
              .contrast_pos = contrast_pos,
              .outer_name = outer,
              .inner_name = inner},
             sum, DENDF, 1, aov);
}

TEST(SedFootnotes, OneWayTwoWayAndOverflow) {
  {
    store_fixture s;
    // The distances 0.25, 0.2875 and 0.4 add up to 0.9375, giving the mean 0.3125. One factor
    // makes one group and so one footnote.
    run_driver(s, sed_cells({{0}, {0.25, 0}, {0.2875, 0.4, 0}}), 1, 3, 0, "Trt", "Trt");
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = s.store.table(s.predict_pos);
    EXPECT_EQ(footnotes(t),
              std::vector<std::string>{"standard error of difference: min 0.2500  mean 0.3125  max 0.4000"});
    EXPECT_EQ(footnote_types(t), std::vector<i8b>{tft_sed});
    EXPECT_EQ(s.store.ntables, 1); // selection 0: footnotes only
  }
  {
    // 2 x 2: cells 1,2 share outer level 1; 1,3 share inner level 1; 1,4 differ in both.
    const std::vector<std::vector<double>> d = {{0}, {0.1, 0}, {0.2, 0.3, 0}, {0.4, 0.5, 0.6, 0}};
    store_fixture s;
    // The groups are {0.1, 0.6}, {0.2, 0.5} and {0.3, 0.4}. All have the mean 0.35, so the minimum
    // and maximum are what tell them apart. The line for the same outer level comes first,
    // although l_sed keeps that group second in its summary.
    run_driver(s, sed_cells(d), 2, 2, 0, "Nitrogen", "Variety");
    const std::vector<std::string> want = {
        "for same level of Nitrogen      : min 0.1000  mean 0.3500  max 0.6000",
        "for same level of Variety       : min 0.2000  mean 0.3500  max 0.5000",
        "for different levels of factors : min 0.3000  mean 0.3500  max 0.4000"};
    EXPECT_EQ(footnotes(s.store.table(s.predict_pos)), want);
    store_fixture s2;
    // A name of 20 characters is wider than the usual padding. The text before the name takes 18
    // characters, so the colon moves to position 18 + 20 = 38, and the other two lines must be
    // padded to match.
    run_driver(s2, sed_cells(d), 2, 2, 0, "Nitrogen", "ABCDEFGHIJKLMNOPQRST");
    const std::vector<std::string> got = footnotes(s2.store.table(s2.predict_pos));
    ASSERT_EQ(got.size(), 3u);
    for (const std::string &line : got)
      EXPECT_EQ(line.find(": min"), 38u) << line;
  }
  {
    cells_fixture f(2, 1);
    // Variances of 5e11 without covariance give an SED of 1e6. Written with four decimals it takes
    // 12 characters, one more than the 11-character field, which is then filled with asterisks.
    f.set_v(1, 1, 5e11);
    f.set_v(2, 2, 5e11);
    f.set_v(2, 1, 0.0);
    f.pack();
    store_fixture s;
    run_driver(s, f, 1, 2, 0, "Trt", "Trt");
    EXPECT_EQ(footnotes(s.store.table(s.predict_pos)),
              std::vector<std::string>{
                  "standard error of difference: min ***********  mean ***********  max ***********"});
  }
  {
    // One cell: no pair, no footnote.
    store_fixture s;
    // Selection 2 asks for the SED table as well, so the code has to cope with a single cell there
    // before it finds that no pair exists.
    run_driver(s, cells_fixture(1, 2), 1, 1, 2, "Trt", "Trt");
    EXPECT_EQ(s.store.table(s.predict_pos).nfootnotes, 0);
  }
  {
    // Every SED 0 (the earlier cell without variance): no footnote.
    cells_fixture f(2, 3);
    // The zero must be in cell 1, the earlier of the pair. That drops the only pair, leaving a
    // count of 0 and no mean to print.
    f.set_v(1, 1, 0.0);
    f.pack();
    store_fixture s;
    run_driver(s, f, 1, 2, 0, "Trt", "Trt");
    EXPECT_EQ(s.store.table(s.predict_pos).nfootnotes, 0);
  }
}

// ---- Var(PV) ---------------------------------------------------------------------------------------

TEST(VarPvTable, RowsOfIncludedCellsAndOmittedCount) {
  // Cells in both lists are numbered within the statement. The second list gives the cells
  // expected in the table, in order, and an empty footnote text means that no footnote is
  // expected.
  struct case_t {
    i8b n;
    std::vector<i8b> nonestimable;
    bool omit;
    std::vector<i8b> listed;
    std::string footnote;
  };
  const std::vector<case_t> cases = {
      {3, {}, true, {1, 2, 3}, ""},
      {5, {2, 4}, true, {1, 3, 5}, "2 nonestimable predictions omitted"},
      {5, {2, 4}, false, {1, 2, 3, 4, 5}, ""},
      {5, {1, 2, 3, 4, 5}, true, {}, "5 nonestimable predictions omitted"},
  };
  for (const case_t &c : cases) {
    // One cell in front of the statement makes a forgotten offset visible.
    const i8b m = 1;
    cells_fixture f(m + c.n, 21);
    for (i8b i : c.nonestimable)
      f.set_status(m + i, 0);
    store_fixture s;
    const i8b K = static_cast<i8b>(c.listed.size());
    // The first size is the triangle including the diagonal, K(K+1)/2, and the second is the
    // number of predicted values. Together they give the row count: 6 + 3 = 9 for three cells.
    l_varpv(s.eh, s.store, K * (K + 1) / 2, K,
            {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = m, .n1 = 1, .n2 = c.n, .omit = c.omit}, 4,
            "G18.9");
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = find(s.store, "TABLE_PREDICT_VAR_4");
    EXPECT_EQ(t.type, ott_type_packed_sym_mtx);
    EXPECT_EQ(titles(t), std::vector<std::string>{"Predicted values with Var(PV)"});
    EXPECT_EQ(t.cinfo.column(1).name.value_or(""), "Var(PV)");
    std::vector<wp> want;
    for (std::size_t a = 0; a < c.listed.size(); ++a) {
      want.push_back(f.PV[m + c.listed[a] - 1]);
      // Unlike the SED table, the diagonal belongs here, so each row holds the predicted value
      // followed by the covariances up to and including the cell's own variance.
      for (std::size_t b = 0; b <= a; ++b)
        want.push_back(f.v(m + c.listed[a], m + c.listed[b]));
    }
    // Exact equality is right because the table should hold the stored numbers unchanged, with no
    // arithmetic on the way.
    EXPECT_EQ(column_values(t), want);
    EXPECT_EQ(t.nrows, K + K * (K + 1) / 2);
    EXPECT_EQ(footnotes(t),
              c.footnote.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.footnote});
    if (!c.footnote.empty()) {
      EXPECT_EQ(footnote_types(t), std::vector<i8b>{tft_warning});
    }
  }
}

// ---- contrasts ----------------------------------------------------------------------------------

TEST(ContrastTable, ValuesStandardErrorsAndNotes) {
  const i8b m = 1, N = 4;
  cells_fixture f(m + N, 31);
  // One non-estimable cell in the statement is enough for the first note. The note also appears
  // further down without a single contrast, so it depends on the cells and not on the
  // coefficients.
  f.set_status(m + 3, 0);
  const std::vector<std::vector<double>> coef = {
      {1, -1, 0, 0}, {1, 1, 0, 0}, {1.0 / 3, 1.0 / 3, 1.0 / 3, -1}, {0.5, 0.5, -0.5, -0.5}};
  const i8b K = static_cast<i8b>(coef.size());
  // Contrasts are laid end to end, which makes contrast k the k-th column of the N x K
  // column-major view passed to l_contrast.
  std::vector<double> flat;
  for (const auto &c : coef)
    flat.insert(flat.end(), c.begin(), c.end());
  store_fixture s;
  l_contrast(s.eh, s.store, m, f.cells(), f.pv(), f.vpv(), fspan2<const wp>(flat.data(), 1, N, 1, K), N, K,
             2);
  ASSERT_FALSE(s.eh.terminate);
  const output_table &t = find(s.store, "TABLE_PREDICT_CONSTRAST_2");
  ASSERT_EQ(t.nrows, K);
  // Three statistics come first and then one column per cell, so the coefficients fill columns 4
  // to 7 and the spanning label must cover just those.
  ASSERT_EQ(t.cinfo.ncol, N + 3);
  EXPECT_EQ(t.cinfo.column(1).tag.value_or(""), "VALUE_1");
  EXPECT_EQ(t.cinfo.column(1).name.value_or(""), "Contrast");
  EXPECT_EQ(t.cinfo.column(2).name.value_or(""), "Stnd_Error");
  EXPECT_EQ(t.cinfo.column(3).name.value_or(""), "t-value");
  EXPECT_EQ(t.cinfo.column(7).tag.value_or(""), "COEFF_4");
  ASSERT_EQ(t.nspan_col_labels, 1);
  EXPECT_EQ(t.span_labels(1).label.value_or(""), "Coefficients");
  EXPECT_EQ(t.span_labels(1).from_col, 4);
  EXPECT_EQ(t.span_labels(1).to_col, 7);
  // c'PV and sqrt(c' V c) with V the statement's block, through BLAS.
  std::vector<double> V(static_cast<std::size_t>(N * N));
  for (i8b i = 1; i <= N; ++i)
    for (i8b j = 1; j <= N; ++j)
      V[(i - 1) + (j - 1) * N] = f.v(m + i, m + j);
  const blas_int n = static_cast<blas_int>(N), one = 1;
  const double alpha = 1.0, beta = 0.0;
  for (i8b k = 1; k <= K; ++k) {
    std::vector<double> Vc(static_cast<std::size_t>(N));
    const double *c = coef[k - 1].data();
    // dgemv gives Vc and the following ddot gives c'Vc. The last argument is the hidden length of
    // the Fortran character argument.
    dgemv_("N", &n, &n, &alpha, V.data(), &n, c, &one, &beta, Vc.data(), &one, 1);
    const double se = std::sqrt(ddot_(&n, c, &one, Vc.data(), &one));
    // PV counts from 0 in memory, so adding m lands on the statement's first cell.
    const double value = ddot_(&n, c, &one, f.PV.data() + m, &one);
    EXPECT_NEAR(t.real_col(1, k), value, 1e-12) << k;
    EXPECT_NEAR(t.real_col(2, k), se, 1e-12) << k;
    EXPECT_NEAR(t.real_col(3, k), value / se, 1e-10) << k;
    for (i8b i = 1; i <= N; ++i)
      EXPECT_EQ(t.real_col(3 + i, k), c[i - 1]);
  }
  // The second contrast sums to 2 and is always improper. The third depends on rounding, so its
  // sum is formed here in the same left-to-right order; in IEEE double arithmetic 1/3 + 1/3 + 1/3
  // rounds to 1 and the sum is 0.
  double third = 0.0;
  for (double x : coef[2])
    third += x;
  const int improper = 1 + (third != 0.0 ? 1 : 0);
  EXPECT_EQ(footnotes(t), (std::vector<std::string>{
                              "Contrasts involving Non-Estimable values are likely Non-Estimable",
                              std::to_string(improper) +
                                  " of these Contrasts are not \"proper\" in that they do not sum to zero"}));
  EXPECT_EQ(footnote_types(t), (std::vector<i8b>{tft_note, tft_note}));

  // K = 0: columns, no rows, the non-estimable note only.
  store_fixture s0;
  // The coefficient view has the column bounds 1 to 0 and is therefore empty. No contrast can be
  // improper, so the second note must be missing.
  l_contrast(s0.eh, s0.store, m, f.cells(), f.pv(), f.vpv(), fspan2<const wp>(flat.data(), 1, N, 1, 0), N, 0,
             2);
  const output_table &t0 = find(s0.store, "TABLE_PREDICT_CONSTRAST_2");
  EXPECT_EQ(t0.nrows, 0);
  EXPECT_EQ(t0.cinfo.ncol, N + 3);
  EXPECT_EQ(footnotes(t0),
            std::vector<std::string>{"Contrasts involving Non-Estimable values are likely Non-Estimable"});
}

// ---- studentized range ----------------------------------------------------------------------------

TEST(Tukey, StoredInterpolatedAndExtrapolatedValues) {
  // a picks the significance level, 1 for 5 %, 2 for 1 % and 3 for 0.1 %; k is the number of means
  // and df the degrees of freedom.
  struct case_t {
    i4b a;
    i8b k;
    double df;
    double want;
    double tol;
  };
  // Expected values are written as float literals and widened, since the results equal
  // single-precision numbers. A double literal such as 2.63377 would differ in the last digits and
  // fail the zero tolerance. Interpolated values get 1e-6 for their arithmetic.
  const double exact = 0.0, pinned = 1e-5;
  const std::vector<case_t> cases = {
      {1, 2, 10.0, static_cast<double>(2.63377f), exact},
      {3, 75, 200.0, static_cast<double>(5.37745f), exact},
      {1, 2, 12.5, static_cast<double>(2.561825f), 1e-6},
      {1, 7, 10.0, static_cast<double>(4.076355f), 1e-6},
      {1, 100, 30.0, static_cast<double>(4.96532f), exact},
      {1, 9, 1000.0, static_cast<double>(3.29801f + (3.42906f - 3.29801f) * 0.5f), 1e-6},
      {1, 10, 9.9999999, static_cast<double>(4.44368f), exact},
      {1, 1, 2.0, static_cast<double>(3.94047f), 1e-6},
      {3, 75, 3.0, 48.0, exact},
      {3, 2, 2.0, static_cast<double>(28.64831f), exact},
      // Off the kept rows, from the studentized range (scipy 1.10 studentized_range.isf(alpha/2) / sqrt 2).
      {1, 4, 20.0, 3.12960, pinned},
      {2, 10, 50.0, 4.12516, pinned},
      {3, 6, 100.0, 4.32854, pinned},
      {1, 28, 5.0, 7.30925, pinned},
      // Infinite df: the df-200 row.
      {1, 2, std::numeric_limits<double>::infinity(), static_cast<double>(2.25840f), exact},
  };
  for (const case_t &c : cases)
    EXPECT_NEAR(tukey(c.a, c.k, c.df), c.want, c.tol) << c.a << " " << c.k << " " << c.df;
  EXPECT_EQ(tukey(1, 5, std::numeric_limits<double>::quiet_NaN()), missing_value);
  // The df is not held at the lower end of the table. The line through the lowest rows is followed
  // outwards, so a huge negative df gives a huge but finite value.
  const double low = tukey(1, 5, -1e30);
  EXPECT_TRUE(std::isfinite(low));
  EXPECT_GT(low, 1e20); // the df-2 row lies above the df-3 row, so extrapolation downwards rises
}

// ---- t-differences --------------------------------------------------------------------------------

// An analysis-of-variance summary: term rows 1..3 (terms 2, 1, 3), strata rows 4..5.
struct aov_fixture {
  std::vector<std::string> names = {"mu", "Block", "Variety"};
  // Maps a row of the summary to a term number, which in turn indexes names, levels and codes. Row
  // 1 is term 2, Block, and row 2 is term 1, mu; mixing up rows and terms would therefore give the
  // wrong name.
  std::vector<i8b> terms = {2, 1, 3};
  std::vector<i8b> levels = {1, 6, 5};
  std::vector<i8b> codes = {1, 1, 1};
  std::vector<double> aov; // (5, 4)
  aov_fixture() {
    aov.assign(20, 0.0);
    // Takes row and column from 1. For term rows, column 4 holds the df. For strata rows, column 1
    // holds the df and column 2 the variance. Row 4 also carries the default df and default
    // variance in columns 3 and 4.
    auto set = [&](i8b r, i8b c, double x) { aov[(r - 1) + 5 * (c - 1)] = x; };
    set(1, 4, 10.0);   // Block
    set(2, 4, 1.0);    // mu
    set(3, 4, 20.004); // Variety: stratum row 5 within 0.01
    set(4, 1, 10.0);
    set(4, 2, 3.0);
    set(4, 3, 7.0); // defaults of row T + 1
    set(4, 4, 2.0);
    set(5, 1, 20.0);
    set(5, 2, 1.5);
  }
  // The views point into this fixture's vectors, so the fixture has to outlive the summary.
  tdiff_aov_summary summary() const {
    return {.R = 5,
            .T = 3,
            .term_names = names,
            .aov_terms = fspan1<const i8b>(terms.data(), 1, 3),
            .nlevels = fspan1<const i8b>(levels.data(), 1, 3),
            .term_codes = fspan1<const i8b>(codes.data(), 1, 3),
            .aov = fspan2<const wp>(aov.data(), 1, 5, 1, 4)};
  }
};

TEST(TDiffTable, TStatisticsAgainstTheFullMatrix) {
  const i8b m = 2, n = 5;
  cells_fixture f(m + n, 41);
  f.set_status(m + 2, 0);
  f.set_status(m + 4, 0);
  // Cells 1 and 3 with SED 0, cells 1 and 5 with |w| = 5e-11.
  f.set_v(m + 3, m + 3, f.v(m + 1, m + 1));
  // With V33 = V31 = V11 the variance of the difference is V11 + V11 - 2 V11 = 0.
  f.set_v(m + 3, m + 1, f.v(m + 1, m + 1));
  f.set_v(m + 5, m + 5, f.v(m + 1, m + 1) + 5e-11);
  f.set_v(m + 5, m + 1, f.v(m + 1, m + 1));
  // Makes pair (5, 3) behave like (5, 1): its variance of difference is also about 5e-11.
  f.set_v(m + 5, m + 3, f.v(m + 1, m + 1));
  f.pack();
  const aov_fixture a;
  for (const bool omit : {true, false}) {
    SCOPED_TRACE(omit);
    std::vector<i8b> inc;
    for (i8b i = 1; i <= n; ++i)
      if (!omit || f.status(m + i) >= 1)
        inc.push_back(i);
    const i8b K = static_cast<i8b>(inc.size());
    store_fixture s;
    std::array<wp, 18> rec{};
    // A contrast term of 0 means that no df is known. The table then gets the two explanatory
    // footnotes and no critical-value table follows.
    l_tdiff(s.eh, s.store, K * (K + 1) / 2,
            {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = m, .n1 = 1, .n2 = n, .omit = omit},
            {0, 0}, 1, "G15.6", rec, a.summary());
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = find(s.store, "TABLE_PREDICT_TDIFF_1");
    EXPECT_EQ(t.nrows, K * (K + 1) / 2);
    EXPECT_EQ(titles(t), std::vector<std::string>{"Predicted values with t statistics"});
    std::vector<wp> want;
    for (std::size_t p = 0; p < inc.size(); ++p) {
      const i8b i = inc[p];
      want.push_back(f.PV[m + i - 1]);
      for (std::size_t q = 0; q < p; ++q) {
        const i8b j = inc[q];
        const double w = std::fabs(f.v(m + i, m + i) + f.v(m + j, m + j) - 2.0 * f.v(m + i, m + j));
        // Up to 1e-10 the table shows w itself and not a t statistic, because dividing by its root
        // would give a meaningless huge number or a division by zero.
        want.push_back(w > 1e-10 ? (f.PV[m + i - 1] - f.PV[m + j - 1]) / std::sqrt(w) : w);
      }
    }
    const std::vector<wp> got = column_values(t);
    ASSERT_EQ(got.size(), want.size());
    // The tolerance grows with the value, since a small SED makes a large t statistic with a
    // proportionally larger rounding error.
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << k;
    if (omit) {
      // The included cells are 1, 3 and 5, so the column runs PV1, PV3, (3-1), PV5, (5-1), (5-3).
      // That puts the two special pairs at positions 2 and 4.
      EXPECT_EQ(got[2], 0.0);            // cells 3 - 1
      EXPECT_NEAR(got[4], 5e-11, 1e-15); // cells 5 - 1: w itself
    }
    EXPECT_EQ(footnotes(t), (std::vector<std::string>{
                                "critical values for testing these values are not available because",
                                "degrees of freedom are not available and/or the table is too complex"}));
    EXPECT_EQ(footnote_types(t), (std::vector<i8b>{tft_info, tft_continuation}));
    EXPECT_EQ(s.store.ntables, 2);
  }
}

TEST(TDiffTable, CriticalValueTables) {
  cells_fixture f(5, 43);
  struct case_t {
    // Rows of the summary, not term numbers or df: 1 stands for Block and 3 for Variety. A zero in
    // the second place means a single term and no second critical table.
    std::array<wp, 2> DENDF;
    std::array<i8b, 3> codes;
    std::vector<std::string> factors; // rows of the first critical table, three per term
    bool second;
    std::vector<std::string> notes; // of the second table
  };
  const std::string same = " denominator degrees of freedom for contrasts with same ";
  const std::string other = " denominator degrees of freedom for all other contrasts";
  // In the two mixed cases the larger stratum df, 20, goes with contrasts at the same level of the
  // other factor, Block, whichever order the terms are given in.
  const std::vector<case_t> cases = {
      {{1, 0}, {1, 1, 1}, {"Block"}, false, {}},
      {{3, 0}, {1, 1, 1}, {"Variety"}, false, {}},
      {{3, 1}, {1, 1, 1}, {"Variety", "Block"}, true, {"20.0" + same + "Block", "30.0" + other}},
      {{1, 3}, {1, 1, 1}, {"Block", "Variety"}, true, {"20.0" + same + "Block", "30.0" + other}},
      // Both terms passed over: the defaults of row 4 on both sides, a combined df of 0.
      {{1, 3}, {1, 0, 0}, {}, true, {"7.0" + same + "Variety", ".0" + other}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.DENDF[0] * 10 + c.DENDF[1]);
    aov_fixture a;
    a.codes.assign(c.codes.begin(), c.codes.end());
    const tdiff_aov_summary sum = a.summary();
    store_fixture s;
    std::array<wp, 18> rec{};
    l_tdiff(s.eh, s.store, 15,
            {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = 0, .n1 = 1, .n2 = 5, .omit = false},
            c.DENDF, 1, "G15.6", rec, sum);
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = find(s.store, "TABLE_PREDICT_TDIFF_1");
    // The df footnote only when the first contrast term's row is above 1.
    if (c.DENDF[0] > 1)
      EXPECT_EQ(footnotes(t), std::vector<std::string>{"20.0 denominator degrees of freedom for contrasts"});
    else
      EXPECT_EQ(t.nfootnotes, 0);
    const output_table &c1 = find(s.store, "TABLE_PREDICT_TDIFF_CRITICAL1_1");
    ASSERT_EQ(c1.nrows, 3 * static_cast<i8b>(c.factors.size()));
    for (i8b r = 1; r <= c1.nrows; ++r) {
      // Each factor takes three consecutive rows, one per significance level, so rows 4 to 6
      // belong to the second factor.
      const std::string &fac = c.factors[static_cast<std::size_t>((r - 1) / 3)];
      const i4b lev = static_cast<i4b>((r - 1) % 3) + 1;
      const double df = fac == "Block" ? 10.0 : 20.004;
      EXPECT_EQ(c1.string_col(1).elements(r).text.value_or(""), fac);
      // The first table uses the term's own df, 20.004, and not the 20 of the stratum it matches.
      EXPECT_EQ(c1.real_col(1, r), df);
      EXPECT_EQ(c1.real_col(2, r), (std::array<double, 3>{5.0, 1.0, 0.1}[lev - 1]));
      // The 5 is the number of predicted cells. Block has 6 levels in the summary, so using the
      // factor's levels would fail here.
      EXPECT_EQ(c1.real_col(3, r), tukey(lev, 5, df));
      EXPECT_EQ(c1.real_col(4, r), bfcv(lev, 5, df));
    }
    const i8b c2pos = s.store.otst_find_table("TABLE_PREDICT_TDIFF_CRITICAL2_1");
    ASSERT_EQ(c2pos > 0, c.second);
    if (!c.second)
      continue;
    const output_table &c2 = s.store.table(c2pos);
    // Satterthwaite from the record: Block (row 1, df 10) has no stratum within 0.01 other than row 4
    // (df 10, variance 3); Variety (df 20.004) matches row 5 (df 20, variance 1.5).
    double V1 = 2.0, D1 = 7.0, L1 = 0.0, V2 = 2.0, D2 = 7.0, L2 = 0.0;
    // Loads variance, df and number of levels for one term. If the term's code is 0 the caller's
    // values stay as they are, which is how the defaults of variance 2, df 7 and no levels reach
    // the formula.
    auto term = [&](wp d, double &V, double &D, double &L) {
      if (sum.term_codes(sum.aov_terms(static_cast<i8b>(d))) == 0)
        return;
      if (d == 1) {
        V = 3.0, D = 10.0, L = 6.0;
      } else {
        V = 1.5, D = 20.0, L = 5.0;
      }
    };
    term(c.DENDF[0], V1, D1, L1);
    term(c.DENDF[1], V2, D2, L2);
    double comb;
    // The term with the larger df supplies the variance weighted by its levels less one. For
    // Variety and Block that is cc = 4 x 1.5 = 6, and (6 + 3)² / (36/20 + 9/10) = 81 / 2.7 = 30.
    // With both terms on the defaults cc is -2, which cancels the other variance of 2 and gives 0.
    if (D2 > D1) {
      const double cc = (L2 - 1) * V2;
      comb = (cc + V1) * (cc + V1) / (cc * cc / D2 + V1 * V1 / D1);
    } else {
      const double cc = (L1 - 1) * V1;
      comb = (cc + V2) * (cc + V2) / (cc * cc / D1 + V2 * V2 / D2);
    }
    ASSERT_EQ(c2.nrows, 3);
    for (i4b lev = 1; lev <= 3; ++lev) {
      // The critical values sit one column further left than in the first table, which has a df
      // column; here the df are given in the footnotes.
      EXPECT_EQ(c2.real_col(2, lev), tukey(lev, 5, comb));
      EXPECT_NEAR(c2.real_col(3, lev), bfcv(lev, 5, comb), 1e-12);
    }
    EXPECT_EQ(footnotes(c2), c.notes);
    EXPECT_EQ(footnote_types(c2), (std::vector<i8b>{tft_info, tft_info}));
  }
}

TEST(TDiffTable, BonferroniPinnedAndEqualOrZeroStratumDf) {
  // t(1 - alpha/(k(k-1)), 10) for k = 5, from a t table computed independently.
  EXPECT_NEAR(bfcv(1, 5, 10.0), 3.58141, 1e-4);
  // The level is divided by k(k-1) = 20, which covers 10 pairs on two sides: 0.01 / 20 leaves
  // 0.0005 in the upper tail.
  EXPECT_NEAR(bfcv(2, 5, 10.0), 4.58689, 1e-4);
  EXPECT_NEAR(bfcv(3, 5, 10.0), 6.21105, 1e-4);
  // Both terms on stratum df 10 (D1 = D2: second branch), and a zero default df (D1 = 0) with the
  // first term passed over: the combined df is formed without a fault.
  for (const double zero_default : {0.0, 1.0}) {
    aov_fixture a;
    a.aov[(4 - 1) + 5 * (3 - 1)] = 7.0;
    // While stratum row 4 keeps its df of 10, Variety now matches it just as Block does. Then cc =
    // 5 x 3 = 15 and the combined df is 18² / (22.5 + 0.9), about 13.8.
    a.aov[(3 - 1) + 5 * (4 - 1)] = 10.0; // Variety's df now 10 too
    if (zero_default == 0.0) {
      a.aov[(4 - 1) + 5 * (2 - 1)] = 0.0;
      a.aov[(4 - 1) + 5 * (1 - 1)] = 0.0;
      a.codes = {1, 0, 1}; // Block passed over: V1, D1 keep row 4's defaults
    }
    cells_fixture f(3, 3);
    store_fixture s;
    std::array<wp, 18> rec{};
    l_tdiff(s.eh, s.store, 6,
            {.PV = f.pv(), .VPV = f.vpv(), .cells = f.cells(), .m = 0, .n1 = 1, .n2 = 3, .omit = false},
            {1, 3}, 1, "G15.6", rec, a.summary());
    EXPECT_FALSE(s.eh.terminate);
    EXPECT_GT(s.store.otst_find_table("TABLE_PREDICT_TDIFF_CRITICAL2_1"), 0);
  }
}

// ---- second-stage weights -------------------------------------------------------------------------

std::vector<double> lapack_inverse_diagonal(const cells_fixture &f, const std::vector<i8b> &rows) {
  // Rows are cell numbers over all statements, with m already added. They are picked out before
  // inverting, because the inverse of a block is not the matching block of the full inverse.
  const blas_int n = static_cast<blas_int>(rows.size());
  std::vector<double> A(static_cast<std::size_t>(n * n));
  for (blas_int i = 0; i < n; ++i)
    for (blas_int j = 0; j < n; ++j)
      A[i + j * n] = f.v(rows[i], rows[j]);
  blas_int info = 0;
  // dpotrf leaves the Cholesky factor in the lower triangle and dpotri turns that factor into the
  // inverse in place, so the order is fixed. The info value of 0 confirms that the block is
  // positive definite.
  dpotrf_("L", &n, A.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, A.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  std::vector<double> d;
  for (blas_int i = 0; i < n; ++i)
    d.push_back(A[i + i * n]);
  return d;
}

TEST(HeronTable, WeightsOfTheEstimableBlock) {
  const i8b m = 3, n = 10;
  cells_fixture f(m + n, 51);
  f.set_status(m + 4, 0);
  // A negative status must be left out just like 0. Eight of the ten cells remain, which is the
  // row count expected below.
  f.set_status(m + 9, -2);
  std::vector<i8b> est;
  for (i8b i = 1; i <= n; ++i)
    if (f.status(m + i) >= 1)
      est.push_back(m + i);
  const std::vector<double> d = lapack_inverse_diagonal(f, est);
  // The factor scales the weights and also selects the wording: at 1 there is a single title, at
  // any other tested value the second title states the divisor.
  for (const double S2 : {1.0, 2.5}) {
    store_fixture s;
    l_heron(s.eh, s.store, m, f.cells(), 2, 5, f.pv(), f.vpv(), 7, S2);
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = find(s.store, "TABLE_PREDICT_HERON_7");
    ASSERT_EQ(t.nrows, 8);
    EXPECT_EQ(t.cinfo.column(1).name.value_or(""), "COL1");
    EXPECT_EQ(t.cinfo.column(2).tag.value_or(""), "C2");
    for (i8b k = 1; k <= 8; ++k) {
      // est holds cell numbers counted from 1 over all statements, hence the single subtraction
      // and no further m.
      EXPECT_EQ(t.real_col(1, k), f.PV[est[k - 1] - 1]);
      EXPECT_NEAR(t.real_col(2, k), S2 * d[k - 1], 1e-9 * S2 * d[k - 1]);
    }
    EXPECT_EQ(titles(t), S2 == 1.0
                             ? std::vector<std::string>{"Predicted values with Second Stage Weights"}
                             : (std::vector<std::string>{"Predicted values with Effective Replication (ER)",
                                                         "Divide ER by variance (2.500000) to get weights"}));
  }
}

TEST(HeronTable, UncorrelatedSingularAndNothingEstimable) {
  {
    cells_fixture f(3, 1);
    for (i8b i = 1; i <= 3; ++i)
      for (i8b j = 1; j <= i; ++j)
        f.set_v(i, j, i == j ? 0.5 * static_cast<double>(i) : 0.0);
    f.pack();
    store_fixture s;
    l_heron(s.eh, s.store, 0, f.cells(), 1, 3, f.pv(), f.vpv(), 1, 2.0);
    const output_table &t = find(s.store, "TABLE_PREDICT_HERON_1");
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_NEAR(t.real_col(2, k), 2.0 / (0.5 * static_cast<double>(k)), 1e-14);
  }
  {
    // Six values, the sixth the sum of two others: one singular pivot.
    cells_fixture f(6, 2);
    // Covariances of a sum are the sums of the covariances, and its variance needs twice the
    // covariance of the parts. Row 6 is then a combination of rows 2 and 3, and the matrix has
    // rank 5.
    for (i8b j = 1; j <= 6; ++j)
      f.set_v(6, j, f.v(2, j) + f.v(3, j));
    f.set_v(6, 6, f.v(2, 2) + f.v(3, 3) + 2.0 * f.v(2, 3));
    f.pack();
    store_fixture s;
    l_heron(s.eh, s.store, 0, f.cells(), 2, 3, f.pv(), f.vpv(), 1, 1.0);
    // A singular matrix is reported as a notice and does not set terminate, so the run can go on.
    // The table must not stay in the store, where a half-filled one could be printed.
    EXPECT_FALSE(s.eh.terminate);
    EXPECT_EQ(s.store.otst_find_table("TABLE_PREDICT_HERON_1"), 0);
    ASSERT_GE(s.eh.message_count, 1);
    EXPECT_EQ(s.eh.msg(s.eh.message_count).etype, ehs_notice);
    EXPECT_NE(s.eh.eht_last_message().find("two stage predict failed (0, 1, 6)"), std::string::npos)
        << s.eh.eht_last_message();
  }
  {
    cells_fixture f(3, 3);
    for (i8b i = 1; i <= 3; ++i)
      f.set_status(i, 0);
    store_fixture s;
    l_heron(s.eh, s.store, 0, f.cells(), 1, 3, f.pv(), f.vpv(), 1, 2.5);
    ASSERT_FALSE(s.eh.terminate);
    const output_table &t = find(s.store, "TABLE_PREDICT_HERON_1");
    EXPECT_EQ(t.nrows, 0);
    // The titles, including the one with the divisor, are written even though there is no row to
    // weight.
    EXPECT_EQ(t.ntitles, 2);
  }
}

// ---- the driver -----------------------------------------------------------------------------------

TEST(ComparisonsDriver, TableOrderFormatsAndStops) {
  cells_fixture f(5, 61);
  // Contrast block after the cells: head K (n1 + n2) = 2 x 6, then two contrasts of five.
  const i8b p = static_cast<i8b>(f.PV.size()) + 1;
  // The head is a real number that should read as 12. The fraction checks that it is cut off: 12 /
  // 6 gives two contrasts, while rounding to 13 would not divide evenly.
  f.PV.push_back(12.9);
  for (double c : {1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, -1.0})
    f.PV.push_back(c);
  const aov_fixture a;
  {
    store_fixture s;
    // One contrast term gives only the first critical-value table, placed right after its
    // t-differences. The expected names fix the order in which the driver makes the tables.
    run_driver(s, f, 1, 5, 1 + 2 + 8 + 4 + 16, "Trt", "Trt", 4, {3, 0}, a.summary(), p);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    EXPECT_EQ(table_names(s.store),
              (std::vector<std::string>{"TABLE_PREDICT_1", "TABLE_PREDICT_VAR_1", "TABLE_PREDICT_SED_1",
                                        "TABLE_PREDICT_TDIFF_1", "TABLE_PREDICT_TDIFF_CRITICAL1_1",
                                        "TABLE_PREDICT_HERON_1", "TABLE_PREDICT_CONSTRAST_1"}));
    // The decimals setting of 4 selects the wide format; the next block shows that -1 selects
    // G15.6.
    EXPECT_EQ(find(s.store, "TABLE_PREDICT_SED_1").cinfo.column(1).fmt.value_or(""), "G18.9");
    EXPECT_EQ(find(s.store, "TABLE_PREDICT_CONSTRAST_1").nrows, 2);
    // The second contrast has 1 at cell 3 and -1 at cell 5, which are PV[2] and PV[4] in memory.
    EXPECT_EQ(find(s.store, "TABLE_PREDICT_CONSTRAST_1").real_col(1, 2), f.PV[2] - f.PV[4]);
    EXPECT_EQ(s.store.table(s.predict_pos).nfootnotes, 1);
  }
  {
    store_fixture s;
    run_driver(s, f, 1, 5, 3, "Trt", "Trt", -1);
    EXPECT_EQ(find(s.store, "TABLE_PREDICT_VAR_1").cinfo.column(1).fmt.value_or(""), "G15.6");
    EXPECT_EQ(s.store.ntables, 3);
  }
  {
    // A failing t-difference pass (its contrast term names no term row) stops the weights and the
    // contrasts; the tables before it stay.
    store_fixture s;
    // Row 99 lies beyond the three term rows. Not even the t-difference table may remain in the
    // store, but the SED table and footnote come from an earlier step and do.
    run_driver(s, f, 1, 5, 2 + 8 + 4 + 16, "Trt", "Trt", 4, {99, 0}, a.summary(), p);
    EXPECT_TRUE(s.eh.terminate);
    EXPECT_EQ(table_names(s.store), (std::vector<std::string>{"TABLE_PREDICT_1", "TABLE_PREDICT_SED_1"}));
    EXPECT_EQ(s.store.table(s.predict_pos).nfootnotes, 1);
  }
  {
    // A contrast head that would read past the predicted values is refused.
    store_fixture s;
    // 18 / 6 = 3 contrasts would need 15 coefficients and only 10 follow. This changes the shared
    // fixture, so the block has to stay last.
    f.PV[static_cast<std::size_t>(p - 1)] = 18.0;
    run_driver(s, f, 1, 5, 16, "Trt", "Trt", 4, {0, 0}, a.summary(), p);
    EXPECT_TRUE(s.eh.terminate);
    EXPECT_EQ(s.store.otst_find_table("TABLE_PREDICT_CONSTRAST_1"), 0);
  }
}

// ---- printed layout -------------------------------------------------------------------------------

TEST(ComparisonTablesPrinted, GoldenLayout) {
  // PV 10, 12, 15; variances 1, 2, 4; covariances (2,1) 0.5, (3,1) 0, (3,2) 1.
  cells_fixture f(3, 1);
  // Small numbers that can be checked by hand. The SEDs are √(1 + 2 - 1) = 1.41421, √(1 + 4) =
  // 2.23607 and √(2 + 4 - 2) = 2; the determinant is 6 and the diagonal of the inverse 7/6, 4/6
  // and 1.75/6, which are the printed weights.
  f.PV = {10.0, 12.0, 15.0};
  const double v[3][3] = {{1, 0.5, 0}, {0.5, 2, 1}, {0, 1, 4}};
  for (i8b i = 1; i <= 3; ++i)
    for (i8b j = 1; j <= i; ++j)
      f.set_v(i, j, v[i - 1][j - 1]);
  f.pack();
  // The head goes to position 4, right after the three cells, and is the contrast position passed
  // to the driver: 4 / (1 + 3) makes one contrast.
  f.PV.push_back(4.0); // contrast head: 1 x (n1 + n2)
  for (double c : {1.0, -1.0, 0.0})
    f.PV.push_back(c);
  const aov_fixture a;
  store_fixture s;
  run_driver(s, f, 1, 3, 2 + 4 + 8 + 16, "Trt", "Trt", -1, {3, 0}, a.summary(), 4);
  ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
  constexpr i4b unit = 73;
  // Must exist before the first print, since it collects what is written to this unit for the
  // comparison at the end.
  test_support::captured_unit out{unit};
  for (const char *name : {"TABLE_PREDICT_SED_1", "TABLE_PREDICT_TDIFF_1", "TABLE_PREDICT_TDIFF_CRITICAL1_1",
                           "TABLE_PREDICT_HERON_1", "TABLE_PREDICT_CONSTRAST_1"})
    find(s.store, name).ott_pretty_print(s.eh, unit);
  // The SED footnote hangs on the prediction table, which is not printed here, so it is written
  // separately and ends the expected text.
  s.store.table(s.predict_pos).ott_print_footnotes(unit, false);
  // The DDF column's "f0.1" writes each df whole, the column as wide as the widest.
  const std::string want = R"(Predicted values with SED(PV)
    10.0000    
    12.0000         1.41421    
    15.0000         2.23607         2.00000    
Predicted values with t statistics
    10.0000    
    12.0000         1.41421    
    15.0000         2.23607         1.50000    
20.0 denominator degrees of freedom for contrasts
Factor   DDF   Level (%)  Tukey (Two Sided)  Bonferroni (Two Sided)
Variety  20.0        5.0               2.86                    2.61
Variety  20.0        1.0               3.59                    3.33
Variety  20.0        0.1               4.59                    4.32
Predicted values with Second Stage Weights
     COL1            COL2     
   10.0000         1.16667    
   12.0000        0.666667    
   15.0000        0.291667    
  Contrast     Stnd_Error   t-value              Coefficients           
     -2.0000        1.4142     -1.41       1.000      -1.000       0.000
SED    : standard error of difference: min 1.4142  mean 1.8834  max 2.2361
)";
  // The whole text is compared, including the blanks at line ends that the formats produce. An
  // editor that strips trailing blanks from the literal above would break this check.
  EXPECT_EQ(out.text(), want);
}

} // namespace
} // namespace prediction_comparisons_test
} // namespace ondrel
