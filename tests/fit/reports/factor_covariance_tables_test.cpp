// The covariance tables of structures held in full and their eigen analyses, on hand-made structure
// columns, parameter vectors and working stores: the cells against the matrix formed in full here, the
// choice of source and the structures that get no table, the numbering of several tables, and the
// eigen table against a Jacobi iteration written here.
#include "fit/reports/factor_covariance_tables.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {
namespace factor_covariance_tables_test {
namespace {

using dense = std::vector<std::vector<wp>>; // row-major, full

// The lower triangle goes out row by row with its diagonal, so order n gives n(n+1)/2 values and
// element (i, k), counted from 0, lands at i(i+1)/2 + k. A matrix of order 3 gives (1,1), (2,1),
// (2,2), (3,1), (3,2), (3,3).
std::vector<wp> packed_rows(const dense &V) {
  std::vector<wp> p;
  for (std::size_t i = 0; i < V.size(); ++i)
    for (std::size_t k = 0; k <= i; ++k)
      p.push_back(V[i][k]);
  return p;
}

// The position of a name is the structure code that selects it: 8 is DIAG, 9 is US, 10 is FA and
// 15 is XFA. Inserting or reordering names would shift the codes used in the cases below.
std::vector<std::string> model_table() {
  std::vector<std::string> m = {"ID",   "AR", "MA", "ARMA", "xxxx", "COR",  " ",   "OWN",
                                "DIAG", "US", "FA", "CHOL", "ANTE", "FACV", "SAR", "XFA"};
  // The names are padded to 12 characters, while the expected titles hold them without the
  // padding.
  for (std::string &s : m)
    s.resize(12, ' ');
  return m;
}

// One structure: its column, reference pair, parameters and the working store's matrices.
struct fixture {
  // Indices here count from 0, but run() hands the column over counting from 1. The tests fill
  // S[0] with the order, S[1] with the number of parameters, S[2] with the code, S[3] with the
  // 1-based position of the first parameter in g, and S[5] with the number of factors.
  std::vector<i8b> S = std::vector<i8b>(16, 0);
  // Two groups of three. The tests put a matrix identifier in the last place of a group, R[2] or
  // R[5], and the identifier of a scale vector in R[1]; with all six at 0 the matrix comes from g.
  std::vector<i8b> R = std::vector<i8b>(6, 0);
  std::vector<wp> g;
  ainv_mtxs store;
  std::vector<std::string> names = model_table();
  output_table_store otst;
  error_handler eh;
  // Carried from one run() to the next on the same fixture, which is what lets table numbers
  // continue over several structures.
  i8b count = 0;

  // Stores the values as a new matrix, counted from 1, and returns the identifier to be placed in
  // R.
  i8b put(const std::vector<wp> &values) {
    const i8b id = store.amtxs_get_free_pos(eh);
    ainv_mtx &m = store.m(id);
    m.storage_type = 9;
    m.AINV.allocate(1, static_cast<i8b>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
      m.AINV(static_cast<i8b>(k + 1)) = values[k];
    return id;
  }
  // The spans are built anew at each call, so a test may reassign or resize g, S and R between
  // runs without leaving a span on old memory.
  void run(std::string_view label, wp s2) {
    const matprt_inputs in{.store = &store,
                           .g = fspan1<const wp>(g.data(), 1, static_cast<i8b>(g.size())),
                           .S = fspan1<const i8b>(S.data(), 1, 16),
                           .R = fspan1<const i8b>(R.data(), 1, 6),
                           .model_names = fspan1<const std::string>(names.data(), 0, 15),
                           .label = label,
                           .s2 = s2};
    matprt(eh, otst, count, in);
  }
  const output_table *table(const std::string &name) const {
    // Position 0 means that no table has that name; it becomes a null pointer, which callers must
    // test before reading cells.
    const i8b pos = otst.otst_find_table(name);
    return pos == 0 ? nullptr : &otst.table(pos);
  }
};

// The cells a table must hold, formed from the full matrix: s2 V on and below the diagonal,
// correlations from |variances| above it, a zero-variance row all zeros; `factors` trailing rows of
// an XFA matrix hold loadings times sqrt(s2) and their own block unscaled; with a scale vector `a`,
// B(i,k) a(i) a(k) s2 below and B above.
dense expected_cells(const dense &V, wp s2, i8b factors, const std::vector<wp> &a) {
  // The first p rows are levels, the remaining ones factors; without factors p equals n.
  const std::size_t n = V.size(), p = n - static_cast<std::size_t>(factors);
  dense C(n, std::vector<wp>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      // In the scaled form V already holds correlations, so the upper triangle is taken as it
      // stands. For a = (1.5, 0.5) and s2 = 2 a unit diagonal becomes 1.5 * 1.5 * 2 = 4.5 and 0.5
      // * 0.5 * 2 = 0.5.
      if (!a.empty()) {
        C[i][k] = k <= i ? V[i][k] * a[i] * a[k] * s2 : V[i][k];
        continue;
      }
      // Absolute values keep the square root real when a variance is negative: 0.5 between
      // variances 2.0 and -0.5 gives 0.5 / sqrt(1.0) = 0.5. The diagonal cell itself keeps its
      // sign.
      const wp vi = std::abs(V[i][i]), vk = std::abs(V[k][k]);
      // A zero variance on either side gives 0 instead of a division by zero. s2 does not enter,
      // so correlations remain even when s2 is 0.
      const wp corr = vi == 0.0 || vk == 0.0 ? 0.0 : V[i][k] / std::sqrt(vi * vk);
      if (i < p && vi == 0.0)
        C[i][k] = 0.0;
      else if (k > i)
        C[i][k] = corr;
      else if (i >= p && k < p)
        C[i][k] = V[i][k] * std::sqrt(s2);
      else
        C[i][k] = i >= p ? V[i][k] : s2 * V[i][k];
    }
  return C;
}

// Builds the levels' block as lambda lambda' + diag(psi), bordered by the loadings and a 1 for the
// single factor. With psi 0.3 and loading 1.2 the first variance is 1.44 + 0.3 = 1.74; a psi of 0
// still leaves a variance of 0.64 for loading 0.8.
dense xfa_matrix(const std::vector<wp> &psi, const std::vector<wp> &lambda) {
  const std::size_t p = psi.size(), n = p + 1;
  dense B(n, std::vector<wp>(n, 0.0));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < p; ++k)
      B[i][k] = lambda[i] * lambda[k] + (i == k ? psi[i] : 0.0);
    B[i][p] = B[p][i] = lambda[i];
  }
  B[p][p] = 1.0;
  return B;
}

// Where the matrix is placed for matprt: among the parameters, in the store, in the store for a
// structure of twice the order, or in the store beside a scale vector.
enum class source { parameters, store, half_order_store, scaled };

struct cell_case {
  const char *what;
  // The matrix in full; for the scaled source it holds correlations, the variances coming from
  // `scale` and s2.
  dense V;
  i8b code;
  source from;
  wp s2;
  // Whether a table is expected. When false, the count and the table store must both stay at 0.
  bool table;
  i8b factors = 0;            // XFA: factor rows at the end
  std::vector<wp> scale = {}; // the scaled form's vector a
};

TEST(FactorCovarianceTable, CellsMatchTheMatrixFormedInFull) {
  const dense us3 = {{2.0, 0.6, -0.3}, {0.6, 1.5, 0.4}, {-0.3, 0.4, 0.8}};
  // The identity-like case packs to 1, 0, 1, 0.5, -0.5, 1: its first three values and its total of
  // 3 equal those of the identity, so a shortcut on these would wrongly drop the table. The near
  // identity shows that a deviation of 1e-7 is enough to get one.
  const std::vector<cell_case> cases = {
      {"unstructured, s2 2.5", us3, 9, source::parameters, 2.5, true},
      {"zero variance",
       {{2.0, 0.5, 0.0}, {0.5, 1.0, 0.0}, {0.0, 0.0, 0.0}},
       9,
       source::parameters,
       1.5,
       true},
      {"negative variance",
       {{2.0, 0.5, 0.1}, {0.5, -0.5, 0.2}, {0.1, 0.2, 1.0}},
       9,
       source::parameters,
       1.0,
       true},
      {"s2 0", us3, 9, source::parameters, 0.0, true},
      {"unstructured from the store", us3, 9, source::store, 0.7, true},
      {"half its order", us3, 9, source::half_order_store, 1.2, true},
      {"DIAG without a scale vector", {{2.0, 0.0}, {0.0, 3.0}}, 8, source::store, 1.0, false},
      {"DIAG with a scale vector", {{1.0, 0.0}, {0.0, 1.0}}, 8, source::scaled, 2.0, true, 0, {1.5, 0.5}},
      {"FA correlations with a scale vector",
       {{1.0, 0.3, 0.2}, {0.3, 1.0, -0.1}, {0.2, -0.1, 1.0}},
       10,
       source::scaled,
       1.3,
       true,
       0,
       {2.0, 1.0, 0.5}},
      {"XFA of 3 levels and 1 factor", xfa_matrix({0.3, 0.0, 0.5}, {1.2, 0.8, -0.4}), 15, source::store, 2.0,
       true, 1},
      // Every element counts in the identity test, not the first three and the total.
      {"identity-like start",
       {{1.0, 0.0, 0.5}, {0.0, 1.0, -0.5}, {0.5, -0.5, 1.0}},
       9,
       source::parameters,
       1.0,
       true},
      {"identity", {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, 9, source::parameters, 1.0, false},
      {"near identity",
       {{1.0, 0.0, 0.0}, {0.0, 1.0000001, 0.0}, {0.0, 0.0, 1.0}},
       9,
       source::parameters,
       1.0,
       true},
  };
  for (const cell_case &c : cases) {
    SCOPED_TRACE(c.what);
    fixture f;
    const i8b n = static_cast<i8b>(c.V.size());
    const std::vector<wp> P = packed_rows(c.V);
    f.S[0] = n;
    f.S[1] = static_cast<i8b>(P.size());
    f.S[2] = c.code;
    f.S[14] = 1;
    if (c.factors > 0) {
      // An XFA structure counts one specific variance and one loading per factor for each level: 3
      // levels and 1 factor give 3 * 2 = 6, not the 10 packed values of the order 4 matrix.
      f.S[1] = (n - c.factors) * (c.factors + 1);
      f.S[5] = c.factors;
    }
    switch (c.from) {
    case source::parameters:
      // The 9.0 values on both sides are guards: the matrix starts at the third parameter, and a
      // start or length off by one would bring a 9.0 into the cells.
      f.g = {9.0, 9.0};
      f.g.insert(f.g.end(), P.begin(), P.end());
      f.g.push_back(9.0);
      f.S[3] = 3;
      break;
    case source::store:
      f.R = {9, 0, f.put(P), 9, 0, 0};
      break;
    case source::half_order_store:
      // The structure claims order 2n while the stored matrix has order n, and its identifier sits
      // in the second group of R. The table must still have n rows.
      f.S[0] = 2 * n;
      f.S[14] = 2;
      f.R = {0, 0, 0, 9, 0, f.put(P)};
      break;
    case source::scaled:
      // The braces are evaluated from left to right, so the scale vector is stored before the
      // matrix.
      f.R = {9, f.put(c.scale), f.put(P), 9, 0, 0};
      break;
    }
    // The blanks around the label must not reach the title, which ends in the model name, one
    // blank and "term".
    f.run(" term ", c.s2);
    ASSERT_FALSE(f.eh.terminate);
    const output_table *t = f.table("TABLE_FACTOR_COVCOR_1");
    EXPECT_EQ(f.count, c.table ? 1 : 0);
    // Fatal on a mismatch, so the cells below are never read through a null pointer.
    ASSERT_EQ(t != nullptr, c.table);
    if (!c.table) {
      EXPECT_EQ(f.otst.ntables, 0);
      continue;
    }
    EXPECT_EQ(t->type, 5);
    ASSERT_EQ(t->nrows, n);
    ASSERT_EQ(t->cinfo.ncol, n);
    EXPECT_EQ(*t->cinfo.column(n).tag, "COLUMN_" + std::to_string(n));
    EXPECT_EQ(*t->cinfo.column(1).fmt, "G12.4");
    EXPECT_FALSE(t->cinfo.column(1).name.has_value());
    const char *model = c.code == 9 ? "US" : c.code == 8 ? "DIAG" : c.code == 10 ? "FA" : "XFA";
    EXPECT_EQ(*t->titles(1).txt, std::string("Covariance/Variance/Correlation Matrix ") + model + " term");
    const dense want = expected_cells(c.V, c.s2, c.factors, c.scale);
    // real_col takes the column first and the row second, hence (k, i) against want[i][k].
    // Swapping them would compare covariances with correlations.
    for (i8b i = 1; i <= n; ++i)
      for (i8b k = 1; k <= n; ++k)
        EXPECT_NEAR(t->real_col(k, i), want[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)],
                    1e-14)
            << "cell " << i << "," << k;
    // Its eigen table carries the same number.
    EXPECT_NE(f.table("TABLE_FACTOR_EIGEN_1"), nullptr);
  }
}

// What the source of a structure cannot give: no table, the count unchanged, no message.
TEST(FactorCovarianceTable, StructuresWithoutAUsableMatrixGetNoTable) {
  struct skip_case {
    const char *what;
    i8b code, order, params, factors;
    std::vector<i8b> R;
  };
  // The XFA case has order 3 and 7 parameters, but (3 - k)(k + 1) gives 3, 4 and 3 for k = 0, 1
  // and 2, so no number of factors fits.
  const std::vector<skip_case> cases = {
      {"AR from parameters", 1, 3, 1, 0, {0, 0, 0, 0, 0, 0}},
      {"no second identifier", 9, 2, 3, 0, {9, 0, 0, 9, 0, 0}},
      {"XFA whose parameters fit no factor count", 15, 3, 7, 0, {9, 0, 1, 9, 0, 0}},
  };
  for (const skip_case &c : cases) {
    SCOPED_TRACE(c.what);
    fixture f;
    // Ten values are enough for a packed matrix of order 4, so a missing table cannot be put down
    // to a short entry. The last case refers to this matrix as entry 1.
    f.put(std::vector<wp>(10, 1.0));
    f.g.assign(10, 0.5);
    f.S[0] = c.order;
    f.S[1] = c.params;
    f.S[2] = c.code;
    f.S[3] = 1;
    f.S[5] = c.factors;
    f.S[14] = 1;
    f.R = c.R;
    f.run("T", 1.0);
    EXPECT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.otst.ntables, 0);
    EXPECT_EQ(f.eh.message_count, 0);
  }
  // A store entry shorter than the order needs is a fault of the fit state, not a table of garbage.
  fixture f;
  // Order 3 needs 6 packed values and the entry holds 3, so the run must raise terminate instead
  // of passing over the structure quietly.
  f.S = {3, 6, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  f.R = {9, 0, f.put({1.0, 0.2, 1.0}), 9, 0, 0};
  f.run("T", 1.0);
  EXPECT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.count, 0);
}

// Tables are numbered in the order they are made; a structure without one takes no number.
TEST(FactorCovarianceTable, SeveralStructuresNumberTheirTablePairs) {
  fixture f;
  f.S = {2, 3, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  // Three packed matrices of order 2 in a row, starting at parameters 1, 4 and 7; S[3] is moved
  // along to choose one for each run.
  f.g = {2.0, 0.5, 1.0, 1.0, 0.0, 1.0, 3.0, -0.2, 0.7};
  f.run("A", 1.0);
  f.S[3] = 4; // an identity: no table
  f.run("B", 1.0);
  f.S[3] = 7;
  f.run("C", 1.0);
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.count, 2);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"TABLE_FACTOR_COVCOR_1", "Covariance/Variance/Correlation Matrix US A"},
      {"TABLE_FACTOR_EIGEN_1", "Eigen Analysis of US matrix for A"},
      {"TABLE_FACTOR_COVCOR_2", "Covariance/Variance/Correlation Matrix US C"},
      {"TABLE_FACTOR_EIGEN_2", "Eigen Analysis of US matrix for C"}};
  ASSERT_EQ(f.otst.ntables, 4);
  for (std::size_t k = 0; k < want.size(); ++k) {
    const output_table &t = f.otst.table(static_cast<i8b>(k) + 1);
    EXPECT_EQ(*t.name, want[k].first);
    EXPECT_EQ(*t.titles(1).txt, want[k].second);
  }
  // Column 1 of row 2 is the covariance of the third matrix, the eighth parameter, unchanged
  // because s2 is 1. It shows that the second pair holds C and not the skipped B.
  EXPECT_EQ(f.table("TABLE_FACTOR_COVCOR_2")->real_col(1, 2), -0.2);
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, ascending.
std::vector<wp> jacobi_eigenvalues(dense A) {
  const std::size_t n = A.size();
  for (int sweep = 0; sweep < 100; ++sweep) {
    wp off = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = i + 1; k < n; ++k)
        off += A[i][k] * A[i][k];
    // The sum of squares above the diagonal measures what is left to remove; the limit of 100
    // sweeps ends the loop even if it never gets this small.
    if (off < 1e-300)
      break;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        // Nothing to rotate away, and theta below would divide by zero.
        if (A[p][q] == 0.0)
          continue;
        const wp theta = (A[q][q] - A[p][p]) / (2.0 * A[p][q]);
        // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| is at most 1. For {{2, 1}, {1, 2}}
        // theta is 0, t is 1 and the diagonal becomes 1 and 3.
        const wp t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const wp c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        // Columns p and q first, then rows p and q, which together form J'AJ and keep A symmetric.
        // Both old values are saved before either is overwritten.
        for (std::size_t r = 0; r < n; ++r) {
          const wp arp = A[r][p], arq = A[r][q];
          A[r][p] = c * arp - s * arq;
          A[r][q] = s * arp + c * arq;
        }
        for (std::size_t r = 0; r < n; ++r) {
          const wp apr = A[p][r], aqr = A[q][r];
          A[p][r] = c * apr - s * aqr;
          A[q][r] = s * apr + c * aqr;
        }
      }
  }
  std::vector<wp> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = A[i][i];
  std::sort(w.begin(), w.end());
  return w;
}

struct eigen_run {
  output_table_store otst;
  error_handler eh;
  // Points into this object's own otst, so a copy would still refer to the table of the object it
  // was copied from. It stays null when no table was made, and value() and vector() must not be
  // called then.
  const output_table *t = nullptr;
  eigen_run(const dense &V, wp s2) {
    const std::vector<wp> P = packed_rows(V);
    k7veigmkl(eh, otst, 3, fspan1<const wp>(P.data(), 1, static_cast<i8b>(P.size())),
              static_cast<i8b>(V.size()), "US          ", "G  ", s2);
    const i8b pos = otst.otst_find_table("TABLE_FACTOR_EIGEN_3");
    t = pos == 0 ? nullptr : &otst.table(pos);
  }
  wp value(i8b row) const { return t->real_col(1, row); }
  // Each row is one eigenvalue with its vector across the columns, after the three columns for
  // value, percentage and running total: element 1 is in column 4.
  wp vector(i8b row, i8b j) const { return t->real_col(3 + j, row); }
};

TEST(FactorEigenTable, RebuildsTheScaledMatrixWithTheJacobiEigenvalues) {
  const dense V = {{2.0, 0.6, -0.3, 0.1}, {0.6, 1.5, 0.4, 0.0}, {-0.3, 0.4, 0.8, 0.2}, {0.1, 0.0, 0.2, 1.1}};
  const wp s2 = 1.7;
  const eigen_run e(V, s2);
  ASSERT_NE(e.t, nullptr);
  const output_table &t = *e.t;
  EXPECT_EQ(t.type, 1);
  EXPECT_EQ(*t.titles(1).txt, "Eigen Analysis of US matrix for G");
  ASSERT_EQ(t.cinfo.ncol, 7);
  const std::vector<std::vector<std::string>> columns = {{"EIGEN_VALUES", "Eigen values", "F10.4"},
                                                         {"EIGEN_PERCENT", "Percentage", "F10.4"},
                                                         {"EIGEN_TOTAL", "Total %", "F10.4"},
                                                         {"EIGEN_VECTOR_1", "1", "F10.4"},
                                                         {"EIGEN_VECTOR_4", "4", "F10.4"}};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // The first four entries check columns 1 to 4, the fifth checks the last column, 3 + 4 = 7.
    const i8b j = c < 4 ? static_cast<i8b>(c) + 1 : 7;
    EXPECT_EQ(*t.cinfo.column(j).tag, columns[c][0]);
    EXPECT_EQ(*t.cinfo.column(j).name, columns[c][1]);
    EXPECT_EQ(*t.cinfo.column(j).fmt, columns[c][2]);
  }
  ASSERT_EQ(t.nrows, 4);
  dense S = V;
  wp trace = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    for (wp &x : S[i])
      x *= s2;
    // The trace equals the sum of the eigenvalues, here 1.7 * 5.4 = 9.18, so the running
    // percentage must end at 100.
    trace += S[i][i];
  }
  const std::vector<wp> w = jacobi_eigenvalues(S);
  wp total = 0.0;
  for (i8b r = 1; r <= 4; ++r) {
    // The table runs from the largest eigenvalue down and w runs upwards, so row 1 is compared
    // with w[3].
    EXPECT_NEAR(e.value(r), w[static_cast<std::size_t>(4 - r)], 1e-12) << "row " << r;
    total += e.value(r);
    EXPECT_NEAR(t.real_col(2, r), 100.0 * e.value(r) / trace, 1e-10);
    EXPECT_NEAR(t.real_col(3, r), 100.0 * total / trace, 1e-10);
  }
  EXPECT_NEAR(t.real_col(3, 4), 100.0, 1e-10);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 4; ++k) {
      // Summing value times vector times its transpose must return s2 V, which ties each vector to
      // its own value. The sum is the same if a vector changes sign, so the orientation is checked
      // separately below.
      wp x = 0.0;
      for (i8b r = 1; r <= 4; ++r)
        x += e.vector(r, static_cast<i8b>(i) + 1) * e.value(r) * e.vector(r, static_cast<i8b>(k) + 1);
      EXPECT_NEAR(x, S[i][k], 1e-12) << i << "," << k;
    }
  for (i8b r = 1; r <= 4; ++r)
    EXPECT_GT(e.vector(r, 1), 0.0) << "row " << r;
}

TEST(FactorEigenTable, SignsTinyValuesFormatAndEdges) {
  // Eigenvalues 5 with vector (1,0,0) and l = (5 ± √5)/2 with vectors (0, 1, 2 - l) normalised: these
  // have a first element of 0 and are oriented by their largest element, the third for the larger l.
  const eigen_run blocks({{5.0, 0.0, 0.0}, {0.0, 2.0, -1.0}, {0.0, -1.0, 3.0}}, 1.0);
  ASSERT_NE(blocks.t, nullptr);
  // Row 2 of the block gives (2 - l) - y = 0, hence y = 2 - l. For l = 3.618 and sign -1 the
  // vector is about (0, -0.526, 0.851); for l = 1.382 and sign 1 it is about (0, 0.851, 0.526).
  const auto unit = [](wp l, wp sign) {
    const wp y = 2.0 - l, norm = std::sqrt(1.0 + y * y);
    return std::vector<wp>{0.0, sign / norm, sign * y / norm};
  };
  const std::vector<std::vector<wp>> vectors = {
      {1.0, 0.0, 0.0}, unit((5.0 + std::sqrt(5.0)) / 2.0, -1.0), unit((5.0 - std::sqrt(5.0)) / 2.0, 1.0)};
  for (i8b r = 1; r <= 3; ++r)
    for (i8b j = 1; j <= 3; ++j)
      EXPECT_NEAR(blocks.vector(r, j),
                  vectors[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(j - 1)], 1e-12)
          << r << "," << j;

  // A rounding-size negative eigenvalue is shown as 0; a clearly negative one stays.
  const eigen_run tiny({{2.0, 0.0}, {0.0, -1e-17}}, 1.0);
  ASSERT_NE(tiny.t, nullptr);
  EXPECT_EQ(tiny.value(2), 0.0);
  // -0.0 compares equal to 0.0, so the sign bit is tested too; a negative zero could otherwise be
  // printed with a minus sign.
  EXPECT_EQ(std::signbit(tiny.value(2)), false);
  const eigen_run negative({{2.0, 0.0}, {0.0, -1e-15}}, 1.0);
  // Relative to the largest eigenvalue 2 this is 5e-16, against 5e-18 in the case before; the
  // cut-off must lie between the two.
  EXPECT_EQ(negative.value(2), -1e-15);
  EXPECT_LT(negative.t->real_col(2, 2), 0.0);

  // One decimal for eigenvalues once the largest exceeds 999.
  EXPECT_EQ(*eigen_run({{999.5, 0.0}, {0.0, 1.0}}, 1.0).t->cinfo.column(1).fmt, "F10.1");
  // The limit is strict: exactly 999 keeps four decimals.
  EXPECT_EQ(*eigen_run({{999.0, 0.0}, {0.0, 1.0}}, 1.0).t->cinfo.column(1).fmt, "F10.4");
  EXPECT_EQ(*eigen_run({{999.5, 0.0}, {0.0, 1.0}}, 1.0).t->cinfo.column(2).fmt, "F10.4");

  // Order 1 has no eigen table; a trace of 0 leaves the shares missing, not infinite.
  EXPECT_EQ(eigen_run({{4.0}}, 1.0).t, nullptr);
  // With s2 = 0 the scaled matrix is all zeros, so every share would be 0/0. The table is still
  // made, with eigenvalues of 0 and NaN as the missing shares.
  const eigen_run zero({{2.0, 0.5}, {0.5, 1.0}}, 0.0);
  ASSERT_NE(zero.t, nullptr);
  for (i8b r = 1; r <= 2; ++r) {
    EXPECT_EQ(zero.value(r), 0.0);
    EXPECT_TRUE(std::isnan(zero.t->real_col(2, r)));
    EXPECT_TRUE(std::isnan(zero.t->real_col(3, r)));
  }
}

} // namespace
} // namespace factor_covariance_tables_test
} // namespace ondrel
