// The design matrix as a text file: one line per design row, one 16-character slot per column from
// column 2 on (column 1, the response, is not written).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

// The text of one design value in its 14 characters: F13.7 and a blank for 0.001 < |v| < 10 (the bound
// in single precision), else G14.5; the trailing zeros of a fixed-point fraction blanked.
std::string design_value_text(wp v);

// writedesignmat: writes rows 1..nrows of the compressed store (row i holds entries row_starts(i) + 1
// up to row_starts(i + 1), the last row up to nentries; column numbers ascend within a row) to the
// trimmed base name + ".des", columns 2..ncols.
// Messages: "unable to open file " + name (terminating, nothing written); "design matrix written to "
// + name (notice) when done.
void writedesignmat(error_handler &eh, i8b nrows, i8b ncols, i8b nentries, const farray1<wp> &values,
                    const farray1<i8b> &columns, const farray1<i8b> &row_starts, std::string_view base);

} // namespace ondrel
