// The two steps every relationship-matrix file reader runs before the matrix body: opening the file
// (its mode chosen from the extension, with a GRM-family substitute searched for a missing GIV-family
// file) and consuming its header (skipped lines with !GROUP and !LDET, the first data line of a text
// file, from which the layout is detected, or the lead record of a binary file).
//
// File family: GRM (grm, sgrm, bgrm, dgrm, rgrm: matrices still to be inverted) and GIV (giv, sgiv,
// bgiv, dgiv: matrices given as inverses), any letter case. Values are the lower triangle row by
// row. The dense code selects the layout: 0 text, detected; negative text by rows; 3 single and 4 or
// 5 double precision binary records; 1, 2 and 6 and above a text packed triangle of that order.
#pragma once

#include "foundation/kinds.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

// The GRM-family extensions searched, in order, for a missing GIV-family file.
inline constexpr std::array<std::string_view, 4> file_ext = {"grm", "sgrm", "bgrm", "dgrm"};

// Header lines are read up to this length; longer lines are cut.
inline constexpr iwb grm_header_line_length = 4096;

// "the file " and the trimmed name, or "file" without a name.
void l_prefix_filename(std::string &result, std::optional<std::string_view> file_name = {});

// Opens `file_name` by its extension ("dg": dense 4, "bg"/"sg": dense 3, binary; "rg": dense 3 and
// the direct-access flag, nothing opened; otherwise binary for dense 3-5, else text). When the named
// file cannot be opened the save code becomes 2 (or the dense code when 3 or more; +1 for "bgiv"),
// the dense code 0, and for a GIV-family extension the GRM-family files of the same directory and
// base name are tried in the order of file_ext (substitution flag). A substitute that opens turns the
// failed open's error into a note naming the file read. `stream` is -1 when nothing was opened.
void l_open_grm_file(error_handler &eh,              // in/out
                     i4b &stream,                    // out: the opened unit, or -1
                     std::string_view file_name,     // in
                     i8b &dense,                     // in/out: the dense code
                     bool *substituted = nullptr,    // out: a substitute was searched for
                     i8b *save_code = nullptr,       // in/out
                     bool *direct_access = nullptr); // out: an rg extension (read by name)

// What the header step hands to the body reader.
struct grm_header_handover {
  i8b value_count = 0;     // values on the first data line (1..4, 4 for four or more); 0: not counted
  bool first_flag = false; // A(1,1), or the first sparse entry's value, is already read:
  wp first_value = 0.0;    // this value
};

// Text files (dense 0 or negative): skips `skip` lines (reading !GROUP and !LDET on them), takes
// qualifiers from the next line, skips blank lines and reads the first data line: three values
// starting 1 1 make a sparse file (dense stays 0), otherwise dense -1 (by rows; one value: a
// diagonal). Binary files (3, 4, 5): the lead record, A(1,1) and the log-determinant with or without
// a group count, when record 1 has exactly that length; otherwise record 1 is row 1. Other codes:
// nothing. `line` is the line buffer.
void l_getgiv_process_file_header(error_handler &eh,          // in/out
                                  i4b stream,                 // in
                                  i8b skip,                   // in: header lines
                                  i8b &dense,                 // in/out
                                  i8b &group,                 // in/out: group count
                                  wp &ldet,                   // in/out: log-determinant
                                  grm_header_handover &out,   // out
                                  std::string_view label,     // in: "GRM" or ".GIV"
                                  std::string_view file_name, // in
                                  std::string &line);         // workspace

// The read error of the readers: "unable to read from the file <name>" and, with a line number,
// ", attempting to read line <n>"; code 2 (terminating).
void report_grm_read_error(error_handler &eh, std::string_view file_name, std::optional<i8b> line,
                           std::optional<i4b> id = {});

} // namespace ondrel
