// Compact constraint-code strings of variance parameters ("*3P2F"): one letter per parameter, with
// decimal repeat counts before letters, expanded to one letter per parameter ("PPPFF").
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

// Upper-cases `code` and, when it begins with "*" (the star is dropped) or `expand_always` is set,
// replaces each count and the character after it by that many copies (a count below 2 leaves one).
// `error` is set when a count ends the string. A count above `limit` stops the expansion at once with
// `over_limit` set (or `error` when no flag is given): a count is never expanded past what the caller
// can use, so a huge count cannot exhaust memory.
void expand_constraints(std::string &code, bool &error, bool expand_always = false, i8b limit = 100000,
                        bool *over_limit = nullptr);

} // namespace ondrel
