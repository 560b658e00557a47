/*
 * Checks how the JSON description of a dataset is read and matched against the host array that
 * comes with it. The table sends descriptions through udst_add and compares the first message,
 * which also pins down the order of the checks. Further tests read descriptions with
 * udit_from_jstr alone, to look at the fields it fills, at a second reading into the same object
 * and at one that fails midway. A failed add still takes a place in the store, so success has to
 * be read from udt_usable and not from the store's size.
 */
#include "json_access/user_dataset_store_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace dataset_intake_test {
namespace {

using testing_support::messages_of;

// nrow and ncol are the extents of the host array, not the counts in the description. The code and
// etype are compared only when message is set, so rows that succeed simply put 0 for the code.
struct intake_case {
  const char *label;
  const char *text;
  i8b nrow, ncol;
  const char *message; // the first message of the add; nullptr when it succeeds
  i8b code;
  i8b etype = ehs_error;
};

class DatasetIntake : public ::testing::TestWithParam<intake_case> {};

TEST_P(DatasetIntake, FirstFailingCheck) {
  const intake_case &c = GetParam();
  // The store learns the extents of the host only from nrow and ncol, so 64 elements merely have
  // to cover the largest host in the table, which has 6.
  const std::vector<wp> host(64, 1.0);
  user_dataset_store store;
  error_handler eh;
  i8b position = 0;
  store.udst_add(eh, c.text, host.data(), c.nrow, c.ncol, &position);
  // Position and size are checked ahead of the split between success and failure, because a failed
  // add keeps its entry as well.
  EXPECT_EQ(position, 1);
  EXPECT_EQ(store.udst_size(), 1);
  const auto m = messages_of(eh);
  if (c.message == nullptr) {
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(m.empty()) << m.front().text;
    EXPECT_TRUE(store.udst_dataset(1).udt_usable());
    EXPECT_TRUE(store.udst_dataset(1).info.populated);
    return;
  }
  ASSERT_FALSE(m.empty());
  // Later messages, such as the path of a bad value, are left open.
  EXPECT_EQ(m[0].text, c.message);
  EXPECT_EQ(m[0].ecode, c.code);
  EXPECT_EQ(m[0].etype, c.etype);
  EXPECT_TRUE(eh.terminate);
  EXPECT_FALSE(store.udst_dataset(1).udt_usable());
}

// Text that cannot be parsed, an array, and an object without the needed members all get this same
// message.
const char *not_a_dataset = "supplied JSON does not describe a dataset";
// The value is quoted as it was supplied. Case and leading blanks count in the comparison, while
// trailing blanks do not.
const char *bad_order =
    "invalid value (SO_ROW_MAJOR) supplied for storage_order. Valid values = so_column_major "
    "(1) or so_row_major (2)";

// Some rows break several rules to show which check comes first: with 0 observations, neither the
// empty variables nor the bad order is mentioned. A variables list wins over number_of_variables,
// even when it is empty and the count says 4. Names are compared with their case but without
// trailing blanks, so y and Y may coexist while "y" and "y " clash. A single unnamed variable
// takes the name of its dataset, if there is one. Three observations of two variables need a host
// of 3 x 2 by columns and 2 x 3 by rows.
const intake_case intake_cases[] = {
    {"bare", R"({"number_of_observations": 2, "variables": [{"name": "a"}]})", 2, 1, nullptr, 0},
    {"wrapped", R"({"dataset": {"number_of_observations": 2, "number_of_variables": 3}})", 2, 3, nullptr, 0},
    {"two_descriptions", R"({"dataset": {}, "dataset": {}})", 1, 1,
     "supplied JSON describes more than one dataset", ehc_invalid_json},
    {"not_json", R"({"number_of_observations": )", 1, 1, not_a_dataset, ehc_invalid_json},
    {"empty_object", "{}", 1, 1, not_a_dataset, ehc_invalid_json},
    {"array", R"([{"number_of_observations": 2, "number_of_variables": 1}])", 1, 1, not_a_dataset,
     ehc_invalid_json},
    {"wrapped_non_description", R"({"dataset": {"name": "x"}})", 1, 1, not_a_dataset, ehc_invalid_json},
    {"observations_absent", R"({"dataset": {"number_of_variables": 1}, "x": 1})", 1, 1, not_a_dataset,
     ehc_invalid_json},
    {"observations_zero", R"({"number_of_observations": 0, "variables": [], "storage_order": "bad"})", 1, 1,
     "invalid number of observations (nobs = 0) specified, nobs >= 1", ehc_invalid_json},
    {"observations_not_a_number", R"({"number_of_observations": "many", "number_of_variables": 1})", 1, 1,
     "invalid value supplied, was expecting an integer scalar, supplied value = many", json_error_general},
    {"order_in_upper_case", R"({"number_of_observations": 1, "variables": [{"name": "a"}],
       "storage_order": "SO_ROW_MAJOR"})",
     1, 1, bad_order, ehc_invalid_json},
    {"order_with_leading_blank", R"({"number_of_observations": 1, "variables": [{"name": "a"}],
       "storage_order": " so_row_major"})",
     1, 1,
     "invalid value ( so_row_major) supplied for storage_order. Valid values = so_column_major (1) or "
     "so_row_major "
     "(2)",
     ehc_invalid_json},
    {"order_with_trailing_blanks", R"({"number_of_observations": 3, "number_of_variables": 2,
       "storage_order": "so_row_major  "})",
     2, 3, nullptr, 0},
    {"row_major_too_small", R"({"number_of_observations": 3, "number_of_variables": 2,
       "storage_order": "so_row_major"})",
     3, 2, "supplied data is too small, it is (3 x 2), was expecting at least (2 x 3)", ehc_too_small},
    {"column_major_too_small", R"({"number_of_observations": 3, "number_of_variables": 2})", 3, 1,
     "supplied data is too small, it is (3 x 1), was expecting at least (3 x 2)", ehc_too_small},
    {"one_unnamed_variable_takes_the_name",
     R"({"name": "x", "number_of_observations": 1, "variables": [{}]})", 1, 1, nullptr, 0},
    {"unnamed_dataset_unnamed_variable", R"({"number_of_observations": 1, "variables": [{"type": "real"}]})",
     1, 1, "the 1st variable of dataset in the dataset description does not have a name", ehc_not_defined},
    {"second_variable_unnamed",
     R"({"name": "x", "number_of_observations": 1, "variables": [{"name": "a"}, "b"]})", 1, 2,
     "the 2nd variable of dataset in the description of x does not have a name", ehc_not_defined},
    {"blank_variable_name", R"({"name": "  ", "number_of_observations": 1, "variables": [{"name": "  "}]})",
     1, 1, "the 1st variable of dataset in the dataset description does not have a name", ehc_not_defined},
    {"names_differ_in_case", R"({"number_of_observations": 1, "variables": [{"name": "y"}, {"name": "Y"}]})",
     1, 2, nullptr, 0},
    {"names_equal_but_for_blanks", R"({"name": "d", "number_of_observations": 1,
       "variables": [{"name": "y"}, {"name": "y "}]})",
     1, 2, "multiple variables have the name y  in the description of d", ehc_not_defined},
    {"variables_win_over_their_count", R"({"number_of_observations": 1, "variables": [{"name": "a"}],
       "number_of_variables": "not read"})",
     1, 1, nullptr, 0},
    {"empty_variables", R"({"number_of_observations": 1, "variables": [], "number_of_variables": 4})", 1, 4,
     "no variables supplied in the dataset description", ehc_invalid_json},
    {"count_below_one", R"({"name": "d", "number_of_observations": 1, "number_of_variables": 0})", 1, 1,
     "no variables supplied in the description of d", ehc_invalid_json},
    {"tags_of_the_wrong_kind", R"({"number_of_observations": 1, "number_of_variables": 1, "tags": [{}]})", 1,
     1, "invalid value supplied, was expecting a string scalar", json_error_general},
};

INSTANTIATE_TEST_SUITE_P(Table, DatasetIntake, ::testing::ValuesIn(intake_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(DatasetIntake, BareAndWrappedReadAlike) {
  error_handler eh;
  user_dataset_info bare, wrapped;
  // Members the reader has no use for, here type and other, must pass without a message.
  const std::string inner =
      R"({"name": "trial", "number_of_observations": 4, "storage_order": "so_row_major", "tags": ["t1", "t2"],
          "variables": [{"name": "y"}, {"name": "x", "type": "ignored"}], "other": 1})";
  bare.udit_from_jstr(eh, inner);
  wrapped.udit_from_jstr(eh, R"({"job": 1, "dataset": )" + inner + "}");
  ASSERT_EQ(eh.message_count, 0);
  for (const user_dataset_info *d : {&bare, &wrapped}) {
    EXPECT_TRUE(d->populated);
    EXPECT_EQ(d->name, "trial");
    EXPECT_EQ(d->number_of_observations, 4);
    EXPECT_EQ(d->storage_order, so_row_major);
    EXPECT_EQ(d->number_of_variables, 2);
    ASSERT_EQ(d->variable_names.sat_size(), 2);
    EXPECT_EQ(d->variable_names.elements(2).text, "x");
    ASSERT_EQ(d->tags.sat_size(), 2);
    EXPECT_EQ(d->tags.elements(1).text, "t1");
  }
  // The texts agree although one came wrapped, because only the inner description is kept, without
  // job from the outer object.
  EXPECT_EQ(bare.jstr, wrapped.jstr);
  // The kept text is the inner description, which reads back alike.
  json_core json;
  json_tree back(json.parse(*bare.jstr));
  // Serialising the parsed text again gives the same string, so jstr is held in the serializer's
  // own layout, not in the spacing of the input.
  EXPECT_EQ(json.serialize(back.get()), *bare.jstr);
  EXPECT_EQ(back->member("job"), nullptr);
  EXPECT_NE(back->member("variables"), nullptr);
}

// With only a count the variables have no names, so the dataset's own name is the one handle: g
// finds variable 1, and any other name such as x gives 0. Storage order falls back to column major
// when it is left out.
TEST(DatasetIntake, CountOnlyAnswersToTheName) {
  error_handler eh;
  user_dataset_info d;
  d.udit_from_jstr(eh, R"({"name": "g", "number_of_observations": 2, "number_of_variables": 3})");
  EXPECT_TRUE(d.populated);
  EXPECT_EQ(d.number_of_variables, 3);
  EXPECT_EQ(d.storage_order, so_column_major);
  EXPECT_FALSE(d.tags.sat_is_used());
  EXPECT_EQ(d.udit_find_var("g"), 1);
  EXPECT_EQ(d.udit_find_var("x"), 0);
}

// The second description omits the name, the tags and the variable names, so anything found in
// those fields would be left over from the first. Overwriting is only a warning, hence terminate
// stays false.
TEST(DatasetIntake, ReadingAgainWarnsAndStartsAfresh) {
  error_handler eh;
  user_dataset_info d;
  d.udit_from_jstr(eh, R"({"name": "one", "number_of_observations": 2, "variables": [{"name": "a"}],
                           "tags": ["t"]})");
  d.udit_from_jstr(eh, R"({"number_of_observations": 5, "number_of_variables": 1})");
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "data information has been supplied multiple times, the previous information will be "
                       "overwritten");
  EXPECT_EQ(m[0].etype, ehs_warning);
  EXPECT_FALSE(eh.terminate);
  EXPECT_TRUE(d.populated);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.number_of_observations, 5);
  EXPECT_FALSE(d.tags.sat_is_used());
  EXPECT_EQ(d.variable_names.sat_size(), 0);
}

// The word "columns" is not a storage order, but the name and the number of observations have been
// read by then and stay in place. Filled fields therefore prove nothing; populated tells whether
// the whole description was accepted.
TEST(DatasetIntake, FailedReadingKeepsWhatWasRead) {
  error_handler eh;
  user_dataset_info d;
  const std::string text =
      R"({"name": "p", "number_of_observations": 3, "number_of_variables": 1, "storage_order": "columns"})";
  d.udit_from_jstr(eh, text);
  EXPECT_FALSE(d.populated);
  EXPECT_EQ(d.name, "p");
  EXPECT_EQ(d.number_of_observations, 3);
  // Fatal on purpose: the next line dereferences the optional, which must not be empty.
  ASSERT_TRUE(d.jstr.has_value());
  EXPECT_NE(d.jstr->find("columns"), std::string::npos);
}

// The extents 2 x 1 match the description, so the null pointer alone causes the refusal.
TEST(DatasetIntake, NullDataIsRefused) {
  user_dataset_store store;
  error_handler eh;
  store.udst_add(eh, R"({"number_of_observations": 2, "number_of_variables": 1})", nullptr, 2, 1);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "supplied data is missing, was expecting at least (2 x 1)");
  EXPECT_FALSE(store.udst_dataset(1).udt_usable());
}

// Only the presence of members matters, not their types: a text as the count and a number as the
// variables still pass. An observation count on its own is not enough, and a null node gives
// false.
TEST(DatasetIntake, IsDataset) {
  json_core json;
  json_tree a(json.parse(R"({"number_of_observations": "x", "variables": 3})"));
  json_tree b(json.parse(R"({"number_of_observations": 1})"));
  EXPECT_TRUE(jptr_is_dataset(a.get()));
  EXPECT_FALSE(jptr_is_dataset(b.get()));
  EXPECT_FALSE(jptr_is_dataset(nullptr));
}

} // namespace
} // namespace dataset_intake_test
} // namespace ondrel
