// A fit at given variance parameters ("blup") solved without a factor, by conjugate gradients ("blup" 4)
// or relaxed Gauss-Seidel ("blup" 17), driven through the C interface: the solutions are the dense
// mixed-model solution at that ratio, as the direct solution ("blup" 1) gives them, and nothing that
// needs the inverse of the equations is shown.
#include "../foundation/scratch_dir.hpp"
#include "dense_mme.hpp"
#include "fit_host.hpp"
#include "fit_job_data.hpp"

#include "foundation/kinds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace iterative_solution_fit_test {
namespace {

std::vector<double> dense_solution(const oracle::problem &pb, double gamma) {
  const dense_mme e = dense_equations(pb, gamma);
  return oracle::cholesky(e.C).solve(e.rhs).a;
}

struct job_case {
  const char *name;
  oracle::job_data (*data)();
  const char *random;
};

oracle::job_data one_way() {
  return oracle::one_way_job();
}
oracle::job_data animals() {
  return oracle::animal_job();
}

class iterative_fit : public ScratchDir {
protected:
  int32_t run(fit_host &host, const job_case &c, const oracle::job_data &d, int blup, double gamma,
              const std::string &more = "") {
    EXPECT_EQ(host.dataset(d), 0);
    std::string job = "{";
    if (!d.pedigree.empty())
      job += R"("pedigree_file": {"name": ")" + file("ped.txt", d.pedigree) + "\"}, ";
    job += R"("model": {"response": "y", "fixed": "mu", "random": ")" + std::string(c.random) +
           R"("}, "options": {"blup": )" + std::to_string(blup) + more +
           R"(}, "initial_values": [{"term": ")" + c.random + (d.pedigree.empty() ? "!IDV_V" : "!NRM_V") +
           R"(", "value": )" + std::to_string(gamma) + "}]}";
    return host.process(job);
  }
};

// The solutions of every method agree with the dense ones; the iterative methods show no standard
// errors and end as the direct one does.
TEST_F(iterative_fit, SolutionsAgreeWithTheDenseEquationsAtTheGivenRatio) {
  const double gamma = 0.5;
  for (const job_case &c : {job_case{"one-way", one_way, "gen"}, job_case{"animal", animals, "animal"}}) {
    const oracle::job_data d = c.data();
    const std::vector<double> want = dense_solution(d.pb, gamma);
    double largest = 0.0;
    for (const double v : want)
      largest = std::max(largest, std::abs(v));
    for (const int blup : {1, 4, 17}) {
      SCOPED_TRACE(std::string(c.name) + " blup " + std::to_string(blup));
      fit_host host;
      const int32_t status = run(host, c, d, blup, gamma);
      const std::string all = host.all_messages();
      EXPECT_LE(status, 0) << all;
      const std::vector<std::string> m = host.messages();
      EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string &t) {
        return t.find("BLUP run done") != std::string::npos;
      })) << all;
      const bool iterative = blup != 1;
      const std::string notice =
          blup == 4 ? "solving mixed model equations by PCG iteration method"
                    : "solving mixed model equations by Gauss Seidel iteration, with relaxation factor  1.7";
      EXPECT_EQ(std::count(m.begin(), m.end(), notice), iterative ? 1 : 0) << all;
      for (const std::string &t : m)
        EXPECT_EQ(t.find("K7VSLV"), std::string::npos) << all;

      const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), se = host.reals("TABLE_SLN:SE");
      ASSERT_EQ(effect.size(), want.size()) << all;
      ASSERT_EQ(se.size(), want.size());
      const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
      ASSERT_EQ(label.size(), want.size());
      double worst = 0.0;
      for (std::size_t k = 0; k < label.size(); ++k) {
        SCOPED_TRACE(label[k]);
        std::size_t j = 0;
        if (label[k] != "mu") {
          const std::size_t under = label[k].rfind('_');
          ASSERT_NE(under, std::string::npos);
          j = static_cast<std::size_t>(std::atoi(label[k].substr(under + 1).c_str()));
          ASSERT_GE(j, 1u);
          ASSERT_LT(j, want.size());
        }
        if (iterative) {
          EXPECT_EQ(se[k], missing_value);
        }
        worst = std::max(worst, std::abs(effect[k] - want[j]) / largest);
      }
      // The stopping rules bound the last change relative to all solutions (the mean's among them),
      // which leaves the iterative solutions a few 1e-6 of the largest from the exact ones.
      EXPECT_LE(worst, iterative ? 1e-5 : 1e-10);
      // Hat values need the inverse: missing after an iterative solution.
      const std::vector<double> hat = host.reals("TABLE_YHT:HAT");
      ASSERT_EQ(hat.size(), static_cast<std::size_t>(d.nrow)) << all;
      if (iterative) {
        EXPECT_EQ(std::count(hat.begin(), hat.end(), missing_value), d.nrow);
      }
      const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
      ASSERT_EQ(finc.size(), 1u) << all; // the mean
      for (const double f : finc)
        EXPECT_EQ(std::isnan(f), iterative) << f;
    }
  }
}

} // namespace
} // namespace iterative_solution_fit_test
} // namespace ondrel::fit_testing
