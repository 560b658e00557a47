// The variance-parameter update that closes every AI iteration: from the AI matrix and the REML scores
// it moves the variance parameters within their parameter spaces and leaves the inverse AI matrix, the
// asymptotic variance of the estimates, in place of the AI matrix.
//
// Symmetric matrices are packed lower triangles by rows: element (i,k), k <= i, at i(i-1)/2 + k.
// Constraint codes (PCON): 0-3 take the AI step; 4 fixed, 5 tied or held in a VCM block, 6 singular,
// 7 at a boundary, 8 held US matrix; markers of one update: 11 held XFA loading, 50-59 restrained,
// 60-68 EM-updated, 77 heading for zero (becomes 2 at the end of the update).
#pragma once

#include "engine/engine_views.hpp"
#include "engine/iteration/iteration_parameters.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <span>

namespace ondrel {

struct sparse_mtx_llist;

// What the update only passes on to the EM steps of unstructured matrices (arguments 17-26 and 28).
// Views over the iteration's storage; empty views where a piece is absent.
struct k7vupd_em_context {
  i8b NSECT = 0;
  fspan2<const i8b> NRSECT{}; // (3, NSECT): row 3 the first structure of each residual section
  i8b NSPAT = 0;              // structures per residual section
  // The equations: NEQ, NDENSE, and the NT model terms' sizes and variance links (status not read).
  equations_view eq{};
  const wp *SOLS = nullptr; // column 1 of the solutions, NEQ values, the response row first
  // The selected inverse of the coefficient matrix by equation: equations 1..NDENSE as the packed
  // triangle `dense`, a later equation r in positions IXROW(r-1)+1 .. IXROW(r) of the store (keys
  // ascending from the right-hand side at IXROW(r) to the diagonal).
  const sparse_mtx_llist *selected_inverse = nullptr;
  fspan1<const i8b> IXROW{}; // (0:NEQ)
  fspan1<const wp> dense{};
  wp S2 = 1.0;
};

// The average-information system of the update: the map between parameters and AI rows, the AI matrix
// and the scores.
//   AIMAP   (2, >= max(NGAMMA, NAI)): AIMAP(1,p) AI row of parameter p, AIMAP(2,j) parameter of AI row
//           j; a tied parameter's row should come after its master's
//   NAI     order of the AI matrix
//   AIMAT   (>= NAI(NAI+1)/2) in: AI matrix; out: its inverse over the rows taking the step, zero rows
//           for held parameters, tied and VCM rows filled from their masters
//   SCORES  (NAI) scores in AI-row order; folded, and corrected by repeated passes
struct k7vupd_ai_system {
  const farray2<i8b> &AIMAP;
  i8b NAI = 0;
  farray1<wp> &AIMAT;
  farray1<wp> &SCORES;
};

// The iteration's option words the update reads and changes.
//   AIOPT10   in/out EM update count (EM steps only)
//   AIOPT33   in/out EM option (EM steps only may change it)
//   AIOPT36   in/out AIOPT(36)..AIOPT(39): singular count, step measure, XFA release iteration, damping
//             percentage (-1: no adaptation)
//   AIOPT12   in     step-recovery option
//   AIOPT62   in     > 0: fill AIOUT and SCOREOUT
struct k7vupd_options {
  i8b &AIOPT10;
  i8b &AIOPT33;
  std::span<i8b, 4> AIOPT36;
  i8b AIOPT12 = 0;
  i8b AIOPT62 = 0;
};

// k7vupd: one update of the variance parameters.
//   in/out eh        error handler; terminated on bad input (code 3), memory (-999), an EM step not
//                    built yet (4); the caller tests `terminate`
//   in/out par       the variance parameters and what the update keeps (NGAMMA = par.NG):
//     in/out GAMMAS    (NGAMMA) values; on return the updated values, tied parameters from their masters
//     in/out GAMMA0    (NGAMMA) in: values before the previous update; out: values at entry
//     in/out PTYPE     (NGAMMA) parameter types; VCM parameters take the type of their first member
//     in/out PCON      (NGAMMA) constraint codes
//     in     GAMLINK   (NGAMMA) 0 free, p master, q != p tied to q, negative VCM member (-p first)
//     in     GAMCOEF   factor of tied parameter p at p; VCM record from COEFDIM1 x COEFDIM2 + 1
//     in     COEFDIM1, COEFDIM2
//     in     GAMLOWER  (NGAMMA) lower bounds of type-8 parameters
//     in/out step_factor  step scale s
//     out    AIOUT     reallocated to NAI(NAI+1)/2; the folded AI matrix when AIOPT62 > 0
//     out    SCOREOUT  reallocated to (NGAMMA, 2); folded scores and GAMMAS at folding when AIOPT62 > 0
//     out    STRVAL    (NSTRUC) zeroed; half the score quadratic form of US structures at iteration 1
//     out    NESTIM    number of estimated parameters
//     out    DAMPUSED  inflation factor of the last pass
//     in/out STEPPREV  step scale of the previous update
//     in/out NAISING   singularities of the AI matrix, increased by this update
//   in/out ai        the AI system (AIMAP, NAI in; AIMAT, SCORES in and out)
//   in     NSTRUC, STRUC (>= 15, NSTRUC): rows 1 order, 2 parameter count, 3 class, 4 first
//                    parameter, 15 divisor of the order of US blocks
//   in/out options   AIOPT(10), (33), (36)..(39), (12), (62)
//   in     DLOGL     change of the log-likelihood at the last iteration
//   in     em        passed on to the EM steps
//   out    MAXCHG    largest change in per cent of its standard error (>= 100 after a restraint)
//   in     HELDPAR   a parameter left unchanged, 0 none
//   out    NADJUST   number of adjustments
//   in     ITER      iteration; 2000 or more while the Kenward statistics are computed
// Workspace: two packed matrices of order NAI and a few vectors of NAI or NGAMMA, owned by the call.
// On failure the update returns at once, GAMMAS as far as it was changed. No threads.
void k7vupd(error_handler &eh, k7vitr_parameters &par, const k7vupd_ai_system &ai, i8b NSTRUC,
            const farray2<i8b> &STRUC, const k7vupd_options &options, wp DLOGL, const k7vupd_em_context &em,
            i8b &MAXCHG, i8b HELDPAR, i8b &NADJUST, i8b ITER);

} // namespace ondrel
