/*
 * Pins the text that the messages stored in an error_handler give through two writers: eht_dump,
 * which can add details, the stack and the handler's own state, and k7vcormsg_print, which can
 * pick messages by location and remove them. A test fills a handler, in a fixture's SetUp or in
 * its own body, then opens captured units, calls a writer and compares the text. Continuations
 * join the message added before them, so the order of the eht_add calls decides the blocks and the
 * ids shown. Unit numbers can repeat between tests because captured_unit closes its unit when it
 * goes out of scope.
 */
#include "captured_unit.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace error_handler_dump_test {

using namespace ondrel;
using ondrel::test_support::captured_unit;

namespace {

// A warning block, an info block and an internal error, as a fit's handler holds them.
struct dump_fixture : ::testing::Test {
  error_handler eh;
  void SetUp() override {
    // The routine is entered before any message is added, so the messages carry A and the stack
    // has one entry to show.
    eh.eht_enter("A");
    eh.eht_add({.message = "w1", .etype = ehs_warning});
    // A continuation counts as a message of its own, which is why boom has MSG ID 5 although it is
    // only the third block.
    eh.eht_add({.message = "w1 more", .etype = ehs_continuation});
    eh.eht_add({.message = "i1", .etype = ehs_info});
    eh.eht_add({.message = "i1 more", .etype = ehs_continuation});
    eh.eht_add({.message = "boom", .etype = ehs_internal});
  }
};

} // namespace

// Without detail the two earlier blocks give only their text, while the internal error still
// brings its routine and fields. A blank line comes first by default, and a dashed line separates
// the blocks.
TEST_F(dump_fixture, PlainDumpGivesDetailsOnlyToInternalErrors) {
  captured_unit out(71);
  eh.eht_dump({.unit = out.unit()});
  EXPECT_EQ(out.text(), "\n"
                        " Warning: w1\n"
                        "        : w1 more\n"
                        " ----\n"
                        "i1\n"
                        "i1 more\n"
                        " ----\n"
                        "Internal: boom (error thrown in A)\n"
                        "          MSG ID   : 5\n"
                        "          CODE     : ehc_not_defined (-987654)\n"
                        "          LOCATION : 0\n"
                        "          ID       : 0\n"
                        "          IV       : 0\n"
                        "          RV      :  0.000000000000000E+00\n"
                        "          ADJUSTED : F\n"
                        "          TERMINATE: T\n");
}

TEST_F(dump_fixture, DetailedDumpGivesEachBlockItsDetailsOnceAndTheHandlerLines) {
  // This changes no message; it comes back in the Debug Level line among the handler lines at the
  // end.
  eh.debug_level = 3;
  captured_unit out(71);
  // The details follow the last line of a block and describe that line, so the warning block shows
  // MSG ID 2, its continuation, and the info block 4. Trailing blanks of the title are dropped in
  // both the opening and the closing line.
  eh.eht_dump({.unit = out.unit(), .detail = true, .title = "Messages  ", .leading_blank = false});
  EXPECT_EQ(out.text(), " Messages ...\n"
                        " Warning: w1\n"
                        "        : w1 more (error thrown in A)\n"
                        "          MSG ID   : 2\n"
                        "          CODE     : ehc_not_defined (-987654)\n"
                        "          LOCATION : 0\n"
                        "          ID       : 0\n"
                        "          IV       : 0\n"
                        "          RV      :  0.000000000000000E+00\n"
                        "          ADJUSTED : F\n"
                        "          TERMINATE: F\n"
                        "Stack Information:\n"
                        "    1 A\n"
                        " ----\n"
                        "i1\n"
                        "i1 more (error thrown in A)\n"
                        "MSG ID   : 4\n"
                        "CODE     : ehc_not_defined (-987654)\n"
                        "LOCATION : 0\n"
                        "ID       : 0\n"
                        "IV       : 0\n"
                        "RV      :  0.000000000000000E+00\n"
                        "ADJUSTED : F\n"
                        "TERMINATE: F\n"
                        "Stack Information:\n"
                        "    1 A\n"
                        " ----\n"
                        "Internal: boom (error thrown in A)\n"
                        "          MSG ID   : 5\n"
                        "          CODE     : ehc_not_defined (-987654)\n"
                        "          LOCATION : 0\n"
                        "          ID       : 0\n"
                        "          IV       : 0\n"
                        "          RV      :  0.000000000000000E+00\n"
                        "          ADJUSTED : F\n"
                        "          TERMINATE: T\n"
                        "Stack Information:\n"
                        "    1 A\n"
                        "Debug Level   : 3\n"
                        "Terminate     :     T\n"
                        "Terminated in : A\n"
                        "Terminate etype: internal\n"
                        "Terminate code: ehc_not_defined (-987654)\n"
                        " ... Messages\n");
}

TEST(EhtDump, FurtherUnitsGetThePlainDumpOnceAndEmptyHandlersWriteNothing) {
  error_handler eh;
  // The routine is named in the message without eht_enter, so there is no stack to show and the
  // dump says none available. A note does not terminate, hence the F.
  eh.eht_add({.message = "n", .etype = ehs_note, .rv = -2.5, .routine = "R"});
  captured_unit a(71), b(72), c(73);
  // unit2 and unit3 are the same unit, which gets the text once. The detail flag applies to the
  // first unit only, so b receives the plain form.
  eh.eht_dump({.unit = a.unit(), .unit2 = b.unit(), .unit3 = b.unit(), .detail = true});
  // Here the second unit repeats the first, and again the message is written once.
  eh.eht_dump({.unit = c.unit(), .unit2 = c.unit()});
  EXPECT_EQ(b.text(), "\n    Note: n\n");
  EXPECT_EQ(c.text(), "\n    Note: n\n");
  EXPECT_NE(a.text().find("RV      : -0.250000000000000E+01\n"), std::string::npos) << a.text();
  EXPECT_NE(a.text().find("Stack Information: none available\n"), std::string::npos) << a.text();
  EXPECT_NE(a.text().find("Terminate     :     F\n"), std::string::npos) << a.text();

  // With no messages the title, the leading blank and the handler lines are all left out, even
  // though detail is set.
  error_handler empty;
  captured_unit d(74);
  empty.eht_dump({.unit = d.unit(), .detail = true, .title = "T"});
  EXPECT_EQ(d.text(), "");
}

TEST(EhtDump, TerminatedWithoutRoutineAndLocationFilter) {
  error_handler eh;
  // No type is given, and the handler lines below report it as an error that terminates. Code 3
  // appears there with its name, ehc_invalid_input.
  eh.eht_add({.message = "a", .ecode = 3, .location = 1});
  eh.eht_add({.message = "b", .etype = ehs_warning, .location = 2});
  // Clears the routine so that the handler lines fall back to <unspecified routine>.
  eh.terminated_in.reset();
  captured_unit out(71);
  // The filter drops message a, but the handler lines still report the termination it caused. MSG
  // ID stays 2, the position in the handler and not in the selection, and the dashed line is
  // written although b is the first block shown.
  eh.eht_dump({.unit = out.unit(), .detail = true, .location = 2, .leading_blank = false});
  EXPECT_EQ(out.text(), " ----\n"
                        " Warning: b\n"
                        "          MSG ID   : 2\n"
                        "          CODE     : ehc_not_defined (-987654)\n"
                        "          LOCATION : 2\n"
                        "          ID       : 0\n"
                        "          IV       : 0\n"
                        "          RV      :  0.000000000000000E+00\n"
                        "          ADJUSTED : F\n"
                        "          TERMINATE: F\n"
                        "Stack Information: none available\n"
                        "Debug Level   : 0\n"
                        "Terminate     :     T\n"
                        "Terminated in : <unspecified routine>\n"
                        "Terminate etype: error\n"
                        "Terminate code: ehc_invalid_input (3)\n");
}

// ---------------------------------------------------------------------------------------------------
// k7vcormsg_print

namespace {

// Seven messages in a fixed order: n and u share location 3, and w has location 1. The last one
// passes an empty routine to override the R that was entered, so its line ends without "(error
// thrown in ...)".
struct print_fixture : ::testing::Test {
  error_handler eh;
  void SetUp() override {
    eh.eht_enter("R");
    eh.eht_add({.message = "n", .etype = ehs_note, .location = 3});
    eh.eht_add({.message = "w  ", .etype = ehs_warning, .location = 1});
    eh.eht_add({.message = "w+", .etype = ehs_continuation});
    eh.eht_add({.message = "u", .etype = ehs_user, .location = 3});
    eh.eht_add({.message = "i", .etype = ehs_info});
    eh.eht_add({.message = "x  ", .etype = ehs_internal, .ecode = 3, .iv = 7, .rv = 1.5, .id = 2});
    eh.eht_add({.message = "y", .etype = ehs_internal, .routine = ""});
  }
};

} // namespace

// User and info messages have no tag of their own here and come out as Unknown. Trailing blanks
// stay on the warning, but are dropped from the internal error before its routine is added.
TEST_F(print_fixture, OneLinePerMessageAndDetailsForInternalErrors) {
  captured_unit out(71);
  k7vcormsg_print(eh, true, out.unit(), {.blank_after = true});
  EXPECT_EQ(out.text(), "\n"
                        "    Note: n\n"
                        " Warning: w  \n"
                        "        : w+\n"
                        " Unknown: u\n"
                        " Unknown: i\n"
                        "Internal: x (error thrown in R)\n"
                        "          ID   : 2\n"
                        "          CODE : 3\n"
                        "          IV   : 7\n"
                        "          RV   :  0.150000000000000E+01\n"
                        "Internal: y\n"
                        "          ID   : 0\n"
                        "          CODE : -987654\n"
                        "          IV   : 0\n"
                        "          RV   :  0.000000000000000E+00\n"
                        "\n");
  // Printing without remove leaves the handler's messages in place.
  EXPECT_EQ(eh.message_count, 7);
}

TEST_F(print_fixture, ByLocationWithRemovalAndFurtherUnits) {
  eh.eht_set_msg_prefix("P");
  captured_unit a(71), b(72);
  // Location 3 picks n and u. Removing them closes the gaps, so w, w+ and i move up to positions 1
  // to 3 in their old order, and the prefix P is empty after the call.
  k7vcormsg_print(eh, true, a.unit(), {.location = 3, .blank_before = false, .remove = true});
  EXPECT_EQ(a.text(), "    Note: n\n Unknown: u\n");
  ASSERT_EQ(eh.message_count, 5);
  EXPECT_EQ(eh.msg(1).message, "w  ");
  EXPECT_EQ(eh.msg(2).message, "w+");
  EXPECT_EQ(eh.msg(3).message, "i");
  EXPECT_EQ(eh.message_prefix, "");

  // A second unit gets every message; nothing is removed.
  k7vcormsg_print(eh, true, a.unit(), {.unit2 = b.unit(), .location = 1, .remove = true});
  EXPECT_EQ(eh.message_count, 5);
  EXPECT_NE(b.text().find(" Unknown: i\n"), std::string::npos);
  // Twelve characters cover the leading line end and " Warning: w", which shows that w now comes
  // first after the removal of n.
  EXPECT_EQ(b.text().substr(0, 12), "\n Warning: w");

  // Not enabled: nothing at all.
  captured_unit c(73);
  k7vcormsg_print(eh, false, c.unit(), {.unit2 = b.unit(), .remove = true});
  EXPECT_EQ(c.text(), "");
  EXPECT_EQ(eh.message_count, 5);
  // No message has location 99, so neither the leading blank line nor the requested trailing one
  // is written.
  k7vcormsg_print(eh, true, c.unit(), {.location = 99, .blank_after = true});
  EXPECT_EQ(c.text(), "");
}

} // namespace error_handler_dump_test
