// The field trial of the examples as a host holds it: 24 plots of 4 treatments in 6 blocks, three
// yields missing (NaN), column-major (yield, treatment, block), with its data set description.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace field_trial_data {

constexpr int plots = 24;

inline std::vector<double> values() {
  const double nan = std::nan("");
  const double yield[plots] = {10.94, 12.11, 9.42,  11.48, 12.84, 13.50, nan,   14.60,
                               13.03, 13.73, 14.14, 14.52, nan,   11.55, 10.99, 13.12,
                               10.33, 11.30, 10.20, nan,   12.59, 12.85, 10.35, 13.95};
  std::vector<double> d(3 * plots);
  for (int r = 0; r < plots; ++r) {
    d[r] = yield[r];
    d[plots + r] = r % 4 + 1;
    d[2 * plots + r] = r / 4 + 1;
  }
  return d;
}

inline const std::string description =
    R"({"name": "field_trial", "number_of_observations": 24, "number_of_variables": 3, "variables": [)"
    R"({"name": "yield"}, {"name": "treatment", "field_type": "vt_integer_factor", "number_of_levels": 4},)"
    R"({"name": "block", "field_type": "vt_integer_factor", "number_of_levels": 6}]})";

} // namespace field_trial_data
