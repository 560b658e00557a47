// The prediction request arrays: what the predict statements of a job ask for, held from job set-up
// to the end of the fit. The request readers rebuild them for every job; the prediction design reads
// them and writes back a few words; the prediction computation reads them after the design.
//
// Layout (every array 1-based, integers 64-bit):
//   NPTABL(18, NPRED)  one control column per statement (rows below);
//   PVALS, LPVALS      prediction values and weights of all statements, LPVALS the next free position
//                      (1 before the first value, 0 when no statement was read);
//   IVALS, LIVALS      term-selection blocks and the job-wide associate area, LIVALS the last position
//                      in use (it starts at 1, so a recorded position 0 means "no list");
//   FREC(8, ...)       factor records: block 0 the NBASE base factors, block s statement s.
// A skipped or dropped statement keeps its column and is marked in row 16; columns are never removed.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

// Rows of a NPTABL column.
inline constexpr i8b nptabl_rows = 18;
inline constexpr i8b nptabl_dec = 1;          // decimals of the report, -1: the report chooses
inline constexpr i8b nptabl_estimability = 2; // 1 est, -1 nonest, -2 aliased or print
inline constexpr i8b nptabl_turning_points = 3;
inline constexpr i8b nptabl_parallel = 4;
inline constexpr i8b nptabl_fit_margin = 5;
inline constexpr i8b nptabl_print_selection = 6; // bits 1 vpv, 2 sed, 4 twostageweights, 8 tdiff
inline constexpr i8b nptabl_prwts = 8;
inline constexpr i8b nptabl_associate = 9;
inline constexpr i8b nptabl_link = 11;
inline constexpr i8b nptabl_table_size = 12;
inline constexpr i8b nptabl_random = 13; // 1 inrandom, -1 exrandom
inline constexpr i8b nptabl_term_selection = 14;
inline constexpr i8b nptabl_debug = 15;
inline constexpr i8b nptabl_outcome = 16; // 0 kept, -1 skipped or dropped, -2, -4 (design)

// Rows of a FREC column.
inline constexpr i8b frec_rows = 8;

struct prediction_request_arrays {
  i8b NPRED = 0;
  i8b NBASE = 0;
  farray2<i8b> NPTABL;
  farray2<i8b> FREC;
  farray1<wp> PVALS;
  i8b LPVALS = 0;
  farray1<i8b> IVALS;
  i8b LIVALS = 0;
  // The first level value of an entry whose default points formed a distance-weight matrix (the
  // statement's NPTABL row 11 then holds -(position + 1) of that value in the transformation list).
  wp kernel_origin = 0.0;

  // Releases the arrays and zeroes the counts: the state before the request reader runs.
  void reset();
};

// Grows PVALS so that `position` exists, contents kept; false (memory message, terminating) when it
// cannot grow.
bool grow_pvals(error_handler &eh, prediction_request_arrays &p, i8b position);

// The defaults of one statement's control column; the default link code is taken only when it is
// 2 or more (identity needs no back-transformation).
void initialise_nptabl(i8b *column, i8b default_link);
// Marks a statement as skipped: rows 1 to 15 zero, row 16 -1; rows 17 and 18 are left.
void skip_this_predict(i8b *column);

// The group of a present code c (row 4 of a statement column): -1 for the first present list
// (-1 .. -100), -2 for -101 .. -200, and so on; 0 for a code that is no present code (c >= 0).
i8b present_code_group(i8b code);

} // namespace ondrel
