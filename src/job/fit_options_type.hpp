// The two switches of the fit that run options set and the fit driver reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace ondrel {

struct fit_options {
  std::int32_t drop_small_variance = 1; // logical
  std::int32_t k7vxxail_tol_42 = 0;     // logical

  // Back to the declared state: the first switch on, the second off.
  void fopt_initialise();
  // Both switches on the debug channel between an opening and a closing title line.
  void fopt_dump(std::string_view title) const;
};

} // namespace ondrel
