/*
 * Checks a single named output value: how its type is chosen, how type codes and names convert,
 * and how it is written as JSON. Setting a value fixes the type code, and that code then decides
 * which of the value fields is written. There are two JSON forms, a descriptive one with "type"
 * and, on request, "value", and one whose single member is the scalar's name with its value. They
 * differ for types without a value: the first just leaves "value" out, the second reports an
 * internal error.
 */
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "output/output_scalar_type.hpp"

#include <gtest/gtest.h>

namespace output_scalar_test {

using namespace ondrel;

TEST(ColumnTypeNames, CodeToName) {
  struct c {
    i8b code;
    std::optional<bool> with_code, short_form;
    const char *name;
  };
  // Left unset, with_code follows the form: the long name gets its number, the short one does not.
  // Code 0 has a name of its own, while codes outside the known range print as <UNKNOWN>.
  for (const c &k :
       {c{2, {}, {}, "ot_col_type_real (2)"}, c{5, {}, true, "JSON"}, c{4, true, true, "logical (4)"},
        c{-1, {}, {}, "<UNKNOWN> (-1)"}, c{9, {}, {}, "<UNKNOWN> (9)"}, c{3, false, {}, "ot_col_type_string"},
        c{0, false, false, "ot_col_type_unknown"}})
    EXPECT_EQ(ot_col_type_int_2_string(k.code, k.with_code, k.short_form), k.name) << k.code;
}

TEST(ColumnTypeNames, NameToCode) {
  // Trailing blanks are ignored, but case and the full prefix count. The result 0 is both the code
  // of the unknown type and the answer for a name that is not recognised, so a caller cannot tell
  // them apart.
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_real   "), 2);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_json"), 5);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_logical"), 4);
  EXPECT_EQ(ot_col_type_string_2_int("OT_COL_TYPE_REAL"), 0);
  EXPECT_EQ(ot_col_type_string_2_int("real"), 0);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_unknown"), 0);
  // The form with the number is for reading only and does not convert back.
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_real (2)"), 0);
}

TEST(OutputScalar, SetValuePrecedence) {
  output_scalar s;
  // When several values are given, the real wins over the integer and the integer over the text;
  // the losing value is not stored.
  s.ost_set_value("S", {.rval = 1.5, .ival = 3});
  EXPECT_EQ(s.type, 2);
  EXPECT_EQ(s.rval, 1.5);
  EXPECT_EQ(s.ival, 0);
  s.ost_set_value("S", {.ival = 3, .sval = "x"});
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.ival, 3);
  // An explicit type overrides the one the value implies: a text alone would not be taken as JSON.
  s.ost_set_value("S", {.sval = "{\"a\": 1}", .type = 5});
  EXPECT_EQ(s.type, 5);
  EXPECT_EQ(*s.sval, "{\"a\": 1}");
  // Without any value the type falls back to 0, so the type of the previous call does not linger.
  s.ost_set_value("N");
  EXPECT_EQ(*s.name, "N");
  EXPECT_EQ(s.type, 0);
}

TEST(OutputScalar, DescriptiveTextIsOneLine) {
  error_handler eh;
  output_scalar s;
  s.ost_set_value("LOGL", {.rval = -12.5});
  EXPECT_EQ(s.ost_to_jstr(eh), R"({"type": "ot_col_type_real"})");
  EXPECT_EQ(s.ost_to_jstr(eh, true), R"({"type": "ot_col_type_real","value": -12.5})");
  s.ost_set_value("MISS", {.rval = missing_value});
  // A missing real is written as its marker number, not as null.
  EXPECT_EQ(s.ost_to_jstr(eh, true), R"({"type": "ot_col_type_real","value": -1e-37})");
  s.ost_set_value("N");
  EXPECT_EQ(s.ost_to_jstr(eh, true), R"({"type": "ot_col_type_unknown"})");
  s.ost_set_value("J", {.sval = R"({"a": [1, 2]})", .type = ot_col_type_json});
  // Stored JSON is written as one quoted string with its quotes escaped, not as a nested object.
  EXPECT_EQ(s.ost_to_jstr(eh, true), R"({"type": "ot_col_type_json","value": "{\"a\": [1, 2]}"})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(OutputScalar, ValueText) {
  error_handler eh;
  output_scalar s;
  s.ost_set_value("SCALAR_INVERTED", {.ival = 1});
  json_core json;
  json_tree parsed(json.parse(s.ost_value_to_jstr(eh)));
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(parsed->child_count(), 1);
  EXPECT_EQ(parsed->first_child()->name(), "SCALAR_INVERTED");
  EXPECT_EQ(parsed->first_child()->integer_value(), 1);
  s.ost_set_value("MSG", {.sval = "LogL Converged  "});
  // Trailing blanks of a text value are kept, unlike those of type names.
  EXPECT_EQ(s.ost_value_to_jstr(eh), "{\n  \"MSG\": \"LogL Converged  \"\n}");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(OutputScalar, ValueOfATypeWithoutValueIsAnInternalError) {
  for (i8b code : {ot_col_type_unknown, ot_col_type_logical}) {
    error_handler eh;
    output_scalar s;
    s.ost_set_value("S", {.type = code});
    json_core json;
    json_tree root(json.create_object("TOP_LEVEL"));
    s.ost_add_value_to_jptr(eh, json, root.get());
    // The object has to stay without members: no placeholder is added under the scalar's name.
    EXPECT_EQ(root->child_count(), 0);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, "unexpected scalar type: " + ot_col_type_int_2_string(code));
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    EXPECT_TRUE(eh.terminate);
    // The descriptive object has "type" and reports nothing.
    error_handler quiet;
    // The message above shows the type with its number, while the JSON text has the bare name,
    // hence the false here.
    EXPECT_EQ(s.ost_to_jstr(quiet, true), "{\"type\": \"" + ot_col_type_int_2_string(code, false) + "\"}");
    EXPECT_EQ(quiet.message_count, 0);
  }
}

} // namespace output_scalar_test
