// The score drivers of one REML iteration: the scores of the random-term (G) structures, k7vscg, and of
// the residual (R) parameters of univariate sections, k7vscr. Both run after the selected inversion and
// add the trace parts of the scores; the quadratic parts (solutions) are added by the iteration.
//
// Shared conventions:
// - Equations are numbered 1..N, equation 1 the data row; 1..NDENSE form the dense part. The
//   selected inverse is `dense` (packed lower triangle by rows; rows 2..NDENSE hold the inverse of
//   the dense block, column 1 is 0) and, for a sparse equation r, positions LAKEYM(r-1)+1..LAKEYM(r)
//   of SMTX_A: the diagonal first, then the columns in decreasing order; absent elements are 0.
//   D holds the inverse diagonal of every equation (the pivot array after the inversion).
// - Structure table STRUC (rows 1 order, 2 parameters, 3 class: 0 identity, 15 XFA, -id a known
//   matrix; 4 first parameter (0 none), 5 code offset, 6 XFA factors, 7 XFA zero specific variances,
//   15 mode), structure records strrec (6 words per component), parameter records parrec (6 words
//   per parameter; words 1-3 the reference of the derivative of V, 4-6 that of V^-1), parameter map
//   PARPOS (row 1: the score position of a parameter, 0 when it has none), trace terms tau.
// - Failures go through the error handler; scores added before a failure stay. No threads.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/iteration/row_server.hpp"
#include "engine/iteration/score_kernels.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct sparse_mtx_llist;
struct ainv_mtxs;
struct residual_products;

// k7vscg ("K7VSCG"): the G-structure scores.
//   in/out eh        notices "Scaling parameter is expected for Identity matrix"; errors (walk goes
//                    on) "Only one XFA term with zero PSIs is permitted", "XFA term with Zero PSIs
//                    must be first or last in direct product"; "failed forming G scores" (3000 + t);
//                    -999 (NAI, or the work length); term tables shorter than NT (internal); failures of the
//                    kernels end the walk; an XFA component with a ψ of exactly 0 that is neither first
//                    nor last: "XFA structures can only be used cross I for now" (4, terminating, 3015);
//                    its loadings of zero-ψ levels are scored through the design (the levels' cells of
//                    inv.equations, internal error without them)
//   out    scores    freed, reallocated to 1..NAI and zeroed, then accumulated
//   in     NAI
//   in     eq        the model terms (NT; the term tables may hold more entries than that): their sizes
//                    in equation order, their links (<= 0 none: joins the group of the term before,
//                    1..10000 a scalar parameter, 10001..19999 one structure, >= 20000 a direct product)
//                    and their status; a term is scored when its status is <= 0 or == eq.active_status
//   in     st, inv   structures and selected inverse
//   in/out work      the iteration's store of derived matrices (row server)
//   in     amtxs     known-matrix store (known matrices, their `thrlev`)
//   in     k7vvrw    row server
void k7vscg(error_handler &eh, farray1<wp> &scores, i8b NAI, const equations_view &eq,
            const score_structures_view &st, const selected_inverse_view &inv, ainv_mtxs &work,
            const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw);

// k7vsci: score += 0.5 (x^2 tr(S) - n tau), x the first element of the structure's inverse, the entry
// of the working store that word 6 of the structure record names.
//   in/out eh      internal error when the working store lacks that entry
//   in     S       packed (L)
//   in     n, L
//   in     work    the working store
//   in     record  words 4 to 6 of the structure record
//   in/out score   the score cell
//   in     tau     the trace term of the parameter
void k7vsci(error_handler &eh, fspan1<const wp> S, i8b n, i8b L, const ainv_mtxs &work,
            fspan1<const i8b> record, wp &score, wp tau);

// The residual model of the scores.
struct residual_sections_view {
  fspan2<const i8b> RSECT{}; // (3, NSECT): records, scale parameter, first structure column
  i8b R = 1;                 // structure components per section (1 or 2)
  fspan1<const i8b> codes{}; // (NG) constraint codes
  i8b C = 0;                 // residual count adjustment
  i8b sqrt_weights = 0;      // identifier of the square roots of the record weights; 0 none
  fspan2<const i8b> order{}; // (2, N) equation-order table; (1, e) < 0: e takes no part
  i8b traits = 0;            // > 0: multivariate records, the number of presence patterns
  // Multivariate records: NCELL values per unit (trait fastest), each unit's pattern (0: nothing
  // present) and the (5, traits) pattern table (row 2 / 100000000 the section's trait structure, rows
  // 3-5 the reference of the pattern's inverse).
  i8b NCELL = 1;
  fspan1<const i8b> unit_patterns{};
  fspan2<const i8b> pattern_table{};
  // W'W of a one-section scaled-identity residual as the assembly kept it (null: none); read only when
  // it is readable and made for these records and equations.
  const residual_products *kept = nullptr;
};

// k7vscr ("K7VSCR"): adds the residual scores to `scores` (from k7vscg).
//   in/out eh      memory failures -999 (N; the section sizes); failures of the weight
//                  classification, the row server and the sandwich end the section loop;
//                  multivariate records (traits > 0): the trait structure's scores and each section's
//                  scale score, records with a missing response left out
//   in     design, sec, st, inv, work, amtxs, k7vvrw
//   in/out scores  (NAI)
void k7vscr(error_handler &eh, const design_rows_view &design, const residual_sections_view &sec,
            const score_structures_view &st, const selected_inverse_view &inv, ainv_mtxs &work,
            const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw, fspan1<wp> scores);

} // namespace ondrel
