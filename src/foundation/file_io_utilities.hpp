// File names, the opening of files, line and column counts of text files, the readers of real
// tables from text files, and a line-numbered text buffer.
//
// File names: "/" is the only directory separator; the extension is what follows the last "."
// anywhere in the name (also in a directory part). Results are set to exactly the characters the
// routine describes, trailing blanks included where the input had them.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// ---- file names ----

// The name before its last "/" (empty when it begins with "/"); the whole name when it has none.
void strip_path(std::string &result, std::string_view name);
// The name before its last "."; the whole name when it has none.
void strip_extension(std::string &result, std::string_view name);
// Directory (before the last "/"), stem (between it and the last ".") and extension (after the
// last ".", trailing blanks kept); each output is optional.
void split_file_path(std::string_view name, std::string *directory = nullptr, std::string *stem = nullptr,
                     std::string *extension = nullptr);
// directory (trimmed, "/" added) + stem (as it is) + extension ("." added unless it has one; a
// blank extension adds nothing).
void concatenate_file_path(std::string &result, std::optional<std::string_view> directory = {},
                           std::optional<std::string_view> stem = {},
                           std::optional<std::string_view> extension = {});

// ---- opening files ----

struct open_and_check_file_args {
  std::optional<i4b> unit{}; // connect to this unit
  i4b *new_unit = nullptr;   // else connect to a free unit, returned here; with neither, only inquire
  std::optional<std::string_view> directory{}, stem{}, extension{}; // the name, by concatenate_file_path
  std::optional<std::string_view> position{};                       // default "asis"
  std::optional<std::string_view> form{};   // default "formatted" for sequential access, else "unformatted"
  std::optional<std::string_view> status{}; // default "unknown"
  std::optional<iwb> record_length{};
  std::optional<std::string_view> access{}; // default "sequential"
  std::optional<std::string_view> action{}; // default "readwrite"
  std::optional<i8b> severity{};            // of the failure message, default 4 (error)
  std::optional<bool> terminate{};          // of the failure message, default true
};
// Opens (or only inquires about) a file; a failure adds "unable to open file " and the name. The
// caller closes the unit.
void open_and_check_file(error_handler &eh, const open_and_check_file_args &a);

// ---- text files on a unit ----

// The number of lines up to the end of the file (blank lines count); the unit is rewound.
iwb count_lines_in_file(i4b unit);
// The largest number of fields in a line (white space compressed, split at the separator, default
// a blank), over the first `max_lines` lines (all when absent or not positive); the unit is rewound.
iwb count_columns_in_file(i4b unit, std::optional<iwb> max_lines = {},
                          std::optional<std::string_view> separator = {});
// The separator given, else "," for a file whose extension is csv (any case), else " ".
void default_sep_char(std::string &result, std::string_view file_name,
                      std::optional<std::string_view> separator = {});
// The length of the next line in pieces of 100 characters: 100 for each full piece and the trimmed
// length of the last; status 0 when the line was measured, else the unit layer's status.
void get_file_line_length(i4b unit, iwb &length, iwb &status);

// ---- real tables from text files ----
//
// One line to one row of the array (or, with `by_column`, one column). Words are split at the
// separator (first character; default a blank) after white space is compressed, with quoted texts
// kept whole. A word that is empty or only ".", "+" or "-" gives 0; any other word that does not
// read as a number (abc, 1e5 without a point) gives a quiet NaN, and so do the places of a line
// that has fewer words than the array has values per line. A line whose word count differs from
// the first data line's stops the reading with the internal error "number of words read in changed
// from E to n at line i". A read error or the end of the file stops it silently. Lines are used
// whole, however long.

// Fills `array` (allocated by the caller) from its first element; `header` (default true) skips a
// first line; `by_column` defaults to true.
void read_real_array_from_unitno(error_handler &eh, farray2<wp> &array, i4b unit,
                                 std::optional<bool> header = {}, std::optional<bool> by_column = {},
                                 std::optional<std::string_view> separator = {});
// As above; the words in front of the values of each line (those beyond the values per line) are
// that line's labels (one empty label when there are none).
void read_real_array_with_row_labels_from_unitno(error_handler &eh, farray2<wp> &array, i4b unit,
                                                 farray1<string_array> &row_labels,
                                                 std::optional<bool> header = {},
                                                 std::optional<bool> by_column = {},
                                                 std::optional<std::string_view> separator = {});
// Opens the file, sizes the array from its lines (less the header) and its largest field count over
// the first `max_lines` lines, and reads it. Rows are data lines unless `by_column` is true, when
// the array is sized transposed and each data line fills a column. A file that cannot be opened
// gives "unable to open data file: " and the name, and leaves the array unallocated.
void read_real_array_from_file(error_handler &eh, farray2<wp> &array, std::string_view file_name,
                               std::optional<bool> header = {}, std::optional<bool> by_column = {},
                               std::optional<iwb> max_lines = {},
                               std::optional<std::string_view> separator = {});
// As above with `label_columns` (default 1) fields of every line taken as labels.
void read_real_array_with_row_labels_from_file(
    error_handler &eh, farray2<wp> &array, std::string_view file_name, farray1<string_array> &row_labels,
    std::optional<bool> header = {}, std::optional<bool> by_column = {}, std::optional<iwb> max_lines = {},
    std::optional<iwb> label_columns = {}, std::optional<std::string_view> separator = {});

// ---- text lines and the text buffer ----

// A line and its line-number text: decimal numbers joined by "." (line 3 of a text inserted at
// line 12 is 12.3). Either text may be absent (unallocated).
struct text_line {
  std::optional<std::string> text{};
  std::optional<std::string> num_info{};
  i8b tag = 0;

  // Given texts are stored at full length; a text not given stays, or becomes empty when absent.
  void tl_set(std::optional<std::string_view> text = {}, std::optional<std::string_view> num_info = {},
              std::optional<i8b> tag = {});
  void tl_copy(const text_line &source);
  // Characters first..last (default 1..length) of the source's text; empty when last < first or
  // first < 1.
  void tl_partial_copy(const text_line &source, std::optional<iwb> first = {}, std::optional<iwb> last = {});
};

struct tb_insert_args {
  const farray1<text_line> *lines = nullptr; // what to insert: lines, else one line, else a text
  const text_line *line = nullptr;
  std::optional<std::string_view> text{};
  std::optional<iwb> position{}; // default after the last line; capped there
  std::optional<bool> nest{};    // number the inserted lines under the line at `position`
  std::optional<bool> replace{}; // the inserted lines replace the line at `position`
  std::optional<bool> clear{};   // empty the buffer first
  std::optional<std::string_view> prefix{}, suffix{};
  std::optional<bool> keep_blanks{}; // default true; false drops blank lines
  std::optional<std::string_view> number_text{};
};

struct text_block {
  farray1<text_line> lines; // from 1; unallocated in a fresh buffer

  // Reads every line of the unit (trailing blanks dropped; with `compress` white space compressed),
  // numbered from 1.
  void tb_read_from_file(error_handler &eh, i4b unit, std::optional<bool> compress = {});
  void tb_dump(std::optional<std::string_view> title = {}) const;
  iwb tb_num_lines() const { return lines.allocated() ? lines.size() : 0; }
  bool tb_is_empty() const { return tb_num_lines() == 0; }
  void tb_empty() { lines.allocate(1, 0); }
  void tb_remove_lines(error_handler &eh, std::optional<iwb> first = {}, std::optional<iwb> last = {});
  // Appends line b (default a + 1) to line a, texts and line numbers both, and removes line b.
  void tb_combine_lines(error_handler &eh, iwb a, std::optional<iwb> b = {});
  void tb_insert(error_handler &eh, const tb_insert_args &a);
};

// a "." b with empty and repeated pieces dropped: (12, 3) gives 12.3, (12.3, 3) gives 12.3.
void tb_combine_num_info(std::string &result, std::string_view a, std::string_view b);
// One line per piece of `text` (parse_string with the options given), numbered from 1.
void parse_string_to_text_line(farray1<text_line> &lines, error_handler &eh, std::string_view text,
                               std::optional<std::string_view> sep_chars = {},
                               std::optional<std::string_view> open_chars = {},
                               std::optional<std::string_view> close_chars = {},
                               std::optional<bool> split_protected = {});
// The texts of lines first..last joined by the separator (default one blank).
void concatenate_text_line(std::string &result, const farray1<text_line> &lines,
                           std::optional<std::string_view> separator = {}, std::optional<iwb> first = {},
                           std::optional<iwb> last = {});

} // namespace ondrel
