// Correlation structures over points (power family, range models, Matern): R, its derivatives, R^-1,
// log|R|, the traces and R^-1 dR R^-1 against a dense computation written here from the correlation
// formulas, with LAPACK for the inverse and the determinant.
#include "engine/structures/k7vmat.hpp"
#include "engine/structures/k7vvsf_power.hpp"
#include "numerics/distributions.hpp"

#include "dense_oracle.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace ondrel {
namespace spatial_structures_test {
namespace {

using test::dense;

std::vector<std::string> md_texts(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

// Six points of an irregular layout.
const std::vector<wp> layout_x{0.0, 1.0, 2.5, 0.3, 1.7, 3.1};
const std::vector<wp> layout_y{0.0, 0.5, 1.0, 2.0, 2.6, 0.2};

wp matern(wp dx, wp dy, bool two, const std::vector<wp> &t) {
  const wp phi = t[0], nu = t.size() > 1 ? t[1] : 0.5, delta = t.size() > 2 && two ? t[2] : 1.0,
           alpha = t.size() > 3 && two ? t[3] : 0.0, lambda = t.size() > 4 && two ? t[4] : 2.0;
  wp d = std::abs(dx);
  if (two) {
    const wp u = dx * std::cos(alpha) + dy * std::sin(alpha), w = dy * std::cos(alpha) - dx * std::sin(alpha);
    d = std::pow(delta * std::pow(std::abs(u), lambda) + std::pow(std::abs(w), lambda) / delta, 1.0 / lambda);
  }
  const wp r = d / phi;
  if (r == 0.0)
    return 1.0;
  return std::pow(r, nu) * std::cyl_bessel_k(nu, r) / (std::pow(2.0, nu - 1.0) * std::tgamma(nu));
}

// The correlation of two distinct points by model code.
wp correlation(i8b code, wp dx, wp dy, bool two, const std::vector<wp> &t) {
  const std::size_t p = t.size();
  const wp t1 = std::clamp(t[0], 1e-7, 0.999), t2 = p > 1 ? std::clamp(t[1], 1e-7, 0.999) : 0.0;
  const wp e = std::hypot(dx, dy), s = p > 1 ? t[1] : 1.0, r = t[0];
  switch (code) {
  case 1:
    if (!two)
      return std::pow(t1, std::abs(dx));
    return p == 1 ? std::pow(t1, std::abs(dx) + std::abs(dy)) : std::pow(t1, std::abs(dx)) * std::pow(t2, std::abs(dy));
  case 3:
    return std::pow(t1, e);
  case 4:
    return e < r ? s * (1.0 - 1.5 * e / r + 0.5 * std::pow(e / r, 3)) : 0.0;
  case 5: {
    const wp q = e / r;
    return e < r ? s * (1.0 - 2.0 / std::numbers::pi * (q * std::sqrt(1.0 - q * q) + std::asin(q))) : 0.0;
  }
  case 6:
    return e < 1.0 / r ? s * (1.0 - r * e) : 0.0;
  case 7:
    return e < r ? s * (1.0 - e / r) : 0.0;
  case 9:
    return matern(dx, dy, two, t);
  case 2:
  default:
    if (!two)
      return code == 2 ? std::pow(t1, dx * dx) : std::pow(t1, std::abs(dx));
    return p == 1 ? std::pow(t1, dx * dx + dy * dy) : std::pow(t1, dx * dx) * std::pow(t2, dy * dy);
  }
}

struct spatial_case {
  i8b code;
  bool two; // two coordinates per point
  std::vector<wp> theta;
  i8b blocks; // 1, or 3 blocks of two points
  std::vector<i8b> constraints{};
};

// The dense R of the layout (block diagonal over pairs of points when blocked).
dense dense_R(const spatial_case &c, const std::vector<wp> &theta, i8b n) {
  dense R(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j) {
      if (c.blocks > 1 && (i - 1) / 2 != (j - 1) / 2)
        continue;
      const wp dx = layout_x[static_cast<std::size_t>(i - 1)] - layout_x[static_cast<std::size_t>(j - 1)];
      const wp dy = layout_y[static_cast<std::size_t>(i - 1)] - layout_y[static_cast<std::size_t>(j - 1)];
      test::at(R, n, i, j) = i == j ? 1.0 : correlation(c.code, dx, c.two ? dy : 0.0, c.two, theta);
    }
  return R;
}

struct evaluation {
  error_handler eh;
  ainv_mtxs work;
  std::vector<wp> xy, theta, traces, lower{0.0};
  std::vector<i8b> descriptor, points, types, constraints, records, structure_record;
  k7vvdg_args a;
  i8b n = 0;

  evaluation(const spatial_case &c, i8b n_, std::vector<wp> coordinates = {})
      : theta(c.theta), n(n_) {
    const i8b p = static_cast<i8b>(theta.size()), nc = c.two ? 2 : 1;
    if (coordinates.empty())
      for (i8b i = 0; i < n; ++i) {
        xy.push_back(layout_x[static_cast<std::size_t>(i)]);
        if (c.two)
          xy.push_back(layout_y[static_cast<std::size_t>(i)]);
      }
    else
      xy = coordinates;
    descriptor = {c.code, nc, 1, c.blocks};
    for (i8b i = 1; i <= n; ++i) {
      points.push_back(0);
      points.push_back(c.blocks > 1 ? 2 * ((i - 1) / 2) + 1 : 1);
    }
    types.assign(static_cast<std::size_t>(p), 0);
    constraints = c.constraints.empty() ? std::vector<i8b>(static_cast<std::size_t>(p), 1) : c.constraints;
    traces.assign(static_cast<std::size_t>(p), -7.0);
    records.assign(static_cast<std::size_t>(6 * p), 0);
    structure_record.assign(6, 0);
    a = k7vvdg_args{.coordinates = fspan1<wp>(xy),
                    .descriptor = fspan1<i8b>(descriptor),
                    .c = nc,
                    .point_table = fspan1<i8b>(points),
                    .n = n,
                    .theta = fspan1<wp>(theta),
                    .types = fspan1<i8b>(types),
                    .constraints = fspan1<i8b>(constraints),
                    .p = p,
                    .range_lower = lower.data(),
                    .work = &work,
                    .size1 = 0,
                    .size2 = 0,
                    .derivative_records = fspan2<i8b>(records.data(), 1, 6, 1, p),
                    .structure_record = fspan1<i8b>(structure_record),
                    .traces = fspan1<wp>(traces)};
    k7vvdg(eh, a);
  }
  // Values [from, from + count) of the matrix with identifier id.
  std::vector<wp> values(i8b id, i8b from, i8b count) const {
    i8b pos = 0, offset = 0, first = 0;
    work.amtxs_pos_integer_i8b(id, pos, &offset, &first);
    EXPECT_GE(pos, 1);
    const ainv_mtx &e = work.m(pos);
    return std::vector<wp>(e.AINV.data() + (first - e.AINV.lbound()) + from,
                           e.AINV.data() + (first - e.AINV.lbound()) + from + count);
  }
};

// The packed triangles of the diagonal blocks of a dense matrix, one after another.
std::vector<wp> packed_blocks(const dense &a, i8b n, i8b blocks) {
  if (blocks <= 1)
    return test::pack_lower(a, n);
  std::vector<wp> out;
  for (i8b b = 0; b < n / 2; ++b)
    for (const wp v : test::pack_lower(test::submatrix(a, n, {2 * b + 1, 2 * b + 2}), 2))
      out.push_back(v);
  return out;
}

TEST(k7vvdg, every_model_matches_the_dense_formulas) {
  const std::vector<spatial_case> cases = {
      {1, false, {0.6}, 1},        {1, true, {0.6}, 1},           {1, true, {0.6, 0.3}, 3},
      {2, false, {0.7}, 1},        {2, true, {0.7}, 3},           {2, true, {0.7, 0.4}, 1},
      {3, true, {0.5}, 1},         {3, true, {0.5}, 3},           {8, true, {0.6}, 1},
      {4, true, {2.2}, 1},         {4, true, {2.2, 0.8}, 3},      {5, true, {2.4, 0.9}, 1},
      {6, false, {0.35, 0.7}, 1},  {7, true, {2.6}, 1},           {7, false, {2.6, 0.6}, 3},
      {9, true, {1.3}, 1},         {9, false, {1.1, 1.4}, 1},     {9, true, {0.9, 1.5, 2.0, 0.3}, 1},
      {9, true, {0.9, 2.3}, 3},
  };
  const i8b n = 6;
  for (const spatial_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << (c.two ? " 2-D" : " 1-D") << " p "
                                    << c.theta.size() << " blocks " << c.blocks);
    evaluation e(c, n);
    ASSERT_EQ(e.eh.message_count, 0) << e.eh.msg(1).message;
    ASSERT_EQ(e.a.status, 0);
    const i8b p = static_cast<i8b>(c.theta.size()), u = c.blocks > 1 ? 9 : 21;
    const dense R = dense_R(c, c.theta, n);
    const dense Ri = test::inverse(R, n);
    const i8b r_id = e.structure_record[2], ri_id = e.structure_record[5];
    // The circular model's 2/π is carried to ten places only.
    EXPECT_LT(test::max_abs_diff(e.values(r_id, 0, u), packed_blocks(R, n, c.blocks)), 1e-9);
    EXPECT_LT(test::max_abs_diff(e.values(ri_id, 0, u), packed_blocks(Ri, n, c.blocks)), 1e-8);
    EXPECT_NEAR(e.a.log_det, test::log_abs_det(R, n), 1e-9);
    for (i8b k = 1; k <= p; ++k) {
      SCOPED_TRACE(k);
      // dR/dθk by central differences of the formulas.
      std::vector<wp> up = c.theta, down = c.theta;
      const wp h = 1e-6 * std::max(1.0, std::abs(c.theta[static_cast<std::size_t>(k - 1)]));
      up[static_cast<std::size_t>(k - 1)] += h;
      down[static_cast<std::size_t>(k - 1)] -= h;
      const dense Ru = dense_R(c, up, n), Rd = dense_R(c, down, n);
      dense dR(R.size());
      for (std::size_t q = 0; q < R.size(); ++q)
        dR[q] = (Ru[q] - Rd[q]) / (2.0 * h);
      const i8b dr_id = e.records[static_cast<std::size_t>(6 * (k - 1) + 2)];
      const i8b dri_id = e.records[static_cast<std::size_t>(6 * (k - 1) + 5)];
      EXPECT_EQ(e.values(dr_id, 0, u), e.values(r_id, k * u, u));
      EXPECT_LT(test::max_abs_diff(e.values(dr_id, 0, u), packed_blocks(dR, n, c.blocks)), 1e-6);
      const dense RidR = test::multiply(Ri, dR, n), B = test::multiply(RidR, Ri, n);
      wp trace = 0.0;
      for (i8b i = 1; i <= n; ++i)
        trace += test::at(RidR, n, i, i);
      // R^-1 magnifies the differences' error; the Matern smoothness of far pairs is itself a forward
      // difference (step 1e-5).
      wp scale = 1.0;
      for (const wp v : B)
        scale = std::max(scale, std::abs(v));
      const wp tol = c.code == 9 && k == 2 ? 3e-5 : 1e-7;
      EXPECT_NEAR(e.traces[static_cast<std::size_t>(k - 1)], trace, tol * std::max(1.0, std::abs(trace)));
      EXPECT_LT(test::max_abs_diff(e.values(dri_id, 0, u), packed_blocks(B, n, c.blocks)), tol * scale);
    }
  }
}

// Edge cases of the evaluation, one row each.
TEST(k7vvdg, guards_resets_and_failures) {
  {
    // Spherical range below every distance: evaluated again with 3 x the smallest distance.
    evaluation e({4, true, {0.1}, 1}, 3, {0, 0, 2, 0, 0, 4});
    EXPECT_DOUBLE_EQ(e.theta[0], 6.0);
    EXPECT_DOUBLE_EQ(e.lower[0], static_cast<wp>(1.01f) * 2.0);
    EXPECT_EQ(e.types, (std::vector<i8b>{8}));
  }
  {
    // Power parameters at 1 and 0 are evaluated at 0.999 and 1e-7; the stored ones stay.
    evaluation e({1, true, {1.0, 0.0}, 1}, 2, {0, 0, 1, 1});
    EXPECT_EQ(e.theta, (std::vector<wp>{1.0, 0.0}));
    EXPECT_NEAR(e.values(e.structure_record[2], 0, 3)[1], 0.999 * 1e-7, 1e-20);
    EXPECT_EQ(e.types, (std::vector<i8b>{5, 5}));
  }
  {
    // A repeat as the first pair moves by 1 % of the layout's smallest distance (2), once reported.
    evaluation e({3, true, {0.5}, 1}, 4, {0, 0, 0, 0, 2, 0, 0, 0});
    EXPECT_EQ(md_texts(e.eh), std::vector<std::string>{"Repeated point in spatial layout"});
    EXPECT_FALSE(e.eh.terminate);
    EXPECT_DOUBLE_EQ(e.xy[2], static_cast<wp>(0.01f) * 2.0);
    EXPECT_DOUBLE_EQ(e.xy[3], static_cast<wp>(0.01f) * 2.0);
    // The moved point's whole row is formed from where it now is.
    const wp moved = std::hypot(e.xy[2], e.xy[3]);
    EXPECT_DOUBLE_EQ(e.values(e.structure_record[2], 0, 3)[1], std::pow(0.5, moved));
  }
  {
    // Correlations below 1e-17 are stored as 0 with their derivatives.
    evaluation e({1, false, {1e-3}, 1}, 2, {0, 10});
    EXPECT_EQ(e.values(e.structure_record[2], 1, 1)[0], 0.0);
    EXPECT_EQ(e.values(e.records[2], 1, 1)[0], 0.0);
  }
  {
    // A one-dimensional Matern of four parameters uses range and smoothness; the others get trace 0.
    evaluation e({9, false, {1.0, 1.5, 2.0, 0.3}, 1}, 3, {0, 1, 3});
    EXPECT_EQ(e.a.p, 4);
    EXPECT_EQ((std::vector<i8b>(e.types.begin(), e.types.begin() + 2)), (std::vector<i8b>{9, 10}));
    EXPECT_EQ(e.traces[2], 0.0);
    EXPECT_EQ(e.traces[3], 0.0);
    EXPECT_EQ(e.records[14], 0);
  }
  {
    // Five Matern parameters: the metric power is fixed and its trace is 0.
    evaluation e({9, true, {1.0, 1.5, 2.0, 0.3, 2.0}, 1}, 3, {0, 0, 1, 0.5, 2, 2});
    EXPECT_EQ(e.constraints[4], 4);
    EXPECT_EQ(e.types, (std::vector<i8b>{9, 10, 11, 12, 6}));
    EXPECT_EQ(e.traces[4], 0.0);
  }
  {
    // A block that cannot be inverted names the blocked inversion and ends the run.
    evaluation e({1, false, {0.5}, 3}, 6, {0, 1, 2, 2, 4, 5});
    EXPECT_EQ(md_texts(e.eh), (std::vector<std::string>{"Repeated point in spatial layout",
                                                         "failed to invert the blocked spartial R matrix (leading minor order=2)"}));
    EXPECT_TRUE(e.eh.terminate);
    EXPECT_EQ(e.a.status, 2);
    evaluation f({1, false, {0.5}, 1}, 3, {0, 1, 1});
    EXPECT_EQ(md_texts(f.eh), (std::vector<std::string>{"Repeated point in spatial layout",
                                                         "failed to invert the spatial R matrix  (leading minor order=3)"}));
  }
}

// Matern correlation and derivatives of one pair against the standard library's K.
TEST(k7vmat, pairs_match_the_bessel_formula_and_its_differences) {
  struct row {
    std::vector<wp> xy; // two points
    bool two;
    matern_parameters m;
  };
  const std::vector<row> rows = {
      {{0, 1}, false, {1.0, 0.5, 1, 0, 2}},          // exp(-r)
      {{0, 1}, false, {1.0, 1.5, 1, 0, 2}},          // analytic smoothness branch at r = 1
      {{0, 0.7}, false, {0.5, 2.0, 1, 0, 2}},        // integer order
      {{0, 9.0}, false, {1.0, 2.3, 1, 0, 2}},        // forward difference at large r
      {{0, 0, 1.2, 0.7}, true, {1.1, 1.3, 2.0, 0.3, 2}}, // anisotropy
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.m.smoothness);
    const i8b c = r.two ? 2 : 1, p = r.two ? 4 : 2, u = 3;
    const std::vector<i8b> cons(static_cast<std::size_t>(p), 1);
    const auto rho = [&](const matern_parameters &m) {
      std::vector<wp> t{m.range, m.smoothness, m.ratio, m.angle, m.power};
      t.resize(static_cast<std::size_t>(p));
      return matern(r.xy[static_cast<std::size_t>(c)] - r.xy[0], r.two ? r.xy[3] - r.xy[1] : 0.0, r.two, t);
    };
    std::vector<wp> out(static_cast<std::size_t>(u * (p + 1)), 9.0);
    error_handler eh;
    k7vmat(eh, fspan1<const wp>(r.xy.data(), 1, static_cast<i8b>(r.xy.size())), c, 2, out.data(), u, p,
           fspan1<const i8b>(cons.data(), 1, p), r.m);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_NEAR(out[1], rho(r.m), 1e-12 * std::max(1.0, rho(r.m)));
    EXPECT_EQ(out[0], 1.0);
    if (r.m.smoothness == 0.5) {
      EXPECT_NEAR(out[1], std::exp(-1.0), 1e-12);
    }
    wp matern_parameters::*field[] = {&matern_parameters::range, &matern_parameters::smoothness,
                                      &matern_parameters::ratio, &matern_parameters::angle};
    for (i8b k = 1; k <= p; ++k) {
      SCOPED_TRACE(k);
      matern_parameters up = r.m, down = r.m;
      const wp h = 1e-5;
      up.*field[k - 1] += h;
      down.*field[k - 1] -= h;
      const wp central = (rho(up) - rho(down)) / (2.0 * h);
      // The forward difference of the far pair carries its step's error.
      const wp tol = r.xy[1] == 9.0 && k == 2 ? 1e-4 : 1e-6;
      EXPECT_NEAR(out[static_cast<std::size_t>(k * u + 1)], central, tol * std::max(1.0, std::abs(central)));
      EXPECT_EQ(out[static_cast<std::size_t>(k * u)], 0.0);
    }
  }
}

TEST(k7vmat, series_at_zero_is_psi_over_gamma) {
  for (wp a : {0.7, 1.5, 3.2})
    EXPECT_NEAR(k7vnus(0.0, a), psi(a) / s14aaf(a), 1e-12);
  // Against the series summed here.
  wp sum = 0.0, f = 1.0;
  for (int k = 0; k <= 21; ++k) {
    if (k > 0)
      f *= k;
    sum += std::pow(0.4, k) / f * psi(1.3 + k) / std::tgamma(1.3 + k);
  }
  EXPECT_NEAR(k7vnus(0.4, 1.3), sum, 1e-10);
}

} // namespace
} // namespace spatial_structures_test
} // namespace ondrel
