// The working-variate pass on a small record store: first-pass start values, working variates and
// weights against hand formulas; out-of-bounds linear predictors warned and, from pass 11, aborting;
// counts found on the first pass; the thresholds of a cumulative logit against its dense information.
#include "fit/aiglmm.hpp"
#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
void dgesv_(const int *n, const int *nrhs, double *a, const int *lda, int *ipiv, double *b, const int *ldb,
            int *info);
}

namespace ondrel {
namespace aiglmm_test {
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

// Records (category, trials, x) of a J-threshold cumulative logit; value j of record i has the design
// row (working variate, threshold j at equation 1 + j, x at equation J + 2).
struct threshold_fixture {
  int J;
  std::vector<std::vector<wp>> records;
  std::vector<wp> values;
  std::vector<i8b> columns, starts;
  std::vector<wp> wts;
  aiglmm_state st;
  hglm_info hglm;

  threshold_fixture(int thresholds, std::vector<std::vector<wp>> r) : J(thresholds), records(std::move(r)) {
    for (const auto &rec : records)
      for (int j = 1; j <= J; ++j) {
        starts.push_back(static_cast<i8b>(values.size()));
        values.insert(values.end(), {-7.0, 1.0, rec[2]});
        columns.insert(columns.end(), {1, 1 + j, J + 2});
      }
    values.push_back(0.0);
    columns.push_back(0);
    wts.assign(2 * starts.size(), -5.0);
    st.link = 2;
  }
  i8b n() const { return static_cast<i8b>(starts.size()); }
  aiglmm_outputs run(error_handler &eh, i8b pass, const std::vector<wp> &x) {
    aiglmm_inputs in;
    in.read_row = [this](error_handler &, i8b r, fspan1<wp> f) {
      for (i8b k = 1; k <= f.size(); ++k)
        f(k) = records[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(k - 1)];
    };
    in.nfields = 3;
    in.response_field = 1;
    in.weights_field = 2;
    in.NDATA = n();
    in.NEQ = J + 2;
    in.pass = pass;
    in.dist = 9;
    in.thresholds = J;
    aiglmm_outputs out{.design_values = fspan1<wp>(values.data(), 1, static_cast<i8b>(values.size())),
                       .WTS = fspan1<wp>(wts.data(), 1, static_cast<i8b>(wts.size())),
                       .offset_store = {}};
    aiglmm(eh, in, fspan1<const i8b>(columns.data(), 1, static_cast<i8b>(columns.size())),
           fspan1<const i8b>(starts.data(), 1, n()), fspan1<const wp>(x.data(), 1, J + 2), st, hglm, out);
    return out;
  }
  wp z(std::size_t v) const { return values[static_cast<std::size_t>(starts[v])]; }
  wp w(std::size_t row, std::size_t v) const { return wts[2 * v + row - 1]; }
};

// The dense form: Y_j = [category <= j], P_j = logistic(eta_j), Cov(Y) = P_min (1 - P_max) / n;
// the weight matrix is D Cov(Y)^-1 D with D = diag(dP/deta), formed through dgesv.
struct dense_record {
  std::vector<wp> z, W; // W: J x J column-major
  wp half_deviance = 0.0;
};

dense_record dense_cumulative(int J, wp category, wp trials, const std::vector<wp> &eta) {
  dense_record d;
  std::vector<wp> P(static_cast<std::size_t>(J)), D(P.size());
  for (std::size_t j = 0; j < P.size(); ++j) {
    P[j] = 1.0 / (1.0 + std::exp(-eta[j]));
    D[j] = P[j] * (1.0 - P[j]);
    const wp Y = category <= static_cast<wp>(j + 1) ? 1.0 : 0.0;
    d.z.push_back(eta[j] + (Y - P[j]) / D[j]);
  }
  const int n = J;
  std::vector<wp> V(static_cast<std::size_t>(n * n)), B(V.size(), 0.0);
  for (int a = 0; a < n; ++a) {
    B[static_cast<std::size_t>(a * n + a)] = D[static_cast<std::size_t>(a)];
    for (int b = 0; b < n; ++b)
      V[static_cast<std::size_t>(b * n + a)] = P[static_cast<std::size_t>(std::min(a, b))] *
                                               (1.0 - P[static_cast<std::size_t>(std::max(a, b))]) / trials;
  }
  std::vector<int> piv(static_cast<std::size_t>(n));
  int info = 0;
  dgesv_(&n, &n, V.data(), &n, piv.data(), B.data(), &n, &info); // B := Cov^-1 D
  EXPECT_EQ(info, 0);
  d.W.resize(B.size());
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      d.W[static_cast<std::size_t>(b * n + a)] =
          D[static_cast<std::size_t>(a)] * B[static_cast<std::size_t>(b * n + a)];
  const int c = static_cast<int>(category);
  const wp upper = c <= J ? P[static_cast<std::size_t>(c - 1)] : 1.0,
           lower = c >= 2 ? P[static_cast<std::size_t>(c - 2)] : 0.0;
  d.half_deviance = -trials * std::log(upper - lower);
  return d;
}

TEST(aiglmm_thresholds, working_variates_and_weight_blocks_equal_the_dense_cumulative_logit) {
  struct pass_case {
    int J;
    std::vector<wp> x; // solution: 0, thresholds, slope
  };
  for (const pass_case &c : {pass_case{1, {0.0, 0.4, -0.8}}, pass_case{2, {0.0, -0.5, 0.7, 0.9}},
                             pass_case{3, {0.0, -1.1, 0.2, 1.6, -0.6}}}) {
    SCOPED_TRACE(c.J);
    // Every category, one with several trials, covariates of both signs.
    std::vector<std::vector<wp>> recs;
    for (int k = 0; k < 2 * (c.J + 1); ++k)
      recs.push_back({static_cast<wp>(k % (c.J + 1) + 1), k == 3 ? 4.0 : 1.0, 0.7 * (k - c.J) - 0.2});
    threshold_fixture f(c.J, recs);
    error_handler first;
    f.run(first, 1, c.x);
    ASSERT_FALSE(first.terminate);
    for (std::size_t i = 0; i < recs.size(); ++i) { // start values logit(k/(J+1)), the same for all
      std::vector<wp> eta0;
      for (int j = 1; j <= c.J; ++j)
        eta0.push_back(std::log(static_cast<wp>(j) / (c.J + 1 - j)));
      const dense_record d = dense_cumulative(c.J, recs[i][0], recs[i][1], eta0);
      for (int j = 0; j < c.J; ++j)
        EXPECT_NEAR(f.z(i * static_cast<std::size_t>(c.J) + static_cast<std::size_t>(j)),
                    d.z[static_cast<std::size_t>(j)], 1e-12);
    }
    error_handler eh;
    const aiglmm_outputs out = f.run(eh, 2, c.x);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, 0);
    wp half = 0.0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<wp> eta;
      for (int j = 1; j <= c.J; ++j)
        eta.push_back(c.x[static_cast<std::size_t>(j)] + c.x[static_cast<std::size_t>(c.J + 1)] * recs[i][2]);
      const dense_record d = dense_cumulative(c.J, recs[i][0], recs[i][1], eta);
      half += d.half_deviance;
      const std::size_t J = static_cast<std::size_t>(c.J), v0 = i * J;
      for (std::size_t j = 0; j < J; ++j) {
        EXPECT_NEAR(f.z(v0 + j), d.z[j], 1e-11);
        EXPECT_NEAR(f.w(1, v0 + j), d.W[j * J + j], 1e-12);
        // Row 2 couples threshold j with j + 1; the dense W is tridiagonal.
        EXPECT_NEAR(f.w(2, v0 + j), j + 1 < J ? d.W[(j + 1) * J + j] : 0.0, 1e-12);
        for (std::size_t k = j + 2; k < J; ++k)
          EXPECT_NEAR(d.W[k * J + j], 0.0, 1e-12);
      }
    }
    EXPECT_NEAR(out.deviance, -2.0 * half, 1e-10);
  }
}

TEST(aiglmm_thresholds, missing_and_impossible_categories) {
  const std::vector<wp> x{0.0, -0.5, 0.7, 0.3};
  // A missing category: every threshold of the record stays missing for the iteration, weight 1, no
  // coupling.
  threshold_fixture f(2, {{2.0, 1.0, 0.1}, {missing_value, 1.0, 0.4}, {3.0, 1.0, -0.2}});
  error_handler eh;
  f.run(eh, 1, x);
  f.run(eh, 2, x);
  ASSERT_FALSE(eh.terminate);
  for (std::size_t v : {2, 3}) {
    EXPECT_EQ(f.z(v), missing_value);
    EXPECT_EQ(f.w(1, v), 1.0);
    EXPECT_EQ(f.w(2, v), 0.0);
  }
  // Categories outside 1..J+1 (or not whole), and a category's indicator above its trials, end the run
  // after the first pass, each named.
  struct bad_case {
    wp category, trials;
    std::string warning;
  };
  for (const bad_case &c :
       {bad_case{0.0, 1.0, "invalid Binomial/multinomial proportion 0/1 in record 2"},
        bad_case{4.0, 1.0, "invalid Binomial/multinomial proportion 4/1 in record 2"},
        bad_case{1.5, 1.0, "invalid Binomial/multinomial proportion 1.5/1 in record 2"},
        bad_case{2.0, 0.5, "invalid Binomial/multinomial proportion 1/0.5 in record 2"}}) {
    SCOPED_TRACE(c.warning);
    threshold_fixture g(2, {{1.0, 1.0, 0.1}, {c.category, c.trials, 0.4}});
    error_handler e;
    g.run(e, 1, x);
    ASSERT_TRUE(e.terminate);
    EXPECT_TRUE(has(e, c.warning));
    EXPECT_EQ(e.msg(e.message_count - 1).message, "1 invalid data values for GLMM");
  }
}

} // namespace
} // namespace aiglmm_test
} // namespace ondrel

namespace ondrel {
namespace aiglmm_test {
namespace {

// The complementary log-log thresholds reach probability 1 near eta = 3.6: two equal cumulative
// probabilities leave a category with none, and the run ends naming the record instead of handing
// the iteration weights that are not numbers.
TEST(aiglmm_thresholds, a_category_without_probability_ends_the_run) {
  threshold_fixture f(2, {{1.0, 1.0, -6.0}, {3.0, 1.0, 2.0}});
  f.st.link = 4;
  error_handler eh;
  f.run(eh, 1, {0.0, -0.5, 0.7, 0.3});
  ASSERT_FALSE(eh.terminate);
  f.run(eh, 2, {0.0, -0.5, 0.7, 0.3}); // eta of record 2 = 0.1 and 1.3, finite
  ASSERT_FALSE(eh.terminate);
  // Record 1: eta = 2.1 and 2.8, below 1 still; record 2: eta = 4.5 and 5.2, both P = 1.
  f.run(eh, 3, {0.0, 3.9, 4.6, 0.3});
  ASSERT_TRUE(eh.terminate);
  EXPECT_TRUE(has(eh, "the threshold probabilities of record 2 leave a category without probability, try a "
                      "different link function"));
}

} // namespace
} // namespace aiglmm_test
} // namespace ondrel

namespace ondrel {
namespace aiglmm_test {
namespace {

// Two responses per record (y1 Poisson with the log link, y2 normal with the identity link): value
// 2r - 1 has the design row (working variate, trait 1 at equation 2), value 2r (response, trait 2 at
// equation 3).
TEST(aiglmm_positions, each_value_takes_its_own_family) {
  const std::vector<std::vector<wp>> records{{2.0, 5.5}, {missing_value, 4.0}, {0.0, missing_value}};
  std::vector<wp> values;
  std::vector<i8b> columns, starts;
  for (const auto &rec : records)
    for (int t = 0; t < 2; ++t) {
      starts.push_back(static_cast<i8b>(values.size()));
      values.insert(values.end(), {rec[static_cast<std::size_t>(t)], 1.0});
      columns.insert(columns.end(), {1, 2 + t});
    }
  values.push_back(0.0);
  columns.push_back(0);
  std::vector<wp> wts(6, -1.0);
  aiglmm_state st;
  hglm_info hglm;
  aiglmm_inputs in;
  in.read_row = [&](error_handler &, i8b r, fspan1<wp> f) {
    for (i8b k = 1; k <= f.size(); ++k)
      f(k) = records[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(k - 1)];
  };
  in.nfields = 2;
  in.NDATA = 6;
  in.NEQ = 3;
  in.dist = 3;
  in.positions = {{.response_field = 1, .dist = 3, .link = 5, .mean = 1.0},
                  {.response_field = 2, .dist = 1, .link = 1, .mean = 4.75}};
  const std::vector<wp> x{0.0, 0.4, 9.0};
  const auto run = [&](error_handler &eh, i8b pass) {
    in.pass = pass;
    aiglmm_outputs out{.design_values = fspan1<wp>(values.data(), 1, static_cast<i8b>(values.size())),
                       .WTS = fspan1<wp>(wts.data(), 1, 6),
                       .offset_store = {}};
    aiglmm(eh, in, fspan1<const i8b>(columns.data(), 1, static_cast<i8b>(columns.size())),
           fspan1<const i8b>(starts.data(), 1, 6), fspan1<const wp>(x.data(), 1, 3), st, hglm, out);
    return out;
  };
  const auto z = [&](std::size_t v) { return values[static_cast<std::size_t>(starts[v - 1])]; };
  error_handler first;
  run(first, 1);
  ASSERT_FALSE(first.terminate);
  // Trait 1 starts at log of its mean; the normal trait needs no start.
  EXPECT_NEAR(st.eta0s[0], 0.0, 1e-7);
  EXPECT_EQ(st.links[1], 1);
  error_handler eh;
  const aiglmm_outputs out = run(eh, 2);
  ASSERT_FALSE(eh.terminate);
  const wp mu = std::exp(0.4);
  // Record 1: the Poisson value's working variate and weight from eta = 0.4; the normal value keeps its
  // response with weight 1.
  EXPECT_NEAR(z(1), 0.4 + (2.0 - mu) / mu, 1e-13);
  EXPECT_NEAR(wts[0], mu, 1e-13);
  EXPECT_EQ(z(2), 5.5);
  EXPECT_EQ(wts[1], 1.0);
  // Record 2: the missing count stays missing (weight 1), its normal value goes on.
  EXPECT_EQ(z(3), missing_value);
  EXPECT_EQ(wts[2], 1.0);
  EXPECT_EQ(z(4), 4.0);
  // Record 3: a count of 0 beside a missing normal value.
  EXPECT_NEAR(z(5), 0.4 - 1.0, 1e-13);
  EXPECT_NEAR(wts[4], mu, 1e-13);
  EXPECT_EQ(z(6), missing_value);
  // Minus the Poisson deviance of the two counts.
  const wp dev = 2.0 * std::log(2.0 / mu) - (2.0 - mu) + mu;
  EXPECT_NEAR(out.deviance, -2.0 * dev, 1e-12);
}

} // namespace
} // namespace aiglmm_test
} // namespace ondrel
