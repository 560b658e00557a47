// The prediction report driver over hand-built cells, variance matrices and design records: rows,
// Ecodes and standard errors, the cell and term footnotes, the overall SED against the mean pairwise
// SED computed here from the full variance matrix, skipped statements, the count check, loop factors,
// retransformation, fitted margins and turning points.
#include "prediction_report_fixture.hpp"

#include "foundation/blas_lapack.hpp"
#include "output/output_scalar_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace ondrel {
namespace prediction_report_test {
namespace {

using namespace prediction_testing;

const std::array<i8b, 5> classify3 = {1, 1, 3, 0, 0}; // Variety: values 1..3 at PVALS 1..3

std::optional<wp> scalar_osed(const output_table_store &store) {
  for (i8b k = 1; k <= store.nscalars; ++k)
    if (store.scalar(k).name == "SCALAR_PREDICT_OSED")
      return store.scalar(k).rval;
  return std::nullopt;
}

// A one-way statement on Variety over cells 1..3, followed by its summary cell 4.
report_fixture one_way(const std::vector<report_cell> &cs, const std::vector<wp> &var, i8b estimability = 0) {
  report_fixture f;
  f.factors = {Variety};
  f.PVALS = {1, 2, 3};
  f.statements = {{.words = {classify3}, .estimability = estimability, .last_cell = 3}};
  f.independent(cs, var);
  f.add_summary(1, 3);
  return f;
}

TEST(PredictionReport, RowsLabelsAndEcodesOfNonEstimableCells) {
  // Cells: Low estimable, Mid aliased, High empty; by default only Low is written.
  const std::vector<report_cell> cs = {{1, 10.0}, {-2, 11.0}, {0, 12.0}};
  report_fixture def = one_way(cs, {4.0, 9.0, 16.0});
  def.run();
  ASSERT_FALSE(def.eh.terminate) << def.eh.msg(1).message;
  const output_table *t = def.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cinfo.column(1).tag.value_or(""), "LABEL_1");
  EXPECT_EQ(t->cinfo.column(1).name.value_or(""), "Variety");
  EXPECT_EQ(t->cinfo.column(1).justify, 1);
  EXPECT_EQ(strings(*t, 1), (std::vector<std::string>{"Low"}));
  EXPECT_EQ(strings(*t, 2), (std::vector<std::string>{" E  "}));
  EXPECT_EQ(reals(*t, 1), (std::vector<wp>{10.0}));
  EXPECT_EQ(reals(*t, 2), (std::vector<wp>{2.0}));
  EXPECT_EQ(footnotes(*t),
            (std::vector<std::string>{"1 non-estimable [empty] cell(s) may be omitted from the table",
                                      "1 non-estimable [aliased] cell(s) may be omitted from the table",
                                      "overall standard error of difference not available"}));
  EXPECT_EQ(def.eh.message_count, 0);

  // "aliased": every cell written, the non-estimable ones with "*"; the empty cell's variance is the
  // single word at its start.
  report_fixture all = one_way(cs, {4.0, 9.0, 16.0}, -2);
  all.run();
  ASSERT_FALSE(all.eh.terminate);
  t = all.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(strings(*t, 1), (std::vector<std::string>{"Low", "Mid", "High"}));
  EXPECT_EQ(strings(*t, 2), (std::vector<std::string>{" E  ", " *  ", " *  "}));
  EXPECT_EQ(reals(*t, 1), (std::vector<wp>{10.0, 11.0, 12.0}));
  EXPECT_EQ(reals(*t, 2), (std::vector<wp>{2.0, 3.0, 4.0}));
}

TEST(PredictionReport, TwoAliasedAndOneEmptyCellGiveTwoFootnotesAndTheNote) {
  report_fixture f;
  f.factors = {Block};
  f.PVALS = {1, 2, 3, 4};
  f.statements = {{.words = {{1, 1, 4, 0, 0}}, .last_cell = 4}};
  f.independent({{1, 1.0}, {-2, 2.0}, {-3, 3.0}, {0, 4.0}}, {1.0, 1.0, 1.0, 1.0});
  f.add_summary(1, 4);
  f.comm.output_to_file = false;
  f.run();
  const output_table *t = f.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nrows, 1);
  EXPECT_EQ(footnotes(*t)[0], "1 non-estimable [empty] cell(s) may be omitted from the table");
  EXPECT_EQ(footnotes(*t)[1], "2 non-estimable [aliased] cell(s) may be omitted from the table");
}

TEST(PredictionReport, NegativeVarianceKeepsItsSignInTheStandardError) {
  report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1.0, -4.0, 1.0});
  f.run();
  const output_table *t = f.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(reals(*t, 2), (std::vector<wp>{1.0, -2.0, 1.0}));
  const std::vector<std::string> notes = footnotes(*t);
  EXPECT_EQ(notes.back(),
            "1 of the predicted variances were negative, the sign has been preserved in the standard error");
}

TEST(PredictionReport, OverallSedFromTheSummaryCell) {
  // Three independent rows of variance 1: q = (3 x 3 - 3) / 3 = 2.
  report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1.0, 1.0, 1.0});
  f.run();
  const output_table *t = f.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(footnotes(*t), (std::vector<std::string>{"overall standard error of difference 1.414"}));
  ASSERT_TRUE(scalar_osed(f.store));
  EXPECT_DOUBLE_EQ(*scalar_osed(f.store), std::sqrt(2.0));
  // The summary cell is consumed: the count matches.
  EXPECT_EQ(f.eh.message_count, 0);

  // One row only: no OSED, no scalar, and the summary cell still consumed.
  report_fixture one = one_way({{1, 1.0}, {-2, 2.0}, {-3, 3.0}}, {1.0, 1.0, 1.0});
  one.run();
  EXPECT_EQ(footnotes(*one.table("TABLE_PREDICT_1")).back(),
            "overall standard error of difference not available");
  EXPECT_FALSE(scalar_osed(one.store));
  EXPECT_EQ(one.eh.message_count, 0);
}

// The Overall SED covers every cell with coefficients, written or not: with an aliased cell left out
// of the table it is the root mean squared SED over all pairs of those cells.
TEST(PredictionReport, OverallSedIncludesNonEstimableCellsLeftOut) {
  report_fixture f;
  f.factors = {Block};
  f.PVALS = {1, 2, 3, 4};
  f.statements = {{.words = {{1, 1, 4, 0, 0}}, .last_cell = 4}};
  f.cells = {{1, 5.0}, {-2, 6.0}, {3, 7.0}, {4, 8.0}};
  // A dense positive definite matrix, Cholesky-checked by LAPACK.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> B(16);
  for (double &b : B)
    b = u(gen);
  f.V.assign(16, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (int k = 0; k < 4; ++k)
        s += B[i + 4 * k] * B[j + 4 * k];
      f.V[i + 4 * j] = s;
    }
  std::vector<double> chol = f.V;
  blas_int n = 4, info = 0;
  dpotrf_("L", &n, chol.data(), &n, &info, blas_char_len);
  ASSERT_EQ(info, 0);
  f.add_summary(1, 4);
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.table("TABLE_PREDICT_1")->nrows, 3);
  double sum = 0.0;
  int pairs = 0;
  for (i8b i = 1; i <= 4; ++i)
    for (i8b j = 1; j < i; ++j, ++pairs)
      sum += f.v(i, i) + f.v(j, j) - 2.0 * f.v(i, j);
  ASSERT_TRUE(scalar_osed(f.store));
  EXPECT_NEAR(*scalar_osed(f.store), std::sqrt(sum / pairs), 1e-12);
}

TEST(PredictionReport, SummaryCellOutOfKilterIsAnInternalError) {
  report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1.0, 1.0, 1.0});
  f.cells[3].status = 5;
  f.run();
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.eh.msg(f.eh.message_count).message, "predict is out of kilter - aborting (5, 4)");
  EXPECT_EQ(f.eh.msg(f.eh.message_count).etype, ehs_internal);
  EXPECT_NE(f.table("TABLE_PREDICT_1"), nullptr);
}

TEST(PredictionReport, UnexpectedCellCountIsReportedAtLocationOne) {
  report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1.0, 1.0, 1.0});
  f.cells.push_back({1, 0.0}); // one cell more than the statements consume
  f.V.resize(25, 0.0);
  std::vector<double> V(25, 0.0);
  for (i8b i = 1; i <= 4; ++i)
    for (i8b j = 1; j <= 4; ++j)
      V[(i - 1) + 5 * (j - 1)] = f.V[(i - 1) + 4 * (j - 1)];
  V[24] = 1.0;
  f.V = V;
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(messages(f.eh),
            (std::vector<std::string>{
                "the labels for predictions are erroneous because there were an unexpected number",
                "expected number = 5, observed number = 4"}));
  EXPECT_EQ(f.eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(f.eh.msg(1).location, 1);
  EXPECT_EQ(f.eh.msg(2).location, 1);
}

TEST(PredictionReport, SkippedStatementConsumesNoCell) {
  report_fixture f;
  f.factors = {Variety};
  f.PVALS = {1, 2, 3};
  // Statements 1 and 3 print SEDs (no summary cell); statement 2 is skipped.
  f.statements = {{.words = {classify3}, .print = 2, .last_cell = 3},
                  {.words = {classify3}, .skipped = true},
                  {.words = {classify3}, .print = 2, .last_cell = 6}};
  f.independent({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}, {5, 5.0}, {6, 6.0}}, {1, 1, 1, 4, 4, 4});
  f.run();
  ASSERT_FALSE(f.eh.terminate) << f.eh.msg(1).message;
  EXPECT_EQ(f.eh.message_count, 0);
  EXPECT_EQ(f.table("TABLE_PREDICT_2"), nullptr);
  ASSERT_NE(f.table("TABLE_PREDICT_3"), nullptr);
  EXPECT_EQ(reals(*f.table("TABLE_PREDICT_1"), 1), (std::vector<wp>{1, 2, 3}));
  EXPECT_EQ(reals(*f.table("TABLE_PREDICT_3"), 1), (std::vector<wp>{4, 5, 6}));
  EXPECT_EQ(reals(*f.table("TABLE_PREDICT_3"), 2), (std::vector<wp>{2, 2, 2}));
  // The comparisons ran on the statement's own cells: SED sqrt(4 + 4).
  ASSERT_NE(f.table("TABLE_PREDICT_SED_3"), nullptr);
  EXPECT_EQ(f.table("TABLE_PREDICT_SED_2"), nullptr);
  const std::vector<std::string> notes = footnotes(*f.table("TABLE_PREDICT_3"));
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.back().find("2.8284"), std::string::npos) << notes.back();
}

TEST(PredictionReport, OneRowMakesNoComparisons) {
  report_fixture f;
  f.factors = {Variety};
  f.PVALS = {1, 2, 3};
  f.statements = {{.words = {classify3}, .print = 2, .last_cell = 3}};
  f.independent({{1, 1.0}, {-2, 2.0}, {0, 3.0}}, {1, 1, 1});
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.table("TABLE_PREDICT_SED_1"), nullptr);
  EXPECT_EQ(footnotes(*f.table("TABLE_PREDICT_1")).back(),
            "overall standard error of difference not available");
}

TEST(PredictionReport, TwoTraitsWalkTheLoopFactorAtEveryPoint) {
  report_fixture f;
  f.factors = {Variety, Trait};
  f.traits = {5, 6};
  f.PVALS = {1, 2, 1, 2};
  // Trait classifies with two values at PVALS 3..4: the loop factor, and a table column.
  f.statements = {{.words = {{1, 1, 2, 0, 0}, {1, 3, 2, 0, 0}}, .print = 2, .last_cell = 4}};
  f.independent({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}}, {1, 1, 1, 1});
  f.run();
  ASSERT_FALSE(f.eh.terminate) << f.eh.msg(1).message;
  const output_table *t = f.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cinfo.column(2).name.value_or(""), "Trait");
  EXPECT_EQ(strings(*t, 1), (std::vector<std::string>{"Low", "Low", "Mid", "Mid"}));
  EXPECT_EQ(strings(*t, 2), (std::vector<std::string>{"yield", "height", "yield", "height"}));
  EXPECT_EQ(reals(*t, 1), (std::vector<wp>{1, 2, 3, 4}));
  EXPECT_EQ(f.eh.message_count, 0);
}

TEST(PredictionReport, RetransformationColumns) {
  const std::vector<report_cell> cs = {{1, 0.5}, {2, 1.0}, {3, -0.25}};
  report_fixture log = one_way(cs, {0.04, 0.09, 0.16});
  log.statements[0].link = 5;
  log.run();
  ASSERT_FALSE(log.eh.terminate);
  const output_table *t = log.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->cinfo.nc_real, 4);
  const std::vector<wp> m = reals(*t, 3), a = reals(*t, 4);
  const std::vector<wp> se = {0.2, 0.3, 0.4};
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_NEAR(m[i], std::exp(cs[i].pv), 1e-14);
    EXPECT_NEAR(a[i], std::abs(std::exp(cs[i].pv + se[i]) - std::exp(cs[i].pv - se[i])) / 2.0, 1e-14);
  }
  // An identity link and a code outside the retransformed ones have no such columns.
  for (const i8b link : {1, 8}) {
    report_fixture plain = one_way(cs, {0.04, 0.09, 0.16});
    plain.statements[0].link = link;
    plain.run();
    EXPECT_EQ(plain.table("TABLE_PREDICT_1")->cinfo.nc_real, 2) << link;
  }
}

TEST(PredictionReport, ModelTermFootnotes) {
  // Terms 1..4 with names Variety, Block, Rep, Trait; codes at IVALS(w + t).
  struct row {
    const char *what;
    std::vector<i8b> codes, excluded, group;
    std::vector<std::string> notes;
  };
  const std::vector<row> cases = {
      {"one of four ignored, one included, a default term included, an excluded default term silent",
       {-1, 1, 0, 0},
       {0, 0, 0, 1},
       {0, 0, 0, 0},
       {"model term Variety is ignored in this prediction", "model term Block is included in this prediction",
        "model term Rep is included in this prediction"}},
      {"half the terms ignored: no ignore footnotes",
       {-1, -1, 1, 0},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {"model term Rep is included in this prediction", "model term Trait is included in this prediction"}},
      {"a term of another group is passed over; the designated group counts",
       {1, 1, 1, 1},
       {0, 0, 0, 0},
       {2, 3, 0, -1},
       {"model term Variety is included in this prediction", "model term Rep is included in this prediction",
        "model term Trait is included in this prediction"}},
  };
  for (const row &c : cases) {
    report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
    f.IVALS = {9, 9};
    f.IVALS.insert(f.IVALS.end(), c.codes.begin(), c.codes.end());
    f.statements[0].selection = 2;
    const std::vector<i8b> names = {Variety, Block, Rep, Trait};
    f.build();
    f.in.T = 4;
    f.in.term_excluded = fspan1<const i8b>(c.excluded.data(), 1, 4);
    f.in.term_group = fspan1<const i8b>(c.group.data(), 1, 4);
    f.in.term_name = fspan1<const i8b>(names.data(), 1, 4);
    f.in.designated_group = 2;
    new_k7vprr(f.eh, f.in, f.store);
    ASSERT_FALSE(f.eh.terminate) << c.what;
    std::vector<std::string> got = footnotes(*f.table("TABLE_PREDICT_1"));
    got.pop_back(); // the OSED
    EXPECT_EQ(got, c.notes) << c.what;
  }
  // A default term whose record kind is -4 gets no footnote.
  report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  f.IVALS = {9, 0};
  f.statements[0].selection = 1;
  f.INTER(1, Variety) = -4;
  const std::vector<i8b> zero = {0}, name = {Variety};
  f.build();
  f.in.T = 1;
  f.in.term_excluded = fspan1<const i8b>(zero.data(), 1, 1);
  f.in.term_group = fspan1<const i8b>(zero.data(), 1, 1);
  f.in.term_name = fspan1<const i8b>(name.data(), 1, 1);
  new_k7vprr(f.eh, f.in, f.store);
  EXPECT_EQ(footnotes(*f.table("TABLE_PREDICT_1")).size(), 1u);
}

// A two-way statement Variety (outer, 2 levels) by Block (inner, 3 levels) with fitted margins.
report_fixture two_way(i8b fit_margin = 1) {
  report_fixture f;
  f.factors = {Variety, Block};
  f.PVALS = {1, 2, 1, 2, 3};
  f.statements = {
      {.words = {{1, 1, 2, 0, 0}, {1, 3, 3, 0, 0}}, .fit_margin = fit_margin, .print = 2, .last_cell = 6}};
  f.independent({{1, 1.0}, {1, 2.0}, {1, 3.0}, {1, 4.0}, {0, 5.0}, {1, 6.0}}, {1, 1, 1, 1, 2, 1});
  return f;
}

TEST(PredictionReport, FittedMarginsGiveTwoTablesAndNCodes) {
  report_fixture f = two_way();
  f.build();
  struct call {
    i8b n1 = 0, n2 = 0, off = -1;
  } seen;
  // The margin fit's results are fixed here: W = margins 1..5 then their variances; margin 2 of the
  // inner factor has variance 0 (left out), margin 3 and margin 5 (High of Variety) are not all
  // estimable.
  f.in.fit_margins = [&](error_handler &, fspan1<wp>, fspan1<wp>, i8b n1, i8b n2, i8b off, fspan2<const i8b>,
                         farray1<i8b> &L, farray1<wp> &W, i8b &status) {
    seen = {n1, n2, off};
    W.allocate(1, 10);
    const wp w[10] = {1.5, 2.5, 3.5, 10.0, 20.0, 0.25, 0.0, 0.36, 0.49, 0.64};
    for (int i = 0; i < 10; ++i)
      W(i + 1) = w[i];
    L.allocate(1, 5);
    const i8b l[5] = {1, 1, 0, 1, -1};
    for (int i = 0; i < 5; ++i)
      L(i + 1) = l[i];
    status = 0;
  };
  new_k7vprr(f.eh, f.in, f.store);
  ASSERT_FALSE(f.eh.terminate) << f.eh.msg(1).message;
  EXPECT_EQ(seen.n1, 3);
  EXPECT_EQ(seen.n2, 2);
  EXPECT_EQ(seen.off, 0);
  const output_table *m1 = f.table("TABLE_PREDICT_MARGIN_1_1");
  const output_table *m2 = f.table("TABLE_PREDICT_MARGIN_1_2");
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m1->cinfo.column(1).name.value_or(""), "Block");
  EXPECT_EQ(m2->cinfo.column(1).name.value_or(""), "Variety");
  EXPECT_EQ(strings(*m1, 1), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(strings(*m1, 2), (std::vector<std::string>{" E  ", " N  "}));
  EXPECT_EQ(reals(*m1, 1), (std::vector<wp>{1.5, 3.5}));
  EXPECT_EQ(reals(*m1, 2), (std::vector<wp>{0.5, 0.6}));
  EXPECT_EQ(strings(*m2, 1), (std::vector<std::string>{"Low", "Mid"}));
  EXPECT_EQ(strings(*m2, 2), (std::vector<std::string>{" E  ", " N  "}));
  EXPECT_EQ(reals(*m2, 2), (std::vector<wp>{0.7, 0.8}));
  for (const output_table *m : {m1, m2})
    EXPECT_EQ(footnotes(*m),
              (std::vector<std::string>{"overall standard error of difference not available"}));
  const output_table *t = f.table("TABLE_PREDICT_1");
  EXPECT_EQ(strings(*t, 3), (std::vector<std::string>{" E  ", " E  ", " E  ", " E  ", " N  ", " E  "}));
  EXPECT_EQ(strings(*t, 1), (std::vector<std::string>{"Low", "Low", "Low", "Mid", "Mid", "Mid"}));
  EXPECT_EQ(strings(*t, 2), (std::vector<std::string>{"1", "2", "3", "1", "2", "3"}));
  const std::vector<std::string> notes = footnotes(*t);
  EXPECT_NE(
      std::find(notes.begin(), notes.end(),
                "an Ecode value of N means that the prediction is obtained by assuming missing interaction "
                "effects are zero"),
      notes.end());

  // A failed fit: the warning at location 1 and no margins; the empty cell is left out again.
  report_fixture failed = two_way();
  failed.build();
  failed.in.fit_margins = [](error_handler &, fspan1<wp>, fspan1<wp>, i8b, i8b, i8b, fspan2<const i8b>,
                             farray1<i8b> &, farray1<wp> &, i8b &status) { status = 2; };
  new_k7vprr(failed.eh, failed.in, failed.store);
  EXPECT_EQ(messages(failed.eh),
            (std::vector<std::string>{"attempt to fit margins failed, no margins will be fit (2)"}));
  EXPECT_EQ(failed.eh.msg(1).location, 1);
  EXPECT_EQ(failed.table("TABLE_PREDICT_MARGIN_1_1"), nullptr);
  EXPECT_EQ(failed.table("TABLE_PREDICT_1")->nrows, 5);
}

TEST(PredictionReport, FitMarginOnThreeFactorsIsIgnoredWithAWarning) {
  report_fixture f;
  f.factors = {Variety, Block, Rep};
  f.PVALS = {1, 2, 1, 2, 1, 2};
  f.statements = {{.words = {{1, 1, 2, 0, 0}, {1, 3, 2, 0, 0}, {1, 5, 2, 0, 0}},
                   .fit_margin = 1,
                   .print = 2,
                   .last_cell = 8}};
  std::vector<report_cell> cs;
  for (int i = 1; i <= 8; ++i)
    cs.push_back({i, static_cast<wp>(i)});
  cs[4].status = 0;
  f.independent(cs, std::vector<wp>(8, 1.0));
  bool called = false;
  f.build();
  f.in.fit_margins = [&](error_handler &, fspan1<wp>, fspan1<wp>, i8b, i8b, i8b, fspan2<const i8b>,
                         farray1<i8b> &, farray1<wp> &, i8b &) { called = true; };
  new_k7vprr(f.eh, f.in, f.store);
  EXPECT_FALSE(called);
  EXPECT_EQ(messages(f.eh), (std::vector<std::string>{"the fit margin qualifer is not available for 3-way "
                                                      "interactions and has been ignored"}));
  EXPECT_EQ(f.eh.msg(1).location, 1);
  EXPECT_EQ(f.table("TABLE_PREDICT_MARGIN_1_1"), nullptr);
  const std::vector<std::string> codes = strings(*f.table("TABLE_PREDICT_1"), 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), " N  "), 0);
  EXPECT_EQ(codes.size(), 7u);
}

TEST(PredictionReport, MarginsFittedWithOneTableFactorAreAnInternalError) {
  // Block has two values but does not classify: it steps, but is no table column.
  report_fixture f = two_way();
  f.statements[0].words[1] = {0, 3, 3, -1, 0};
  f.build();
  f.in.fit_margins = [](error_handler &, fspan1<wp>, fspan1<wp>, i8b, i8b, i8b, fspan2<const i8b>,
                        farray1<i8b> &, farray1<wp> &W, i8b &status) {
    W.allocate(1, 10, 1.0);
    status = 0;
  };
  new_k7vprr(f.eh, f.in, f.store);
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.eh.msg(f.eh.message_count).message, "expected NFAC_PTAB >= 2, NFAC_PTAB = 1");
}

TEST(PredictionReport, TurningPointsAndTheAbsorbFailure) {
  report_fixture f = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  f.statements[0].turning = 3;
  f.turning.allocate(1, 2, 1, 1);
  f.turning(1, 1) = 7.0, f.turning(2, 1) = 8.0;
  f.run();
  EXPECT_EQ(f.turning_count, 2);
  ASSERT_EQ(f.turning.ubound(2), 3);
  EXPECT_EQ(f.turning(1, 1), 7.0);
  EXPECT_EQ(f.turning(2, 3), missing_value);

  report_fixture none = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  none.run();
  EXPECT_EQ(none.turning_count, 0);

  report_fixture full = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  full.build();
  full.rec[0] = absorb_no_room;
  new_k7vprr(full.eh, full.in, full.store);
  EXPECT_EQ(messages(full.eh),
            (std::vector<std::string>{"prediction aborted: insufficient space for absorption"}));
  EXPECT_FALSE(full.eh.terminate);
  EXPECT_EQ(full.table("TABLE_PREDICT_1"), nullptr);

  // More cells than the records hold is a fault of the caller, reported, not read.
  report_fixture short_records = one_way({{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 1, 1});
  short_records.build();
  short_records.in.C = 9;
  new_k7vprr(short_records.eh, short_records.in, short_records.store);
  ASSERT_TRUE(short_records.eh.terminate);
  EXPECT_EQ(short_records.eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(short_records.table("TABLE_PREDICT_1"), nullptr);
}

} // namespace
} // namespace prediction_report_test
} // namespace ondrel

namespace ondrel {
namespace prediction_report_test {
namespace {

using namespace prediction_testing;

// Associate group 1 is (Variety, Block). A Block label is followed by the label of Variety decoded
// from the combination number the association table gives Block's value: (n - 1) mod 3 + 1 with
// n = A(x + A(13) + 27), here 5 for Block 1 (Mid) and 3 for Block 2 (High). The decoded label takes
// the next slot, which the table shows in its second label column.
TEST(PredictionReport, AssociatedFactorLabelsAreDecodedFromTheCombinationNumber) {
  report_fixture f;
  f.factors = {Block, Rep, Variety};
  f.PVALS = {1, 2, 1, 2};
  f.statements = {{.words = {{1, 1, 2, 0, 0}, {1, 3, 2, 0, 0}, {0, 0, 0, 1, 0}}, .print = 2, .last_cell = 4}};
  f.independent({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}}, {1, 1, 1, 1});
  std::vector<i8b> A(29, 0);
  A[0] = 8, A[1] = 2, A[2] = 0; // m, p1, p2
  A[3] = 3, A[4] = 1;           // the group's design records: Variety, Block
  A[12] = 0;                    // A(13): the base of Block's combination numbers
  A[19] = 3;                    // A(20): levels of Variety
  A[27] = 5, A[28] = 3;         // A(28), A(29): combinations of Block 1 and 2
  f.build();
  f.in.association = fspan1<const i8b>(A.data(), 1, 29);
  f.in.association_first = 1;
  // Positions 1..N stay missing where no stepped factor writes them, so that Variety's label comes
  // from the decoded level.
  f.in.step = [](i8b s, bool &all, i8b &cell, fspan1<const wp> P, fspan2<i8b> FR, i8b g, i8b, fspan1<wp> d,
                 i8b n, i8b &empty) { report_fixture::odometer(s, all, cell, P, FR, g, -1, d, n, empty); };
  new_k7vprr(f.eh, f.in, f.store);
  ASSERT_FALSE(f.eh.terminate) << f.eh.msg(1).message;
  const output_table *t = f.table("TABLE_PREDICT_1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(strings(*t, 1), (std::vector<std::string>{"1", "1", "2", "2"}));
  EXPECT_EQ(strings(*t, 2), (std::vector<std::string>{"Mid", "Mid", "High", "High"}));
}

} // namespace
} // namespace prediction_report_test
} // namespace ondrel
