// The real value of one qualifier of a text line ("!LDET -25.3"), with the qualifier and its value
// blanked so that later readers of the line no longer see them.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

// `forms` holds two spellings of length n one after the other ("!LDE!lde"); the first occurrence of
// either is used, and letters after it belong to the qualifier word ("!LDET"). Returns 0 when neither
// occurs; `default_value` when no number follows, or the number is 0 or missing; else the number.
// A number that cannot be read leaves the line unchanged and returns the default.
wp ox_dpoptn(error_handler &eh,       // in/out: messages of the number reader
             std::string &line,       // in/out
             std::string_view forms,  // in: the two spellings
             i8b n,                   // in: length of one spelling
             wp default_value,        // in
             i8b line_length = 0);    // in: characters of the line in use (0: all)

} // namespace ondrel
