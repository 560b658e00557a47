// One REML fit through the fit driver with the library's iteration: a one-way random model whose
// converged components and log-likelihood are checked against an independent dense REML fit.
#include "fit/aiwork.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "job/core_data_type.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "output/output_table_store_type.hpp"

#include "../api/dense_reml_oracle.hpp"
#include "../foundation/captured_unit.hpp"
#include "../foundation/scratch_dir.hpp"
#include "one_residual_section.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace aiwork_fit_test {
namespace {

// y = μ + gen + e: 12 groups of 2 to 9 records, seeded draws; equations 1 y, 2 μ (dense), 3..14 gen.
struct one_way_fit {
  static constexpr i8b groups = 12;
  std::vector<i8b> group_of;
  std::vector<wp> y;
  error_handler eh;
  communication comm;
  output_table_store otst;
  ainv_mtxs store;
  // The design rows the fit views.
  farray1<i8b> record_starts;
  farray1<wp> design_values;
  farray1<i8b> design_columns;
  core_data options = default_fit_options(); // the job's options the fit reads
  aiwork_args a;

  explicit one_way_fit(unsigned seed, wp start_gamma) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> size(2, 9);
    std::normal_distribution<wp> unit(0.0, 1.0);
    for (i8b g = 1; g <= groups; ++g) {
      const wp u = 1.3 * unit(gen);
      for (int k = size(gen); k > 0; --k) {
        group_of.push_back(g);
        y.push_back(10.0 + u + unit(gen));
      }
    }
    fill(start_gamma);
  }

  static farray1<i8b> ints(std::initializer_list<i8b> v) {
    farray1<i8b> r(1, static_cast<i8b>(v.size()));
    i8b i = 1;
    for (i8b x : v)
      r(i++) = x;
    return r;
  }

  void fill(wp start_gamma) {
    const i8b n = static_cast<i8b>(y.size());
    a.comm = &comm;
    a.otst = &otst;
    a.AMTXS = &store;
    a.NDATA = n;
    // The design store: per record its response, μ and its group's equation; then a closing entry.
    record_starts.allocate(1, n);
    design_values.allocate(1, 3 * n + 1);
    design_columns.allocate(1, 3 * n + 1);
    for (i8b r = 1; r <= n; ++r) {
      const i8b s = 3 * (r - 1);
      record_starts(r) = s;
      design_values(s + 1) = y[static_cast<std::size_t>(r - 1)];
      design_values(s + 2) = 1.0;
      design_values(s + 3) = 1.0;
      design_columns(s + 1) = 1;
      design_columns(s + 2) = 2;
      design_columns(s + 3) = 2 + group_of[static_cast<std::size_t>(r - 1)];
    }
    design_values(3 * n + 1) = 0.0;
    design_columns(3 * n + 1) = 0;
    a.design = {.values = design_values, .columns = design_columns, .start = record_starts};

    a.own_model.NFACTP = 2;
    a.structures().term_links = ints({0, 2});
    a.layout().term_sizes = ints({1, groups});
    a.own_model.NEWORD = ints({1, 2});
    a.term_flags = ints({0, 0});
    a.own_model.NFACT = 2;
    a.own_model.FACTOR.allocate(1, 2);
    a.own_model.FACTOR(1) = "mu";
    a.own_model.FACTOR(2) = "gen";
    // Parameters 1..NFACT belong to the terms (0 for the fixed mean), the residual scale follows.
    a.par.NG = 3;
    a.par.GAMMAS.allocate(1, 3);
    a.par.GAMMAS(1) = 0.0;
    a.par.GAMMAS(2) = start_gamma;
    a.par.GAMMAS(3) = 1.0;
    a.par.PTYPE = ints({0, 0, 0});
    a.par.PCON = ints({1, 1, 1});
    one_residual_section(a, n, 2 + groups, 3);
    a.NGFIRST = 1;
    a.MAXIT = 30;
    a.ctl.AIOPT.fill(0);
    a.ctl.AIOPT(51) = 1;
    a.ctl.AIOPT(57) = 1; // one thread: the fixture is tiny
    options.extra = 2;   // two more iterations once the log-likelihood has converged
    a.cdt = &options;
  }

  oracle::problem problem() const {
    const int n = static_cast<int>(y.size());
    oracle::problem pb;
    pb.X = oracle::matrix(n, 1);
    pb.Z = oracle::matrix(n, static_cast<int>(groups));
    pb.G = oracle::matrix(static_cast<int>(groups), static_cast<int>(groups));
    for (int i = 0; i < n; ++i) {
      pb.X(i, 0) = 1.0;
      pb.Z(i, static_cast<int>(group_of[static_cast<std::size_t>(i)] - 1)) = 1.0;
    }
    for (int g = 0; g < static_cast<int>(groups); ++g)
      pb.G(g, g) = 1.0;
    pb.y = y;
    pb.term_columns = {1};
    return pb;
  }
};

struct fit_case {
  unsigned seed;
  wp start_gamma;
};

TEST(AiworkFit, OneWayRandomModelConvergesToTheDenseReml) {
  for (const fit_case &k : {fit_case{7, 0.5}, fit_case{2024, 2.0}, fit_case{99, 0.1}}) {
    SCOPED_TRACE("seed " + std::to_string(k.seed));
    one_way_fit f(k.seed, k.start_gamma);
    aiwork(f.eh, f.a);
    ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
    EXPECT_EQ(f.a.outcome().fit_status, 0);
    // The oracle's small factorisations run fastest, and undisturbed by the other tests, on one thread.
    const int host_threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const oracle::fit o = oracle::reml_fit(f.problem());
    omp_set_num_threads(host_threads);
    const wp s2 = f.a.S2, gamma = f.a.par.GAMMAS(2);
    EXPECT_NEAR(s2, o.sigma2, 1e-6 * o.sigma2);
    EXPECT_NEAR(gamma * s2, o.gamma * o.sigma2, 1e-6 * o.gamma * o.sigma2);
    const wp df = static_cast<wp>(f.y.size() - 1);
    const wp want = o.loglik + 0.5 * df * std::log(2.0 * std::numbers::pi);
    EXPECT_NEAR(f.a.LOGL, want, 1e-6 * std::abs(want));
    EXPECT_EQ(f.a.NEDF, static_cast<i8b>(f.y.size()) - 1);
    EXPECT_LT(f.a.ctl.ITER, 30);
  }
}

// The report files of a real fit, asked for through the communication record with a job stem in a
// folder of its own: the history in the residual file follows the iterations of TABLE_TRACE, and the
// score file holds the REML score of the last iteration, as the dense computation gives it.
class AiworkFitFiles : public ScratchDir {};

std::vector<double> numbers_after(const std::string &line, std::size_t skip) {
  std::istringstream in(line.substr(skip));
  std::vector<double> v;
  for (double x; in >> x;)
    v.push_back(x);
  return v;
}

TEST_F(AiworkFitFiles, HistoryFollowsTheTraceAndScoresTheDenseScore) {
  test_support::captured_unit res(residual_file_unit), report(report_file_unit);
  one_way_fit f(99, 0.1);
  f.comm.output_to_file = true;
  f.options.base_name = dir_ + "/fit";
  f.options.score = 1;
  f.a.par.PTYPE = one_way_fit::ints({0, 2, 1});
  aiwork(f.eh, f.a);
  ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
  for (i8b i = 1; i <= f.eh.message_count; ++i)
    EXPECT_EQ(std::string(f.eh.msg(i).message).find("not implemented"), std::string::npos)
        << f.eh.msg(i).message;

  // TABLE_TRACE: per iteration its LogL and the parameter values it was evaluated at.
  const output_table &t = f.otst.table(f.otst.otst_find_table("TABLE_TRACE"));
  const auto col = [&](const char *tag) { return t.cinfo.column(t.cinfo.cit_find_column(tag)).pos; };
  std::map<i8b, std::pair<wp, wp>> trace; // iteration -> (LogL, gamma)
  for (i8b r = 1; r <= t.nrows; ++r)
    trace[t.integer_col(col("ITER"), r)] = {t.real_col(col("LOGL"), r), t.real_col(col("GAMMAS_2"), r)};
  ASSERT_GE(trace.size(), 2u);

  // The final print: its iteration numbers, LogL values and the row of parameter 2 (its value in each
  // iteration, then the newest value and the change).
  const std::vector<std::string> lines = scratch_lines(res.text());
  std::size_t at = lines.size();
  for (std::size_t k = 0; k < lines.size(); ++k)
    if (lines[k].starts_with(" Iteration"))
      at = k;
  ASSERT_LT(at + 5, lines.size()) << res.text();
  const std::vector<double> iters = numbers_after(lines[at], 10), logl = numbers_after(lines[at + 1], 5);
  ASSERT_TRUE(lines[at + 5].starts_with("   2 G")) << lines[at + 5];
  const std::vector<double> gamma = numbers_after(lines[at + 5], 6);
  ASSERT_EQ(logl.size(), iters.size());
  ASSERT_EQ(gamma.size(), iters.size() + 2);
  EXPECT_EQ(static_cast<std::size_t>(iters.back()), trace.rbegin()->first);
  for (std::size_t k = 0; k < iters.size(); ++k) {
    const auto &[l, g] = trace.at(static_cast<i8b>(iters[k]));
    EXPECT_NEAR(logl[k], l, 0.0005) << "iteration " << iters[k];
    EXPECT_NEAR(gamma[k], g, 5e-7) << "iteration " << iters[k];
  }
  EXPECT_NEAR(gamma[iters.size()], f.a.par.GAMMAS(2), 5e-7);

  // The score file of a fit stopped after three iterations, far from the maximum: parameter 2 at the
  // values of the last iteration, its score the derivative of the profiled REML log-likelihood there.
  one_way_fit early(99, 0.1);
  early.comm.output_to_file = true;
  early.options.base_name = dir_ + "/early";
  early.options.score = 1;
  early.a.MAXIT = 3;
  early.a.par.PTYPE = one_way_fit::ints({0, 2, 1});
  early.a.ctl.AIOPT(63) = 3; // and the working-variable file of the last iteration
  aiwork(early.eh, early.a);
  ASSERT_FALSE(early.eh.terminate) << early.eh.eht_last_message();
  const output_table &te = early.otst.table(early.otst.otst_find_table("TABLE_TRACE"));
  const wp g_last = te.real_col(te.cinfo.column(te.cinfo.cit_find_column("GAMMAS_2")).pos, te.nrows);
  const std::vector<std::string> sco = scratch_lines(scratch_read(dir_ + "/early.sco"));
  ASSERT_EQ(sco.size(), 3u);
  const std::vector<double> line = numbers_after(sco[1], 0);
  ASSERT_EQ(line.size(), 6u) << sco[1];
  EXPECT_EQ(line[0], 2);
  EXPECT_NEAR(line[1], g_last, 5e-6 * g_last);
  const int host_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const double want = oracle::reml_score(early.problem(), g_last);
  omp_set_num_threads(host_threads);
  EXPECT_GT(std::abs(want), 0.1);
  EXPECT_NEAR(line[4], want, 1e-6 * std::abs(want)) << sco[1];

  // The brief report of the main report: the dense mean listed with its standard error from the
  // fit's inverse, the random term's effects counted.
  const std::string odr = report.text();
  EXPECT_NE(odr.find("                     Solution       Standard Error    T-value     T-prev\n"
                     "   1 mu                            \n"),
            std::string::npos)
      << odr;
  EXPECT_NE(odr.find("   2 gen                                  12 effects fitted\n"), std::string::npos)
      << odr;

  // The working variables: every record's row holds its response.
  const std::vector<std::string> wvr = scratch_lines(scratch_read(dir_ + "/early.wvr"));
  ASSERT_FALSE(wvr.empty());
  EXPECT_EQ(wvr[0], "    ROW  VPAR  Working_Variable");
  std::map<i8b, std::vector<double>> rows;
  for (std::size_t k = 1; k < wvr.size(); ++k) {
    const std::vector<double> v = numbers_after(wvr[k], 0);
    ASSERT_EQ(v.size(), 3u) << wvr[k];
    rows[static_cast<i8b>(v[0])].push_back(v[2]);
  }
  ASSERT_EQ(rows.size(), early.y.size());
  for (std::size_t r = 0; r < early.y.size(); ++r) {
    const std::vector<double> &v = rows[static_cast<i8b>(r) + 1];
    EXPECT_TRUE(std::any_of(v.begin(), v.end(),
                            [&](double x) { return std::abs(x - early.y[r]) < 1e-5 * early.y[r]; }))
        << "record " << r + 1;
  }
}

// The coefficient dumps of a real fit that writes files: asked for by "cmat.rcv" in the job's folder
// and by the pattern and factor controls, written there (not beside the report files' stem, not in the
// working directory) in iteration 1 only; the assembled equations of the text dump are W'W with the
// G-inverse of the starting ratio added, formed densely here; the fit itself is unchanged.
TEST_F(AiworkFitFiles, DumpsGoIntoTheJobFolderAndHoldTheAssembledEquations) {
  test_support::captured_unit res(residual_file_unit);
  std::filesystem::create_directory(dir_ + "/out");
  file("out/cmat.rcv", "");
  one_way_fit f(7, 0.5);
  f.comm.output_to_file = true;
  f.options.base_name = dir_ + "/fit";
  f.a.job_path = dir_ + "/out/fit";
  f.a.ctl.AIOPT(66) = 1;
  f.a.ctl.AIOPT(67) = 1;
  aiwork(f.eh, f.a);
  ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
  for (const char *name : {"CMAT.RCV", "RHS.TXT", "fit_CPMAT.bin", "fit_CPXY.bin", "fit_CaEqnOrder.bin",
                           "CaMAT.bin", "CaEqnOrder.bin"})
    EXPECT_TRUE(scratch_exists(dir_ + "/out/" + name)) << name;
  EXPECT_FALSE(scratch_exists(dir_ + "/CMAT.RCV"));
  EXPECT_FALSE(scratch_exists("CMAT.RCV"));
  EXPECT_EQ(f.a.ctl.AIOPT(65), -1);

  // W'W over (y, mu, gen 1..12), the G-inverse 1/0.5 on the gen diagonal.
  const i8b n = f.a.layout().NEQ;
  std::vector<double> C(static_cast<std::size_t>((n + 1) * (n + 1)), 0.0);
  auto c = [&](i8b i, i8b j) -> double & { return C[static_cast<std::size_t>(i * (n + 1) + j)]; };
  for (std::size_t r = 0; r < f.y.size(); ++r) {
    const i8b e[3] = {1, 2, 2 + f.group_of[r]};
    const double v[3] = {f.y[r], 1.0, 1.0};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        c(e[i], e[j]) += v[i] * v[j];
  }
  for (i8b g = 3; g <= n; ++g)
    c(g, g) += 1.0 / 0.5;
  const std::vector<std::string> mat = scratch_lines(scratch_read(dir_ + "/out/CMAT.RCV"));
  ASSERT_GE(mat.size(), 2u);
  std::size_t lines = 0;
  for (std::size_t k = 1; k < mat.size(); ++k) {
    std::string line = mat[k];
    std::replace(line.begin(), line.end(), 'D', 'E');
    const std::vector<double> v = numbers_after(line, 0);
    ASSERT_EQ(v.size(), 3u) << mat[k];
    const i8b i = static_cast<i8b>(v[0]) + 1, j = static_cast<i8b>(v[1]) + 1;
    EXPECT_NEAR(v[2], c(i, j), 1e-14 * std::abs(c(i, j))) << i << " " << j;
    ++lines;
  }
  EXPECT_EQ(lines, 1u + 2u * static_cast<std::size_t>(one_way_fit::groups)); // mu, then (mu, gen) per gen row
  const std::vector<std::string> rhs = scratch_lines(scratch_read(dir_ + "/out/RHS.TXT"));
  ASSERT_EQ(rhs.size(), static_cast<std::size_t>(n));
  for (i8b e = 1; e <= n; ++e) {
    std::string line = rhs[static_cast<std::size_t>(e - 1)];
    std::replace(line.begin(), line.end(), 'D', 'E');
    EXPECT_NEAR(std::stod(line), c(e, 1), 1e-14 * std::abs(c(e, 1))) << e;
  }

  // The dumps do not change the fit.
  one_way_fit plain(7, 0.5);
  aiwork(plain.eh, plain.a);
  ASSERT_FALSE(plain.eh.terminate);
  EXPECT_EQ(f.a.LOGL, plain.a.LOGL);
  EXPECT_EQ(f.a.par.GAMMAS(2), plain.a.par.GAMMAS(2));
}

// The residual checks of the fit's one section on the residual file: the plot's ranges are those of the
// fit's residuals and fitted values (TABLE_YHT), and the first slope is the least-squares slope of
// ln|residual| on ln(fitted value) worked out here.
TEST_F(AiworkFitFiles, ResidualChecksOfTheSection) {
  test_support::captured_unit res(residual_file_unit), odr(report_file_unit);
  one_way_fit f(2024, 2.0);
  f.comm.output_to_file = true;
  f.options.base_name = dir_ + "/checks";
  aiwork(f.eh, f.a);
  ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
  for (i8b i = 1; i <= f.eh.message_count; ++i)
    EXPECT_EQ(std::string(f.eh.msg(i).message).find("not implemented"), std::string::npos)
        << f.eh.msg(i).message;

  const output_table &t = f.otst.table(f.otst.otst_find_table("TABLE_YHT"));
  const auto col = [&](const char *tag) { return t.cinfo.column(t.cinfo.cit_find_column(tag)).pos; };
  ASSERT_EQ(t.nrows, static_cast<i8b>(f.y.size()));
  wp rmin = 0, rmax = 0, fmin = 1e25, fmax = -1e25, mx = 0, my = 0;
  std::vector<wp> x, y;
  for (i8b r = 1; r <= t.nrows; ++r) {
    const wp e = t.real_col(col("RESID"), r), fit = t.real_col(col("YHAT"), r);
    rmin = std::min(rmin, e), rmax = std::max(rmax, e), fmin = std::min(fmin, fit),
    fmax = std::max(fmax, fit);
    x.push_back(std::log(fit)), y.push_back(std::log(std::abs(e)));
    mx += x.back(), my += y.back();
  }
  mx /= static_cast<wp>(x.size()), my /= static_cast<wp>(y.size());
  wp sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    sxx += (x[i] - mx) * (x[i] - mx), sxy += (x[i] - mx) * (y[i] - my);
  const wp slope = sxy / sxx;

  const std::string text = res.text();
  const std::string heading = " Plot of Residuals [" + format_text("(2F10.4)", {rmin, rmax}) +
                              "] vs Fitted values [" + format_text("(2F10.4)", {fmin, fmax}) + "] _RvE_1";
  EXPECT_NE(text.find(heading), std::string::npos) << heading << "\n" << text;
  const std::size_t at = text.find(" SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section   1\n");
  ASSERT_NE(at, std::string::npos) << text;
  const std::vector<std::string> lines = scratch_lines(text.substr(at));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NEAR(std::stod(lines[1]), slope, 0.005 + 1e-12) << lines[1];
  EXPECT_NE(text.find(" Histogram of RvE_1_A"), std::string::npos);
}

// Predictions of the FINAL pass: a design handed to the fit (μ + gen level k for each group, and μ +
// the mean of the groups) is armed, absorbed once through the factor of the last iteration and
// scaled by σ²; PV and VPV equal x'b̂ and σ² x'C⁻¹x of the dense equations at the converged ratio.
// The report of the predictions is not connected: the results phase says so.
constexpr i8b predicted = one_way_fit::groups + 1;

void hand_design(error_handler &, aiwork_args &a, aiwork_state &s) {
  const i8b N = a.layout().NEQ;
  s.prediction_store.allocate(1, N);
  for (i8b e = 1; e <= N; ++e)
    s.prediction_store(e) = linklist{};
  i8b lx = N;
  auto append = [&](i8b e, i8b k, wp v) {
    if (s.prediction_store(e).column == 0) {
      s.prediction_store(e) = {k, 0, v};
      return;
    }
    i8b c = e;
    while (s.prediction_store(c).next != 0)
      c = s.prediction_store(c).next;
    s.prediction_store.resize_upper(++lx);
    s.prediction_store(lx) = {k, 0, v};
    s.prediction_store(c).next = lx;
  };
  for (i8b k = 1; k <= predicted; ++k) {
    append(2, k, 1.0);
    if (k <= one_way_fit::groups)
      append(2 + k, k, 1.0);
  }
  for (i8b g = 1; g <= one_way_fit::groups; ++g)
    append(2 + g, predicted, 1.0 / one_way_fit::groups);
  s.prediction_cells.allocate(1, 2, 1, predicted);
  for (i8b k = 1; k <= predicted; ++k) {
    s.prediction_cells(1, k) = 0;
    s.prediction_cells(2, k) = 1;
  }
  s.prediction_count1 = lx;
  a.ctl.AIOPT(24) = predicted * (predicted + 1) / 2;
  a.NPV = predicted;
}

TEST(AiworkFit, FinalPassAbsorbsThePredictionDesign) {
  one_way_fit f(7, 0.5);
  f.a.NPRED = 1;
  aiwork_state s;
  aiwork(f.eh, f.a, s, {.prediction_design = hand_design});
  ASSERT_FALSE(f.eh.terminate) << f.eh.eht_last_message();
  bool refused = false;
  for (i8b i = 0; i < f.eh.message_count; ++i)
    refused = refused || f.eh.messages[static_cast<std::size_t>(i)].message ==
                             "the predictions (NEW_K7VPRR) is not implemented yet";
  EXPECT_TRUE(refused);
  ASSERT_TRUE(s.PREDPASS);
  ASSERT_EQ(s.PV.size(), predicted);
  // C = W'W + I/γ over μ and the groups, at the fit's ratio; σ² the fit's.
  const wp gamma = f.a.par.GAMMAS(2), s2 = f.a.S2;
  const blas_int n = 1 + one_way_fit::groups;
  std::vector<wp> C(static_cast<std::size_t>(n * n), 0.0), r(static_cast<std::size_t>(n), 0.0);
  auto c = [&](i8b i, i8b j) -> wp & { return C[static_cast<std::size_t>(i + j * n)]; };
  for (std::size_t q = 0; q < f.y.size(); ++q) {
    const i8b g = f.group_of[q];
    c(0, 0) += 1.0;
    c(g, 0) += 1.0;
    c(g, g) += 1.0;
    r[0] += f.y[q];
    r[static_cast<std::size_t>(g)] += f.y[q];
  }
  for (i8b g = 1; g < n; ++g)
    c(g, g) += 1.0 / gamma;
  blas_int info = 0;
  dpotrf_("L", &n, C.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &n, C.data(), &n, &info, 1);
  for (i8b i = 0; i < n; ++i)
    for (i8b j = i + 1; j < n; ++j)
      c(i, j) = c(j, i);
  std::vector<wp> b(static_cast<std::size_t>(n), 0.0);
  for (i8b i = 0; i < n; ++i)
    for (i8b j = 0; j < n; ++j)
      b[static_cast<std::size_t>(i)] += c(i, j) * r[static_cast<std::size_t>(j)];
  auto row = [&](i8b k) {
    std::vector<wp> x(static_cast<std::size_t>(n), 0.0);
    x[0] = 1.0;
    for (i8b g = 1; g < n; ++g)
      x[static_cast<std::size_t>(g)] =
          k <= one_way_fit::groups ? (g == k ? 1.0 : 0.0) : 1.0 / one_way_fit::groups;
    return x;
  };
  for (i8b k = 1; k <= predicted; ++k) {
    const std::vector<wp> x = row(k);
    wp pv = 0.0;
    for (i8b i = 0; i < n; ++i)
      pv += x[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i)];
    EXPECT_NEAR(s.PV(k), pv, 1e-6 * std::abs(pv)) << k;
    for (i8b j = 1; j <= k; ++j) {
      const std::vector<wp> z = row(j);
      wp v = 0.0;
      for (i8b i = 0; i < n; ++i)
        for (i8b l = 0; l < n; ++l)
          v += x[static_cast<std::size_t>(i)] * c(i, l) * z[static_cast<std::size_t>(l)];
      EXPECT_NEAR(s.VPV(s.prediction_cells(1, k) + j), s2 * v, 1e-6 * std::abs(s2 * v)) << k << "," << j;
    }
    EXPECT_GT(s.prediction_cells(2, k), 0);
  }
}

} // namespace
} // namespace aiwork_fit_test
} // namespace ondrel
