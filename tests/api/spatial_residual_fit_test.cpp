// Residual models with distance structures, their coordinates read from the records' fields, through
// the C interface; the Matern model, which is refused.
#include "dense_projection.hpp"
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {
namespace spatial_residual_fit_test {
namespace {

using fit_testing::fit_host;

constexpr int field_rows = 6, field_columns = 8, field_treatments = 4;

// A field of plots, records row by row and column by column; errors exponentially correlated along
// the columns (0.6 a column) and independent between rows.
oracle::job_data field() {
  oracle::seeded rng(811);
  const double effect[field_treatments] = {0.0, 1.2, -0.8, 1.9};
  oracle::job_data d;
  d.names = {"y", "treatment", "Row", "Column"};
  d.nrow = field_rows * field_columns;
  d.data.resize(4 * static_cast<std::size_t>(d.nrow));
  for (int r = 0; r < field_rows; ++r) {
    double e = rng.normal();
    for (int c = 0; c < field_columns; ++c) {
      if (c > 0)
        e = 0.6 * e + 0.8 * rng.normal();
      const std::size_t i = static_cast<std::size_t>(r * field_columns + c);
      const int t = 1 + (r + 3 * c) % field_treatments;
      d.data[i] = 15.0 + effect[t - 1] + 1.1 * e + 0.3 * rng.normal();
      d.data[d.nrow + i] = t;
      d.data[2 * d.nrow + i] = r + 1;
      d.data[3 * d.nrow + i] = c + 1;
    }
  }
  d.dataset = oracle::detail::describe(
      "field", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("treatment", field_treatments),
       oracle::detail::factor("Row", field_rows), oracle::detail::factor("Column", field_columns)});
  return d;
}

// The correlation of columns c and c' under the column model with parameter t.
double column_correlation(char model, double t, int c, int c2) {
  const double dist = std::abs(c - c2);
  switch (model) {
  case 'g':
    return std::pow(t, dist * dist);
  case 'l': // linear variance with range t
    return dist < t ? 1.0 - dist / t : 0.0;
  default:
    return std::pow(t, dist);
  }
}

// θ = (σ², the row model's parameter when it has one, the column model's parameter):
// V = σ² (C_rows ⊗ C_columns) in the records' order, C_rows the identity or AR1.
oracle::matrix field_V(const oracle::job_data &d, bool ar1_rows, char model,
                       const std::vector<double> &theta) {
  oracle::matrix V(d.nrow, d.nrow);
  const double column_parameter = theta[ar1_rows ? 2 : 1];
  for (int i = 0; i < d.nrow; ++i)
    for (int j = 0; j < d.nrow; ++j) {
      const int lag = static_cast<int>(std::abs(d.column(i, 2) - d.column(j, 2)));
      if (lag > 0 && !ar1_rows)
        continue;
      V(i, j) = theta[0] * (ar1_rows ? std::pow(theta[1], lag) : 1.0) *
                column_correlation(model, column_parameter, static_cast<int>(d.column(i, 3)),
                                   static_cast<int>(d.column(j, 3)));
    }
  return V;
}

oracle::matrix field_X(const oracle::job_data &d) {
  oracle::matrix X(d.nrow, field_treatments);
  for (int i = 0; i < d.nrow; ++i) {
    X(i, 0) = 1.0;
    if (const int t = static_cast<int>(d.column(i, 1)); t > 1)
      X(i, t - 1) = 1.0;
  }
  return X;
}

int fit_residual(fit_host &host, const std::string &residual) {
  return host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" + residual +
                      R"j("}, "options": {"extra": 10}})j");
}

// A residual with a distance model over the columns, the coordinate of a plot read from its Column
// field, beside the identity or AR1 over the rows: the fit reaches the maximum of the dense REML
// log-likelihood of V = σ²(C_rows ⊗ C), with its value, and the treatment effects are the dense
// generalised least-squares ones.
TEST(SpatialResidualFits, DistanceModelOverOneFieldIsTheDenseFit) {
  const struct {
    const char *residual;
    bool ar1_rows;
    char model;
    const char *label;
    double tolerance; // of the effects: the solutions are those of the last iterate's equations
  } cases[] = {{"id(Row):exp(Column)", false, 'e', "Residual!Column!EXP_P", 1e-6},
               {"id(Row):lvr(Column)", false, 'l', "Residual!Column!LVR_R", 1e-5},
               // The one term in its "v" form: its variance is the residual's scale.
               {"id(Row):expv(Column)", false, 'e', "Residual!Column!EXP_P", 1e-6},
               {"ar1(Row):exp(Column)", true, 'e', "Residual!Column!EXP_P", 1e-6}};
  const oracle::job_data d = field();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = field_X(d);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.residual);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = fit_residual(host, c.residual);
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    const std::size_t count = c.ar1_rows ? 3 : 2;
    ASSERT_EQ(theta.size(), count) << host.all_messages();
    ASSERT_EQ(label.size(), count);
    EXPECT_EQ(label.back(), c.label);
    const auto V = [&](const std::vector<double> &t) { return field_V(d, c.ar1_rows, c.model, t); };
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    oracle::expect_reml_maximum(*logl, V, X, y, theta, label);
    // The fitted mean Xβ = y − V P y; the mean and the treatment contrasts to level 1 read from it.
    const oracle::matrix py = oracle::projected_y(V(theta), X, y);
    const oracle::matrix vpy = oracle::multiply(V(theta), py);
    std::vector<double> mean(field_treatments + 1, 0.0);
    for (int i = 0; i < d.nrow; ++i)
      mean[static_cast<std::size_t>(d.column(i, 1))] = y[static_cast<std::size_t>(i)] - vpy(i, 0);
    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sln.size(), effect.size());
    int seen = 0;
    for (std::size_t k = 0; k < sln.size(); ++k) {
      if (sln[k] == "mu") {
        EXPECT_NEAR(effect[k], mean[1], c.tolerance);
        ++seen;
      }
      for (int t = 2; t <= field_treatments; ++t)
        if (sln[k] == "treatment_" + std::to_string(t)) {
          EXPECT_NEAR(effect[k], mean[static_cast<std::size_t>(t)] - mean[1], c.tolerance) << sln[k];
          ++seen;
        }
    }
    EXPECT_EQ(seen, field_treatments);
  }
}

// "idlimit" fixes the correlation of a spatial dimension with that many levels or fewer: with a limit of
// six the AR1 over the six rows is held at its starting value, noted, and the fit is the dense REML
// maximum over the other two parameters; a limit of five leaves it free.
TEST(SpatialResidualFits, ShortDimensionLimitHoldsTheRowCorrelation) {
  const oracle::job_data d = field();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = field_X(d);
  const auto V = [&](const std::vector<double> &t) { return field_V(d, true, 'e', t); };
  for (const int limit : {5, 6}) {
    SCOPED_TRACE(limit);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": )j"
                                    R"j("ar1(Row):exp(Column)"}, "options": {"extra": 10, "idlimit": )j" +
                                    std::to_string(limit) + "}}");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<std::string> m = host.messages();
    const bool noted = std::find(m.begin(), m.end(),
                                 "Short spatial dimension structure parameter fixed (!IDLIM)") != m.end();
    EXPECT_EQ(noted, limit == 6) << host.all_messages();
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    const std::vector<std::string> bound = host.texts("TABLE_VARCOMP:BOUND");
    ASSERT_EQ(theta.size(), 3u) << host.all_messages();
    ASSERT_EQ(bound.size(), 3u);
    EXPECT_EQ(bound[1] == "F", limit == 6) << bound[1];
    EXPECT_NE(bound[2], "F");
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, oracle::reml_at(V(theta), X, y).loglik, 1e-6);
    oracle::expect_loglik_stationary(
        [&](const std::vector<double> &t) { return oracle::reml_at(V(t), X, y).loglik; }, theta,
        [&](std::size_t k) { return limit == 6 && k == 1; });
    if (limit == 6) { // held: the row correlation's own slope is not zero there
      std::vector<double> up = theta, down = theta;
      up[1] += 1e-4;
      down[1] -= 1e-4;
      EXPECT_GT(std::abs(oracle::reml_at(V(up), X, y).loglik - oracle::reml_at(V(down), X, y).loglik), 1e-7);
    }
  }
}

// Distance residuals the fit does not reach are refused with no likelihood reported: the Matern model,
// variances of their own beside the free residual variance, sections with code 4, and the Gaussian
// model over one field, which its set-up accepts over two coordinate fields only, and a residual over one field
// named twice as its two coordinates, with the set-up's failure.
TEST(SpatialResidualFits, OtherDistanceResidualsAreRefused) {
  const struct {
    const char *residual, *message;
  } cases[] = {{"mtrn(Row, Column)", "not implemented"},
               {"id(Row):exph(Column)",
                "exph(Column) has variances of its own beside the residual variance, which confounds them"},
               {"at(half):exp(plot)", "not implemented"},
               {"id(Row):gau(Column)", "failed while setting up the power model"},
               {"iexp(Row, Row)", "failed while setting up the power model"}};
  // The field with a plot number and two halves of three rows beside the row and column.
  oracle::job_data d = field();
  d.names.push_back("plot");
  d.names.push_back("half");
  for (int i = 0; i < d.nrow; ++i)
    d.data.push_back(i + 1);
  for (int i = 0; i < d.nrow; ++i)
    d.data.push_back(d.column(i, 2) <= field_rows / 2 ? 1 : 2);
  d.dataset = oracle::detail::describe(
      "field", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("treatment", field_treatments),
       oracle::detail::factor("Row", field_rows), oracle::detail::factor("Column", field_columns),
       oracle::detail::factor("plot", d.nrow), oracle::detail::factor("half", 2)});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.residual);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    EXPECT_EQ(fit_residual(host, c.residual), 4) << host.all_messages();
    EXPECT_NE(host.all_messages().find(c.message), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
}

// A subsection given to the residual's distance structure asks for groups of points, which the residual's
// set-up does not read: the job is refused with no likelihood.
TEST(SpatialResidualFits, SubsectionOfADistanceResidualIsRefused) {
  const oracle::job_data d = field();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_EQ(host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": {"terms": [)j"
                         R"j({"interaction": [{"name": "id", "arguments": ["Row"]}, {"name": "exp", )j"
                         R"j("arguments": [{"term_name": "Column", "subsection": "Row"}]}]}]}}, )j"
                         R"j("options": {"extra": 10}})j"),
            4)
      << host.all_messages();
  EXPECT_NE(
      host.all_messages().find("the subsection of the residual term exp(Column) is not implemented yet"),
      std::string::npos)
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

// The Matern and isotropic linear-variance models have no structure yet: such random terms are refused
// with no likelihood.
TEST(TwoFieldDistanceTerms, MaternAndLinearVarianceTermsAreRefused) {
  const oracle::job_data d = field();
  const struct {
    const char *term, *message;
  } cases[] = {{"mtrn(Row, Column)", "the variance model mtrn is not implemented yet"},
               {"mtrnv(Row, Column)", "the variance model mtrnv is not implemented yet"},
               {"mtrnh(Row, Column)", "the variance model mtrnh is not implemented yet"},
               {"ilv(Row, Column)", "the variance model ilv is not implemented yet"},
               {"ilvh(Row, Column)", "the variance model ilvh is not implemented yet"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.term);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    EXPECT_EQ(host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "random": ")j" +
                           std::string(c.term) + R"j("}, "options": {"extra": 10}})j"),
              4)
        << host.all_messages();
    EXPECT_NE(host.all_messages().find(c.message), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace spatial_residual_fit_test
} // namespace ondrel
