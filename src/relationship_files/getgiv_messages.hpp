// Messages shared by the routes of a "grm_file" entry: the running severity of the entry's message
// block, the diagonal summary line and the sparse-format error.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "relationship_files/getgiv_matdis.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// A route's messages: at the running severity (which then continues the block) or as continuation.
struct route_messages {
  error_handler &eh;
  i8b &severity;
  void running(const std::string &text, std::optional<i4b> id = {}) {
    eh.eht_add({.message = text, .etype = severity, .id = id});
    severity = ehs_continuation;
  }
  void more(const std::string &text) { eh.eht_add({.message = text, .etype = ehs_continuation}); }
  // A matrix the route cannot accept ends the entry: the fit must not run on it.
  void fault(const std::string &text) {
    eh.eht_add({.message = text, .etype = ehs_error, .ecode = ehc_invalid_input, .terminate = true});
  }
};

// "Min Mean Max of diag(<what>) is <min> <mean> <max>, Average Covariance: <c>; <z>% of covariances are
// zero".
inline std::string diagonal_summary(std::string_view what, const matdis_summary &s) {
  return "Min Mean Max of diag(" + std::string(what) + ") is " + to_string_real_wp(s.diag_min, "G14.6") +
         " " + to_string_real_wp(s.diag_mean, "G14.6") + " " + to_string_real_wp(s.diag_max, "G14.6") +
         ", Average Covariance: " + to_string_real_wp(s.average_covariance, "G14.6") + "; " +
         to_string_real_wp(static_cast<wp>(s.zero_share) * 0.1, "F5.1") + "% of covariances are zero";
}

// The error of a sparse entry k that breaks the layout (identifier 1, 2 or 3 says how).
inline void sparse_format_error(error_handler &eh, i8b k, i4b id) {
  eh.eht_add(
      {.message = "sparse format of matrix looks incorrect for the " + to_ordinal_integer_i8b(k) + " entry",
       .etype = ehs_error,
       .ecode = ehc_invalid_input,
       .terminate = true,
       .id = id});
}

} // namespace ondrel
