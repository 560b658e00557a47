// A text without its leading and trailing blanks, as names and argument texts are compared here.
#pragma once

#include "foundation/text_compare.hpp"

#include <string_view>

namespace ondrel {

constexpr std::string_view trim_blanks_view(std::string_view s) {
  s = rtrim_view(s);
  const std::size_t k = s.find_first_not_of(' ');
  return k == std::string_view::npos ? std::string_view() : s.substr(k);
}

} // namespace ondrel
