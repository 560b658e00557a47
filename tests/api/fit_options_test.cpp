// Run options the fit acts on, through codr.h on the blocks job: the C-inverse part that "cinv" asks
// for, against the inverse of the dense mixed-model equations, and one row per option with the
// effect its rules predict (a message, a changed count) and the fit that stays the dense REML fit
// wherever the option leaves the model alone.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_options_test {
namespace {

class fit_options : public ScratchDir {
protected:
  int count(const std::string &text) {
    const std::vector<std::string> m = host.messages();
    return static_cast<int>(std::count(m.begin(), m.end(), text));
  }
  bool said_starting(const std::string &start) {
    for (const std::string &m : host.messages())
      if (m.rfind(start, 0) == 0)
        return true;
    return false;
  }
  fit_host host;
};

// The blocks records as "mu + blk" fixed and "trt" random: X the mean and every block with a record
// but the first, Z the four treatments.
oracle::problem random_treatments() {
  const oracle::job_data &d = blocks();
  std::vector<int> present;
  for (int i = 0; i < d.nrow; ++i)
    if (!std::isnan(d.column(i, 0)))
      present.push_back(static_cast<int>(d.column(i, 2)));
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  oracle::problem pb;
  const int n = d.pb.X.rows, p = static_cast<int>(present.size());
  pb.X = oracle::matrix(n, p);
  pb.Z = oracle::matrix(n, 4);
  pb.G = oracle::matrix::identity(4);
  pb.term_columns = {1, p - 1};
  int r = 0;
  for (int i = 0; i < d.nrow; ++i) {
    if (std::isnan(d.column(i, 0)))
      continue;
    pb.y.push_back(d.column(i, 0));
    pb.X(r, 0) = 1.0;
    const int block = static_cast<int>(
        std::find(present.begin(), present.end(), static_cast<int>(d.column(i, 2))) - present.begin());
    if (block > 0)
      pb.X(r, block) = 1.0;
    pb.Z(r, static_cast<int>(d.column(i, 1)) - 1) = 1.0;
    ++r;
  }
  return pb;
}

// The inverse of [X'X X'Z; Z'X Z'Z + I/gamma].
oracle::matrix dense_cinverse(const oracle::problem &pb, double gamma) {
  const int n = pb.X.rows, p = pb.X.cols, q = pb.Z.cols;
  oracle::matrix w(n, p + q);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < p; ++k)
      w(i, k) = pb.X(i, k);
    for (int k = 0; k < q; ++k)
      w(i, p + k) = pb.Z(i, k);
  }
  oracle::matrix c = oracle::multiply(w, w, true);
  for (int k = 0; k < q; ++k)
    c(p + k, p + k) += 1.0 / gamma;
  return oracle::cholesky(c).inverse();
}

// "cinv" names a factor: a random term gives its own block, a fixed term the note and every random
// term's block, the no-value marker every random term's block without a word. The block is the
// treatments' block of the inverse times σ² either way, as the only random term.
TEST_F(fit_options, CinvGivesThePartOfTheTermAsked) {
  const oracle::problem pb = random_treatments();
  const oracle::fit o = oracle::reml_fit(pb);
  const oracle::matrix cinv = dense_cinverse(pb, o.gamma);
  const int p = pb.X.cols;
  const std::string whole = "all random terms portion of C-Inverse written to file",
                    fixed_note =
                        "the term blk is not in the sparse model, so unable to output the associated "
                        "part of C-Inverse";
  struct request {
    std::string value;
    std::vector<std::string> said; // every message about the C-inverse
  };
  ASSERT_EQ(host.dataset(blocks()), 0);
  for (const request &r : {request{R"("trt")", {"trt portion of C-Inverse written to file"}},
                           request{R"("blk")", {fixed_note, whole}}, request{R"("NoValueSupplied")", {}}}) {
    SCOPED_TRACE(r.value);
    EXPECT_LE(
        host.process(R"({"model": {"response": "y", "fixed": "mu + blk", "random": "trt"}, "options": {)" +
                     converge_tightly + R"(, "cinv": )" + r.value + "}}"),
        0)
        << host.all_messages();
    std::vector<std::string> said;
    for (const std::string &m : host.messages())
      if (m.find("C-Inverse") != std::string::npos)
        said.push_back(m);
    EXPECT_EQ(said, r.said) << host.all_messages();

    EXPECT_EQ(host.texts("TABLE_CINV_INFO:LABELS"), std::vector<std::string>{"trt"});
    const std::vector<int32_t> start = host.integers("TABLE_CINV_INFO:START"),
                               end = host.integers("TABLE_CINV_INFO:END");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0] - start[0], 3);
    const std::vector<int32_t> row = host.integers("TABLE_CINV:ROWID"),
                               col = host.integers("TABLE_CINV:COLID");
    const std::vector<double> value = host.reals("TABLE_CINV:VALUES");
    ASSERT_EQ(row.size(), value.size());
    ASSERT_EQ(col.size(), value.size());
    int diagonal = 0;
    for (std::size_t k = 0; k < value.size(); ++k) {
      const int i = row[k] - start[0], j = col[k] - start[0];
      ASSERT_TRUE(i >= 0 && i < 4 && j >= 0 && j <= i) << row[k] << ", " << col[k];
      diagonal += i == j ? 1 : 0;
      EXPECT_TRUE(near_relative(value[k], o.sigma2 * cinv(p + i, p + j), 1e-6)) << i << ", " << j;
    }
    EXPECT_EQ(diagonal, 4);
  }
}

// Each option with the effect its rules give on the blocks job; "same fit" rows must still give the
// dense REML fit (LogL and both components).
TEST_F(fit_options, EachOptionActsAsItsRulesSay) {
  struct option_case {
    std::string options;
    std::string message; // a message that starts so, or none
    bool same_fit = true;
  };
  const oracle::job_data &d = blocks();
  const int n = d.pb.X.rows, p = d.pb.X.cols;
  const std::vector<option_case> cases = {
      // Cross-validation needs the folds of a data file's filter; host data has none.
      {R"("kcv": "blk")", "kcv directive ignored because filter, exclude and cycle are not set"},
      // The grid is completed only through an mv term.
      {R"("rowfactor": "blk", "columnfactor": "trt")",
       "you must include mv in the linear model if you want to fill-out the spatial grid"},
      // Only a simple relationship term joins the dense equations.
      {R"("gdense": 2)", "the gdense option is ignored because first random model term"},
      // The dense block holds what fits in it: trt (4 equations) no longer does, and goes sparse.
      {R"("dense": 3)", "forming " + std::to_string(1 + 4 + d.pb.Z.cols) + " equations: 1 dense"},
      {R"("step_size": 0.1)", "initial updates will be shrunk by factor    0.100"},
      // EM updates act on unstructured matrices only; the note says they are allowed.
      {R"("emflag": 2)", "allowing EM updates on US x I structures"},
      // One residual variance and no held parameter: nothing to scale, limit or free.
      {R"("varscale": 1)", ""},
      {R"("s2limit": 1)", ""},
      {R"("freegh": 1)", ""},
      {R"("aipenalty": 0)", ""},
      // The record working variables kept as rows: the same maximum by another path.
      {R"("cmat": true)", ""},
      // A negative "adjust" is a degrees-of-freedom change when "df" is not given.
      {R"("adjust": -2)", "", false},
  };
  ASSERT_EQ(host.dataset(d), 0);
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_LE(host.process(blocks_text(converge_tightly + ", " + c.options)), 0) << host.all_messages();
    if (!c.message.empty()) {
      EXPECT_TRUE(said_starting(c.message)) << host.all_messages();
    }
    const std::optional<int32_t> df = host.integer_scalar("SCALAR_DF");
    EXPECT_EQ(df, c.same_fit ? n - p : n - p - 2);
    if (!c.same_fit)
      continue;
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(
        near_relative(*logl, blocks_fit().loglik + 0.5 * (n - p) * std::log(2.0 * std::numbers::pi), 1e-6));
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    EXPECT_TRUE(near_relative(sigma[0], blocks_fit().sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma[1], blocks_fit().sigma2, 1e-6));
  }
}

// "slow" n relaxes a shrunk step towards the full AI step by 0.1 / n per iteration instead of by square
// roots: from "step_size" 0.1 the fit takes more iterations and still ends at the dense REML fit.
TEST_F(fit_options, SlowTakesMoreIterationsToTheSameFit) {
  const oracle::job_data &d = blocks();
  const int n = d.pb.X.rows, p = d.pb.X.cols;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_EQ(host.monitor(), 0);
  const auto iterations = [&](const std::string &options) {
    EXPECT_LE(
        host.process(blocks_text(converge_tightly + R"(, "step_size": 0.1, "maxiterations": 80)" + options)),
        0)
        << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    EXPECT_TRUE(
        logl &&
        near_relative(*logl, blocks_fit().loglik + 0.5 * (n - p) * std::log(2.0 * std::numbers::pi), 1e-6));
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    EXPECT_EQ(sigma.size(), 2u) << host.all_messages();
    if (sigma.size() == 2u) {
      EXPECT_TRUE(near_relative(sigma[0], blocks_fit().sigma2_u(), 1e-6));
      EXPECT_TRUE(near_relative(sigma[1], blocks_fit().sigma2, 1e-6));
    }
    return std::count_if(monitor_texts().begin(), monitor_texts().end(),
                         [](const std::string &t) { return t.find("\"trace\"") != std::string::npos; });
  };
  const auto plain = iterations("");
  const auto slow = iterations(R"(, "slow": 3)");
  EXPECT_GT(slow, plain);
}

// Two random terms with the same design: the AI rows of their variances are dependent, and the later one
// is held as singular. The fit stops at the first such report; "aisingularities" goes on, and the two
// variances together reach the block variance of the dense REML fit.
TEST_F(fit_options, AiSingularitiesGoOnPastADependentComponent) {
  oracle::job_data d = blocks();
  d.names.push_back("blk2");
  for (int i = 0; i < d.nrow; ++i)
    d.data.push_back(d.column(i, 2));
  d.dataset =
      oracle::detail::describe("blocks", d.nrow,
                               {R"({"name": "y"})", oracle::detail::factor("trt", 4),
                                oracle::detail::factor("blk", 15), oracle::detail::factor("blk2", 15)});
  const int n = d.pb.X.rows, p = d.pb.X.cols;
  const double dense_logl = blocks_fit().loglik + 0.5 * (n - p) * std::log(2.0 * std::numbers::pi);
  ASSERT_EQ(host.dataset(d), 0);
  for (const bool go_on : {false, true}) {
    SCOPED_TRACE(go_on);
    EXPECT_LE(
        host.process(
            R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk + blk2"}, "options": {)" +
            converge_tightly + (go_on ? R"(, "aisingularities": true)" : "") + "}}"),
        0)
        << host.all_messages();
    EXPECT_TRUE(said_starting("1 singularities appeared in Average Information matrix"))
        << host.all_messages();
    EXPECT_EQ(count(go_on ? "LogL Converged; Singularity in Average Information Matrix"
                          : "iteration aborted because of singularities in AI matrix"),
              1)
        << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << host.all_messages();
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u) << host.all_messages();
    EXPECT_EQ(static_cast<bool>(near_relative(*logl, dense_logl, 1e-6)), go_on)
        << *logl << " against " << dense_logl;
    if (go_on) {
      EXPECT_TRUE(near_relative(sigma[0] + sigma[1], blocks_fit().sigma2_u(), 1e-6));
      EXPECT_TRUE(near_relative(sigma[2], blocks_fit().sigma2, 1e-6));
    }
  }
}

} // namespace
} // namespace fit_options_test
} // namespace ondrel::fit_testing
