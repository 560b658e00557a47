/*
 * Runs aidsum on small hand-built factor tables and checks what it writes back: level counts,
 * label sets, condition values, marker weights, messages and the text of its report. The fixture
 * owns the tables and an argument block that points at them. A test adds data fields and model
 * terms, adjusts the arguments, calls run(), and then looks at the tables, at the severity of a
 * message found by its text, or at the captured report lines. Table-driven tests call fresh()
 * first in each case, because it also resets the arguments and closes the report unit.
 */
#include "job/summary/aidsum.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace aidsum_test {
namespace {

constexpr i4b report_unit = 7;

// A factor table with data fields, their per-field summary and the outputs of the pass.
class DataSummary : public ::testing::Test {
protected:
  error_handler eh;
  communication ct;
  model_tables mt;
  farray2<wp> fstat;
  farray1<i8b> nmiss, nzero;
  farray1<i2b> trcode;
  farray2<i8b> fllkey;
  farray1<std::string> fctrll;
  farray1<ragged_column> integer_labels;
  ainv_mtxs km;
  i8b spreg_count = 0;
  farray2<i8b> spreg;
  farray2<wp> qtl;
  // Starts at a value no test expects, so that a test can tell a mean written by the pass from one
  // left alone.
  wp variate_mean = -1.0;
  aidsum_args a;
  i8b fields = 0;

  // Allocates the per-field arrays with no fields, ready for field() to grow, and rebuilds the
  // whole argument block. Settings such as a.records or a.trait_fields must therefore be made
  // after this has run.
  void SetUp() override {
    eh.eht_initialise();
    ct.ct_reset(false);
    fstat.allocate(1, 6, 1, 0);
    nmiss.allocate(1, 0);
    nzero.allocate(1, 0);
    trcode.allocate(1, 0);
    fllkey.allocate(1, 5, 1, 0);
    a = aidsum_args{.model = &mt,
                    .FSTAT = &fstat,
                    .missing_counts = &nmiss,
                    .zero_counts = &nzero,
                    .trcode = &trcode,
                    .FLLKEY = &fllkey,
                    .FCTRLL = &fctrll,
                    .integer_labels = &integer_labels,
                    .known_matrices = &km,
                    .SPREG_count = &spreg_count,
                    .SPREG = &spreg,
                    .qtl_weights = &qtl,
                    .variate_mean = &variate_mean,
                    .records = 20};
  }
  void TearDown() override { io_close(report_unit); }
  // Back to an empty table, for the next case of a table.
  void fresh() {
    // Members are reset by assignment, so they keep their addresses. TearDown closes the report
    // unit, which means that capture_report() has to follow fresh() in each case.
    TearDown();
    eh = {};
    ct = {};
    mt = {};
    fstat = {};
    nmiss = {};
    nzero = {};
    trcode = {};
    fllkey = {};
    fctrll = {};
    integer_labels = {};
    km = {};
    spreg_count = 0;
    spreg = {};
    qtl = {};
    variate_mean = -1.0;
    fields = 0;
    SetUp();
  }

  // A data field read by a factor of `kind` with `levels`; its summary: min non-zero, mean, max, SD.
  i8b field(std::string name, i8b kind, i8b levels, wp lo, wp mean, wp hi, wp sd, i8b missing = 0,
            i8b zeros = 0) {
    const i8b k = mt.mt_append_factor(eh, name);
    ++fields;
    fstat.resize_columns(fields);
    nmiss.resize_upper(fields);
    nzero.resize_upper(fields);
    trcode.resize_upper(fields);
    fstat(1, fields) = lo;
    fstat(2, fields) = mean;
    fstat(3, fields) = hi;
    fstat(4, fields) = sd;
    nmiss(fields) = missing;
    nzero(fields) = zeros;
    trcode(fields) = 0;
    mt.FLEVEL(k) = levels;
    mt.NLEV(k) = 1;
    mt.INTER(1, k) = kind;
    // The offset counts the fields ahead of this one, so field 1 has offset 0. Tests let a term
    // read another field's data by overwriting this entry.
    mt.INTER(3, k) = fields - 1;
    return k;
  }
  // A model term reading no data.
  i8b term(std::string name, i8b kind, i8b levels, i8b i2 = 0, i8b i3 = 0, i8b i4 = 0) {
    const i8b k = mt.mt_append_factor(eh, name);
    mt.FLEVEL(k) = levels;
    mt.NLEV(k) = 0;
    mt.INTER(1, k) = kind;
    mt.INTER(2, k) = i2;
    mt.INTER(3, k) = i3;
    mt.INTER(4, k) = i4;
    return k;
  }
  void run() { aidsum(eh, ct, a); }
  // Severity of the first message holding `text`, 0 when none does.
  i8b severity(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message.find(text) != std::string::npos)
        return eh.msg(i).etype;
    return 0;
  }
  std::vector<std::string> report_lines() {
    std::string t;
    EXPECT_EQ(io_captured_text(report_unit, t), io_ok);
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at line feeds and keeps empty lines; text after the last line feed is dropped.
    for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(t.substr(at, nl - at));
    return lines;
  }
  // The assertion leaves just this helper when it fails, so the calling test carries on.
  void capture_report() {
    ct.output_to_file = true;
    ASSERT_EQ(io_open_capture(report_unit), io_ok);
  }
};

// More levels in the data than declared raise FLEVEL, as from 3 to 5. Fewer leave it at 5 with a
// warning when the limit is -1, while with a limit of 1 it drops to 3 without a message. In the
// last case "levels found" is part of both warnings and so rules out either.
TEST_F(DataSummary, LevelCountsOfFactorsAgainstTheirData) {
  struct row {
    const char *what;
    i8b declared;
    wp max;
    i8b limit; // level_test_limit
    i8b expected;
    const char *message;
    i8b sev;
  };
  const row rows[] = {
      {"more", 3, 5.0, -1, 5, "more levels found in A than specified", ehs_warning},
      {"fewer", 5, 3.0, -1, 5, "fewer levels found in A than specified", ehs_warning},
      {"fewer, model-made", 5, 3.0, 1, 3, "fewer levels found", 0},
      {"equal", 4, 4.0, -1, 4, "levels found", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    field("A", 2, r.declared, 1.0, 2.0, r.max, 1.0);
    a.level_test_limit = r.limit;
    run();
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(mt.FLEVEL(1), r.expected);
    EXPECT_EQ(severity(r.message), r.sev);
  }
}

TEST_F(DataSummary, SuppliedLevelNamesBoundTheDataLevels) {
  field("A", 2, 3, 1.0, 2.0, 3.0, 1.0);
  trcode(1) = -1001;
  fllkey.resize_columns(1);
  fllkey(2, 1) = 3;
  fllkey(3, 1) = -1;
  run();
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(trcode(1), 1); // the names fit: the set is an ordinary label set now

  fresh();
  field("A", 2, 3, 1.0, 2.0, 4.0, 1.0);
  // No label set is given this time, so the 3 names in the message come from the declared level
  // count. The code in trcode must stay as it was when the check fails.
  trcode(1) = -1001;
  run();
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(severity("factor A has more levels (4) in the data than level names supplied (3)"), ehs_error);
  EXPECT_EQ(trcode(1), -1001);
}

TEST_F(DataSummary, TwoLevelFactorWithManyCodesGetsTheIntegerHint) {
  field("id", 2, 2, 1.0, 30.0, 50.0, 10.0);
  a.i_hint_limit = 1;
  run();
  EXPECT_EQ(severity("consider using !I encoding for id"), ehs_notice);
  EXPECT_EQ(mt.FLEVEL(1), 50);
}

TEST_F(DataSummary, ScaleNoteForVariatesFarFromUnitVariance) {
  // The cases sit on both sides of the limits: a deviation of 1000 draws the note and 999.9 does
  // not, 0.0099 draws it and 0.01 does not. The mean is handed back either way.
  const std::pair<wp, bool> cases[] = {{1000.0, true}, {0.0099, true}, {999.9, false}, {0.01, false}};
  for (const auto &[sd, noted] : cases) {
    SCOPED_TRACE(sd);
    fresh();
    field("y", 1, 1, 0.5, 3.0, 7.0, sd);
    const i8b y_field = 1;
    a.trait_fields = std::span<const i8b>(&y_field, 1);
    run();
    EXPECT_EQ(severity("it is suggested to scale the variate to have variance closer to 1") == ehs_note,
              noted);
    EXPECT_EQ(variate_mean, 3.0);
  }
}

TEST_F(DataSummary, CovariateFarFromZeroShouldBeCentred) {
  field("year", 1, 1, 2000.0, 2005.0, 2010.0, 3.0);
  field("x", 1, 1, 1.0, 5.0, 10.0, 3.0);
  // Same summary as year except for the count of one zero, which is enough to suppress the
  // warning.
  field("z", 1, 1, 2000.0, 2005.0, 2010.0, 3.0, 0, 1); // a zero among the values
  run();
  EXPECT_EQ(severity("if year is fitted as a covariate, it should be centred first"), ehs_warning);
  EXPECT_EQ(severity("if x is"), 0);
  EXPECT_EQ(severity("if z is"), 0);
}

// Only a response: a covariate of the model coded 1..3 stays one column.
TEST_F(DataSummary, ResponseCodedFromOneTakesItsLevels) {
  struct row {
    wp lo, hi;
    bool response;
    i8b expected;
  };
  // A response takes its maximum as level count when it starts at 1 and ends on a whole number, so
  // 1 to 3 gives 3. A minimum of 2 or a maximum of 2.5 leaves one level.
  const row rows[] = {{1.0, 3.0, true, 3}, {2.0, 5.0, true, 1}, {1.0, 2.5, true, 1}, {1.0, 3.0, false, 1}};
  const i8b y_field = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.hi);
    fresh();
    field("y", 1, 1, r.lo, 2.0, r.hi, 1.0);
    if (r.response)
      a.trait_fields = std::span<const i8b>(&y_field, 1);
    // The field is put in the model in every case, so the last row differs from the first just in
    // not being a response.
    mt.NFACTP = 1;
    mt.NEWORD.allocate(1, 1);
    mt.NEWORD(1) = 1;
    run();
    EXPECT_EQ(mt.FLEVEL(1), r.expected);
  }
}

TEST_F(DataSummary, SizesOfTermsWithoutData) {
  a.records = 40;
  a.pedigree_size = 30;
  // Three positions are claimed so that the third exists; its 120 rows become the size of the
  // first vm() term. The second has 0 in INTER(4) and takes the pedigree size instead.
  for (int k = 0; k < 3; ++k)
    km.amtxs_get_free_pos(eh);
  km.m(3).nrow = 120;
  const i8b units = term("units", -9, 5);
  const i8b grm = term("vm(id,G)", -2, 100, 0, 0, 2); // store position 3
  const i8b ped = term("vm(id,A)", -2, 10, 0, 0, 0);
  // The level count given equals the kind, which marks the size as still to be worked out. This
  // term ends at 41, one more than the 40 records.
  const i8b six = term("six", -6, -6);
  const i8b mu = term("mu", -8, -8);
  const i8b trait = term("Trait", -8, -8);
  a.traits = 3;
  // mu and Trait have the same kind and the same entries. The name set here is what tells them
  // apart: mu gets 1 level and Trait the number of traits.
  ct.variable_name_mu = "mu";
  run();
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(mt.FLEVEL(units), 5);
  EXPECT_EQ(mt.FLEVEL(grm), 120);
  EXPECT_EQ(mt.FLEVEL(ped), 30);
  EXPECT_EQ(mt.FLEVEL(six), 41);
  EXPECT_EQ(mt.FLEVEL(mu), 1);
  EXPECT_EQ(mt.FLEVEL(trait), 3);
}

TEST_F(DataSummary, InteractionsTakeTheProductOfTheirComponents) {
  const i8b f = field("A", 2, 3, 1.0, 2.0, 3.0, 1.0);
  const i8b g = field("B", 2, 4, 1.0, 2.0, 4.0, 1.0);
  const i8b ab = term("A:B", f, 0, g, 0, 0);
  // The stale 7 in INTER(3) must be replaced: after the run INTER(3) and INTER(4) hold the
  // component sizes 3 and 4.
  const i8b refreshed = term("A.B", f, 0, g, 7, 0);
  // The second component is 0, which names no factor. That is reported as an error but does not
  // stop the run.
  const i8b bad = term("A:?", f, 0, 0, 0, 0);
  run();
  EXPECT_EQ(mt.FLEVEL(ab), 12);
  EXPECT_EQ(mt.FLEVEL(refreshed), 12);
  EXPECT_EQ(mt.INTER(3, refreshed), 3);
  EXPECT_EQ(mt.INTER(4, refreshed), 4);
  EXPECT_EQ(severity("Illegally defined term: A:?"), ehs_error);
  EXPECT_FALSE(eh.terminate);
  (void)bad;
}

TEST_F(DataSummary, InteractionLineWidthFollowsItsSize) {
  struct row {
    i8b a, b;
    const char *line;
  };
  const row rows[] = {
      {3, 4, "   3 A.B                        12  1 A         :   3   2 B              :    4"},
      {100, 100, "   3 A.B                     10000  1 A       :   100   2 B              :   100"},
      {1000, 1000, "   3 A.B                   1000000  1 A       :   1000  2 B              :   1000"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.a);
    fresh();
    capture_report();
    const i8b f = field("A", 2, r.a, 1.0, 2.0, static_cast<wp>(r.a), 1.0);
    const i8b g = field("B", 2, r.b, 1.0, 2.0, static_cast<wp>(r.b), 1.0);
    term("A.B", f, 0, g, 7, 0);
    run();
    const std::vector<std::string> lines = report_lines();
    // A blank line, the heading, the two factors and then the interaction.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], r.line);
  }
}

TEST_F(DataSummary, InteractionOfAnInteractionCannotBeFormed) {
  const i8b f = field("A", 2, 3, 1.0, 2.0, 3.0, 1.0);
  const i8b g = field("B", 2, 4, 1.0, 2.0, 4.0, 1.0);
  const i8b ab = term("A:B", f, 0, g, 0, 0);
  // The second component is itself an interaction. The suggested respecification puts that
  // compound first and the plain factor last.
  term("C:A:B", g, 0, ab, 0, 0);
  run();
  EXPECT_EQ(severity("Sorry but Ondrel cannot form C:A:B properly."), ehs_error);
  EXPECT_EQ(severity("Specify this interaction as A:B.B"), ehs_error);
  // Not formed, so not carried on to a fit of another model: refused as not built.
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_not_implemented);
}

TEST_F(DataSummary, NarrowAndWideReports) {
  // The report changes to its wide layout at 100000 records, where the size and the two count
  // columns get more room. The record count has to be set after fresh(), which puts it back to 20.
  for (const i8b records : {i8b{99999}, i8b{100000}}) {
    SCOPED_TRACE(records);
    fresh();
    capture_report();
    field("A", 2, 3, 1.0, 2.0, 3.0, 0.5, 2, 1);
    a.records = records;
    run();
    const std::vector<std::string> lines = report_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    if (records < 100000) {
      EXPECT_EQ(lines[1], "  Model term          Size #miss #zero   MinNon0    Mean      MaxNon0  StndDevn");
      EXPECT_EQ(lines[2], "   1 A                   3     2     1      1     2.0000          3");
    } else {
      EXPECT_EQ(lines[1],
                "  Model term            Size   #miss   #zero   MinNon0    Mean      MaxNon0  StndDevn");
      EXPECT_EQ(lines[2], "   1 A                     3       2       1      1     2.0000          3");
    }
  }
}

TEST_F(DataSummary, CovariateAndLabelledFieldLines) {
  capture_report();
  // The name has 21 characters and is cut to 20 in the report.
  field("averyveryverylongname", 1, 1, 0.5, 2.0, 4.0, 1.25);
  // The role is printed before the missing count, and 999 and 1000 check the spacing on either
  // side of the step to four digits. These fields have one level, and no size is shown for them.
  field("y", 1, 1, 0.5, 2.0, 4.0, 1.25, 999);
  field("w", 1, 1, 0.5, 2.0, 4.0, 1.25, 1000);
  const i8b y_field = 2;
  a.trait_fields = std::span<const i8b>(&y_field, 1);
  a.weight_field_1 = 3;
  run();
  const std::vector<std::string> lines = report_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "   1 averyveryverylongnam      0     0 0.5000      2.000      4.000      1.250    ");
  EXPECT_EQ(lines[3], "   2 y               Variate 999     0 0.5000      2.000      4.000      1.250    ");
  EXPECT_EQ(lines[4], "   3 w              Weight  1000     0 0.5000      2.000      4.000      1.250    ");
}

TEST_F(DataSummary, DebugChannelWhenNoFilesAreWritten) {
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  // With bit 9 of the debug level set and no output to file, the report goes to standard output.
  // The unit is closed in the test because TearDown closes just the report unit.
  eh.debug_level = i8b{1} << 9;
  term("units", -9, 5);
  run();
  std::string t;
  EXPECT_EQ(io_captured_text(unit_stdout, t), io_ok);
  io_close(unit_stdout);
  EXPECT_NE(t.find("  Model term"), std::string::npos);
  // The size shown is the fixture's 20 records, not the 5 levels declared for the term.
  EXPECT_NE(t.find("   1 units                      20"), std::string::npos);
}

TEST_F(DataSummary, EmptyModelLeavesAllocatedEmptyOutputs) {
  capture_report();
  run();
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(report_lines().size(), 2u);
  EXPECT_TRUE(spreg.allocated());
  EXPECT_EQ(spreg.size(), 0);
  EXPECT_TRUE(qtl.allocated());
  EXPECT_EQ(qtl.size(), 0);
  EXPECT_EQ(variate_mean, 0.0);
}

TEST_F(DataSummary, QtlTermGetsItsFlankingWeights) {
  field("m1", 1, 1, -1.0, 0.0, 1.0, 1.0);
  field("m2", 1, 1, -1.0, 0.1, 1.0, 1.0);
  field("m3", 1, 1, -1.0, 0.2, 1.0, 1.0);
  field("m4", 1, 1, -1.0, 0.3, 1.0, 1.0);
  const i8b markers = term("markers", 1, 4, 0, 0, 0);
  // The term spans four columns from offset 0, so it covers the fields m1 to m4 appended above.
  mt.NLEV(markers) = 4;
  const i8b q = term("qtl(markers,0.3)", -26, 1, markers, 0, 0);
  mt.NLEV(q) = 1;
  farray1<wp> map(1, 5);
  // The first entry is the number of markers, and their positions follow in ascending order.
  const wp positions[] = {4, 0.0, 0.2, 0.5, 0.9};
  for (i8b i = 1; i <= 5; ++i)
    map(i) = positions[i - 1];
  const wp values[] = {1.0};
  const i8b factors[] = {1};
  const i8b codes[] = {70};
  a.qualifier_values = values;
  a.qualifier_factors = factors;
  a.qualifier_codes = codes;
  a.marker_map = &map;
  for (const wp x : {0.3, -0.1, 1.0}) {
    SCOPED_TRACE(x);
    // The cases share one table, so the messages and the INTER(3) written by the run before have
    // to be cleared.
    eh.eht_reset(true);
    mt.FACONST(q) = x;
    mt.INTER(3, q) = 0;
    run();
    if (x > 0.0 && x < 0.9) {
      ASSERT_FALSE(eh.terminate);
      // Position 0.3 lies 0.1 from the left marker at 0.2 and 0.2 from the right one at 0.5. The
      // weights are sinh(0.4) / sinh(0.6) = 0.645174 for the left and sinh(0.2) / sinh(0.6) =
      // 0.316241 for the right: twice the distance to the opposite marker over twice the interval.
      EXPECT_NEAR(qtl(2, q), 0.645174, 5e-7);
      EXPECT_NEAR(qtl(4, q), 0.316241, 5e-7);
      EXPECT_EQ(mt.INTER(3, q), 1); // the left marker is the second field
    } else {
      EXPECT_TRUE(eh.terminate);
      EXPECT_EQ(severity("qtl() location not on linkage group"), ehs_error);
    }
  }
}

TEST_F(DataSummary, ConditionLevelsFromTheTermName) {
  field("A", 2, 5, 1.0, 3.0, 5.0, 1.0);
  const i8b ge = field("ge(A, 3)", -15, 1, 1.0, 3.0, 5.0, 1.0);
  const i8b le = field("le(A, 3)", -15, 1, 1.0, 3.0, 5.0, 1.0);
  const i8b at = field("at(A, 7)", -15, 1, 1.0, 3.0, 5.0, 1.0);
  for (const i8b k : {ge, le, at}) {
    mt.INTER(3, k) = 0; // the levels of A
    // A missing constant means that the value is still to be read from the term's name.
    mt.FACONST(k) = missing_value;
  }
  run();
  ASSERT_FALSE(eh.terminate);
  // The bound is moved by 1e-5 to the outer side, down for ge and up for le, so that a value of
  // exactly 3 meets both conditions. An at() value is kept exact and is also stored as a whole
  // number in INTER(4).
  EXPECT_DOUBLE_EQ(mt.FACONST(ge), 3.0 - 1e-5);
  EXPECT_DOUBLE_EQ(mt.FACONST(le), 3.0 + 1e-5);
  EXPECT_DOUBLE_EQ(mt.FACONST(at), 7.0);
  EXPECT_EQ(mt.INTER(4, at), 7);
  EXPECT_EQ(severity("at(A, 7) condition value 7 is outside range of data"), ehs_notice);
  EXPECT_EQ(severity("ge(A, 3) condition"), 0);
}

TEST_F(DataSummary, ConditionOnAFactorWithoutFieldCannotBeParsed) {
  const i8b ge = term("ge(A, 3)", -22, 1, 0, -1, 0);
  mt.FACONST(ge) = missing_value;
  // Called directly, without the rest of the pass. The offset of -1 refers to no data field, so
  // the argument 3 in the name cannot be resolved.
  l_atlev(eh, ct, ge, a);
  EXPECT_EQ(severity("Failed to parse Level Argument in ge(A, 3)"), ehs_error);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(DataSummary, MessagesOfSpecialKinds) {
  const i8b off = field("offset(x)", -30, 1, -1.0, 0.0, 1.0, 1.0);
  mt.INTER(4, off) = 1000;
  const i8b con = field("cont", -25, 1, 1.0, 2.0, 4.0, 1.0);
  // The contrast claims 3 levels, while its data, field 2, run up to 4; the notice quotes both
  // numbers.
  mt.INTER(4, con) = 3;
  term("snp(5)", -38, 1, 5, 0, 1);
  term("grp", -37, 3, 0, 0, 4);
  // The condition value 9 is compared with the number of traits, set to 2 below.
  term("trait==9", -15, 1, 0, 0, 9);
  a.traits = 2;
  run();
  EXPECT_EQ(severity("offset(x) will generate ZERO in design for negative or zero data values"), ehs_warning);
  EXPECT_EQ(severity("contrast cont defined with 3 levels is based on variable 2 with 4 levels"), ehs_notice);
  EXPECT_EQ(severity("no Marker data available for evaluating snp(5)"), ehs_error);
  EXPECT_EQ(severity("number of new codes (4) for grp does not match levels in base factor (1)"), ehs_notice);
  EXPECT_EQ(severity("trait==9 condition value 9 is outside range of data"), ehs_notice);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(DataSummary, FamilyTermNeedsItsFamilyMatrix) {
  // No family matrix has been put in the store, so the term cannot be sized and the run stops.
  field("fam", -33, 0, 1.0, 2.0, 3.0, 1.0);
  run();
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(
      severity("fam MUST be predefined using a FAMILY  <filename>  statement, or using DOM 2 on a pedigree"),
      ehs_error);
}

TEST_F(DataSummary, SpecialTermsWaitForTheirFormers) {
  capture_report();
  const i8b s1 = field("spl(x,3)", -3, 7, 1.0, 2.0, 3.0, 1.0);
  const i8b s2 = field("spl(x,4)", -3, 8, 1.0, 2.0, 3.0, 1.0);
  const i8b s3 = field("spl(x,5)", -3, -3, 1.0, 2.0, 3.0, 1.0);
  // All three terms now read the same field. The third still has its kind as level count, so it is
  // unsized and is compared with the two that have sizes.
  mt.INTER(3, s2) = mt.INTER(3, s3) = mt.INTER(3, s1);
  run();
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(severity("model term spl(x,3) is not the same term as spl(x,5) but appears to be similar"),
            ehs_notice);
  EXPECT_EQ(severity("model term spl(x,4) is not the same term as spl(x,5)"), ehs_notice);
  EXPECT_EQ(eh.terminate_code, ehc_not_implemented);
  EXPECT_TRUE(report_lines().empty()); // stopped before any report line
}

TEST_F(DataSummary, MbfTermWithoutItsRegisterEntryStops) {
  field("mbf(x)", -24, -24, 1.0, 2.0, 3.0, 1.0);
  run();
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(severity("mbf(x) must be predefined with MBF qualifier"), ehs_error);
}

TEST_F(DataSummary, XfaFactorGetsLabelsForItsFactors) {
  const i8b f = field("fa(site,2)", 2, 5, 1.0, 2.0, 3.0, 1.0);
  // The data reach 3 and the factor declares 5. Even with a level limit of 1 the count must not
  // drop to 3, because the two added levels are counted on top of the data.
  mt.INTER(4, f) = 2; // two fixed levels added to the three of the data
  trcode(1) = 1;
  fllkey.resize_columns(2);
  fllkey(1, 1) = 0;
  fllkey(2, 1) = 3;
  fllkey(5, 1) = 1;
  // The second label set starts after offset 10, which leaves room behind the three names of the
  // first set for the two new ones at positions 4 and 5.
  fllkey(1, 2) = 10;
  fllkey(5, 2) = 1;
  fctrll.allocate(1, 12, std::string(8, ' '));
  a.level_test_limit = 1;
  run();
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(mt.FLEVEL(f), 5);
  EXPECT_EQ(fllkey(2, 1), 5);
  EXPECT_EQ(fctrll(4), "Factor_1");
  EXPECT_EQ(fctrll(5), "Factor_2");
}

TEST_F(DataSummary, XfaFactorOfIntegerCodesGetsNegativeCodes) {
  const i8b f = field("fa(site,1)", 2, 4, 1.0, 2.0, 3.0, 1.0);
  mt.INTER(4, f) = 1;
  trcode(1) = 1;
  fllkey.resize_columns(1);
  fllkey(2, 1) = 3;
  // The entry is 2 here, against 1 in the test above, and the labels are integers held in
  // integer_labels instead of names in fctrll.
  fllkey(5, 1) = 2;
  integer_labels.allocate(1, 1);
  // There is room for three codes, so the pass has to extend the array before it can store -1 as
  // the fourth.
  integer_labels(1).values.allocate(1, 3);
  a.level_test_limit = 1;
  run();
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(fllkey(2, 1), 4);
  EXPECT_EQ(integer_labels(1).values(4), -1);
}

} // namespace
} // namespace aidsum_test
} // namespace ondrel
