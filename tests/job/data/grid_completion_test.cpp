// Completion of spatial grids: the record loop's calls driven by hand on small layouts, the made-up
// plots checked against the missing positions worked out here.
#include "job/data/grid_completion.hpp"

#include "../../model_description/md_testing.hpp"
#include "foundation/error_handler_type.hpp"

#include <gmock/gmock.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel {
namespace grid_completion_test {
namespace {

using md_testing::texts;

// Fields of a record: 1 section, 2 row, 3 column, 4 a factor of 5 levels, 5 a variate.
const std::vector<i8b> declared = {3, 9, 9, 5, 1};
using plot = std::array<wp, 3>; // section, row, column

struct completion {
  error_handler eh;
  grid_completion g{.positions = {}, .required = 0, .row_field = 2, .column_field = 3, .section_field = 1};
  std::vector<std::array<wp, 5>> made_up;
  bool refused = false; // a record's values switched the completion off

  // The record loop's calls: each record, the end of the data, then each further record.
  void run(const std::vector<plot> &plots, bool sections = true) {
    if (!sections)
      g.section_field = 0;
    std::vector<wp> row(6, missing_value);
    row[0] = 1.0;
    i8b n = 0;
    for (const plot &p : plots) {
      row[1] = p[0];
      row[2] = p[1];
      row[3] = p[2];
      row[4] = 2.0;
      row[5] = 7.5;
      ++n;
      if (g.required == 0 && fillgrid(eh, g, n, grid_note_record, 5, row, declared)) {
        g.required = -1;
        refused = true;
      }
    }
    if (g.required != 0)
      return;
    bool more = fillgrid(eh, g, n, grid_end_of_data, 5, row, declared);
    while (more) {
      made_up.push_back({row[1], row[2], row[3], row[4], row[5]});
      ++n;
      more = n < g.required && fillgrid(eh, g, n, grid_make_next, 5, row, declared);
    }
  }
};

std::vector<plot> grid_without(int sections, int rows, int columns, const std::vector<plot> &missing) {
  std::vector<plot> out;
  for (int s = 1; s <= sections; ++s)
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= columns; ++c) {
        const plot p{wp(s), wp(r), wp(c)};
        if (std::find(missing.begin(), missing.end(), p) == missing.end())
          out.push_back(p);
      }
  return out;
}

// Made-up plots: the positions no record holds, per section column by column with rows ascending,
// level 1 in the factors and missing in the variate; the three messages report the counts.
TEST(GridCompletion, MissingPlotsAreMadeUpInSectionColumnRowOrder) {
  struct layout {
    const char *name;
    std::vector<plot> records;
    std::vector<plot> expected; // made-up positions, in order
    bool sections = true;
  };
  // Five plots missing from two sections of 4 x 3, listed in the order they must come.
  const std::vector<plot> five = {{1, 3, 1}, {1, 1, 2}, {1, 4, 3}, {2, 2, 1}, {2, 2, 3}};
  std::vector<plot> shuffled = grid_without(2, 4, 3, five);
  std::reverse(shuffled.begin(), shuffled.end());
  // A section on rows 3 to 5 only: rows 1 and 2 are outside its range.
  std::vector<plot> high = grid_without(1, 5, 2, {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {1, 2, 2}, {1, 4, 2}});
  const std::vector<layout> cases = {
      {"one missing", grid_without(1, 3, 2, {{1, 2, 2}}), {{1, 2, 2}}},
      {"two sections, five missing", shuffled, five},
      {"no section field", grid_without(1, 3, 2, {{1, 1, 1}, {1, 3, 2}}), {{1, 1, 1}, {1, 3, 2}}, false},
      {"own row range", high, {{1, 4, 2}}},
      {"complete", grid_without(2, 2, 2, {}), {}},
  };
  for (const layout &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<plot> records = c.records;
    if (!c.sections)
      for (plot &p : records)
        p[0] = 0.0; // the section field is not read
    completion run;
    run.run(records, c.sections);
    const i8b n = static_cast<i8b>(records.size()), m = static_cast<i8b>(c.expected.size());
    EXPECT_EQ(run.g.required, n + m);
    ASSERT_EQ(run.made_up.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      const std::array<wp, 5> &r = run.made_up[k];
      EXPECT_EQ(r[1], c.expected[k][1]) << k;
      EXPECT_EQ(r[2], c.expected[k][2]) << k;
      EXPECT_EQ(r[0], c.sections ? c.expected[k][0] : 1.0) << k;
      EXPECT_EQ(r[3], 1.0);
      EXPECT_EQ(r[4], missing_value);
    }
    if (m == 0) {
      EXPECT_EQ(run.eh.message_count, 0) << testing::PrintToString(texts(run.eh));
    } else {
      EXPECT_THAT(texts(run.eh),
                  testing::ElementsAre(std::to_string(n) + " records obtained from the data file",
                                       std::to_string(n + m) + " records required to complete the spatial grid",
                                       std::to_string(m) + " records being inserted to complete the grid"));
    }
  }
}

// Values that cannot place a record on a grid switch the completion off with an error; layouts the
// completion cannot fill end it with a notice and nothing made up.
TEST(GridCompletion, InvalidValuesAndLayoutsMakeNothingUp) {
  struct layout {
    const char *name;
    std::vector<plot> records;
    std::vector<std::string> messages;
    bool refused; // the completion switched off while reading
  };
  std::vector<plot> doubled = grid_without(2, 2, 2, {{1, 2, 1}});
  doubled.push_back({2, 1, 2});
  const std::vector<layout> cases = {
      {"row 1000", {{1, 1, 1}, {1, 1000, 2}},
       {"at record 2 Either Section, Row or Column is too large for Filling out the Grid of plots, "
        "Section = 1, Row = 1000, Column = 2"},
       true},
      {"section 2001", {{2001, 1, 1}},
       {"at record 1 Either Section, Row or Column is too large for Filling out the Grid of plots, "
        "Section = 2001, Row = 1, Column = 1"},
       true},
      {"code below 1001", {{1, 1, 1}, {0, 0, 7}}, {"invalid Spatial Grid Values at record 2[    0.,     0.,     7.]"}, true},
      // Section 0 with a valid row and column codes above 1000, yet has no section to be counted in.
      {"section 0", {{0, 3, 2}}, {"invalid Spatial Grid Values at record 1[    0.,     3.,     2.]"}, true},
      {"negative row", {{2, -1, 5}}, {"invalid Spatial Grid Values at record 1[    2.,    -1.,     5.]"}, true},
      {"row 0", {{1, 0, 1}, {1, 1, 2}},
       {"row index 0 or column index 1 in Section 1 is invalid",
        "indexes need to be positive integers for filling out the grid, aborting attempt to fillout data point grid"},
       false},
      // The first section's missing plot is withdrawn with the rest: the grid is not completed at all.
      {"doubled plot", doubled,
       {"2 instances of row 1, column 2 in Section 2, aborting attempt to fillout data point grid"}, false},
  };
  for (const layout &c : cases) {
    SCOPED_TRACE(c.name);
    completion run;
    run.run(c.records);
    EXPECT_EQ(texts(run.eh), c.messages);
    EXPECT_EQ(run.refused, c.refused);
    EXPECT_TRUE(run.made_up.empty());
    if (!c.refused) {
      EXPECT_EQ(run.g.required, static_cast<i8b>(c.records.size()));
      EXPECT_EQ(run.g.positions.size(), c.records.size());
    }
  }
}

} // namespace
} // namespace grid_completion_test
} // namespace ondrel
