/*
 * Supplies free functions that classify characters, cut and edit blank-padded texts, read numbers
 * from them and exchange them with C buffers. They keep no state between calls. Searches turn
 * 0-based offsets into 1-based positions, with 0 for nothing found. The number readers are
 * layered: read_integer and read_real parse a bounded window, the to_value functions add the range
 * check and the status, and slice_off, convert_to_simplest, the format width functions and
 * to_ordinal_string build on those. The functions that take an error handler report a failed
 * allocation to it and leave their result empty.
 */
#include "foundation/string_utilities.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace ondrel {

namespace {

constexpr auto npos = std::string_view::npos;

i8b trimmed_length(std::string_view text) {
  return static_cast<i8b>(rtrim_view(text).size());
}

// A 256-entry membership table for a set of characters.
class char_set_table {
public:
  explicit char_set_table(std::string_view set) {
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index. The lookup below needs the same cast.
    for (char c : set)
      in_[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

private:
  std::array<bool, 256> in_{};
};

} // namespace

// ---- Character classes ----------------------------------------------------------------------------

bool is_letter(char c, std::string_view extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || extra.find(c) != npos;
}

bool is_bracket(char c, std::optional<bool> opening) {
  bool open = c == '(' || c == '[' || c == '{';
  bool close = c == ')' || c == ']' || c == '}';
  if (!opening)
    return open || close;
  return *opening ? open : close;
}

// ---- Texts and words --------------------------------------------------------------------------------

bool is_quoted(std::string_view text) {
  std::string_view t = rtrim_view(text);
  return t.size() >= 2 && is_speech_mark(t.front()) && is_speech_mark(t.back());
}

// Trailing blanks go first, then the loop strips white space of any kind, blanks included, so a
// mixed tail is removed whole: "ab", blank, tab, blank gives 2.
i8b len_trim_whitespace(std::string_view text) {
  i8b n = trimmed_length(text);
  while (n > 0 && is_whitespace(text[static_cast<std::size_t>(n - 1)]))
    --n;
  return n;
}

// The search stops at the last non-blank, so a blank in `char_set` matches only a leading or inner
// blank, not the padding.
bool contains_characters(std::string_view text, std::string_view char_set) {
  return rtrim_view(text).find_first_of(char_set) != npos;
}

// Both sides lose their trailing blanks before the comparison, so an empty or blank suffix matches
// every text.
bool ends_with(std::string_view text, std::string_view suffix) {
  return rtrim_view(text).ends_with(rtrim_view(suffix));
}

i8b number_of_occurences(std::string_view text, char c) {
  std::string_view t = rtrim_view(text);
  return static_cast<i8b>(std::count(t.begin(), t.end(), c));
}

// Changes only the bytes a to z, whose codes lie 32 above their capitals; accented letters and
// multi-byte characters stay as they are.
void to_upper_case(std::string &text) {
  auto n = static_cast<std::size_t>(trimmed_length(text));
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] >= 'a' && text[i] <= 'z')
      text[i] = static_cast<char>(text[i] - 32);
}

void to_lower_case(std::string &text) {
  auto n = static_cast<std::size_t>(trimmed_length(text));
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z')
      text[i] = static_cast<char>(text[i] + 32);
}

void compress_white_space(std::string &text, bool to_blanks) {
  std::size_t n = text.size();
  std::size_t lead = 0;
  while (lead < n && text[lead] == ' ')
    ++lead;
  // Trimming only what follows the leading blanks keeps `end` at or above `lead`; for an all-blank
  // text they are equal and the loop does not run.
  std::size_t end = lead + rtrim_view(std::string_view(text).substr(lead)).size();
  // Writing never overtakes reading, so the work is done in place.
  std::size_t w = 0;
  // Starting with false keeps one character of a leading run that begins with a tab; only leading
  // blanks were skipped above.
  bool previous_white = false;
  for (std::size_t i = lead; i < end; ++i) {
    char c = text[i];
    bool white = is_whitespace(c);
    if (!white || !previous_white)
      text[w++] = white && to_blanks ? ' ' : c;
    previous_white = white;
  }
  // The freed tail is blanked rather than cut, so the length stays the same: two blanks, "a", two
  // tabs, "b" becomes "a b" followed by three blanks.
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(w), text.end(), ' ');
}

void blank_out_comments(std::string &text, std::optional<std::string_view> comment_chars,
                        std::optional<char> escape) {
  if (!comment_chars)
    return;
  // With '#' as the comment character and '\' as the escape, "a\#b # c" keeps "a\#b " and blanks
  // the rest. The escape character itself stays in the text.
  std::size_t pos = text.find_first_of(*comment_chars);
  // An escaped comment character is literal; the search goes on for any character of the set.
  while (pos != npos && pos > 0 && escape && text[pos - 1] == *escape)
    pos = text.find_first_of(*comment_chars, pos + 1);
  if (pos != npos)
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), ' ');
}

// Removes one pair of marks when the first and last non-blank characters are the same mark. The
// content moves one place left and the length is kept, so leading blanks stay where they are.
void unquote_string(std::string &text) {
  std::size_t q = text.find_first_not_of(' ');
  if (q == std::string::npos || !is_speech_mark(text[q]))
    return;
  std::size_t r = rtrim_view(text).size() - 1; // last non-blank
  if (text[r] != text[q])
    return;
  // When r equals q the text holds a single mark, which is only blanked below. For an empty pair
  // the copy moves nothing and position r - 1 is the opening mark, so both marks still go.
  if (r > q) {
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(q + 1),
              text.begin() + static_cast<std::ptrdiff_t>(r), text.begin() + static_cast<std::ptrdiff_t>(q));
    text[r - 1] = ' ';
  }
  text[r] = ' ';
}

// Without a separator the two directions differ: from the front the whole text is returned, from
// the back an empty one. "a.b.c" split at '.' gives "a" from the front and "c" from the back.
std::string split_string(std::string_view text, char separator, bool from_back) {
  if (!from_back)
    return std::string(text.substr(0, text.find(separator)));
  std::size_t pos = text.rfind(separator);
  return pos == npos ? std::string() : std::string(text.substr(pos + 1));
}

// A text that starts with the separator gives an empty word, since nothing is skipped first;
// without a separator the whole text is the word.
std::string next_word(std::string_view text, char separator) {
  return std::string(text.substr(0, text.find(separator)));
}

i8b length_next_word(std::string_view text, char separator) {
  return static_cast<i8b>(text.substr(0, text.find(separator)).size());
}

// Walks over the first word and then over the run of separators after it: "ab  cd" gives 5. For
// ",b" with ',' the result is 0 when leading separators are skipped, because "b" is then the first
// word, and 2 when they are not.
i8b pos_second_word(std::string_view text, char separator, i8b start, bool skip_leading) {
  // Trailing blanks are padding only if the blank is the separator; with any other separator they
  // count as part of a word.
  i8b n = separator == ' ' ? trimmed_length(text) : static_cast<i8b>(text.size());
  auto at = [&](i8b i) { return text[static_cast<std::size_t>(i - 1)]; };
  i8b p = std::max<i8b>(start, 1);
  if (p > n)
    return 0;
  if (skip_leading && at(p) == separator) {
    while (p <= n && at(p) == separator)
      ++p;
    if (p > n)
      return 0;
  }
  while (p <= n && at(p) != separator)
    ++p;
  if (p > n)
    return 0;
  while (p <= n && at(p) == separator)
    ++p;
  return p <= n ? p : 0;
}

// `substring` takes precedence when both searches are given. The result is the 1-based position in
// the whole text of the first occurrence not preceded by `escape`.
i8b index_sep(std::string_view text, std::optional<std::string_view> substring,
              std::optional<std::string_view> char_set, std::optional<char> escape) {
  if (!substring && !char_set)
    return 0;
  // `offset` counts the characters already cut from the front of `rest`, so that a hit in `rest`
  // can be reported as a position in `text`.
  std::size_t offset = 0;
  std::string_view rest = text;
  for (;;) {
    std::size_t pos = substring ? rest.find(*substring) : rest.find_first_of(*char_set);
    std::size_t match = substring ? substring->size() : 1;
    if (pos == npos)
      return 0;
    // A hit at the start of `rest` has no character before it to test and counts as unescaped. In
    // "\,," the first comma is skipped and the second is found at position 3.
    if (pos == 0 || !escape || rest[pos - 1] != *escape)
      return static_cast<i8b>(offset + pos + 1);
    // An escaped occurrence: search again in the text after it.
    offset += pos + match;
    rest = rest.substr(pos + match);
  }
}

// The position returned counts from the start of the text, not from `start`. A `start` outside the
// text gives 0.
i8b index_from_pos(std::string_view text, i8b start, std::string_view substring) {
  if (start < 1 || start > static_cast<i8b>(text.size()))
    return 0;
  std::size_t pos = text.find(substring, static_cast<std::size_t>(start - 1));
  return pos == npos ? 0 : static_cast<i8b>(pos + 1);
}

// The separator appears only between two non-blank texts. A text that is used is copied as it
// stands, with its own leading and trailing blanks.
std::string concatenate_words(std::string_view first, std::string_view second, std::string_view separator) {
  bool has_first = !is_blank(first), has_second = !is_blank(second);
  if (has_first && has_second) {
    std::string r;
    r.reserve(first.size() + separator.size() + second.size());
    r.append(first).append(separator).append(second);
    return r;
  }
  if (has_first)
    return std::string(first);
  if (has_second)
    return std::string(second);
  return {};
}

i8b start_of_fun_args(std::string_view text, char open_bracket, char close_bracket) {
  std::string_view t = rtrim_view(text);
  if (t.empty())
    return 0;
  std::size_t b = text.find(open_bracket);
  // b < 1 refuses a text that opens with the bracket, since a name of at least one character must
  // come first.
  if (b == npos || b < 1 || t.back() != close_bracket)
    return 0;
  // One is added for the 1-based position and one to step past the bracket: "f(x)" has b = 1 and
  // gives 3. For "f()" the result is the position of the closing bracket.
  return static_cast<i8b>(b + 2);
}

// ---- Numbers from texts --------------------------------------------------------------------------------

namespace {

constexpr std::size_t integer_window = 16;
constexpr std::size_t real_window = 32;

// The window of the text, or nothing when a non-blank character lies past it: reading only the
// window would give a number other than the one written.
bool take_window(std::string_view &text, std::size_t window) {
  if (text.size() <= window)
    return true;
  for (std::size_t i = window; i < text.size(); ++i)
    if (text[i] != ' ')
      return false;
  text = text.substr(0, window);
  return true;
}

// Optional sign and decimal digits; blanks anywhere are ignored.
bool read_integer(std::string_view text, i8b &value) {
  if (!take_window(text, integer_window))
    return false;
  bool negative = false, signed_ = false, digits = false;
  i8b v = 0; // at most 16 digits: no overflow
  for (char c : text) {
    if (c == ' ')
      continue;
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      digits = true;
    } else if ((c == '+' || c == '-') && !signed_ && !digits) {
      signed_ = true;
      negative = c == '-';
    } else {
      return false;
    }
  }
  if (!digits)
    return false;
  value = negative ? -v : v;
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Optional sign, digits with a decimal point (at least one digit), optional exponent: E or D in
// either case and an optionally signed integer. Blanks anywhere are ignored.
bool read_real(std::string_view text, wp &value) {
  if (!take_window(text, real_window))
    return false;
  // The extra byte holds the NUL that strtod needs in the out-of-range branch.
  char buf[real_window + 1];
  std::size_t n = 0;
  for (char c : text)
    if (c != ' ')
      buf[n++] = c;
  // `i` walks the syntax, while `first` marks where the conversion starts; they part only to leave
  // out a plus sign.
  std::size_t i = 0, first = 0;
  if (i < n && (buf[i] == '+' || buf[i] == '-')) {
    if (buf[i] == '+')
      first = 1; // from_chars takes no plus sign
    ++i;
  }
  bool digits = false, point = false;
  for (; i < n; ++i) {
    if (is_digit(buf[i])) {
      digits = true;
    } else if (buf[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A text without a point is refused here even if it has an exponent; to_value_real_wp sends
  // texts without a point to read_integer instead.
  if (!digits || !point)
    return false;
  if (i < n) {
    char e = buf[i];
    if (e != 'E' && e != 'e' && e != 'D' && e != 'd')
      return false;
    // from_chars does not know the D exponent, so the letter is rewritten: "-1.5 D+3" becomes
    // "-1.5e+3" and reads as -1500.
    buf[i++] = 'e';
    if (i < n && (buf[i] == '+' || buf[i] == '-'))
      ++i;
    std::size_t exponent_start = i;
    while (i < n && is_digit(buf[i]))
      ++i;
    if (i == exponent_start || i != n)
      return false;
  }
  wp v = 0;
  auto [ptr, ec] = std::from_chars(buf + first, buf + n, v);
  // from_chars gives this code for overflow and underflow alike and leaves v unchanged. strtod
  // tells them apart, by returning infinity for the first and a tiny value or zero for the second.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (or the nearest subnormal); overflow is not a number we can hold.
    buf[n] = '\0';
    v = std::strtod(buf + first, nullptr);
    if (std::isinf(v))
      return false;
  } else if (ec != std::errc() || ptr != buf + n) {
    return false;
  }
  value = v;
  return true;
}

bool has_point(std::string_view text) {
  return text.find('.') != npos;
}

// The allow_real rule: a real that is a whole number within the 32-bit range reads as that integer;
// every other real (fractional, larger, infinite or NaN) does not.
bool whole_in_i4b(wp r) {
  return std::trunc(r) == r && r >= static_cast<wp>(std::numeric_limits<i4b>::min()) &&
         r <= static_cast<wp>(std::numeric_limits<i4b>::max());
}

// Tries the plain integer first, so the real reader is needed only for texts with a point. With
// `allow_real`, "1.5e1" gives 15 and "1.5" fails.
bool read_integer_or_whole_real(std::string_view text, i8b &value, bool allow_real) {
  if (read_integer(text, value))
    return true;
  wp r;
  // The order of the tests matters: r has no value until read_real succeeds, and the conversion
  // below cannot overflow once whole_in_i4b has bounded it.
  if (allow_real && has_point(text) && read_real(text, r) && whole_in_i4b(r)) {
    value = static_cast<i8b>(r);
    return true;
  }
  return false;
}

void set_status(i8b *status, bool ok) {
  if (status)
    *status = ok ? 0 : 1;
}

} // namespace

void to_value_integer_i8b(std::string_view text, i8b &value, bool allow_real, i8b *status) {
  value = 0;
  i8b v;
  bool ok = read_integer_or_whole_real(text, v, allow_real);
  if (ok)
    value = v;
  set_status(status, ok);
}

void to_value_integer_i4b(std::string_view text, i4b &value, bool allow_real, i8b *status) {
  value = 0;
  i8b v;
  // v is set only when the reader succeeds, so the range tests must come after it in the && chain.
  // A number too large for 32 bits counts as not read and leaves 0.
  bool ok = read_integer_or_whole_real(text, v, allow_real) && v >= std::numeric_limits<i4b>::min() &&
            v <= std::numeric_limits<i4b>::max();
  if (ok)
    value = static_cast<i4b>(v);
  set_status(status, ok);
}

void to_value_real_wp(std::string_view text, wp &value, i8b *status) {
  value = 0;
  wp r = 0;
  bool ok;
  // The point alone chooses the reader and with it the window: "12" goes through the integer
  // reader, "12." through the real one, and "1E5" is not a number for lack of a point.
  if (has_point(text)) {
    ok = read_real(text, r);
  } else {
    i8b v;
    ok = read_integer(text, v);
    if (ok)
      r = static_cast<wp>(v);
  }
  if (ok) {
    value = r;
  } else if (!status) {
    value = std::numeric_limits<wp>::quiet_NaN();
  }
  set_status(status, ok);
}

bool is_integer(std::string_view text) {
  i8b v;
  return read_integer(text, v);
}

bool is_numeric(std::string_view text) {
  i8b status;
  wp v;
  // The status is passed to learn the outcome; the value itself is dropped.
  to_value_real_wp(text, v, &status);
  return status == 0;
}

namespace {

// Length of the sign-or-digit run at the very front of the text (no leading blanks skipped).
std::size_t leading_integer_run(std::string_view text) {
  std::string_view t = rtrim_view(text);
  if (t.empty() || !(t[0] == '+' || t[0] == '-' || is_digit(t[0])))
    return 0;
  // The first character was accepted above as a sign or a digit; from here only digits extend the
  // run. A lone sign gives a run of 1, which the reader then refuses.
  std::size_t j = 1;
  while (j < t.size() && is_digit(t[j]))
    ++j;
  return j;
}

// Finds the run of digits first and gives the reader exactly that piece, so what follows cannot
// make it fail: "42,7" gives 42 with n_used = 2. When nothing is read, also for a run too long or
// out of range, n_used stays 0 and the caller does not advance.
template <class Int, class Reader>
void slice_off(std::string_view text, Int &value, i8b &n_used, i8b *status, Reader read) {
  value = 0;
  n_used = 0;
  std::size_t run = leading_integer_run(text);
  i8b st = 1;
  if (run > 0) {
    read(text.substr(0, run), value, false, &st);
    if (st == 0)
      n_used = static_cast<i8b>(run);
  }
  if (status)
    *status = st;
}

} // namespace

void slice_off_value_integer_i4b(std::string_view text, i4b &value, i8b &n_used, i8b *status) {
  slice_off(text, value, n_used, status, to_value_integer_i4b);
}

void slice_off_value_integer_i8b(std::string_view text, i8b &value, i8b &n_used, i8b *status) {
  slice_off(text, value, n_used, status, to_value_integer_i8b);
}

// Tries integer, then real, then text, and stops at the first that fits; "2.0" is kind 1 with
// `allow_real` and kind 2 without. Only the output that `kind` names is meaningful: int_value is 0
// for the other kinds, and outputs of later steps are left untouched.
void convert_to_simplest(std::string_view text, i8b &int_value, wp &real_value, std::string &text_value,
                         i8b &kind, bool allow_real) {
  i8b status;
  to_value_integer_i8b(text, int_value, allow_real, &status);
  if (status == 0) {
    kind = 1;
    return;
  }
  to_value_real_wp(text, real_value, &status);
  if (status == 0) {
    kind = 2;
    return;
  }
  std::string_view t = rtrim_view(text);
  // `lead` is npos for a blank text, which therefore ends as kind 3 with an empty text.
  std::size_t lead = t.find_first_not_of(' ');
  text_value.assign(lead == npos ? std::string_view() : t.substr(lead));
  kind = 3;
}

// ---- C strings ------------------------------------------------------------------------------------------

namespace {

void report_alloc_failure(error_handler &eh, std::size_t bytes) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(bytes)});
}

} // namespace

// For the five bytes a, b, NUL, c, d the default gives "ab", and with `exclude_nul` off the NUL is
// kept as a third character. `use_length` takes all five, so the caller must then provide `length`
// readable bytes. If no NUL is found, the full length is taken.
void convert_cstring_to_fstring(std::string &text, error_handler &eh, const char *cstr, i4b length,
                                bool exclude_nul, bool use_length) {
  text.clear();
  if (length < 1 || cstr == nullptr)
    return;
  auto n = static_cast<std::size_t>(length);
  if (use_length) {
    // Only a NUL in the last byte is dropped; those further inside stay part of the text.
    if (exclude_nul && cstr[n - 1] == '\0')
      --n;
  } else if (const void *nul = std::memchr(cstr, '\0', n)) {
    n = static_cast<std::size_t>(static_cast<const char *>(nul) - cstr) + (exclude_nul ? 0 : 1);
  }
  try {
    text.assign(cstr, n);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, n);
  }
}

void convert_fstring_to_cstring(std::vector<char> &cstr, error_handler &eh, std::string_view text,
                                bool add_nul) {
  cstr.clear();
  std::string_view t = rtrim_view(text);
  std::size_t n = t.size() + (add_nul ? 1 : 0);
  try {
    // The vector starts out filled with NULs, so the terminator is in place once the trimmed text
    // has been copied over the front. Working on a local vector and swapping leaves `cstr` empty
    // if the allocation fails.
    std::vector<char> c(n, '\0');
    std::copy(t.begin(), t.end(), c.begin());
    cstr.swap(c);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, n);
  }
}

void copy_fstring_to_cstring(std::string_view text, char *buffer, i4b size, bool add_nul) {
  if (size <= 0 || buffer == nullptr)
    return;
  auto cap = static_cast<std::size_t>(size);
  std::size_t n = std::min(cap, text.size());
  std::memcpy(buffer, text.data(), n);
  // A text that fills or exceeds the buffer gives up its last copied byte to the NUL: with size 4,
  // "abcdef" becomes "abc" and NUL, while "ab" gets its NUL at index 2. Bytes after the NUL are
  // not touched.
  if (add_nul)
    buffer[text.size() < cap ? n : cap - 1] = '\0';
}

void null_terminate(std::string &result, error_handler &eh, std::string_view text) {
  eht_scope scope(eh, "NULL_TERMINATE");
  result.clear();
  try {
    std::string r;
    r.reserve(text.size() + 1);
    // The text is not trimmed, so trailing blanks stay in front of the NUL.
    r.append(text).push_back('\0');
    result.swap(r);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, text.size() + 1);
  }
}

void squash_character_array(std::string &result, error_handler &eh, std::span<const std::string> items,
                            std::optional<i8b> count, bool trim_items, std::string_view separator) {
  eht_scope scope(eh, "SQUASH_CHARACTER_ARRAY");
  result.clear();
  // A negative count gives no items and one above the number of items is cut to it, so the loops
  // stay inside the span.
  auto n = static_cast<std::size_t>(
      std::clamp<i8b>(count.value_or(static_cast<i8b>(items.size())), 0, static_cast<i8b>(items.size())));
  // Both the length pass and the append pass go through this lambda, which keeps the reserved
  // length equal to what is written: "a " and "b", trimmed, with the default separator need 4
  // bytes.
  auto item = [&](std::size_t i) { return trim_items ? rtrim_view(items[i]) : std::string_view(items[i]); };
  std::size_t length = 0;
  for (std::size_t i = 0; i < n; ++i)
    length += item(i).size() + separator.size();
  try {
    std::string r;
    r.reserve(length);
    for (std::size_t i = 0; i < n; ++i)
      r.append(item(i)).append(separator);
    result.swap(r);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, length);
  }
}

// ---- Replacements -----------------------------------------------------------------------------------------

void replace_char(std::string &text, std::string_view old_chars, std::string_view new_char) {
  if (equal_trimmed(old_chars, new_char))
    return;
  // An empty `new_char` stands for a blank, as a blank-padded text would have it.
  char replacement = new_char.empty() ? ' ' : new_char[0];
  char_set_table old(old_chars);
  for (char &c : text)
    if (old(c))
      c = replacement;
}

std::string replace_string(std::string_view text, std::string_view old_text, std::string_view new_text) {
  // An empty old text would match everywhere without consuming anything: nothing to replace.
  if (equal_trimmed(old_text, new_text) || old_text.empty())
    return std::string(text);
  std::string r;
  r.reserve(text.size());
  std::size_t i = 0;
  // `i` jumps past each match, so matches do not overlap: replacing "aa" by "b" in "aaa" gives
  // "ba".
  for (std::size_t pos; (pos = text.find(old_text, i)) != npos; i = pos + old_text.size())
    r.append(text.substr(i, pos - i)).append(new_text);
  r.append(text.substr(i));
  return r;
}

// Lines are appended with nothing between them, so the last word of one line touches the first
// word of the next. Any status other than io_ok ends the loop, and what was read until then is
// kept.
void read_file_to_string(std::string &result, i4b unit) {
  result.clear();
  std::string line(200, ' '); // a longer line keeps its first 200 characters
  while (io_read_line_padded(unit, line) == io_ok) {
    // The compression keeps the string at 200 characters, so it can serve as the buffer for the
    // next line.
    compress_white_space(line);
    result.append(rtrim_view(line));
  }
}

// One pass with a single state, inside or outside a string literal. Outside, an opening brace, a
// line break, two blanks and "a" in quotes become the brace followed directly by the quoted "a";
// blanks not preceded by a line break stay.
std::string standardise_jstr(std::string_view jtext) {
  std::string r;
  r.reserve(jtext.size());
  std::size_t n = jtext.size(), i = 0;
  bool in_string = false;
  while (i < n) {
    char c = jtext[i];
    if (in_string) {
      // Inside a string literal everything is kept; an escape is copied whole.
      r += c;
      // Copying the escaped character together with its backslash keeps an escaped quote from
      // ending the literal.
      if (c == '\\' && i + 1 < n) {
        r += jtext[i + 1];
        i += 2;
        continue;
      }
      if (c == '"')
        in_string = false;
      ++i;
      continue;
    }
    // The number of characters the break takes up: 1 for a real line feed, 2 for backslash and n,
    // 0 when there is none.
    std::size_t line_break = c == '\n' ? 1 : (c == '\\' && i + 1 < n && jtext[i + 1] == 'n') ? 2 : 0;
    if (line_break > 0) {
      i += line_break;
      while (i < n && jtext[i] == ' ')
        ++i;
      continue;
    }
    if (c == '"')
      in_string = true;
    r += c;
    ++i;
  }
  r.resize(rtrim_view(r).size());
  return r;
}

// ---- Format widths, justification, ordinals ---------------------------------------------------------------

void get_format_width_pos(std::string_view text, i4b &first, i4b &last) {
  first = 0;
  last = 0;
  auto it = std::find_if(text.begin(), text.end(), is_digit);
  if (it == text.end())
    return;
  auto end = std::find_if_not(it, text.end(), is_digit);
  first = static_cast<i4b>(it - text.begin()) + 1;
  // The 0-based index one past the run equals the 1-based position of its last digit, so nothing
  // is added here.
  last = static_cast<i4b>(end - text.begin());
}

namespace {

i4b digit_run_value(std::string_view text, i4b first, i4b last) {
  i4b v;
  to_value_integer_i4b(
      text.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1)), v);
  return v;
}

} // namespace

i4b get_format_width(std::string_view text) {
  i4b first, last;
  get_format_width_pos(text, first, last);
  return first == 0 ? 0 : digit_run_value(text, first, last);
}

// Raises the smaller of the two widths to the larger: "I5" with width 8 becomes "I8", and with
// width 3 the format stays and width becomes 5. A format without digits changes neither.
void adjust_format_width(std::string &fmt, i4b &width) {
  i4b first, last;
  get_format_width_pos(fmt, first, last);
  if (first == 0)
    return;
  i4b v = digit_run_value(fmt, first, last);
  if (v >= width) {
    width = v;
    return;
  }
  fmt.replace(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1),
              to_string_integer_i4b(width));
}

namespace {

// Indexed by the su_justify codes, so the order here must follow the values of those constants.
constexpr std::array<std::string_view, 4> justify_names = {"su_justify_unknown", "su_justify_left",
                                                           "su_justify_right", "su_justify_center"};

} // namespace

std::string su_justify_int_2_string(i8b code, bool with_code) {
  // The range test guards the table lookup; another code such as 7 gives "<UNKNOWN>", or
  // "<UNKNOWN> (7)" with the code.
  std::string r(code >= 0 && code <= 3 ? justify_names[static_cast<std::size_t>(code)] : "<UNKNOWN>");
  if (with_code)
    r.append(" (").append(to_string_integer_i8b(code)).append(")");
  return r;
}

// The match is exact apart from trailing blanks, and case counts. The loop leaves out the unknown
// name because the fallback returns that code anyway.
i8b su_justify_string_2_int(std::string_view name) {
  std::string_view t = rtrim_view(name);
  for (i8b code = su_justify_left; code <= su_justify_center; ++code)
    if (t == justify_names[static_cast<std::size_t>(code)])
      return code;
  return su_justify_unknown;
}

std::string justify_string(std::string_view text, i4b width, i8b justify) {
  std::string_view t = rtrim_view(text);
  // find_first_not_of returns npos for an empty view; the min turns that into removing nothing.
  t.remove_prefix(std::min(t.size(), t.find_first_not_of(' ')));
  auto len = static_cast<i8b>(t.size());
  // A text as long as the width or longer is returned trimmed but never cut, so the result can
  // exceed `width`.
  i8b d = width - len;
  if (d <= 0)
    return std::string(t);
  i8b before = 0, after = 0;
  switch (justify) {
  case su_justify_left:
    after = d;
    break;
  case su_justify_right:
    before = d;
    break;
  case su_justify_center:
    // An odd blank goes to the right: "ab" centred in 5 has d = 3, one blank before and two after.
    before = d / 2;
    after = d - before;
    break;
  // An unknown code adds no padding, so the result is then shorter than `width`.
  default:
    break;
  }
  std::string r(static_cast<std::size_t>(before), ' ');
  r.append(t).append(static_cast<std::size_t>(after), ' ');
  return r;
}

std::string to_ordinal_integer_i8b(i8b value) {
  // Only 1, 2 and 3 take their own suffixes; 21 is "21th", as the messages have always said.
  switch (value) {
  case 1:
    return "1st";
  case 2:
    return "2nd";
  case 3:
    return "3rd";
  default:
    return to_string_integer_i8b(value) + "th";
  }
}

std::string to_ordinal_integer_i4b(i4b value) {
  return to_ordinal_integer_i8b(value);
}

std::string to_ordinal_string(std::string_view text) {
  i8b value, status;
  // Whole reals are accepted, so "3.0" gives "3rd"; a text that is not a whole number comes back
  // unchanged.
  to_value_integer_i8b(text, value, true, &status);
  return status == 0 ? to_ordinal_integer_i8b(value) : std::string(text);
}

} // namespace ondrel
