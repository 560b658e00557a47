// TABLE_WALD: which terms are tested, the four layouts, denominator DF shown capped while the p-value
// uses the uncapped value, the p-values against closed forms of the F upper tail, flags and footnotes.
#include "fit/reports/wald_table.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"
#include "output/title_footnote_type.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace wald_table_test {
namespace {

// P(F > f) for F(2, d): (1 + 2f/d)^(-d/2), exact for any real d > 0.
wp upper_tail_df1_2(wp f, wp d) {
  // For f = 0.8 and d = 12.5 this is 1.128^(-6.25), about 0.471. At f = 0 the base is 1 and so is
  // the result, which is the p-value expected for term B.
  return std::pow(1.0 + 2.0 * f / d, -d / 2.0);
}

// Eight terms in equation order (response row 1, then the terms' equations):
//   k  name neq df struct flag  equations
//   1  X     1   2    0     0   2         tested
//   2  A     3   2    0     0   3-5       tested
//   3  C     2   2    0     2   6-7       report flag other than the reference
//   4  B     3   2    0     1   8-10      tested (flag equals the reference)
//   5  D     1   1    7     0   11        a term with its own variance parameter
//   6  E     1   0    0     0   12        no effects fitted
//   7  Z     0   1    0     0   -         no equations: does not move the position
//   8  R     4   3    0     0   13-16     outside the dense block (12 rows)
// Term numbers differ from positions, so that a mix-up shows.
struct wald_fixture {
  // Gives the term number at each position; names are looked up by that number. Position 1 holds
  // term 3, whose name is X, and position 4 holds term 2, whose name is B.
  std::vector<i8b> id{3, 1, 5, 2, 6, 7, 8, 4};
  // The sizes add up to 15; with the response row that makes the 16 equations given as neq in
  // terms(). Changing one size shifts the equations of the terms after it.
  std::vector<i8b> neq{1, 3, 2, 3, 1, 1, 0, 4};
  std::vector<i8b> df{2, 2, 2, 2, 1, 0, 1, 3};
  std::vector<i8b> strc{0, 0, 0, 0, 7, 0, 0, 0};
  std::vector<i8b> flag{0, 0, 2, 1, 0, 0, 0, 0};
  std::vector<std::string> names{"A   ", "B", "X", "R", "C", "D", "E", "Z"}; // by term number
  farray2<i8b> inter;
  farray2<wp> stats; // (k, 1) F-con, (k, 2) F-inc
  farray2<wp> ddf;   // (1, k) lambda, (2, k) DenDF
  // Indexed by position. Code 2 at position 2 shows as B for term A; code 3 at position 4 is not
  // shown, because INTER holds -8 for that term number.
  std::vector<i8b> marg{1, 2, 1, 3, 1, 1, 1, 1};
  // Starts at -1, a value no F statistic can take, so entries the call leaves alone can be told
  // from those it writes.
  std::vector<wp> finc = std::vector<wp>(8, -1.0);

  wald_fixture() {
    inter.allocate(1, 1, 1, 8);
    inter.fill(0);
    inter(1, 2) = -8; // term number 2 (B) takes no marginality letter
    stats.allocate(1, 8, 1, 2);
    // Terms that should not be tested still get plausible statistics, so one let in by mistake
    // would appear as an extra row and overwrite its -1 in finc.
    stats.fill(7.0);
    ddf.allocate(1, 2, 1, 8);
    ddf.fill(5.0);
    set(1, 0.0, 250.0, 1.0, 30.0); // X: no conditional statistic; DenDF above resid_df
    set(2, 3.5, 4.2, 0.9, 0.3);    // A: DenDF between 0 and 0.5
    set(4, 2.0, 0.0, 0.8, 12.5);   // B: F-inc 0
  }
  // Takes the position k, not the term number. The two arrays are laid out differently: k is the
  // row of stats but the column of ddf.
  void set(i8b k, wp fcon, wp finc_value, wp lambda, wp dendf) {
    stats(k, 1) = fcon;
    stats(k, 2) = finc_value;
    ddf(1, k) = lambda;
    ddf(2, k) = dendf;
  }
  report_terms terms() const {
    return {.nterms = 8,
            .term_id = id,
            .term_sizes = neq,
            .term_df = df,
            .term_struct = strc,
            .report_flag = flag,
            .report_reference = 1,
            .names = names,
            .INTER = inter,
            .neq = 16,
            .ndense = 12};
  }
  // sigma2 / scale = 0.5 multiplies the conditional statistic: A's 3.5 is reported as 1.75 before
  // any lambda. resid_df is the cap on the displayed denominator DF, so X shows 20 in place of 30.
  wald_table_inputs inputs(i8b cond, i8b dendf) const {
    return {.wald_stats = stats,
            .wald_ddf = ddf,
            .marg_code = marg,
            .cond_tests = cond,
            .dendf_method = dendf,
            .resid_df = 20,
            .sigma2 = 2.0,
            .scale = 4.0};
  }
};

// Joins tag and heading so one comparison covers both. A heading that is set but empty gives
// "ID=", while an unset one gives "ID=?".
std::vector<std::string> tags(const output_table &t) {
  std::vector<std::string> v;
  for (i8b c = 1; c <= t.cinfo.ncol; ++c)
    v.push_back(*t.cinfo.column(c).tag + "=" + t.cinfo.column(c).name.value_or("?"));
  return v;
}

// If the column is missing the failure is recorded and -1 returned, so the test goes on without
// indexing column 0.
wp real(const output_table &t, const char *tag, i8b row) {
  const i8b c = t.cinfo.cit_find_column(tag);
  EXPECT_GT(c, 0) << tag;
  return c > 0 ? t.real_col(t.cinfo.column(c).pos, row) : -1.0;
}
i8b integer(const output_table &t, const char *tag, i8b row) {
  return t.integer_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}
// An unset text becomes "<unset>", which keeps it apart from one that is set but empty.
std::string text(const output_table &t, const char *tag, i8b row) {
  return t.string_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos)
      .elements(row)
      .text.value_or("<unset>");
}

// Equal as numbers, or both missing.
void expect_cell(wp got, wp want, const char *what) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
  else
    EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::abs(want))) << what;
}

// The footnote type goes in front of the text, as in "2:...", so a note with the right words but
// the wrong type fails too.
std::vector<std::string> footnotes(const output_table &t) {
  std::vector<std::string> v;
  for (i8b i = 1; i <= t.nfootnotes; ++i)
    v.push_back(std::to_string(t.footnotes(i).type) + ":" + t.footnotes(i).txt.value_or(""));
  return v;
}

// Runs the same eight terms through each combination of conditional tests and denominator DF. The
// three terms that qualify come out from the last position to the first: B, A, X.
TEST(WaldTable, FourLayoutsOfTestedTermsFromLastToFirst) {
  const wp nan = std::nan("");
  const wp p_x = upper_tail_df1_2(250.0, 30.0);   // uncapped DenDF 30, shown as 20
  const wp p_b_con = upper_tail_df1_2(0.8, 12.5); // F-con 2 * 0.8 * 2 / 4
  // In the reals, NaN stands either for a cell expected to be missing or for a column the layout
  // lacks; the guards in the loop skip the second kind.
  struct layout {
    i8b cond, dendf;
    std::vector<std::string> columns;
    // Rows B, A, X: DENDF, FINC, FCON, p-value; FLG.
    std::vector<std::vector<wp>> reals;
    std::vector<std::string> flg;
  };
  // A's F-con is 3.5 * 0.9 * 0.5 = 1.575 with denominator DF and 1.75 without. Its DF of 0.3 gives
  // no p-value, and X has no P-con because it has no conditional statistic.
  const layout layouts[] = {
      {1,
       1,
       {"ID=", "LABEL=Source of Variation", "DF=NumDF", "DENDF=DenDF_con", "FINC=F-inc", "FCON=F-con",
        "FLG=M", "PCON=P-con"},
       {{12.5, 0.0, 0.8, p_b_con}, {0.3, 4.2 * 0.9, 3.5 * 0.9 * 0.5, nan}, {20.0, 250.0, nan, nan}},
       {".", "B", "."}},
      {1,
       0,
       {"ID=", "LABEL=Source of Variation", "DF=NumDF", "FINC=F-inc", "FCON=F-con", "FLG="},
       {{nan, 0.0, 1.0, nan}, {nan, 4.2, 1.75, nan}, {nan, 250.0, nan, nan}},
       {".", "B", "."}},
      {0,
       6,
       {"ID=", "LABEL=Source of Variation", "DF=NumDF", "DENDF=DenDF", "FINC=F-inc", "PINC=P-inc"},
       {{12.5, 0.0, nan, 1.0}, {0.3, 4.2 * 0.9, nan, nan}, {20.0, 250.0, nan, p_x}},
       {}},
      {0,
       0,
       {"ID=", "LABEL=Source of Variation", "DF=NumDF", "FINC=F-inc"},
       {{nan, 0.0}, {nan, 4.2}, {nan, 250.0}},
       {}},
  };
  for (const layout &l : layouts) {
    SCOPED_TRACE("C " + std::to_string(l.cond) + ", D " + std::to_string(l.dendf));
    // A fresh fixture for each layout, since the call writes into finc and values left from the
    // previous layout would hide an entry that was not written.
    wald_fixture f;
    error_handler eh;
    output_table t;
    l_dump_wald(eh, f.terms(), f.inputs(l.cond, l.dendf), f.finc, t);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(*t.name, "TABLE_WALD");
    EXPECT_EQ(tags(t), l.columns);
    ASSERT_EQ(t.nrows, 3);
    EXPECT_EQ(*t.span_labels(1).label, "Wald F statistics");
    // The spanning heading starts at column 3, over the figures and not over ID and LABEL.
    EXPECT_EQ(t.span_labels(1).from_col, 3);
    // Term numbers of positions 4, 2 and 1. Position numbers in the ID column would read 4, 2, 1
    // and fail here.
    const i8b ids[] = {2, 1, 3};
    const char *labels[] = {"B", "A", "X"};
    for (i8b r = 1; r <= 3; ++r) {
      EXPECT_EQ(integer(t, "ID", r), ids[r - 1]);
      EXPECT_EQ(text(t, "LABEL", r), labels[r - 1]); // trailing blanks removed
      EXPECT_EQ(integer(t, "DF", r), 2);
      const std::vector<wp> &want = l.reals[static_cast<std::size_t>(r - 1)];
      if (l.dendf > 0)
        expect_cell(real(t, "DENDF", r), want[0], "DENDF");
      expect_cell(real(t, "FINC", r), want[1], "FINC");
      if (l.cond > 0) {
        expect_cell(real(t, "FCON", r), want[2], "FCON");
        EXPECT_EQ(text(t, "FLG", r), l.flg[static_cast<std::size_t>(r - 1)]);
      }
      if (l.dendf > 0)
        expect_cell(real(t, l.cond > 0 ? "PCON" : "PINC", r), want[3], "p");
    }
    // F-inc handed back for the tested terms only.
    const wp lambda_a = l.dendf > 0 ? 0.9 : 1.0;
    EXPECT_EQ(f.finc, (std::vector<wp>{250.0, 4.2 * lambda_a, -1.0, 0.0, -1.0, -1.0, -1.0, -1.0}));
  }
}

// A has lambda 0.9 and a DF of -1: its F-inc must stay 4.2 and not become 3.78, and with no usable
// DF both the DF cell and the p-value are missing.
TEST(WaldTable, DenominatorDfOfZeroOrBelowLeavesStatisticsUnadjusted) {
  wald_fixture f;
  f.set(2, 3.5, 4.2, 0.9, -1.0);
  error_handler eh;
  output_table t;
  l_dump_wald(eh, f.terms(), f.inputs(0, 1), f.finc, t);
  expect_cell(real(t, "DENDF", 2), std::nan(""), "DENDF");
  expect_cell(real(t, "FINC", 2), 4.2, "FINC");
  expect_cell(real(t, "PINC", 2), std::nan(""), "PINC");
}

TEST(WaldTable, IterativeSolutionLeavesFincCellsMissingButComputesP) {
  wald_fixture f;
  error_handler eh;
  output_table t;
  wald_table_inputs w = f.inputs(0, 1);
  // This value stands for the iterative solution: the F-inc cells are blanked, but the statistic
  // is still computed, since the p-value and the returned finc depend on it.
  w.aiopt5 = 4;
  l_dump_wald(eh, f.terms(), w, f.finc, t);
  for (i8b r = 1; r <= 3; ++r)
    expect_cell(real(t, "FINC", r), std::nan(""), "FINC");
  expect_cell(real(t, "PINC", 3), upper_tail_df1_2(250.0, 30.0), "PINC");
  EXPECT_EQ(f.finc[0], 250.0);
}

// Giving each term a variance parameter of its own disqualifies them all. The table must still
// have the eight columns of the full layout and the DF footnote.
TEST(WaldTable, NoTestedTermGivesColumnsAndFootnotesWithoutRows) {
  wald_fixture f;
  f.strc.assign(8, 3);
  error_handler eh;
  output_table t;
  l_dump_wald(eh, f.terms(), f.inputs(1, 1), f.finc, t);
  EXPECT_EQ(t.nrows, 0);
  EXPECT_EQ(t.cinfo.ncol, 8);
  EXPECT_EQ(t.nfootnotes, 1);
}

// Two inconsistent inputs: a term number beyond the eight names, and statistics for seven
// positions where there are eight terms. Both must end in an internal error before anything is
// indexed with them.
TEST(WaldTable, InputsShorterThanTheTermsAreRefused) {
  for (int which = 0; which < 2; ++which) {
    wald_fixture f;
    if (which == 0)
      f.id[3] = 9; // no term number 9
    else
      f.stats.allocate(1, 7, 1, 2);
    error_handler eh;
    output_table t;
    l_dump_wald(eh, f.terms(), f.inputs(1, 1), f.finc, t);
    ASSERT_TRUE(eh.terminate) << which;
    EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  }
}

TEST(WaldTable, Footnotes) {
  struct case_t {
    i8b dendf, kr, family, link, reduced;
    std::vector<std::string> notes;
  };
  const std::string dendf_note =
      "2:the DenDF values are calculated ignoring fixed/boundary/singular variance parameters using ";
  const std::string kr_note = "1:F-values are adjusted to account for uncertainty in variance parameters";
  const std::string glm_notes[] = {
      "5:these Wald F statistics are based on the working variable and are not equivalent to an Analysis of "
      "Deviance",
      "4:standard errors are scaled by the residual variance of the working variable, not the residual "
      "deviance"};
  // Method 1 is described as numerical derivatives and 6 as algebraic. Either family or link
  // differing from 1 brings the two notes on the working variable, and reduced output suppresses
  // every note, even where all the others would apply.
  const case_t cases[] = {
      {0, 0, 1, 1, 0, {}},
      {1, 0, 1, 1, 0, {dendf_note + "numerical derivatives"}},
      {6, 1, 1, 1, 0, {dendf_note + "algebraic derivatives", kr_note}},
      {0, 0, 2, 2, 0, {glm_notes[0], glm_notes[1]}},
      {0, 0, 1, 2, 0, {glm_notes[0], glm_notes[1]}},
      {6, 1, 3, 5, 1, {}},
  };
  for (const case_t &c : cases) {
    wald_fixture f;
    error_handler eh;
    output_table t;
    wald_table_inputs w = f.inputs(0, c.dendf);
    w.kr_adjust = c.kr;
    w.family = c.family;
    w.link = c.link;
    w.reduced_output = c.reduced;
    l_dump_wald(eh, f.terms(), w, f.finc, t);
    EXPECT_EQ(footnotes(t), c.notes) << c.dendf << c.kr << c.family << c.link << c.reduced;
  }
}

// X's p-value is (1 + 500 / 30)^(-15), about 2e-19, which must print as a bound and not as 0.000.
// B, with an F-inc of 0, supplies the other end, 1.000.
TEST(WaldTable, PrintedTableShowsSmallPValuesByTheirCutOff) {
  wald_fixture f;
  error_handler eh;
  output_table t;
  l_dump_wald(eh, f.terms(), f.inputs(0, 1), f.finc, t);
  test_support::captured_unit out(62);
  t.ott_pretty_print(eh, out.unit());
  const std::string printed = out.text();
  EXPECT_NE(printed.find("<0.001"), std::string::npos) << printed;
  EXPECT_NE(printed.find("1.000"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Wald F statistics"), std::string::npos) << printed;
}

} // namespace
} // namespace wald_table_test
} // namespace ondrel
