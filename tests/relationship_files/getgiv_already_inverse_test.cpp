// Matrices given as inverses through getgiv: the row-by-row checks of sparse triples, the diagonal,
// evidently dense and sparse registrations with their messages, and the log-determinants of the
// relationship matrices they stand for against LAPACK on the matrices as written.
#include "getgiv_entry_fixture.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace getgiv_already_inverse_test {
namespace {

// Put in a table row whose log-determinant has no expected value; the loop skips the comparison by
// std::isnan, since EXPECT_NEAR against NaN would fail.
const double not_checked = std::numeric_limits<double>::quiet_NaN();

// Triples "r c v" one a line.
std::string triple_text(const std::vector<std::vector<double>> &t) {
  std::string s;
  for (const std::vector<double> &e : t)
    s += std::to_string(static_cast<long>(e[0])) + " " + std::to_string(static_cast<long>(e[1])) + " " +
         number(e[2]) + "\n";
  return s;
}

// A host data set of three variables (row, column, value) holding the triples.
host_set triple_set(const std::vector<std::vector<double>> &t) {
  // Stored variable by variable: the rows of the triples come first, then their columns, then
  // their values. Triples {1, 1, 4} and {2, 1, 1} become 1, 2, 1, 1, 4, 1.
  std::vector<double> data(3 * t.size());
  for (std::size_t k = 0; k < t.size(); ++k)
    for (std::size_t v = 0; v < 3; ++v)
      data[v * t.size() + k] = t[k][v];
  return host_set(static_cast<i8b>(t.size()), 3, data);
}

// log|M| by LAPACK of the lower triangle given as triples (order n), rows listed in `skip` left out.
double lapack_log_det(const std::vector<std::vector<double>> &t, int n, const std::vector<int> &skip = {}) {
  // Maps a row number counted from 1 to its position in the reduced matrix, -1 for a skipped row.
  // With n = 3 and row 2 skipped, place[1] = 0, place[3] = 1 and m ends at 2.
  std::vector<int> place(static_cast<std::size_t>(n) + 1, -1);
  int m = 0;
  for (int i = 1; i <= n; ++i)
    if (std::find(skip.begin(), skip.end(), i) == skip.end())
      place[static_cast<std::size_t>(i)] = m++;
  matrix a(m, m);
  for (const std::vector<double> &e : t) {
    const int r = place[static_cast<std::size_t>(e[0])], c = place[static_cast<std::size_t>(e[1])];
    // A triple touching a skipped row is dropped; the others fill both halves. Cells without a
    // triple are left alone, so the result depends on the matrix starting out as zeros.
    if (r >= 0 && c >= 0)
      a(r, c) = a(c, r) = e[2];
  }
  // The factorisation needs a positive definite matrix, so zero rows have to be listed in `skip`.
  // For log|G| of an inverse the callers negate the result.
  return oracle::cholesky(a).logdet;
}

class GivEntry : public GetgivEntry {};

// One table drives the test: each row gives the input, the keys, the expected state of the entry
// and the messages. storage_unknown also marks a case that must fail.
TEST_F(GivEntry, EdgeCasesOfTheChecksAndTheRegistrations) {
  using triples = std::vector<std::vector<double>>;
  // All 6 = 3 * 4 / 2 cells of the triangle are present, so the cases using it expect a dense
  // matrix with nnz 0 although it is given as triples.
  const triples full3 = {{1, 1, 4}, {2, 1, 1}, {2, 2, 3}, {3, 1, 0.5}, {3, 2, 0.2}, {3, 3, 2}};
  triples zeros150;
  // Rows 2 to 151 are the 150 zeros; the ends hold 2 and 5. The zeros are left out of the
  // log-determinant, hence the expected -log(2 * 5) = -log(10).
  for (int i = 1; i <= 152; ++i)
    zeros150.push_back({double(i), double(i), i == 1 ? 2.0 : i == 152 ? 5.0 : 0.0});
  // These two lists straddle the tolerance of 1e-10: a diagonal of exactly -1e-10 draws no
  // message, one of -1.0001e-10 is reported as negative. The element at (3, 1) keeps the matrices
  // from being diagonal.
  const triples near_tolerance = {{1, 1, 2}, {2, 2, -1e-10}, {3, 1, 0.1}, {3, 3, 2}};
  const triples below_tolerance = {{1, 1, 2}, {2, 2, -1.0001e-10}, {3, 1, 0.1}, {3, 3, 2}};
  struct edge_case {
    const char *label;
    triples t;
    bool host;                   // a host data set of triples instead of a .giv file
    // Pasted in just before the closing brace of the JSON object, so a non-empty text has to begin
    // with a comma.
    std::string options;         // more keys of the entry
    std::optional<i4b> error_id; // a format error with this identifier
    i8b storage, order, nnz, groups;
    double ldet;                   // log|G| stored
    std::vector<std::string> said; // messages present (the scratch directory as "%d")
    std::vector<std::string> not_said = {};
  };
  const std::string f = "%d/g.giv";
  // The log-determinants change sign because the input is an inverse: for 2.5, G is 0.4 and log|G|
  // = -log(2.5). A supplied ldet is kept for dense and sparse storage (1.5, 12.5), but a diagonal
  // recomputes it: exp(-3.2) gives 3.2 in place of 3.0. With nullsing the 150 zero diagonals are
  // counted as groups; without it groups stays 0.
  const std::vector<edge_case> cases = {
      {"one value",
       {{1, 1, 2.5}},
       false,
       "",
       {},
       storage_diagonal,
       1,
       0,
       0,
       -std::log(2.5),
       {"1: diagonal matrix of 1 rows read from " + f, "9999: values 2.5000, "}},
      {"one negative value, ldet given",
       {{1, 1, -2.5}},
       false,
       R"(, "ldet": 1.5)",
       {},
       storage_dense,
       1,
       0,
       0,
       1.5,
       {"the matrix read from " + f +
        " was in a format designed for a SPARSE inverse but is evidently DENSE"}},
      {"one negative value",
       {{1, 1, -2.5}},
       false,
       "",
       {},
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"4: the GRM matrix is not positive definite"},
       {"evidently DENSE"}},
      {"full triangle",
       full3,
       false,
       "",
       {},
       storage_dense,
       3,
       0,
       0,
       -lapack_log_det(full3, 3),
       {"evidently DENSE", "inverse G structure of 3 rows obtained from " + f}},
      {"full triangle on a host",
       full3,
       true,
       "",
       {},
       storage_dense,
       3,
       0,
       0,
       -lapack_log_det(full3, 3),
       {"the matrix read from v1 was in a format designed for a SPARSE inverse but is evidently DENSE"}},
      {"above the diagonal",
       {{1, 2, 0.5}, {2, 2, 1}},
       true,
       "",
       1,
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"4: sparse format of matrix looks incorrect for the 1st entry"}},
      {"row already closed",
       {{1, 1, 1}, {2, 2, 1}, {2, 1, 0.1}},
       false,
       "",
       1,
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"4: sparse format of matrix looks incorrect for the 3rd entry"}},
      {"later row while one is open",
       {{1, 1, 1}, {2, 1, 0.1}, {3, 1, 0.1}},
       false,
       "",
       2,
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"sparse format of matrix looks incorrect for the 3rd entry"}},
      {"columns not increasing",
       {{1, 1, 1}, {2, 1, 0.1}, {2, 2, 1}, {3, 2, 0.1}, {3, 1, 0.1}},
       false,
       "",
       3,
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"sparse format of matrix looks incorrect for the 5th entry"}},
      // A row with no entry at all: the diagonal of row 3 may not close row 2.
      {"row 2 missing",
       {{1, 1, 1}, {3, 3, 1}},
       false,
       "",
       2,
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"sparse format of matrix looks incorrect for the 2nd entry"}},
      {"last row open",
       {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 1, 0.1}},
       false,
       "",
       {},
       storage_unknown,
       0,
       0,
       0,
       not_checked,
       {"4: issue after reading 4 rows"}},
      {"150 zero diagonals",
       zeros150,
       false,
       "",
       {},
       storage_diagonal,
       152,
       0,
       0,
       -std::log(10.0),
       {"zero diagonal in row 100", "singularity check criterion value is 0.100E-09",
        "150 zero diagonals in inverse assumed to include Lagrangian rows", "values 2.0000, 0.0000"},
       {"zero diagonal in row 101"}},
      {"150 zero diagonals, nullsing",
       zeros150,
       false,
       R"(, "nullsing": 1)",
       {},
       storage_diagonal,
       152,
       0,
       150,
       -std::log(10.0),
       {"150 zero diagonals in inverse assumed to be NULL rows (rows with no corresponding data)"}},
      {"diagonal of exactly -tolerance, ldet given",
       near_tolerance,
       false,
       R"(, "ldet": 12.5)",
       {},
       storage_sparse,
       3,
       4,
       0,
       12.5,
       {"inverse G structure of 3 rows having 4 non zero cells read from " + f},
       {"negative diagonal"}},
      {"diagonal just below -tolerance, ldet given",
       below_tolerance,
       false,
       R"(, "ldet": 12.5)",
       {},
       storage_sparse,
       3,
       4,
       0,
       12.5,
       {"negative diagonal in row 2",
        "sparse input: negative diagonal elements range from -0.100E-09 to -0.100E-09"}},
      {"diagonal with a supplied ldet",
       {{1, 1, 1}, {2, 2, std::exp(-3.2)}},
       false,
       R"(, "ldet": 3.0)",
       {},
       storage_diagonal,
       2,
       0,
       0,
       3.2,
       {"supplied Log|GRM| (3.00) replaced by calculated value 3.20"}},
  };
  // entry_ and number_ belong to the fixture and carry over from case to case, while run() starts
  // with a fresh error handler. A failing case after a successful one therefore also checks that
  // nothing of the earlier entry survives.
  for (const edge_case &c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<host_set> host;
    if (c.host) {
      host.emplace(triple_set(c.t));
      run(R"({"name": "v1", "type": "ft_data")" + c.options + "}", &host->store);
    } else {
      file("g.giv", triple_text(c.t));
      run(R"({"name": "%d/g.giv")" + c.options + "}");
    }
    const std::string b = block();
    for (const std::string &text : c.said)
      EXPECT_NE(b.find(text), std::string::npos) << text << "\n" << b;
    for (const std::string &text : c.not_said)
      EXPECT_EQ(b.find(text), std::string::npos) << text << "\n" << b;
    EXPECT_EQ(eh_.terminate, c.storage == storage_unknown) << b;
    if (c.error_id) {
      ASSERT_GE(eh_.message_count, 1);
      EXPECT_EQ(eh_.msg(eh_.message_count).id, *c.error_id) << b;
    }
    // A failure leaves the entry as it was made, only named.
    EXPECT_EQ(entry_.storage_type, c.storage);
    EXPECT_EQ(entry_.nrow, c.order);
    EXPECT_EQ(entry_.nnz, c.nnz);
    EXPECT_EQ(entry_.ngroups, c.groups);
    EXPECT_FALSE(entry_.AINV.allocated() && c.storage == storage_unknown);
    if (!std::isnan(c.ldet)) {
      // Relative for values above 1 in size, absolute below: 12.5 gets 1.25e-11, log(2.5) = 0.916
      // gets 1e-12.
      EXPECT_NEAR(entry_.ldet, c.ldet, 1e-12 * std::max(1.0, std::fabs(c.ldet)));
    }
  }
}

// A host variable whose length is no triangle is a diagonal, which a dense inverse may not be.
TEST_F(GivEntry, HostDiagonalWhereADenseInverseIsExpected) {
  // Two values cannot fill a packed triangle, whose lengths run 1, 3, 6, so they are taken for the
  // diagonal 2, 4 and collide with the "dense" key.
  host_set host(2, 1, {2, 4});
  run(R"({"name": "v1", "type": "ft_data", "dense": 1})", &host.store);
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has_message(eh_, "4: was not expecting a diagonal matrix for v1")) << block();
  EXPECT_EQ(entry_.storage_type, storage_unknown);
  EXPECT_EQ(number_, 1);
}

// A random sparse matrix of order n, diagonally dominant (positive definite), about `per_row`
// off-diagonal elements a row, as triples by rows.
std::vector<std::vector<double>> random_sparse(std::mt19937 &rng, int n, int per_row) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<double>> cells(static_cast<std::size_t>(n) + 1,
                                         std::vector<double>(static_cast<std::size_t>(n) + 1, 0.0));
  // Row 1 has no column to its left. A column drawn twice overwrites the earlier value, so a row
  // can end up with fewer than `per_row` elements; row 2 has just column 1 to draw from.
  for (int i = 2; i <= n; ++i)
    for (int k = 0; k < per_row; ++k) {
      const int j = std::uniform_int_distribution<int>(1, i - 1)(rng);
      cells[i][j] = u(rng);
    }
  std::vector<double> row_sum(static_cast<std::size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j < i; ++j) {
      row_sum[i] += std::fabs(cells[i][j]);
      row_sum[j] += std::fabs(cells[i][j]);
    }
  std::vector<std::vector<double>> t;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j < i; ++j)
      if (cells[i][j] != 0.0)
        t.push_back({double(i), double(j), cells[i][j]});
    // The diagonal exceeds the row's absolute sum by 0.5 up to 1.5, which makes the matrix
    // positive definite. It comes after the row's other elements, themselves in column order,
    // because the reader expects the diagonal to close the row.
    t.push_back({double(i), double(i), row_sum[i] + 0.5 + 0.5 * (u(rng) + 1.0)});
  }
  return t;
}

// The inverse of A of a random pedigree (the tabular method, then LAPACK), without its rounding noise.
std::vector<std::vector<double>> pedigree_inverse(std::mt19937 &rng, int n) {
  std::vector<int> sire(static_cast<std::size_t>(n), 0), dam(static_cast<std::size_t>(n), 0);
  for (int i = 10; i < n; ++i) {
    // Animal number i + 1 draws its parents from the numbers max(1, i - 40) to i, so a parent
    // always precedes its offspring, as the tabular method needs. For i = 60 that is 20 to 60, for
    // animal 61.
    std::uniform_int_distribution<int> parent(std::max(1, i - 40), i);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    sire[static_cast<std::size_t>(i)] = u(rng) < 0.1 ? 0 : parent(rng);
    dam[static_cast<std::size_t>(i)] = u(rng) < 0.1 ? 0 : parent(rng);
    if (dam[static_cast<std::size_t>(i)] == sire[static_cast<std::size_t>(i)])
      dam[static_cast<std::size_t>(i)] = 0;
  }
  const matrix inv = oracle::cholesky(oracle::relationship_matrix(sire, dam)).inverse();
  std::vector<std::vector<double>> t;
  // The exact inverse is sparse, but the computed one holds tiny values where zeros belong.
  // Off-diagonals up to 1e-9 are dropped, or the noise could fill the triangle and make the matrix
  // count as dense. The diagonal is kept whatever its value.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      if (i == j || std::fabs(inv(i, j)) > 1e-9)
        t.push_back({i + 1.0, j + 1.0, inv(i, j)});
  return t;
}

TEST_F(GivEntry, SparseLogDeterminantsAgainstLapack) {
  std::mt19937 rng(85);
  struct sparse_case {
    const char *label;
    std::vector<std::vector<double>> t;
    int n;
  };
  // The cases share one generator and are drawn in the order listed, so adding or moving one
  // changes the matrices after it.
  const std::vector<sparse_case> cases = {
      {"pedigree 150", pedigree_inverse(rng, 150), 150}, {"pedigree 400", pedigree_inverse(rng, 400), 400},
      {"random 50", random_sparse(rng, 50, 3), 50},      {"random 200", random_sparse(rng, 200, 4), 200},
      {"random 400", random_sparse(rng, 400, 2), 400},
  };
  for (const sparse_case &c : cases) {
    SCOPED_TRACE(c.label);
    file("g.giv", triple_text(c.t));
    run(R"({"name": "%d/g.giv"})");
    ASSERT_FALSE(eh_.terminate) << block();
    EXPECT_EQ(entry_.storage_type, storage_sparse);
    EXPECT_EQ(entry_.nrow, c.n);
    EXPECT_EQ(entry_.nnz, static_cast<i8b>(c.t.size()));
    EXPECT_EQ(entry_.ngroups, 0);
    const double want = -lapack_log_det(c.t, c.n);
    EXPECT_NEAR(entry_.ldet, want, 1e-9 * std::fabs(want));
    // The index: the entries before each row, then the columns in file order.
    for (int i = 1; i <= c.n; ++i)
      ASSERT_EQ(c.t[static_cast<std::size_t>(entry_.LAINV(i))][0], i);
    // For triples at (1, 1), (2, 1), (2, 2) LAINV holds the starts 0, 1 and then the columns 1, 1,
    // 2. The values are compared exactly, which the 17 digits written to the file allow.
    for (std::size_t k = 0; k < c.t.size(); ++k) {
      ASSERT_EQ(entry_.LAINV(c.n + static_cast<i8b>(k) + 1), c.t[k][1]);
      ASSERT_EQ(entry_.AINV(static_cast<i8b>(k) + 1), c.t[k][2]);
    }
  }
}

// Exact singularities (zero rows) stand for fixed degrees of freedom when no groups are declared; a
// negative eigenvalue is refused.
TEST_F(GivEntry, SingularAndIndefiniteSparseInverses) {
  std::mt19937 rng(851);
  const int n = 80;
  const std::vector<std::vector<double>> base = random_sparse(rng, n, 3);
  // Copies the base matrix with the given rows and columns made zero. Their diagonals stay as
  // explicit zeros, because a row with no entry would be a format error and not a singularity.
  auto without_rows = [&](const std::vector<int> &rows) {
    std::vector<std::vector<double>> t;
    for (const std::vector<double> &e : base) {
      const bool zero_row = std::find(rows.begin(), rows.end(), int(e[0])) != rows.end() ||
                            std::find(rows.begin(), rows.end(), int(e[1])) != rows.end();
      if (e[0] == e[1])
        t.push_back({e[0], e[1], zero_row ? 0.0 : e[2]});
      else if (!zero_row)
        t.push_back(e);
    }
    return t;
  };
  for (const std::vector<int> &rows : {std::vector<int>{17}, std::vector<int>{5, 61}}) {
    const std::vector<std::vector<double>> t = without_rows(rows);
    file("g.giv", triple_text(t));
    run(R"({"name": "%d/g.giv"})");
    const std::string s = std::to_string(rows.size());
    ASSERT_FALSE(eh_.terminate) << block();
    EXPECT_TRUE(has_message(eh_, "1: Because of singularities in GIV matrix the number of fixed degrees of "
                                 "freedom incorporated into it has been set to " +
                                     s))
        << block();
    EXPECT_TRUE(has_message(eh_, "genetic fixed groups declared in GIV matrix")) << block();
    EXPECT_EQ(entry_.storage_type, storage_sparse);
    EXPECT_EQ(entry_.ngroups, static_cast<i8b>(rows.size()));
    const double want = -lapack_log_det(t, n, rows);
    EXPECT_NEAR(entry_.ldet, want, 1e-9 * std::fabs(want));
  }

  // One diagonal turned negative beyond its row's sum: its Gershgorin disc lies apart from the
  // others, so there is exactly one negative eigenvalue.
  std::vector<std::vector<double>> t = base;
  // Only the lower triangle is listed, so row 30 of the full matrix is spread over triples with 30
  // as their row and triples with 30 as their column.
  double row_sum = 0.0;
  for (const std::vector<double> &e : t)
    if ((e[0] == 30 || e[1] == 30) && e[0] != e[1])
      row_sum += std::fabs(e[2]);
  // With off-diagonal sum s the disc is centred at -(s + 1) with radius s and spans -(2s + 1) to
  // -1, while the other discs begin at about 0.5 or above.
  for (std::vector<double> &e : t)
    if (e[0] == 30 && e[1] == 30)
      e[2] = -(row_sum + 1.0);
  file("g.giv", triple_text(t));
  for (const char *groups : {"", R"(, "group": 1)"}) {
    // The runs above succeeded and may have moved the number on; the failing run is expected to
    // leave it at 1.
    number_ = 1;
    run(std::string(R"({"name": "%d/g.giv")") + groups + "}");
    if (*groups == '\0') {
      EXPECT_TRUE(eh_.terminate);
      EXPECT_TRUE(has_message(
          eh_, "4: GIV matrix not positive definite, it has 0 singular pivots and 1 negative pivots"))
          << block();
      EXPECT_EQ(entry_.storage_type, storage_unknown);
      EXPECT_EQ(number_, 1);
    } else {
      // One declared group allows the one negative pivot.
      ASSERT_FALSE(eh_.terminate) << block();
      EXPECT_EQ(entry_.ngroups, 1);
      EXPECT_EQ(entry_.storage_type, storage_sparse);
    }
  }
}

// Dense inverses read as rows: the log-determinant by LAPACK below order 2000, refused when the
// matrix is not positive definite, kept when supplied.
TEST_F(GivEntry, DenseInversesAgainstLapack) {
  std::mt19937 rng(852);
  const matrix g = marker_grm(rng, 100, 60);
  file("d.giv", grm_text(g, false));
  run(R"({"name": "%d/d.giv"})");
  ASSERT_FALSE(eh_.terminate) << block();
  EXPECT_EQ(entry_.storage_type, storage_dense);
  EXPECT_EQ(entry_.nrow, 100);
  const double want = -oracle::cholesky(g).logdet;
  EXPECT_NEAR(entry_.ldet, want, 1e-9 * std::fabs(want));
  const matrix stored = unpacked(entry_, 100);
  EXPECT_EQ(stored.a, g.a); // written with every digit: stored as read
  EXPECT_TRUE(has_message(eh_, "inverse G structure of 100 rows obtained from " + dir_ + "/d.giv"))
      << block();

  // A single negative diagonal is enough to stop a matrix being positive definite. Element (7, 7)
  // counts from 0, so it is row 8 of the file.
  matrix bad = g;
  bad(7, 7) = -1.0;
  file("d.giv", grm_text(bad, false));
  run(R"({"name": "%d/d.giv"})");
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has_message(eh_, "0 zero and 1 negative diagonal elements have been detected in this inverse"))
      << block();
  EXPECT_TRUE(has_message(eh_, "4: the GRM matrix is not positive definite")) << block();
  EXPECT_EQ(entry_.storage_type, storage_unknown);
  // "psd" leaves the counts out; a supplied log-determinant is kept without a factorisation.
  run(R"({"name": "%d/d.giv", "psd": true, "ldet": 12.5})");
  // The file still holds the -1.0 diagonal, so acceptance here comes from the two keys and not
  // from better data.
  ASSERT_FALSE(eh_.terminate) << block();
  EXPECT_FALSE(has_message(eh_, "negative diagonal elements have been detected")) << block();
  EXPECT_EQ(entry_.ldet, 12.5);
  EXPECT_EQ(entry_.storage_type, storage_dense);
}

// A G inverted by the inversion route and saved in each GIV form reads back as the same inverse.
TEST_F(GivEntry, SavedInversesReadBack) {
  std::mt19937 rng(853);
  const matrix g = marker_grm(rng, 30, 20);
  file("g.grm", grm_text(g, true));
  struct saved_case {
    int savegiv;
    const char *extension;
    double precision; // of the values as written
  };
  // Forms 1 and 2 are both read from g.giv, so each has to be read back before the next one is
  // saved.
  for (const saved_case &c : {saved_case{1, "giv", 1e-7}, saved_case{2, "giv", 1e-7},
                              saved_case{3, "sgiv", 1e-6}, saved_case{4, "dgiv", 1e-15}}) {
    SCOPED_TRACE(c.savegiv);
    run(R"({"name": "%d/g.grm", "savegiv": )" + std::to_string(c.savegiv) + "}");
    ASSERT_FALSE(eh_.terminate) << block();
    // The next run() reuses entry_, so the inverse just computed is moved out first to be compared
    // with.
    const ainv_mtx inverted = std::move(entry_);
    run(std::string(R"({"name": "%d/g.)") + c.extension + R"("})");
    ASSERT_FALSE(eh_.terminate) << block();
    EXPECT_EQ(entry_.nrow, 30);
    EXPECT_EQ(entry_.ngroups, inverted.ngroups);
    // For form 4 the bound is 1e-8 and not its 1e-15, which would be too strict for a
    // log-determinant computed again from the inverse.
    EXPECT_NEAR(entry_.ldet, inverted.ldet, std::max(c.precision, 1e-8) * std::fabs(inverted.ldet));
    const matrix want = unpacked(inverted, 30);
    matrix got(30, 30);
    if (entry_.storage_type == storage_dense) {
      got = unpacked(entry_, 30);
    } else {
      ASSERT_EQ(entry_.storage_type, storage_sparse);
      // Row i takes the entries after LAINV(i) up to LAINV(i + 1). The index has no start for a
      // row 31, so the last row ends at nnz.
      for (i8b i = 1; i <= 30; ++i)
        for (i8b q = entry_.LAINV(i) + 1; q <= (i < 30 ? entry_.LAINV(i + 1) : entry_.nnz); ++q) {
          const i8b j = entry_.LAINV(30 + q);
          got(int(i - 1), int(j - 1)) = got(int(j - 1), int(i - 1)) = entry_.AINV(q);
        }
    }
    double diff = 0.0;
    for (std::size_t k = 0; k < want.a.size(); ++k)
      diff = std::max(diff, std::fabs(got.a[k] - want.a[k]));
    EXPECT_LE(diff, c.precision * max_abs(want));
  }
}

} // namespace
} // namespace getgiv_already_inverse_test
} // namespace ondrel
