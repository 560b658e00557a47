/*
 * Overwrites characters in place; the count is clamped to the text's length, and a zero or
 * negative count changes nothing.
 */
#include "foundation/replace_char.hpp"

#include <algorithm>

namespace ondrel {

void replace_char(std::string &text, char old_char, char new_char, i8b n) {
  if (old_char == new_char || n <= 0)
    return;
  auto end = text.begin() +
             static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(n), text.size()));
  std::replace(text.begin(), end, old_char, new_char);
}

} // namespace ondrel
