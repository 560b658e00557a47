// Predictions of models with at(), fac(), pow() and covariate bases inside interactions, through codr.h,
// each table checked against the dense mixed-model equations at the fit's own TABLE_VARCOMP components
// (VALUE = x_p′[b̂; û], SE = √(x_p′C⁻x_p)); the pow() fits first against the dense REML fit on the column
// given as a covariate.
#include "prediction_terms_dense.hpp"
#include "spline_basis_oracle.hpp"
#include "structured_trial.hpp"

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_functions_fit_test {
namespace {

using namespace terms_dense;
using T = structured_trial;

// The values of a covariate among the records with a response: the support of its bases.
std::set<double> support_of(const std::vector<double> &covariate) {
  const T &t = one_trait_trial();
  std::set<double> s;
  for (std::size_t r = 0; r < t.y.size(); ++r)
    if (!std::isnan(t.y[r]))
      s.insert(covariate[r]);
  return s;
}

// A point of the trial: A and B at the given weights, blk averaged, the covariates at their means
// unless given.
point trial_point(const std::vector<double> &a, const std::vector<double> &b,
                  std::map<std::string, double> at = {}) {
  const T &t = one_trait_trial();
  point p{{"A", a}, {"B", b}, {"blk", equal(T::nblk)}};
  for (const auto &[name, values] :
       std::map<std::string, const std::vector<double> *>{{"x", &t.x}, {"z", &t.z}, {"w", &t.w}})
    p[name] = {at.count(name) != 0 ? at[name] : t.mean(*values)};
  return p;
}

// Rows at values of x with A and B averaged; rows for each level of A (B averaged, `at` and the random
// terms `included` as given).
std::vector<std::vector<double>> at_x_rows(const model &m, std::initializer_list<double> xs) {
  std::vector<std::vector<double>> rows;
  for (const double x : xs)
    rows.push_back(m.row(trial_point(equal(T::na), equal(T::nb), {{"x", x}})));
  return rows;
}
std::vector<std::vector<double>> by_a_rows(const model &m, const std::map<std::string, double> &at = {},
                                           const std::set<std::string> &included = {}) {
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < T::na; ++a)
    rows.push_back(m.row(trial_point(one_hot(T::na, a), equal(T::nb), at), included));
  return rows;
}

// The blocks as a plain random term.
random_term blocks(fit_host &host) {
  return {{"blk"}, scaled_identity(T::nblk, component(host, "blk!IDV_V"))};
}

// Fits `fixed` and `random` with the statements; false (with the failure reported) when the fit fails.
bool fit(fit_host &host, const std::string &fixed, const std::string &random, const std::string &statements,
         const std::string &options = "") {
  EXPECT_EQ(host.dataset(one_trait_trial().d), 0);
  const int32_t status = host.process(R"({"model": {"response": "y", "fixed": ")" + fixed +
                                      R"(", "random": ")" + random + R"("}, "predict": [)" + statements +
                                      R"(], "options": {)" + options + converge_tightly + "}}");
  EXPECT_LE(status, 0) << host.all_messages();
  return status <= 0;
}

solution solve(fit_host &host, const model &m) {
  const T &t = one_trait_trial();
  return m.solve(t.points(t.y), T::present(t.y), component(host, "Residual!SCA_V"));
}

// The indicator of level l (from 1) of A: the value at() gives, the weight of level l where A is averaged.
void add_at_levels(point &p) {
  for (int l = 1; l <= T::na; ++l)
    p["at" + std::to_string(l)] = {p.at("A")[static_cast<std::size_t>(l - 1)]};
}

// at(A,2):x is x where A is at level 2 (beside x itself): at x values with A averaged it is a third of x
// (the share of level 2), with A classified x or nothing. at(A):blk is a term for each level of A; named in
// "use" its blocks are averaged in, at A's own level only where A is classified, with a third each where A is
// averaged.
TEST(prediction_functions_fit, AtTermsApplyAtTheirLevel) {
  {
    SCOPED_TRACE("at(A,2):x");
    fit_host host;
    ASSERT_TRUE(
        fit(host, "mu + A + B + x + at(A,2):x + z + w", "blk",
            R"({"classify": "x", "levels": {"x": [1, 4.5]}}, {"classify": "A:x", "levels": {"x": [2]}})"));
    const model m{.fixed = {{}, {"A"}, {"B"}, {"x"}, {"at2", "x"}, {"z"}, {"w"}},
                  .random = {blocks(host)},
                  .derive = add_at_levels};
    const solution s = solve(host, m);
    expect_rows(host, "TABLE_PREDICT_1", at_x_rows(m, {1.0, 4.5}), s);
    expect_rows(host, "TABLE_PREDICT_2", by_a_rows(m, {{"x", 2.0}}), s);
  }
  SCOPED_TRACE("at(A):blk");
  const std::string terms = "at(A,1):blk + at(A,2):blk + at(A,3):blk";
  fit_host host;
  ASSERT_TRUE(
      fit(host, "mu + A + B + x + z + w", "at(A):blk",
          R"({"classify": "A", "use": ")" + terms + R"("}, {"classify": "B", "use": ")" + terms + "\"}"));
  std::vector<random_term> random;
  for (int l = 1; l <= T::na; ++l)
    random.push_back({{"at" + std::to_string(l), "blk"},
                      scaled_identity(T::nblk, component(host, "A_" + std::to_string(l) + ":blk!IDV_V"))});
  const model m{.fixed = {{}, {"A"}, {"B"}, {"x"}, {"z"}, {"w"}}, .random = random, .derive = add_at_levels};
  const solution s = solve(host, m);
  const std::set<std::string> named = {"at1:blk", "at2:blk", "at3:blk"};
  std::vector<std::vector<double>> by_b;
  for (int b = 0; b < T::nb; ++b)
    by_b.push_back(m.row(trial_point(equal(T::na), one_hot(T::nb, b)), named));
  expect_rows(host, "TABLE_PREDICT_1", by_a_rows(m, {}, named), s);
  expect_rows(host, "TABLE_PREDICT_2", by_b, s);
}

// A:pol(x,2) is a quadratic in x for each A level (the fit adds x beside it), taken at the point of its
// support nearest to x ("ppoints": 1 keeps the support to the data's values): at a point it is the
// quadratic there; between points the basis stays at the nearest point while x moves, which no estimable
// function gives, so those cells are left out with the aliased footnote. spl(x,7):A named in "use" takes
// the mean of its rows over the support points at A's level, from the natural cubic spline basis at the
// seven knots 1..7.
TEST(prediction_functions_fit, BasesInsideInteractions) {
  const std::set<double> support = support_of(one_trait_trial().x);
  ASSERT_EQ(support.count(2.5), 1u);
  ASSERT_EQ(support.count(2.6), 0u);
  {
    SCOPED_TRACE("A:pol(x,2)");
    fit_host host;
    ASSERT_TRUE(fit(host, "mu + A + A:pol(x,2) + B + z + w", "blk",
                    R"({"classify": "A:x", "levels": {"x": [2.5, 2.6]}})", R"("ppoints": 1, )"));
    const model m{.fixed = {{}, {"A"}, {"x"}, {"A", "x"}, {"A", "x2"}, {"B"}, {"z"}, {"w"}},
                  .random = {blocks(host)},
                  .derive = [](point &p) { p["x2"] = {p.at("x")[0] * p.at("x")[0]}; }};
    std::vector<std::vector<double>> rows;
    for (int a = 0; a < T::na; ++a)
      rows.push_back(m.row(trial_point(one_hot(T::na, a), equal(T::nb), {{"x", 2.5}})));
    expect_rows(host, "TABLE_PREDICT_1", rows, solve(host, m));
    const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
    EXPECT_NE(notes.find("3 non-estimable [aliased] cell(s) may be omitted from the table"),
              std::string::npos)
        << notes;
  }
  SCOPED_TRACE("spl(x,7):A");
  const spline_basis_at_knots basis({1, 2, 3, 4, 5, 6, 7});
  const auto spline_at = [&](double x) {
    std::vector<double> v;
    for (int c = 0; c < 5; ++c)
      v.push_back(basis.at(c, x));
    return v;
  };
  fit_host host;
  ASSERT_TRUE(fit(host, "mu + A + x + B + z + w", "blk + spl(x,7):A",
                  R"x({"classify": "A", "use": "spl(x,7):A"})x", R"("ppoints": 1, )"));
  const model m{.fixed = {{}, {"A"}, {"x"}, {"B"}, {"z"}, {"w"}},
                .random = {blocks(host),
                           {{"spl", "A"}, scaled_identity(5 * T::na, component(host, "spl(x,7):A!IDV_V"))}},
                .derive = [&](point &p) {
                  if (p.count("spl") == 0)
                    p["spl"] = spline_at(p.at("x")[0]);
                }};
  std::vector<double> mean_row(5, 0.0);
  for (const double x : support)
    for (int c = 0; c < 5; ++c)
      mean_row[static_cast<std::size_t>(c)] += spline_at(x)[static_cast<std::size_t>(c)] / support.size();
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < T::na; ++a) {
    point p = trial_point(one_hot(T::na, a), equal(T::nb));
    p["spl"] = mean_row;
    rows.push_back(m.row(p, {"spl:A"}));
  }
  expect_rows(host, "TABLE_PREDICT_1", rows, solve(host, m));
}

// fac(z) takes the level the fit's design gives a record at the point of z nearest to the value (z = 1..5:
// 2.4 is level 2, 2.6 level 3), and is averaged as a factor of its points (a fifth each). fac(z,w) of two
// covariates stepped together ("parallel") takes the level of each pair.
TEST(prediction_functions_fit, FacTermsTakeTheLevelOfTheNearestPoint) {
  {
    SCOPED_TRACE("fac(z)");
    fit_host host;
    ASSERT_TRUE(fit(host, "mu + A + B + fac(z) + x + w", "blk",
                    R"({"classify": "z", "levels": {"z": [1, 2.4, 2.6, 5]}}, {"classify": "A"})"));
    const model m{.fixed = {{}, {"A"}, {"B"}, {"facz"}, {"x"}, {"w"}},
                  .random = {blocks(host)},
                  .derive = [](point &p) {
                    if (p.count("facz") == 0)
                      p["facz"] = one_hot(T::nz, static_cast<int>(std::lround(p.at("z")[0])) - 1);
                  }};
    const solution s = solve(host, m);
    std::vector<std::vector<double>> at_z, by_a;
    for (const double z : {1.0, 2.0, 3.0, 5.0})
      at_z.push_back(m.row(trial_point(equal(T::na), equal(T::nb), {{"z", z}})));
    for (int a = 0; a < T::na; ++a) {
      point p = trial_point(one_hot(T::na, a), equal(T::nb));
      p["facz"] = equal(T::nz);
      by_a.push_back(m.row(p));
    }
    expect_rows(host, "TABLE_PREDICT_1", at_z, s);
    expect_rows(host, "TABLE_PREDICT_2", by_a, s);
  }
  SCOPED_TRACE("fac(z,w)");
  fit_host host;
  ASSERT_TRUE(
      fit(host, "mu + A + B + fac(z,w) + x", "blk",
          R"({"classify": "z:w", "levels": {"z": [1, 2, 5], "w": [1, 2, 2]}, "parallel": ["z", "w"]})"));
  const model m{
      .fixed = {{}, {"A"}, {"B"}, {"faczw"}, {"x"}}, .random = {blocks(host)}, .derive = [](point &p) {
        const int z = static_cast<int>(std::lround(p.at("z")[0])),
                  w = static_cast<int>(std::lround(p.at("w")[0]));
        p["faczw"] = one_hot(T::nz * T::nw, (w - 1) * T::nz + z - 1);
      }};
  std::vector<std::vector<double>> rows;
  for (const auto &[z, w] : std::vector<std::pair<double, double>>{{1, 1}, {2, 2}, {5, 2}})
    rows.push_back(m.row(trial_point(equal(T::na), equal(T::nb), {{"z", z}, {"w", w}})));
  expect_rows(host, "TABLE_PREDICT_1", rows, solve(host, m));
}

// pow(x, p) without an offset is x^p, with one (x + offset)^p, the design forming a power other than 1,
// 2, 3 and -1 in single precision: the fit is the dense REML fit with that column as a covariate, and
// its predictions (at values of x, and at the mean of x for classify A) those of the dense equations.
TEST(prediction_functions_fit, PowersFitAndPredictTheirColumn) {
  struct power_case {
    const char *term;
    std::function<double(double)> column;
  };
  const power_case cases[] = {
      {"pow(x,2)", [](double x) { return x * x; }},
      {"pow(x,0.5,1)",
       [](double x) { return static_cast<double>(std::pow(static_cast<float>(x + 1.0), 0.5f)); }},
  };
  const T &t = one_trait_trial();
  for (const power_case &c : cases) {
    SCOPED_TRACE(c.term);
    oracle::problem pb;
    const std::vector<point> records = t.points(t.y);
    const int n = static_cast<int>(records.size());
    pb.X = oracle::matrix(n, 4);
    pb.Z = oracle::matrix(n, T::nblk);
    pb.G = oracle::matrix::identity(T::nblk);
    pb.y = T::present(t.y);
    pb.term_columns = {1, 2, 1};
    for (int r = 0; r < n; ++r) {
      const point &p = records[static_cast<std::size_t>(r)];
      pb.X(r, 0) = 1.0;
      pb.X(r, 1) = p.at("A")[1];
      pb.X(r, 2) = p.at("A")[2];
      pb.X(r, 3) = c.column(p.at("x")[0]);
      for (int k = 0; k < T::nblk; ++k)
        pb.Z(r, k) = p.at("blk")[static_cast<std::size_t>(k)];
    }
    const oracle::fit dense = oracle::reml_fit(pb);
    fit_host host;
    ASSERT_TRUE(fit(host, std::string("mu + A + ") + c.term, "blk",
                    R"({"classify": "x", "levels": {"x": [1.5, 6]}}, {"classify": "A"})"));
    expect_loglik_and_components(host, dense);
    const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    const auto at = std::find(label.begin(), label.end(), c.term);
    ASSERT_NE(at, label.end()) << host.all_messages();
    EXPECT_TRUE(near_relative(effect[static_cast<std::size_t>(at - label.begin())], dense.beta[3], 1e-6));

    const model m{.fixed = {{}, {"A"}, {"power"}}, .random = {blocks(host)}, .derive = [&](point &p) {
                    p["power"] = {c.column(p.at("x")[0])};
                  }};
    const solution s = solve(host, m);
    expect_rows(host, "TABLE_PREDICT_1", at_x_rows(m, {1.5, 6.0}), s);
    expect_rows(host, "TABLE_PREDICT_2", by_a_rows(m), s);
  }
}

} // namespace
} // namespace prediction_functions_fit_test
} // namespace ondrel::fit_testing
