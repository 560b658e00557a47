// The state the prediction design keeps for one fit between its steps: the present table, the
// association tables and the term-check positions, and the notice codes it hands to the fit driver.
// The design driver owns one of these per fit; the leaf routines of the design take it by reference.
//
// Present table (formed once per job, before the statements):
//   PRES(1..6, k), k = 1..npres (at most 20 records), one record per factor named in a present list:
//     word 1  number of levels of the record's factor
//     word 2  formation stride: product of word 1 of the records formed before it; the driver
//             negates it to mark a data record that lacks a level of the factor
//     word 3  first position: 1 plus the levels of every model factor listed before the factor
//     word 4  base factor number (column of the base block of FREC)
//     word 5  working word: the factor's present code in the current statement; the factor's
//             level in the current data record while records are counted (below 1: missing)
//     word 6  the record's stride within the statement's first-list or later-list table
//   present_table_size  0 when no statement has a present code, -1 while (or after a failed)
//                       formation, else the product of word 1 over the records
//
// Association (the associate list of the job, at most 8 associated factors, entry k = position k):
//   NESTA(k)  base factor number of the k-th associated factor, in associate-list order
//   NESTL(k)  its number of levels; for the factor nested by level counts the product of its own
//             and its predecessor's counts
//   NESTB(k)  the equation before its first level (its equations are NESTB(k)+1 .. NESTB(k)+NESTL(k));
//             for the nested factor a place after every other associated factor's range
//   NESTV(k)  its level in the data record being read
//   NAVE(k)   its role in the current statement (the value the term walk compares factors with)
//   positions 1..tens_count hold the earlier associate list, the rest the last list read.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct model_tables;

// What the design reads of the model when it places present and associated factors.
struct design_model_view {
  const model_tables &mt;        // FACTOR (names), FLEVEL (levels), INTER(1, .) kind, INTER(3, .) data column
  fspan1<const i8b> factor_list; // the model's factor list in model order; entries below 1 are passed over
  fspan1<const i8b> indicator;   // per model factor: 1 when it may stand for a factor of its data column
};

inline constexpr i8b max_present_records = 20;
inline constexpr i8b max_associated_factors = 8;
inline constexpr i8b max_notice_codes = 20;

// Words of a PRES record.
inline constexpr i8b pres_levels = 1;
inline constexpr i8b pres_formation_stride = 2;
inline constexpr i8b pres_first_position = 3;
inline constexpr i8b pres_factor = 4;
inline constexpr i8b pres_work = 5;
inline constexpr i8b pres_table_stride = 6;

struct prediction_design_state {
  // Present table.
  farray2<i8b> PRES{1, 6, 1, max_present_records};
  i8b npres = 0;              // records in use
  bool present_flag = false;  // some statement has a present code
  i8b present_table_size = 0; // see above
  i8b present_first = 0;      // smallest word 3
  i8b present_end = 0;        // largest word 3 + word 1

  // Association.
  farray1<i8b> NESTA{1, max_associated_factors};
  farray1<i8b> NESTB{1, max_associated_factors};
  farray1<i8b> NESTL{1, max_associated_factors};
  farray1<i8b> NESTV{1, max_associated_factors};
  farray1<i8b> NAVE{1, max_associated_factors};
  i8b associate_position = 0; // start of the associate list in IVALS; 0: no association in use
  i8b tens_count = 0;         // members of the earlier associate list (when two were read)
  i8b units_count = 0;        // members of the last list read
  i8b associated_count = 0;   // tens_count + units_count
  i8b nested_position = 0;    // the factor nested by level counts, 0 when none
  i8b nested_levels = 0;      // its level count and equation base before nesting
  i8b nested_base = 0;
  i8b last_level = 0;     // the level value the nesting-error report derived last
  wp current_divisor = 0; // the associated-factor weights' divisor of the last group weighted

  // Term check of the associated factors: the recorded position (associate position of the
  // associated factor last met in the current model term) and the held position (a term with two
  // associated factors of one list was met) are cleared at every prediction point; the warned row
  // (the row at which the term check first warned) at every statement.
  i8b recorded_position = 0;
  i8b held_position = 0;
  i8b warned_row = 0;

  // Notice codes for the fit driver: the count always grows, at most 20 codes are kept.
  i8b notice_count = 0;
  farray1<i8b> notice_codes{1, max_notice_codes};

  bool association_in_use() const { return associate_position != 0 && associated_count >= 1; }
  void start_statement() { warned_row = 0; }
  void start_prediction_point() {
    recorded_position = 0;
    held_position = 0;
  }
  void add_notice_code(i8b code) {
    ++notice_count;
    if (notice_count <= max_notice_codes)
      notice_codes(notice_count) = code;
  }
};

} // namespace ondrel
