// Small helpers that prepare fixed-width text for the directive scanners and the text reports.
// Positions are 1-based; a blank is the character 32 only (a tab is an ordinary character here).
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// Appends 20 blanks, so that the directive scanners may look a little past the end of the line.
void temporarily_pad_this_line(std::string &line);

// Upper-cases the letters a to z of the first word (up to the first blank; nothing when the text starts
// with a blank), or with `first_word_only` false of the whole text.
void toupcase(std::string &text, bool first_word_only = true);

// Upper-cases every directive word (the letters right after a "!") within the first `limit` characters.
void upcase_all_directives(std::string &line, i8b limit);

// The first position at or after `start` within the first `limit` characters that is not a blank. When
// there is none: `start` with `at_end` given (and set true), else 0.
i8b index_first_non_space(std::string_view text, i8b start = 1, std::optional<i8b> limit = {},
                          bool *at_end = nullptr);

// Rewrites the first n characters as the words of the line joined by row_flag[0] and ended by
// row_flag[2..3] ("& \\\\" for a typeset row, ", " for a comma-separated one). A word counts only when a
// blank follows it within the first n characters; a line without such a word is left as it is.
void gpack(std::string &line, i8b n, std::string_view row_flag);

} // namespace ondrel
