/*
 * Checks that vectors, two-dimensional arrays and texts written to a record file come back with
 * their bounds and values, in both the unformatted and the formatted form. The round-trip tests
 * write a series of items through one unit, rewind, and read them in the same order, because the
 * records are found by position alone. Other tests bypass the writers and put hand-built bytes or
 * lines in the file, to fix the exact layout and to see how the readers treat damage. A status is
 * threaded through the calls: a nonzero value makes later calls skip their input or output, so
 * tests reset it to 0 after an expected failure. The last test covers get_filename, which needs no
 * file.
 */
#include "foundation/read_write_to_file_utils.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/unit_io.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace read_write_to_file_utils_test {

using namespace ondrel;

namespace {

// A record file in a directory of its own, written and then read back through one unit.
class RecordFile : public ScratchDir {
protected:
  std::string path() const { return dir_ + "/records.bin"; }
  // Opens the file on a new unit, remembers it as the current one, and adds it to units_. The
  // check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  i4b open(bool binary) {
    io_settings s;
    s.form = binary ? io_form::unformatted : io_form::formatted;
    s.status = io_file_status::unknown;
    EXPECT_EQ(io_open_new_unit(unit_, path(), s), io_ok) << io_message();
    units_.push_back(unit_);
    return unit_;
  }
  // A failed ASSERT here returns from this helper, not from the test that called it, which carries
  // on.
  void rewind() { ASSERT_EQ(io_rewind(unit_), io_ok); }
  // The file is read through a separate stream, so the unit is flushed first; otherwise records
  // still in its buffer could be absent from the result.
  std::string bytes() {
    io_flush(unit_);
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces the file's contents and reopens it, leaving unit_ at the start of the new bytes. The
  // old unit is closed first so that it doesn't hold the file while it is rewritten.
  void put_bytes(const std::string &b, bool binary = true) {
    if (unit_ >= 0)
      io_close(unit_);
    file("records.bin", b);
    open(binary);
  }

  // Negative until the first open(), which is how put_bytes knows there is nothing to close.
  i4b unit_ = -1;
};

// Records built by hand, independently of the module: a 4-byte count, the data, the count again.
template <class T> std::string raw(std::initializer_list<T> values) {
  // Copies the values in the byte order of the machine running the test, so the expected bytes and
  // the hand-built files follow the host.
  std::string data(values.size() * sizeof(T), '\0');
  std::memcpy(data.data(), values.begin(), data.size());
  return data;
}
// The count covers the data alone: framed("abc") is 4 + 3 + 4 = 11 bytes. It is a signed 32-bit
// number, so the data must stay below 2 GiB.
std::string framed(const std::string &data) {
  std::int32_t n = static_cast<std::int32_t>(data.size());
  std::string c(4, '\0');
  std::memcpy(c.data(), &n, 4);
  return c + data + c;
}
// A flag record is 12 bytes: a 4-byte value between two counts. These constants must stay above
// the tables built from them, since objects at namespace scope in one file are initialized from
// top to bottom.
const std::string flag_true = framed(raw<std::int32_t>({-1}));
const std::string flag_false = framed(raw<std::int32_t>({0}));

// Each value is ten times its subscript, so data that came back shifted against its bounds shows
// up as wrong values. With ub below lb the loop does nothing and the vector is empty.
farray1<i8b> ivec(iwb lb, iwb ub) {
  farray1<i8b> v(lb, ub);
  for (iwb i = lb; i <= ub; ++i)
    v(i) = 10 * i;
  return v;
}

// ---- both forms ----

class Records : public RecordFile, public ::testing::WithParamInterface<bool> {};

// last is the last subscript to write, and shrink says whether the stored upper bound is cut down
// to it. The read_ fields hold the bounds and last subscript expected afterwards, which can differ
// from what was passed in.
struct vector_case {
  const char *name;
  bool allocated;
  iwb lb, ub;
  std::optional<iwb> last;
  std::optional<bool> shrink;
  // as read back
  bool read_allocated;
  iwb read_lb, read_ub, last_read;
};

// For bounds 3 to 10 with last 5, the default shrink gives back 3 to 5, while shrink = false keeps
// 3 to 10 and still reports 5. An empty vector loses its lower bound: 7 to 6 comes back as 1 to 0.
// A last beyond the upper bound is clipped, as 9 becomes 3 in last_beyond_upper.
const vector_case vector_cases[] = {
    {"unallocated", false, 1, 0, {}, {}, false, 0, 0, 0},
    {"whole", true, -2, 4, {}, {}, true, -2, 4, 4},
    {"last_with_shrink", true, 3, 10, 5, {}, true, 3, 5, 5},
    {"last_without_shrink", true, 3, 10, 5, false, true, 3, 10, 5},
    {"last_below_lower", true, 1, 4, 0, {}, true, 1, 0, 0},
    {"empty_with_lower_7", true, 7, 6, {}, {}, true, 1, 0, 0},
    {"last_beyond_upper", true, 1, 3, 9, false, true, 1, 3, 3},
    // Bounds far beyond the values written, within what a reader may allocate for a small file.
    {"long_unwritten_tail", true, 1, 100000, 2, false, true, 1, 100000, 2},
};

// Every case writes an integer vector and then a real one into the same file, and the reading loop
// must keep that order. A reader that took one record too many or too few would upset the cases
// after it.
TEST_P(Records, VectorsReadBackWithTheirBounds) {
  const bool binary = GetParam();
  i4b u = open(binary);
  i8b st = 0;
  for (const vector_case &c : vector_cases) {
    farray1<i8b> v = c.allocated ? ivec(c.lb, c.ub) : farray1<i8b>();
    write_integer_vector(st, u, binary, v, c.last, c.shrink);
    farray1<wp> r;
    if (c.allocated) {
      r.allocate(c.lb, c.ub);
      // At i = 0 the value is 1e-300 itself, which tests a large negative exponent in the text
      // form. At other subscripts the addend is too small to change 0.1 * i.
      for (iwb i = c.lb; i <= c.ub; ++i)
        r(i) = 0.1 * static_cast<wp>(i) + 1e-300;
    }
    write_real_wp_vector(st, u, binary, r, c.last, c.shrink);
  }
  ASSERT_EQ(st, 0);
  rewind();
  error_handler eh;
  for (const vector_case &c : vector_cases) {
    SCOPED_TRACE(c.name);
    farray1<i8b> v = ivec(1, 2); // released on entry
    farray1<wp> r;
    // -5 is not an expected result in the table, so a reader that fails to set its output is
    // noticed.
    iwb last = -5, last_r = -5;
    read_integer_vector(eh, st, u, binary, v, &last, 99);
    ASSERT_EQ(st, c.read_allocated ? 1 : 0); // 99 is never the size: the check fails, the vector is read
    // Without this reset the nonzero status would make the next read skip its records, and the
    // rest of the file would be read out of step.
    st = 0;
    read_real_wp_vector(eh, st, u, binary, r, &last_r);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(v.allocated(), c.read_allocated);
    EXPECT_EQ(last, c.last_read);
    EXPECT_EQ(last_r, c.last_read);
    if (!c.read_allocated)
      continue;
    EXPECT_EQ(v.lbound(), c.read_lb);
    EXPECT_EQ(v.size(), c.read_ub - c.read_lb + 1);
    EXPECT_EQ(r.lbound(), c.read_lb);
    EXPECT_EQ(r.size(), v.size());
    // Stops at last_read, not at the upper bound: elements after it were not written, so their
    // values are not checked.
    for (iwb i = c.read_lb; i <= c.last_read; ++i) {
      EXPECT_EQ(v(i), 10 * i);
      EXPECT_EQ(r(i), 0.1 * static_cast<wp>(i) + 1e-300); // exact, in both forms
    }
  }
  EXPECT_FALSE(eh.terminate);
}

TEST_P(Records, TwoDimensionalArrays) {
  const bool binary = GetParam();
  i4b u = open(binary);
  // Lower bounds of 0 and 2 differ from each other and from 1, so swapped or defaulted bounds are
  // caught. Each value encodes its position: a(3, 2) is 302.
  farray2<i8b> a(0, 3, 2, 4);
  for (iwb j = 2; j <= 4; ++j)
    for (iwb i = 0; i <= 3; ++i)
      a(i, j) = 100 * i + j;
  i8b st = 0;
  write_integer_2d_array(st, u, binary, a);
  write_integer_2d_array(st, u, binary, a, 1, 3, false); // part of each column, full bounds kept
  write_integer_2d_array(st, u, binary, a, 3, 1);        // columns below their lower bound: no values
  write_integer_2d_array(st, u, binary, farray2<i8b>());
  ASSERT_EQ(st, 0);
  rewind();
  error_handler eh;
  farray2<i8b> b;
  iwb l1 = 0, l2 = 0;
  read_integer_2d_array(eh, st, u, binary, b, &l1, &l2);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(b.lbound(1), 0);
  EXPECT_EQ(b.ubound(1), 3);
  EXPECT_EQ(b.lbound(2), 2);
  EXPECT_EQ(b.ubound(2), 4);
  // Compares the whole storage at once, which also checks the order of the elements, not just
  // their values.
  EXPECT_EQ(b.storage(), a.storage());
  EXPECT_EQ(l1, 3);
  EXPECT_EQ(l2, 4);

  // Reads the partial write: the bounds are still 0 to 3 by 2 to 4, but the last subscripts are 1
  // and 3, so just rows 0 to 1 of columns 2 to 3 hold written values.
  read_integer_2d_array(eh, st, u, binary, b, &l1, &l2);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(b.ubound(1), 3);
  EXPECT_EQ(b.ubound(2), 4);
  EXPECT_EQ(l1, 1);
  EXPECT_EQ(l2, 3);
  for (iwb j = 2; j <= 3; ++j)
    for (iwb i = 0; i <= 1; ++i)
      EXPECT_EQ(b(i, j), a(i, j));

  read_integer_2d_array(eh, st, u, binary, b, &l1, &l2, 4, 0);
  ASSERT_EQ(st, 1); // rows start at 0: the expected-size check fails
  st = 0;
  EXPECT_EQ(b.ubound(1), 3);
  EXPECT_EQ(b.extent(2), 0);
  EXPECT_EQ(l2, 1);

  // An unallocated array is stored as a flag alone. Reading it releases the array left by the
  // previous read and sets the last subscript to 0, with status 0.
  read_integer_2d_array(eh, st, u, binary, b, &l1, &l2);
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(l1, 0);
}

struct text_case {
  const char *name;
  std::optional<std::string> text; // written as a variable-length text
  std::optional<bool> shrink;
  std::optional<std::string> variable; // as read back
  std::string fixed;                   // into a fixed target of 8 characters holding "xxxxxxxx"
};

// By default the trailing blanks are cut, so "hello" with 15 blanks returns as 5 characters; with
// shrink = false it returns as 20. A fixed target keeps its length of 8: shorter texts are padded
// with blanks, longer ones are cut, and a text that was not given leaves it as it was.
const text_case text_cases[] = {
    {"trailing_blanks_shrunk", "hello" + std::string(15, ' '), {}, "hello", "hello   "},
    {"trailing_blanks_kept", "hello" + std::string(15, ' '), false, "hello" + std::string(15, ' '),
     "hello   "},
    {"leading_blanks_count", "  a b", {}, "  a b", "  a b   "},
    {"longer_than_fixed", "0123456789", {}, "0123456789", "01234567"},
    {"blank_shrunk", "    ", {}, "", "        "},
    {"blank_kept", "    ", false, "    ", "        "},
    {"not_given", std::nullopt, {}, std::nullopt, "xxxxxxxx"},
};

// Each text is written twice because a read consumes its records: the first copy goes to the
// variable-length target, the second to the fixed one.
TEST_P(Records, Texts) {
  const bool binary = GetParam();
  i4b u = open(binary);
  i8b st = 0;
  for (const text_case &c : text_cases) {
    write_character_scalar(st, u, binary, std::nullopt, &c.text, c.shrink);
    write_character_scalar(st, u, binary, std::nullopt, &c.text, c.shrink);
  }
  // Both sources are given here; the fixed text is the one stored.
  write_character_scalar(st, u, binary, "fixed wins", &text_cases[0].text);
  ASSERT_EQ(st, 0);
  rewind();
  error_handler eh;
  for (const text_case &c : text_cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> var = "old";
    std::string fixed(8, 'x');
    read_character_scalar(eh, st, u, binary, nullptr, &var);
    read_character_scalar(eh, st, u, binary, &fixed);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(var, c.variable);
    EXPECT_EQ(fixed, c.fixed);
  }
  std::optional<std::string> var;
  read_character_scalar(eh, st, u, binary, nullptr, &var);
  EXPECT_EQ(var, "fixed wins");
  EXPECT_FALSE(eh.terminate);
}

TEST_P(Records, StatusChainsThroughCalls) {
  const bool binary = GetParam();
  i4b u = open(binary);
  // A status that is already nonzero must come through both writers unchanged, with not a single
  // byte written.
  i8b st = 5;
  write_integer_vector(st, u, binary, ivec(1, 3));
  write_character_scalar(st, u, binary, "abc");
  EXPECT_EQ(st, 5);
  EXPECT_EQ(bytes(), "");

  st = 0;
  write_integer_vector(st, u, binary, ivec(1, 4));
  write_integer_vector(st, u, binary, ivec(0, 3));
  write_integer_vector(st, u, binary, ivec(1, 5));
  rewind();
  error_handler eh;
  farray1<i8b> v = ivec(1, 2);
  iwb last = -1;
  // With a nonzero status the readers take nothing from the file, yet still clear their outputs:
  // the vector is released, last becomes 0 and the text is emptied. Stale data therefore can't
  // pass for a result.
  st = 5;
  read_integer_vector(eh, st, u, binary, v, &last);
  EXPECT_EQ(st, 5);
  EXPECT_FALSE(v.allocated());
  EXPECT_EQ(last, 0);
  std::optional<std::string> t = "kept?";
  read_character_scalar(eh, st, u, binary, nullptr, &t);
  EXPECT_FALSE(t.has_value());

  // Neither text target: nothing is read, the next record is still the first vector.
  st = 0;
  read_character_scalar(eh, st, u, binary, nullptr, nullptr);
  // The vectors run 1 to 4, 0 to 3 and 1 to 5, and the expected size is 4. The first passes; the
  // second has four elements but starts at 0, and the third has five, so both give status 1.
  for (iwb lower : {1, 0, 1}) {
    read_integer_vector(eh, st, u, binary, v, nullptr, 4);
    EXPECT_EQ(st, lower == 1 && v.size() == 4 ? 0 : 1);
    EXPECT_EQ(v.lbound(), lower); // read whatever the check says
    st = 0;
  }
  EXPECT_FALSE(eh.terminate);
}

INSTANTIATE_TEST_SUITE_P(Forms, Records, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "binary" : "text"; });

// ---- the unformatted form byte by byte ----

TEST_F(RecordFile, UnformattedBytesAreTheDocumentedLayout) {
  i4b u = open(true);
  i8b st = 0;
  farray1<wp> r(3, 10);
  for (iwb i = 3; i <= 10; ++i)
    r(i) = 1.5 * static_cast<wp>(i);
  // Bounds 3 to 10 with last 5 shrink to the header 3, 5, 5, followed by a record with 4.5, 6.0
  // and 7.5. The empty vector two calls later stores 1, 0, 0 and no values record.
  write_real_wp_vector(st, u, true, r, 5);
  write_integer_vector(st, u, true, farray1<i8b>());
  write_integer_vector(st, u, true, farray1<i8b>(7, 6));
  farray2<i8b> a(1, 2, 1, 2);
  // The four values tell rows from columns: the file must hold 11, 21, 12, 22, which is column by
  // column.
  a(1, 1) = 11, a(2, 1) = 21, a(1, 2) = 12, a(2, 2) = 22;
  write_integer_2d_array(st, u, true, a);
  // With shrink off, the lengths are 5 and 3: the full length, then the length without trailing
  // blanks. Just "abc" is stored, and the two blanks are implied. The all-blank text below stores
  // 0, 0 and has no text record.
  write_character_scalar(st, u, true, "abc  ", nullptr, false);
  write_character_scalar(st, u, true, "   ");
  ASSERT_EQ(st, 0);
  const std::string expected = flag_true + framed(raw<std::int64_t>({3, 5, 5})) +
                               framed(raw<double>({4.5, 6.0, 7.5})) +             //
                               flag_false +                                       //
                               flag_true + framed(raw<std::int64_t>({1, 0, 0})) + //
                               flag_true + framed(raw<std::int64_t>({1, 2, 2, 1, 2, 2})) +
                               framed(raw<std::int64_t>({11, 21, 12, 22})) + flag_true +
                               framed(raw<std::int64_t>({5, 3})) + framed("abc") + //
                               flag_true + framed(raw<std::int64_t>({0, 0}));
  EXPECT_EQ(bytes(), expected);
}

TEST_F(RecordFile, AnyOddFlagBitReadsAsTrue) {
  // The flag here is 1 where the writers store -1. Both have the lowest bit set, and that is
  // enough for the reader to go on to the bounds and the value.
  put_bytes(framed(raw<std::int32_t>({1})) + framed(raw<std::int64_t>({1, 1, 1})) +
            framed(raw<std::int64_t>({42})));
  error_handler eh;
  i8b st = 0;
  farray1<i8b> v;
  read_integer_vector(eh, st, unit_, true, v);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(v(1), 42);
}

struct damage_case {
  const char *name;
  std::string bytes;
  i8b status;
  bool message; // a terminating message about the damage
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of damage_case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const damage_case &c, std::ostream *os) {
  *os << c.name;
}

class DamagedRecords : public RecordFile, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedRecords, AreErrorsWithoutReadingPastTheRecord) {
  const damage_case &c = GetParam();
  put_bytes(c.bytes);
  error_handler eh;
  i8b st = 0;
  farray1<i8b> v;
  read_integer_vector(eh, st, unit_, true, v);
  EXPECT_EQ(st, c.status);
  EXPECT_FALSE(v.allocated());
  // An empty file is an ordinary end of file and must not raise a message. The damaged files must
  // raise a terminating one that names the file problem and the reading routine.
  EXPECT_EQ(eh.terminate, c.message);
  if (c.message) {
    EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_io_error);
    EXPECT_NE(eh.msg(eh.message_count).message.find("damaged record file"), std::string::npos);
    EXPECT_EQ(eh.msg(eh.message_count).routine, "READ_INTEGER_VECTOR");
  }
}

// Lower bound 1, upper bound 4, last 4: a promise of four 8-byte values, so the record after it
// must hold exactly 32 bytes.
const std::string bounds_1_4 = framed(raw<std::int64_t>({1, 4, 4}));

// In truncated_inside_values the flag takes 12 bytes and the bounds 32, so cutting at 60 leaves 16
// bytes of the values record: its count and one and a half values. A file that stops right after
// the bounds is damage too, unlike the empty file, because the bounds promised more.
INSTANTIATE_TEST_SUITE_P(
    Framing, DamagedRecords,
    ::testing::Values(
        damage_case{"empty_file_is_the_end", "", io_end_of_file, false},
        damage_case{"flag_of_eight_bytes", framed(raw<std::int64_t>({-1})), io_err_corrupt_record, true},
        damage_case{"bounds_of_two_numbers", flag_true + framed(raw<std::int64_t>({1, 4})),
                    io_err_corrupt_record, true},
        damage_case{"bounds_not_a_range", flag_true + framed(raw<std::int64_t>({5, 2, 2})),
                    io_err_corrupt_record, true},
        damage_case{"values_record_short", flag_true + bounds_1_4 + framed(raw<std::int64_t>({1, 2, 3})),
                    io_err_corrupt_record, true},
        damage_case{"values_record_long", flag_true + bounds_1_4 + framed(raw<std::int64_t>({1, 2, 3, 4, 5})),
                    io_err_corrupt_record, true},
        damage_case{"huge_count_small_record",
                    flag_true + framed(raw<std::int64_t>({1, std::int64_t{1} << 40, std::int64_t{1} << 40})) +
                        framed(raw<std::int64_t>({1})),
                    io_err_corrupt_record, true},
        damage_case{"truncated_inside_values",
                    (flag_true + bounds_1_4 + framed(raw<std::int64_t>({1, 2, 3, 4}))).substr(0, 60),
                    io_err_corrupt_record, true},
        damage_case{"missing_values_record", flag_true + bounds_1_4, io_err_corrupt_record, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- claims beyond what the file holds ----

enum class target { vector, array_2d, text };

// why is matched as a substring, so it can name the exact byte counts or just the kind of claim.
struct claim_case {
  const char *name;
  bool binary;
  target what;
  std::string contents;   // the whole file
  const char *why;        // part of the message
  bool cut_short = false; // small bounds whose values are missing: the target is made, then released
};

void PrintTo(const claim_case &c, std::ostream *os) {
  *os << c.name;
}

std::string bounds(std::initializer_list<std::int64_t> b) {
  return framed(raw<std::int64_t>(b));
}
// The range -big to big has 2^63 + 1 elements, one too many even before the multiplication by 8
// for a signed 64-bit count to hold it by a margin of two.
constexpr std::int64_t big = std::int64_t{1} << 62;

// The claim is computed from the bounds, not from last: 1 to 300000000 at 8 bytes each is
// 2400000000 bytes, although last is 0. The file size in the message is the real one, here 12
// bytes of flag plus 32 of bounds, 44 in total. In the text form, 0 to 343305330 is 343305331
// values, or 2746442648 bytes.
const claim_case claim_cases[] = {
    {"huge_upper_small_last", true, target::vector, flag_true + bounds({1, 300000000, 0}),
     "bounds 1 to 300000000 claim 2400000000 bytes in a file of 44 bytes"},
    {"last_below_lower", true, target::vector, flag_true + bounds({10, 300000009, 3}),
     "bounds 10 to 300000009 claim 2400000000 bytes"},
    {"upper_beyond_memory", true, target::vector, flag_true + bounds({1, std::int64_t{1} << 50, 0}),
     "claim 9007199254740992 bytes"},
    {"extent_beyond_64_bits", true, target::vector, flag_true + bounds({-big, big, -big}),
     "claim more than 9223372036854775807 bytes"},
    {"huge_values_record_promised", true, target::vector, flag_true + bounds({1, 300000000, 300000000}),
     "claim 2400000000 bytes"},
    // Both dimensions span more than 64 bits: the counts saturate rather than wrap.
    {"counts_2d_beyond_64_bits", true, target::array_2d, flag_true + bounds({-big, big, big, -big, big, big}),
     "claim more than"},
    {"lowest_lower_bound", true, target::vector,
     flag_true + bounds({std::numeric_limits<std::int64_t>::min(), 0, 0}), "claim more than"},
    {"huge_extents_2d", true, target::array_2d, flag_true + bounds({1, 100000, 0, 1, 100000, 0}),
     "bounds 1 to 100000 by 1 to 100000 claim 80000000000 bytes"},
    {"extents_2d_product_overflows", true, target::array_2d,
     flag_true + bounds({1, std::int64_t{1} << 40, 1, 1, std::int64_t{1} << 40, 1}), "claim more than"},
    {"huge_text_length", true, target::text, flag_true + bounds({100000000, 0}),
     "text lengths 100000000 and 0 claim 100000000 bytes"},
    {"text_cut_short", true, target::text, flag_true + bounds({5, 5}) + framed("abcde").substr(0, 7),
     "runs past the end of the file", true},
    {"text_record_missing", true, target::text, flag_true + bounds({5, 5}),
     "the file ends before the values that its bounds promise", true},
    {"values_2d_missing", true, target::array_2d, flag_true + bounds({1, 2, 2, 1, 2, 2}),
     "the file ends before the values that its bounds promise", true},
    // The text form: the same claims as lines.
    {"text_form_huge_upper", false, target::vector, "T\n0 343305330 4\n",
     "bounds 0 to 343305330 claim 2746442648 bytes in a file of 16 bytes"},
    {"text_form_huge_text_length", false, target::text, "T\n100000000 0\n", "claim 100000000 bytes"},
    {"text_form_huge_extents_2d", false, target::array_2d, "T\n1 100000 0 1 100000 0\n",
     "claim 80000000000 bytes"},
    {"text_form_values_cut_short", false, target::vector, "T\n1 4 4\n1 2\n",
     "the file ends before the values that its bounds promise", true},
    {"text_form_2d_values_cut_short", false, target::array_2d, "T\n1 2 2 1 2 2\n11 21 12\n",
     "the file ends before the values that its bounds promise", true},
    {"text_form_text_missing", false, target::text, "T\n5 5\n",
     "the file ends before the values that its bounds promise", true},
};

class ClaimBeyondTheFile : public RecordFile, public ::testing::WithParamInterface<claim_case> {};

TEST_P(ClaimBeyondTheFile, IsDamageWithNothingAllocated) {
  const claim_case &c = GetParam();
  put_bytes(c.contents, c.binary);
  error_handler eh;
  i8b st = 0;
  // The targets start with contents, so the checks below can tell a target that was released or
  // emptied from one that was not touched.
  farray1<i8b> v = ivec(1, 3);
  farray2<i8b> a(1, 2, 1, 2);
  std::optional<std::string> var = "old";
  std::string fixed(8, 'x');
  // Any guarded allocation the reader asks for fails and would show as io_err_no_memory.
  if (!c.cut_short)
    test_hooks::fail_guarded_allocation(0);
  switch (c.what) {
  case target::vector:
    read_integer_vector(eh, st, unit_, c.binary, v);
    break;
  case target::array_2d:
    read_integer_2d_array(eh, st, unit_, c.binary, a);
    break;
  case target::text:
    read_character_scalar(eh, st, unit_, c.binary, &fixed, &var);
    break;
  }
  // The armed failure is still there to be taken if the reader made no guarded allocation. For
  // cut_short cases none was armed, since their small targets may be allocated, and the || skips
  // the call.
  const bool seam_unused = c.cut_short || test_hooks::take_guarded_allocation_failure();
  test_hooks::fail_guarded_allocation(-1);
  EXPECT_TRUE(seam_unused) << "the reader asked for memory";
  EXPECT_EQ(st, io_err_corrupt_record);
  // Only the array that was read must be released; the other one still has its starting contents,
  // which is why the target is part of the condition.
  EXPECT_FALSE(v.allocated() && c.what == target::vector);
  EXPECT_FALSE(a.allocated() && c.what == target::array_2d);
  // The variable-length text is emptied, but the fixed one keeps its old characters because no
  // text was read into it.
  if (c.what == target::text) {
    EXPECT_FALSE(var.has_value());
    EXPECT_EQ(fixed, std::string(8, 'x'));
  }
  ASSERT_TRUE(eh.terminate);
  const error_message &m = eh.msg(eh.message_count);
  EXPECT_EQ(m.ecode, ehc_io_error);
  EXPECT_NE(m.message.find("damaged record file " + path()), std::string::npos) << m.message;
  EXPECT_NE(m.message.find(c.why), std::string::npos) << m.message;
}

INSTANTIATE_TEST_SUITE_P(Claims, ClaimBeyondTheFile, ::testing::ValuesIn(claim_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecordFile, FailedAllocationLeavesTheTargetUnallocated) {
  put_bytes(flag_true + bounds({1, 3, 3}) + framed(raw<std::int64_t>({1, 2, 3})));
  error_handler eh;
  i8b st = 0;
  farray1<i8b> v = ivec(1, 2);
  iwb last = -1;
  // Makes the reader's first guarded allocation fail. The file itself is valid, so the error must
  // be reported as lack of memory and not as damage. last is 3 all the same, as it comes from the
  // bounds.
  test_hooks::fail_guarded_allocation(0);
  read_integer_vector(eh, st, unit_, true, v, &last);
  EXPECT_EQ(st, io_err_no_memory);
  EXPECT_FALSE(v.allocated());
  EXPECT_EQ(last, 3);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(eh.message_count).iv, 3);
}

TEST_F(RecordFile, TextLengthsThatDoNotFitAreDamage) {
  // The stored length 5 exceeds the full length 2, which a writer can't produce, even though the
  // text record really does hold 5 characters.
  put_bytes(flag_true + framed(raw<std::int64_t>({2, 5})) + framed("abcde"));
  error_handler eh;
  i8b st = 0;
  std::optional<std::string> t;
  read_character_scalar(eh, st, unit_, true, nullptr, &t);
  EXPECT_EQ(st, io_err_corrupt_record);
  EXPECT_FALSE(t.has_value());
  EXPECT_TRUE(eh.terminate);
}

TEST_F(RecordFile, TextFormDamage) {
  i4b u = open(false);
  ASSERT_EQ(io_write_line(u, " T"), io_ok);
  ASSERT_EQ(io_write_line(u, " 1 1000000000 1000000000"), io_ok);
  ASSERT_EQ(io_write_line(u, " T"), io_ok);
  ASSERT_EQ(io_write_line(u, " 1 x 3"), io_ok);
  rewind();
  error_handler eh;
  i8b st = 0;
  farray1<i8b> v;
  read_integer_vector(eh, st, u, false, v);
  EXPECT_EQ(st, io_err_corrupt_record); // more values than the file has bytes
  EXPECT_FALSE(v.allocated());
  // The first failure stops after its bounds line, so once the status is cleared the second read
  // starts at the next " T" and fails on the x. The count of 2 shows that both errors were
  // recorded.
  st = 0;
  read_integer_vector(eh, st, u, false, v);
  EXPECT_EQ(st, io_err_corrupt_record);
  EXPECT_EQ(eh.message_count, 2);
}

// ---- file names ----

struct filename_case {
  const char *name, *extension;
  std::optional<bool> append, back;
  const char *result;
};

TEST(GetFilename, Cases) {
  // By default the name is cut at its first dot, so "a.b.c" becomes "a.bin"; with back set it is
  // cut at the last, giving "a.b.bin". Appending trims blanks on both sides of the name, while
  // replacing keeps the leading ones. A blank extension returns the name unchanged, trailing
  // blanks included.
  const filename_case cases[] = {
      {"data.txt", "bin", {}, {}, "data.bin"},
      {"data.txt", ".bin", {}, {}, "data.bin"},
      {"data.txt", "  bin  ", {}, {}, "data.bin"},
      {"data.txt", "bin", true, {}, "data.txt.bin"},
      {"  data.txt  ", "bin", true, {}, "data.txt.bin"},
      {"a.b.c", "bin", {}, {}, "a.bin"},
      {"a.b.c", "bin", {}, true, "a.b.bin"},
      {"  name  ", "res", {}, {}, "  name.res"},
      {".hidden", "res", {}, {}, ".res"},
      {"data.txt", "   ", {}, {}, "data.txt"},
      {"data.txt  ", "", true, {}, "data.txt  "},
  };
  for (const filename_case &c : cases) {
    // Starts with other text so that the blank-extension cases also prove that the result is
    // assigned.
    std::string result = "previous";
    get_filename(result, c.name, c.extension, c.append, c.back);
    EXPECT_EQ(result, c.result) << c.name << " + " << c.extension;
  }
}

} // namespace

} // namespace read_write_to_file_utils_test
