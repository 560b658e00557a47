// Dumps of the mixed-model equations of iteration 1, for programs outside the library: the equations
// as assembled (cwrite), as placed into the fill pattern (cpwrite), the equation order (ceowrite) and
// the absorbed factor (cawrite). Nothing in the library reads them back.
//
// Every file goes into the job's folder: the folder part of the job path (folder + base name of the
// job's files), the working directory when the path names none. Fixed names ("CMAT.RCV", "RHS.TXT",
// "CMAT_k.bin", "CXY_k.bin", "CaMAT.bin", "CaEqnOrder.bin") are placed in that folder; the others are
// the job path + "_" + stem + ".bin". Numbers in the files are row or column numbers minus 1 (the data
// row is 0). Text lines: I8 row and column and a D32.16 value; binary files are sequential records
// framed by their 4-byte length, 8-byte little-endian integers and doubles, at most 1000 pairs or
// values per record (a row of CaMAT.bin is one record whatever its length).
//
// Failures (severity 4, terminating): "unable to open file " + name ("CMAT.RCV" and "RHS.TXT" bare),
// "unable to write file " + name for a failed write or close (never a short file left as written),
// -999 with the size of a work vector that cannot be had. A writer closes whatever it opened before it
// returns.
//
// Work: a writer's own right-hand sides (up to N reals), one row's keys and values and the bytes of one
// record, released on return. Single-threaded; reentrant for distinct job paths.
#pragma once

#include "engine/solver/factor_storage.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <string>
#include <string_view>

namespace ondrel {

// The folder of the job path with its trailing "/" ("" for the working directory).
std::string dump_folder(std::string_view job_path);

// The last row of the equation store with a cell besides its head; NDENSE when there is none, so that
// the dumps then hold the dense part alone.
i8b dump_last_row(const sparse_mtx_llist &store, i8b NDENSE, i8b N);

// The row and column field of the text dumps, appended: 8 characters, right-aligned, 8 asterisks for a
// number that does not fit.
void dump_integer_field(i8b v, std::string &out);

// The value field of the text dumps: 32 characters, 0.dddddddddddddddd D+ee (a three-digit exponent
// takes the letter's place). `out` must hold 32 characters.
void dump_value_field(wp v, char *out);

// cwrite: control < 0 writes "CMAT.RCV" and "RHS.TXT", control > 0 "CMAT_" + control/10 + ".bin" and
// "CXY_" + control/10 + ".bin"; 0 writes nothing.
//   in C (packed dense part), store (equations NDENSE+1..N by assembly number, linked list)
void cwrite(error_handler &eh, std::string_view job_path, const farray1<wp> &C, const sparse_mtx_llist &store,
            i8b NDENSE, i8b N, i8b control);

// cpwrite: the working matrix IL with its row starts S as placed before any row is absorbed, into
// job path + "_CPMAT.bin" and "_CPXY.bin"; rows by position.
void cpwrite(error_handler &eh, std::string_view job_path, const farray1<wp> &C,
             const sparse_mtx_llist &store, const working_matrix &IL, i8b NDENSE, i8b N,
             const farray1<i8b> &S);

// ceowrite: IORD(2, r) - 1 for the positions r = 2..N into job path + "_CaEqnOrder.bin" (no record
// when N < 2).
void ceowrite(error_handler &eh, std::string_view job_path, const farray2<i8b> &IORD, i8b N);

// cawrite: after the numeric absorption, the absorbed dense part and the factor store (row r at
// LAKEYM(r-1)+1..LAKEYM(r), diagonal lowest, key 1 highest; each value's column its own key) into
// "CaMAT.bin", then the equation order into "CaEqnOrder.bin".
void cawrite(error_handler &eh, std::string_view job_path, const farray1<wp> &C,
             const sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N, const farray1<i8b> &LAKEYM,
             const farray2<i8b> &IORD);

} // namespace ondrel
