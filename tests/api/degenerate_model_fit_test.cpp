// Models at the edge of what a fit holds, through codr.h on the field trial with a plot factor: terms
// that all drop out, factors with no level or one level that has data, one or two records, no free
// variance parameter. Each ends with a refusal before the fit, or with a fit whose log-likelihood is
// the dense REML one at the reported components; never a subscript error (the test build checks
// every array subscript) or a sanitizer report.
#include "field_trial.hpp"
#include "fit_host.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace degenerate_model_fit_test {
namespace {

using field_trial_data::plots;

// The field trial (yield, 4 treatments, 6 blocks, three yields missing) and a plot factor of 24 levels.
std::vector<double> trial_values() {
  std::vector<double> d = field_trial_data::values();
  d.resize(4 * plots);
  for (int r = 0; r < plots; ++r)
    d[3 * plots + r] = r + 1;
  return d;
}

const std::string dataset =
    oracle::detail::describe("trial", plots,
                             {R"({"name": "y"})", oracle::detail::factor("trt", 4),
                              oracle::detail::factor("blk", 6), oracle::detail::factor("unit", plots)});

// A column of the trial set to one value (NaN: missing) in every record, or in `rows` only.
struct change {
  int column; // 0 yield, 1 trt, 2 blk
  double value;
  std::vector<int> rows = {};
};

// What the dense computation takes: the fixed columns (mu, or none) and the random factor (none,
// or blk), over the records that keep a response.
enum class fixed_columns { none, mu };
enum class random_factor { none, blk };

struct expected_fit {
  fixed_columns x;
  random_factor z;
  std::optional<double> held_residual = {}; // the residual variance held (no free parameter)
};

// How a job ends: refused before the fit (status 4), fitted, or stopped by singularities of the AI
// matrix (the fit completes with a warning, status -3, and does not converge).
enum class outcome { refused, fitted, stopped };

struct degenerate_case {
  const char *name;
  std::string fixed, random;
  std::vector<change> changes;
  outcome ends;
  std::optional<expected_fit> fit; // of a fitted job
  const char *message;             // a part of one message
  std::string family = {};
};

// −½[log|V| + log|X′V⁻¹X| + y′Py], without the constant; with no fixed column X′V⁻¹X drops out.
double reml_loglik(const oracle::matrix &V, const oracle::matrix &X, const std::vector<double> &y) {
  if (X.cols > 0)
    return oracle::reml_at(V, X, y).loglik;
  const oracle::cholesky c(V);
  oracle::matrix yv(static_cast<int>(y.size()), 1);
  yv.a = y;
  const oracle::matrix vy = c.solve(yv);
  double q = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i)
    q += y[i] * vy.a[i];
  return -0.5 * (c.logdet + q);
}

void expect_dense_fit(fit_host &host, const std::vector<double> &values, const expected_fit &e) {
  std::vector<double> y;
  std::vector<int> block;
  for (int r = 0; r < plots; ++r)
    if (!std::isnan(values[r])) {
      y.push_back(values[r]);
      block.push_back(static_cast<int>(values[2 * plots + r]));
    }
  const int n = static_cast<int>(y.size());
  oracle::matrix X(n, e.x == fixed_columns::mu ? 1 : 0);
  for (int i = 0; i < X.cols * n; ++i)
    X.a[static_cast<std::size_t>(i)] = 1.0;
  // V(θ) = θ₁ZZ′ + θ₂I with a random factor, θ₁I without.
  const auto V = [&](const std::vector<double> &theta) {
    oracle::matrix v(n, n);
    const bool random = e.z == random_factor::blk;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        v(a, b) = (random && block[a] == block[b] && block[a] >= 1 ? theta[0] : 0.0) +
                  (a == b ? theta.back() : 0.0);
    return v;
  };
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl) << host.all_messages();
  std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), e.z == random_factor::blk ? 2u : 1u) << host.all_messages();
  EXPECT_EQ(host.integer_scalar("SCALAR_DF"), n - X.cols);
  if (e.held_residual) {
    EXPECT_EQ(sigma.back(), *e.held_residual);
  }
  EXPECT_NEAR(*logl, reml_loglik(V(sigma), X, y), 1e-6);
  // The free components are at the dense maximum.
  oracle::expect_loglik_stationary([&](const std::vector<double> &t) { return reml_loglik(V(t), X, y); },
                                   sigma,
                                   [&](std::size_t k) { return e.held_residual && k + 1 == sigma.size(); });
}

std::string job_text(const degenerate_case &c) {
  std::string model = R"("response": "y", "fixed": ")" + c.fixed + '"';
  if (!c.random.empty())
    model += R"(, "random": ")" + c.random + '"';
  if (!c.family.empty())
    model += R"(, "family": )" + c.family;
  return R"({"model": {)" + model + R"(}, "options": {)" + converge_tightly + "}}";
}

const expected_fit mean_only{fixed_columns::mu, random_factor::none};

degenerate_case fitted(const char *name, std::string fixed, std::string random, expected_fit e,
                       std::vector<change> changes = {}, const char *message = "") {
  return {name, std::move(fixed), std::move(random), std::move(changes), outcome::fitted, e, message};
}
degenerate_case refused(const char *name, std::string fixed, std::string random, const char *message,
                        std::vector<change> changes = {}) {
  return {name, std::move(fixed), std::move(random), std::move(changes), outcome::refused, {}, message};
}
degenerate_case stopped(const char *name, std::string fixed, std::string random,
                        std::vector<change> changes) {
  degenerate_case c = refused(name, std::move(fixed), std::move(random),
                              "iteration aborted because of singularities in AI matrix", std::move(changes));
  c.ends = outcome::stopped;
  return c;
}

std::vector<degenerate_case> cases() {
  const double nan = std::nan("");
  const char *no_equations = "[4] a model that forms no equations (every fixed and random term dropped, or "
                             "none with levels) is not implemented yet";
  const char *no_terms_left = "[6] no terms are left in the fixed part of the model after the dropped and "
                              "duplicate terms are removed";
  std::vector<int> all_but_two;
  for (int r = 2; r < plots; ++r)
    all_but_two.push_back(r);
  degenerate_case held = fitted("no free parameter", "mu", "", {fixed_columns::mu, random_factor::none, 2.0});
  held.family = R"({"name": "gaussian", "dispersion": 2.0})";
  return {
      // Terms that drop out.
      refused("every term dropped", "mu + unit - unit-1", "", no_equations),
      refused("every fixed and random term dropped", "mu + trt - trt - 1", "blk - blk", no_equations),
      refused("mu dropped against itself", "mu - mu", "", no_terms_left),
      refused("-1 alone", "-1", "", no_terms_left),
      fitted("a random part of drops", "mu", "unit - unit", mean_only),
      fitted("no fixed term beside a random one", "mu + unit - unit - 1", "blk",
             {fixed_columns::none, random_factor::blk}),
      // One equation, one term, one parameter; one dense equation beside a random term.
      fitted("the mean alone", "mu", "", mean_only),
      fitted("the mean and a random term", "mu", "blk", {fixed_columns::mu, random_factor::blk}),
      // Levels: a fixed factor with no level that has data is all singular (no fixed effect at all); one
      // with a single level is aliased with the mean.
      fitted("a fixed factor without data", "-1 + trt", "", {fixed_columns::none, random_factor::none},
             {{1, 0.0}}, "4 singularities detected in design matrix"),
      fitted("a fixed factor of one level", "mu + trt", "", mean_only, {{1, 1.0}},
             "4 singularities detected in design matrix"),
      // A random factor without data, or of one level beside the mean, has no variance to estimate.
      stopped("a random factor without data", "mu", "blk", {{2, 0.0}}),
      stopped("a random factor of one level", "mu", "blk", {{2, 1.0}}),
      // Records.
      refused("no record", "mu", "", "no data records retained; analysis aborted", {{0, nan}}),
      refused("one record", "mu", "", "only one data record retained; analysis aborted",
              {{0, nan, all_but_two}, {0, nan, {1}}}),
      fitted("two records", "mu", "", mean_only, {{0, nan, all_but_two}}),
      refused("as many equations as records", "mu + unit", "", "no residual degrees of freedom"),
      // No free variance parameter: the residual variance held by the family's dispersion.
      held,
  };
}

// Each message of the last call as "[code] text", one a line: the refusals are told apart by the code.
std::string coded_messages(fit_host &host) {
  json_core json;
  json_tree root(json.parse(codr_testing::output_json(&host.h, "ERROR_INFORMATION").text));
  const json_value *list = root ? json.get(root.get(), "error_information.messages") : nullptr;
  std::string out;
  for (const json_value *m = list ? list->first_child() : nullptr; m != nullptr; m = m->next()) {
    std::string text;
    if (const json_value *t = m->member("message"))
      json.get_text(t, text);
    const json_value *code = m->member("ecode");
    out += "[" + std::to_string(code != nullptr ? code->integer_value() : 0) + "] " + text + "\n";
  }
  return out;
}

TEST(DegenerateModels, EachEndsWithARefusalOrTheDenseFit) {
  for (const degenerate_case &c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = trial_values();
    for (const change &ch : c.changes) {
      if (ch.rows.empty())
        for (int r = 0; r < plots; ++r)
          values[ch.column * plots + r] = ch.value;
      for (int r : ch.rows)
        values[ch.column * plots + r] = ch.value;
    }
    oracle::job_data data;
    data.names = {"y", "trt", "blk", "unit"};
    data.nrow = plots;
    data.data = values;
    data.dataset = dataset;
    fit_host host;
    ASSERT_EQ(host.dataset(data), 0);
    const int32_t status = host.process(job_text(c));
    const std::string messages = coded_messages(host);
    if (c.ends == outcome::fitted) {
      EXPECT_LE(status, 0) << host.all_messages();
      expect_dense_fit(host, values, *c.fit);
    } else if (c.ends == outcome::stopped) {
      EXPECT_EQ(status, -3) << host.all_messages();
      EXPECT_EQ(host.integer_scalar("SCALAR_CONVERGENCE_FLG"), 0);
    } else {
      EXPECT_EQ(status, 4) << host.all_messages();
      EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK")) << host.all_messages();
    }
    if (*c.message != '\0') {
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
  }
}

} // namespace
} // namespace degenerate_model_fit_test
} // namespace ondrel::fit_testing
