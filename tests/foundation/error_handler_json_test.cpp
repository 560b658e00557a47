/*
 * Checks what an error handler looks like as JSON, both as a text of its own and as members added
 * to an existing object. The tests fill a handler through eht_enter and eht_add, convert it, and
 * walk the resulting tree by member name and by child position. Comparing whole lists of names
 * pins down three things at once: which members are written, which are left out, and their order.
 * Children are counted from 1, so child(1) is the first message added.
 */
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace error_handler_json_test {

using namespace ondrel;

namespace {

// The text parsed back, so that the content is compared and not the layout.
struct parsed {
  // Must stay declared before root: members are initialised in declaration order, and root's
  // initialiser already calls json.parse.
  json_core json;
  json_tree root;
  // A failed parse is reported with EXPECT because a constructor cannot use the fatal ASSERT
  // macros. The test therefore runs on, and has to check root itself before dereferencing it.
  explicit parsed(const std::string &text) : root(json.parse(text)) { EXPECT_FALSE(json.failed()) << text; }
};

// Walks the sibling chain, so names come out in document order and an unexpected extra member
// fails the comparison too. An object without members gives an empty vector; o itself must not be
// null.
std::vector<std::string> member_names(const json_value *o) {
  std::vector<std::string> out;
  for (const json_value *c = o->first_child(); c; c = c->next())
    out.emplace_back(c->name());
  return out;
}

std::vector<std::string> strings_of(const json_value *a) {
  std::vector<std::string> out;
  for (const json_value *c = a->first_child(); c; c = c->next())
    out.emplace_back(c->string_value());
  return out;
}

} // namespace

TEST(EhtToJstr, MembersInOrderWithMessagesAndStacks) {
  error_handler eh;
  eh.eht_enter("OUTER");
  eh.eht_enter("INNER");
  eh.eht_add({.message = "w", .etype = ehs_warning});
  // No severity is given, so it becomes error (4), and code 3 makes the message terminate the
  // handler. These are the 4 and 3 read back below as terminate_etype and terminate_code; the
  // warning before it leaves the handler running.
  eh.eht_add({.message = "e", .ecode = ehc_invalid_input, .iv = 5, .rv = 2.5, .id = 7, .location = 4});
  parsed p(eh.eht_to_jstr());
  ASSERT_TRUE(p.root);
  EXPECT_EQ(member_names(p.root.get()), std::vector<std::string>{"error_information"});
  const json_value *ei = p.root->member("error_information");
  EXPECT_EQ(member_names(ei), (std::vector<std::string>{"terminate", "terminated_in", "terminate_etype",
                                                        "terminate_code", "messages", "stack"}));
  EXPECT_TRUE(ei->member("terminate")->logical_value());
  EXPECT_EQ(ei->member("terminated_in")->string_value(), "INNER");
  EXPECT_EQ(ei->member("terminate_etype")->integer_value(), 4);
  EXPECT_EQ(ei->member("terminate_code")->integer_value(), 3);
  EXPECT_EQ(strings_of(ei->member("stack")), (std::vector<std::string>{"OUTER", "INNER"}));

  const json_value *msgs = ei->member("messages");
  ASSERT_EQ(msgs->child_count(), 2);
  const json_value *w = msgs->child(1);
  EXPECT_EQ(member_names(w), (std::vector<std::string>{"etype", "ecode", "ecode_string", "message", "routine",
                                                       "stack", "last_in_block", "terminate", "adjusted"}));
  EXPECT_EQ(w->member("etype")->string_value(), "warning");
  // The code is written even when none was given, with a placeholder name beside it. The id, iv,
  // location and rv members are different: they are missing from this message's list and appear
  // only in the second message, which was given them.
  EXPECT_EQ(w->member("ecode")->integer_value(), not_given);
  EXPECT_EQ(w->member("ecode_string")->string_value(), "ehc_not_defined");
  EXPECT_EQ(w->member("message")->string_value(), "w");
  EXPECT_EQ(w->member("routine")->string_value(), "INNER");
  EXPECT_EQ(strings_of(w->member("stack")), (std::vector<std::string>{"OUTER", "INNER"}));
  EXPECT_TRUE(w->member("last_in_block")->logical_value());
  EXPECT_FALSE(w->member("terminate")->logical_value());
  EXPECT_FALSE(w->member("adjusted")->logical_value());

  const json_value *e = msgs->child(2);
  EXPECT_EQ(member_names(e), (std::vector<std::string>{"etype", "ecode", "ecode_string", "id", "iv",
                                                       "location", "rv", "message", "routine", "stack",
                                                       "last_in_block", "terminate", "adjusted"}));
  EXPECT_EQ(e->member("etype")->string_value(), "error");
  EXPECT_EQ(e->member("ecode_string")->string_value(), "ehc_invalid_input");
  EXPECT_EQ(e->member("id")->integer_value(), 7);
  EXPECT_EQ(e->member("iv")->integer_value(), 5);
  EXPECT_EQ(e->member("location")->integer_value(), 4);
  EXPECT_EQ(e->member("rv")->real_value(), 2.5);
  EXPECT_TRUE(e->member("terminate")->logical_value());
}

TEST(EhtToJstr, EmptyHandlerGivesAnEmptyObjectAndAddsNothing) {
  error_handler eh;
  eh.eht_enter("A");
  // The stack holds "A" at this point, yet no stack member is written: without messages the whole
  // object stays empty. The same holds below for adding to a parent, with or without a name.
  parsed p(eh.eht_to_jstr());
  ASSERT_TRUE(p.root);
  EXPECT_TRUE(p.root->is_object());
  EXPECT_EQ(p.root->child_count(), 0);

  json_core json;
  json_tree parent(json.create_object("P"));
  eh.eht_add_to_jptr(json, parent.get(), "error_information");
  eh.eht_add_to_jptr(json, parent.get());
  EXPECT_EQ(parent->child_count(), 0);
}

TEST(EhtToJstr, MembersLeftOutWhenEmptyOrZero) {
  error_handler eh;
  eh.eht_add({.ecode = ehc_invalid_input}); // never entered: no routine, an empty stack copy
  // The handler is terminated by now, so clearing this field is what keeps terminated_in out of
  // the expected list while terminate and its severity and code remain.
  eh.terminated_in.reset();
  eh.eht_add({.ecode = ehc_user_abort, .terminate = false});
  // The given severity gets this message recorded although its text is blank, and the blank text
  // is then left out of the JSON. JSON has no number for NaN or infinity, so rv is left out here
  // and in the next message.
  eh.eht_add({.message = "   ", .etype = ehs_warning, .rv = std::numeric_limits<wp>::quiet_NaN()});
  eh.stack.keep_mode = 0;
  eh.eht_add({.message = "off", .etype = ehs_note, .rv = std::numeric_limits<wp>::infinity()});

  // Without a name the members go straight into the parent, after those it has.
  json_core json;
  json_tree parent(json.create_object("P"));
  json.add(parent.get(), "first", true);
  eh.eht_add_to_jptr(json, parent.get());
  EXPECT_EQ(member_names(parent.get()), (std::vector<std::string>{"first", "terminate", "terminate_etype",
                                                                  "terminate_code", "messages"}));

  parsed p(json.serialize(parent.get()));
  const json_value *msgs = p.root->member("messages");
  // The six members written for a message that has nothing optional to show: no text, routine,
  // stack, id, iv, location or rv.
  const std::vector<std::string> bare{"etype",         "ecode",     "ecode_string",
                                      "last_in_block", "terminate", "adjusted"};
  EXPECT_EQ(member_names(msgs->child(1)), bare);
  EXPECT_EQ(member_names(msgs->child(2)),
            (std::vector<std::string>{"etype", "ecode", "ecode_string", "message", "last_in_block",
                                      "terminate", "adjusted"}));
  // Code 8 has no name, so ecode_string falls back to the digits. No text or severity was given
  // either: the message member in the list above and the severity "user" both follow from the
  // code.
  EXPECT_EQ(msgs->child(2)->member("ecode")->integer_value(), 8);
  EXPECT_EQ(msgs->child(2)->member("ecode_string")->string_value(), "8");
  EXPECT_EQ(msgs->child(2)->member("etype")->string_value(), "user");
  EXPECT_EQ(member_names(msgs->child(3)), bare);
  EXPECT_EQ(member_names(msgs->child(4)),
            (std::vector<std::string>{"etype", "ecode", "ecode_string", "message", "last_in_block",
                                      "terminate", "adjusted"}));
}

} // namespace error_handler_json_test
