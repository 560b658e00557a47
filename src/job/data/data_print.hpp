// The data print file: each stored record as comma-separated text, factor fields as their level labels
// (or integer level values), pedigree fields as identities, other fields as numbers; 0 prints "0" and a
// missing value "*". A record longer than a line (1000 characters) goes over several lines, each but
// the last ending with a comma.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>

namespace ondrel {

struct error_handler;
struct ragged_column;

inline constexpr i8b print_line_length = 1000;

// What the labels are taken from.
struct print_tables {
  i8b identity_mode = 1;         // 1: pedigree identities are integers
  std::span<const i8b> identity_keys; // the closed identity key list
  i8b identity_base = 1;         // the pedigree's mode value (the base of packed names)
  i8b identities = 0;            // n
  const farray1<ragged_column> *level_columns = nullptr;
  const farray1<std::string> *FCTRLL = nullptr;
  const farray2<i8b> *FLLKEY = nullptr;
  std::span<const i2b> field_factor_slot;
};

// A double as the print file writes it: the shortest text that reads back to the same value, "2" for
// 2.0 and "0.1" for 0.10; an exponent when that is shorter.
std::string print_number(wp x);

// The appenders: the item and "," at the end of `line` when the comma stays within `length`; otherwise
// `failed` is set and the line is unchanged.
void l_append_to_string_real_wp(bool &failed, wp x, std::string &line, i8b length = print_line_length);
void l_append_to_string_integer(bool &failed, i8b x, std::string &line, i8b length = print_line_length);
void l_append_to_string_character(bool &failed, std::string_view x, std::string &line,
                                  i8b length = print_line_length);

// aidprt: fields first..last of one record (`values` holds field i at i - 1) on the print unit.
void aidprt(error_handler &eh, i4b unit, i8b first, i8b last, std::span<const wp> values, const print_tables &t);

} // namespace ondrel
