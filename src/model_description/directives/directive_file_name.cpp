/*
 * Narrows a view of the directive line step by step to the file name and copies only the final
 * result.
 */
#include "model_description/directives/directive_file_name.hpp"

#include "foundation/text_compare.hpp"

#include <algorithm>

namespace ondrel {

std::string directive_file_name(std::string_view line, i8b last_column, bool unquote) {
  constexpr std::size_t first_column = 11; // 0-based column 12
  if (line.size() <= first_column)
    return {};
  // Bounds only where the name may start: with last_column 20 that is index 19 at the latest,
  // though the name may run past it. A negative last_column counts as 0 and gives an empty result.
  const std::size_t limit =
      std::min<std::size_t>(line.size(), static_cast<std::size_t>(std::max<i8b>(last_column, 0)));
  const std::size_t start = line.find_first_not_of(' ', first_column);
  if (start == std::string_view::npos || start >= limit)
    return {};
  std::string_view name = line.substr(start);
  name = name.substr(0, name.find("   "));
  name = rtrim_view(name);
  if (unquote && !name.empty() && (name.front() == '\'' || name.front() == '"')) {
    const char quote = name.front();
    name.remove_prefix(1);
    if (const auto close = name.find(quote); close != std::string_view::npos)
      name = name.substr(0, close);
  }
  return std::string(name);
}

} // namespace ondrel
