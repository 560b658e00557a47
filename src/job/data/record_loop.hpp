// The record loop: every record of the job's data source (a text or binary data file or the first host
// data set) is recoded, decoded, filtered, summarised and stored, and the loop ends with the report of
// the records read and retained. Each record read goes through the job's transformation list before it
// is filtered; pedigree identities in the data are coded against the pedigree, and with a print unit
// every stored record is printed. At the end of the data the plots a spatial grid lacks are made up
// and stored like records read.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct user_dataset;
struct job_data;
struct ragged_column;
struct factor_adjustments;
struct data_value_checks;
struct random_streams;
struct identity_table;
struct print_tables;
struct gtline_data;
class json_core;
class json_value;

// Kinds of a data file.
inline constexpr i8b data_file_text = 0;
inline constexpr i8b data_file_single = 1;
inline constexpr i8b data_file_double = -1;

// Where the records come from.
struct record_source {
  bool from_file = false;
  i4b unit = 0;                   // data file unit
  i8b file_kind = data_file_text; // 0 text, positive binary single, negative binary double
  bool csv = false;
  std::string file_name;
  const user_dataset *host = nullptr; // the first host data set
  // A text file: its line reader, the fixed-format table (none: free format) and the column skips.
  gtline_data *gd = nullptr;
  const farray2<i8b> *format = nullptr;
  std::span<const i8b> skips;
  bool hash_is_normal = false;
};

// The loop's settings, as the data stage works them out.
struct record_loop_settings {
  i8b NF = 0;           // input fields per record
  i8b NS = 0;           // stored fields per record
  i8b recode = 0;       // identifier decoding on when 1 or more
  i8b record_limit = 0; // "rrec"
  i8b save_mode = 0;
  i4b save_unit = -1;
  i4b print_unit = 0; // 0: no printing
  i8b print_first = 0;
  i8b print_last = 0;
  i8b grid_required = -1;           // 0 grid completion pending, -1 off
  std::array<i8b, 3> grid_fields{}; // the row, column and section fields of the grid (0: none)
  i8b filter_field = 0;   // 0: no filter
  i8b select_value = 0;
  i8b exclude_value = 0;
  std::string filter_text;           // a "select" or "exclude" given as a text
  bool filter_text_excludes = false; // the text came from "exclude"
  std::vector<i8b> trait_fields;     // response field first
  i8b action_code = 0;               // missing responses: -1, 0, -2 or other
  bool fail = false;                 // missing responses are an error
  i8b weight_field = 0;              // 0: no weights
  i8b number_of_transformations = 0;
};

// The job tables the loop reads (and the level counts of FLLKEY row 2 it raises).
struct record_loop_tables {
  const farray1<i2b> *field_factor_slot = nullptr;
  farray2<i8b> *FLLKEY = nullptr;
  const farray1<std::string> *field_names = nullptr; // factor names; variable i names field i's variable
  i8b number_of_keyed_factors = 0;
  data_value_checks *value_checks = nullptr; // the rules of each field's values; none: unchecked
  random_streams *streams = nullptr;         // the job's streams; needed when there are transformations
  identity_table *pedigree_ids = nullptr;    // the pedigree's closed identity table; none: not decoded
  const print_tables *print = nullptr;       // the label sources of the print file
  // What the text reader codes labels and identities with.
  farray1<std::string> *FCTRLL = nullptr;
  i8b *label_capacity = nullptr;
  i8b label_width = 24;
  std::span<const i8b> declared_levels; // per field, for the read-error report
  std::span<const i8b> identity_keys;   // the pedigree's closed key list
  i8b identity_base = 1;
  bool identity_upcase = false;
};

void aidata_140_to_180_lp(error_handler &eh, json_core &json, const json_value *dataset,
                          const record_source &source, const record_loop_settings &settings,
                          record_loop_tables &tables, job_data &jd);

namespace aidata_140_to_180_ib {
// The integer "factor_labels" of integer-coded factors into the level columns of their keyed factors.
void l_get_supplied_numeric_levels(error_handler &eh, json_core &json, const json_value *dataset, i8b NS,
                                   const farray1<i2b> &field_factor_slot, const farray2<i8b> &FLLKEY,
                                   farray1<ragged_column> &level_columns);
// NaN becomes missing; with an initialised set each value gets its entry's shift and level map.
void l_recode_drow(error_handler &eh, std::span<wp> row, i8b NF, const factor_adjustments &set);
// The closing report of the loop.
struct data_information {
  i8b records_retained = 0;
  i8b records_read = 0;
  i8b rows_stored = 0;
  i8b multiline_records = 0;
  i8b lines_grown = 0;
  i8b csv_completed = 0;
  i8b missing_responses = 0;
  i8b dropped_all_missing = 0;
  i8b arithmetic_missing = 0;
  i8b described_fields = 0;
};
void l_report_data_information(error_handler &eh, const data_information &info, const record_source &source,
                               const record_loop_settings &settings, const record_loop_tables &tables);
} // namespace aidata_140_to_180_ib

} // namespace ondrel
