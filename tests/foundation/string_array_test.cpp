/*
 * Checks a growable array of optional texts through its public calls: sizing, storing, appending,
 * removing, searching, sorting, joining and dumping. Positions start at 1, and an element may be
 * unset, which several calls treat differently from an empty text. The helpers turn a list of
 * optionals into an array and back, so a test can compare whole contents at once. Calls that can
 * fail take an error handler; tests read its message count, message fields and stack depth to see
 * what was reported.
 */
#include "foundation/string_array_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace string_array_test {

using namespace ondrel;
using namespace std::string_literals;

namespace {

// Builds an array; std::nullopt marks an unset element.
string_array make(std::initializer_list<std::optional<std::string>> texts) {
  string_array a;
  // The local handler keeps messages raised while building out of the fixture's eh, whose
  // message_count several tests compare with an exact number.
  error_handler eh;
  a.sat_resize(eh, static_cast<i8b>(texts.size()));
  i8b i = 0;
  // Elements count from 1, so i is raised before each access.
  for (const auto &t : texts)
    a.elements(++i).text = t;
  return a;
}

// Copies the optionals rather than their texts, so a comparison still tells an unset element from
// "".
std::vector<std::optional<std::string>> contents(const string_array &a) {
  std::vector<std::optional<std::string>> v;
  for (i8b i = 1; i <= a.sat_size(); ++i)
    v.push_back(a.elements(i).text);
  return v;
}

using texts = std::vector<std::optional<std::string>>;

} // namespace

class StringArray : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so the message count and the stack do
  // not carry over between tests.
  error_handler eh;
};

// An array that is not in use and one in use with no elements both have size 0, yet they are
// different states: sat_all_integers is false for the first and true for the second, and
// sat_is_same tells them apart.
TEST_F(StringArray, InUseVersusNotInUse) {
  string_array a;
  EXPECT_EQ(a.sat_size(), 0);
  EXPECT_TRUE(a.sat_is_empty());
  EXPECT_FALSE(a.sat_is_used());
  EXPECT_FALSE(a.sat_all_integers());

  string_array b;
  // A negative size counts as 0 and still puts the array in use.
  b.sat_resize(eh, -3);
  EXPECT_TRUE(b.sat_is_used());
  EXPECT_EQ(b.sat_size(), 0);
  EXPECT_TRUE(b.sat_all_integers());
  EXPECT_FALSE(a.sat_is_same(b));
  EXPECT_TRUE(a.sat_is_same(string_array()));

  b.sat_empty();
  EXPECT_FALSE(b.sat_is_used());

  // Removing the last element leaves the array in use with size 0, whereas sat_empty above takes
  // it out of use.
  string_array c = make({"x"});
  c.sat_remove(eh, 1);
  EXPECT_TRUE(c.sat_is_used());
  EXPECT_EQ(c.sat_size(), 0);
}

// The third argument of sat_resize is the number of leading elements to keep. Without it, as many
// stay as fit the new size, and added elements are unset.
TEST_F(StringArray, ResizeKeepsWhatItIsAskedTo) {
  string_array a = make({"a", "b", "c"});
  // With the size unchanged the contents stay, even though 0 elements are asked to be kept.
  a.sat_resize(eh, 3, 0);
  EXPECT_EQ(contents(a), (texts{"a", "b", "c"}));
  // Going from 3 to 5 while keeping 1 leaves "a" and four unset elements; "b" and "c" are dropped
  // although there is room for them.
  a.sat_resize(eh, 5, 1);
  EXPECT_EQ(contents(a), (texts{"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  a.sat_resize(eh, 2, 0);
  EXPECT_EQ(contents(a), (texts{std::nullopt, std::nullopt}));
  a = make({"a", "b", "c"});
  a.sat_resize(eh, 2);
  EXPECT_EQ(contents(a), (texts{"a", "b"}));
  a.sat_resize(eh, 4);
  EXPECT_EQ(contents(a), (texts{"a", "b", std::nullopt, std::nullopt}));
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(eh.stack.depth, 0);
}

TEST_F(StringArray, AllocationFailureLeavesTheArrayAsItWas) {
  // 2 to the power 60 elements cannot be allocated, so each resize to this size has to fail.
  const i8b huge = i8b{1} << 60;
  string_array a;
  a.sat_resize(eh, huge);
  EXPECT_FALSE(a.sat_is_used());
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).iv, huge);
  // The id tells the two failures apart: 1 for this array that was not in use, 2 for the one below
  // that already holds texts.
  EXPECT_EQ(eh.msg(1).id, 1);
  EXPECT_TRUE(eh.terminate);

  error_handler eh2;
  string_array b = make({"x", "y"});
  b.sat_resize(eh2, huge, 1);
  EXPECT_EQ(contents(b), (texts{"x", "y"}));
  ASSERT_EQ(eh2.message_count, 1);
  EXPECT_EQ(eh2.msg(1).id, 2);
  EXPECT_EQ(eh2.msg(1).routine, "SAT_RESIZE");

  // sat_set stops without storing when its resize failed.
  error_handler eh3;
  // sat_set raises the counter before it stores, so starting at huge - 1 makes it ask for exactly
  // huge elements. The counter keeps its raised value although the text is not stored.
  i8b counter = huge - 1;
  b.sat_set(eh3, "z", &counter);
  EXPECT_EQ(counter, huge);
  EXPECT_EQ(contents(b), (texts{"x", "y"}));
  EXPECT_TRUE(eh3.terminate);
}

TEST_F(StringArray, SetWithCounterIndexOrAtTheEnd) {
  string_array a;
  a.sat_set(eh, "first ");
  EXPECT_EQ(contents(a), (texts{"first "}));
  a.sat_set(eh, "b");
  // The counter goes from 3 to 4 and the text lands at 4. The array had two elements, so position
  // 3 is created unset.
  i8b counter = 3;
  a.sat_set(eh, "e", &counter);
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(contents(a), (texts{"first ", "b", std::nullopt, "e"}));
  a.sat_set(eh, "c", nullptr, 3);
  a.sat_set(eh, "B", nullptr, 2);
  EXPECT_EQ(contents(a), (texts{"first ", "B", "c", "e"}));
  // Trailing blanks count: "first " gives 6 and the three single letters bring it to 9. The
  // argument limits the sum to the first elements, so 2 gives 6 + 1 = 7.
  EXPECT_EQ(a.sat_combined_length(), 9);
  EXPECT_EQ(a.sat_combined_length(2), 7);
  EXPECT_EQ(a.sat_combined_length(0), 0);

  // Filling element by element keeps spare capacity: the storage is not replaced every time.
  string_array big;
  for (int i = 0; i < 1000; ++i)
    big.sat_set(eh, std::to_string(i));
  EXPECT_EQ(big.sat_size(), 1000);
  EXPECT_GE(big.elements.capacity(), 1000);
  EXPECT_EQ(*big.elements(1000).text, "999");
  EXPECT_TRUE(big.sat_all_integers());
  big.sat_set(eh, "x");
  EXPECT_FALSE(big.sat_all_integers());
  EXPECT_EQ(eh.message_count, 0);
}

// A position below 1 must be refused before anything is written. The message names SAT_ADD_STRING,
// not the sat_set that was called.
TEST_F(StringArray, SetBelowPositionOneIsAnInternalErrorNotAWrite) {
  string_array a = make({"a"});
  a.sat_set(eh, "x", nullptr, 0);
  EXPECT_EQ(contents(a), (texts{"a"}));
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(eh.msg(1).routine, "SAT_ADD_STRING");
  EXPECT_TRUE(eh.terminate);
}

TEST_F(StringArray, AppendCopiesRanges) {
  string_array a = make({"a"});
  string_array other = make({"x", std::nullopt, "z"});
  // The numbers are the first and last position to copy; without a last one the copy runs to the
  // end. The unset element 2 arrives as an empty text.
  a.sat_append(eh, other, 2);
  EXPECT_EQ(contents(a), (texts{"a", "", "z"}));
  // A first position of 0 is taken as 1, so the range 0 to 1 copies just "x". The next call has
  // its first position after its last and copies nothing.
  a.sat_append(eh, other, 0, 1);
  EXPECT_EQ(contents(a), (texts{"a", "", "z", "x"}));
  a.sat_append(eh, other, 3, 2);
  EXPECT_EQ(a.sat_size(), 4);
  a.sat_append(eh, string_array());
  EXPECT_EQ(a.sat_size(), 4);

  // One unset element onto an empty array is copied as it is; onto a non-empty one it is an empty text.
  string_array one_unset = make({std::nullopt});
  string_array empty;
  empty.sat_append(eh, one_unset);
  EXPECT_EQ(contents(empty), (texts{std::nullopt}));
  string_array nonempty = make({"q"});
  nonempty.sat_append(eh, one_unset);
  EXPECT_EQ(contents(nonempty), (texts{"q", ""}));

  string_array self = make({"s", "t"});
  // Source and target are the same object, so the append has to work from the two elements present
  // before the growth.
  self.sat_append(eh, self);
  EXPECT_EQ(contents(self), (texts{"s", "t", "s", "t"}));
  EXPECT_EQ(eh.message_count, 0);
}

// The third argument is how many elements to remove, the fourth the last position to remove.
TEST_F(StringArray, RemoveRanges) {
  string_array a = make({"a", std::nullopt, "c", "d"});
  a.sat_remove(eh, 2, 0);
  EXPECT_EQ(a.sat_size(), 4);
  // The range 0 to 1 is cut to the positions that exist, so one element goes. Below, 2 to 10 is
  // likewise cut to position 2.
  a.sat_remove(eh, 0, {}, 1);
  EXPECT_EQ(contents(a), (texts{std::nullopt, "c", "d"}));
  a.sat_remove(eh, 2, 1);
  EXPECT_EQ(contents(a), (texts{std::nullopt, "d"}));
  a.sat_remove(eh, 2, {}, 10);
  EXPECT_EQ(contents(a), (texts{std::nullopt}));
  string_array unused;
  unused.sat_remove(eh, 1);
  EXPECT_FALSE(unused.sat_is_used());
}

TEST_F(StringArray, FindPaddedAndCaseSensitive) {
  string_array a = make({std::nullopt, " abc", "ABC", "abc  ", "abc"});
  // Trailing blanks are ignored but leading blanks and case are not, so the first match is "abc  "
  // at 4. With the search limited to the first 3 elements there is none.
  EXPECT_EQ(a.sat_find("abc"), 4);
  EXPECT_EQ(a.sat_find("abc", 3), 0);
  EXPECT_EQ(a.sat_find(""), 0); // an unset element is never found by the scan
  EXPECT_EQ(a.sat_find("x"), 0);
  EXPECT_EQ(string_array().sat_find("x"), 0);
}

TEST_F(StringArray, SortedFindBisectsAndFindsTheFirstOfEqualTexts) {
  string_array a = make({"delta", "alpha", "charlie", "bravo", "alpha ", "echo", "bravo", "golf", "foxtrot"});
  std::vector<i8b> order(9);
  std::iota(order.begin(), order.end(), 1);
  // Sorted, the two spellings of alpha take positions 1 and 2 and the two of bravo 3 and 4. A
  // bisection can hit either one of a pair, so it must still step back to the first, as the plain
  // scan does.
  a.sat_sort(order);
  for (i8b i = 1; i < a.sat_size(); ++i)
    EXPECT_LE(compare_padded(*a.elements(i).text, *a.elements(i + 1).text), 0);
  for (const char *t : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"}) {
    i8b sorted = a.sat_find(t, {}, true);
    EXPECT_EQ(sorted, a.sat_find(t)) << t;
  }
  EXPECT_EQ(a.sat_find("alpha", {}, true), 1);
  EXPECT_EQ(a.sat_find("bravo", {}, true), 3);
  EXPECT_EQ(a.sat_find("zulu", {}, true), 0);
  EXPECT_EQ(a.sat_find("aardvark", {}, true), 0);
  // "golf" is at position 9, outside the first 8 elements.
  EXPECT_EQ(a.sat_find("golf", 8, true), 0);

  string_array two = make({"a", "b"});
  EXPECT_EQ(two.sat_find("b", {}, true), 2);
  string_array trailing_unset = make({"a", "b", "c", std::nullopt});
  EXPECT_EQ(trailing_unset.sat_find("c", {}, true), 3);
  EXPECT_EQ(make({std::nullopt}).sat_find("", {}, true), 0);
}

TEST_F(StringArray, SortPlacesEqualTextsAsTheHeapsortDoes) {
  struct sort_case {
    texts in;
    texts out;
    std::vector<i8b> order;
  };
  // Each order entry is the former position of the text now standing there. Equal texts need not
  // keep their sequence: three times "x" gives 2, 3, 1. An unset element comes out as an empty
  // text.
  const sort_case cases[] = {
      {{"b", "a", "B", "a "}, {"B", "a", "a ", "b"}, {3, 2, 4, 1}},
      {{"c", "a", "b"}, {"a", "b", "c"}, {2, 3, 1}},
      {{"x", "x", "x"}, {"x", "x", "x"}, {2, 3, 1}},
      {{"a\t", "a "}, {"a\t", "a "}, {1, 2}}, // a tab sorts before a blank
      {{"b", std::nullopt, " "}, {"", " ", "b"}, {2, 3, 1}},
      {{"y"}, {"y"}, {1}},
  };
  for (const auto &c : cases) {
    string_array a;
    a.sat_resize(eh, static_cast<i8b>(c.in.size()));
    for (std::size_t i = 0; i < c.in.size(); ++i)
      a.elements(static_cast<i8b>(i + 1)).text = c.in[i];
    std::vector<i8b> order(c.in.size());
    std::iota(order.begin(), order.end(), 1);
    a.sat_sort(order);
    EXPECT_EQ(contents(a), c.out);
    EXPECT_EQ(order, c.order);
  }

  // Only the first n are sorted; without an order vector the texts are sorted alike.
  string_array a = make({"c", "b", "a"});
  a.sat_sort({}, 2);
  EXPECT_EQ(contents(a), (texts{"b", "c", "a"}));
}

TEST_F(StringArray, ConcatenateWithSeparatorRules) {
  struct concat_case {
    texts in;
    sat_concatenate_args args;
    std::string out;
  };
  // Blank elements are passed over together with their separator, but an empty separator keeps
  // them, giving "ab  c". When every element is blank, the last one is returned. In the third row
  // "(" is the first element and the blank after it stays.
  const concat_case cases[] = {
      {{"a", "", "b", "c"}, {}, "a b c"},
      {{"f", "(", "x", ")"}, {.no_sep_before = ")", .no_sep_after = "("}, "f (x)"},
      {{"(", "x", ")"}, {.no_sep_before = ")", .no_sep_after = "("}, "( x)"},
      {{"", "  ", "a"}, {}, "a"},
      {{"", "  "}, {}, "  "},
      {{"a", "b"}, {.first = 3}, ""},
      {{"ab", "  ", "c"}, {.separator = ""}, "ab  c"},
      {{"ab", "  ", "c"}, {.separator = "-"}, "ab-c"},
      {{"a ", "b "}, {.separator = ","}, "a ,b "},
      {{"a ", "b "}, {.separator = ",", .trim_elements = true}, "a,b"},
      {{"a", std::nullopt, "b", "c"}, {.separator = "+", .first = 0, .last = 3}, "a+b"},
  };
  for (const auto &c : cases) {
    string_array a;
    a.sat_resize(eh, static_cast<i8b>(c.in.size()));
    for (std::size_t i = 0; i < c.in.size(); ++i)
      a.elements(static_cast<i8b>(i + 1)).text = c.in[i];
    EXPECT_EQ(a.sat_concatenate(c.args), c.out);
  }
  EXPECT_EQ(string_array().sat_concatenate(), "");
}

TEST_F(StringArray, SquashEndsEveryElement) {
  string_array a = make({"ab", std::nullopt, "c "});
  // The end mark follows each element, including the unset one, which adds nothing but its mark.
  // The flag before it trims trailing blanks, turning "c |" into "c|".
  EXPECT_EQ(a.sat_squash(eh, {}, false, "|"), "ab||c |");
  EXPECT_EQ(a.sat_squash(eh, {}, true, "|"), "ab||c|");
  // The default end mark is a NUL. The s suffix makes the expected text three characters long; a
  // plain literal would be compared only up to its NUL.
  EXPECT_EQ(a.sat_squash(eh, 1), "ab\0"s);
  EXPECT_EQ(string_array().sat_squash(eh), "");
  EXPECT_EQ(eh.stack.depth, 0);
}

TEST_F(StringArray, SameAndMove) {
  string_array a = make({"a", std::nullopt});
  string_array b = make({"a  ", ""});
  // Unlike contents, sat_is_same ignores trailing blanks and takes an unset element as equal to an
  // empty text.
  EXPECT_TRUE(a.sat_is_same(b));
  b.elements(2).text = "x";
  EXPECT_FALSE(a.sat_is_same(b));
  EXPECT_FALSE(a.sat_is_same(make({"a"})));

  string_array target = make({"old"});
  a.sat_move(target);
  EXPECT_FALSE(a.sat_is_used());
  EXPECT_EQ(contents(target), (texts{"a", std::nullopt}));
  // By now a is not in use, and moving it passes that state on: the target loses its texts.
  a.sat_move(target);
  EXPECT_FALSE(target.sat_is_used());
}

TEST_F(StringArray, DumpLayout) {
  const i4b unit = 77;
  // Each call opens the capture, dumps, fetches the text and closes the unit, so the next call
  // starts with an empty one. The arguments are copied because the unit is filled in here.
  auto dump = [&](const string_array &a, const sat_dump_args &args) {
    sat_dump_args with_unit = args;
    with_unit.unit = unit;
    EXPECT_EQ(io_open_capture(unit), io_ok);
    a.sat_dump(with_unit);
    std::string text;
    EXPECT_EQ(io_captured_text(unit, text), io_ok);
    io_close(unit);
    return text;
  };
  string_array a = make({"x", "yy  ", "z"});
  // Trailing blanks are trimmed on output. Indices are as wide as the largest one: one digit for
  // three elements, two for the ten below, hence " 1 v1" beside "10 v10".
  EXPECT_EQ(dump(a, {.per_line = 2, .show_index = true}), "1 x,2 yy\n3 z\n");
  EXPECT_EQ(dump(a, {.name = "words"}), " words...\n x\n yy\n z\n ...words\n");
  // With 0 per line all chosen elements share one line; n limits them to the first two.
  EXPECT_EQ(dump(a, {.n = 2, .per_line = 0, .separator = ";"}), " x; yy\n");
  EXPECT_EQ(dump(make({std::nullopt}), {}), " <not allocated>\n");
  EXPECT_EQ(dump(string_array(), {.name = "none"}), " none...\n None\n ...none\n");

  string_array ten;
  for (int i = 1; i <= 10; ++i)
    ten.sat_set(eh, std::string("v").append(std::to_string(i)));
  std::string text = dump(ten, {.per_line = 5, .show_index = true});
  EXPECT_EQ(text, " 1 v1, 2 v2, 3 v3, 4 v4, 5 v5\n 6 v6, 7 v7, 8 v8, 9 v9,10 v10\n");
}

} // namespace string_array_test
