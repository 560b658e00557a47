// The text record reader: one data record from a free-format, comma- or semicolon-separated text file
// (optionally in fixed columns) into an array of reals. Lines come from the line reader; each is
// normalised into blank-separated tokens, the tokens are converted (numbers, dates, times), factor
// labels and integer levels are coded through the level coder and pedigree identifiers through the
// pedigree's closed identity table. A field that cannot be read leaves its field and column, which the
// record loop hands to the read-error report.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct gtline_data;
struct identity_table;
class level_coder;

// Filter results of a record.
inline constexpr i8b filter_reached = -90999; // the filter field was read
inline constexpr i8b filter_matched = -90909; // and its text passes the filter

// The open text file.
struct text_input {
  gtline_data *gd = nullptr;
  i4b *unit = nullptr;
  std::string_view file_name;
  bool hash_is_normal = false; // "#" is an ordinary character
  // A plain line (plain fields, or fields wholly in double quotes) is cut into its tokens in one pass
  // instead of being normalised first; false: every line is normalised (the tests compare the two).
  bool plain_lines_direct = true;
};

// How the fields of a record are read.
struct text_fields {
  i8b NF = 0;                    // fields per record
  std::span<const i2b> kinds;    // per field: 0 variate, v > 0 keyed factor v, -1 pedigree, -2/-3 date or time
  std::span<const i8b> skips;    // free format: tokens passed over before a field (negative: next line)
  const farray2<i8b> *format = nullptr; // 2 x NF fixed-format table; none, or (2, 1) < 1: free format
  const farray2<i8b> *FLLKEY = nullptr; // row 5: how each keyed factor codes its levels
};

// Kept by the caller from record to record of one file.
struct text_reading_state {
  bool csv = false;
  bool semicolon = false;
  i8b stored_fields = 0;     // fields of a stored record (the CSV structure test needs 2 or more)
  i8b failed_dates = 0;      // date or time fields that could not be read
  i8b csv_completed = 0;     // CSV records completed with missing values
  i8b pedigree_failures = 0; // identity lookups that failed (the error report clears it)
  std::string line;          // the current line, normalised; columns count from 1 at line[0]
  std::string scratch;
  std::string held_line; // a line read ahead while the pieces of the one before were put together
  bool held = false;
  bool blanks_noted = false; // the embedded-blank notice was given
  // The tokens of a plain line: start in the line, length (0: an empty CSV field, read "*"), column in
  // the normalised line, and whether blanks (commas) inside its quotes are still to be converted.
  struct plain_token {
    std::uint32_t start = 0, length = 0, column = 0;
    bool convert = false;
  };
  std::vector<plain_token> tokens;
  // Per field, how a plain record's own loop reads it (worked out on record 1 from the field kinds).
  std::vector<unsigned char> field_reads;
  bool fast_fields = false; // every field is read in place (and no field skips tokens)
  // Worked out with field_reads, as fixed for the file: the records have a fixed format; a plain record
  // may be read in one pass (fields read in place, free format, no text filter).
  bool fixed_layout = false;
  bool one_pass = false;
  bool planned = false; // the above are worked out
  i8b one_pass_records = 0;  // records read in one pass over the line as the line reader holds it
};

// Pedigree identifiers in the data: the pedigree's closed identity table.
struct text_pedigree {
  identity_table *ids = nullptr; // none: an identifier field is an error
  bool upcase = false;
  std::span<const i8b> keys; // the closed key list, for naming identities
  i8b mode_or_base = 1;
};

struct text_filter {
  i8b field = 0;         // 0: none
  std::string_view text; // empty: no text filter
  bool excludes = false;
};

// What one call gives.
struct text_record {
  i8b fields_read = 0;   // 0: no further record
  i8b extra_lines = 0;   // lines beyond the first the record took
  i8b error_field = 0;   // the field that failed, 0 when the record was read
  i8b error_column = 0;  // the column of the line at which its token starts
  i8b filter_result = 0; // filter_reached, filter_matched or 0
  i8b error_code() const { return error_field == 0 ? 0 : -(500 * error_field + error_column); }
};

// rddata: reads record number `record` into values[1..NF] (values[0] untouched).
void rddata(error_handler &eh, text_input &in, const text_fields &fields, std::span<wp> values, i8b record,
            text_reading_state &st, level_coder &coder, const text_pedigree &pedigree, const text_filter &filter,
            text_record &out);

namespace rddata_mod {
// The line normalised into blank-separated tokens (steps for comments, the CSV structure test, the
// semicolon mode, empty and padded CSV fields, embedded blanks, quotes, commas and asterisk runs).
// `line` holds the text with one blank after its last non-blank character; it may grow.
// `blanks_noted`: the embedded-blank notice was already given for this file (it is given once).
void l_process_line(error_handler &eh, i8b record, i8b stored_fields, i8b fields_read, std::string &line,
                    bool continued, bool &csv, bool &semicolon, bool hash_is_normal, std::string &scratch,
                    bool *blanks_noted = nullptr);
// A date (day number, 1 January 1900 is day 1) or a time (seconds) from `text` (ends at its first
// blank); kind -2 day first or year first, -3 month first. The missing value when invalid.
wp l_datetime(error_handler &eh, std::string_view text, i8b kind);
// A number in free form: optional sign, digits with an optional point, optional exponent (E or D);
// false for anything else.
bool text_real(std::string_view token, wp &value);

} // namespace rddata_mod

} // namespace ondrel
