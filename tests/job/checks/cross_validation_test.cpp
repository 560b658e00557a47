// K-fold cross-validation: the fold map read from the records and the table of effects.
#include "../structures/structures_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/checks/cross_validation.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace ondrel {
namespace cross_validation_test {
namespace {

using structures_testing::data_field;
using structures_testing::range;
using structures_testing::tables_with;
using structures_testing::texts;

// Records of (level of F in field 1, fold in field 2).
struct fold_fixture {
  model_tables mt = tables_with({data_field("F", 4, 0), data_field("G", 3, 1)});
  data_store records;
  farray2<i8b> level_order;
  farray2<i8b> FLLKEY;
  i8b count = 0;

  // Stores each pair as one two-field record, numbered from 1, so that count ends at the number of
  // rows.
  explicit fold_fixture(const std::vector<std::pair<wp, wp>> &rows) {
    error_handler eh;
    level_order.allocate(1, 2, 1, 0);
    FLLKEY.allocate(1, 5, 1, 0);
    records.dst_initialise(eh, static_cast<i8b>(rows.size()), 2, true);
    for (const auto &[level, fold] : rows) {
      const std::array<wp, 2> v{level, fold};
      records.dst_write_row(eh, v, ++count, 2);
    }
    EXPECT_EQ(eh.message_count, 0);
  }

  // The result points into this fixture, which must therefore outlive it.
  crossval_records in() {
    return {.records = &records, .level_order = &level_order, .FLLKEY = &FLLKEY, .count = count, .LBIN = 2};
  }
};

TEST(crossvala, maps_each_level_to_the_fold_of_its_records) {
  fold_fixture f({{1, 3}, {1, 3}, {2, 2}, {0, 5}, {missing_value, 4}, {4, 2}});
  farray1<i8b> fold;
  farray2<wp> effects;
  i8b kcv = 1;
  error_handler eh;
  crossvala(eh, 1, f.in(), fold, effects, f.mt, 2, 0, kcv);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(kcv, 1);
  // Level 1 has fold 3 in both its records, levels 2 and 4 have fold 2, and level 3, without a
  // record, comes out as fold 1. The records with level 0 or a missing level leave no trace: their
  // folds 5 and 4 appear nowhere.
  EXPECT_EQ(range(fold, 1, 4), (std::vector<i8b>{3, 2, 1, 2}));
  // One column for each of the 4 levels of F, the first row still at the missing code.
  ASSERT_EQ(effects.ubound(2), 4);
  for (i8b i = 1; i <= 4; ++i)
    EXPECT_EQ(effects(1, i), missing_value);
}

TEST(crossvala, ten_contradicting_records_switch_cross_validation_off) {
  std::vector<std::pair<wp, wp>> rows{{1, 2}};
  // Record 1 ties level 1 to fold 2 and records 2 to 12 say fold 3: eleven contradictions, one
  // more than it takes to switch off.
  for (int i = 0; i < 11; ++i)
    rows.emplace_back(1, 3);
  fold_fixture f(rows);
  farray1<i8b> fold;
  farray2<wp> effects;
  i8b kcv = 1;
  error_handler eh;
  crossvala(eh, 1, f.in(), fold, effects, f.mt, 2, 0, kcv);
  EXPECT_EQ(kcv, 0);
  // Two messages for each of ten contradictions. The tenth is at record 11, so message 19 opens
  // it, and the contradiction at record 12 is not reported.
  ASSERT_EQ(eh.message_count, 20);
  EXPECT_EQ(eh.msg(1).message, "invalid KCV mapping of F to G at data record 2");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_EQ(eh.msg(2).message, "level 1 was previously associated with fold 2 and now fold 3");
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_EQ(eh.msg(19).message, "invalid KCV mapping of F to G at data record 11");
  EXPECT_FALSE(eh.terminate);
  // The first record wins: later contradictions do not overwrite the fold.
  EXPECT_EQ(fold(1), 2);
}

TEST(crossvala, is_switched_off_without_a_fold_field_or_a_factor_read_from_the_data) {
  struct off_case {
    const char *what;
    i8b run;
    i8b filter;
    i8b exclude;
    i8b kcv;
    const char *message;
  };
  // Named here because two cases keep its c_str() pointer, which must stay valid through the loop.
  const std::string not_set = "kcv directive ignored because filter, exclude and cycle are not set";
  for (const off_case &c : {
           off_case{"run 0 without exclude", 0, 2, 0, 1, not_set.c_str()},
           off_case{"run 1 without filter", 1, 0, 0, 1, not_set.c_str()},
           off_case{"a factor formed in the model", 1, 2, 0, 3,
                    "kcv directive ignored because F.G is not read from one data field"},
       }) {
    SCOPED_TRACE(c.what);
    fold_fixture f({{1, 1}});
    error_handler eh;
    // F and G are factors 1 and 2, so F.G becomes factor 3, which the last case selects through
    // kcv; its 12 levels are 4 of F times 3 of G.
    f.mt.mt_append_factor(eh, "F.G");
    f.mt.FLEVEL(3) = 12;
    farray1<i8b> fold;
    farray2<wp> effects;
    i8b kcv = c.kcv;
    crossvala(eh, c.run, f.in(), fold, effects, f.mt, c.filter, c.exclude, kcv);
    EXPECT_EQ(kcv, 0);
    EXPECT_EQ(texts(eh), (std::vector<std::string>{c.message}));
    EXPECT_EQ(eh.msg(1).etype, ehs_warning);
    EXPECT_FALSE(fold.allocated());
  }
  // The counterpart of the first case: run 0 with exclude set keeps cross-validation on and leaves
  // kcv unchanged.
  fold_fixture f({{1, 1}});
  farray1<i8b> fold;
  farray2<wp> effects;
  i8b kcv = 1;
  error_handler eh;
  crossvala(eh, 0, f.in(), fold, effects, f.mt, 2, 1, kcv);
  EXPECT_EQ(kcv, 1);
  EXPECT_EQ(eh.message_count, 0);
}

// cv_effects of n levels: x = 1..n, y the given values.
farray2<wp> effects_of(const std::vector<wp> &y) {
  farray2<wp> e;
  e.allocate(1, 2, 1, static_cast<i8b>(y.size()));
  for (std::size_t i = 0; i < y.size(); ++i) {
    e(1, static_cast<i8b>(i + 1)) = static_cast<wp>(i + 1);
    e(2, static_cast<i8b>(i + 1)) = y[i];
  }
  return e;
}

TEST(crossvalc, tables_the_effects_and_notes_the_correlation_over_more_than_ten_levels) {
  model_tables mt = tables_with({data_field("F", 11, 0), data_field("G", 3, 1)});
  const farray2<wp> effects = effects_of({2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12});
  farray1<i8b> fold;
  fold.allocate(1, 11, 2);
  output_table t;
  error_handler eh;
  // About the means, the squares of x sum to 110, those of y to 120.91 and the products to 110, so
  // r = 110 / sqrt(110 * 120.91) = 0.9538.
  crossvalc(eh, t, effects, fold, mt, 2, 1);
  // r = 0.9538209664765319 (scipy.stats.pearsonr of the same pairs)
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "k-fold Cross Validation for F, correlation:  0.9538 based on 11 predicted values"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_EQ(t.nrows, 11);
  EXPECT_EQ(*t.name, "TABLE_KCV");
}

TEST(crossvalc, skips_levels_without_a_left_out_effect_and_needs_varying_effects) {
  struct table_case {
    const char *what;
    std::vector<wp> y;
    i8b missing_x; // a level whose left-out effect is missing, 0 none
    i8b rows;
  };
  for (const table_case &c : {
           table_case{"ten levels", {2, 1, 4, 3, 6, 5, 8, 7, 10, 9}, 0, 10},
           table_case{
               "eleven levels, one without a left-out effect", {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12}, 4, 10},
           table_case{"equal full-data effects", std::vector<wp>(12, 1.5), 0, 12},
       }) {
    SCOPED_TRACE(c.what);
    model_tables mt = tables_with({data_field("F", static_cast<i8b>(c.y.size()), 0), data_field("G", 3, 1)});
    farray2<wp> effects = effects_of(c.y);
    // Row 1 holds the left-out effects; without the one of level 4, 10 of the 11 levels are
    // tabled.
    if (c.missing_x > 0)
      effects(1, c.missing_x) = missing_value;
    farray1<i8b> fold;
    fold.allocate(1, static_cast<i8b>(c.y.size()), 1);
    output_table t;
    error_handler eh;
    crossvalc(eh, t, effects, fold, mt, 2, 1);
    // No case notes a correlation, though the rows are still tabled: the first two have just ten
    // usable pairs, where more than ten are needed, and the third has twelve but its y does not
    // vary, which would make the denominator of r zero.
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(t.nrows, c.rows);
  }
}

} // namespace
} // namespace cross_validation_test
} // namespace ondrel
