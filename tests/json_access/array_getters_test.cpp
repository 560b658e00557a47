/*
 * Exercises the getters that turn a JSON node into a vector of reals, integers or texts, and
 * compares both the elements and the messages they raise. A table of cases feeds run, which builds
 * a one-member document, calls the getter the case selects and flattens the result to text, so
 * that one test body can judge the three kinds alike. The tests after the table mostly use the
 * by-key getters, which look up a member first and so add absent keys, defaults and indices.
 * Messages pile up in an error_handler, so wherever a count is checked it covers the earlier calls
 * on the same handler too.
 */
#include "json_access/get_value_from_jptr_ib.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ondrel {
namespace array_getters_test {
namespace {

using testing_support::messages_of;

enum class vec { real, integer, text };

// The id is the one-based position of the offending element, such as 2 for "x" in [1, "x", 3,
// null]. It is 0 when the message concerns the size of the whole array, and also for a bad element
// of a text list.
struct expected_message {
  std::string text;
  i8b id;
};

// The last two fields have default initialisers, so a row may stop after expected, and such a row
// demands that no message is raised.
struct array_case {
  const char *label;
  vec g;
  const char *value_json;                   // the value of "v"
  std::vector<std::string> expected;        // elements as text
  std::vector<expected_message> messages{}; // in order; each own-text message is followed by its path
  jptr_array_args args{};
};

// Seventeen significant digits are enough to tell any two doubles apart, and %g drops trailing
// zeros, so 1 gives "1" and 2.5 gives "2.5", as the table spells them.
std::string text_of(wp v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// An unallocated vector and an allocated empty one both come back as an empty list, which is why
// allocated is handed out separately.
std::vector<std::string> run(const array_case &c, error_handler &eh, bool &allocated) {
  json_core json;
  json_tree root(json.parse(std::string(R"({"v": )") + c.value_json + "}"));
  EXPECT_TRUE(root) << c.value_json;
  const json_value *v = json.get(root.get(), "v");
  std::vector<std::string> out;
  switch (c.g) {
  case vec::real: {
    // Starting with three elements shows up a getter that leaves its argument untouched: the stale
    // elements would appear in the result.
    farray1<wp> x(1, 3);
    get_value_from_jptr_real_wp_1d(eh, json, v, x, c.args);
    allocated = x.allocated();
    for (wp e : x)
      out.push_back(text_of(e));
    break;
  }
  case vec::integer: {
    farray1<i8b> x(1, 3);
    get_value_from_jptr_integer_1d(eh, json, v, x, c.args);
    allocated = x.allocated();
    for (i8b e : x)
      out.push_back(std::to_string(e));
    break;
  }
  case vec::text: {
    string_array x;
    // Only the two size limits are passed on, so a strict setting in a text row would have no
    // effect.
    get_value_from_jptr_string_1d(eh, json, v, x, {.size = c.args.size, .max_size = c.args.max_size});
    allocated = x.sat_is_used();
    // Elements count from 1. The "<unset>" marker keeps an element without a text apart from one
    // with an empty text; the row with a bad element {} expects the empty text.
    for (i8b i = 1; i <= x.sat_size(); ++i)
      out.push_back(x.elements(i).text.value_or("<unset>"));
    break;
  }
  }
  return out;
}

class ArrayGetters : public ::testing::TestWithParam<array_case> {};

TEST_P(ArrayGetters, ElementsAndMessages) {
  const array_case &c = GetParam();
  error_handler eh;
  bool allocated = false;
  EXPECT_EQ(run(c, eh, allocated), c.expected);
  std::vector<std::string> texts;
  std::vector<i8b> ids;
  for (const auto &m : messages_of(eh)) {
    // Continuation messages elaborate on the one before them, so they are passed over and the
    // table lists only the main texts.
    if (m.etype == ehs_continuation)
      continue;
    texts.push_back(m.text);
    ids.push_back(m.id);
  }
  std::vector<std::string> want_texts;
  std::vector<i8b> want_ids;
  for (const auto &m : c.messages) {
    want_texts.push_back(m.text);
    want_ids.push_back(m.id);
  }
  EXPECT_EQ(texts, want_texts);
  EXPECT_EQ(ids, want_ids);
  // A row that lists a message also expects the handler to ask for termination, so a warning would
  // not fit into this table.
  EXPECT_EQ(eh.terminate, !c.messages.empty());
  // A size message leaves nothing; otherwise the vector is allocated, even when empty.
  EXPECT_EQ(allocated, !(c.expected.empty() && !c.messages.empty()));
}

const char *real_size_2 =
    "invalid value supplied, was expecting a real array of size 2, the supplied array was of "
    "size 0";

// An exact size is checked before the maximum: [1, 2] with size 3 and max_size 1 is reported
// against 3. A scalar node counts as one element and passes even though size asks for 3. Integer
// vectors are strict unless told otherwise, real ones lenient. A strict reading gives one message
// and zeros from the bad element on, so [1, 2.0, 3] becomes 1, 0, 0. A lenient one carries on and
// reports each bad element, so [1, "x", 3, null] becomes 1, 0, 3, 0 with messages for elements 2
// and 4.
const array_case array_cases[] = {
    {"numbers_and_text", vec::real, R"([1, 2.5, "3"])", {"1", "2.5", "3"}},
    {"logical_and_integer", vec::real, "[true, 2]", {"1", "2"}},
    {"scalar_is_one_element", vec::real, "4", {"4"}},
    {"scalar_has_no_size_check", vec::real, "4", {"4"}, {}, {.size = 3, .max_size = 0}},
    {"empty_array", vec::real, "[]", {}},
    {"empty_array_with_size", vec::real, "[]", {}, {{real_size_2, 0}}, {.size = 2}},
    {"text_list_too_long",
     vec::text,
     "[1, 2, 3, 4]",
     {},
     {{"invalid value supplied, was expecting a string array of size of at most 3, the supplied array was of "
       "size 4",
       0}},
     {.max_size = 3}},
    {"exact_size_comes_first",
     vec::integer,
     "[1, 2]",
     {},
     {{"invalid value supplied, was expecting an integer array of size 3, the supplied array was of size 2",
       0}},
     {.size = 3, .max_size = 1}},
    {"max_size_allows_fewer", vec::integer, "[1, 2]", {"1", "2"}, {}, {.max_size = 2}},
    {"every_bad_element_is_reported",
     vec::real,
     R"([1, "x", 3, null])",
     {"1", "0", "3", "0"},
     {{"invalid value supplied, was expecting a real scalar, supplied value = x", 2},
      {"invalid value supplied, was expecting a real scalar", 4}}},
    {"integer_vector_is_strict",
     vec::integer,
     "[1, 2.0, 3]",
     {"1", "0", "0"},
     {{"invalid value supplied, was expecting an integer array", 2}}},
    {"integer_vector_not_strict",
     vec::integer,
     R"([1, 2.0, "3", true])",
     {"1", "2", "3", "1"},
     {},
     {.strict = false}},
    {"strict_scalar_node",
     vec::integer,
     R"("7")",
     {"0"},
     {{"invalid value supplied, was expecting an integer array", 1}}},
    {"strict_real_vector_takes_integers", vec::real, "[1, 2.5]", {"1", "2.5"}, {}, {.strict = true}},
    {"strict_real_vector_rejects_text",
     vec::real,
     R"([1, "2"])",
     {"1", "0"},
     {{"invalid value supplied, was expecting a real array", 2}},
     {.strict = true}},
    {"no_value_in_a_real_vector",
     vec::real,
     R"([1, "NoValueSupplied"])",
     {"1", "0"},
     {{"a value was not specified for v", 2}}},
    {"no_value_in_a_text_list", vec::text, R"([1, "NoValueSupplied"])", {"1", "NoValueSupplied"}},
    {"text_list_of_mixed_scalars", vec::text, R"(["a", 2.5, false, "b "])", {"a", "2.5", "false", "b "}},
    {"text_list_of_one_scalar", vec::text, R"("id1")", {"id1"}},
    {"text_list_bad_element_has_no_identifier",
     vec::text,
     R"(["a", {}])",
     {"a", ""},
     {{"invalid value supplied, was expecting a string scalar", 0}}},
    {"integer_element_beyond_32_bits_is_kept", vec::integer, "[3000000000]", {"3000000000"}},
};

// GoogleTest makes this the suffix of the test name, so labels must be unique within the table and
// consist of letters, digits and underscores.
std::string array_name(const ::testing::TestParamInfo<array_case> &info) {
  return info.param.label;
}

// The prefix turns the suite into Table/ArrayGetters, which keeps it apart from the plain TEST
// cases below that share the name ArrayGetters but not the fixture class.
INSTANTIATE_TEST_SUITE_P(Table, ArrayGetters, ::testing::ValuesIn(array_cases), array_name);

// The getter is handed the inner object model, yet the path in the second message starts at the
// top of the document: model.range.
TEST(ArrayGetters, SizeMessageNamesTheArray) {
  json_core json;
  json_tree root(json.parse(R"({"model": {"range": [1]}})"));
  error_handler eh;
  farray1<wp> x;
  get_value_from_jptr_real_wp_1d_by_key(eh, json, json.get(root.get(), "model"), "range", x, {.size = 2});
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].ecode, json_error_general);
  EXPECT_EQ(m[1].text, "issue occurred trying to process path: model.range");
  EXPECT_FALSE(x.allocated());
}

// A null node is treated like a single value that cannot be read, so each result still has one
// element. The two messages come from the two calls, one each, with no path line after them.
TEST(ArrayGetters, NullNodeIsOneInvalidElement) {
  json_core json;
  error_handler eh;
  farray1<wp> x;
  get_value_from_jptr_real_wp_1d(eh, json, nullptr, x);
  EXPECT_EQ(x.size(), 1);
  string_array s;
  get_value_from_jptr_string_1d(eh, json, nullptr, s);
  EXPECT_EQ(s.sat_size(), 1);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "invalid value supplied, was expecting a real scalar");
  EXPECT_EQ(m[0].id, 1);
  EXPECT_EQ(m[1].text, "invalid value supplied, was expecting a string scalar");
}

class ArrayKeyGetters : public ::testing::Test {
protected:
  json_core json;
  // Has to stay below json: members are initialised in the order of their declaration, and this
  // initialiser already calls json.parse.
  json_tree root{json.parse(R"({"a": {"x": [1, 2]}, "list": [], "objs": [{"x": [5]}, {"x": [6, 7]}]})")};
  error_handler eh;
  // Indices within a path count from 1, so objs[2].x is the array [6, 7].
  json_value *at(const char *path) { return json.get(root.get(), path); }
};

TEST_F(ArrayKeyGetters, AbsentKeyCopiesTheDefault) {
  farray1<wp> def(1, 3);
  def(1) = 1;
  def(2) = 2;
  def(3) = 3;
  farray1<wp> x;
  // Preset to true so that the false expected below must have been written by the getter. It says
  // whether the key was there, not whether x holds values, since the default fills x here.
  bool found = true;
  get_value_from_jptr_real_wp_1d_by_key(eh, json, at("a"), "y", x, {.default_value = &def, .found = &found});
  EXPECT_EQ(x, def);
  EXPECT_FALSE(found);

  // Without a default a numeric vector ends up allocated but empty. The four elements it starts
  // with must go, even though the node to search is null. A string list in the same position stays
  // unused instead.
  farray1<i8b> n(1, 4);
  get_value_from_jptr_integer_1d_by_key(eh, json, nullptr, "y", n);
  EXPECT_TRUE(n.allocated());
  EXPECT_EQ(n.size(), 0);

  string_array s;
  get_value_from_jptr_string_1d_by_key(eh, json, at("a"), "y", s);
  EXPECT_FALSE(s.sat_is_used());
  string_array sdef;
  sdef.sat_set(eh, "p");
  sdef.sat_set(eh, "q");
  get_value_from_jptr_string_1d_by_key(eh, json, at("a"), "y", s, {.default_value = &sdef});
  EXPECT_TRUE(s.sat_is_same(sdef));

  farray2<wp> m;
  get_value_from_jptr_real_wp_2d_by_key(eh, json, at("a"), "y", m);
  EXPECT_TRUE(m.allocated());
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(eh.message_count, 0);
}

// An empty array to search is not the same as an absent key: the default is not copied, and x
// loses its five elements and ends up unallocated, still without a message.
TEST_F(ArrayKeyGetters, EmptyArrayToSearchGivesNoDefault) {
  farray1<wp> def(1, 2);
  farray1<wp> x(1, 5);
  bool found = true;
  get_value_from_jptr_real_wp_1d_by_key(eh, json, at("list"), "x", x,
                                        {.default_value = &def, .found = &found});
  EXPECT_FALSE(x.allocated());
  EXPECT_FALSE(found);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(ArrayKeyGetters, PresentKeyIsReadWithIndexAndExactSize) {
  farray1<i8b> x;
  json_value *member = nullptr;
  // The index picks the element of objs to search, and node_found returns the member itself, here
  // the node of [6, 7], rather than the object around it.
  get_value_from_jptr_integer_1d_by_key(eh, json, at("objs"), "x", x, {.idx = 2, .node_found = &member});
  ASSERT_EQ(x.size(), 2);
  EXPECT_EQ(x(2), 7);
  EXPECT_EQ(member, at("objs[2].x"));
  farray1<wp> r;
  get_value_from_jptr_real_wp_1d_by_key(eh, json, at("a"), "x", r, {.size = 2});
  EXPECT_EQ(r.size(), 2);
  EXPECT_EQ(eh.message_count, 0);

  // objs has two elements, so index 3 is out of range. x still holds the two values read above,
  // which shows that the failure deallocates it.
  get_value_from_jptr_integer_1d_by_key(eh, json, at("objs"), "x", x, {.idx = 3});
  EXPECT_FALSE(x.allocated());
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "invalid value for IDX = 3, 1 <= IDX <= 2");
}

// The matrix getter asks for a variable, so the plain number 5 is refused, the matrix stays
// unallocated and the path follows as a second message.
TEST_F(ArrayKeyGetters, MatrixNeedsAVariable) {
  json_tree t(json.parse(R"({"m": 5})"));
  farray2<wp> m;
  get_value_from_jptr_real_wp_2d_by_key(eh, json, t.get(), "m", m);
  EXPECT_FALSE(m.allocated());
  const auto msgs = messages_of(eh);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "invalid value supplied, was expecting a variable");
  EXPECT_EQ(msgs[0].id, 1);
  EXPECT_EQ(msgs[1].text, "issue occurred trying to process path: m");
}

} // namespace
} // namespace array_getters_test
} // namespace ondrel
