/*
 * Checks the text that a dataset store prints about itself, by capturing standard output and
 * picking lines out of it. The fixture opens the capture before a test and closes it afterwards;
 * in between, the test fills a store, dumps it and only then reads the lines back. Data rows are
 * compared as whole strings, so column widths and number formats are part of what is fixed here.
 */
#include "json_access/user_dataset_store_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace dataset_dump_test {
namespace {

class DatasetDump : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running, so no test dumps without a capture
  // in place.
  void SetUp() override { ASSERT_EQ(io_open_capture(unit_stdout), io_ok); }
  void TearDown() override { io_close(unit_stdout); }
  // Text after the last newline is dropped, so a line counts only once it has been ended.
  std::vector<std::string> printed_lines() {
    std::string t;
    EXPECT_EQ(io_captured_text(unit_stdout, t), io_ok);
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(t.substr(at, nl - at));
    return lines;
  }
  static bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    for (const auto &l : lines)
      if (l == line)
        return true;
    return false;
  }
};

// The host is read by columns, so observation 1 pairs elements 0 and 25, which hold 0.5 and 25.5.
// Of the 25 observations the first five and the last five are printed, hence rows[5] is
// observation 21.
TEST_F(DatasetDump, LongDatasetShowsItsHeadAndTail) {
  std::vector<wp> host(50);
  for (std::size_t k = 0; k < host.size(); ++k)
    host[k] = static_cast<wp>(k) + 0.5;
  user_dataset_store store;
  error_handler eh;
  store.udst_add(
      eh, R"({"name": "d", "number_of_observations": 25, "variables": [{"name": "a"}, {"name": "b"}]})",
      host.data(), 25, 2);
  ASSERT_EQ(eh.message_count, 0);
  store.udst_dump(0, "USER SUPPLIED DATA");
  const auto lines = printed_lines();
  std::vector<std::string> rows;
  // A data row takes 5 characters for the observation number and 12 for each of the two values, 29
  // in all.
  for (const auto &l : lines)
    if (l.size() == 29 && l.find('E') != std::string::npos)
      rows.push_back(l);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], "    1  0.5000E+00  0.2550E+02");
  EXPECT_EQ(rows[4], "    5  0.4500E+01  0.2950E+02");
  EXPECT_EQ(rows[5], "   21  0.2050E+02  0.4550E+02");
  EXPECT_EQ(rows[9], "   25  0.2450E+02  0.4950E+02");
  EXPECT_TRUE(has_line(lines, " ... <truncated> ..."));
  EXPECT_EQ(lines.front(), "USER SUPPLIED DATA ...");
  EXPECT_EQ(lines.back(), "... USER SUPPLIED DATA");
  EXPECT_TRUE(has_line(lines, "Dataset 1 ..."));
}

// The first dump spreads twelve values over two lines, ten and then two, the second without an
// observation number. The second dump stops at 3 columns and needs one line, which makes three.
TEST_F(DatasetDump, RowsWrapAfterTenValuesAndColumnsCanBeLimited) {
  std::vector<wp> host(12, 1.0);
  user_dataset_store store;
  error_handler eh;
  store.udst_add(eh, R"({"number_of_observations": 1, "number_of_variables": 12})", host.data(), 1, 12);
  store.udst_dump(0, "T");
  store.udst_dump(0, "U", 10, 3);
  const auto lines = printed_lines();
  std::vector<std::string> rows;
  for (const auto &l : lines)
    if (l.find("0.1000E+01") != std::string::npos)
      rows.push_back(l);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), 5u + 10 * 12);
  EXPECT_EQ(rows[1], "  0.1000E+01  0.1000E+01");
  EXPECT_EQ(rows[2], "    1  0.1000E+01  0.1000E+01  0.1000E+01");
}

// Four observations do not fit a 2 x 1 host, and the second text describes no dataset. Both
// entries stay in the store, and the dump has to cope with them.
TEST_F(DatasetDump, FailedAddShowsNoData) {
  std::vector<wp> host(4, 0.0);
  user_dataset_store store;
  error_handler eh;
  store.udst_add(eh, R"({"number_of_observations": 4, "number_of_variables": 1})", host.data(), 2, 1);
  store.udst_add(eh, R"({"name": 1})", host.data(), 2, 1);
  store.udst_dump(0, "T");
  const auto lines = printed_lines();
  bool not_associated = false, none = false;
  for (const auto &l : lines) {
    not_associated =
        not_associated || (l.find("DAT") == 0 && l.find("<not associated>") != std::string::npos);
    none = none || l.find("none specified") == 0;
  }
  EXPECT_TRUE(not_associated);
  EXPECT_TRUE(none);
}

} // namespace
} // namespace dataset_dump_test
} // namespace ondrel
