/*
 * Checks how a variable is found among the datasets of a store and how its values are read from
 * the host array as scalars, vectors or matrices. The host arrays hold their own offsets, so an
 * expected value is also the position it must have come from. A read first goes through
 * udst_find_var, which gives a dataset number and a column, and which reports unknown, ambiguous
 * and unusable variables. The last test reaches the same path through the JSON getters, which
 * treat a text as a variable name once they are given the store.
 */
#include "json_access/user_dataset_store_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace ondrel {
namespace dataset_store_test {
namespace {

using testing_support::messages_of;

// A host array whose every element holds its own offset.
std::vector<wp> offsets(std::size_t n) {
  std::vector<wp> v(n);
  std::iota(v.begin(), v.end(), 0.0);
  return v;
}

// Both name and vars go in unescaped, so vars must already be JSON elements separated by commas,
// and name must not contain quotes.
std::string description(const char *name, i8b nobs, const char *order, const char *vars) {
  return std::string(R"({"name": ")") + name + R"(", "number_of_observations": )" + std::to_string(nobs) +
         R"(, "storage_order": ")" + order + R"(", "variables": [)" + vars + "]}";
}

std::vector<wp> values_of(const farray1<wp> &a) {
  return {a.begin(), a.end()};
}

// nrow and ncol are the extents of the host array and may exceed what the dataset needs, in which
// case the surplus elements have to be skipped.
struct offset_case {
  const char *label;
  const char *order;
  i8b nrow, ncol;
  std::vector<wp> b; // variable b at observations 1..3, as offsets into the host array
};

class DatasetOffsets : public ::testing::TestWithParam<offset_case> {};

TEST_P(DatasetOffsets, VariableValuesComeFromTheirOffsets) {
  const offset_case &c = GetParam();
  // Twenty elements cover the largest host in the table, which is 4 by 3.
  const std::vector<wp> host = offsets(20);
  user_dataset_store store;
  error_handler eh;
  store.udst_add(eh, description("d", 3, c.order, R"({"name": "a"}, {"name": "b"})"), host.data(), c.nrow,
                 c.ncol);
  ASSERT_EQ(eh.message_count, 0);
  farray1<wp> b;
  bool found = false;
  store.udst_get_value_real_wp_1d(eh, "b", b, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(values_of(b), c.b);
  // A scalar read takes the first observation. The start value -1 is no offset, so it cannot pass
  // for a result.
  wp first = -1;
  store.udst_get_value_real_wp(eh, "b", first);
  EXPECT_EQ(first, c.b.front());
}

// Consecutive columns of the host lie nrow elements apart. By columns, b is the second column and
// starts at offset nrow: with 5 rows it reads 5, 6, 7. By rows, b is the second row, so it starts
// at offset 1 and steps by nrow: with 4 rows it reads 1, 5, 9. Using the dataset's own counts as
// the step would go wrong in the rows with extra space.
const offset_case offset_cases[] = {
    {"column_major", "so_column_major", 3, 2, {3, 4, 5}},
    {"row_major", "so_row_major", 2, 3, {1, 3, 5}},
    {"column_major_with_extra_rows", "so_column_major", 5, 2, {5, 6, 7}},
    {"row_major_with_extra_rows", "so_row_major", 4, 3, {1, 5, 9}},
};

INSTANTIATE_TEST_SUITE_P(Table, DatasetOffsets, ::testing::ValuesIn(offset_cases),
                         [](const auto &info) { return std::string(info.param.label); });

class DatasetStore : public ::testing::Test {
protected:
  std::vector<wp> host = offsets(40);
  user_dataset_store store;
  error_handler eh;
  // Null data stands for the start of host, so this helper cannot be used to add a null array.
  void add(const std::string &text, i8b nrow, i8b ncol, const wp *data = nullptr) {
    store.udst_add(eh, text, data != nullptr ? data : host.data(), nrow, ncol);
  }
};

// Both datasets hold y, and the one added first wins. The warning is followed by two lines naming
// the datasets, and since it is no error the lookup still succeeds.
TEST_F(DatasetStore, FirstOfTwoHoldersIsUsedWithAWarning) {
  add(description("d1", 2, "so_column_major", R"({"name": "y"})"), 2, 1);
  add(description("d2", 2, "so_column_major", R"({"name": "x"}, {"name": "y"})"), 2, 2, host.data() + 10);
  i8b d = 0, c = 0;
  store.udst_find_var(eh, "y", d, c);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(c, 1);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text, "the variable y is not unique");
  EXPECT_EQ(m[0].etype, ehs_warning);
  EXPECT_EQ(m[1].text, "it appears in datasets d1 and d2");
  EXPECT_EQ(m[2].text, "the variable from d1 will be used");
  EXPECT_EQ(m[2].etype, ehs_continuation);
  EXPECT_FALSE(eh.terminate);

  error_handler quiet;
  // The final false silences the warning without changing which dataset is chosen.
  store.udst_find_var(quiet, "y", d, c, true, nullptr, false);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(quiet.message_count, 0);
}

// The first holder has no name to put into the two explaining lines, so they are left out, even
// though the second holder has one.
TEST_F(DatasetStore, UnnamedFirstHolderGivesTheWarningAlone) {
  add(R"({"number_of_observations": 1, "variables": [{"name": "y"}]})", 1, 1);
  add(description("d2", 1, "so_column_major", R"({"name": "y"})"), 1, 1);
  i8b d = 0, c = 0;
  store.udst_find_var(eh, "y", d, c);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "the variable y is not unique");
}

TEST_F(DatasetStore, DatasetNameStandsForItsFirstVariable) {
  add(description("w", 2, "so_column_major", R"({"name": "a"}, {"name": "b"})"), 2, 2);
  i8b d = 0, c = 0;
  store.udst_find_var(eh, "w", d, c);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(c, 1);
  // Within one dataset, case counts and trailing blanks do not, so "b   " finds variable 2 while B
  // finds nothing. An empty name matches nothing either.
  const user_dataset_info &info = store.udst_dataset(1).info;
  EXPECT_EQ(info.udit_find_var("b"), 2);
  EXPECT_EQ(info.udit_find_var("B"), 0);
  EXPECT_EQ(info.udit_find_var("b   "), 2);
  EXPECT_EQ(info.udit_find_var(""), 0);

  // Here w is a variable of the first dataset, and both the name and the second variable of the
  // other. The first dataset still wins the search. Inside the second, a variable called w goes
  // before the dataset name, so the answer is 2 and not 1.
  user_dataset_store two;
  two.udst_add(eh, description("v", 1, "so_column_major", R"({"name": "w"})"), host.data(), 1, 1);
  two.udst_add(eh, description("w", 2, "so_column_major", R"({"name": "a"}, {"name": "w"})"), host.data(), 2,
               2);
  two.udst_find_var(eh, "w", d, c, true, nullptr, false);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(two.udst_dataset(2).info.udit_find_var("w"), 2);
  EXPECT_EQ(eh.message_count, 0);
}

// When the fifth argument is false, an unknown variable shows only in found and in dataset number
// 0. The value getter does raise the error, which carries the routine name of the lookup, and it
// leaves v at 42.
TEST_F(DatasetStore, UnknownVariable) {
  add(description("d", 1, "so_column_major", R"({"name": "a"})"), 1, 1);
  i8b d = 5, c = 5;
  bool found = true;
  store.udst_find_var(eh, "q", d, c, false, &found);
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(eh.message_count, 0);
  wp v = 42;
  store.udst_get_value_real_wp(eh, "q", v, &found);
  EXPECT_EQ(v, 42);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "the variable q is unknown");
  EXPECT_EQ(eh.msg(1).routine, "UDST_FIND_VAR");
  EXPECT_TRUE(eh.terminate);
}

// Rounding halves to even would give 2 and -2 for the first two values, where 3 and -3 are wanted.
TEST_F(DatasetStore, IntegersRoundHalvesAwayFromZeroWithin32Bits) {
  const std::vector<wp> data{2.5, -2.5, 2.4999};
  add(description("d", 3, "so_column_major", R"({"name": "n"})"), 3, 1, data.data());
  farray1<i8b> n;
  store.udst_get_value_integer_1d(eh, "n", n);
  ASSERT_EQ(n.size(), 3);
  EXPECT_EQ(n(1), 3);
  EXPECT_EQ(n(2), -3);
  EXPECT_EQ(n(3), 2);
  EXPECT_EQ(eh.message_count, 0);
}

// Values from a dataset are held to 32 bits even though i8b has room for 3e9, unlike integers
// written in the JSON itself. One bad value costs the whole vector: observations 1 and 2 are valid
// but are not returned.
TEST_F(DatasetStore, IntegerBeyond32BitsIsOutOfRange) {
  const std::vector<wp> data{1, 2, 3e9};
  add(description("d", 3, "so_column_major", R"({"name": "n"})"), 3, 1, data.data());
  farray1<i8b> n;
  store.udst_get_value_integer_1d(eh, "n", n);
  EXPECT_FALSE(n.allocated());
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "the variable n holds a value at observation 3 that is out of the range of a 32-bit integer");
  EXPECT_TRUE(eh.terminate);

  const std::vector<wp> one{-3e9};
  user_dataset_store s;
  error_handler e;
  s.udst_add(e, description("d", 1, "so_column_major", R"({"name": "m"})"), one.data(), 1, 1);
  // A failed scalar read leaves the caller's value alone, so the 7 must survive.
  i8b v = 7;
  s.udst_get_value_integer(e, "m", v);
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(e.terminate);
}

// The host stores one variable per row, yet the result has observations as rows and variables as
// columns, running from the named variable to the last. Variable j at observation i sits at offset
// (j - 1) + 3 * (i - 1), so c at observation 2 is 2 + 3 = 5.
TEST_F(DatasetStore, MatrixFromTheVariableOnwards) {
  add(description("d", 2, "so_row_major", R"({"name": "a"}, {"name": "b"}, {"name": "c"})"), 3, 2);
  farray2<wp> m;
  store.udst_get_value_real_wp_2d(eh, "c", m);
  ASSERT_EQ(m.extent(1), 2);
  ASSERT_EQ(m.extent(2), 1);
  EXPECT_EQ(m(2, 1), 5);
  // m still has the shape 2 x 1 from the read of c and has to be reshaped to 2 x 3.
  store.udst_get_value_real_wp_2d(eh, "a", m);
  ASSERT_EQ(m.extent(2), 3);
  EXPECT_EQ(m(1, 1), 0);
  EXPECT_EQ(m(2, 1), 3);
  EXPECT_EQ(m(1, 2), 1);
  EXPECT_EQ(m(2, 3), 5);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(DatasetStore, LogicalCannotBeTaken) {
  add(description("d", 1, "so_column_major", R"({"name": "a"})"), 1, 1);
  bool v = true;
  store.udst_get_value_logical(eh, "a", v);
  EXPECT_FALSE(v);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  EXPECT_EQ(eh.msg(1).message, "a logical value taken from the data set variable a is not implemented yet");
  EXPECT_TRUE(eh.terminate);

  // The lookup comes first, so for an unknown name the message is about the name, and v keeps its
  // value instead of turning false.
  error_handler e;
  v = true;
  store.udst_get_value_logical(e, "zz", v);
  EXPECT_TRUE(v);
  ASSERT_EQ(e.message_count, 1);
  EXPECT_EQ(e.msg(1).message, "the variable zz is unknown");
}

TEST_F(DatasetStore, FailedAddIsKeptButItsVariablesCannotBeRead) {
  i8b position = 0;
  store.udst_add(eh, description("pheno", 3, "so_column_major", R"({"name": "y"})"), host.data(), 2, 1,
                 &position);
  EXPECT_EQ(position, 1);
  ASSERT_TRUE(eh.terminate);
  // Each step gets a handler of its own, so that message_count and terminate speak for that step
  // alone.
  error_handler next;
  store.udst_add(next, description("other", 1, "so_column_major", R"({"name": "y"}, {"name": "z"})"),
                 host.data(), 1, 2, &position);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(store.udst_size(), 2);
  EXPECT_FALSE(store.udst_dataset(1).udt_usable());
  EXPECT_TRUE(store.udst_dataset(1).info.populated);

  // The failed dataset comes first and holds y, and so does the second one, which is usable. The
  // lookup does not move on to the second: it reports an error, so that a failed add cannot
  // quietly change which data is read. No warning about uniqueness is added.
  error_handler e;
  wp v = -1;
  bool found = true;
  store.udst_get_value_real_wp(e, "y", v, &found);
  EXPECT_EQ(v, -1);
  EXPECT_FALSE(found);
  ASSERT_EQ(e.message_count, 1);
  EXPECT_EQ(e.msg(1).message,
            "the variable y cannot be used because dataset pheno was not added successfully");
  EXPECT_TRUE(e.terminate);

  // A variable only the good data set holds is read as usual.
  error_handler ok;
  // z is the second variable of a 1 x 2 host, so its only value is at offset 1.
  store.udst_get_value_real_wp(ok, "z", v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ok.message_count, 0);
}

TEST_F(DatasetStore, FailedAddOfAnUnnamedDatasetIsNamedByItsNumber) {
  // Five observations do not fit the 2 x 1 host, so this add fails. With no name to quote, the
  // later message falls back on the position in the store.
  add(R"({"number_of_observations": 5, "variables": [{"name": "y"}]})", 2, 1);
  error_handler e;
  i8b d = 0, c = 0;
  store.udst_find_var(e, "y", d, c);
  ASSERT_EQ(e.message_count, 1);
  EXPECT_EQ(e.msg(1).message, "the variable y cannot be used because dataset 1 was not added successfully");
}

TEST_F(DatasetStore, ResetEmptiesTheStore) {
  add(description("d", 1, "so_column_major", R"({"name": "a"})"), 1, 1);
  store.udst_reset();
  EXPECT_EQ(store.udst_size(), 0);
}

// so_unknown is a code with a name of its own, while codes without one, such as 5, print as
// UNKNOWN. The second argument drops the number in parentheses, and only that short form can be
// read back: "so_row_major (2)" gives so_unknown.
TEST(StorageOrder, NamesAndCodes) {
  EXPECT_EQ(storage_order_int_2_string(so_unknown), "so_unknown (-99)");
  EXPECT_EQ(storage_order_int_2_string(1), "so_column_major (1)");
  EXPECT_EQ(storage_order_int_2_string(5), "UNKNOWN (5)");
  EXPECT_EQ(storage_order_int_2_string(7, false), "UNKNOWN");
  EXPECT_EQ(storage_order_int_2_string(2, false), "so_row_major");
  EXPECT_EQ(storage_order_string_2_int("so_row_major   "), so_row_major);
  EXPECT_EQ(storage_order_string_2_int("SO_ROW_MAJOR"), so_unknown);
  EXPECT_EQ(storage_order_string_2_int(" so_row_major"), so_unknown);
  EXPECT_EQ(storage_order_string_2_int("so_row_major (2)"), so_unknown);
  EXPECT_EQ(storage_order_string_2_int("so_column_major"), so_column_major);
}

// The getters resolve a text that names a variable when they are given the store.
TEST_F(DatasetStore, GettersTakeValuesFromTheStore) {
  // Stored by columns, a holds 0, 1, 2 and b holds 3, 4, 5. Scalars below therefore expect 0 for a
  // and 3 for b.
  add(description("d", 3, "so_column_major", R"({"name": "a"}, {"name": "b"})"), 3, 2);
  json_core json;
  json_tree root(json.parse(R"({"v": "b", "n": "a", "q": "nope", "f": "a", "m": "a"})"));
  wp x = 0;
  get_value_from_jptr_real_wp_by_key(eh, json, root.get(), "v", x, {.udst = &store});
  EXPECT_EQ(x, 3);
  // The first value of a is 0, so n starts at 5 to show that it really was written.
  i4b n = 5;
  get_value_from_jptr_integer_i4b_by_key(eh, json, root.get(), "n", n, {.udst = &store});
  EXPECT_EQ(n, 0);
  farray1<wp> v;
  get_value_from_jptr_real_wp_1d_by_key(eh, json, root.get(), "v", v, {.udst = &store});
  EXPECT_EQ(values_of(v), (std::vector<wp>{3, 4, 5}));
  farray1<i8b> iv;
  get_value_from_jptr_integer_1d(eh, json, json.get(root.get(), "v"), iv, {.udst = &store});
  EXPECT_EQ(iv.size(), 3);
  farray2<wp> m;
  // Starting from a, the matrix takes in b as well, which gives two columns.
  get_value_from_jptr_real_wp_2d_by_key(eh, json, root.get(), "m", m, {.udst = &store});
  EXPECT_EQ(m.extent(2), 2);
  EXPECT_EQ(eh.message_count, 0);

  // Without the store a variable name is only a text.
  get_value_from_jptr_real_wp_by_key(eh, json, root.get(), "v", x);
  // The handler was still empty before this call, so the two messages are the error and the path
  // that follows it.
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "invalid value supplied, was expecting a real scalar, supplied value = b");

  // With the store given, a text that names no variable fails in the lookup. That yields a single
  // message without a path line, and x stays at 9.
  error_handler e;
  x = 9;
  get_value_from_jptr_real_wp_by_key(e, json, root.get(), "q", x, {.udst = &store});
  EXPECT_EQ(x, 9);
  ASSERT_EQ(e.message_count, 1);
  EXPECT_EQ(e.msg(1).message, "the variable nope is unknown");

  error_handler l;
  bool flag = true;
  get_value_from_jptr_logical_by_key(l, json, root.get(), "f", flag, {.udst = &store});
  EXPECT_FALSE(flag);
  ASSERT_EQ(l.message_count, 1);
  EXPECT_EQ(l.msg(1).ecode, ehc_not_implemented);
}

} // namespace
} // namespace dataset_store_test
} // namespace ondrel
