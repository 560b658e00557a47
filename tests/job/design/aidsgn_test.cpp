/*
 * Checks that aidsgn turns data records and a list of model terms into sparse design rows with the
 * response in column 1, and that missing or invalid input gives the expected rows, messages and
 * stops. One fixture holds the model tables, records, store and error handler of a run. A test
 * loads the records, sets the terms, takes inputs(), adjusts them and forms the matrix, in that
 * order, because the inputs take counts from what was loaded. Rows are then expanded to dense
 * vectors and compared with values worked out from the records, and messages are read back from
 * the handler.
 */
#include "job/design/aidsgn.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/design/design_mtx.hpp"
#include "job/summary/bisquare_basis.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace ondrel {
namespace aidsgn_test {
namespace {

constexpr wp NA = missing_value;

// Factors of the fixture, by number. Data fields: 1 y, 2 A (3 levels), 3 B (2 levels), 4 x.
enum : i8b { Y = 1, A, B, X, A_SUM, A_HEL, BA, VEC, AND_A, PED, BIS, MU, NFACT_FIXTURE = MU };

// Use a new fixture for each run, since the store, the row count and the messages stay in it
// afterwards. The pointers given out by inputs() refer to its members, so it must outlive the call
// to aidsgn.
struct fixture {
  communication ct;
  output_table_store otst;
  model_tables mt;
  data_store records;
  farray2<i8b> level_order, FLLKEY;
  farray1<i8b> response_factor{1, 1}, response_field{1, 1};
  std::vector<i8b> terms;
  design_mtx store;
  farray1<wp> weights;
  i8b nrows = 0;
  // Width of a record, used both when the rows are written and when they are described to aidsgn.
  // A test with wider records must change it before calling data().
  i8b nfields = 4;
  error_handler eh;

  // Fills one factor's place in each model table. For a factor read from the data, the third value
  // of inter is a zero-based field offset: A has 1 and reads field 2, x has 3 and reads field 4.
  void factor(i8b f, std::string name, i8b levels, i8b nlev, std::array<i8b, 4> inter) {
    mt.FACTOR(f) = std::move(name);
    mt.FLEVEL(f) = levels;
    mt.NLEV(f) = nlev;
    for (i8b k = 1; k <= 4; ++k)
      mt.INTER(k, f) = inter[static_cast<std::size_t>(k - 1)];
  }
  fixture() {
    mt.NFACT = NFACT_FIXTURE;
    mt.FACTOR.allocate(1, mt.NFACT);
    mt.FLEVEL.allocate(1, mt.NFACT);
    mt.NLEV.allocate(1, mt.NFACT);
    mt.INTER.allocate(1, 4, 1, mt.NFACT);
    mt.FACONST.allocate(1, mt.NFACT, 0.0);
    factor(Y, "y", 0, 1, {0, 0, 0, 0});
    factor(A, "A", 3, 1, {3, 0, 1, 0});
    factor(B, "B", 2, 1, {2, 0, 2, 0});
    factor(X, "x", 1, 1, {1, 0, 3, 0});
    // Both contrasts of A have two columns for its three levels and the same first entry. Apart
    // from the name, only the fourth entry differs, 0 for the sum contrast and -29 for Helmert.
    factor(A_SUM, "sum(A)", 2, 1, {-11, 0, 1, 0});
    factor(A_HEL, "hel(A)", 2, 1, {-11, 0, 1, -29});
    // The first two entries of an interaction are factor numbers, not field positions, and its
    // levels are the product of theirs, 3 x 2 = 6.
    factor(BA, "A.B", 6, 0, {A, B, 0, 0});
    factor(VEC, "vec(A)", 3, 1, {-32, 0, 1, 0});
    factor(AND_A, "and(A)", 3, 0, {-12, A, 5, 1});
    factor(PED, "animal", 5, 1, {5, -1, 2, 0});
    // The two positions are counted differently: 3 is an offset and gives field 4, while 2 is a
    // field number and gives field 2. The bisquare test relies on this when it evaluates the basis
    // at rec[3] and rec[1].
    factor(BIS, "bis(x,A)", 0, 1, {-31, 0, 3, 2}); // X the field x, Y the field A
    factor(MU, "mu", 1, 0, {-8, 0, 0, 0});
    ct.variable_name_mu = "mu";
    // The second dimension runs from 1 to 0 in both tables, so they are allocated but have no
    // columns.
    level_order.allocate(1, 2, 1, 0);
    FLLKEY.allocate(1, 5, 1, 0);
    response_factor(1) = Y;
    response_field(1) = 1;
  }
  // Writes the rows as records numbered from 1. Each row must hold at least nfields values.
  void data(const std::vector<std::vector<wp>> &rows) {
    records.dst_initialise(eh);
    for (std::size_t r = 0; r < rows.size(); ++r)
      records.dst_write_row(eh, rows[r], static_cast<i8b>(r + 1), nfields);
  }
  // Call this after data() and after setting the terms, because nrec and the view of the terms are
  // taken here. The result is a plain struct, so a test can change single options before passing
  // it to form().
  aidsgn_inputs inputs() {
    return {.ct = &ct,
            .otst = &otst,
            .records = &records,
            .level_order = &level_order,
            .FLLKEY = &FLLKEY,
            .nrec = records.max_recno,
            .nfields = nfields,
            .ntraits = 1,
            .response_factor = response_factor,
            .response_field = response_field,
            .terms = fspan1<const i8b>(terms),
            .max_pedigree_id = 5};
  }
  void form(aidsgn_inputs in) { aidsgn(eh, in, mt, store, nrows, weights); }
  void form() { form(inputs()); }

  // Row r as a dense vector over columns 1..ncols.
  std::vector<wp> dense(i8b r, i8b ncols) const {
    // Values are added rather than assigned, so two entries in the same column would be summed and
    // look like one merged entry. A test that cares about merging must also count the entries.
    std::vector<wp> row(static_cast<std::size_t>(ncols), 0.0);
    // row_starts(r) is the number of entries before row r, so the row begins one position later.
    // There is no closing start after the last row, which ends at nentries instead.
    const i8b to = r < nrows ? store.row_starts(r + 1) : store.nentries;
    for (i8b k = store.row_starts(r) + 1; k <= to; ++k)
      row[static_cast<std::size_t>(store.columns(k) - 1)] += store.values(k);
    return row;
  }
  // Message texts in the order they were issued. The handler's array counts from 0 while
  // message_count is a total, hence the k - 1.
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (i8b k = 1; k <= eh.message_count; ++k)
      t.push_back(eh.messages[k - 1].message);
    return t;
  }
};

// Each level of A occurs twice and both levels of B occur. Record 3 has x = 0, which shows that a
// zero covariate leaves no entry in its row.
const std::vector<std::vector<wp>> six_records = {{1.5, 1, 1, 0.5}, {2.5, 2, 1, -1.0}, {3.5, 3, 2, 0.0},
                                                  {4.5, 1, 2, 2.0}, {5.5, 2, 1, 3.0},  {6.5, 3, 2, 1.0}};

// R 4.3, model.matrix with contr.sum(3) and contr.helmert(3): one row per level of A.
constexpr std::array<std::array<wp, 2>, 3> r_sum = {{{1, 0}, {0, 1}, {-1, -1}}};
// Column j is -1 for levels 1 to j, j for level j + 1 and 0 for later levels, without scaling.
// Level 3 therefore gives 0 and 2.
constexpr std::array<std::array<wp, 2>, 3> r_helmert = {{{-1, -1}, {1, -1}, {0, 2}}};

TEST(Aidsgn, DenseDesignMatchesRModelMatrices) {
  fixture fx;
  fx.data(six_records);
  fx.terms = {A, A_SUM, A_HEL, BA, X};
  fx.form();
  ASSERT_FALSE(fx.eh.terminate) << fx.texts()[0];
  EXPECT_EQ(fx.eh.message_count, 0);
  ASSERT_EQ(fx.nrows, 6);
  // One start per record, with no extra element to close the last row.
  EXPECT_EQ(fx.store.row_starts.size(), 6);
  for (i8b r = 1; r <= 6; ++r) {
    const auto &rec = six_records[static_cast<std::size_t>(r - 1)];
    const auto a = static_cast<std::size_t>(rec[1]), b = static_cast<std::size_t>(rec[2]);
    // Columns: 1 y; 2-4 ~0+A; 5-6 contr.sum; 7-8 contr.helmert; 9-14 ~0+B:A (B fastest); 15 x.
    std::vector<wp> expected(15, 0.0);
    expected[0] = rec[0];
    expected[1 + a - 1] = 1.0;
    expected[4] = r_sum[a - 1][0], expected[5] = r_sum[a - 1][1];
    expected[6] = r_helmert[a - 1][0], expected[7] = r_helmert[a - 1][1];
    // For record 2, A = 2 and B = 1 give index 8 + 0 + 2 = 10, which is column 11. Swapping the
    // roles of A and B would give index 11 instead.
    expected[8 + (b - 1) + (a - 1) * 2] = 1.0;
    expected[14] = rec[3];
    EXPECT_EQ(fx.dense(r, 15), expected) << "row " << r;
    // The response must be the first entry stored in its row, which the dense comparison cannot
    // show.
    EXPECT_EQ(fx.store.columns(fx.store.row_starts(r) + 1), 1);
    EXPECT_EQ(fx.weights(r), 1.0);
  }
}

// A factor's level read from its field: none below 1, its column up to the levels declared, and beyond
// them -1 in every column; the mean 1 in its one column. A row whose level is missing keeps the
// missing-value rules, in a row after rows formed without them.
TEST(Aidsgn, LevelsBelowWithinAndBeyondTheDeclaredColumns) {
  fixture fx;
  fx.data({{1.5, 1, 1, 0}, {2.5, 0, 1, 0}, {3.5, 4, 1, 0}, {4.5, -2, 1, 0}, {5.5, 3, 1, 0}, {6.5, NA, 1, 0}});
  fx.terms = {MU, A};
  auto in = fx.inputs();
  // Missing design values are taken as zero, so row 6 stays in the matrix; under the default
  // policy the run would stop.
  in.dmv = 1;
  fx.form(in);
  ASSERT_FALSE(fx.eh.terminate) << fx.texts()[0];
  ASSERT_EQ(fx.nrows, 6);
  // Columns: 1 y; 2 mu; 3-5 A.
  const std::vector<std::vector<wp>> expected = {{1.5, 1, 1, 0, 0}, {2.5, 1, 0, 0, 0}, {3.5, 1, -1, -1, -1},
                                                 {4.5, 1, 0, 0, 0}, {5.5, 1, 0, 0, 1}, {6.5, 1, 0, 0, 0}};
  for (i8b r = 1; r <= 6; ++r)
    EXPECT_EQ(fx.dense(r, 5), expected[static_cast<std::size_t>(r - 1)]) << "row " << r;
  // The response and the mean give 2 entries in each of 6 rows. A adds 1 for level 1, 3 for level
  // 4, which is beyond its three columns, and 1 for level 3, making 17. Levels 0 and -2 and the
  // missing level add nothing.
  EXPECT_EQ(fx.store.nentries, 2 * 6 + 1 + 3 + 1);
  ASSERT_GE(fx.texts().size(), 1u);
  EXPECT_EQ(fx.texts()[0], "1 missing value(s) detected in the design variables: A ");
}

// A bisquare term's row is its basis at the record's (x, A), every non-zero value in its column; a
// record missing x is counted missing and gets no entries there.
TEST(Aidsgn, BisquareRowsAreTheBasisAtTheRecordsPoint) {
  fixture fx;
  std::vector<std::vector<wp>> rows = six_records;
  rows[3][3] = NA;
  fx.data(rows);
  error_handler eh;
  std::vector<std::string> lines;
  std::vector<bisquare_grid> grids(NFACT_FIXTURE);
  // The number of basis columns is not known beforehand: FLEVEL(BIS) starts at 0 and is set by
  // this call, so it must run before the design is formed. The grid is kept at the factor's number
  // less one.
  bisquare(eh, false, "bis(x,A)", fx.mt.FLEVEL(BIS), 6, 2, {-1.0, 1.0, 3.0}, {1.0, 2.0, 3.0}, grids[BIS - 1],
           lines);
  const i8b m = fx.mt.FLEVEL(BIS);
  ASSERT_GT(m, 0);
  fx.terms = {BIS};
  aidsgn_inputs in = fx.inputs();
  in.bisquare_grids = &grids;
  in.dmv = 1; // missing design values taken as zero
  fx.form(in);
  ASSERT_FALSE(fx.eh.terminate) << fx.texts()[0];
  ASSERT_EQ(fx.nrows, 6);
  std::vector<std::pair<i8b, wp>> entries;
  for (i8b r = 1; r <= 6; ++r) {
    const auto &rec = rows[static_cast<std::size_t>(r - 1)];
    std::vector<wp> expected(static_cast<std::size_t>(m + 1), 0.0);
    expected[0] = rec[0];
    // Record 4 is the one with x missing, so its expected row keeps only the response.
    if (r != 4) {
      bisqubasisfun(rec[3], rec[1], grids[BIS - 1], entries);
      ASSERT_FALSE(entries.empty());
      // Basis columns count from 1 within the term. With the response at index 0, column c of the
      // basis falls at index c of the expected row.
      for (const auto &[c, v] : entries)
        expected[static_cast<std::size_t>(c)] = v;
    }
    EXPECT_EQ(fx.dense(r, m + 1), expected) << "row " << r;
  }
}

TEST(Aidsgn, AndTermScalesAndMergesIntoThePreviousTerm) {
  fixture fx;
  fx.data(six_records);
  fx.terms = {A, AND_A, X};
  fx.form();
  ASSERT_FALSE(fx.eh.terminate);
  for (i8b r = 1; r <= 6; ++r) {
    const auto &rec = six_records[static_cast<std::size_t>(r - 1)];
    std::vector<wp> expected(5, 0.0);
    expected[0] = rec[0];
    expected[static_cast<std::size_t>(rec[1])] = 1.5; // 1 + 5 x 10^-1, one merged entry
    // x follows directly in column 5, so the and term takes no columns of its own.
    expected[4] = rec[3];
    EXPECT_EQ(fx.dense(r, 5), expected) << "row " << r;
    // Merged rows hold strictly increasing columns.
    const i8b to = r < 6 ? fx.store.row_starts(r + 1) : fx.store.nentries;
    // The count proves the merge, because dense() would also give 1.5 for two separate entries of
    // 1 and 0.5. Unmerged rows would have one entry more. Record 3 has x = 0 and so holds only the
    // response and A.
    EXPECT_EQ(to - fx.store.row_starts(r), rec[3] != 0.0 ? 3 : 2);
  }
}

TEST(Aidsgn, DesignTableForTheHost) {
  fixture fx;
  fx.data(six_records);
  fx.terms = {A};
  auto in = fx.inputs();
  in.write_design = true;
  fx.form(in);
  ASSERT_FALSE(fx.eh.terminate);
  const i8b pos = fx.otst.otst_find_table("TABLE_DESIGN_MTX");
  ASSERT_GT(pos, 0);
  EXPECT_EQ(fx.otst.table(pos).nrows, 12);
  EXPECT_EQ(fx.otst.table(pos).integer_col(1, 12), 6);
  EXPECT_EQ(fx.otst.table(pos).integer_col(2, 11), 1);
}

TEST(Aidsgn, DesignFileForAStandAloneJob) {
  fixture fx;
  fx.data(six_records);
  fx.terms = {A};
  // With this flag the design goes to a .des file, and the table of the previous test must not
  // appear in the store.
  fx.ct.sa_like = true;
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/ondrel_des_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = std::string(dir) + "/job";
  auto in = fx.inputs();
  in.write_design = true;
  in.design_columns = 4; // the response and the three levels of A
  in.design_file_base = base;
  fx.form(in);
  ASSERT_FALSE(fx.eh.terminate);
  EXPECT_EQ(fx.otst.otst_find_table("TABLE_DESIGN_MTX"), 0);
  EXPECT_EQ(fx.texts().back(), "design matrix written to " + base + ".des");
  std::ifstream file(base + ".des");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  // The response counts towards design_columns but is not printed, so each line has only the three
  // columns of A. The levels in the records run 1, 2, 3, 1, 2, 3.
  const char *one = "     1.              0.              0.";
  const char *two = "     0.              1.              0.";
  const char *three = "     0.              0.              1.";
  EXPECT_EQ(lines, (std::vector<std::string>{one, two, three, one, two, three}));
  std::filesystem::remove_all(dir);
}

TEST(Aidsgn, MissingValuePolicies) {
  std::vector<std::vector<wp>> with_missing = six_records;
  with_missing[1][1] = NA; // A of record 2
  with_missing[3][3] = NA; // x of record 4
  with_missing[4][0] = NA; // y of record 5
  {
    fixture fx; // fail on missing design values
    fx.data(with_missing);
    fx.terms = {A, X};
    // The inputs are left at their defaults here, and the default is to stop on a missing design
    // value.
    fx.form();
    ASSERT_TRUE(fx.eh.terminate);
    const auto t = fx.texts();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], "2 missing value(s) detected in the design variables: A x ");
    EXPECT_EQ(t[1],
              "you should set the missing value options if you wish missing values handled differently");
  }
  {
    fixture fx; // treat as zero: the rows stay, without the missing entries
    fx.data(with_missing);
    fx.terms = {A, X};
    auto in = fx.inputs();
    in.dmv = 1;
    fx.form(in);
    ASSERT_FALSE(fx.eh.terminate);
    EXPECT_EQ(fx.nrows, 5); // record 5 dropped for its response
    // Record 2 has lost its A entry but keeps its response and x = -1.
    EXPECT_EQ(fx.dense(2, 5), (std::vector<wp>{2.5, 0, 0, 0, -1.0}));
    const auto t = fx.texts();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(fx.eh.messages[0].etype, ehs_notice);
    EXPECT_EQ(t[1],
              "they were treated as zeros, this may be reasonable if all covariates involved are centred");
    EXPECT_EQ(t[2], "1 analysis records were dropped because the response variable was missing");
  }
  {
    fixture fx; // remove: the affected records leave no entries behind
    fx.data(with_missing);
    fx.terms = {A, X};
    auto in = fx.inputs();
    in.dmv = -1;
    fx.form(in);
    ASSERT_FALSE(fx.eh.terminate);
    // Records 2 and 4 go for their design values and record 5 for its response, which leaves
    // records 1, 3 and 6. Row 2 of the matrix is therefore record 3.
    ASSERT_EQ(fx.nrows, 3);
    EXPECT_EQ(fx.dense(2, 5), (std::vector<wp>{3.5, 0, 0, 1, 0}));
    EXPECT_EQ(fx.store.nentries, 3 + 3 + 2); // rows 1, 3 (x = 0 gives nothing) and 6
    const auto t = fx.texts();
    EXPECT_EQ(t[1], "the analysis records involved have been excluded from analysis");
    // Only records 2 and 4 are counted here, since record 5 has both A and x.
    EXPECT_EQ(t[2], "2 records were dropped because of missing values in design variables");
  }
  {
    fixture fx; // the same, in a generalised model
    fx.data(with_missing);
    fx.terms = {A, X};
    auto in = fx.inputs();
    in.dmv = -1;
    in.generalised = true;
    fx.form(in);
    // The same setting that worked above is an error once the model is generalised, and the
    // explanation comes in the last two messages.
    ASSERT_TRUE(fx.eh.terminate);
    const auto t = fx.texts();
    EXPECT_EQ(t[t.size() - 2], "the option to remove missing values may not be used with GL(M)M models");
    EXPECT_EQ(t.back(), "full records with missing values in the design variables should be dropped");
  }
}

TEST(Aidsgn, MissingValuesBeyondTheFirst200FieldsAreCounted) {
  fixture fx;
  // Set before data() so that all 205 values of each row are written.
  fx.nfields = 205;
  fx.mt.INTER(3, A) = 202; // A read from field 203
  std::vector<std::vector<wp>> rows(3, std::vector<wp>(205, 0.0));
  for (std::size_t r = 0; r < 3; ++r) {
    rows[r][0] = 1.0 + static_cast<wp>(r);
    rows[r][202] = 1.0;
  }
  rows[1][202] = NA;
  fx.data(rows);
  fx.terms = {A};
  fx.form();
  ASSERT_TRUE(fx.eh.terminate);
  EXPECT_EQ(fx.texts()[0], "1 missing value(s) detected in the design variables: A ");
}

TEST(Aidsgn, FormationStopsNamingTheRecord) {
  struct cse {
    i8b term;
    std::vector<std::string> messages;
  };
  // Level 7 is too high for both terms, but they have different limits: vec(A) has 3 declared
  // levels and the pedigree identifiers go up to the 5 set in inputs(). Unlike a plain factor,
  // which gets -1 in its columns for such a level, these terms stop the run.
  const std::vector<cse> cases = {
      {VEC,
       {"misspecification of model term vec(A), actual number of levels exceeds the number declared [3]",
        "after processing 2 of 3 records"}},
      {PED, {"recoded pedigree identifier 7 in data record 2 exceeds maximum (5)"}},
  };
  for (const cse &c : cases) {
    fixture fx;
    fx.data({{1.0, 1, 1, 0}, {2.0, 7, 1, 0}, {3.0, 2, 1, 0}});
    // Moves the pedigree factor to field 2, so both cases read the same 1, 7, 2.
    fx.mt.INTER(3, PED) = 1;
    fx.terms = {c.term};
    fx.form();
    ASSERT_TRUE(fx.eh.terminate);
    EXPECT_EQ(fx.texts(), c.messages);
    // The record that caused the stop is included in the row count.
    EXPECT_EQ(fx.nrows, 2);
  }
}

TEST(Aidsgn, TooFewRows) {
  {
    fixture fx;
    // The second record is dropped for its missing response, and a single remaining row is already
    // too few to continue.
    fx.data({{1.0, 1, 1, 0}, {NA, 2, 1, 0}});
    fx.terms = {A};
    fx.form();
    ASSERT_TRUE(fx.eh.terminate);
    EXPECT_EQ(fx.texts().back(), "only 1 record included in the design matrix");
  }
  {
    fixture fx;
    fx.data({{NA, 1, 1, 0}, {NA, 2, 1, 0}});
    fx.terms = {A};
    fx.form();
    ASSERT_TRUE(fx.eh.terminate);
    EXPECT_EQ(fx.texts().back(), "no records included in the design matrix");
    // Records dropped for their response must not leave entries behind in the store.
    EXPECT_EQ(fx.store.nentries, 0);
  }
}

} // namespace
} // namespace aidsgn_test
} // namespace ondrel
