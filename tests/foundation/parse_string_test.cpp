/*
 * Runs parse_string and parse_function_string on short literals and compares the pieces with lists
 * written out by hand. The first test sends a table of texts and option sets through parse_string
 * and flattens the results with words(). The others also look at what such a list can't show:
 * whether the string_array counts as in use, which separates an empty list from no list. The
 * parse_function_string test reuses one name and one argument array throughout, so each call has
 * to replace what the previous one left.
 */
#include "foundation/string_array_type.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace parse_string_test {

using namespace ondrel;

namespace {

// string_array is subscripted from 1 to sat_size() inclusive. Size 0 gives an empty vector, so the
// in-use state has to be checked separately.
std::vector<std::string> words(const string_array &a) {
  std::vector<std::string> v;
  for (i8b i = 1; i <= a.sat_size(); ++i)
    v.push_back(a.elements(i).text.value());
  return v;
}

// args is filled with designated initializers, which must follow the declaration order of
// parse_string_args; options left out keep their defaults.
struct parse_case {
  const char *name;
  std::string text;
  parse_string_args args;
  std::vector<std::string> out;
};

} // namespace

TEST(ParseString, Table) {
  // max_items limits rounds, not elements: with keep_seps and a limit of 1, "a,b" gives "a" and
  // ",", since the round that adds an item also adds its separator. Adjacent separators make no
  // empty element ("a,b,,c," gives three items), but a blank between them does: "a, ,b" gives "a",
  // "" and "b" after cleaning.
  const parse_case cases[] = {
      {"separators at ends and in a row", "a,b,,c,", {.sep_chars = ","}, {"a", "b", "c"}},
      {"kept separators",
       "a,b,,c,",
       {.sep_chars = ",", .keep_seps = true},
       {"a", ",", "b", ",", ",", "c", ","}},
      {"quote protects", "x = $p, q$, y", {.sep_chars = ",", .open_chars = "$"}, {"x = $p, q$", "y"}},
      {"quote split out",
       "x = $p, q$, y",
       {.sep_chars = ",", .open_chars = "$", .split_protected = true},
       {"x =", "p, q", "y"}},
      {"quote split out with separators kept",
       "a$b$c",
       {.sep_chars = ",", .open_chars = "$", .split_protected = true, .keep_seps = true},
       {"a", "$", "b", "$", "c"}},
      {"nested brackets",
       "f(a,(b,c)),d",
       {.sep_chars = ",", .open_chars = "(", .close_chars = ")"},
       {"f(a,(b,c))", "d"}},
      {"other brackets are plain inside a section",
       "f(a,[b),c",
       {.sep_chars = ",", .open_chars = "([", .close_chars = ")]"},
       {"f(a,[b)", "c"}},
      {"blank separators", "  a   b ", {.sep_chars = " "}, {"a", "b"}},
      {"kept blank separators",
       "  a   b ",
       {.sep_chars = " ", .keep_seps = true},
       {" ", " ", "a", " ", " ", " ", "b"}},
      {"kept separator characters", "a+b", {.sep_chars = " ", .kept_sep_chars = "+"}, {"a", "+", "b"}},
      {"kept characters need a separator set", "a+b", {.kept_sep_chars = "+"}, {"a+b"}},
      {"separator string", "a::b::c", {.sep_string = "::"}, {"a", "b", "c"}},
      {"separator string is the only separator",
       "a, b::c",
       {.sep_chars = ",", .sep_string = "::"},
       {"a, b", "c"}},
      {"empty separator string separates nothing", "a b", {.sep_string = ""}, {"a b"}},
      {"kept separator string", "a::b", {.sep_string = "::", .keep_seps = true}, {"a", "::", "b"}},
      {"max items drops the rest", "a,b,c,d", {.sep_chars = ",", .max_items = 2}, {"a", "b"}},
      {"the last round finishes", "a,b", {.sep_chars = ",", .keep_seps = true, .max_items = 1}, {"a", ","}},
      {"max items zero", "a,b", {.sep_chars = ",", .max_items = 0}, {}},
      {"blank text", "    ", {.sep_chars = ","}, {}},
      {"no separators", " one  two ", {}, {"one two"}},
      {"unclean", " a  b ,c", {.sep_chars = ",", .clean = false}, {" a  b ", "c"}},
      {"trailing blanks never scanned", "a,b  ", {.sep_chars = ",", .clean = false}, {"a", "b"}},
      {"blank element cleaned to empty", "a, ,b", {.sep_chars = ","}, {"a", "", "b"}},
      {"tabs compressed", "a\t\tb,c", {.sep_chars = ","}, {"a b", "c"}},
      {"unmatched quote protects to the end", "a,'b,c", {.sep_chars = ",", .open_chars = "'"}, {"a", "'b,c"}},
      {"unmatched quote split out",
       "a,'b,c",
       {.sep_chars = ",", .open_chars = "'", .split_protected = true},
       {"a", "b,c"}},
      {"empty section split out",
       "a,'',b",
       {.sep_chars = ",", .open_chars = "'", .split_protected = true},
       {"a", "b"}},
      {"unmatched bracket", "f(a,b", {.sep_chars = ",", .open_chars = "(", .close_chars = ")"}, {"f(a,b"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(words(parse_string(c.text, c.args)), c.out) << c.name;
}

TEST(ParseString, ResultIsAlwaysInUse) {
  string_array a = parse_string("   ", {.sep_chars = ","});
  EXPECT_TRUE(a.sat_is_used());
  EXPECT_EQ(a.sat_size(), 0);
  string_array b = parse_string("x", {.sep_chars = ",", .max_items = -1});
  EXPECT_TRUE(b.sat_is_used());
  EXPECT_EQ(b.sat_size(), 0);
}

TEST(ParseFunctionString, NamesAndArguments) {
  // Both outputs start with old contents, so a call that left one of them untouched would fail the
  // checks below.
  std::string name = "stale";
  string_array args = parse_string("stale");

  parse_function_string("sum(x, y)", name, args);
  EXPECT_EQ(name, "sum");
  EXPECT_EQ(words(args), (std::vector<std::string>{"x", "y"}));

  // Nothing at all between the brackets means no argument list, so args ends up not in use. The
  // single blank in the next call is enough to give a list in use with size 0.
  parse_function_string("  sum() ", name, args);
  EXPECT_EQ(name, "sum");
  EXPECT_FALSE(args.sat_is_used());

  parse_function_string("sum( )", name, args);
  EXPECT_EQ(name, "sum");
  EXPECT_TRUE(args.sat_is_used());
  EXPECT_EQ(args.sat_size(), 0);

  // No name, no brackets, no closing bracket, and blank text: in these cases the name becomes
  // empty and args is released instead of keeping the previous result.
  for (const char *not_a_call : {"(x)", "sum", "sum(x", "   "}) {
    parse_function_string(not_a_call, name, args);
    EXPECT_EQ(name, "") << not_a_call;
    EXPECT_FALSE(args.sat_is_used()) << not_a_call;
  }

  // The commas inside g(a, b) and inside $x,y$ are protected, so two arguments come back instead
  // of four.
  parse_function_string("f(g(a, b), $x,y$)", name, args, "(", ")", ",", "$");
  EXPECT_EQ(name, "f");
  EXPECT_EQ(words(args), (std::vector<std::string>{"g(a, b)", "$x,y$"}));

  // A blank before the bracket stays in the name, although leading blanks were dropped above. The
  // default quote characters include the double quote, which protects the comma in "a,b".
  parse_function_string("f (\"a,b\", c)", name, args);
  EXPECT_EQ(name, "f ");
  EXPECT_EQ(words(args), (std::vector<std::string>{"\"a,b\"", "c"}));

  parse_function_string("at[a;b]", name, args, "[", "]", ";");
  EXPECT_EQ(name, "at");
  EXPECT_EQ(words(args), (std::vector<std::string>{"a", "b"}));
}

} // namespace parse_string_test
