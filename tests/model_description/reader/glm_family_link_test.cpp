/*
 * Pins the numeric codes of the link names and the predicates on distribution and link codes,
 * where 1 stands for gaussian and for identity.
 */
#include "model_description/reader/glm_family_link.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace glm_family_link_test {
namespace {

// Trailing blanks are ignored, so "log  " is 5, but a leading blank or a capital gives -999, the
// answer for an unknown name.
TEST(glm_links, names_give_their_codes_exactly) {
  const std::pair<const char *, i8b> cases[] = {
      {"identity", 1}, {"logit", 2}, {"probit", 3}, {"cloglog", 4}, {"log", 5},     {"sqrt", 6},
      {"inverse", 7},  {"log  ", 5}, {"Log", -999}, {" log", -999}, {"logt", -999}, {"", -999}};
  for (const auto &[name, code] : cases)
    EXPECT_EQ(link_function_name_to_id(name), code) << '"' << name << '"';
}

// With a second trait, both must satisfy the predicate.
TEST(glm_predicates, the_second_trait_counts_only_when_given) {
  EXPECT_TRUE(is_normal_dist(1));
  EXPECT_TRUE(is_normal_dist(1, 1));
  EXPECT_FALSE(is_normal_dist(1, 2));
  EXPECT_FALSE(is_normal_dist(3));
  EXPECT_TRUE(is_identity_link(1, 1));
  EXPECT_FALSE(is_identity_link(1, 5));
  EXPECT_TRUE(is_normal_dist_with_identity_link(1, 1));
  EXPECT_TRUE(is_normal_dist_with_identity_link(1, 1, 1, 1));
  EXPECT_FALSE(is_normal_dist_with_identity_link(1, 1, 1, 2));
  EXPECT_FALSE(is_normal_dist_with_identity_link(3, 1));
}

} // namespace
} // namespace glm_family_link_test
} // namespace ondrel
