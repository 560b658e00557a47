// Outlier statistics of random effects through the C interface: a REML fit with "outlier" shows, beside
// each random effect, G⁻¹û (GiEffect) and G⁻¹û over the square root of its variance
// G⁻¹ − σ² G⁻¹C⁻¹G⁻¹ (AOMstat), here formed from the dense REML fit and the inverse of its dense
// mixed-model equations.
#include "../foundation/scratch_dir.hpp"
#include "dense_mme.hpp"
#include "fit_host.hpp"
#include "fit_job_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace outlier_statistics_fit_test {
namespace {

struct outlier_case {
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

// GiEffect and AOMstat of every random level from the dense fit.
struct dense_statistics {
  std::vector<double> gi, aom;
};

dense_statistics dense_outlier_statistics(const oracle::problem &pb) {
  const oracle::fit f = oracle::reml_fit(pb);
  const int p = pb.X.cols, q = pb.Z.cols;
  const oracle::matrix cinv = oracle::cholesky(dense_equations(pb, f.gamma).C).inverse();
  oracle::matrix ginv = oracle::cholesky(pb.G).inverse();
  const double scale = f.gamma * f.sigma2;
  for (double &v : ginv.a)
    v /= scale;
  dense_statistics out;
  for (int e = 0; e < q; ++e) {
    double gi = 0.0, quadratic = 0.0;
    for (int j = 0; j < q; ++j) {
      gi += ginv(e, j) * f.u[static_cast<std::size_t>(j)];
      for (int k = 0; k < q; ++k)
        quadratic += ginv(e, j) * cinv(p + j, p + k) * ginv(k, e);
    }
    const double variance = ginv(e, e) - f.sigma2 * quadratic;
    out.gi.push_back(gi);
    out.aom.push_back(variance > 0.0 ? gi / std::sqrt(variance) : 0.0);
  }
  return out;
}

class outlier_fit : public ScratchDir {};

TEST_F(outlier_fit, StatisticsAgreeWithTheDenseFit) {
  for (const outlier_case &c :
       {outlier_case{"one-way", one_way, "gen"}, outlier_case{"animal", animals, "animal"}}) {
    SCOPED_TRACE(c.name);
    const oracle::job_data d = c.data();
    const dense_statistics want = dense_outlier_statistics(d.pb);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    std::string job = "{";
    if (!d.pedigree.empty())
      job += R"("pedigree_file": {"name": ")" + file("ped.txt", d.pedigree) + "\"}, ";
    job += R"("model": {"response": "y", "fixed": "mu", "random": ")" + std::string(c.random) +
           R"("}, "options": {"outlier": true, )" + converge_tightly + "}}";
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> gi = host.reals("TABLE_SLN:GI"), aom = host.reals("TABLE_SLN:AOM");
    ASSERT_EQ(label.size(), want.gi.size() + 1) << host.all_messages();
    ASSERT_EQ(gi.size(), label.size());
    ASSERT_EQ(aom.size(), label.size());
    const auto largest = [](const std::vector<double> &v) {
      double m = 0.0;
      for (const double x : v)
        m = std::max(m, std::abs(x));
      return m;
    };
    const double gi_largest = largest(want.gi), aom_largest = largest(want.aom);
    int random_rows = 0;
    for (std::size_t k = 0; k < label.size(); ++k) {
      SCOPED_TRACE(label[k]);
      if (label[k] == "mu") {
        // A fixed effect has no statistics of its own.
        EXPECT_EQ(gi[k], 0.0);
        EXPECT_EQ(aom[k], 0.0);
        continue;
      }
      const std::size_t under = label[k].rfind('_');
      ASSERT_NE(under, std::string::npos);
      const int j = std::atoi(label[k].substr(under + 1).c_str());
      ASSERT_GE(j, 1);
      ASSERT_LE(j, static_cast<int>(want.gi.size()));
      ++random_rows;
      EXPECT_NEAR(gi[k], want.gi[static_cast<std::size_t>(j - 1)], 1e-6 * gi_largest);
      EXPECT_NEAR(aom[k], want.aom[static_cast<std::size_t>(j - 1)], 1e-6 * aom_largest);
    }
    EXPECT_EQ(random_rows, static_cast<int>(want.gi.size()));
  }
}

} // namespace
} // namespace outlier_statistics_fit_test
} // namespace ondrel::fit_testing
