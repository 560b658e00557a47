// Refilling the working matrix IL from the saved pattern (the row starts S and the saved slot keys of
// the last build) with the coefficients of this pass, without recomputing the fill. Layout as in
// engine/solver/factor_storage.hpp.
#pragma once

#include "engine/solver/factor_storage.hpp"

namespace ondrel {

enum class putxij_result { stored, dropped, missing };

// putxij: stores `value` into the slot of `key` among the h slots keys[0..h-1] (ascending) by binary
// search, replacing what was there. A key the row lacks: `dropped` when |value| <= 1e-10 (treated as
// zero), `missing` otherwise; nothing is stored then. No messages, no allocation.
putxij_result putxij(i8b key, wp value, const i4b *keys, wp *values, i8b h);

// l_il_saved: IL from the saved pattern, the coefficients placed by putxij, D(r) of the sparse rows set
// (max(|C(r,r)| t, t); t for a row without an assembled diagonal; 0 for a row with only its head,
// which gets the single slot key r, value 0). Rows whose first saved key is negative receive nothing.
//   in     NDENSE, N, t, S, IORD, store, pos (position table)
//   in/out saved (keys of slots 1..S(N+1)-1, lower bound 1): moved into IL, left unallocated; handed
//          back when the refill gives up (save_pattern returns them after the pass)
//   out    IL (slots 1..S(N+1)-1; SIZE the saved length), D (sparse rows)
// Returns false, with IL reset and nothing reported, when the pattern cannot hold this pass's
// equations: a coefficient with |value| > 1e-10 that it lacks, a row that changed between holding
// only its head and holding cells, or a saved pattern shorter than S says. The caller then builds
// anew. Allocation failures are reported (-999) and also return false: test eh.terminate. Work: none
// beyond IL, whose value array is reused when its length is unchanged. Rows are refilled on up to
// `threads` threads (the caller's choice: a team costs more than a small refill); the result is the
// same for any count.
bool l_il_saved(error_handler &eh, i8b NDENSE, i8b N, wp t, const farray1<i8b> &S, const farray2<i8b> &IORD,
                const sparse_mtx_llist &store, working_matrix &IL, farray1<i4b> &saved, farray1<wp> &D,
                const farray1<i8b> &pos, i8b threads = 1);

} // namespace ondrel
