// Predict statements in their canonical form: formula keys, "present", "average", and the classify with
// its levels.
#include "model_description/api_expand_requests.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace predict_statements_test {
namespace {

using md_testing::compact;
using md_testing::parse;
using md_testing::texts;
using strings = std::vector<std::string>;

// gtest builds a new fixture for each test, so eh starts without messages and a test can assert on
// its whole content after one call of expand.
class predict_statement : public testing::Test {
protected:
  json_core json;
  communication ct = md_testing::api_syntax();
  error_handler eh;

  // The statement is parsed, rewritten in place and printed compactly, so an expected text pins
  // member order and number format as well as content. Text comes back after a failure too, which
  // lets the failure table show how far the rewrite got.
  std::string expand(const std::string &statement) {
    json_tree node = parse(json, statement);
    api_expand_predict(eh, ct, json, node.get());
    return compact(json, node.get());
  }
};

struct rewrite_case {
  const char *given, *expected;
};

class predict_rewrite : public predict_statement, public testing::WithParamInterface<rewrite_case> {};

TEST_P(predict_rewrite, is_canonical) {
  EXPECT_EQ(expand(GetParam().given), GetParam().expected);
  // The streamed text is evaluated only when the check fails, that is when a message was recorded,
  // so front() is not called on an empty list in a passing run.
  EXPECT_EQ(eh.message_count, 0) << texts(eh).front();
}

// In an average dictionary an array is moved as it is, a lone number becomes an array of one text
// (5 gives ["5"]) and NoValueSupplied leaves the values out. Levels given by name go to their
// classify term and keep their form, so 3 stays 3, whichever of the two keys comes first. With a
// single classify term, a bare array or number belongs to that term. An empty levels object, or
// levels without a classify, stays where it was, and a key such as "other" is not read as a
// formula.
INSTANTIATE_TEST_SUITE_P(
    table, predict_rewrite,
    testing::Values(
        rewrite_case{R"({"present": "A", "options": {"x": 1}})", R"({"present":["A"],"options":{"x":1}})"},
        rewrite_case{R"({"present": ["A", "B"]})", R"({"present":["A","B"]})"},
        rewrite_case{R"({"average": "A"})", R"({"average":[{"term_name":"A"}]})"},
        rewrite_case{R"({"average": ["A", "B"]})", R"({"average":[{"term_name":"A"},{"term_name":"B"}]})"},
        rewrite_case{R"({"average": {"A": [1, "x"], "B": "NoValueSupplied", "C": 5, "D": 2.5}})",
                     R"({"average":[{"term_name":"A","values":[1,"x"]},{"term_name":"B"},)"
                     R"({"term_name":"C","values":["5"]},{"term_name":"D","values":["2.5"]}]})"},
        rewrite_case{R"({"classify": "A:B"})", R"({"classify":["A","B"]})"},
        rewrite_case{R"({"classify": "A:B", "levels": {"A": [1, 2]}})",
                     R"({"classify":[{"term_name":"A","values":[1,2]},"B"]})"},
        rewrite_case{R"({"levels": {"B": 3}, "classify": "A:B"})",
                     R"({"classify":["A",{"term_name":"B","values":3}]})"},
        rewrite_case{R"({"classify": "A", "levels": [1, 2, 3]})",
                     R"({"classify":[{"term_name":"A","values":[1,2,3]}]})"},
        rewrite_case{R"({"classify": "A", "levels": 4})", R"({"classify":[{"term_name":"A","values":4}]})"},
        rewrite_case{R"({"classify": "A + B", "levels": {}})", R"({"classify":["A","B"],"levels":{}})"},
        rewrite_case{R"({"levels": [1]})", R"({"levels":[1]})"},
        rewrite_case{R"({"parallel": "A", "ignore": "B", "other": "C + C"})",
                     R"({"parallel":["A"],"ignore":["B"],"other":"C + C"})"}));

// Dropping a repeated term is a warning, so the statement is still rewritten and terminate stays
// false. The formula under "use" loses its repeat as well; the check on front() pins just the
// first message, the one for classify.
TEST_F(predict_statement, duplicate_terms_are_dropped_with_a_warning_naming_the_key) {
  EXPECT_EQ(expand(R"({"classify": "A + B + A", "use": "C + C"})"), R"({"classify":["A","B"],"use":["C"]})");
  EXPECT_FALSE(eh.terminate);
  const strings messages = texts(eh);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "duplicate terms were dropped from the predict classify statement");
}

// Here expected is the tree as the failure left it, which may be partly rewritten, and messages is
// the complete list in the order of reporting.
struct failure_case {
  const char *given, *expected;
  strings messages;
};

class predict_failure : public predict_statement, public testing::WithParamInterface<failure_case> {};

TEST_P(predict_failure, is_reported) {
  EXPECT_EQ(expand(GetParam().given), GetParam().expected);
  EXPECT_EQ(texts(eh), GetParam().messages);
  // Messages are numbered from 1, so this is the first one reported.
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
}

// The expected texts show where each failure stops the work. A bad "present" leaves the later
// "use" as plain text, and a bad element in an average array leaves the whole array untouched. Of
// two classify members the first is expanded and the second keeps its text. A classify of A + B:C
// is expanded before it is refused, and a bare levels array is refused for two terms because it
// names neither. Levels for the unknown C and D are reported together, after A has received its
// own.
INSTANTIATE_TEST_SUITE_P(
    table, predict_failure,
    testing::Values(
        failure_case{R"({"present": 3, "use": "A"})",
                     R"({"present":3,"use":"A"})",
                     {"was expecting either a string or a vector of strings for present"}},
        failure_case{R"({"average": ["A", 2]})",
                     R"({"average":["A",2]})",
                     {"expected a factor name to be supplied for elements of average, supplied value: 2"}},
        failure_case{
            R"({"average": true})",
            R"({"average":true})",
            {"expected either a factor name, an array of factor names or a dictionary, with a factor "
             "names as the keys for average"}},
        // arrays already moved into entries are gone from the object
        failure_case{
            R"({"average": {"A": [1], "B": "x"}})",
            R"({"average":{"B":"x"}})",
            {"expected either a factor name, an array of factor names or a dictionary, with a factor "
             "names as the keys for average"}},
        // the classify is still settled after a failed average
        failure_case{
            R"({"classify": "A:B", "average": 1})",
            R"({"classify":["A","B"],"average":1})",
            {"expected either a factor name, an array of factor names or a dictionary, with a factor "
             "names as the keys for average"}},
        failure_case{R"({"classify": "A", "classify": "B + B"})",
                     R"({"classify":["A"],"classify":"B + B"})",
                     {"multiple values have been supplied for classify when only one was expected"}},
        failure_case{R"({"classify": "A + B:C"})",
                     R"({"classify":["A",{"interaction":["B","C"]}]})",
                     {"was expecting only a single term, or an interaction for the predict classify"}},
        failure_case{R"({"classify": "A + B", "levels": [1, 2]})",
                     R"({"classify":["A","B"],"levels":[1,2]})",
                     {"invalid type supplied for predict levels"}},
        failure_case{R"({"classify": "A", "levels": "x"})",
                     R"({"classify":["A"],"levels":"x"})",
                     {"invalid type supplied for predict levels"}},
        failure_case{R"({"classify": "A:B", "levels": {"A": [1], "C": [2], "D": [3]}})",
                     R"({"classify":[{"term_name":"A","values":[1]},"B"]})",
                     {"levels were supplied for terms not in the predict classify: C, D"}}));

} // namespace
} // namespace predict_statements_test
} // namespace ondrel
