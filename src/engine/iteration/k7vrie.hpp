// Per-record residual diagnostics of one iteration: R⁻¹e and the diagonal of
// P = R⁻¹ - R⁻¹W C⁻¹ W'R⁻¹, both from the residuals and the absorbed factor, without the selected
// inverse. Record r's R⁻¹ row is served by k7vxxr; W'R⁻¹ applied to r's unit vector is then eliminated
// through the factor from the last position down to position 2.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

struct sparse_mtx_llist;

// What k7vrie reads. Views over the caller's storage.
struct k7vrie_inputs {
  fspan1<const wp> design_values{};   // compressed design store: record r's response at start(r) + 1,
  fspan1<const i8b> design_columns{}; // its equations after it in strictly increasing columns
  fspan1<const i8b> record_starts{};  // (n) start(r)
  i8b n = 0;                          // records
  i8b NSECT = 0;
  fspan2<const i8b> RSECT{};      // (3, NSECT): records, scale parameter, first structure
  i8b n_terms = 1;                // structure terms per residual section
  fspan2<const i8b> STRUC{};      // structure table (>= 15 rows)
  fspan2<const i8b> param_refs{}; // matrix references by parameter (as k7vxxr reads them)
  fspan2<const i8b> term_refs{};  // matrix references by structure
  fspan1<const wp> GAMMAS{};      // variance parameters
  wp sigma2 = 1.0;                // the iteration's residual scale
  i8b NCELL = 1;
  i8b traits = 0;    // trait count: 0 or less for one trait
  i8b scale_pos = 0; // known-matrix position of a per-record scale vector (0: none)
  // The factor.
  i8b N = 0;                                // equations; equation 1 is the data row
  i8b NDENSE = 1;                           // leading equations held densely
  fspan2<const i8b> IORD{};                 // (2, N): group codes; equation at each factor position
  fspan1<const wp> D{};                     // (N) reciprocal pivots by position (0: singular)
  fspan1<const wp> dense{};                 // packed lower triangle by rows, (i, k) at i(i-1)/2 + k
  fspan1<const i8b> LAKEYM{};               // (N) row ends of the sparse factor rows
  const sparse_mtx_llist *factor = nullptr; // (column, value) pairs; row i from LAKEYM(i-1)+1: the
                                            // diagonal first, the coupling with equation 1 last
};

// k7vrie ("K7VRIE"): k7vrie_uni for one trait, else k7vrie_multi.
//   in/out eh         failures below; the caller tests `terminate`
//   in     in         the model, the parameters and the factor
//   in/out work       the iteration's working store (R's terms)
//   in     known      known-matrix store
//   in/out residuals  (n, >= 3): column 1 e (in), column 2 R⁻¹e and column 3 diag P (out)
// No state between calls. No threads.
void k7vrie(error_handler &eh, const k7vrie_inputs &in, ainv_mtxs &work, const ainv_mtxs &known,
            fspan2<wp> residuals);

// k7vrie_uni ("K7VRIE_UNI"): one trait. A record's R⁻¹ row that ends in a terminating error of
// k7vxxr stops the loop; the records written so far stay. Residuals marked missing are left out of
// R⁻¹e, and a record whose own residual is missing keeps the marker in columns 2 and 3.
// Failures: -999 (the larger of N and the largest section); tables that do not fit are internal
// errors (999) before anything is written.
void k7vrie_uni(error_handler &eh, const k7vrie_inputs &in, ainv_mtxs &work, const ainv_mtxs &known,
                fspan2<wp> residuals);

// k7vrie_multi ("K7VRIE_MULT"): several traits; validates the residual sections only and writes
// nothing: "unexpected value for thrlev: " (999, 8000 + k) for a known matrix of thrlev below 2; a
// structure of positive class refused (4, 1000 + k); "Code not implemented if NCELL /= 0" (999).
void k7vrie_multi(error_handler &eh, const k7vrie_inputs &in, const ainv_mtxs &known);

} // namespace ondrel
