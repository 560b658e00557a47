// The prediction report file as the report driver writes it: the explanation, then per statement the
// header line (with and without a heading), title, notes, averaging sets, the margin and main tables,
// the Var(PV), SED and t-difference tables and the " Heron:" lines.
#include "../foundation/captured_unit.hpp"
#include "prediction_report_fixture.hpp"

#include "prediction/prediction_report_file.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace prediction_report_block_test {
namespace {

using namespace prediction_testing;

// This is the four-line form that write_pvs_explanation gives when its second argument is false.
// The driver leaves one blank line between it and the first header, which is why the expected
// texts add a newline after it.
const std::string explanation = " The predictions are obtained by averaging across the hypertable\n"
                                "        calculated from model terms constructed solely from factors\n"
                                "        in the averaging and classify sets.\n"
                                " Use !AVERAGE to move ignored factors into the averaging set.\n";

// Runs the driver with file output switched on and returns what reached the report unit. The
// capture must exist before new_k7vprr runs and be read before it goes out of scope. A terminated
// run is recorded with EXPECT_FALSE because gtest's fatal assertions cannot be used in a function
// that returns a value.
std::string report_text(report_fixture &f) {
  f.comm.output_to_file = true;
  f.build();
  // build() assigns fresh inputs to f.in, so a unit set before it would be lost.
  f.in.unit = prediction_file_unit;
  test_support::captured_unit u(prediction_file_unit);
  new_k7vprr(f.eh, f.in, f.store);
  EXPECT_FALSE(f.eh.terminate);
  return u.text();
}

// The skipped statement leaves no header or table, yet the next one keeps its own number: the
// header reads 2, not 1.
TEST(PredictionReportBlock, StatementTwoWithComparisonTablesAndSecondStageWeights) {
  report_fixture f;
  f.factors = {Variety};
  f.PVALS = {1, 2, 3};
  // Statement 1 skipped; statement 2 asks for Var(PV), SEDs, second-stage weights and t-differences.
  f.statements = {{.words = {}, .skipped = true},
                  {.words = {{1, 1, 3, 0, 0}}, .print = 1 + 2 + 4 + 8, .last_cell = 3}};
  // The variances give every figure expected below. Standard errors are sqrt(4) = 2 and sqrt(1) =
  // 1; the SED of cells 1 and 3 is sqrt(4 + 1) = 2.23607; t is (12.5 - 10) / 2.23607 = 1.11803;
  // the weights are 1/4 = 0.25 and 1/1 = 1. Cell 2 has status -2, so it is left out and counted in
  // the aliased warning.
  f.independent({{1, 10.0}, {-2, 11.0}, {3, 12.5}}, {4.0, 9.0, 1.0});
  // Without a heading the number sits between six dash groups on either side. The length check
  // guards the hand-typed literal: 30 characters of dashes, 5 for the number, 2 blanks and 29 more
  // of dashes make 66.
  const std::string header = " ---- ---- ---- ---- ---- ----    2  ---- ---- ---- ---- ---- ----";
  EXPECT_EQ(header.size(), 66u);
  // The comparison tables are lower triangles over the cells that are kept. In the Var(PV) table
  // the row for 12.5 holds its covariance with the first cell, 0, and then its own variance, 1.
  // The " Heron:" lines count kept cells, so cell 3 appears there as 2.
  EXPECT_EQ(report_text(f),
            explanation + "\n" + header + "\n" +
                "Predicted values of yield\n"
                "The Overall SED statistic includes non-estimable predictions\n"
                "\n"
                "Variety  Predicted_Value  Standard_Error   Ecode\n"
                "Low              10.0000           2.0000    E  \n"
                "High             12.5000           1.0000    E  \n"
                "Warning: 1 non-estimable [aliased] cell(s) may be omitted from the table\n"
                "SED    : standard error of difference: min 2.2361  mean 2.2361  max 2.2361\n"
                "\n"
                "Predicted values with Var(PV)\n"
                "    10.0000        4.00000    \n"
                "    12.5000        0.00000        1.00000    \n"
                "Warning: 1 nonestimable predictions omitted\n"
                "\n"
                "Predicted values with SED(PV)\n"
                "    10.0000    \n"
                "    12.5000         2.23607    \n"
                "\n"
                "Predicted values with t statistics\n"
                "    10.0000    \n"
                "    12.5000         1.11803    \n"
                "critical values for testing these values are not available because\n"
                "       : degrees of freedom are not available and/or the table is too complex\n"
                "\n"
                "Predicted values with Second Stage Weights\n"
                " Heron:     1    10.0000       0.250000    \n"
                " Heron:     2    12.5000        1.00000    \n");
}

TEST(PredictionReportBlock, HeadingMarginTablesAndTheMainTable) {
  report_fixture f;
  f.factors = {Variety, Block};
  // Both factors share this list: Variety takes positions 1 to 2 and Block positions 3 to 5,
  // matching the first-value and count words (1, 2) and (3, 3) in the statement.
  f.PVALS = {1, 2, 1, 2, 3};
  f.statements = {{.words = {{1, 1, 2, 0, 0}, {1, 3, 3, 0, 0}}, .fit_margin = 1, .last_cell = 6}};
  // Cells run with Block fastest, so the fifth is Mid with Block 2. Its status 0 gives Ecode N and
  // its variance 2 gives the standard error 1.4142. The SED lines leave it out: pairs of the other
  // cells give sqrt(1 + 1) = 1.4142, while a pair with it would give sqrt(3) = 1.7321 as a
  // maximum.
  f.independent({{1, 1.0}, {1, 2.0}, {1, 3.0}, {1, 4.0}, {0, 5.0}, {1, 6.0}}, {1, 1, 1, 1, 2, 1});
  f.comm.output_to_file = true;
  f.build();
  f.in.unit = prediction_file_unit;
  // The heading and the margin function are fields of f.in, so they too have to be set after
  // build(), which is why this test does not go through report_text.
  f.in.heading_count = 1;
  // The heading takes the place of two dash groups on either side, leaving four. Its three
  // trailing blanks are not carried over as they stand: two blanks precede the next dashes.
  f.in.heading = "Field trial   ";
  // Stands in for the margin fit and hands its results back through L and W, which it allocates
  // itself with lower bound 1.
  f.in.fit_margins = [](error_handler &, fspan1<wp>, fspan1<wp>, i8b, i8b, i8b, fspan2<const i8b>,
                        farray1<i8b> &L, farray1<wp> &W, i8b &status) {
    W.allocate(1, 10);
    // Five predictions come first, Block 1 to 3 and then Low and Mid, followed by their five
    // variances in the same order. Block 1 therefore prints 1.5 with sqrt(0.25) = 0.5. Block 2 has
    // variance 0 and gets no row in the expected margin table.
    const wp w[10] = {1.5, 2.5, 3.5, 10.0, 20.0, 0.25, 0.0, 0.36, 0.49, 0.64};
    for (int i = 0; i < 10; ++i)
      W(i + 1) = w[i];
    L.allocate(1, 5);
    // One status per margin prediction, in the order of W: 1 prints as E, while both 0 (Block 3)
    // and -1 (Mid) print as N.
    const i8b l[5] = {1, 1, 0, 1, -1};
    for (int i = 0; i < 5; ++i)
      L(i + 1) = l[i];
    status = 0;
  };
  test_support::captured_unit u(prediction_file_unit);
  new_k7vprr(f.eh, f.in, f.store);
  ASSERT_FALSE(f.eh.terminate);
  // Margin tables come before the main table, and the line explaining Ecode N appears once, at the
  // very end, although the margin tables show N as well.
  EXPECT_EQ(u.text(), explanation + "\n" +
                          " ---- ---- ---- ----    1 Field trial  ---- ---- ---- ----\n"
                          "Predicted values of yield\n"
                          "\n"
                          "Block  Predicted_Value  Standard_Error   Ecode\n"
                          "1               1.5000           0.5000    E  \n"
                          "3               3.5000           0.6000    N  \n"
                          "SED    : overall standard error of difference not available\n"
                          "\n"
                          "Variety  Predicted_Value  Standard_Error   Ecode\n"
                          "Low              10.0000           0.7000    E  \n"
                          "Mid              20.0000           0.8000    N  \n"
                          "SED    : overall standard error of difference not available\n"
                          "\n"
                          "Variety  Block  Predicted_Value  Standard_Error   Ecode\n"
                          "Low      1               1.0000           1.0000    E  \n"
                          "Low      2               2.0000           1.0000    E  \n"
                          "Low      3               3.0000           1.0000    E  \n"
                          "Mid      1               4.0000           1.0000    E  \n"
                          "Mid      2               5.0000           1.4142    N  \n"
                          "Mid      3               6.0000           1.0000    E  \n"
                          "Warning: 1 non-estimable [empty] cell(s) may be omitted from the table\n"
                          "SED    : for same level of Variety       : min 1.4142  mean 1.4142  max 1.4142\n"
                          "SED    : for same level of Block         : min 1.4142  mean 1.4142  max 1.4142\n"
                          "SED    : for different levels of factors : min 1.4142  mean 1.4142  max 1.4142\n"
                          "an Ecode value of N means that the prediction is obtained by assuming missing "
                          "interaction effects are zero\n");
}

TEST(PredictionReportBlock, BlankTitleEmptyListsAndAveragingSets) {
  // Two traits: no title. Block averaged by its statement record, Rep by its base record: both in the
  // SIMPLE set.
  report_fixture f;
  f.factors = {Variety, Trait, Block, Rep};
  f.traits = {5, 6};
  f.PVALS = {1, 2, 1, 2};
  f.statements = {{.words = {{1, 1, 2, 0, 0}, {1, 3, 2, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 0}},
                   .print = 2,
                   .last_cell = 4}};
  f.independent({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}}, {1, 1, 1, 1});
  f.comm.output_to_file = true;
  f.build();
  // build() clears FREC and refills it, so this word must be set afterwards. Columns 1 to 4 are
  // the base records and the statement's records start at column 5, so column 4 is Rep's base
  // record.
  f.FREC(4, 4) = 1; // Rep's base record word 4
  f.in.unit = prediction_file_unit;
  // The text outlives the inner scope, which ends this capture before report_text captures the
  // same unit again below.
  std::string text;
  {
    test_support::captured_unit u(prediction_file_unit);
    new_k7vprr(f.eh, f.in, f.store);
    text = u.text();
  }
  ASSERT_FALSE(f.eh.terminate) << f.eh.msg(1).message;
  const std::string header = " ---- ---- ---- ---- ---- ----    1  ---- ---- ---- ---- ---- ----\n";
  const std::size_t at = text.find(header);
  // Stopping here matters: npos plus the 67 characters of the header would wrap round to 66, and
  // the comparison would run on an unrelated piece of the text.
  ASSERT_NE(at, std::string::npos) << text;
  const std::string block = text.substr(at + header.size());
  // No title line: the block goes on with the averaging sets, then the table.
  EXPECT_EQ(block.substr(0, block.find("\n\n") + 2), "The SIMPLE averaging set: Block Rep\n\n") << block;

  // With nothing averaged, no list is printed at all.
  report_fixture plain;
  plain.factors = {Variety};
  plain.PVALS = {1, 2, 3};
  plain.statements = {{.words = {{1, 1, 3, 0, 0}}, .print = 2, .last_cell = 3}};
  plain.independent({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  const std::string t = report_text(plain);
  // The pattern starts with the end of the header line and runs into the column titles, so an
  // averaging list printed anywhere between them would break the match.
  EXPECT_NE(t.find("----\nPredicted values of yield\n\nVariety  Predicted_Value"), std::string::npos) << t;
}

TEST(PredictionReportBlock, NoFileWhenTheJobWritesNone) {
  report_fixture f;
  f.factors = {Variety};
  f.PVALS = {1, 2, 3};
  f.statements = {{.words = {{1, 1, 3, 0, 0}}, .print = 2, .last_cell = 3}};
  f.independent({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  f.build();
  // The unit is set even here, so the empty text comes from the output flag being left alone and
  // not from a lacking unit. The table must still reach the store.
  f.in.unit = prediction_file_unit;
  test_support::captured_unit u(prediction_file_unit);
  new_k7vprr(f.eh, f.in, f.store);
  EXPECT_EQ(u.text(), "");
  EXPECT_NE(f.table("TABLE_PREDICT_1"), nullptr);
  EXPECT_EQ(f.eh.message_count, 0);
}

} // namespace
} // namespace prediction_report_block_test
} // namespace ondrel
