// Constraint lines of the variance parameters ("vcc_constraint") through codr.h: two crossed random
// factors tied by a line that names their terms, or their parameter numbers, are fitted as one
// component over both factors (with the ratio given), which the dense REML fit computes with
// Z = [Z_A Z_B] and G = diag(I, c I).
#include "../foundation/scratch_dir.hpp"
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
namespace vcc_constraint_test {
namespace {

constexpr int levels_a = 8, levels_b = 6, records = 120;

// y = 10 + a + b + e over 120 records of the crossed factors A and B.
oracle::job_data crossed_job() {
  oracle::seeded rng(81);
  std::vector<double> ua(levels_a), ub(levels_b);
  for (double &u : ua)
    u = 1.5 * rng.normal();
  for (double &u : ub)
    u = 1.0 * rng.normal();
  oracle::job_data d;
  d.names = {"y", "A", "B"};
  d.nrow = records;
  d.data.resize(3 * records);
  for (int r = 0; r < records; ++r) {
    const int a = r % levels_a, b = (r / levels_a + r % 3) % levels_b;
    d.data[static_cast<std::size_t>(r)] = 10.0 + ua[a] + ub[b] + rng.normal();
    d.data[static_cast<std::size_t>(records + r)] = a + 1;
    d.data[static_cast<std::size_t>(2 * records + r)] = b + 1;
  }
  d.dataset = oracle::detail::describe(
      "crossed", records,
      {R"({"name": "y"})", oracle::detail::factor("A", levels_a), oracle::detail::factor("B", levels_b)});
  return d;
}

// The records as one random component over both factors, B's relationship scaled by `ratio`.
oracle::problem tied_problem(const oracle::job_data &d, double ratio) {
  oracle::problem pb;
  pb.X = oracle::matrix(records, 1);
  pb.Z = oracle::matrix(records, levels_a + levels_b);
  pb.G = oracle::matrix::identity(levels_a + levels_b);
  for (int k = levels_a; k < levels_a + levels_b; ++k)
    pb.G(k, k) = ratio;
  pb.term_columns = {1};
  for (int r = 0; r < records; ++r) {
    pb.y.push_back(d.column(r, 0));
    pb.X(r, 0) = 1.0;
    pb.Z(r, static_cast<int>(d.column(r, 1)) - 1) = 1.0;
    pb.Z(r, levels_a + static_cast<int>(d.column(r, 2)) - 1) = 1.0;
  }
  return pb;
}

class vcc_constraint : public ScratchDir {
protected:
  std::string job(const std::string &line) {
    return R"({"model": {"response": "y", "fixed": "mu", "random": "A + B"}, "vcc_constraint": ")" + line +
           R"(", "options": {)" + converge_tightly + "}}";
  }
  // The fit agrees with the dense fit of the tied model: components, log-likelihood and solutions.
  void agrees_with(double ratio) {
    // The dense fit's matrices are small: BLAS threads would only wait for each other on a busy machine.
    const int threads = openblas_get_num_threads();
    openblas_set_num_threads(1);
    const oracle::fit o = oracle::reml_fit(tied_problem(data, ratio));
    openblas_set_num_threads(threads);
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u) << host.all_messages();
    ASSERT_EQ(label.size(), 3u);
    // The fit orders the random terms its own way: each component is found by its label.
    for (std::size_t k = 0; k < 3; ++k) {
      const double expected = label[k].rfind("A!", 0) == 0   ? o.sigma2_u()
                              : label[k].rfind("B!", 0) == 0 ? ratio * o.sigma2_u()
                                                             : o.sigma2;
      EXPECT_TRUE(near_relative(sigma[k], expected, 1e-6)) << label[k];
    }
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, o.loglik_without_constant(), 1e-6));

    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(effect.size(), static_cast<std::size_t>(1 + levels_a + levels_b)) << host.all_messages();
    ASSERT_EQ(sln.size(), effect.size());
    for (std::size_t k = 0; k < effect.size(); ++k) {
      const std::size_t sep = sln[k].find('_');
      const std::string term = sln[k].substr(0, sep);
      const int level = sep == std::string::npos ? 0 : std::stoi(sln[k].substr(sep + 1));
      double expected = o.beta[0];
      if (term == "A")
        expected = o.u[static_cast<std::size_t>(level - 1)];
      else if (term == "B")
        expected = o.u[static_cast<std::size_t>(levels_a + level - 1)];
      else
        EXPECT_EQ(term, "mu");
      EXPECT_NEAR(effect[k], expected, 1e-6 * (1.0 + std::abs(expected))) << sln[k];
    }
  }

  oracle::job_data data = crossed_job();
  fit_host host;
};

TEST_F(vcc_constraint, TermItemsTieTheComponentsOfTheirTerms) {
  ASSERT_EQ(host.dataset(data), 0);
  for (const auto &[line, ratio] : std::vector<std::pair<std::string, double>>{{"A B", 1.0}, {"A B*0.5", 0.5}}) {
    SCOPED_TRACE(line);
    ASSERT_LE(host.process(job(line)), 0) << host.all_messages();
    agrees_with(ratio);
  }
}

// The same ties named by the parameter numbers that the fit lists for the two terms: before the term
// items were read, such a line was read and then left out of the fit.
TEST_F(vcc_constraint, ParameterNumbersTieTheSameComponents) {
  ASSERT_EQ(host.dataset(data), 0);
  ASSERT_LE(host.process(job("2 3")), 0) << host.all_messages();
  agrees_with(1.0);
}

TEST_F(vcc_constraint, ATermNotInTheModelIsRefusedWithTheDefinedParameters) {
  ASSERT_EQ(host.dataset(data), 0);
  EXPECT_GT(host.process(R"({"model": {"response": "y", "fixed": "mu + B", "random": "A"}, "vcc_constraint": "A B"})"),
            0);
  const std::string said = host.all_messages();
  EXPECT_NE(said.find("constraint term B is not in the model"), std::string::npos) << said;
  EXPECT_NE(said.find("defined parameter numbers are:"), std::string::npos) << said;
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

} // namespace
} // namespace vcc_constraint_test
} // namespace ondrel::fit_testing
