// A residual model the job gives ("residual" of the model), fitted through codr.h: the records come
// in shuffled, the fit sorts them into the residual's section, row and column order, and the fit
// equals a dense REML computation written here on the records in that order. Residual structures the
// fit cannot evaluate yet are refused before any iteration.
#include "fit_host.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace residual_model_fit_test {
namespace {

using oracle::matrix;

// A field trial of `sites` sites, each of 6 rows by 4 columns; each row is a block holding the four
// treatments in a random order. Variables: y, treatment, block (numbered across sites), Row, Column,
// Site. The records are handed over in a shuffled order.
struct trial {
  struct plot {
    int site = 0, row = 0, column = 0, treatment = 0, block = 0;
    double y = 0.0;
  };
  int sites = 1;
  std::vector<plot> plots; // in the shuffled order the host gives
  static constexpr int rows = 6, columns = 4, treatments = 4;

  explicit trial(int site_count, std::uint64_t seed = 2718) : sites(site_count) {
    oracle::seeded rng(seed);
    const double effect[treatments] = {0.0, 1.2, -0.8, 2.5};
    for (int s = 1; s <= sites; ++s) {
      const double sigma_e = s == 1 ? 0.7 : 1.6;
      for (int r = 1; r <= rows; ++r) {
        std::array<int, treatments> t{1, 2, 3, 4};
        for (int k = treatments - 1; k > 0; --k)
          std::swap(t[static_cast<std::size_t>(k)], t[static_cast<std::size_t>(rng.integer(0, k))]);
        const double u = 1.1 * rng.normal();
        for (int c = 1; c <= columns; ++c) {
          const int tr = t[static_cast<std::size_t>(c - 1)];
          plots.push_back({s, r, c, tr, (s - 1) * rows + r,
                           30.0 + 3.0 * (s - 1) + effect[tr - 1] + u + sigma_e * rng.normal()});
        }
      }
    }
    for (int k = static_cast<int>(plots.size()) - 1; k > 0; --k)
      std::swap(plots[static_cast<std::size_t>(k)], plots[static_cast<std::size_t>(rng.integer(0, k))]);
  }

  int n() const { return static_cast<int>(plots.size()); }

  oracle::job_data host_data() const {
    oracle::job_data d;
    d.names = {"y", "treatment", "block", "Row", "Column", "Site"};
    d.nrow = n();
    d.data.resize(static_cast<std::size_t>(6 * n()));
    for (int i = 0; i < n(); ++i) {
      const plot &p = plots[static_cast<std::size_t>(i)];
      const double v[6] = {p.y,           double(p.treatment), double(p.block),
                           double(p.row), double(p.column),    double(p.site)};
      for (int j = 0; j < 6; ++j)
        d.data[static_cast<std::size_t>(j * n() + i)] = v[j];
    }
    d.dataset = oracle::detail::describe(
        "trial", n(),
        {R"({"name": "y"})", oracle::detail::factor("treatment", treatments),
         oracle::detail::factor("block", rows * sites), oracle::detail::factor("Row", rows),
         oracle::detail::factor("Column", columns), oracle::detail::factor("Site", sites)});
    return d;
  }

  // The plots in the order of `key` (input order breaks ties).
  template <class Key> std::vector<plot> sorted(Key key) const {
    std::vector<plot> out = plots;
    std::stable_sort(out.begin(), out.end(), [&](const plot &a, const plot &b) { return key(a) < key(b); });
    return out;
  }
};

// y = Xb + Zu + e with X the mean and the treatments 2..4 (and the sites 2.. when `site_means`),
// Z the blocks, V = σ²_b ZZ′ + R, R diagonal with the variance of each plot's residual section.
struct dense_model {
  matrix X, Z;
  std::vector<double> y;
  std::vector<int> section; // per plot, from 0
  int sections = 1;

  dense_model(const std::vector<trial::plot> &plots, int blocks, int section_count,
              int (*section_of)(const trial::plot &), bool site_means)
      : sections(section_count) {
    const int n = static_cast<int>(plots.size());
    const int site_columns = site_means ? blocks / trial::rows - 1 : 0;
    X = matrix(n, trial::treatments + site_columns);
    Z = matrix(n, blocks);
    for (int i = 0; i < n; ++i) {
      const trial::plot &p = plots[static_cast<std::size_t>(i)];
      X(i, 0) = 1.0;
      if (p.treatment > 1)
        X(i, p.treatment - 1) = 1.0;
      if (site_means && p.site > 1)
        X(i, trial::treatments + p.site - 2) = 1.0;
      Z(i, p.block - 1) = 1.0;
      y.push_back(p.y);
      section.push_back(section_of(p));
    }
  }

  int n() const { return X.rows; }

  // V at θ = (σ²_b, σ²_1, ..., σ²_sections).
  matrix v(const std::vector<double> &theta) const {
    matrix out(n(), n());
    for (int i = 0; i < n(); ++i) {
      for (int j = 0; j < n(); ++j) {
        double s = 0.0;
        for (int k = 0; k < Z.cols; ++k)
          s += Z(i, k) * Z(j, k);
        out(i, j) = theta[0] * s;
      }
      out(i, i) += theta[static_cast<std::size_t>(1 + section[static_cast<std::size_t>(i)])];
    }
    return out;
  }

  // Py and the REML log-likelihood without its constant: −½[log|V| + log|X′V⁻¹X| + y′Py].
  struct evaluation {
    double loglik = 0.0;
    std::vector<double> py;
  };
  evaluation evaluate(const std::vector<double> &theta) const {
    const oracle::cholesky vc(v(theta));
    matrix yv(n(), 1);
    yv.a = y;
    const matrix vx = vc.solve(X), vy = vc.solve(yv);
    const oracle::cholesky xvx(oracle::multiply(X, vx, true));
    const matrix b = xvx.solve(oracle::multiply(X, vy, true));
    evaluation e;
    e.py.resize(static_cast<std::size_t>(n()));
    double ypy = 0.0;
    for (int i = 0; i < n(); ++i) {
      double s = vy(i, 0);
      for (int k = 0; k < X.cols; ++k)
        s -= vx(i, k) * b(k, 0);
      e.py[static_cast<std::size_t>(i)] = s;
      ypy += y[static_cast<std::size_t>(i)] * s;
    }
    e.loglik = -0.5 * (vc.logdet + xvx.logdet + ypy);
    return e;
  }

  // Fitted values Xb + Zu = y − R·Py.
  std::vector<double> fitted(const std::vector<double> &theta) const {
    const evaluation e = evaluate(theta);
    std::vector<double> out(static_cast<std::size_t>(n()));
    for (int i = 0; i < n(); ++i)
      out[static_cast<std::size_t>(i)] =
          y[static_cast<std::size_t>(i)] -
          theta[static_cast<std::size_t>(1 + section[static_cast<std::size_t>(i)])] *
              e.py[static_cast<std::size_t>(i)];
    return out;
  }

  // dL/d(log θ_k) by central differences.
  std::vector<double> score(const std::vector<double> &theta) const {
    std::vector<double> out;
    const double h = 1e-5;
    for (std::size_t k = 0; k < theta.size(); ++k) {
      std::vector<double> up = theta, down = theta;
      up[k] *= std::exp(h);
      down[k] *= std::exp(-h);
      out.push_back((evaluate(up).loglik - evaluate(down).loglik) / (2.0 * h));
    }
    return out;
  }
};

// The components the fit reports (the block component, then one residual variance per section), checked
// as the dense REML maximum: the reported LogL is the dense log-likelihood there and the dense score
// vanishes. Empty when the fit reports another count.
std::vector<double> reported_maximum(fit_host &host, const dense_model &dm) {
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  EXPECT_EQ(sigma.size(), static_cast<std::size_t>(1 + dm.sections)) << host.all_messages();
  const std::optional<double> loglik = host.real_scalar("SCALAR_LOGLIK");
  EXPECT_TRUE(loglik);
  if (sigma.size() != static_cast<std::size_t>(1 + dm.sections) || !loglik)
    return {};
  const dense_model::evaluation e = dm.evaluate(sigma);
  EXPECT_NEAR(*loglik, e.loglik, 1e-8 * std::abs(e.loglik));
  for (double s : dm.score(sigma))
    EXPECT_LT(std::abs(s), 1e-5);
  return sigma;
}

int one_section(const trial::plot &) {
  return 0;
}
int site_section(const trial::plot &p) {
  return p.site - 1;
}
int treatment_section(const trial::plot &p) {
  return p.treatment - 1;
}

std::string job_text(const std::string &residual, bool site_means) {
  return R"({"model": {"response": "y", "fixed": "mu + treatment)" +
         std::string(site_means ? " + Site" : "") + R"(", "random": "block", "residual": ")" + residual +
         R"("}, "options": {)" + converge_tightly + "}}";
}

struct residual_case {
  const char *residual;
  int sites;
  int (*section_of)(const trial::plot &);
  int sections;
  bool grid; // records sorted by site, row, column; otherwise by section, then input order
  // Records sorted by block, then treatment (an identity product over those two factors).
  bool block_by_treatment = false;
};

// The records come back in the residual's order; the components, the log-likelihood and every fitted
// value equal the dense REML fit on the records in that order, and the dense score vanishes at the
// reported components (a design left in the input order would fit other values to other plots).
TEST(residual_model_fit, ShuffledRecordsAreSortedIntoTheResidualLayout) {
  const residual_case cases[] = {
      {"id(Row):id(Column)", 1, one_section, 1, true},
      {"at(Site):id(Row):id(Column)", 2, site_section, 2, true},
      {"at(treatment):units", 1, treatment_section, 4, false},
      {"id(block):id(treatment)", 1, one_section, 1, false, true},
  };
  for (const residual_case &c : cases) {
    SCOPED_TRACE(c.residual);
    const trial t(c.sites);
    const oracle::job_data d = t.host_data();
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const bool site_means = c.sites > 1;
    const int status = host.process(job_text(c.residual, site_means));
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<trial::plot> order =
        c.block_by_treatment ? t.sorted([](const trial::plot &p) { return std::array{p.block, p.treatment}; })
        : c.grid             ? t.sorted([](const trial::plot &p) {
                                 return std::array{p.site, p.row, p.column};
                               })
                             : t.sorted([&](const trial::plot &p) { return c.section_of(p); });
    const dense_model dm(order, trial::rows * c.sites, c.sections, c.section_of, site_means);

    // The block component first, then one residual variance per section.
    const std::vector<double> theta = reported_maximum(host, dm);
    ASSERT_FALSE(theta.empty());

    const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
    ASSERT_EQ(yhat.size(), static_cast<std::size_t>(t.n()));
    const std::vector<double> expected = dm.fitted(theta);
    for (int i = 0; i < t.n(); ++i)
      EXPECT_NEAR(yhat[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)],
                  1e-6 * std::abs(expected[static_cast<std::size_t>(i)]))
          << "plot " << i;
  }
}

} // namespace
} // namespace residual_model_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace residual_model_fit_test {
namespace {

// Residual structures the fit cannot evaluate yet are refused before any iteration (code 4); a grid
// the records do not fill ends the job with the layout messages, never with a fit.
TEST(residual_model_fit, UnbuiltStructuresAreRefusedAndAnIncompleteGridFails) {
  const trial t(1);
  const oracle::job_data full = t.host_data();
  for (const std::string residual :
       {"ante(Row):ar1(Column)", "id(Row):diag(Column)", "chol(Row,1):id(Column)"}) {
    SCOPED_TRACE(residual);
    fit_host host;
    ASSERT_EQ(host.dataset(full), 0);
    ASSERT_EQ(host.monitor(), 0);
    EXPECT_EQ(host.process(job_text(residual, false)), 4);
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "the residual model " + residual + " is not implemented yet"),
              m.end())
        << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    for (const std::string &text : monitor_texts())
      EXPECT_EQ(text.find("\"trace\""), std::string::npos) << text;
  }

  // A generalised model's residual is its working weights: a given one is refused.
  {
    fit_host host;
    ASSERT_EQ(host.dataset(full), 0);
    const std::string job = R"j({"model": {"response": "y", "fixed": "mu + treatment", "random": "block", )j"
                            R"j("family": {"name": "poisson"}, "residual": "id(Row):id(Column)"}})j";
    EXPECT_EQ(host.process(job), 4);
    const std::vector<std::string> m = host.messages();
    const std::string refusal = "a residual model on a weighted or generalised model is not implemented yet";
    EXPECT_NE(std::find(m.begin(), m.end(), refusal), m.end()) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }

  trial missing_plot = t;
  missing_plot.plots.erase(missing_plot.plots.begin() + 5);
  const oracle::job_data d = missing_plot.host_data(); // the host keeps its data set while it fits
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_GT(host.process(job_text("id(Row):id(Column)", false)), 0);
  const std::vector<std::string> m = host.messages();
  for (const char *text :
       {"R structures do not match records in data.", "Spatial Layout is not rectangular grid"})
    EXPECT_NE(std::find(m.begin(), m.end(), text), m.end()) << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

} // namespace
} // namespace residual_model_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace residual_model_fit_test {
namespace {

// Three plots missing from the 6 x 4 grid, the grid's factors named and mv in the model (its missing
// responses kept): the plots are
// made up while the data are read (level 1 in the factors, no response) and sorted into the grid with
// the others, so TABLE_YHT has a row for every plot and none for a made-up one's response; the fit is
// the dense REML fit on the observed plots in row and column order.
TEST(residual_model_fit, MissingPlotsOfTheGridAreMadeUpAndFitAsMissing) {
  const trial full(1);
  trial t = full;
  std::vector<trial::plot> removed;
  for (const int k : {3, 11, 17}) // from the shuffled order: three different plots
    removed.push_back(full.plots[static_cast<std::size_t>(k)]);
  t.plots.erase(std::remove_if(t.plots.begin(), t.plots.end(),
                               [&](const trial::plot &p) {
                                 return std::any_of(removed.begin(), removed.end(), [&](const trial::plot &q) {
                                   return q.row == p.row && q.column == p.column;
                                 });
                               }),
                t.plots.end());
  ASSERT_EQ(t.n(), full.n() - 3);
  const oracle::job_data d = t.host_data();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + treatment", "random": "block", )"
                          R"x("sparse": "mv", "residual": "id(Row):id(Column)"}, "options": {)x" +
                          converge_tightly + R"x(, "rowfactor": "Row", "columnfactor": "Column", "missing_values": "mv_include"}})x";
  const int status = host.process(job);
  ASSERT_LE(status, 0) << host.all_messages();
  const std::vector<std::string> m = host.messages();
  for (const char *text : {"21 records obtained from the data file", "24 records required to complete the spatial grid",
                           "3 records being inserted to complete the grid"})
    EXPECT_NE(std::find(m.begin(), m.end(), text), m.end()) << host.all_messages();

  const std::vector<trial::plot> observed =
      t.sorted([](const trial::plot &p) { return std::array{p.row, p.column}; });
  const dense_model dm(observed, trial::rows, 1, one_section, false);
  const std::vector<double> sigma = reported_maximum(host, dm);
  ASSERT_FALSE(sigma.empty());

  // Every plot of the grid in row and column order; the made-up ones without a fitted value.
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), static_cast<std::size_t>(full.n()));
  const std::vector<double> expected = dm.fitted(sigma);
  std::size_t next = 0;
  for (int r = 1; r <= trial::rows; ++r)
    for (int c = 1; c <= trial::columns; ++c) {
      const double v = yhat[static_cast<std::size_t>((r - 1) * trial::columns + c - 1)];
      const bool made_up = std::any_of(removed.begin(), removed.end(),
                                       [&](const trial::plot &q) { return q.row == r && q.column == c; });
      SCOPED_TRACE("row " + std::to_string(r) + ", column " + std::to_string(c));
      if (made_up) {
        EXPECT_TRUE(std::isnan(v) || std::abs(v) < 1e-30) << v;
      } else {
        ASSERT_LT(next, expected.size());
        EXPECT_NEAR(v, expected[next], 1e-6 * std::abs(expected[next]));
        ++next;
      }
    }
}

// Two sites of the same grid, two plots missing from each, the site named as the grid's "section": the
// plots are made up section by section (each at its own site), and the fit with a residual variance per
// site is the dense REML fit on the observed plots in site, row and column order. Without the section
// every record is in one section, where two records share each position, and no plot is made up.
TEST(residual_model_fit, MissingPlotsOfEachSectionAreMadeUp) {
  const trial full(2);
  trial t = full;
  std::vector<trial::plot> removed; // site, row, column
  for (const std::array<int, 3> at : {std::array{1, 2, 3}, {1, 5, 1}, {2, 1, 4}, {2, 4, 2}})
    removed.push_back({.site = at[0], .row = at[1], .column = at[2]});
  const auto is_removed = [&](int site, int row, int column) {
    return std::any_of(removed.begin(), removed.end(), [&](const trial::plot &q) {
      return q.site == site && q.row == row && q.column == column;
    });
  };
  t.plots.erase(std::remove_if(t.plots.begin(), t.plots.end(),
                               [&](const trial::plot &p) { return is_removed(p.site, p.row, p.column); }),
                t.plots.end());
  ASSERT_EQ(t.n(), full.n() - 4);
  const oracle::job_data d = t.host_data();
  const auto job = [](const std::string &section) {
    return R"({"model": {"response": "y", "fixed": "mu + treatment + Site", "random": "block", )"
           R"x("sparse": "mv", "residual": "at(Site):id(Row):id(Column)"}, "options": {)x" +
           converge_tightly + R"x(, "rowfactor": "Row", "columnfactor": "Column", )x" + section +
           R"x("missing_values": "mv_include"}})x";
  };
  {
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(job(R"("section": "Site", )"));
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<std::string> m = host.messages();
    for (const char *text :
         {"44 records obtained from the data file", "48 records required to complete the spatial grid",
          "4 records being inserted to complete the grid"})
      EXPECT_NE(std::find(m.begin(), m.end(), text), m.end()) << host.all_messages();

    const std::vector<trial::plot> observed = t.sorted([](const trial::plot &p) {
      return std::array{p.site, p.row, p.column};
    });
    const dense_model dm(observed, trial::rows * 2, 2, site_section, true);
    const std::vector<double> sigma = reported_maximum(host, dm);
    ASSERT_FALSE(sigma.empty());

    // Every plot of both grids in site, row and column order; the made-up ones without a fitted value.
    const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
    ASSERT_EQ(yhat.size(), static_cast<std::size_t>(full.n()));
    const std::vector<double> expected = dm.fitted(sigma);
    std::size_t next = 0, k = 0;
    for (int s = 1; s <= 2; ++s)
      for (int r = 1; r <= trial::rows; ++r)
        for (int c = 1; c <= trial::columns; ++c, ++k) {
          const double v = yhat[k];
          SCOPED_TRACE("site " + std::to_string(s) + ", row " + std::to_string(r) + ", column " +
                       std::to_string(c));
          if (is_removed(s, r, c)) {
            EXPECT_TRUE(std::isnan(v) || std::abs(v) < 1e-30) << v;
          } else {
            ASSERT_LT(next, expected.size());
            EXPECT_NEAR(v, expected[next], 1e-6 * std::abs(expected[next]));
            ++next;
          }
        }
  }
  {
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    host.process(job(""));
    const std::vector<std::string> m = host.messages();
    EXPECT_EQ(std::find(m.begin(), m.end(), "4 records being inserted to complete the grid"), m.end())
        << host.all_messages();
    EXPECT_NE(host.all_messages().find("instances of row"), std::string::npos) << host.all_messages();
  }
}

} // namespace
} // namespace residual_model_fit_test
} // namespace ondrel::fit_testing
