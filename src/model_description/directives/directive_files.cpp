/*
 * Extracts a file name from a directive line and converts a single numeric field, signalling
 * failure only through the return value: an empty string or false.
 */
#include "model_description/directives/directive_files.hpp"

#include "foundation/text_compare.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ondrel {

std::string directive_file_name(std::string_view line, i8b last_column, bool unquote) {
  constexpr std::size_t first_column = 11; // 0-based column 12
  if (line.size() <= first_column)
    return {};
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
    // Without a closing mark the rest of the name is kept.
    if (const auto close = name.find(quote); close != std::string_view::npos)
      name = name.substr(0, close);
  }
  return std::string(name);
}

bool free_format_real(std::string_view field, wp &value) {
  char buffer[64] = {};
  // The size test keeps the copy below within the buffer.
  if (field.empty() || field.size() >= sizeof buffer)
    return false;
  // Most fields need no rewriting: convert them where they stand, without the copy.
  if (field.front() != '+' &&
      std::none_of(field.begin(), field.end(), [](char ch) { return ch == 'd' || ch == 'D'; })) {
    const char *end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    // from_chars stops at the first character it cannot use and accepts "inf" and "nan", so the
    // end test refuses "1.5x" and isfinite the other two.
    return ec == std::errc() && ptr == end && std::isfinite(value);
  }
  std::size_t n = 0;
  // from_chars takes neither a leading plus nor a D exponent: "+1.5D3" is copied as "1.5e3" and
  // read as 1500.
  for (std::size_t i = field.front() == '+' ? 1 : 0; i < field.size(); ++i)
    buffer[n++] = field[i] == 'd' || field[i] == 'D' ? 'e' : field[i];
  const auto [ptr, ec] = std::from_chars(buffer, buffer + n, value);
  // n is 0 for a lone "+".
  return n > 0 && ec == std::errc() && ptr == buffer + n && std::isfinite(value);
}

} // namespace ondrel
