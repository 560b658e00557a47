// One "grm_file" entry through getgiv: the routes, the counters, the inverses against LAPACK and
// the message blocks of the inversion route for its edge cases.
#include "relationship_files/getgiv.hpp"

#include "../api/dense_reml_oracle.hpp"
#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "getgiv_entry_fixture.hpp"
#include "grm_files.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace getgiv_test {
namespace {

using namespace grm_test;
using oracle::matrix;

// The tests here write a small GRM file or fill a host data set, run one JSON entry through
// getgiv, and then examine the messages, the registered entry and the two counters. In this first
// test the extension, the "invert" key and the host data decide whether the matrix is taken as an
// inverse or inverted. Later tests compare inverses numerically with a reference, and the
// parameterised cases at the end compare the complete message text. The counters carry over from
// one run to the next, so a test that checks them sets them first.
TEST_F(GetgivEntry, RoutesByExtensionInvertAndHostData) {
  file("g.grm", "1 1 2\n2 2 4\n");
  file("g.giv", "1 1 0.5\n2 2 0.25\n");
  host_set host(3, 1, {2, 0, 4}); // a packed triangle of order 2 in variable v1
  struct route_case {
    const char *label;
    std::string entry;
    bool host_data;
    i8b storage;      // the entry registered
    std::string note; // the first message
  };
  // The same g.giv is registered as a diagonal when taken as read, but as dense once "invert"
  // sends it through the inversion. The host triangle 2, 0, 4 has diagonal 2 and 4, hence the 2,
  // 3, 4 of its Min Mean Max message.
  for (const route_case &c : {
           route_case{"grm", R"({"name": "%d/g.grm"})", false, storage_dense, "1: GRM 1: %d/g.grm"},
           // Given as an inverse: registered as read, a diagonal.
           route_case{"giv", R"({"name": "%d/g.giv"})", false, storage_diagonal, "1: GRM 1: %d/g.giv"},
           route_case{"giv_invert", R"({"name": "%d/g.giv", "invert": true})", false, storage_dense,
                      "1: GRM 1: %d/g.giv"},
           route_case{"host", R"({"name": "v1", "type": "ft_data", "dense": 1})", true, storage_dense,
                      "1: inverse G structure of 2 rows obtained from v1"},
           route_case{"host_invert", R"({"name": "v1", "type": "ft_data", "dense": 1, "invert": true})", true,
                      storage_dense, "1: Min Mean Max of diag(v1) is 2.00000 3.00000 4.00000"},
       }) {
    // Success moves both counters on by one, to 2 and 1, so without this reset the second case
    // would start from the first one's results.
    number_ = 1;
    count_ = 0;
    // File cases get no host store, so their matrix can only come from the file.
    run(c.entry, c.host_data ? &host.store : nullptr);
    const std::string b = block();
    // Only the beginning is compared, because what follows differs with the route; the full texts
    // are checked by the block cases further down.
    EXPECT_EQ(b.substr(0, c.note.size()), c.note) << c.label << "\n" << b;
    // The second letter of the label picks the file: 'r' in "grm" gives g.grm, 'i' in "giv" and
    // "giv_invert" gives g.giv. A new file case needs a label that keeps to this.
    EXPECT_EQ(entry_.name.value_or(""), c.host_data ? "v1" : dir_ + (c.label[1] == 'r' ? "/g.grm" : "/g.giv"))
        << c.label;
    // Placed after the message and name checks so that a failing route still reports those before
    // the test stops.
    ASSERT_FALSE(eh_.terminate) << c.label << "\n" << b;
    EXPECT_EQ(number_, 2) << c.label;
    EXPECT_EQ(count_, 1) << c.label;
    EXPECT_EQ(entry_.storage_type, c.storage) << c.label;
    EXPECT_EQ(entry_.nrow, 2) << c.label;
  }
  // A host variable that no data set holds: an error, the entry only named.
  number_ = 1;
  // The number must stay at 1 and the storage type unknown: an entry that cannot be found takes no
  // place in the numbering, though its name is kept for the caller.
  run(R"({"name": "nowhere", "type": "ft_data", "invert": true})", &host.store);
  EXPECT_TRUE(eh_.terminate);
  EXPECT_EQ(number_, 1);
  EXPECT_EQ(entry_.name.value_or(""), "nowhere");
  EXPECT_EQ(entry_.storage_type, storage_unknown);
}

// Covers both text layouts of the input, orders from 10 to 200, and runs with and without a
// "precision" key. The reference works from the matrix in memory while getgiv works from its text,
// so the agreement also depends on the digits that the text carries.
TEST_F(GetgivEntry, InverseAndLogDeterminantAgainstLapack) {
  std::mt19937 rng(84);
  struct inverse_case {
    int n;
    bool triples;
    // Spliced into the JSON object right after the name, so a non-empty value brings its own
    // leading comma and an empty one still leaves a valid object.
    const char *options;
  };
  for (const inverse_case &c :
       {inverse_case{10, true, ""}, inverse_case{57, false, ""}, inverse_case{200, true, ""},
        inverse_case{12, true, R"(, "precision": 5)"}, inverse_case{120, false, R"(, "precision": 5)"}}) {
    const matrix g = marker_grm(rng, c.n, c.n / 2 + 3);
    file("g.grm", grm_text(g, c.triples));
    run(std::string(R"({"name": "%d/g.grm")") + c.options + "}");
    // Names the order and options in a failure, since the cases share one test body.
    const std::string what = std::to_string(c.n) + c.options;
    ASSERT_FALSE(eh_.terminate) << what << "\n" << block();
    ASSERT_EQ(entry_.nrow, c.n) << what;
    EXPECT_EQ(entry_.storage_type, storage_dense);
    // The message check below shows which route was taken; this one shows that the numbers are
    // right, which the message alone would not reveal.
    expect_inverse_of(entry_, g, what.c_str());
    EXPECT_TRUE(
        has_message(eh_, "inverse G structure of " + std::to_string(c.n) + " rows obtained by inverting"))
        << block();
  }
}

TEST_F(GetgivEntry, SparseTriplesFillTheTriangleLaterOnesReplacing) {
  // Elements (3,1) and (3,2) are not listed: they are 0; (2,1) is given twice, the second counts.
  file("s.grm", "1 1 2\n2 1 0.3\n2 2 3\n3 3 4\n2 1 0.5\n");
  run(R"({"name": "%d/s.grm"})");
  ASSERT_FALSE(eh_.terminate) << block();
  // Indices start at 0 here and at 1 in the file, so g(1, 0) is the element listed as "2 1". With
  // 0.5 the leading block has determinant 2*3 - 0.25 = 5.75; the replaced 0.3 would give 5.91, so
  // the inverse tells which of the two triples was used.
  matrix g(3, 3);
  g(0, 0) = 2;
  g(1, 1) = 3;
  g(2, 2) = 4;
  g(1, 0) = g(0, 1) = 0.5;
  expect_inverse_of(entry_, g, "triples");
  // The same matrix from a host data set of triples (row, column, value per observation).
  host_set host(5, 3, {1, 2, 2, 3, 2, 1, 1, 2, 3, 1, 2, 0.3, 3, 4, 0.5});
  // The fifteen host values run variable by variable: rows 1 2 2 3 2, columns 1 1 2 3 1, values 2
  // 0.3 3 4 0.5. The fifth observation therefore replaces the second, as in the file. The entry
  // has no "dense" key, unlike the packed triangle in the routing test.
  run(R"({"name": "v1", "type": "ft_data", "invert": true})", &host.store);
  ASSERT_FALSE(eh_.terminate) << block();
  expect_inverse_of(entry_, g, "host triples");
}

// G with rows 3 and 7 empty (all zero).
matrix with_empty_rows(std::mt19937 &rng, int n) {
  // Row and column are cleared together to keep G symmetric. The 0-based indices 2 and 6 need n to
  // be at least 7, and the singular G test below repeats them when it picks the remaining rows.
  matrix g = marker_grm(rng, n, n);
  for (int k : {2, 6})
    for (int j = 0; j < n; ++j)
      g(k, j) = g(j, k) = 0.0;
  return g;
}

// With "nonull" the added value reaches the zero diagonals too, so the matrix becomes positive
// definite and keeps its order of 30; no Lagrangian rows are needed.
TEST_F(GetgivEntry, AddWithNonullFillsEmptyRowsBeforeACholeskyInverse) {
  std::mt19937 rng(7);
  const int n = 30;
  matrix g = with_empty_rows(rng, n);
  file("g.grm", grm_text(g, true));
  run(R"({"name": "%d/g.grm", "add": 5, "nonull": 1})");
  ASSERT_FALSE(eh_.terminate) << block();
  // Formed in single precision and then widened, because the result depends on it: a cleared row
  // holds nothing but this value, so its inverse element is about 1/0.000005 = 200000, where a
  // relative difference of 1e-8 already amounts to 0.002.
  const double add_value = static_cast<double>(5.0f * 1e-6f);
  // The reference gets the same addition on the whole diagonal, empty rows included.
  for (int i = 0; i < n; ++i)
    g(i, i) += add_value;
  expect_inverse_of(entry_, g, "add 5 nonull");
  EXPECT_TRUE(has_message(eh_, "1: this %d/g.grm matrix contains 2 zero rows") ||
              has_message(eh_, "matrix contains 2 zero rows"))
      << block();
  EXPECT_TRUE(
      has_message(eh_, "!ADD 5  with !NONULL has instructed Ondrel to add 0.000005 to all diagonal elements "
                       "hoping to make the matrix  positive (semi) definite"))
      << block();
  // This hint belongs to "add" without "nonull", as in the add_zero_rows case below; here the
  // option is already given.
  EXPECT_FALSE(has_message(eh_, "specify !NONULL")) << block();
}

// The same kind of matrix without "add" or "nonull" cannot go through a Cholesky inverse, so the
// entry is expected to switch to the other routine by itself and to succeed.
TEST_F(GetgivEntry, EmptyRowsWithoutOptionsGoToTheSingularGRoutine) {
  std::mt19937 rng(8);
  const int n = 20;
  const matrix g = with_empty_rows(rng, n);
  file("g.grm", grm_text(g, true));
  run(R"({"name": "%d/g.grm"})");
  ASSERT_FALSE(eh_.terminate) << block();
  EXPECT_TRUE(
      has_message(eh_, "the GRM is being inverted using a 'Singular G' routine which accommodates the 2 zero "
                       "rows and singularities by adding Lagrangian rows to the inverse"))
      << block();
  // One extra row for each of the two empty rows: 20 + 2 = 22.
  EXPECT_EQ(entry_.nrow, n + 2);
  // The leading block over the other rows is the inverse of G over them.
  std::vector<int> keep;
  // Leaves the 18 rows that have data, in their original order, so that position a of the reduced
  // matrix is row keep[a] of G.
  for (int i = 0; i < n; ++i)
    if (i != 2 && i != 6)
      keep.push_back(i);
  const int k = static_cast<int>(keep.size());
  matrix sub(k, k);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      sub(a, b) = g(keep[static_cast<std::size_t>(a)], keep[static_cast<std::size_t>(b)]);
  // Dropping the empty rows makes the matrix invertible in the ordinary way, which gives a
  // reference independent of the augmented form.
  const matrix want = oracle::cholesky(sub).inverse();
  // Asks for the leading 20 rows, which leaves the two added rows out of the comparison.
  const matrix got = unpacked(entry_, n);
  double diff = 0.0;
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      diff =
          std::max(diff, std::fabs(got(keep[static_cast<std::size_t>(a)], keep[static_cast<std::size_t>(b)]) -
                                   want(a, b)));
  // The bound scales with the largest reference element, so it does not depend on the size of the
  // values in G.
  EXPECT_LE(diff, 1e-9 * max_abs(want));
}

} // namespace
} // namespace getgiv_test
} // namespace ondrel

namespace ondrel {
namespace getgiv_test {
namespace {

// One matrix with its options and the complete expected messages. In the cases listed, those with
// `fails` set are the ones whose text ends in a line starting with "4:", so the flag and the last
// line have to be changed together.
struct block_case {
  // Becomes the last part of the test name, so googletest requires it to be unique and made of
  // letters, digits and underscores.
  const char *label;
  // Row first, and the row may not be smaller than the column: "1 2 0.5" as second line stops the
  // reading with an error about the 2nd entry. Unlisted elements count as 0.
  std::string triples; // the GRM file, "i j value" lines
  // Starts with a comma when not empty, as it follows the name in the JSON object. "add": i puts
  // i*0.000001 on the non-zero diagonals, and on the zero ones as well with "nonull". Adding 10 of
  // these to -0.00002 leaves -0.00001, which is why add_negative_diagonal still fails.
  std::string options; // extra keys of the entry
  // The "determinant" line shows the logarithm of the absolute product of the non-zero pivots: 1*1
  // - 2*2 = -3 gives ln 3 = 1.0986123. The list above it holds row numbers, with a minus sign for
  // a negative pivot and none for a singular one. In singular_and_negative, elimination from the
  // last row upwards gives pivots 1, 1 - 4 = -3, 1 and 1 - 1 = 0, hence the entries 1 and -3.
  std::string block;   // the messages, the directory written as %d
  bool fails;          // the entry stops with an error
};

// Joins the entry fixture to the parameter interface, so the cases use the same file, run and
// block helpers as the tests above.
class GetgivBlocks : public GetgivEntry, public ::testing::WithParamInterface<block_case> {};

// The text is compared as a whole, so a change in the wording, order, prefix or number format of a
// message shows up in the cases that print it.
TEST_P(GetgivBlocks, MessageBlock) {
  const block_case &c = GetParam();
  file("g.grm", c.triples);
  run(R"({"name": "%d/g.grm")" + c.options + "}");
  EXPECT_EQ(block(), c.block);
  EXPECT_EQ(eh_.terminate, c.fails);
  // An entry that stops with an error is not counted, even when it fails late, after the inverse
  // has been examined, as in negative_psd.
  EXPECT_EQ(count_, c.fails ? 0 : 1);
}

// Several cases share a matrix and differ in options. The 2 by 2 matrix with covariance 2 fails by
// default, passes with "nd", and fails with "psd" because of its negative root; its inverse has
// diagonal 1/(1 - 4) = -0.33333 and covariance -2/(1 - 4) = 0.666667. For diagonal 1, 0, 2, 0,
// "add" alone leaves the zero rows, so the order grows to 4 + 2 = 6, while "nonull" keeps it at 4
// with inverse diagonals near 1000000. With "nullsing" a zero row stays in the inverse and the
// order does not change.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetgivBlocks,
    ::testing::Values(
        block_case{"constant_diagonal", "1 1 1\n2 1 0.5\n2 2 1\n", "",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: inverse G structure of 2 rows obtained by inverting matrix read from %d/g.grm\n",
                   false},
        block_case{"varying_diagonal", "1 1 0.9\n2 1 0.5\n2 2 1.1\n", "",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "9999: Min Mean Max of diag(%d/g.grm) is 0.900000 1.00000 1.10000, Average Covariance: "
                   "0.500000; 0.0% of covariances are zero\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: inverse G structure of 2 rows obtained by inverting matrix read from %d/g.grm\n",
                   false},
        block_case{"sparse_above_diagonal", "1 1 1\n1 2 0.5\n2 2 1\n", "",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "4: sparse format of matrix looks incorrect for the 2nd entry\n",
                   true},
        block_case{
            "add_negative_diagonal", "1 1 1\n2 2 -0.00002\n3 3 2\n", R"(, "add": 10)",
            "1: GRM 1: %d/g.grm\n"
            "9999: reading %d/g.grm skipping 0 header lines\n"
            "2: examining G  matrix\n"
            "9999: negative diagonal in row 2, value = -0.20000E-04\n"
            "9999: Min Mean Max of diag(%d/g.grm) is -0.200000E-04 0.999993 2.00000, Average Covariance: "
            "0.00000; 66.6% of covariances are zero\n"
            "9999: !ADD 10 has instructed Ondrel to add 0.000010 to non-zero diagonal elements hoping to "
            "make the matrix positive (semi) definite\n"
            "9999: 1 negative diagonal elements in this matrix\n"
            "9999: use !ADD 11 to incease all (non-zero) diagonal elements greater making all the negative "
            "values positive\n"
            "1: GRM 1: Inversion ----------------------------\n"
            "9999: with singularity criterion 0.100000000000000E-09, 0 Singular and 1 negative\n"
            "9999: 0 singularities and 1 negative pivots found inverting G matrix of order 3\n"
            "9999:     -2\n"
            "9999: singularity check criterion value is 0.100E-09\n"
            "9999: singularities and Negative Pivots may be structural or due to insufficient precision in "
            "the GRM matrix\n"
            "9999: to proceed, try the following:\n"
            "9999: 1) remake the matrix with greater precision or as a binary file\n"
            "9999: 2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite\n"
            "9999: 3) Use !ND to force Ondrel to proceed using this Negative definite &matrix\n"
            "9999: determinant -0.10819763E+02\n"
            "4: the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix, !ND "
            "to proceed with the default inverter or !NSD to invoke the alternate inverter\n",
            true},
        block_case{"add_zero_rows", "1 1 1\n2 2 0\n3 3 2\n4 4 0\n", R"(, "add": 1)",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "2: examining G  matrix\n"
                   "9999: zero diagonal in row 2\n"
                   "9999: zero diagonal in row 4\n"
                   "9999: Min Mean Max of diag(%d/g.grm) is 1.00000 1.50000 2.00000, Average Covariance: "
                   "0.00000; 33.3% of covariances are zero\n"
                   "9999: this %d/g.grm matrix contains 2 zero rows\n"
                   "9999: !ADD 1 has instructed Ondrel to add 0.000001 to non-zero diagonal elements hoping "
                   "to make the matrix positive (semi) definite\n"
                   "9999: 2 zero diagonal elements in this matrix\n"
                   "9999: specify !NONULL with !ADD i  to add i*0.000001 to all diagonal elements\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: the GRM is being inverted using a 'Singular G' routine which accommodates the 2 "
                   "zero rows and singularities by adding Lagrangian rows to the inverse\n"
                   "2: 2 singularities and 0 negative pivots found inverting the GRM matrix, the inverse "
                   "matrix has been augmented to order 6\n"
                   "9999: includes the 2 empty rows\n"
                   "9999: singularity declared when |pivot| < 0.1E-09\n"
                   "2: examining G  inverse\n"
                   "9999: zero diagonal in rows 5 : 6\n"
                   "9999: inverse G structure of 6 rows obtained by inverting matrix read from %d/g.grm\n",
                   false},
        block_case{"add_zero_rows_nonull", "1 1 1\n2 2 0\n3 3 2\n4 4 0\n", R"(, "add": 1, "nonull": 1)",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "2: examining G  matrix\n"
                   "9999: zero diagonal in row 2\n"
                   "9999: zero diagonal in row 4\n"
                   "9999: Min Mean Max of diag(%d/g.grm) is 1.00000 1.50000 2.00000, Average Covariance: "
                   "0.00000; 33.3% of covariances are zero\n"
                   "9999: this %d/g.grm matrix contains 2 zero rows\n"
                   "9999: !ADD 1  with !NONULL has instructed Ondrel to add 0.000001 to all diagonal "
                   "elements hoping to make the matrix  positive (semi) definite\n"
                   "9999: 2 zero diagonal elements in this matrix\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: Min Mean Max of diag(inverse(%d/g.grm)) is 0.500000 500000. 0.100000E+07, Average "
                   "Covariance: 0.00000; 100.0% of covariances are zero\n"
                   "9999: inverse G structure of 4 rows obtained by inverting matrix read from %d/g.grm\n",
                   false},
        block_case{
            "singular", "1 1 1\n2 1 1\n2 2 1\n3 3 1\n", "",
            "1: GRM 1: %d/g.grm\n"
            "9999: reading %d/g.grm skipping 0 header lines\n"
            "2: examining G  matrix\n"
            "9999: overlarge covariance X[1,2] = ABS(1.000) > SQRT(1.000*1.000)\n"
            "1: GRM 1: Inversion ----------------------------\n"
            "9999: with singularity criterion 0.100000000000000E-09, 1 Singular and 0 negative\n"
            "9999: 1 singularities and 0 negative pivots found inverting G matrix of order 3\n"
            "9999:      1\n"
            "9999: singularity check criterion value is 0.100E-09\n"
            "9999: singularities and Negative Pivots may be structural or due to insufficient precision in "
            "the GRM matrix\n"
            "9999: to proceed, try the following:\n"
            "9999: 1) remake the matrix with greater precision or as a binary file\n"
            "9999: 2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite\n"
            "9999: 3) Use !PSD to &use a different inversion routine which accommodates singularities\n"
            "9999: and then you can also use !PRECISION to change the threshold at which a singularity is "
            "declared\n"
            "9999: determinant 0.00000000E+00\n"
            "4: there were functional singularities in the Inverse, either use !ADD to modify the matrix or "
            "else !NSD to invoke the alternate inverter\n",
            true},
        block_case{
            "singular_and_negative", "1 1 1\n2 1 1\n2 2 1\n3 3 1\n4 3 2\n4 4 1\n", "",
            "1: GRM 1: %d/g.grm\n"
            "9999: reading %d/g.grm skipping 0 header lines\n"
            "2: examining G  matrix\n"
            "9999: overlarge covariance X[1,2] = ABS(1.000) > SQRT(1.000*1.000)\n"
            "9999: overlarge covariance X[3,4] = ABS(2.000) > SQRT(1.000*1.000)\n"
            "1: GRM 1: Inversion ----------------------------\n"
            "9999: with singularity criterion 0.100000000000000E-09, 1 Singular and 1 negative\n"
            "9999: 1 singularities and 1 negative pivots found inverting G matrix of order 4\n"
            "9999:      1     -3\n"
            "9999: singularity check criterion value is 0.100E-09\n"
            "9999: singularities and Negative Pivots may be structural or due to insufficient precision in "
            "the GRM matrix\n"
            "9999: to proceed, try the following:\n"
            "9999: 1) remake the matrix with greater precision or as a binary file\n"
            "9999: 2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite\n"
            "9999: 3) Use !NSD to use a different inversion routine which accommodates singularities\n"
            "9999: and then you can also use !PRECISION to change the threshold at which a singularity is "
            "declared\n"
            "9999: determinant 0.10986123E+01\n"
            "4: there were functional singularities in the Inverse, either use !ADD to modify the matrix or "
            "else !NSD to invoke the alternate inverter\n",
            true},
        block_case{
            "negative", "1 1 1\n2 1 2\n2 2 1\n", "",
            "1: GRM 1: %d/g.grm\n"
            "9999: reading %d/g.grm skipping 0 header lines\n"
            "2: examining G  matrix\n"
            "9999: overlarge covariance X[1,2] = ABS(2.000) > SQRT(1.000*1.000)\n"
            "1: GRM 1: Inversion ----------------------------\n"
            "9999: with singularity criterion 0.100000000000000E-09, 0 Singular and 1 negative\n"
            "9999: 0 singularities and 1 negative pivots found inverting G matrix of order 2\n"
            "9999:     -1\n"
            "9999: singularity check criterion value is 0.100E-09\n"
            "9999: singularities and Negative Pivots may be structural or due to insufficient precision in "
            "the GRM matrix\n"
            "9999: to proceed, try the following:\n"
            "9999: 1) remake the matrix with greater precision or as a binary file\n"
            "9999: 2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite\n"
            "9999: 3) Use !ND to force Ondrel to proceed using this Negative definite &matrix\n"
            "9999: determinant 0.10986123E+01\n"
            "4: the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix, !ND "
            "to proceed with the default inverter or !NSD to invoke the alternate inverter\n",
            true},
        block_case{"negative_nd", "1 1 1\n2 1 2\n2 2 1\n", R"(, "nd": true)",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "2: examining G  matrix\n"
                   "9999: overlarge covariance X[1,2] = ABS(2.000) > SQRT(1.000*1.000)\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: with singularity criterion 0.100000000000000E-09, 0 Singular and 1 negative\n"
                   "9999: 0 singularities and 1 negative pivots found inverting G matrix of order 2\n"
                   "9999:     -1\n"
                   "9999: determinant 0.10986123E+01\n"
                   "2: examining G  inverse\n"
                   "9999: negative diagonal in row 1, value = -0.33333\n"
                   "9999: negative diagonal in row 2, value = -0.33333\n"
                   "9999: if the number of negative diagonals in the inverse is large, try !ADD i to "
                   "increase the diagonal to reduce the negatives\n"
                   "9999: Min Mean Max of diag(inverse(%d/g.grm)) is -0.333333 -0.333333 0.00000, Average "
                   "Covariance: 0.666667; 0.0% of covariances are zero\n"
                   "9999: inverse G structure of 2 rows obtained by inverting matrix read from %d/g.grm\n",
                   false},
        block_case{"negative_psd", "1 1 1\n2 1 2\n2 2 1\n", R"(, "psd": true)",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "2: examining G  matrix\n"
                   "9999: overlarge covariance X[1,2] = ABS(2.000) > SQRT(1.000*1.000)\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: the GRM is being inverted using a 'Singular G' routine which accommodates  zero "
                   "rows and singularities by adding Lagrangian rows to the inverse\n"
                   "2: 0 singularities and 1 negative pivots found inverting the GRM matrix, the inverse "
                   "matrix has been augmented to order 2\n"
                   "9999: singularity declared when |pivot| < 0.1E-09\n"
                   "2: examining G  inverse\n"
                   "9999: negative diagonal in row 1, value = -0.33333\n"
                   "9999: negative diagonal in row 2, value = -0.33333\n"
                   "9999: if the number of negative diagonals in the inverse is large, try !ADD i to "
                   "increase the diagonal to reduce the negatives\n"
                   "9999: Min Mean Max of diag(inverse(%d/g.grm)) is -0.333333 -0.333333 0.00000, Average "
                   "Covariance: 0.666667; 0.0% of covariances are zero\n"
                   "4: fault declared because matrix has negative roots but !PSD is declared\n",
                   true},
        block_case{"null_rows_kept", "1 1 1\n2 2 0\n3 3 2\n", R"(, "nullsing": 1)",
                   "1: GRM 1: %d/g.grm\n"
                   "9999: reading %d/g.grm skipping 0 header lines\n"
                   "2: examining G  matrix\n"
                   "9999: zero diagonal in row 2\n"
                   "9999: Min Mean Max of diag(%d/g.grm) is 1.00000 1.50000 2.00000, Average Covariance: "
                   "0.00000; 66.6% of covariances are zero\n"
                   "9999: this %d/g.grm matrix contains 1 zero rows\n"
                   "1: GRM 1: Inversion ----------------------------\n"
                   "9999: the default inversion routine generates a generalized inverse where the zero rows "
                   "are retained\n"
                   "9999: with singularity criterion 0.100000000000000E-09, 1 Singular and 0 negative\n"
                   "9999: 1 singularities and 0 negative pivots found inverting G matrix of order 3\n"
                   "9999:      2\n"
                   "9999: since the singularities appear &to be structurally NULL rows, the generalised "
                   "inverse is permitted but\n"
                   "9999: the singular rows must be associated with NULL columns of the design matrix\n"
                   "9999: (To confirm, check the corresponding random effects are zero) otherwise use the "
                   "!PSD flag to invoke the alternate inverse\n"
                   "9999: determinant 0.69314718E+00\n"
                   "2: examining G  inverse\n"
                   "9999: zero diagonal in row 2\n"
                   "9999: 1 zero and 0 negative diagonal elements have been detected in this inverse\n"
                   "9999: inverse G structure of 3 rows obtained by inverting matrix read from %d/g.grm\n"
                   "9999: genetic fixed groups declared in GIV matrix\n",
                   false}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace getgiv_test
} // namespace ondrel
