// Character replacement in a line buffer, for the readers that turn tabs, carriage returns and the
// like into blanks or commas before a line is parsed.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

// Every `old_char` among the first n characters of the text becomes `new_char`.
void replace_char(std::string &text, char old_char, char new_char, i8b n);

} // namespace ondrel
