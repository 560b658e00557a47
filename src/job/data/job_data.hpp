// The data record of a model-fit job: what the variable descriptions make of the job's "variables"
// (field codes, the keyed-factor table, the transformation lists, the factor adjustments) and what the
// data stage reads (the record store, the per-field summary, the level columns and the record counts).
// The counts that other subsystems already read (NFACT and the factor table, LBIN, LREAD, the keyed
// factor count, FCTRLL) stay where they are: in the model tables and the core job record.
//
// The model-fit object owns one for its life; every job's intake starts it afresh.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/factor_adjustments_type.hpp"
#include "job/summary/bisquare_basis.hpp"
#include "matrices/data_store_type.hpp"
#include "pedigree/aipeda.hpp"

#include <string>
#include <vector>

namespace ondrel {

// Rows of the keyed-factor table FLLKEY.
inline constexpr i8b fllkey_rows = 5;
// Kinds of a keyed factor (FLLKEY row 5).
inline constexpr i8b keyed_string_factor = 1;
inline constexpr i8b keyed_integer_factor = 2;
// field_factor_slot of a pedigree identifier.
inline constexpr i2b slot_pedigree = -1;
// Rows of the per-field data summary.
inline constexpr i8b summary_rows = 6;

struct job_data {
  // Variable descriptions.
  farray1<i8b> factor_marker;     // per variable: 7500
  std::vector<bool> levels_declared; // per variable - 1: a number of levels or level labels given
  farray1<i2b> field_factor_slot; // per field position 1..LBIN
  farray2<i8b> FLLKEY;            // 5 x (keyed factors + closing column)
  farray1<i8b> transformation_targets;
  farray1<i8b> transformation_codes;
  farray1<wp> transformation_values;
  farray1<wp> transformation_arrays;
  i8b transformation_arrays_fill = 0;
  ondrel::factor_adjustments factor_adjustments;

  // The pedigree of the job: identity count, codes and labels; and the known-matrix name table the
  // pedigree names its components in.
  pedigree_step_output pedigree;
  std::vector<std::string> known_matrix_names;

  // The records and what reading them gave.
  data_store records;
  farray2<wp> data_summary;             // 6 x stored fields
  farray1<i8b> missing_counts;          // per stored field
  farray1<i8b> zero_counts;             // per stored field
  farray1<ragged_column> level_columns; // per input field: the integer levels of an integer-coded factor
  farray2<i8b> level_order;             // the level-order table of sorted factors
  i8b records_read = 0;
  i8b records_retained = 0;
  i8b rows_stored = 0;
  i8b dropped_all_traits_missing = 0;
  i8b filter_field = 0;  // data field of "filter", 0 none
  i8b exclude_value = 0; // "exclude" given as a number
  wp weight = 1.0;       // weight of the last record stored

  // What the data summary adds: the special-term register (4 x SPREG_count: the known-matrix entry,
  // two row counts, one further value), the QTL marker weights (4 x NFACT: rows 2 and 4 the left and
  // right weights of a qtl() factor) and the mean of the response variate.
  i8b SPREG_count = 0;
  farray2<i8b> SPREG;
  farray2<wp> qtl_weights;
  wp variate_mean = 0.0;
  // The grids of the bisquare terms, at position t - 1 for factor t (empty grids for other factors).
  std::vector<bisquare_grid> bisquare_grids;

  // Back to the state of a fresh record; the record store's scratch file is closed.
  void jd_reset();
};

} // namespace ondrel
