// Saving the inverse of a relationship matrix as a GIV-family file next to the matrix read, in a form
// the GIV readers accept, so that a later job need not invert it again.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string_view>

namespace ondrel {

struct error_handler;

// `packed` holds the inverse's lower triangle row by row, n(n+1)/2 values. The file is `name` without
// its extension plus, by save code m: m <= 2 "giv" text (m = 1 sparse triples, off-diagonals of
// magnitude above `tolerance` only; m = 2 dense rows; m <= 0 sparse when more than n div 2 values of
// row n are 0, else dense), under a header line " !LDET <G18.9>[ !GROUPSDF <groups>]"; 3 "sgiv" and
// 5 or more "bgiv" single-precision binary, 4 "dgiv" double-precision binary: a lead record (A(1,1),
// log-determinant, groups as 8 bytes), then record i holding row i. Success adds "G Inverse written to
// <file>" at `severity`, which then becomes 9999. A failed write or close is "error writing to <file>"
// (code 7, terminating); the broken file is removed, so that no later job reads part of a matrix.
void l_savemat(error_handler &eh,          // in/out
               std::string_view name,      // in: the matrix read (file or host variable)
               i8b n,                      // in: order
               wp ldet,                    // in: log-determinant
               i8b groups,                 // in: fixed genetic groups
               std::span<const wp> packed, // in: n(n+1)/2 values
               i8b save_code,              // in
               wp tolerance,               // in
               i8b &severity);             // in/out: of the note

} // namespace ondrel
