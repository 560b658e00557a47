#include "model_description/directives/level_lookup.hpp"

#include "foundation/error_handler_type.hpp"
#include "matrices/data_store_type.hpp"
#include "foundation/communication_type.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace level_lookup_test {
namespace {

// Factor 1 reads column 1 (text labels AB, A, C: set 1); factor 2 reads column 2 (integer labels
// 30, 10, 20: set 2); factor 3 reads column 3, which has no label set; factor 4 is of kind -8.
struct lookup_fixture : ::testing::Test {
  farray2<i8b> INTER{1, 4, 1, 4};
  farray1<i8b> FLEVEL{1, 4};
  farray1<std::string> FACTOR{1, 4};
  farray1<i2b> codes{1, 3};
  farray2<i8b> FLLKEY{1, 5, 1, 2};
  farray1<std::string> FCTRLL{1, 3};
  farray1<ragged_column> integers{1, 2};
  farray2<i8b> LEVORD{1, 2, 1, 0};
  level_lookup_tables t{&INTER, &FLEVEL, &FACTOR, &codes, &FLLKEY, &FCTRLL, &integers, &LEVORD};
  error_handler eh;

  void SetUp() override {
    const char *names[] = {"Site", "Year", "x", "mu"};
    for (i8b f = 1; f <= 4; ++f) {
      FACTOR(f) = names[f - 1];
      INTER(1, f) = f == 4 ? -8 : 1;
      INTER(3, f) = f - 1;
      FLEVEL(f) = f <= 2 ? 3 : 1;
    }
    codes(1) = 1;
    codes(2) = 2;
    FCTRLL(1) = "AB";
    FCTRLL(2) = "A";
    FCTRLL(3) = "C";
    FLLKEY(2, 1) = 3;
    FLLKEY(3, 1) = -1;
    FLLKEY(5, 1) = 1;
    FLLKEY(2, 2) = 3;
    FLLKEY(3, 2) = -1;
    FLLKEY(5, 2) = 2;
    integers(2).values.allocate(1, 3);
    integers(2).values(1) = 30;
    integers(2).values(2) = 10;
    integers(2).values(3) = 20;
  }
  i8b look(std::string &line, i8b &pos, i8b f) {
    return ox_levnum(eh, line, pos, f, &t, static_cast<i8b>(line.size()));
  }
};

TEST_F(lookup_fixture, ItemsAndWhatTheyLeaveInTheLine) {
  struct row {
    const char *line;
    i8b pos, factor, level;
    const char *after;
    i8b pos_after;
  };
  const row rows[] = {
      {" 3      ", 1, 3, 3, " 3      ", 3}, // a number after a blank, unchecked
      {"  , 2   ", 1, 1, 2, "    2   ", 6}, // blank, comma, blank: both passed; past the number
      {"A B     ", 1, 1, 1, "  B     ", 1}, // prefix of AB, tried first
      {"C)      ", 1, 1, 3, "C)      ", 1}, // before ")": kept in the line
      {"'C'     ", 1, 1, 3, "'       ", 2}, // quoted: the label and its closing quote blanked
      {"10)     ", 1, 2, 2, "10)     ", 2}, // integer labels stay in the line
      {"20      ", 1, 2, 3, "20      ", 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    std::string line = r.line;
    i8b pos = r.pos;
    EXPECT_EQ(look(line, pos, r.factor), r.level);
    EXPECT_EQ(line, r.after);
    EXPECT_EQ(pos, r.pos_after);
    EXPECT_EQ(eh.message_count, 0);
  }
}

TEST_F(lookup_fixture, SortedSetsAnswerTheSortedPosition) {
  // After the level order is built, the first sorted set (offset 0) translates too.
  FLLKEY(3, 2) = 0;
  LEVORD.allocate(1, 2, 1, 3);
  const i8b rows[2][3] = {{2, 3, 1}, {3, 1, 2}};
  for (i8b k = 1; k <= 3; ++k) {
    LEVORD(1, k) = rows[0][k - 1];
    LEVORD(2, k) = rows[1][k - 1];
  }
  std::string line = "10 ";
  i8b pos = 1;
  EXPECT_EQ(look(line, pos, 2), 1);
  line = "30 ";
  pos = 1;
  EXPECT_EQ(look(line, pos, 2), 3);
}

TEST_F(lookup_fixture, ItemsThatNameNoLevelAreErrors) {
  struct row {
    const char *line;
    i8b factor;
    const char *message;
  };
  const row rows[] = {
      {"D  ", 1, "error in list: D is not recognised as a level of Site"},
      {"ABC ", 1, "error in list: ABC is not recognised as a level of Site"},
      {"3  ", 3, "error in list: 3 is not recognised as a level of x"},
      {"40 ", 2, "error in list: 40 is not recognised as a level of Year"},
      {"q  ", 2, "error in list at position 1 (only numbers are allowed!)"},
      {"q  ", 0, "error in list at position 1 (only numbers are allowed!)"},
      {"q  ", 4, "error in list at position 1 (only numbers are allowed!)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    error_handler e;
    std::string line = r.line;
    i8b pos = 1;
    EXPECT_EQ(ox_levnum(e, line, pos, r.factor, &t, static_cast<i8b>(line.size())), -1);
    ASSERT_EQ(e.message_count, 2);
    EXPECT_EQ(e.msg(1).message, r.message);
    EXPECT_EQ(e.msg(1).etype, ehs_error);
    EXPECT_EQ(e.msg(2).etype, ehs_continuation);
    EXPECT_FALSE(e.terminate);
  }
}

TEST(LevelLookup, WithoutTablesItIsNotImplemented) {
  error_handler eh;
  std::string line = "A ";
  i8b pos = 1;
  EXPECT_EQ(ox_levnum(eh, line, pos, 1, nullptr, 2), -1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
}

} // namespace
} // namespace level_lookup_test
} // namespace ondrel

namespace ondrel {
namespace level_lookup_test {
namespace {

// A quoted argument of the qualifier reader with level tables names a level of the factor given.
TEST_F(lookup_fixture, QuotedQualifierArgumentIsALevel) {
  communication ct;
  ct.ct_reset(true);
  model_tables mt;
  i8b traits = 0;
  std::string line = "!LEV 'C' rest";
  EXPECT_EQ(ox_option_full(eh, line, "!LEV!lev", 4, 0, {ct, mt, traits}, {.levels = &t, .level_factor = 1}), 3);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(line.substr(0, 4), "    ");
}

} // namespace
} // namespace level_lookup_test
} // namespace ondrel
