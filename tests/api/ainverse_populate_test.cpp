// The A-inverse object's tables from an engine state filled by hand, so that every source the engine
// may leave (or not) is covered whatever pedigree produced it.
#include "api/ainv_object_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace ainverse_populate_test {
namespace {

// The names of the store's tables in registration order.
std::vector<std::string> table_names(const output_table_store &st) {
  std::vector<std::string> names;
  // Tables are numbered from 1, and one without a name shows as "?" so that it still takes its
  // place in the comparison.
  for (i8b i = 1; i <= st.ntables; ++i)
    names.push_back(st.table(i).name.value_or("?"));
  return names;
}

// A 2 x 2 inverse held as a linked list: rows 1 and 2, elements (1,1), (2,1), (2,2).
void fill_linked_list(sparse_mtx_llist &m) {
  // Row 1 of IX holds the keys and row 2 the position of the next element, 0 ending a chain.
  // Element 1 stands alone, while element 2 leads to element 3, which is the last.
  m.sm_type = sm_linked_list;
  m.IX.allocate(1, 2, 1, 3);
  m.X.allocate(1, 3);
  const i8b keys[3] = {1, 1, 2}, links[3] = {0, 3, 0};
  const wp values[3] = {2.0, -1.0, 2.5};
  // The engine arrays are allocated with lower bound 1 and the local ones start at 0, hence the k
  // - 1.
  for (i8b k = 1; k <= 3; ++k) {
    m.IX(1, k) = keys[k - 1];
    m.IX(2, k) = links[k - 1];
    m.X(k) = values[k - 1];
  }
  m.LX = 3;
  m.SIZE = 3;
}

TEST(ainverse_populate, a_linked_list_inverse_keeps_its_next_positions) {
  ainv_object o;
  error_handler eh;
  // The bounds 0 to 2 leave room for the unknown parent at index 0 besides the two animals.
  o.ainv.inbreeding.allocate(0, 2, 0.0);
  o.ainv.inbreeding(0) = -1;
  o.ainv.level_or_sex.allocate(1, 2, 1.0);
  fill_linked_list(o.ainv.SMTX);
  o.ainv.logdet = 0.25;
  o.ainv.inverted = true;
  o.ainvt_populate_table_store(eh);
  ASSERT_EQ(eh.message_count, 0);
  // The pedigree and the identities were not filled, so they add no table and the matrix comes
  // third.
  EXPECT_EQ(table_names(o.otst),
            (std::vector<std::string>{"TABLE_AINV_INBREEDING", "TABLE_AINV_GENDER", "TABLE_AINV_A"}));
  const output_table &a = o.otst.table(3);
  EXPECT_EQ(a.type, 4);
  EXPECT_EQ(a.nrows, 3);
  ASSERT_EQ(a.cinfo.ncol, 3);
  // The third column of the table is the second integer column, since the first column holds the
  // real values. That is why the next positions are read below with integer_col(2, ...).
  EXPECT_EQ(a.cinfo.column(3).tag.value_or(""), "POS_NEXT");
  EXPECT_EQ(a.cinfo.column(3).name.value_or(""), "NXT_LOC");
  EXPECT_EQ(a.integer_col(1, 2), 1); // row key of element 2
  EXPECT_EQ(a.integer_col(2, 2), 3); // its next position
  EXPECT_EQ(a.real_col(1, 3), 2.5);
  EXPECT_EQ(o.otst.table(2).cinfo.column(1).name.value_or(""), "GENDER");
  // Every engine array is released once copied, and the engine is reset.
  EXPECT_FALSE(o.ainv.inbreeding.allocated());
  EXPECT_FALSE(o.ainv.level_or_sex.allocated());
  EXPECT_FALSE(o.ainv.SMTX.X.allocated());
  EXPECT_FALSE(o.ainv.inverted);
  wp logdet = 0;
  i8b inverted = 0;
  // The scalars were copied to the store before the engine was reset, so they still give 0.25 and
  // true. The logical is read through the integer pointer, with null in the place of the real one,
  // and comes back as 1.
  o.otst.otst_output_scalar(eh, "SCALAR_LOGDET", &logdet);
  o.otst.otst_output_scalar(eh, "SCALAR_INVERTED", nullptr, &inverted);
  EXPECT_EQ(logdet, 0.25);
  EXPECT_EQ(inverted, 1);
}

TEST(ainverse_populate, empty_sources_give_tables_without_rows_and_absent_ones_none) {
  ainv_object o;
  error_handler eh;
  // An upper bound one below the lower one makes an array that is allocated but has no elements,
  // which differs from one not allocated at all: the first gives a table without rows, the second
  // no table.
  o.ainv.inbreeding.allocate(0, -1);
  o.ainv.pedigree.allocate(1, 0, 1, 3);
  o.ainvt_populate_table_store(eh);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(table_names(o.otst), (std::vector<std::string>{"TABLE_AINV_INBREEDING", "TABLE_AINV_PEDIGREE"}));
  EXPECT_EQ(o.otst.table(1).nrows, 0);
  EXPECT_EQ(o.otst.table(2).cinfo.ncol, 3);
  // Both scalars are stored even though this test sets neither of them.
  EXPECT_EQ(o.otst.nscalars, 2);
}

TEST(ainverse_populate, an_unexpected_matrix_form_stops_before_the_identities_and_scalars) {
  ainv_object o;
  error_handler eh;
  o.ainv.inbreeding.allocate(0, 1, 0.0);
  fill_linked_list(o.ainv.SMTX);
  // The arrays stay well formed and only the type is changed, so the error can come from nothing
  // else.
  o.ainv.SMTX.sm_type = sm_compressed;
  // An identity is present so that the missing table below shows an early stop and not an empty
  // source.
  o.ainv.uid.sat_set(eh, "A");
  o.ainvt_populate_table_store(eh);
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_NE(eh.msg(1).message.find("was expecting SMTX to have a type of sm_linked_list or sm_sparse in the "
                                   "ainverse type, type = "),
            std::string::npos);
  // The inbreeding table is saved before the matrix form is checked, and it stays in the store
  // after the error.
  EXPECT_EQ(table_names(o.otst), (std::vector<std::string>{"TABLE_AINV_INBREEDING"}));
  EXPECT_EQ(o.otst.nscalars, 0);
  EXPECT_EQ(o.ainv.uid.sat_size(), 1); // the engine is not reset
}

TEST(ainverse_dump, shows_the_request_else_says_there_is_nothing) {
  ainv_object o;
  std::string text;
  // Both dumps below go into one capture, so the expected text at the end holds the two blocks one
  // after the other.
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  o.ainvt_dump();
  o.jstr = "{\"id\": [\"A\"]}";
  // The argument replaces the default heading "ODR object" in the opening and closing lines.
  o.ainvt_dump("AINV");
  ASSERT_EQ(io_captured_text(unit_stdout, text), io_ok);
  io_close(unit_stdout);
  // A blank request with results shows the results.
  ainv_object with_results;
  with_results.jstr = "   ";
  error_handler eh;
  // A single scalar is enough for the store to count as holding results.
  with_results.otst.otst_save_scalar_logical(eh, "SCALAR_INVERTED", true);
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  with_results.ainvt_dump();
  std::string results;
  ASSERT_EQ(io_captured_text(unit_stdout, results), io_ok);
  io_close(unit_stdout);
  EXPECT_EQ(results.rfind("ODR object ...\nALL OUTPUT ...\n", 0), 0u) << results;
  EXPECT_NE(results.find("SCALAR_INVERTED"), std::string::npos) << results;
  EXPECT_EQ(text, "ODR object ...\n"
                  " no information available\n"
                  "... ODR object\n"
                  "AINV ...\n"
                  " JSON file ...\n"
                  "{\"id\": [\"A\"]}\n"
                  " ... JSON file\n"
                  "... AINV\n");
}

} // namespace
} // namespace ainverse_populate_test
} // namespace ondrel
