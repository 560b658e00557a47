// The written transformations and their codes, and the application of every code to a record: the
// arithmetic and its missing values, the list codes, dates against the calendar, marker imputation
// against Haldane's expectation, and the random codes against the streams drawn directly.
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "job/data/aidtrn.hpp"
#include "job/data/job_data.hpp"
#include "job/data/transformation_forms.hpp"
#include "numerics/random_streams.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace transformations_test {
namespace {

// Tests of written transformations in two halves. The first feeds texts to
// process_transformation_text and compares the stored targets, codes, values and number blocks, or
// the messages of a refused text. The second builds such lists by hand, applies them to one record
// through aidtrn, or calls julian and l_mmapmv directly, and compares the fields with literal
// values or with an independent calculation. Both halves share one storage rule: a block starts
// with its count, a code's value is the one-based slot of that count, and slot 1 holds a leading
// 0, so a first block sits at 2.
constexpr wp M = missing_value;

// ---- The written forms ----------------------------------------------------------------------------

TEST(transformation_codes, MnemonicsAndTheirTexts) {
  // The four-character width lets trcode_to_string put the number at a fixed column, as in "EXP
  // (50)": mnemonic, one space, code in brackets. Codes outside the table, such as 72 and -1, must
  // still give a text.
  for (std::string_view m : TRSTR)
    EXPECT_EQ(m.size(), 4u) << m;
  EXPECT_EQ(trcode_to_string(50), "EXP  (50)");
  EXPECT_EQ(trcode_to_string(0), "???? (0)");
  EXPECT_EQ(trcode_to_string(22), "=  V (22)");
  EXPECT_EQ(trcode_to_string(72), "UNKNOWN (72)");
  EXPECT_EQ(trcode_to_string(-1), "UNKNOWN (-1)");
  // Slot numbers are one-based. Slot 3 holds -1003 and must read as 3, slot 2 reads as the plain
  // 5, and slot 4, one past the end, must give 0.
  const std::vector<i2b> slots = {0, 5, -1003};
  EXPECT_EQ(get_trbase_nv(slots, 3), 3);
  EXPECT_EQ(get_trbase_nv(slots, 2), 5);
  EXPECT_EQ(get_trbase_nv(slots, 4), 0);
}

// The join flag decides whether a sign or star after the leading word belongs to the operand.
// "M-5" gives operand "-5" when joined, but operator "-" and operand "5" when not; a comparison
// such as "<=" remains an operator with joining on. In "*-2" the sign follows an operator, so it
// stays with the operand even without joining. Letter case is kept: "dv 5" gives left part "dv".
TEST(transformation_codes, SplittingWithAndWithoutSignJoining) {
  struct split_case {
    const char *text;
    bool join;
    const char *left, *op, *operand;
  };
  for (const split_case &c : std::vector<split_case>{{"M-5", true, "M", "", "-5"},
                                                     {"M-5", false, "M", "-", "5"},
                                                     {"M<=3", true, "M", "<=", "3"},
                                                     {"D*", true, "D", "", "*"},
                                                     {"D *", true, "D", "", "*"},
                                                     {"D*", false, "D", "*", ""},
                                                     {"DV5", true, "DV", "", "5"},
                                                     {"dv 5", true, "dv", "", "5"},
                                                     {"D5", true, "D", "", "5"},
                                                     {"V4*2", false, "V4", "*", "2"},
                                                     {"*V0", false, "", "*", "V0"},
                                                     {"*-2", false, "", "*", "-2"},
                                                     {"TARGET x", false, "TARGET", "", "x"},
                                                     {"EXP", true, "EXP", "", ""}}) {
    const maths_op_parts p = split_maths_op_string(c.text, c.join);
    EXPECT_EQ(p.left, c.left) << c.text << " " << c.join;
    EXPECT_EQ(p.op, c.op) << c.text << " " << c.join;
    EXPECT_EQ(p.operand, c.operand) << c.text << " " << c.join;
  }
}

// One stored transformation, as read back from the job or as expected. Values agree within a
// relative 1e-12, which allows for rounding in 2*pi/24 yet still tells the shifted limit
// 3.00000001 from a plain 3. When the expected value is 0 the allowance is 0 too, so just a zero
// matches.
struct entry {
  i8b target;
  i8b code;
  wp value;
  bool operator==(const entry &o) const {
    return target == o.target && code == o.code &&
           (value == o.value || std::abs(value - o.value) <= 1e-12 * std::abs(o.value));
  }
};
// GoogleTest finds this operator through the namespace of entry and uses it to print both lists
// when a comparison of entries fails.
std::ostream &operator<<(std::ostream &os, const entry &e) {
  return os << "(" << e.target << ", " << e.code << ", " << e.value << ")";
}

// The texts of variable y (field 1) of a job whose variables are y, x and a group m of three fields.
class written_forms : public ::testing::Test {
protected:
  // Stores the leading 0 in slot 1 and marks one slot as filled, so the first block a text appends
  // lands in slot 2. A test that replaces jd must call this again before reading block forms.
  void SetUp() override { jd.transformation_arrays.allocate(1, 1, 0.0), jd.transformation_arrays_fill = 1; }
  // Feeds the texts in order as one list. The target starts at field 1 and is passed by reference,
  // so "V4*2" followed by "+1" puts both entries on field 4. Reading stops with false at the first
  // text that ends the list.
  bool read(const std::vector<std::string> &texts) {
    i8b target = 1;
    for (const std::string &t : texts)
      if (!process_transformation_text(eh, t, "y", target, vars, count, jd, streams))
        return false;
    return true;
  }
  // Reads just the first count slots, so entries left behind by an earlier list in the same jd do
  // not show once count is back at 0.
  std::vector<entry> entries() const {
    std::vector<entry> e;
    for (i8b i = 1; i <= count; ++i)
      e.push_back({jd.transformation_targets(i), jd.transformation_codes(i), jd.transformation_values(i)});
    return e;
  }
  // Copies the filled part only, including the leading 0, so expected lists must carry that 0 as
  // well.
  std::vector<wp> arrays() const {
    return std::vector<wp>(jd.transformation_arrays.data(),
                           jd.transformation_arrays.data() + jd.transformation_arrays_fill);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (i8b k = 1; k <= eh.message_count; ++k)
      m.push_back(eh.msg(k).message);
    return m;
  }

  // With these sizes y is field 1, x is field 2 and m covers fields 3 to 5, which is why "+x" is
  // expected to store 2 and "/m" to store 3. The two vectors must stay declared above vars, whose
  // initialiser reads them, because members are initialised in declaration order.
  std::vector<std::string> names = {"y", "x", "m"};
  std::vector<i8b> fields = {1, 1, 3};
  transformation_variables vars{.NFACT = 3, .factor_names = names, .factor_fields = fields};
  error_handler eh;
  job_data jd;
  random_streams streams;
  // Number of transformations stored so far. process_transformation_text advances it, and a
  // refused text must leave it alone.
  i8b count = 0;
};

TEST_F(written_forms, EachFormGivesItsEntriesAndBlocks) {
  // A period becomes an angular factor: "SIN 24" stores 2*pi/24, about 0.2618, while "SIN" without
  // a period stores 1.
  const wp two_pi = 6.283185307179586;
  struct form_case {
    std::vector<std::string> texts;
    std::vector<entry> entries;
    std::vector<wp> arrays; // after the leading 0
  };
  // Block positions can be traced by counting slots. "SUB 10 20 30" fills slots 2 to 5 with 3, 10,
  // 20, 30 and stores 2; "SET 5" then starts at slot 6 and stores 6. For the marker form on m,
  // three positions are given for three fields, so a fourth is added by repeating the last gap:
  // 0.3 + 0.05 = 0.35. Inclusive limits are moved by 1e-8, so "M<=3" stores 3.00000001 and "D>=2"
  // stores 1.99999999.
  const std::vector<form_case> cases = {
      {{"V4"}, {}, {}},
      {{"V4*2", "+1"}, {{4, 3, 2}, {4, 1, 1}}, {}},
      {{"*V0"}, {{1, 19, 0}}, {}},
      {{"+x"}, {{1, 17, 2}}, {}},
      {{"/m"}, {{1, 20, 3}}, {}},
      {{"^0"}, {{1, 5, 0}}, {}},
      {{"=-3.5", "== 2", "<>V2", ">=1"}, {{1, 6, -3.5}, {1, 10, 2}, {1, 25, 2}, {1, 12, 1}}, {}},
      {{"TARGET x", "*3"}, {{2, 3, 3}}, {}},
      {{"M<=3"}, {{1, 54, 3.00000001}}, {}},
      {{"M 4", "M>7", "M<>2"}, {{1, 13, 4}, {1, 56, 7}, {1, 55, 2}}, {}},
      {{"D>=2"}, {{1, 15, M}, {1, 59, 1.99999999}}, {}},
      {{"D *"}, {{1, 15, M}}, {}},
      {{"D*"}, {{1, 15, M}}, {}},
      {{"DV5"}, {{1, 15, 5}}, {}},
      {{"dv 5"}, {{1, 15, 5}}, {}},
      {{"d 5"}, {{1, 15, M}, {1, 15, 5}}, {}},
      {{"D-5"}, {{1, 15, M}, {1, 15, -5}}, {}},
      {{"SIN"}, {{1, 39, 1}}, {}},
      {{"SIN 24", "COS 0"}, {{1, 39, two_pi / 24}, {1, 40, 0}}, {}},
      {{"NORMAL -1", "UNIFORM -2", "NORMAL 4"}, {{1, 52, 1}, {1, 53, -2}, {1, 52, 4}}, {}},
      {{"EXP", "ABS", "MOD 3", "MAX 2", "MIN -2", "SEQ"},
       {{1, 50, 0}, {1, 14, 0}, {1, 14, 3}, {1, 43, 2}, {1, 42, -2}, {1, 41, 0}},
       {}},
      {{"JDDM 5", "JMMD", "JYYM", "JYYD"}, {{1, 33, 1}, {1, 34, 2}, {1, 34, 2}, {1, 35, 3}}, {}},
      {{"NA", "NA 7", "NA x"}, {{1, 51, 0}, {1, 51, 7}, {1, 62, 2}}, {}},
      {{"ARCSIN 100", "ARCSIN x", "ARCSINV 3", "ARCSINV x"},
       {{1, 44, 100}, {1, 45, 2}, {1, 45, 3}, {1, 45, 2}},
       {}},
      {{"SET 3 1 2"}, {{1, 36, 2}}, {3, 3, 1, 2}},
      {{"SUB 10 20 30", "SET 5"}, {{1, 37, 2}, {1, 36, 6}}, {3, 10, 20, 30, 1, 5}},
      // The count entry becomes the target variable's field count.
      {{"REPLACE 1 2"}, {{1, 61, 2}}, {1, 1, 2}},
      {{"TARGET m", "RESCALE -1 0.5"}, {{3, 69, 2}}, {3, -1, 0.5}},
      // As many positions as the group's fields: one more extrapolated, so every field is a marker.
      {{"TARGET m", "MM 0.1 0.25 0.3"}, {{3, 68, 2}}, {4, 0.1, 0.25, 0.3, 0.35}},
      {{"MM 0.1 0.2"}, {{1, 68, 2}}, {2, 0.1, 0.2}},
      {{"SEED 0"}, {}, {}},
  };
  for (const form_case &c : cases) {
    // Each case starts from empty messages, empty job data and a count of 0. SetUp must come after
    // the new job_data, which has lost the leading 0.
    eh = error_handler{};
    jd = job_data{};
    SetUp();
    count = 0;
    std::string texts;
    for (const std::string &t : c.texts)
      texts += "[" + t + "] ";
    // Names the texts of the current case in every failure below, since all the cases share the
    // same checks.
    SCOPED_TRACE(texts);
    ASSERT_TRUE(read(c.texts));
    // Prints the first message on failure, which usually says which form was refused.
    EXPECT_FALSE(eh.terminate) << (messages().empty() ? "" : messages().front());
    EXPECT_EQ(entries(), c.entries);
    std::vector<wp> expected = {0.0};
    expected.insert(expected.end(), c.arrays.begin(), c.arrays.end());
    // A wrong size has to stop here, because the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(arrays().size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(arrays()[k], expected[k], 1e-12) << k;
  }
}

// Checks the complete message list in its order, not just that an error occurred. Some texts give
// two messages: a specific one about the operand or target field, then the general one that the
// whole text is unknown.
TEST_F(written_forms, BadFormsAreRefusedWithTheirMessage) {
  struct bad_case {
    const char *text;
    std::vector<std::string> messages;
  };
  const std::string unknown_v0 = "an unknown transformation (V0*2) was specified for variable y";
  // The messages are compared as whole strings, so the trailing space after "numeric value"
  // counts. The adjacent literals in the MAX case join into one message.
  const std::vector<bad_case> cases = {
      {"V0*2", {"invalid target field in the transformation V0*2 for variable y", unknown_v0}},
      {"V-1", {"an unknown transformation (V-1) was specified for variable y"}},
      {"<>", {"an unknown transformation (<>) was specified for variable y"}},
      {"FOO 3", {"an unknown transformation (FOO 3) was specified for variable y"}},
      {"exp", {"an unknown transformation (exp) was specified for variable y"}},
      {"DOM 3", {"an unknown transformation (DOM 3) was specified for variable y"}},
      {"+Volume",
       {"expected either a numeric value or variable name in the transformation +Volume for variable y",
        "an unknown transformation (+Volume) was specified for variable y"}},
      {"TARGET zz",
       {"expected a variable name in the transformation TARGET zz for variable y",
        "an unknown transformation (TARGET zz) was specified for variable y"}},
      {"M x",
       {"expected a numeric value in the transformation M x for variable y",
        "an unknown transformation (M x) was specified for variable y"}},
      {"REPLACE 1", {"1 arguments supplied for the transformation REPLACE for variable y, was expecting 2"}},
      {"RESCALE 1 2 3",
       {"3 arguments supplied for the transformation RESCALE for variable y, was expecting 2"}},
      {"ARCSIN", {"no argument supplied for the transformation ARCSIN for variable y"}},
      {"ARCSINV", {"no argument supplied for the transformation ARCSINV for variable y"}},
      {"MM 0.5", {"at least two positions must be supplied to the transformation MM for variable y"}},
      {"MM 0.2 0.2", {"values supplied to transformation MM must be strictly increasing"}},
      {"MOD", {"no argument supplied for the transformation MOD for variable y"}},
      {"SEED", {"no argument supplied for the transformation SEED for variable y"}},
      {"SIN 1 2", {"was expecting at most one argument for the transformation SIN for variable y"}},
      {"MOD 1 2", {"was expecting one argument for the transformation MOD for variable y"}},
      {"MAX a",
       {"invalid value (a) supplied as an argument for the transformation MAX for variable y, was expecting "
        "a "
        "numeric value "}},
      {"NA zz", {"unknown string (zz) supplied as an argument for the transformation NA for variable y"}},
      {"SET", {"no arguments supplied for the transformation SET for variable y"}},
      {"SET 1 b",
       {"invalid value (b) supplied as argument 2 for the transformation SET for variable y, was expecting a "
        "numeric value "}},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.text);
    eh = error_handler{};
    count = 0;
    // The return value is left out on purpose of the checks: bad arguments of a known keyword
    // return true and an unknown form returns false, and both kinds stand in this table.
    read({c.text});
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(messages(), c.messages);
    for (i8b k = 1; k <= eh.message_count; ++k)
      EXPECT_EQ(eh.msg(k).ecode, ehc_invalid_syntax);
    // A refused text may not take a slot, otherwise a later valid text would be stored behind an
    // empty or half-filled entry.
    EXPECT_EQ(count, 0);
  }
}

// An error inside a keyword's arguments lets the list go on; an unknown form ends it. The drop notices
// are given once however many drop forms there are.
TEST_F(written_forms, ListGoesOnAfterBadArgumentsAndEndsAtAnUnknownForm) {
  i8b target = 1;
  // The faulty MOD returns true and stores nothing, so "*2" becomes entry 1, checked as target 1,
  // code 3, value 2.
  EXPECT_TRUE(process_transformation_text(eh, "MOD", "y", target, vars, count, jd, streams));
  EXPECT_TRUE(process_transformation_text(eh, "*2", "y", target, vars, count, jd, streams));
  EXPECT_EQ(entries(), (std::vector<entry>{{1, 3, 2}}));
  EXPECT_FALSE(process_transformation_text(eh, "FOO", "y", target, vars, count, jd, streams));

  eh = error_handler{};
  count = 0;
  // "D 5" and "D<3" both also drop missing values and so both call for the notice, while "DV 2"
  // does not. The expected result is one notice of two lines, the second marked as a continuation
  // of the first.
  ASSERT_TRUE(read({"D 5", "D<3", "DV 2"}));
  EXPECT_FALSE(eh.terminate);
  const std::vector<std::string> notice = {
      "use the \"D *\" directive to discard ONLY records containing the missing value and",
      "the \"Dv c\" directive to discard records containing c but retain those with missing values"};
  EXPECT_EQ(messages(), notice);
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
}

// SEED seeds streams 1..10 in turn, each from the seed after the previous one.
TEST_F(written_forms, SeedReseedsEveryStream) {
  // The expected state starts as a copy of the fixture's streams, so parts that seeding does not
  // touch compare equal as well.
  random_streams expected = streams;
  ASSERT_TRUE(read({"SEED 4321.4"}));
  EXPECT_EQ(count, 0);
  // The argument 4321.4 must act as the whole number 4321.
  i4b seed = 4321;
  for (i8b s = 1; s <= number_of_random_streams; ++s) {
    i4b used = 0;
    k7ursi(seed, s, used, expected);
    // The next seed is |17 * seed mod 2^31| minus seed / 7, with the division in integers. From
    // 4321 it is 73457 - 617 = 72840. The single precision is part of the recurrence: by the third
    // step 17 * 1227875 = 20873875 exceeds 2^24 and is rounded, so working in double would give
    // other seeds.
    const float next =
        std::fabs(std::fmod(17.0F * static_cast<float>(seed), 2147483648.0F)) - static_cast<float>(seed / 7);
    seed = static_cast<i4b>(next);
  }
  EXPECT_EQ(streams.seeds, expected.seeds);
  // The loop has moved the seed on once more after the last stream, and that further value is what
  // base_seed must hold.
  EXPECT_EQ(streams.base_seed, seed);
}

// ---- The application --------------------------------------------------------------------------

// One list on one record of 20 fields (field 0 the constant 1).
struct applied {
  // All fields after the list has run, padded to fields 0 to 20.
  std::vector<wp> row;
  i8b result = 0;
  // Set by aidtrn when a code's arithmetic fails. The table expects 1 for 3 / 0 and for the
  // logarithm of 0, together with a missing result.
  i8b arithmetic = 0;
  std::vector<std::string> messages;
};

// Holds a list in plain vectors that are easy to write in a test, and a one-based copy in the form
// aidtrn takes. Call prepare before the first run and again after changing entries or arrays,
// since run passes the copy but takes the number of transformations from entries.
struct transformation_list {
  std::vector<entry> entries;
  std::vector<wp> arrays = {0.0};
  farray1<i8b> targets, codes;
  farray1<wp> values, blocks;
  // Lives as long as the list, so whatever aidtrn leaves here for one record is present for the
  // next. A test that needs a fresh start must build a new list.
  std::vector<i8b> counters = std::vector<i8b>(30, 0);

  void prepare() {
    const i8b n = static_cast<i8b>(entries.size());
    targets.allocate(1, n), codes.allocate(1, n), values.allocate(1, n);
    for (i8b i = 1; i <= n; ++i) {
      targets(i) = entries[static_cast<std::size_t>(i - 1)].target;
      codes(i) = entries[static_cast<std::size_t>(i - 1)].code;
      values(i) = entries[static_cast<std::size_t>(i - 1)].value;
    }
    // Element k of arrays goes to slot k + 1, so the leading 0 takes slot 1 and the count of a
    // first block takes slot 2.
    blocks.allocate(1, static_cast<i8b>(arrays.size()));
    for (std::size_t k = 0; k < arrays.size(); ++k)
      blocks(static_cast<i8b>(k) + 1) = arrays[k];
  }
  // Applies the list to one record. The row comes in by value, so the caller's vector keeps the
  // original fields for comparison, and the error handler is local, so the messages are those of
  // this record alone.
  applied run(std::vector<wp> row, i8b record, random_streams &rs) {
    applied a;
    error_handler eh;
    // Fields the test did not write become missing. A row longer than 21 would be cut, so targets
    // and operands meant to exist must lie in 0 to 20.
    row.resize(21, M);
    row[0] = 1.0;
    aidtrn(eh, row, record, a.result, a.arithmetic, static_cast<i8b>(entries.size()), values, targets, codes,
           blocks, counters, rs);
    a.row = row;
    for (i8b k = 1; k <= eh.message_count; ++k)
      a.messages.push_back(eh.msg(k).message);
    return a;
  }
};

TEST(transformation_application, EveryCodeOnOneRecord) {
  struct code_case {
    // Power 0 stands for the natural logarithm, which is why code 5 with value 0 turns 4 into ln
    // 4.
    i8b code;
    wp value;
    std::vector<wp> block; // after the leading 0; the value is its position when given
    wp x;                  // field 3
    wp expected;
    i8b arithmetic = 0;
    i8b result = record_kept;
  };
  // Used as the expected result of code 5 with value 0.
  const wp ln4 = std::log(4.0);
  // Fields 5 and 6 hold 11 and the missing value for the field operands.
  const std::vector<code_case> cases = {
      {1, 2, {}, 3, 5},
      {2, 2, {}, 3, 1},
      {3, 2, {}, 3, 6},
      {4, 2, {}, 3, 1.5},
      {4, 0, {}, 0, 0},
      {4, 0, {}, 3, M, 1},
      {5, -1, {}, 0, 0},
      {5, 0, {}, 4, ln4},
      {5, 0, {}, 0, M, 1},
      {5, 2, {}, -1, M, 1},
      {5, 2, {}, 3, 9},
      {5, 0.5, {}, 4, 2},
      {6, 7, {}, 3, 7},
      {6, 7, {}, M, 7},
      {1, 2, {}, M, M},
      {7, 3, {}, 2, 1},
      {8, 3, {}, 2, 0},
      {9, 3, {}, 2, 1},
      {10, 3, {}, 3, 1},
      {11, 3, {}, 3, 1},
      {12, 3, {}, 2, 0},
      {13, 3, {}, 3, M},
      {13, 3, {}, 4, 4},
      {14, 0, {}, -3, 3},
      {14, 4, {}, -7, -3},
      {14, 4, {}, 9, 1},
      {15, M, {}, M, M, 0, record_dropped},
      {15, 5, {}, 5, 5, 0, record_dropped},
      {15, 5, {}, 4, 4},
      {15, 5, {}, M, M},
      {16, 5, {}, 5, 5, 0, record_dropped},
      // Field operands: field 5 holds 11, field 6 is missing, field 40 lies outside the record.
      {17, 5, {}, 1, 12},
      {17, 6, {}, 1, M},
      {17, 40, {}, 1, M},
      {19, 5, {}, 2, 22},
      {20, 5, {}, 22, 2},
      {22, 5, {}, M, 11},
      {29, 5, {}, 5, M},
      {30, 5, {}, 15, 4},
      {31, 5, {}, 5, 5},
      {36, 0, {2, 7.5, 9}, 1.9995, 9},
      {36, 0, {2, 7.5, 9}, 0.9985, 0},
      {36, 0, {2, 7.5, 9}, 3, 0},
      {37, 0, {3, 10, 20, 30}, 20.00001, 2},
      {37, 0, {3, 10, 20, 30}, 25, 0},
      {37, 0, {2, -5, 7}, -5.000004, 1},
      {37, 0, {0}, 5, 0},
      {39, 2, {}, 0.5, std::sin(1.0)},
      {40, 2, {}, 0.5, std::cos(1.0)},
      {42, 2, {}, 3, 2},
      {43, 2, {}, 1, 2},
      {44, 100, {}, 25, 30},
      {44, 0.1, {}, 5, M},
      {45, 5, {}, 2.75, std::atan(std::sqrt(2.75 / 8.25)) * 57.2958},
      {45, 6, {}, 2, M},
      {46, 5, {}, 2, std::sin(22.0)},
      {47, 5, {}, 2, std::cos(22.0)},
      {48, 5, {}, 2, 2},
      {49, 5, {}, 2, 11},
      {50, 0, {}, 36, M},
      {50, 0, {}, -36, M},
      {50, 0, {}, 1, std::numbers::e},
      {51, 9, {}, M, 9},
      {51, 9, {}, 4, 4},
      {62, 5, {}, M, 11},
      {62, 5, {}, 4, 4},
      {54, 3, {}, 2, M},
      {54, 3, {}, 4, 4},
      {55, 3, {}, 3, 3},
      {55, 3, {}, 4, M},
      {56, 3, {}, 4, M},
      {56, 3, {}, 2, 2},
      {57, 3, {}, 2, 2, 0, record_dropped},
      {57, 3, {}, 4, 4},
      {58, 3, {}, 4, 4, 0, record_dropped},
      {58, 3, {}, 3.000000001, 3.000000001},
      {59, 3, {}, 4, 4, 0, record_dropped},
      {59, 3, {}, 2, 2},
      {61, 0, {1, 4, 8}, 4, 8},
      {61, 0, {1, 4, 8}, 5, 5},
      {60, 0, {}, 3, 3},
      {64, 0, {}, M, M},
      {72, 0, {}, 3, 3, 0, record_ended_early},
  };
  for (const code_case &c : cases) {
    SCOPED_TRACE(trcode_to_string(c.code) + " value " + std::to_string(c.value) + " x " +
                 std::to_string(c.x));
    transformation_list l;
    // A case with a block needs the block's position as value. It is 2, because the leading 0
    // comes first and each case has just one block.
    const wp v = c.block.empty() ? c.value : 2.0;
    l.entries = {{3, c.code, v}};
    l.arrays.insert(l.arrays.end(), c.block.begin(), c.block.end());
    l.prepare();
    random_streams rs;
    // Everything starts missing and only fields 3 and 5 are filled, which leaves field 6 as the
    // missing operand.
    std::vector<wp> row(21, M);
    row[3] = c.x;
    row[5] = 11;
    const applied a = l.run(row, 1, rs);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.arithmetic, c.arithmetic);
    // A missing result is a marker rather than a quantity, so it must match exactly. Numbers are
    // allowed 5e-7 of their size, and at least 5e-7: for 30 degrees that is 1.5e-5, enough for the
    // 1.1e-5 that the rounded factor 57.2958 adds.
    if (is_missing_value(c.expected))
      EXPECT_EQ(a.row[3], M);
    else
      EXPECT_NEAR(a.row[3], c.expected, 5e-7 * std::max(1.0, std::abs(c.expected)));
    EXPECT_TRUE(a.messages.empty());
  }
}

// The codes that change several fields, the low bits of code 38, and a list that drops a record
// part-way: the transformations after the drop are not applied.
TEST(transformation_application, BlocksOverSeveralFieldsAndEarlyEnds) {
  random_streams rs;
  transformation_list rescale; // fields 3 and 4: (value - 1) / 2, the missing one left alone
  rescale.entries = {{3, trcode_rescale, 2}};
  // The block's 3 is the number of fields, followed by the offset and the factor. Fields 3 to 5
  // are covered: missing stays missing, (9 - 1) * 0.5 = 4 and (5 - 1) * 0.5 = 2. Field 6 is
  // missing from the padding in run.
  rescale.arrays = {0, 3, -1, 0.5};
  rescale.prepare();
  applied a = rescale.run({1, 1, 1, M, 9, 5}, 1, rs);
  EXPECT_EQ(std::vector<wp>(a.row.begin() + 3, a.row.begin() + 7), (std::vector<wp>{M, 4, 2, M}));

  transformation_list split; // the digits of fields 6 and 7 into fields 3 and 4
  split.entries = {{3, trcode_split, 2}};
  // The block asks for 2 fields, with the sources starting at field 6. The leading digit stays in
  // the source and the rest goes to the target: 123 leaves 1 in field 6 and 23 in field 3, 45
  // leaves 4 in field 7 and 5 in field 4.
  split.arrays = {0, 2, 6};
  split.prepare();
  a = split.run({1, 1, 1, 0, 0, 0, 123, 45}, 1, rs);
  EXPECT_EQ(std::vector<wp>(a.row.begin() + 3, a.row.begin() + 8), (std::vector<wp>{23, 5, 0, 1, 4}));

  transformation_list dom; // fields 3 and 4 from fields 8 and 9
  dom.entries = {{3, trcode_dom, 2}};
  dom.arrays = {0, 3, 0, 0, 0, 8};
  dom.prepare();
  a = dom.run({1, 1, 1, 0, 0, 0, 0, 0, 0.5, -1}, 1, rs);
  EXPECT_EQ(std::vector<wp>(a.row.begin() + 3, a.row.begin() + 5), (std::vector<wp>{-0.5, 1}));

  transformation_list bits;
  bits.entries = {{3, 38, 0}, {4, 38, 0}};
  bits.prepare();
  // Five times the smallest subnormal has the bit pattern 5, so its low bits read 5. The second
  // number has its low 32 bits all set, which as a signed 32-bit integer is -1.
  a = bits.run({1, 1, 1, 5 * std::numeric_limits<wp>::denorm_min(), std::bit_cast<wp>(0x3ff00000ffffffffULL)},
               1, rs);
  EXPECT_EQ(a.row[3], 5);
  EXPECT_EQ(a.row[4], -1);

  transformation_list drop;
  // Double, drop if below 0, add 100. From -4 the record is dropped at -8 and the 100 is not
  // added; from 4 it passes as 8 and ends at 108.
  drop.entries = {{3, 3, 2}, {3, 57, 0}, {3, 1, 100}};
  drop.prepare();
  a = drop.run({1, 1, 1, -4}, 1, rs);
  EXPECT_EQ(a.result, record_dropped);
  EXPECT_EQ(a.row[3], -8);
  a = drop.run({1, 1, 1, 4}, 1, rs);
  EXPECT_EQ(a.result, record_kept);
  EXPECT_EQ(a.row[3], 108);
}

// Code 63 repeats the next transformations over consecutive fields with a growing value; codes 31 to
// 49 are applied once; a count of 0 skips them.
TEST(transformation_application, RepeatsOfCode63) {
  random_streams rs;
  transformation_list l;
  // The tens of the first target give the number of repeats, here three, and its value 1 is added
  // to the operand each time: fields 3, 4 and 5 get 1 + 10, 1 + 11 and 1 + 12. Code 43 is applied
  // once, raising field 6 to 5 and leaving fields 7 to 9 at 1.
  l.entries = {{30, trcode_do, 1}, {3, 1, 10}, {6, 43, 5}};
  l.prepare();
  applied a = l.run({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, rs);
  EXPECT_EQ(std::vector<wp>(a.row.begin() + 3, a.row.begin() + 10),
            (std::vector<wp>{11, 12, 13, 5, 1, 1, 1}));
  // A target of 5 has no tens, so the repeat count is 0 and both following transformations are
  // skipped: the row stays all ones.
  l.entries[0] = {5, trcode_do, 1};
  l.prepare();
  a = l.run({1, 1, 1, 1, 1, 1, 1}, 1, rs);
  EXPECT_EQ(std::vector<wp>(a.row.begin() + 3, a.row.begin() + 7), (std::vector<wp>{1, 1, 1, 1}));
  EXPECT_EQ(transformation_reach(2, l.values, l.targets, l.codes, l.blocks), 5);
  l.entries[0] = {40, trcode_do, 0};
  l.prepare();
  EXPECT_EQ(transformation_reach(3, l.values, l.targets, l.codes, l.blocks), 43);
}

// A value of -0 is applied as +0, with a repeat setting in force or not: "= -0" stores +0 and "* -0"
// of a positive field gives +0.
TEST(transformation_application, NegativeZeroValueAppliesAsPositiveZero) {
  random_streams rs;
  for (const i8b repeats : {0, 1, 2}) {
    SCOPED_TRACE(repeats);
    transformation_list l;
    // A repeat count of 0 in this loop means no code 63 at all, so the plain path is tested beside
    // one and two repeats.
    if (repeats > 0)
      l.entries = {{10 * repeats + 3, trcode_do, 0}};
    l.entries.push_back({3, 6, -0.0});
    l.entries.push_back({5, 3, -0.0});
    l.prepare();
    const applied a = l.run({1, 1, 1, 7, 7, 7, 7}, 1, rs);
    // Ordinary equality holds between -0 and +0, so only the bit patterns can show the sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.row[3]), std::bit_cast<std::uint64_t>(0.0));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.row[5]), std::bit_cast<std::uint64_t>(0.0));
    EXPECT_EQ(a.result, record_kept);
  }
}

// Record after record: the sequence numbers of code 41 and the record number of a V0 operand.
TEST(transformation_application, StateCarriedFromRecordToRecord) {
  random_streams rs;
  transformation_list l;
  l.entries = {{3, trcode_seq, 0}, {4, 22, 0}};
  l.prepare();
  // The number moves on when the value changes to a new non-zero one. A 0 gives 0 and does not
  // break the run, so the 5 after it is still number 1 and the first 7 starts number 2.
  const std::vector<wp> x = {5, 5, 0, 5, 7, 7};
  const std::vector<wp> expected = {1, 1, 0, 1, 2, 2};
  for (std::size_t r = 0; r < x.size(); ++r) {
    // The same list must serve all the records, since the numbering depends on what the earlier
    // ones left. Record numbers start at 1, and the V0 operand copies them into field 4.
    const applied a = l.run({1, 1, 1, x[r]}, static_cast<i8b>(r) + 1, rs);
    EXPECT_EQ(a.row[3], expected[r]) << "record " << r + 1;
    EXPECT_EQ(a.row[4], static_cast<wp>(r + 1));
  }
}

// Days since 30 December 1899, the count that agrees with 1 January 1900 as day 1 from March 1900 on.
long calendar_days(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // For 1 January 1900 this subtraction gives 2, but the date table expects 1, so it is a valid
  // reference only from 1 March 1900, day 61, on. Earlier dates need literal expected values.
  return (sys_days{year{y} / month{m} / day{d}} - sys_days{year{1899} / December / day{30}}).count();
}

// Every day from March 1900 to the end of 2199: 2000 is a leap year, 2100 is not.
TEST(transformation_dates, EveryDayOfThreeCenturiesInTheThreeLayouts) {
  using namespace std::chrono;
  for (sys_days t = sys_days{year{1900} / March / day{1}}; t <= sys_days{year{2199} / December / day{31}};
       t += days{1}) {
    const year_month_day ymd{t};
    const long y = static_cast<int>(ymd.year()), m = static_cast<unsigned>(ymd.month()),
               d = static_cast<unsigned>(ymd.day());
    // Days since 1 January, plus one, so that 1 January is day 1 as the third layout writes it.
    const long doy = (t - sys_days{ymd.year() / January / day{1}}).count() + 1;
    const wp expected = static_cast<wp>(
        calendar_days(static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)));
    // For 15 March 1999 the three forms are 15031999, 19990315 and 1999074.
    const wp forms[3] = {static_cast<wp>(d * 1000000 + m * 10000 + y),
                         static_cast<wp>(y * 10000 + m * 100 + d), static_cast<wp>(y * 1000 + doy)};
    for (int layout = 1; layout <= 3; ++layout) {
      wp v = forms[layout - 1];
      // Starts as true, so julian has to clear the flag itself on success; the table test below
      // starts it as false to check that a failure sets it.
      bool failed = true;
      julian(v, layout, failed);
      // Stops at the first wrong day, since one error in the calendar rule would otherwise repeat
      // for thousands of days.
      ASSERT_FALSE(failed) << forms[layout - 1] << " layout " << layout;
      ASSERT_EQ(v, expected) << forms[layout - 1] << " layout " << layout;
    }
  }
}

TEST(transformation_dates, ShortFormsAndFailures) {
  struct date_case {
    wp digits;
    int layout;
    wp expected; // the missing value: a failure
  };
  const wp march_15_1999 = static_cast<wp>(calendar_days(1999, 3, 15));
  // Two-digit years split between 32 and 33: 150332 is in 2032 and 150333 in 1933. Leading zeros
  // are lost in a number, so 10101 is 1 January 2001. In 1900 the count skips 60: day 59 of the
  // year gives 59 and day 60 gives 61. Failures include day 32, month 13, day 0, day 366 of the
  // ordinary years 1900, 2001 and 2100, and the years 1800 and 2200.
  for (const date_case &c : std::vector<date_case>{
           {150399, 1, march_15_1999},
           {15031999, 1, march_15_1999},
           {1503, 1, static_cast<wp>(calendar_days(2000, 3, 15))},
           {10101, 1, static_cast<wp>(calendar_days(2001, 1, 1))},
           {150332, 1, static_cast<wp>(calendar_days(2032, 3, 15))},
           {150333, 1, static_cast<wp>(calendar_days(1933, 3, 15))},
           {990315, 2, march_15_1999},
           {320315, 2, static_cast<wp>(calendar_days(2032, 3, 15))},
           {99074, 3, march_15_1999},
           {1011900, 1, 1},
           {1031900, 1, 61},
           {1011901, 1, 367},
           {1900059, 3, 59},
           {1900060, 3, 61},
           {1900365, 3, 366},
           {1012000, 1, 36526},
           {2000366, 3, static_cast<wp>(calendar_days(2000, 12, 31))},
           {1032100, 1, 73110},
           {21000301, 2, 73110},
           {2100060, 3, 73110},
           {1900366, 3, M},
           {2100366, 3, M},
           {2001366, 3, M},
           {320199, 1, M},
           {11399, 1, M},
           {990300, 2, M},
           {99000, 3, M},
           {-5, 1, M},
           {1011800, 1, M},
           {1012200, 1, M},
       }) {
    wp v = c.digits;
    bool failed = false;
    std::string detail;
    julian(v, c.layout, failed, &detail);
    if (is_missing_value(c.expected)) {
      EXPECT_TRUE(failed) << c.digits;
      // julian works in place, so a failure must leave the digits as they were, and the caller can
      // still report them.
      EXPECT_EQ(v, c.digits);
      // Searching backwards from position 0 can match only at the start, so this tests the
      // beginning of the text and leaves its remainder open.
      EXPECT_EQ(detail.rfind("Date error: ddmmccyy", 0), 0u) << detail;
    } else {
      EXPECT_FALSE(failed) << c.digits;
      EXPECT_EQ(v, c.expected) << c.digits;
    }
  }
  // Through the list: the error ends the record's processing.
  random_streams rs;
  transformation_list l;
  // The invalid date ends the record before the second transformation adds 1, so field 3 must
  // still be 320199.
  l.entries = {{3, 33, 1}, {3, 1, 1}};
  l.prepare();
  const applied a = l.run({1, 1, 1, 320199}, 1, rs);
  EXPECT_EQ(a.result, record_ended_early);
  ASSERT_EQ(a.messages.size(), 2u);
  EXPECT_EQ(a.messages[0], "invalid date: 320199");
  EXPECT_EQ(a.messages[1].rfind("Date error: ddmmccyy", 0), 0u);
  EXPECT_EQ(a.row[3], 320199);
}

// The expected value of a marker coded -1/+1 given its observed neighbours under Haldane's map,
// by enumerating its two states.
wp haldane_expectation(std::optional<std::pair<wp, wp>> left, std::optional<std::pair<wp, wp>> right,
                       wp position) {
  // Haldane's recombination fraction for a distance d in Morgans: 0 at distance 0, rising towards
  // 1/2. For d = 0.1 it is 0.0906.
  auto r = [](wp d) { return (1.0 - std::exp(-2.0 * d)) / 2.0; };
  // Both states start equally likely. Each observed neighbour multiplies a state's weight by 1 - r
  // when they agree and by r when they differ. With a single +1 neighbour at distance 0.1 the
  // result is 0.9094 - 0.0906, about 0.819.
  wp weight[2] = {1.0, 1.0}; // states -1 and +1
  for (int s = 0; s < 2; ++s) {
    const wp state = s == 0 ? -1.0 : 1.0;
    if (left) {
      const wp rl = r(position - left->first);
      weight[s] *= left->second == state ? 1.0 - rl : rl;
    }
    if (right) {
      const wp rr = r(right->first - position);
      weight[s] *= right->second == state ? 1.0 - rr : rr;
    }
  }
  // With neighbours at positive distances both weights are above 0, so the division is defined.
  // With no neighbour this gives 0, not missing, so callers must treat that case themselves.
  return (weight[1] - weight[0]) / (weight[0] + weight[1]);
}

TEST(transformation_markers, ImputationMatchesHaldaneExpectations) {
  std::mt19937 engine(92);
  std::uniform_real_distribution<wp> gap(0.02, 0.4);
  std::bernoulli_distribution missing(0.4), plus(0.5);
  random_streams rs;
  for (int trial = 0; trial < 200; ++trial) {
    // Runs through 2 to 10 markers, which together with the field after them stay within the 21
    // fields that run keeps.
    const int markers = 2 + trial % 9;
    transformation_list l;
    l.entries = {{2, trcode_marker_map, 2}};
    // The block holds one more position than there are markers, and the number of markers is taken
    // from that count: the field after the last marker must not be changed.
    l.arrays = {0, static_cast<wp>(markers + 1)};
    wp p = trial % 2 == 0 ? 0.0 : gap(engine);
    for (int i = 0; i <= markers; ++i, p += gap(engine))
      l.arrays.push_back(p);
    l.prepare();
    std::vector<wp> row(21, M);
    row[0] = 1.0;
    for (int i = 0; i < markers; ++i)
      row[static_cast<std::size_t>(2 + i)] = missing(engine) ? M : (plus(engine) ? 1.0 : -1.0);
    row[static_cast<std::size_t>(2 + markers)] = 7.0; // past the markers: untouched
    const applied a = l.run(row, 1, rs);
    for (int i = 0; i < markers; ++i) {
      const wp x = row[static_cast<std::size_t>(2 + i)];
      // Marker i has the same index in both vectors: its field starts at 2 by the target, and its
      // position starts at 2 after the leading 0 and the count.
      const wp at = l.arrays[static_cast<std::size_t>(2 + i)];
      if (!is_missing_value(x)) {
        EXPECT_EQ(a.row[static_cast<std::size_t>(2 + i)], x);
        continue;
      }
      std::optional<std::pair<wp, wp>> left, right;
      // Only the nearest observed marker on each side is needed: under Haldane's map, markers
      // farther away add nothing once the nearer one is known.
      for (int j = i - 1; j >= 0 && !left; --j)
        if (!is_missing_value(row[static_cast<std::size_t>(2 + j)]))
          left = std::pair{l.arrays[static_cast<std::size_t>(2 + j)], row[static_cast<std::size_t>(2 + j)]};
      for (int j = i + 1; j < markers && !right; ++j)
        if (!is_missing_value(row[static_cast<std::size_t>(2 + j)]))
          right = std::pair{l.arrays[static_cast<std::size_t>(2 + j)], row[static_cast<std::size_t>(2 + j)]};
      // Without an observed marker there is nothing to impute from, and the field must stay
      // missing.
      if (!left && !right) {
        EXPECT_EQ(a.row[static_cast<std::size_t>(2 + i)], M);
        continue;
      }
      EXPECT_NEAR(a.row[static_cast<std::size_t>(2 + i)], haldane_expectation(left, right, at), 1e-12)
          << "trial " << trial << " marker " << i + 1;
    }
    EXPECT_EQ(a.row[static_cast<std::size_t>(2 + markers)], 7.0);
  }
}

// The map factors kept for a pass give the very values computed afresh, for two blocks sharing one
// keeper, for records of every pattern, and for a block that reaches past the record.
TEST(transformation_markers, KeptMapFactorsChangeNoValue) {
  std::mt19937 engine(68);
  std::uniform_real_distribution<wp> gap(0.01, 0.5);
  std::bernoulli_distribution missing(0.45), plus(0.5);
  farray1<wp> arrays;
  std::vector<wp> blocks = {0.0};
  const std::vector<i8b> sizes = {7, 31}; // markers per block
  std::vector<i8b> at;
  for (const i8b m : sizes) {
    // The index of the block's count in the zero-based vector. With 7 markers the first block
    // takes indices 1 to 9, so the second starts at 10; adding 1 below gives the slots 2 and 11.
    at.push_back(static_cast<i8b>(blocks.size()));
    blocks.push_back(static_cast<wp>(m + 1));
    wp p = gap(engine);
    for (i8b i = 0; i <= m; ++i, p += gap(engine))
      blocks.push_back(p);
  }
  arrays.allocate(1, static_cast<i8b>(blocks.size()), 0.0);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    arrays(static_cast<i8b>(i + 1)) = blocks[i];
  // One keeper for all the records. The block changes with every record, so factors kept for one
  // block must not be used for the other.
  marker_map_cache kept;
  for (int record = 0; record < 300; ++record) {
    const std::size_t b = static_cast<std::size_t>(record % 2);
    // The block of 31 markers placed at field 30 would end at field 60, while the row ends at 40.
    const i8b t = record % 3 == 0 ? 30 : 2; // from 30 the larger block runs past the 40 fields
    std::vector<wp> row(41, 0.0);
    for (std::size_t f = 1; f < row.size(); ++f)
      row[f] = missing(engine) ? M : (plus(engine) ? 1.0 : -1.0);
    std::vector<wp> fresh = row;
    const wp v = static_cast<wp>(at[b] + 1);
    l_mmapmv(row, arrays, t, v, &kept);
    l_mmapmv(fresh, arrays, t, v);
    // Compares bits, because the kept factors have to give identical results and not merely close
    // ones.
    for (std::size_t f = 0; f < row.size(); ++f)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(row[f]), std::bit_cast<std::uint64_t>(fresh[f]))
          << "record " << record << " field " << f;
  }
}

// Long maps: missing runs that cross 64-marker boundaries, a whole stretch of 64 missing, only the last
// marker observed, none observed, and maps too long for the kept factors, each against Haldane's
// expectation from the nearest observed neighbours, kept factors or not.
TEST(transformation_markers, LongMapsMatchHaldaneExpectations) {
  std::mt19937 engine(640);
  std::uniform_real_distribution<wp> gap(0.005, 0.05);
  std::bernoulli_distribution missing(0.35), plus(0.5);
  // 63, 64 and 65 markers lie just below, at and just above one group of 64; 130 crosses two
  // boundaries.
  for (const i8b m : {63, 64, 65, 130, 600}) {
    std::vector<wp> positions;
    wp p = gap(engine);
    for (i8b i = 0; i <= m; ++i, p += gap(engine))
      positions.push_back(p);
    farray1<wp> arrays;
    // Slot 1 stays 0, slot 2 takes the count and slots 3 to m + 3 take the m + 1 positions.
    arrays.allocate(1, m + 3, 0.0);
    arrays(2) = static_cast<wp>(m + 1);
    for (i8b i = 0; i <= m; ++i)
      arrays(3 + i) = positions[static_cast<std::size_t>(i)];
    marker_map_cache kept;
    for (int pattern = 0; pattern < 12; ++pattern) {
      std::vector<wp> markers(static_cast<std::size_t>(m));
      for (i8b i = 0; i < m; ++i) {
        // Marker indices start at 0 here. Pattern 0 leaves a gap from 55 to 74 over the first
        // boundary. Pattern 1 observes marker 64 and those from 128 on, so with 63 or 64 markers
        // it observes none. Patterns 4 to 11 are random.
        const bool absent = pattern == 0   ? i >= 55 && i < 75
                            : pattern == 1 ? i < 64 || (i > 64 && i < 128)
                            : pattern == 2 ? i != m - 1
                            : pattern == 3 ? true
                                           : missing(engine);
        markers[static_cast<std::size_t>(i)] = absent ? M : (plus(engine) ? 1.0 : -1.0);
      }
      // The markers take fields 2 to m + 1. The 3.0 on either side shows whether a write strays
      // outside them, checked at the end in fields 1 and m + 2.
      std::vector<wp> row(static_cast<std::size_t>(m + 5), 3.0);
      std::copy(markers.begin(), markers.end(), row.begin() + 2);
      std::vector<wp> fresh = row;
      l_mmapmv(row, arrays, 2, 2.0, &kept);
      l_mmapmv(fresh, arrays, 2, 2.0);
      for (i8b i = 0; i < m; ++i) {
        const std::size_t f = static_cast<std::size_t>(2 + i);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(row[f]), std::bit_cast<std::uint64_t>(fresh[f]));
        const wp x = markers[static_cast<std::size_t>(i)];
        if (!is_missing_value(x)) {
          EXPECT_EQ(row[f], x);
          continue;
        }
        std::optional<std::pair<wp, wp>> left, right;
        for (i8b j = i - 1; j >= 0 && !left; --j)
          if (const wp y = markers[static_cast<std::size_t>(j)]; !is_missing_value(y))
            left = std::pair{positions[static_cast<std::size_t>(j)], y};
        for (i8b j = i + 1; j < m && !right; ++j)
          if (const wp y = markers[static_cast<std::size_t>(j)]; !is_missing_value(y))
            right = std::pair{positions[static_cast<std::size_t>(j)], y};
        // haldane_expectation would return 0 without neighbours, so the missing value is chosen
        // here instead.
        const wp expected =
            !left && !right ? M : haldane_expectation(left, right, positions[static_cast<std::size_t>(i)]);
        EXPECT_NEAR(row[f], expected, 1e-12) << m << " markers, pattern " << pattern << ", marker " << i + 1;
      }
      EXPECT_EQ(row[1], 3.0);
      EXPECT_EQ(row[static_cast<std::size_t>(m + 2)], 3.0);
    }
  }
}

// The random codes draw what the streams give when called directly, from the streams their target
// picks; a second normal uses the variate cached by the first, scaled by its own variance; and the
// same seed gives the same values.
TEST(transformation_random, DrawsFollowTheStreams) {
  random_streams rs;
  setup_random_number_generators(rs, 1234.5F);
  // Copied after seeding and before the run, so direct draws start from the same state as the
  // list.
  random_streams direct = rs;
  transformation_list l;
  // Targets 3 and 13 must share a stream, so that the second normal can use the variate the first
  // one cached. Their variances are 1 and 4, and the two uniforms have ranges 3 and 2.
  l.entries = {{3, trcode_normal, 1}, {13, trcode_normal, 4}, {7, trcode_uniform, 3}, {8, trcode_uniform, 2}};
  l.prepare();
  const applied a = l.run({1, 1, 1, 0, 0, 0, 0, 5, M, 0, 0, 0, 0, 0}, 1, rs);
  // The stream expected for targets 3 and 13 is number 4; its cached normal is at the zero-based
  // index 3. The direct draws must follow the order of the list, as each one moves the state on.
  direct.current = 4;
  const wp first = k7vnrv(1.0, direct);
  EXPECT_EQ(a.row[3], first);
  // The cached variate has unit variance, so variance 4 multiplies it by its square root, 2.
  EXPECT_EQ(a.row[13], 2.0 * direct.saved_normal[3]);
  wp u = 0.0;
  k7urnm(&u, 1, 3, direct);
  // The old value 5 of field 7 is replaced, not added to. Field 8 was missing and must stay so.
  EXPECT_EQ(a.row[7], 3.0 * u);
  EXPECT_EQ(a.row[8], M);
  EXPECT_EQ(rs.current, 4);

  random_streams again;
  setup_random_number_generators(again, 1234.5F);
  EXPECT_EQ(l.run({1, 1, 1, 0, 0, 0, 0, 5, M, 0, 0, 0, 0, 0}, 1, again).row, a.row);
}

} // namespace
} // namespace transformations_test
} // namespace ondrel
