// A model fit driven the way a host drives it, through codr.h alone: data sets, a job text given with
// each process call, a monitor function that keeps every text it receives, and the readers of the
// tables, scalars and messages a host looks at afterwards.
#pragma once

#include "codr_host.hpp"
#include "fit_job_data.hpp"
#include "ondrel/codr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {

// The monitor has no user argument, so the texts go to one list; one object at a time registers it.
inline std::vector<std::string> &monitor_texts() {
  static std::vector<std::string> texts;
  return texts;
}

inline void keep_monitor_text(int32_t *status, const char *text, int32_t text_length) {
  monitor_texts().emplace_back(text, static_cast<std::size_t>(text_length > 0 ? text_length - 1 : 0));
  *status = 0;
}

inline int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

class fit_host {
public:
  fit_host() {
    int32_t status = -1;
    codr_initialise(&status, &h, "ODR", 3);
    EXPECT_EQ(status, 0);
    monitor_texts().clear();
  }
  ~fit_host() { codr_cleanup(&h); }
  fit_host(const fit_host &) = delete;
  fit_host &operator=(const fit_host &) = delete;

  // The data set as the generator lays it out, with `ncol` columns passed (its own by default).
  int32_t dataset(const oracle::job_data &d, std::optional<int32_t> ncol = {}) {
    int32_t status = -12345;
    codr_input_real_2d(&status, &h, d.dataset.data(), len(d.dataset), d.data.data(), d.nrow,
                       ncol.value_or(static_cast<int32_t>(d.names.size())));
    return status;
  }
  int32_t monitor() {
    int32_t status = -12345;
    codr_register_function(&status, &h, keep_monitor_text, "MONITOR_FUNCTION", 16);
    return status;
  }
  int32_t process(const std::string &job) {
    monitor_texts().clear();
    int32_t status = -12345;
    codr_process(&status, &h, job.data(), len(job));
    return status;
  }

  // The message texts of the last call that left any.
  std::vector<std::string> messages() { return codr_testing::message_texts(&h); }
  std::string all_messages() {
    std::string out;
    for (const std::string &m : messages())
      out += m + "\n";
    return out;
  }

  std::optional<double> real_scalar(const std::string &id) {
    int32_t status = -12345;
    double v = std::nan("");
    codr_output_real_scalar(&status, &h, id.data(), len(id), &v);
    return status == 0 ? std::optional<double>(v) : std::nullopt;
  }
  std::optional<int32_t> integer_scalar(const std::string &id) {
    int32_t status = -12345, v = -12345;
    codr_output_integer_scalar(&status, &h, id.data(), len(id), &v);
    return status == 0 ? std::optional<int32_t>(v) : std::nullopt;
  }

  // One column ("<table>:<tag>"); empty when the object has none.
  std::vector<double> reals(const std::string &id) {
    int32_t status = -12345, n = 0;
    codr_output_real(&status, &h, id.data(), len(id), nullptr, &n);
    if (status != 4 || n <= 0)
      return {};
    std::vector<double> v(static_cast<std::size_t>(n));
    codr_output_real(&status, &h, id.data(), len(id), v.data(), &n);
    return status == 0 ? v : std::vector<double>{};
  }
  std::vector<int32_t> integers(const std::string &id) {
    int32_t status = -12345, n = 0;
    codr_output_integer(&status, &h, id.data(), len(id), nullptr, &n);
    if (status != 4 || n <= 0)
      return {};
    std::vector<int32_t> v(static_cast<std::size_t>(n));
    codr_output_integer(&status, &h, id.data(), len(id), v.data(), &n);
    return status == 0 ? v : std::vector<int32_t>{};
  }
  std::vector<std::string> texts(const std::string &id) {
    int32_t status = -12345, lrv = 0, liv = 0, lcv = 0;
    codr_output_table_data(&status, &h, id.data(), len(id), nullptr, &lrv, nullptr, &liv, nullptr, &lcv);
    if (status != 4 || lcv <= 0)
      return {};
    std::string block(static_cast<std::size_t>(lcv), '\0');
    codr_output_table_data(&status, &h, id.data(), len(id), nullptr, &lrv, nullptr, &liv, block.data(), &lcv);
    std::vector<std::string> cells;
    for (std::size_t at = 0; status == 0 && at < static_cast<std::size_t>(lcv);) {
      const std::size_t end = block.find('\0', at);
      if (end == std::string::npos || (end == at && end + 1 == static_cast<std::size_t>(lcv)))
        break;
      cells.push_back(block.substr(at, end - at));
      at = end + 1;
    }
    return cells;
  }

  codr_handle h = nullptr;
};

// The job texts of the three fits, given with codr_process; `options` is added to the job's
// "options" block.
inline std::string one_way_text(const std::string &options = "") {
  return R"({"model": {"response": "y", "fixed": "mu", "random": "gen"}, "options": {)" + options + "}}";
}
inline std::string blocks_text(const std::string &options = "") {
  return R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "options": {)" + options +
         "}}";
}
inline std::string animal_text(const std::string &pedigree_path, const std::string &options = "") {
  return R"({"pedigree_file": {"name": ")" + pedigree_path +
         R"("}, "model": {"response": "y", "fixed": "mu", "random": "animal"}, "options": {)" + options +
         "}}";
}

// The default convergence test stops short of components within 1e-6 of the maximum (the one-way
// job's residual variance is 1e-5 off, the blocks job's 3e-4, the animal job's 1e-2), and the animal
// job's flat likelihood takes about ten more AI steps before its standard errors and solutions agree
// with the dense ones to 1e-6: the jobs ask for ten iterations once the log-likelihood has converged.
inline const std::string converge_tightly = R"("extra": 10)";

// The jobs' data and their dense fits, made once for the whole program.
inline const oracle::job_data &one_way() {
  static const oracle::job_data d = oracle::one_way_job();
  return d;
}
inline const oracle::job_data &blocks() {
  static const oracle::job_data d = oracle::blocks_job();
  return d;
}
inline const oracle::job_data &animals() {
  static const oracle::job_data d = oracle::animal_job();
  return d;
}
inline const oracle::fit &one_way_fit() {
  static const oracle::fit f = oracle::reml_fit(one_way().pb);
  return f;
}
inline const oracle::fit &blocks_fit() {
  static const oracle::fit f = oracle::reml_fit(blocks().pb);
  return f;
}
inline const oracle::fit &animals_fit() {
  static const oracle::fit f = oracle::reml_fit(animals().pb);
  return f;
}

// a within `relative` of b.
inline ::testing::AssertionResult near_relative(double a, double b, double relative) {
  if (std::abs(a - b) <= relative * std::abs(b))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << a << " differs from " << b << " by " << std::abs(a - b) / std::abs(b) << " relative";
}

// The variance of the first component whose label starts with `prefix` is within `relative` of `expected`.
inline void expect_component_near(fit_host &host, const std::string &prefix, double expected,
                                  double relative) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(label.size(), sigma.size()) << host.all_messages();
  const auto g =
      std::find_if(label.begin(), label.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
  ASSERT_NE(g, label.end()) << host.all_messages();
  EXPECT_TRUE(near_relative(sigma[static_cast<std::size_t>(g - label.begin())], expected, relative));
}

// TABLE_WALD's DenDF and F-inc of each of the `terms` fixed terms equal the dense Kenward–Roger values at V
// (V's derivatives Vd), F-inc adjusted as under "kadj" when `adjusted`, within `relative`.
inline void expect_kenward_roger_wald(fit_host &host, const oracle::problem &pb, const oracle::matrix &V,
                                      const std::vector<oracle::matrix> &Vd, bool adjusted, std::size_t terms,
                                      double relative) {
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger_at(pb, V, Vd);
  const std::vector<double> f = oracle::adjusted_wald_f(pb, V, Vd, adjusted);
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), finc = host.reals("TABLE_WALD:FINC");
  ASSERT_EQ(dendf.size(), terms) << host.all_messages();
  ASSERT_EQ(finc.size(), terms);
  for (std::size_t k = 0; k < terms; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, relative));
    EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * f[k], relative));
  }
}

// The job stops before any fit with `message` among its messages (status 4) and gives the host no
// log-likelihood and no variance components.
inline void expect_job_refused(fit_host &host, const std::string &job, const std::string &message) {
  EXPECT_EQ(host.process(job), 4);
  const std::vector<std::string> messages = host.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
}

// The log-likelihood and the two components (random term, residual) of a one-random-term fit equal
// the dense REML fit.
inline void expect_loglik_and_components(fit_host &host, const oracle::fit &dense, double relative = 1e-6) {
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl) << host.all_messages();
  EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), relative));
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u);
  EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), relative));
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, relative));
}

// Every fitted value (TABLE_YHT: the records with a response) equals Xb + Zu of the dense REML fit.
inline void expect_dense_fitted_values(fit_host &host, const oracle::problem &pb, const oracle::fit &dense) {
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), pb.y.size()) << host.all_messages();
  for (int r = 0; r < pb.X.rows; ++r) {
    double f = 0.0;
    for (int c = 0; c < pb.X.cols; ++c)
      f += pb.X(r, c) * dense.beta[static_cast<std::size_t>(c)];
    for (int c = 0; c < pb.Z.cols; ++c)
      f += pb.Z(r, c) * dense.u[static_cast<std::size_t>(c)];
    EXPECT_NEAR(yhat[static_cast<std::size_t>(r)], f, 1e-6 * std::max(1.0, std::abs(f)))
        << "record " << r + 1;
  }
}

} // namespace ondrel::fit_testing
