/*
 * Turns the text of a directive line into numbers, one field per call, with a 1-based position
 * carrying the scan from call to call. read_field does the work without messages and returns a
 * status; ox_inintr and inintr turn that status into messages, and inintr also fetches another
 * line through gtline when the line state ends in a comma. getdpvec calls inintr repeatedly to
 * fill an array and judges from the resulting position whether a value was there. After a number
 * the position rests on its separator or, if none follows, on its last character, so callers must
 * look there before stepping on.
 */
#include "model_description/directives/inintr.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/directives/gtline.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ondrel {

namespace inintr_detail {

namespace {

// A position outside the text reads as a blank, so scans may look ahead freely and the end of the
// text works as a separator.
inline char at(std::string_view t, i8b p) {
  return p >= 1 && p <= static_cast<i8b>(t.size()) ? t[static_cast<std::size_t>(p - 1)] : ' ';
}
inline bool is_sep(char c) {
  return c == ' ' || c == ',';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A missing-value token at p ("*", "." or "NA"/"na" followed by a blank or comma): its length, else 0.
i8b token_length(std::string_view t, i8b p) {
  const char c = at(t, p);
  if ((c == '*' || c == '.') && is_sep(at(t, p + 1)))
    return 1;
  if (((c == 'N' && at(t, p + 1) == 'A') || (c == 'n' && at(t, p + 1) == 'a')) && is_sep(at(t, p + 2)))
    return 2;
  return 0;
}

bool matches(std::string_view t, i8b p, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (at(t, p + static_cast<i8b>(i)) != s[i])
      return false;
  return true;
}

// The number at p: optional sign, digits, optional point and digits, optional exponent. `end` is one
// past what belongs to it; false when it does not convert.
bool read_number(std::string_view t, i8b p, i8b &end, wp &value, bool &negative) {
  i8b i = p;
  negative = at(t, i) == '-';
  if (at(t, i) == '+' || at(t, i) == '-')
    ++i;
  // Digits before and after the point share one count, so "5." and ".5" pass while a lone "." or
  // "+" does not.
  i8b digits = 0;
  while (is_digit(at(t, i)))
    ++i, ++digits;
  if (at(t, i) == '.') {
    ++i;
    while (is_digit(at(t, i)))
      ++i, ++digits;
  }
  bool ok = digits > 0;
  const char e = at(t, i);
  i8b exponent_at = 0;
  // An exponent letter commits the number: "12E" has no exponent digits and fails, with `end`
  // already past the E.
  if (e == 'E' || e == 'e' || e == 'D' || e == 'd') {
    exponent_at = i;
    ++i;
    if (at(t, i) == '+' || at(t, i) == '-')
      ++i;
    i8b exponent_digits = 0;
    while (is_digit(at(t, i)))
      ++i, ++exponent_digits;
    ok = ok && exponent_digits > 0;
  }
  // Set before the failure return, because read_field needs the end of the bad text as well.
  end = i;
  if (!ok)
    return false;
  // from_chars takes no plus sign and no D exponent.
  std::string_view s = t.substr(static_cast<std::size_t>(p - 1), static_cast<std::size_t>(i - p));
  // The copy lets the exponent letter be rewritten without touching the caller's text; up to 64
  // characters stay in the local buffer.
  char small[64];
  std::string large;
  char *buf = small;
  if (s.size() > sizeof small) {
    large.assign(s);
    buf = large.data();
  } else {
    std::memcpy(small, s.data(), s.size());
  }
  std::size_t first = buf[0] == '+' ? 1 : 0;
  if (exponent_at > 0)
    buf[exponent_at - p] = 'e';
  auto [ptr, ec] = std::from_chars(buf + first, buf + s.size(), value);
  // The whole copy must be consumed. A value out of range fails through ec and so counts as not
  // convertible.
  return ec == std::errc() && ptr == buf + s.size() && std::isfinite(value);
}

i8b truncate_to_integer(wp v) {
  // Just under 2^63 (about 9.223e18), the bound of a 64-bit integer: the cast below stays in
  // range, and larger magnitudes saturate because casting them would be undefined.
  constexpr wp limit = 9.2e18;
  if (v >= limit)
    return std::numeric_limits<i8b>::max();
  if (v <= -limit)
    return std::numeric_limits<i8b>::min();
  return static_cast<i8b>(v);
}

} // namespace

bool rest_is_blank(std::string_view text, i8b from) {
  if (from < 1)
    from = 1;
  if (from > static_cast<i8b>(text.size()))
    return true;
  const char *p = text.data() + (from - 1);
  const char *end = text.data() + text.size();
  constexpr std::uint64_t blanks = 0x2020202020202020ULL;
  // Compares eight characters at a time. A block holding anything else stops this loop, and the
  // byte loop below finds the character or finishes the short remainder.
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w != blanks)
      break;
  }
  for (; p < end; ++p)
    if (*p != ' ')
      return false;
  return true;
}

field_status read_field(std::string &text, i8b &position, i8b &integer_value, wp &real_value,
                        bool trailing_comma_continues, i8b &field_start, i8b &field_end) {
  integer_value = 0;
  real_value = missing_value;
  const std::string_view t = text;
  i8b p = position < 1 ? 1 : position;

  // A token at the field's first character (after a comma that ends the previous field).
  const i8b f = at(t, p) == ',' ? p + 1 : p;
  // The position goes past the token and its separator: in "NA,5" from 1 the token has length 2
  // and the position becomes 4, on the 5.
  if (const i8b n = token_length(t, f); n > 0) {
    position = f + n + 1;
    return field_status::read;
  }
  // Letters sort after '9', and so does ':'. Stepping back to f - 1 is the signal by which
  // getdpvec sees that its list has ended.
  if (static_cast<unsigned char>(at(t, f)) > '9') {
    position = f - 1; // no number stands here
    return field_status::read;
  }

  // Walks over blanks and commas until the field is decided. For "12,,34" the first call stops at
  // 3, the second sees two commas in a row, gives missing and stops at 4, and the third reads 34.
  for (;;) {
    const char c = at(t, p);
    if (c == ',') {
      // With the flag off, a final comma falls through to the blank case and the field reads as
      // missing.
      if (trailing_comma_continues && rest_is_blank(t, p + 1)) {
        position = p;
        return field_status::trailing_comma;
      }
      if (matches(t, p, ",NA,") || matches(t, p, ",NA ")) {
        position = p + 3;
        return field_status::read;
      }
      if (matches(t, p, ",*,") || matches(t, p, ",* ") || matches(t, p, ",.,") || matches(t, p, ",. ")) {
        position = p + 2;
        return field_status::read;
      }
      if (at(t, p + 1) == ',') {
        position = p + 1; // an empty field
        return field_status::read;
      }
      ++p;
      continue;
    }
    if (c == ' ') {
      ++p;
      if (rest_is_blank(t, p)) {
        position = p;
        return field_status::read;
      }
      if (const i8b n = token_length(t, p); n > 0) {
        position = p + n + 1;
        return field_status::read;
      }
      continue;
    }
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      i8b end;
      wp v;
      bool negative;
      if (!read_number(t, p, end, v, negative)) {
        field_start = p;
        field_end = end;
        position = std::max(end - 1, p);
        return field_status::not_convertible;
      }
      if (!(negative && v == 0.0)) { // minus zero is the missing value
        real_value = v;
        integer_value = truncate_to_integer(v);
      }
      p = end;
      // The separator tests do not know tabs, so one directly after a number becomes a blank.
      // Before other characters the position falls back onto the number: "5/3" leaves 1, and the
      // caller's next step lands on the slash.
      if (at(t, p) == '\t')
        text[static_cast<std::size_t>(p - 1)] = ' ';
      else if (!is_sep(at(t, p)))
        --p;
      position = p;
      return field_status::read;
    }
    // Characters such as '!' or '/' stop the scan without being consumed, and the field counts as
    // missing.
    position = p;
    return field_status::read;
  }
}

} // namespace inintr_detail

namespace {

using inintr_detail::field_status;

void report_not_convertible(error_handler &eh, const std::string &text, i8b start) {
  const std::string shown = text.substr(static_cast<std::size_t>(start - 1), 11);
  eh.eht_add({.message = "Unable to parse value at " + std::string(rtrim_view(shown)), .etype = ehs_error});
}

} // namespace

void ox_inintr(error_handler &eh, std::string &text, i8b &position, i8b &integer_value, wp &real_value) {
  eht_scope scope(eh, "OX_ININTR");
  i8b start = 0, end = 0;
  if (inintr_detail::read_field(text, position, integer_value, real_value, false, start, end) ==
      field_status::not_convertible) {
    report_not_convertible(eh, text, start);
    text[static_cast<std::size_t>(start - 1)] = ' ';
  }
}

void inintr(error_handler &eh, bool echo, i8b &position, i8b &integer_value, wp &real_value,
            std::string *text, gtline_data *gd, std::optional<std::string_view> file_name) {
  eht_scope scope(eh, "ININTR");
  integer_value = 0;
  real_value = missing_value;
  if (text == nullptr && gd == nullptr) {
    eh.eht_add({.message = "was expecting either line or gd to be present", .etype = ehs_internal});
    return;
  }
  if (text == nullptr && !file_name) {
    eh.eht_add({.message = "was expecting binfle to be present if gd is present", .etype = ehs_internal});
    return;
  }
  // `text` wins when both are given. Being a reference, t shows the new contents of gd->line after
  // gtline has read a line.
  std::string &t = text != nullptr ? *text : gd->line;
  i8b start = 0, end = 0;
  for (;;) {
    const field_status st =
        inintr_detail::read_field(t, position, integer_value, real_value, true, start, end);
    if (st == field_status::read)
      return;
    if (st == field_status::not_convertible) {
      report_not_convertible(eh, t, start);
      return;
    }
    if (text != nullptr) {
      eh.eht_add({.message = "was not expecting a continuation line, ", .etype = ehs_internal});
      return;
    }
    i8b end_flag = 0;
    gtline(eh, echo, *gd, gd->input_stream, *file_name, end_flag);
    if (eh.terminate)
      return;
    if (end_flag != 0) {
      eh.eht_add({.message = "Failed to read continuation line", .etype = ehs_error});
      position = 1;
      return;
    }
    const std::string_view l = t;
    // A token opening the new line is settled here, with the position left on its separator. The
    // outputs still hold the missing value that read_field set before returning trailing_comma.
    if (l.starts_with("NA,") || l.starts_with("NA ") || l.starts_with("na,") || l.starts_with("na ")) {
      position = 3;
      return;
    }
    if (l.starts_with("*,") || l.starts_with("* ") || l.starts_with(".,") || l.starts_with(". ")) {
      position = 2;
      return;
    }
    position = 1; // the field is read from the new line's first character
  }
}

void getdpvec(error_handler &eh, bool echo, std::string &text, i8b &position, farray1<wp> &values, i8b &count,
              i8b capacity) {
  eht_scope scope(eh, "GETDPVEC");
  count = 0;
  // An unallocated array gives capacity 0, so no value is read and no end marker is written.
  if (values.allocated())
    capacity = std::min(capacity, values.size());
  else
    capacity = 0;
  const i8b n = static_cast<i8b>(text.size());
  auto at = [&](i8b p) { return p >= 1 && p <= n ? text[static_cast<std::size_t>(p - 1)] : ' '; };
  // The directive word goes.
  if (position >= 1 && position <= n) {
    text[static_cast<std::size_t>(position - 1)] = ' ';
    for (i8b k = position + 1;
         k <= n && static_cast<unsigned char>(text[static_cast<std::size_t>(k - 1)]) > '9'; ++k)
      text[static_cast<std::size_t>(k - 1)] = ' ';
  }
  const i8b lb = values.allocated() ? values.lbound() : 1;
  bool range_end = false;
  // One entry stays free for the end marker.
  while (count < capacity - 1) {
    if (inintr_detail::rest_is_blank(text, position))
      break; // nothing left: no phantom missing value at the end of the list
    // Counted before the read, so a field that raises a message keeps its place in the list when
    // the loop breaks.
    ++count;
    const i8b from = position;
    const i8b messages = eh.message_count;
    i8b iv;
    wp rv;
    inintr(eh, echo, position, iv, rv, &text);
    values(lb + count - 1) = rv;
    if (eh.terminate || eh.message_count > messages)
      break;
    if (position < from) {
      --count; // no number here: the list ends before it
      break;
    }
    if (range_end)
      values(lb + count - 1) = -std::abs(rv);
    range_end = false;
    i8b k = position;
    if (at(k) != ' ' && at(k) != ',')
      k = position + 1;
    // Only a colon directly after the number counts. In "1:5" the 1 leaves the position on itself,
    // the colon behind it is blanked, and the 5 is then stored as -5.
    if (at(k) == ':') {
      text[static_cast<std::size_t>(k - 1)] = ' ';
      range_end = true;
    }
    // Looks no further than the 11 characters from k on; if they are all blank, the list ends.
    if (inintr_detail::rest_is_blank(
            std::string_view(text).substr(0, static_cast<std::size_t>(std::min(n, k + 10))), k))
      break;
    while (k <= n && at(k) == ' ')
      ++k;
    if (at(k) == '!')
      break;
    position = k;
  }
  if (count + 1 <= capacity)
    values(lb + count) = 0.0;
}

} // namespace ondrel
