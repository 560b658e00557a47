/*
 * Resolves references to model factors into their numbers, counted from 1, against one small table
 * of names. The first reader takes a single value at a path, given as a number, a number in text
 * or a name, and answers 0 when nothing matches. The second reads a list of formula terms into an
 * array of numbers. Failures appear either as messages or through caller-supplied flags, and the
 * tests pin which of the two applies.
 */
#include "foundation/json_core.hpp"
#include "model_description/reader/factor_ids.hpp"

#include "../md_testing.hpp"
#include "reader_testing.hpp"

namespace ondrel {
namespace factor_ids_test {
namespace {

using reader_testing::texts;

// The position is the number: a is 1, b 2, site:variety 3 and c 4. The tests pass the count 4
// separately, so it has to change along with this list.
const std::vector<std::string> names{"a", "b", "site:variety", "c"};

struct id_case {
  const char *label;
  const char *json;  // object whose member "v" is read
  const char *path;  // path below the object
  const char *deflt; // default text, or null
  i8b expected;
  // Left empty for a successful or silent case; the test also derives the expected terminate flag
  // from it.
  std::vector<std::string> messages{};
};

class factor_id : public testing::TestWithParam<id_case> {};

TEST_P(factor_id, from_number_or_name) {
  const id_case &c = GetParam();
  const communication ct = md_testing::api_syntax();
  json_core json;
  json_tree t = md_testing::parse(json, c.json);
  error_handler eh;
  // Starts at -1 so that an expected 0 proves the reader wrote the result.
  i8b id = -1;
  factor_id_args a{.path = c.path};
  // The default is set only when the case has one, which keeps "no default" distinct from an empty
  // text.
  if (c.deflt != nullptr)
    a.default_text = c.deflt;
  get_factor_id_from_jptr(eh, ct, json, t.get(), 4, names, id, a);
  EXPECT_EQ(id, c.expected) << c.label;
  EXPECT_EQ(texts(eh), c.messages) << c.label;
  EXPECT_EQ(eh.terminate, !c.messages.empty()) << c.label;
}

// Valid numbers run from 1 to 4, so 0, 5 and -1 are refused like unknown names and give 0. The
// text "3" is taken as a number, and "site : variety" matches once its blanks are removed.
// NoValueSupplied falls back to the default c, which is 4. A failure gives two messages, the value
// as written and then the path, whereas a missing path gives none.
INSTANTIATE_TEST_SUITE_P(
    table, factor_id,
    testing::Values(
        id_case{"number", R"({"v": 3})", "v", nullptr, 3},
        id_case{"number as text, no lookup", R"({"v": "3"})", "v", nullptr, 3},
        id_case{"name", R"({"v": "b"})", "v", nullptr, 2},
        id_case{"name in its standard form", R"({"v": "site : variety"})", "v", nullptr, 3},
        id_case{"default text", R"({"v": "NoValueSupplied"})", "v", "c", 4},
        id_case{"missing path is silent", R"({"w": "a"})", "v", nullptr, 0},
        id_case{"unknown name quoted as written",
                R"({"v": "d e"})",
                "v",
                nullptr,
                0,
                {"unable to find a factor called d e", "issue occurred trying to process path: v"}},
        id_case{"zero",
                R"({"v": "0"})",
                "v",
                nullptr,
                0,
                {"unable to find a factor called 0", "issue occurred trying to process path: v"}},
        id_case{"number beyond the table",
                R"({"v": 5})",
                "v",
                nullptr,
                0,
                {"unable to find a factor called 5", "issue occurred trying to process path: v"}},
        id_case{"negative number",
                R"({"v": -1})",
                "v",
                nullptr,
                0,
                {"unable to find a factor called -1", "issue occurred trying to process path: v"}}));

// A caller that passes found gets the failure through that flag instead of a message: 7 is outside
// the table of 4, yet eh stays empty. The flag is_number tells what was written, not whether it
// was valid, so it is true for 7.
TEST(factor_id, found_flag_and_number_flag_report_nothing) {
  const communication ct = md_testing::api_syntax();
  json_core json;
  json_tree t = md_testing::parse(json, R"({"v": 7, "w": "b"})");
  error_handler eh;
  i8b id = -1;
  // Both flags start opposite to what the first call must set.
  bool found = true, is_number = false;
  get_factor_id_from_jptr(eh, ct, json, t.get(), 4, names, id,
                          {.path = "v", .found = &found, .is_number = &is_number});
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(found);
  EXPECT_TRUE(is_number);
  get_factor_id_from_jptr(eh, ct, json, t.get(), 4, names, id,
                          {.path = "w", .found = &found, .is_number = &is_number});
  EXPECT_EQ(id, 2);
  EXPECT_TRUE(found);
  EXPECT_FALSE(is_number);
  get_factor_id_from_jptr(eh, ct, json, t.get(), 4, names, id, {.path = "x", .found = &found});
  EXPECT_FALSE(found);
  EXPECT_EQ(eh.message_count, 0);
  // A missing path is silent unless the caller asks for a report, as here.
  get_factor_id_from_jptr(eh, ct, json, t.get(), 4, names, id, {.path = "x", .report_missing_path = true});
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "unable to read value");
  EXPECT_EQ(eh.msg(1).ecode, 1007);
  EXPECT_TRUE(eh.terminate);
}

TEST(term_ids, the_first_unknown_term_stops_the_list) {
  const communication ct = md_testing::api_syntax();
  json_core json;
  json_tree t = md_testing::parse(json, R"({"terms": ["b", "zz", "yy"]})");
  error_handler eh;
  farray1<i8b> ids;
  get_term_ids_from_formula_jptr(eh, ct, json, t.get(), ids, 4, names, "in predict average statement");
  // The array has room for all three terms although reading stopped at the second, so the size
  // does not tell how many were resolved.
  EXPECT_EQ(ids.size(), 3);
  EXPECT_EQ(ids(1), 2);
  // No message for yy: the list is given up at zz.
  EXPECT_EQ(texts(eh),
            std::vector<std::string>{"invalid term supplied in predict average statement, zz is unknown"});
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
}

// Without a "terms" member around it, the array itself is the list. The interaction of site and
// variety is matched by its joined name, site:variety, number 3. A blank context drops the "in
// ..." part of the message.
TEST(term_ids, an_array_is_its_own_list_and_a_blank_context_is_none) {
  const communication ct = md_testing::api_syntax();
  json_core json;
  json_tree t = md_testing::parse(json, R"([{"interaction": ["site", "variety"]}, "a", "q"])");
  error_handler eh;
  farray1<i8b> ids;
  get_term_ids_from_formula_jptr(eh, ct, json, t.get(), ids, 4, names, "  ");
  EXPECT_EQ(ids(1), 3);
  EXPECT_EQ(ids(2), 1);
  EXPECT_EQ(texts(eh), std::vector<std::string>{"invalid term supplied, q is unknown"});
  json_tree empty = md_testing::parse(json, R"({"other": 1})");
  error_handler eh2;
  // The array still holds the three numbers of the previous read. Finding no terms must replace it
  // by an allocated array of size 0, without a message.
  get_term_ids_from_formula_jptr(eh2, ct, json, empty.get(), ids, 4, names);
  EXPECT_TRUE(ids.allocated());
  EXPECT_EQ(ids.size(), 0);
  EXPECT_EQ(eh2.message_count, 0);
}

} // namespace
} // namespace factor_ids_test
} // namespace ondrel
