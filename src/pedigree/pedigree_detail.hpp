// Small helpers shared by the pedigree sources.
#pragma once

#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Pedigree component k's name at entry 113 - k of the known-matrix name table (12 characters); the
// table grows to 112 entries when shorter.
inline void set_component_name(std::vector<std::string> &names, i8b k, std::string_view name) {
  const i8b entry = 113 - k;
  if (entry < 1)
    return;
  if (static_cast<i8b>(names.size()) < entry)
    names.resize(static_cast<std::size_t>(std::max<i8b>(entry, 112)), std::string(12, ' '));
  std::string v(name);
  v.resize(12, ' ');
  names[static_cast<std::size_t>(entry - 1)] = v;
}

} // namespace ondrel::pedigree_detail
