// Imputation rounds through the fit driver with the library's iteration: a model of two random terms in
// two submodels. Every pass is checked against a dense solve of its submodel on the working values the
// test forms itself from the earlier passes, and the round sums, TABLE_VPARSUM and the mean solutions
// against the values computed in the test from the passes' own parameters and solutions.
#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "numerics/random_streams.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include "../api/dense_reml_oracle.hpp"
#include "../foundation/captured_unit.hpp"
#include "../foundation/scratch_dir.hpp"
#include "one_residual_section.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace aiwork_imputation_test {
namespace {

constexpr i8b n_gen = 8, n_blk = 4;
constexpr i8b first_gen = 3, first_blk = first_gen + n_gen; // equations 3..10 gen, 11..14 blk
constexpr i8b neq = 2 + n_gen + n_blk;

// What one pass of the iteration saw and left.
struct pass_record {
  i8b iter = 0, isub = 0, lo = 0, hi = 0;
  std::vector<wp> working;   // per record, its header entry as the pass read it
  std::vector<wp> gamma;     // the parameters the equations were formed with
  std::vector<wp> sol, draw; // 1..neq (index 0 unused)
  std::vector<wp> factor;    // the variance factors left for the pass
  std::vector<wp> gamma_after;
  wp s2_after = 0.0;
};

std::vector<pass_record> *recorded = nullptr; // the passes of the fit under test

void recording_iteration(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  pass_record p;
  p.iter = a.ctl.ITER;
  p.isub = a.ISUB;
  p.lo = a.ctl.AIOPT(13);
  p.hi = a.ctl.AIOPT(35);
  for (i8b r = 1; r <= a.NDATA; ++r)
    p.working.push_back(s.imputation_design(a.design.start(r) + 1));
  for (i8b j = 1; j <= a.par.NG; ++j)
    p.gamma.push_back(a.par.GAMMAS(j));
  aiwork_iteration(eh, a, s);
  p.sol.assign(neq + 1, 0.0);
  p.draw.assign(neq + 1, 0.0);
  p.factor.assign(neq + 1, 0.0);
  for (i8b e = 1; e <= neq; ++e) {
    p.sol[e] = a.SOLS(e, 1);
    p.draw[e] = a.SOLS(e, 2);
    p.factor[e] = a.equation_vector(e);
  }
  for (i8b j = 1; j <= a.par.NG; ++j)
    p.gamma_after.push_back(a.par.GAMMAS(j));
  p.s2_after = a.S2;
  recorded->push_back(std::move(p));
}

farray1<i8b> ints(std::initializer_list<i8b> v) {
  farray1<i8b> r(1, static_cast<i8b>(v.size()));
  i8b i = 1;
  for (i8b x : v)
    r(i++) = x;
  return r;
}

// y = mu + gen + blk + e; mu is fitted in both submodels, gen forms submodel 1 and blk submodel 2.
struct two_submodel_fit {
  std::vector<i8b> gen_of, blk_of;
  std::vector<wp> y;
  error_handler eh;
  communication comm;
  output_table_store otst;
  ainv_mtxs store;
  random_streams streams;
  farray1<i8b> record_starts;
  farray1<wp> design_values;
  farray1<i8b> design_columns;
  core_data options = default_fit_options(); // the job's options the fit reads
  aiwork_args a;

  explicit two_submodel_fit(i4b seed) {
    std::mt19937 gen(11);
    std::normal_distribution<wp> unit(0.0, 1.0);
    std::vector<wp> u(n_gen), b(n_blk);
    for (wp &x : u)
      x = 1.2 * unit(gen);
    for (wp &x : b)
      x = 0.8 * unit(gen);
    for (i8b r = 0; r < 40; ++r) {
      const i8b g = r % n_gen, k = (r * 3 + r / 7) % n_blk;
      gen_of.push_back(g);
      blk_of.push_back(k);
      y.push_back(5.0 + u[g] + b[k] + unit(gen));
    }
    i4b used = 0;
    k7ursi(seed, 1, used, streams);
    streams.current = 1;
    const i8b n = static_cast<i8b>(y.size());
    a.comm = &comm;
    a.cdt = &options;
    a.otst = &otst;
    a.AMTXS = &store;
    a.streams = &streams;
    a.NDATA = n;
    record_starts.allocate(1, n);
    design_values.allocate(1, 4 * n + 1);
    design_columns.allocate(1, 4 * n + 1);
    for (i8b r = 1; r <= n; ++r) {
      const i8b s = 4 * (r - 1);
      const auto i = static_cast<std::size_t>(r - 1);
      record_starts(r) = s;
      design_values(s + 1) = y[i];
      design_columns(s + 1) = 1;
      design_values(s + 2) = 1.0;
      design_columns(s + 2) = 2;
      design_values(s + 3) = 1.0;
      design_columns(s + 3) = first_gen + gen_of[i];
      design_values(s + 4) = 1.0;
      design_columns(s + 4) = first_blk + blk_of[i];
    }
    design_values(4 * n + 1) = 0.0;
    design_columns(4 * n + 1) = 0;
    a.design = {.values = design_values, .columns = design_columns, .start = record_starts};
    a.own_model.NFACTP = 3;
    a.structures().term_links = ints({0, 2, 3});
    a.layout().term_sizes = ints({1, n_gen, n_blk});
    a.own_model.NEWORD = ints({1, 2, 3});
    a.term_flags = ints({0, 1, 2});
    a.own_model.NFACT = 3;
    a.own_model.FACTOR.allocate(1, 3);
    a.own_model.FACTOR(1) = "mu";
    a.own_model.FACTOR(2) = "gen";
    a.own_model.FACTOR(3) = "blk";
    a.par.NG = 4;
    a.par.GAMMAS.allocate(1, 4);
    a.par.GAMMAS(1) = 0.0;
    a.par.GAMMAS(2) = 0.5;
    a.par.GAMMAS(3) = 0.3;
    a.par.GAMMAS(4) = 1.0;
    a.par.PTYPE = ints({0, 0, 0, 0});
    a.par.PCON = ints({1, 1, 1, 1});
    one_residual_section(a, n, neq, 4);
    a.NGFIRST = 1;
    options.impute = 2; // the burn-in
    a.NSUBMD = 2;
    a.MAXIT = 22;
    a.ctl.AIOPT.fill(0);
    a.ctl.AIOPT(51) = 1;
    a.ctl.AIOPT(57) = 1;
  }

  // The dense equations of submodel t (mu and the submodel's term) on the working values w, with the
  // term's variance ratio g: C = W'W + diag(0, I/g), its solutions and the diagonal of its inverse, in
  // equation numbers.
  void dense_pass(i8b t, const std::vector<wp> &w, wp g, std::vector<wp> &sol, std::vector<wp> &diag) const {
    const int levels = static_cast<int>(t == 1 ? n_gen : n_blk);
    const i8b first = t == 1 ? first_gen : first_blk;
    const int m = 1 + levels, n = static_cast<int>(y.size());
    oracle::matrix W(n, m), rhs(m, 1);
    for (int r = 0; r < n; ++r) {
      W(r, 0) = 1.0;
      W(r, 1 + static_cast<int>(t == 1 ? gen_of[static_cast<std::size_t>(r)]
                                       : blk_of[static_cast<std::size_t>(r)])) = 1.0;
    }
    oracle::matrix C = oracle::multiply(W, W, true);
    for (int j = 1; j < m; ++j)
      C(j, j) += 1.0 / g;
    for (int j = 0; j < m; ++j)
      for (int r = 0; r < n; ++r)
        rhs(j, 0) += W(r, j) * w[static_cast<std::size_t>(r)];
    const oracle::cholesky f(C);
    const oracle::matrix x = f.solve(rhs), inv = f.inverse();
    sol.assign(neq + 1, 0.0);
    diag.assign(neq + 1, 0.0);
    for (int j = 0; j < m; ++j) {
      const i8b e = j == 0 ? 2 : first + j - 1;
      sol[static_cast<std::size_t>(e)] = x(j, 0);
      diag[static_cast<std::size_t>(e)] = inv(j, j);
    }
  }
};

std::pair<wp, wp> mean_sd(const std::vector<wp> &v) {
  const wp m = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<wp>(v.size());
  wp ss = 0.0;
  for (wp x : v)
    ss += (x - m) * (x - m);
  return {m, std::sqrt(ss / static_cast<wp>(v.size() - 1))};
}

struct recording {
  std::vector<pass_record> passes;
  recording() { recorded = &passes; }
  ~recording() { recorded = nullptr; }
};

TEST(AiworkImputation, EveryPassFitsItsSubmodelOnTheWorkingValuesAndTheRoundsAreSummed) {
  recording rec;
  two_submodel_fit f(4711);
  aiwork(f.eh, f.a, {.iteration = recording_iteration});
  ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
  const std::vector<pass_record> &P = rec.passes;
  ASSERT_EQ(P.size(), 44u); // 22 rounds of two submodels
  const int host_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  // The latest sampled value (solution + draw) of every equation, as the test follows the passes.
  std::vector<wp> sampled(neq + 1, 0.0);
  for (std::size_t k = 0; k < P.size(); ++k) {
    const pass_record &p = P[k];
    const i8b t = static_cast<i8b>(k % 2) + 1;
    SCOPED_TRACE("pass " + std::to_string(k + 1));
    ASSERT_EQ(p.iter, static_cast<i8b>(k / 2) + 1);
    ASSERT_EQ(p.isub, t);
    EXPECT_EQ(p.lo, t == 1 ? first_gen - 1 : first_blk - 1);
    EXPECT_EQ(p.hi, t == 1 ? first_blk - 1 : neq);
    // Working values: the responses less the sampled effects of the other submodel.
    std::vector<wp> w(f.y.size());
    for (std::size_t r = 0; r < f.y.size(); ++r) {
      const i8b other = t == 1 ? first_blk + f.blk_of[r] : first_gen + f.gen_of[r];
      w[r] = f.y[r] - sampled[static_cast<std::size_t>(other)];
      ASSERT_NEAR(p.working[r], w[r], 1e-10);
    }
    std::vector<wp> sol, diag;
    f.dense_pass(t, w, p.gamma[static_cast<std::size_t>(t)], sol, diag);
    for (i8b e = 2; e <= neq; ++e) {
      const bool in_block = e > p.lo && e <= p.hi;
      if (e != 2 && !in_block)
        continue;
      EXPECT_NEAR(p.sol[e], sol[e], 1e-8 * (1.0 + std::abs(sol[e]))) << "equation " << e;
      EXPECT_NEAR(p.factor[e], diag[e], 1e-8 * diag[e]) << "equation " << e;
    }
    // Draws only for the submodel's own equations.
    wp drawn = 0.0;
    for (i8b e = 2; e <= neq; ++e) {
      if (e > p.lo && e <= p.hi)
        drawn += std::abs(p.draw[e]);
      else
        EXPECT_EQ(p.draw[e], 0.0) << "equation " << e;
    }
    EXPECT_GT(drawn, 0.0);
    for (i8b e = p.lo + 1; e <= p.hi; ++e)
      sampled[static_cast<std::size_t>(e)] = p.sol[e] + p.draw[e];
  }
  omp_set_num_threads(host_threads);

  // Rounds 3..22 are summed: parameters as sigma^2 gamma at the end of each round.
  constexpr i8b B = 2, R = 22, N = R - B;
  std::vector<wp> s2;
  std::vector<std::vector<wp>> x(5);
  for (i8b k = B + 1; k <= R; ++k) {
    const pass_record &last = P[static_cast<std::size_t>(2 * k - 1)];
    s2.push_back(last.s2_after);
    for (std::size_t j = 2; j <= 4; ++j)
      x[j].push_back(last.s2_after * last.gamma_after[j - 1]);
  }
  const wp s = mean_sd(s2).first;
  EXPECT_NEAR(f.a.S2, s, 1e-12 * s);
  const i8b pos = f.otst.otst_find_table("TABLE_VPARSUM");
  ASSERT_GE(pos, 1);
  const output_table &table = f.otst.table(pos);
  ASSERT_EQ(table.nrows, 3);
  EXPECT_EQ(*table.titles(1).txt, "Variance parameter summary from 20 iterations");
  for (i8b row = 1; row <= 3; ++row) {
    const auto j = static_cast<std::size_t>(row + 1);
    const auto [m, d] = mean_sd(x[j]);
    EXPECT_EQ(table.integer_col(1, row), row + 1);
    EXPECT_NEAR(table.real_col(1, row), m, 1e-12 * std::abs(m));
    EXPECT_NEAR(table.real_col(2, row), d, 1e-9 * d);
    EXPECT_NEAR(f.a.par.GAMMAS(static_cast<i8b>(j)), m / s, 1e-12 * std::abs(m / s));
  }
  // Mean solutions and variances: each submodel's equations from its own passes, mu from the last
  // pass of each round.
  for (i8b e = 2; e <= neq; ++e) {
    SCOPED_TRACE("equation " + std::to_string(e));
    std::vector<wp> v;
    wp within = 0.0;
    for (i8b k = B + 1; k <= R; ++k) {
      const i8b t = e == 2 || e >= first_blk ? 2 : 1;
      const pass_record &p = P[static_cast<std::size_t>(2 * (k - 1) + t - 1)];
      v.push_back(p.sol[e]);
      within += p.s2_after * p.factor[e];
    }
    const auto [m, d] = mean_sd(v);
    EXPECT_NEAR(f.a.SOLS(e, 1), m, 1e-10 * (1.0 + std::abs(m)));
    const wp want = (d * d + within / static_cast<wp>(N)) / s;
    EXPECT_NEAR(f.a.equation_vector(e), want, 1e-9 * want);
  }
  EXPECT_EQ(f.a.outcome().ERRTXT.substr(0, 16), "RBG run finished");
  // The job's design store keeps the responses; the working values lived in the fit's copy.
  for (std::size_t r = 0; r < f.y.size(); ++r)
    EXPECT_EQ(f.design_values(f.record_starts(static_cast<i8b>(r) + 1) + 1), f.y[r]);
  // The other submodel's equations are out of a pass, not singular.
  for (i8b i = 1; i <= f.eh.message_count; ++i)
    EXPECT_EQ(std::string(f.eh.msg(i).message).find("singularities"), std::string::npos)
        << f.eh.msg(i).message;
}

TEST(AiworkImputation, RefusedSetUps) {
  struct refusal {
    const char *name;
    void (*change)(aiwork_args &, core_data &);
    const char *message;
  };
  const refusal cases[] = {
      {"one submodel", [](aiwork_args &a, core_data &) { a.NSUBMD = 1; },
       "the model must have at least 2 submodels to use RUZEDOZ"},
      {"generalised",
       [](aiwork_args &, core_data &options) {
         options.family_code[0] = 3;
         options.link_code[0] = 2;
       },
       "imputation cycles (RUZEDOZ) of generalised or several-trait models is not implemented yet"},
      {"split submodel",
       [](aiwork_args &a, core_data &) {
         a.term_flags(1) = 1; // mu and blk in submodel 1, gen between them in submodel 2
         a.term_flags(2) = 2;
         a.term_flags(3) = 1;
       },
       "imputation cycles (RUZEDOZ) of a submodel whose terms are not adjacent is not implemented yet"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.name);
    recording rec;
    two_submodel_fit f(1);
    c.change(f.a, f.options);
    aiwork(f.eh, f.a, {.iteration = recording_iteration});
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.eh.eht_last_message(), c.message);
    EXPECT_TRUE(rec.passes.empty()); // nothing was fitted
  }
}

// With files and an odd burn-in (which also lists the draws): the parameter file lists every round
// (labels from 1 - B), its summed rounds give the table's means, and the same seed gives the same files
// again.
class AiworkImputationFiles : public ScratchDir {};

std::vector<std::vector<wp>> aiv_rounds(const std::string &text, i8b &c, std::vector<i8b> &labels) {
  std::istringstream in(text);
  in >> c;
  std::vector<std::vector<wp>> v;
  for (i8b label; in >> label;) {
    labels.push_back(label);
    std::vector<wp> r(static_cast<std::size_t>(c));
    for (wp &x : r)
      in >> x;
    v.push_back(r);
  }
  return v;
}

TEST_F(AiworkImputationFiles, ParameterFileHoldsTheRoundsTheTableSums) {
  std::string aiv[2], bui[2];
  for (int run = 0; run < 2; ++run) {
    test_support::captured_unit res(residual_file_unit), report(report_file_unit);
    recording rec;
    two_submodel_fit f(4711);
    f.comm.output_to_file = true;
    f.options.base_name = dir_ + "/imp";
    f.options.impute = 3;
    aiwork(f.eh, f.a, {.iteration = recording_iteration});
    ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
    aiv[run] = scratch_read(dir_ + "/imp.aiv");
    bui[run] = scratch_read(dir_ + "/imp.bui");
    if (run == 1)
      continue;
    i8b c = 0;
    std::vector<i8b> labels;
    const auto rounds = aiv_rounds(aiv[run], c, labels);
    ASSERT_EQ(c, 4); // sigma^2 first (parameter 1 is 0), then the three parameters
    ASSERT_EQ(rounds.size(), 22u);
    for (std::size_t k = 0; k < 22; ++k)
      EXPECT_EQ(labels[k], static_cast<i8b>(k) - 2);
    for (wp x : rounds[0])
      EXPECT_EQ(x, 0.0);
    const output_table &table = f.otst.table(f.otst.otst_find_table("TABLE_VPARSUM"));
    for (i8b row = 1; row <= 3; ++row) {
      std::vector<wp> v;
      for (std::size_t k = 3; k < 22; ++k)
        v.push_back(rounds[k][static_cast<std::size_t>(row)]);
      const wp m = mean_sd(v).first;
      EXPECT_NEAR(table.real_col(1, row), m, 1e-5 * std::abs(m));
    }
    const std::string listing = res.text();
    EXPECT_NE(listing.find(" Itn    SM      LogL       Sigma^2  "), std::string::npos);
    EXPECT_NE(listing.find("Variance parameter summary from 19 iterations"), std::string::npos);
  }
  EXPECT_FALSE(aiv[0].empty());
  EXPECT_FALSE(bui[0].empty());
  EXPECT_EQ(aiv[0], aiv[1]);
  EXPECT_EQ(bui[0], bui[1]);
}

} // namespace
} // namespace aiwork_imputation_test
} // namespace ondrel
