#include "foundation/debug_dump.hpp"

#include "foundation/text_compare.hpp"

#include <array>

namespace ondrel {

namespace {

// Keywords in the order of their bits.
constexpr std::array<std::string_view, 10> section_keywords = {
    "STANDARDISED_JSON", "USER_DATA",       "MODEL_STRUCTURES",     "EINFO",   "INPUT_JSON",
    "ALL_OUTPUT_FULL",   "ALL_OUTPUT_INFO", "INTERMEDIATE_TIMINGS", "TIMINGS", "DATA_SUMMARY"};

// `text` (trailing blanks dropped) equals the upper-case `keyword` once its letters are upper case.
bool equals_upper(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i])
      return false;
  }
  return true;
}

} // namespace

bool debug_dump(i8b flags, std::string_view section) {
  const std::string_view s = rtrim_view(section);
  for (std::size_t bit = 0; bit < section_keywords.size(); ++bit)
    if (equals_upper(s, section_keywords[bit]))
      return (flags >> bit) & 1;
  return false;
}

} // namespace ondrel
