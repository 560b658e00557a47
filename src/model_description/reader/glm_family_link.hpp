// The distribution and link codes of generalised linear mixed models, and the tests on them that the
// model reader and the working-variate kernel share.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

// Distribution codes.
inline constexpr i8b glm_dist_normal = 1;
inline constexpr i8b glm_dist_binomial = 2;
inline constexpr i8b glm_dist_poisson = 3;
inline constexpr i8b glm_dist_gamma = 4;
inline constexpr i8b glm_dist_negative_binomial = 5;
inline constexpr i8b glm_dist_cumulative = 9;

// Link codes; an unknown link name gives glm_link_unknown.
inline constexpr i8b glm_link_identity = 1;
inline constexpr i8b glm_link_logit = 2;
inline constexpr i8b glm_link_probit = 3;
inline constexpr i8b glm_link_cloglog = 4;
inline constexpr i8b glm_link_log = 5;
inline constexpr i8b glm_link_sqrt = 6;
inline constexpr i8b glm_link_inverse = 7;
inline constexpr i8b glm_link_unknown = -999;

// Trait 1 (and trait 2 when given) normal.
bool is_normal_dist(i8b dist1, std::optional<i8b> dist2 = {});
// Trait 1 (and trait 2 when given) with the identity link.
bool is_identity_link(i8b link1, std::optional<i8b> link2 = {});
bool is_normal_dist_with_identity_link(i8b dist1, i8b link1, std::optional<i8b> dist2 = {},
                                       std::optional<i8b> link2 = {});

// The code of a link name: exact and case-sensitive, trailing blanks ignored; -999 for any other text.
i8b link_function_name_to_id(std::string_view name);

} // namespace ondrel
