// Text utilities: character classes, case, words and separators; numbers read from texts; the
// exchange of texts with C strings; replacements; format widths, justification and ordinals.
//
// A character is one byte compared by its unsigned code. Texts taken as arguments are blank-padded
// values whose trailing blanks usually do not matter; routines that modify a text keep its length.
// Positions are 1-based and 0 means "not found".
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;

// ---- Character classes ----------------------------------------------------------------------------

// Tab, line feed, vertical tab, form feed, carriage return, blank, next line (133), no-break space (160).
constexpr bool is_whitespace(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 9 && u <= 13) || u == 32 || u == 133 || u == 160;
}
// ASCII letters only, or any character of `extra`.
bool is_letter(char c, std::string_view extra = {});
constexpr bool is_number(char c, bool allow_point = false) {
  return (c >= '0' && c <= '9') || (allow_point && c == '.');
}
constexpr bool is_speech_mark(char c) {
  return c == '\'' || c == '"';
}
// All six brackets; with `opening` only the opening (true) or the closing (false) ones.
bool is_bracket(char c, std::optional<bool> opening = {});

// ---- Texts and words --------------------------------------------------------------------------------

bool is_quoted(std::string_view text);
i8b len_trim_whitespace(std::string_view text);
bool contains_characters(std::string_view text, std::string_view char_set);
bool ends_with(std::string_view text, std::string_view suffix);
i8b number_of_occurences(std::string_view text, char c);
void to_upper_case(std::string &text);
void to_lower_case(std::string &text);
// Each run of white space becomes one character (a blank when `to_blanks`); leading blanks go.
void compress_white_space(std::string &text, bool to_blanks = true);
// Blanks the text from the first comment character not preceded by `escape`.
void blank_out_comments(std::string &text, std::optional<std::string_view> comment_chars = {},
                        std::optional<char> escape = {});
void unquote_string(std::string &text);
std::string split_string(std::string_view text, char separator, bool from_back = false);
std::string next_word(std::string_view text, char separator = ' ');
i8b length_next_word(std::string_view text, char separator = ' ');
i8b pos_second_word(std::string_view text, char separator = ' ', i8b start = 1, bool skip_leading = true);
i8b index_sep(std::string_view text, std::optional<std::string_view> substring = {},
              std::optional<std::string_view> char_set = {}, std::optional<char> escape = {});
i8b index_from_pos(std::string_view text, i8b start, std::string_view substring);
std::string concatenate_words(std::string_view first, std::string_view second, std::string_view separator);
// Position just after the opening bracket of name(arguments), 0 when the text is not such a call.
i8b start_of_fun_args(std::string_view text, char open_bracket = '(', char close_bracket = ')');

// ---- Numbers from texts --------------------------------------------------------------------------------
// Integers are read from the first 16 characters, reals from the first 32; blanks inside are ignored.
// A text with non-blank characters past its window is not read. Status 0: read; 1: not read (the
// value is then 0). Without `status`, a real that cannot be read becomes a quiet NaN.

void to_value_integer_i4b(std::string_view text, i4b &value, bool allow_real = false, i8b *status = nullptr);
void to_value_integer_i8b(std::string_view text, i8b &value, bool allow_real = false, i8b *status = nullptr);
void to_value_real_wp(std::string_view text, wp &value, i8b *status = nullptr);
bool is_integer(std::string_view text);
bool is_numeric(std::string_view text);
// The integer at the very front of the text; the caller goes on at position n_used + 1.
void slice_off_value_integer_i4b(std::string_view text, i4b &value, i8b &n_used, i8b *status = nullptr);
void slice_off_value_integer_i8b(std::string_view text, i8b &value, i8b &n_used, i8b *status = nullptr);
// kind 1: integer (int_value), 2: real (real_value), 3: text (text_value, left-adjusted and trimmed).
void convert_to_simplest(std::string_view text, i8b &int_value, wp &real_value, std::string &text_value,
                         i8b &kind, bool allow_real = false);

// ---- C strings ------------------------------------------------------------------------------------------

void convert_cstring_to_fstring(std::string &text, error_handler &eh, const char *cstr, i4b length,
                                bool exclude_nul = true, bool use_length = false);
void convert_fstring_to_cstring(std::vector<char> &cstr, error_handler &eh, std::string_view text,
                                bool add_nul = true);
// Copies into a caller's buffer of `size` bytes; with `add_nul` the NUL always lies inside it.
void copy_fstring_to_cstring(std::string_view text, char *buffer, i4b size, bool add_nul = true);
void null_terminate(std::string &result, error_handler &eh, std::string_view text);
// Each of the first `count` items followed by the separator (one NUL by default).
void squash_character_array(std::string &result, error_handler &eh, std::span<const std::string> items,
                            std::optional<i8b> count = {}, bool trim_items = true,
                            std::string_view separator = std::string_view("\0", 1));

// ---- Replacements -----------------------------------------------------------------------------------------

// Every character of the text that is one of `old_chars` becomes the first character of `new_char`.
void replace_char(std::string &text, std::string_view old_chars, std::string_view new_char);
// Matches left to right, never rescanning what was replaced.
std::string replace_string(std::string_view text, std::string_view old_text, std::string_view new_text);
// Reads every line of the open text unit, each with its white space compressed, into one text.
void read_file_to_string(std::string &result, i4b unit);
// The JSON text on one line: line breaks (and the two characters backslash, n) with the blanks after
// them go, outside string literals only.
std::string standardise_jstr(std::string_view jtext);

// ---- Format widths, justification, ordinals ---------------------------------------------------------------

inline constexpr i8b su_justify_unknown = 0;
inline constexpr i8b su_justify_left = 1;
inline constexpr i8b su_justify_right = 2;
inline constexpr i8b su_justify_center = 3;

void get_format_width_pos(std::string_view text, i4b &first, i4b &last);
i4b get_format_width(std::string_view text);
void adjust_format_width(std::string &fmt, i4b &width);
std::string su_justify_int_2_string(i8b code, bool with_code = true);
i8b su_justify_string_2_int(std::string_view name);
std::string justify_string(std::string_view text, i4b width, i8b justify = su_justify_left);
std::string to_ordinal_integer_i4b(i4b value);
std::string to_ordinal_integer_i8b(i8b value);
std::string to_ordinal_string(std::string_view text);

} // namespace ondrel
