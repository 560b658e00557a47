// The quadrature pass on a small record store against a dense computation written here: the posterior
// weights of each group's points from the families' probability functions, the working variate,
// weight and quadrature columns of each row as posterior-weighted means over the points, and the
// correction block as the excess of the (record, point) pairs' weighted sums of squares and products
// of (z, quadrature columns) over those of the single rows.
#include "fit/aiquad.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace ondrel {
namespace aiquad_test {
namespace {

// Fields: 1 y, 2 total, 3 group, 4 covariate x, 5 offset. Design rows: (z, m quadrature columns, mu, x),
// then per group one summary row and one row per point, each of K = m + 3 entries.
struct quad_fixture {
  i8b q, m = 0, npts = 0, K = 0;
  std::vector<std::vector<wp>> records;
  i8b levels;
  std::vector<wp> Z, v, D, values, wts, b, offsets;
  std::vector<i8b> columns, starts;
  aiquad_state st;
  farray1<wp> block;

  quad_fixture(i8b q_, std::vector<std::vector<wp>> r, i8b levels_)
      : q(q_), records(std::move(r)), levels(levels_) {
    m = q * (q + 1) / 2;
    K = m + 3;
    // The three-point standard-normal rule (nodes 0, +-sqrt 3; weights 2/3, 1/6), tensor in q dimensions.
    const std::vector<wp> node{-std::sqrt(3.0), 0.0, std::sqrt(3.0)}, weight{1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0};
    npts = q == 1 ? 3 : 9;
    for (i8b k = 0; k < npts; ++k) {
      const std::size_t j = static_cast<std::size_t>(k % 3), i = static_cast<std::size_t>(k / 3);
      Z.push_back(node[j]);
      if (q == 2)
        Z.push_back(node[i]);
      v.push_back(q == 1 ? weight[j] : weight[i] * weight[j]);
    }
    for (const auto &rec : records) {
      starts.push_back(static_cast<i8b>(values.size()));
      D.push_back(1.0);
      if (q == 2)
        D.push_back(rec[3]);
      values.push_back(-9.0);
      columns.push_back(1);
      for (i8b i = 1; i <= m; ++i) {
        values.push_back(-9.0);
        columns.push_back(i + 1);
      }
      values.insert(values.end(), {1.0, rec[3]});
      columns.insert(columns.end(), {m + 2, m + 3});
    }
    for (i8b r = 0; r < levels * (npts + 1); ++r) {
      starts.push_back(static_cast<i8b>(values.size()));
      for (i8b c = 1; c <= K; ++c) {
        values.push_back(7.0); // stale values the pass must clear
        columns.push_back(c);
      }
    }
    values.push_back(0.0);
    columns.push_back(0);
    wts.assign(starts.size(), 0.0);
  }
  i8b N() const { return static_cast<i8b>(records.size()); }
  wp &value(i8b row, i8b entry) {
    return values[static_cast<std::size_t>(starts[static_cast<std::size_t>(row - 1)] + entry - 1)];
  }

  void run(error_handler &eh, i8b dist, i8b link, i8b pass, i8b totals_field, std::vector<wp> solution) {
    offsets.assign(records.size(), -1.0);
    aiquad_inputs in;
    in.read_row = [this](error_handler &, i8b r, fspan1<wp> f) {
      for (i8b k = 1; k <= f.size(); ++k)
        f(k) = records[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(k - 1)];
    };
    in.nfields = 5;
    in.nrecords = N();
    in.response_field = 1;
    in.totals_field = totals_field;
    in.offset_field = 5;
    in.group_field = 3;
    in.levels = levels;
    in.q = q;
    in.npts = npts;
    in.points_per_dimension = 3;
    in.N = N();
    in.K = K;
    in.pass = pass;
    in.dist = dist;
    in.response_mean = 0.4;
    in.trials_mean = 3.0;
    in.D = fspan1<const wp>(D.data(), 1, static_cast<i8b>(D.size()));
    in.Z = fspan1<const wp>(Z.data(), 1, static_cast<i8b>(Z.size()));
    in.v = fspan1<const wp>(v.data(), 1, static_cast<i8b>(v.size()));
    st.link = link;
    b = std::move(solution);
    aiquad_outputs out{.design_values = fspan1<wp>(values.data(), 1, static_cast<i8b>(values.size())),
                       .WTS = fspan1<wp>(wts.data(), 1, static_cast<i8b>(wts.size())),
                       .b = fspan1<wp>(b.data(), 1, K),
                       .block = block,
                       .offset_store = fspan1<wp>(offsets.data(), 1, N())};
    aiquad(eh, in, fspan1<const i8b>(columns.data(), 1, static_cast<i8b>(columns.size())),
           fspan1<const i8b>(starts.data(), 1, static_cast<i8b>(starts.size())), st, out);
    EXPECT_EQ(out.deviance, 0.0);
  }
};

// The families as textbooks write them: mean, its derivative, the log probability up to terms free of
// eta, and the variance function (per trial).
struct family {
  i8b dist, link;
  bool counts;
  wp mean(wp eta) const {
    if (dist == 3)
      return std::exp(eta);
    return link == 2 ? 1.0 / (1.0 + std::exp(-eta)) : 0.5 * std::erfc(-eta / std::numbers::sqrt2);
  }
  wp dmean(wp eta) const {
    if (dist == 3)
      return std::exp(eta);
    return link == 2 ? mean(eta) * (1.0 - mean(eta))
                     : std::exp(-eta * eta / 2.0) / std::sqrt(2.0 * std::numbers::pi);
  }
};

struct dense_row {
  wp zbar = 0.0, W = 0.0;
  std::vector<wp> xbar;
};

struct dense_pass {
  std::vector<dense_row> rows;
  std::vector<std::vector<wp>> posterior;               // per group, per point
  std::vector<std::vector<std::vector<wp>>> point_rows; // per group, per point, K entries
  std::vector<wp> block;                                // packed (m+1)
};

dense_pass dense(const quad_fixture &fx, const family &f, const std::vector<wp> &theta, wp beta_mu, wp beta_x,
                 bool totals) {
  const i8b q = fx.q, m = fx.m, npts = fx.npts, K = fx.K;
  const std::vector<i8b> a{1, 2, 2}, bcol{1, 1, 2};
  dense_pass out;
  out.rows.resize(fx.records.size());
  out.block.assign(static_cast<std::size_t>((m + 1) * (m + 2) / 2), 0.0);
  auto eta = [&](std::size_t r, i8b k) {
    const auto &rec = fx.records[r];
    // u = L z with L packed by rows; eta = fixed part + D' u.
    const wp z1 = fx.Z[static_cast<std::size_t>(k * q)],
             z2 = q == 2 ? fx.Z[static_cast<std::size_t>(k * q + 1)] : 0.0;
    const wp u1 = theta[0] * z1, u2 = q == 2 ? theta[1] * z1 + theta[2] * z2 : 0.0;
    return beta_mu + beta_x * rec[3] + rec[4] + u1 + (q == 2 ? rec[3] * u2 : 0.0);
  };
  auto xval = [&](std::size_t r, i8b i, i8b k) {
    const wp Dv = a[static_cast<std::size_t>(i)] == 1 ? 1.0 : fx.records[r][3];
    return Dv * fx.Z[static_cast<std::size_t>(k * q + bcol[static_cast<std::size_t>(i)] - 1)];
  };
  std::size_t r0 = 0;
  while (r0 < fx.records.size()) {
    std::size_t r1 = r0;
    while (r1 < fx.records.size() && fx.records[r1][2] == fx.records[r0][2])
      ++r1;
    std::vector<wp> logp(static_cast<std::size_t>(npts));
    for (i8b k = 0; k < npts; ++k) {
      wp l = std::log(fx.v[static_cast<std::size_t>(k)]);
      for (std::size_t r = r0; r < r1; ++r) {
        const auto &rec = fx.records[r];
        const wp e = eta(r, k), mu = f.mean(e), n = totals ? rec[1] : 1.0;
        if (f.dist == 3) {
          l += rec[0] * e - mu;
        } else {
          const wp s = f.counts ? rec[0] : rec[0] * n;
          l += s * std::log(mu) + (n - s) * std::log(1.0 - mu);
        }
      }
      logp[static_cast<std::size_t>(k)] = l;
    }
    std::vector<wp> P(static_cast<std::size_t>(npts));
    wp S = 0.0;
    const wp top = *std::max_element(logp.begin(), logp.end());
    for (i8b k = 0; k < npts; ++k)
      S += P[static_cast<std::size_t>(k)] = std::exp(logp[static_cast<std::size_t>(k)] - top);
    for (wp &p : P)
      p /= S;
    std::vector<std::vector<wp>> pr(static_cast<std::size_t>(npts),
                                    std::vector<wp>(static_cast<std::size_t>(K), 0.0));
    for (std::size_t r = r0; r < r1; ++r) {
      const auto &rec = fx.records[r];
      const wp n = totals ? rec[1] : 1.0;
      const wp y = f.dist == 3 ? rec[0] : (f.counts ? rec[0] / n : rec[0]);
      // Sums over the points of p w u u' with u = (z, x_1..x_m).
      std::vector<wp> su(static_cast<std::size_t>(m + 1), 0.0), suu(out.block.size(), 0.0);
      wp W = 0.0;
      for (i8b k = 0; k < npts; ++k) {
        const wp e = eta(r, k), mu = f.mean(e), dmu = f.dmean(e);
        const wp var = f.dist == 3 ? mu : mu * (1.0 - mu) / n;
        const wp z = e + (y - mu) / dmu, w = dmu * dmu / var;
        const wp resid = f.dist == 3 ? y - mu : n * (y - mu);
        const wp pw = P[static_cast<std::size_t>(k)] * w;
        std::vector<wp> u{z};
        for (i8b i = 0; i < m; ++i)
          u.push_back(xval(r, i, k));
        W += pw;
        for (i8b s = 0; s <= m; ++s) {
          su[static_cast<std::size_t>(s)] += pw * u[static_cast<std::size_t>(s)];
          for (i8b t = 0; t <= s; ++t)
            suu[static_cast<std::size_t>((s + 1) * s / 2 + t)] +=
                pw * u[static_cast<std::size_t>(s)] * u[static_cast<std::size_t>(t)];
        }
        auto &row = pr[static_cast<std::size_t>(k)];
        for (i8b i = 0; i < m; ++i)
          row[static_cast<std::size_t>(i + 1)] += xval(r, i, k) * resid;
        row[static_cast<std::size_t>(m + 1)] += resid;
        row[static_cast<std::size_t>(m + 2)] += rec[3] * resid;
      }
      dense_row &d = out.rows[r];
      d.W = W;
      d.zbar = su[0] / W;
      for (i8b i = 1; i <= m; ++i)
        d.xbar.push_back(su[static_cast<std::size_t>(i)] / W);
      for (i8b s = 0; s <= m; ++s)
        for (i8b t = 0; t <= s; ++t)
          out.block[static_cast<std::size_t>((s + 1) * s / 2 + t)] +=
              suu[static_cast<std::size_t>((s + 1) * s / 2 + t)] -
              su[static_cast<std::size_t>(s)] * su[static_cast<std::size_t>(t)] / W;
    }
    out.posterior.push_back(P);
    out.point_rows.push_back(pr);
    r0 = r1;
  }
  return out;
}

// Records of three groups (sizes 3, 1, 4): y, total, group, x, offset.
std::vector<std::vector<wp>> binomial_records(bool counts) {
  std::vector<std::vector<wp>> r{{1, 3, 1, 0.5, 0.1}, {2, 4, 1, -1.0, 0.0}, {0, 2, 1, 0.3, -0.2},
                                 {3, 5, 2, 1.2, 0.0}, {1, 1, 3, -0.4, 0.0}, {2, 6, 3, 0.8, 0.3},
                                 {0, 3, 3, 0.0, 0.0}, {4, 4, 3, -0.7, 0.1}};
  if (!counts)
    for (auto &x : r)
      x[0] /= x[1];
  return r;
}
std::vector<std::vector<wp>> poisson_records() {
  auto r = binomial_records(true);
  r[3][0] = 7.0;
  return r;
}

struct pass_case {
  const char *name;
  family f;
  i8b q;
  // The probit density constant is single precision (relative 3e-8 off 1/sqrt(2 pi)).
  wp tol() const { return f.link == 3 ? 1e-6 : 1e-12; }
};

class quadrature_pass : public ::testing::TestWithParam<pass_case> {};

TEST_P(quadrature_pass, equals_the_dense_posterior_computation) {
  const pass_case &c = GetParam();
  quad_fixture fx(c.q, c.f.dist == 3 ? poisson_records() : binomial_records(c.f.counts), 3);
  const std::vector<wp> theta = c.q == 1 ? std::vector<wp>{0.6} : std::vector<wp>{0.5, -0.2, 0.3};
  const wp beta_mu = -0.3, beta_x = 0.4;
  std::vector<wp> b{99.0};
  b.insert(b.end(), theta.begin(), theta.end());
  b.insert(b.end(), {beta_mu, beta_x});
  fx.st.counts = c.f.counts;
  error_handler eh;
  const bool totals = c.f.dist == 2;
  fx.run(eh, c.f.dist, c.f.link, 2, totals ? 2 : 0, b);
  ASSERT_FALSE(eh.terminate) << (eh.message_count > 0 ? eh.messages[0].message : "");
  const dense_pass d = dense(fx, c.f, theta, beta_mu, beta_x, totals);
  const i8b m = fx.m;
  for (i8b i = 1; i <= m; ++i)
    EXPECT_EQ(fx.b[static_cast<std::size_t>(i)], 0.0); // the thetas are taken out of the solution
  const wp tol = c.tol();
  for (i8b r = 1; r <= fx.N(); ++r) {
    SCOPED_TRACE(r);
    const dense_row &dr = d.rows[static_cast<std::size_t>(r - 1)];
    // The working variate leaves the record's offset out; TABLE_YHT adds back the offset kept per row.
    const wp offset = fx.records[static_cast<std::size_t>(r - 1)][4];
    EXPECT_NEAR(fx.value(r, 1), dr.zbar - offset, tol * std::max(1.0, std::abs(dr.zbar)));
    EXPECT_EQ(fx.offsets[static_cast<std::size_t>(r - 1)], offset);
    EXPECT_NEAR(fx.wts[static_cast<std::size_t>(r - 1)], dr.W, tol * dr.W);
    for (i8b i = 1; i <= m; ++i)
      EXPECT_NEAR(fx.value(r, i + 1), dr.xbar[static_cast<std::size_t>(i - 1)], tol);
    EXPECT_EQ(fx.value(r, m + 2), 1.0); // the fixed columns stay
  }
  ASSERT_GE(fx.block.size(), 28);
  for (std::size_t k = 0; k < d.block.size(); ++k)
    EXPECT_NEAR(fx.block(static_cast<i8b>(k + 1)), d.block[k],
                100 * tol * std::max(1.0, std::abs(d.block[k])))
        << k + 1;
  for (i8b k = static_cast<i8b>(d.block.size()) + 1; k <= 28; ++k)
    EXPECT_EQ(fx.block(k), 0.0);
  // Extra rows: each point row sums the residual times its column over the group; the summary row is
  // their posterior mean. Below pass 556 their weights are left alone and entry 1 is 0.
  for (std::size_t g = 0; g < 3; ++g) {
    const i8b summary = fx.N() + static_cast<i8b>(g) * (fx.npts + 1) + 1;
    for (i8b s = 1; s <= fx.K; ++s) {
      wp mean = 0.0;
      for (i8b k = 1; k <= fx.npts; ++k) {
        const wp want = d.point_rows[g][static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(s - 1)];
        mean += d.posterior[g][static_cast<std::size_t>(k - 1)] * want;
        EXPECT_NEAR(fx.value(summary + k, s), want, 10 * tol * std::max(1.0, std::abs(want)))
            << g << " " << k << " " << s;
        EXPECT_EQ(fx.wts[static_cast<std::size_t>(summary + k - 1)], 0.0);
      }
      EXPECT_NEAR(fx.value(summary, s), mean, 10 * tol * std::max(1.0, std::abs(mean)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(families, quadrature_pass,
                         ::testing::Values(pass_case{"binomial_logit_proportions_q1", {2, 2, false}, 1},
                                           pass_case{"binomial_logit_counts_q2", {2, 2, true}, 2},
                                           pass_case{"binomial_probit_q1", {2, 3, false}, 1},
                                           pass_case{"binomial_probit_counts_q2", {2, 3, true}, 2},
                                           pass_case{"poisson_log_q1", {3, 5, false}, 1},
                                           pass_case{"poisson_log_q2", {3, 5, false}, 2}),
                         [](const ::testing::TestParamInfo<pass_case> &i) {
                           return std::string(i.param.name);
                         });

TEST(QuadraturePass, TablesOfElementPositions) {
  // KZ and the column table give element i's place in L packed by rows; KVAA the place of
  // (b(i), b(i')) in a packed triangle, larger coordinate first.
  i8b i = 0;
  for (i8b r = 1; r <= 3; ++r)
    for (i8b c = 1; c <= r; ++c, ++i) {
      EXPECT_EQ(quadrature_KZ[static_cast<std::size_t>(i)], r);
      EXPECT_EQ(quadrature_KB[static_cast<std::size_t>(i)], c);
    }
  for (i8b a = 1; a <= 6; ++a)
    for (i8b b = 1; b <= a; ++b) {
      const i8b ba = quadrature_KB[static_cast<std::size_t>(a - 1)],
                bb = quadrature_KB[static_cast<std::size_t>(b - 1)];
      const i8b hi = std::max(ba, bb), lo = std::min(ba, bb);
      EXPECT_EQ(quadrature_KVAA[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)], hi * (hi - 1) / 2 + lo)
          << a << b;
    }
}

TEST(QuadraturePass, MissingResponseTakesNoPartAndLargeGroupsDoNotUnderflow) {
  // A missing response: working variate 0, weight 1, and the rest as if the record were absent.
  auto recs = binomial_records(false);
  auto with_missing = recs;
  with_missing.insert(with_missing.begin() + 1, {missing_value, 2, 1, 9.0, 0.0});
  quad_fixture a(1, recs, 3), b(1, with_missing, 3);
  const std::vector<wp> sol{0.0, 0.6, -0.3, 0.4};
  error_handler eh;
  a.run(eh, 2, 2, 2, 2, sol);
  b.run(eh, 2, 2, 2, 2, sol);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(b.value(2, 1), 0.0);
  EXPECT_EQ(b.wts[1], 1.0);
  for (i8b r = 1; r <= a.N(); ++r) {
    const i8b rb = r == 1 ? 1 : r + 1;
    EXPECT_DOUBLE_EQ(a.value(r, 1), b.value(rb, 1));
    EXPECT_DOUBLE_EQ(a.wts[static_cast<std::size_t>(r - 1)], b.wts[static_cast<std::size_t>(rb - 1)]);
  }
  for (i8b k = 1; k <= 28; ++k)
    EXPECT_NEAR(a.block(k), b.block(k), 1e-12);

  // 3000 records in one group: the product of likelihoods underflows at every point, the posterior
  // weights (from logarithms) do not.
  std::vector<std::vector<wp>> big;
  for (int i = 0; i < 3000; ++i)
    big.push_back({(i % 3 == 0) ? 1.0 : 0.0, 1, 1, 0.0, 0.0});
  quad_fixture c(1, big, 1);
  c.run(eh, 2, 2, 2, 0, {0.0, 0.2, -0.7, 0.0});
  ASSERT_FALSE(eh.terminate);
  const dense_pass d = dense(c, family{2, 2, false}, {0.2}, -0.7, 0.0, false);
  EXPECT_NEAR(c.value(1, 1), d.rows[0].zbar, 1e-9);
  EXPECT_NEAR(c.wts[0], d.rows[0].W, 1e-9);
  EXPECT_TRUE(std::isfinite(c.value(1, 1)));
}

TEST(QuadraturePass, FirstPassAndExtraRowWeights) {
  // Pass 1 starts every element at 0.13 and every fixed part at the start value, whatever the
  // solution and the offsets hold; the start value is that of the response mean's logit.
  auto recs = binomial_records(false);
  quad_fixture a(1, recs, 3), b(1, recs, 3);
  for (auto &r : b.records)
    r[4] += 5.0;
  error_handler eh;
  a.run(eh, 2, 2, 1, 2, {0.0, 0.6, -0.3, 0.4});
  b.run(eh, 2, 2, 1, 2, {1.0, 3.0, 2.0, 1.0});
  ASSERT_FALSE(eh.terminate);
  for (i8b r = 1; r <= a.N(); ++r) {
    EXPECT_NEAR(a.value(r, 1), b.value(r, 1) + 5.0, 1e-12); // the same z-bar less each one's offset
    EXPECT_EQ(a.value(r, 2), b.value(r, 2));
  }
  EXPECT_EQ(b.b[1], 0.0);
  // The same pass computed densely with theta = 0.13f, no offsets, fixed part eta0.
  quad_fixture c(1, recs, 3);
  for (auto &r : c.records)
    r[4] = 0.0;
  const dense_pass d = dense(c, family{2, 2, false}, {static_cast<wp>(0.13f)}, a.st.eta0, 0.0, true);
  for (i8b r = 1; r <= a.N(); ++r)
    EXPECT_NEAR(a.value(r, 1) + a.records[static_cast<std::size_t>(r - 1)][4],
                d.rows[static_cast<std::size_t>(r - 1)].zbar, 1e-12);

  // From pass 556: summary row weight 1, point row k weight -P(k), entry 1 the sum of eta e.
  quad_fixture e(1, recs, 3);
  e.run(eh, 2, 2, 556, 2, {0.0, 0.6, -0.3, 0.4});
  ASSERT_FALSE(eh.terminate);
  const dense_pass de = dense(e, family{2, 2, false}, {0.6}, -0.3, 0.4, true);
  for (std::size_t g = 0; g < 3; ++g) {
    const i8b summary = e.N() + static_cast<i8b>(g) * 4 + 1;
    EXPECT_EQ(e.wts[static_cast<std::size_t>(summary - 1)], 1.0);
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_NEAR(e.wts[static_cast<std::size_t>(summary + k - 1)],
                  -de.posterior[g][static_cast<std::size_t>(k - 1)], 1e-13);
  }
  EXPECT_NE(e.value(e.N() + 2, 1), 0.0);
}

struct refusal_case {
  const char *name;
  i8b dist, link, levels, pass;
  std::vector<std::vector<wp>> records;
  std::vector<std::string> messages; // in order, from the first
};

TEST(QuadraturePass, RefusalsAndBadData) {
  auto recs = binomial_records(false);
  auto split = recs; // group 1 again after group 3: a fourth run
  split.push_back({0.5, 2, 1, 0.0, 0.0});
  auto fourth = recs; // a fourth level where three are allowed
  fourth.push_back({0.5, 2, 4, 0.0, 0.0});
  auto negative = recs;
  negative[2][0] = -0.5;
  const std::vector<refusal_case> cases{
      {"more runs than levels", 2, 2, 3, 2, fourth, {"Quadrature grouping factor invalid"}},
      // Room for the fourth run, but it is level 1 again: never a second effect for one level.
      {"level met again",
       2,
       2,
       5,
       2,
       split,
       {"Quadrature grouping factor invalid", "the records of level 1 are not stored together"}},
      {"gamma", 4, 5, 3, 2, recs, {"Gamma Quadrature not enabled"}},
      {"negative binomial", 5, 5, 3, 2, recs, {"Negative Quadrature not enabled"}},
      {"normal", 1, 1, 3, 2, recs, {"LogNormal Quadrature not enabled"}},
      {"threshold", 9, 2, 3, 2, recs, {"Threshold Quadrature not enabled"}},
      {"binomial log link", 2, 5, 3, 2, recs, {"unexpected link for binomial distribution, link = 5"}},
      {"poisson logit", 3, 2, 3, 2, recs, {"unexpected link for poisson distribution, link = 2"}},
      {"negative proportion",
       2,
       2,
       3,
       1,
       negative,
       {"invalid Binomial/Threshold proportion -0.5/2 in record 3", "1 invalid data values for GLMM ",
        "(NB: Express binomial data as proportions)"}},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.name);
    quad_fixture fx(1, c.records, c.levels);
    error_handler eh;
    fx.run(eh, c.dist, c.link, c.pass, 2, {0.0, 0.6, -0.3, 0.4});
    EXPECT_TRUE(eh.terminate);
    std::vector<std::string> got;
    for (i8b k = 0; k < eh.message_count; ++k)
      if (eh.messages[static_cast<std::size_t>(k)].etype != ehs_note)
        got.push_back(eh.messages[static_cast<std::size_t>(k)].message);
    // The start report's own lines come first on pass 1.
    ASSERT_GE(got.size(), c.messages.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.messages.size()), got.end()),
              c.messages);
  }
}

TEST(QuadraturePass, CountsFoundOnTheFirstPassStartAgain) {
  // A binomial response above 1 on pass 1: a note, counts from then on, and the pass restarts so that
  // every record is read as a count.
  auto counts = binomial_records(true);
  quad_fixture a(1, counts, 3);
  error_handler eh;
  a.run(eh, 2, 2, 1, 2, {0.0, 0.6, -0.3, 0.4});
  ASSERT_FALSE(eh.terminate);
  EXPECT_TRUE(a.st.counts);
  bool noted = false;
  for (i8b k = 0; k < eh.message_count; ++k)
    noted = noted ||
            eh.messages[static_cast<std::size_t>(k)].message == "assuming binomial data expressed as counts";
  EXPECT_TRUE(noted);
  quad_fixture c(1, counts, 3);
  for (auto &r : c.records)
    r[4] = 0.0;
  const dense_pass d = dense(c, family{2, 2, true}, {static_cast<wp>(0.13f)}, a.st.eta0, 0.0, true);
  for (i8b r = 1; r <= a.N(); ++r)
    EXPECT_NEAR(a.value(r, 1) + a.records[static_cast<std::size_t>(r - 1)][4],
                d.rows[static_cast<std::size_t>(r - 1)].zbar, 1e-12)
        << r;
}

} // namespace
} // namespace aiquad_test
} // namespace ondrel
