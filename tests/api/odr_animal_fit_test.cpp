// An animal model driven through the C interface: a pedigree file of 60 animals over 4 generations,
// "animal" a pedigree factor, records on 40 animals and a random "animal" term. The fit must agree
// with the dense REML computation on A formed from the pedigree by the tabular method.
#include "../foundation/scratch_dir.hpp"
#include "fit_job_data.hpp"
#include "odr_host.hpp"

#include "job/core_data_type.hpp"
#include "job/driver/job_stage_table.hpp"
#include "job/job_state.hpp"
#include "job/structures/structure_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace ondrel::odr_testing {
namespace odr_animal_fit_test {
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
  std::vector<double> reals(const std::string &id) {
    int32_t status = -12345, n = 0;
    const auto idl = static_cast<int32_t>(id.size());
    codr_output_real(&status, &host.h, id.data(), idl, nullptr, &n);
    if (n <= 0)
      return {};
    std::vector<double> v(static_cast<std::size_t>(n));
    codr_output_real(&status, &host.h, id.data(), idl, v.data(), &n);
    EXPECT_EQ(status, 0) << id;
    return v;
  }
  // The fit agrees with the dense REML computation: components, likelihood, variance ratio.
  void expect_dense_fit(const oracle::job_data &d) {
    const int host_threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const oracle::fit o = oracle::reml_fit(d.pb);
    omp_set_num_threads(host_threads);
    const wp want = o.loglik_without_constant();
    const wp s2 = real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(s2, o.sigma2, 1e-6 * o.sigma2) << host.all_messages();
    EXPECT_NEAR(host.object().structures.GAMMAS(2), o.gamma, 1e-6 * o.gamma);
    EXPECT_NEAR(real_scalar("SCALAR_LOGLIK"), want, 1e-6 * std::abs(want));
    const std::vector<double> sigma = reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u);
    EXPECT_NEAR(sigma[0], o.gamma * o.sigma2, 1e-6 * o.gamma * o.sigma2);
    EXPECT_NEAR(sigma[1], o.sigma2, 1e-6 * o.sigma2);
    const ainv_mtxs &store = host.object().cdt.known_matrices;
    EXPECT_EQ(store.m(store.nainv_ids(2)).name.value_or(""), "NRM");
  }
  odr_host host;
};

// The ordering method the next fit uses in place of the run options' default.
i8b &order_method() {
  static i8b m = 3;
  return m;
}
job_stage &run_options_stage() {
  static job_stage f = nullptr;
  return f;
}
void run_options_with_order(error_handler &eh, job_state &job) {
  run_options_stage()(eh, job);
  job.cdt->AIOPT(2) = order_method();
}

// The fixture's host and readers for fits run inside one test body.
class fit_outside_a_test : public animal_fit {
  void TestBody() override {}

public:
  using animal_fit::host;
  using animal_fit::real_scalar;
  using animal_fit::reals;
  using animal_fit::run;
  using animal_fit::SetUp;
  using animal_fit::TearDown;
};

// The host's next fit orders its equations by `method`; false when the stage table has no run options.
bool order_with(odr_host &host, i8b method) {
  job_stage_table stages = default_job_stage_table();
  job_stage *slot = stages.stage("run_options");
  EXPECT_NE(slot, nullptr);
  if (slot == nullptr)
    return false;
  run_options_stage() = *slot;
  *slot = run_options_with_order;
  order_method() = method;
  host.object().stages = stages;
  return true;
}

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

// 8 generations of 50 animals, parents from the two generations before, a record on every non-founder:
// enough equations for the full orderings to differ from the initial order.
oracle::job_data larger_animal_job() {
  const int per_generation = 50, animals = 8 * per_generation;
  std::uint64_t state = 99;
  auto next = [&](int below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(below));
  };
  oracle::job_data d;
  d.names = {"y", "animal"};
  std::vector<double> y, animal;
  for (int i = 0; i < animals; ++i) {
    int s = 0, m = 0;
    if (i >= per_generation) {
      const int g = i / per_generation, lo = std::max(g - 2, 0) * per_generation,
                span = g * per_generation - lo;
      s = lo + next(span) + 1;
      do
        m = lo + next(span) + 1;
      while (m == s);
      y.push_back(100.0 + 0.01 * next(1000) + 0.002 * s);
      animal.push_back(i + 1.0);
    }
    d.pedigree += std::to_string(i + 1) + ' ' + std::to_string(s) + ' ' + std::to_string(m) + '\n';
  }
  d.nrow = static_cast<int>(y.size());
  d.data = y;
  d.data.insert(d.data.end(), animal.begin(), animal.end());
  d.dataset = oracle::detail::describe(
      "animals", d.nrow, {R"({"name": "y"})", R"({"name": "animal", "is_pedigree_factor": true})"});
  return d;
}

// The equation order changes the fill and the time of a fit, never a result: the initial order and the
// full orderings give the same estimates, likelihood, solutions and fitted values.
TEST(AnimalFitOrders, EveryOrderGivesTheSameTables) {
  const oracle::job_data d = larger_animal_job();
  struct result {
    std::vector<double> gammas, sln, yht, hat;
    double loglik = 0, sigma2 = 0;
  };
  auto fit = [&](i8b method) {
    fit_outside_a_test f;
    f.SetUp();
    result out;
    if (!order_with(f.host, method))
      return out;
    EXPECT_LE(f.run(d, R"(, "options": {"maxiterations": 30})"), 0) << f.host.all_messages();
    const structure_tables &st = f.host.object().structures;
    for (i8b k = 1; k <= st.NGAMMA; ++k)
      out.gammas.push_back(st.GAMMAS(k));
    out.loglik = f.real_scalar("SCALAR_LOGLIK");
    out.sigma2 = f.real_scalar("SCALAR_SIGMA2");
    out.sln = f.reals("TABLE_SLN:EFFECT");
    out.yht = f.reals("TABLE_YHT:YHAT");
    out.hat = f.reals("TABLE_YHT:HAT");
    f.TearDown();
    return out;
  };
  const result base = fit(0);
  ASSERT_FALSE(base.sln.empty());
  auto near = [](const std::vector<double> &a, const std::vector<double> &b, const char *what, i8b m) {
    ASSERT_EQ(a.size(), b.size()) << what << " method " << m;
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_NEAR(a[i], b[i], 1e-9 * std::max(1.0, std::abs(a[i]))) << what << " " << i << " method " << m;
  };
  for (i8b method : {1, 3}) {
    const result r = fit(method);
    EXPECT_NEAR(r.loglik, base.loglik, 1e-9 * std::abs(base.loglik)) << method;
    EXPECT_NEAR(r.sigma2, base.sigma2, 1e-9 * base.sigma2) << method;
    near(r.gammas, base.gammas, "gammas", method);
    near(r.sln, base.sln, "TABLE_SLN", method);
    near(r.yht, base.yht, "TABLE_YHT:YHAT", method);
    near(r.hat, base.hat, "TABLE_YHT:HAT", method);
  }
}

// A trial of 8 environments and 40 genotypes with an extended factor-analytic term of 2 factors: the
// full orderings eliminate each genotype's two factor equations as one group behind its leader, so
// the orders differ from the initial one in the groups as well; the tables do not.
TEST(FactorAnalyticFitOrders, EveryOrderGivesTheSameTables) {
  constexpr int envs = 8, gens = 40;
  oracle::seeded rng(20777);
  std::vector<std::vector<double>> rows;
  for (int g = 1; g <= gens; ++g) {
    const double f1 = rng.normal(), f2 = rng.normal();
    for (int e = 1; e <= envs; ++e) {
      // Each genotype misses one environment in four, so that the sites' rows differ.
      if ((g + e) % 4 == 0)
        continue;
      const double u = (1.0 + 0.1 * e) * f1 + (0.5 - 0.1 * e) * f2 + 0.5 * rng.normal();
      for (int rep = 0; rep < 2; ++rep)
        rows.push_back(
            {10.0 + 0.3 * e + u + 0.7 * rng.normal(), static_cast<double>(e), static_cast<double>(g)});
    }
  }
  oracle::job_data d = oracle::detail::assemble({"y", "env", "genotype"}, rows, envs, 1, gens, 2,
                                                oracle::matrix::identity(gens));
  d.dataset = oracle::detail::describe(
      "trial", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("env", envs), oracle::detail::factor("genotype", gens)});
  struct result {
    std::vector<double> sigma, sln, yht;
    double loglik = 0;
  };
  auto fit = [&](i8b method) {
    fit_outside_a_test f;
    result out;
    if (!order_with(f.host, method))
      return out;
    EXPECT_EQ(f.host.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
    const std::string job = R"j({"model": {"response": "y", "fixed": "mu + env", "random": )j"
                            R"j("fa(env,2):id(genotype)"}, "options": {"maxiterations": 40}})j";
    EXPECT_EQ(f.host.input(job), 0);
    EXPECT_LE(f.host.process(), 0) << f.host.all_messages();
    out.loglik = f.real_scalar("SCALAR_LOGLIK");
    out.sigma = f.reals("TABLE_VARCOMP:SIGMA");
    out.sln = f.reals("TABLE_SLN:EFFECT");
    out.yht = f.reals("TABLE_YHT:YHAT");
    return out;
  };
  const result base = fit(0);
  ASSERT_FALSE(base.sln.empty());
  for (i8b method : {1, 2, 3}) {
    SCOPED_TRACE(method);
    const result r = fit(method);
    EXPECT_NEAR(r.loglik, base.loglik, 1e-9 * std::abs(base.loglik));
    for (const auto &[a, b, what] : {std::tuple{&r.sigma, &base.sigma, "TABLE_VARCOMP:SIGMA"},
                                     std::tuple{&r.sln, &base.sln, "TABLE_SLN:EFFECT"},
                                     std::tuple{&r.yht, &base.yht, "TABLE_YHT:YHAT"}}) {
      ASSERT_EQ(a->size(), b->size()) << what;
      for (std::size_t i = 0; i < a->size(); ++i)
        EXPECT_NEAR((*a)[i], (*b)[i], 1e-9 * std::max(1.0, std::abs((*b)[i]))) << what << " " << i;
    }
  }
}

std::string job_options(const std::string &dir, const std::string &more = "") {
  return R"(, "options": {"extra": 10, "maxiterations": 30, "tmp_file_root": ")" + dir + R"(/anim")" + more +
         "}";
}

// The additive plus dominance method (run option "testmode") fits the animal term on its "NRM" as the
// dense REML computation does, the dominance matrix registered beside it.
TEST_F(animal_fit, DominanceMethodFitsOnItsAdditiveInverse) {
  const oracle::job_data d = oracle::animal_job();
  ASSERT_LE(run(d, job_options(dir_, R"(, "testmode": true)"), R"(, "dom": 1)"), 0) << host.all_messages();
  expect_dense_fit(d);
  const ainv_mtxs &store = host.object().cdt.known_matrices;
  ASSERT_GE(store.NAINV, 3);
  EXPECT_EQ(store.m(store.nainv_ids(3)).name.value_or(""), "Dominance");
}

// "aif" and "giv" 1 leave the fit as it is and write the A-inverse listing, named from the job's
// "tmp_file_root": every "_A.giv" value is the dense inverse of A, every ".aif" inbreeding diag(A) - 1.
TEST_F(animal_fit, ListingFilesBesideTheFit) {
  const oracle::job_data d = oracle::animal_job();
  ASSERT_LE(run(d, job_options(dir_), R"(, "aif": true, "giv": 1)"), 0) << host.all_messages();
  expect_dense_fit(d);

  // The listing: the ".aif" lines give each code's animal, the "_A.giv" lines the A-inverse.
  const int n = d.pb.G.rows;
  const oracle::matrix ainv = oracle::cholesky(d.pb.G).inverse();
  const std::vector<std::string> aif = scratch_lines(scratch_read(dir_ + "/anim.aif"));
  ASSERT_EQ(static_cast<int>(aif.size()), n + 1);
  EXPECT_EQ(aif[0], "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent");
  std::vector<int> animal(static_cast<std::size_t>(n + 1));
  for (int k = 1; k <= n; ++k) {
    std::istringstream line(aif[static_cast<std::size_t>(k)]);
    int id = 0;
    double F = 0, diag = 0;
    line >> id >> F >> diag;
    ASSERT_TRUE(id >= 1 && id <= n) << aif[static_cast<std::size_t>(k)];
    animal[static_cast<std::size_t>(k)] = id;
    EXPECT_NEAR(F, d.pb.G(id - 1, id - 1) - 1, 5e-6) << id;
    EXPECT_NEAR(diag, ainv(id - 1, id - 1), 5e-6) << id;
  }
  const std::vector<std::string> giv = scratch_lines(scratch_read(dir_ + "/anim_A.giv"));
  ASSERT_GT(giv.size(), 1u);
  EXPECT_EQ(giv[0].rfind("  !LDET ", 0), 0u) << giv[0];
  std::vector<std::vector<double>> listed(static_cast<std::size_t>(n), std::vector<double>(n, 0.0));
  for (std::size_t l = 1; l < giv.size(); ++l) {
    std::istringstream line(giv[l]);
    int i = 0, j = 0;
    double v = 0;
    line >> i >> j >> v;
    ASSERT_TRUE(i >= 1 && i <= n && j >= 1 && j <= i) << giv[l];
    const int a = animal[static_cast<std::size_t>(i)] - 1, b = animal[static_cast<std::size_t>(j)] - 1;
    listed[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] = v;
    listed[static_cast<std::size_t>(b)][static_cast<std::size_t>(a)] = v;
  }
  double worst = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      worst = std::max(
          worst, std::abs(listed[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] - ainv(i, j)));
  EXPECT_LT(worst, 6e-11);
}

} // namespace
} // namespace odr_animal_fit_test
} // namespace ondrel::odr_testing
