// Numeric fields of directive lines and line-oriented files: one field at a time, with the missing-value
// tokens "NA", "na", "*", "." and an empty field between commas (and a number written as minus zero) all
// read as the missing value. Positions are 1-based and are left after the field consumed.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct gtline_data;

// Reads the field at `position` of `text`, or of gd->line when the state is given instead (then
// `file_name` is required). The real value comes back with its integer truncated toward zero; missing
// gives missing_value and 0. A line of the state ending in a comma continues on its next line (read with
// gtline from gd->input_stream). A text that does not convert is reported and left unchanged.
void inintr(error_handler &eh,                               // in/out: messages
            bool echo,                                       // in: echo flag for the line reader
            i8b &position,                                   // in/out: where the field starts; after it
            i8b &integer_value,                              // out
            wp &real_value,                                  // out
            std::string *text = nullptr,                     // in/out: the text read
            gtline_data *gd = nullptr,                       // in/out: or the line of this state
            std::optional<std::string_view> file_name = {}); // in: the state's input name

// The same on `text` alone (no continuation lines); a field that does not convert is reported and its
// first character blanked.
void ox_inintr(error_handler &eh, std::string &text, i8b &position, i8b &integer_value, wp &real_value);

// Reads a list of reals following a directive word at `position` (the word is blanked): values
// separated by blanks or commas, "a:b" stored as a and -b, ended by the end of the text or a "!". At
// most capacity - 1 values; values(count + 1) is set to 0 as an end marker.
void getdpvec(error_handler &eh,   // in/out: messages
              bool echo,           // in: unused by plain texts, kept for the line reader
              std::string &text,   // in/out: the directive line
              i8b &position,       // in/out: the directive word; after the list
              farray1<wp> &values, // out: values(1..count), values(count + 1) = 0
              i8b &count,          // out
              i8b capacity);       // in: entries of values that may be used

namespace inintr_detail {

// Status of one field read without messages: read (or missing), not convertible, or a trailing comma
// that continues the line.
enum class field_status { read, not_convertible, trailing_comma };

// One field of `text` from `position` as both readers do it; on not_convertible, `field_start` and
// `field_end` (one past) delimit the text that failed.
field_status read_field(std::string &text, i8b &position, i8b &integer_value, wp &real_value,
                        bool trailing_comma_continues, i8b &field_start, i8b &field_end);

// True when every character of `text` from 1-based `from` to its end is a blank.
bool rest_is_blank(std::string_view text, i8b from);

} // namespace inintr_detail

} // namespace ondrel
