/*
 * Exercises the helpers that query, edit and print JSON trees by parsing a literal, calling the
 * helper and comparing the compact text of the result, so key order and number format count as
 * well. Child positions start at 1, and 0 stands for not found. Trouble shows in two separate
 * places, the failed state of the JSON core and the messages and terminate flag of the error
 * handler, and many tests also check that the one they watch stayed quiet. Raw node pointers are
 * borrowed from the parsed tree, which has to outlive them.
 */
#include "model_description/general_json_utilities.hpp"

#include "foundation/unit_io.hpp"
#include "md_testing.hpp"

namespace ondrel {
namespace general_json_utilities_test {
namespace {

using md_testing::api_syntax;
using md_testing::compact;
using md_testing::parse;
using md_testing::texts;

// The test framework builds a new fixture for each test, so message counts start from zero and no
// failed state carries over from one test to the next.
class tree_utilities : public testing::Test {
protected:
  json_core json;
  error_handler eh;
  communication ct = api_syntax();
};

TEST_F(tree_utilities, blank_and_true_need_the_exact_kind_and_value) {
  // Each member is a near miss for one of the two checks: the marker text in lower case, an empty
  // string, the string "true" and the number 1 must not pass for blank or true.
  json_tree t = parse(json, R"({"b": "NoValueSupplied", "l": "novaluesupplied", "e": "", "t": true,
                               "s": "true", "i": 1, "f": false})");
  const json_value *r = t.get();
  EXPECT_TRUE(node_is_blank(json, r, "b"));
  EXPECT_TRUE(node_is_blank(json, r->member("b")));
  EXPECT_FALSE(node_is_blank(json, r, "l"));
  EXPECT_FALSE(node_is_blank(json, r, "e"));
  EXPECT_FALSE(node_is_blank(json, r, "missing"));
  EXPECT_TRUE(node_is_true(json, r, "t"));
  EXPECT_FALSE(node_is_true(json, r, "s"));
  EXPECT_FALSE(node_is_true(json, r, "i"));
  EXPECT_FALSE(node_is_true(json, r, "f"));
  EXPECT_FALSE(node_is_true(json, r, "missing"));
}

// A walk by position moves the current child away after putting a placeholder behind it: the next
// position still holds the child that followed, and the clean-up removes the placeholder.
TEST_F(tree_utilities, a_placeholder_holds_the_vacated_position_during_a_walk) {
  json_tree t = parse(json, R"({"args": [{"n": "a"}, {"n": "move"}, {"n": "c"}], "elsewhere": []})");
  json_value *args = t->member("args");
  std::vector<std::string> visited;
  // The child count is read again on every pass because the body changes the list. Position 2 goes
  // from "move" to the placeholder, which is skipped on the second look, and "c" is then met at
  // position 3.
  for (i8b k = 1; k <= args->child_count(); ++k) {
    json_value *child = args->child(k);
    if (delete_this_node(json, child))
      continue;
    std::string n;
    json.get_text(child->member("n"), n);
    visited.push_back(n);
    if (n == "move") {
      // The placeholder has to go in while the child is still in the list, since it is placed
      // relative to that child. After the move there would be no position left to mark.
      add_tmp_node_after(json, child);
      json.move(child, t->member("elsewhere"));
      // the placeholder now stands at position k: step back so the next position is examined again
      --k;
    }
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "move", "c"}));
  EXPECT_EQ(compact(json, args), R"([{"n":"a"},{"DELETE_THIS_ARG":true},{"n":"c"}])");
  clean_up_nodes(json, args);
  EXPECT_EQ(compact(json, t.get()), R"({"args":[{"n":"a"},{"n":"c"}],"elsewhere":[{"n":"move"}]})");
}

TEST_F(tree_utilities, clean_up_removes_adjacent_and_all_marked_children_only) {
  // Two marked neighbours catch a clean-up that steps past the node following a removed one.
  // Marking adds a member inside the node, so the positions used below do not shift.
  json_tree t =
      parse(json, R"({"a": [{"x": 1}, {"x": 2}, {"x": 3, "in": {"y": 1}}], "b": [{"x": 1}, {"x": 2}]})");
  json_value *a = t->member("a");
  flag_node_to_delete(json, a->child(1));
  flag_node_to_delete(json, a->child(2));
  // a mark below a child is not the child's own
  flag_node_to_delete(json, a->child(3)->member("in"));
  clean_up_nodes(json, a);
  // The mark inside "in" survives as well: the clean-up looks at the direct children of the node
  // it is given and does not descend.
  EXPECT_EQ(compact(json, a), R"([{"x":3,"in":{"y":1,"DELETE_THIS_ARG":true}}])");
  json_value *b = t->member("b");
  flag_node_to_delete(json, b->child(1));
  flag_node_to_delete(json, b->child(2));
  // With every child marked the array ends up empty, but it is not removed itself.
  clean_up_nodes(json, b);
  EXPECT_EQ(b->child_count(), 0);
}

TEST_F(tree_utilities, counting_comparing_and_searching) {
  // The key "d" appears twice on purpose, as these trees allow repeated names. "p" and "r" hold
  // the same values in a different order, which makes them different arrays.
  json_tree t = parse(json, R"({"d": 1, "x": 2, "d": 3, "p": [1, "a", 2.5], "q": [1, "a", 2.5],
                               "r": ["a", 1, 2.5], "e1": [], "e2": []})");
  const json_value *r = t.get();
  EXPECT_EQ(json_count_named_children(json, r, "d"), 2);
  EXPECT_EQ(json_count_named_children(json, r->member("x"), "d"), 0);
  EXPECT_TRUE(json_arrays_same(json, r->member("p"), r->member("q")));
  EXPECT_FALSE(json_arrays_same(json, r->member("p"), r->member("r")));
  EXPECT_TRUE(json_arrays_same(json, r->member("e1"), r->member("e2")));
  EXPECT_EQ(json_find_in_array(json, r->member("p"), "a"), 2);
  // Values are compared as text, so "1" finds the number 1 at position 1.
  EXPECT_EQ(json_find_in_array(json, r->member("p"), "1"), 1);
  EXPECT_EQ(json_find_in_array(json, r->member("p"), "b"), 0);
  // "x" holds 2, but it is a scalar and not an array, so the search gives 0 and does not put the
  // JSON core in its failed state.
  EXPECT_EQ(json_find_in_array(json, r->member("x"), "2"), 0);
  EXPECT_FALSE(json.failed());
}

TEST_F(tree_utilities, a_scalar_becomes_an_array_in_its_place) {
  json_tree t = parse(json, R"({"a": 1, "s": "x", "b": true, "o": {}, "z": 2})");
  json_value *s = t->member("s");
  json_scalar_to_array(eh, json, s);
  EXPECT_TRUE(s->is_array());
  EXPECT_EQ(s->name(), "s");
  // A boolean and an object are left as they are, and the caller's pointer still refers to the
  // same node.
  for (const char *k : {"b", "o"}) {
    json_value *n = t->member(k);
    json_value *before = n;
    json_scalar_to_array(eh, json, n);
    EXPECT_EQ(n, before);
  }
  EXPECT_EQ(compact(json, t.get()), R"({"a":1,"s":["x"],"b":true,"o":{},"z":2})");
  EXPECT_EQ(eh.message_count, 0);
}

// One row of the table: the text to add, whether quotes are stripped, and the whole parent object
// expected afterwards.
struct simplest_case {
  const char *text;
  bool unquote;
  const char *expected; // the parent after the addition
};

class simplest : public tree_utilities, public testing::WithParamInterface<simplest_case> {};

TEST_P(simplest, adds_the_text_in_its_simplest_type) {
  json_tree parent(json.create_object());
  add_to_json_as_simplest(ct, json, parent.get(), GetParam().text, "v", GetParam().unquote);
  EXPECT_EQ(compact(json, parent.get()), GetParam().expected);
  EXPECT_FALSE(json.failed());
}

// Outer blanks are dropped before the type is chosen, so " 2.5 " becomes a number. "nan" turns
// into the missing-value marker, and bracketed text becomes a real, possibly nested, array. With
// unquoting, the comma inside "b,c" does not split the element; without it, the quotes stay part
// of the string.
INSTANTIATE_TEST_SUITE_P(
    table, simplest,
    testing::Values(
        simplest_case{"3", false, R"({"v":3})"}, simplest_case{" 2.5 ", false, R"({"v":2.5})"},
        simplest_case{"nan", false, R"({"v":"NoValueSupplied"})"},
        simplest_case{"NoValueSupplied", false, R"({"v":"NoValueSupplied"})"},
        simplest_case{"yield ", false, R"({"v":"yield"})"}, simplest_case{"[1,2]", false, R"({"v":[1,2]})"},
        simplest_case{"[7]", false, R"({"v":[7]})"}, simplest_case{"[1,[2,3]]", false, R"({"v":[1,[2,3]]})"},
        simplest_case{R"([a,"b,c",2.5])", true, R"({"v":["a","b,c",2.5]})"},
        simplest_case{R"("q")", true, R"({"v":"q"})"}, simplest_case{R"("q")", false, R"({"v":"\"q\""})"}));

TEST_F(tree_utilities, appending_builds_one_array_in_call_order) {
  json_tree t = parse(json, R"({"terms": ["a"], "other": 1})");
  // The last argument asks for appending: an existing array is extended in place, and a missing
  // one is created by the first call, as "new" is with 2 and then "x".
  add_to_json_as_simplest(ct, json, t.get(), "mv", "terms", false, true);
  add_to_json_as_simplest(ct, json, t.get(), "2", "new", false, true);
  add_to_json_as_simplest(ct, json, t.get(), "x", "new", false, true);
  // Without a name the value is stored under "TEMP_NAME", and without appending it stays a plain
  // scalar.
  add_to_json_as_simplest(ct, json, t.get(), "x", {}, false, false);
  EXPECT_EQ(compact(json, t.get()), R"({"terms":["a","mv"],"other":1,"new":[2,"x"],"TEMP_NAME":"x"})");
}

TEST_F(tree_utilities, vector_texts_nested_absurdly_deep_are_refused_not_recursed) {
  // The brackets balance, so the depth of 1001 is the reason for the refusal.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  json_tree parent(json.create_object());
  add_to_json_as_simplest(ct, json, parent.get(), deep, "v");
  EXPECT_TRUE(json.failed());
}

TEST_F(tree_utilities, find_node_by_the_value_of_a_key) {
  json_tree t = parse(json, R"({"v": {"name": "a"}, "w": {"name": "b"}, "v": {"name": "b "}, "v": {"n": 1},
                               "v": {"name": 2}})");
  json_value *found = nullptr;
  i8b pos = -1;
  find_node_in_jptr(eh, json, t.get(), "name", "b", {.found_node = &found, .position = &pos});
  EXPECT_EQ(found, t->child(2));
  EXPECT_EQ(pos, 2);
  // With a child name given, the position counts only children of that name: the match is child 3
  // of the tree but the second "v". Its value "b " matches "b" despite the trailing blank.
  find_node_in_jptr(eh, json, t.get(), "name", "b",
                    {.found_node = &found, .child_name = "v", .position = &pos});
  EXPECT_EQ(found, t->child(3));
  EXPECT_EQ(pos, 2);
  find_node_in_jptr(eh, json, t.get(), "name", "2", {.found_node = &found, .position = &pos});
  EXPECT_EQ(found, t->child(5));
  // The outputs still hold the previous match here, so a failed search has to reset both. It
  // reports nothing to the error handler.
  find_node_in_jptr(eh, json, t.get(), "name", "zz", {.found_node = &found, .position = &pos});
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(tree_utilities, primary_data_description) {
  json_tree with = parse(json, R"({"model": {}, "dataset": {"n": 1}, "dataset": {"n": 2}})");
  json_tree without = parse(json, R"({"model": {}})");
  json_value *d = nullptr;
  bool found = false;
  // Of two "dataset" entries the first one is primary, here child 2 because "model" precedes it.
  get_primary_data_description(eh, json, with.get(), d, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(d, with->child(2));
  get_primary_data_description(eh, json, without.get(), d, &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(eh.message_count, 0);
  // Passing the found flag makes absence an ordinary answer. Without it the data set is required,
  // and its absence becomes a terminating error.
  get_primary_data_description(eh, json, without.get(), d);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"missing key dataset"}));
  EXPECT_TRUE(eh.terminate);
}

TEST_F(tree_utilities, an_object_of_arrays_as_messages) {
  json_tree t = parse(json, R"({"macro_variables": {"year": ["2020", 3]}})");
  // The title is put before each key and a colon follows it. Only the heading is a note; the
  // values continue it, so the three messages read as one block.
  output_json_object(eh, json, t.get(), {.name = "macro_variables", .title = "macro variable "});
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"macro variable year :", "2020", "3"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_EQ(eh.msg(3).etype, ehs_continuation);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(tree_utilities, an_array_without_a_title_starts_with_its_first_value) {
  json_tree t = parse(json, R"({"comments": ["one ", "two"], "none": []})");
  output_json_array(eh, json, t.get(), {.name = "comments"});
  // An empty array and an absent one print nothing, not even their title.
  output_json_array(eh, json, t.get(), {.name = "none", .title = "never shown"});
  output_json_array(eh, json, t.get(), {.name = "absent", .title = "never shown"});
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
}

TEST_F(tree_utilities, printing_wrong_kinds_is_reported_without_terminating) {
  json_tree t = parse(json, R"({"m": {"ok": ["a"], "bad": 3, "mixed": ["b", {"x": 1}, "c"]}})");
  output_json_object(eh, json, t.get(), {.name = "m"});
  // A member that is not an array is reported and the next member is still printed. Inside "mixed"
  // the object ends the printing of that array, so "c" never appears.
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"ok", "a", "something went wrong processing m.bad", "mixed",
                                                 "b", "something went wrong processing mixed"}));
  EXPECT_EQ(eh.msg(3).ecode, 1003);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(tree_utilities, an_array_printed_as_lines_of_a_unit) {
  const i4b unit = 77;
  ASSERT_EQ(io_open_capture(unit), io_ok);
  json_tree t = parse(json, R"({"comments": ["first ", 2, 2.5]})");
  // Given a unit, the output goes there as lines and not to the error handler. Trailing blanks are
  // cut from the title and the values alike.
  output_json_array(eh, json, t.get(), {.name = "comments", .title = "Comments  ", .unit = unit});
  std::string text;
  EXPECT_EQ(io_captured_text(unit, text), io_ok);
  io_close(unit);
  EXPECT_EQ(text, "Comments\nfirst\n2\n2.5\n");
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace
} // namespace general_json_utilities_test
} // namespace ondrel
