// The level-label file: its layout, a round trip into the tables of a fresh job, the warning when a
// header names another variable, and the file name.
#include "../../foundation/scratch_dir.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_label_file.hpp"
#include "matrices/data_store_type.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace level_label_file_test {
namespace {

// Variables y (variate), site (text labels A, B), plot (10 integer levels 101..110); `grouped` puts a
// variable of three fields (g) before site, so that site and plot take fields 5 and 6.
struct label_job {
  farray2<i8b> FLLKEY;
  farray1<std::string> FCTRLL;
  farray1<ragged_column> columns;
  std::vector<std::string> names = {"y", "site", "plot"};
  std::vector<i8b> first_fields = {1, 2, 3};
  std::vector<i2b> slots = {0, 1, 2};
  error_handler eh;

  explicit label_job(bool filled, bool grouped = false) {
    if (grouped) {
      names = {"y", "g", "site", "plot"};
      first_fields = {1, 2, 5, 6};
      slots = {0, 0, 0, 0, 1, 2};
    }
    FLLKEY.allocate(1, 5, 1, 3);
    FLLKEY.fill(0);
    FLLKEY(5, 1) = keyed_string_factor;
    FLLKEY(4, 1) = first_fields[names.size() - 2];
    FLLKEY(5, 2) = keyed_integer_factor;
    FLLKEY(4, 2) = first_fields[names.size() - 1];
    FCTRLL.allocate(1, 1, fixed_label(label_end_mark, 24));
    columns.allocate(1, 2);
    if (!filled)
      return;
    FLLKEY(2, 1) = 2;
    FLLKEY(3, 1) = 1;
    FCTRLL.allocate(1, 3, fixed_label(label_not_given, 24));
    FCTRLL(1) = fixed_label("A", 24);
    FCTRLL(2) = fixed_label("B", 24);
    i8b n = 0;
    for (i8b v = 101; v <= 110; ++v)
      columns(2).rct_insert_integer_i8b_indx(eh, v, n, true);
    FLLKEY(2, 2) = n;
  }
  level_label_file_tables tables() {
    return {.identity_keys = {},
            .identity_base = 1,
            .identities = 0,
            .level_columns = &columns,
            .FCTRLL = &FCTRLL,
            .FLLKEY = &FLLKEY,
            .variable_names = names,
            .first_fields = first_fields,
            .field_factor_slot = slots,
            .label_width = 24};
  }
};

class level_label_file : public ScratchDir {
protected:
  void round_trip(bool grouped);
};

// Each keyed factor is found from its variable's first field, also after a grouped variable.
TEST_F(level_label_file, LayoutAndRoundTripIntoAFreshJob) {
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "after a group of three fields" : "one field per variable");
    round_trip(grouped);
  }
}

void level_label_file::round_trip(bool grouped) {
  label_job written(true, grouped);
  const std::string name = dir_ + "/trial.vll";
  savevll(written.eh, 0, written.tables(), name);
  ASSERT_FALSE(written.eh.terminate);
  const std::string pad = std::string(48 - 4, ' ');
  const std::string want =
      "site" + pad + "             0             2         1         " + (grouped ? "5" : "2") +
      "         1\n" + fixed_label("A", 24) + "\n" + fixed_label("B", 24) + "\n" + "plot" + pad +
      "             0            10         0         " + (grouped ? "6" : "3") + "         2\n" +
      "       101       102       103       104       105       106       107       108\n" +
      "       109       110\n";
  EXPECT_EQ(scratch_read(name), want);

  label_job fresh(false, grouped);
  savevll(fresh.eh, 1, fresh.tables(), name);
  ASSERT_FALSE(fresh.eh.terminate);
  EXPECT_EQ(fresh.eh.message_count, 0);
  for (i8b r = 1; r <= 5; ++r)
    for (i8b v = 1; v <= 2; ++v)
      EXPECT_EQ(fresh.FLLKEY(r, v), written.FLLKEY(r, v)) << r << "," << v;
  ASSERT_GE(fresh.FCTRLL.ubound(), 2); // grown to hold the labels restored
  EXPECT_EQ(fresh.FCTRLL(1), written.FCTRLL(1));
  EXPECT_EQ(fresh.FCTRLL(2), written.FCTRLL(2));
  for (i8b k = 1; k <= 10; ++k)
    EXPECT_EQ(fresh.columns(2).values(k), 100 + k);
}

// A file whose header names another variable: what was read before stays restored, the rest is left
// as it was, with a warning naming the variable and the file.
TEST_F(level_label_file, ANameMismatchStopsWithAWarning) {
  label_job written(true);
  const std::string name = dir_ + "/trial.vll";
  savevll(written.eh, 0, written.tables(), name);
  label_job fresh(false);
  fresh.names[2] = "block";
  savevll(fresh.eh, 1, fresh.tables(), name);
  ASSERT_EQ(fresh.eh.message_count, 1);
  EXPECT_EQ(fresh.eh.msg(1).message, "labels of block and later variables not restored from " + name);
  EXPECT_EQ(fresh.eh.msg(1).etype, ehs_warning);
  EXPECT_FALSE(fresh.eh.terminate);
  EXPECT_EQ(fresh.FLLKEY(2, 1), 2);
  EXPECT_EQ(fresh.FLLKEY(2, 2), 0);

  label_job missing(false);
  savevll(missing.eh, 1, missing.tables(), dir_ + "/none.vll");
  EXPECT_TRUE(missing.eh.terminate);
  EXPECT_EQ(missing.eh.msg(1).message, "unable to open file " + dir_ + "/none.vll");
}

TEST(LevelLabelFileName, FromTheJobBaseName) {
  EXPECT_EQ(level_label_file_name("trial.ox  ", ""), "trial.vll");
  EXPECT_EQ(level_label_file_name("trial", ""), "trial.vll");
  EXPECT_EQ(level_label_file_name("trial", "out"), "out/trial.vll");
  EXPECT_EQ(level_label_file_name(std::string(60, 'n'), ""), std::string(60, 'n') + ".vll");
}

} // namespace
} // namespace level_label_file_test
} // namespace ondrel
