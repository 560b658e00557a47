// The value columns of the prediction tables and the retransformation of a predicted value, checked
// against the inverse links written out here (the normal distribution function through erfc).
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "output/output_table_type.hpp"
#include "prediction/prediction_value_columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {
namespace prediction_value_columns_test {
namespace {

double expit(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}
// Using erfc(-x / sqrt(2)) keeps the lower tail accurate, because nothing is subtracted from 1. At
// x = 0, erfc gives 1 and the result is 0.5.
double normal_cdf(double x) {
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}
// The cloglog rows below pass exp(-exp(x)) to half() without the leading 1 -, since the two ones
// cancel in the difference and half() drops the sign.
double cloglog_inverse(double x) {
  return 1.0 - std::exp(-std::exp(x));
}
// Expected standard error of a retransformed value: half the width of the image of [e - s, e + s].
// Square root link, e = 2 and s = 0.5: (6.25 - 2.25) / 2 = 2. The absolute value lets decreasing
// inverses such as 1/x give their ends in either order.
double half(double hi, double lo) {
  return std::abs(hi - lo) / 2.0;
}

const double nan = std::numeric_limits<double>::quiet_NaN();

// One call of l_retran: code, e, s, p and o go in, m and a are the expected members of the result.
// p and o are nonzero only in rows of code 11.
struct retran_case {
  const char *what;
  i8b code;
  double e, s, p, o;
  double m, a;
  double tolerance = 1e-12; // relative
};

// NaN needs its own branch, because a NaN difference never falls within a tolerance and
// EXPECT_NEAR would fail even when both sides are NaN.
void expect_value(const char *what, const char *which, double got, double want, double tolerance) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " " << which << " = " << got;
    return;
  }
  // The tolerance is relative above 1 and absolute below: at exp(40), about 2.4e17, the default
  // allows about 2.4e5, while an expected 0 allows 1e-12.
  EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::abs(want))) << what << " " << which;
}

TEST(PredictionRetransformation, MatchesTheInverseLinks) {
  const double exp40 = std::exp(40.0);
  // Rows sit on both sides of each switch: logit is computed at 15 and constant at 16. Cloglog
  // clamps e before the interval is formed, so e = 3, s = 0.2 uses 2.3 and 2.7. Power 0.5 at e = 2
  // with o = 1 gives 2^(1/0.5) - 1 = 3. For a negative e the square root rows expect s squared as
  // the error, 0.5 giving 0.25.
  const std::vector<retran_case> cases = {
      {"logit below the guard", 2, -20.0, 0.5, 0, 0, 0.0000003, 0.0},
      {"logit above the guard", 2, 20.0, 0.5, 0, 0, 0.9999997, 0.0},
      {"logit at 15 is computed", 2, 15.0, 0.5, 0, 0, expit(15.0), half(expit(15.5), expit(14.5))},
      {"logit at -15 is computed", 2, -15.0, 0.5, 0, 0, expit(-15.0), half(expit(-14.5), expit(-15.5))},
      {"logit at 16", 2, 16.0, 0.5, 0, 0, 0.9999997, 0.0},
      {"logit at -16", 2, -16.0, 0.5, 0, 0, 0.0000003, 0.0},
      {"logit inside", 2, 0.3, 0.2, 0, 0, expit(0.3), half(expit(0.5), expit(0.1))},
      // The distribution function has single-precision constants: agreement to about 1e-7.
      {"probit at 0", 3, 0.0, 1.0, 0, 0, 0.5, half(normal_cdf(1.0), normal_cdf(-1.0)), 1e-6},
      {"probit", 3, -0.7, 0.3, 0, 0, normal_cdf(-0.7), half(normal_cdf(-0.4), normal_cdf(-1.0)), 1e-6},
      {"cloglog inside", 4, 0.5, 0.2, 0, 0, cloglog_inverse(0.5),
       half(std::exp(-std::exp(0.3)), std::exp(-std::exp(0.7)))},
      {"cloglog clamped at 2.5", 4, 3.0, 0.2, 0, 0, cloglog_inverse(2.5),
       half(std::exp(-std::exp(2.3)), std::exp(-std::exp(2.7)))},
      {"cloglog clamped at -11", 4, -12.0, 0.5, 0, 0, cloglog_inverse(-11.0),
       half(std::exp(-std::exp(-11.5)), std::exp(-std::exp(-10.5)))},
      {"log", 5, 1.0, 0.5, 0, 0, std::exp(1.0), half(std::exp(1.5), std::exp(0.5))},
      {"log at 38", 5, 38.0, 0.1, 0, 0, std::exp(38.0), half(std::exp(38.1), std::exp(37.9))},
      {"log at 40 keeps its size", 5, 40.0, 0.5, 0, 0, exp40, half(std::exp(40.5), std::exp(39.5))},
      {"log at -38", 5, -38.0, 0.5, 0, 0, 0.0, 0.0},
      {"log at -40", 5, -40.0, 0.5, 0, 0, 0.0, 0.0},
      {"log overflowing", 5, 800.0, 0.5, 0, 0, missing_value, missing_value},
      {"log whose interval overflows", 5, 709.5, 0.5, 0, 0, std::exp(709.5), missing_value},
      {"square root", 6, 2.0, 0.5, 0, 0, 4.0, 2.0},
      {"square root at a negative value", 6, -1.0, 0.5, 0, 0, 0.0, 0.25},
      {"inverse", 7, 2.0, 0.5, 0, 0, 0.5, half(1.0 / 2.5, 1.0 / 1.5)},
      {"inverse at 0", 7, 0.0, 0.5, 0, 0, nan, half(1.0 / 0.5, 1.0 / -0.5)},
      {"inverse with e - s at 0", 7, 1.0, 1.0, 0, 0, 1.0, nan},
      {"power 0.5 small", 11, 0.3, 0.4, 0.5, 1.0, 0.09 - 1.0, 0.0},
      {"power 0.5", 11, 2.0, 0.5, 0.5, 1.0, 3.0, half(2.5 * 2.5, 1.5 * 1.5)},
      {"power 0.5 at a negative value", 11, -0.5, 0.25, 0.5, 1.0, 0.0, 0.0625},
      {"power -1", 11, 4.0, 1.0, -1.0, 0.5, 0.25 - 0.5, half(1.0 / 5.0, 1.0 / 3.0)},
      {"power -1 at a negative value without error", 11, -0.5, 0.0, -1.0, 0.5, 0.0, nan},
      {"power 0 is the log", 11, 1.0, 0.1, 0.0, 2.0, std::exp(1.0) - 2.0, half(std::exp(1.1), std::exp(0.9))},
      {"power 0 at 38", 11, 38.0, 0.1, 0.0, 2.0, std::exp(38.0) - 2.0, half(std::exp(38.1), std::exp(37.9))},
      {"power 0 at 40", 11, 40.0, 0.5, 0.0, 2.0, exp40 - 2.0, half(std::exp(40.5), std::exp(39.5))},
      {"power 0 at -38", 11, -38.0, 0.5, 0.0, 2.0, std::exp(-38.0) - 2.0,
       half(std::exp(-37.5), std::exp(-38.5))},
      {"power 0 at -40", 11, -40.0, 0.5, 0.0, 2.0, 0.0, 0.0},
  };
  for (const retran_case &c : cases) {
    const retran_value r = l_retran(c.code, c.e, c.s, c.p, c.o);
    expect_value(c.what, "m", r.m, c.m, c.tolerance);
    expect_value(c.what, "a", r.a, c.a, c.tolerance);
  }
}

// Filled by position in columns_of and in the lambdas below, so the order of the members matters.
struct column_want {
  std::string tag, name, fmt;
  i8b type;
};

// Columns are numbered from 1 in the table and from 0 in the result. An unset text becomes an
// empty string, so the comparison cannot tell the two apart.
std::vector<column_want> columns_of(const output_table &t) {
  std::vector<column_want> v;
  for (i8b i = 1; i <= t.cinfo.ncol; ++i) {
    const individual_column_info &c = t.cinfo.column(i);
    v.push_back({c.tag.value_or(""), c.name.value_or(""), c.fmt.value_or(""), c.type});
  }
  return v;
}

// Checks the type of each footnote on the way, so a footnote with the right text but another type
// still fails the test.
std::vector<std::string> footnotes_of(const output_table &t, i8b type) {
  std::vector<std::string> v;
  for (i8b i = 1; i <= t.nfootnotes; ++i) {
    EXPECT_EQ(t.footnotes(i).type, type);
    v.push_back(t.footnotes(i).txt.value_or(""));
  }
  return v;
}

TEST(PredictionValueColumns, FollowTheCodeAndTheDecimals) {
  struct column_case {
    i8b code, dec;
    double p, o;
    std::vector<column_want> columns;
    std::vector<std::string> footnotes;
  };
  // The scale name enters the heading of the value column alone. The ECODE column keeps format A1
  // whatever the number of decimals.
  const auto plain = [](const std::string &scale, const std::string &fmt) {
    return std::vector<column_want>{
        {"VALUE", scale + "_Value", fmt, 2}, {"SE", "Standard_Error", fmt, 2}, {"ECODE", "Ecode", "A1", 3}};
  };
  // The two extra columns must come last, because the comparison below goes by position.
  const auto retransformed = [&](const std::string &scale, const std::string &fmt) {
    std::vector<column_want> v = plain(scale, fmt);
    v.push_back({"RETRANS_VALUE", "Retransformed_value", fmt, 2});
    v.push_back({"APPROX_SE", "approx_SE", fmt, 2});
    return v;
  };
  // Decimals select the format: -1 gives F15.4, 0 to 9 give F15.0 to F15.9, and 10 or more is
  // tested as G15.8. Code 1 has no retransformed columns; code 11 alone adds a footnote, with
  // offset and power printed to three decimals.
  const std::vector<column_case> cases = {
      {1, -1, 0, 0, plain("Predicted", "F15.4"), {}},
      {1, 0, 0, 0, plain("Predicted", "F15.0"), {}},
      {1, 9, 0, 0, plain("Predicted", "F15.9"), {}},
      {1, 10, 0, 0, plain("Predicted", "G15.8"), {}},
      {8, 3, 0, 0, retransformed("Predicted", "F15.3"), {}}, // a code without a scale of its own
      {2, -1, 0, 0, retransformed("Logit", "F15.4"), {}},
      {4, 2, 0, 0, retransformed("CompLogLog", "F15.2"), {}},
      {11,
       -1,
       0.5,
       0,
       retransformed("Power", "F15.4"),
       {"assuming power transformation was (Y+ 0.000)^0.500"}},
      {11,
       12,
       -1.0,
       2.25,
       retransformed("Power", "G15.8"),
       {"assuming power transformation was (Y+ 2.250)^-1.000"}},
  };
  for (const column_case &c : cases) {
    error_handler eh;
    farray2<i8b> NPTABL(1, 18, 1, 2);
    // The decimals go into column 2 of NPTABL, matching the 2 passed to l_define_tail_columns.
    NPTABL(1, 2) = c.dec;
    output_table t;
    t.ott_setup(eh, "TABLE_PREDICT_2", {.nrows = 3});
    l_define_tail_columns(eh, t, c.code, c.p, c.o, 2, NPTABL);
    ASSERT_FALSE(eh.terminate);
    const std::vector<column_want> got = columns_of(t);
    // Must stop here on a mismatch, since the loop indexes c.columns by the size of got and would
    // otherwise read past its end.
    ASSERT_EQ(got.size(), c.columns.size()) << "code " << c.code;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].tag, c.columns[i].tag) << "code " << c.code;
      EXPECT_EQ(got[i].name, c.columns[i].name) << "code " << c.code;
      EXPECT_EQ(got[i].fmt, c.columns[i].fmt) << "code " << c.code << " dec " << c.dec;
      EXPECT_EQ(got[i].type, c.columns[i].type) << "code " << c.code;
      EXPECT_EQ(t.cinfo.column(static_cast<i8b>(i) + 1).justify, 2) << "code " << c.code;
    }
    EXPECT_EQ(footnotes_of(t, 1), c.footnotes) << "code " << c.code;
  }
}

} // namespace
} // namespace prediction_value_columns_test
} // namespace ondrel
