// Arrays and texts stored as short runs of records in sequential files and read back with their
// bounds (the A-inverse cache, the known-matrix record groups).
//
// Every stored value is a run of up to three records:
//   1 flag    the array is allocated (the text was given): 4 bytes, -1 true, 0 false;
//   2 bounds  vector: lower, stored upper, last index (3 x 8 bytes); 2-D array: the same per
//             dimension, rows first (6 x 8 bytes); text: stored length, length without trailing
//             blanks n (2 x 8 bytes);
//   3 values  elements lower .. last index (8 bytes each, 2-D column by column), only when the last
//             index reaches the lower bound; for a text its first n characters, only when n > 0.
// An empty dimension is stored as bounds 1, 0. With `shrink` (the default) the stored upper bound
// is the last index written, so a reader gets exactly the written part; without it a reader gets
// the full bounds with the first elements filled. A blank text is stored as flag true and lengths
// (0, 0) with no text record; it reads back as a blank text of the stored length.
//
// `binary` true: unformatted sequential records through the unit layer (4-byte little-endian
// counts around each record, numbers little-endian). False: text lines: the flag as T or F, the
// numbers list-directed (reals in a form that reads back to the same double), a text record as
// exactly its n characters.
//
// Status chains through a series of calls: 0 on entry or nothing is done (a reader then only
// releases its target and sets its last-read outputs to 0). On return it holds the status of the
// first record that failed (the unit layer's: negative at the end of the file, positive on an error),
// io_err_no_memory when a reader cannot allocate its target (code -999 is then in the handler), or
// 1 when an expected-size check fails. Readers check every record against what the bounds before it
// promise (record sizes, lower <= upper + 1, values within the file, a file that does not end among
// the promised values) and never allocate more than 8 B + 1 MiB for a file of B bytes, whatever its
// bounds or lengths claim; a damaged record is status io_err_corrupt_record with a message
// "damaged record file <name>: <why>", and nothing is allocated for it. On every failure the target
// is left as the reader's release left it: unallocated (a fixed-length text untouched), never
// allocated with values that were not read.
// Writers take no handler and add no messages; a record of 2^31 bytes or more cannot be framed and
// fails with the unit layer's io_err_record_too_long.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// `last` (default the upper bound) is the last index written.
void write_integer_vector(i8b &status, i4b unit, bool binary, const farray1<i8b> &vector,
                          std::optional<iwb> last = {}, std::optional<bool> shrink = {});
void write_real_wp_vector(i8b &status, i4b unit, bool binary, const farray1<wp> &vector,
                          std::optional<iwb> last = {}, std::optional<bool> shrink = {});
void write_integer_2d_array(i8b &status, i4b unit, bool binary, const farray2<i8b> &array,
                            std::optional<iwb> last_1 = {}, std::optional<iwb> last_2 = {},
                            std::optional<bool> shrink = {});
// The text is `fixed_text` when given, else `*variable_text` when that is given and holds a text;
// otherwise the flag says "not given". With `shrink` the stored length is n, else the full length.
void write_character_scalar(i8b &status, i4b unit, bool binary, std::optional<std::string_view> fixed_text,
                            const std::optional<std::string> *variable_text = nullptr,
                            std::optional<bool> shrink = {});

// The target is released, then made with the stored bounds. `last_read` receives the last index read
// (0 when no bounds were read). With `expected_size` the target must start at 1 (or be empty) and end
// at that size, else status 1 (the target is still read).
void read_integer_vector(error_handler &eh, i8b &status, i4b unit, bool binary, farray1<i8b> &vector,
                         iwb *last_read = nullptr, std::optional<iwb> expected_size = {});
void read_real_wp_vector(error_handler &eh, i8b &status, i4b unit, bool binary, farray1<wp> &vector,
                         iwb *last_read = nullptr, std::optional<iwb> expected_size = {});
void read_integer_2d_array(error_handler &eh, i8b &status, i4b unit, bool binary, farray2<i8b> &array,
                           iwb *last_read_1 = nullptr, iwb *last_read_2 = nullptr,
                           std::optional<iwb> expected_size_1 = {}, std::optional<iwb> expected_size_2 = {});
// A fixed-length target keeps its size (its declared length): it receives the n characters padded
// with blanks or cut, and is left as it was when the text was stored as not given. A variable-length
// target is released, then gets the stored length (the text, then blanks). With neither target,
// nothing is read.
void read_character_scalar(error_handler &eh, i8b &status, i4b unit, bool binary, std::string *fixed_text,
                           std::optional<std::string> *variable_text = nullptr);

// `name` with `extension` in place of its own: the stem runs to the first "." of the name (the last
// with `back`); with `append` the extension follows the whole trimmed name. A "." is put in front of
// an extension that has none; a blank extension leaves the name as it is.
void get_filename(std::string &result, std::string_view name, std::string_view extension,
                  std::optional<bool> append = {}, std::optional<bool> back = {});

} // namespace ondrel
