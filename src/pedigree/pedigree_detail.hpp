// Small helpers shared by the pedigree sources.
#pragma once

#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"

#include <cstddef>
#include <string_view>

namespace ondrel::pedigree_detail {

// A code or count as an index into a std::vector.
inline std::size_t at(i8b k) {
  return static_cast<std::size_t>(k);
}

// Element k of a string array as text; an unset element is the empty text.
inline std::string_view text_of(const string_array &a, i8b k) {
  const auto &t = a.elements(k).text;
  return t ? std::string_view(*t) : std::string_view();
}

} // namespace ondrel::pedigree_detail
