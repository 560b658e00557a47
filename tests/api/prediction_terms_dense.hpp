// Dense mixed-model equations of a model written as terms over named variables, for the prediction
// tests of structured models. A point gives each variable its values (a factor's weights over its
// levels, a covariate's value, any column a test derives from them); a term's columns are the Kronecker
// product of its variables' values, the first slowest. Each random term has a variance matrix of its own
// and R is σ²I or given whole, so the equations are
//   [W′R⁻¹W + blockdiag(0, G⁻¹)] [b; u] = W′R⁻¹y,   W = [X Z],
// solved as T(T′W′R⁻¹WT + blockdiag(0, G))⁺T′ with T = blockdiag(I, G), which needs no G⁻¹ (a component
// at zero is allowed). VALUE = x_p′[b̂; û], SE = √(x_p′C⁻x_p), SED = √((x_p − x_q)′C⁻(x_p − x_q)).
#pragma once

#include "dense_mme.hpp"
#include "fit_host.hpp"
#include "prediction_dense.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing::terms_dense {

// A point and the values of a term at it are those of the factorial prediction tests.
using point = prediction_data::dense_point;
using term = std::vector<std::string>;
using prediction_data::term_name;
using prediction_data::term_values;

inline std::vector<double> one_hot(int levels, int level) {
  return prediction_data::at_level(levels, level);
}
inline std::vector<double> equal(int levels) {
  return prediction_data::equal_weights(levels);
}

// Variance matrices of random terms.
inline oracle::matrix scaled_identity(int n, double v) {
  oracle::matrix m(n, n);
  for (int i = 0; i < n; ++i)
    m(i, i) = v;
  return m;
}
inline oracle::matrix ar1(int n, double rho, double v) {
  oracle::matrix m(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      m(i, j) = v * std::pow(rho, std::abs(i - j));
  return m;
}
inline oracle::matrix kronecker(const oracle::matrix &a, const oracle::matrix &b) {
  oracle::matrix m(a.rows * b.rows, a.cols * b.cols);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j)
      for (int k = 0; k < b.rows; ++k)
        for (int l = 0; l < b.cols; ++l)
          m(i * b.rows + k, j * b.cols + l) = a(i, j) * b(k, l);
  return m;
}

struct solution {
  oracle::matrix cinv;
  std::vector<double> sol;
  double quadratic(const std::vector<double> &x) const {
    double q = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j)
        q += x[i] * cinv(static_cast<int>(i), static_cast<int>(j)) * x[j];
    return q;
  }
  std::pair<double, double> predict(const std::vector<double> &x) const {
    double v = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
      v += x[i] * sol[i];
    return {v, std::sqrt(quadratic(x))};
  }
  double sed(std::vector<double> x, const std::vector<double> &y) const {
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] -= y[i];
    return std::sqrt(quadratic(x));
  }
};

struct random_term {
  term vars;
  oracle::matrix G; // its variance matrix (absolute)
};

struct model {
  std::vector<term> fixed = {};
  std::vector<random_term> random = {};
  // Derived variables added to every point (records and predictions) before the terms are read.
  std::function<void(point &)> derive = {};

  // The row of a point: the fixed terms, and the random terms whose names are in `included`, at the
  // point's values; the other random terms 0.
  std::vector<double> row(point p, const std::set<std::string> &included = {}) const {
    if (derive)
      derive(p);
    std::vector<double> x;
    for (const term &t : fixed)
      for (const double v : term_values(t, p))
        x.push_back(v);
    for (const random_term &t : random) {
      const bool in = included.count(term_name(t.vars)) != 0;
      for (const double v : term_values(t.vars, p))
        x.push_back(in ? v : 0.0);
    }
    return x;
  }

  // The solution of the equations of the records (their points and responses) with R = `R` whole.
  solution solve(const std::vector<point> &records, const std::vector<double> &y,
                 const oracle::matrix &R) const {
    std::set<std::string> every;
    for (const random_term &t : random)
      every.insert(term_name(t.vars));
    const int n = static_cast<int>(records.size());
    std::vector<std::vector<double>> w;
    for (const point &p : records)
      w.push_back(row(p, every));
    const int m = w.empty() ? 0 : static_cast<int>(w[0].size());
    int q = 0;
    for (const random_term &t : random)
      q += t.G.rows;
    const int p = m - q;
    // T = blockdiag(I, G); WT its columns.
    oracle::matrix T = oracle::matrix::identity(m);
    for (int at = p; const random_term &t : random) {
      for (int i = 0; i < t.G.rows; ++i)
        for (int j = 0; j < t.G.cols; ++j)
          T(at + i, at + j) = t.G(i, j);
      at += t.G.rows;
    }
    oracle::matrix W(n, m), Y(n, 1);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < m; ++c)
        W(r, c) = w[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      Y(r, 0) = y[static_cast<std::size_t>(r)];
    }
    const oracle::cholesky cr(R);
    const oracle::matrix WT = oracle::multiply(W, T);
    oracle::matrix M = oracle::multiply(WT, cr.solve(WT), true);
    for (int i = p; i < m; ++i)
      for (int j = p; j < m; ++j)
        M(i, j) += T(i, j);
    const oracle::matrix Minv = pseudo_inverse(M);
    solution s;
    s.cinv = oracle::multiply(oracle::multiply(T, Minv), [&] {
      oracle::matrix Tt(m, m);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
          Tt(i, j) = T(j, i);
      return Tt;
    }());
    const oracle::matrix b = oracle::multiply(s.cinv, oracle::multiply(W, cr.solve(Y), true));
    for (int i = 0; i < m; ++i)
      s.sol.push_back(b(i, 0));
    return s;
  }
  solution solve(const std::vector<point> &records, const std::vector<double> &y, double sigma2) const {
    return solve(records, y, scaled_identity(static_cast<int>(records.size()), sigma2));
  }
};

// The TABLE_VARCOMP value labelled `label` exactly.
inline double component(fit_host &host, const std::string &label) {
  const std::vector<std::string> labels = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  for (std::size_t k = 0; k < labels.size() && k < sigma.size(); ++k)
    if (labels[k] == label)
      return sigma[k];
  std::string all;
  for (const std::string &l : labels)
    all += " [" + l + "]";
  ADD_FAILURE() << "no component " << label << " among" << all << "\n" << host.all_messages();
  return std::nan("");
}

// VALUE and SE of each row of `table` equal the dense ones of `rows`, to 1e-8.
inline void expect_rows(fit_host &host, const std::string &table,
                        const std::vector<std::vector<double>> &rows, const solution &s) {
  const std::vector<double> value = host.reals(table + ":VALUE"), se = host.reals(table + ":SE");
  ASSERT_EQ(value.size(), rows.size()) << table << "\n" << host.all_messages();
  ASSERT_EQ(se.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [v, e] = s.predict(rows[i]);
    EXPECT_TRUE(near_relative(value[i], v, 1e-8)) << table << " row " << i << ": " << value[i] << " vs " << v;
    EXPECT_TRUE(near_relative(se[i], e, 1e-8)) << table << " row " << i << ": " << se[i] << " vs " << e;
  }
}

// The SED table of statement `statement` (each row PV_i, then SED(i, j), j < i) against the dense rows.
inline void expect_seds(fit_host &host, int statement, const std::vector<std::vector<double>> &rows,
                        const solution &s) {
  const std::vector<double> t = host.reals("TABLE_PREDICT_SED_" + std::to_string(statement) + ":VALUES");
  const std::size_t n = rows.size();
  ASSERT_EQ(t.size(), n * (n + 1) / 2) << host.all_messages();
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(near_relative(t[at++], s.predict(rows[i]).first, 1e-8)) << "PV " << i;
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_TRUE(near_relative(t[at++], s.sed(rows[i], rows[j]), 1e-8)) << "SED " << i << " " << j;
  }
}

} // namespace ondrel::fit_testing::terms_dense
