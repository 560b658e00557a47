// The state of one line-oriented text input read through gtline: the current line, the bookkeeping of
// long records returned in pieces, the named strings, the active line loop, the part selection and the
// include file of this input. Each reader owns one state per input and starts it from its default.
#pragma once

#include "foundation/kinds.hpp"

#include <array>
#include <optional>
#include <string>

namespace ondrel {

struct error_handler;

inline constexpr i8b gtline_line_length = 4096;  // characters of `line` and `work_line`
inline constexpr i8b gtline_piece_length = 1000; // a physical record is read in pieces of at most this
inline constexpr i8b gtline_assign_max = 50;     // named strings of one input
inline constexpr i8b gtline_assign_name_length = 8;
inline constexpr i8b gtline_assign_text_length = 5000; // their values together
inline constexpr i8b gtline_upcase_limit = 350; // directives are upper-cased within this many characters

struct gtline_data {
  std::string assign_text = std::string(gtline_assign_text_length, ' ');
  std::string line = std::string(gtline_line_length, ' ');
  std::string work_line = std::string(gtline_line_length, ' ');
  // `line` is blank past this many characters. Readers of the line change it only within its text
  // (or blank it), so the line reader blanks no more than this before the next line.
  i8b line_used = 0;
  i8b record_end = 0;
  i8b line_length = 0;
  i8b record_start = 0;
  bool record_pending = false;
  bool record_continued = false;
  bool stop_seen = false;
  // The whole rest of a record cut after a separator (never cut short: a field longer than a fixed
  // carry would lose its tail).
  std::string carry_text;
  std::array<std::array<i8b, 2>, gtline_assign_max> assign_span{};
  i8b assign_count = 0;
  std::array<std::string, gtline_assign_max> assign_names{};
  i8b lines_read = 0;
  i8b loop_position = 0;
  std::string loop_list;
  std::string loop_body;
  i8b selected_part = 0;
  i8b current_part = 0;
  i8b job_seen = 0;
  i4b input_stream = 0;
  i4b home_stream = 0;
  // The unit of the include file being read, 0 when none: one per input, held here rather than in
  // storage shared by every reader.
  i4b include_stream = 0;
  // Scratch for the characters of one physical read, kept so that reading a line allocates nothing.
  std::string piece;
};

// Blanks the state's line; the other fields carry over. `check` is accepted and has no effect.
void gtdat_reset_for_clarity(gtline_data &gd, error_handler &eh, std::optional<bool> check = {});

} // namespace ondrel
