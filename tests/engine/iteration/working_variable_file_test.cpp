// The working-variable file: opened by the first block of the first section only, one line per
// non-zero cell of the block's rows, the open failure.
#include "engine/iteration/working_variable_file.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace working_variable_file_test {
namespace {

class WorkingVariableFile : public ScratchDir {};

// Rows 1..4 as heads; row 2 continues in cell 5, row 3 in cells 6 and 7 (a zero in 6).
farray1<linklist> four_rows() {
  farray1<linklist> c(1, 7);
  c(1) = {1, 0, 2.5};
  c(2) = {1, 5, -1.25};
  c(3) = {2, 6, 1e-8};
  c(4) = {0, 0, 0.0}; // an empty row
  c(5) = {3, 0, 4.0};
  c(6) = {3, 7, 0.0};
  c(7) = {4, 0, 123456.0};
  return c;
}

TEST_F(WorkingVariableFile, BlocksOfTwoSectionsInOneFile) {
  const farray1<linklist> cells = four_rows();
  error_handler eh;
  i4b unit = -1;
  const std::string stem = dir_ + "/job";
  aidwvr(eh, 1, 1, 2, stem + "  ", "ASIS", cells, unit); // opens the file
  ASSERT_NE(unit, -1);
  aidwvr(eh, 1, 3, 4, stem, "ASIS", cells, unit);
  aidwvr(eh, 2, 1, 1, stem, "ASIS", cells, unit); // a later section writes on
  io_close(unit);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(scratch_read(stem + ".wvr"), "    ROW  VPAR  Working_Variable\n"
                                         "      1      1   2.50000    \n"
                                         "      2      1  -1.25000    \n"
                                         "      2      3   4.00000    \n"
                                         "      3      2  0.100000E-07\n"
                                         "      3      4   123456.    \n"
                                         "      1      1   2.50000    \n");
}

TEST_F(WorkingVariableFile, NothingBeforeTheOpeningCallAndTheOpenFailure) {
  const farray1<linklist> cells = four_rows();
  error_handler eh;
  i4b unit = -1;
  aidwvr(eh, 2, 1, 4, dir_ + "/job", "ASIS", cells, unit); // not the opening call
  EXPECT_EQ(unit, -1);
  EXPECT_FALSE(scratch_exists(dir_ + "/job.wvr"));
  aidwvr(eh, 1, 1, 4, dir_ + "/no/such/job", "ASIS", cells, unit);
  EXPECT_EQ(unit, -1);
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(rtrim_view(eh.msg(1).message), "unable to open file " + dir_ + "/no/such/job.wvr");
}

} // namespace
} // namespace working_variable_file_test
} // namespace ondrel
