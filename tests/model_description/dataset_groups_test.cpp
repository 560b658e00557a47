// Data set group statements, the column lookup and the number of levels a description gives.
#include "model_description/api_expand_datasets.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace dataset_groups_test {
namespace {

using md_testing::compact;
using md_testing::parse;
using md_testing::texts;
using strings = std::vector<std::string>;

// The rewrite changes the tree in place, so the fixture keeps the tree and the messages for a test
// to look at afterwards. Messages stay in eh from one call to the next, and a test that expects a
// second set has to assign a fresh handler first.
class dataset_groups : public testing::Test {
protected:
  json_core json;
  error_handler eh;
  json_tree root;

  // The first data set after the rewrite of the job's data sets.
  std::string expand(const std::string &job) {
    root = parse(json, job);
    api_expand_datasets(eh, json, root.get());
    return compact(json, root->member("dataset"));
  }
  // A data set of the variables a, b, c with these group statements.
  std::string groups(const std::string &group) {
    return expand(R"({"dataset": {"variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}], "group": )" +
                  group + "}}");
  }
};

// The members a and b give way to g, which records their columns 1 and 2 and a member count of 2.
// Variable c is in no group but gets its column 3 written down, because its place in the shorter
// list no longer tells it.
constexpr const char *g_of_a_and_b =
    R"({"variables":[{"name":"g","user_column_number":[1,2],"group":2},{"name":"c","user_column_number":3}]})";

TEST_F(dataset_groups, members_by_name_or_column_become_one_group_variable) {
  // Three ways to name the same members: by name, by column number (also one written as a string),
  // and mixed, with trailing blanks that do not count.
  for (const char *group : {R"({"g": ["a", "b"]})", R"({"g": [1, "2"]})", R"({"g": ["a  ", 2]})"}) {
    error_handler fresh;
    eh = fresh;
    EXPECT_EQ(groups(group), g_of_a_and_b) << group;
    EXPECT_EQ(texts(eh), strings{});
  }
}

TEST_F(dataset_groups, the_group_variable_keeps_what_its_first_member_had) {
  // Group g names a first, so it takes over the type and level count of a and not the labels of x,
  // although x comes first among the variables. Column 2 is the place of a, and 7 is the number x
  // states itself, which goes before its place 1. The two labels of x count as 2 levels and so
  // agree with a.
  EXPECT_EQ(expand(R"({"dataset": {"variables": [
      {"name": "x", "field_type": "vt_string_factor", "factor_labels": ["p", "q"], "user_column_number": 7},
      {"name": "a", "field_type": "vt_string_factor", "number_of_levels": 2},
      {"name": "b", "field_type": "vt_string_factor", "number_of_levels": 2}],
      "group": {"g": ["a", "x"], "h": ["b"]}}})"),
            R"({"variables":[{"name":"g","field_type":"vt_string_factor","number_of_levels":2,)"
            R"("user_column_number":[2,7],"group":2},{"name":"h","field_type":"vt_string_factor",)"
            R"("number_of_levels":2,"user_column_number":[3],"group":1}]})");
  EXPECT_EQ(texts(eh), strings{});
}

TEST_F(dataset_groups, a_data_set_without_groups_is_left_as_it_was) {
  // The key dataset occurs twice, and the tree keeps both members. The first has no groups and
  // does not even get column numbers. In the second a group of one member still becomes a group
  // variable, with a count of 1.
  const std::string job =
      R"({"dataset":{"variables":[{"name":"a"}]},"dataset":{"variables":[{"name":"b"}],"group":{"g":["b"]}}})";
  expand(job);
  EXPECT_EQ(
      compact(json, root.get()),
      R"({"dataset":{"variables":[{"name":"a"}]},"dataset":{"variables":[{"name":"g","user_column_number":[1],"group":1}]}})");
  EXPECT_EQ(texts(eh), strings{});
}

struct refused_case {
  const char *group;
  const char *message;
};

class refused_groups : public dataset_groups, public testing::WithParamInterface<refused_case> {};

TEST_P(refused_groups, end_the_rewrite_with_their_message) {
  groups(GetParam().group);
  EXPECT_EQ(texts(eh), strings{GetParam().message});
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
  // the rewrite stopped: the statements are still there
  EXPECT_NE(root->member("dataset")->member("group"), nullptr);
}

// Columns must lie within 1 to 3, and names are compared with regard to case, so A does not find
// a. Variable b is refused for a second group even as number 2, because name and number lead to
// the same variable. An empty group still takes up its identifier. A group may not bear the name
// of a variable, not even of one that another group has already taken in.
INSTANTIATE_TEST_SUITE_P(
    table, refused_groups,
    testing::Values(
        refused_case{
            R"({"g": [0]})",
            "invalid column number (0) supplied for group g was expecting a value in the range [1, 3]"},
        refused_case{
            R"({"g": ["a", 4]})",
            "invalid column number (4) supplied for group g was expecting a value in the range [1, 3]"},
        refused_case{
            R"({"g": ["z"]})",
            "invalid column name (z) supplied for group g, a variable with that name could not be found"},
        refused_case{
            R"({"g": ["A"]})",
            "invalid column name (A) supplied for group g, a variable with that name could not be found"},
        refused_case{R"({"g": ["a", "b"], "h": ["a"]})",
                     "the value (a) supplied for group h, appears in at least one other group statement"},
        refused_case{R"({"g": ["a", "b"], "h": [2]})",
                     "the value (2) supplied for group h, appears in at least one other group statement"},
        refused_case{R"({"g": ["a"], "g": ["b"]})", "the group identifier, g, is not unique"},
        refused_case{R"({"e": [], "e": ["b"]})", "the group identifier, e, is not unique"},
        refused_case{R"({"c": ["a", "b"]})",
                     "the group identifier, c, is not unique, it also appears as a variable name"},
        refused_case{R"({"g": ["a"], "a": ["b"]})",
                     "the group identifier, a, is not unique, it also appears as a variable name"}));

TEST_F(dataset_groups, levels_are_compared_before_types) {
  // Variables a and b differ in levels and in type, and only the message on levels comes, so that
  // check runs first. With 3 levels each, a and c pass it and fail on the type, as a states none
  // and c is a variate.
  const std::string variables =
      R"({"name": "a", "number_of_levels": 3}, {"name": "b", "number_of_levels": 4, "field_type": "vt_variate"},)"
      R"({"name": "c", "number_of_levels": 3, "field_type": "vt_variate"})";
  expand(R"({"dataset": {"variables": [)" + variables + R"(], "group": {"g": ["a", "b"]}}})");
  EXPECT_EQ(texts(eh), strings{"all variables used to define group g should have the same number of levels"});
  // The handler still holds the message of the first run, and the next comparison expects the
  // second message alone.
  error_handler fresh;
  eh = fresh;
  expand(R"({"dataset": {"variables": [)" + variables + R"(], "group": {"g": ["a", "c"]}}})");
  EXPECT_EQ(texts(eh), strings{"all variables used to define group g should be of the same type (i.e. all "
                               "variates or all factors)"});
}

// "number_of_levels" of 1 or less leaves the start value 1 even beside labels; labels alone count.
TEST_F(dataset_groups, levels_come_from_the_count_of_labels_only_without_a_number) {
  // The stated 1 hides the three labels of a, and b without number or labels starts from 1 too, so
  // the two agree. In the second run b has labels and no number and counts 3, which no longer
  // matches.
  const std::string a = R"({"name": "a", "number_of_levels": 1, "factor_labels": ["p", "q", "r"]})";
  expand(R"({"dataset": {"variables": [)" + a + R"(, {"name": "b"}], "group": {"g": ["a", "b"]}}})");
  EXPECT_EQ(texts(eh), strings{});
  expand(R"({"dataset": {"variables": [)" + a +
         R"(, {"name": "b", "factor_labels": ["p", "q", "r"]}], "group": {"g": ["a", "b"]}}})");
  EXPECT_EQ(texts(eh), strings{"all variables used to define group g should have the same number of levels"});
}

TEST_F(dataset_groups, the_first_failing_data_set_leaves_the_next_untouched) {
  // Written in the compact form that the tree is printed in, so the text can be compared directly
  // afterwards.
  const std::string second = R"({"variables":[{"name":"b"}],"group":{"h":["b"]}})";
  expand(R"({"dataset": {"variables": [{"name": "a"}], "group": {"g": ["z"]}}, "dataset": )" + second + "}");
  EXPECT_TRUE(eh.terminate);
  // Children are counted from 1, so this is the second data set.
  EXPECT_EQ(compact(json, root->child(2)), second);
}

// Left to go on, the later steps would meet a half-rewritten data set.
TEST_F(dataset_groups, a_statement_that_is_no_array_ends_the_rewrite) {
  // Group g is well formed and comes first; the string given for h is what ends the rewrite.
  const std::string out = groups(R"({"g": ["a", "b"], "h": "c"})");
  EXPECT_EQ(texts(eh), strings{"was expecting an array for children of group"});
  EXPECT_EQ(eh.msg(1).ecode, 1003);
  EXPECT_TRUE(eh.terminate);
  // The group statements are still in the data set, so the step that removes them was not reached.
  EXPECT_NE(out.find(R"("group":{)"), std::string::npos);
}

TEST_F(dataset_groups, descriptions_that_cannot_be_read) {
  expand(R"({"dataset": {"group": {"g": ["a"]}}})");
  EXPECT_EQ(texts(eh), strings{"missing key variables"});
  error_handler fresh;
  eh = fresh;
  // Group g needs only a, yet a variable outside the group that has no name is enough to end the
  // rewrite.
  expand(R"({"dataset": {"variables": [{"name": "a"}, {"label": "b"}], "group": {"g": ["a"]}}})");
  EXPECT_EQ(texts(eh), strings{"missing key name"});
  EXPECT_TRUE(eh.terminate);
}

TEST_F(dataset_groups, column_lookup) {
  // A match gives the first entry of that name, so a is found at 1 and not at 3. Trailing blanks
  // in the stored name do not count. An entry marked with DELETE_THIS_ARG gives its position as a
  // negative number, hence -2 for b.
  root = parse(json, R"([{"name": "a"}, {"name": "b ", "DELETE_THIS_ARG": true}, {"name": "a"}, {"x": 1}])");
  i8b position = 99;
  json_value *entry = nullptr;
  api_find_var_colno(eh, json, root.get(), "a", &position, &entry);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(entry, root->child(1));
  api_find_var_colno(eh, json, root.get(), "b", &position, &entry);
  EXPECT_EQ(position, -2);
  EXPECT_EQ(entry, root->child(2));
  EXPECT_EQ(texts(eh), strings{});
  // No entry is called z, so the search goes on to the fourth, which has no name, and reports
  // that. The lookups before it stopped earlier and raised nothing.
  api_find_var_colno(eh, json, root.get(), "z", &position, &entry);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(texts(eh), strings{"missing key name"});
}

struct levels_case {
  const char *variable;
  i8b levels;
};

class number_of_levels : public testing::TestWithParam<levels_case> {};

TEST_P(number_of_levels, from_a_variable_description_starting_at_5) {
  json_core json;
  error_handler eh;
  json_tree v = parse(json, GetParam().variable);
  // The 5 stands for a count known beforehand, which must survive a description that says nothing
  // usable.
  i8b n = 5;
  update_number_of_levels(eh, json, v.get(), n);
  EXPECT_EQ(n, GetParam().levels) << GetParam().variable;
  EXPECT_EQ(texts(eh), strings{});
}

// A number above 1 replaces the 5. A number of 1 or 0 does not, and it also keeps the labels
// beside it from being counted, so ["p"] next to 0 leaves 5. Without a number the labels are
// counted, even when there are none: an empty list gives 0.
INSTANTIATE_TEST_SUITE_P(table, number_of_levels,
                         testing::Values(levels_case{R"({})", 5},
                                         levels_case{R"({"number_of_levels": 4})", 4},
                                         levels_case{R"({"number_of_levels": 1})", 5},
                                         levels_case{R"({"number_of_levels": 0, "factor_labels": ["p"]})", 5},
                                         levels_case{R"({"factor_labels": ["p", "q"]})", 2},
                                         levels_case{R"({"factor_labels": []})", 0}));

} // namespace
} // namespace dataset_groups_test
} // namespace ondrel
