// The factor-table entry of a model function applied to an entry that exists already, as the
// directive scanner builds it: the scanner leaves the new entry's name (and, for some functions, rows
// of INTER and FACONST) in the slot after the last counted entry; this counts it and fills the rest.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;

// Function codes are those of model_function_code (0: the interaction of f and k; -27: the selection
// f[k]). `failure` is 1 only when the function cannot be applied: a data-variable function on an entry
// of no data variable, or a selection out of range. A known relationship matrix (code -2 with INTER(4)
// of the new entry above 0) is found in `known` under INTER(4) + 2 and sets the entry's level count.
// The "!REN name" qualifier of the line renames an mbf() entry and is blanked.
void ox_nextfact(error_handler &eh,       // in/out: messages
                 const communication &ct, // in: trait symbol
                 std::string &line,       // in/out: the directive line ("!REN" blanked)
                 i8b code,                // in: function code
                 i8b f,                   // in: the entry the function applies to
                 i8b k,                   // in: the second entry (code 0), else the call's integer
                 i8b j,                   // in: the call's second integer
                 i8b m,                   // in: non-zero when the call gave a second number
                 wp &r,                   // in/out: the call's real value
                 model_tables &mt,        // in/out: the factor table; NFACT gains one
                 i8b trait_count,         // in
                 const ainv_mtxs *known,  // in: the known matrices (null: none)
                 i8b &failure);           // out

} // namespace ondrel
