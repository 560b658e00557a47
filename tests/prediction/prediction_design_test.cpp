/*
 * Runs the prediction design over small hand-made models and checks the sums, counts and present
 * cells of the data pass, the nesting record, the messages and the outcome word of the statements.
 * One fixture crosses two factors and adds a covariate, the other nests sites in regions; both
 * fill the request arrays, collect records and hand everything over in a context. Tests that look
 * at the working stores call k7vprd_setup and then, where records matter, k7vprd_data_pass,
 * because k7vprd releases those stores before it returns. The others call k7vprd and read its
 * outputs.
 */
#include "foundation/error_handler_type.hpp"
#include "prediction/prediction_design.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace prediction_design_test {
namespace {

using namespace prediction_testing;

// A response of this value keeps the whole record out of the sums, counts and cells.
constexpr wp missing = -1e-37;

// Data records as the design store holds them: the response in column 1, then (equation, value);
// each start is the position before the record's response, as the fit keeps it.
struct data_records {
  // One entry per record and no closing one: the first record starts at 0, and after its response
  // and four pairs the next starts at 5.
  std::vector<i8b> starts;
  std::vector<wp> values;
  std::vector<i8b> columns;
  void add(wp response, const std::vector<std::pair<i8b, wp>> &pairs) {
    starts.push_back(static_cast<i8b>(values.size())); // the response follows the start
    values.push_back(response);
    columns.push_back(1);
    for (const auto &[e, v] : pairs) {
      columns.push_back(e);
      values.push_back(v);
    }
  }
};

// Model mu, A (la levels), B (lb levels), covariate x; equations (design columns): response 1, mu 2,
// A 3 .. la+2, B after A, x last. Base factors A, B, x; statement s presents A and B in its first list.
struct design_fixture {
  design_model_fixture model;
  prediction_request_arrays req;
  data_records data;
  i8b la, lb, neq;

  design_fixture(i8b la_, i8b lb_, i8b npred = 1) : req(empty_requests(3, npred)), la(la_), lb(lb_) {
    model.mt = factor_table({factor_entry("mu", 1, -3, -1), factor_entry("A", la, -1, 1),
                             factor_entry("B", lb, -1, 2), factor_entry("x", 1, -2, 3)});
    model.factor_list = {1, 2, 3, 4};
    model.indicator = {1, 1, 1, 1};
    // The response, mu and x add three equations to the levels: with la = 3 and lb = 2, A takes 3
    // to 5, B takes 6 and 7, x is 8 and so is neq.
    neq = la + lb + 3;
    // Base factor f is model term f + 1, because term 1 is mu, which is no base factor.
    for (i8b f = 1; f <= 3; ++f) {
      req.FREC(1, f) = f + 1;
      req.FREC(2, f) = f + 1;
      req.FREC(4, f) = f + 1;
    }
    for (i8b s = 1; s <= npred; ++s)
      for (i8b f = 1; f <= 3; ++f)
        req.FREC(8, frec_column(req, s, f)) = f;
    // The negative words put A and B first and second in the present list. Statement 1 alone gets
    // them, whatever npred is.
    req.FREC(4, frec_column(req, 1, 1)) = -1;
    req.FREC(4, frec_column(req, 1, 2)) = -2;
  }
  i8b eq_a(i8b a) const { return 2 + a; }
  i8b eq_b(i8b b) const { return 2 + la + b; }
  i8b eq_x() const { return neq; }
  // Holds the view that a context points to, so the fixture has to outlive the contexts it gives
  // out.
  std::optional<design_model_view> view_;
  prediction_design_context context(statement_design_fn design = nullptr) {
    // Made anew on each call, so changes a test makes to the model beforehand are taken in. A
    // second call replaces the view behind an earlier context too.
    view_.emplace(model.view());
    return {.record_starts = data.starts,
            .design_values = data.values,
            .design_columns = data.columns,
            .neq = neq,
            .ncol = 4,
            .model = &*view_,
            .design_statement = design};
  }
};

i8b cell_count(const cell_count_list &list, i8b cell) {
  // A direct list is indexed by cell number, with the count in word 2 * cell - 1; a sparse one has
  // to be searched. A cell found in neither way counts 0, so the caller can ask for any cell
  // without knowing the form.
  if (list.direct)
    return cell <= list.n ? list.words(2 * cell - 1) : 0;
  for (i8b j = 1; j <= list.n; ++j)
    if (list.cell(j) == cell)
      return list.count(j);
  return 0;
}

TEST(PredictionDataPass, SumsCountsAndPresentCellsAgainstDirectLoops) {
  // A 3 x 2 present table is counted in a direct list, a 40 x 40 one sparsely.
  for (const auto &[la, lb] : {std::array<i8b, 2>{3, 2}, std::array<i8b, 2>{40, 40}}) {
    SCOPED_TRACE("A " + std::to_string(la) + " x B " + std::to_string(lb));
    design_fixture f(la, lb);
    std::mt19937_64 rng(117 + la);
    // One longer than neq, so that the equation number itself is the index; element 0 stays
    // unused.
    std::vector<wp> sums(static_cast<std::size_t>(f.neq + 1), 0.0);
    std::vector<std::array<i8b, 3>> counts(static_cast<std::size_t>(f.neq + 1), {0, 0, 0});
    std::map<i8b, i8b> cells;
    // The value -1 is drawn twice as often as 1, so a mix-up of the first two counts would show;
    // 0.5 and 2 enter the third count alone.
    const std::vector<wp> xs = {-1, 1, 0.5, 2, -1};
    for (int r = 0; r < 400; ++r) {
      const i8b a = i8b(rng() % la + 1), b = i8b(rng() % lb + 1);
      const wp x = xs[rng() % xs.size()];
      const bool no_a = rng() % 10 == 0;    // a record without a level of A forms no cell
      const bool skipped = rng() % 10 == 0; // a missing response takes no part
      std::vector<std::pair<i8b, wp>> pairs;
      pairs.push_back({2, 1.0});
      // Such a record still adds its mu, B and x to the sums and counts; it just forms no cell.
      if (!no_a)
        pairs.push_back({f.eq_a(a), 1.0});
      pairs.push_back({f.eq_b(b), 1.0});
      pairs.push_back({f.eq_x(), x});
      f.data.add(skipped ? missing : 3.5, pairs);
      // The record is already in the data, so the pass meets it and has to leave it out by itself.
      if (skipped)
        continue;
      for (const auto &[e, v] : pairs) {
        sums[static_cast<std::size_t>(e)] += v;
        auto &c = counts[static_cast<std::size_t>(e)];
        c[0] += v == -1 ? 1 : 0;
        c[1] += v == 1 ? 1 : 0;
        c[2] += 1;
      }
      // B runs fastest: with lb = 2, level 3 of A and level 1 of B make cell (3 - 1) * 2 + 1 = 5.
      if (!no_a)
        ++cells[(a - 1) * lb + b];
    }
    error_handler eh;
    prediction_design d;
    const prediction_design_context ctx = f.context();
    // Setup has to come first: it estimates the present table and chooses the form of the cell
    // list that the data pass then fills.
    ASSERT_TRUE(k7vprd_setup(eh, ctx, f.req, d));
    ASSERT_TRUE(k7vprd_data_pass(eh, ctx, f.req, d));
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(d.present_estimate, la * lb);
    // Sparse from min(1000, W / 4) cells, W = 11 neq + 3000.
    EXPECT_EQ(d.data_cells.direct, la * lb < std::min<i8b>(1000, (11 * f.neq + 3000) / 4));
    // For 3 x 2, neq is 8 and the limit min(1000, 3088 / 4) = 772, so 6 cells go direct. For 40 x
    // 40, neq is 83 and the limit 3913 / 4 = 978, so 1600 cells go sparse.
    EXPECT_EQ(d.data_cells.direct, la == 3);
    // Equation 1 is included: no pair names it, so its sum and counts must be 0, which shows that
    // the response itself is not summed.
    for (i8b e = 1; e <= f.neq; ++e) {
      EXPECT_NEAR(d.equation_sums(e), sums[static_cast<std::size_t>(e)], 1e-12) << "equation " << e;
      for (i8b k = 1; k <= 3; ++k)
        EXPECT_EQ(d.equation_counts(k, e),
                  counts[static_cast<std::size_t>(e)][static_cast<std::size_t>(k - 1)])
            << "equation " << e << " count " << k;
    }
    for (i8b c = 1; c <= la * lb; ++c) {
      const auto it = cells.find(c);
      EXPECT_EQ(cell_count(d.data_cells, c), it == cells.end() ? 0 : it->second) << "cell " << c;
    }
    if (!d.data_cells.direct) {
      // One entry per distinct cell met, not per record or per possible cell.
      EXPECT_EQ(d.data_cells.n, static_cast<i8b>(cells.size()));
      EXPECT_EQ(d.data_cells.h, 0);
    }
    // The level map: data column + 1 of each base factor names it.
    for (i8b b = 1; b <= 3; ++b)
      EXPECT_EQ(d.level_map(b + 1), b);
    // Index 0 stands for data column -1, the column of mu, which is no base factor.
    EXPECT_EQ(d.level_map(0), 0);
  }
}

TEST(PredictionDataPass, VeryLargePresentTableNotice) {
  // 1000 x 1000 cells is not very large; 101 x 9901 = 1000001 is.
  for (const auto &[la, lb, notice] : {std::array<i8b, 3>{1000, 1000, 0}, std::array<i8b, 3>{101, 9901, 1}}) {
    design_fixture f(la, lb);
    error_handler eh;
    prediction_design d;
    // Setup is enough here and needs no records: the estimate is the product of the level counts,
    // not a count of cells met.
    ASSERT_TRUE(k7vprd_setup(eh, f.context(), f.req, d));
    EXPECT_EQ(d.present_estimate, la * lb);
    EXPECT_FALSE(d.data_cells.direct);
    if (!notice) {
      EXPECT_EQ(eh.message_count, 0);
      continue;
    }
    ASSERT_EQ(eh.message_count, 2);
    EXPECT_EQ(eh.msg(1).message, "PREDICT !Present table is very large.");
    EXPECT_EQ(eh.msg(1).etype, ehs_notice);
    EXPECT_EQ(eh.msg(2).message, "Use !ASSOCIATE if possible; it will be faster.");
    EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
    // The notice is advice and does not stop the run, however large the table.
    EXPECT_FALSE(eh.terminate);
  }
}

// The second record carries levels 1 and 3 of A, so it has no single cell in the present table.
// The message names that record as row 2, and both statements get outcome -4, including statement
// 2, which has no present list of its own.
TEST(PredictionDataPass, TwoLevelsOfAPresentFactorInOneRecordAbandonsPrediction) {
  design_fixture f(3, 2, 2);
  f.data.add(1.0, {{f.eq_a(1), 1}, {f.eq_b(2), 1}});
  f.data.add(1.0, {{f.eq_a(1), 1}, {f.eq_a(3), 1}, {f.eq_b(1), 1}});
  error_handler eh;
  prediction_design d;
  k7vprd(eh, f.context(), f.req, d);
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "issue forming present table row 2as the model terms are too complicated, giving up");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_EQ(eh.msg(1).location, 1);
  EXPECT_EQ(d.state.notice_count, 1);
  EXPECT_EQ(d.state.notice_codes(1), 13);
  for (i8b s = 1; s <= 2; ++s)
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, s), -4);
}

// Regions R (2 levels, equations 3-4) and sites S (5 levels numbered across regions, equations 5-9),
// associated as R then S.
struct nesting_fixture {
  design_model_fixture model;
  prediction_request_arrays req = empty_requests(2, 2);
  data_records data;
  std::optional<design_model_view> view_;
  nesting_fixture() {
    model.mt = factor_table(
        {factor_entry("mu", 1, -3, -1), factor_entry("R", 2, -1, 1), factor_entry("S", 5, -1, 2)});
    model.factor_list = {1, 2, 3};
    model.indicator = {1, 1, 1};
    view_.emplace(model.view());
    for (i8b f = 1; f <= 2; ++f) {
      req.FREC(1, f) = f + 1;
      req.FREC(2, f) = f + 1;
      req.FREC(4, f) = f + 1;
    }
    // NPTABL holds the position of the associate list in IVALS, here 5; behind the first word of
    // the list come base factors 1 and 2, R and then S.
    req.NPTABL(nptabl_associate, 1) = 5;
    req.IVALS(5) = 2;
    req.IVALS(6) = 1;
    req.IVALS(7) = 2;
    // Pairs of region and site, turned into equations by 2 + r and 4 + s. The last pair meets site
    // 1 in region 1 again, which agrees with the first and is no error.
    for (const auto &[r, s] : {std::array<i8b, 2>{1, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}, {1, 1}})
      data.add(2.0, {{2, 1}, {2 + r, 1}, {4 + s, 1}});
  }
  prediction_design_context context() {
    return {.record_starts = data.starts,
            .design_values = data.values,
            .design_columns = data.columns,
            .neq = 9,
            .ncol = 3,
            .model = &*view_};
  }
};

TEST(PredictionDesignEnd, NestingRecordLayout) {
  nesting_fixture f;
  error_handler eh;
  prediction_design d;
  k7vprd(eh, f.context(), f.req, d);
  EXPECT_FALSE(eh.terminate);
  // The 27 words are a header of three and three arrays of eight; the other 9 are one code for
  // each of the neq equations.
  ASSERT_EQ(d.nesting_size, 9 + 27);
  ASSERT_EQ(d.nesting.size(), 9 + 27);
  std::vector<i8b> want = {8, 0, 2};
  for (i8b v : {1, 2, 0, 0, 0, 0, 0, 0}) // NESTA
    want.push_back(v);
  // R starts at equation 3 and S at 5, hence 2 and 4; the six unused places hold 1 here and in
  // NESTL, but 0 in NESTA.
  for (i8b v : {2, 4, 1, 1, 1, 1, 1, 1}) // NESTB: the equation before each factor's first level
    want.push_back(v);
  for (i8b v : {2, 5, 1, 1, 1, 1, 1, 1}) // NESTL
    want.push_back(v);
  // Codes: regions 1; each site the level of its region.
  for (i8b v : {0, 0, 1, 1, 1, 1, 2, 2, 2})
    want.push_back(v);
  EXPECT_EQ(std::vector<i8b>(d.nesting.begin(), d.nesting.end()), want);
  EXPECT_EQ(f.req.NPTABL(nptabl_associate, 1), 5);
}

// The fixture's own records place site 1 in region 1. The first case then pairs equation 5 with
// equation 4, region 2; the second has equation 6, site 2, and no region at all. One is reported
// as a warning and the other as an error, yet both drop the two statements with outcome -1.
TEST(PredictionDesignEnd, NestingErrorsDropEveryStatement) {
  struct nesting_case {
    const char *name;
    std::vector<std::pair<i8b, wp>> record;
    std::string message;
    i8b etype;
  };
  const std::vector<nesting_case> cases = {
      {"site 1 met in region 2",
       {{2, 1}, {4, 1}, {5, 1}},
       "nesting error detected in predict with nested factor 2",
       ehs_warning},
      {"a site without its region",
       {{2, 1}, {6, 1}},
       "there is an incomplete set of factor levels in the nesting for predict ",
       ehs_error},
  };
  for (const nesting_case &c : cases) {
    SCOPED_TRACE(c.name);
    nesting_fixture f;
    f.data.add(1.0, c.record);
    f.data.add(1.0, c.record); // reported once
    error_handler eh;
    prediction_design d;
    k7vprd(eh, f.context(), f.req, d);
    ASSERT_GE(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, c.message);
    EXPECT_EQ(eh.msg(1).etype, c.etype);
    // A continuation is the one kind of message allowed after the first. That rules out a second
    // report for the repeated record, and also a warning per statement, since the statements are
    // dropped before their design is tried.
    for (i8b i = 2; i <= eh.message_count; ++i)
      EXPECT_EQ(eh.msg(i).etype, ehs_continuation);
    EXPECT_GE(d.state.notice_count, 1);
    EXPECT_EQ(d.state.notice_codes(1), 1);
    for (i8b s = 1; s <= 2; ++s)
      EXPECT_EQ(f.req.NPTABL(nptabl_outcome, s), -1);
    EXPECT_EQ(d.row_counter, 0);
  }
}

// The context carries no statement function here, so the statements are dropped one by one, each
// with its own warning and outcome -1. The record itself is in order, and exactly two messages
// show that the data pass added none.
TEST(PredictionDesignEnd, StatementsNotBuiltAreDroppedAndTheFitGoesOn) {
  design_fixture f(3, 2, 2);
  f.data.add(1.0, {{f.eq_a(1), 1}, {f.eq_b(2), 1}});
  error_handler eh;
  prediction_design d;
  k7vprd(eh, f.context(), f.req, d);
  EXPECT_FALSE(eh.terminate);
  ASSERT_EQ(eh.message_count, 2);
  for (i8b j = 1; j <= 2; ++j) {
    EXPECT_EQ(eh.msg(j).message,
              "the design of predict statement " + std::to_string(j) + " is not implemented yet");
    EXPECT_EQ(eh.msg(j).etype, ehs_warning);
    EXPECT_EQ(eh.msg(j).ecode, ehc_not_implemented);
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, j), -1);
  }
  // The outputs hold the empty design.
  EXPECT_EQ(d.store.cells.size(), 1024);
  // The 1024 cells are capacity; those in use are the heads alone, one per equation and all empty.
  EXPECT_EQ(d.store.cell_counter, f.neq);
  for (i8b e = 1; e <= f.neq; ++e)
    EXPECT_EQ(d.store.cells(e).column, 0);
  EXPECT_EQ(d.row_table.extent(2), 1024);
  EXPECT_EQ(d.row_counter, 0);
  EXPECT_EQ(d.var_pv_size, 0);
  EXPECT_EQ(d.nesting.size(), 0);
  EXPECT_FALSE(d.equation_sums.allocated()); // working stores released
}

// A stand-in statement design: stores two rows, reports invalid transformed arguments, and
// terminates the handler at statement 2 when asked.
bool terminate_at_two = false;
// Both statements store into equation 3, and row_counter runs on between them: statement 1 makes
// rows 1 and 2, statement 2 rows 3 and 4. No room is asked for, because the 8 heads and 3 further
// cells are far below the store's starting size.
void two_row_design(error_handler &eh, const prediction_design_context &, prediction_design &d,
                    prediction_request_arrays &req, i8b j) {
  for (i8b r = 1; r <= 2; ++r) {
    d.store.current_row = ++d.row_counter;
    l_savecol(d.store, 0.5 * static_cast<wp>(r), 3);
  }
  d.var_pv_size += 3;
  d.invalid_arguments += 2;
  req.NPTABL(15, j) = d.row_counter;
  // The flag is a global because the parameters have no place for it. The rows are stored before
  // the stop, so the end of the design has something to clear away.
  if (terminate_at_two && j == 2)
    eh.eht_add({.message = "stop", .etype = ehs_error, .terminate = true});
}

TEST(PredictionDesignEnd, InvalidArgumentsWarningAndTerminatedOutputs) {
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminated" : "designed");
    terminate_at_two = terminate;
    design_fixture f(3, 2, 2);
    error_handler eh;
    prediction_design d;
    k7vprd(eh, f.context(two_row_design), f.req, d);
    EXPECT_EQ(eh.terminate, terminate);
    if (!terminate) {
      // One warning covers the whole run: two statements with 2 invalid arguments each give the 4
      // at the start of the text.
      ASSERT_EQ(eh.message_count, 1);
      EXPECT_EQ(eh.msg(1).message,
                "4invalid arguments to sqrt(), log(), exp() and/or inv() model terms have been "
                "given the result zero");
      EXPECT_EQ(eh.msg(1).etype, ehs_warning);
      EXPECT_EQ(eh.msg(1).location, 1);
      EXPECT_EQ(d.row_counter, 4);
      // Of the four rows in equation 3 the first fills the head and the other three take new
      // cells.
      EXPECT_EQ(d.store.cell_counter, f.neq + 3);
      EXPECT_EQ(f.req.NPTABL(15, 2), 4);
      continue;
    }
    // A terminated design leaves its three outputs allocated and empty.
    EXPECT_TRUE(d.store.cells.allocated());
    EXPECT_EQ(d.store.cells.size(), 0);
    EXPECT_TRUE(d.row_table.allocated());
    EXPECT_EQ(d.row_table.extent(1), 2);
    EXPECT_EQ(d.row_table.extent(2), 0);
    EXPECT_TRUE(d.nesting.allocated());
    EXPECT_EQ(d.nesting.size(), 0);
  }
  // The flag outlives this test, so it goes back to false for whatever uses two_row_design next.
  terminate_at_two = false;
}

TEST(PredictionDesignEnd, PresentTableThatCannotBeFormedDropsEveryStatement) {
  design_fixture f(3, 2, 2);
  f.model.factor_list = {1, 3, 4}; // A is not among the model's factors
  f.model.mt.INTER(1, 2) = -3;     // and no factor of its data column can stand for it
  error_handler eh;
  prediction_design d;
  k7vprd(eh, f.context(), f.req, d);
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "failed to find A when forming present table with factor sizes");
  // Both statements are dropped, although the present list that failed belongs to statement 1.
  for (i8b s = 1; s <= 2; ++s)
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, s), -1);
  EXPECT_EQ(d.row_counter, 0);
}

TEST(PredictionDesignEnd, NestingByLevelCountsIsRefusedForNow) {
  nesting_fixture f;
  // The fixture made its view in the constructor, so this change counts only because the view
  // reads the tables in place. R now has 6 levels against the 5 of S.
  f.model.mt.FLEVEL(2) = 6; // sites numbered 1..5 within each of 6 regions
  prediction_design_context ctx = f.context();
  ctx.neq = 60;
  error_handler eh;
  prediction_design d;
  k7vprd(eh, ctx, f.req, d);
  EXPECT_FALSE(eh.terminate);
  // A single message for two statements: the refusal comes before their design, which would
  // otherwise add a warning for each.
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "predict associations nested by level counts are not implemented yet");
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  for (i8b s = 1; s <= 2; ++s)
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, s), -1);
}

} // namespace
} // namespace prediction_design_test
} // namespace ondrel
