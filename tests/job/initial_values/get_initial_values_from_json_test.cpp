/*
 * The "initial_values" list of a job is applied to three labelled parameters, and the values and
 * constraint codes are compared with what they were before. run() sets up the parameters afresh,
 * parses the job and passes both to the reader. Entries are handled in list order: the first bad
 * one stops the reading with a message, and what earlier entries set is kept.
 */
#include "job/initial_values/get_initial_values_from_json.hpp"

#include "../../model_description/md_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace get_initial_values_from_json_test {
namespace {

// Three parameters labelled L, M and N, values 1, 2, 3, codes P, P, U.
struct job_list : testing::Test {
  json_core json;
  error_handler eh;
  farray1<wp> GAMMAS;
  farray1<i8b> GCON;
  string_array labels;

  void run(const std::string &job) {
    GAMMAS.allocate(1, 3);
    GCON.allocate(1, 3);
    for (i8b k = 1; k <= 3; ++k)
      GAMMAS(k) = static_cast<wp>(k);
    GCON(1) = GCON(2) = 1;
    GCON(3) = 3;
    // sat_set adds to the labels already there, so a test that calls run() again must replace the
    // label array first; the values and codes are allocated anew each time.
    for (const char *l : {"L", "M", "N"})
      labels.sat_set(eh, l);
    json_tree root = md_testing::parse(json, job);
    get_initial_values_from_json(eh, json, root.get(), GAMMAS, GCON, labels);
  }
  std::vector<wp> values() const { return {GAMMAS(1), GAMMAS(2), GAMMAS(3)}; }
  std::vector<i8b> codes() const { return {GCON(1), GCON(2), GCON(3)}; }
};

TEST_F(job_list, values_and_constraints_go_to_the_labelled_parameters) {
  // M gets both a value and code 4, N only a code and keeps its value 3. Giving L the same value
  // twice is accepted, and the unknown term "absent" passes because it brings neither a value nor
  // a constraint.
  run(R"({"initial_values": [{"term": "M", "value": 0.25, "constraint": "Fixed"},
                             {"term": "N", "constraint": "P"},
                             {"term": "L", "value": 0.5}, {"term": "L", "value": 0.5},
                             {"term": "absent"}]})");
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(md_testing::texts(eh));
  EXPECT_EQ(values(), (std::vector<wp>{0.5, 0.25, 3.0}));
  EXPECT_EQ(codes(), (std::vector<i8b>{1, 4, 1}));
}

TEST_F(job_list, without_a_list_nothing_changes) {
  run("{}");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(values(), (std::vector<wp>{1.0, 2.0, 3.0}));
  EXPECT_EQ(codes(), (std::vector<i8b>{1, 1, 3}));
}

TEST_F(job_list, the_first_bad_entry_stops_and_earlier_entries_stay_set) {
  struct bad_case {
    const char *entries;
    const char *message;
  };
  // Every case first sets L to 0.5, which must survive the failure. Repeats are refused only when
  // they differ, as 0.5 and 0.6 or P and U do. Constraint words depend on case: "Fixed" is
  // accepted above, "fixed" is not.
  const bad_case cases[] = {
      {R"({"term": "L", "value": 0.5}, {"term": "L", "value": 0.6})",
       "at least two initial values have been supplied for L, 0.5000E+00 and 0.6000E+00"},
      {R"({"term": "L", "value": 0.5}, {"term": "L", "constraint": "fixed"})",
       "unexpected constraint code (fixed) supplied for term L"},
      {R"({"term": "L", "value": 0.5}, {"term": "L", "constraint": "xyz"})",
       "unexpected constraint code (xyz) supplied for term L"},
      {R"({"term": "L", "value": 0.5, "constraint": "P"}, {"term": "L", "constraint": "U"})",
       "at least two constraints have been supplied for L, P and U"},
      {R"({"term": "L", "value": 0.5}, {"term": "X", "value": 1})",
       "an initial value was supplied for the term X, but it is not in the model"},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.entries);
    eh = error_handler{};
    labels = string_array{};
    run(std::string(R"({"initial_values": [)") + c.entries + "]}");
    ASSERT_EQ(eh.message_count, 1) << testing::PrintToString(md_testing::texts(eh));
    EXPECT_EQ(eh.msg(1).message, c.message);
    EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(GAMMAS(1), 0.5);
  }
}

TEST_F(job_list, an_entry_must_name_its_parameter_by_label_or_number) {
  run(R"({"initial_values": [{"term_id": 2, "value": 0.75}]})");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(GAMMAS(2), 0.75);

  // In turn: no name at all, a number past the three parameters, a value that is text, and a term
  // that is an array. Each must stop the job before a value is changed.
  for (const char *job :
       {R"({"initial_values": [{"value": 0.75}]})", R"({"initial_values": [{"term_id": 4, "value": 0.75}]})",
        R"({"initial_values": [{"term": "L", "value": "abc"}]})",
        R"({"initial_values": [{"term": [1, 2], "value": 1.0}]})"}) {
    SCOPED_TRACE(job);
    eh = error_handler{};
    labels = string_array{};
    run(job);
    EXPECT_TRUE(eh.terminate);
    EXPECT_GE(eh.message_count, 1);
    EXPECT_EQ(values(), (std::vector<wp>{1.0, 2.0, 3.0}));
  }
}

} // namespace
} // namespace get_initial_values_from_json_test
} // namespace ondrel
