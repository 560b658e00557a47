// The one way an optional argument is resolved: the default first, then the argument, and the
// argument's value when it was given.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

constexpr bool get_optional_value_logical(bool default_value, const std::optional<bool> &value) {
  return value ? *value : default_value;
}
constexpr i4b get_optional_value_integer_i4b(i4b default_value, const std::optional<i4b> &value) {
  return value ? *value : default_value;
}
constexpr i8b get_optional_value_integer_i8b(i8b default_value, const std::optional<i8b> &value) {
  return value ? *value : default_value;
}
constexpr wp get_optional_value_real_wp(wp default_value, const std::optional<wp> &value) {
  return value ? *value : default_value;
}
// A copy of the chosen text at its full length, trailing blanks included.
inline std::string get_optional_value_character(std::string_view default_value,
                                                const std::optional<std::string_view> &value) {
  return std::string(value ? *value : default_value);
}

} // namespace ondrel
