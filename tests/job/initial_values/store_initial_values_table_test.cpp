/*
 * The table of initial values is built from parameter values, constraint codes and labels, and is
 * then read back from the table store. run() fills the three inputs in step, one place per
 * parameter, and the checks find the table and its columns by tag. Parameters without a label get
 * no row, and a repeated label prevents the table from being stored.
 */
#include "job/initial_values/store_initial_values_table.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondrel {
namespace store_initial_values_table_test {
namespace {

struct initvals_table : testing::Test {
  error_handler eh;
  output_table_store otst;
  string_array labels;
  farray1<wp> GAMMAS;
  farray1<i8b> GCON;

  // One parameter per label (an absent label is never set), values 0.1, 0.2, ... and the given codes.
  void run(const std::vector<std::optional<std::string>> &ls, const std::vector<i8b> &codes) {
    const i8b n = static_cast<i8b>(ls.size());
    labels.sat_resize(eh, n);
    GAMMAS.allocate(1, n);
    GCON.allocate(1, n);
    for (i8b i = 1; i <= n; ++i) {
      labels.elements(i).text = ls[static_cast<std::size_t>(i - 1)];
      GAMMAS(i) = 0.1 * static_cast<wp>(i);
      GCON(i) = codes[static_cast<std::size_t>(i - 1)];
    }
    store_initial_values_table(eh, otst, GAMMAS, GCON, labels);
  }
  // Needs a stored table: the search returns 0 when there is none.
  const output_table &table() const { return otst.table(otst.otst_find_table("TABLE_INITVALS")); }
  // The position counts within the columns of one type, so it can only be used with the accessor
  // of that type, for instance string_col for LABELS and FLAGS.
  i8b pos(const char *tag) const { return table().cinfo.column(table().cinfo.cit_find_column(tag)).pos; }
};

TEST_F(initvals_table, one_row_per_labelled_parameter_in_parameter_order) {
  run({"A", std::nullopt, "C", "D", "E"}, {4, 1, 0, 8, 9});
  ASSERT_EQ(eh.message_count, 0);
  const output_table &t = table();
  ASSERT_EQ(t.nrows, 4);
  EXPECT_EQ(t.alloc_nrows, 4);
  // Parameter 2 has no label, so row 2 shows parameter 3. The codes 4, 0, 8 and 9 become F, a dot,
  // H and H.
  const std::vector<i8b> ids{1, 3, 4, 5};
  const std::vector<std::string> names{"A", "C", "D", "E"}, flags{"F", ".", "H", "H"};
  for (i8b r = 1; r <= 4; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    EXPECT_EQ(t.integer_col(pos("IDS"), r), ids[k]);
    EXPECT_EQ(t.string_col(pos("LABELS")).elements(r).text.value_or("?"), names[k]);
    EXPECT_EQ(t.string_col(pos("FLAGS")).elements(r).text.value_or("?"), flags[k]);
    EXPECT_DOUBLE_EQ(t.real_col(pos("VALUES"), r), 0.1 * static_cast<wp>(ids[k]));
  }
  EXPECT_EQ(t.cinfo.column(t.cinfo.cit_find_column("FLAGS")).name, "Con_Flg");
}

TEST_F(initvals_table, no_labels_give_an_empty_table_with_its_columns) {
  run({}, {});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(table().nrows, 0);
  for (const char *tag : {"IDS", "LABELS", "VALUES", "FLAGS"})
    EXPECT_GT(table().cinfo.cit_find_column(tag), 0) << tag;
}

TEST_F(initvals_table, a_duplicate_label_is_an_internal_error_and_no_table) {
  // Trailing blanks do not count when labels are compared, so "A " repeats "A"; the message still
  // quotes it with its blank.
  run({"A", "B", "A "}, {1, 1, 1});
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "duplicate variance component label: A ");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(otst.otst_find_table("TABLE_INITVALS"), 0);
}

} // namespace
} // namespace store_initial_values_table_test
} // namespace ondrel
