// Residual weighting of the working variables of one residual section: W'R⁻¹W added to the
// cross-product triangle over keys, and X'R⁻¹W added to the rows of the equation-row store (through
// k7vwvv), W the working variables (one column per key, one row per data value), X the section's design.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/iteration/per_value_products.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// What k7vwvx reads of a residual section besides its design rows and the structures.
struct wv_section {
  i8b n_values = 0;
  i8b first_term = 0; // table column of the section's first structure term
  i8b n_terms = 0;    // D
  i8b ngamma = 0;     // variance parameters
  wp sigma2 = 1.0;    // the section's residual scale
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
//   in     design         the section's design rows: start (n_values) data value r's header at start(r) + 1
//   in     wv_cells       working-variable store: data value r is row row_offset + r
//   in     row_offset, n_keys
//   in/out cross_products  packed lower triangle over keys: += W'R⁻¹W
//   in/out rhs            equation-row store: row e += X'R⁻¹W (row 1 the response)
//   in     s              the section
//   in     sv             the structures: STRUC (rows 1 order, 3 class, 4 parameter, 5; >= 15 rows), GAMREF
//                         (as k7vxxr reads it), STRREF (the section's terms from column first_term), GAMMAS
//                         θ, the known-matrix store; in/out sv.work, the iteration's working store (R's
//                         terms)
//   in     equation_table (2, rows of rhs): a negative first integer keeps the row out
//   in/out diagnostics    (>= row_offset + n_values, 4): column 1 the residuals; columns 2-4 written when
//                         diag_level > 3
//   in     diag_level
// The structure table is never changed. No threads.
void k7vwvx(error_handler &eh, const design_rows_view &design, const farray1<linklist> &wv_cells,
            i8b row_offset, i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
            const wv_section &s, const structures_view &sv, fspan2<const i8b> equation_table,
            fspan2<wp> diagnostics, i8b diag_level);

// k7vwvx_uni ("K7VWVX_UNI"): one trait.
void k7vwvx_uni(error_handler &eh, const design_rows_view &design, const farray1<linklist> &wv_cells,
                i8b row_offset, i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
                const wv_section &s, const structures_view &sv, fspan2<const i8b> equation_table,
                fspan2<wp> diagnostics, i8b diag_level);

// k7vwvx_multi ("K7VWVX_MULTI"): several traits (n_traits values per record, trait fastest): value p of
// record r takes u = Σ_j R⁻¹(p, j) (row of value j) over the record's values, the couplings from the
// record's pattern block (k7vxxm), times 1/σ² (and the first parameter when the first term names it,
// and the record's weight of a diagonal known matrix); values with a missing response are skipped.
void k7vwvx_multi(error_handler &eh, const design_rows_view &design, const farray1<linklist> &wv_cells,
                  i8b row_offset, i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
                  const wv_section &s, const structures_view &sv, fspan2<const i8b> equation_table,
                  fspan2<wp> diagnostics, i8b diag_level);

} // namespace ondrel
