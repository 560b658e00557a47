// Fixed-format descriptions of a text data file: a "format" text in a small subset of the classic
// edit-descriptor notation, e.g. (2X,I4,F8.2/3A4), becomes the table the text record reader takes
// each field's columns from.
//
// Table (2 x n, one column per input field): entry (1, i) = b + 10 j, with j the lines to pass before
// the field and b the blank mode (0: a blank field reads 0; 1 or 2: missing); entry (2, i) =
// d + 100 w + 10000 c: the field is columns c+1..c+w, with d implied decimals.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;

inline constexpr i8b format_fields_max = 500;
inline constexpr i8b format_last_column = 2048;

// aidfmt: the table for n fields from `text` (examined letters are upper-cased in place, and the
// scanned part is blanked on success). A syntax error adds "error parsing the format: " + the trimmed
// text (code 6) with the identifier of its cause: 1 too many fields or no "(", 2 a blank (or the end of
// the text) while fields remain, 3 F with fewer columns than decimals, 4 a repeated group inside a
// group, 5 an unexpected character (or a description that gives no field), 6 a field ending beyond
// column 2048, 7 a width or decimal count of 100 or more.
void aidfmt(error_handler &eh, std::string &text, farray2<i8b> &table, i8b n);

} // namespace ondrel
