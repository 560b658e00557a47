// Family lists: a text file giving, record by record, an integer family code (the k-th value of each
// record), read for the "fam" job item.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;

// Reads the file named from column 12 of `line` ("!SKI n" skips n header lines; the line is then
// replaced by the name, padded to 100 characters). family(1..count) holds the codes in file order (the
// array may be longer); `largest` is the largest code, 0 when there is none above 0. `error_flag` is 1
// when the line names no file, the file cannot be opened, or a value is not a number (with a message).
void getfam(error_handler &eh,    // in/out: messages
            farray1<i8b> &family, // out: released, then rebuilt from 1
            i8b field,            // in: the factor's field position k (below 1: 1)
            std::string &line,    // in/out: the directive line
            i8b &largest,         // out
            i8b &count,           // out: records read
            i8b &error_flag);     // out: 0 or 1

} // namespace ondrel
