/*
 * Covers the JSON printers and the moving of nodes within a tree. The printer tests capture
 * standard output and compare the exact text or the length of its lines. The move tests compare
 * the serialized tree, the caller's target pointer and the handler's messages, since a move may
 * change the first two and a refused one must change neither.
 */
#include "json_access/dbg_dump_json_ib.hpp"
#include "json_access/move_json_node.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/unit_io.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace json_print_move_test {
namespace {

using testing_support::messages_of;

// Captures what the printers write on standard output.
class JsonPrint : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running without a capture.
  void SetUp() override { ASSERT_EQ(io_open_capture(unit_stdout), io_ok); }
  void TearDown() override { io_close(unit_stdout); }
  std::string printed() {
    std::string text;
    EXPECT_EQ(io_captured_text(unit_stdout, text), io_ok);
    return text;
  }
  // The printed text as lines (each without its line end).
  std::vector<std::string> printed_lines() {
    std::vector<std::string> lines;
    const std::string t = printed();
    std::size_t at = 0;
    // Each pass takes the text up to the next line end and steps past it. After the loop the
    // position equals the text size just when nothing follows the last line end.
    for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(t.substr(at, nl - at));
    EXPECT_EQ(at, t.size()) << "the last line is not ended";
    return lines;
  }
};

TEST_F(JsonPrint, UnsetNodeBetweenTitleLines) {
  json_core json;
  dbg_dump_json(json, nullptr, "INPUT");
  EXPECT_EQ(printed(), " INPUT ...\n JPTR is not associated with any node\n ... INPUT\n");
}

TEST_F(JsonPrint, TreeWithoutTitle) {
  json_core json;
  json_tree root(json.parse(R"({"a": [1, 2]})"));
  dbg_dump_json(json, root.get(), "   ");
  EXPECT_EQ(printed(), json.serialize(root.get()) + "\n");
}

TEST_F(JsonPrint, BlankTextWritesOnlyTheTitles) {
  dbg_dump_json_string(" \t\n ", "T");
  dbg_dump_json_string("");
  EXPECT_EQ(printed(), " T ...\n ... T\n");
}

// Blanks around the title survive in both title lines, while trailing white space of the text is
// dropped and a single line end written.
TEST_F(JsonPrint, TitleIsWrittenAsGiven) {
  dbg_dump_json_string("{}  \n", " T ");
  EXPECT_EQ(printed(), "  T  ...\n{}\n ...  T \n");
}

// A final length of 0 stands for an empty line after the text.
struct split_case {
  const char *label;
  std::string text;
  std::vector<std::size_t> line_lengths;
};

class JsonStringSplit : public JsonPrint, public ::testing::WithParamInterface<split_case> {};

TEST_P(JsonStringSplit, LineLengths) {
  dbg_dump_json_string(GetParam().text);
  std::vector<std::size_t> lengths;
  for (const std::string &l : printed_lines())
    lengths.push_back(l.size());
  EXPECT_EQ(lengths, GetParam().line_lengths);
}

// The position counts from 0 and must be below n.
std::string with_cr_at(std::size_t n, std::size_t cr) {
  std::string s(n, 'x');
  s[cr] = '\r';
  return s;
}

// For 25000 characters: 11000 in the first line, then 14 lines of 1000, then an empty one.
std::vector<std::size_t> long_text_lines() {
  std::vector<std::size_t> v{11000};
  v.insert(v.end(), 14, 1000);
  v.push_back(0);
  return v;
}

// The break depends on length: 10011 characters stay on one line, and one more adds an empty line.
// With a carriage return at 11500 of 12000, the lines hold 11000, then 500 up to the return, then
// the 499 after it; the return itself is not counted. A return at position 10 of a 3000-character
// text breaks nothing and is counted.
const split_case split_cases[] = {
    {"one_piece", std::string(1000, 'x'), {1000}},
    {"longest_single_line", std::string(10011, 'x'), {10011}},
    {"first_break_after_eleven_pieces", std::string(10012, 'x'), {10012, 0}},
    {"long_text", std::string(25000, 'x'), long_text_lines()},
    {"carriage_return_ends_the_line", with_cr_at(12000, 11500), {11000, 500, 499}},
    {"carriage_return_early_is_kept", with_cr_at(3000, 10), {3000}},
};

INSTANTIATE_TEST_SUITE_P(Table, JsonStringSplit, ::testing::ValuesIn(split_cases),
                         [](const auto &info) { return std::string(info.param.label); });

class MoveJsonNode : public ::testing::Test {
protected:
  json_core json;
  json_tree root{json.parse(R"({"a": {"x": 1, "y": 2}, "b": {"z": 3}})")};
  error_handler eh;
  json_value *at(const char *path) { return json.get(root.get(), path); }
};

TEST_F(MoveJsonNode, AppendsUnderTheTargetWithANewName) {
  json_value *target = at("b");
  move_json_node(eh, json, at("a.x"), target, "w");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(target, at("b"));
  EXPECT_EQ(json.serialize(root.get(), {.compact = true}), R"({"a":{"y":2},"b":{"z":3,"w":1}})");
}

// The target is passed by reference: after the replacement it points at the moved node, as the old
// target has left the tree. With no new name given, the node stays "y".
TEST_F(MoveJsonNode, ReplaceRepointsTheCallersHandle) {
  json_value *node = at("a.y");
  json_value *target = at("b");
  move_json_node(eh, json, node, target, {}, true);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(target, node);
  EXPECT_EQ(target->parent(), root.get());
  EXPECT_EQ(json.serialize(root.get(), {.compact = true}), R"({"a":{"x":1},"y":2})");
}

// The node sits inside the subtree it replaces, so it has to be detached before that subtree goes,
// or it would go with it.
TEST_F(MoveJsonNode, ReplaceByAMemberOfTheTarget) {
  json_value *node = at("a.x");
  json_value *target = at("a");
  move_json_node(eh, json, node, target, "a", true);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(target, node);
  EXPECT_EQ(json.serialize(root.get(), {.compact = true}), R"({"a":1,"b":{"z":3}})");
}

TEST_F(MoveJsonNode, UnsetNodeIsAnInternalError) {
  json_value *target = at("b");
  move_json_node(eh, json, nullptr, target);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "move is not associated");
  EXPECT_EQ(m[0].etype, ehs_internal);
  EXPECT_EQ(m[0].routine, "MOVE_JSON_NODE");
  EXPECT_TRUE(eh.terminate);
}

// Three refusals: an unset target, a target below the moved node, which would make a cycle, and a
// scalar target, which can hold no members. The handler collects two messages for each, so
// headlines stand at 0, 2 and 4.
TEST_F(MoveJsonNode, RefusedMovesLoseNothing) {
  const std::string before = json.serialize(root.get());
  json_value *none = nullptr;
  move_json_node(eh, json, at("a"), none, {}, true);
  json_value *below = at("a.x");
  move_json_node(eh, json, at("a"), below, {}, true);
  json_value *scalar = at("b.z");
  move_json_node(eh, json, at("a"), scalar);
  EXPECT_EQ(json.serialize(root.get()), before);
  // A refused replacement must not repoint the caller's pointer either.
  EXPECT_EQ(below, at("a.x"));
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 6u);
  for (int i : {0, 2, 4}) {
    EXPECT_EQ(m[i].text, "the following error was thrown by the JSON library");
    EXPECT_EQ(m[i + 1].etype, ehs_continuation);
  }
  EXPECT_FALSE(json.failed());
}

} // namespace
} // namespace json_print_move_test
} // namespace ondrel
