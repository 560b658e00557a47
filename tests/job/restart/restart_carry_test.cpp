// Restart values carried into structures whose form changed: each expectation is worked out here
// from the stored values, not taken from the code.
#include "job/restart/restart_carry.hpp"
#include "restart_fixture.hpp"

#include <cmath>

namespace ondrel::restart_test {
namespace restart_carry_test {
namespace {

constexpr wp f32(float x) { return static_cast<wp>(x); }

class RestartCarry : public ::testing::Test {
protected:
  // The current structure: order, class and starting values, from parameter 1.
  void current(i8b order, i8b cls, std::vector<wp> start) {
    f = model_tables_fixture{};
    f.labels = {"y"};
    for (wp x : start)
      f.add_parameter(x, 1, 1);
    f.columns = {{order, static_cast<i8b>(start.size()), cls, 1}};
  }
  bool carry(i8b order, i8b cls, const std::vector<wp> &v) {
    const restart_model m = f.view();
    const bool go_on = restart_carry(eh, {.order = order, .cls = cls, .v = v}, m, 1, f.params(), settings);
    row8 = f.STRUC(8, 1);
    return go_on;
  }
  // Unstructured element (i, j), i >= j.
  wp us(i8b i, i8b j) const { return f.gammas[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]; }

  error_handler eh;
  model_tables_fixture f;
  restart_settings settings;
  i8b row8 = 0;
};

TEST_F(RestartCarry, plain_copy_keeps_fixed_parameters_and_marks_factor_forms) {
  current(3, 11, {1.0, 1.0, 1.0});
  f.cons[1] = 4;
  carry(3, 11, {2.0, 3.0, 4.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{2.0, 1.0, 4.0}));
  EXPECT_EQ(message_count_of(eh, "Fixed variance parameters NOT updated from .rsv file"), 1);
  EXPECT_EQ(row8, 1);
  // Another order is copied only for power structures.
  current(5, 6, {1.0, 1.0});
  carry(4, 6, {0.5, 2.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{0.5, 2.0}));
  current(5, 9, {1.0, 1.0});
  carry(4, 9, {0.5, 2.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{1.0, 1.0}));
}

TEST_F(RestartCarry, diagonal_and_correlation_into_factor_analytic) {
  current(3, 10, {0.0, 0.7, 0.0, 1.0, 1.0, 1.0});
  carry(3, 8, {2.0, 3.0, 4.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{f32(0.1f), 0.7, f32(0.1f), 2.0, 3.0, 4.0}));
  current(3, 10, {0.0, 0.0, 0.0, 1.0, 1.0, 1.0});
  carry(3, 5, {-0.36, 2.0, 3.0, 4.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{0.6, 0.6, 0.6, 2.0, 3.0, 4.0}));
}

TEST_F(RestartCarry, factor_analytic_with_one_factor_more) {
  std::vector<wp> start(16, 1.0), v(12);
  start[12] = 0.0; // a zero specific variance is not overwritten
  for (int i = 0; i < 12; ++i)
    v[static_cast<std::size_t>(i)] = 10.0 + i;
  current(4, 10, start);
  carry(4, 10, v);
  for (int s = 1; s <= 8; ++s)
    EXPECT_EQ(f.gammas[s - 1], v[s - 1]);
  for (int s = 9; s <= 12; ++s)
    EXPECT_EQ(f.gammas[s - 1], 1.0);
  EXPECT_EQ(f.gammas[12], 0.0);
  for (int s = 14; s <= 16; ++s)
    EXPECT_EQ(f.gammas[s - 1], v[s - 5]);
  EXPECT_EQ(settings.aiopt38, 4);
}

TEST_F(RestartCarry, reduced_rank_with_one_factor_more) {
  // Stored: psi 1, 2, 3 and loadings 0.5, -1, 2 on 3 variables (order 4).
  const std::vector<wp> v{1.0, 2.0, 3.0, 0.5, -1.0, 2.0};
  for (i8b maxit : {i8b{-999}, i8b{10}}) {
    current(5, 15, std::vector<wp>(9, 1.0));
    settings = {};
    settings.maxiterations = maxit;
    carry(4, 15, v);
    std::vector<wp> expected(9);
    wp best = -1.0;
    std::size_t best_i = 0;
    for (std::size_t q = 0; q < 3; ++q) {
      expected[q] = f32(0.8f) * v[q];
      expected[3 + q] = f32(0.99f) * v[3 + q];
      expected[6 + q] = f32(0.1f) * std::sqrt(expected[q]) + f32(0.00001f);
      const wp r = expected[q] / (v[q] + v[3 + q] * v[3 + q]);
      if (r > best) {
        best = r;
        best_i = q;
      }
    }
    expected[6 + best_i] *= -4.0;
    EXPECT_EQ(f.gammas, expected);
    EXPECT_EQ(settings.aipenalty, 20);
    EXPECT_EQ(settings.aiopt38, maxit == -999 ? 12 : 6);
  }
  // With every current specific variance 0 the new loadings come from the last old ones.
  current(5, 15, {0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0});
  settings = {};
  carry(4, 15, v);
  const wp l1 = f32(0.99f) * 0.5, l2 = f32(0.99f) * -1.0, l3 = f32(0.99f) * 2.0;
  // Largest new loading: the third; the one before it took over: the second.
  EXPECT_EQ(f.gammas, (std::vector<wp>{0.0, 0.0, 0.0, l1, l2, l3, f32(0.1f) * l1,
                                       f32(-0.1f) * (f32(0.1f) * l2), f32(-0.01f) * (f32(0.1f) * l3)}));
}

TEST_F(RestartCarry, diagonal_into_reduced_rank_and_unstructured_into_reduced_rank) {
  current(4, 15, std::vector<wp>(6, 1.0));
  carry(3, 8, {2.0, 4.0, 8.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{1.0, 2.0, 4.0, std::sqrt(std::abs(f32(0.1f) * 2.0)),
                                       std::sqrt(std::abs(f32(0.1f) * 4.0)), std::sqrt(std::abs(f32(0.1f) * 8.0))}));
  EXPECT_EQ(settings.aipenalty, 30);
  // From a diagonal US of order 4 (variances 4, 3, 2, 1) with one factor (order 5) and three (order 7): the
  // loadings of factor f are ±sqrt(mu_f) on its own level, the specific variances what the factors leave.
  const std::vector<wp> diagonal_us{4.0, 0.0, 3.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 1.0};
  for (const i8b k : {1, 3}) {
    SCOPED_TRACE(k);
    current(4 + k, 15, std::vector<wp>(static_cast<std::size_t>(4 * (k + 1)), 1.0));
    EXPECT_TRUE(carry(4, 9, diagonal_us));
    EXPECT_EQ(eh.message_count, 0);
    for (i8b i = 1; i <= 4; ++i) {
      EXPECT_NEAR(f.gammas[static_cast<std::size_t>(i - 1)], i <= k ? 0.0 : 5.0 - static_cast<wp>(i), 1e-12);
      for (i8b g = 1; g <= k; ++g)
        EXPECT_NEAR(std::abs(f.gammas[static_cast<std::size_t>(4 * g + i - 1)]),
                    i == g ? std::sqrt(5.0 - static_cast<wp>(i)) : 0.0, 1e-12);
    }
  }
  // A general US with three factors: the loadings are orthogonal and the diagonal of LL' + Psi is that
  // of the US; a fixed specific variance keeps its value.
  const std::vector<wp> us_values{4.0, 1.0, 3.0, 0.5, -0.4, 2.0, 0.2, 0.3, 0.1, 1.5};
  current(7, 15, std::vector<wp>(16, 1.0));
  f.cons[3] = 4;
  EXPECT_TRUE(carry(4, 9, us_values));
  const auto loading = [&](i8b g, i8b i) { return f.gammas[static_cast<std::size_t>(4 * g + i - 1)]; };
  for (i8b i = 1; i <= 3; ++i) {
    wp diagonal = f.gammas[static_cast<std::size_t>(i - 1)];
    for (i8b g = 1; g <= 3; ++g)
      diagonal += loading(g, i) * loading(g, i);
    EXPECT_NEAR(diagonal, us_values[static_cast<std::size_t>(i * (i + 1) / 2 - 1)], 1e-10);
  }
  for (i8b g = 1; g <= 3; ++g)
    for (i8b h = 1; h < g; ++h) {
      wp cross = 0.0;
      for (i8b i = 1; i <= 4; ++i)
        cross += loading(g, i) * loading(h, i);
      EXPECT_NEAR(cross, 0.0, 1e-10);
    }
  EXPECT_EQ(f.gammas[3], 1.0);
  // Two orders above the stored US (a factor fewer than rule 8 asks) no rule holds.
  eh = error_handler{};
  current(6, 15, std::vector<wp>(12, 1.0));
  carry(4, 9, std::vector<wp>(10, 2.0));
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(f.gammas, std::vector<wp>(12, 1.0));
}

TEST_F(RestartCarry, diagonal_into_correlation) {
  current(3, 5, {0.0, 1.0, 1.0, 1.0});
  carry(3, 8, {2.0, 3.0, 4.0});
  EXPECT_EQ(f.gammas, (std::vector<wp>{f32(0.1f), 2.0, 3.0, 4.0}));
}

TEST_F(RestartCarry, factor_analytic_into_general_correlation) {
  current(3, 5, std::vector<wp>(6, 1.0));
  const std::vector<wp> v{0.5, 1.0, -2.0, 3.0, 4.0, 5.0};
  carry(3, 10, v);
  EXPECT_EQ(f.gammas, (std::vector<wp>{0.5 * 1.0, 0.5 * -2.0, 1.0 * -2.0, 3.0, 4.0, 5.0}));
}

TEST_F(RestartCarry, diagonal_correlation_factor_and_reduced_rank_into_unstructured) {
  current(4, 9, std::vector<wp>(10, 1.0));
  carry(4, 8, {1.0, 4.0, 9.0, 0.0});
  EXPECT_EQ(us(2, 1), 0.75 * std::sqrt(4.0 * 1.0));
  EXPECT_EQ(us(4, 4), 0.00001);
  EXPECT_EQ(us(4, 1), 0.25 * std::sqrt(0.00001 * 1.0));

  current(3, 9, std::vector<wp>(6, 1.0));
  carry(3, 5, {0.5, 1.0, 4.0, 9.0}); // uniform correlation
  EXPECT_EQ(us(3, 2), 0.5 * std::sqrt(9.0 * 4.0));
  EXPECT_EQ(us(2, 2), 4.0);
  carry(3, 5, {0.5, 0.25, 1.0, 4.0, 9.0}); // banded: lag 2 is the second
  EXPECT_EQ(us(3, 1), 0.25 * std::sqrt(9.0 * 1.0));

  // FA with one factor: lambda (1, 2, 3), psi (4, 0, 9).
  carry(3, 10, {1.0, 2.0, 3.0, 4.0, 0.0, 9.0});
  const wp s1 = 2.0, s2 = std::sqrt(0.00001), s3 = 3.0;
  EXPECT_EQ(us(1, 1), s1 * s1);
  EXPECT_EQ(us(3, 2), 2.0 * 3.0 * s3 * s2);

  // XFA with two factors on 3 variables: Psi + Lambda Lambda'.
  const std::vector<wp> psi{1.0, 2.0, 3.0}, l{0.5, -1.0, 2.0, 1.5, 0.25, -0.75};
  std::vector<wp> v = psi;
  v.insert(v.end(), l.begin(), l.end());
  carry(5, 15, v);
  for (i8b i = 1; i <= 3; ++i)
    for (i8b j = 1; j <= i; ++j) {
      wp e = i == j ? psi[static_cast<std::size_t>(i - 1)] : 0.0;
      for (i8b k = 0; k < 2; ++k)
        e += l[static_cast<std::size_t>(k * 3 + i - 1)] * l[static_cast<std::size_t>(k * 3 + j - 1)];
      EXPECT_DOUBLE_EQ(us(i, j), e) << i << "," << j;
    }
}

} // namespace
} // namespace restart_carry_test
} // namespace ondrel::restart_test
