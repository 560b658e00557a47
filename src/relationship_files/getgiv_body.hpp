// The body readers of relationship-matrix files: sparse row-column-value text, a diagonal one value
// per line, the lower triangle by rows (text or binary records) or packed of known order, and the
// direct-access .rgrm file. They read from where the header step left the stream (the direct-access
// reader opens its file by name) and take over the first value it may have read. All values become
// doubles; arrays grow (text ones to the count the file's size suggests) and may be longer than the
// part in use. After the first terminating message the arrays keep what was stored and are not to
// be used.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// Initial capacities: the sparse and diagonal arrays, and the dense one (the packed size of order 50).
inline constexpr iwb grm_initial_entries = 1000;
inline constexpr iwb grm_initial_packed = 1275;
// The direct-access file's record: 5000 single-precision words.
inline constexpr iwb rgrm_record_words = 5000;

// Entries (row, column, value), one a line; off-diagonal zeros are dropped (NaN kept). `order` is the
// largest row index kept. A first value handed over is entry (1, 1).
void read_sparse_matrix_from_unitno(error_handler &eh,           // in/out
                                    i4b stream,                  // in
                                    i8b &nnz,                    // out: entries stored
                                    farray1<i8b> &rows,          // out: row indices (grown)
                                    farray1<i8b> &cols,          // out: column indices (grown)
                                    farray1<wp> &values,         // out: values (grown)
                                    i8b &order,                  // out
                                    bool first_flag,             // in: `first_value` is entry (1, 1)
                                    wp first_value,              // in
                                    std::string_view file_name); // in: for messages

// One value a line (the rest of the line ignored). With a first value handed over the order starts
// at its value on entry plus 1, else at 0.
void read_diagonal_matrix_from_unitno(error_handler &eh, i4b stream, i8b dense,
                                      i8b &order,          // in/out
                                      farray1<wp> &values, // out: emptied, then grown
                                      bool first_flag, wp first_value, std::string_view file_name);

// The lower triangle row by row: dense < 0 text rows (values past a row's end on its last line are
// ignored), 3 single and 4 or 5 double precision binary records (surplus ignored), any other code N a
// packed triangle of order N over any number of lines. A row cut short by the end of the file is
// dropped; a packed triangle cut short is a read error.
void read_dense_matrix_from_unitno(error_handler &eh, i4b stream, i8b dense,
                                   i8b &order,          // out
                                   farray1<wp> &values, // out: grown
                                   bool first_flag, wp first_value, std::string_view file_name);

// A .rgrm file: single-precision words, the order from the file size, 0 to 3 header words (order,
// group count, log-determinant) before the packed triangle. A size that fits no triangle with 0 to 3
// header words, or a first header word other than the order, is refused before anything is
// allocated for the values.
void read_matrix_from_rgrm_unitno(error_handler &eh, std::string_view file_name,
                                  i8b &order,          // out
                                  farray1<wp> &values, // out: exactly order(order+1)/2 values
                                  wp &ldet,            // out: 0 without a third header word
                                  i8b &group);         // out: 0 without a second header word

} // namespace ondrel
