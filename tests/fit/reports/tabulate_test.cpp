// Data tabulation: the lines a "tabulate" member may hold, the cells of a cross-classification by two
// factors with a weight (dense and sparse cell forms) against sums kept here, and the decimals rule.
#include "fit/reports/tabulate.hpp"

#include "../../foundation/scratch_dir.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace tabulate_test {
namespace {

constexpr wp NA = missing_value;

// Fields: a (3 levels), b (4 levels), y, w (a weight), x (a covariate), c (a factor of one field with
// 2 levels but no data column of its own... read as a factor too).
struct tab_fixture {
  communication ct;
  model_tables mt;
  data_store records;
  farray2<i8b> level_order, FLLKEY;
  error_handler eh;
  i8b nrec = 0;

  explicit tab_fixture(const std::vector<std::vector<wp>> &rows, i8b a_levels = 3, i8b b_levels = 4) {
    const struct {
      const char *name;
      i8b levels;
    } f[] = {{"a", a_levels}, {"b", b_levels}, {"y", 1}, {"w", 1}, {"x", 1}, {"poly", 3}};
    mt.NFACT = 6;
    mt.FACTOR.allocate(1, 6);
    mt.FLEVEL.allocate(1, 6);
    mt.NLEV.allocate(1, 6);
    mt.INTER.allocate(1, 4, 1, 6);
    mt.FACONST.allocate(1, 6, 0.0);
    for (i8b k = 1; k <= 6; ++k) {
      mt.FACTOR(k) = f[k - 1].name;
      mt.FLEVEL(k) = f[k - 1].levels;
      mt.NLEV(k) = 1;
      mt.INTER(1, k) = k == 6 ? -7 : f[k - 1].levels;
      mt.INTER(2, k) = mt.INTER(4, k) = 0;
      mt.INTER(3, k) = k == 6 ? 4 : k - 1;
    }
    level_order.allocate(1, 2, 1, 0);
    FLLKEY.allocate(1, 5, 1, 0);
    records.dst_initialise(eh);
    for (const auto &r : rows)
      records.dst_write_row(eh, r, ++nrec, 5);
  }
  tabulate_inputs inputs() {
    return {.ct = &ct,
            .mt = &mt,
            .records = &records,
            .level_order = &level_order,
            .FLLKEY = &FLLKEY,
            .nfields = 5,
            .nrec = nrec,
            .output_to_file = true,
            .title = "Trial"};
  }
  std::string table(const std::string &line) {
    std::string out;
    ox_aitabl(eh, inputs(), line, true, "    ", out);
    return out;
  }
};

struct expected_cell {
  wp sw = 0, swx = 0, swxx = 0, lo = 1e300, hi = -1e300;
};

// Cells of a and b (b fastest) from the records, kept in a map keyed by (a, b).
std::map<std::pair<int, int>, expected_cell> cells_of(const std::vector<std::vector<wp>> &rows) {
  std::map<std::pair<int, int>, expected_cell> m;
  for (const auto &r : rows) {
    if (r[3] == 0.0 || is_missing_value(r[2]) || r[0] < 1 || r[0] > 3 || r[1] < 1 || r[1] > 4)
      continue;
    expected_cell &c = m[{static_cast<int>(r[0]), static_cast<int>(r[1])}];
    c.sw += r[3];
    c.swx += r[3] * r[2];
    c.swxx += r[3] * r[2] * r[2];
    c.lo = std::min(c.lo, r[2]);
    c.hi = std::max(c.hi, r[2]);
  }
  return m;
}

void check_cells(const std::string &text, const std::vector<std::vector<wp>> &rows) {
  const auto want = cells_of(rows);
  const auto lines = scratch_lines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "                    Simple tabulation of y");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3],
            " a                   b                          Mean  StandDevn    Minimum    Maximum Count");
  ASSERT_EQ(lines.size(), 4 + want.size());
  std::size_t i = 4;
  for (const auto &[key, c] : want) { // ascending (a, b): the order of the cells
    SCOPED_TRACE(lines[i]);
    std::istringstream row(lines[i++]);
    int a = 0, b = 0;
    wp mean = 0, sd = 0, lo = 0, hi = 0;
    i8b n = 0;
    row >> a >> b >> mean >> sd >> lo >> hi >> n;
    EXPECT_EQ(a, key.first);
    EXPECT_EQ(b, key.second);
    const wp m = c.swx / c.sw;
    EXPECT_NEAR(mean, m, 5e-3);
    const wp ss = c.swxx - m * m * c.sw;
    EXPECT_NEAR(sd, ss > 1e-9 ? std::sqrt(ss / (c.sw - 1)) : ss, 5e-3);
    EXPECT_NEAR(lo, c.lo, 5e-3);
    EXPECT_NEAR(hi, c.hi, 5e-3);
    EXPECT_EQ(n, std::llround(c.sw));
  }
}

std::vector<std::vector<wp>> weighted_records(int n) {
  std::vector<std::vector<wp>> rows;
  for (int r = 1; r <= n; ++r) {
    const wp a = (r * 7) % 4;     // 0 is no level of a
    const wp b = 4 - (r * 5) % 4; // 4, 3, 2, 1 descending
    const wp y = r % 17 == 0 ? NA : 3.0 + 0.37 * (r % 13) - 0.11 * (r % 5);
    const wp w = r % 9 == 0 ? 0.0 : 1.0 + r % 3;
    rows.push_back({a, b, y, w, 0.5 * r});
  }
  return rows;
}

TEST(Tabulate, WeightedCellsDenseAndSparse) {
  for (int n : {200, 9}) { // 200 records for 12 cells; 9 records give the sparse form
    SCOPED_TRACE(n);
    const auto rows = weighted_records(n);
    tab_fixture fx(rows);
    const std::string text = fx.table("TABULATE y ~ a b !WT w !ST");
    ASSERT_FALSE(fx.eh.terminate);
    check_cells(text, rows);
  }
}

// Many cells met in scrambled order: the sparse form (fewer records than cells) writes the same text
// as the dense form of the same records, which records of weight zero bring about (they count as
// records but enter no cell).
TEST(Tabulate, SparseCellsInTheDenseFormsOrder) {
  constexpr i8b A = 40, B = 30;
  std::vector<std::vector<wp>> rows;
  std::set<std::pair<int, int>> cells;
  std::mt19937 rng(87);
  for (int r = 1; r <= 700; ++r) {
    const int a = 1 + static_cast<int>(rng() % A), b = 1 + static_cast<int>(rng() % B);
    rows.push_back({static_cast<wp>(a), static_cast<wp>(b), 2.0 + 0.01 * (r % 91), 1.0 + r % 3, 0.0});
    cells.emplace(a, b);
  }
  tab_fixture sparse(rows, A, B);
  const std::string sparse_text = sparse.table("TABULATE y ~ a b !WT w !ST");
  rows.resize(static_cast<std::size_t>(A * B), {1.0, 1.0, 5.0, 0.0, 0.0});
  tab_fixture dense(rows, A, B);
  const std::string dense_text = dense.table("TABULATE y ~ a b !WT w !ST");
  ASSERT_FALSE(sparse.eh.terminate);
  ASSERT_FALSE(dense.eh.terminate);
  EXPECT_GT(cells.size(), 300u);
  EXPECT_EQ(scratch_lines(sparse_text).size(), 4 + cells.size());
  EXPECT_EQ(sparse_text, dense_text);
}

TEST(Tabulate, LineChecks) {
  const struct {
    const char *line;
    const char *message; // "" no message; the line error ends with its own text
    bool table;
  } cases[] = {
      {"TABULATE y ~ a", "", true},
      {"TABULATE y ~ x a", "Covariate x is excluded from TABULATE y ~ x a", true},
      {"TABULATE y ~ a x", "Covariate x is excluded from TABULATE y ~ a x", true},
      {"TABULATE y ~ x",
       "TABULATE y ~ x has an invalid variable, wrong syntax, too many factors or is too large", false},
      {"TABULATE y a", "TABULATE y a has an invalid variable, wrong syntax, too many factors or is too large",
       false},
      {"TABULATE nosuch ~ a",
       "TABULATE nosuch ~ a has an invalid variable, wrong syntax, too many factors or is too large", false},
      {"TABULATE a ~ b", "", true}, // a factor of one column may be tabulated as a variate
      {"TABULATE y ~ poly",
       "TABULATE y ~ poly has an invalid variable, wrong syntax, too many factors or is too large", false},
      {"TABULATE y ~ a b a b a b a",
       "TABULATE y ~ a b a b a b a has an invalid variable, wrong syntax, too many factors or is too large",
       false},
      {"TABULATE y ~ a !XYZ 3 moreover",
       "TABULATE ignored because of unrecognised  qualifier: y ~ a !XYZ 3 more", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    tab_fixture fx(weighted_records(30));
    const std::string text = fx.table(c.line);
    EXPECT_EQ(!text.empty(), c.table);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(fx.eh.message_count, 0);
      continue;
    }
    ASSERT_GE(fx.eh.message_count, 1);
    EXPECT_EQ(fx.eh.msg(fx.eh.message_count).message, c.message);
  }
  // Six factors are accepted (3^3 x 4^3 cells).
  tab_fixture fx(weighted_records(30));
  fx.table("TABULATE y ~ a b a b a b");
  EXPECT_FALSE(fx.eh.terminate);
}

TEST(Tabulate, CellOrderDecimalsAndFilter) {
  // a = 2, b = 3 is cell 7; the means 10 and 500 give d = 49 and two decimals.
  std::vector<std::vector<wp>> rows = {{2, 3, 10, 1, 0}, {3, 4, 500, 1, 0}, {1, 1, 250, 1, 0}};
  tab_fixture fx(rows);
  auto lines = scratch_lines(fx.table("TABULATE y ~ a b"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], " a                   b                          Mean");
  EXPECT_EQ(lines[4], " 1                   1                        250.00"); // sparse, numbered levels
  EXPECT_EQ(lines[5], " 2                   3                         10.00");
  // Means 0 to 0.05: seven decimals; !DEC 9 holds for the first variate only.
  std::vector<std::vector<wp>> small = {{1, 1, 0.0, 1, 1}, {2, 1, 0.05, 1, 2}, {3, 1, 0.02, 1, 3}};
  tab_fixture fs(small);
  lines = scratch_lines(fs.table("TABULATE y x ~ a !DEC 9"));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[4], " 1" + std::string(21, ' ') + "0.0000000");
  EXPECT_EQ(lines[11], " 1" + std::string(24, ' ') + "1.0000");
  // !PR lists the empty cells of the dense form with their labels only.
  std::vector<std::vector<wp>> few = {{1, 1, 2, 1, 0}, {1, 1, 4, 1, 0}, {1, 1, 6, 1, 0}, {3, 1, 8, 1, 0}};
  tab_fixture fp(few);
  lines = scratch_lines(fp.table("TABULATE y ~ a !PR !COU"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], " 1                        4.0000     3");
  EXPECT_EQ(lines[5], " 2");
  // The filter keeps the records at one level of a factor.
  tab_fixture ff(few);
  lines = scratch_lines(ff.table("TABULATE y ~ a !FIL a !SEL 3"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], " 3                        8.0000");
}

class TabulateFile : public ScratchDir {};

TEST_F(TabulateFile, OneFileForAllLinesAndNoneWithoutFiles) {
  tab_fixture fx(weighted_records(40));
  const std::vector<std::string> lines = {"TABULATE y ~ a", "TABULATE y ~ b"};
  auto in = fx.inputs();
  const std::string base_job = dir_ + "/job";
  in.base_name = base_job;
  handle_tabulate(fx.eh, in, lines);
  ASSERT_FALSE(fx.eh.terminate);
  std::string first, second;
  ox_aitabl(fx.eh, in, lines[0], true, "", first);
  ox_aitabl(fx.eh, in, lines[1], true, "", second);
  EXPECT_EQ(scratch_read(dir_ + "/job.tab"), " Trial\n" + first + second);
  // A bad second line: its error, and the first table stays in the file.
  const std::vector<std::string> bad = {"TABULATE y ~ a", "TABULATE y ~ nosuch"};
  const std::string base_bad = dir_ + "/bad";
  in.base_name = base_bad;
  handle_tabulate(fx.eh, in, bad);
  EXPECT_TRUE(fx.eh.terminate);
  EXPECT_EQ(scratch_read(dir_ + "/bad.tab"), " Trial\n" + first);
  // Without files the lines are checked and nothing is opened.
  error_handler eh;
  in.output_to_file = false;
  const std::string base_quiet = dir_ + "/quiet";
  in.base_name = base_quiet;
  handle_tabulate(eh, in, bad);
  EXPECT_TRUE(eh.terminate);
  EXPECT_FALSE(scratch_exists(dir_ + "/quiet.tab"));
  // Comma-separated form.
  error_handler csv;
  in.output_to_file = true;
  in.tabform = 2;
  const std::string base_csv = dir_ + "/csv";
  in.base_name = base_csv;
  handle_tabulate(csv, in, std::vector<std::string>{"TABULATE y ~ a"});
  const auto text = scratch_read(dir_ + "/csv_tab.csv");
  EXPECT_NE(text.find(" a,Mean\n"), std::string::npos) << text;
}

} // namespace
} // namespace tabulate_test
} // namespace ondrel
