// Forms of model terms and start values that failed in fits, through codr.h against the dense REML
// oracle: a start value and constraint named by the term rather than by its parameter's label, at() and
// lin() terms in the fixed model, a variance model with init= (the blocks job), and a covariate whose
// values are the codes 1..n (the one-way job).
#include "covariate_job.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace model_term_forms_test {
namespace {

std::string job(const std::string &fixed, const std::string &random, const std::string &initial = "") {
  return R"({"model": {"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random +
         R"("}, "options": {)" + converge_tightly + "}" +
         (initial.empty() ? "" : R"(, "initial_values": [)" + initial + "]") + "}";
}

double reported_loglik(double loglik, int df) {
  return loglik + 0.5 * df * std::log(2.0 * std::numbers::pi);
}

// The random term's and the residual's rows of TABLE_VARCOMP.
struct components {
  double random = std::nan(""), residual = std::nan("");
};
components variance_components(fit_host &host) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  components c;
  for (std::size_t k = 0; k < std::min(label.size(), sigma.size()); ++k)
    (label[k].rfind("blk", 0) == 0 ? c.random : c.residual) = sigma[k];
  return c;
}

// A term named by itself ("blk") stands for its one variance parameter ("blk!IDV_V"): held at a given
// value by "F", or at its start value, the fit is the dense one profiled at that ratio.
TEST(model_term_forms, ATermNamedByItselfTakesItsStartValueAndConstraint) {
  const oracle::job_data &d = blocks();
  const int df = d.pb.X.rows - d.pb.X.cols;
  struct start_case {
    const char *entry;
    double gamma; // the ratio the fit is held at
  };
  const start_case cases[] = {
      {R"({"term": "blk", "value": 2.0, "constraint": "F"})", 2.0},
      {R"({"term": "blk", "constraint": "F"})", static_cast<double>(0.1f)}, // a random term's start value
  };
  for (const start_case &c : cases) {
    SCOPED_TRACE(c.entry);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status = host.process(job("mu + trt", "blk", c.entry));
    ASSERT_LE(status, 0) << host.all_messages();
    const oracle::profile dense = oracle::reml_profile(d.pb, c.gamma);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, reported_loglik(dense.loglik, df), 1e-9)) << *logl;
    const components v = variance_components(host);
    EXPECT_TRUE(near_relative(v.residual, dense.sigma2, 1e-9)) << v.residual;
    EXPECT_TRUE(near_relative(v.random, c.gamma * dense.sigma2, 1e-9)) << v.random;
  }
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_EQ(host.process(job("mu + trt", "blk", R"({"term": "plot", "value": 2.0})")), 4);
  EXPECT_NE(
      host.all_messages().find("an initial value was supplied for the term plot, but it is not in the model"),
      std::string::npos)
      << host.all_messages();
}

// The blocks problem with the fixed columns mu and, per record, the values `column` gives its treatment.
oracle::problem blocks_with_fixed(const std::vector<std::function<double(int)>> &columns) {
  const oracle::job_data &d = blocks();
  oracle::problem pb = d.pb;
  pb.X = oracle::matrix(pb.X.rows, 1 + static_cast<int>(columns.size()));
  pb.term_columns = {1, static_cast<int>(columns.size())};
  int r = 0;
  for (int i = 0; i < d.nrow; ++i) {
    if (std::isnan(d.column(i, 0)))
      continue;
    pb.X(r, 0) = 1.0;
    for (std::size_t c = 0; c < columns.size(); ++c)
      pb.X(r, 1 + static_cast<int>(c)) = columns[c](static_cast<int>(d.column(i, 1)));
    ++r;
  }
  return pb;
}

// at() and lin() terms in the fixed model fit the columns they name and nothing besides: at(trt) one
// indicator per level (the space of trt), at(trt, 2) level 2's alone, lin(trt) the treatment codes as
// one covariate. Each fit is the dense REML fit of its own columns. Bringing trt in beside at(trt, 2) or
// lin(trt) fitted mu + trt while reporting success.
TEST(model_term_forms, AtAndLinTermsInTheFixedModelFitTheirOwnColumns) {
  const oracle::job_data &d = blocks();
  auto level = [](int l) { return [l](int t) { return t == l ? 1.0 : 0.0; }; };
  const struct {
    const char *fixed;
    oracle::problem pb;
  } cases[] = {
      {"mu + at(trt)", d.pb},
      {"mu + at(trt, 2)", blocks_with_fixed({level(2)})},
      {"mu + at(trt, [2, 4])", blocks_with_fixed({level(2), level(4)})},
      {"mu + lin(trt)", blocks_with_fixed({[](int t) { return static_cast<double>(t); }})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixed);
    const oracle::fit dense = oracle::reml_fit(c.pb);
    const int df = c.pb.X.rows - c.pb.X.cols;
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status = host.process(job(c.fixed, "blk"));
    ASSERT_LE(status, 0) << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, reported_loglik(dense.loglik, df), 1e-6)) << *logl;
    const components v = variance_components(host);
    EXPECT_TRUE(near_relative(v.residual, dense.sigma2, 1e-6)) << v.residual;
    EXPECT_TRUE(near_relative(v.random, dense.sigma2_u(), 1e-6)) << v.random;
    expect_dense_fitted_values(host, c.pb, dense);
    // Every row of the Wald table names a term of the model and has a numerator DF; trt is not one.
    const std::vector<std::string> terms = host.texts("TABLE_WALD:LABEL");
    EXPECT_FALSE(terms.empty()) << host.all_messages();
    for (const int32_t numdf : host.integers("TABLE_WALD:DF"))
      EXPECT_GE(numdf, 1);
    for (const std::string &t : terms)
      EXPECT_TRUE(t == "mu" || t.rfind("at(trt", 0) == 0 || t == "lin(trt)") << t;
  }
}

// The blocks problem with the block x treatment cells as the random term (60 cells, some empty).
oracle::problem block_treatment_cells() {
  const oracle::job_data &d = blocks();
  oracle::problem pb = d.pb;
  const int cells = d.pb.Z.cols * 4;
  pb.Z = oracle::matrix(pb.X.rows, cells);
  pb.G = oracle::matrix::identity(cells);
  int r = 0;
  for (int i = 0; i < d.nrow; ++i)
    if (!std::isnan(d.column(i, 0)))
      pb.Z(r++, (static_cast<int>(d.column(i, 2)) - 1) * 4 + static_cast<int>(d.column(i, 1)) - 1) = 1.0;
  return pb;
}

// The scaled identity idv(blk), with and without a start value, and in a product with the treatments:
// one variance beside the residual's, at the dense REML fit of the blocks or of the cells.
TEST(model_term_forms, AScaledIdentityVarianceModelFitsItsOneVariance) {
  const oracle::job_data &d = blocks();
  const oracle::fit cells = oracle::reml_fit(block_treatment_cells());
  const int df = d.pb.X.rows - d.pb.X.cols;
  const struct {
    const char *random;
    const oracle::fit &dense;
    const char *label; // of the variance; empty: any label of the term
  } cases[] = {
      {"idv(blk)", blocks_fit(), "idv(blk)!IDV_V"}, {"idv(blk, init = 0.5)", blocks_fit(), ""},
      {"idv(blk, init = 20)", blocks_fit(), ""},    {"idv(blk):trt", cells, ""},
      {"idv(blk, init = 2):id(trt)", cells, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.random);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    ASSERT_LE(host.process(job("mu + trt", c.random)), 0) << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << host.all_messages();
    EXPECT_TRUE(near_relative(*logl, reported_loglik(c.dense.loglik, df), 1e-6)) << *logl;
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), 2u) << host.all_messages();
    ASSERT_EQ(sigma.size(), 2u);
    const std::size_t random = label[0].rfind("Residual", 0) == 0 ? 1 : 0;
    EXPECT_EQ(label[1 - random], "Residual!SCA_V");
    EXPECT_EQ(label[random].rfind("idv(blk", 0), 0u) << label[random];
    if (*c.label != '\0') {
      EXPECT_EQ(label[random], c.label);
    }
    EXPECT_TRUE(near_relative(sigma[1 - random], c.dense.sigma2, 1e-6)) << sigma[1 - random];
    EXPECT_TRUE(near_relative(sigma[random], c.dense.sigma2_u(), 1e-6)) << sigma[random];
  }
}

// A covariate whose values are whole numbers from 1 up is still one column: counting its largest value
// as levels is for a response alone, and fitting x as a four-level factor here reported another model.
TEST(model_term_forms, CovariateCodedOneToNStaysACovariate) {
  const covariate_job c = one_way_with_columns(12, {{"x", [](int r) { return 1.0 + r % 4; }}});
  const oracle::fit dense = oracle::reml_fit(c.pb);
  for (const std::string declared : {R"({"name": "x"})", R"({"name": "x", "field_type": "vt_variate"})"}) {
    SCOPED_TRACE(declared);
    oracle::job_data data = c.host;
    const std::size_t at = data.dataset.find(R"({"name": "x"})");
    ASSERT_NE(at, std::string::npos);
    data.dataset.replace(at, 13, declared);
    fit_host host;
    ASSERT_EQ(host.dataset(data), 0);
    ASSERT_LE(
        host.process(R"({"model": {"response": "y", "fixed": "mu + x", "random": "gen"}, "options": {)" +
                     converge_tightly + "}}"),
        0)
        << host.all_messages();
    expect_loglik_and_components(host, dense);
    expect_dense_fitted_values(host, c.pb, dense);
  }
}

// blk + and(trt): the treatments' incidences overlaid on the first blocks' (the smaller factor's levels
// are taken as the larger's first ones, after the size warning), one variance for the sum: the dense REML
// fit with Z = Z_blk + Z_trt.
TEST(model_term_forms, AnAndTermOverlaysItsPartnersLevels) {
  const oracle::job_data &d = blocks();
  oracle::problem pb = d.pb;
  pb.X = oracle::matrix(pb.X.rows, 1);
  pb.term_columns = {1};
  pb.Z = oracle::matrix(pb.X.rows, d.pb.Z.cols);
  int r = 0;
  for (int i = 0; i < d.nrow; ++i) {
    if (std::isnan(d.column(i, 0)))
      continue;
    pb.X(r, 0) = 1.0;
    pb.Z(r, static_cast<int>(d.column(i, 2)) - 1) += 1.0;
    pb.Z(r, static_cast<int>(d.column(i, 1)) - 1) += 1.0;
    ++r;
  }
  const oracle::fit dense = oracle::reml_fit(pb);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LE(host.process(job("mu", "blk + and(trt)")), 0) << host.all_messages();
  EXPECT_NE(host.all_messages().find("blk and and(trt) have different sizes [15 and 4]"), std::string::npos)
      << host.all_messages();
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_TRUE(near_relative(*logl, reported_loglik(dense.loglik, pb.X.rows - 1), 1e-6)) << *logl;
  const components v = variance_components(host);
  EXPECT_TRUE(near_relative(v.residual, dense.sigma2, 1e-6)) << v.residual;
  EXPECT_TRUE(near_relative(v.random, dense.sigma2_u(), 1e-6)) << v.random;
  expect_dense_fitted_values(host, pb, dense);
}

} // namespace
} // namespace model_term_forms_test
} // namespace ondrel::fit_testing
