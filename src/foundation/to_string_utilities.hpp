// Numbers and logicals as texts for messages, dumps, reports and JSON. The forms are exact and
// stable: they end up in error messages, report files and the host's output.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

// Minimal-width decimal ("-17", "0"); with `width`, right-justified in it by pad_string (never cut).
std::string to_string_integer_i4b(i4b value, std::optional<i4b> width = {});
std::string to_string_integer_i8b(i8b value, std::optional<i4b> width = {});
std::string to_string_integer_iwb(iwb value, std::optional<i4b> width = {});

// A real under `fmt` (an edit-descriptor list without its outer parentheses, "F0.2"), by default
// E22.15, left-adjusted and trimmed: 1.0 gives "0.100000000000000E+01". With `compact` true a value
// that is a 32-bit integer is written as one ("3") and any other value in its shortest faithful form
// ("0.5", "12.5", "0.1E-6").
std::string to_string_real_wp(wp value, std::optional<std::string_view> fmt = {},
                              std::optional<bool> compact = {});
// As to_string_real_wp of the widened value, by default with E15.8.
std::string to_string_real_rp(rp value, std::optional<std::string_view> fmt = {},
                              std::optional<bool> compact = {});

// Element texts joined by one blank, or by ", " with `comma_separated` true; no brackets.
std::string to_string_real_wp_vec(std::span<const wp> values, std::optional<std::string_view> fmt = {},
                                  std::optional<bool> comma_separated = {});
std::string to_string_real_rp_vec(std::span<const rp> values, std::optional<std::string_view> fmt = {},
                                  std::optional<bool> comma_separated = {});
std::string to_string_integer_i4b_vec(std::span<const i4b> values, std::optional<i4b> width = {},
                                      std::optional<bool> comma_separated = {});
std::string to_string_integer_i8b_vec(std::span<const i8b> values, std::optional<i4b> width = {},
                                      std::optional<bool> comma_separated = {});

// "true" or "false".
std::string to_string_logical(bool value);

// The text without trailing blanks, right-justified in `width`; a longer text is returned whole.
std::string pad_string(std::string_view text, i4b width);

// Replaces the run of `ch` that ends the text (trailing blanks ignored) by blanks, keeping the
// length. With ch '0', a text then ending in "." gets one "0" back: "12.000" becomes "12.0  ".
void blank_trailing_chars(std::string &text, char ch);

} // namespace ondrel
