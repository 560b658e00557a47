// The working-variable file (stem.wvr): the non-zero cells of the working-variable rows of the
// equation store, as the iteration forms them block by block, for users who inspect the iteration.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/tylinklist.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// aidwvr: on the call with counter 1 and first row 1 opens stem.wvr on a free unit (returned in
// `unit`; position "ASIS" or "APPEND") and writes the heading; every call then writes one
// "(2I7, G14.6)" line (row, column, value) per non-zero cell of rows first..last. An unopenable file
// is a terminating error ("unable to open file " + name); a call while the unit is not open writes
// nothing. The caller closes the unit.
void aidwvr(error_handler &eh, i8b counter, i8b first, i8b last, std::string_view stem,
            std::string_view position, const farray1<linklist> &cells, i4b &unit);

} // namespace ondrel
