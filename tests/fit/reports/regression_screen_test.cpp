// The regression screen on fixed-effects designs of 60 records, its dense inverse formed in the test
// as a fit leaves it (LAPACK, aliased equations zero): every row against least squares of y on the
// model's columns (dgels), the order of the models, the marker lines, the footnotes and the refusals.
#include "fit/reports/regression_screen.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"
#include "output/title_footnote_type.hpp"

#include "screen_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace regression_screen_test {
namespace {

using screen_oracle::column;
using screen_oracle::design_term;
using screen_oracle::model;

// A multiple of the 12 cells of A by B, so that each cell of the mixed design gets 5 records.
constexpr int records = 60;

// A design with its dense inverse as the report reads it: packed, order 1 + equations, (1,1) sigma2,
// (j,1) the solution of equation j, the inverse of the kept equations' X'X elsewhere, zero rows for
// aliased equations.
struct fixture {
  column y;
  std::vector<design_term> terms;
  // ids and neq run in step with terms, one element per term. maineff is indexed by term id
  // instead: 1 for a main effect, 0 for an interaction.
  std::vector<i8b> ids{}, neq{}, maineff{};
  std::vector<wp> dense_cinv{};
  // ndense counts the leading row of sigma2 and the solutions as well, so it is one more than the
  // number of equations, aliased ones included.
  i8b ndense = 0, resid_df = 0;

  screen_inputs inputs(i8b screen, i8b smx) const {
    return {.dense_cinv = fspan1<const wp>(dense_cinv),
            .ndense = ndense,
            .resid_df = resid_df,
            .term_id = fspan1<const i8b>(ids),
            .term_sizes = fspan1<const i8b>(neq),
            .MAINEFF = fspan1<const i8b>(maineff),
            .screen_terms = screen,
            .screen_max = smx};
  }
};

// Solves the normal equations of the kept columns and spreads the result over all equations. The
// terms are moved into the fixture before kept takes pointers to their columns, and f.terms must
// not change while those pointers are in use.
fixture make(column y, std::vector<design_term> terms) {
  fixture f{.y = std::move(y), .terms = std::move(terms)};
  std::vector<const column *> kept;
  // For the mixed design this begins 0, -1, 1, 2: the intercept is kept, the first level of A is
  // aliased, the other two are kept.
  std::vector<int> position; // per equation (from 0): its kept index or -1
  i8b top = 0;
  for (const design_term &t : f.terms) {
    f.ids.push_back(t.id);
    f.neq.push_back(static_cast<i8b>(t.columns.size()));
    top = std::max(top, t.id);
    for (std::size_t q = 0; q < t.columns.size(); ++q) {
      position.push_back(t.kept[q] ? static_cast<int>(kept.size()) : -1);
      if (t.kept[q])
        kept.push_back(&t.columns[q]);
    }
  }
  // Sized by the highest id, not by the number of terms: ids 6, 1, 2 and 4 give six elements, and
  // those of the unused ids 3 and 5 simply stay 1.
  f.maineff.assign(static_cast<std::size_t>(top), 1);
  for (const design_term &t : f.terms)
    if (t.interaction)
      f.maineff[static_cast<std::size_t>(t.id - 1)] = 0;
  const blas_int p = static_cast<blas_int>(kept.size());
  std::vector<wp> xtx(static_cast<std::size_t>(p * p)), xty(static_cast<std::size_t>(p), 0.0);
  for (blas_int i = 0; i < p; ++i) {
    for (int r = 0; r < records; ++r)
      xty[static_cast<std::size_t>(i)] += (*kept[static_cast<std::size_t>(i)])[static_cast<std::size_t>(r)] * f.y[static_cast<std::size_t>(r)];
    for (blas_int j = 0; j < p; ++j) {
      wp s = 0.0;
      for (int r = 0; r < records; ++r)
        s += (*kept[static_cast<std::size_t>(i)])[static_cast<std::size_t>(r)] * (*kept[static_cast<std::size_t>(j)])[static_cast<std::size_t>(r)];
      xtx[static_cast<std::size_t>(i + j * p)] = s;
    }
  }
  blas_int info = 0;
  dpotrf_("L", &p, xtx.data(), &p, &info, blas_char_len);
  // A nonzero info means that X'X is not positive definite, that is, the kept flags of the design
  // let through columns that depend on each other.
  EXPECT_EQ(info, 0);
  dpotri_("L", &p, xtx.data(), &p, &info, blas_char_len);
  EXPECT_EQ(info, 0);
  // Both LAPACK calls work on the lower triangle alone, and the upper one still holds X'X. Reading
  // at (max, min) keeps to the triangle that contains the inverse.
  auto inv = [&](int i, int j) { return xtx[static_cast<std::size_t>(std::max(i, j) + std::min(i, j) * p)]; };
  std::vector<wp> b(static_cast<std::size_t>(p), 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      b[static_cast<std::size_t>(i)] += inv(i, j) * xty[static_cast<std::size_t>(j)];
  // Needed before sigma2, which divides by it. The mixed design keeps 1 + 2 + 3 + 1 + 6 = 13
  // equations and so leaves 47.
  f.resid_df = records - p;
  const wp sigma2 = screen_oracle::residual_ss(f.y, kept) / static_cast<wp>(f.resid_df);
  f.ndense = 1 + static_cast<i8b>(position.size());
  for (i8b i = 1; i <= f.ndense; ++i)
    for (i8b j = 1; j <= i; ++j) {
      // Row i of the packed matrix is equation i - 1, counted from 0 in position as i - 2; row and
      // column 1 stand for no equation. As j never exceeds i, row 1 contributes the single element
      // sigma2.
      const int pi = i == 1 ? -1 : position[static_cast<std::size_t>(i - 2)];
      const int pj = j == 1 ? -1 : position[static_cast<std::size_t>(j - 2)];
      if (i == 1)
        f.dense_cinv.push_back(sigma2);
      else if (j == 1)
        f.dense_cinv.push_back(pi >= 0 ? b[static_cast<std::size_t>(pi)] : 0.0);
      else
        f.dense_cinv.push_back(pi >= 0 && pj >= 0 ? inv(pi, pj) : 0.0);
    }
  return f;
}

column indicator(const std::vector<int> &level, int l) {
  column c(records);
  for (int r = 0; r < records; ++r)
    c[static_cast<std::size_t>(r)] = level[static_cast<std::size_t>(r)] == l ? 1.0 : 0.0;
  return c;
}

// One indicator column per level, levels counted from 0. kept needs one flag for each level, and
// false marks that level's equation as aliased.
design_term factor_term(i8b id, const std::vector<int> &level, int levels, std::vector<bool> kept,
                        bool interaction = false) {
  design_term t{.id = id, .interaction = interaction, .kept = std::move(kept)};
  for (int l = 0; l < levels; ++l)
    t.columns.push_back(indicator(level, l));
  return t;
}

// A single column that is always kept; with a column of ones it serves as the intercept.
design_term covariate_term(i8b id, column x) {
  return {.id = id, .columns = {std::move(x)}, .kept = {true}};
}

// Intercept, A (3 levels), B (4 levels), a covariate and A.B; the first level of A and of B, and the
// interaction cells on them, aliased.
const fixture &mixed() {
  // Built on the first call and shared by the tests after that; the fixed seed gives the same data
  // on every call of a run.
  static const fixture f = [] {
    std::mt19937 rng(112);
    std::normal_distribution<wp> noise(0.0, 1.0);
    std::uniform_real_distribution<wp> spread(0.0, 10.0);
    std::vector<int> a(records), b(records), ab(records);
    column x(records), y(records);
    const wp ea[3] = {0.0, 1.2, -0.7}, eb[4] = {0.0, 0.5, 2.0, -1.0};
    for (int r = 0; r < records; ++r) {
      // The two indices pass through all 12 combinations of levels in every 12 records, so the
      // design is balanced.
      a[static_cast<std::size_t>(r)] = r % 3;
      b[static_cast<std::size_t>(r)] = (r / 3) % 4;
      // Cell 4a + b, undone below by c / 4 and c % 4: cell 6 is level 1 of A with level 2 of B and
      // is kept, cell 4 has level 0 of B and is aliased.
      ab[static_cast<std::size_t>(r)] = a[static_cast<std::size_t>(r)] * 4 + b[static_cast<std::size_t>(r)];
      x[static_cast<std::size_t>(r)] = spread(rng);
      // The extra 1.5 in a single cell, level 2 of A with level 1 of B, gives the interaction
      // something to explain.
      y[static_cast<std::size_t>(r)] = 10.0 + ea[r % 3] + eb[(r / 3) % 4] + 0.3 * x[static_cast<std::size_t>(r)] +
                                       (r % 3 == 2 && (r / 3) % 4 == 1 ? 1.5 : 0.0) + noise(rng);
    }
    std::vector<bool> cells(12);
    for (int c = 0; c < 12; ++c)
      cells[static_cast<std::size_t>(c)] = c / 4 > 0 && c % 4 > 0;
    return make(y, {covariate_term(1, column(records, 1.0)), factor_term(2, a, 3, {false, true, true}),
                    factor_term(3, b, 4, {false, true, true, true}), covariate_term(4, x),
                    factor_term(5, ab, 12, cells, true)});
  }();
  return f;
}

// A factor C whose equations are all aliased, the intercept, A and a covariate: C stays a screen term
// with no degrees of freedom.
const fixture &aliased() {
  static const fixture f = [] {
    std::mt19937 rng(7);
    std::normal_distribution<wp> noise(0.0, 1.0);
    std::vector<int> a(records), c(records);
    column x(records), y(records);
    for (int r = 0; r < records; ++r) {
      a[static_cast<std::size_t>(r)] = r % 3;
      c[static_cast<std::size_t>(r)] = r % 2;
      x[static_cast<std::size_t>(r)] = std::sin(0.37 * r);
      y[static_cast<std::size_t>(r)] = 3.0 + 0.8 * (r % 3) + 2.0 * x[static_cast<std::size_t>(r)] + noise(rng);
    }
    // C comes first and has the highest id, so neither the order of the terms nor the place of a
    // term without degrees of freedom can be taken for granted by the screen.
    return make(y, {factor_term(6, c, 2, {false, false}), covariate_term(1, column(records, 1.0)),
                    factor_term(2, a, 3, {false, true, true}), covariate_term(4, x)});
  }();
  return f;
}

// Intercept and `covariates` random covariates.
fixture covariates(int count) {
  // Seeded by the count, so a given number of covariates gives the same design each time.
  std::mt19937 rng(static_cast<std::uint32_t>(count));
  std::normal_distribution<wp> noise(0.0, 1.0);
  std::vector<design_term> terms = {covariate_term(1, column(records, 1.0))};
  column y(records, 0.0);
  for (int k = 0; k < count; ++k) {
    column x(records);
    for (wp &v : x)
      v = noise(rng);
    // One covariate in three has a slope of 0.5 and the others 0.05, so that models differ clearly
    // in fit.
    for (int r = 0; r < records; ++r)
      y[static_cast<std::size_t>(r)] += (k % 3 == 0 ? 0.5 : 0.05) * x[static_cast<std::size_t>(r)];
    terms.push_back(covariate_term(2 + k, x));
  }
  for (wp &v : y)
    v += 4.0 + noise(rng);
  return make(y, terms);
}

// Twelve terms with the intercept, which allow 4095 models that are not empty, far more than the
// 901 rows the table takes.
const fixture &wide() {
  static const fixture f = covariates(11);
  return f;
}

// The column is found by its tag, and its pos then leads to the storage for its kind: integers
// here, reals in rcell.
i8b icell(const output_table &t, const std::string &tag, i8b row) {
  return t.integer_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}
wp rcell(const output_table &t, const std::string &tag, i8b row) {
  return t.real_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}

::testing::AssertionResult near(wp a, wp b, wp relative) {
  // The tolerance is relative to the second argument, which is therefore the value from least
  // squares.
  if (std::abs(a - b) <= relative * std::max(std::abs(b), 1e-300))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

const std::string marker = std::string(67, ' ') + "*****       *****";

TEST(RegressionScreen, EveryRowAgainstLeastSquares) {
  struct screen_case {
    const char *name;
    const fixture &f;
    i8b screen, smx;
    i8b nmin, nmax, rows;
    bool footnotes;
  };
  // The row counts are sums of binomials over the sizes nmin to nmax. With 5 terms, sizes 2 to 4
  // give 10 + 10 + 5 = 25 models. An smx below screen, or 0, sets no upper limit: sizes 3 to 5
  // give 10 + 5 + 1 = 16. Four terms from size 1 on give 15.
  const screen_case cases[] = {
      {"mixed 2..4", mixed(), 2, 4, 2, 4, 25, true},
      {"mixed n-1", mixed(), 4, 0, 4, 5, 6, true},
      {"mixed one size", mixed(), 3, 3, 3, 3, 10, true},
      {"mixed smx below screen", mixed(), 3, 2, 3, 5, 16, true},
      {"aliased term", aliased(), 1, 0, 1, 4, 15, false},
      {"beyond 901 models", wide(), 1, 0, 1, 6, 901, false},
  };
  for (const screen_case &c : cases) {
    SCOPED_TRACE(c.name);
    const fixture &f = c.f;
    const i8b n = static_cast<i8b>(f.terms.size());
    output_table table;
    error_handler eh;
    table.ott_setup(eh, "LEFT_OVER"); // the screen resets its slot
    aiscrn(eh, table, f.inputs(c.screen, c.smx));
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, 0);
    ASSERT_EQ(table.name.value_or(""), "TABLE_AISCREEN");
    ASSERT_EQ(table.nrows, c.rows);
    ASSERT_EQ(table.cinfo.ncol, 7 + n);
    // After seven fixed columns comes one per term, headed by the term's id, or by 0 when it has
    // no degrees of freedom, as with C in the aliased design.
    for (i8b t = 1; t <= n; ++t)
      EXPECT_EQ(table.cinfo.column(7 + t).name.value_or(""),
                std::to_string(f.terms[static_cast<std::size_t>(t - 1)].df() > 0 ? f.ids[static_cast<std::size_t>(t - 1)] : 0));

    wp N = 0.0;
    for (wp v : f.y)
      N += v * v;
    // Residual and model degrees of freedom add up to the number of records again: 47 + 13 = 60
    // for the mixed design. Nothing is taken off for a mean, in line with N, the plain sum of
    // squares of y.
    i8b dft = f.resid_df;
    for (const design_term &t : f.terms)
      dft += t.df();
    std::vector<model> order = screen_oracle::gray_order(n, c.nmin, c.nmax);
    // Models past the limit are cut from the end of the sequence, so row r is still checked
    // against model r.
    order.resize(std::min<std::size_t>(order.size(), 901));
    std::vector<i8b> markers;
    wp best = -1.0;
    for (i8b row = 1; row <= c.rows; ++row) {
      const model &m = order[static_cast<std::size_t>(row - 1)];
      SCOPED_TRACE("row " + std::to_string(row));
      const wp rss = screen_oracle::model_rss(f.y, f.terms, m);
      i8b df = 0;
      for (i8b t = 1; t <= n; ++t) {
        const i8b d = m.count(t) ? f.terms[static_cast<std::size_t>(t - 1)].df() : 0;
        df += d;
        EXPECT_EQ(icell(table, "INCLUDED_" + std::to_string(t), row), d) << t;
      }
      const wp dfr = static_cast<wp>(dft - df);
      // One minus the ratio of two mean squares, rss / dfr over N / dft, so an added term has to
      // earn its degrees of freedom.
      const wp fac = 1.0 - rss / N * static_cast<wp>(dft) / dfr;
      EXPECT_EQ(icell(table, "LINENO", row), row);
      EXPECT_EQ(icell(table, "REG_DF", row), df);
      EXPECT_EQ(icell(table, "ADJ_DF", row), dft - df);
      const wp reg = rcell(table, "REG_SS", row);
      // Compared through the residual part: REG_SS can be close to N, and a relative tolerance on
      // it would hide errors in the small difference that matters.
      EXPECT_TRUE(near(N - reg, rss, 1e-10));
      EXPECT_TRUE(near(rcell(table, "ADJ_MS", row), rss / dfr, 1e-10));
      EXPECT_TRUE(near(1.0 - rcell(table, "ADJ_RS", row), rss / N, 1e-10));
      EXPECT_TRUE(near(1.0 - rcell(table, "FAC_RS", row), rss / N * static_cast<wp>(dft) / dfr, 1e-10));
      // The running best is compared with >=, so a model that only equals it gets a marker too.
      if (fac >= best) {
        markers.push_back(row);
        best = fac;
      }
    }
    std::vector<i8b> inserted;
    for (i8b k = 1; k <= table.line_inserts.n_inserts; ++k) {
      inserted.push_back(table.line_inserts.inserts(k).lineno);
      EXPECT_EQ(table.line_inserts.inserts(k).txt, marker);
    }
    EXPECT_EQ(inserted, markers);
    // The notes about marginality depend on an interaction among the dense terms; the mixed design
    // has one, the other two have none.
    ASSERT_EQ(table.nfootnotes, c.footnotes ? 2 : 0);
    if (c.footnotes) {
      EXPECT_EQ(table.footnotes(1).type, tft_warning);
      EXPECT_EQ(table.footnotes(1).txt.value_or(""), "the regression screen ignores marginality which should be "
                                                      "considered in comparing models involving interactions");
      EXPECT_EQ(table.footnotes(2).type, tft_continuation);
      EXPECT_EQ(table.footnotes(2).txt.value_or(""), "it is generally not valid to drop a main effect unless all "
                                                      "interactions involving it have also been dropped");
    }
  }
}

// Dropping the aliased term changes nothing: row 11 ({2,3,4}) ties exactly with row 10, the full model
// and the best so far, and takes the marker as well.
TEST(RegressionScreen, ATieWithTheBestGetsTheMarker) {
  output_table table;
  error_handler eh;
  aiscrn(eh, table, aliased().inputs(1, 0));
  ASSERT_EQ(table.nrows, 15);
  // The INCLUDED columns go by the place of the term, not by its id: 2 is the intercept with 1
  // degree of freedom, 3 is factor A with 2.
  EXPECT_EQ(icell(table, "INCLUDED_2", 10), 1);
  EXPECT_EQ(icell(table, "INCLUDED_2", 11), 1);
  EXPECT_EQ(icell(table, "INCLUDED_3", 11), 2);
  // The equality has to be exact. If rounding made row 11 even slightly smaller, it would lose its
  // marker.
  EXPECT_EQ(rcell(table, "FAC_RS", 10), rcell(table, "FAC_RS", 11));
  for (i8b row = 1; row < 10; ++row)
    EXPECT_LE(rcell(table, "FAC_RS", row), rcell(table, "FAC_RS", 10)) << row;
  std::vector<i8b> inserted;
  for (i8b k = 1; k <= table.line_inserts.n_inserts; ++k)
    inserted.push_back(table.line_inserts.inserts(k).lineno);
  EXPECT_NE(std::find(inserted.begin(), inserted.end(), 10), inserted.end());
  EXPECT_NE(std::find(inserted.begin(), inserted.end(), 11), inserted.end());
}

TEST(RegressionScreen, MoreThanTwentyTermsAreRefusedWithANotice) {
  // With the intercept these are 20 and 21 terms, the last count that is screened and the first
  // that is refused.
  for (const int count : {19, 20}) {
    SCOPED_TRACE(count);
    const fixture f = covariates(count);
    output_table table;
    error_handler eh;
    aiscrn(eh, table, f.inputs(19, 0));
    const i8b n = count + 1;
    if (n <= 20) {
      EXPECT_EQ(eh.message_count, 0);
      // Sizes 19 and 20 out of 20 terms: 20 models that leave one term out, plus the full model.
      EXPECT_EQ(table.nrows, n + 1);
      continue;
    }
    ASSERT_EQ(eh.message_count, 2);
    EXPECT_EQ(eh.msg(1).message, "regression Screen was requested for 21 terms in DENSE equations but is not "
                                 "performed for more than 20 are specified");
    EXPECT_EQ(eh.msg(1).etype, ehs_notice);
    EXPECT_EQ(eh.msg(2).message, "use the !DENSE qualifier to move some into the sparse equations");
    // The refusal is a notice, so the run goes on, and the table stays without name, rows and
    // footnotes.
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(table.nrows, 0);
    EXPECT_NE(table.name.value_or(""), "TABLE_AISCREEN");
    EXPECT_EQ(table.nfootnotes, 0);
  }
}

// One screen term, or no estimable dense equation: no screen and no message; the footnotes are still
// decided from the dense terms.
TEST(RegressionScreen, NothingToScreenLeavesTheTableEmpty) {
  const fixture &f = mixed();
  struct empty_case {
    const char *name;
    i8b ndense;    // the leading equations kept as the dense block
    bool aliased;  // every dense equation aliased
    i8b footnotes;
  };
  // An ndense of 2 is the leading row plus the intercept's equation. A.B then lies outside the
  // dense block and calls for no footnotes; in the second case it is still dense, and both notes
  // appear although nothing is screened.
  const empty_case cases[] = {{"the intercept alone", 2, false, 0}, {"all aliased", f.ndense, true, 2}};
  for (const empty_case &c : cases) {
    SCOPED_TRACE(c.name);
    // In packed row order the leading block is a prefix of the whole: for ndense 2 these are the 3
    // elements sigma2, the intercept's solution and its inverse element.
    std::vector<wp> cinv(f.dense_cinv.begin(), f.dense_cinv.begin() + c.ndense * (c.ndense + 1) / 2);
    // The fill starts at the second element, so sigma2 survives while solutions and inverse become
    // the zeros of aliased equations.
    if (c.aliased)
      std::fill(cinv.begin() + 1, cinv.end(), 0.0);
    // The term lists still name all five terms of the design, so the screen has to work out from
    // ndense which of them are dense.
    screen_inputs in = f.inputs(1, 0);
    in.dense_cinv = fspan1<const wp>(cinv);
    in.ndense = c.ndense;
    output_table table;
    error_handler eh;
    aiscrn(eh, table, in);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(table.nrows, 0);
    EXPECT_EQ(table.nfootnotes, c.footnotes);
  }
}

} // namespace
} // namespace regression_screen_test
} // namespace ondrel
