// The design values of the model terms at one prediction point, against rows written out in the
// tests, and the averaging weights and var(PV) size of a statement.
#include "factor_table_fixture.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "prediction/prediction_term_walk.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace ondrel {
namespace prediction_term_walk_test {
namespace {

using prediction_testing::empty_requests;
using prediction_testing::table_entry;
using prediction_testing::texts;

constexpr wp unset = prediction_unset;

// One model factor of the walk's fixture: table entry, equations, data levels, offset.
struct walk_factor {
  table_entry entry;
  i8b size;
  i8b data_levels;
  wp offset = 0.0;
};

// A model over the factors, its terms (factor, random, group), a point over 6 data columns and one
// statement over base factors 1..6 (base factor b reads data column b, and the base record's main
// effect is model factor b).
struct walk_fixture {
  model_tables mt;
  std::vector<i8b> term_factor, term_group, term_kind, size, data_levels;
  std::vector<wp> offset;
  farray2<wp> summary{1, 2, 1, 10};
  farray2<wp> coefficients;
  farray1<wp> data_row{0, 6};
  farray1<i8b> level_map{0, 6};
  prediction_request_arrays req = empty_requests(6, 1);
  prediction_design_state state;
  term_walk_state walk;
  error_handler eh;
  // The supports of covariate bases: register column e names known matrix (1, e) of (2, e) points.
  ainv_mtxs known;
  farray2<i8b> register_;
  std::vector<wp> equation_sums;

  walk_fixture(const std::vector<walk_factor> &factors, const std::vector<std::array<i8b, 3>> &terms) {
    std::vector<table_entry> entries;
    for (const walk_factor &f : factors) {
      entries.push_back(f.entry);
      size.push_back(f.size);
      data_levels.push_back(f.data_levels);
      offset.push_back(f.offset);
    }
    mt = prediction_testing::factor_table(entries);
    for (const auto &t : terms) {
      term_factor.push_back(t[0]);
      term_kind.push_back(t[1]);
      term_group.push_back(t[2]);
    }
    summary.fill(0.0);
    coefficients.allocate(1, 4, 1, static_cast<i8b>(factors.size()));
    coefficients.fill(0.0);
    data_row.fill(unset);
    for (i8b v = 0; v <= 6; ++v)
      level_map(v) = v;
    for (i8b b = 1; b <= std::min<i8b>(6, static_cast<i8b>(factors.size())); ++b) {
      req.FREC(1, b) = b;
      req.FREC(4, b) = b;
    }
    eh.eht_initialise();
  }
  // Averaging weights of base factor b in the statement.
  void weights(i8b b, const std::vector<wp> &w) {
    const i8b first = 50 + 10 * b;
    for (std::size_t k = 0; k < w.size(); ++k)
      req.PVALS(first + static_cast<i8b>(k)) = w[k];
    req.FREC(4, req.NBASE + b) = first;
    req.FREC(5, req.NBASE + b) = static_cast<i8b>(w.size());
  }
  term_walk_model model() const {
    return {.mt = mt,
            .term_factor = term_factor,
            .term_group = term_group,
            .term_kind = term_kind,
            .current_group = 0,
            .factor_size = size,
            .factor_data_levels = data_levels,
            .factor_offset = offset,
            .data_summary = summary,
            .covariate_coefficients = coefficients,
            .special_terms = &register_,
            .known = &known,
            .equation_sums = equation_sums};
  }
  // A support of `points` points followed by its basis table, as register column 1.
  void support(const std::vector<wp> &values, i8b points) {
    const i8b id = known.amtxs_get_free_pos(eh);
    ainv_mtx &m = known.m(id);
    m.AINV.allocate(1, static_cast<i8b>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
      m.AINV(static_cast<i8b>(k + 1)) = values[k];
    register_.allocate(1, 4, 1, 1);
    register_.fill(0);
    register_(1, 1) = id;
    register_(2, 1) = points;
  }
  term_walk_result run(std::map<i8b, wp> &row, i8b inner = 1) {
    std::vector<design_entry> entries;
    const term_walk_point p{
        .data_row = data_row, .level_map = level_map, .statement = 1, .inner_index = inner};
    const term_walk_result r = walk_model_terms(eh, model(), p, req, state, walk, entries);
    row.clear();
    for (const design_entry &e : entries)
      row[e.equation] += e.value;
    return r;
  }
};

walk_factor factor(const char *name, i8b levels, i8b column) {
  return {{name, {levels, 0, column, 0}, levels, 1}, levels, levels};
}
walk_factor covariate(const char *name, i8b column, wp off = 0.0, i8b kind = 1, i8b extra = 0) {
  return {{name, {kind, 0, column, extra}, 1, 1}, 1, 0, off};
}

void expect_row(const std::map<i8b, wp> &got, const std::map<i8b, wp> &want, const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto &[e, v] : want) {
    ASSERT_TRUE(got.contains(e)) << what << ": equation " << e;
    EXPECT_NEAR(got.at(e), v, 1e-12) << what << ": equation " << e;
  }
}

// One-term models: a factor known and averaged, covariates, transformed covariates at valid and
// invalid arguments, powers and a scaled term. Equation of level k = 1 + k.
TEST(prediction_term_walk, one_term_models_give_the_design_values_of_their_kind) {
  const wp two_pi = static_cast<wp>(6.2831854820251465);
  struct case_t {
    const char *what;
    std::vector<walk_factor> factors;
    std::vector<std::pair<i8b, wp>> row_values; // data row positions set
    std::vector<wp> weights;                    // of base factor 1 (column 1)
    std::map<i8b, wp> want;
    i8b invalid;
    bool uneven;
  };
  const std::vector<case_t> cases = {
      {"factor at level 2", {factor("A", 3, 0)}, {{1, 2.0}}, {}, {{3, 1.0}}, 0, false},
      {"factor averaged", {factor("A", 3, 0)}, {}, {}, {{2, 1.0 / 3}, {3, 1.0 / 3}, {4, 1.0 / 3}}, 0, false},
      {"factor with excess weights",
       {factor("A", 3, 0)},
       {},
       {0.2, 0.3, 0.5, 0.7},
       {{2, 0.2}, {3, 0.3}, {4, 0.5}},
       0,
       true},
      {"factor with a short list", {factor("A", 3, 0)}, {}, {0.6, 0.4}, {{2, 0.6}, {3, 0.4}}, 0, true},
      {"zero weights skipped", {factor("A", 3, 0)}, {}, {0.5, 0.0, 0.5}, {{2, 0.5}, {4, 0.5}}, 0, false},
      {"covariate", {covariate("x", 0, 0.5)}, {{1, 2.5}}, {}, {{2, 2.0}}, 0, false},
      {"covariate averaged", {covariate("x", 0, 0.5)}, {}, {}, {{2, 3.25 - 0.5}}, 0, false},
      {"log", {covariate("log(x)", 0, 1.0, -21)}, {{1, 2.0}}, {}, {{2, std::log(3.0)}}, 0, false},
      {"log invalid", {covariate("log(x)", 0, 1.0, -21)}, {{1, -1.0}}, {}, {}, 1, false},
      {"sqrt invalid", {covariate("sqrt(x)", 0, 0.0, -18)}, {{1, -0.5}}, {}, {}, 1, false},
      {"sqrt at 0", {covariate("sqrt(x)", 0, 0.0, -18)}, {{1, 0.0}}, {}, {}, 0, false},
      {"inv invalid", {covariate("inv(x)", 0, 2.0, -20)}, {{1, -2.0}}, {}, {}, 1, false},
      {"inv", {covariate("inv(x)", 0, 2.0, -20)}, {{1, 2.0}}, {}, {{2, 0.25}}, 0, false},
      {"exp invalid", {covariate("exp(x)", 0, 0.0, -19)}, {{1, 35.5}}, {}, {}, 1, false},
      {"exp at 35", {covariate("exp(x)", 0, 0.0, -19)}, {{1, 35.0}}, {}, {{2, std::exp(35.0)}}, 0, false},
      {"sin",
       {covariate("sin(x)", 0, 4.0, -16)},
       {{1, 1.5}},
       {},
       {{2, std::sin(two_pi * 1.5 / 4.0)}},
       0,
       false},
      {"cos averaged",
       {covariate("cos(x)", 0, 4.0, -17)},
       {},
       {},
       {{2, std::cos(two_pi * 3.25 / 4.0)}},
       0,
       false},
      {"above threshold", {covariate("gt(x)", 0, 2.0, -22)}, {{1, 2.5}}, {}, {{2, 1.0}}, 0, false},
      {"below threshold", {covariate("lt(x)", 0, 2.0, -23)}, {{1, 2.5}}, {}, {}, 0, false},
  };
  for (const case_t &c : cases) {
    walk_fixture w(c.factors, {{1, 0, 0}});
    w.summary(2, 1) = 3.25; // data-row position 1 averaged
    for (const auto &[pos, v] : c.row_values)
      w.data_row(pos) = v;
    if (!c.weights.empty())
      w.weights(1, c.weights);
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed) << c.what;
    expect_row(row, c.want, c.what);
    EXPECT_EQ(w.walk.invalid_arguments, c.invalid) << c.what;
    EXPECT_EQ(!w.walk.uneven_weights.empty(), c.uneven) << c.what;
    EXPECT_EQ(w.eh.message_count, 0) << c.what;
  }
}

// A power term of two columns: v(d) = x(d)^(extra/1000) goes to offsets 1..d; a scaled term
// multiplies the term it scales by argument x 10^-extra in single precision.
TEST(prediction_term_walk, powers_and_scaled_terms) {
  {
    walk_fixture w({{{"pow(x)", {-30, 0, 0, 500}, 2, 2}, 2, 0, 0.0}}, {{1, 0, 0}});
    w.data_row(1) = 4.0;
    w.data_row(2) = 9.0;
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 2.0 + 3.0}, {3, 3.0}}, "power");
  }
  {
    // Factor 1 scales factor 2 (covariate at column 1) by 25 x 10^-1 = 2.5; factor 3 (a covariate
    // at column 2) follows, so the scaled term keeps its own equation.
    walk_fixture w({{{"scale", {-12, 2, 25, 1}, 1, 0}, 1, 0}, covariate("x", 0), covariate("z", 1)},
                   {{1, 0, 0}, {3, 0, 0}});
    w.data_row(1) = 2.0;
    w.data_row(2) = 7.0;
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, static_cast<wp>(2.5f) * 2.0}, {3, 7.0}}, "scaled");
  }
}

// Terms left out: one of another group advances its equations; an excluded scaled term advances
// nothing; a term with selection code -1 is left out; an averaged random term is ignored unless the
// statement includes it or random terms are in and its base record has a main effect.
TEST(prediction_term_walk, skipped_and_ignored_terms_keep_later_equation_numbers) {
  // Terms: A (3, fixed), B (4, random, base factor 2), x (covariate of column 3), group 1 term C.
  const std::vector<walk_factor> f = {factor("A", 3, 0), factor("B", 4, 1), covariate("x", 2),
                                      factor("C", 2, 3)};
  auto fixture = [&] {
    walk_fixture w(f, {{1, 0, 0}, {4, 0, 1}, {2, 1, 0}, {3, 0, 0}});
    w.data_row(1) = 1.0;
    w.data_row(3) = 5.0;
    return w;
  };
  // A: equations 2..4, C: 5..6 (left out), B: 7..10, x: 11.
  std::map<i8b, wp> row;
  {
    walk_fixture w = fixture();
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 1.0}, {11, 5.0}}, "random B ignored");
  }
  {
    walk_fixture w = fixture();
    w.req.NPTABL(nptabl_term_selection, 1) = 9; // the block starts after its recorded position
    w.req.IVALS(10) = 0;                        // A
    w.req.IVALS(11) = 0;                        // C
    w.req.IVALS(12) = 1;                        // B explicitly included
    w.req.IVALS(13) = -1;                       // x left out
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 1.0}, {7, 0.25}, {8, 0.25}, {9, 0.25}, {10, 0.25}}, "B included, x excluded");
  }
  {
    walk_fixture w = fixture();
    w.req.NPTABL(nptabl_random, 1) = 1; // B's base record has main effect 2
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 1.0}, {7, 0.25}, {8, 0.25}, {9, 0.25}, {10, 0.25}, {11, 5.0}}, "random terms in");
  }
  {
    // An excluded scaled term does not advance: x keeps equation 2.
    walk_fixture w({{{"scale", {-12, 2, 1, 0}, 1, 0}, 1, 0}, covariate("z", 0), covariate("x", 2)},
                   {{1, 0, 0}, {3, 0, 0}});
    w.data_row(3) = 4.0;
    w.req.NPTABL(nptabl_term_selection, 1) = 1;
    w.req.IVALS(2) = -1;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 4.0}}, "excluded scaled term");
  }
}

// An interaction of two averaged factors gets the products of their weights, the first component
// slowest; one known and one averaged, the known level's block.
TEST(prediction_term_walk, interactions_combine_their_components_first_slowest) {
  // Factor 3 is the node A.B: component A (kind 1), next factor 4 (node for B), B final.
  const std::vector<walk_factor> f = {
      factor("A", 2, 0), factor("B", 3, 1), {{"A.B", {1, 2, 1, 0}, 6, 0}, 6, 0}};
  std::map<i8b, wp> row;
  {
    walk_fixture w(f, {{3, 0, 0}});
    w.weights(1, {0.25, 0.75});
    w.weights(2, {0.5, 0.2, 0.3});
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    std::map<i8b, wp> want;
    const wp a[2] = {0.25, 0.75}, b[3] = {0.5, 0.2, 0.3};
    for (i8b i = 1; i <= 2; ++i)
      for (i8b k = 1; k <= 3; ++k)
        want[1 + (i - 1) * 3 + k] = a[i - 1] * b[k - 1];
    expect_row(row, want, "both averaged");
  }
  {
    walk_fixture w(f, {{3, 0, 0}});
    w.data_row(1) = 2.0;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{5, 1.0 / 3}, {6, 1.0 / 3}, {7, 1.0 / 3}}, "A at 2, B averaged");
  }
}

// A term of x at one level of A (position 1), x at position 2 holding 4: A at a value, or averaged with
// or without weights.
struct level_case {
  const char *what;
  wp a;
  std::vector<wp> weights;
  std::map<i8b, wp> want;
};
void expect_level_cases(const std::function<walk_fixture()> &make, const std::vector<level_case> &cases) {
  for (const level_case &c : cases) {
    walk_fixture w = make();
    w.data_row(1) = c.a;
    w.data_row(2) = 4.0;
    if (!c.weights.empty())
      w.weights(1, c.weights);
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed) << c.what;
    expect_row(row, c.want, c.what);
    EXPECT_TRUE(texts(w.eh).empty()) << c.what;
  }
}

// A condition term (x at level 2 of A): its value at level 2, nothing at another level, the weight
// of level 2 where A is averaged, and nothing when A is averaged without weights in a fixed term.
TEST(prediction_term_walk, condition_terms_apply_at_their_level) {
  const std::vector<walk_factor> f = {
      factor("A", 3, 0), covariate("x", 1), {{"at(A,2):x", {1, 2, -2, 0}, 1, 0}, 1, 0}};
  expect_level_cases(
      [&] {
        return walk_fixture(f, {{3, 0, 0}});
      },
      {
          {"at level 2", 2.0, {}, {{2, 4.0}}},
          {"at level 3", 3.0, {}, {}},
          {"averaged with weights", unset, {0.2, 0.3, 0.5}, {{2, 0.3 * 4.0}}},
          {"averaged without weights", unset, {}, {}},
      });
}

// Sum-to-zero coding of a factor of 3 levels in 2 equations.
TEST(prediction_term_walk, sum_to_zero_coding) {
  const walk_factor a{{"A", {3, 0, 0, -1}, 3, 1}, 2, 3};
  struct case_t {
    const char *what;
    wp x;
    std::vector<wp> weights;
    std::map<i8b, wp> want;
  };
  const std::vector<case_t> cases = {
      {"level 1", 1.0, {}, {{2, 1.0}}},
      {"last level", 3.0, {}, {{2, -1.0}, {3, -1.0}}},
      {"three weights", unset, {0.5, 0.3, 0.2}, {{2, 0.3}, {3, 0.1}}},
  };
  for (const case_t &c : cases) {
    walk_fixture w({a}, {{1, 0, 0}});
    w.data_row(1) = c.x;
    if (!c.weights.empty())
      w.weights(1, c.weights);
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed) << c.what;
    expect_row(row, c.want, c.what);
  }
}

// Covariate bases read their support: points 0, 1, 2, 4. pol and leg (a column of the basis per level,
// level k at point p holding 10 k + p) take the nearest point, the lower one at a midpoint, the first
// or last beyond them, and are not averaged; spl (a row per point, point p holding 10 p + k at level
// k) interpolates between the rows of the two points around x and averages the rows over the points
// unless it is a random term left out.
TEST(prediction_term_walk, covariate_bases_at_the_points_of_their_support) {
  const std::vector<wp> columns = {0, 1, 2, 4, 11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34};
  const std::vector<wp> rows = {0, 1, 2, 4, 11, 12, 21, 22, 31, 32, 41, 42};
  struct case_t {
    const char *what;
    i8b kind;
    wp x;
    std::map<i8b, wp> want; // equation of level k = 1 + k
  };
  const std::vector<case_t> cases = {
      {"pol at a point", -7, 2.0, {{2, 13}, {3, 23}, {4, 33}}},
      {"pol at a midpoint", -7, 0.5, {{2, 11}, {3, 21}, {4, 31}}},
      {"pol above a midpoint", -7, 0.51, {{2, 12}, {3, 22}, {4, 32}}},
      {"leg at the upper midpoint", -13, 3.0, {{2, 13}, {3, 23}, {4, 33}}},
      {"leg below the points", -13, -5.0, {{2, 11}, {3, 21}, {4, 31}}},
      {"pol above the points", -7, 10.0, {{2, 14}, {3, 24}, {4, 34}}},
      {"spl between points", -3, 1.5, {{2, 26}, {3, 27}}},
      {"spl in a wider interval", -3, 3.0, {{2, 36}, {3, 37}}},
      {"spl at a point", -3, 2.0, {{2, 31}, {3, 32}}},
      {"spl below the points", -3, -1.0, {{2, 11}, {3, 12}}},
      {"spl above the points", -3, 5.0, {{2, 41}, {3, 42}}},
      {"spl averaged", -3, unset, {{2, 26}, {3, 27}}},
  };
  for (const case_t &c : cases) {
    const bool spline = c.kind == -3;
    const i8b levels = spline ? 2 : 3;
    walk_fixture w({{{"basis(x)", {c.kind, 1, 0, 4}, levels, 1}, levels, 0}}, {{1, 0, 0}});
    w.support(spline ? rows : columns, 4);
    w.data_row(1) = c.x;
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed) << c.what;
    expect_row(row, c.want, c.what);
    EXPECT_TRUE(texts(w.eh).empty()) << c.what;
  }
  // A random spline averaged is left out as any averaged random term is, here under "exrandom".
  walk_fixture w({{{"spl(x)", {-3, 1, 0, 4}, 2, 1}, 2, 0}}, {{1, 1, 0}});
  w.support(rows, 4);
  w.req.NPTABL(nptabl_random, 1) = -1;
  std::map<i8b, wp> row;
  ASSERT_EQ(w.run(row), term_walk_result::completed);
  EXPECT_TRUE(row.empty());
}

// Messages of the walk: a polynomial basis averaged, one at a value without its support, a sum-to-zero
// factor in a random term, a condition node without a next factor.
TEST(prediction_term_walk, kinds_it_cannot_use_drop_the_statement_with_their_messages) {
  struct case_t {
    const char *what;
    walk_factor f;
    i8b term_kind;
    wp x;
    term_walk_result result;
    std::vector<std::string> messages;
    std::vector<i8b> codes;
  };
  const std::vector<case_t> cases = {
      {"spline averaged",
       {{"spl(x,7)", {-13, 0, 0, 0}, 7, 1}, 7, 0},
       1,
       unset,
       term_walk_result::drop_statement,
       {"predict statement 1 aborted, cannot average over spl(x,7)",
        "nominate a particular level of x to predict"},
       {7, 9}},
      {"spline at a value",
       {{"spl(x,7)", {-7, 0, 0, 0}, 7, 1}, 7, 0},
       1,
       2.0,
       term_walk_result::drop_statement,
       {"aborting predict statement 1",
        "factor: spl(x,7), number of levels: 7, iterm: 1, tyfact: 1, nlev: 0, inter: -7 0 0 0"},
       {9}},
      {"random sum-to-zero",
       {{"A", {3, 0, 0, -1}, 3, 1}, 2, 3},
       1,
       1.0,
       term_walk_result::drop_statement,
       {"aborting predict statement 1",
        "factor: A, number of levels: 2, iterm: 1, tyfact: 1, nlev: 3, inter: 3 0 0 -1"},
       {9}},
      {"condition node without next",
       {{"at(A,1)", {1, 0, -1, 0}, 1, 0}, 1, 0},
       0,
       1.0,
       term_walk_result::end_design,
       {"Unexpected Old COndition 250"},
       {6}},
  };
  for (const case_t &c : cases) {
    walk_fixture w({c.f}, {{1, c.term_kind, 0}});
    w.data_row(1) = c.x;
    std::map<i8b, wp> row;
    EXPECT_EQ(w.run(row), c.result) << c.what;
    EXPECT_EQ(texts(w.eh), c.messages) << c.what;
    std::vector<i8b> codes;
    for (i8b k = 1; k <= w.state.notice_count; ++k)
      codes.push_back(w.state.notice_codes(k));
    EXPECT_EQ(codes, c.codes) << c.what;
  }
}

// An alias stands for its factor, for the whole term and for each component, followed twice at most:
// A (3 levels, position 1), B (4, position 2), ar1(B) and id(ar1(B)) aliases of B, the nodes A:ar1(B)
// and diag(A):id(ar1(B)) (component an alias of A). A component's alias read as the factor itself
// would take its INTER(3), a factor number, for a data column. A third hop is not followed.
TEST(prediction_term_walk, aliases_stand_for_the_factors_they_name) {
  const std::vector<walk_factor> f = {
      factor("A", 3, 0),
      factor("B", 4, 1),
      {{"ar1(B)", {-40, 1, 2, 1}, 4, 1}, 4, 0},
      {{"id(ar1(B))", {-40, 0, 3, 0}, 4, 1}, 4, 0},
      {{"A:ar1(B)", {1, 3, 2, 4}, 12, 0}, 12, 0},
      {{"diag(A)", {-40, 24, 1, 0}, 3, 1}, 3, 0},
      {{"diag(A):id(ar1(B))", {6, 4, 3, 4}, 12, 0}, 12, 0},
      {{"us(id(ar1(B)))", {-40, 25, 4, 0}, 4, 1}, 4, 0},
  };
  struct case_t {
    const char *what;
    i8b term;
    std::map<i8b, wp> want; // equation of level k of the term = 1 + k
  };
  const std::vector<case_t> cases = {
      {"one hop", 3, {{1 + 3, 1.0}}},
      {"two hops", 4, {{1 + 3, 1.0}}},
      {"an alias after a component", 5, {{1 + 4 + 3, 1.0}}},
      {"an alias as the component", 7, {{1 + 8 + 3, 1.0}}},
  };
  for (const case_t &c : cases) {
    walk_fixture w(f, {{c.term, 1, 0}});
    w.data_row(1) = 2.0; // A (factor 6 is an alias of it, not a reader of position 2)
    w.data_row(2) = 3.0; // B
    if (c.term == 7)
      w.data_row(1) = 3.0;
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed) << c.what;
    expect_row(row, c.want, c.what);
  }
  walk_fixture w(f, {{8, 1, 0}});
  w.data_row(2) = 3.0;
  std::map<i8b, wp> row;
  EXPECT_EQ(w.run(row), term_walk_result::drop_statement);
  EXPECT_EQ(texts(w.eh).front(), "aborting predict statement 1");
}

// at(A, 2):x over A (3 levels, position 1) and x (position 2): x where A is at level 2, nothing at
// another level; averaged, the weight of level 2, else a third (next(f) = 3 levels), or what the
// associated factors give it; an at() beyond the levels cannot be weighted.
TEST(prediction_term_walk, at_terms_apply_at_their_level) {
  const auto fixture = [](i8b level) {
    const std::string name = "at(A," + std::to_string(level) + ")"; // copied into the fixture's table
    walk_fixture w({factor("A", 3, 0),
                    covariate("x", 1),
                    {{name.c_str(), {-15, 3, 0, level}, 1, 1}, 1, 0},
                    {{"at:x", {3, 2, 1, 1}, 1, 0}, 1, 0}},
                   {{4, 0, 0}});
    w.data_row(2) = 4.0;
    return w;
  };
  expect_level_cases([&] { return fixture(2); },
                     {
                         {"at level 2", 2.0, {}, {{2, 4.0}}},
                         {"at level 2.7 (truncated)", 2.7, {}, {{2, 4.0}}},
                         {"at level 3", 3.0, {}, {}},
                         {"averaged", unset, {}, {{2, 4.0 / 3}}},
                         {"averaged with weights", unset, {0.2, 0.3, 0.5}, {{2, 0.3 * 4.0}}},
                         {"averaged with a short list", unset, {0.6}, {}},
                     });
  {
    // A term with two associated factors of one list met before: the multiplier itself.
    walk_fixture w = fixture(2);
    w.state.held_position = 1;
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 4.0}}, "held position");
  }
  {
    // An associated factor recorded in the term, none classified in its group: the multiplier times
    // the equation sum of the level (equation NESTB + 2).
    walk_fixture w = fixture(2);
    w.state.associate_position = 1;
    w.state.associated_count = 1;
    w.state.units_count = 1;
    w.state.NESTB(1) = 10;
    w.state.recorded_position = 1;
    w.equation_sums.assign(20, 0.0);
    w.equation_sums[11] = 7.0; // equation 12
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    expect_row(row, {{2, 28.0}}, "recorded position");
  }
  walk_fixture w = fixture(5);
  std::map<i8b, wp> row;
  EXPECT_EQ(w.run(row), term_walk_result::drop_statement);
  EXPECT_EQ(texts(w.eh),
            std::vector<std::string>{"failed to determine weight for at(A,5) for predict statement 1"});
  std::vector<i8b> codes;
  for (i8b k = 1; k <= w.state.notice_count; ++k)
    codes.push_back(w.state.notice_codes(k));
  EXPECT_EQ(codes, (std::vector<i8b>{8, 9}));
}

// fac() takes the level the fit's design gives a record at the support point nearest to the covariate
// (points 1, 2, 4, 8; the lower at a midpoint); of two covariates (pairs (1,1), (2,1), (1,2), (3,2)) the
// point nearest by squared distance. Averaged, as a factor of its points; a random one is left out.
TEST(prediction_term_walk, fac_terms_take_the_level_of_the_nearest_point) {
  struct case_t {
    const char *what;
    bool pair;
    wp z, w;
    i8b term_kind;
    std::map<i8b, wp> want; // equation of level k = 1 + k
  };
  const std::vector<case_t> cases = {
      {"at a point", false, 4.0, unset, 0, {{1 + 3, 1.0}}},
      {"below a midpoint", false, 2.9, unset, 0, {{1 + 2, 1.0}}},
      {"at a midpoint", false, 3.0, unset, 0, {{1 + 2, 1.0}}},
      {"beyond the points", false, 100.0, unset, 0, {{1 + 4, 1.0}}},
      {"averaged", false, unset, unset, 0, {{2, 0.25}, {3, 0.25}, {4, 0.25}, {5, 0.25}}},
      {"averaged random", false, unset, unset, 1, {}},
      {"a pair", true, 2.0, 1.0, 0, {{1 + 2, 1.0}}},
      {"near a pair", true, 1.1, 1.8, 0, {{1 + 3, 1.0}}},
      {"a pair averaged", true, unset, unset, 0, {{2, 0.25}, {3, 0.25}, {4, 0.25}, {5, 0.25}}},
  };
  for (const case_t &c : cases) {
    // fac(z) reads position 1; fac(z,w) reads z at 1 and w at 2 (argument 1000 x 2 + 0).
    walk_fixture w({{{"fac", {-5, 1, c.pair ? 2000 : 0, 4}, 4, 0}, 4, 0}}, {{1, c.term_kind, 0}});
    w.support(c.pair ? std::vector<wp>{1, 1, 2, 1, 1, 2, 3, 2} : std::vector<wp>{1, 2, 4, 8}, c.pair ? 8 : 4);
    w.data_row(1) = c.z;
    w.data_row(2) = c.w;
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed) << c.what;
    expect_row(row, c.want, c.what);
  }
}

// The terms whose values the walk forms as the fit's design does, and those refused before the fit.
TEST(prediction_term_walk, checked_terms) {
  using prediction_testing::data_factor;
  const model_tables mt = prediction_testing::factor_table({
      data_factor("A", 3, 0),                     // 1
      data_factor("x", 1, 1),                     // 2
      {"animal", {-1, -1, 2, 1}, 60, 1},          // 3 a pedigree factor
      {"vm(A)", {-2, 0, 0, 2}, 3, 1},             // 4 a known matrix on A's column
      {"at(A,2)", {-15, 3, 0, 2}, 1, 1},          // 5
      {"pow(x,2)", {-30, 0, 1, 2000}, 1, 1},      // 6
      {"pow(v,2)", {-30, 0, 1, 2000}, 2, 2},      // 7 of two columns
      {"fac(x)", {-5, 1, 1, 9}, 9, 0},            // 8
      {"pol(x,2)", {-7, 1, 1, 9}, 3, 0},          // 9
      {"ar1(A)", {-40, 1, 1, 1}, 3, 1},           // 10
      {"fa(A,1)", {-40, 31, 1, 1}, 4, 1},         // 11 adds a level
      {"at(A,2):x", {5, 2, 1, 1}, 1, 0},          // 12
      {"ar1(A):pol(x,2)", {10, 9, 1, 3}, 9, 0},   // 13
      {"fa(A,1):x", {11, 2, 1, 1}, 4, 0},         // 14
      {"at(A,2).x", {1, 2, -2, 0}, 1, 0},         // 15 a condition node
      {"and(x,0.5)", {-12, 2, 5, 1}, 1, 0},       // 16
      {"uni(A)", {-9, 0, 0, 0}, 3, 1},            // 17
      {"grm(A)", {-27, 0, 0, 1}, 3, 1},           // 18
      {"trait", {-8, 0, -1, 0}, 2, 0},            // 19
      {"trait:A", {19, 1, 2, 3}, 6, 0},           // 20
      {"id(ar1(ar1(A)))", {-40, 0, 22, 0}, 3, 1}, // 21 three hops
      {"ar1(ar1(A))", {-40, 1, 10, 1}, 3, 1},     // 22 two hops
      {"con(A)", {2, 0, 0, -1}, 2, 1},            // 23 sum-to-zero coded
  });
  struct case_t {
    i8b f;
    bool checked;
  };
  const std::vector<case_t> cases = {
      {1, true},   {2, true},   {3, true},   {4, true},   {5, true},  {6, true},   {7, false},  {8, true},
      {9, true},   {10, true},  {11, false}, {12, true},  {13, true}, {14, false}, {15, false}, {16, false},
      {17, false}, {18, false}, {20, true},  {21, false}, {22, true}, {23, false}};
  for (const case_t &c : cases)
    EXPECT_EQ(walk_checked_term(mt, c.f, 2, 3), c.checked) << mt.FACTOR(c.f);
  EXPECT_FALSE(walk_checked_term(mt, 20, 1, 3)) << "a trait factor without several traits";
  std::vector<i8b> positions;
  term_positions(mt, 13, positions);
  term_positions(mt, 20, positions);
  EXPECT_EQ(positions, (std::vector<i8b>{1, 2, 1}));
}

// "classify A average B" over mu + A (3) + B (4) + random C: the row of A = i is 1, A_i and a quarter
// of every B level, written densely here and compared whole.
TEST(prediction_term_walk, classify_a_average_b_rows_against_dense_rows) {
  const std::vector<walk_factor> f = {covariate("mu", 0), factor("A", 3, 1), factor("B", 4, 2),
                                      factor("C", 5, 3)};
  const i8b neq = 1 + 1 + 3 + 4 + 5;
  for (i8b i = 1; i <= 3; ++i) {
    walk_fixture w(f, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 0}});
    w.data_row(1) = 1.0; // mu's column holds 1 in every record
    w.data_row(2) = static_cast<wp>(i);
    std::map<i8b, wp> row;
    ASSERT_EQ(w.run(row), term_walk_result::completed);
    std::vector<wp> dense(static_cast<std::size_t>(neq + 1), 0.0), want(dense);
    for (const auto &[e, v] : row) {
      ASSERT_LE(e, neq);
      dense[static_cast<std::size_t>(e)] = v;
    }
    want[2] = 1.0;
    want[static_cast<std::size_t>(2 + i)] = 1.0;
    for (std::size_t b = 6; b <= 9; ++b)
      want[b] = 0.25;
    EXPECT_EQ(dense, want) << "A = " << i;
  }
}

// Default weights store 1/(levels with data) for the levels with data when some level has none;
// given weights summing off their expectation get the notice; weights that do not fit fail.
TEST(prediction_term_walk, averaging_weights_default_and_given) {
  const std::vector<walk_factor> f = {covariate("mu", 0), factor("A", 4, 1)};
  walk_fixture w(f, {{1, 0, 0}, {2, 0, 0}});
  w.req.FREC(1, 1) = 2; // base factor 1 is model factor 2 (equations 3..6), its own main effect
  w.req.FREC(4, 1) = 2;
  const std::vector<i8b> occurrences = {9, 9, 3, 0, 2, 4};
  std::vector<wp> sums(6, 1.0);
  const i8b c = w.req.NBASE + 1;
  w.req.FREC(4, c) = 1; // default weights requested
  w.req.LPVALS = 5;
  ASSERT_TRUE(averaging_weights(w.eh, w.model(), occurrences, w.req, 1, 1, 1.0, 100, sums));
  EXPECT_EQ(w.req.FREC(4, c), 5);
  EXPECT_EQ(w.req.FREC(5, c), 4);
  EXPECT_EQ(w.req.LPVALS, 9);
  for (i8b k = 1; k <= 4; ++k)
    EXPECT_DOUBLE_EQ(w.req.PVALS(4 + k), k == 2 ? 0.0 : 1.0 / 3) << k;

  // Not fitting below the limit.
  w.req.FREC(4, c) = 1;
  w.req.FREC(5, c) = 0;
  EXPECT_FALSE(averaging_weights(w.eh, w.model(), occurrences, w.req, 1, 1, 1.0, 12, sums));

  // Given weights: sum 1.5 against 1, then against 2 levels of an enclosing factor.
  w.req.FREC(4, c) = 20;
  w.req.FREC(5, c) = 3;
  w.req.PVALS(20) = 0.5;
  w.req.PVALS(21) = 0.5;
  w.req.PVALS(22) = 0.5;
  sums[0] = 7.0;
  ASSERT_TRUE(averaging_weights(w.eh, w.model(), occurrences, w.req, 1, 1, 1.0, 100, sums));
  EXPECT_EQ(sums[0], 1.0);
  ASSERT_TRUE(averaging_weights(w.eh, w.model(), occurrences, w.req, 1, 1, 1.5, 100, sums));
  EXPECT_EQ(texts(w.eh), std::vector<std::string>{"the sum of weights for A is 1.50, but expecting 1."});
  EXPECT_EQ(w.eh.msg(1).etype, ehs_notice);
}

TEST(prediction_term_walk, var_pv_size_is_counted_without_wrapping) {
  error_handler eh;
  eh.eht_initialise();
  i8b size = 0;
  ASSERT_TRUE(add_var_pv_rows(eh, size, 4, false));
  EXPECT_EQ(size, 10);
  ASSERT_TRUE(add_var_pv_rows(eh, size, 4, true));
  EXPECT_EQ(size, 14);
  // 2^32 rows: n(n+1) leaves 64-bit range although n(n+1)/2 would not wrap back below 1.
  EXPECT_FALSE(add_var_pv_rows(eh, size, i8b{1} << 32, false));
  EXPECT_EQ(size, 14);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "too many predict values to form var(PV)");
  error_handler eh2;
  eh2.eht_initialise();
  i8b big = std::numeric_limits<i8b>::max() - 2;
  EXPECT_FALSE(add_var_pv_rows(eh2, big, 3, true));
  EXPECT_TRUE(eh2.terminate);
}

} // namespace
} // namespace prediction_term_walk_test
} // namespace ondrel
