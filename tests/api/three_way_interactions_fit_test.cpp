// Interactions of three and four factors written in a formula (A:B:C, A*B*C, A*B*C*D, A:B:x) and the
// three-way random term A:B:blk, fitted through codr.h on small unbalanced factorials with blocks. Each
// fit is checked against dense REML written here: the log-likelihood and components, the fixed effects
// and their SEs, and each incremental Wald F with its Kenward-Roger denominator DF. Predictions of the
// three-way cells and of A:B averaged over C against dense generalised least squares; the node written
// nested to the left gives the formula's tables; a node nested to the right is refused before the fit.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include "foundation/json_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace three_way_interactions_fit_test {
namespace {

// Factors A, B, C (and D) with the given levels, a covariate x and blocks: every cell once in the first
// block and 0 to 2 times in each later one. y carries main effects, a three-way bump, a block effect, an
// effect of each A:B cell within a block, the covariate and noise.
struct factorial {
  oracle::job_data d;
  std::vector<std::string> factors;    // "A", "B", ...
  std::vector<std::vector<int>> level; // per record, per factor, from 1
  std::vector<double> x;
  std::vector<int> blk; // from 1
  int blocks = 0;
};

factorial make_factorial(const std::vector<int> &levels, int blocks, std::uint64_t seed, int empty = -1) {
  oracle::seeded rng(seed);
  factorial f;
  f.blocks = blocks;
  const std::size_t nf = levels.size();
  for (std::size_t j = 0; j < nf; ++j)
    f.factors.push_back(std::string(1, "ABCD"[j]));
  int cells = 1;
  for (const int l : levels)
    cells *= l;
  std::vector<double> y;
  for (int k = 1; k <= blocks; ++k) {
    const double u = 1.2 * rng.normal();
    std::vector<double> ab(static_cast<std::size_t>(levels[0] * levels[1]));
    for (double &e : ab)
      e = 0.9 * rng.normal();
    for (int c = 0; c < cells; ++c) {
      std::vector<int> l(nf);
      for (int j = static_cast<int>(nf) - 1, rest = c; j >= 0; --j) {
        l[static_cast<std::size_t>(j)] = rest % levels[static_cast<std::size_t>(j)] + 1;
        rest /= levels[static_cast<std::size_t>(j)];
      }
      const int drawn = k == 1 ? 1 : rng.integer(0, 2), count = c == empty ? 0 : drawn;
      for (int r = 0; r < count; ++r) {
        const double x = rng.normal();
        double v = 10.0 + 0.8 * l[0] - 0.5 * l[1] + 0.3 * l[2] + 0.5 * x + u +
                   ab[static_cast<std::size_t>((l[0] - 1) * levels[1] + l[1] - 1)] + rng.normal();
        v += 0.9 * (l[0] == 2 && l[1] == levels[1] && l[2] == 1);
        if (nf > 3)
          v += 0.4 * l[3];
        f.level.push_back(l);
        f.x.push_back(x);
        f.blk.push_back(k);
        y.push_back(v);
      }
    }
  }
  oracle::job_data &d = f.d;
  d.names = {"y"};
  std::vector<std::string> variables = {R"({"name": "y"})"};
  for (std::size_t j = 0; j < nf; ++j) {
    d.names.push_back(f.factors[j]);
    variables.push_back(oracle::detail::factor(f.factors[j], levels[j]));
  }
  d.names.insert(d.names.end(), {"x", "blk"});
  variables.insert(variables.end(), {R"({"name": "x"})", oracle::detail::factor("blk", blocks)});
  const std::size_t n = y.size();
  d.nrow = static_cast<int>(n);
  d.data.resize(d.names.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    d.data[i] = y[i];
    for (std::size_t j = 0; j < nf; ++j)
      d.data[(j + 1) * n + i] = f.level[i][j];
    d.data[(nf + 1) * n + i] = f.x[i];
    d.data[(nf + 2) * n + i] = f.blk[i];
  }
  d.dataset = oracle::detail::describe("factorial", d.nrow, variables);
  d.pb.y = y;
  return f;
}

const factorial &three_factors() {
  static const factorial f = make_factorial({2, 3, 2}, 6, 1567);
  return f;
}
// The last cell of A:B:C (2, 3, 2) without records.
const factorial &three_factors_empty_cell() {
  static const factorial f = make_factorial({2, 3, 2}, 6, 1567, 11);
  return f;
}
const factorial &four_factors() {
  static const factorial f = make_factorial({2, 2, 2, 2}, 4, 2209);
  return f;
}

// The pieces of text between the separators, blanks removed.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  for (std::string &p : parts)
    p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
  return parts;
}

// A fixed-effect row of the solutions table: its term and its column of the design, read from the label
// ("mu", "A_2", "A:B:C_2.003.001" the levels in the order written, "A:B:x_1.002.001" x's slope). Empty
// when the label does not name one column of the factorial.
struct fixed_row {
  std::string term;
  std::vector<double> column;
  double effect = 0.0, se = 0.0;
};

std::optional<fixed_row> read_label(const factorial &f, const std::string &label) {
  fixed_row row;
  const std::size_t stop = label.find('_');
  row.term = label.substr(0, stop);
  const std::vector<std::string> parts = split(row.term, ':');
  const std::vector<std::string> levels =
      stop == std::string::npos ? std::vector<std::string>{"1"} : split(label.substr(stop + 1), '.');
  if (levels.size() != parts.size())
    return std::nullopt;
  const std::size_t n = f.level.size();
  row.column.assign(n, 1.0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const int l = std::stoi(levels[p]);
    const auto j = std::find(f.factors.begin(), f.factors.end(), parts[p]) - f.factors.begin();
    for (std::size_t i = 0; i < n; ++i) {
      if (parts[p] == "mu" || parts[p] == "x") {
        if (l != 1)
          return std::nullopt;
        row.column[i] *= parts[p] == "x" ? f.x[i] : 1.0;
      } else if (static_cast<std::size_t>(j) < f.factors.size()) {
        row.column[i] *= f.level[i][static_cast<std::size_t>(j)] == l ? 1.0 : 0.0;
      } else {
        return std::nullopt;
      }
    }
  }
  return row;
}

// V = Σ θ_k K_k with K the products ZZ′ of the random terms in the order of TABLE_VARCOMP, then I.
struct variance_model {
  std::vector<oracle::matrix> K;
  std::vector<std::string> label;
  oracle::matrix V(const std::vector<double> &theta) const {
    oracle::matrix v(K.back().rows, K.back().cols);
    for (std::size_t k = 0; k < K.size(); ++k)
      for (std::size_t e = 0; e < v.a.size(); ++e)
        v.a[e] += theta[k] * K[k].a[e];
    return v;
  }
};

// The incidence product ZZ′ of the groups g (from 0): 1 where two records share a group.
oracle::matrix shared_group(const std::vector<int> &g) {
  const int n = static_cast<int>(g.size());
  oracle::matrix k(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      k(i, j) = g[static_cast<std::size_t>(i)] == g[static_cast<std::size_t>(j)] ? 1.0 : 0.0;
  return k;
}

// The fixed part of a fit as a dense problem: the design read from the solutions table's labels (every
// level of every term), the aliased levels (no effect, no SE) left out; what is left must be of full rank
// and of the rank of the model, so the dense fit is of the same model and its coefficients are the fit's.
// Terms the table of Wald tests does not show (the mean and the main effects that complete a model written
// as an interaction alone) form one group before the shown ones, which follow in the table's order.
struct dense_fixed {
  oracle::problem pb;
  std::vector<fixed_row> rows; // the columns of X
  std::size_t hidden = 0;      // 1 when the first group is of terms not shown
};

void read_fixed_part(fit_host &host, const factorial &f, const std::vector<std::string> &wald, int rank,
                     const std::string &random, dense_fixed &out) {
  const std::vector<std::string> random_terms = split(random, '+');
  const std::vector<std::string> labels = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), se = host.reals("TABLE_SLN:SE");
  ASSERT_EQ(effect.size(), labels.size()) << host.all_messages();
  ASSERT_EQ(se.size(), labels.size());
  std::vector<fixed_row> &rows = out.rows;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (std::find(random_terms.begin(), random_terms.end(), labels[k].substr(0, labels[k].find('_'))) !=
        random_terms.end())
      continue;
    EXPECT_EQ(std::count(labels.begin(), labels.end(), labels[k]), 1) << labels[k];
    std::optional<fixed_row> row = read_label(f, labels[k]);
    ASSERT_TRUE(row) << labels[k];
    row->effect = effect[k];
    row->se = se[k];
    if (row->effect != 0.0 || row->se != 0.0)
      rows.push_back(*row);
  }
  ASSERT_EQ(static_cast<int>(rows.size()), rank);
  const auto shown = [&](const std::string &term) {
    const auto at = std::find(wald.begin(), wald.end(), term);
    return at == wald.end() ? -1L : static_cast<long>(at - wald.begin());
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const fixed_row &a, const fixed_row &b) { return shown(a.term) < shown(b.term); });
  out.hidden = shown(rows.front().term) < 0 ? 1 : 0;
  oracle::problem &pb = out.pb;
  pb.y = f.d.pb.y;
  const int n = static_cast<int>(pb.y.size());
  pb.X = oracle::matrix(n, rank);
  pb.term_columns.assign(out.hidden + wald.size(), 0);
  for (int j = 0; j < rank; ++j) {
    const fixed_row &r = rows[static_cast<std::size_t>(j)];
    for (int i = 0; i < n; ++i)
      pb.X(i, j) = r.column[static_cast<std::size_t>(i)];
    ++pb.term_columns[static_cast<std::size_t>(shown(r.term) + static_cast<long>(out.hidden))];
  }
}

// The products ZZ′ of the fit's components in TABLE_VARCOMP's order: the blocks, the A:B cells within a
// block and the residual.
void read_variance_model(fit_host &host, const factorial &f, variance_model &vm) {
  std::vector<int> blocks, ab_blocks;
  for (std::size_t i = 0; i < f.level.size(); ++i) {
    blocks.push_back(f.blk[i]);
    ab_blocks.push_back(f.blk[i] * 10000 + f.level[i][0] * 100 + f.level[i][1]); // one code per cell
  }
  vm.label = host.texts("TABLE_VARCOMP:LABEL");
  for (const std::string &l : vm.label) {
    if (l == "blk!IDV_V")
      vm.K.push_back(shared_group(blocks));
    else if (l == "A:B:blk!IDV_V")
      vm.K.push_back(shared_group(ab_blocks));
    else if (l == "Residual!SCA_V")
      vm.K.push_back(oracle::matrix::identity(static_cast<int>(blocks.size())));
    else
      ADD_FAILURE() << "unexpected component " << l;
  }
}

struct fit_case {
  std::string fixed, random;
  const factorial &(*data)();    // the design
  std::vector<std::string> wald; // the terms of the Wald table, in order
  int rank = 0;                  // of the fixed design
};

const std::vector<std::string> three_way_terms = {"mu", "A", "B", "C", "A:B", "A:C", "B:C", "A:B:C"};
const std::vector<std::string> four_way_terms = {"mu",    "A",     "B",     "C",      "D",   "A:B",
                                                 "A:C",   "A:D",   "B:C",   "B:D",    "C:D", "A:B:C",
                                                 "A:B:D", "A:C:D", "B:C:D", "A:B:C:D"};

std::string job_text(const fit_case &c, const std::string &more = "") {
  return R"({"model": {"response": "y", "fixed": ")" + c.fixed + R"(", "random": ")" + c.random + R"("},)" +
         more + R"( "options": {)" + converge_tightly + "}}";
}

class three_way : public ScratchDir {};

// Each job against dense REML at the fitted components: the log-likelihood is the dense maximum (with one
// random term, the components are the dense maximiser's), the fixed effects and their SEs are the dense
// generalised least-squares ones, and each shown term's incremental F and DenDF are the dense
// Kenward-Roger ones; the last shown term's F is its test after all the others.
TEST_F(three_way, FittedAgainstDenseReml) {
  const std::vector<fit_case> cases = {
      {"mu + A*B*C", "blk", three_factors, three_way_terms, 12},
      // An empty cell: one parameter fewer, aliased as the empty cell of a two-way term is.
      {"mu + A*B*C", "blk", three_factors_empty_cell, three_way_terms, 11},
      {"mu + A*B", "blk + A:B:blk", three_factors, {"mu", "A", "B", "A:B"}, 6},
      {"mu + A:B:C", "blk", three_factors, {"A:B:C"}, 12},
      {"mu + A*B*C*D", "blk", four_factors, four_way_terms, 16},
      {"mu + A:B:x", "blk", three_factors, {"A:B:x"}, 10},
  };
  for (const fit_case &c : cases) {
    SCOPED_TRACE(c.fixed + " | " + c.random);
    const factorial &f = c.data();
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job_text(c)), 0) << host.all_messages();
    EXPECT_EQ(host.texts("TABLE_WALD:LABEL"), c.wald);
    dense_fixed d;
    ASSERT_NO_FATAL_FAILURE(read_fixed_part(host, f, c.wald, c.rank, c.random, d));
    oracle::problem &pb = d.pb;
    const int n = pb.X.rows;
    variance_model vm;
    read_variance_model(host, f, vm);
    ASSERT_EQ(vm.K.size(), c.random.find("A:B:blk") != std::string::npos ? 3u : 2u) << host.all_messages();
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), vm.K.size());
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    const auto V = [&](const std::vector<double> &theta) { return vm.V(theta); };
    oracle::expect_reml_maximum(*logl, V, pb.X, pb.y, sigma, vm.label);
    if (vm.K.size() == 2) {
      pb.Z = oracle::matrix(n, f.blocks);
      for (int i = 0; i < n; ++i)
        pb.Z(i, f.blk[static_cast<std::size_t>(i)] - 1) = 1.0;
      pb.G = oracle::matrix::identity(f.blocks);
      const oracle::fit dense = oracle::reml_fit(pb);
      EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
      EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
      EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), 1e-6));
    }

    // Fixed effects and their SEs: b and √diag (X′V⁻¹X)⁻¹ at the components.
    const oracle::matrix v = V(sigma);
    const oracle::reml_at_v at = oracle::reml_at(v, pb.X, pb.y);
    const oracle::matrix phi =
        oracle::cholesky(oracle::multiply(pb.X, oracle::cholesky(v).solve(pb.X), true)).inverse();
    for (int j = 0; j < c.rank; ++j) {
      const fixed_row &r = d.rows[static_cast<std::size_t>(j)];
      EXPECT_NEAR(r.effect, at.b.a[static_cast<std::size_t>(j)], 1e-6 * std::max(1.0, std::abs(r.effect)))
          << r.term << " column " << j;
      EXPECT_NEAR(r.se, std::sqrt(phi(j, j)), 1e-6 * std::max(1.0, r.se)) << r.term << " column " << j;
    }

    // Incremental Wald F and Kenward-Roger DenDF of the shown terms.
    const std::vector<oracle::kr_test> kr = oracle::kenward_roger_at(pb, v, vm.K);
    const std::vector<double> fw = oracle::adjusted_wald_f(pb, v, vm.K, false);
    const std::vector<int32_t> numdf = host.integers("TABLE_WALD:DF");
    const std::vector<double> finc = host.reals("TABLE_WALD:FINC"), dendf = host.reals("TABLE_WALD:DENDF");
    ASSERT_EQ(finc.size(), c.wald.size());
    ASSERT_EQ(dendf.size(), c.wald.size());
    ASSERT_EQ(numdf.size(), c.wald.size());
    for (std::size_t k = 0; k < c.wald.size(); ++k) {
      SCOPED_TRACE(c.wald[k]);
      const std::size_t g = k + d.hidden;
      EXPECT_EQ(numdf[k], pb.term_columns[g]);
      EXPECT_TRUE(near_relative(finc[k], kr[g].lambda * fw[g], 1e-6));
      EXPECT_TRUE(near_relative(dendf[k], kr[g].dendf, 1e-6));
    }
  }
}

// The Wald F of the last term group of pb after the others at V: b′(Var b)⁻¹b / q over its estimates.
double last_term_f(const oracle::problem &pb, const oracle::matrix &V) {
  const oracle::matrix b = oracle::reml_at(V, pb.X, pb.y).b;
  const oracle::matrix phi =
      oracle::cholesky(oracle::multiply(pb.X, oracle::cholesky(V).solve(pb.X), true)).inverse();
  const int q = pb.term_columns.back(), s = pb.X.cols - q;
  std::vector<int> last;
  for (int j = s; j < pb.X.cols; ++j)
    last.push_back(j);
  const std::vector<int> one = {0};
  const oracle::matrix bq = oracle::sub_block(b, last, one);
  const oracle::matrix w = oracle::cholesky(oracle::sub_block(phi, last, last)).solve(bq);
  double t = 0.0;
  for (int i = 0; i < q; ++i)
    t += bq(i, 0) * w(i, 0);
  return t / q;
}

// Conditional tests: each term after every term whose factors do not include all of its own (the mean
// alone), with the three- and four-way terms' containment read from the left-nested factors. F-con and
// DenDF against the dense Kenward-Roger test of the term entered last into that model, at the components.
TEST_F(three_way, ConditionalTestsFollowTheContainmentOfTheFactors) {
  for (const fit_case &c : {fit_case{"mu + A*B*C", "blk", three_factors, three_way_terms, 12},
                            fit_case{"mu + A*B*C*D", "blk", four_factors, four_way_terms, 16}}) {
    SCOPED_TRACE(c.fixed);
    const factorial &f = c.data();
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job_text(c, R"( "wald": {"ss_type": "conditional"},)")), 0) << host.all_messages();
    ASSERT_EQ(host.texts("TABLE_WALD:LABEL"), c.wald);
    dense_fixed d;
    ASSERT_NO_FATAL_FAILURE(read_fixed_part(host, f, c.wald, c.rank, c.random, d));
    ASSERT_EQ(d.hidden, 0u);
    // The dense fit of the whole model: its components and its inverse AI matrix weigh every test.
    oracle::problem &full = d.pb;
    full.Z = oracle::matrix(full.X.rows, f.blocks);
    for (int i = 0; i < full.X.rows; ++i)
      full.Z(i, f.blk[static_cast<std::size_t>(i)] - 1) = 1.0;
    full.G = oracle::matrix::identity(f.blocks);
    const oracle::fit dense = oracle::reml_fit(full);
    oracle::matrix v = shared_group(f.blk);
    for (int i = 0; i < v.rows; ++i)
      for (int j = 0; j < v.cols; ++j)
        v(i, j) = dense.sigma2_u() * v(i, j) + (i == j ? dense.sigma2 : 0.0);
    const std::vector<double> fcon = host.reals("TABLE_WALD:FCON"), dendf = host.reals("TABLE_WALD:DENDF");
    ASSERT_EQ(fcon.size(), c.wald.size());
    ASSERT_EQ(dendf.size(), c.wald.size());
    const auto contains = [&](const std::string &outer, const std::string &inner) {
      const std::vector<std::string> o = split(outer, ':');
      for (const std::string &factor : split(inner, ':'))
        if (std::find(o.begin(), o.end(), factor) == o.end())
          return false;
      return true;
    };
    for (std::size_t k = 0; k < c.wald.size(); ++k) {
      SCOPED_TRACE(c.wald[k]);
      std::vector<int> model;
      for (std::size_t t = 0; t < c.wald.size() && k > 0; ++t)
        if (t != k && !contains(c.wald[t], c.wald[k]))
          model.push_back(static_cast<int>(t));
      model.push_back(static_cast<int>(k));
      const oracle::problem pb = oracle::with_terms(full, model);
      const oracle::kr_test kr = oracle::kenward_roger(pb, dense).back();
      const double fk = last_term_f(pb, v);
      EXPECT_TRUE(near_relative(fcon[k], kr.lambda * fk, 1e-6)) << fcon[k] << " vs " << kr.lambda * fk;
      EXPECT_TRUE(near_relative(dendf[k], kr.dendf, 1e-6));
    }
  }
}

// The cells of A:B:C (A slowest, C fastest) and of A:B averaged over C with equal weights, the block not
// named and without a fixed margin so left out: x′b and √(x′Φx) of dense generalised least squares on the
// cell means at the fit's components, Φ = (X′V⁻¹X)⁻¹.
TEST_F(three_way, PredictionsOfTheCellsAndOfAMarginAveragedOverC) {
  const factorial &f = three_factors();
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(R"({"model": {"response": "y", "fixed": "mu + A*B*C", "random": "blk"},)"
                         R"( "predict": [{"classify": "A:B:C"}, {"classify": "A:B"}], "options": {)" +
                         converge_tightly + "}}"),
            0)
      << host.all_messages();
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  const int n = static_cast<int>(f.level.size()), cells = 12;
  oracle::matrix X(n, cells), V(n, n);
  for (int i = 0; i < n; ++i) {
    const std::vector<int> &l = f.level[static_cast<std::size_t>(i)];
    X(i, ((l[0] - 1) * 3 + l[1] - 1) * 2 + l[2] - 1) = 1.0;
    for (int j = 0; j < n; ++j)
      V(i, j) = (i == j ? sigma[1] : 0.0) +
                (f.blk[static_cast<std::size_t>(i)] == f.blk[static_cast<std::size_t>(j)] ? sigma[0] : 0.0);
  }
  const oracle::reml_at_v at = oracle::reml_at(V, X, f.d.pb.y);
  const oracle::matrix phi =
      oracle::cholesky(oracle::multiply(X, oracle::cholesky(V).solve(X), true)).inverse();
  // Each predicted row as weights on the cells.
  const auto expect_rows = [&](const std::string &table, const std::vector<std::vector<double>> &weights,
                               const std::vector<std::vector<std::string>> &labels) {
    SCOPED_TRACE(table);
    const std::vector<double> value = host.reals(table + ":VALUE"), se = host.reals(table + ":SE");
    ASSERT_EQ(value.size(), weights.size()) << host.all_messages();
    ASSERT_EQ(se.size(), weights.size());
    for (std::size_t c = 0; c < labels.size(); ++c)
      EXPECT_EQ(host.texts(table + ":LABEL_" + std::to_string(c + 1)), labels[c]);
    for (std::size_t r = 0; r < weights.size(); ++r) {
      double v = 0.0, var = 0.0;
      for (int p = 0; p < cells; ++p) {
        v += weights[r][static_cast<std::size_t>(p)] * at.b.a[static_cast<std::size_t>(p)];
        for (int q = 0; q < cells; ++q)
          var +=
              weights[r][static_cast<std::size_t>(p)] * phi(p, q) * weights[r][static_cast<std::size_t>(q)];
      }
      EXPECT_NEAR(value[r], v, 1e-6 * std::abs(v)) << "row " << r;
      EXPECT_NEAR(se[r], std::sqrt(var), 1e-6 * std::sqrt(var)) << "row " << r;
    }
  };
  std::vector<std::vector<double>> cell_rows, ab_rows;
  std::vector<std::vector<std::string>> cell_labels(3), ab_labels(2);
  for (int a = 1; a <= 2; ++a)
    for (int b = 1; b <= 3; ++b) {
      ab_rows.emplace_back(cells, 0.0);
      ab_labels[0].push_back(std::to_string(a));
      ab_labels[1].push_back(std::to_string(b));
      for (int c = 1; c <= 2; ++c) {
        const int p = ((a - 1) * 3 + b - 1) * 2 + c - 1;
        cell_rows.emplace_back(cells, 0.0);
        cell_rows.back()[static_cast<std::size_t>(p)] = 1.0;
        ab_rows.back()[static_cast<std::size_t>(p)] = 0.5;
        for (const auto &[k, l] : {std::pair{0, a}, std::pair{1, b}, std::pair{2, c}})
          cell_labels[static_cast<std::size_t>(k)].push_back(std::to_string(l));
      }
    }
  expect_rows("TABLE_PREDICT_1", cell_rows, cell_labels);
  expect_rows("TABLE_PREDICT_2", ab_rows, ab_labels);
}

// Every table and scalar of a fit, each cell as written.
std::string every_output(fit_host &host) {
  std::string out;
  const std::string names = codr_testing::output_json(&host.h, "AVAILABLE_OUTPUT").text;
  std::vector<std::string> ids;
  for (const std::string prefix : {"\"TABLE_", "\"SCALAR_"})
    for (std::size_t at = names.find(prefix); at != std::string::npos; at = names.find(prefix, at + 1)) {
      const std::string id = names.substr(at + 1, names.find('"', at + 1) - at - 1);
      if (id.find(':') == std::string::npos && std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    }
  for (const std::string &id : ids) {
    out += "== " + id + "\n";
    if (id.rfind("SCALAR_", 0) == 0) {
      out += codr_testing::output_json(&host.h, id).text + "\n";
      continue;
    }
    int32_t status = -1, lrv = 0, liv = 0, lcv = 0;
    codr_output_table_data(&status, &host.h, id.data(), len(id), nullptr, &lrv, nullptr, &liv, nullptr, &lcv);
    std::vector<double> rv(static_cast<std::size_t>(std::max(lrv, 1)));
    std::vector<int32_t> iv(static_cast<std::size_t>(std::max(liv, 1)));
    std::string cv(static_cast<std::size_t>(std::max(lcv, 1)), '\0');
    codr_output_table_data(&status, &host.h, id.data(), len(id), rv.data(), &lrv, iv.data(), &liv, cv.data(),
                           &lcv);
    char number[32];
    for (int32_t k = 0; k < lrv; ++k) {
      std::snprintf(number, sizeof number, "%.17g ", rv[static_cast<std::size_t>(k)]);
      out += number;
    }
    for (int32_t k = 0; k < liv; ++k)
      out += std::to_string(iv[static_cast<std::size_t>(k)]) + " ";
    std::replace(cv.begin(), cv.end(), '\0', '|');
    out += cv + "\n";
  }
  return out;
}

// The interactions written as nodes nested to the left, as a host may hand them over, are the formula's
// terms: every table and scalar of the fit is the same, names and labels included.
TEST_F(three_way, LeftNestedNodesGiveTheFormulasTables) {
  const factorial &f = three_factors();
  const std::string predict = R"(, "predict": [{"classify": "A:B:C"}, {"classify": "A:B"}]})";
  const std::string formula =
      R"({"model": {"response": "y", "fixed": "mu + A*B*C", "random": "blk + A:B:blk"})" + predict;
  const std::string nodes =
      R"({"model": {"response": "y", "fixed": {"terms": ["mu", "A", "B", "C", {"interaction": ["A", "B"]},)"
      R"( {"interaction": ["A", "C"]}, {"interaction": ["B", "C"]},)"
      R"( {"interaction": [{"interaction": ["A", "B"]}, "C"]}]},)"
      R"( "random": {"terms": ["blk", {"interaction": [{"interaction": ["A", "B"]}, "blk"]}]}})" +
      predict;
  std::vector<std::string> outputs;
  for (const std::string &job : {formula, nodes}) {
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    outputs.push_back(every_output(host));
  }
  EXPECT_NE(outputs[0].find("A:B:C_2.003.002"), std::string::npos);
  EXPECT_NE(outputs[0].find("A:B:blk!IDV_V"), std::string::npos);
  EXPECT_EQ(outputs[0], outputs[1]);
}

// With level names the rows of A:B:C show each factor's name in the order written, as A:B shows its
// two, and A:B:C:D likewise (no block numbers, no label repeated within the term).
TEST_F(three_way, RowsOfTheTermNameTheLevelsOfEachFactor) {
  std::string csv;
  oracle::seeded rng(71);
  for (int k = 1; k <= 3; ++k)
    for (int a = 1; a <= 2; ++a)
      for (int b = 1; b <= 3; ++b)
        for (int c = 1; c <= 2; ++c)
          for (int d = 1; d <= 2; ++d)
            csv += std::to_string(10.0 + a - 0.5 * b + 0.2 * c * d + rng.normal()) + ",\"a" +
                   std::to_string(a) + "\",\"b" + std::to_string(b) + "\",\"c" + std::to_string(c) +
                   "\",\"d" + std::to_string(d) + "\",\"k" + std::to_string(k) + "\"\n";
  std::string variables = R"({"name": "y"})";
  for (const char *v : {"A", "B", "C", "D", "blk"})
    variables += R"(, {"name": ")" + std::string(v) + R"(", "field_type": "vt_string_factor"})";
  const std::string job =
      R"({"dataset": {"name": "named", "variables": [)" + variables + R"(]}, "data_file": {"name": ")" +
      file("named.csv", csv) +
      R"("}, "model": {"response": "y", "fixed": "mu + A*B*C + A:B:C:D", "random": "blk"}})";
  fit_host host;
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  const std::vector<std::string> labels = host.texts("TABLE_SLN:LABEL");
  std::vector<std::string> abc, abcd;
  for (const std::string &l : labels) {
    if (l.rfind("A:B:C_", 0) == 0)
      abc.push_back(l);
    if (l.rfind("A:B:C:D_", 0) == 0)
      abcd.push_back(l);
  }
  std::vector<std::string> want_abc, want_abcd;
  for (int a = 1; a <= 2; ++a)
    for (int b = 1; b <= 3; ++b)
      for (int c = 1; c <= 2; ++c) {
        const std::string cell =
            "a" + std::to_string(a) + ".b" + std::to_string(b) + ".c" + std::to_string(c);
        want_abc.push_back("A:B:C_" + cell);
        for (int d = 1; d <= 2; ++d)
          want_abcd.push_back("A:B:C:D_" + cell + ".d" + std::to_string(d));
      }
  EXPECT_EQ(abc, want_abc);
  EXPECT_EQ(abcd, want_abcd);
}

// The animals of a pedigree recorded in every cell of A (2) by B (2): y carries the cells' means and an
// effect of each animal in each cell, correlated across animals by the relationship matrix. A factor with
// a relationship matrix written first or last in a three-way term takes the matrix: V = σ²_g [A ⊗ I of the
// cells] + σ²_e I, the dense log-likelihood at its maximum at the components of both orders. Written
// between the others it is refused before the fit.
TEST_F(three_way, RelationshipMatrixFirstOrLastInTheTerm) {
  const oracle::job_data animals = oracle::animal_job();
  std::vector<int> sire, dam;
  for (const std::string &line : scratch_lines(animals.pedigree)) {
    const std::vector<std::string> w = split(line, ' ');
    sire.push_back(std::stoi(w[1]));
    dam.push_back(std::stoi(w[2]));
  }
  const oracle::matrix a = oracle::relationship_matrix(sire, dam);
  const oracle::cholesky ca(a);
  const int count = static_cast<int>(sire.size());
  oracle::seeded rng(3301);
  factorial f;
  f.factors = {"A", "B"};
  std::vector<int> animal;
  std::vector<double> y, cell_effects;
  for (int cell = 0; cell < 4; ++cell) {
    std::vector<double> z(static_cast<std::size_t>(count)), g(static_cast<std::size_t>(count), 0.0);
    for (double &v : z)
      v = rng.normal();
    for (int i = 0; i < count; ++i)
      for (int k = 0; k <= i; ++k)
        g[static_cast<std::size_t>(i)] += 1.3 * ca.l(i, k) * z[static_cast<std::size_t>(k)];
    cell_effects.insert(cell_effects.end(), g.begin(), g.end());
  }
  for (int i = 20; i < count; ++i)
    for (int cell = 0; cell < 4; ++cell) {
      f.level.push_back({cell / 2 + 1, cell % 2 + 1});
      f.x.push_back(0.0);
      animal.push_back(i + 1);
      y.push_back(10.0 + 0.7 * (cell / 2) - 0.4 * (cell % 2) +
                  cell_effects[static_cast<std::size_t>(cell * count + i)] + rng.normal());
    }
  const std::size_t n = y.size();
  f.d.names = {"y", "A", "B", "animal"};
  f.d.nrow = static_cast<int>(n);
  f.d.data.resize(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    f.d.data[i] = y[i];
    f.d.data[n + i] = f.level[i][0];
    f.d.data[2 * n + i] = f.level[i][1];
    f.d.data[3 * n + i] = animal[i];
  }
  f.d.dataset = oracle::detail::describe("cells", f.d.nrow,
                                         {R"({"name": "y"})", oracle::detail::factor("A", 2),
                                          oracle::detail::factor("B", 2),
                                          R"({"name": "animal", "is_pedigree_factor": true})"});
  f.d.pb.y = y;
  // The products of the components: animals within a cell, residual.
  oracle::matrix kg(static_cast<int>(n), static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      kg(static_cast<int>(i), static_cast<int>(j)) =
          f.level[i] == f.level[j] ? a(animal[i] - 1, animal[j] - 1) : 0.0;
  const variance_model vm{{kg, oracle::matrix::identity(static_cast<int>(n))}, {}};
  const std::string pedigree = file("pedigree.txt", animals.pedigree);
  const auto job = [&](const std::string &term) {
    return R"({"pedigree_file": {"name": ")" + pedigree +
           R"("}, "model": {"response": "y", "fixed": "mu + A*B", "random": ")" + term +
           R"("}, "options": {)" + converge_tightly + "}}";
  };
  std::vector<double> logls;
  for (const std::string term : {"animal:A:B", "A:B:animal"}) {
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job(term)), 0) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    EXPECT_EQ(label[0].rfind(term + "!", 0), 0u) << label[0];
    dense_fixed d;
    ASSERT_NO_FATAL_FAILURE(read_fixed_part(host, f, {"mu", "A", "B", "A:B"}, 4, term, d));
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    oracle::expect_reml_maximum(
        *logl, [&](const std::vector<double> &theta) { return vm.V(theta); }, d.pb.X, d.pb.y, sigma, label);
    logls.push_back(*logl);
  }
  EXPECT_NEAR(logls[0], logls[1], 1e-6);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  EXPECT_EQ(host.process(job("A:animal:B")), 4);
  const std::vector<std::string> said = host.messages();
  EXPECT_NE(
      std::find(said.begin(), said.end(),
                "the relationship matrix of animal within the interaction A:animal:B (written neither first "
                "nor last) is not implemented yet"),
      said.end())
      << host.all_messages();
  EXPECT_TRUE(host.integers("TABLE_TRACE:ITER").empty());
}

// A node that nests an interaction to the right, A with B:C, is not formed: the two messages say how to
// write it and the job stops before the fit as not built (code 4), not with a fit whose design does not
// match its structures.
TEST_F(three_way, RightNestedNodeIsRefusedBeforeTheFit) {
  const factorial &f = three_factors();
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": ["mu", "A",)"
                          R"( {"interaction": ["A", {"interaction": ["B", "C"]}]}]}, "random": "blk"}})";
  EXPECT_EQ(host.process(job), 4);
  const std::vector<std::string> said = host.messages();
  for (const char *m : {"Sorry but Ondrel cannot form A:B:C properly.", "Specify this interaction as B:C.A"})
    EXPECT_NE(std::find(said.begin(), said.end(), m), said.end()) << host.all_messages();
  EXPECT_EQ(std::find(said.begin(), said.end(), "variance structure does not match data"), said.end());
  json_core json;
  const json_tree root(json.parse(codr_testing::output_json(&host.h, "ERROR_INFORMATION").text));
  ASSERT_TRUE(root);
  i8b code = 0;
  ASSERT_TRUE(json.get_integer(json.get(root.get(), "error_information.terminate_code"), code));
  EXPECT_TRUE(host.texts("TABLE_TRACE:LOGL").empty());
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  EXPECT_EQ(code, ehc_not_implemented);
}

} // namespace
} // namespace three_way_interactions_fit_test
} // namespace ondrel::fit_testing
