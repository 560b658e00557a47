// Record input and output through 32-bit unit numbers: every file the library touches goes through
// this layer, and so do standard output (unit 6) and standard error (unit 0).
//
// Status of every call: 0 success; io_end_of_file (-1) at the end of a file; io_end_of_record (-2)
// when a partial read meets the end of its line; a positive io_err_* code on an error. After any
// non-zero status, io_message() holds a text that says what happened (unit, file, reason). Nothing
// here throws, and nothing writes to standard error on its own: callers word their messages.
//
// Units
// - 6 is standard output and 0 standard error, both through the C stdio streams, so that they
//   interleave with every other write of the process. A write on unit 0 first flushes stdout.
//   Both units can be connected to a file like any other (io_open_capture for tests); closing
//   them brings the standard stream back.
// - A file is connected to a unit the caller names (io_open) or to a free unit that the layer
//   chooses (io_open_new_unit): free units are taken from 1000 upward, far from the small fixed
//   numbers the report files use.
// - A unit holds at most one file, and a file at most one unit.
// - File names lose their trailing blanks (names often arrive blank-padded).
//
// Files
// - Formatted files are lines ended by "\n". A "\r" just before the "\n" is dropped on reading,
//   so files written on other systems read the same. A last line without "\n" is read as a line.
// - Unformatted sequential files hold records framed by 4-byte little-endian byte counts, before
//   and after the data. A record needs a count below 2^31: a longer one is an error, never split
//   or wrapped. Reading a record checks both counts and that it fits in the rest of the file, so
//   a damaged file gives io_err_corrupt_record and never a huge allocation.
// - Direct-access files are unformatted records of recl bytes, record n at byte (n-1)*recl. A
//   record is always written whole (a short write is padded with zero bytes), so a record that
//   was never written but lies inside the file reads as zeros. A record that starts at or after
//   the end of the file is the error io_err_no_record. A last record cut short by the end of the
//   file (a file written by another program) delivers its bytes and zeros for the rest.
// - Stream access: formatted stream files are read and written as lines; unformatted stream
//   files as plain bytes (io_read_bytes, io_write_bytes).
// - Writing to a sequential file makes what is written the end of the file: the old contents
//   after the write position are dropped (an existing file opened with status unknown is
//   overwritten from its start; a record written after backspace replaces the rest).
// - Scratch files get a unique name in $TMPDIR (else /tmp) and are removed on close, and at the
//   exit of the process with every other unit (open files are flushed then).
// - record length (recl) is in bytes.
#pragma once

#include "foundation/kinds.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ondrel {

// Status values.
inline constexpr int io_ok = 0;
inline constexpr int io_end_of_file = -1;
inline constexpr int io_end_of_record = -2;

// Error codes: positive, kept clear of small numbers that callers give statuses of their own.
inline constexpr int io_err_not_connected = 5001; // the unit has no file
inline constexpr int io_err_bad_setting = 5002;  // an open setting that is unknown or does not fit the others
inline constexpr int io_err_file_missing = 5003; // status old on a file that does not exist
inline constexpr int io_err_file_exists = 5004;  // status new on a file that exists
inline constexpr int io_err_open = 5005;         // the system refused to open or create the file
inline constexpr int io_err_connected = 5006;    // the file is already connected to another unit
inline constexpr int io_err_no_free_unit = 5007; // every unit from 1000 up is taken
inline constexpr int io_err_wrong_mode = 5008; // the operation does not fit the unit's form, access or action
inline constexpr int io_err_read = 5009;       // the system failed a read
inline constexpr int io_err_write = 5010;      // the system failed a write
inline constexpr int io_err_corrupt_record = 5011;  // record counts disagree, or the record overruns the file
inline constexpr int io_err_record_too_long = 5012; // a record too long for its count, or for recl
inline constexpr int io_err_short_record = 5013;    // more data asked of a record than it holds
inline constexpr int io_err_no_record = 5014; // direct access: record number below 1 or past the file's end
inline constexpr int io_err_close = 5015;     // closing or deleting the file failed
inline constexpr int io_err_no_memory = 5016; // memory for a line or a record could not be had

enum class io_form { formatted, unformatted };
enum class io_access { sequential, direct, stream };
enum class io_action { read, write, readwrite };
enum class io_file_status { old, new_file, replace, unknown, scratch };
enum class io_position { asis, rewind, append };

// How to connect a file. The form, when absent, is formatted for sequential access and
// unformatted for direct and stream access. recl is required (positive) for direct access and
// ignored otherwise. action readwrite on a file that may only be read (permissions, read-only
// file system) connects it for reading; writes then fail with io_err_wrong_mode.
struct io_settings {
  std::optional<io_form> form;
  io_access access = io_access::sequential;
  iwb recl = 0;
  io_action action = io_action::readwrite;
  io_file_status status = io_file_status::unknown;
  io_position position = io_position::asis;
};

// Set fields of `s` from the texts callers hold ("FORMATTED", "direct", "readwrite", "old",
// "append", ...): letter case and trailing blanks do not matter; a blank text leaves the field as
// it is. An unknown text gives io_err_bad_setting and leaves `s` unchanged.
int io_settings_from_texts(io_settings &s, std::string_view form, std::string_view access,
                           std::string_view action, std::string_view status, std::string_view position);

// Connect a file to `unit`. A unit that holds a file is closed first (keeping its file). With
// status scratch the name is ignored. On failure the unit is left unconnected.
int io_open(i4b unit, std::string_view file, const io_settings &s = {});
// Connect a file to a free unit, returned in `unit` (-1 on failure).
int io_open_new_unit(i4b &unit, std::string_view file, const io_settings &s = {});
// Connect an existing formatted file to a free unit for reading only; a missing file fails the open
// and nothing is created.
int io_open_existing(i4b &unit, std::string_view file);
// Connect `unit` (6 and 0 as well) to a fresh formatted scratch file, whose text
// io_captured_text returns: tests see exactly what a module wrote on a unit.
int io_open_capture(i4b unit);
int io_captured_text(i4b unit, std::string &text);

// Close a unit: an open line is ended, buffers are written, and the file is kept or, with delete,
// removed (a scratch file is always removed). An unconnected unit is no error.
int io_close(i4b unit, bool delete_file = false);
// Write out what the unit holds in its buffer (for 6 and 0: fflush).
int io_flush(i4b unit);
// Back to the start of a sequential or stream file.
int io_rewind(i4b unit);
// Back one record on a sequential file: to the start of the record just read or written, or of
// the record a partial read is in. After the end of the file was met, to just after the last
// record. At the start of the file, nothing moves.
int io_backspace(i4b unit);

// What is known of a file or a unit. An inquiry by name of a file that does not exist is not a
// failure: exists is false.
struct io_inquiry {
  bool exists = false; // the file exists (a connected file always does)
  bool opened = false; // connected to a unit
  i4b unit = -1;       // its unit, or -1
  std::string name;    // the file's name as it was opened (by unit), or as asked (by name); empty for the
                       // standard streams
  io_form form = io_form::formatted; // when opened
  io_access access = io_access::sequential;
  io_action action = io_action::readwrite;
  iwb recl = 0;
  iwb size = -1; // size in bytes, including what is still buffered; -1 when unknown
};
int io_inquire_file(std::string_view file, io_inquiry &q);
int io_inquire_unit(i4b unit, io_inquiry &q);

// Remove a file by name; it must not be connected. A file that does not exist is
// io_err_file_missing.
int io_delete_file(std::string_view file);
// Give a file a new name, replacing a file of that name in one step (both in one file system);
// neither may be connected.
int io_rename_file(std::string_view from, std::string_view to);

// ---- Formatted lines (formatted sequential or stream units) ----

// Read the rest of the current line (normally the next line) into `line`, without its end.
int io_read_line(i4b unit, std::string &line);
// The same into a fixed-length buffer: cut at its length, or padded with blanks.
int io_read_line_padded(i4b unit, std::span<char> buffer);
// Partial read: at most `count` characters of the current line into `piece`, not passing the
// line's end. Status 0 when `count` characters were read (the line may go on, or end right there:
// the next partial read then gives end-of-record with nothing read); io_end_of_record when the
// line ended first (the unit then stands at the next line); io_end_of_file when nothing was left.
int io_read_chars(i4b unit, iwb count, std::string &piece);
// Go past the end of the current line without keeping its rest.
int io_skip_line(i4b unit);

// Write `text` and end the line. The line may have been opened by io_write.
int io_write_line(i4b unit, std::string_view text);
// Write `text` and leave the line open: the next write continues it.
int io_write(i4b unit, std::string_view text);

// ---- Unformatted sequential records ----

// Views of plain data as bytes, for the record calls.
template <class T> std::span<const std::byte> io_bytes(const T *p, iwb n) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const std::byte *>(p), static_cast<std::size_t>(n) * sizeof(T)};
}
template <class T> std::span<const std::byte> io_bytes(const T &x) {
  return io_bytes(&x, 1);
}
template <class T> std::span<std::byte> io_bytes_out(T *p, iwb n) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<std::byte *>(p), static_cast<std::size_t>(n) * sizeof(T)};
}
template <class T> std::span<std::byte> io_bytes_out(T &x) {
  return io_bytes_out(&x, 1);
}

// Write one record made of the parts in order (no part at all: a record of no data).
int io_write_record(i4b unit, std::initializer_list<std::span<const std::byte>> parts);
int io_write_record(i4b unit, std::span<const std::byte> data);

// Read one record into the parts in order. A record shorter than the parts is
// io_err_short_record; a longer one is fine and its rest is skipped. Either way the unit then
// stands at the next record.
int io_read_record(i4b unit, std::initializer_list<std::span<std::byte>> parts);
// Read one whole record, whatever its length.
int io_read_record(i4b unit, std::vector<std::byte> &data);

// A record in pieces: io_record_begin checks the record and gives its length; io_record_read
// takes the next bytes of it (more than are left is io_err_short_record, and the record is then
// left); io_record_end moves to the next record, skipping what was not read. Beginning another
// record, or any positioning, ends a record left open.
int io_record_begin(i4b unit, iwb &length);
int io_record_read(i4b unit, std::span<std::byte> dst);
int io_record_end(i4b unit);

// ---- Direct access ----

// Record `rec` (from 1) of a direct-access unit. A write of fewer than recl bytes is padded with
// zero bytes; more than recl bytes is io_err_record_too_long, and so is a read of more.
int io_write_direct(i4b unit, iwb rec, std::span<const std::byte> data);
int io_read_direct(i4b unit, iwb rec, std::span<std::byte> data);

// ---- Unformatted stream ----

// Plain bytes at the current position. A read that finds fewer bytes than asked for reads those
// and gives io_end_of_file.
int io_write_bytes(i4b unit, std::span<const std::byte> data);
int io_read_bytes(i4b unit, std::span<std::byte> data);

// The text for the latest non-zero status of any call.
const std::string &io_message();

} // namespace ondrel
