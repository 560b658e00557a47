// Constraint models of the variance parameters through codr.h: a "vcm" model sigma = X theta over a
// block of components, and the same tie given by a constraint line, checked against dense REML
// computations of the constrained model (three random factors on 120 records); and a tie that reaches
// the residual variance of the example field trial, whose report must agree with the fit.
#include "field_trial.hpp"
#include "fit_host.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
int openblas_get_num_threads();
void openblas_set_num_threads(int);
}

namespace ondrel::fit_testing {
namespace vcm_constraint_test {
namespace {

constexpr int levels[3] = {8, 6, 5}, records = 120;

// y = 10 + a + b + c + e over 120 records of the crossed factors A, B and C.
oracle::job_data three_factor_job() {
  oracle::seeded rng(96);
  std::vector<double> u[3];
  const double sd[3] = {1.2, 1.6, 1.0};
  for (int f = 0; f < 3; ++f)
    for (int k = 0; k < levels[f]; ++k)
      u[f].push_back(sd[f] * rng.normal());
  oracle::job_data d;
  d.names = {"y", "A", "B", "C"};
  d.nrow = records;
  d.data.resize(4 * records);
  for (int r = 0; r < records; ++r) {
    const int code[3] = {r % levels[0], (r / levels[0] + r % 3) % levels[1], (r / 3 + r % 2) % levels[2]};
    double y = 10.0 + rng.normal();
    for (int f = 0; f < 3; ++f) {
      y += u[f][static_cast<std::size_t>(code[f])];
      d.data[static_cast<std::size_t>((f + 1) * records + r)] = code[f] + 1;
    }
    d.data[static_cast<std::size_t>(r)] = y;
  }
  d.dataset = oracle::detail::describe("three", records,
                                       {R"({"name": "y"})", oracle::detail::factor("A", levels[0]),
                                        oracle::detail::factor("B", levels[1]),
                                        oracle::detail::factor("C", levels[2])});
  return d;
}

// The dense model: the mean, and for each factor f its incidence Z_f (records x levels).
struct dense_model {
  oracle::matrix X;
  std::vector<oracle::matrix> Z;
  std::vector<double> y;
  std::vector<std::vector<int>> code; // the level of each record, by factor
  // V = sum_f sigma_f Z_f Z_f' + sigma_e I
  oracle::matrix V(const std::vector<double> &sigma, double residual) const {
    oracle::matrix v(records, records);
    for (int i = 0; i < records; ++i) {
      v(i, i) += residual;
      for (int j = 0; j < records; ++j)
        for (std::size_t f = 0; f < code.size(); ++f)
          if (code[f][static_cast<std::size_t>(i)] == code[f][static_cast<std::size_t>(j)])
            v(i, j) += sigma[f];
    }
    return v;
  }
  double loglik(const std::vector<double> &sigma, double residual) const {
    return oracle::reml_at(V(sigma, residual), X, y).loglik;
  }
};

dense_model model_of(const oracle::job_data &d, int factors) {
  dense_model m;
  m.X = oracle::matrix(records, 1);
  for (int f = 0; f < factors; ++f) {
    m.Z.emplace_back(records, levels[f]);
    m.code.emplace_back(records);
  }
  for (int r = 0; r < records; ++r) {
    m.y.push_back(d.column(r, 0));
    m.X(r, 0) = 1.0;
    for (int f = 0; f < factors; ++f) {
      const int level = static_cast<int>(d.column(r, f + 1));
      m.Z[static_cast<std::size_t>(f)](r, level - 1) = 1.0;
      m.code[static_cast<std::size_t>(f)][static_cast<std::size_t>(r)] = level;
    }
  }
  return m;
}

// A and B as one component, B's relationship scaled by `ratio`: the oracle's one-component problem.
oracle::problem tied_problem(const dense_model &m, double ratio) {
  oracle::problem pb;
  pb.X = m.X;
  pb.y = m.y;
  pb.term_columns = {1};
  pb.Z = oracle::matrix(records, levels[0] + levels[1]);
  pb.G = oracle::matrix::identity(levels[0] + levels[1]);
  for (int r = 0; r < records; ++r)
    for (int f = 0; f < 2; ++f)
      for (int k = 0; k < levels[f]; ++k)
        pb.Z(r, (f == 1 ? levels[0] : 0) + k) = m.Z[static_cast<std::size_t>(f)](r, k);
  for (int k = levels[0]; k < levels[0] + levels[1]; ++k)
    pb.G(k, k) = ratio;
  return pb;
}

class vcm_constraint : public ::testing::Test {
protected:
  std::string job(const std::string &random, const std::string &items) {
    return R"({"model": {"response": "y", "fixed": "mu", "random": ")" + random + R"("}, )" + items +
           R"(, "options": {)" + converge_tightly + "}}";
  }
  // The components by factor letter ("A".."C", "R" for the residual).
  std::vector<double> components() {
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    EXPECT_EQ(label.size(), sigma.size());
    std::vector<double> out(4, std::nan(""));
    for (std::size_t k = 0; k < label.size() && k < sigma.size(); ++k) {
      const char c = label[k][0];
      out[c == 'A' ? 0 : c == 'B' ? 1 : c == 'C' ? 2 : 3] = sigma[k];
    }
    return out;
  }
  // (a) and (c): sigma_B = 2 sigma_A, as the dense fit of the one-component model gives it.
  void agrees_with_twice_a() {
    // The dense fit's matrices are small: BLAS threads would only wait for each other on a busy machine.
    const int threads = openblas_get_num_threads();
    openblas_set_num_threads(1);
    const oracle::fit o = oracle::reml_fit(tied_problem(model_of(data, 2), 2.0));
    openblas_set_num_threads(threads);
    const std::vector<double> s = components();
    EXPECT_EQ(s[1] / s[0], 2.0) << host.all_messages();
    EXPECT_TRUE(near_relative(s[0], o.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(s[3], o.sigma2, 1e-6));
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, o.loglik_without_constant(), 1e-6));
  }

  oracle::job_data data = three_factor_job();
  fit_host host;
};

TEST_F(vcm_constraint, OneColumnTiesBToTwiceA) {
  ASSERT_EQ(host.dataset(data), 0);
  // Under "vcm_values" or among the initial values, the rows in either order. (The parameters are named
  // by label: the fit orders the random terms its own way.)
  for (const std::string items :
       {R"("vcm_values": [{"term": "B!IDV_V", "vcm": [2.0]}, {"term": "A!IDV_V", "vcm": [1.0]}])",
        R"("initial_values": [{"term": "A!IDV_V", "vcm": [0.5]}, {"term": "B!IDV_V", "vcm": [1.0]}])"}) {
    SCOPED_TRACE(items);
    ASSERT_LE(host.process(job("A + B", items)), 0) << host.all_messages();
    agrees_with_twice_a();
  }
}

TEST_F(vcm_constraint, AConstraintLineGivesTheSameFit) {
  ASSERT_EQ(host.dataset(data), 0);
  ASSERT_LE(host.process(job("A + B", R"("vcc_constraint": "A B*2")")), 0) << host.all_messages();
  agrees_with_twice_a();
}

// (b) sigma_A = t1, sigma_B = t2, sigma_C = t1 + t2: the fit lies on the model and at the maximum of
// the dense REML log-likelihood along it.
TEST_F(vcm_constraint, TwoColumnsKeepTheComponentsOnTheModel) {
  ASSERT_EQ(host.dataset(data), 0);
  ASSERT_LE(host.process(job("A + B + C", R"("vcm_values": [{"term": "A!IDV_V", "vcm": [1, 0]},
      {"term": "B!IDV_V", "vcm": [0, 1]}, {"term": "C!IDV_V", "vcm": [1, 1]}])")),
            0)
      << host.all_messages();
  const std::vector<double> s = components();
  EXPECT_TRUE(near_relative(s[2], s[0] + s[1], 1e-12)) << host.all_messages();
  const dense_model m = model_of(data, 3);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_TRUE(near_relative(*logl, m.loglik({s[0], s[1], s[2]}, s[3]), 1e-8));
  // X' times the score by central differences: both directions of the model, and the residual.
  const auto derivative = [&](std::vector<double> direction, double residual_direction) {
    const double h = 1e-4;
    std::vector<double> up(3), down(3);
    for (int f = 0; f < 3; ++f) {
      up[f] = s[f] + h * direction[f];
      down[f] = s[f] - h * direction[f];
    }
    return (m.loglik(up, s[3] + h * residual_direction) - m.loglik(down, s[3] - h * residual_direction)) /
           (2 * h);
  };
  EXPECT_LT(std::abs(derivative({1, 0, 1}, 0)), 1e-5);
  EXPECT_LT(std::abs(derivative({0, 1, 1}, 0)), 1e-5);
  EXPECT_LT(std::abs(derivative({0, 0, 0}, 1)), 1e-5);
}

TEST_F(vcm_constraint, DependentColumnsEndTheJobBeforeTheFit) {
  ASSERT_EQ(host.dataset(data), 0);
  EXPECT_GT(host.process(job("A + B + C", R"("vcm_values": [{"term_id": 2, "vcm": [1, 1]},
      {"term_id": 3, "vcm": [2, 2]}, {"term_id": 4, "vcm": [1, 1]}])")),
            0);
  const std::string said = host.all_messages();
  EXPECT_NE(said.find("VCM Gamma Model not positive definite, the columns of the VCM matrix must be linearly "
                      "independent"),
            std::string::npos)
      << said;
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

// (d) The field trial with its block variance tied to the residual variance: the tied model has one
// variance s with V = s (Z Z' + I), whose REML maximum the profile at ratio 1 gives.
TEST(vcm_field_trial, ATieToTheResidualVarianceIsFittedAndReportedAsOne) {
  fit_host host;
  const std::vector<double> d = field_trial_data::values();
  int32_t status = -1;
  codr_input_real_2d(&status, &host.h, field_trial_data::description.data(),
                     len(field_trial_data::description), d.data(), field_trial_data::plots, 3);
  ASSERT_LE(status, 0);
  ASSERT_LE(host.process(R"({"model": {"response": "yield", "fixed": "mu + treatment", "random": "block"},
      "vcc_constraint": "3 4"})"),
            0)
      << host.all_messages();
  oracle::problem pb;
  pb.X = oracle::matrix(21, 4);
  pb.Z = oracle::matrix(21, 6);
  pb.G = oracle::matrix::identity(6);
  int i = 0;
  for (int r = 0; r < field_trial_data::plots; ++r) {
    if (std::isnan(d[static_cast<std::size_t>(r)]))
      continue;
    pb.y.push_back(d[static_cast<std::size_t>(r)]);
    pb.X(i, 0) = 1.0;
    if (const int t = static_cast<int>(d[static_cast<std::size_t>(24 + r)]); t > 1)
      pb.X(i, t - 1) = 1.0;
    pb.Z(i, static_cast<int>(d[static_cast<std::size_t>(48 + r)]) - 1) = 1.0;
    ++i;
  }
  ASSERT_EQ(i, 21);
  const oracle::profile o = oracle::reml_profile(pb, 1.0);
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  EXPECT_EQ(sigma[0], sigma[1]);
  EXPECT_TRUE(near_relative(sigma[1], o.sigma2, 1e-9));
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK"),
                              s2 = host.real_scalar("SCALAR_SIGMA2");
  ASSERT_TRUE(logl && s2);
  EXPECT_TRUE(near_relative(*logl, o.loglik + 0.5 * (21 - 4) * std::log(2.0 * std::numbers::pi), 1e-9));
  EXPECT_EQ(*s2, sigma[1]);
}

} // namespace
} // namespace vcm_constraint_test
} // namespace ondrel::fit_testing
