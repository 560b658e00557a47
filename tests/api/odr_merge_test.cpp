// The merge of a model-fit job: host data set descriptions, the process text, the stored texts, the
// folding of "options" blocks, the labels of a piece that does not parse; and the data set intake.
#include "odr_host.hpp"

#include "foundation/string_utilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace odr_merge_test {
namespace {

// Two data sets, and three stored texts that each carry something of the job.
class merge : public ::testing::Test {
protected:
  // The two descriptions come in both accepted forms: the first bare with a list of variables, the
  // second wrapped in "dataset" with a count. Both shapes, 2 x 1 and 1 x 2, need two values, so
  // they can share the one array.
  void SetUp() override {
    ASSERT_EQ(host.dataset(R"({"name": "a", "number_of_observations": 2, "variables": [{"name": "y"}]})",
                           data, 2, 1),
              0);
    ASSERT_EQ(
        host.dataset(R"({"dataset": {"name": "b", "number_of_observations": 1, "number_of_variables": 2}})",
                     data, 1, 2),
        0);
    // The three texts are spread so that "options" appears in the second and third, and "model" in
    // the third behind an "options" block. The merge tests depend on this order and on there being
    // three.
    ASSERT_EQ(host.input(R"({"predict": {"classify": "x"}})"), 0);
    ASSERT_EQ(host.input(R"({"options": {"c": 3}, "wald": {}})"), 0);
    ASSERT_EQ(host.input(R"({"options": {"d": 4, "e": 5}, "model": {"fixed": "z ~ 1"}})"), 0);
  }

  // The merged job in the compact layout; the handler's messages stay in `eh`.
  std::string merged(std::optional<std::string_view> text = {}) {
    json_core json;
    json_tree root;
    // Without a text the merge uses only the data sets and the stored texts. An absent optional
    // and a blank text give the same result.
    host.object().aot_get_full_json(eh, json, root, text);
    return root ? json.serialize(root.get(), {.compact = true}) : "<none>";
  }

  // The last message of `eh`.
  std::string last_message() const { return eh.message_count > 0 ? eh.msg(eh.message_count).message : ""; }

  odr_host host;
  // Messages pile up here over several calls of merged(), so a test that merges twice and checks
  // the messages of the second has to replace the handler first.
  error_handler eh;
  std::vector<double> data{1.0, 2.0};
};

// Only "options" is folded: two "dataset" and two "model" members stay side by side. The last
// "options" block, from the third stored text, is the target and keeps its own d, e in order. The
// earlier blocks are then taken from back to front, as are the members within each, which appends
// c and then b, a. The emptied blocks disappear.
TEST_F(merge, puts_data_sets_first_then_the_process_text_then_the_stored_texts_and_folds_options) {
  EXPECT_EQ(merged(R"({"model": {"fixed": "y ~ 1"}, "options": {"a": 1, "b": 2}})"),
            R"({"dataset":{"name":"a","number_of_observations":2,"variables":[{"name":"y"}]},)"
            R"("dataset":{"name":"b","number_of_observations":1,"number_of_variables":2},)"
            R"("model":{"fixed":"y ~ 1"},"predict":{"classify":"x"},"wald":{},)"
            R"("options":{"d":4,"e":5,"c":3,"b":2,"a":1},"model":{"fixed":"z ~ 1"}})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(merge, skips_a_blank_process_text_without_a_message) {
  // Both the empty text and one of blanks only must be skipped before the parser sees them, since
  // neither is valid JSON.
  for (const char *blank : {"", "    "}) {
    EXPECT_EQ(merged(blank),
              R"({"dataset":{"name":"a","number_of_observations":2,"variables":[{"name":"y"}]},)"
              R"("dataset":{"name":"b","number_of_observations":1,"number_of_variables":2},)"
              R"("predict":{"classify":"x"},"wald":{},"options":{"d":4,"e":5,"c":3},)"
              R"("model":{"fixed":"z ~ 1"}})");
    EXPECT_EQ(eh.message_count, 0);
  }
}

TEST_F(merge, a_piece_that_does_not_parse_is_named_by_its_label) {
  // The text breaks off after the colon. Three messages result: a heading with the error code, one
  // continuation in between, and a continuation that names the piece, here the text passed to the
  // call.
  merged("{\"model\": ");
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(eh.msg(1).message, "the following error was thrown by the JSON library");
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_json);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_EQ(eh.msg(3).etype, ehs_continuation);
  EXPECT_EQ(last_message(), "JSON error occurred in the additional JSON file");

  // A data set description can only be damaged behind the object's back.
  eh = error_handler();
  // The vector counts from 0, so index 1 is the data set that the message calls the 2nd.
  host.object().cdt.host_data_sets.datasets[1]->info.jstr = "{\"name\": }";
  merged();
  EXPECT_EQ(last_message(), "JSON error occurred in the JSON file for the 2nd dataset");
}

// Text 2 is blank and text 3 is malformed, with a good text 4 behind it. A blank text is skipped
// but keeps its number, so the label says 3rd and not 2nd.
TEST_F(merge, stops_at_the_third_stored_text_after_a_blank_second_one) {
  odr_object &o = host.object();
  o.jstr.elements(2).text = "   ";
  o.jstr.elements(3).text = "{\"model\": [1,}";
  o.aot_store_jstr(eh, R"({"after": 1})");
  merged();
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(last_message(), "JSON error occurred in the 3rd stored JSON file");
}

TEST(merge_labels, count_stored_texts_with_the_ordinals) {
  for (int bad : {12, 21}) {
    odr_object o;
    error_handler eh;
    // Each round stores 21 texts with one unclosed brace among them. The label has to count the
    // good texts in front of the broken one, and the good ones behind it must not change the
    // number.
    for (int i = 1; i <= 21; ++i)
      o.aot_store_jstr(eh, i == bad ? "{" : "{\"k\": " + std::to_string(i) + "}");
    json_core json;
    json_tree root;
    o.aot_get_full_json(eh, json, root);
    // Messages are numbered from 1, so the last one can only be read when there is at least one.
    ASSERT_GT(eh.message_count, 0);
    EXPECT_EQ(eh.msg(eh.message_count).message,
              "JSON error occurred in the " + to_ordinal_integer_i8b(bad) + " stored JSON file");
  }
  EXPECT_EQ(to_ordinal_integer_i8b(12), "12th");
  EXPECT_EQ(to_ordinal_integer_i8b(21), "21th");
}

TEST(merge_empty, an_object_with_nothing_merges_to_an_empty_root) {
  odr_object o;
  error_handler eh;
  json_core json;
  json_tree root;
  o.aot_get_full_json(eh, json, root);
  // Nothing to merge is not an error: the caller still gets a root object. Its name belongs to the
  // node and does not show in the serialised text.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name(), "TOP_LEVEL");
  EXPECT_EQ(json.serialize(root.get(), {.compact = true}), "{}");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(merge_options, fold_into_the_last_block_in_reverse_order_of_the_earlier_ones) {
  odr_object o;
  error_handler eh;
  o.aot_store_jstr(eh, R"({"x": 1})");
  o.aot_store_jstr(eh, R"({"options": {"c": 3}, "y": 2})");
  o.aot_store_jstr(eh, R"({"options": {"d": 4, "e": 5}, "z": 3, "options": {}})");
  json_core json;
  json_tree root;
  // The text passed to the call goes in front, so the blocks stand in the order {a,b,a}, {c},
  // {d,e}, {}. Filling the last from back to front gives e, d, then c, then a:0, b:2, a:1.
  o.aot_get_full_json(eh, json, root, R"({"options": {"a": 1, "b": 2, "a": 0}})");
  // The last block is the target even when empty; nothing is de-duplicated: both "a" members arrive,
  // the later one first.
  EXPECT_EQ(json.serialize(root.get(), {.compact = true}),
            R"({"x":1,"y":2,"z":3,"options":{"e":5,"d":4,"c":3,"a":0,"b":2,"a":1}})");
}

struct shape_case {
  const char *name;
  const char *description;
  // The shape the host claims for its array, which is compared with the one the description asks
  // for. It may be zero or negative, to test the refusals.
  int32_t nrow, ncol;
  int32_t status;
  const char *message; // the first message, when the status is not 0
};

void PrintTo(const shape_case &c, std::ostream *os) {
  *os << c.name;
}

class dataset_shape : public ::testing::TestWithParam<shape_case> {};

TEST_P(dataset_shape, is_checked_against_the_description) {
  const shape_case &c = GetParam();
  // 200 values are more than the largest accepted shape needs, 4 x 13 = 52, so the claimed shape
  // alone decides the outcome.
  const std::vector<double> data(200, 1.0);
  odr_host host;
  EXPECT_EQ(host.dataset(c.description, data, c.nrow, c.ncol), c.status);
  // A refused data set is not kept: the object is as it was before the call.
  const user_dataset_store &store = host.object().cdt.host_data_sets;
  ASSERT_EQ(store.udst_size(), c.status == 0 ? 1 : 0);
  if (c.status == 0) {
    EXPECT_TRUE(store.udst_dataset(1).udt_usable());
  }
  if (c.status != 0) {
    // Stops the case before an empty message list is indexed.
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages()[0], c.message);
  }
}

// The two descriptions differ only in the storage order, which decides the smallest array: 12 x 3
// by columns, 3 x 12 by rows.
constexpr const char *twelve_by_three_columns =
    R"({"number_of_observations": 12, "number_of_variables": 3, "storage_order": "so_column_major"})";
constexpr const char *twelve_by_three_rows =
    R"({"number_of_observations": 12, "number_of_variables": 3, "storage_order": "so_row_major"})";

// Each dimension is compared by itself. A 12 x 3 array holds the 36 values of the row-major case
// but is refused because 3 columns are fewer than 12, while 4 x 13 passes since both dimensions
// are at least 3 x 12. The last case names the observations but not the variables, which is not
// enough to describe a data set. The case names become parts of test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    odr, dataset_shape,
    ::testing::Values(
        shape_case{"column_major_fits", twelve_by_three_columns, 12, 3, 0, ""},
        shape_case{"column_major_is_the_default",
                   R"({"number_of_observations": 12, "number_of_variables": 3})", 12, 3, 0, ""},
        shape_case{"larger_arrays_are_accepted", twelve_by_three_rows, 4, 13, 0, ""},
        shape_case{"row_major_wants_variables_by_observations", twelve_by_three_rows, 12, 3, 4,
                   "supplied data is too small, it is (12 x 3), was expecting at least (3 x 12)"},
        shape_case{"no_rows", twelve_by_three_columns, 0, 3, 4,
                   "supplied data is too small, it is (0 x 3), was expecting at least (12 x 3)"},
        shape_case{"negative_columns", twelve_by_three_columns, 12, -1, 4,
                   "supplied data is too small, it is (12 x -1), was expecting at least (12 x 3)"},
        shape_case{"two_descriptions",
                   R"({"dataset": {"number_of_observations": 1, "number_of_variables": 1},
                       "dataset": {"number_of_observations": 1, "number_of_variables": 1}})",
                   1, 1, 4, "supplied JSON describes more than one dataset"},
        shape_case{"no_description", R"({"number_of_observations": 1, "name": "x"})", 1, 1, 4,
                   "supplied JSON does not describe a dataset"}),
    [](const ::testing::TestParamInfo<shape_case> &i) { return std::string(i.param.name); });

TEST(dataset_order, a_failed_data_set_is_not_kept_and_the_others_keep_their_order) {
  odr_host host;
  const std::vector<double> data{1.0, 2.0, 3.0, 4.0};
  ASSERT_EQ(
      host.dataset(R"({"name": "first", "number_of_observations": 2, "number_of_variables": 1})", data, 2, 1),
      0);
  // The description asks for 5 observations and the array has 4 rows, so the call fails between
  // two good ones.
  EXPECT_EQ(host.dataset(R"({"name": "second", "number_of_observations": 5, "number_of_variables": 1})", data,
                         4, 1),
            4);
  ASSERT_EQ(
      host.dataset(R"({"name": "third", "number_of_observations": 4, "number_of_variables": 1})", data, 4, 1),
      0);
  const user_dataset_store &store = host.object().cdt.host_data_sets;
  ASSERT_EQ(store.udst_size(), 2);
  // The third call fills position 2: a refused data set leaves no gap in the numbering.
  EXPECT_EQ(store.udst_dataset(2).info.name.value_or(""), "third");
  EXPECT_TRUE(store.udst_dataset(2).udt_usable());
  // The host's array is kept by address, not copied.
  EXPECT_EQ(store.udst_dataset(2).DAT.base, data.data());

  // The descriptions merge in the order of the calls; the refused one left no trace.
  json_core json;
  json_tree root;
  error_handler eh;
  host.object().aot_get_full_json(eh, json, root);
  std::vector<std::string> names;
  // Walks the top-level members in order. The descriptions were passed bare, so finding each under
  // the name "dataset" shows that the merge wraps them.
  for (const json_value *m = root->first_child(); m != nullptr; m = m->next()) {
    EXPECT_EQ(m->name(), "dataset");
    std::string name;
    json.get_text(m->member("name"), name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first", "third"}));
}

} // namespace
} // namespace odr_merge_test
} // namespace ondrel::odr_testing
