// The statement-level steps of the prediction design: factor roles and the inner value loop, the
// associated-factor and parallel-list checks with their messages, the cell count, the predict
// weights list and the averaging notice.
#include "factor_table_fixture.hpp"
#include "foundation/error_handler_type.hpp"
#include "prediction/prediction_statement_steps.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace prediction_statement_steps_test {
namespace {

using prediction_testing::data_factor;
using prediction_testing::empty_requests;
using prediction_testing::texts;

// Model factors A (3 levels), B (4), C (2) as base factors 1..3 reading data columns 1..3, one term
// each; statement 1.
struct steps_fixture {
  model_tables mt = prediction_testing::factor_table(
      {data_factor("A", 3, 0), data_factor("B", 4, 1), data_factor("C", 2, 2)});
  std::vector<i8b> terms{1, 2, 3}, zeros{0, 0, 0}, sizes{3, 4, 2};
  std::vector<wp> offsets{0, 0, 0};
  prediction_request_arrays req = empty_requests(3, 1);
  prediction_design_state state;
  error_handler eh;
  steps_fixture() {
    for (i8b b = 1; b <= 3; ++b) {
      req.FREC(1, b) = b;
      req.FREC(2, b) = b;
      req.FREC(4, b) = b;
    }
    eh.eht_initialise();
  }
  i8b col(i8b b) const { return req.NBASE + b; }
  term_walk_model model() const {
    return {.mt = mt,
            .term_factor = terms,
            .term_group = zeros,
            .term_kind = zeros,
            .factor_size = sizes,
            .factor_data_levels = sizes,
            .factor_offset = offsets,
            .data_summary = {},
            .covariate_coefficients = {}};
  }
};

TEST(prediction_statement_steps, roles_inner_loop_and_cells) {
  steps_fixture f;
  // A averaged (given weights summing to 1), B classified with 3 values, C named without data column:
  // the index factor of the inner loop with 4 values from PVALS(30).
  f.req.FREC(2, 3) = 0;
  f.req.FREC(4, f.col(1)) = 20;
  f.req.FREC(5, f.col(1)) = 3;
  f.req.PVALS(20) = 0.2;
  f.req.PVALS(21) = 0.3;
  f.req.PVALS(22) = 0.5;
  f.req.FREC(1, f.col(2)) = 1;
  f.req.FREC(3, f.col(2)) = 3;
  f.req.FREC(1, f.col(3)) = 1;
  f.req.FREC(2, f.col(3)) = 30;
  f.req.FREC(3, f.col(3)) = 4;
  const std::vector<i8b> occurrences(10, 1);
  std::vector<wp> sums(3, 1.0);
  statement_roles roles;
  ASSERT_EQ(statement_factor_roles(f.eh, f.model(), occurrences, f.req, f.state, 1, 7, 100, sums, roles),
            roles_result::designed);
  EXPECT_EQ(roles.index_factor, 3);
  EXPECT_TRUE(roles.named_index);
  EXPECT_EQ(roles.inner_count, 4);
  EXPECT_EQ(roles.value_start, 30);
  EXPECT_FALSE(roles.rescale);
  EXPECT_EQ(f.req.FREC(6, f.col(1)), -1);
  EXPECT_EQ(f.req.FREC(6, f.col(2)), 0);
  EXPECT_EQ(f.req.FREC(6, f.col(3)), -1);
  EXPECT_EQ(statement_cells(f.req, 1, roles), 3 * 4);
  EXPECT_EQ(f.eh.message_count, 0);

  // Without an index factor the inner loop runs the default count; a classified factor without
  // values raises code 12; a follower of a parallel list adds no cells.
  steps_fixture g;
  g.req.FREC(1, g.col(2)) = 1; // B named, no values
  g.req.FREC(1, g.col(3)) = 1;
  g.req.FREC(3, g.col(3)) = 2;
  g.req.FREC(1, g.col(1)) = 1;
  g.req.FREC(3, g.col(1)) = 2;
  g.req.FREC(7, g.col(1)) = -1;
  ASSERT_EQ(statement_factor_roles(g.eh, g.model(), occurrences, g.req, g.state, 1, 7, 100, sums, roles),
            roles_result::designed);
  EXPECT_EQ(roles.inner_count, 7);
  EXPECT_EQ(g.state.notice_count, 1);
  EXPECT_EQ(g.state.notice_codes(1), 12);
  // B, named without values, leaves the statement no cells.
  EXPECT_EQ(statement_cells(g.req, 1, roles), 0);
  g.req.FREC(1, g.col(2)) = 0;
  EXPECT_EQ(statement_cells(g.req, 1, roles), 7 * 2);
}

TEST(prediction_statement_steps, default_weights_that_do_not_fit_mark_the_statement) {
  steps_fixture f;
  f.req.FREC(4, f.col(2)) = 1; // B averaged with default weights; its level 3 has no data
  std::vector<i8b> occurrences(10, 1);
  occurrences[3 + 3 + 1 - 1] = 0; // equations: A 2..4, B 5..8
  std::vector<wp> sums(3, 1.0);
  statement_roles roles;
  f.req.LPVALS = 98;
  EXPECT_EQ(statement_factor_roles(f.eh, f.model(), occurrences, f.req, f.state, 1, 1, 100, sums, roles),
            roles_result::no_weight_room);
  f.req.LPVALS = 40;
  ASSERT_EQ(statement_factor_roles(f.eh, f.model(), occurrences, f.req, f.state, 1, 1, 100, sums, roles),
            roles_result::designed);
  EXPECT_EQ(f.req.FREC(4, f.col(2)), 40);
  EXPECT_EQ(f.req.FREC(5, f.col(2)), 4);
  const std::vector<wp> want{1.0 / 3, 1.0 / 3, 0.0, 1.0 / 3};
  for (i8b k = 0; k < 4; ++k)
    EXPECT_DOUBLE_EQ(f.req.PVALS(40 + k), want[static_cast<std::size_t>(k)]) << k;
}

// The messages of the statement checks, each with the state it leaves.
TEST(prediction_statement_steps, check_messages) {
  {
    steps_fixture f;
    f.state.associate_position = 1;
    f.state.associated_count = 2;
    f.state.units_count = 2;
    f.state.NESTA(1) = 1;
    f.state.NESTA(2) = 2;
    f.state.NAVE(1) = -1;
    f.state.NAVE(2) = -2;
    EXPECT_FALSE(associated_factors_allowed(f.eh, f.mt, f.req, f.state, 1));
    EXPECT_EQ(texts(f.eh),
              std::vector<std::string>{
                  "aborting predict statement 1, unable to predict both associated factors A and B"});
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 1), -1);
    // In separate associate lists both may be classified.
    f.state.tens_count = 1;
    f.state.units_count = 1;
    f.req.NPTABL(nptabl_outcome, 1) = 0;
    EXPECT_TRUE(associated_factors_allowed(f.eh, f.mt, f.req, f.state, 1));
  }
  {
    steps_fixture f;
    f.req.NPTABL(nptabl_parallel, 1) = -1;
    f.req.FREC(3, f.col(1)) = 3;
    f.req.FREC(3, f.col(3)) = 2;
    EXPECT_FALSE(parallel_lengths_agree(f.eh, f.mt, f.req, f.state, 1));
    EXPECT_EQ(texts(f.eh),
              (std::vector<std::string>{
                  "aborting predict statement 1, the parallel argument lists are not all the same "
                  "length (3, 2)",
                  "A 3", "C 2"}));
    EXPECT_EQ(f.state.notice_codes(1), 5);
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 1), -1);
  }
  {
    // Lead factor 1 with 6 values for a present factor taking 2 values a point: 3 points, as C's 3.
    steps_fixture f;
    f.req.NPTABL(nptabl_parallel, 1) = 1;
    f.req.FREC(5, 1) = -2;
    f.req.FREC(3, f.col(1)) = 6;
    f.req.FREC(3, f.col(3)) = 3;
    f.req.FREC(7, f.col(3)) = -1;
    EXPECT_TRUE(parallel_lengths_agree(f.eh, f.mt, f.req, f.state, 1));
    f.req.FREC(3, f.col(3)) = 4;
    EXPECT_FALSE(parallel_lengths_agree(f.eh, f.mt, f.req, f.state, 1));
    EXPECT_EQ(f.eh.msg(1).message,
              "aborting predict statement 1, the parallel argument lists are not all the same length (3, 4)");
  }
  {
    steps_fixture f;
    averaging_notices(f.eh, f.mt, f.sizes, {2}, 1);
    EXPECT_EQ(texts(f.eh), (std::vector<std::string>{"in averaging B with 4 levels for predict statement 1",
                                                     "any excess weights are ignored and &any shortfall are "
                                                     "treated as zero"}));
    EXPECT_EQ(f.eh.msg(2).etype, ehs_continuation);
  }
}

// A predict weights list over 6 cells of which 4 hold data: a full-length short list lands on the
// cells with data from the back; a list one short leaves the first cells as they were and the
// weight left on an empty cell is reported and zeroed.
TEST(prediction_statement_steps, predict_weights_list_spread_over_cells_with_data) {
  const std::vector<i8b> counts{1, 0, 2, 3, 0, 1};
  {
    steps_fixture f;
    for (i8b k = 0; k < 4; ++k)
      f.req.PVALS(10 + k) = 0.1 * static_cast<wp>(k + 1);
    spread_predict_weights(f.eh, 1, 4, counts, fspan1<wp>(&f.req.PVALS(10), 1, 6));
    const std::vector<wp> want{0.1, 0.0, 0.2, 0.3, 0.0, 0.4};
    for (i8b k = 0; k < 6; ++k)
      EXPECT_DOUBLE_EQ(f.req.PVALS(10 + k), want[static_cast<std::size_t>(k)]) << k;
    EXPECT_EQ(f.eh.message_count, 0);
  }
  {
    steps_fixture f;
    for (i8b k = 0; k < 3; ++k)
      f.req.PVALS(10 + k) = 0.1 * static_cast<wp>(k + 1);
    spread_predict_weights(f.eh, 2, 3, counts, fspan1<wp>(&f.req.PVALS(10), 1, 6));
    const std::vector<wp> want{0.1, 0.0, 0.1, 0.2, 0.0, 0.3};
    for (i8b k = 0; k < 6; ++k)
      EXPECT_DOUBLE_EQ(f.req.PVALS(10 + k), want[static_cast<std::size_t>(k)]) << k;
    const std::vector<std::string> msgs = texts(f.eh);
    ASSERT_EQ(msgs.size(), 4U);
    EXPECT_EQ(msgs[0], "short predict weights list has 3 values but the table has 4 nonempty cells");
    EXPECT_EQ(
        msgs[1].rfind("possible error in predict weights list order for predict statement 2: weight ", 0),
        0U);
    EXPECT_NE(msgs[1].find("0.20000"), std::string::npos) << msgs[1];
    EXPECT_EQ(msgs[1].substr(msgs[1].size() - 17), " for empty cell 2");
    EXPECT_EQ(msgs[2], "1 weights were zeroed, check the cell counts");
    EXPECT_EQ(msgs[3],
              "the predict weights table for predict statement 2may not be in the order specified in "
              "the present qualifier");
  }
}

} // namespace
} // namespace prediction_statement_steps_test
} // namespace ondrel
