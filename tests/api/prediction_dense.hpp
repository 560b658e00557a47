// The factorial data of the prediction jobs (y, A (3), B (4), blk (6), x) and their dense mixed-model
// equations at a fit's own components, written with every level of each term: a predicted value and
// its SE are x_p′b̂ and √(σ̂² x_p′C⁻x_p) of an estimable row x_p, the same for any generalised inverse.
#pragma once

#include "dense_mme.hpp"
#include "fit_host.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing::prediction_data {

// `blocks` hides the blocks() job of fit_host.hpp here; users name it with a using-declaration.
constexpr int na = 3, nb = 4, blocks = 6;

struct factorial {
  oracle::job_data d;
  std::vector<int> a, b, k; // per record with a response, from 0
  std::vector<double> x;    // per record with a response
  double x_mean = 0.0;      // over the records with a response (the records the fit analyses)
  int empty = -1;           // the A:B cell a * nb + b (from 0) without records, -1 none
};

// balanced: every A:B cell once per block; otherwise one to three records a cell and block and about a
// tenth of the responses missing; `empty` (a * nb + b from 0) an A:B cell left without records.
inline factorial factorial_with_covariate(bool balanced, int empty = -1) {
  oracle::seeded rng(4711);
  std::vector<std::vector<double>> rows;
  for (int k = 1; k <= blocks; ++k) {
    const double u = 1.2 * rng.normal();
    for (int a = 1; a <= na; ++a)
      for (int b = 1; b <= nb; ++b) {
        int count = balanced ? 1 : rng.integer(1, 3);
        if ((a - 1) * nb + b - 1 == empty)
          count = 0;
        for (int r = 0; r < count; ++r) {
          const double x = 0.5 * rng.normal() + 0.1 * a;
          double y = 10.0 + 0.8 * a - 0.5 * b + 0.4 * (a == 2 && b == 3) + 0.7 * x + u + rng.normal();
          if (!balanced && rng.integer(1, 10) == 1)
            y = std::nan("");
          rows.push_back({y, static_cast<double>(a), static_cast<double>(b), static_cast<double>(k), x});
        }
      }
  }
  factorial f;
  f.empty = empty;
  oracle::job_data &d = f.d;
  d.names = {"y", "A", "B", "blk", "x"};
  d.nrow = static_cast<int>(rows.size());
  d.data.resize(5 * rows.size());
  int kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < 5; ++j)
      d.data[j * rows.size() + i] = rows[i][j];
    if (std::isnan(rows[i][0]))
      ++d.missing;
    else
      ++kept;
  }
  d.dataset = oracle::detail::describe("factorial", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("A", na),
                                        oracle::detail::factor("B", nb),
                                        oracle::detail::factor("blk", blocks), R"({"name": "x"})"});
  d.pb.X = oracle::matrix(kept, na * nb + 1);
  d.pb.Z = oracle::matrix(kept, blocks);
  d.pb.G = oracle::matrix::identity(blocks);
  d.pb.term_columns = {na * nb, 1};
  int r = 0;
  for (const std::vector<double> &row : rows) {
    if (std::isnan(row[0]))
      continue;
    const int a = static_cast<int>(row[1]) - 1, b = static_cast<int>(row[2]) - 1,
              k = static_cast<int>(row[3]) - 1;
    d.pb.y.push_back(row[0]);
    d.pb.X(r, a * nb + b) = 1.0;
    d.pb.X(r, na * nb) = row[4];
    d.pb.Z(r, k) = 1.0;
    f.a.push_back(a), f.b.push_back(b), f.k.push_back(k), f.x.push_back(row[4]);
    f.x_mean += row[4];
    ++r;
  }
  f.x_mean /= kept;
  return f;
}

// The dense equations at the fit's components, their inverse and solutions.
struct dense_solution {
  oracle::matrix cinv;
  std::vector<double> sol;
  double sigma2 = 0.0;
  // x_p'b and sqrt(s2 x_p' C^-1 x_p) of a row over all equations.
  std::pair<double, double> predict(const std::vector<double> &xp) const {
    double v = 0.0, q = 0.0;
    for (std::size_t i = 0; i < xp.size(); ++i) {
      v += xp[i] * sol[i];
      for (std::size_t j = 0; j < xp.size(); ++j)
        q += xp[i] * cinv(static_cast<int>(i), static_cast<int>(j)) * xp[j];
    }
    return {v, std::sqrt(sigma2 * q)};
  }
};

// The dense solution of a problem whose G already holds the variance ratios, scaled by s2.
inline dense_solution solve_dense(const oracle::problem &pb, double s2) {
  const dense_mme m = dense_equations(pb, 1.0);
  dense_solution out;
  out.cinv = pseudo_inverse(m.C);
  const oracle::matrix b = oracle::multiply(out.cinv, m.rhs);
  for (int i = 0; i < b.rows; ++i)
    out.sol.push_back(b(i, 0));
  out.sigma2 = s2;
  return out;
}

// A model term of the factorial data: its variables ("A", "B", "blk", "x"), the first slowest; the mean
// has none.
using dense_term = std::vector<std::string>;

// Regions: blocks 1-3 lie in region 1, blocks 4-6 in region 2 (a column only with_regions adds).
constexpr int regions = 2;
inline int region_of(int block) {
  return block * regions / blocks;
}

inline int levels_of(const std::string &v) {
  return v == "A" ? na : v == "B" ? nb : v == "blk" ? blocks : v == "reg" ? regions : 1;
}

// The factorial data with the region of each block as a factor "reg".
inline factorial with_regions(factorial f) {
  oracle::job_data &d = f.d;
  const auto n = static_cast<std::size_t>(d.nrow);
  d.names.push_back("reg");
  for (std::size_t i = 0; i < n; ++i)
    d.data.push_back(static_cast<double>(region_of(static_cast<int>(d.data[3 * n + i]) - 1) + 1));
  d.dataset = oracle::detail::describe(
      "factorial", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("A", na), oracle::detail::factor("B", nb),
       oracle::detail::factor("blk", blocks), R"({"name": "x"})", oracle::detail::factor("reg", regions)});
  return f;
}

inline std::string term_name(const dense_term &t) {
  std::string name = t.empty() ? "mu" : "";
  for (const std::string &v : t)
    name += (name.empty() ? "" : ":") + v;
  return name;
}

// The Kronecker product of two value lists, the first slowest.
inline std::vector<double> kronecker(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> out;
  for (const double x : a)
    for (const double y : b)
      out.push_back(x * y);
  return out;
}

// A point of the factorial data: each variable's values (a factor's weights over its levels, the
// covariate's value; "x2" the square of the covariate, for the quadratic that a polynomial basis spans).
using dense_point = std::map<std::string, std::vector<double>>;

inline std::vector<double> at_level(int levels, int level) {
  std::vector<double> w(static_cast<std::size_t>(levels), 0.0);
  w[static_cast<std::size_t>(level)] = 1.0;
  return w;
}
inline std::vector<double> equal_weights(int levels) {
  return std::vector<double>(static_cast<std::size_t>(levels), 1.0 / levels);
}

// The values of a term's columns at a point.
inline std::vector<double> term_values(const dense_term &t, const dense_point &p) {
  std::vector<double> v{1.0};
  for (const std::string &name : t)
    v = kronecker(v, p.at(name));
  return v;
}

struct dense_model {
  std::vector<dense_term> fixed, random;

  // The row of a point: every fixed term, and the random terms named in `included`, at the point's
  // values; the other random terms 0.
  std::vector<double> row(const dense_point &p, const std::set<std::string> &included = {}) const {
    std::vector<double> xp;
    for (const dense_term &t : fixed)
      for (const double v : term_values(t, p))
        xp.push_back(v);
    for (const dense_term &t : random) {
      const bool in = included.count(term_name(t)) != 0;
      int n = 1;
      for (const std::string &v : t)
        n *= levels_of(v);
      for (int k = 0; k < n; ++k)
        xp.push_back(in ? term_values(t, p)[static_cast<std::size_t>(k)] : 0.0);
    }
    return xp;
  }

  // The dense solution at the components the fit of `host` reports: each random term's row of
  // TABLE_VARCOMP is labelled with its name and "!", the residual variance is the last row.
  dense_solution fitted(fit_host &host, const factorial &f) const {
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    EXPECT_EQ(sigma.size(), random.size() + 1) << host.all_messages();
    EXPECT_EQ(label.size(), sigma.size());
    if (sigma.size() != random.size() + 1 || label.size() != sigma.size())
      return {};
    return fitted_at(f, random_components(label, sigma), sigma.back(), {});
  }

  // The variance of each random term, from the TABLE_VARCOMP row labelled with its name and "!".
  std::vector<double> random_components(const std::vector<std::string> &label,
                                        const std::vector<double> &sigma) const {
    std::vector<double> out;
    for (const dense_term &t : random) {
      const std::string name = term_name(t);
      double s = std::nan("");
      for (std::size_t k = 0; k < label.size() && k < sigma.size(); ++k)
        if (label[k].rfind(name + "!", 0) == 0)
          s = sigma[k];
      EXPECT_FALSE(std::isnan(s)) << "no component of " << name << " in TABLE_VARCOMP";
      out.push_back(s);
    }
    return out;
  }

  // The dense solution with random term variances `components` and R = s2 diag(1/w) over the records
  // with a response (`weights` empty: every w = 1): the rows of X, Z and y scaled by √w.
  dense_solution fitted_at(const factorial &f, const std::vector<double> &components, double s2,
                           const std::vector<double> &weights) const {
    const int n = static_cast<int>(f.a.size());
    std::vector<std::vector<double>> columns(f.a.size());
    std::vector<double> ratio;
    for (std::size_t r = 0; r < f.a.size(); ++r) {
      const dense_point p{{"A", at_level(na, f.a[r])},
                          {"B", at_level(nb, f.b[r])},
                          {"blk", at_level(blocks, f.k[r])},
                          {"reg", at_level(regions, region_of(f.k[r]))},
                          {"x", {f.x[r]}},
                          {"x2", {f.x[r] * f.x[r]}}};
      columns[r] = row(p, {});
      for (const dense_term &t : random)
        for (const double v : term_values(t, p))
          columns[r].push_back(v);
    }
    int p = 0;
    for (const dense_term &t : fixed)
      p += static_cast<int>(term_values(t, {{"A", equal_weights(na)},
                                            {"B", equal_weights(nb)},
                                            {"blk", equal_weights(blocks)},
                                            {"reg", equal_weights(regions)},
                                            {"x", {1.0}},
                                            {"x2", {1.0}}})
                                .size());
    for (std::size_t i = 0; i < random.size() && i < components.size(); ++i) {
      int levels = 1;
      for (const std::string &v : random[i])
        levels *= levels_of(v);
      for (int k = 0; k < levels; ++k)
        ratio.push_back(components[i] / s2);
    }
    // The fixed columns of `row` are followed by zeros for every random term; the random columns
    // were appended after them.
    const int q = static_cast<int>(ratio.size());
    oracle::problem pb;
    pb.X = oracle::matrix(n, p);
    pb.Z = oracle::matrix(n, q);
    pb.G = oracle::matrix(q, q);
    pb.y = f.d.pb.y;
    for (int r = 0; r < n; ++r) {
      const std::vector<double> &c = columns[static_cast<std::size_t>(r)];
      const double w = weights.empty() ? 1.0 : std::sqrt(weights[static_cast<std::size_t>(r)]);
      for (int k = 0; k < p; ++k)
        pb.X(r, k) = w * c[static_cast<std::size_t>(k)];
      for (int k = 0; k < q; ++k)
        pb.Z(r, k) = w * c[static_cast<std::size_t>(p + q + k)];
      pb.y[static_cast<std::size_t>(r)] *= w;
    }
    for (int k = 0; k < q; ++k)
      pb.G(k, k) = ratio[static_cast<std::size_t>(k)];
    return solve_dense(pb, s2);
  }
};

// Each row of `table` (VALUE and SE) equals the dense prediction of its row of `rows`, to 1e-8.
inline void expect_prediction_rows(fit_host &host, const std::string &table,
                                   const std::vector<std::vector<double>> &rows, const dense_solution &s) {
  const std::vector<double> value = host.reals(table + ":VALUE"), se = host.reals(table + ":SE");
  ASSERT_EQ(value.size(), rows.size()) << host.all_messages();
  ASSERT_EQ(se.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [v, e] = s.predict(rows[i]);
    EXPECT_TRUE(near_relative(value[i], v, 1e-8)) << table << " row " << i << ": " << value[i] << " vs " << v;
    EXPECT_TRUE(near_relative(se[i], e, 1e-8)) << table << " row " << i << ": " << se[i] << " vs " << e;
  }
}

} // namespace ondrel::fit_testing::prediction_data
