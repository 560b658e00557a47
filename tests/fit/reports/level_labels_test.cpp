// Level names of single levels: every kind and class that changes the name, the value lists, the
// undefined-value marker, and classname on fixed-length buffers.
#include "fit/reports/level_labels.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace level_labels_test {
namespace {

// Factor 1: labels x, Northern, 3, NA, e (5 labels at FCTRLL 1..5); factor 2: 10 numeric levels with
// value 1987 at level 3 and the undefined marker at level 5. Known matrix 1: the list 1, 2.5, 2.6.
class LevelNames : public ::testing::Test {
protected:
  void SetUp() override {
    // The array has a sixth, blank entry beyond the five labels of factor 1, so the limit on
    // labels has to come from the count of 5 in FLLKEY(2, 1), not from the array's size.
    FCTRLL.allocate(1, 6);
    const char *labels[] = {"x", "Northern", "3", "NA", "e", " "};
    for (i8b i = 1; i <= 6; ++i)
      FCTRLL(i) = labels[i - 1];
    FLLKEY.allocate(1, 5, 1, 2);
    FLLKEY.fill(0);
    FLLKEY(1, 1) = 0, FLLKEY(2, 1) = 5, FLLKEY(3, 1) = -1, FLLKEY(5, 1) = 1;
    FLLKEY(1, 2) = 0, FLLKEY(2, 2) = 10, FLLKEY(3, 2) = -1, FLLKEY(5, 2) = 2;
    FLLVAL.allocate(1, 2);
    FLLVAL(2).values.allocate(1, 10);
    // The values 101 to 110 differ from the level numbers, so a result that used the level in
    // place of its value would be noticed.
    for (i8b j = 1; j <= 10; ++j)
      FLLVAL(2).values(j) = 100 + j;
    FLLVAL(2).values(3) = 1987;
    FLLVAL(2).values(5) = undefined_level_value;
    store.m.allocate(1, 1);
    store.MUSED = 1;
    store.m(1).storage_type = 1;
    store.m(1).AINV.allocate(1, 3);
    store.m(1).AINV(1) = 1.0, store.m(1).AINV(2) = 2.5, store.m(1).AINV(3) = 2.6;
    // The tables are set last, when the arrays are allocated and filled. The store is held by
    // pointer and must live as long as lt.
    lt.store = &store;
    lt.FCTRLL = FCTRLL;
    lt.FLLKEY = FLLKEY;
    lt.FLLVAL = FLLVAL;
  }
  std::string name(i8b cls, i8b level, std::vector<i8b> info) {
    // The starting text would show up in the comparison if the call left the name untouched.
    std::string n = "unset";
    get_level_name(eh, n, cls, "Term", 0, level, fspan1<const i8b>(info), lt);
    return n;
  }

  error_handler eh;
  farray1<std::string> FCTRLL;
  farray2<i8b> FLLKEY;
  farray1<ragged_column> FLLVAL;
  ainv_mtxs store;
  level_label_tables lt;
};

TEST_F(LevelNames, KindsAndClasses) {
  struct row {
    const char *what;
    i8b cls, level;
    std::vector<i8b> info;
    const char *expected;
  };
  // The first info number selects the kind. For -37 the level is looked up among the rounded
  // values: 1, 2.5 and 2.6 count as 1, 3 and 3, so level 3 is found at position 2. For -27 it is
  // the other way round: level 2 picks 2.5, written as "3". Past the 5 labels, level 7 becomes
  // "Extra_2", since 7 - 5 = 2.
  const row cases[] = {
      {"own name", 1, 3, {-25, 0, 0, 0}, "Term"},
      {"listed value 2.5 is level 3, first of two", 0, 3, {-37, 1, 0, 3}, "2"},
      {"level not listed", 0, 4, {-37, 1, 0, 3}, "NA"},
      {"empty list", 0, 1, {-37, 1, 0, 0}, "NA"},
      {"listed level", 0, 2, {-27, 1, 0, 0}, "3"},
      {"beyond the list", 0, 9, {-27, 1, 0, 0}, "NA"},
      {"numeric code", 0, 7, {0, 0, 0, 0}, "7"},
      {"single level -2", -2, 7, {0, 0, 0, 0}, "1"},
      {"single level -3", -3, 4, {0, 0, 0, 0}, "1"},
      {"label", 1, 2, {0, 0, 0, 0}, "Northern"},
      {"beyond the labels", 1, 7, {0, 0, 0, 0}, "Extra_2"},
      {"stored NA", 1, 4, {0, 0, 0, 0}, "Level_4"},
      {"beyond the numeric levels", 2, 12, {0, 0, 0, 0}, "-12"},
      {"numeric value", 2, 3, {0, 0, 0, 0}, "1987"},
  };
  for (const row &c : cases) {
    EXPECT_EQ(name(c.cls, c.level, c.info), c.expected) << c.what;
    EXPECT_FALSE(eh.terminate) << c.what;
  }
}

TEST_F(LevelNames, UndefinedValueIsAnInternalErrorWithANameStill) {
  // The undefined marker gives the negated level, the same form as a level beyond the numeric
  // ones, so the caller has a name to print besides the error.
  EXPECT_EQ(name(2, 5, {0, 0, 0, 0}), "-5");
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.messages[0].message, "not expecting undefined factor information");
  EXPECT_EQ(eh.messages[0].etype, ehs_internal);
  EXPECT_EQ(eh.messages[0].routine, "GET_LEVEL_NAME");
}

TEST_F(LevelNames, ResetLevel) {
  // The three kinds turn a level into a position, into a rounded value, or leave it alone. The
  // last returns 6 although the list has only 3 entries, and a failed lookup gives -1.
  const std::vector<i8b> positions{-37, 1, 0, 3}, levels{-27, 1, 0, 0}, other{-33, 1, 0, 0};
  EXPECT_EQ(resetlevel(3, positions, &store), 2);
  EXPECT_EQ(resetlevel(1, positions, &store), 1);
  EXPECT_EQ(resetlevel(2, positions, &store), -1);
  EXPECT_EQ(resetlevel(3, levels, &store), 3);
  EXPECT_EQ(resetlevel(4, levels, &store), -1); // beyond the stored list
  const std::vector<i8b> missing{-27, 7, 0, 0};
  EXPECT_EQ(resetlevel(1, missing, &store), -1); // no such entry
  EXPECT_EQ(resetlevel(6, other, &store), 6);
}

// Term 1 is the labelled factor (field 0, class 1), term 2 a numeric code (field 1, class 0).
TEST_F(LevelNames, ClassnameOnFixedBuffers) {
  farray2<i8b> INTER(1, 4, 1, 2);
  INTER.fill(0);
  // Row 3 holds the term's field number, which is the index into FCLASS; that is why FCLASS starts
  // at 0.
  INTER(3, 1) = 0;
  INTER(3, 2) = 1;
  const std::vector<std::string> names{"Site", "Rep"};
  farray1<i2b> FCLASS(0, 1);
  FCLASS(0) = 1;
  FCLASS(1) = 0;
  struct row {
    std::string buffer;
    i8b t, level;
    std::string expected;
  };
  // A blank buffer takes the level name alone, any other gets a point and the name after its last
  // character. The length stays 10: "Site" with ".Northern" would need 13 and is cut to
  // "Site.North", and a full buffer stays as it is.
  const row cases[] = {
      {"          ", 1, 1, "x         "}, {"A         ", 1, 1, "A.x       "},
      {"A.x       ", 2, 3, "A.x.3     "}, {"Site.North", 1, 2, "Site.North"},
      {"Site      ", 1, 2, "Site.North"},
  };
  for (const row &c : cases) {
    std::string b = c.buffer;
    classname(eh, b, c.t, c.level, lt, INTER, names, FCLASS);
    EXPECT_EQ(b, c.expected) << c.buffer;
  }
  EXPECT_FALSE(eh.terminate);
}

} // namespace
} // namespace level_labels_test
} // namespace ondrel
