// Fill-reducing order of the sparse mixed-model equations: a greedy minimum-cost elimination on the
// symbolic graph of the equations, with groups of equations eliminated as one (XFA x identity terms,
// or found in the graph), an optional nested block eliminated level by level, nearly full rows
// dropped to the end, and passes of counting sort and threshold sweeps.
//
// Equation numbers and positions are 64-bit throughout the ordering; the order is a table of 2 x N.
#pragma once

#include "engine/engine_views.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <array>

namespace ondrel {

// Orders the equations 1..N (N = eq.NEQ); the first NDENSE keep their places.
//   in:  store       the assembled equations, linked-list form: row heads at entries 1..N-NDENSE (entry
//                    r for equation NDENSE + r), columns ascending, diagonal last, head column 0 for an
//                    empty row; values are only tested for exact zero
//        eq          NEQ, NDENSE and the model terms (equations from 2 on, term after term: NT sizes) with
//                    their variance links (10001..19999 one structure component, 20000 and above a
//                    direct product of link / 10000 components from component link mod 10000); the
//                    terms' status is not read
//        structures  structure table: row 1 order, row 3 class (15 XFA, 0 identity, below -1 a known
//                    matrix), row 6 the factors of an XFA component; one column per component
//        first       equations to place first after the dense part, in order (may be unallocated)
//        ISORT       the method is ISORT mod 10 (below 1: initial order only)
//        nest        AIOPT(28..30): S0, P, Q of the nesting block
//        known       the known-matrix store (storage codes only)
//   out: IORD        2 x N: IORD(2, p) the equation at position p, IORD(1, e) the position of e;
//                    elimination runs from position N down. Incomplete after a terminating message.
// Work (the call's own, released on return): seven tables of N integers (counts, marks, placement,
// costs, groups, links, the candidate list), twelve of N + 1 for the graph (list starts, lengths,
// element counts, capacities and flags), and the graph's lists: both halves of every stored coupling,
// with room for half as many again before they move. Single-threaded.
// Failures: "something went wrong reordering the matrix" (999, value 21), "infinite loop in k7veorb",
// "equation ordering aborted", "EQN sorting error 81377" (999), "reallocation error thrown in K7VELL"
// (9999), allocation failures (-999).
void k7veorb(error_handler &eh, const sparse_mtx_llist &store, farray2<i8b> &IORD, const equations_view &eq,
             const farray2<i8b> &structures, const farray1<i8b> &first, i8b ISORT,
             const std::array<i8b, 3> &nest, const ainv_mtxs &known);

} // namespace ondrel
