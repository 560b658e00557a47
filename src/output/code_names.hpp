// Names of the codes of the output records (column types, cut-offs, line types, table kinds): one
// table of names indexed by code, "<UNKNOWN>" for a code outside it or without a name, the code in
// parentheses on request, and the way back from a name.
#pragma once

#include "foundation/kinds.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

inline std::string code_to_name(std::span<const std::string_view> names, i8b code, bool with_code) {
  const bool known = code >= 0 && code < static_cast<i8b>(names.size()) && !names[code].empty();
  std::string s(known ? names[code] : std::string_view("<UNKNOWN>"));
  if (with_code)
    s += " (" + to_string_integer_i8b(code) + ")";
  return s;
}

// The code of the name equal to `text` (trailing blanks ignored, case kept) among the codes from
// `first` on; `none` when no name is equal.
inline i8b name_to_code(std::span<const std::string_view> names, std::string_view text, i8b none,
                        i8b first = 0) {
  for (i8b code = first; code < static_cast<i8b>(names.size()); ++code)
    if (!names[code].empty() && equal_trimmed(text, names[code]))
      return code;
  return none;
}

} // namespace ondrel
