// k7vslv: the mixed-model equations C x = r solved without a factor, for models too big to factorise:
// the dense block by symmetric elimination, which starts the cycles, then Gauss-Seidel sweeps (with
// over-relaxation) or Jacobi-preconditioned conjugate gradients over all equations, walking the row
// chains of the equation store in place. Closing sums: y'Py, its share per term, the residual df and σ².
//
// Equations 1..NEQ: equation 1 is the response row (its column the right-hand sides), 2..NEQD the dense
// block (packed lower triangle by rows, CDENSE(1) = y'R⁻¹y), NEQD+1..NEQ the sparse rows of the store
// (engine/solver/factor_storage.hpp): head of equation i at cell i - NEQD holding column 1, columns
// ascending along the chain, the diagonal last. A head whose column or link is 0 or below takes no part.
// The store's cells are first laid out chain by chain in the order the cycles walk them
// (compact_store_rows): the same chains, keys and values, so the store stays valid for its readers.
// While the conjugate-gradient cycles run, the keys of a laid-out store are held as 32-bit integers in
// its own key/link array (the products stream half the bytes); keys and links are put back after them.
//
// Method: the last digit d of AIOPT(5); 4 is conjugate gradients, any other digit Gauss-Seidel with
// relaxation ω = 1 + d/10 (0: plain). A value of 101 or more is also the cycle limit (else 12000).
#pragma once

#include "engine/engine_views.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <string>

namespace ondrel {

// k7vslv ("K7VSLV").
//   in/out eh       allocation failure (-999, terminating); a malformed store (internal);
//                   "no residual degrees of freedom" (terminating) when the fixed terms take all the df;
//                   the notice of the method, progress lines, divergence (error, not terminating) and a
//                   warning when the cycles stopped before converging (cycle limit, or "ABORTODR.NOW"
//                   found in the working directory, which is deleted)
//   in     CDENSE   (NCDENSE = NEQD(NEQD+1)/2) the dense block
//   in/out CSPARSE  the sparse rows, read in place after their cells are laid out chain by chain
//   in     eq       the equations: NDENSE (NEQD), NEQ, NT (NFACT); term_sizes (RLEVEL, equations per
//                   term); term_links (TYFACT, term type, 0 fixed); term_status (TERMSUB, term
//                   submodel, below 1 every submodel); active_status (CURSUB, the current submodel)
//   in/out EQTERM   (2, NEQ) row 1: term of each equation (0: out of the sums); dense equations found
//                   singular (pivot magnitude 1e-9 or less) are set to 0
//   out    SSTERM   (NFACT) Σ solution × right-hand side over each term's equations
//   out    DFTERM   (NFACT) the term's df: RLEVEL less its singular dense equations
//   out    SOLN     (NEQ) solutions, SOLN(1) = 0
//   work   WORK     (NEQ)
//   out    S2       y'Py / RESDF (unchanged when RESDF <= 0)
//   in/out AIOPT5   method and limit in; the method digit out
//   in/out RESDF    the observations in; out less the df of the fixed terms of the current submodel
//   out    progress the last progress text ("Round " I6 F10.3, 72 columns), when given
// On failure to allocate nothing is computed and the outputs keep their values. Workspace: three
// vectors of about NEQ reals for conjugate gradients, two for Gauss-Seidel, the copy of the dense block
// in the first of them. No threads.
void k7vslv(error_handler &eh, fspan1<const wp> CDENSE, i8b NCDENSE, sparse_mtx_llist &CSPARSE,
            const equations_view &eq, fspan2<i8b> EQTERM, fspan1<wp> SSTERM, fspan1<i8b> DFTERM,
            fspan1<wp> SOLN, fspan1<wp> WORK, wp &S2, i8b &AIOPT5, i8b &RESDF,
            std::string *progress = nullptr);

} // namespace ondrel
