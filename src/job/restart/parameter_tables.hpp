// The parameter-value tables: an editable text file with one line per variance parameter (number,
// label, type and constraint letters, value and its simple relationship to other parameters). The job
// writes "<base>.tsv" before the fit as a template of its starting values and "<base>.msv" after each
// save of the fit; a user edits one and reruns the job with "tsv" or "msv" to start from it. An
// ".esv" table (label first, no relationship fields) is matched by label instead of by number.
#pragma once

#include "job/restart/restart_file.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

inline constexpr i4b parameter_table_unit = 18;

// Where a parameter's relationship fields come from (RP_GN g of parameter k): g > 0 writes
// `scale_count` scales (1: RP_scale(k)); g < 0 reads the count from the header RP_scale(H),
// H = header_offset + 1, and the values of the set after it.
struct parameter_table_relations {
  i8b scale_count = 1;
  i8b header_offset = 0;
};

// tsvio_write: kind 1 writes "<stem>.tsv" with its header; kind 3 "<stem>.msv" with its header,
// left open on `parameter_table_unit` and rewritten whole by the next kind-3 write of the same file;
// kind 4 "<stem>.msv" (".esv" when the stem ends in ".esv") without header. Another kind is the
// internal error "unexpected value for IOP". Nothing is written when `write` is false or the file
// cannot be opened.
//   in/out  m     kind 4 sets row 8 of structures of class 10 or more
//   in/out  par   type codes below 2 become 1 (written "V")
void tsvio_write(error_handler &eh, bool write, i8b kind, const restart_model &m, const restart_parameters &par,
                 parameter_table_relations rel, std::string_view stem);

// tsvio_read: applies an edited table to the parameters: kind 2 "<stem>.tsv", kind 4 "<stem>.msv" or,
// when `file_name` ends in ".esv", "<stem>.esv". Lines are read in the writer's order and each must be
// the parameter expected there; a line out of place, a file ending early or an unreadable line stops
// the reading with its message (values applied before it stay). Values, constraint letters of
// "PZUFCB" and relationships (RP_GN, RP_scale) are taken; par.RP_scale must hold
// parameter_table_scale_rows entries.
//   in/out  relationship_flag  0 while no relationship is defined, 1 once one is
void tsvio_read(error_handler &eh, bool use_files, i8b kind, restart_model &m, const restart_parameters &par,
                i8b &relationship_flag, std::string_view file_name);

// The entries of RP_scale the reader may set: the terms, the parameters and the sections' parameters.
i8b parameter_table_scale_rows(const restart_model &m, i8b n);

// Whether a file name (trailing blanks removed) ends in ".esv" after at least one character.
bool is_esv_name(std::string_view name);

} // namespace ondrel
