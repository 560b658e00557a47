// The design-matrix text file: the value forms, the slots of a row, and the file of a stand-alone job's
// design formation.
#include "job/design/writedesignmat.hpp"

#include "../../foundation/scratch_dir.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/design/aidsgn.hpp"
#include "job/design/design_mtx.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace writedesignmat_test {
namespace {

TEST(DesignValueText, FixedGeneralAndExponentForms) {
  const struct {
    wp v;
    const char *text;
  } cases[] = {
      {3.0, "    3.        "},      // F13.7 3.0000000 shortened
      {2.5, "    2.5       "},      // F13.7
      {-1.25, "   -1.25      "},    // F13.7
      {12.5, "    12.5      "},     // G14.5 12.500 shortened
      {100.0, "    100.      "},    // G14.5 100.00 shortened
      {0.0005, "   0.50000E-03"},   // exponent form left as written
      {1.0e9, "   0.10000E+10"},    // exponent form
      {0.0, "    0.        "},      // G14.5 0.0000
      {0.001, "   0.10000E-02"},    // not above the single-precision bound
      {0.0011, "    0.0011    "},   // above it: fixed
      {10.0, "    10.       "},     // 10 is no longer below the fixed bound
      {123456.0, "   0.12346E+06"}, // six digits before the point: exponent
  };
  for (const auto &c : cases)
    EXPECT_EQ(design_value_text(c.v), c.text) << c.v;
}

// A design of three rows in the store's compressed form: (value, column) runs, the response first.
struct three_rows {
  farray1<wp> values;
  farray1<i8b> columns;
  farray1<i8b> row_starts;
  i8b nentries = 0;
  three_rows() {
    const std::vector<std::vector<std::pair<wp, i8b>>> rows = {
        {{1.0, 1}, {2.5, 3}}, {{7.0, 1}, {0.0005, 2}, {12.5, 4}}, {{9.0, 1}, {3.0, 2}, {1.0e9, 5}}};
    values.allocate(1, 9);
    columns.allocate(1, 9);
    row_starts.allocate(1, 3);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      row_starts(static_cast<i8b>(r + 1)) = nentries;
      for (auto [v, c] : rows[r]) {
        ++nentries;
        values(nentries) = v;
        columns(nentries) = c;
      }
    }
    // What follows the last row must not be read: a stray column-2 entry.
    values(nentries + 1) = 99.0;
    columns(nentries + 1) = 2;
  }
};

class WriteDesignMat : public ScratchDir {};

TEST_F(WriteDesignMat, WritesEachRowInSixteenCharacterSlots) {
  three_rows d;
  error_handler eh;
  writedesignmat(eh, 3, 5, d.nentries, d.values, d.columns, d.row_starts, dir_ + "/job   ");
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "design matrix written to " + dir_ + "/job.des");
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_EQ(scratch_read(dir_ + "/job.des"),
            "     0.              2.5             0.              0.\n"
            "    0.50000E-03      0.              12.5            0.\n"
            "     3.              0.              0.             0.10000E+10\n");
  // The last row of a two-row reading ends at nentries, not at the spare entry after it.
  writedesignmat(eh, 1, 2, 2, d.values, d.columns, d.row_starts, dir_ + "/one");
  EXPECT_EQ(scratch_read(dir_ + "/one.des"), "     0.\n");
}

TEST_F(WriteDesignMat, EdgeCases) {
  three_rows d;
  error_handler eh;
  // No rows: an empty file, still reported.
  writedesignmat(eh, 0, 5, 0, d.values, d.columns, d.row_starts, dir_ + "/none");
  EXPECT_EQ(scratch_read(dir_ + "/none.des"), "");
  EXPECT_EQ(eh.msg(1).message, "design matrix written to " + dir_ + "/none.des");
  // Fewer than two columns: lines of one blank.
  writedesignmat(eh, 3, 1, d.nentries, d.values, d.columns, d.row_starts, dir_ + "/narrow");
  EXPECT_EQ(scratch_read(dir_ + "/narrow.des"), " \n \n \n");
  // A folder that does not exist.
  error_handler bad;
  writedesignmat(bad, 3, 5, d.nentries, d.values, d.columns, d.row_starts, dir_ + "/no/such/job");
  EXPECT_TRUE(bad.terminate);
  EXPECT_EQ(bad.msg(1).message, "unable to open file " + dir_ + "/no/such/job.des");
}

} // namespace
} // namespace writedesignmat_test
} // namespace ondrel
