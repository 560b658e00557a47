// The working-variate pass on a small record store: first-pass start values, working variates and
// weights against hand formulas; out-of-bounds linear predictors warned and, from pass 11, aborting;
// counts found on the first pass.
#include "fit/aiglmm.hpp"
#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace {

// Records of two fields (y, n); design rows (response, mu) with mu at equation 2.
struct pass_fixture {
  std::vector<std::vector<wp>> records;
  std::vector<wp> values;
  std::vector<i8b> columns, starts;
  std::vector<wp> wts, offsets;
  aiglmm_state st;
  hglm_info hglm;

  explicit pass_fixture(std::vector<std::vector<wp>> r) : records(std::move(r)) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      starts.push_back(static_cast<i8b>(values.size()));
      values.insert(values.end(), {records[i][0], 1.0});
      columns.insert(columns.end(), {1, 2});
    }
    values.push_back(0.0);
    columns.push_back(0);
    wts.assign(records.size(), -1.0);
  }
  aiglmm_outputs run(error_handler &eh, i8b dist, i8b pass, i8b weights_field, wp eta) {
    aiglmm_inputs in;
    in.read_row = [this](error_handler &, i8b r, fspan1<wp> f) {
      for (i8b k = 1; k <= f.size(); ++k)
        f(k) = records[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(k - 1)];
    };
    in.nfields = 2;
    in.response_field = 1;
    in.weights_field = weights_field;
    in.NDATA = static_cast<i8b>(records.size());
    in.NEQ = 2;
    in.pass = pass;
    in.dist = dist;
    wp sy = 0.0, sn = 0.0;
    for (const auto &r : records) {
      sy += r[0];
      sn += r[1];
    }
    in.response_mean = sy / static_cast<wp>(records.size());
    in.trials_mean = sn / static_cast<wp>(records.size());
    const std::vector<wp> x{0.0, eta};
    aiglmm_outputs out{.design_values = fspan1<wp>(values.data(), 1, static_cast<i8b>(values.size())),
                       .WTS = fspan1<wp>(wts.data(), 1, static_cast<i8b>(wts.size())),
                       .offset_store = {}};
    aiglmm(eh, in, fspan1<const i8b>(columns.data(), 1, static_cast<i8b>(columns.size())),
           fspan1<const i8b>(starts.data(), 1, static_cast<i8b>(starts.size())),
           fspan1<const wp>(x.data(), 1, 2), st, hglm, out);
    return out;
  }
  wp z(std::size_t r) const { return values[static_cast<std::size_t>(starts[r])]; }
};

bool has(const error_handler &eh, const std::string &text) {
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (eh.msg(i).message == text)
      return true;
  return false;
}

TEST(aiglmm, first_pass_starts_every_value_at_the_start_value) {
  pass_fixture f({{0.25, 4.0}, {0.5, 2.0}, {0.0, 6.0}});
  f.st.link = 2;
  error_handler eh;
  const aiglmm_outputs out = f.run(eh, 2, 1, 2, 99.0);
  ASSERT_FALSE(eh.terminate);
  const wp m = 0.75 / 3.0, p = 0.6000000238418579 * m + 0.20000000298023224, eta0 = std::log(p / (1 - p));
  EXPECT_EQ(f.st.eta0, eta0);
  const wp mu = 1 / (1 + std::exp(-eta0));
  wp dev = 0.0;
  for (std::size_t r = 0; r < 3; ++r) {
    const wp y = f.records[r][0], n = f.records[r][1];
    EXPECT_NEAR(f.z(r), eta0 + (y - mu) / (mu * (1 - mu)), 1e-13) << r;
    EXPECT_NEAR(f.wts[r], n * mu * (1 - mu), 1e-13) << r;
    dev += n * ((y > 0 ? y * std::log(y / mu) : 0.0) + (1 - y) * std::log((1 - y) / (1 - mu)));
  }
  EXPECT_NEAR(out.deviance, -2.0 * dev, 1e-12);
  EXPECT_TRUE(has(eh, "the LogL value is unsuitable for comparing GLM models"));
  // A later pass takes eta from the solution: here 0.3 for every record.
  error_handler later;
  f.run(later, 2, 2, 2, 0.3);
  const wp mu2 = 1 / (1 + std::exp(-0.3));
  EXPECT_NEAR(f.z(1), 0.3 + (0.5 - mu2) / (mu2 * (1 - mu2)), 1e-13);
  EXPECT_EQ(later.message_count, 0);
}

TEST(aiglmm, clamped_predictors_warn_and_abort_from_pass_eleven) {
  for (const i8b pass : {10, 11}) {
    SCOPED_TRACE(pass);
    pass_fixture f({{0.25, 4.0}, {0.5, 2.0}, {0.75, 6.0}});
    f.st.link = 3;
    error_handler eh;
    const aiglmm_outputs out = f.run(eh, 2, pass, 2, 6.0);
    EXPECT_FALSE(eh.terminate);
    EXPECT_TRUE(has(eh, "GLM Bounds " + std::to_string(pass) + " 0 0 3 6"));
    const bool aborted =
        has(eh, "aborting GLM fit because predicted values are out of bounds, try a different "
                "reasonable link function");
    EXPECT_EQ(aborted, pass == 11);
    EXPECT_EQ(out.abort, pass == 11);
  }
}

TEST(aiglmm, counts_on_the_first_pass_restart_it_and_counts_above_one_trial_end_the_run) {
  pass_fixture f({{0.0, 1.0}, {2.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}}); // mean 0.5: no counts at the start
  f.st.link = 2;
  error_handler eh;
  f.run(eh, 2, 1, 0, 0.0);
  EXPECT_TRUE(f.st.counts);
  EXPECT_TRUE(has(eh, "assuming binomial/multinomial data expressed as counts"));
  EXPECT_TRUE(has(eh, "invalid Binomial/multinomial proportion 2/1 in record 2"));
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count - 1).message, "1 invalid data values for GLMM");
  EXPECT_EQ(eh.msg(eh.message_count).message, "NB. Express binomial data as proportions.");
  // A missing response keeps working variate 0 and weight 1.
  pass_fixture g({{missing_value, 1.0}, {3.0, 1.0}});
  g.st.link = 5;
  error_handler ok;
  g.run(ok, 3, 1, 0, 0.0);
  EXPECT_FALSE(ok.terminate);
  EXPECT_EQ(g.z(0), 0.0);
  EXPECT_EQ(g.wts[0], 1.0);
}

} // namespace
} // namespace ondrel
