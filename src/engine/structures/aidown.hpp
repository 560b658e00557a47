// The exchange with the user's program of an "OWN" variance structure, once in every iteration: the
// structure's parameters go to <stem><letter>.own, the program runs, and G with its derivatives come
// back from <stem><letter>.gdg into the structure's data entry, where k7vown (k7vown.hpp) reads them.
//
// Names. The stem is the job's path (its folder joined with its base name; trailing blanks do not count);
// a three-letter extension of the base name is dropped; the letter is "A" plus the low byte of the
// control value. Both files live in the job's folder (the working directory when the path has none).
//
// The program is the first blank-delimited word of the command; it is started directly (no shell) in the
// job's folder with the one argument <base name><letter>, inherits none of the library's files, and
// must exit with status 0. A .gdg file left from an earlier call is removed first.
//
// The .gdg file: (4I5) n, m, control, form t; (6D14.7) the m parameters; then the m + 1 matrices G,
// dG/dθ1.. each starting on a new line: t = 0 a packed lower triangle by rows in (6D14.7); |t| = 2 the
// diagonal; |t| = 1 list-directed records "row column value" (1 <= column <= row <= n, unlisted
// elements 0, the record for (n, n) ends the matrix); |t| = n (n > 2) the first column of a symmetric
// Toeplitz matrix. A negative t negates the derivative matrices (not G): the user gave R^-1.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

// aidown:
//   in/out eh        every failure is an error with terminate (severity 4), or 999/-999
//   in/out theta     (m) the parameters written; those read back replace them
//   in     m         parameter count
//   in/out control   the structure's control value; the one read back replaces it
//   in     n         order of G
//   out    matrices  reallocated to (m + 1) W values (W = n for the diagonal kind, else n(n+1)/2)
//   out    kind      9 packed, 8 diagonal
//   out    form      the form code t read
//   in     stem      the job's path
//   in     command   the program's command text
// Nothing is written or run when the stem is empty, the control value gives no letter (its low byte is
// above 190) or the command names no program.
void aidown(error_handler &eh, fspan1<wp> theta, i8b m, i8b &control, i8b n, farray1<wp> &matrices, i8b &kind,
            i8b &form, std::string_view stem, std::string_view command);

} // namespace ondrel
