// TABLE_YHT: record order, missing records (only -1e-37), the outlier columns, and the back-
// transformation and residual kinds of generalised models against closed forms.
#include "fit/reports/fitted_values_table.hpp"

#include "fit/reports/new_aidrpt.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace fitted_values_table_test {
namespace {

// Runs new_aidrst on small hand-made data and compares the table it fills with values from hand
// calculation or closed forms. The routine takes working values by position and residuals and hat
// values by record, subtracts the residual to get the fitted predictor, and lists the rows in
// position order. It also overwrites the working vector and the first residual column, so each run
// needs fresh inputs. ival and rval read cells back by column tag, and the last test reaches the
// routine through the builder kept for the report driver.
i8b ival(const output_table &t, const char *tag, i8b row) {
  return t.integer_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}
// Looks the tag up on each call, so the checks do not depend on column order; the tag must name a
// real column, and rows count from 1.
wp rval(const output_table &t, const char *tag, i8b row) {
  return t.real_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}

// Records 1..4 with positions 3, 1, 2, 4 in the working vector; record 4 is missing, record 2 is an
// observation 0 fitted exactly.
struct linear_fixture {
  // Entries are zero-based indices by record: record 1 holds 2, so its value is working[2],
  // position 3.
  std::vector<i8b> POS{2, 0, 1, 3};
  std::vector<wp> working{0.0, 5.0, 0.0, missing_value}; // positions 1..4
  // Three columns of four values stored one after another; a run sees only as many columns as it
  // passes.
  std::vector<wp> res{0.5, -0.25, 0.0,  1.5,             // column 1 by record
                      0.2, 0.4,   -0.6, 0.8,             // RinvRes
                      4.0, 0.0,   9.0,  -1.0};           // variances
  std::vector<wp> hat{0.1, 0.2, 0.3, 0.4};
  output_table table;
  // Returns the sum of the hat values over the records that are not missing. With the default
  // single column the other two stay out of the routine's view.
  wp run(error_handler &eh, const fitted_value_settings &s, i8b columns = 1) {
    return new_aidrst(eh, fspan1<const i8b>(POS), 4, fspan2<wp>(res.data(), 1, 4, 1, columns),
                      fspan1<const wp>(hat), fspan1<wp>(working), s, table);
  }
};

TEST(FittedValues, LinearModelInPositionOrderForEveryResidualKind) {
  // With the default settings every residual kind must reduce to the plain residual e, so one
  // table of expected values serves all four.
  for (i8b kind : {1, 2, 3, 4}) {
    SCOPED_TRACE(kind);
    // Built anew for each kind, because a run replaces the observations with fitted values and the
    // next kind would start from those.
    linear_fixture f;
    f.working[2] = 3.0; // record 1 (position 3): y = 3, e = 0.5
    error_handler eh;
    const wp trace = f.run(eh, {.residual_kind = kind});
    ASSERT_FALSE(eh.terminate);
    EXPECT_DOUBLE_EQ(trace, 0.1 + 0.2 + 0.3); // the missing record is left out
    // A missing record keeps its row: four rows are listed although only three records enter the
    // trace.
    ASSERT_EQ(f.table.nrows, 4);
    // Listed in the order of the positions: record 2 (y 0, e -0.25), record 3 (y 5, e 0 ... ), record 1.
    const std::vector<std::array<wp, 3>> want{{0.25, -0.25, 0.2}, {5.0, 0.0, 0.3}, {2.5, 0.5, 0.1}};
    for (i8b k = 1; k <= 3; ++k) {
      // ID is the position and not the record number: row 3 holds record 1.
      EXPECT_EQ(ival(f.table, "ID", k), k);
      EXPECT_DOUBLE_EQ(rval(f.table, "YHAT", k), want[static_cast<std::size_t>(k - 1)][0]);
      EXPECT_DOUBLE_EQ(rval(f.table, "RESID", k), want[static_cast<std::size_t>(k - 1)][1]);
      EXPECT_DOUBLE_EQ(rval(f.table, "HAT", k), want[static_cast<std::size_t>(k - 1)][2]);
    }
    EXPECT_EQ(rval(f.table, "YHAT", 4), missing_value);
    EXPECT_EQ(rval(f.table, "HAT", 4), missing_value);
    // Written back: the fitted values into the working vector, the residuals shown into column 1.
    EXPECT_DOUBLE_EQ(f.working[2], 2.5);
    EXPECT_EQ(f.working[3], missing_value);
    // Record 4 went in with residual 1.5, which must give way to the missing value.
    EXPECT_EQ(f.res[3], missing_value);
  }
}

TEST(FittedValues, ObservedZeroFittedExactlyIsKept) {
  linear_fixture f;
  f.res[1] = 0.0; // record 2: y = 0 and e = 0
  error_handler eh;
  const wp trace = f.run(eh, {});
  // 0.1 + 0.2 + 0.3: record 2 still adds its 0.2, since only the missing value, not a zero,
  // excludes a record.
  EXPECT_DOUBLE_EQ(trace, 0.6);
  EXPECT_EQ(rval(f.table, "YHAT", 1), 0.0);
  EXPECT_EQ(rval(f.table, "RESID", 1), 0.0);
  EXPECT_EQ(rval(f.table, "HAT", 1), 0.2);
}

TEST(FittedValues, OutlierColumns) {
  linear_fixture f;
  error_handler eh;
  // The outlier columns need all three residual columns: residual, RinvRes and variance.
  f.run(eh, {.stats_switch = 3}, 3);
  ASSERT_FALSE(eh.terminate);
  // Row 1 is record 2 (variance 0), row 2 record 3 (variance 9), row 4 the missing record 4.
  EXPECT_EQ(rval(f.table, "RINV", 1), 0.4);
  // AOM is RinvRes over the square root of the variance; a variance of 0 or below gives 0 instead
  // of a division by zero or a NaN.
  EXPECT_EQ(rval(f.table, "AOM", 1), 0.0);
  EXPECT_DOUBLE_EQ(rval(f.table, "AOM", 2), -0.6 / 3.0);
  // RINV is copied through even for the missing record, unlike YHAT and HAT.
  EXPECT_EQ(rval(f.table, "RINV", 4), 0.8);
  EXPECT_EQ(rval(f.table, "AOM", 4), 0.0);

  linear_fixture g;
  error_handler eh2;
  g.run(eh2, {.stats_switch = 3}, 2);
  ASSERT_TRUE(eh2.terminate);
  EXPECT_EQ(eh2.eht_last_message(),
            "expected the second dimension of RESID array to be at least 3, size = 2");
  // The size check stops the run before any row is made.
  EXPECT_EQ(g.table.nrows, 0);
}

struct glm_case {
  const char *what;
  // In the cases below, residual kind 1 is deviance, 2 Pearson, 3 response and 4 working;
  // fitted_scale 4 shows the linear predictor in place of the mean.
  fitted_value_settings s;
  wp eta, e;
  wp fitted, residual; // expected, from closed forms
};

wp logistic(wp x) {
  return 1.0 / (1.0 + std::exp(-x));
}

TEST(FittedValues, BackTransformationAndResidualKinds) {
  // d_p is the slope of the mean in the predictor; a response residual is slope times e, here
  // about 0.2402 * 0.2 = 0.048.
  const wp mu_p = logistic(0.4), d_p = mu_p * (1 - mu_p);
  // Half the Poisson deviance at y_r = 3 and mean 2, about 0.2164. The deviance residual is sqrt(2
  // * 0.2164) / 2, about 0.329, where the last 2 is sigma.
  const wp t_pois = 2.0 - 3.0 + 3.0 * std::log(1.5); // mu 2, y_r = 2 + 2 * 0.5
  // Expected values follow from the slope of each link. For the gamma case the predictor 0.5 gives
  // mean 2 and slope -1 / 0.25 = -4, so the response residual is -0.4 and the Pearson one -0.4 *
  // sqrt(2) / 2. For the negative binomial case the variance is 2 * (1 + 2 / 4) = 3. Deviance
  // residuals take the sign of e.
  const std::vector<glm_case> cases{
      {"logit clamp above 15",
       {.family = 2, .link = 2, .residual_kind = 3},
       20.0,
       0.5,
       0.9999997,
       0.9999997 * (1 - 0.9999997) * 0.5},
      {"logit clamp below -15",
       {.family = 2, .link = 2, .residual_kind = 3},
       -16.0,
       0.5,
       3e-07,
       3e-07 * (1 - 3e-07) * 0.5},
      {"logit response", {.family = 2, .link = 2, .residual_kind = 3}, 0.4, 0.2, mu_p, d_p * 0.2},
      {"binomial deviance at y = mu stays e",
       {.family = 2, .link = 2, .residual_kind = 1},
       0.4,
       0.0,
       mu_p,
       0.0},
      {"binomial Pearson",
       {.family = 2, .link = 2, .residual_kind = 2},
       0.4,
       0.2,
       mu_p,
       d_p * 0.2 / std::sqrt(mu_p * (1 - mu_p))},
      {"Poisson deviance",
       {.family = 3, .link = 5, .residual_kind = 1, .phi = 1, .sigma = 2},
       std::log(2.0),
       0.5,
       2.0,
       std::sqrt(2 * t_pois) / 2},
      {"Poisson deviance negative",
       {.family = 3, .link = 5, .residual_kind = 1},
       std::log(2.0),
       -0.25,
       2.0,
       -std::sqrt(2 * (2.0 - 1.5 + 1.5 * std::log(0.75)))},
      {"Poisson Pearson",
       {.family = 3, .link = 5, .residual_kind = 2},
       std::log(3.0),
       0.2,
       3.0,
       0.6 / std::sqrt(3.0)},
      // The mean is formed at the clamped predictor; the predictor is shown as it is.
      {"log clamp, linear predictor shown",
       {.family = 3, .link = 5, .residual_kind = 4, .fitted_scale = 4},
       -20.0,
       0.1,
       -20.0,
       0.1},
      {"cloglog clamp, linear predictor shown",
       {.family = 2, .link = 4, .residual_kind = 3, .fitted_scale = 4},
       5.0,
       0.1,
       5.0,
       std::exp(2.5) * std::exp(-std::exp(2.5)) * 0.1},
      {"cloglog clamp, mean shown",
       {.family = 2, .link = 4, .residual_kind = 3},
       5.0,
       0.1,
       1.0 - std::exp(-std::exp(2.5)),
       std::exp(2.5) * std::exp(-std::exp(2.5)) * 0.1},
      {"gamma Pearson inverse link",
       {.family = 4, .link = 7, .residual_kind = 2, .phi = 2},
       0.5,
       0.1,
       2.0,
       -0.4 * std::sqrt(2.0) / 2.0},
      {"negative binomial Pearson",
       {.family = 5, .link = 5, .residual_kind = 2, .phi = 4},
       std::log(2.0),
       0.5,
       2.0,
       1.0 / std::sqrt(2.0 * 1.5)},
      {"sqrt link working residual", {.family = 3, .link = 6, .residual_kind = 4}, 1.5, 0.3, 2.25, 0.3},
      {"normal deviance stays e", {.family = 1, .link = 1, .residual_kind = 1}, -3.0, 0.7, -3.0, 0.7},
  };
  for (const glm_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<i8b> POS{0};
    // The working value is eta + e, so that subtracting the residual gives back eta.
    std::vector<wp> working{c.eta + c.e}, res{c.e}, hat{0.5};
    output_table t;
    error_handler eh;
    new_aidrst(eh, fspan1<const i8b>(POS), 1, fspan2<wp>(res.data(), 1, 1, 1, 1), fspan1<const wp>(hat),
               fspan1<wp>(working), c.s, t);
    ASSERT_FALSE(eh.terminate);
    // A tolerance is needed because (eta + e) - e need not round to exactly eta.
    EXPECT_NEAR(rval(t, "YHAT", 1), c.fitted, 1e-12);
    EXPECT_NEAR(rval(t, "RESID", 1), c.residual, 1e-12);
  }
}

TEST(FittedValues, LaterRowsOfMultiRowRecordsAndOffsets) {
  // K = 2: record 2 is the second row of a run and is not transformed; record 1 takes its offset.
  std::vector<i8b> POS{0, 1};
  // Both records have predictor 0.6 - 0.2 + 0.3 = 0.7. Record 1 is then shown as exp(0.7) with its
  // residual scaled by the same slope.
  std::vector<wp> working{0.6, 0.6}, res{0.2, 0.2}, hat{0.1, 0.1}, offset{0.3, 0.3};
  output_table t;
  error_handler eh;
  new_aidrst(eh, fspan1<const i8b>(POS), 2, fspan2<wp>(res.data(), 1, 2, 1, 1), fspan1<const wp>(hat),
             fspan1<wp>(working),
             {.family = 3, .link = 5, .K = 2, .residual_kind = 3, .offset_switch = 1, .offset = offset}, t);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NEAR(rval(t, "YHAT", 1), std::exp(0.7), 1e-12);
  EXPECT_NEAR(rval(t, "RESID", 1), std::exp(0.7) * 0.2, 1e-12);
  // The offset is added here too; only the inverse link and the residual scaling are skipped for
  // the second row.
  EXPECT_NEAR(rval(t, "YHAT", 2), 0.7, 1e-12);
  EXPECT_NEAR(rval(t, "RESID", 2), 0.2, 1e-12);
}

TEST(FittedValues, ProbitAndCensoredNormalFittedValuesAreTheNormalIntegral) {
  for (const i8b link : {3, 8}) {
    SCOPED_TRACE(link);
    linear_fixture f;
    f.working[2] = 3.0;
    error_handler eh;
    // Link 3 is paired with family 2 and link 8 with family 1; both must give the same fitted
    // values.
    f.run(eh, {.family = link == 3 ? 2 : 1, .link = link, .residual_kind = 3});
    ASSERT_FALSE(eh.terminate);
    ASSERT_EQ(f.table.nrows, 4);
    const std::vector<wp> eta{0.25, 5.0, 2.5}; // y - e of the records in position order
    for (i8b k = 1; k <= 3; ++k) {
      // Despite its name, e holds the fitted predictor here, not a residual.
      const wp e = eta[static_cast<std::size_t>(k - 1)];
      // The normal integral written through erfc: 0.25 gives about 0.5987. At 5.0 the result lies
      // about 2.9e-7 below 1, so the tolerance still tells it from a plain 1.
      EXPECT_NEAR(rval(f.table, "YHAT", k), 0.5 * std::erfc(-e / std::sqrt(2.0)), 1e-7) << k;
    }
  }
}

TEST(FittedValues, ReportDriverBuilderUsesItsState) {
  linear_fixture f;
  aidrpt_builders b;
  // Stores the settings with the builder; the data come later from the state passed to the call.
  set_new_aidrst_builder(b, {.residual_kind = 4});
  aidrpt_state st;
  st.NREC = 4;
  // The state's spans refer to the fixture's vectors, so the fixture must outlive the call.
  st.POS = fspan1<const i8b>(f.POS);
  st.working = fspan1<wp>(f.working);
  // Only the first residual column is handed over, as a vector of four.
  st.residuals = fspan1<wp>(f.res.data(), 1, 4);
  st.hats = fspan1<wp>(f.hat);
  st.sigma2 = 4.0, st.sigma = 2.0;
  error_handler eh;
  communication ct;
  const wp trace = b.new_aidrst(eh, ct, st, f.table);
  // The trace is the plain sum of hat values, not scaled by the sigma2 of 4 set in the state.
  EXPECT_DOUBLE_EQ(trace, 0.6);
  EXPECT_EQ(f.table.nrows, 4);
}

} // namespace
} // namespace fitted_values_table_test
} // namespace ondrel
