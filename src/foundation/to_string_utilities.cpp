#include "foundation/to_string_utilities.hpp"

#include "foundation/text_compare.hpp"

#include <charconv>

namespace ondrel {

namespace {

template <class I> std::string integer_text(I value, std::optional<i4b> width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  return width ? pad_string(digits, *width) : std::string(digits);
}

template <class T, class F> std::string joined(std::span<const T> values, bool comma_separated, F &&text) {
  std::string out;
  const std::string_view sep = comma_separated ? ", " : " ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out += sep;
    out += text(values[i]);
  }
  return out;
}

} // namespace

std::string to_string_integer_i4b(i4b value, std::optional<i4b> width) {
  return integer_text(value, width);
}
std::string to_string_integer_i8b(i8b value, std::optional<i4b> width) {
  return integer_text(value, width);
}
std::string to_string_integer_iwb(iwb value, std::optional<i4b> width) {
  return integer_text(value, width);
}

std::string to_string_integer_i4b_vec(std::span<const i4b> values, std::optional<i4b> width,
                                      std::optional<bool> comma_separated) {
  return joined(values, comma_separated.value_or(false), [&](i4b v) { return integer_text(v, width); });
}
std::string to_string_integer_i8b_vec(std::span<const i8b> values, std::optional<i4b> width,
                                      std::optional<bool> comma_separated) {
  return joined(values, comma_separated.value_or(false), [&](i8b v) { return integer_text(v, width); });
}

std::string to_string_logical(bool value) {
  return value ? "true" : "false";
}

std::string pad_string(std::string_view text, i4b width) {
  const std::string_view t = rtrim_view(text);
  if (width <= 0 || static_cast<std::size_t>(width) <= t.size())
    return std::string(t);
  std::string out(static_cast<std::size_t>(width) - t.size(), ' ');
  out += t;
  return out;
}

void blank_trailing_chars(std::string &text, char ch) {
  if (ch == ' ')
    return;
  std::size_t n = rtrim_view(text).size();
  while (n > 0 && text[n - 1] == ch)
    text[--n] = ' ';
  if (ch == '0' && n > 0 && text[n - 1] == '.' && n < text.size())
    text[n] = '0';
}

} // namespace ondrel
