/*
 * Runs constraint lines through aivcc and checks the tie written for each parameter: LINK holds
 * the parameter it follows, RATIO its factor and values the resulting value. The fixture's run()
 * pads a line and passes the fixture's own arrays, which keep their ties from call to call until
 * reset() clears them, so lines of one test can build on each other. For a faulty line the tests
 * read the messages instead, where the fault is followed by a listing of the defined parameters. A
 * model view supplies the names for that listing and, when it has a table, lets a line name terms
 * instead of numbers.
 */
#include "job/structures/aivcc.hpp"

#include "foundation/communication_type.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "structures_testing.hpp"

#include <cmath>

namespace ondrel {
namespace aivcc_test {
namespace {

using structures_testing::texts;

// The line as the job-item handler hands it over.
std::string padded(std::string line) {
  line.append(20, ' ');
  return line;
}

// N parameters with values 1, 2, ..., N, all free.
struct vcc_line : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  i8b N = 12;
  farray1<i8b> LINK;
  farray1<wp> RATIO;
  farray1<wp> values;
  farray2<i8b> STRUC;
  // Codes count from 1 into this list, so a term code of 3 is Row, and a structure with term 1 and
  // factor 2 is listed as Site;Variety.
  std::vector<std::string> names{"Site", "Variety", "Row"};
  vcc_model_view model{.NT = -1, .term_codes = {}, .names = names, .listed = {}};
  // Neither -5 is a result that a test expects, so a status or offset that aivcc failed to set
  // would show.
  i8b offset = -5;
  i8b status = -5;

  void SetUp() override { reset(12); }
  void reset(i8b n) {
    N = n;
    LINK.allocate(1, N, 0);
    RATIO.allocate(1, N, 0.0);
    values.allocate(1, N);
    for (i8b p = 1; p <= N; ++p)
      values(p) = static_cast<wp>(p);
  }
  void run(std::string line) {
    line = padded(line);
    aivcc(eh, ct, line, N, offset, STRUC, 0, LINK, RATIO, model, values, status);
  }
  // (parameter, link, ratio, value)
  void expect_tie(i8b p, i8b link, wp ratio, wp value) {
    SCOPED_TRACE(p);
    EXPECT_EQ(LINK(p), link);
    EXPECT_DOUBLE_EQ(RATIO(p), ratio);
    EXPECT_DOUBLE_EQ(values(p), value);
  }
};

TEST_F(vcc_line, ties_parameters_to_the_lowest_numbered_one) {
  run("1 2");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(eh.message_count, 0);
  expect_tie(1, 1, 1.0, 1.0);
  expect_tie(2, 1, 1.0, 1.0);
  expect_tie(3, 0, 0.0, 3.0);
}

TEST_F(vcc_line, coefficients_and_signs_set_the_ratios) {
  // The lowest number is the reference whatever its place in the line, and its coefficient is
  // divided out: parameter 2 gets 3 / 1.5 = 2 times parameter 1.
  run("2*3 1*1.5");
  expect_tie(1, 1, 1.0, 1.0);
  expect_tie(2, 1, 2.0, 2.0);
  run("-4 3");
  expect_tie(3, 3, 1.0, 3.0);
  expect_tie(4, 3, -1.0, -3.0);
  run("+5,6*0"); // a zero coefficient takes no part
  expect_tie(5, 5, 1.0, 5.0);
  expect_tie(6, 0, 0.0, 6.0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(vcc_line, ranges_and_repeat_counts_make_one_pass_per_block) {
  // The single number 8 moves along with the range, giving the ties 8 to 3, 9 to 4 and 10 to 5.
  run("3:5 8");
  for (i8b i = 0; i < 3; ++i)
    expect_tie(8 + i, 3 + i, 1.0, static_cast<wp>(3 + i));
  reset(12);
  // Two passes, each one parameter further: 7 becomes 0.5 * 3 = 1.5 and 8 becomes 0.5 * 4 = 2. The
  // reset before it is needed because the range has already put 3 and 4 into groups.
  run("3 7*0.5 !DO 2");
  expect_tie(7, 3, 0.5, 1.5);
  expect_tie(8, 4, 0.5, 2.0);
  expect_tie(9, 0, 0.0, 9.0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(vcc_line, the_offset_shifts_every_number_of_the_line) {
  reset(25);
  run("2 3 !OF 10");
  EXPECT_EQ(offset, 10);
  expect_tie(13, 12, 1.0, 12.0);
  run("4:6 9 !OF 10");
  for (i8b i = 0; i < 3; ++i)
    expect_tie(19 + i, 14 + i, 1.0, static_cast<wp>(14 + i));
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"VCC parameter numbers adjusted 10 positions",
                                                 "VCC parameter numbers adjusted 10 positions"}));
  eh = error_handler{};
  run("2 !OF -1");
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(2).message, "VCC OFFSET too large!");
  EXPECT_EQ(eh.msg(2).etype, ehs_error);
}

TEST_F(vcc_line, lines_without_items_or_with_too_many) {
  run("   !DO 3");
  EXPECT_EQ(status, 0);
  for (i8b p = 1; p <= N; ++p)
    EXPECT_EQ(LINK(p), 0);
  // Four items are more than the three parameters. This is told by status 1 alone, without a
  // message, so the caller has to report it.
  reset(3);
  run("1 2 3 1");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(LINK(1), 0);
}

TEST_F(vcc_line, faults_stop_with_their_message_and_the_defined_parameters) {
  struct fault_case {
    const char *line;
    std::string message;
  };
  const fault_case cases[] = {
      {"1 13", "13 is invalid as the number of a variance parameter to be constrained"},
      {"0 2", "0 is invalid as the number of a variance parameter to be constrained"},
      {"4 5", "in Variance Parameter Constraint, parameter 4 is undefined"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.line);
    eh = error_handler{};
    reset(12);
    // A missing value and a zero both count as undefined. Ten of the twelve parameters are left to
    // list, which with the fault and the heading makes twelve messages.
    values(4) = missing_value;
    values(6) = 0.0;
    run(c.line);
    ASSERT_TRUE(eh.terminate);
    const std::vector<std::string> got = texts(eh);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], c.message);
    EXPECT_EQ(got[1], "defined parameter numbers are:");
    EXPECT_EQ(got[2], "parameter numbered 1 has value       1.0000");
    EXPECT_EQ(got.size(), 12u); // parameters 4 and 6 are undefined
  }
}

TEST_F(vcc_line, a_parameter_joins_one_group_only) {
  run("3 7*0.5");
  // Parameter 3 is the reference of the first group, linked to itself with coefficient 1, and that
  // is enough to bar it from a second one.
  run("9 3*2");
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "in Variance Parameter Constraint for parameter 3 [    3.0000] and "
                               "coefficient     2.0000, it is already linked to parameter 3 with "
                               "coefficient    1.0000");
  EXPECT_EQ(LINK(9), 0); // nothing of the failing pass is written
}

TEST_F(vcc_line, the_defined_parameters_are_described_by_their_structure) {
  STRUC.allocate(1, struc_rows, 1, 2);
  // Three parameters from number 2 on, so 2 to 4 carry the structure's names while 1 and 5 are
  // listed without any.
  STRUC(struc_nparam, 2) = 3;
  STRUC(struc_first_param, 2) = 2;
  STRUC(struc_term, 2) = 1;
  STRUC(struc_factor, 2) = 2;
  reset(5);
  std::string line = padded("1 9");
  aivcc(eh, ct, line, N, offset, STRUC, 2, LINK, RATIO, model, values, status);
  const std::vector<std::string> got = texts(eh);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], "parameter numbered 1 has value       1.0000");
  EXPECT_EQ(got[3], "parameter numbered 2 has value       2.0000   Site;Variety");
  EXPECT_EQ(got[6], "parameter numbered 5 has value       5.0000");
  // Term-direct parameters and the residual.
  eh = error_handler{};
  const std::vector<i8b> codes{3};
  // One term-direct parameter of code 3 makes parameter 1 Row. The parameter after it is the
  // residual, and that description goes before the structure that also covers parameter 2.
  model = {.NT = 1, .term_codes = codes, .names = names, .listed = {}};
  line = padded("1 9");
  aivcc(eh, ct, line, N, offset, STRUC, 2, LINK, RATIO, model, values, status);
  EXPECT_EQ(texts(eh)[2], "parameter numbered 1 has value       1.0000   Row");
  EXPECT_EQ(texts(eh)[3], "parameter numbered 2 has value       2.0000   Residual");
}

// Term items stand for the last term-direct parameter of their factor: gen is parameter 2, site
// parameters 3 and 5 (5 is taken); Row has no parameter of its own.
TEST_F(vcc_line, term_items_name_the_last_parameter_of_their_term) {
  model_tables mt;
  for (const char *name : {"gen", "site", "Row"})
    mt.mt_append_factor(eh, name);
  const std::vector<i8b> codes{0, 1, 2, 0, 2};
  model = {.NT = 5, .term_codes = codes, .names = names, .listed = {}, .tables = &mt};
  run("gen site*0.5");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(eh.terminate) << texts(eh).size();
  expect_tie(2, 2, 1.0, 2.0);
  expect_tie(5, 2, 0.5, 1.0);
  EXPECT_EQ(LINK(3), 0);

  reset(12);
  // Parameter 2 is the reference although it is named second, and its -1 is divided out: 3 gets 1
  // / -1 = -1.
  run("3 -gen");
  EXPECT_FALSE(eh.terminate);
  expect_tie(2, 2, 1.0, 2.0);
  expect_tie(3, 2, -1.0, -2.0);

  reset(12);
  run("2 Row");
  ASSERT_TRUE(eh.terminate);
  const std::vector<std::string> said = texts(eh);
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[0], "constraint term Row is not in the model");
  EXPECT_EQ(said[1], "defined parameter numbers are:");
  // The listing takes its text from names, where code 1 is Site, while the items of the line are
  // looked up in the table, where the same code is gen.
  EXPECT_EQ(said[3], "parameter numbered 2 has value       2.0000   Site");
  EXPECT_EQ(LINK(2), 0);
  EXPECT_EQ(mt.NFACT, 3); // the lookup never adds to the model's table

  eh = error_handler{};
  run("Zed 2");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(texts(eh)[0], "Zed not successfully parsed");
}

} // namespace
} // namespace aivcc_test
} // namespace ondrel
