/*
 * Exercises a JSON tree library: text is parsed into linked nodes, which are looked up, walked,
 * edited, cloned and written back, with results mostly compared as compact text. Failures are not
 * thrown but stay pending in the json_core object, so a test that provokes one clears it before
 * its next check. A json_tree owns the root it holds, while raw node pointers only borrow from a
 * tree. Detaching, adding and moving nodes shift that ownership, and the tests pair them with
 * release so that a node has one owner.
 */
#include "foundation/json_core.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace ondrel {
namespace json_core_test {
namespace {

// Googletest builds a new fixture for each test, so a failure left pending by one test cannot
// reach the next.
class JsonTree : public ::testing::Test {
protected:
  // Holds the pending failure that failed() and error_message() report until it is cleared.
  json_core js;

  // Uses EXPECT, which reports but does not stop the test. The failed() check also trips on a
  // failure left pending by an earlier call, so a test has to clear its own failures before it
  // calls this.
  json_tree parse_ok(std::string_view text, std::string_view root_name = "") {
    json_tree t(js.parse(text, root_name));
    EXPECT_NE(t, nullptr) << text;
    EXPECT_FALSE(js.failed()) << js.error_message();
    return t;
  }
  // Without layout, one string comparison covers the order, names and values of a whole subtree.
  std::string compact(const json_value *n) { return js.serialize(n, {.compact = true}); }
  // Joins the names of the direct children only, in link order, so repeated keys show:
  // {"k":1,"k":2} gives "k,k".
  std::string names(const json_value *n) {
    std::string s;
    for (const json_value *c = n->first_child(); c != nullptr; c = c->next()) {
      if (!s.empty())
        s += ',';
      s += c->name();
    }
    return s;
  }

  // Every link of the subtree agrees with every other: parents, both sibling directions, counts.
  void expect_consistent(const json_value *top) {
    // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack here.
    std::vector<const json_value *> todo{top};
    while (!todo.empty()) {
      const json_value *n = todo.back();
      todo.pop_back();
      if (!n->is_container()) {
        EXPECT_EQ(n->first_child(), nullptr);
        EXPECT_EQ(n->child_count(), 0);
        continue;
      }
      std::int64_t count = 0;
      // Starts as null because the first child must have no previous sibling. After the loop it is
      // the last child visited, or still null for an empty container, and last_child() must agree
      // in both cases.
      const json_value *prev = nullptr;
      for (const json_value *c = n->first_child(); c != nullptr; c = c->next()) {
        ++count;
        EXPECT_EQ(c->parent(), n);
        EXPECT_EQ(c->previous(), prev);
        prev = c;
        todo.push_back(c);
      }
      EXPECT_EQ(count, n->child_count());
      EXPECT_EQ(n->last_child(), prev);
    }
  }
};

// --- repeated keys, member look-up, layout

TEST_F(JsonTree, RepeatedKeysSurviveParseAndSerialiseInOrder) {
  const std::string text =
      R"({"dataset":{"a":1},"model":"y ~ x","dataset":{"b":2},"options":{"k":1,"k":2},"dataset":3})";
  json_tree t = parse_ok(text, "TOP_LEVEL");
  EXPECT_EQ(t->name(), "TOP_LEVEL");
  EXPECT_EQ(names(t.get()), "dataset,model,dataset,options,dataset");
  // Looking up a repeated key gives its first member, here the object holding "a", not the later
  // object or the 3.
  EXPECT_EQ(t->member("dataset"), t->first_child());
  EXPECT_EQ(names(t->member("options")), "k,k");
  // The root's name TOP_LEVEL is kept in the node but is not part of the text.
  EXPECT_EQ(compact(t.get()), text);
  // A second round keeps everything as it was.
  json_tree again = parse_ok(compact(t.get()));
  EXPECT_EQ(compact(again.get()), text);
}

TEST_F(JsonTree, MemberMatchesWholeNameExactly) {
  json_tree t = parse_ok(R"({"ab":1,"a":2,"a ":3,"A":4})");
  // The order of the keys makes a loose match hit an earlier member: matching "a" by prefix would
  // give 1, while trimming "a " or ignoring the case of "A" would give 2.
  EXPECT_EQ(t->member("a")->integer_value(), 2);
  EXPECT_EQ(t->member("a ")->integer_value(), 3);
  EXPECT_EQ(t->member("A")->integer_value(), 4);
  EXPECT_EQ(t->member("b"), nullptr);
  EXPECT_EQ(t->member("ab")->member("x"), nullptr); // a scalar has no members
}

TEST_F(JsonTree, IndentedAndCompactLayouts) {
  json_tree t(js.create_object("TOP_LEVEL"));
  js.add(t.get(), "a", 1);
  // Adding a container returns the new node, so further children can be hung below it.
  json_value *b = js.add_array(t.get(), "b");
  js.add(b, "TEMP", true); // names of array elements are never written
  js.add_null(b, "TEMP");
  json_value *c = js.add_object(b, "TEMP");
  js.add(c, "x", 2.5);
  js.add_object(t.get(), "e");
  js.add_array(t.get(), "f");
  js.add(t.get(), "s", "q");
  // Each child gets its own line, two blanks deeper per level, but empty containers stay on one
  // line as {} and [].
  EXPECT_EQ(js.serialize(t.get()), "{\n"
                                   "  \"a\": 1,\n"
                                   "  \"b\": [\n"
                                   "    true,\n"
                                   "    null,\n"
                                   "    {\n"
                                   "      \"x\": 2.5\n"
                                   "    }\n"
                                   "  ],\n"
                                   "  \"e\": {},\n"
                                   "  \"f\": [],\n"
                                   "  \"s\": \"q\"\n"
                                   "}");
  EXPECT_EQ(compact(t.get()), R"({"a":1,"b":[true,null,{"x":2.5}],"e":{},"f":[],"s":"q"})");
  // An indent of 0 still breaks the lines, so it is not the same as compact output.
  EXPECT_EQ(js.serialize(b, {.compact = false, .indent = 0}), "[\ntrue,\nnull,\n{\n\"x\": 2.5\n}\n]");
  // A member written on its own shows its value only; a scalar root is a bare value.
  EXPECT_EQ(compact(c), R"({"x":2.5})");
  EXPECT_EQ(compact(t->member("a")), "1");
  std::string out = "old";
  // This overload replaces the old content of the string instead of appending to it.
  js.serialize(t->member("s"), out);
  EXPECT_EQ(out, "\"q\"");
  EXPECT_FALSE(js.failed());
}

// --- paths

TEST_F(JsonTree, PathLookUp) {
  json_tree t = parse_ok(R"({"options":{"debug":true,"level":{"x":7}},
    "terms":[{"name":"a"},{"name":"b"},[10,20]], "model":{"fixed":1},"model":{"fixed":2}})");
  struct Case {
    const char *path;
    const char *text; // compact text of the node found, or null when missing
  };
  // Dots select members by name; (n) and [n] both pick the nth child, counted from 1, in objects
  // as well as in arrays. So options(1) is the member debug, and (2)(1) goes to terms and then to
  // its first element.
  const Case cases[] = {
      {"options.debug", "true"},
      {"options.level.x", "7"},
      {"terms(2).name", "\"b\""},
      {"terms[1].name", "\"a\""},
      {"terms(3)[2]", "20"},
      {"model.fixed", "1"}, // the first "model" wins
      {"options(1)", "true"},
      {"(2)(1)", R"({"name":"a"})"},
      {"", nullptr}, // the node itself: checked below
      {"options.nodebug", nullptr},
      {"nothing.at.all", nullptr},
      {"terms(0)", nullptr},
      {"terms(4)", nullptr},
      {"terms(99999999999)", nullptr},
      {"options.debug.deeper", nullptr},
      {"options.debug(1)", nullptr},
      {"terms.name", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Preset to the wrong answer, so a get() that leaves found alone is noticed. The empty path is
    // the exception: its row has no text, yet the node is expected to be found.
    bool found = !c.text;
    json_value *n = js.get(t.get(), c.path, &found);
    json_value *n2 = js.get(t.get(), c.path);
    EXPECT_EQ(n, n2);
    // A well-formed path to a missing node is an ordinary answer, not a failure, whether or not
    // the caller passes found.
    EXPECT_FALSE(js.failed()) << js.error_message();
    if (std::string_view(c.path).empty()) {
      EXPECT_TRUE(found);
      EXPECT_EQ(n, t.get());
    } else if (c.text) {
      EXPECT_TRUE(found);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(compact(n), c.text);
    } else {
      EXPECT_FALSE(found);
      EXPECT_EQ(n, nullptr);
    }
  }
}

TEST_F(JsonTree, MalformedPathSetsTheException) {
  json_tree t = parse_ok(R"({"a":{"b":[1,2]}})");
  // An index is made of digits alone, with no sign or blank. The syntax counts even where the walk
  // would end early: no member is called missing, yet missing..x is reported as malformed rather
  // than not found.
  for (const char *path :
       {"a..b", ".a", "a.", "a(", "a()", "a(x)", "a(-1)", "a(+1)", "a(1)x", "a[1)", "missing..x", "a(1 )"}) {
    SCOPED_TRACE(path);
    bool found = true;
    EXPECT_EQ(js.get(t.get(), path, &found), nullptr);
    EXPECT_FALSE(found);
    EXPECT_TRUE(js.failed());
    EXPECT_NE(js.error_message().find("malformed path"), std::string::npos) << js.error_message();
    js.clear_exceptions();
  }
  // A null start node is a failure even though the path itself is well formed.
  bool found = true;
  EXPECT_EQ(js.get(nullptr, "a", &found), nullptr);
  EXPECT_FALSE(found);
  EXPECT_TRUE(js.failed());
}

// --- walks

TEST_F(JsonTree, ParentSiblingAndPositionWalks) {
  // Builds [1,2,...,50], so the value of each element is also its position and a wrong step shows
  // as a wrong number.
  std::string text = "[";
  for (int i = 1; i <= 50; ++i) {
    if (i > 1)
      text += ',';
    text += std::to_string(i);
  }
  text += "]";
  json_tree t = parse_ok(text);
  EXPECT_EQ(t->parent(), nullptr);
  EXPECT_EQ(t->next(), nullptr);
  EXPECT_EQ(t->previous(), nullptr);
  EXPECT_EQ(t->child_count(), 50);
  EXPECT_EQ(t->first_child()->integer_value(), 1);
  EXPECT_EQ(t->last_child()->integer_value(), 50);
  EXPECT_EQ(t->last_child()->next(), nullptr);
  EXPECT_EQ(t->first_child()->previous(), nullptr);
  expect_consistent(t.get());
  // Positions in an order that makes child() step from the start, the end and its last position.
  for (std::int64_t i : {1, 2, 3, 50, 49, 25, 26, 24, 10, 40, 1, 50, 7}) {
    json_value *c = t->child(i);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->integer_value(), i);
    EXPECT_EQ(c->parent(), t.get());
  }
  // Valid positions run from 1 to child_count(). Outside them, and for a scalar, child() gives
  // null without leaving a failure pending.
  for (std::int64_t i : {0, -1, 51})
    EXPECT_EQ(t->child(i), nullptr);
  EXPECT_EQ(t->first_child()->child(1), nullptr);
  EXPECT_FALSE(js.failed());
}

// --- edits

TEST_F(JsonTree, InsertAfterRenameAndSet) {
  json_tree t = parse_ok(R"({"a":1,"b":2,"c":3})");
  js.insert_after(t->member("a"), js.create_integer(10, "a2"));
  // The member c is the last child, so this insertion must also move the parent's last_child()
  // link.
  js.insert_after(t->member("c"), js.create_string("end", "c2"));
  EXPECT_EQ(compact(t.get()), R"({"a":1,"a2":10,"b":2,"c":3,"c2":"end"})");
  EXPECT_EQ(t->last_child()->name(), "c2");
  expect_consistent(t.get());

  js.rename(t->member("a"), "alpha"); // longer
  js.rename(t->member("alpha"), "z"); // shorter
  js.rename(t->member("b"), "");      // empty
  const std::string long_name(5000, 'n');
  js.rename(t->member("c"), long_name); // outside the node
  EXPECT_EQ(compact(t.get()), R"({"z":1,"a2":10,"":2,")" + long_name + R"(":3,"c2":"end"})");

  json_value *s = t->member("c2");
  js.set(s, std::string_view("e")); // shorter, in place
  EXPECT_EQ(s->string_value(), "e");
  js.set(s, std::string_view("a longer text than before"));
  EXPECT_EQ(s->string_value(), "a longer text than before");
  // The new text is a view into the text being replaced, so set() must not lose the source before
  // it has copied it. Six characters from offset 2 of "a longer text than before" are "longer".
  js.set(s, s->string_value().substr(2, 6)); // from its own text
  EXPECT_EQ(s->string_value(), "longer");
  // Setting another type changes the kind of the same node, so s stays valid throughout and still
  // has its name at the end.
  js.set(s, std::int64_t{5});
  EXPECT_EQ(s->kind(), json_kind::integer);
  js.set(s, 0.5);
  EXPECT_EQ(s->kind(), json_kind::real);
  js.set(s, false);
  EXPECT_EQ(s->kind(), json_kind::logical);
  js.set_null(s);
  EXPECT_EQ(s->kind(), json_kind::null);
  EXPECT_EQ(s->name(), "c2");

  json_tree o = parse_ok(R"({"x":{"deep":[1,[2,{"y":3}]]},"w":0})");
  js.set(o->member("x"), std::string_view("flat")); // a container becomes a scalar
  EXPECT_EQ(compact(o.get()), R"({"x":"flat","w":0})");
  expect_consistent(o.get());
  EXPECT_FALSE(js.failed()) << js.error_message();
}

TEST_F(JsonTree, DetachEveryPosition) {
  // Positions 1 and 4 test the parent's links to its first and last child, 2 and 3 the links
  // between inner siblings.
  for (int pos = 1; pos <= 4; ++pos) {
    SCOPED_TRACE(pos);
    json_tree t = parse_ok("[1,2,3,4]");
    // For a moment the node belongs both to d and to the tree it hangs in, so the detach must
    // follow before either is released.
    json_tree d(t->child(pos));
    js.detach(d.get());
    EXPECT_EQ(d->parent(), nullptr);
    EXPECT_EQ(d->next(), nullptr);
    EXPECT_EQ(d->previous(), nullptr);
    EXPECT_EQ(d->integer_value(), pos);
    EXPECT_EQ(t->child_count(), 3);
    expect_consistent(t.get());
    // The remaining children close up: with position 2 taken out, positions 1, 2 and 3 hold 1, 3
    // and 4.
    for (std::int64_t i = 1; i <= 3; ++i)
      EXPECT_EQ(t->child(i)->integer_value(), i < pos ? i : i + 1);
    // The node may be added because it has no parent now, and release() leaves t as its only
    // owner.
    js.add(t.get(), d.release()); // goes back at the end
    EXPECT_EQ(t->last_child()->integer_value(), pos);
    expect_consistent(t.get());
  }
  json_tree one = parse_ok(R"({"only":{"x":1}})");
  json_tree only(one->first_child());
  js.detach(only.get());
  EXPECT_EQ(one->child_count(), 0);
  EXPECT_EQ(compact(one.get()), "{}");
  EXPECT_EQ(compact(only.get()), R"({"x":1})");
  js.detach(only.get()); // no parent: nothing happens
  EXPECT_FALSE(js.failed());
}

TEST_F(JsonTree, RemovingWhileWalkingByPosition) {
  // The pattern of a clean-up walk: visit by position, remove marked children, stay in place.
  json_tree t = parse_ok("[0,1,1,0,1,0,0,1,1]");
  std::int64_t i = 1;
  // The count is read again each round because it shrinks. After a removal the next child takes
  // over position i, so i must not move: position 2 is visited three times here, twice for a 1 and
  // then for a 0.
  while (i <= t->child_count()) {
    json_value *c = t->child(i);
    if (c->integer_value() == 1)
      js.destroy(c);
    else
      ++i;
  }
  EXPECT_EQ(compact(t.get()), "[0,0,0,0]");
  expect_consistent(t.get());
}

TEST_F(JsonTree, ReplaceInPlace) {
  for (int pos = 1; pos <= 3; ++pos) {
    SCOPED_TRACE(pos);
    json_tree t = parse_ok(R"({"a":1,"b":[2],"c":3})");
    json_value *old = t->child(pos);
    json_value *node = js.create_string("new", "n");
    js.replace(old, node);
    // The new node takes the exact position of the old one; under its own name it is neither
    // appended nor merged.
    EXPECT_EQ(t->child(pos), node);
    EXPECT_EQ(node->parent(), t.get());
    expect_consistent(t.get());
  }
  json_tree single = parse_ok("[[1,2]]");
  json_tree kept(single->first_child());
  // With false the old node is only unlinked and stays alive; kept already owns it and releases it
  // at the end.
  js.replace(kept.get(), js.create_integer(9), false);
  EXPECT_EQ(compact(single.get()), "[9]");
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_EQ(compact(kept.get()), "[1,2]");
  expect_consistent(single.get());
  EXPECT_FALSE(js.failed());
}

TEST_F(JsonTree, CloneIsDeepAndIndependent) {
  // The repeated key, the empty array and the -0.0 would show a clone that merged members, dropped
  // empty containers or lost the sign of zero.
  const std::string text = R"({"a":[1,2.5,"x",null,true,{"b":[]}],"a":{"c":{"d":"e"}},"f":-0.0})";
  json_tree t = parse_ok(text, "TOP_LEVEL");
  json_tree c(js.clone(t.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name(), "TOP_LEVEL");
  EXPECT_EQ(c->parent(), nullptr);
  EXPECT_EQ(compact(c.get()), text);
  expect_consistent(c.get());
  // The original is changed in two places the clone copied, one text and the whole second "a". If
  // the clone shared either, its text would differ.
  js.set(t->first_child()->child(3), std::string_view("changed"));
  js.destroy(t->child(2));
  EXPECT_EQ(compact(c.get()), text);
  // A member clones with its name and without its parent.
  json_tree m(js.clone(c->child(2)));
  EXPECT_EQ(m->name(), "a");
  EXPECT_EQ(m->parent(), nullptr);
  EXPECT_EQ(compact(m.get()), R"({"c":{"d":"e"}})");
}

TEST_F(JsonTree, MoveBetweenTrees) {
  json_tree merged(js.create_object("TOP_LEVEL"));
  json_tree piece = parse_ok(R"({"x":1,"options":{"a":1},"y":[2]})");
  js.move(piece.get(), merged.get(), "dataset"); // a whole tree under a new name
  // The root now belongs to merged, so piece must let go of it without destroying it.
  piece.release();
  json_tree text = parse_ok(R"({"model":"m","options":{"b":2}})");
  // Each move unlinks the first child, so asking for first_child() again steps through the list
  // until it is empty.
  while (text->first_child() != nullptr)
    js.move(text->first_child(), merged.get());
  EXPECT_EQ(compact(merged.get()),
            R"({"dataset":{"x":1,"options":{"a":1},"y":[2]},"model":"m","options":{"b":2}})");
  EXPECT_EQ(text->child_count(), 0);
  // Within one tree, renamed.
  js.move(js.get(merged.get(), "dataset.y"), js.get(merged.get(), "options"), "moved");
  // The path options finds the top-level member, not the one inside dataset, so y lands there,
  // after b.
  EXPECT_EQ(compact(merged.get()),
            R"({"dataset":{"x":1,"options":{"a":1}},"model":"m","options":{"b":2,"moved":[2]}})");
  expect_consistent(merged.get());
  EXPECT_FALSE(js.failed());
}

// --- misuse

TEST_F(JsonTree, MisuseSetsTheExceptionAndChangesNothing) {
  json_tree t = parse_ok(R"({"s":"x","o":{"in":[1]}})");
  const std::string before = compact(t.get());
  json_value *s = t->member("s");
  json_value *o = t->member("o");
  json_value *in = js.get(o, "in");
  // A free node that could be added elsewhere, so the cases using it fail because of their other
  // argument.
  json_tree loose(js.create_integer(1));

  struct Case {
    const char *what;
    // The misuse is kept as a callable, so every case runs under the same checks before and after.
    std::function<void()> call;
  };
  // The calls pass null, use a scalar as a parent, or ask for links a tree cannot hold: a second
  // parent, a sibling for a root, or a cycle, as when o is moved into in, which lies below it.
  const Case cases[] = {
      {"add to a string", [&] { js.add(s, loose.get()); }},
      {"add a node with a parent", [&] { js.add(t.get(), in); }},
      {"add to a null parent", [&] { js.add(nullptr, loose.get()); }},
      {"add a null child", [&] { js.add(o, static_cast<json_value *>(nullptr)); }},
      {"add a node below itself", [&] { js.add(t.get(), t.get()); }},
      {"add a named member to a scalar", [&] { EXPECT_EQ(js.add(s, "k", 1), nullptr); }},
      {"add a member to null", [&] { EXPECT_EQ(js.add_object(nullptr, "k"), nullptr); }},
      {"insert after a root", [&] { js.insert_after(t.get(), loose.get()); }},
      {"insert a node with a parent", [&] { js.insert_after(s, in); }},
      {"move into itself", [&] { js.move(o, in); }},
      {"move under a scalar", [&] { js.move(in, s); }},
      {"replace with a node that has a parent", [&] { js.replace(s, in); }},
      {"replace a node by its ancestor", [&] { js.replace(in, t.get()); }},
      {"rename null", [&] { js.rename(nullptr, "x"); }},
      {"detach null", [&] { js.detach(nullptr); }},
      {"clone null", [&] { EXPECT_EQ(js.clone(nullptr), nullptr); }},
      {"set null", [&] { js.set(nullptr, true); }},
      {"serialise null", [&] { EXPECT_EQ(js.serialize(nullptr), ""); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NO_THROW(c.call());
    EXPECT_TRUE(js.failed());
    EXPECT_FALSE(js.error_message().empty());
    // Without this the next case would pass its failed() check on the failure of this one.
    js.clear_exceptions();
    EXPECT_EQ(compact(t.get()), before);
    EXPECT_EQ(loose->parent(), nullptr);
  }
  js.destroy(nullptr); // allowed
  EXPECT_FALSE(js.failed());
}

TEST_F(JsonTree, FirstFailureIsTheOneReported) {
  json_tree t = parse_ok(R"({"s":"x"})");
  std::int64_t i = 0;
  EXPECT_FALSE(js.get_integer(t->member("s"), i));
  const std::string first = js.error_message();
  EXPECT_NE(first.find("string node \"s\""), std::string::npos) << first;
  // The failing parse still returns null, but the pending message stays that of get_integer.
  EXPECT_EQ(js.parse("[", ""), nullptr);
  EXPECT_EQ(js.error_message(), first);
  // Starting afresh with initialize() also drops the pending failure and its message.
  js.initialize();
  EXPECT_FALSE(js.failed());
  EXPECT_TRUE(js.error_message().empty());
}

// --- parse errors

TEST_F(JsonTree, ParseErrorsComeThroughThePendingException) {
  struct Case {
    const char *text;
    const char *expect; // part of the message
  };
  // Lines and columns count from 1 and point at the offending byte: in {"a" 1} the 1 is the sixth.
  // For a lone { the end of the input counts as column 2. Columns start again after a line break,
  // so the } in the second line is at 6.
  const Case cases[] = {
      {"{", "line 1, column 2"},
      {"[1,]", "line 1, column 4"},
      {"{\"a\" 1}", "line 1, column 6"},
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"tru", "invalid literal"},
      {"[1] x", "line 1, column 5"},
      {"{\"a\":1,\n \"b\":}", "line 2, column 6"},
      {"\"\\x\"", "invalid string"},
      {"\"\xff\"", "invalid string"},
      {"[1e400]", "number overflow parsing '1e400' at byte"},
      {"{'a':1}", "invalid literal"},
      {"[1] // no comments", "line 1, column 5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    json_value *r = nullptr;
    EXPECT_NO_THROW(r = js.parse(c.text));
    EXPECT_EQ(r, nullptr);
    ASSERT_TRUE(js.failed());
    EXPECT_NE(js.error_message().find(c.expect), std::string::npos) << js.error_message();
    EXPECT_EQ(js.error_message().find("[json.exception"), std::string::npos) << js.error_message();
    js.clear_exceptions();
  }
}

// --- numbers

TEST_F(JsonTree, IntegerAndRealKinds) {
  struct Case {
    const char *text;
    json_kind kind;
    const char *written;
  };
  // The spelling decides the kind: a fraction or an exponent makes a real even of a whole value
  // such as 1E2, and so does an integer outside signed 64 bits. An integer -0 loses its sign, a
  // real one keeps it. A value too small for a double becomes 0.0, whereas one too large is a
  // parse error.
  const Case cases[] = {
      {"3", json_kind::integer, "3"},
      {"3.0", json_kind::real, "3.0"},
      {"-0", json_kind::integer, "0"},
      {"-0.0", json_kind::real, "-0.0"},
      {"4611686018427387904", json_kind::integer, "4611686018427387904"}, // 2^62
      {"9223372036854775807", json_kind::integer, "9223372036854775807"},
      {"-9223372036854775808", json_kind::integer, "-9223372036854775808"},
      {"9223372036854775808", json_kind::real, "9223372036854775808.0"}, // 2^63: beyond 64 bits signed
      {"-9223372036854775809", json_kind::real, "-9223372036854775808.0"},
      {"123456789012345678901234567890", json_kind::real, "1.2345678901234568e+29"},
      {"1E2", json_kind::real, "100.0"},
      {"1e21", json_kind::real, "1e+21"},
      {"0.1", json_kind::real, "0.1"},
      {"-1e-37", json_kind::real, "-1e-37"},
      {"1e-400", json_kind::real, "0.0"},
      {"4.9e-324", json_kind::real, "5e-324"},
      {"1.7976931348623157e308", json_kind::real, "1.7976931348623157e+308"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The number is read first as an array element and later, from its written text, as a bare
    // root.
    json_tree t = parse_ok(std::string("[") + c.text + "]");
    const json_value *n = t->first_child();
    EXPECT_EQ(n->kind(), c.kind);
    EXPECT_EQ(compact(n), c.written);
    // What is written reads back to the same kind and bits.
    json_tree back = parse_ok(compact(n));
    // Stops here on a wrong kind, so the value below is read only as the kind it has.
    ASSERT_EQ(back->kind(), c.kind);
    if (c.kind == json_kind::real) {
      EXPECT_EQ(back->real_value(), n->real_value());
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(back->real_value()), std::signbit(n->real_value()));
    } else {
      EXPECT_EQ(back->integer_value(), n->integer_value());
    }
  }
  json_tree big = parse_ok("4611686018427387904");
  EXPECT_EQ(big->integer_value(), std::int64_t{1} << 62);
}

TEST_F(JsonTree, RealText) {
  const double values[] = {1.0,     -2.0,         0.30000000000000004, 1e-37, 1e300, 5e-324,
                           DBL_MAX, DBL_MIN,      123456.789,          1e15,  1e16,  -1.5e-7,
                           2.0 / 3, 6.02214076e23};
  for (double v : values) {
    const std::string s = json_core::real_to_text(v);
    SCOPED_TRACE(s);
    // A point or an exponent marks the text as real; written as a plain 1, the value 1.0 would
    // read back as an integer.
    EXPECT_TRUE(s.find_first_of(".e") != std::string::npos);
    json_tree t = parse_ok(s);
    EXPECT_EQ(t->kind(), json_kind::real);
    // The comparison is exact, since the text must carry enough digits to give the same double
    // back.
    EXPECT_EQ(t->real_value(), v);
  }
  EXPECT_EQ(json_core::real_to_text(1.0), "1.0");
  EXPECT_EQ(json_core::real_to_text(1e-37), "1e-37");
  EXPECT_EQ(json_core::real_to_text(0.1 + 0.2), "0.30000000000000004");
  // JSON has no spelling for infinity or NaN, so both are written as null and do not read back as
  // reals.
  EXPECT_EQ(json_core::real_to_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_core::real_to_text(std::nan("")), "null");
  json_tree a(js.create_array());
  js.add(a.get(), "", -std::numeric_limits<double>::infinity());
  js.add(a.get(), "", std::nan(""));
  EXPECT_EQ(compact(a.get()), "[null,null]");
}

TEST_F(JsonTree, TypedReads) {
  json_tree t = parse_ok(R"({"i":3,"r":3.0,"h":2.5,"big":1e19,"l":true,"s":"3","n":null,"o":{},"a":[]})");
  auto m = [&](const char *k) { return t->member(k); };
  std::int64_t i = -1;
  double r = -1;
  bool l = false;
  std::string s;
  EXPECT_TRUE(js.get_integer(m("i"), i));
  EXPECT_EQ(i, 3);
  // A real with a whole value also reads as an integer, so 3.0 gives 3.
  EXPECT_TRUE(js.get_integer(m("r"), i));
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(js.get_real(m("i"), r));
  EXPECT_EQ(r, 3.0);
  EXPECT_TRUE(js.get_logical(m("l"), l));
  EXPECT_TRUE(l);
  EXPECT_TRUE(js.get_string(m("s"), s));
  EXPECT_EQ(s, "3");
  EXPECT_FALSE(js.failed());

  struct Bad {
    const char *key;
    int read; // 0 integer, 1 real, 2 logical, 3 string, 4 text
  };
  // These reads are refused: 2.5 has a fraction and 1e19 exceeds signed 64 bits, so neither is an
  // integer. The string "3" is not turned into a number, an integer is neither a logical nor a
  // string, null is not a real, and containers have no text.
  for (const Bad &b : {Bad{"h", 0}, Bad{"big", 0}, Bad{"s", 0}, Bad{"l", 0}, Bad{"s", 1}, Bad{"n", 1},
                       Bad{"i", 2}, Bad{"s", 2}, Bad{"i", 3}, Bad{"o", 3}, Bad{"o", 4}, Bad{"a", 4}}) {
    SCOPED_TRACE(std::string(b.key) + " " + std::to_string(b.read));
    // Known values that the checks after the switch expect to find again: a refused read must not
    // touch its target.
    i = 77;
    r = 77;
    s = "unchanged";
    bool ok = true;
    switch (b.read) {
    case 0:
      ok = js.get_integer(m(b.key), i);
      break;
    case 1:
      ok = js.get_real(m(b.key), r);
      break;
    case 2:
      ok = js.get_logical(m(b.key), l);
      break;
    case 3:
      ok = js.get_string(m(b.key), s);
      break;
    case 4:
      ok = js.get_text(m(b.key), s);
      break;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(js.failed());
    EXPECT_EQ(i, 77);
    EXPECT_EQ(r, 77);
    EXPECT_EQ(s, "unchanged");
    js.clear_exceptions();
  }

  struct Text {
    const char *key;
    const char *text;
  };
  // Unlike get_string, get_text also takes numbers, logicals and null and gives them in their
  // written form. A string comes without quotes, so the number 3 and the string "3" give the same
  // text.
  for (const Text &x : {Text{"i", "3"}, Text{"r", "3.0"}, Text{"h", "2.5"}, Text{"big", "1e+19"},
                        Text{"l", "true"}, Text{"s", "3"}, Text{"n", "null"}}) {
    EXPECT_TRUE(js.get_text(m(x.key), s));
    EXPECT_EQ(s, x.text);
  }
  EXPECT_FALSE(js.failed());
}

// --- texts

TEST_F(JsonTree, EscapesAndUtf8RoundTrip) {
  const std::string text =
      R"(["q\"b\\s\/f\b\f\n\r\t\u0001\u001f\u0000end","\u00e9\u20ac\ud83d\ude00","é€😀"])";
  json_tree t = parse_ok(text);
  // The zero byte is appended as a single character, because a string built from a literal would
  // end at it. The text behind it shows that the node keeps the full length.
  const std::string expect_first = std::string("q\"b\\s/f\b\f\n\r\t\x01\x1f") + '\0' + "end";
  EXPECT_EQ(t->child(1)->string_value(), expect_first);
  EXPECT_EQ(t->child(2)->string_value(), "é€😀");
  EXPECT_EQ(t->child(3)->string_value(), "é€😀");
  EXPECT_EQ(compact(t.get()), R"(["q\"b\\s/f\b\f\n\r\t\u0001\u001f\u0000end","é€😀","é€😀"])");

  // Every byte survives writing and reading back, names included.
  std::string all;
  // Only bytes 1 to 127 are added singly, since a lone byte above them is not valid UTF-8. The ñ
  // covers a two-byte character, and zero is tested above.
  for (int c = 1; c < 256; ++c)
    if (c < 0x80)
      all += static_cast<char>(c);
  all += "ñ";
  json_tree o(js.create_object());
  js.add(o.get(), all, all);
  json_tree back = parse_ok(compact(o.get()));
  EXPECT_EQ(back->first_child()->name(), all);
  EXPECT_EQ(back->first_child()->string_value(), all);
}

TEST_F(JsonTree, LongTextsLiveOutsideTheNode) {
  const std::string big(100000, 'x');
  json_tree t = parse_ok("{\"" + big + "\":\"" + big + "y\"}");
  EXPECT_EQ(t->first_child()->name(), big);
  EXPECT_EQ(t->first_child()->string_value(), big + "y");
  json_tree c(js.clone(t.get()));
  // Both long texts are replaced by short ones in the original, while the clone must still hold
  // its own copy of 100000 + 1 characters.
  js.set(t->first_child(), std::string_view("short"));
  js.rename(t->first_child(), "k");
  EXPECT_EQ(compact(t.get()), R"({"k":"short"})");
  EXPECT_EQ(c->first_child()->string_value().size(), big.size() + 1);
}

// --- depth

TEST_F(JsonTree, HostileNestingIsRefusedCleanly) {
  // The brackets balance, so depth is the only reason to refuse this text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  json_value *r = nullptr;
  EXPECT_NO_THROW(r = js.parse(deep));
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(js.error_message().find("nested deeper than 1000 levels"), std::string::npos)
      << js.error_message();
  js.clear_exceptions();
  // The limit itself is allowed: 1000 nested arrays parse and 1001 do not.
  json_tree ok = parse_ok(std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_EQ(js.parse(std::string(1001, '[') + std::string(1001, ']')), nullptr);
  EXPECT_TRUE(js.failed());
}

TEST_F(JsonTree, DeepTreesAreWalkedWithoutRecursion) {
  // The tree is built node by node because parse() refuses more than 1000 levels. At this depth, a
  // walk using one call frame per level could exhaust the stack.
  const int depth = 200000;
  json_tree t(js.create_array());
  json_value *n = t.get();
  for (int i = 0; i < depth; ++i)
    n = js.add_object(n, "TEMP");
  js.add(n, "leaf", 1);
  std::string text = compact(t.get());
  // 2 for the array's brackets, 2 for the first object, which has no written name, 9 for each of
  // the other 199999 ("TEMP": and two braces) and 8 for "leaf":1, in all 1800003.
  EXPECT_EQ(text.size(), 2 + 2 + static_cast<std::size_t>(depth - 1) * 9 + 8);
  EXPECT_EQ(text.substr(0, 20), R"([{"TEMP":{"TEMP":{"T)");
  // The tail is {"leaf":1 with 9 characters, one closing brace per object and the final bracket,
  // hence depth + 10.
  EXPECT_EQ(text.substr(text.size() - depth - 10), R"({"leaf":1)" + std::string(depth, '}') + "]");
  json_tree c(js.clone(t.get()));
  EXPECT_EQ(compact(c.get()), text);
  // Indented output grows with the square of the depth; a moderate chain shows the layout holds.
  const json_value *low = t.get();
  // The first step goes from the array to object 1, so 198000 steps reach object 198000 and leave
  // a chain of 2001 objects.
  for (int i = 0; i < depth - 2000; ++i)
    low = low->first_child();
  json_tree mid(js.clone(low));
  const std::string indented = js.serialize(mid.get());
  EXPECT_EQ(indented.substr(0, 30), "{\n  \"TEMP\": {\n    \"TEMP\": {\n  ");
  EXPECT_EQ(indented.substr(indented.size() - 12), "\n    }\n  }\n}");
  // Releasing a tree also has to cope with the full depth, so it is done here, ahead of the last
  // check.
  t.reset();
  c.reset();
  EXPECT_FALSE(js.failed());
}

// --- memory

TEST_F(JsonTree, TreesMadeInOneThreadAndReleasedInAnother) {
  json_tree made_there;
  std::thread th([&] {
    // This json_core is gone once the thread ends, so the tree must depend neither on it nor on
    // memory that goes away with the thread.
    json_core local;
    made_there.reset(local.parse(R"({"a":[1,2,3],"b":"text"})"));
    // Leave a second tree alive past the thread's end.
  });
  // Joining makes the tree written by the thread visible here, so no lock is needed.
  th.join();
  ASSERT_NE(made_there, nullptr);
  json_tree made_here = parse_ok("[\"x\",\"y\"]");
  // The opposite direction: a tree made in this thread is released in another one.
  std::thread th2([&] { made_here.reset(); });
  th2.join();
  EXPECT_EQ(compact(made_there.get()), R"({"a":[1,2,3],"b":"text"})");
}

TEST_F(JsonTree, ManyTreesComeAndGo) {
  // Interleaved lifetimes across chunk boundaries: a long-lived tree grows while short ones churn.
  json_tree keep(js.create_array());
  for (int round = 0; round < 200; ++round) {
    json_tree tmp = parse_ok(R"({"k":[1,2,3,"a text that takes some room"],"m":{"n":null}})");
    // One lasting node is added per round, between the making of tmp and of its 50 clones, all of
    // which are released when the round ends.
    js.add(keep.get(), "", std::int64_t{round});
    std::vector<json_tree> many;
    for (int i = 0; i < 50; ++i)
      many.emplace_back(js.clone(tmp.get()));
    EXPECT_EQ(compact(many.back().get()), compact(tmp.get()));
  }
  EXPECT_EQ(keep->child_count(), 200);
  // Positions start at 1 and rounds at 0, so position 200 holds 199.
  EXPECT_EQ(keep->child(200)->integer_value(), 199);
  expect_consistent(keep.get());
}

} // namespace
} // namespace json_core_test
} // namespace ondrel
