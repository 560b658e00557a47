// Multiplying out the bracketed parts of a model formula, so that every term of the result is a plain
// term, an interaction or a protected function call.
#pragma once

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;

// The formula `text` with its brackets multiplied out, terms joined by the add symbol; after an error
// the text "*** Error in formula ***".
std::string expand_formula(error_handler &eh,       // in/out: messages
                           const communication &ct, // in: the front end's formula symbols
                           std::string_view text);  // in: a formula holding brackets

} // namespace ondrel
