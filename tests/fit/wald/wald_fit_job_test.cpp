// The Wald tests of converged fits, driven as a host drives them and checked against an independent
// dense REML computation: the blocks job (a fixed "trt" of 4 levels after the mean, a random "blk" of
// 15, a tenth of the responses missing) gets its incremental F, NumDF, algebraic Kenward-Roger DenDF
// and P values; a job with one fixed term gets none.
#include "../../api/fit_job_data.hpp"
#include "../../api/odr_host.hpp"

#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "fit/fit_stages.hpp"
#include "fit/results_phase.hpp"
#include "fit/results_wald.hpp"
#include "foundation/unit_io.hpp"
#include "job/driver/job_stages.hpp"
#include "numerics/distributions.hpp"
#include "output/output_table_store_type.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace wald_fit_job_test {
namespace {

// What the Wald tests of one fit left, taken from the fit's own state in place of the results phase.
struct captured {
  bool ran = false;
  i8b nfixt = 0, ddfmeth = 0;
  wp s2 = 0.0;
  std::vector<std::string> labels; // dense terms in the tests' numbering
  std::vector<wp> ss;              // the simple F column's inputs
  std::vector<i8b> numdf;
  farray2<wp> aovf, ddf;
  farray2<i8b> dfred;        // the NumDF table as the factorisation left it
  bool inverse_kept = false; // the dense inverse the report reads is the fit's after the tests
  std::string details;       // the Wald details file
};
captured *capture = nullptr;

std::vector<wp> dense_inverse(const aiwork_state &s) {
  if (!s.iteration_records || !s.iteration_records->res.dense.allocated())
    return {};
  const farray1<wp> &d = s.iteration_records->res.dense;
  return std::vector<wp>(d.data(), d.data() + d.size());
}

void capture_wald(error_handler &eh, aiwork_args &a, aiwork_state &s, bool) {
  results_phase_state r(a, s);
  if (a.DDFMETH >= 2 && a.ctl.AIOPT(42) == 0) // as the phase does before its tests
    a.DDFMETH = 1;
  wald_phase_inputs(r);
  captured &c = *capture;
  c.ran = true;
  c.dfred = s.DDFSTAT;
  c.nfixt = r.driver.NFIXT;
  c.s2 = r.args.S2;
  for (i8b k = 1; k <= r.driver.NFIXT && k <= r.term_ss.size() && k <= r.term_numdf.size(); ++k) {
    c.labels.push_back(a.term_label(k));
    c.ss.push_back(r.term_ss(k));
    c.numdf.push_back(r.term_numdf(k));
  }
  r.AOVF.allocate(1, std::max(r.driver.NFIXT + 1, r.args.NFACTP()), 1, 4);
  r.AOVF.fill(0.0);
  const std::vector<wp> before = dense_inverse(s);
  const std::string path = ::testing::TempDir() + "wald_fit_job.aov";
  i4b unit = -1;
  if (r.driver.NFIXT >= 2 && r.args.DDFMETH >= 1) {
    EXPECT_EQ(io_open_new_unit(unit, path), io_ok);
    wald_tests_of_fit(eh, a, s, r, unit);
    io_close(unit);
    std::ifstream f(path);
    c.details.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
  }
  c.inverse_kept = !before.empty() && dense_inverse(s) == before;
  c.aovf = r.AOVF;
  c.ddf = r.WALD_DDF;
  c.ddfmeth = r.args.DDFMETH;
}

void fit_with_capture(error_handler &eh, job_state &job) {
  aiwork_args a;
  if (prepare_fit_records(eh, job, a))
    aiwork(eh, a, {.results = capture_wald});
}

// The dense oracle on one thread: its small factorisations run fastest so.
struct dense_fit {
  oracle::fit f;
  std::vector<oracle::kr_test> kr;
  explicit dense_fit(const oracle::problem &pb) {
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    f = oracle::reml_fit(pb);
    kr = oracle::kenward_roger(pb, f);
    omp_set_num_threads(threads);
  }
};

constexpr wp rel = 1e-6;

void expect_rel(wp got, wp want, const std::string &what) {
  EXPECT_NEAR(got, want, rel * std::max(std::abs(want), 1e-300)) << what;
}

class wald_fit_job : public ::testing::Test {
protected:
  int32_t run(const oracle::job_data &d, const std::string &job) {
    EXPECT_EQ(host.dataset(d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size())), 0);
    EXPECT_EQ(host.input(job), 0);
    return host.process();
  }
  std::string all_messages() { return host.all_messages(); }
  bool message_has(const std::string &part) {
    const std::vector<std::string> m = host.messages();
    return std::any_of(m.begin(), m.end(),
                       [&](const std::string &s) { return s.find(part) != std::string::npos; });
  }
  const output_table *table(const char *name) {
    const output_table_store &s = host.object().otst;
    const i8b pos = s.otst_find_table(name);
    return pos > 0 ? &s.table(pos) : nullptr;
  }
  odr_host host;
};

// The tests are formed at the parameters of the fit's last iteration, which the default convergence
// test leaves about 4e-5 from the maximum: the job asks for four more iterations.
const std::string blocks_model =
    R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "options": {"extra": 4}})";

// The report's F tail, P(F > f) on (numdf, dendf).
wp p_value(wp f, wp numdf, wp dendf) {
  return f <= 0.0 ? 1.0 : g01edf('U', f, numdf, dendf);
}

// A tail probability far out moves several times faster than F: there its logarithm is compared.
void expect_p(wp got, wp want) {
  if (want >= 1e-6)
    expect_rel(got, want, "P-inc");
  else
    expect_rel(std::log(got), std::log(want), "log P-inc");
}

// Through the whole job: the Kenward-Roger table of the incremental tests, a row per fixed term in
// model order, against the dense sequential Wald F and the dense Kenward-Roger computation.
TEST_F(wald_fit_job, BlocksJobGetsKenwardRogerDenDFAndPValues) {
  const oracle::job_data d = oracle::blocks_job();
  const int32_t status = run(d, blocks_model);
  EXPECT_LE(status, 0) << all_messages();
  EXPECT_FALSE(message_has("denominator degrees of freedom are not implemented")) << all_messages();
  EXPECT_FALSE(message_has("K7VKAD")) << all_messages();
  EXPECT_FALSE(message_has("the Wald tests is not implemented")) << all_messages();
  const dense_fit o(d.pb);
  const output_table *t = table("TABLE_INCRWALD");
  ASSERT_NE(t, nullptr) << all_messages();
  ASSERT_EQ(t->nrows, 2);
  const char *names[] = {"mu", "trt"};
  for (i8b row = 1; row <= 2; ++row) {
    const std::size_t k = static_cast<std::size_t>(row - 1); // the oracle's terms in model order
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(*t->string_col(1).elements(row).text, names[k]);
    EXPECT_EQ(t->integer_col(2, row), o.f.wald_df[k]); // NumDF
    const wp f = t->real_col(1, row), lambda = t->real_col(3, row), dendf = t->real_col(4, row);
    expect_rel(f, o.f.wald_f[k], "F-inc");
    expect_rel(t->real_col(2, row), o.f.wald_f[k] * o.kr[k].lambda, "lambda F-inc");
    expect_rel(lambda, o.kr[k].lambda, "lambda");
    expect_rel(dendf, o.kr[k].dendf, "DenDF");
    const wp df1 = static_cast<wp>(o.f.wald_df[k]);
    expect_p(p_value(f * lambda, df1, dendf),
             oracle::f_upper_tail(o.f.wald_f[k] * o.kr[k].lambda, df1, o.kr[k].dendf));
  }
}

// The arrays the report reads, taken from the fit: F-inc in AOVF(k, 2), lambda and DenDF in WALD_DDF,
// by the tests' numbering (the last fixed term of the model first); the simple F column's sums of
// squares and NumDF give the same F.
TEST_F(wald_fit_job, BlocksJobFillsTheReportsArrays) {
  captured c;
  capture = &c;
  *host.object().stages.stage("fit") = fit_with_capture;
  const oracle::job_data d = oracle::blocks_job();
  run(d, blocks_model);
  capture = nullptr;
  ASSERT_TRUE(c.ran) << all_messages();
  const dense_fit o(d.pb);
  ASSERT_EQ(c.nfixt, 2);
  EXPECT_EQ(c.ddfmeth, 6); // algebraic, by the default rule
  ASSERT_EQ(c.labels.size(), 2u);
  EXPECT_EQ(c.labels[0].substr(0, 3), "trt");
  EXPECT_EQ(c.labels[1].substr(0, 2), "mu");
  // The NumDF table: two terms, trt with 3 and mu with 1 as the terms after them are absorbed.
  ASSERT_TRUE(c.dfred.allocated());
  ASSERT_GE(c.dfred.ubound(2), 2);
  EXPECT_EQ(c.dfred(2, 1), 2);
  EXPECT_EQ(c.dfred(1, 1), 3);
  EXPECT_EQ(c.dfred(2, 2), 1);
  // The details file: trt's NumDF falls from 4 to 3 once mu is absorbed; mu keeps 1.
  EXPECT_NE(c.details.find("Table showing the reduction in the numerator degrees of freedom"),
            std::string::npos);
  EXPECT_NE(c.details.find("  1 mu                     4  1"), std::string::npos) << c.details;
  EXPECT_NE(c.details.find("  2 trt                    3"), std::string::npos) << c.details;
  ASSERT_TRUE(c.aovf.allocated());
  ASSERT_TRUE(c.ddf.allocated());
  ASSERT_GE(c.ddf.ubound(2), 2);
  for (i8b k = 1; k <= 2; ++k) {
    const std::size_t m = static_cast<std::size_t>(2 - k); // model order
    SCOPED_TRACE(c.labels[static_cast<std::size_t>(k - 1)]);
    EXPECT_EQ(c.numdf[static_cast<std::size_t>(k - 1)], o.f.wald_df[m]);
    expect_rel(c.aovf(k, 2), o.f.wald_f[m], "AOVF F-inc");
    expect_rel(c.ss[static_cast<std::size_t>(k - 1)] /
                   static_cast<wp>(c.numdf[static_cast<std::size_t>(k - 1)]) / c.s2,
               o.f.wald_f[m], "simple F column");
    expect_rel(c.aovf(k, 4), o.kr[m].dendf, "WALDF DenDF");
    expect_rel(c.ddf(1, k), o.kr[m].lambda, "lambda");
    expect_rel(c.ddf(2, k), o.kr[m].dendf, "DenDF");
    // P-inc as the report forms it from these arrays.
    const wp df1 = static_cast<wp>(o.f.wald_df[m]);
    expect_p(p_value(c.aovf(k, 2) * c.ddf(1, k), df1, c.ddf(2, k)),
             oracle::f_upper_tail(o.f.wald_f[m] * o.kr[m].lambda, df1, o.kr[m].dendf));
  }
}

// "ddf" 1 asks for numerical derivatives: one extra iteration per variance parameter, the DenDF by
// difference quotients of the absorbed dense block, close to the dense Kenward-Roger values.
TEST_F(wald_fit_job, NumericalDerivativesComeCloseToTheDenseDenDF) {
  captured c;
  capture = &c;
  *host.object().stages.stage("fit") = fit_with_capture;
  const oracle::job_data d = oracle::blocks_job();
  run(d, R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"},
             "options": {"extra": 4, "ddf": 1}})");
  capture = nullptr;
  ASSERT_TRUE(c.ran) << all_messages();
  EXPECT_FALSE(message_has("denominator degrees of freedom are not implemented")) << all_messages();
  const dense_fit o(d.pb);
  EXPECT_EQ(c.ddfmeth, 1);
  EXPECT_TRUE(c.inverse_kept);
  ASSERT_TRUE(c.ddf.allocated()) << all_messages();
  for (i8b k = 1; k <= 2; ++k) {
    const std::size_t m = static_cast<std::size_t>(2 - k);
    SCOPED_TRACE(c.labels[static_cast<std::size_t>(k - 1)]);
    expect_rel(c.aovf(k, 2), o.f.wald_f[m], "AOVF F-inc");
    EXPECT_NEAR(c.ddf(2, k), o.kr[m].dendf, 1e-4 * o.kr[m].dendf);
    EXPECT_NEAR(c.ddf(1, k), o.kr[m].lambda, 1e-4 * o.kr[m].lambda);
  }
}

// One fixed term: the default rule asks for no DenDF and the Wald tests are not run.
TEST_F(wald_fit_job, OneFixedTermGetsNoDenDF) {
  const oracle::job_data d = oracle::one_way_job();
  const std::string job = R"({"model": {"response": "y", "fixed": "mu", "random": "gen"}})";
  const int32_t status = run(d, job);
  EXPECT_LE(status, 0) << all_messages();
  EXPECT_EQ(table("TABLE_INCRWALD"), nullptr);
  EXPECT_FALSE(message_has("Denominator DF")) << all_messages();

  odr_host again;
  captured c;
  capture = &c;
  *again.object().stages.stage("fit") = fit_with_capture;
  EXPECT_EQ(again.dataset(d.dataset, d.data, d.nrow, 2), 0);
  EXPECT_EQ(again.input(job), 0);
  again.process();
  capture = nullptr;
  ASSERT_TRUE(c.ran);
  EXPECT_EQ(c.nfixt, 1);
  EXPECT_EQ(c.ddfmeth, 0);
  EXPECT_FALSE(c.ddf.allocated());
}

} // namespace
} // namespace wald_fit_job_test
} // namespace ondrel::odr_testing
