/*
 * Turns numbers and logicals into text and pads or trims the result. Integers are written digit by
 * digit through one template, while reals go through a Fortran format and then either lose their
 * outer blanks or, in compact form, are rewritten by shortened. That rewriting works on the
 * characters alone, so it cannot restore digits the format has rounded away. The vector forms
 * convert element by element with the scalar rules and join the pieces.
 */
#include "foundation/to_string_utilities.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace ondrel {

namespace {

template <class I> std::string integer_text(I value, std::optional<i4b> width) {
  // The longest 64-bit value takes 20 characters, a sign and 19 digits, so the conversion always
  // fits and its error code need not be looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  return width ? pad_string(digits, *width) : std::string(digits);
}

template <class T, class F> std::string joined(std::span<const T> values, bool comma_separated, F &&text) {
  std::string out;
  const std::string_view sep = comma_separated ? ", " : " ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes before each element but the first, so an empty span gives an empty text
    // and nothing trails the last element.
    if (i > 0)
      out += sep;
    out += text(values[i]);
  }
  return out;
}

// Leading blanks dropped, then trailing ones.
std::string left_adjusted_trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(rtrim_view(s.substr(first)));
}

// The exponent written after the "E" (at most 16 characters are looked at): an optional sign and
// digits, blanks around them.
std::optional<i8b> read_exponent(std::string_view s) {
  s = s.substr(0, 16);
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos)
    return std::nullopt;
  s = rtrim_view(s.substr(first));
  // std::from_chars accepts a minus sign but no plus sign, so "+05" has to lose its sign before it
  // can be read as 5.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  i8b e = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), e);
  // The whole rest must be a number; one stray character after the digits makes the exponent
  // unreadable.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return std::nullopt;
  return e;
}

// The shortest faithful form of a real written in exponent form with a "0." mantissa: trailing zeros
// of the mantissa dropped, and a plain decimal when the exponent is small.
std::string shortened(std::string_view written) {
  const std::size_t pos_e = written.find('E');
  // Without an "E", as from an F format, there is no exponent to work in, and only the outer
  // blanks go.
  if (pos_e == std::string_view::npos)
    return left_adjusted_trimmed(written);
  std::string mantissa(written.substr(0, pos_e));
  blank_trailing_chars(mantissa, '0');
  const std::string_view m = rtrim_view(mantissa); // with its leading blank or sign
  const std::string_view after_e = written.substr(pos_e + 1);
  const std::optional<i8b> e = read_exponent(after_e);

  std::string text;
  // The exponent form stays for an unreadable exponent, for one beyond 5 either way, and for a
  // small value whose mantissa has 11 or more characters, its leading blank or sign included. So "
  // 0.25" with exponent 11 becomes "0.25E11".
  if (!e || std::llabs(*e) > 5 || (*e < 0 && m.size() >= 11)) {
    text.assign(m).append(1, 'E');
    if (e) {
      text.append(to_string_integer_i8b(*e));
    } else {
      text.append(left_adjusted_trimmed(after_e));
    }
  } else if (*e == 0) {
    text.assign(m);
  } else {
    std::string_view lm = m.substr(std::min(m.find_first_not_of(' '), m.size()));
    std::string prefix;
    if (!lm.empty()) {
      const char c = lm.front();
      // The zero before the point is kept only when the point stays behind it: 0.125 with exponent
      // 2 becomes "12.5", but with exponent -2 it becomes "0.00125".
      if (c == '0') {
        if (*e < 0)
          prefix = "0";
      } else if (c == '+' || c == '-') {
        prefix = c;
        // The same rule after a sign: -0.125 with exponent 2 becomes "-12.5", and with exponent -2
        // "-0.00125".
        if (lm.size() > 1 && (*e < 0 || lm[1] != '0'))
          prefix += lm[1];
      } else {
        prefix = c;
      }
    }
    const std::size_t point = lm.find('.');
    const std::string_view digits =
        point == std::string_view::npos ? std::string_view() : lm.substr(point + 1);
    text = prefix;
    if (*e > 0) {
      const std::size_t n = static_cast<std::size_t>(*e);
      text.append(digits.substr(0, n));
      // Zeros fill the places the mantissa has no digits for: 0.12 with exponent 4 gives "1200.",
      // with the point kept at the end.
      if (digits.size() < n)
        text.append(n - digits.size(), '0');
      text.append(1, '.');
      if (digits.size() > n)
        text.append(digits.substr(n));
    } else {
      text.append(1, '.').append(static_cast<std::size_t>(-*e), '0').append(digits);
    }
  }
  return left_adjusted_trimmed(text);
}

} // namespace

std::string to_string_real_wp(wp value, std::optional<std::string_view> fmt, std::optional<bool> compact) {
  const bool shorten = compact.value_or(false);
  if (shorten) {
    const std::optional<i4b> n = to_nint_i4b(value);
    // Whole numbers in range skip the format, even one the caller gave: 3.0 gives "3", while 2.5
    // goes on to be formatted.
    if (n && static_cast<wp>(*n) == value)
      return to_string_integer_i4b(*n);
  }
  static const fortran_format default_format("(E22.15)");
  const std::string written = fmt ? format_text(*fmt, {value}) : format_text(default_format, {value});
  return shorten ? shortened(written) : left_adjusted_trimmed(written);
}

std::string to_string_real_rp(rp value, std::optional<std::string_view> fmt, std::optional<bool> compact) {
  return to_string_real_wp(static_cast<wp>(value), fmt ? *fmt : std::string_view("E15.8"), compact);
}

std::string to_string_real_wp_vec(std::span<const wp> values, std::optional<std::string_view> fmt,
                                  std::optional<bool> comma_separated) {
  // The compact argument is not passed on, so elements are never shortened.
  return joined(values, comma_separated.value_or(false), [&](wp v) { return to_string_real_wp(v, fmt); });
}
std::string to_string_real_rp_vec(std::span<const rp> values, std::optional<std::string_view> fmt,
                                  std::optional<bool> comma_separated) {
  return joined(values, comma_separated.value_or(false), [&](rp v) { return to_string_real_rp(v, fmt); });
}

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

// Blanks go in front, so numbers line up on the right: "42" at width 5 becomes three blanks and
// "42". A text longer than the width is returned whole rather than cut.
std::string pad_string(std::string_view text, i4b width) {
  const std::string_view t = rtrim_view(text);
  if (width <= 0 || static_cast<std::size_t>(width) <= t.size())
    return std::string(t);
  std::string out(static_cast<std::size_t>(width) - t.size(), ' ');
  out += t;
  return out;
}

// Overwrites rather than removes, so the length of the text never changes: "0.5000" becomes "0.5"
// and three blanks.
void blank_trailing_chars(std::string &text, char ch) {
  if (ch == ' ')
    return;
  std::size_t n = rtrim_view(text).size();
  while (n > 0 && text[n - 1] == ch)
    text[--n] = ' ';
  // One zero is put back after a bare point, so "3.000" ends as "3.0" and two blanks. The size
  // test covers a text that ends in the point itself, where there is no place for it.
  if (ch == '0' && n > 0 && text[n - 1] == '.' && n < text.size())
    text[n] = '0';
}

} // namespace ondrel
