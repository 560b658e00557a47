/*
 * Answers questions about distribution and link codes and turns a link name into its code. The
 * tests accept one trait or two, and the combined test is built from the two simpler ones. Nothing
 * here reports errors; an unknown name comes back as a code for the caller to handle.
 */
#include "model_description/reader/glm_family_link.hpp"

#include "foundation/text_compare.hpp"

#include <array>
#include <utility>

namespace ondrel {

// An absent second distribution counts as normal, so the answer then rests on the first alone.
bool is_normal_dist(i8b dist1, std::optional<i8b> dist2) {
  return dist1 == glm_dist_normal && dist2.value_or(glm_dist_normal) == glm_dist_normal;
}

bool is_identity_link(i8b link1, std::optional<i8b> link2) {
  return link1 == glm_link_identity && link2.value_or(glm_link_identity) == glm_link_identity;
}

// Every code given must pass: a normal distribution with a logit link gives false.
bool is_normal_dist_with_identity_link(i8b dist1, i8b link1, std::optional<i8b> dist2,
                                       std::optional<i8b> link2) {
  return is_normal_dist(dist1, dist2) && is_identity_link(link1, link2);
}

// Trailing blanks are ignored but case is not, so "log  " matches and "Log" gives
// glm_link_unknown.
i8b link_function_name_to_id(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, i8b>, 7> links{{{"identity", glm_link_identity},
                                                                          {"logit", glm_link_logit},
                                                                          {"probit", glm_link_probit},
                                                                          {"cloglog", glm_link_cloglog},
                                                                          {"log", glm_link_log},
                                                                          {"sqrt", glm_link_sqrt},
                                                                          {"inverse", glm_link_inverse}}};
  const std::string_view n = rtrim_view(name);
  for (const auto &[text, code] : links)
    if (n == text)
      return code;
  return glm_link_unknown;
}

} // namespace ondrel
