/*
 * Runs starte on small and simulated trait values and checks the covariances it writes, the marker
 * behind them and the warnings it raises. trait_data flattens records into one vector with a
 * position for each value, and its run() passes them on with factors of 0.7 for variances and 0.5
 * for covariances unless a test gives others. The expected numbers come from data with known
 * moments or from a plain two-pass calculation in the test. Messages gather in eh, so a test that
 * needs a second run starts it with a fresh handler.
 */
#include "job/structures/starte.hpp"

#include "foundation/communication_type.hpp"
#include "structures_testing.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <random>

namespace ondrel {
namespace starte_test {
namespace {

using structures_testing::texts;

// Values record after record, trait fastest, with positions 0, 1, 2, ...
struct trait_data {
  i8b t = 0, n = 0;
  std::vector<wp> values;
  std::vector<i8b> positions;
  std::vector<wp> out;

  trait_data(i8b traits, const std::vector<std::vector<wp>> &records)
      : t(traits), n(static_cast<i8b>(records.size())) {
    for (const auto &rec : records)
      values.insert(values.end(), rec.begin(), rec.end());
    for (i8b k = 0; k < t * n; ++k)
      positions.push_back(k);
    // Room for the lower triangle and one marker, 4 elements for two traits. The fill of -5 shows
    // up in a check if an element is not written.
    out.assign(static_cast<std::size_t>(t * (t + 1) / 2 + 1), -5.0);
  }
  void run(error_handler &eh, const communication &ct, wp f1 = 0.7, wp f2 = 0.5, i8b selector = 0) {
    starte(eh, ct, values, positions, out, t, n, f1, f2, selector);
  }
};

std::vector<std::vector<wp>> two_traits() {
  const std::vector<wp> x{-3, -3, -1, 0, 1, 2, 2, 2}, y{-5, -3, 1, 5, 3, -1, -1, 1}; // var 4, 9, cov 3
  std::vector<std::vector<wp>> recs;
  // Shifting x by 10 and y by -4 moves the means away from 0 but leaves the covariances alone, so
  // a calculation that does not centre gives other numbers.
  for (std::size_t i = 0; i < x.size(); ++i)
    recs.push_back({x[i] + 10.0, y[i] - 4.0});
  return recs;
}

struct starting_covariances : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
};

TEST_F(starting_covariances, shrink_the_sample_covariances_with_divisor_c) {
  trait_data d(2, two_traits());
  d.run(eh, ct);
  EXPECT_EQ(eh.message_count, 0);
  // Variances 4 and 9 times 0.7 give 2.8 and 6.3, and the covariance 3 times 0.5 gives 1.5.
  // Dividing by 7 instead of the 8 records would miss all three.
  EXPECT_NEAR(d.out[0], 2.8, 1e-13);
  EXPECT_NEAR(d.out[1], 1.5, 1e-13);
  EXPECT_NEAR(d.out[2], 6.3, 1e-13);
  EXPECT_EQ(d.out[3], -0.000919191);
}

struct factor_case {
  wp f1, f2, used1, used2;
};

TEST_F(starting_covariances, factors_outside_their_ranges_take_the_single_precision_defaults) {
  // An f1 of 1.2 is replaced by single-precision 0.9. An f2 of 0.05 or 0.1, or one above f1, is
  // replaced by 0.9 times the f1 in use, so 0.6 with 0.8 gives 0.54; equal factors are kept.
  for (const factor_case &c :
       {factor_case{1.2, 0.05, 0.8999999761581421, 0.8099999570846563},
        factor_case{0.6, 0.8, 0.6, 0.5399999856948853}, factor_case{0.7, 0.1, 0.7, 0.6299999833106994},
        factor_case{0.5, 0.5, 0.5, 0.5}}) {
    SCOPED_TRACE(c.f1);
    trait_data d(2, two_traits());
    d.run(eh, ct, c.f1, c.f2);
    EXPECT_NEAR(d.out[0], 4.0 * c.used1, 1e-13);
    EXPECT_NEAR(d.out[1], 3.0 * c.used2, 1e-13);
  }
}

TEST_F(starting_covariances, match_pairwise_covariances_over_the_records_where_both_traits_are_present) {
  const i8b t = 5, n = 300;
  std::mt19937_64 gen(11);
  std::normal_distribution<wp> z;
  std::uniform_real_distribution<wp> u;
  std::vector<std::vector<wp>> recs;
  for (i8b r = 0; r < n; ++r) {
    std::vector<wp> rec(static_cast<std::size_t>(t));
    // This shared value is what makes the traits of a record covary, more strongly for later
    // traits.
    const wp common = z(gen);
    for (i8b i = 0; i < t; ++i)
      rec[static_cast<std::size_t>(i)] = u(gen) < 0.1 ? missing_value : (i + 1) * common + z(gen) + 3.0 * i;
    recs.push_back(rec);
  }
  trait_data d(t, recs);
  d.run(eh, ct);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  // k follows the lower triangle row by row, (0,0), (1,0), (1,1), and stands on the marker,
  // element 15, after the loops.
  std::size_t k = 0;
  for (i8b i = 0; i < t; ++i)
    for (i8b j = 0; j <= i; ++j, ++k) {
      // Two passes: the means of the pair's records first, then the centred products.
      wp mi = 0.0, mj = 0.0, c = 0.0;
      for (const auto &rec : recs)
        if (rec[i] != missing_value && rec[j] != missing_value) {
          mi += rec[i];
          mj += rec[j];
          c += 1.0;
        }
      mi /= c;
      mj /= c;
      wp cov = 0.0;
      for (const auto &rec : recs)
        if (rec[i] != missing_value && rec[j] != missing_value)
          cov += (rec[i] - mi) * (rec[j] - mj);
      cov /= c;
      EXPECT_NEAR(d.out[k], cov * (i == j ? 0.7 : 0.5), 1e-10 * std::max(1.0, std::abs(cov)))
          << i << "," << j;
    }
  EXPECT_EQ(d.out[k], starte_marker);
}

TEST_F(starting_covariances, warn_of_constant_sparse_and_missing_traits) {
  // Trait 1 is constant, trait 2 is present in 3 of 1000 records.
  std::vector<std::vector<wp>> recs;
  for (int r = 0; r < 1000; ++r)
    recs.push_back({5.0, r < 3 ? static_cast<wp>(r) : missing_value});
  trait_data d(2, recs);
  d.run(eh, ct);
  const std::vector<std::string> got = texts(eh);
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  EXPECT_THAT(got[0], testing::StartsWith("variance of " + ct.variable_name_trait + " 1 is "));
  EXPECT_THAT(got[0], testing::EndsWith(", the analysis is likely to fail"));
  EXPECT_EQ(got[1], "for trait 2 only 3 records have data");
  EXPECT_THAT(got[2], testing::HasSubstr(" 1 adjusted for other traits is "));
  // The constant trait has variance 0, yet its start is a small positive number and not 0 times
  // the factor.
  EXPECT_EQ(d.out[0], 1e-05);

  // All data missing for a trait: the variance warning first, then a non-terminating error.
  eh = error_handler{};
  trait_data m(1, {{missing_value}, {missing_value}});
  m.run(eh, ct, 0.7, 0.5, 9);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(2).message, "all data is missing for trait 1");
  EXPECT_EQ(eh.msg(2).etype, ehs_error);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(m.out[1], starte_marker);
}

TEST_F(starting_covariances, a_trait_explained_by_another_warns_unless_the_selector_is_9) {
  std::vector<std::vector<wp>> recs;
  // Both traits are copies of x, so neither has variance left once adjusted for the other.
  for (const auto &rec : two_traits())
    recs.push_back({rec[0], rec[0]});
  trait_data d(2, recs);
  d.run(eh, ct);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_THAT(eh.msg(1).message,
              testing::StartsWith("variance of " + ct.variable_name_trait + " 1 adjusted for"));
  EXPECT_THAT(eh.msg(1).message, testing::EndsWith(", standard multivariate analysis may fail"));
  eh = error_handler{};
  d.run(eh, ct, 0.7, 0.5, 9);
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace
} // namespace starte_test
} // namespace ondrel
