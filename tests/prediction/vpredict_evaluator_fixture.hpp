// The VPREDICT evaluator's test fixture: a working set of ten parameters with a random positive
// definite sampling matrix, an empty TABLE_PVC, and the delta method with gradients by central
// differences, against which every appended value and row is checked.
#pragma once

#include "../model_description/md_testing.hpp"

#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_statements.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ondrel::vpredict_testing {

constexpr int n0 = 10;
using vec = std::vector<double>;
using function_of_theta = std::function<double(const vec &)>;

inline const vec theta0 = {2.0, 1.0, 4.0, 0.6, 0.5, 3.0, 1.5, 2.5, 0.8, 1.2};

// A random positive definite 10 x 10 matrix, full storage.
inline std::vector<vec> random_vvp() {
  std::mt19937_64 rng(125);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<vec> a(n0, vec(n0));
  for (auto &r : a)
    for (double &x : r)
      x = u(rng);
  std::vector<vec> v(n0, vec(n0, 0.0));
  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n0; ++j) {
      for (int k = 0; k < n0; ++k)
        v[i][j] += a[i][k] * a[j][k] / n0;
      if (i == j)
        v[i][j] += 0.1;
    }
  return v;
}

struct row_seen {
  std::string id, label, flag;
  double value, se;
};

// A working set of the ten parameters and an empty TABLE_PVC.
struct evaluator {
  error_handler eh;
  vpredict_parameters w;
  vpredict_kvectors kv;
  vcfunc_state state;
  output_table pvc;
  std::vector<vec> V = random_vvp();
  bool write_files = false;

  explicit evaluator(int npar = n0) {
    w.npar = npar;
    w.theta.allocate(1, n0);
    w.vc_labels.allocate(1, n0);
    w.VVP.allocate(1, n0 * (n0 + 1) / 2);
    const char *labels[n0] = {"s1", "A", "B", "s4", "s5", "s6", "s7", "s8", "s9", "s10"};
    for (int i = 1; i <= n0; ++i) {
      w.theta(i) = theta0[i - 1];
      w.vc_labels(i) = labels[i - 1];
      w.vc_labels(i).resize(vc_label_length, ' ');
      for (int j = 1; j <= i; ++j)
        w.VVP(vvp_position(i, j)) = V[i - 1][j - 1];
    }
    pvc.ott_setup(eh, "TABLE_PVC");
    pvc.ott_add_column(eh, 3, "ID");
    pvc.ott_add_column(eh, 3, "LABEL");
    pvc.ott_add_column(eh, 2, "VALUE");
    pvc.ott_add_column(eh, 2, "SE");
    pvc.ott_add_column(eh, 3, "FLG");
  }

  void run(const std::string &statement, i8b diagonal = 0) {
    std::string line = statement + std::string(75, ' ');
    new_vcfunc(eh, write_files, pvc, w, kv, line, diagonal, state);
  }

  std::vector<row_seen> rows() const {
    std::vector<row_seen> out;
    auto text = [&](i8b c, i8b r) { return pvc.string_col(c).elements(r).text.value_or("?"); };
    for (i8b r = 1; r <= pvc.nrows; ++r)
      out.push_back({text(1, r), text(2, r), text(3, r), pvc.real_col(1, r), pvc.real_col(2, r)});
    return out;
  }
  std::vector<std::string> messages() const { return md_testing::texts(eh); }
};

// Value and delta-method standard error of f at theta0, the gradient by central differences.
inline void delta(const function_of_theta &f, const std::vector<vec> &V, double &value, double &se) {
  value = f(theta0);
  vec g(n0);
  for (int i = 0; i < n0; ++i) {
    const double h = 1e-5 * std::max(1.0, std::abs(theta0[i]));
    vec up = theta0, down = theta0;
    up[i] += h;
    down[i] -= h;
    g[i] = (f(up) - f(down)) / (2 * h);
  }
  double v = 0.0;
  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n0; ++j)
      v += g[i] * V[i][j] * g[j];
  se = std::copysign(std::sqrt(std::abs(v)), v);
}

inline ::testing::AssertionResult close(double got, double want, double tol) {
  if (std::abs(got - want) <= tol * std::max(1.0, std::abs(want)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " against " << want;
}

// theta_i, 1-based.
inline function_of_theta t(int i) {
  return [i](const vec &x) { return x[i - 1]; };
}
// k'theta + k[10] for coefficients k over the ten parameters and the constant.
inline function_of_theta linear(vec k) {
  k.resize(n0 + 1, 0.0);
  return [k](const vec &x) {
    double s = k[n0];
    for (int i = 0; i < n0; ++i)
      s += k[i] * x[i];
    return s;
  };
}
inline vec unit(std::initializer_list<std::pair<int, double>> terms) {
  vec k(n0 + 1, 0.0);
  for (auto [i, c] : terms)
    k[i - 1] = c;
  return k;
}

struct expected_row {
  std::string id, label;
  function_of_theta f;
};

struct statement_case {
  std::vector<std::string> statements;
  std::vector<expected_row> rows;      // each row's value and SE against its function
  std::vector<std::string> messages{}; // exactly these messages
  int npar_after = -1;                 // -1: 10 + the appended rows with an ID
};

inline void check_case(const statement_case &c, evaluator &e) {
  SCOPED_TRACE(c.statements.back());
  for (const std::string &s : c.statements)
    e.run(s);
  EXPECT_EQ(e.messages(), c.messages);
  EXPECT_FALSE(e.eh.terminate);
  for (i8b i = 1; i <= e.eh.message_count; ++i)
    EXPECT_EQ(e.eh.msg(i).location, 2);
  const std::vector<row_seen> rows = e.rows();
  ASSERT_EQ(rows.size(), c.rows.size());
  int appended = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r + 1));
    EXPECT_EQ(rows[r].id, c.rows[r].id);
    EXPECT_EQ(rows[r].label, c.rows[r].label);
    double value = 0.0, se = 0.0;
    delta(c.rows[r].f, e.V, value, se);
    EXPECT_TRUE(close(rows[r].value, value, 1e-12));
    EXPECT_TRUE(close(rows[r].se, se, 1e-7));
    EXPECT_EQ(rows[r].flag, se > 0.0 ? "" : "not estimable");
    if (!rows[r].id.empty() && std::stoi(rows[r].id) > n0)
      ++appended;
  }
  EXPECT_EQ(e.w.npar, c.npar_after >= 0 ? c.npar_after : n0 + appended);
}

// Parameters 1..f.size() of the working set hold the functions f of theta0, and the VVP matrix is
// the delta-method matrix J V J' of them, J by central differences.
inline void expect_delta_method_set(const evaluator &e, const std::vector<function_of_theta> &f,
                                    double tol = 1e-7) {
  std::vector<vec> g(f.size(), vec(n0));
  for (std::size_t a = 0; a < f.size(); ++a)
    for (int i = 0; i < n0; ++i) {
      const double h = 1e-5 * std::max(1.0, std::abs(theta0[i]));
      vec up = theta0, down = theta0;
      up[i] += h;
      down[i] -= h;
      g[a][i] = (f[a](up) - f[a](down)) / (2 * h);
    }
  for (std::size_t a = 0; a < f.size(); ++a) {
    EXPECT_TRUE(close(e.w.theta(static_cast<i8b>(a + 1)), f[a](theta0), 1e-12)) << a + 1;
    for (std::size_t b = 0; b <= a; ++b) {
      double v = 0.0;
      for (int i = 0; i < n0; ++i)
        for (int j = 0; j < n0; ++j)
          v += g[a][i] * e.V[i][j] * g[b][j];
      EXPECT_TRUE(close(e.w.VVP(vvp_position(static_cast<i8b>(a + 1), static_cast<i8b>(b + 1))), v, tol))
          << a + 1 << "," << b + 1;
    }
  }
}

} // namespace ondrel::vpredict_testing
