// Level labels of the prediction report: at a table cell (label sets with and without a level map,
// integer labels, pedigree identities, covariates and their transform, the trait factor, missing
// design values) and in the notes (the "NA" rule beyond a term's levels).
#include "fit/reports/level_labels.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "matrices/data_store_type.hpp"
#include "prediction/prediction_level_labels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {
namespace prediction_level_labels_test {
namespace {

// A packed identity word of four characters.
i8b word(const char *four) {
  i8b w = 0;
  for (int i = 0; i < 4; ++i)
    w = w * 256 + static_cast<unsigned char>(four[i]);
  return w;
}

// Fields 0..5: label set 1 (text, no map: Low, High, NA, na), label set 2 (text through the level map
// 4, 3, 1, 2 over A, B, NA1NA, D), label set 3 (integer labels 1990, 1995, 2001), pedigree identities
// (identity 1 is Sire_A12), a covariate (kind 0) and a covariate of kind -5.
// Terms: 1 Treatment (field 0, 2 levels), 2 Site (1), 3 Year (2), 4 Sire (3), 5 Dose (4), 6 Trait (the
// trait factor), 7 yield and 8 height (the responses), 9 Temp (5), 10 Block (field 0, 5 levels).
// Design records 1..7 hold terms 1, 2, 3, 4, 5, 6, 9; record 8 drives the covariate transform.
class PredictionLabels : public ::testing::Test {
protected:
  void SetUp() override {
    const char *texts[] = {"Low", "High", "NA", "na", "A", "B", "NA1NA", "D"};
    FCTRLL.allocate(1, 8);
    for (i8b i = 1; i <= 8; ++i)
      FCTRLL(i) = std::string(texts[i - 1]) + "        "; // kept at a fixed length
    FLLKEY.allocate(1, 5, 1, 3);
    FLLKEY.fill(0);
    FLLKEY(1, 1) = 0, FLLKEY(2, 1) = 4, FLLKEY(3, 1) = -1, FLLKEY(5, 1) = 1;
    FLLKEY(1, 2) = 4, FLLKEY(2, 2) = 4, FLLKEY(3, 2) = 0, FLLKEY(5, 2) = 1;
    FLLKEY(1, 3) = 0, FLLKEY(2, 3) = 3, FLLKEY(3, 3) = -1, FLLKEY(5, 3) = 2;
    FLLMAP.allocate(1, 1, 1, 4);
    const i8b map[] = {4, 3, 1, 2};
    for (i8b i = 1; i <= 4; ++i)
      FLLMAP(1, i) = map[i - 1];
    FLLVAL.allocate(1, 3);
    FLLVAL(3).values.allocate(1, 3);
    FLLVAL(3).values(1) = 1990, FLLVAL(3).values(2) = 1995, FLLVAL(3).values(3) = 2001;
    PEDID = {2, 0, 0, 0, word("Sire"), word("_A12")};
    lt.FCTRLL = FCTRLL;
    lt.FLLKEY = FLLKEY;
    lt.FLLMAP = FLLMAP;
    lt.FLLVAL = FLLVAL;
    lt.PEDID = PEDID;
    lt.id_mode = 4; // packed names from position 4 of the identity list
    lt.id_count = 1;

    FCLASS.allocate(0, 5);
    const i2b kinds[] = {1, 2, 3, -1, 0, -5};
    for (i8b p = 0; p <= 5; ++p)
      FCLASS(p) = kinds[p];
    names = {"Treatment", "Site", "Year", "Sire", "Dose", "Trait", "yield", "height", "Temp", "Block"};
    INTER.allocate(1, 4, 1, 10);
    INTER.fill(0);
    const i8b fields[] = {0, 1, 2, 3, 4, 0, 0, 0, 5, 0};
    for (i8b t = 1; t <= 10; ++t)
      INTER(3, t) = fields[t - 1];
    INTER(1, 6) = -8;
    FLEVEL = {2, 4, 3, 100, 1, 2, 1, 1, 1, 5};
    c.INTER = INTER;
    c.FCLASS = FCLASS;
    c.FACTOR = fspan1<const std::string>(names);
    c.FLEVEL = fspan1<const i8b>(FLEVEL);
    c.labels = &lt;

    FREC.allocate(1, 8, 1, 8);
    FREC.fill(0);
    const i8b terms[] = {1, 2, 3, 4, 5, 6, 9};
    for (i8b k = 1; k <= 7; ++k)
      FREC(1, k) = terms[k - 1];
    FREC(2, 8) = 7; // j starts at 7 - 3
    FREC(3, 8) = 9; // v = 3
    PVALS.allocate(1, 6);
    const double values[] = {1.5, 2.5, 9.0, 0.25, 0.75, 9.0};
    for (i8b i = 1; i <= 6; ++i)
      PVALS(i) = values[i - 1];
    design.allocate(0, 6);
    design.fill(missing_value);
    comm.variable_name_trait = "Trait";
  }

  std::string label(i8b k, std::optional<i8b> level_id = {}, bool negative_link = false) {
    std::string text = "unset";
    position = -1;
    l_new_flname(eh, comm, k, position, state, text, design, traits, c, 8, negative_link, FREC, 0.4, PVALS,
                 level_id);
    return text;
  }

  error_handler eh;
  communication comm;
  farray1<std::string> FCTRLL;
  farray2<i8b> FLLKEY, FLLMAP;
  farray1<ragged_column> FLLVAL;
  std::vector<i8b> PEDID;
  level_label_tables lt;
  farray1<i2b> FCLASS;
  std::vector<std::string> names;
  farray2<i8b> INTER;
  std::vector<i8b> FLEVEL;
  std::vector<i8b> traits{7, 8};
  prediction_label_context c;
  farray2<i8b> FREC;
  farray1<wp> PVALS;
  farray1<wp> design;
  flname_transform state;
  i8b position = -1;
};

TEST_F(PredictionLabels, AtATableCell) {
  struct row {
    const char *what;
    i8b k;
    double value; // at the factor's design position (position 0 for the trait factor)
    std::optional<i8b> level_id;
    const char *expected;
  };
  const row cases[] = {
      {"stored label", 1, 1.0, {}, "Low"},
      {"nearest level", 1, 1.6, {}, "High"},
      {"NA", 1, 3.0, {}, "Level_3"},
      {"lower-case na is a label", 1, 4.0, {}, "na"},
      {"missing value with a level id", 1, missing_value, 4, "na"},
      {"through the level map", 2, 1.0, {}, "D"},
      {"NA1NA through the map, named by the mapped level", 2, 2.0, {}, "Level_3"},
      {"the map's third level", 2, 3.0, {}, "A"},
      {"integer label", 3, 2.0, {}, "1995"},
      {"pedigree identity", 4, 1.0, {}, "Sire_A12"},
      {"covariate close to a whole value", 5, 10.000004, {}, "10"},
      {"covariate", 5, 10.25, {}, "10.25"},
      {"covariate of another kind", 7, -3.5, {}, "-3.5"},
      {"covariate missing with a level id", 5, missing_value, 6, "6"},
      {"trait 1", 6, 1.0, {}, "yield"},
      {"trait 2", 6, 2.0, {}, "height"},
  };
  const i8b fields[] = {0, 1, 2, 3, 4, -1, 5};
  for (const row &r : cases) {
    const i8b p = fields[r.k - 1];
    design.fill(missing_value);
    design(p < 0 ? 0 : p + 1) = r.value;
    EXPECT_EQ(label(r.k, r.level_id), r.expected) << r.what;
    EXPECT_FALSE(eh.terminate) << r.what;
    EXPECT_EQ(position, p < 0 ? -1 : p + 1) << r.what;
    if (p >= 4) { // covariates write their value back
      EXPECT_EQ(design(p + 1), r.value) << r.what;
    }
  }
}

TEST_F(PredictionLabels, CovariateTransformUnderANegativeLink) {
  // x' = o - ln(x a + b) / 2, with (a, b) walking the value list from j = 7 - 3 in steps of one.
  const double x[] = {2.0, 3.0};
  const double a[] = {PVALS(4), PVALS(5)}, b[] = {PVALS(1), PVALS(2)};
  for (int i = 0; i < 2; ++i) {
    design(5) = x[i];
    const std::string text = label(5, {}, true);
    const double want = 0.4 - 0.5 * std::log(x[i] * a[i] + b[i]);
    EXPECT_NEAR(design(5), want, 1e-15);
    EXPECT_NEAR(std::stod(text), want, 1e-12) << text;
  }
  EXPECT_EQ(state.v, 3);
  EXPECT_EQ(state.j, 6);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(PredictionLabels, ErrorsLeaveTheLabelEmpty) {
  struct row {
    const char *what;
    i8b k;
    double trait;
    const char *message;
    i8b etype, ecode;
  };
  const row cases[] = {
      {"trait 0", 6, 0.0,
       "the value,  0, supplied for Trait is out of range, expected a value between 1 and 2", ehs_error, 6},
      {"trait 3 of 2", 6, 3.0,
       "the value,  3, supplied for Trait is out of range, expected a value between 1 and 2", ehs_error, 6},
      {"trait 2.5 rounds to 3", 6, 2.5,
       "the value,  2.5, supplied for Trait is out of range, expected a value between 1 and 2", ehs_error, 6},
      {"missing value without a level id", 2, missing_value,
       "was expecting a lvl_id to be supplied: address = 2", ehs_internal, not_given},
  };
  for (const row &r : cases) {
    eh = error_handler{};
    design.fill(missing_value);
    design(0) = r.trait;
    EXPECT_EQ(label(r.k), "") << r.what;
    ASSERT_TRUE(eh.terminate) << r.what;
    ASSERT_EQ(eh.message_count, 1) << r.what;
    EXPECT_EQ(eh.messages[0].message, r.message);
    EXPECT_EQ(eh.messages[0].etype, r.etype) << r.what;
    if (r.ecode != not_given) {
      EXPECT_EQ(eh.messages[0].ecode, r.ecode) << r.what;
    }
    EXPECT_EQ(eh.messages[0].routine, "L_NEW_FLNAME") << r.what;
  }
}

TEST_F(PredictionLabels, InTheNotes) {
  struct row {
    const char *what;
    i8b t, w;
    const char *expected;
  };
  const row cases[] = {
      {"plain number", 5, 7, "7"},
      {"covariate of another kind", 9, 4, "4"},
      {"stored label", 1, 2, "High"},
      {"NA beyond the term's levels", 1, 3, "Factor_1"},
      {"NA within the term's levels", 10, 3, "NA"},
      {"NA1NA is not NA here", 2, 2, "NA1NA"},
      {"through the level map", 2, 1, "D"},
      {"integer label", 3, 3, "2001"},
      {"pedigree identity", 4, 1, "Sire_A12"},
  };
  for (const row &r : cases)
    EXPECT_EQ(l_fctrlabel(r.t, r.w, c), r.expected) << r.what;
}

// Integer identities are written as the solutions write them, without the blanks of their field.
TEST_F(PredictionLabels, IntegerIdentitiesUnpadded) {
  PEDID = {17, 12345678};
  lt.PEDID = PEDID;
  lt.id_mode = 1;
  lt.id_count = 2;
  design(4) = 2.0;
  EXPECT_EQ(label(4), "12345678");
  EXPECT_EQ(l_fctrlabel(4, 1, c), "17");
}

} // namespace
} // namespace prediction_level_labels_test
} // namespace ondrel
