// Texts of the job driver are compared and stored left-adjusted and trimmed.
#pragma once

#include "foundation/text_compare.hpp"

#include <string>
#include <string_view>

namespace ondrel {

// The text without leading and trailing blanks.
inline std::string trimmed_text(std::string_view s) {
  s = rtrim_view(s);
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(s.substr(first));
}

} // namespace ondrel
