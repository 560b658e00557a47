// The report of a data record that could not be read: messages that locate the fault for the user,
// and what the record loop does next (skip the record, end the data, or keep the record).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct ragged_column;

// What the record loop does after a report.
inline constexpr i8b read_error_keep = 0;
inline constexpr i8b read_error_skip = 140;
inline constexpr i8b read_error_end = 180;

// Accepted identifier errors before one ends the job.
inline constexpr i8b read_errors_accepted_max = 9;

struct read_error_context {
  i4b unit = 0;          // the data file, read on to count the lines left
  bool from_file = false;
  i8b file_kind = 0;     // 0 text
  std::string_view line; // the line the fault is on
  i8b records_read = 0;  // records before this one
  i8b lines_read = 0;    // the line reader's count now
  i8b lines_at_start = 0;
  i8b record_limit = 0;  // "rrec": negative ends the data quietly at any fault
  i8b NS = 0;            // stored fields
  const farray1<std::string> *field_names = nullptr;
  std::span<const i2b> kinds;          // per field (-1 pedigree identifier, v > 0 keyed factor v)
  std::span<const i8b> declared_levels; // per field
  const farray2<i8b> *FLLKEY = nullptr;
  const farray1<std::string> *FCTRLL = nullptr;
  const farray1<ragged_column> *level_columns = nullptr;
  std::span<const wp> row; // the working row, element 0 first
};

// Kept by the record loop across its records.
struct read_error_counts {
  i8b accepted = 0;          // identifier errors accepted (the record skipped)
  i8b pedigree_failures = 0; // the reader's lookup failures, cleared when one is accepted
};

// The report for a fault at `field`, in the token that starts at `column` of the line; returns
// read_error_keep, read_error_skip or read_error_end. The caller tests the terminate state first.
i8b report_data_reading_errors_and_warnings(error_handler &eh, const read_error_context &ctx, i8b field,
                                            i8b column, read_error_counts &counts);

} // namespace ondrel
