/*
 * Scans and edits fixed-width lines: letters are raised to upper case, the next non-blank is
 * located, and words are repacked into a table row. The functions are independent and share no
 * state. A length limit below zero or beyond the text is clamped to the text before it is used as
 * an index.
 */
#include "json_access/directive_text_utilities.hpp"

#include "foundation/text_compare.hpp"

#include <algorithm>

namespace ondrel {

namespace {

constexpr bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr char upper(char c) {
  return is_lower(c) ? static_cast<char>(c - 32) : c;
}

} // namespace

void temporarily_pad_this_line(std::string &line) {
  line.append(20, ' ');
}

void toupcase(std::string &text, bool first_word_only) {
  const std::size_t m = rtrim_view(text).size();
  for (std::size_t i = 0; i < m; ++i) {
    if (first_word_only && text[i] == ' ')
      break;
    text[i] = upper(text[i]);
  }
}

void upcase_all_directives(std::string &line, i8b limit) {
  // The limit is raised to 0 before the cast, since a negative one would turn into a huge unsigned
  // length.
  const std::size_t l =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<i8b>(limit, 0)), rtrim_view(line).size());
  std::size_t at = 0; // 0-based position where the search for the next "!" starts
  while (at < l) {
    const std::size_t bang = line.find('!', at);
    if (bang == std::string::npos || bang >= l)
      break;
    std::size_t p = bang + 1;
    for (; p < l && (is_lower(line[p]) || is_upper(line[p])); ++p)
      line[p] = upper(line[p]);
    at = p + 1; // the character that stopped the word starts no new one
  }
}

i8b index_first_non_space(std::string_view text, i8b start, std::optional<i8b> limit, bool *at_end) {
  i8b l = static_cast<i8b>(text.size());
  if (limit)
    l = std::max<i8b>(0, std::min(*limit, l));
  // With trailing blanks cut off, the character at `last` is not a blank, so the unbounded loop
  // below must stop there at the latest.
  const i8b last = static_cast<i8b>(rtrim_view(text.substr(0, static_cast<std::size_t>(l))).size());
  const i8b from = std::max<i8b>(start, 1);
  if (last < from) {
    if (at_end == nullptr)
      return 0;
    *at_end = true;
    return start;
  }
  if (at_end != nullptr)
    *at_end = false;
  i8b p = from;
  while (text[static_cast<std::size_t>(p - 1)] == ' ')
    ++p;
  return p;
}

void gpack(std::string &line, i8b n, std::string_view row_flag) {
  const std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(std::max<i8b>(n, 0)), line.size());
  auto flag = [&](std::size_t k) { return k < row_flag.size() ? row_flag[k] : ' '; };
  std::string packed;
  packed.reserve(width + 1);
  // With n = 8 and flag ", " padded by blanks, "1  22   " is collected as "1,22," and the last
  // comma then gives way to flag(2), giving "1,22" and blanks up to 8.
  std::size_t i = 0;
  while (i < width) {
    while (i < width && line[i] == ' ')
      ++i;
    const std::size_t blank = line.find(' ', i);
    if (i >= width || blank == std::string::npos || blank >= width)
      break; // no blank after this word
    packed.append(line, i, blank - i);
    packed += flag(0);
    i = blank;
  }
  if (packed.empty())
    return;
  // The separator after the last word becomes the row ending.
  packed.back() = flag(2);
  packed += flag(3);
  packed.resize(std::max(packed.size(), width), ' ');
  // Exactly `width` characters are exchanged, so the line keeps its length and the text after them
  // stays in place.
  line.replace(0, width, packed, 0, width);
}

} // namespace ondrel
