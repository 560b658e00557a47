// Sparse supernode absorption: up to 96 consecutive equations whose working rows share a dense
// trailing run are eliminated together in dense work arrays, then applied to every remaining row with
// level-2 and level-3 BLAS. Layout of the arrays: engine/solver/factor_storage.hpp.
#pragma once

#include "engine/solver/factor_storage.hpp"

#include <vector>

namespace ondrel {

struct factor_arrays;

// k7vxilaaall2: row n (already in the factor, pivoted by the caller: D(n) = 1/d_n, log|d_n| counted)
// and the equations below it in its trailing run (n-1, n-2, ... down to at most n-95, not below
// NDENSE+1) are eliminated while their pivots pass |pivot| >= D(e); the accepted rows n-1..J are
// written to the factor (LAKEYM set), their inverse pivots to D and log|pivot| to logdet; every
// remaining row of the block's columns (IL rows, or the dense part for keys <= NDENSE, C(1,1)
// included) receives the update of the s accepted rows.
//   in/out f (the pass's factor arrays: f.SMTX_A, the working matrix f.work.IL, f.LAKEYM, f.D, f.logdet;
//          read: f.S, f.IORD, where an equation with a negative group code ends the block), C (packed dense
//          part, 1-based), LXZ
//   in     NDENSE, n, lowest_row (the block stops above it: equations below are left to the caller)
//   out    J (the lowest equation accepted; n when none below n), fall (per accepted row n..J, the
//          fall of C(1,1) it caused, for the per-term reductions)
// Work: a 96 x w block (w the block's column count), 96 x 20 and w x 20 panels (one pair per thread).
// The remaining rows are updated by groups of 20 on up to `threads` threads (a thread per 2 10^6
// multiply-adds; every group the same product on any count, so the same results); BLAS as the caller
// set it. Failures: allocation (-999), "array out of bounds: LXZ <= 0" and "catastrophic
// INFILL, try again avoiding the CONTINUE directive or" (999, with its continuation), a key missing
// from a remaining row ("IL insertion error XXAO 683 (" n ")", 999); the call returns at once and
// J = n, nothing counted.
void k7vxilaaall2(error_handler &eh, factor_arrays &f, wp *C, i8b &LXZ, i8b NDENSE, i8b &J, i8b n,
                  std::vector<wp> &fall, i8b lowest_row = 0, i8b threads = 1);

} // namespace ondrel
