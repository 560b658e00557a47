// The score and AI-matrix files: which parameters take score positions, which get lines, the
// component-code column, the rows of the AI matrix and the open failures.
#include "fit/reports/score_files.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace score_files_test {
namespace {

// Runs prscore on small made-up fits and reads back the .sco and .aim files it writes under a stem
// in the scratch directory. Expected tables are compared as numbers, so column widths matter only
// in the header check and the two layout checks after the loop. This helper turns text into one
// row of doubles per line and stops at the first token that is not a number, so the .sco header
// gives an empty row. The second test blocks the opening of one file at a time and checks the
// error handler and what is left on disk.
std::vector<std::vector<double>> numbers_by_line(const std::string &text) {
  std::vector<std::vector<double>> v;
  for (const std::string &l : scratch_lines(text)) {
    std::istringstream in(l);
    std::vector<double> row;
    for (double x; in >> x;)
      row.push_back(x);
    v.push_back(row);
  }
  return v;
}

class ScoreFiles : public ScratchDir {};

TEST_F(ScoreFiles, PositionsLinesAndMatrixRows) {
  // The defaults describe an ordinary parameter, so {} in a case is one that takes a score
  // position and gets a line.
  struct param {
    i8b type = 1;
    i8b component = 0;
    bool absent = false;
  };
  struct score_case {
    const char *what;
    std::vector<param> params;
    i8b skipped;
    // Indexed by position, not parameter: in the first case parameter 3 reads 4.5 from position 4,
    // and the 99.0 at skipped position 3 must never show up.
    std::vector<wp> scores;               // by score position
    std::vector<std::vector<double>> sco; // per line: i, value, type, constraint, score, VCcode
    // Rows and columns without a .sco line are both left out: in the second case positions 1 and 3
    // remain, giving 11, then 31 and 33.
    std::vector<std::vector<double>> aim; // per line of the .aim file
  };
  // AI element (r, c) of the packed matrix is 10 r + c.
  const std::vector<score_case> cases = {
      {"position 3 is skipped: four parameters take 1, 2, 4, 5",
       {{}, {}, {}, {}},
       3,
       {1.5, 2.5, 99.0, 4.5, 5.5},
       {{1, 0.1, 1, 1, 1.5, 0}, {2, 0.2, 1, 2, 2.5, 0}, {3, 0.3, 1, 3, 4.5, 0}, {4, 0.4, 1, 4, 5.5, 0}},
       {{11}, {21, 22}, {41, 42, 44}, {51, 52, 54, 55}}},
      {"type 0 and absent take no position; a tied one takes a position but no line",
       {{}, {.type = 0}, {.absent = true}, {.component = 1}, {.component = 5}},
       0,
       {1.5, 2.5, 3.5},
       {{1, 0.1, 1, 1, 1.5, 0}, {5, 0.5, 1, 5, 3.5, 5}},
       {{11}, {31, 33}}},
      {"negative codes count their lines; a zero score is left out",
       {{.component = -1}, {.component = -1}, {.component = -2}, {.component = -3}},
       0,
       {1.5, 0.0, 2.5, 3.5},
       {{1, 0.1, 1, 1, 1.5, 1}, {3, 0.3, 1, 3, 2.5, 2}, {4, 0.4, 1, 4, 3.5, 3}},
       {{11}, {31, 33}, {41, 43, 44}}},
      {"seven written parameters: rows six and seven run on a second line",
       {{}, {}, {}, {}, {}, {}, {}},
       0,
       {1, 2, 3, 4, 5, 6, 7},
       {{1, 0.1, 1, 1, 1, 0},
        {2, 0.2, 1, 2, 2, 0},
        {3, 0.3, 1, 3, 3, 0},
        {4, 0.4, 1, 4, 4, 0},
        {5, 0.5, 1, 5, 5, 0},
        {6, 0.6, 1, 6, 6, 0},
        {7, 0.7, 1, 7, 7, 0}},
       {{11},
        {21, 22},
        {31, 32, 33},
        {41, 42, 43, 44},
        {51, 52, 53, 54, 55},
        {61, 62, 63, 64, 65},
        {66},
        {71, 72, 73, 74, 75},
        {76, 77}}},
  };
  int k = 0;
  for (const score_case &c : cases) {
    const i8b n = static_cast<i8b>(c.params.size());
    std::vector<wp> values, second;
    std::vector<i8b> ptype, pcon, component;
    for (i8b i = 1; i <= n; ++i) {
      const param &p = c.params[static_cast<std::size_t>(i - 1)];
      values.push_back(0.1 * static_cast<wp>(i));
      // A tiny negative second value is how a case's absent flag reaches prscore.
      second.push_back(p.absent ? -1e-37 : 1.0);
      ptype.push_back(p.type);
      // The constraint number equals the parameter number, so the fourth .sco column repeats the
      // first.
      pcon.push_back(i);
      component.push_back(p.component);
    }
    // Lower triangle row by row, nine rows for every case although no case goes past position 7;
    // two-digit values show row and column directly.
    std::vector<wp> ai;
    for (int r = 1; r <= 9; ++r)
      for (int col = 1; col <= r; ++col)
        ai.push_back(10 * r + col);
    // Numbering follows the order of the table, and the layout checks below rely on it: case1 must
    // stay first and case4 fourth.
    const std::string stem = dir_ + "/case" + std::to_string(++k);
    error_handler eh;
    prscore(eh, {.n = n,
                 .values = values,
                 .second = second,
                 .ptype = ptype,
                 .pcon = pcon,
                 .component = component,
                 .skipped = c.skipped,
                 .scores = c.scores,
                 .ai = ai,
                 .stem = stem,
                 .position = "ASIS"});
    EXPECT_EQ(eh.message_count, 0) << c.what;
    const std::string sco = scratch_read(stem + ".sco");
    const std::vector<std::string> lines = scratch_lines(sco);
    // Stops here on an empty file, because lines[0] and got.begin() + 1 need at least the header.
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines[0], "       Gamma    TypeC   ConC    Score    VCcode") << c.what;
    const auto got = numbers_by_line(sco);
    // Exact equality works because the doubles are parsed from printed decimals: 0.1 * 3 is not
    // exactly 0.3, but the printed 0.300000 reads back as 0.3. The header's empty row is dropped
    // first.
    EXPECT_EQ(std::vector(got.begin() + 1, got.end()), c.sco) << c.what;
    EXPECT_EQ(numbers_by_line(scratch_read(stem + ".aim")), c.aim) << c.what;
  }
  // The layout of one line and of one AI row.
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/case1.sco"))[3],
            "   3  0.300000       1   3   4.5000000         0");
  // Index 5 is the first line of row six, since rows one to five take one line each; 66 follows on
  // the next line. The trailing blanks belong to the layout.
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/case4.aim"))[5],
            "   61.000000       62.000000       63.000000       64.000000       65.000000    ");
}

TEST_F(ScoreFiles, UnopenableScoreFileLeavesNoMatrixFile) {
  const std::vector<wp> values{0.5}, scores{1.0}, ai{2.0};
  const std::vector<i8b> ones{1}, zero{0};
  // The first pass fails on the .sco file through a missing directory, the second on the .aim file
  // after the .sco has been written.
  for (const bool sco_fails : {true, false}) {
    const std::string stem = dir_ + (sco_fails ? "/no/such/dir/job" : "/job");
    if (!sco_fails) {
      ASSERT_TRUE(std::filesystem::create_directory(stem + ".aim")); // a directory where the file would go
    }
    // A new handler per pass, so the message count of 1 belongs to this call alone.
    error_handler eh;
    prscore(eh, {.n = 1,
                 .values = values,
                 .second = values,
                 .ptype = ones,
                 .pcon = zero,
                 .component = zero,
                 .scores = scores,
                 .ai = ai,
                 .stem = stem,
                 .position = "ASIS"});
    EXPECT_TRUE(eh.terminate);
    // Must hold before msg(1) is read.
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(rtrim_view(eh.msg(1).message), "unable to open file " + stem + (sco_fails ? ".sco" : ".aim"));
    // In the second pass the path that exists is the directory made above; in the first nothing
    // may have been created.
    EXPECT_EQ(std::filesystem::exists(stem + ".aim"), !sco_fails);
    if (!sco_fails) {
      // Two lines are the header and the single parameter.
      EXPECT_EQ(scratch_lines(scratch_read(stem + ".sco")).size(), 2u) << "the score file is complete";
    }
  }
}

} // namespace
} // namespace score_files_test
} // namespace ondrel
