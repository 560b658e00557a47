#include "foundation/read_write_to_file_utils.hpp"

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

using namespace ondrel;

namespace {

// A record file in a directory of its own, written and then read back through one unit.
class RecordFile : public ScratchDir {
protected:
  std::string path() const { return dir_ + "/records.bin"; }
  i4b open(bool binary) {
    io_settings s;
    s.form = binary ? io_form::unformatted : io_form::formatted;
    s.status = io_file_status::unknown;
    EXPECT_EQ(io_open_new_unit(unit_, path(), s), io_ok) << io_message();
    units_.push_back(unit_);
    return unit_;
  }
  void rewind() { ASSERT_EQ(io_rewind(unit_), io_ok); }
  std::string bytes() {
    io_flush(unit_);
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void put_bytes(const std::string &b) {
    if (unit_ >= 0)
      io_close(unit_);
    file("records.bin", b);
    open(true);
  }

  i4b unit_ = -1;
};

// Records built by hand, independently of the module: a 4-byte count, the data, the count again.
template <class T> std::string raw(std::initializer_list<T> values) {
  std::string data(values.size() * sizeof(T), '\0');
  std::memcpy(data.data(), values.begin(), data.size());
  return data;
}
std::string framed(const std::string &data) {
  std::int32_t n = static_cast<std::int32_t>(data.size());
  std::string c(4, '\0');
  std::memcpy(c.data(), &n, 4);
  return c + data + c;
}
const std::string flag_true = framed(raw<std::int32_t>({-1}));
const std::string flag_false = framed(raw<std::int32_t>({0}));

farray1<i8b> ivec(iwb lb, iwb ub) {
  farray1<i8b> v(lb, ub);
  for (iwb i = lb; i <= ub; ++i)
    v(i) = 10 * i;
  return v;
}

// ---- both forms ----

class Records : public RecordFile, public ::testing::WithParamInterface<bool> {};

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

const vector_case vector_cases[] = {
    {"unallocated", false, 1, 0, {}, {}, false, 0, 0, 0},
    {"whole", true, -2, 4, {}, {}, true, -2, 4, 4},
    {"last_with_shrink", true, 3, 10, 5, {}, true, 3, 5, 5},
    {"last_without_shrink", true, 3, 10, 5, false, true, 3, 10, 5},
    {"last_below_lower", true, 1, 4, 0, {}, true, 1, 0, 0},
    {"empty_with_lower_7", true, 7, 6, {}, {}, true, 1, 0, 0},
    {"last_beyond_upper", true, 1, 3, 9, false, true, 1, 3, 3},
};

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
    iwb last = -5, last_r = -5;
    read_integer_vector(eh, st, u, binary, v, &last, 99);
    ASSERT_EQ(st, c.read_allocated ? 1 : 0); // 99 is never the size: the check fails, the vector is read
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
  EXPECT_EQ(b.storage(), a.storage());
  EXPECT_EQ(l1, 3);
  EXPECT_EQ(l2, 4);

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

TEST_P(Records, Texts) {
  const bool binary = GetParam();
  i4b u = open(binary);
  i8b st = 0;
  for (const text_case &c : text_cases) {
    write_character_scalar(st, u, binary, std::nullopt, &c.text, c.shrink);
    write_character_scalar(st, u, binary, std::nullopt, &c.text, c.shrink);
  }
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
  write_real_wp_vector(st, u, true, r, 5);
  write_integer_vector(st, u, true, farray1<i8b>());
  write_integer_vector(st, u, true, farray1<i8b>(7, 6));
  farray2<i8b> a(1, 2, 1, 2);
  a(1, 1) = 11, a(2, 1) = 21, a(1, 2) = 12, a(2, 2) = 22;
  write_integer_2d_array(st, u, true, a);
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
  EXPECT_EQ(eh.terminate, c.message);
  if (c.message) {
    EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_io_error);
    EXPECT_NE(eh.msg(eh.message_count).message.find("damaged record file"), std::string::npos);
    EXPECT_EQ(eh.msg(eh.message_count).routine, "READ_INTEGER_VECTOR");
  }
}

const std::string bounds_1_4 = framed(raw<std::int64_t>({1, 4, 4}));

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
        damage_case{"missing_values_record", flag_true + bounds_1_4, io_end_of_file, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecordFile, BoundsBeyondMemoryAreAnAllocationFailure) {
  // No values are stored, but the bounds ask for 2^62 elements: an allocation failure, never tried.
  put_bytes(flag_true + framed(raw<std::int64_t>({1, std::int64_t{1} << 62, 0})));
  error_handler eh;
  i8b st = 0;
  farray1<wp> v;
  iwb last = -1;
  read_real_wp_vector(eh, st, unit_, true, v, &last);
  EXPECT_EQ(st, io_err_no_memory);
  EXPECT_FALSE(v.allocated());
  EXPECT_EQ(last, 0);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(eh.message_count).iv, std::int64_t{1} << 62);
}

TEST_F(RecordFile, TextLengthsThatDoNotFitAreDamage) {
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
    std::string result = "previous";
    get_filename(result, c.name, c.extension, c.append, c.back);
    EXPECT_EQ(result, c.result) << c.name << " + " << c.extension;
  }
}

} // namespace
