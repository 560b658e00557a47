// Text comparison as the library does it everywhere: trailing blanks never matter, leading blanks
// and letter case do. Only the blank (code 32) is trailing padding here; white space in the wider
// sense is the business of the string utilities.
#pragma once

#include <string_view>

namespace ondrel {

// The text without its trailing blanks.
constexpr std::string_view rtrim_view(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// Equal when the shorter text, padded with blanks, equals the longer.
constexpr bool equal_trimmed(std::string_view a, std::string_view b) { return rtrim_view(a) == rtrim_view(b); }

// Empty, or blanks only.
constexpr bool is_blank(std::string_view s) { return rtrim_view(s).empty(); }

// Bytewise order as unsigned values with the shorter text padded with blanks: <0, 0 or >0.
constexpr int compare_padded(std::string_view a, std::string_view b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  // char_traits<char> compares as unsigned char (memcmp at run time).
  if (int c = std::char_traits<char>::compare(a.data(), b.data(), common); c != 0) return c < 0 ? -1 : 1;
  // The longer text's tail against blanks.
  std::string_view tail = a.size() > common ? a.substr(common) : b.substr(common);
  int sign = a.size() > common ? 1 : -1;
  for (char ch : tail) {
    auto u = static_cast<unsigned char>(ch);
    if (u != ' ') return u < ' ' ? -sign : sign;
  }
  return 0;
}

} // namespace ondrel
