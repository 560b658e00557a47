// One object asked to fit a job on a second data set after a first. Renewed on its handle, it fits
// what a fresh object fits on the second data set (and that is the dense REML fit of it); given the
// second data set next to the first, it refuses, since the records come from the first data set alone
// and a fit of the first would be reported as one of the second.
#include "../foundation/scratch_dir.hpp"
#include "covariate_job.hpp"
#include "dense_mme.hpp"
#include "fit_host.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace second_data_set_fit_test {
namespace {

// What the comparison reads of a fit: the real columns of its tables and the log-likelihood.
struct fit_figures {
  std::map<std::string, std::vector<double>> columns;
  std::optional<double> loglik;
};

fit_figures figures(fit_host &host, bool predictions) {
  fit_figures f;
  for (const char *id : {"TABLE_VARCOMP:SIGMA", "TABLE_VARCOMP:SE", "TABLE_SLN:EFFECT", "TABLE_SLN:SE",
                         "TABLE_YHT:YHAT", "TABLE_YHT:RESID", "TABLE_YHT:HAT"})
    f.columns[id] = host.reals(id);
  if (predictions)
    for (const char *id : {"TABLE_PREDICT_1:VALUE", "TABLE_PREDICT_1:SE"})
      f.columns[id] = host.reals(id);
  f.loglik = host.real_scalar("SCALAR_LOGLIK");
  return f;
}

void expect_same(const fit_figures &got, const fit_figures &fresh) {
  ASSERT_TRUE(got.loglik && fresh.loglik);
  EXPECT_NEAR(*got.loglik, *fresh.loglik, 1e-9 * std::abs(*fresh.loglik)) << "SCALAR_LOGLIK";
  for (const auto &[id, values] : fresh.columns) {
    const std::vector<double> &other = got.columns.at(id);
    ASSERT_FALSE(values.empty()) << id;
    ASSERT_EQ(other.size(), values.size()) << id;
    for (std::size_t k = 0; k < values.size(); ++k)
      EXPECT_NEAR(other[k], values[k], 1e-9 * std::max(1.0, std::abs(values[k]))) << id << " row " << k + 1;
  }
}

// The fit against the dense one of the records with a response: components, log-likelihood, the
// fitted value of each record (which no coding of the fixed factor changes) and, with `trt_levels`,
// the predictions of trt without the random term, x'b and sqrt(s2 x'C^-1 x).
void expect_dense(fit_host &host, const oracle::problem &pb, int trt_levels = 0) {
  const oracle::fit dense = oracle::reml_fit(pb);
  expect_loglik_and_components(host, dense);
  expect_dense_fitted_values(host, pb, dense);
  if (::testing::Test::HasFatalFailure())
    return;
  if (trt_levels == 0)
    return;
  const dense_mme m = dense_equations(pb, dense.gamma);
  const oracle::matrix cinv = oracle::cholesky(m.C).inverse();
  const oracle::matrix b = oracle::multiply(cinv, m.rhs);
  const std::vector<double> value = host.reals("TABLE_PREDICT_1:VALUE"),
                            se = host.reals("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(trt_levels));
  ASSERT_EQ(se.size(), value.size());
  for (int t = 0; t < trt_levels; ++t) {
    // mu, then levels 2.. of trt as the dense problem codes them.
    std::vector<int> cols{0};
    if (t > 0)
      cols.push_back(t);
    double v = 0.0, q = 0.0;
    for (int i : cols) {
      v += b(i, 0);
      for (int j : cols)
        q += cinv(i, j);
    }
    EXPECT_TRUE(near_relative(value[static_cast<std::size_t>(t)], v, 1e-6)) << "trt " << t + 1;
    EXPECT_TRUE(near_relative(se[static_cast<std::size_t>(t)], std::sqrt(dense.sigma2 * q), 1e-6))
        << "trt " << t + 1;
  }
}

struct job_case {
  const char *name;
  std::string job;
  oracle::job_data first, second;
  oracle::problem second_pb; // the dense problem of the second data set
  int trt_levels = 0;        // the job predicts trt
};

class second_data_set : public ScratchDir {
protected:
  std::vector<job_case> cases() {
    std::vector<job_case> out;
    const oracle::job_data other_blocks = oracle::blocks_job(9001); // another record count
    out.push_back({"blocks", blocks_text(converge_tightly), blocks(), other_blocks, other_blocks.pb});
    out.push_back({"predict",
                   R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "predict": [)"
                   R"({"classify": "trt", "options": {"exrandom": true}}], "options": {)" +
                       converge_tightly + "}}",
                   blocks(), other_blocks, other_blocks.pb, 4});
    // The same pedigree; every third record left out and the other responses moved.
    const oracle::job_data &animal = animals();
    std::vector<std::vector<double>> rows;
    oracle::seeded rng(77);
    for (int r = 0; r < animal.nrow; ++r)
      if (r % 3 != 2)
        rows.push_back({animal.column(r, 0) + 2.0 * rng.normal(), animal.column(r, 1)});
    oracle::job_data fewer =
        oracle::detail::assemble(animal.names, rows, 0, 0, animal.pb.G.rows, 1, animal.pb.G);
    fewer.dataset = oracle::detail::describe(
        "animals", fewer.nrow, {R"({"name": "y"})", R"({"name": "animal", "is_pedigree_factor": true})"});
    out.push_back({"pedigree", animal_text(file("ped.txt", animal.pedigree), converge_tightly), animal, fewer,
                   fewer.pb});
    // The same records with other covariate values.
    const covariate_job x1 = one_way_with_columns(12, {{"x", [](int r) { return 0.1 * (r % 7); }}});
    const covariate_job x2 = one_way_with_columns(12, {{"x", [](int r) { return std::sin(0.9 * r); }}});
    out.push_back({"covariate",
                   R"({"model": {"response": "y", "fixed": "mu + x", "random": "gen"}, "options": {)" +
                       converge_tightly + "}}",
                   x1.host, x2.host, x2.pb});
    return out;
  }
};

} // namespace

// A fresh object fits the second data set as the dense equations do; an object that fitted the first
// and was renewed on its handle fits it alike, and one that fits its first data set twice gives the
// same figures both times.
TEST_F(second_data_set, RenewedObjectFitsLikeAFreshOne) {
  for (const job_case &c : cases()) {
    SCOPED_TRACE(c.name);
    const bool predicts = c.trt_levels > 0;
    fit_host fresh;
    ASSERT_EQ(fresh.dataset(c.second), 0);
    ASSERT_LE(fresh.process(c.job), 0) << fresh.all_messages();
    expect_dense(fresh, c.second_pb, c.trt_levels);
    const fit_figures expected = figures(fresh, predicts);

    fit_host reused;
    ASSERT_EQ(reused.dataset(c.first), 0);
    ASSERT_LE(reused.process(c.job), 0) << reused.all_messages();
    const fit_figures first = figures(reused, predicts);
    ASSERT_LE(reused.process(c.job), 0) << reused.all_messages();
    expect_same(figures(reused, predicts), first);

    int32_t status = -1;
    codr_initialise(&status, &reused.h, "ODR", 3);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(reused.dataset(c.second), 0);
    ASSERT_LE(reused.process(c.job), 0) << reused.all_messages();
    expect_same(figures(reused, predicts), expected);
  }
}

// The second data set next to the first, after a fit of the first or before any: the fit is refused
// and leaves no results, rather than fitting the first data set again under the second one's name.
TEST_F(second_data_set, SecondDataSetNextToTheFirstIsRefused) {
  for (const job_case &c : cases())
    for (const bool fitted_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fitted_first ? ", after a fit" : ", before any fit"));
      fit_host host;
      ASSERT_EQ(host.dataset(c.first), 0);
      if (fitted_first) {
        ASSERT_LE(host.process(c.job), 0) << host.all_messages();
      }
      ASSERT_EQ(host.dataset(c.second), 0); // data sets may share variables: the fit decides
      EXPECT_EQ(host.process(c.job), 4);
      const std::string messages = host.all_messages();
      EXPECT_NE(messages.find(
                    "of the 2nd data set is also one of the first, from which alone the records are read"),
                std::string::npos)
          << messages;
      EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
      EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
    }
}

} // namespace second_data_set_fit_test
} // namespace ondrel::fit_testing
