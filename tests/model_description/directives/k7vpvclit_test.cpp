/*
 * Checks the readers of value lists: ox_k7vpvclit, which works on one string, and k7vpvclit, which
 * starts from a line read by gtline and can fetch more. Both fill an array sized by the caller and
 * hand back a count, a position and a status. host_list and ValueListLines::read wrap the two
 * calls and pack the outputs into a list_result for the tests to compare. The string is passed by
 * reference and a quoted file name is blanked in it, so the result keeps the text as well.
 */
#include "directive_support.hpp"

#include "model_description/directives/k7vpvclit.hpp"

#include <string>
#include <vector>

namespace k7vpvclit_test {

namespace {

using namespace ondrel;
using namespace directive_test;
using values_t = std::vector<wp>;
using messages_t = std::vector<message>;

// status and position start at -1, so a call that leaves them unset shows up in a comparison with
// 0 or 1.
struct list_result {
  values_t values;
  i8b status = -1;
  i8b position = -1;
  std::string text;
};

// The position starts at 0, just before the first character. The array has exactly capacity
// places, so the capacity cases reach its real end. The list is copied into the result first,
// because the reader may blank parts of it.
list_result host_list(error_handler &eh, const std::string &list, i8b capacity = 20,
                      bool continuous = false) {
  list_result r;
  r.text = list;
  farray1<wp> values;
  values.allocate(1, capacity, -99.0);
  i8b pos = 0, count = -1;
  ox_k7vpvclit(eh, r.text, pos, values, count, continuous, r.status);
  for (i8b i = 1; i <= count; ++i)
    r.values.push_back(values(i));
  r.position = pos;
  return r;
}

// Both ends are included, and the sign of the step picks the comparison: range(10, 1, -1) gives
// ten values. The step must not be 0, since x would then stay where it is.
values_t range(wp from, wp to, wp step = 1) {
  values_t v;
  for (wp x = from; step > 0 ? x <= to : x >= to; x += step)
    v.push_back(x);
  return v;
}

values_t concat(values_t a, const values_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Divides value by value, because the lists are compared exactly and multiplying by 1/3 could
// differ in the last digit.
values_t divided(values_t v, wp d) {
  for (wp &x : v)
    x /= d;
  return v;
}

// An empty messages list is a check too: such a case must produce no message at all.
struct list_case {
  const char *name;
  std::string text;
  i8b capacity;
  bool continuous;
  values_t expected;
  i8b status;
  messages_t messages;
};

class ValueList : public ::testing::TestWithParam<list_case> {};

TEST_P(ValueList, ReadsTheList) {
  const list_case &c = GetParam();
  error_handler eh;
  list_result r = host_list(eh, c.text, c.capacity, c.continuous);
  EXPECT_EQ(r.values, c.expected);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(messages_of(eh), c.messages);
  // A status of 1 or a warning must still leave the run going, so none of the cases may set
  // terminate.
  EXPECT_FALSE(eh.terminate);
}

// The step comes from the two values before the colon, 12 - 10 = 2. This happens in continuous
// mode, and also without it when the list holds a real such as 10.0; with plain integers the step
// stays 1 and 12 is followed by 13.
const message step2_notice{"Expanded ... 10 12 : 20 with STEP of   2.000", ehs_notice};

// In 1 3 : 0 the step of 2 leads away from 0, so it turns into -1 with a warning and the list runs
// 3, 2, 1, 0. A range may pass its end: 1 : 1.5 gives 1 and 2. Status 1 still keeps the values
// read so far, as in 6/0, which leaves 6. When space runs out, single values are kept up to the
// limit, but 1 : 10 with 5 places stores nothing beyond its start. A group in braces needs an
// operator after it, otherwise its values stay unscaled with status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueList,
    ::testing::Values(
        list_case{"blank", "     ", 20, false, {}, 0, {}},
        list_case{"values", "1 3 5", 20, false, {1, 3, 5}, 0, {}},
        list_case{"commas", "1,3,5", 20, false, {1, 3, 5}, 0, {}},
        list_case{"range", "1 : 5", 20, false, {1, 2, 3, 4, 5}, 0, {}},
        list_case{"dots", "1...5", 20, false, {1, 2, 3, 4, 5}, 0, {}},
        list_case{"step_stays_one", "10 12 : 20", 20, false, concat({10, 12}, range(13, 20)), 0, {}},
        list_case{"continuous_step", "10 12 : 20", 20, true, {10, 12, 14, 16, 18, 20}, 0, {step2_notice}},
        list_case{"real_mode_step",
                  "10.0 12 : 20",
                  20,
                  false,
                  {10, 12, 14, 16, 18, 20},
                  0,
                  {{"Expanded ... .0 12 : 20 with STEP of   2.000", ehs_notice}}},
        list_case{"group_divided",
                  "{10 12 : 20} / 3",
                  20,
                  false,
                  divided(concat({10, 12}, range(13, 20)), 3),
                  0,
                  {}},
        list_case{"group_multiplied", "{1 2} * 2", 20, false, {2, 4}, 0, {}},
        list_case{"first_step_taken", "1 : 1.5", 20, false, {1, 2}, 0, {}},
        list_case{"range_to_itself", "5 : 5", 20, false, {5}, 1, {}},
        list_case{"step_zero", "1 1 : 4", 20, true, {1, 1}, 1, {}},
        list_case{"downwards",
                  "10 : 1",
                  20,
                  false,
                  range(10, 1, -1),
                  0,
                  {{"Expanded ... 10 : 1 with STEP of  -1.000", ehs_notice}}},
        list_case{"step_turned",
                  "1 3 : 0",
                  20,
                  false,
                  {1, 3, 2, 1, 0},
                  0,
                  {{"list step size changed from 1.00 3.00 0.00", ehs_warning},
                   {"parsing: 1 3 : 0", ehs_continuation},
                   {"Expanded ... 1 3 : 0 with STEP of  -1.000", ehs_notice}}},
        list_case{"repeat", "3*2 7", 20, false, {2, 2, 2, 7}, 0, {}},
        list_case{"repeat_zero", "0*2 7", 20, false, {7}, 0, {}},
        list_case{"division", "6/4", 20, false, {1.5}, 0, {}},
        list_case{"division_by_zero", "6/0", 20, false, {6}, 1, {}},
        list_case{"group_at_end", "{1 2}", 20, false, {1, 2}, 1, {}},
        list_case{"group_without_operator", "{1 2} 3", 20, false, {1, 2}, 1, {}},
        list_case{"closing_without_opening", "1 } 2", 20, false, {1}, 1, {}},
        list_case{"group_left_open",
                  "{1 2",
                  20,
                  false,
                  {1, 2},
                  1,
                  {{"invalid syntax on predict statement weight/values list, valid syntax example is {10 12 "
                    ": 20} / 3",
                    ehs_warning}}},
        list_case{"illegal_characters",
                  "1 (2) 3",
                  20,
                  false,
                  {1, 2, 3},
                  0,
                  {{"illegal character '(' in predict is ignored", ehs_warning},
                   {"context: 1 (2) 3", ehs_continuation},
                   {"illegal character ')' in predict is ignored", ehs_warning},
                   {"context: 1 (2) 3", ehs_continuation}}},
        list_case{"capacity_exceeded", "1 2 3 4", 3, false, {1, 2, 3}, 1, {}},
        list_case{"range_beyond_capacity", "1 : 10", 5, false, {1}, 1, {}},
        list_case{"range_without_start", ": 4", 20, false, {}, 1, {}},
        list_case{"repeat_without_count", "*4", 20, false, {}, 1, {}},
        list_case{"trailing_comma_ends", "1 2,", 20, false, {1, 2}, 0, {}},
        list_case{"force_unfilled", "1 2 FORCE", 4, false, {1, 2}, 1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ValueListEnd, PositionBeforeTheNextQualifierOrWord) {
  for (const char *text : {"1 2 ! x", "1 2 abc"}) {
    error_handler eh;
    list_result r = host_list(eh, text);
    EXPECT_EQ(r.values, (values_t{1, 2})) << text;
    // Both texts have the next item at character 5, so 4 is the blank before it and a caller can
    // go on reading from there.
    EXPECT_EQ(r.position, 4) << text;
    EXPECT_EQ(r.status, 0) << text;
  }
}

TEST(ValueListEnd, ArgumentErrors) {
  error_handler eh;
  std::string text = "1 2";
  farray1<wp> values;
  values.allocate(1, 4);
  i8b pos = 0, count = 0, status = 0;
  ox_k7vpvclit(eh, text, pos, values, count, false, status, 2);
  EXPECT_EQ(messages_of(eh), (messages_t{{"Not all the required arguments are present", ehs_internal}}));

  error_handler eh2;
  std::string force = "   FORCE";
  // FORCE with no values asks for further lines, which the string variant cannot fetch, so it ends
  // in an internal error.
  ox_k7vpvclit(eh2, force, pos, values, count, false, status);
  EXPECT_EQ(messages_of(eh2),
            (messages_t{
                {"SHOULD NOT BE GETTING HERE - AS IT REQUIRED READING FROM THE POX_FILE??", ehs_internal}}));
}

class ValueListFiles : public LineReaderDir {};

TEST_F(ValueListFiles, SecondaryFileAllValuesOrOneField) {
  const std::string path = file("v.txt", "1 2 # note\n3,4\n\n");
  error_handler eh;
  // The file supplies all the values here. The 9 after the name is not read: the position stays on
  // the closing quote, and the name with its two quotes is blanked.
  list_result all = host_list(eh, "'" + path + "' 9");
  EXPECT_EQ(all.values, (values_t{1, 2, 3, 4}));
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(is_blank(all.text.substr(0, path.size() + 2)));
  EXPECT_EQ(all.position, static_cast<i8b>(path.size()) + 2); // on the closing quote

  list_result star = host_list(eh, "\"" + path + "\",*");
  EXPECT_EQ(star.values, (values_t{1, 2, 3, 4}));
  // The number after the comma picks one field from each line: 2 from "1 2" and 4 from "3,4". The
  // comma and the number are blanked along with the name.
  list_result second = host_list(eh, "'" + path + "',2");
  EXPECT_EQ(second.values, (values_t{2, 4}));
  EXPECT_TRUE(is_blank(second.text));
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(ValueListFiles, SecondaryFileProblems) {
  error_handler eh;
  // A file that cannot be opened is a warning only, and the list goes on with the 5 after the
  // name.
  list_result missing = host_list(eh, "'nothere.txt' 5");
  EXPECT_EQ(missing.values, (values_t{5}));
  EXPECT_EQ(messages_of(eh), (messages_t{{"Failed to open nothere.txt", ehs_warning}}));

  const std::string path = file("x.txt", "1 x 2\n3\n");
  error_handler eh2;
  // The rest of a line is dropped at the first text that is not a number, so the 2 after x is
  // lost. Reading goes on with the next line, which gives 3.
  list_result bad = host_list(eh2, "'" + path + "'");
  EXPECT_EQ(bad.values, (values_t{1, 3}));
  EXPECT_EQ(messages_of(eh2), (messages_t{{"Ignoring non-numeric value: x 2", ehs_warning},
                                          {"in secondary input file: '" + path + "'", ehs_continuation}}));

  const std::string many = file("m.txt", "1 2 3 4 5\n");
  error_handler eh3;
  const std::string list = "'" + many + "'";
  // The file holds five values for three places. The first three are kept with status 0 and a
  // warning, unlike a list written in the text itself, where too many values give status 1.
  list_result full = host_list(eh3, list, 3);
  EXPECT_EQ(full.values, (values_t{1, 2, 3}));
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(messages_of(eh3),
            (messages_t{{"Exhausted space for levels list:" + list.substr(0, 50), ehs_warning}}));
}

// The line-reader variant reads on while the list goes on.
class ValueListLines : public LineReaderDir {
protected:
  // The reader expects the first line to be in gd already, so gtline runs once before k7vpvclit.
  // gd must also carry the stream, because further lines are fetched while the list goes on. gd is
  // new in each call, so no line or named string is left from an earlier list.
  list_result read(error_handler &eh, const std::string &contents, i8b capacity) {
    const std::string path = file("l" + std::to_string(++n_) + ".txt", contents);
    gtline_data gd;
    i4b stream = open(path);
    gd.input_stream = stream;
    i8b end = 0;
    gtline(eh, false, gd, stream, path, end);
    list_result r;
    farray1<wp> values;
    values.allocate(1, capacity);
    i8b pos = 0, count = 0;
    k7vpvclit(eh, false, stream, pos, values, count, false, path, gd, r.status);
    for (i8b i = 1; i <= count; ++i)
      r.values.push_back(values(i));
    return r;
  }
  // Raised before each use, so each list read in a test gets a file name of its own.
  int n_ = 0;
};

TEST_F(ValueListLines, ContinuationAndForce) {
  error_handler eh;
  // Here a comma at the end of the line continues the list on the next one, while the string
  // variant simply ends there.
  list_result comma = read(eh, "1 2,\n3 4\n", 10);
  EXPECT_EQ(comma.values, (values_t{1, 2, 3, 4}));
  EXPECT_EQ(comma.status, 0);

  // FORCE reads on until the array is full, with or without commas at the line ends: 1 2, then 3,
  // 4 5 and 6 fill the six places.
  list_result force = read(eh, "1 2 FORCE\n3\n4 5\n6\n", 6);
  EXPECT_EQ(force.values, (values_t{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(force.status, 0);

  // FORCE may also stand before any value, so all of them come from the following lines.
  list_result alone = read(eh, "FORCE\n1 2\n", 2);
  EXPECT_EQ(alone.values, (values_t{1, 2}));
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(eh.message_count, 0);

  const std::string values = file("v.txt", "1 2\n3,4\n");
  list_result from_file = read(eh, "'" + values + "',2\n", 6);
  EXPECT_EQ(from_file.values, (values_t{2, 4}));
  EXPECT_EQ(from_file.status, 0);

  // The input ends with three of the six places filled. The values read are kept, and status 1
  // reports the shortfall.
  list_result short_input = read(eh, "1 2 FORCE\n3\n", 6);
  EXPECT_EQ(short_input.values, (values_t{1, 2, 3}));
  EXPECT_EQ(short_input.status, 1);
}

} // namespace

} // namespace k7vpvclit_test
