// The sort of the data records into the section, row and column layout of a residual model, on
// hand-made structure tables and records given in a shuffled order.
#include "job/structures/later_structure_steps.hpp"

#include "foundation/communication_type.hpp"
#include "job/structures/structure_tables.hpp"
#include "structures_testing.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <random>

namespace ondrel {
namespace sortrcov_test {
namespace {

using structures_testing::texts;

struct record {
  wp section, row, column;
};

// Each test fills st and records, with tables() and grid() or by hand, and then calls run(), which
// sets up moved, order and in and calls the sort. Members outlive a run, so a test that runs more
// than once resets eh and the tables itself.
struct sortrcov_fixture : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  structure_tables st;
  std::vector<record> records;
  std::vector<wp> moved; // one value per record: its input number, moved by the sort
  farray1<i8b> order;    // the record order the sort returns
  // run() overwrites the counts and callbacks on each call but leaves idlim and traits as the test
  // or the last sort set them.
  record_layout in;

  // NSECT sections of `kind` components each; component (s, j) declared with `levels[j]` levels, no
  // parameters and class 0; section s's error variance is parameter s.
  void tables(i8b nsect, i8b kind, std::vector<i8b> levels) {
    st.NSECT = nsect;
    st.NDIM = kind;
    st.STRUC.allocate(1, struc_rows, 1, nsect * kind);
    st.STRUC.fill(0);
    st.NRSECT.allocate(1, 3, 1, nsect);
    st.NRSECT.fill(0);
    st.NGAMMA = nsect;
    // The parameters start at 0.5 with code 1, so a later 0, missing_value or other code can only
    // come from the sort.
    st.GAMMAS.allocate(1, 40, 0.5);
    st.GCON.allocate(1, 40, 1);
    for (i8b s = 1; s <= nsect; ++s) {
      st.NRSECT(2, s) = s;
      // Row 3 holds the section's first STRUC column: with two components a section, section 2
      // starts at column 3.
      st.NRSECT(3, s) = (s - 1) * kind + 1;
      i8b cells = 1;
      // levels is indexed without a check, so it needs at least kind entries; the sections share
      // them. Their product becomes the declared cell count, 24 for {6, 4}.
      for (i8b j = 0; j < kind; ++j) {
        st.STRUC(struc_order, (s - 1) * kind + 1 + j) = levels[static_cast<std::size_t>(j)];
        cells *= levels[static_cast<std::size_t>(j)];
      }
      st.NRSECT(1, s) = cells;
    }
  }

  // Records of `sections` sections of rows x columns plots (values from `first`), shuffled.
  void grid(int sections, int rows, int columns, int first = 1, unsigned seed = 5) {
    records.clear();
    for (int s = 1; s <= sections; ++s)
      for (int r = first; r < first + rows; ++r)
        for (int c = first; c < first + columns; ++c)
          records.push_back({wp(s), wp(r), wp(c)});
    std::mt19937 rng(seed);
    std::shuffle(records.begin(), records.end(), rng);
  }

  // Numbers the records, connects the fixture's vectors to the layout and sorts once. records
  // itself is not moved, so an input number still finds its record afterwards.
  void run(i8b per_record = 1) {
    const i8b n = static_cast<i8b>(records.size());
    moved.resize(records.size());
    for (i8b i = 0; i < n; ++i)
      moved[static_cast<std::size_t>(i)] = wp(i + 1);
    // 0 is no record number, so an order vector that is still all zeros tells a test that the sort
    // stopped before returning an order.
    order.allocate(1, n, 0);
    in.units = n * per_record;
    in.records = n;
    in.fields = 3;
    in.per_record = per_record;
    // Only an all-zero key list gets the section, row, column default; a test that sets {1, 0, 0}
    // keeps it, also in a second run.
    if (in.key_fields == std::array<i8b, 3>{})
      in.key_fields = {1, 2, 3};
    in.order = &order;
    // Record numbers come in counted from 1, and the fields go into buffer elements 1 to 3 with
    // element 0 left alone, so the buffer must have at least four elements.
    in.read = [this](error_handler &, i8b i, std::span<wp> buffer) {
      const record &r = records[static_cast<std::size_t>(i - 1)];
      buffer[1] = r.section;
      buffer[2] = r.row;
      buffer[3] = r.column;
    };
    // One value per record is moved, so moved ends up holding the input numbers in sorted order.
    in.reorder = [this](error_handler &, std::span<const i8b> o) { reorder_records(moved, 1, o); };
    sortrcov(eh, ct, st, in);
  }

  // The records in the order the sort left the caller's array.
  std::vector<std::array<wp, 3>> sorted_records() const {
    std::vector<std::array<wp, 3>> out;
    for (wp v : moved) {
      const record &r = records[static_cast<std::size_t>(v) - 1];
      out.push_back({r.section, r.row, r.column});
    }
    return out;
  }
  std::vector<i8b> order_vector() const {
    std::vector<i8b> out;
    for (i8b k = 1; k <= order.ubound(); ++k)
      out.push_back(order(k));
    return out;
  }
};

TEST_F(sortrcov_fixture, three_grids_in_random_order_come_back_in_section_row_column_order) {
  tables(3, 2, {6, 4});
  grid(3, 6, 4);
  run();
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  std::vector<std::array<wp, 3>> expected;
  for (int s = 1; s <= 3; ++s)
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 4; ++c)
        expected.push_back({wp(s), wp(r), wp(c)});
  EXPECT_EQ(sorted_records(), expected);
  // The order vector names the input record of each position, as the caller's array moved.
  std::vector<i8b> from_array;
  for (wp v : moved)
    from_array.push_back(static_cast<i8b>(v));
  EXPECT_EQ(order_vector(), from_array);
  for (i8b s = 1; s <= 3; ++s) {
    EXPECT_EQ(st.NRSECT(1, s), 24);
    EXPECT_EQ(st.STRUC(struc_order, 2 * s - 1), 6);
    EXPECT_EQ(st.STRUC(struc_order, 2 * s), 4);
  }
  EXPECT_EQ(in.idlim, 1); // 0 comes back as 1
}

// Rows and columns numbered from 0 or below sort as numbers (a key divided by the largest column
// would divide by zero or mix rows).
TEST_F(sortrcov_fixture, zero_and_negative_rows_and_columns_sort_right) {
  // With first at -3 the rows run from -3 to -1 and the columns from -3 to 0, so negative numbers
  // and zero meet in one layout.
  for (int first : {0, -3}) {
    SCOPED_TRACE(first);
    eh = error_handler{};
    tables(2, 2, {3, 4});
    grid(2, 3, 4, first);
    run();
    EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
    const std::vector<std::array<wp, 3>> got = sorted_records();
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(st.STRUC(struc_order, 2), 4);
  }
}

TEST_F(sortrcov_fixture, a_missing_plot_or_a_misplaced_row_is_a_layout_failure_and_nothing_moves) {
  struct failure_case {
    const char *what;
    std::function<void(std::vector<record> &)> change;
    std::vector<std::string> messages;
  };
  const std::vector<failure_case> cases = {
      {"one plot missing",
       [](std::vector<record> &r) {
         // Leaves 71 records where three grids of 6 x 4 need 72.
         r.erase(std::find_if(r.begin(), r.end(),
                              [](const record &x) { return x.section == 3 && x.row == 6 && x.column == 4; }));
       },
       {"R structures do not match records in data.", "Spatial Layout is not rectangular grid",
        "the data records cannot be sorted into the layout of the residual model"}},
      {"a row of section 2 ends in another column",
       [](std::vector<record> &r) {
         // The count stays 72 here, so the misfit shows only in the column numbers: row 3 of
         // section 2 has columns 1, 2, 3 and 7.
         for (record &x : r)
           if (x.section == 2 && x.row == 3 && x.column == 4)
             x.column = 7;
       },
       {"layout error in section 2", "Spatial Layout is not rectangular grid",
        "the data records cannot be sorted into the layout of the residual model"}},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    eh = error_handler{};
    tables(3, 2, {6, 4});
    grid(3, 6, 4);
    c.change(records);
    run();
    EXPECT_EQ(texts(eh), c.messages);
    EXPECT_TRUE(eh.terminate);
    // The values are still the input numbers 1, 2, 3 and so on that run() wrote.
    for (std::size_t i = 0; i < moved.size(); ++i)
      EXPECT_EQ(moved[i], wp(i + 1));
    EXPECT_EQ(order_vector(), std::vector<i8b>(records.size(), 0));
  }
}

TEST_F(sortrcov_fixture, fewer_sections_in_the_data_drop_the_later_sections) {
  tables(3, 2, {6, 4});
  // Column 5 is the first component of section 3. Two parameters from number 7 on occupy 7 and 8,
  // which must become missing when the section goes.
  st.STRUC(struc_nparam, 5) = 2;
  st.STRUC(struc_first_param, 5) = 7;
  st.STRUC(struc_class, 5) = 1;
  grid(2, 6, 4);
  run();
  EXPECT_EQ(texts(eh), std::vector<std::string>{"Fewer sections of data than expected"});
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(st.NSECT, 2);
  EXPECT_EQ(st.GAMMAS(7), missing_value);
  EXPECT_EQ(st.GAMMAS(8), missing_value);
  EXPECT_EQ(st.GAMMAS(3), missing_value); // the third section's error variance
  for (i8b r = 2; r <= 6; ++r)
    EXPECT_EQ(st.STRUC(r, 5), 0);
  const std::vector<std::array<wp, 3>> got = sorted_records();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(sortrcov_fixture, a_short_correlation_component_loses_the_parameters_of_missing_levels) {
  // One section: rows declared 10 with 11 parameters (a correlation class), 8 rows in the data.
  tables(1, 2, {10, 3});
  // Eleven parameters from number 2 on take 2 to 12. Two of the ten rows are missing, so the last
  // two, 11 and 12, go to 0 and nine remain, with number 10 untouched.
  st.STRUC(struc_class, 1) = 5;
  st.STRUC(struc_nparam, 1) = 11;
  st.STRUC(struc_first_param, 1) = 2;
  st.STRUC(struc_class, 2) = 1;
  st.STRUC(struc_nparam, 2) = 1; // fewer parameters than levels: kept
  st.STRUC(struc_first_param, 2) = 13;
  grid(1, 8, 3);
  run();
  EXPECT_EQ(st.STRUC(struc_order, 1), 8);
  EXPECT_EQ(st.STRUC(struc_nparam, 1), 9);
  EXPECT_EQ(st.GAMMAS(11), 0.0);
  EXPECT_EQ(st.GAMMAS(12), 0.0);
  EXPECT_EQ(st.GAMMAS(10), 0.5);
  EXPECT_EQ(st.STRUC(struc_nparam, 2), 1);
  EXPECT_EQ(st.NRSECT(1, 1), 24);
}

TEST_F(sortrcov_fixture, a_short_spatial_dimension_fixes_its_first_parameter) {
  struct idlim_case {
    i8b row_class, traits;
    bool fixed;
  };
  // The row dimension has 2 levels, under the limit of 3 set below. Class 1 with one trait gets
  // its parameter fixed; class 0 or two traits leaves the code at 1.
  for (const idlim_case &c : {idlim_case{1, 1, true}, idlim_case{0, 1, false}, idlim_case{1, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.row_class << " " << c.traits);
    eh = error_handler{};
    tables(1, 2, {2, 5});
    st.STRUC(struc_class, 1) = c.row_class;
    st.STRUC(struc_first_param, 1) = 4;
    grid(1, 2, 5);
    in.idlim = 3;
    in.traits = c.traits;
    run();
    EXPECT_EQ(st.GCON(4), c.fixed ? gcon_fixed : 1);
    EXPECT_EQ(texts(eh), c.fixed
                             ? std::vector<std::string>{"Short spatial dimension structure parameter fixed "
                                                        "(!IDLIM)"}
                             : std::vector<std::string>{});
  }
}

// One-way sections keyed by the section alone: records of one section keep their input order.
TEST_F(sortrcov_fixture, one_way_sections_keep_the_input_order_within_a_section) {
  // The declared 100 levels are far from the data on purpose of the check: the counts found, 3, 2
  // and 2, must replace them.
  tables(3, 1, {100});
  // Section 1 is in input records 2, 4 and 7 with rows 5, 2 and 7, so sorting by row as well would
  // give 4, 2, 7.
  records = {{2, 9, 9}, {1, 5, 5}, {3, 1, 1}, {1, 2, 2}, {2, 1, 1}, {3, 0, 0}, {1, 7, 7}};
  in.key_fields = {1, 0, 0};
  run();
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(order_vector(), (std::vector<i8b>{2, 4, 7, 1, 5, 3, 6}));
  EXPECT_EQ((std::vector<i8b>{st.NRSECT(1, 1), st.NRSECT(1, 2), st.NRSECT(1, 3)}),
            (std::vector<i8b>{3, 2, 2}));
  EXPECT_EQ(st.STRUC(struc_order, 2), 2);

  // A third section of a single record: the data do not have three sections.
  eh = error_handler{};
  tables(3, 1, {100});
  records = {{2, 0, 0}, {1, 0, 0}, {3, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  run();
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"Data does not have 3 sections",
                                                 "Data is assumed presorted to match R structure"}));
  EXPECT_EQ(order_vector(), std::vector<i8b>(5, 0));
}

TEST_F(sortrcov_fixture, units_other_than_records_times_units_per_record_are_taken_as_presorted) {
  // run() is not used here, since it would set units to match the records.
  tables(2, 2, {3, 4});
  grid(2, 3, 4);
  // 24 records cannot give 99 units for any whole number of units a record.
  in.units = 99;
  const i8b n = static_cast<i8b>(records.size());
  moved.assign(records.size(), 0.0);
  in.records = n;
  in.fields = 3;
  in.key_fields = {1, 2, 3};
  in.read = [](error_handler &, i8b, std::span<wp>) { FAIL() << "no record is read"; };
  in.reorder = [](error_handler &, std::span<const i8b>) { FAIL() << "nothing is moved"; };
  sortrcov(eh, ct, st, in);
  EXPECT_EQ(texts(eh), std::vector<std::string>{"Data is assumed presorted to match R structure"});
  EXPECT_EQ(st.NRSECT(1, 1), 12);
}

TEST(reorder_records, moves_m_values_a_record_along_the_cycles_of_the_order) {
  struct reorder_case {
    std::vector<i8b> order;
    i8b m;
  };
  // The orders cover a cycle of three, swaps beside records that stay in place, a single record
  // and no records at all.
  for (const reorder_case &c :
       {reorder_case{{3, 1, 2}, 1}, reorder_case{{2, 1, 4, 3, 5}, 3}, reorder_case{{1}, 2},
        reorder_case{{}, 1}, reorder_case{{5, 4, 3, 2, 1, 6}, 2}}) {
    std::vector<wp> values, expected;
    const i8b n = static_cast<i8b>(c.order.size());
    // Value j of record r is 10r + j, so a value tells its record and its place: 21 is the second
    // value of record 2.
    for (i8b r = 1; r <= n; ++r)
      for (i8b j = 0; j < c.m; ++j)
        values.push_back(wp(10 * r + j));
    // Position k takes the values of input record order[k]: {3, 1, 2} with one value a record
    // turns 10, 20, 30 into 30, 10, 20.
    for (i8b k = 1; k <= n; ++k)
      for (i8b j = 0; j < c.m; ++j)
        expected.push_back(wp(10 * c.order[static_cast<std::size_t>(k - 1)] + j));
    reorder_records(values, c.m, c.order);
    EXPECT_EQ(values, expected) << testing::PrintToString(c.order);
  }
}

} // namespace
} // namespace sortrcov_test
} // namespace ondrel
