// The level-label file: for every keyed factor its FLLKEY entry and its level labels (or integer level
// values), written after a text data file was read and read back after a binary file was read, so that
// records saved with level codes get their labels again in a later job.
//
// Layout per factor: a header line (the variable name in 48 characters, then the five FLLKEY entries
// as two integers of 14 and three of 10 characters), then its levels: one label per line at full label
// width (kind 1), the integer values eight to a line in 10 characters each (kind 2), or identity texts.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct ragged_column;

inline constexpr i8b level_file_name_width = 48;

// The file of a job: its trimmed base name without a final ".ox", plus ".vll", in `folder` when given.
std::string level_label_file_name(std::string_view base_name, std::string_view folder);

struct level_label_file_tables {
  std::span<const i8b> identity_keys; // for identity texts
  i8b identity_base = 1;
  i8b identities = 0;
  farray1<ragged_column> *level_columns = nullptr;
  farray1<std::string> *FCTRLL = nullptr;
  farray2<i8b> *FLLKEY = nullptr;
  std::span<const std::string> variable_names; // variable j at j - 1
  std::span<const i8b> first_fields;           // variable j's first field at j - 1 (a group has several)
  std::span<const i2b> field_factor_slot;      // by field
  i8b label_width = 24;
};

// savevll: writes the file (file_kind 0) or reads it back (any other kind). A file that cannot be
// opened is an error that terminates; a header naming another variable stops the reading with a
// warning, a short or unreadable file stops it quietly.
void savevll(error_handler &eh, i8b file_kind, const level_label_file_tables &t, const std::string &file);

} // namespace ondrel
