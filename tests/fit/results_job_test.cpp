// What the job driver hands the results phase of its fits, driven as a host drives a job: the values
// kept across the fits of one job, the C-inverse request of the "cinv" option, and a fit at given
// variance parameters ("blup"), checked against the dense mixed-model equations of the same records.
#include "../api/fit_job_data.hpp"
#include "../api/odr_host.hpp"
#include "fit_job_tables.hpp"

#include "api/odr_object.hpp"
#include "fit/fit_stages.hpp"
#include "job/driver/job_stages.hpp"
#include "job/job_driver_state.hpp"
#include "job/structures/structure_tables.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace results_job_test {
namespace {

class results_job : public ::testing::Test {
protected:
  int32_t run(const oracle::job_data &d, const std::string &extra) {
    EXPECT_EQ(host.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
    EXPECT_EQ(host.input(R"({"model": {"response": "y", "fixed": "mu", "random": "gen"})" + extra + "}"), 0);
    return host.process();
  }
  const output_table *table(std::string_view name) {
    output_table_store &otst = host.object().otst;
    const i8b pos = otst.otst_find_table(name);
    return pos > 0 ? &otst.table(pos) : nullptr;
  }
  bool said(const std::string &text) {
    const std::vector<std::string> m = host.messages();
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  odr_host host;
};

// The inverse of the dense mixed-model equations [1'1 1'Z; Z'1 Z'Z + I/gamma] of the one-way records.
oracle::matrix dense_cinverse(const oracle::problem &pb, double gamma) {
  const int n = pb.X.rows, q = pb.Z.cols;
  oracle::matrix w(n, 1 + q);
  for (int i = 0; i < n; ++i) {
    w(i, 0) = 1.0;
    for (int k = 0; k < q; ++k)
      w(i, 1 + k) = pb.Z(i, k);
  }
  oracle::matrix c = oracle::multiply(w, w, true);
  for (int k = 0; k < q; ++k)
    c(1 + k, 1 + k) += 1.0 / gamma;
  return oracle::cholesky(c).inverse();
}

// The values the results phase keeps across the fits of a job: two runs of a CYCLE list fitted in
// one job, the second from a far worse start and stopped after one iteration, so that the best line
// stays the first run's only when the second fit found the first one's values.
struct cycle_seen {
  wp first_logl = 0.0;
  std::string after_first, after_second;
};
cycle_seen seen;

void two_cycle_fits(error_handler &eh, job_state &job) {
  job_driver_state &d = *job.driver;
  d.run_number = 1;
  d.last_run_number = 2;
  d.cycle_value = "first";
  stage_fit(eh, job);
  if (eh.terminate)
    return;
  seen.first_logl = d.results_job.cycle.BESTLOGL;
  seen.after_first = d.results_job.cycle.BESTLINE;
  structure_tables &st = *job.structures;
  // gen's ratio, the largest parameter of this job, a hundred times too large.
  *std::max_element(st.GAMMAS.data(), st.GAMMAS.data() + st.NGAMMA) *= 100.0;
  job.cdt->maxiterations = 1;
  d.run_number = 2;
  d.cycle_value = "second";
  stage_fit(eh, job);
  seen.after_second = d.results_job.cycle.BESTLINE;
}

TEST_F(results_job, CycleValuesLiveAcrossTheFitsOfOneJob) {
  seen = {};
  *host.object().stages.stage("fit") = two_cycle_fits;
  const oracle::job_data d = oracle::one_way_job();
  const int32_t status = run(d, "");
  const std::string all = host.all_messages();
  EXPECT_LE(status, 0) << all;
  ASSERT_FALSE(seen.after_first.empty()) << all;
  EXPECT_NE(seen.after_first.find("first"), std::string::npos) << seen.after_first;
  EXPECT_EQ(seen.after_second, seen.after_first);
  const cycle_profile_state &c = host.object().driver.results_job.cycle;
  EXPECT_EQ(c.BESTLINE, seen.after_first);
  EXPECT_EQ(c.BESTLOGL, seen.first_logl);
}

// "cinv" names the term whose block of the inverse of the equations is tabled, times σ².
TEST_F(results_job, CinvTablesTheNamedBlockOfTheInverse) {
  const oracle::job_data d = oracle::one_way_job();
  for (const char *request : {"\"gen\"", "\"NoValueSupplied\""}) {
    SCOPED_TRACE(request);
    odr_host h;
    EXPECT_EQ(h.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
    EXPECT_EQ(h.input(std::string(R"({"model": {"response": "y", "fixed": "mu", "random": "gen"},)") +
                      R"( "options": {"extra": 2, "cinv": )" + request + "}}"),
              0);
    const int32_t status = h.process();
    const std::string all = h.all_messages();
    EXPECT_LE(status, 0) << all;
    const std::vector<std::string> m = h.messages();
    const bool named = std::string(request) == "\"gen\"";
    EXPECT_EQ(std::count(m.begin(), m.end(), "gen portion of C-Inverse written to file"), named ? 1 : 0)
        << all;
    EXPECT_EQ(std::count(m.begin(), m.end(), "all random terms portion of C-Inverse written to file"), 0)
        << all;

    output_table_store &otst = h.object().otst;
    ASSERT_GT(otst.otst_find_table("TABLE_CINV_INFO"), 0) << all;
    ASSERT_GT(otst.otst_find_table("TABLE_CINV"), 0) << all;
    const output_table &info = otst.table(otst.otst_find_table("TABLE_CINV_INFO"));
    EXPECT_EQ(texts(info, "LABELS"), std::vector<std::string>{"gen"});
    const std::vector<wp> start = reals(info, "START"), end = reals(info, "END");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0] - start[0], 11.0);

    // gen's block of the equations is diagonal: one element per level.
    const oracle::fit o = dense_fit(d.pb);
    const oracle::matrix cinv = dense_cinverse(d.pb, o.gamma);
    const output_table &t = otst.table(otst.otst_find_table("TABLE_CINV"));
    const std::vector<wp> row = reals(t, "ROWID"), col = reals(t, "COLID"), value = reals(t, "VALUES");
    ASSERT_EQ(row.size(), 12u);
    ASSERT_EQ(col.size(), 12u);
    ASSERT_EQ(value.size(), 12u);
    for (std::size_t k = 0; k < row.size(); ++k) {
      EXPECT_EQ(row[k], col[k]);
      const int level = static_cast<int>(row[k] - start[0]);
      ASSERT_GE(level, 0);
      ASSERT_LT(level, 12);
      near_relative(value[k], o.sigma2 * cinv(1 + level, 1 + level), 1e-6,
                    "gen level " + std::to_string(level + 1));
    }
  }
}

// A fixed term has no part of its own in the sparse inverse: the note, and the random terms' part.
TEST_F(results_job, CinvOfAFixedTermGivesTheRandomTermsPart) {
  const oracle::job_data d = oracle::blocks_job();
  EXPECT_EQ(host.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
  EXPECT_EQ(host.input(R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"},)"
                       R"( "options": {"cinv": "trt"}})"),
            0);
  const int32_t status = host.process();
  const std::string all = host.all_messages();
  EXPECT_LE(status, 0) << all;
  const std::vector<std::string> m = host.messages();
  for (const char *text : {"the term trt is not in the sparse model, so unable to output the associated part "
                           "of C-Inverse",
                           "all random terms portion of C-Inverse written to file"})
    EXPECT_EQ(std::count(m.begin(), m.end(), text), 1) << text << "\n" << all;
  const output_table *info = table("TABLE_CINV_INFO");
  ASSERT_NE(info, nullptr) << all;
  EXPECT_EQ(texts(*info, "LABELS"), std::vector<std::string>{"blk"});
}

// "blup": the equations are solved once at the given ratio, and the fit ends without a fault.
TEST_F(results_job, BlupSolvesTheEquationsAtTheGivenRatio) {
  const oracle::job_data d = oracle::one_way_job();
  const double gamma = 0.5;
  const int32_t status =
      run(d, R"(, "options": {"blup": 1}, "initial_values": [{"term": "gen!IDV_V", "value": 0.5}])");
  const std::string all = host.all_messages();
  EXPECT_LE(status, 0) << all;
  EXPECT_FALSE(said("the estimation was ABORTED because a fault occurred, no further output possible"))
      << all;
  EXPECT_TRUE(said("variance parameters were not estimated because the !BLUP qualifier was specified"))
      << all;
  EXPECT_EQ(host.object().driver.ERRTXT.substr(0, 13), "BLUP run done") << all;
  const structure_tables &st = host.object().structures;
  EXPECT_NE(std::find(st.GAMMAS.data(), st.GAMMAS.data() + st.NGAMMA, gamma), st.GAMMAS.data() + st.NGAMMA)
      << "the given ratio is kept";

  // The dense equations at the given ratio.
  const oracle::problem &pb = d.pb;
  const int n = pb.X.rows, q = pb.Z.cols;
  const oracle::matrix cinv = dense_cinverse(pb, gamma);
  std::vector<double> rhs(static_cast<std::size_t>(1 + q), 0.0);
  for (int i = 0; i < n; ++i) {
    rhs[0] += pb.y[static_cast<std::size_t>(i)];
    for (int k = 0; k < q; ++k)
      rhs[static_cast<std::size_t>(1 + k)] += pb.Z(i, k) * pb.y[static_cast<std::size_t>(i)];
  }
  std::vector<double> want(rhs.size(), 0.0);
  for (int i = 0; i <= q; ++i)
    for (int j = 0; j <= q; ++j)
      want[static_cast<std::size_t>(i)] += cinv(i, j) * rhs[static_cast<std::size_t>(j)];
  const output_table *sln = table("TABLE_SLN");
  ASSERT_NE(sln, nullptr) << all;
  const std::vector<wp> effect = reals(*sln, "EFFECT");
  ASSERT_EQ(effect.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(effect[k], want[k], 1e-8 * std::max(1.0, std::abs(want[k]))) << "equation " << k;
}

} // namespace
} // namespace results_job_test
} // namespace ondrel::odr_testing
