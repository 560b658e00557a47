// The order of the model terms in the equations and the equation layout that follows from it.
//
// The equations split into a leading dense block (fixed terms tested in the Wald F table, at most the
// dense bound of equations) and a sparse block holding everything else, sorted by increasing size.
// Per-position lists (NEWORD, GAMTERM, SPMARK, SUBMDS) must hold at least NFACT entries.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;

// reorder_model_terms ("REORDER_MODEL_TERMS").
//   in/out eh        notices on the dense block ("Dense equations reordered.", "Too many fixed effects
//                    for the dense block.", GDENSE); -999
//   in     ct        SA_LIKE and the front end's wording of directive names
//   in     mt        NFACT, NFACTP, FLEVEL, FACTOR, INTER
//   in/out mt.NEWORD term order; positions NFACTP+1..NFACT cleared
//   in/out mt.TERMINIT, SPMARK, SUBMDS  move with their terms (SUBMDS only when marker_flag > 0)
//   in     reorder   false when the run option "design" is set
//   in/out dense     requested dense size (0: 800, at most 8000); out: one more than the dense equations
//   in/out gdense    positive asks for the first random term in the dense block; out: 0 or its size
void reorder_model_terms(error_handler &eh, const communication &ct, model_tables &mt, bool reorder,
                         i8b &dense, i8b &gdense, farray1<i8b> &SPMARK, i8b marker_flag,
                         farray1<i8b> &SUBMDS);

// Inputs of more_aidata_setup that are plain values.
struct aidata_setup_inputs {
  i8b NFACT = 0;
  i8b NDENSE = 0;       // dense bound left by reorder_model_terms
  i8b matrix_limit = 2; // one more than the highest relationship matrix a term may name
  i8b NTRAIT = 1;
  i8b gdense = 0;         // as left by reorder_model_terms
  i8b distribution_1 = 0; // distribution codes of the two response families
  i8b distribution_2 = 0;
  i8b maxiterations = -999; // run option, -999 when not given
};

// The layout more_aidata_setup writes.
struct equation_layout {
  i8b NEQ = 1, NEQD = 1, NEQF = 1, NRANDT = 1, KFRAND = 0;
};

// more_aidata_setup ("MORE_AIDATA_SETUP"): final checks of the terms in their order and the equation
// layout: equation 1 is the response, the first term's equations are 2, 3, ...
//   in/out eh        "no .giv file for <t>", "<t> is null model term, with a non zero gamma, gamma = ",
//                    "invalid model term: <t> [E, FLEVEL, position]" (4, terminate); a marker term
//                    (snp) is refused (4, code 4); -999
//   in     in, mt.NEWORD, mt.FACTOR, mt.FLEVEL, mt.GMCSTR (the terms' constraint codes)
//   in/out mt.INTER     INTER(4) := 1 for a pedigree field fitted as a random term
//   in/out mt.TERMINIT  0 for an and() term
//   in/out step_size defaulted: 0.316 (one trait) or 0.3, 1.0 for at most 2 iterations, 0.01 for
//                    non-normal families of code sum 3 or more
//   out    layout, NFACTP (the last position holding a term), PCONSTR, term_sizes (NFACT each)
// On an error the outputs hold what the positions walked so far gave.
void more_aidata_setup(error_handler &eh, const aidata_setup_inputs &in, model_tables &mt, wp &step_size,
                       equation_layout &layout, i8b &NFACTP, farray1<i8b> &PCONSTR, farray1<i8b> &term_sizes);

} // namespace ondrel
