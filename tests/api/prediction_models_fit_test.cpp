// Predictions of models whose equations are not the plain ones of the factorial data (y, A (3), B (4),
// blk (6), x): record weights, residual sections, a transformed response. Each row is checked against
// the dense mixed-model equations of that model at the fit's own components.
#include "../foundation/scratch_dir.hpp"
#include "prediction_dense.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_models_fit_test {
namespace {

using namespace prediction_data;
using prediction_data::blocks;

class prediction_models : public ScratchDir {};

const dense_model model{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};

// The model of `model` with the response `response` and further "model" members `members` (each ending
// in ", "), and the predict statements `predict`.
std::string job_text(const std::string &response, const std::string &members, const std::string &predict) {
  return R"({"model": {"response": ")" + response + R"(", )" + members +
         R"("fixed": "mu + A + B + A:B + x", "random": "blk"}, "predict": [)" + predict +
         R"(], "options": {)" + converge_tightly + "}}";
}

// The statements every model is predicted with, and their rows: A averaging B (blk left out, then blk
// averaged in), the A:B cells, and the blocks.
const std::string statements =
    R"({"classify": "A", "options": {"exrandom": true}}, {"classify": "A", "use": "blk"},)"
    R"( {"classify": "A:B"}, {"classify": "blk"})";

std::vector<std::vector<std::vector<double>>> statement_rows(const factorial &f) {
  const dense_point mean{
      {"A", equal_weights(na)}, {"B", equal_weights(nb)}, {"blk", equal_weights(blocks)}, {"x", {f.x_mean}}};
  std::vector<std::vector<std::vector<double>>> out(4);
  for (int a = 0; a < na; ++a) {
    dense_point p = mean;
    p["A"] = at_level(na, a);
    out[0].push_back(model.row(p));
    out[1].push_back(model.row(p, {"blk"}));
    for (int b = 0; b < nb; ++b) {
      p["B"] = at_level(nb, b);
      out[2].push_back(model.row(p));
    }
  }
  for (int k = 0; k < blocks; ++k) {
    dense_point p = mean;
    p["blk"] = at_level(blocks, k);
    out[3].push_back(model.row(p, {"blk"}));
  }
  return out;
}

void expect_statement_rows(fit_host &host, const factorial &f, const dense_solution &s) {
  const auto rows = statement_rows(f);
  for (std::size_t j = 0; j < rows.size(); ++j)
    expect_prediction_rows(host, "TABLE_PREDICT_" + std::to_string(j + 1), rows[j], s);
}

// The factorial data with a weight column "w" (`weight` of data row r from 0); the weights of the
// records with a response, in their order.
// Each prediction carried back to the response's scale: the value through `back`, the approximate
// standard error as half the width of the interval value ± SE carried back.
void expect_carried_back(fit_host &host, const std::function<double(double)> &back_of) {
  const std::vector<double> value = host.reals("TABLE_PREDICT_1:VALUE"),
                            se = host.reals("TABLE_PREDICT_1:SE"),
                            back = host.reals("TABLE_PREDICT_1:RETRANS_VALUE"),
                            approx = host.reals("TABLE_PREDICT_1:APPROX_SE");
  ASSERT_EQ(back.size(), value.size()) << host.all_messages();
  ASSERT_EQ(approx.size(), value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const double m = back_of(value[i]);
    const double half = std::abs(back_of(value[i] + se[i]) - back_of(value[i] - se[i])) / 2.0;
    EXPECT_NEAR(back[i], m, 1e-10 * std::abs(m));
    EXPECT_NEAR(approx[i], half, 1e-8 * half);
  }
}

struct weighted_factorial {
  factorial f;
  std::vector<double> weights;
};
weighted_factorial with_weights(factorial f, const std::function<double(int)> &weight) {
  oracle::job_data &d = f.d;
  const auto n = static_cast<std::size_t>(d.nrow);
  weighted_factorial out;
  d.names.push_back("w");
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight(static_cast<int>(i));
    d.data.push_back(w);
    if (!std::isnan(d.data[i]))
      out.weights.push_back(w);
  }
  d.dataset = oracle::detail::describe(
      "factorial", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("A", na), oracle::detail::factor("B", nb),
       oracle::detail::factor("blk", blocks), R"({"name": "x"})", R"({"name": "w"})"});
  out.f = std::move(f);
  return out;
}

// Record weights make R = σ² diag(1/w): the predictions are those of the weighted equations, their
// variances scaled by the fitted σ².
TEST_F(prediction_models, RecordWeightsWeighTheEquations) {
  const weighted_factorial wf = with_weights(factorial_with_covariate(false),
                                             [](int r) { return r % 9 == 4 ? 0.0 : 0.4 + 0.3 * (r % 5); });
  fit_host host;
  ASSERT_EQ(host.dataset(wf.f.d), 0);
  ASSERT_LE(host.process(job_text("y", R"("weights": "w", )", statements)), 0) << host.all_messages();
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  ASSERT_EQ(label.size(), 2u);
  EXPECT_EQ(label[1], "Residual!Weight_V");
  const dense_solution s = model.fitted_at(wf.f, model.random_components(label, sigma), sigma[1], wf.weights);
  // A record of weight 0 leaves the analysis, and so the covariate's mean.
  factorial analysed = wf.f;
  double sum = 0.0;
  int count = 0;
  for (std::size_t r = 0; r < wf.weights.size(); ++r)
    if (wf.weights[r] != 0.0)
      sum += wf.f.x[r], ++count;
  analysed.x_mean = sum / count;
  expect_statement_rows(host, analysed, s);
}

// A residual variance for each A level (at(A):units): R = diag(σ²_A), no common scale, so the dense
// equations weigh each record by 1/σ²_A of its level and the variances are not scaled; a residual model
// given as the default one (id(units)) predicts as the default.
TEST_F(prediction_models, ResidualSectionsWeighTheEquations) {
  const factorial f = factorial_with_covariate(false);
  {
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job_text("y", R"("residual": "at(A):units", )", statements)), 0)
        << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    std::vector<double> section(na, std::nan(""));
    for (std::size_t k = 0; k < label.size(); ++k)
      for (int a = 1; a <= na; ++a)
        if (label[k] == "Residual_" + std::to_string(a) + "!A_" + std::to_string(a) + ":units!SCA_V")
          section[static_cast<std::size_t>(a - 1)] = sigma[k];
    for (const double v : section)
      ASSERT_FALSE(std::isnan(v)) << host.all_messages();
    std::vector<double> weights;
    for (const int a : f.a)
      weights.push_back(1.0 / section[static_cast<std::size_t>(a)]);
    const dense_solution s = model.fitted_at(f, model.random_components(label, sigma), 1.0, weights);
    expect_statement_rows(host, f, s);
  }
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job_text("y", R"x("residual": "id(units)", )x", statements)), 0)
      << host.all_messages();
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  expect_statement_rows(host, f, model.fitted_at(f, model.random_components(label, sigma), sigma[1], {}));
}

// A transformed response is predicted on the scale fitted, and carried back through the power of the
// transform, (y + o)^p with p = 0 the logarithm: RETRANS_VALUE = VALUE^(1/p) - o (exp(VALUE) - o) and
// APPROX_SE the half width of the same function at VALUE -/+ SE, with the power's footnote.
TEST_F(prediction_models, TransformedResponsesArePredictedOnTheirScale) {
  struct transform_case {
    const char *response;
    std::function<double(double)> f, back;
    const char *footnote;
  };
  const transform_case cases[] = {
      {"log(y)", [](double y) { return std::log(y); }, [](double e) { return std::exp(e); },
       "assuming power transformation was (Y+ 0.000)^0.000"},
      {"sqrt(y)", [](double y) { return std::sqrt(y); }, [](double e) { return e * e; },
       "assuming power transformation was (Y+ 0.000)^0.500"},
      {"inv(y)", [](double y) { return 1.0 / y; }, [](double e) { return 1.0 / e; },
       "assuming power transformation was (Y+ 0.000)^-1.000"},
  };
  for (const transform_case &c : cases) {
    SCOPED_TRACE(c.response);
    factorial f = factorial_with_covariate(false);
    for (double &y : f.d.pb.y)
      y = c.f(y);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job_text(c.response, "", statements)), 0) << host.all_messages();
    const dense_solution s = model.fitted(host, f);
    expect_statement_rows(host, f, s);
    expect_carried_back(host, c.back);
    const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
    EXPECT_NE(notes.find(c.footnote), std::string::npos) << notes;
  }
}

// A family with its link: inverse link, its derivative and the variance function.
struct family_link {
  const char *json; // the model's "family" member
  std::function<double(double)> mean, derivative, variance;
  std::function<double(double)> back; // the inverse link the report applies
};

const family_link poisson_log{R"({"name": "poisson"})", [](double e) { return std::exp(e); },
                              [](double e) { return std::exp(e); }, [](double m) { return m; },
                              [](double e) { return std::exp(e); }};
const family_link binomial_logit{
    R"({"name": "binomial", "total": "n"})", [](double e) { return 1.0 / (1.0 + std::exp(-e)); },
    [](double e) { return std::exp(-e) / ((1.0 + std::exp(-e)) * (1.0 + std::exp(-e))); },
    [](double m) { return m * (1.0 - m); }, [](double e) { return 1.0 / (1.0 + std::exp(-e)); }};

// The factorial data with a response of `family` for y and the totals n (1 to 6 trials, a column after
// x): Poisson counts of log mean 0.2 + 0.15 A - 0.1 B + 0.3 x + a block effect, or binomial proportions
// of that logit. Missing responses stay missing. `totals` gets the totals of the records with a response.
factorial with_family_response(factorial f, const family_link &family, std::vector<double> &totals) {
  oracle::seeded rng(977);
  oracle::job_data &d = f.d;
  const auto n = static_cast<std::size_t>(d.nrow);
  std::vector<double> block(blocks);
  for (double &u : block)
    u = 0.4 * rng.normal();
  const bool binomial = &family == &binomial_logit;
  d.pb.y.clear();
  totals.clear();
  d.names.push_back("n");
  d.data.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double trials = rng.integer(1, 6);
    d.data[5 * n + i] = trials;
    if (std::isnan(d.data[i]))
      continue;
    const double a = d.data[n + i], b = d.data[2 * n + i], x = d.data[4 * n + i];
    const double eta =
        0.2 + 0.15 * a - 0.1 * b + 0.3 * x + block[static_cast<std::size_t>(d.data[3 * n + i]) - 1];
    double y = 0.0;
    if (binomial) {
      for (int t = 0; t < trials; ++t)
        y += rng.uniform() < family.mean(eta) ? 1.0 : 0.0;
      y /= trials;
    } else {
      // Poisson by counting unit-rate arrivals.
      for (double arrivals = -std::log(rng.uniform()); arrivals < std::exp(eta);
           arrivals -= std::log(rng.uniform()))
        y += 1.0;
    }
    d.data[i] = y;
    d.pb.y.push_back(y);
    totals.push_back(binomial ? trials : 1.0);
  }
  d.dataset = oracle::detail::describe(
      "factorial", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("A", na), oracle::detail::factor("B", nb),
       oracle::detail::factor("blk", blocks), R"({"name": "x"})", R"({"name": "n"})"});
  return f;
}

// The dense working equations of `family` at the random components `components`: working variate
// z = η + (y - μ)/μ' and weights n μ'²/V(μ), solved until η no longer changes; the dispersion 1.
dense_solution working_equations_at(const factorial &f, const family_link &family,
                                    const std::vector<double> &totals,
                                    const std::vector<double> &components) {
  factorial w = f;
  const std::size_t n = f.a.size();
  std::vector<double> eta(n, 0.0);
  dense_solution s;
  for (int pass = 0; pass < 200; ++pass) {
    std::vector<double> weights(n);
    for (std::size_t r = 0; r < n; ++r) {
      const double mu = family.mean(eta[r]), d = family.derivative(eta[r]);
      weights[r] = totals[r] * d * d / family.variance(mu);
      w.d.pb.y[r] = eta[r] + (f.d.pb.y[r] - mu) / d;
    }
    s = model.fitted_at(w, components, 1.0, weights);
    double change = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::vector<double> xr = model.row({{"A", at_level(na, f.a[r])},
                                                {"B", at_level(nb, f.b[r])},
                                                {"blk", at_level(blocks, f.k[r])},
                                                {"x", {f.x[r]}}},
                                               {"blk"});
      double e = 0.0;
      for (std::size_t k = 0; k < xr.size(); ++k)
        e += xr[k] * s.sol[k];
      change = std::max(change, std::abs(e - eta[r]));
      eta[r] = e;
    }
    if (change < 1e-14)
      break;
  }
  return s;
}

// A generalised linear mixed model is predicted on the scale of its linear predictor from the working
// equations at convergence (the dispersion held at 1, so the variances are not scaled), and carried
// back through the family's link: RETRANS_VALUE = g⁻¹(VALUE) and APPROX_SE the half width of
// g⁻¹(VALUE -/+ SE).
TEST_F(prediction_models, GeneralisedModelsArePredictedOnTheLinkScale) {
  for (const family_link *family : {&poisson_log, &binomial_logit}) {
    SCOPED_TRACE(family->json);
    std::vector<double> totals;
    const factorial f = with_family_response(factorial_with_covariate(false), *family, totals);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job_text("y", R"("family": )" + std::string(family->json) + ", ", statements)), 0)
        << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size()) << host.all_messages();
    const dense_solution s = working_equations_at(f, *family, totals, model.random_components(label, sigma));
    expect_statement_rows(host, f, s);
    expect_carried_back(host, family->back);
  }
}

// The factorial data with x on a grid of quarters, so that no two values merge into one point of a
// covariate basis.
factorial with_quartered_covariate(factorial f) {
  const auto n = static_cast<std::size_t>(f.d.nrow);
  std::size_t r = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double &x = f.d.data[4 * n + i];
    x = std::round(4.0 * x) / 4.0;
    if (std::isnan(f.d.data[i]))
      continue;
    f.x[r++] = x;
    sum += x;
  }
  f.x_mean = sum / static_cast<double>(r);
  return f;
}

// pol(x, 2) and leg(x, 2) come with x and span the quadratics in x, so at a point of the basis's support a
// prediction is that of the fixed columns 1, x and x² there. "classify x" predicts at every point of the
// support: the data's values and the points of the "pval" line ("ppoints": 1 adds no regular points
// between them). A value between the points takes the basis at the nearest point while the term x takes
// the value itself: no estimable function, so its rows are left out with the aliased footnote. Averaged, the
// basis drops the statement with its message, and the fit goes on to the end without its table.
TEST_F(prediction_models, APolynomialOfTheCovariateAtThePointsOfItsSupport) {
  const factorial f = with_quartered_covariate(factorial_with_covariate(false));
  const dense_model quadratic{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}, {"x2"}}, .random = {{"blk"}}};
  std::set<double> support(f.x.begin(), f.x.end());
  support.insert({0.125, 0.625});
  const double between = 0.4, last = *support.rbegin();
  ASSERT_EQ(support.count(between), 0u);
  const auto at_x = [&](double x, const dense_point &others) {
    dense_point p{{"A", equal_weights(na)}, {"B", equal_weights(nb)}, {"blk", equal_weights(blocks)}};
    for (const auto &[name, values] : others)
      p[name] = values;
    p["x"] = {x};
    p["x2"] = {x * x};
    return quadratic.row(p);
  };
  std::vector<std::vector<double>> every_point, by_a;
  for (const double t : support)
    every_point.push_back(at_x(t, {}));
  for (int a = 0; a < na; ++a)
    for (const double x : {0.125, last})
      by_a.push_back(at_x(x, {{"A", at_level(na, a)}}));
  for (const std::string term : {"pol(x,2)", "leg(x,2)"}) {
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(R"({"pval": "!PVAL x 0.125 0.625", "model": {"response": "y", "fixed": )"
                           R"("mu + A + B + A:B + )" +
                           term +
                           R"(", "random": "blk"}, "predict": [{"classify": "x"},)"
                           R"( {"classify": "A:x", "levels": {"x": [0.125, 0.4, )" +
                           std::to_string(last) +
                           R"(]}}, {"classify": "A"}],)"
                           R"( "options": {"ppoints": 1, )" +
                           converge_tightly + "}}"),
              0)
        << host.all_messages();
    const std::vector<std::string> said = host.messages();
    const dense_solution s = quadratic.fitted(host, f);
    expect_prediction_rows(host, "TABLE_PREDICT_1", every_point, s);
    expect_prediction_rows(host, "TABLE_PREDICT_2", by_a, s);
    const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_2:FOOTNOTES").text;
    EXPECT_NE(notes.find("3 non-estimable [aliased] cell(s) may be omitted from the table"),
              std::string::npos)
        << notes;
    const auto at =
        std::find(said.begin(), said.end(), "predict statement 3 aborted, cannot average over " + term);
    ASSERT_NE(at, said.end()) << host.all_messages();
    ASSERT_NE(at + 1, said.end());
    EXPECT_EQ(at[1], "nominate a particular level of x to predict");
    EXPECT_TRUE(host.reals("TABLE_PREDICT_3:VALUE").empty());
    EXPECT_FALSE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
}

} // namespace
} // namespace prediction_models_fit_test
} // namespace ondrel::fit_testing
