// An animal model driven through the C interface: a pedigree file of 60 animals over 4 generations,
// "animal" a pedigree factor, records on 40 animals and a random "animal" term. The fit must agree
// with the dense REML computation on A formed from the pedigree by the tabular method.
#include "../foundation/scratch_dir.hpp"
#include "fit_job_data.hpp"
#include "odr_host.hpp"

#include "job/core_data_type.hpp"
#include "job/structures/structure_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace {

class animal_fit : public ScratchDir {
protected:
  int32_t run(const oracle::job_data &d, const std::string &options = "",
              const std::string &pedigree_options = "") {
    const std::string path = file("ped.txt", d.pedigree);
    EXPECT_EQ(host.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
    EXPECT_EQ(host.input(R"({"pedigree_file": {"name": ")" + path + "\"" + pedigree_options +
                         R"(}, "model": {"response": "y", "fixed": "mu", "random": "animal"})" + options +
                         "}"),
              0);
    return host.process();
  }
  wp real_scalar(const std::string &name) {
    error_handler eh;
    wp value = std::nan("");
    host.object().otst.otst_output_scalar(eh, name, &value);
    EXPECT_FALSE(eh.terminate) << name;
    return value;
  }
  i8b integer_scalar(const std::string &name) {
    error_handler eh;
    i8b value = -1;
    host.object().otst.otst_output_scalar(eh, name, nullptr, &value);
    EXPECT_FALSE(eh.terminate) << name;
    return value;
  }
  odr_host host;
};

TEST_F(animal_fit, ComponentsAndLikelihoodAgreeWithTheDenseReml) {
  const oracle::job_data d = oracle::animal_job();
  // The default test stops at a LogL change the flat likelihood reaches a few 1e-3 short in γ;
  // ten more converged iterations settle it to 1e-8.
  const int32_t status = run(d, R"(, "options": {"extra": 10, "maxiterations": 30})");
  ASSERT_LE(status, 0) << host.all_messages();
  const int host_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const oracle::fit o = oracle::reml_fit(d.pb);
  const double gamma = o.gamma, sigma2 = o.sigma2;
  omp_set_num_threads(host_threads);

  const wp s2 = real_scalar("SCALAR_SIGMA2");
  EXPECT_NEAR(s2, sigma2, 1e-6 * sigma2) << host.all_messages();
  // Parameters: mu's, the animal term's variance ratio, the residual's.
  const structure_tables &st = host.object().structures;
  ASSERT_EQ(st.NGAMMA, 3);
  EXPECT_NEAR(st.GAMMAS(2), gamma, 1e-6 * gamma);
  EXPECT_NEAR(st.GAMMAS(2) * s2, gamma * sigma2, 1e-6 * gamma * sigma2);
  const wp want = o.loglik_without_constant();
  EXPECT_NEAR(real_scalar("SCALAR_LOGLIK"), want, 1e-6 * std::abs(want));
  EXPECT_EQ(integer_scalar("SCALAR_DF"), o.df);
}

// Two genetic groups stand for the unknown parents; their equations lead the animal term and the fit
// absorbs them last. The fit must agree with the dense REML fit that takes the groups as fixed effects.
TEST_F(animal_fit, GeneticGroupsAreAbsorbedLast) {
  oracle::job_data d = oracle::animal_job();
  // Unknown parents of the first 30 animals belong to G1, the others' to G2.
  std::string pedigree = "G1 0 0\nG2 0 0\n";
  std::istringstream in(d.pedigree);
  std::vector<std::array<double, 2>> q; // each animal's expected group proportions
  int a = 0, s = 0, m = 0;
  for (int line = 0; in >> a >> s >> m; ++line) {
    const std::string g = line < 30 ? "G1" : "G2";
    const std::array<double, 2> unknown =
        line < 30 ? std::array<double, 2>{1, 0} : std::array<double, 2>{0, 1};
    const auto share = [&](int p) { return p == 0 ? unknown : q[static_cast<std::size_t>(p - 1)]; };
    q.push_back({0.5 * (share(s)[0] + share(m)[0]), 0.5 * (share(s)[1] + share(m)[1])});
    pedigree += std::to_string(a) + ' ' + (s == 0 ? g : std::to_string(s)) + ' ' +
                (m == 0 ? g : std::to_string(m)) + '\n';
  }
  d.pedigree = pedigree;
  // Host data hold identity codes: the groups take codes 1 and 2.
  for (int r = 0; r < d.nrow; ++r)
    d.data[static_cast<std::size_t>(d.nrow + r)] += 2.0;
  const int32_t status = run(d, R"(, "options": {"extra": 10, "maxiterations": 40})", R"(, "group": 2)");
  EXPECT_LE(status, 0) << host.all_messages();
  const std::vector<std::string> said = host.messages();
  EXPECT_NE(std::find(said.begin(), said.end(), "LAST animal 2 qualifier assumed"), said.end())
      << host.all_messages();
  const core_data &cdt = host.object().cdt;
  // mu takes equation 1 of the model's numbering, the groups lead the animal term.
  ASSERT_EQ(cdt.last_absorbed_equations.size(), 2);
  EXPECT_EQ(cdt.last_absorbed_equations(1), 2);
  EXPECT_EQ(cdt.last_absorbed_equations(2), 3);
  ASSERT_EQ(cdt.last_absorbed_levels.ubound(2), 2);
  EXPECT_EQ(cdt.last_absorbed_levels(2, 1), 0);
  EXPECT_EQ(cdt.last_absorbed_levels(2, 2), 1);

  // The same model with the groups as fixed effects: X = ZQ (the mean lies in its span), A of the
  // animals alone.
  oracle::problem pb = d.pb;
  pb.X = oracle::matrix(pb.Z.rows, 2);
  for (int r = 0; r < pb.Z.rows; ++r)
    for (int k = 0; k < pb.Z.cols; ++k)
      for (int g = 0; g < 2; ++g)
        pb.X(r, g) += pb.Z(r, k) * q[static_cast<std::size_t>(k)][static_cast<std::size_t>(g)];
  pb.term_columns = {2};
  const int host_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const oracle::fit o = oracle::reml_fit(pb);
  const double gamma = o.gamma, sigma2 = o.sigma2;
  omp_set_num_threads(host_threads);
  const wp s2 = real_scalar("SCALAR_SIGMA2");
  EXPECT_NEAR(s2, sigma2, 1e-6 * sigma2) << host.all_messages();
  EXPECT_NEAR(host.object().structures.GAMMAS(2), gamma, 1e-6 * gamma);
  const wp want = o.loglik_without_constant();
  EXPECT_NEAR(real_scalar("SCALAR_LOGLIK"), want, 1e-6 * std::abs(want));
  EXPECT_EQ(integer_scalar("SCALAR_DF"), o.df);
}

} // namespace
} // namespace ondrel::odr_testing
