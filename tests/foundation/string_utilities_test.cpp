/*
 * Pins the exact results of the text helpers, mostly through tables of input and expected output:
 * character classes, word splitting, number readers, C string conversion, replacement, JSON
 * squeezed to one line, format widths, justification and ordinals. Positions count from 1 and 0
 * means not found. The number readers report through a status, 0 for success and 1 for refusal.
 * Trailing blanks are ignored by some helpers and kept by others, so many rows exist just to fix
 * that choice.
 */
#include "foundation/string_utilities.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/replace_char.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace string_utilities_test {

using namespace ondrel;
using namespace std::string_literals;

// ---- Character classes and words ----------------------------------------------------------------------

TEST(CharacterClasses, WhiteSpaceLettersNumbersBrackets) {
  for (int c = 0; c < 256; ++c) {
    // Codes from 128 up become negative where char is signed, so the helpers must not compare the
    // raw char with 133 or 160.
    auto ch = static_cast<char>(c);
    bool white = (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160;
    EXPECT_EQ(is_whitespace(ch), white) << c;
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    EXPECT_EQ(is_letter(ch), letter) << c;
  }
  // The second argument lists further characters to accept as letters.
  EXPECT_TRUE(is_letter('_', "_."));
  EXPECT_FALSE(is_number('.'));
  EXPECT_TRUE(is_number('.', true));
  // Without a second argument both kinds of bracket count; true asks for an opening one, false for
  // a closing one.
  EXPECT_TRUE(is_bracket('}'));
  EXPECT_TRUE(is_bracket('[', true));
  EXPECT_FALSE(is_bracket(']', true));
  EXPECT_TRUE(is_bracket(')', false));
  EXPECT_FALSE(is_bracket('(', false));
}

TEST(Words, QuotesAndUnquoting) {
  // The two quotes need not be of the same kind here and trailing blanks are skipped, but a
  // leading blank or a lone quote makes the answer false.
  EXPECT_TRUE(is_quoted("'abc\"  "));
  EXPECT_FALSE(is_quoted(" 'abc'"));
  EXPECT_FALSE(is_quoted("'"));

  // Unquoting keeps the length: the text moves one place left over the opening quote, and the end
  // is filled with blanks.
  std::string s = "  'abc'";
  unquote_string(s);
  EXPECT_EQ(s, "  abc  ");
  // Unlike is_quoted, unquoting needs the same quote at both ends, so this text stays as it is.
  // The lone quote below is first and last at once and is blanked.
  s = "'abc\"";
  unquote_string(s);
  EXPECT_EQ(s, "'abc\"");
  s = " \" ";
  unquote_string(s);
  EXPECT_EQ(s, "   ");
}

TEST(Words, SplittingAndWordPositions) {
  EXPECT_EQ(split_string("key=value", '='), "key");
  EXPECT_EQ(split_string("key=value", '=', true), "value");
  // Without a separator the whole text, trailing blank included, is the first part, and the second
  // part is empty.
  EXPECT_EQ(split_string("novalue ", '='), "novalue ");
  EXPECT_EQ(split_string("novalue", '=', true), "");
  EXPECT_EQ(split_string("a=", '=', true), "");
  EXPECT_EQ(next_word("abc"), "abc");
  EXPECT_EQ(length_next_word("abc"), 3);
  EXPECT_EQ(next_word("ab cd"), "ab");

  EXPECT_EQ(pos_second_word("  one two"), 7);
  // With false, leading separators are not skipped: the first word is then the empty one at the
  // start and "one" at 3 is the second.
  EXPECT_EQ(pos_second_word("  one two", ' ', 1, false), 3);
  EXPECT_EQ(pos_second_word("one  "), 0);
  // Neighbouring separators act as one, so the second word is "b" at 4 and not an empty word at 3.
  EXPECT_EQ(pos_second_word("a,,b", ','), 4);
  EXPECT_EQ(pos_second_word("one two", ' ', 5), 0);

  // The comma at 3 follows the escape character and is passed over, leaving the one at 5.
  EXPECT_EQ(index_sep("a#,b,c", {}, ","s, '#'), 5);
  EXPECT_EQ(index_sep("a#,b,c", {}, ","s), 3);
  // The whole "::" is the separator. The pair at 3 is escaped, so the one at 6 is found.
  EXPECT_EQ(index_sep("x\\::y::z", "::"s, {}, '\\'), 6);
  EXPECT_EQ(index_sep("abc"), 0);
  // The result counts from the start of the text, not from the start position. A start of 0 or
  // past the end finds nothing.
  EXPECT_EQ(index_from_pos("abcabc", 2, "abc"), 4);
  EXPECT_EQ(index_from_pos("abc", 4, "c"), 0);
  EXPECT_EQ(index_from_pos("abc", 0, "a"), 0);
}

TEST(Words, TestsOnWholeTexts) {
  EXPECT_TRUE(ends_with("file.txt  ", "txt"));
  EXPECT_FALSE(ends_with("xt", "txt"));
  // Blanks at the end of either text are ignored, so a blank ending is empty and fits any text.
  EXPECT_TRUE(ends_with("abc", "   "));
  EXPECT_EQ(number_of_occurences("a,b,,c", ','), 3);
  EXPECT_TRUE(contains_characters("a b  ", " "));
  // Trailing blanks are not looked at, so a blank is found only in front of other text.
  EXPECT_FALSE(contains_characters("ab  ", " "));
  EXPECT_FALSE(contains_characters("   ", " "));
  EXPECT_EQ(len_trim_whitespace("ab \t\n  "), 2);
  EXPECT_EQ(concatenate_words("", "b", "_"), "b");
  // The separator goes in only when both words have content. The first word keeps its trailing
  // blank.
  EXPECT_EQ(concatenate_words("a ", "b", "_"), "a _b");
  EXPECT_EQ(concatenate_words(" ", "  ", "_"), "");
}

TEST(Words, CaseAndWhiteSpace) {
  // Only the ASCII letters change case; the byte e9 has to come through both conversions
  // unaltered.
  std::string s = "aBc\xe9z";
  to_upper_case(s);
  EXPECT_EQ(s, "ABC\xe9Z");
  to_lower_case(s);
  EXPECT_EQ(s, "abc\xe9z");

  s = "a\t b";
  // The length stays the same: a run of white space becomes one blank and the space gained is
  // filled at the end. With false the first character of the run is kept instead, here the tab.
  compress_white_space(s);
  EXPECT_EQ(s, "a b ");
  s = "a\t b";
  compress_white_space(s, false);
  EXPECT_EQ(s, "a\tb ");
  // Leading white space goes entirely. Five characters remain of 14, so nine blanks follow them.
  s = "   x  \t\t y z  ";
  compress_white_space(s);
  EXPECT_EQ(s, "x y z         ");
  EXPECT_EQ(s.size(), 14u);
  s = "    ";
  compress_white_space(s);
  EXPECT_EQ(s, "    ");
}

TEST(Words, CommentsAndFunctionArguments) {
  // The comment is overwritten with blanks from its mark to the end, so the text keeps its length
  // of 5.
  std::string s = "a # b";
  blank_out_comments(s, "#"s);
  EXPECT_EQ(s, "a    ");
  // The escaped # does not start a comment, but the later ! does.
  s = "a \\# b ! c";
  blank_out_comments(s, "#!"s, '\\');
  EXPECT_EQ(s, "a \\# b    ");
  s = "a \\# b";
  blank_out_comments(s, "#"s, '\\');
  EXPECT_EQ(s, "a \\# b");
  s = "a # b";
  blank_out_comments(s);
  EXPECT_EQ(s, "a # b");

  // The result is the position just after the opening bracket. There must be a name before the
  // bracket, and the closing one must be the last character apart from blanks.
  EXPECT_EQ(start_of_fun_args("f(x)"), 3);
  EXPECT_EQ(start_of_fun_args("(x)"), 0);
  EXPECT_EQ(start_of_fun_args("f(x) "), 3);
  EXPECT_EQ(start_of_fun_args("f(x)+1"), 0);
  EXPECT_EQ(start_of_fun_args("  "), 0);
  EXPECT_EQ(start_of_fun_args("g[a]", '[', ']'), 3);
}

// ---- Number readers -------------------------------------------------------------------------------------

struct integer_case {
  std::string text;
  bool allow_real;
  i8b value;
  i8b status;
};

TEST(NumberReaders, IntegersI8b) {
  // Blanks between sign and digits are dropped, so "- 4 2" reads as -42, but a character other
  // than a blank after the 16th refuses the text. Reals pass only with the flag set, with a
  // decimal point, a whole value and the 32-bit integer range: "2.5e1" gives 25, "1e3" is refused.
  const integer_case cases[] = {
      {"42", false, 42, 0},
      {" 42 ", false, 42, 0},
      {"+42", false, 42, 0},
      {"-17", false, -17, 0},
      {"4 2", false, 42, 0},
      {"- 4 2", false, -42, 0},
      {"-", false, 0, 1},
      {".", false, 0, 1},
      {"+", false, 0, 1},
      {"   ", false, 0, 1},
      {"", false, 0, 1},
      {"12abc", false, 0, 1},
      {"1-2", false, 0, 1},
      {"+-1", false, 0, 1},
      {"9999999999999999", false, 9999999999999999, 0},
      // Past the 16-character window: a number other than the one written would come out.
      {"12345678901234567890", false, 0, 1},
      {std::string(17, ' ') + "5", false, 0, 1},
      {"123456789012345 6", false, 0, 1},
      {"42" + std::string(30, ' '), false, 42, 0},
      {"3.0", false, 0, 1},
      {"3.0", true, 3, 0},
      {"-3.", true, -3, 0},
      {"2.5e1", true, 25, 0},
      {"2.5", true, 0, 1},
      {"1e3", true, 0, 1},
      {"3.0e9", true, 0, 1},
      {"2147483647.0", true, 2147483647, 0},
      {"2147483648.0", true, 0, 1},
      {"-2147483648.0", true, -2147483648LL, 0},
      {"abc", true, 0, 1},
  };
  for (const auto &c : cases) {
    // Starting from 99 shows that both outputs are written on refusal too: value becomes 0 and
    // status 1.
    i8b value = 99, status = 99;
    to_value_integer_i8b(c.text, value, c.allow_real, &status);
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(status, c.status) << '"' << c.text << '"';
  }
}

TEST(NumberReaders, IntegersI4bRange) {
  // The bounds are those of 32 bits. The first value past the upper one, 2147483648, must be
  // refused and not wrapped round.
  const integer_case cases[] = {
      {"2147483647", false, 2147483647, 0},
      {"-2147483648", false, -2147483648LL, 0},
      {"2147483648", false, 0, 1},
      {"3000000000", false, 0, 1},
      {"7.0", true, 7, 0},
      {"12", false, 12, 0},
  };
  for (const auto &c : cases) {
    i4b value = 99;
    i8b status = 99;
    to_value_integer_i4b(c.text, value, c.allow_real, &status);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
}

TEST(NumberReaders, Reals) {
  struct real_case {
    std::string text;
    wp value;
    i8b status;
  };
  // An exponent needs a decimal point before it: "1.e5" is read and "1e5" is not. A value too
  // small becomes 0 and counts as read, while one too large is refused. The window is 32
  // characters.
  const real_case cases[] = {
      {"1.5", 1.5, 0},
      {"7", 7.0, 0},
      {".5", 0.5, 0},
      {"-.5", -0.5, 0},
      {"1.e5", 1e5, 0},
      {"1.5D-3", 1.5e-3, 0},
      {"1.5d+3", 1.5e3, 0},
      {" 1 . 2 5 E 2 ", 125.0, 0},
      {"+2.", 2.0, 0},
      {"0.1", 0.1, 0},
      {"1.0e-400", 0.0, 0},
      {"1e5", 0, 1},
      {"1.0e400", 0, 1},
      {"1.5e", 0, 1},
      {"1.5x", 0, 1},
      {"1.2.3", 0, 1},
      {".", 0, 1},
      {"+.", 0, 1},
      {"-", 0, 1},
      {"  ", 0, 1},
      {"abc", 0, 1},
      {"1.000000000000000000000000000001", 1.0, 0},
      {"1.0000000000000000000000000000001", 0, 1}, // 33 characters: past the window
  };
  for (const auto &c : cases) {
    wp value = 99;
    i8b status = 99;
    to_value_real_wp(c.text, value, &status);
    // The comparison is exact, so a decimal such as 0.1 must give the same double as the literal
    // in the table.
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
  wp value = 0;
  // Without a status to report through, a refused text shows as a NaN in the value.
  to_value_real_wp("abc", value);
  EXPECT_TRUE(std::isnan(value));
  to_value_real_wp("1e5", value);
  EXPECT_TRUE(std::isnan(value));

  EXPECT_FALSE(is_integer("1.0"));
  EXPECT_TRUE(is_integer(" -3 "));
  EXPECT_TRUE(is_numeric("1.0"));
  EXPECT_TRUE(is_numeric("1"));
  EXPECT_FALSE(is_numeric("1e5"));
}

TEST(NumberReaders, SlicingAndSimplestKind) {
  struct slice_case {
    std::string text;
    i8b value, n_used, status;
  };
  // Reads the integer at the very start of a text and tells how many characters it took, sign
  // included: "+7abc" uses 2. A leading blank is not skipped, and a failure uses 0.
  const slice_case cases[] = {
      {"12-3", 12, 2, 0}, {"-x", 0, 0, 1}, {" 12", 0, 0, 1},
      {"+7abc", 7, 2, 0}, {"  ", 0, 0, 1}, {"123456789012345678", 0, 0, 1},
  };
  for (const auto &c : cases) {
    i8b value = 99, n_used = 99, status = 99;
    slice_off_value_integer_i8b(c.text, value, n_used, &status);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(n_used, c.n_used) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
  i4b v4;
  i8b n_used, status;
  // The number is too large for i4b, so the call fails and must not claim any characters as used.
  slice_off_value_integer_i4b("3000000000,", v4, n_used, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(n_used, 0);

  i8b iv = 0, kind = 0;
  wp rv = 0;
  std::string tv = "untouched";
  // The kind is 1 for an integer, 2 for a real and 3 for text. The text output stays untouched for
  // numbers, and the last flag lets "7.0" count as an integer.
  convert_to_simplest("7", iv, rv, tv, kind);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(iv, 7);
  convert_to_simplest("7.5", iv, rv, tv, kind);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(rv, 7.5);
  EXPECT_EQ(tv, "untouched");
  convert_to_simplest("7.0", iv, rv, tv, kind, true);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(iv, 7);
  convert_to_simplest(" abc ", iv, rv, tv, kind);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(tv, "abc");
}

// ---- C strings
// ----------------------------------------------------------------------------------------------

TEST(CStrings, FromCString) {
  error_handler eh;
  // The NUL in the middle separates a conversion that stops there from one that takes the full
  // length.
  const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
  std::string s = "old";
  convert_cstring_to_fstring(s, eh, bytes, 5);
  EXPECT_EQ(s, "ab");
  // The first flag says whether the ending NUL is dropped, the second whether to go on to the
  // given length. With both set, the inner NUL of bytes stays because it is not the last
  // character.
  convert_cstring_to_fstring(s, eh, bytes, 5, false);
  EXPECT_EQ(s, "ab\0"s);
  convert_cstring_to_fstring(s, eh, bytes, 5, true, true);
  EXPECT_EQ(s, std::string(bytes, 5));
  const char ended[] = {'x', 'y', '\0'};
  convert_cstring_to_fstring(s, eh, ended, 3, true, true);
  EXPECT_EQ(s, "xy");
  convert_cstring_to_fstring(s, eh, ended, 3, false, true);
  EXPECT_EQ(s, "xy\0"s);
  convert_cstring_to_fstring(s, eh, "ab ", 3);
  EXPECT_EQ(s, "ab ");
  // No length and no pointer both give an empty text, without a message.
  convert_cstring_to_fstring(s, eh, bytes, 0);
  EXPECT_EQ(s, "");
  convert_cstring_to_fstring(s, eh, nullptr, 4);
  EXPECT_EQ(s, "");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(CStrings, ToCString) {
  error_handler eh;
  std::vector<char> c;
  convert_fstring_to_cstring(c, eh, "ab  ");
  EXPECT_EQ(c, (std::vector<char>{'a', 'b', '\0'}));
  convert_fstring_to_cstring(c, eh, "ab  ", false);
  EXPECT_EQ(c, (std::vector<char>{'a', 'b'}));

  struct copy_case {
    std::string text;
    i4b size;
    bool add_nul;
    std::string written; // the buffer afterwards, '#' where nothing was written
  };
  // With a NUL asked for, one place is reserved, so "abcd" in 4 bytes loses its d. Trailing blanks
  // are copied as far as they fit, and a size of 0 writes nothing, not even the NUL.
  const copy_case cases[] = {
      {"abcdef", 4, true, "abc\0"s}, {"ab", 4, true, "ab\0#"s},    {"abcd", 4, true, "abc\0"s},
      {"ab", 4, false, "ab##"},      {"abcdef", 4, false, "abcd"}, {"ab", 0, true, "####"},
      {"ab  ", 4, true, "ab \0"s},
  };
  for (const auto &cc : cases) {
    char buffer[4] = {'#', '#', '#', '#'};
    copy_fstring_to_cstring(cc.text, buffer, cc.size, cc.add_nul);
    EXPECT_EQ(std::string(buffer, 4), cc.written) << cc.text << " " << cc.size;
  }

  std::string r;
  null_terminate(r, eh, "ab ");
  EXPECT_EQ(r, "ab \0"s);
  EXPECT_EQ(eh.stack.depth, 0);
}

TEST(CStrings, SquashCharacterArray) {
  error_handler eh;
  std::vector<std::string> items = {"ab  ", "c   "};
  std::string r;
  squash_character_array(r, eh, items);
  // By default each item is trimmed and followed by a NUL.
  EXPECT_EQ(r, "ab\0c\0"s);
  squash_character_array(r, eh, items, {}, false, "|");
  EXPECT_EQ(r, "ab  |c   |");
  squash_character_array(r, eh, items, 1);
  EXPECT_EQ(r, "ab\0"s);
  std::vector<std::string> blank = {"   ", "x"};
  // A count above the number of items is cut to 2. The blank item trims to nothing, so only its
  // separator remains.
  squash_character_array(r, eh, blank, 5, true, ",");
  EXPECT_EQ(r, ",x,");
  squash_character_array(r, eh, items, -1);
  EXPECT_EQ(r, "");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(eh.stack.depth, 0);
}

// ---- Replacements and JSON on one line
// ----------------------------------------------------------------------

TEST(Replacements, CharactersAndStrings) {
  std::string s = "a\tb\rc";
  replace_char(s, "\t\r", " ");
  EXPECT_EQ(s, "a b c");
  s = "abc";
  replace_char(s, "b  ", "b");
  EXPECT_EQ(s, "abc");
  s = "a,b;c";
  // Each listed character becomes the first character of the replacement, so the semicolon also
  // turns into "|" and the x is not used.
  replace_char(s, ",;", "|x");
  EXPECT_EQ(s, "a|b|c");

  s = "a\tb\tc\t";
  // The 4 limits the positions looked at, not the number of replacements: the tabs at 2 and 4
  // change and the one at 6 stays.
  replace_char(s, '\t', ',', 4);
  EXPECT_EQ(s, "a,b,c\t");
  replace_char(s, '\t', ' ', 100);
  EXPECT_EQ(s, "a,b,c ");

  // Inserted text is not searched again, otherwise a dot replaced by two dots would not come to an
  // end.
  EXPECT_EQ(replace_string("a.b.c", ".", ".."), "a..b..c");
  EXPECT_EQ(replace_string("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_string("abab", "ab", "ab "), "abab"); // equal up to trailing blanks: a copy
  EXPECT_EQ(replace_string("xab", "ab", "ab  "), "xab");
  EXPECT_EQ(replace_string("abc", "", "x"), "abc");
  EXPECT_EQ(replace_string("abc", "abcd", "x"), "abc");
}

TEST(Replacements, ReadFileToString) {
  const i4b unit = 78;
  ASSERT_EQ(io_open_capture(unit), io_ok);
  io_write_line(unit, "  {  \"a\":\t\t1,");
  io_write_line(unit, "");
  io_write_line(unit, "   \"b\": 2 }  ");
  // This line has 201 characters, of which 200 are taken, so the final z is missing from the
  // result. The lines are joined with nothing between them.
  io_write_line(unit, std::string(199, 'x') + "yz");
  io_rewind(unit);
  std::string text = "stale";
  read_file_to_string(text, unit);
  io_close(unit);
  EXPECT_EQ(text, "{ \"a\": 1,\"b\": 2 }" + std::string(199, 'x') + "y");
}

TEST(StandardiseJstr, OneLineOutsideStrings) {
  EXPECT_EQ(standardise_jstr("{\n  \"a\": 1\n}"), "{\"a\": 1}");
  // A backslash followed by n outside a string counts as a line break too, and the blanks after it
  // go with it.
  EXPECT_EQ(standardise_jstr("{\\n  \"a\": 1\\n}"), "{\"a\": 1}");
  EXPECT_EQ(standardise_jstr("{\"a\": 1}   "), "{\"a\": 1}");
  EXPECT_EQ(standardise_jstr("[1,\n   \n  2]\n"), "[1,2]");
  // A tab that follows no line break stays, and so does a single backslash at the end.
  EXPECT_EQ(standardise_jstr("[1,\t2]\\"), "[1,\t2]\\");
}

TEST(StandardiseJstr, StringValuesAndEscapesSurvive) {
  // In a string value an escaped backslash may stand before an n, as in the path. Taking that pair
  // for a line break would damage the value, so the scan must follow quotes and escapes.
  const std::string texts[] = {
      R"({
  "path": "C:\\new\\table",
  "quote": "say \"hi\"\n  there",
  "end": "\\"
})",
      R"(["\\n", "\"", "a\nb", "\\\"n"])",
  };
  for (const auto &t : texts) {
    std::string one_line = standardise_jstr(t);
    EXPECT_EQ(one_line.find('\n'), std::string::npos);
    // Comparing the parsed documents shows that the values are unchanged, whatever happened to the
    // layout.
    EXPECT_EQ(nlohmann::json::parse(one_line), nlohmann::json::parse(t)) << one_line;
  }
  EXPECT_EQ(standardise_jstr("{\n  \"p\": \"C:\\\\new\"\n}"), "{\"p\": \"C:\\\\new\"}");
}

// ---- Format widths, justification, ordinals
// -----------------------------------------------------------------

TEST(FormatWidths, PositionsWidthsAndAdjustment) {
  i4b first, last;
  get_format_width_pos("ES12.5", first, last);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(last, 4);
  get_format_width_pos("(A)", first, last);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 0);

  // The first run of digits is taken as the width, so "2F8.3" gives its leading 2.
  const std::pair<const char *, i4b> widths[] = {
      {"F12.4", 12}, {"ES10.3", 10}, {"F0.6", 0}, {"A", 0}, {"2F8.3", 2}};
  for (auto [fmt, w] : widths)
    EXPECT_EQ(get_format_width(fmt), w) << fmt;

  struct adjust_case {
    std::string fmt;
    i4b width;
    std::string fmt_after;
    i4b width_after;
  };
  // The larger of the two widths wins and is written to both places: 8 against 12 changes the
  // format, 14 against 12 changes the width. A format without digits leaves both alone.
  const adjust_case cases[] = {
      {"F8.2", 12, "F12.2", 12},     {"F14.2", 12, "F14.2", 14}, {"g11.4", 11, "g11.4", 11},
      {"(F8.3)", 10, "(F10.3)", 10}, {"A", 7, "A", 7},
  };
  // Each case is copied because the call changes its format and width in place.
  for (auto c : cases) {
    adjust_format_width(c.fmt, c.width);
    EXPECT_EQ(c.fmt, c.fmt_after);
    EXPECT_EQ(c.width, c.width_after);
  }
}

TEST(Justification, NamesAndPadding) {
  EXPECT_EQ(su_justify_int_2_string(2), "su_justify_right (2)");
  EXPECT_EQ(su_justify_int_2_string(7), "<UNKNOWN> (7)");
  EXPECT_EQ(su_justify_int_2_string(0, false), "su_justify_unknown");
  // Trailing blanks in a name are ignored but case matters; a name that is not recognised gives 0.
  EXPECT_EQ(su_justify_string_2_int("su_justify_center  "), su_justify_center);
  EXPECT_EQ(su_justify_string_2_int("su_justify_left"), su_justify_left);
  EXPECT_EQ(su_justify_string_2_int("SU_JUSTIFY_LEFT"), 0);
  EXPECT_EQ(su_justify_string_2_int("su_justify_unknown"), 0);

  EXPECT_EQ(justify_string("ab", 5), "ab   ");
  EXPECT_EQ(justify_string("ab", 5, su_justify_right), "   ab");
  // Of three spare blanks one goes to the left and two to the right.
  EXPECT_EQ(justify_string("ab", 5, su_justify_center), " ab  ");
  EXPECT_EQ(justify_string("abcdef", 3), "abcdef");
  // An unknown justification returns the text unpadded. Known ones strip the outer blanks before
  // padding, as the last check shows.
  EXPECT_EQ(justify_string("ab", 5, 0), "ab");
  EXPECT_EQ(justify_string("  ab  ", 4), "ab  ");
}

TEST(Ordinals, AsTheMessagesWriteThem) {
  // Only exactly 1, 2 and 3 have endings of their own; everything else takes "th", including 21,
  // 22 and -1.
  const std::pair<i8b, const char *> cases[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                {11, "11th"}, {12, "12th"}, {13, "13th"}, {0, "0th"},
                                                {-1, "-1th"}, {21, "21th"}, {22, "22th"}, {101, "101th"}};
  for (auto [v, text] : cases)
    EXPECT_EQ(to_ordinal_integer_i8b(v), text);
  EXPECT_EQ(to_ordinal_integer_i4b(2), "2nd");
  EXPECT_EQ(to_ordinal_string("2"), "2nd");
  // A real with a whole value is read as that integer, while a text that is no number comes back
  // unchanged with its trailing blank.
  EXPECT_EQ(to_ordinal_string("2.0"), "2nd");
  EXPECT_EQ(to_ordinal_string("3"), "3rd");
  EXPECT_EQ(to_ordinal_string("x "), "x ");
}

} // namespace string_utilities_test
