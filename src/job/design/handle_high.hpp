// The equations absorbed last: when the pedigree's relationship matrix carries genetic groups, the
// leading (group) levels of the terms on it, and of every term that reads the same data field, are
// listed by equation number in the model's order (position 1 starts at equation 1, each position
// takes FLEVEL equations), so that the fit can place them at the end of the elimination.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <vector>

namespace ondrel {

struct error_handler;
struct ainv_mtxs;
struct model_tables;

// Column k: (factor number, leading levels) of the k-th decision; a factor number 0 ends the list.
using eqhigh_table = farray2<i8b>;

// Decides the terms on a grouped relationship matrix (at most two, in model order), notes each as
// an assumed "LAST" qualifier and builds the list through sethigh.
void handle_high(error_handler &eh,        // in/out: messages (notes; -999 when the list cannot be had)
                 const ainv_mtxs &known,   // in: the known-matrix store
                 i8b pedigree_size,        // in: identities of the pedigree (0: none)
                 i8b pedigree_matrix,      // in: known-matrix identifier of the pedigree's A-inverse
                 const model_tables &mt,   // in: NEWORD, INTER, NFACTP, FACTOR, FLEVEL, NLEV
                 farray1<i8b> &last_list); // out: equation numbers absorbed last (released on entry)

// The list from the decisions in EQHIGH: for each column, the first c levels of the term itself and
// of the terms and interactions that read its data field.
void sethigh(error_handler &eh,           // in/out: messages (notices; -999 when the list cannot be had)
             farray1<i8b> &last_list,     // out: equation numbers (released on entry)
             const model_tables &mt,      // in: NEWORD, INTER, NFACTP, FACTOR, FLEVEL, NLEV
             const eqhigh_table &EQHIGH); // in: 2 x 3 decisions

// The listed equations as (factor, level counted from 0) pairs, which outlive the later reordering
// of the terms; an equation beyond the model's positions is left out.
void last_absorbed_levels(error_handler &eh,             // in/out: -999 when the pairs cannot be had
                          const farray1<i8b> &last_list, // in: equation numbers (model order)
                          const model_tables &mt,        // in: NEWORD, NFACTP, FLEVEL as the list saw them
                          farray2<i8b> &levels);         // out: (1:2, n) factor and level of each

// The equations of the fit (equation 1 the response, the terms from 2 on in their final order,
// position j taking term_sizes(j) equations) that the pairs name; a pair whose factor is no longer a
// term, or whose level lies beyond its term, is left out.
void last_absorbed_fit_equations(const farray2<i8b> &levels,     // in: (1:2, n) pairs
                                 const farray1<i8b> &NEWORD,     // in: factor of each position
                                 i8b NFACTP,                     // in: positions
                                 const farray1<i8b> &term_sizes, // in: equations of each position
                                 std::vector<i8b> &equations);   // out: in the pairs' order

} // namespace ondrel
