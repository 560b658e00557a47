/*
 * Checks the readers of free-format numbers: ox_inintr on a string, inintr on a string or on the
 * line held in a gtline_data, and getdpvec for a whole list. The position is passed by reference
 * and carried from call to call, so a test sets it once and then reads field after field. Each
 * read gives a real and an integer. A field that holds no number gives missing_value and, in the
 * field cases, the integer 0.
 */
#include "directive_support.hpp"

#include "model_description/directives/inintr.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace inintr_test {

namespace {

using namespace ondrel;
using namespace directive_test;

// The integer is the real cut towards zero, so 2.9 goes with 2 and -2.9 with -2. A missing field
// has the integer 0, so the real is what tells it from a true zero.
struct read_value {
  wp real;
  i8b integer;
};

struct fields_case {
  const char *text;
  std::vector<read_value> expected; // read one after another from position 1
};

class OxInintrFields : public ::testing::TestWithParam<fields_case> {};

TEST_P(OxInintrFields, ReadOneAfterAnother) {
  const fields_case &c = GetParam();
  error_handler eh;
  std::string text = c.text;
  i8b pos = 1;
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    // Both outputs start at values a missing field must not leave behind, so the call has to write
    // them.
    i8b iv = -1;
    wp rv = 0;
    ox_inintr(eh, text, pos, iv, rv);
    EXPECT_EQ(rv, c.expected[i].real) << c.text << " field " << i + 1;
    EXPECT_EQ(iv, c.expected[i].integer) << c.text << " field " << i + 1;
  }
  // Missing fields are ordinary input here: NA, an empty field, * and . must not produce messages.
  EXPECT_EQ(eh.message_count, 0) << c.text;
}

constexpr wp na = missing_value;

// A zero with a minus sign is read as missing, also as -0.0 or -0e3. Two commas in a row hold an
// empty field, so 1,,2 gives three values. The exponent letter may be d, so 3d-1 is 0.3. Reading
// past the last number, as after the 8, gives missing too.
INSTANTIATE_TEST_SUITE_P(
    Cases, OxInintrFields,
    ::testing::Values(fields_case{"12, NA,3", {{12, 12}, {na, 0}, {3, 3}}},
                      fields_case{"1,,2", {{1, 1}, {na, 0}, {2, 2}}},
                      fields_case{"-0 -0.0 -0e3 5", {{na, 0}, {na, 0}, {na, 0}, {5, 5}}},
                      fields_case{"-0.5 2.9 -2.9", {{-0.5, 0}, {2.9, 2}, {-2.9, -2}}},
                      fields_case{"1.5e3 3d-1 +4 .25", {{1500, 1500}, {0.3, 0}, {4, 4}, {0.25, 0}}},
                      fields_case{"* 4 . 5 na 7", {{na, 0}, {4, 4}, {na, 0}, {5, 5}, {na, 0}, {7, 7}}},
                      fields_case{"1,*,2,.,3,NA,4",
                                  {{1, 1}, {na, 0}, {2, 2}, {na, 0}, {3, 3}, {na, 0}, {4, 4}}},
                      fields_case{"  8   ", {{8, 8}, {na, 0}}}));

TEST(OxInintr, LetterGivesMissingAndThePositionBeforeIt) {
  error_handler eh;
  std::string text = "abc";
  i8b pos = 1, iv;
  wp rv;
  ox_inintr(eh, text, pos, iv, rv);
  EXPECT_EQ(rv, missing_value);
  EXPECT_EQ(pos, 0);
  text = "1,abc";
  pos = 1;
  ox_inintr(eh, text, pos, iv, rv);
  EXPECT_EQ(rv, 1);
  // The position rests on the comma, character 2. The next read meets the letter at 3 and returns
  // to 2, so a further call would not get past the letter.
  EXPECT_EQ(pos, 2);
  ox_inintr(eh, text, pos, iv, rv);
  EXPECT_EQ(rv, missing_value);
  EXPECT_EQ(pos, 2);
}

TEST(OxInintr, TabAfterANumberBecomesABlank) {
  error_handler eh;
  std::string text = "4\t5";
  i8b pos = 1, iv;
  wp rv;
  ox_inintr(eh, text, pos, iv, rv);
  EXPECT_EQ(rv, 4);
  // The caller's string itself is changed, which is why it is passed as a variable and not as a
  // literal.
  EXPECT_EQ(text, "4 5");
  ox_inintr(eh, text, pos, iv, rv);
  EXPECT_EQ(rv, 5);
}

TEST(NumericFields, LoneSignIsNotANumber) {
  // The twins differ only in what they do to the text.
  error_handler eh;
  std::string text = "- 5";
  i8b pos = 1, iv;
  wp rv;
  ox_inintr(eh, text, pos, iv, rv);
  EXPECT_EQ(rv, missing_value);
  // ox_inintr blanks the sign in the caller's text, while inintr below leaves its text alone. The
  // messages still quote the sign in both cases.
  EXPECT_EQ(text, "  5");
  std::string text2 = "+ 5";
  pos = 1;
  inintr(eh, false, pos, iv, rv, &text2);
  EXPECT_EQ(rv, missing_value);
  EXPECT_EQ(text2, "+ 5");
  EXPECT_EQ(messages_of(eh), (std::vector<message>{{"Unable to parse value at - 5", ehs_error},
                                                   {"Unable to parse value at + 5", ehs_error}}));
  EXPECT_FALSE(eh.terminate);
}

TEST(NumericFields, ArgumentErrors) {
  struct arg_case {
    bool text, state, name;
    const char *message;
  };
  for (const arg_case &c :
       {arg_case{false, false, false, "was expecting either line or gd to be present"},
        arg_case{false, true, false, "was expecting binfle to be present if gd is present"},
        arg_case{true, false, false, "was not expecting a continuation line, "}}) {
    error_handler eh;
    std::string text = "1 2,";
    gtline_data gd;
    // Position 4 is the comma that ends "1 2,". Reading on would need another line, which a plain
    // string cannot supply, so the third case is an error.
    i8b pos = 4, iv = 9;
    wp rv = 9;
    inintr(eh, false, pos, iv, rv, c.text ? &text : nullptr, c.state ? &gd : nullptr);
    EXPECT_EQ(messages_of(eh), (std::vector<message>{{c.message, ehs_internal}}));
    EXPECT_EQ(rv, missing_value);
    EXPECT_TRUE(eh.terminate);
  }
}

class InintrContinuation : public LineReaderDir {};

TEST_F(InintrContinuation, TrailingCommaContinuesOnTheNextLine) {
  const std::string path = file("c.txt", "1 2,\nNA 4\n7,\n");
  error_handler eh;
  gtline_data gd;
  i4b stream = open(path);
  // inintr is handed no stream, so gd must carry the one it reads continuation lines from.
  gd.input_stream = stream;
  i8b end = 0;
  gtline(eh, false, gd, stream, path, end);
  i8b pos = 1, iv;
  wp rv;
  std::vector<wp> got;
  // The first two reads use "1 2,". The comma at its end makes the third read fetch "NA 4" into
  // gd.line, which gives the missing value and then 4.
  for (int i = 0; i < 4; ++i) {
    inintr(eh, false, pos, iv, rv, nullptr, &gd, path);
    got.push_back(rv);
  }
  EXPECT_EQ(got, (std::vector<wp>{1, 2, missing_value, 4}));
  EXPECT_EQ(text_of(gd.line), "NA 4");

  // The last line continues into the end of the input.
  gtline(eh, false, gd, stream, path, end);
  pos = 1;
  inintr(eh, false, pos, iv, rv, nullptr, &gd, path);
  EXPECT_EQ(rv, 7);
  // The comma after 7 asks for one more line, but the input is at its end. The result is missing
  // with the position back at 1, and an error is recorded.
  inintr(eh, false, pos, iv, rv, nullptr, &gd, path);
  EXPECT_EQ(rv, missing_value);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(messages_of(eh), (std::vector<message>{{"Failed to read continuation line", ehs_error}}));
}

TEST(Getdpvec, ListsWithRangeEnds) {
  struct list_case {
    const char *text;
    i8b capacity;
    std::vector<wp> expected; // with the end marker
  };
  // The end of a range is stored with a minus sign, so 3:5 becomes 3, -5, and a 0 closes the list.
  // The capacity includes that 0: with 3 places just 1 and 3 are kept. The next qualifier or a
  // word ends the list.
  for (const list_case &c :
       {list_case{"!LIST 1 3:5 7", 10, {1, 3, -5, 7, 0}}, list_case{"!LIST 1 3:5 7", 3, {1, 3, 0}},
        list_case{"!LIST 2,4 !NEXT 6", 10, {2, 4, 0}}, list_case{"!LIST 1 2 abc", 10, {1, 2, 0}},
        list_case{"!LIST", 10, {0}}}) {
    error_handler eh;
    std::string text = c.text;
    i8b pos = 1, count = -1;
    farray1<wp> values;
    // The fill value differs from 0, so an end marker that was not written would show.
    values.allocate(1, 10, -99.0);
    getdpvec(eh, false, text, pos, values, count, c.capacity);
    ASSERT_EQ(count + 1, static_cast<i8b>(c.expected.size())) << c.text;
    for (i8b i = 1; i <= count + 1; ++i)
      EXPECT_EQ(values(i), c.expected[static_cast<std::size_t>(i - 1)]) << c.text << " value " << i;
    // The qualifier !LIST itself is blanked in the caller's text.
    EXPECT_EQ(text.substr(0, 5), "     ") << c.text;
    EXPECT_FALSE(eh.terminate);
  }
}

} // namespace

} // namespace inintr_test
