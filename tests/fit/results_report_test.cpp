// The report of a fit run through the C interface: the variance components with their standard errors,
// the solutions with theirs, the fitted values with their hat values, the Wald table and the trace,
// checked against an independent dense REML fit of the same records.
#include "../api/fit_job_data.hpp"
#include "../api/odr_host.hpp"
#include "fit_job_tables.hpp"

#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace results_report_test {
namespace {

class fit_report : public ::testing::Test {
protected:
  // Runs the job with two extra iterations once the log-likelihood has converged, so that the
  // components settle well within 1e-6.
  int32_t run(const oracle::job_data &d, const std::string &model) {
    EXPECT_EQ(host.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
    EXPECT_EQ(host.input(R"({"model": )" + model + R"(, "options": {"extra": 2}})"), 0);
    const int32_t status = host.process();
    std::string all;
    for (const std::string &m : host.messages())
      all += m + "\n";
    EXPECT_LE(status, 0) << all;
    return status;
  }
  const output_table &table(std::string_view name) {
    output_table_store &otst = host.object().otst;
    const i8b pos = otst.otst_find_table(name);
    EXPECT_GT(pos, 0) << name;
    static const output_table none;
    return pos > 0 ? otst.table(pos) : none;
  }
  odr_host host;
};

TEST_F(fit_report, OneWayComponentsSolutionsAndHatsAgreeWithTheDenseFit) {
  const oracle::job_data d = oracle::one_way_job();
  run(d, R"({"response": "y", "fixed": "mu", "random": "gen"})");
  const oracle::fit o = dense_fit(d.pb);

  // TABLE_VARCOMP: gen, then the residual, on the variance scale; SEs from the inverse AI matrix.
  const output_table &vc = table("TABLE_VARCOMP");
  const std::vector<wp> sigma = reals(vc, "SIGMA"), se = reals(vc, "SE");
  ASSERT_EQ(sigma.size(), 2u);
  ASSERT_EQ(se.size(), 2u);
  near_relative(sigma[0], o.sigma2_u(), 1e-6, "gen component");
  near_relative(sigma[1], o.sigma2, 1e-6, "residual component");
  near_relative(se[0], o.se_sigma2_u, 1e-6, "SE of the gen component");
  near_relative(se[1], o.se_sigma2_e, 1e-6, "SE of the residual component");

  // TABLE_SLN: mu, then the 12 levels of gen, with standard errors from C-inverse.
  const output_table &sln = table("TABLE_SLN");
  const std::vector<wp> effect = reals(sln, "EFFECT"), sef = reals(sln, "SE");
  ASSERT_EQ(effect.size(), 13u);
  ASSERT_EQ(sef.size(), 13u);
  near_relative(effect[0], o.beta[0], 1e-6, "mu");
  near_relative(sef[0], o.se_beta[0], 1e-6, "SE of mu");
  const wp largest = std::abs(
      *std::max_element(o.u.begin(), o.u.end(), [](wp x, wp y) { return std::abs(x) < std::abs(y); }));
  for (std::size_t k = 0; k < o.u.size(); ++k) {
    EXPECT_NEAR(effect[k + 1], o.u[k], 1e-6 * largest) << "gen level " << k + 1;
    near_relative(sef[k + 1], o.se_u[k], 1e-6, "SE of gen level " + std::to_string(k + 1));
  }

  // TABLE_YHT: fitted values mu + u and hat values σ² w'C⁻¹w of every record; their sum is the trace.
  const output_table &yht = table("TABLE_YHT");
  const std::vector<wp> yhat = reals(yht, "YHAT"), hat = reals(yht, "HAT");
  ASSERT_EQ(yhat.size(), d.pb.y.size());
  ASSERT_EQ(hat.size(), d.pb.y.size());
  // The hat value of a record of group g is (C⁻¹(mu, mu) + 2 C⁻¹(mu, g) + C⁻¹(g, g)) σ²; the oracle
  // gives the variances of mu, û_g, and the fitted value's own variance is their combination, so the
  // check uses the dense MME below.
  const int n = d.pb.X.rows, q = d.pb.Z.cols, m = 1 + q;
  oracle::matrix w(n, m);
  for (int i = 0; i < n; ++i) {
    w(i, 0) = 1.0;
    for (int k = 0; k < q; ++k)
      w(i, 1 + k) = d.pb.Z(i, k);
  }
  oracle::matrix c = oracle::multiply(w, w, true);
  for (int k = 0; k < q; ++k)
    c(1 + k, 1 + k) += 1.0 / o.gamma;
  const oracle::matrix cinv = oracle::cholesky(c).inverse();
  for (int i = 0; i < n; ++i) {
    int g = 0;
    while (d.pb.Z(i, g) == 0.0)
      ++g;
    const wp want_hat = (cinv(0, 0) + 2.0 * cinv(0, 1 + g) + cinv(1 + g, 1 + g)) * o.sigma2;
    near_relative(hat[static_cast<std::size_t>(i)], want_hat, 1e-6, "hat of record " + std::to_string(i + 1));
    near_relative(yhat[static_cast<std::size_t>(i)], o.beta[0] + o.u[static_cast<std::size_t>(g)], 1e-6,
                  "fitted value of record " + std::to_string(i + 1));
  }

  // The scalars: the log-likelihood without the constant the dense one carries, σ² and the residual df.
  output_table_store &otst = host.object().otst;
  const auto scalar = [&](std::string_view name) {
    const i8b pos = otst.otst_find_scalar(name);
    EXPECT_GT(pos, 0) << name;
    return pos > 0 ? otst.scalar(pos) : output_scalar{};
  };
  near_relative(scalar("SCALAR_LOGLIK").rval, o.loglik_without_constant(), 1e-6, "log-likelihood");
  near_relative(scalar("SCALAR_SIGMA2").rval, o.sigma2, 1e-6, "sigma2");
  EXPECT_EQ(scalar("SCALAR_DF").ival, o.df);

  // TABLE_WALD: one row for mu, with the dense Wald F.
  const std::vector<wp> finc = reals(table("TABLE_WALD"), "FINC");
  ASSERT_EQ(finc.size(), 1u);
  near_relative(finc[0], o.wald_f[0], 1e-6, "F-inc of mu");
}

// What the monitor function received during a fit.
std::vector<std::string> monitor_texts;
void collect(int32_t *status, const char *text, int32_t length) {
  monitor_texts.emplace_back(text, static_cast<std::size_t>(length));
  *status = 0;
}

TEST_F(fit_report, TraceHasOneRowAndOneMonitorMessagePerIteration) {
  monitor_texts.clear();
  ASSERT_EQ(host.register_monitor(collect), 0);
  const oracle::job_data d = oracle::one_way_job();
  run(d, R"({"response": "y", "fixed": "mu", "random": "gen"})");
  const output_table &trace = table("TABLE_TRACE");
  EXPECT_GE(trace.nrows, 3);
  const std::vector<wp> logl = reals(trace, "LOGL");
  ASSERT_EQ(static_cast<i8b>(logl.size()), trace.nrows);
  output_table_store &otst = host.object().otst;
  const i8b pos = otst.otst_find_scalar("SCALAR_LOGLIK");
  ASSERT_GT(pos, 0);
  EXPECT_DOUBLE_EQ(logl.back(), otst.scalar(pos).rval);

  std::vector<std::string> traces;
  for (const std::string &t : monitor_texts)
    if (t.find(R"("moninfo_type":"trace")") != std::string::npos ||
        t.find(R"("moninfo_type": "trace")") != std::string::npos)
      traces.push_back(t);
  ASSERT_EQ(static_cast<i8b>(traces.size()), trace.nrows);
  json_core json;
  json_tree last(json.parse(traces.back()));
  ASSERT_TRUE(last);
  wp sent = 0.0;
  ASSERT_TRUE(json.get_real(json.get(last.get(), "logl"), sent));
  EXPECT_NEAR(sent, logl.back(), 1e-9 * std::abs(logl.back()));
}

TEST_F(fit_report, BlocksRandomEffectsAndTheirErrorsAgreeWithTheDenseFit) {
  const oracle::job_data d = oracle::blocks_job();
  run(d, R"({"response": "y", "fixed": "mu + trt", "random": "blk"})");
  const oracle::fit o = dense_fit(d.pb);
  const std::vector<wp> sigma = reals(table("TABLE_VARCOMP"), "SIGMA");
  ASSERT_EQ(sigma.size(), 2u);
  near_relative(sigma[0], o.sigma2_u(), 1e-6, "blk component");
  near_relative(sigma[1], o.sigma2, 1e-6, "residual component");

  // The block effects and their prediction errors do not depend on how the fixed part is parameterised;
  // the treatment contrasts against level 1 are estimable, whatever level the fit sets to zero.
  const output_table &sln = table("TABLE_SLN");
  const std::vector<wp> effect = reals(sln, "EFFECT"), sef = reals(sln, "SE");
  const std::vector<std::string> label = texts(sln, "LABEL");
  ASSERT_EQ(effect.size(), 1u + 4u + 15u);
  ASSERT_EQ(label.size(), effect.size());
  const std::size_t b1 = row_of(label, "blk_1"), t1 = row_of(label, "trt_1"), mu = row_of(label, "mu");
  ASSERT_LE(b1 + 15, label.size());
  ASSERT_LE(t1 + 4, label.size());
  ASSERT_LT(mu, label.size());
  const wp largest = std::abs(
      *std::max_element(o.u.begin(), o.u.end(), [](wp x, wp y) { return std::abs(x) < std::abs(y); }));
  for (std::size_t k = 0; k < o.u.size(); ++k) {
    EXPECT_EQ(label[b1 + k], "blk_" + std::to_string(k + 1));
    EXPECT_NEAR(effect[b1 + k], o.u[k], 1e-6 * largest) << "blk level " << k + 1;
    near_relative(sef[b1 + k], o.se_u[k], 1e-6, "SE of blk level " + std::to_string(k + 1));
  }
  for (std::size_t k = 1; k < 4; ++k) {
    near_relative(effect[t1 + k] - effect[t1], o.beta[k], 1e-6, "trt contrast " + std::to_string(k + 1));
    if (effect[t1] == 0.0)
      near_relative(sef[t1 + k], o.se_beta[k], 1e-6, "SE of trt contrast " + std::to_string(k + 1));
  }
  near_relative(effect[mu] + effect[t1], o.beta[0], 1e-6, "mu with trt level 1");
}

} // namespace
} // namespace results_report_test
} // namespace ondrel::odr_testing
