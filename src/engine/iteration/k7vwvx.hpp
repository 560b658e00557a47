// Residual weighting of the working variables of one residual section: W'R⁻¹W added to the
// cross-product triangle over keys, and X'R⁻¹W added to the rows of the equation-row store (through
// k7vwvv), W the working variables (one column per key, one row per data value), X the section's design.
#pragma once

#include "engine/iteration/per_value_products.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// What k7vwvx reads of a residual section.
struct wv_section {
  fspan1<const i8b> row_start{}; // (n_values) data value r's header is at row_start(r) + 1
  i8b n_values = 0;
  i8b first_term = 0;             // table column of the section's first structure term
  i8b n_terms = 0;                // D
  fspan2<const i8b> STRUC{};      // rows 1 order, 3 class, 4 parameter, 5 (>= 15 rows)
  fspan2<const i8b> param_refs{}; // matrix references (as k7vxxr reads them)
  fspan2<const i8b> term_refs{};  // one column per structure term, the section's from first_term
  fspan1<const wp> GAMMAS{};      // θ
  i8b ngamma = 0;
  wp sigma2 = 1.0; // the section's residual scale
  i8b n_traits = 1;
  i8b n_patterns = 0; // 0 or less: one trait
  fspan1<const i8b> pattern_numbers{};
  fspan2<const i8b> pattern_table{};
  i8b scale_pos = 0;     // known-matrix position of a per-record scale vector (0: none)
  i8b record_offset = 0; // records of earlier sections
};

// k7vwvx ("K7VWVX"): k7vwvx_uni for one trait, else k7vwvx_multi.
//   in/out eh             -999 (the larger of n_keys and n_values); "workspace issues" (999, value 6;
//                         identifier 1, or 2 for several traits); "unknown value of 6 for sparse matrix
//                         type" (999); "something wrong with struc setup" (999, 2000 + first term);
//                         errors of get_wt_info_uni, k7vxxr, k7vxxm, k7vwvv; bad tables are internal
//                         errors
//   in     design_values, design_columns   compressed design store
//   in     wv_cells       working-variable store: data value r is row row_offset + r
//   in     row_offset, n_keys
//   in/out cross_products  packed lower triangle over keys: += W'R⁻¹W
//   in/out rhs            equation-row store: row e += X'R⁻¹W (row 1 the response)
//   in     s              the section
//   in/out work           the iteration's working store (R's terms)
//   in     known          known-matrix store
//   in     equation_table (2, rows of rhs): a negative first integer keeps the row out
//   in/out diagnostics    (>= row_offset + n_values, 4): column 1 the residuals; columns 2-4 written when
//                         diag_level > 3
//   in     diag_level
// The structure table is never changed. No threads.
void k7vwvx(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
            const farray1<linklist> &wv_cells, i8b row_offset, i8b n_keys, fspan1<wp> cross_products,
            const equation_row_store &rhs, const wv_section &s, ainv_mtxs &work, const ainv_mtxs &known,
            fspan2<const i8b> equation_table, fspan2<wp> diagnostics, i8b diag_level);

// k7vwvx_uni ("K7VWVX_UNI"): one trait.
void k7vwvx_uni(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                const farray1<linklist> &wv_cells, i8b row_offset, i8b n_keys, fspan1<wp> cross_products,
                const equation_row_store &rhs, const wv_section &s, ainv_mtxs &work, const ainv_mtxs &known,
                fspan2<const i8b> equation_table, fspan2<wp> diagnostics, i8b diag_level);

// k7vwvx_multi ("K7VWVX_MULTI"): several traits (n_traits values per record, trait fastest): value p of
// record r takes u = Σ_j R⁻¹(p, j) (row of value j) over the record's values, the couplings from the
// record's pattern block (k7vxxm), times 1/σ² (and the first parameter when the first term names it,
// and the record's weight of a diagonal known matrix); values with a missing response are skipped.
void k7vwvx_multi(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                  const farray1<linklist> &wv_cells, i8b row_offset, i8b n_keys, fspan1<wp> cross_products,
                  const equation_row_store &rhs, const wv_section &s, ainv_mtxs &work, const ainv_mtxs &known,
                  fspan2<const i8b> equation_table, fspan2<wp> diagnostics, i8b diag_level);

} // namespace ondrel
