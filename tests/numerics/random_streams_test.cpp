// The job's random streams: seeding from the digits of a seed, the Wichmann-Hill uniforms, the polar
// normals with their kept variate, and the stream number that selects nothing.
#include "numerics/random_streams.hpp"

#include "foundation/test_hooks.hpp"
#include "json_access/misc_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel {
namespace random_streams_test {
namespace {

struct seed_case {
  i4b seed;
  std::array<i4b, 3> expected;
};

TEST(random_streams, a_seed_sets_the_three_generators_from_its_digits) {
  for (const seed_case &c : {seed_case{123456, {213, 159, 105}}, seed_case{1000, {37, 874, 536}},
                             seed_case{-123456, {213, 159, 105}},
                             seed_case{7654321, {17 * 1 + 37 * 4, 17 * 2 + 37 * 5, 17 * 3 + 37 * 6}}}) {
    SCOPED_TRACE(c.seed);
    random_streams rs;
    i4b used = -1;
    k7ursi(c.seed, 3, used, rs);
    EXPECT_EQ(rs.seeds[2], c.expected);
    EXPECT_EQ(rs.is_set[2], 1);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(rs.is_set[0], 0); // other streams untouched
  }
}

TEST(random_streams, seed_zero_keeps_a_seeded_stream_and_seeds_a_new_one_from_the_default) {
  random_streams rs;
  rs.base_seed = 123456;
  i4b used = -1;
  k7ursi(0, 1, used, rs);
  EXPECT_EQ(used, 123456);
  EXPECT_EQ(rs.seeds[0], (std::array<i4b, 3>{213, 159, 105}));
  rs.base_seed = 1000;
  k7ursi(0, 1, used, rs);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(rs.seeds[0], (std::array<i4b, 3>{213, 159, 105}));
}

TEST(random_streams, the_first_uniforms_after_seed_123456) {
  random_streams rs;
  i4b used = 0;
  k7ursi(123456, 2, used, rs);
  double u[3];
  k7urnm(u, 2, 2, rs);
  k7urnm(u + 2, 1, 2, rs); // the state carries over between calls
  EXPECT_NEAR(u[0], 0.694338179262790, 1e-14);
  EXPECT_NEAR(u[1], 0.045532372323813, 1e-14);
  EXPECT_NEAR(u[2], 0.920399373281818, 1e-14);
}

TEST(random_streams, a_normal_pair_comes_from_one_pair_of_uniforms_and_the_kept_one_is_rescaled) {
  random_streams rs;
  i4b used = 0;
  k7ursi(123456, 1, used, rs);
  rs.current = 1;
  random_streams twin = rs;
  EXPECT_NEAR(k7vnrv(1.0, rs), 0.0843832957208, 1e-12);
  EXPECT_EQ(rs.normal_state[0], 0);
  EXPECT_NEAR(k7vnrv(1.0, rs), -0.197333721903, 1e-11);
  EXPECT_EQ(rs.normal_state[0], 2);
  // The kept variate takes the variance of the draw that returns it, not of the one that drew it.
  EXPECT_NEAR(k7vnrv(1.0, twin), 0.0843832957208, 1e-12);
  EXPECT_NEAR(k7vnrv(4.0, twin), 2.0 * -0.197333721903, 2e-11);
  // The third draw takes a new pair: both records agree again.
  EXPECT_EQ(k7vnrv(1.0, rs), k7vnrv(1.0, twin));
}

TEST(random_streams, a_normal_with_variance_4_has_standard_deviation_2) {
  random_streams rs;
  i4b used = 0;
  k7ursi(271828, 5, used, rs);
  rs.current = 5;
  const int n = 100000;
  double sum = 0.0, sum2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = k7vnrv(4.0, rs);
    sum += v;
    sum2 += v * v;
  }
  const double mean = sum / n;
  EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 2.0, 0.02);
}

TEST(random_streams, a_stream_outside_one_to_ten_draws_from_stream_one_and_stays_inside_the_record) {
  for (i8b s : {0, -3, 11, 1000000}) {
    SCOPED_TRACE(s);
    random_streams rs;
    i4b used = 0;
    k7ursi(123456, s, used, rs);
    EXPECT_EQ(rs.seeds[0], (std::array<i4b, 3>{213, 159, 105}));
    random_streams one = rs;
    rs.current = s;
    one.current = 1;
    EXPECT_EQ(k7vnrv(1.0, rs), k7vnrv(1.0, one));
    double u = 0.0, v = 0.0;
    k7urnm(&u, 1, s, rs);
    k7urnm(&v, 1, 1, one);
    EXPECT_EQ(u, v);
  }
}

TEST(random_streams, the_job_reset_seeds_every_stream_from_the_time_of_day) {
  random_streams rs;
  rs.current = 4;
  rs.normal_state[3] = 0;
  rs.saved_normal[3] = 1.5;
  // Midnight, noon and every multiple of 864 s would give the first seed 0, which stays 0: a fixed
  // seed takes its place, so the ten streams still differ.
  for (rp t : {0.0F, 864.0F, 43200.0F}) {
    SCOPED_TRACE(t);
    setup_random_number_generators(rs, t);
    EXPECT_EQ(rs.current, 0);
    random_streams check;
    i4b used = 0;
    k7ursi(37, 1, used, check);
    EXPECT_EQ(rs.seeds[0], check.seeds[0]);
    for (std::size_t k = 0; k < 10; ++k) {
      for (std::size_t j = 0; j < k; ++j)
        EXPECT_NE(rs.seeds[k], rs.seeds[j]) << k << " " << j;
      EXPECT_EQ(rs.is_set[k], 1);
      EXPECT_EQ(rs.normal_state[k], 2);
      EXPECT_EQ(rs.saved_normal[k], 0.0);
    }
  }
  // One second after midnight: first seed 1157 x 37 = 42809.
  setup_random_number_generators(rs, 1.0F);
  EXPECT_EQ(rs.seeds[0], (std::array<i4b, 3>{227, 148, 136}));
  EXPECT_EQ(rs.seeds[1], (std::array<i4b, 3>{173, 125, 361}));
  // Late in the day the seed grows past 32 bits and is halved back.
  setup_random_number_generators(rs, 86399.0F);
  const i8b first = (static_cast<i8b>(86399.0 / 0.000864) % 1000000) * 37;
  i8b s = first;
  for (int i = 0; i < 10; ++i) {
    s = 17 * s - s / 7;
    while (s > 2147483647)
      s >>= 1;
  }
  EXPECT_EQ(rs.base_seed, s);
  random_streams check;
  i4b used = 0;
  k7ursi(static_cast<i4b>(first), 1, used, check);
  EXPECT_EQ(rs.seeds[0], check.seeds[0]);
  for (const auto &seed : rs.seeds)
    for (i4b v : seed)
      EXPECT_TRUE(v >= 1 && v <= 486);
}

} // namespace
} // namespace random_streams_test
} // namespace ondrel

namespace ondrel {
namespace random_streams_test {
namespace {

clock_reading one_second_after_midnight() {
  return {.year = 2024, .month = 3, .day = 5, .hour = 0, .minute = 0, .second = 1, .millisecond = 0};
}

TEST(random_streams, the_job_reset_reads_the_time_of_day_from_the_clock) {
  const clock_source previous = test_hooks::set_dtetme_clock(one_second_after_midnight);
  random_streams rs;
  setup_random_number_generators(rs);
  test_hooks::set_dtetme_clock(previous);
  EXPECT_EQ(rs.seeds[0], (std::array<i4b, 3>{227, 148, 136}));
  EXPECT_EQ(rs.seeds[1], (std::array<i4b, 3>{173, 125, 361}));
}

} // namespace
} // namespace random_streams_test
} // namespace ondrel
