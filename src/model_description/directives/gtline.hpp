// The line reader of every line-oriented text input (data, pedigree, matrix, marker and basis files,
// restart and parameter tables): it returns the next logical line with the directive layer applied.
//
// The directive layer: lines beginning "!" carry directives ("!INCLUDE name !S n", "!ASSIGN name value",
// "!PART list", "!FOR list !DO template", "!STOP"), "#" blanks the rest of a line (outside quotes, unless
// "#" is normal for the input), "!DOP n" selects part n, and records longer than a piece come back in
// pieces of at most 1000 characters cut after a separator.
#pragma once

#include "foundation/kinds.hpp"
#include "model_description/directives/gtline_mod.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// Returns the next line in gd.line (blank-padded, gd.line_length one past its last non-blank, or the
// position of a white-out "#"), with end_flag 0; at the end of the input (or after "!STOP") a blank line
// with end_flag 1. `stream` is switched to the include file while one is read and back afterwards.
// Echo lines (comments, includes, named strings) go to standard output.
void gtline(error_handler &eh,           // in/out: messages; terminate on the errors of the layer
            bool echo,                   // in: echo comments, includes and definitions
            gtline_data &gd,             // in/out: the state of this input
            i4b &stream,                 // in/out: the caller's input unit
            std::string_view file_name,  // in: the input's name; its directory is searched for includes
            i8b &end_flag,               // out: 0 a line, 1 the end of the input
            bool hash_is_normal = false, // in: "#" is an ordinary character for this input
            bool hash_notice = false);   // in: announce once per handler how "#" is treated

// The first rule of a line: a line-feed character inside it is refused (a file whose line ends the
// unit layer did not recognise). Returns true, with the error added, when the line holds one.
bool gtline_reject_line_feed(error_handler &eh, std::string_view line);

} // namespace ondrel
