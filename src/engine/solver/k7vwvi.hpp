// The support routines around the selected inversion: the hand-over of the inverted factor in
// assembly numbering (k7vwvi) and the dense inverse of the dense part bordered by the working
// variables (k7vwvk). Layout of the arrays: engine/solver/factor_storage.hpp.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

#include <utility>
#include <vector>

namespace ondrel {

// The work arrays of k7vwvi, kept by a caller that hands over every iteration: fresh arrays of the
// equations' length cost more in first touches of their pages than the hand-over's own work.
struct handover_work {
  large_vector<i8b> pos, upper, own_lower, length, top, filled, bound;
  large_vector<i8b> part_upper; // per part of the equations: counts, then next slots, in each row
  large_vector<char> has_diagonal;
  std::vector<std::vector<std::pair<i8b, wp>>> lower; // per thread: the lower part of a row
  // What a hand-over wrote, kept for the next while the factor's pattern stays as the saved-pattern
  // refill keeps it: each slot of the result, counted from the top of its store, then takes one value
  // of the factor (or a zero) without the count, sort and merge. Positions in the factor are counted
  // back from its last one, as the factor and the result change stores between iterations.
  struct plan_store {
    bool valid = false;
    i8b N = 0, NDENSE = 0;
    large_vector<i8b> iord;     // IORD(1..2, 1..N) as it was
    large_vector<i8b> ends;     // LAKEYM(NDENSE..N) as distances back from LAKEYM(N)
    large_vector<i8b> keys;     // the factor's keys, position LAKEYM(N) - k at k
    large_vector<i8b> lengths;  // entries of rows NDENSE+1..N of the result
    large_vector<i8b> out_keys; // the result's columns, slot j at position SIZE - j
    large_vector<i8b> source;   // slot j's factor value at position LAKEYM(N) + 1 - source, 0 a zero
  } plan;
};

// Factor entries up to which a hand-over keeps its plan (24 bytes an entry kept, 16 more while it is
// made): beyond, the plan would weigh more than the factor it saves work on.
inline constexpr i8b handover_plan_most = i8b{1} << 20;

// Factor entries per thread below which the hand-over stays on one thread.
inline constexpr i8b handover_grain = 1 << 16;

// k7vwvi: the inverted factor (positions) is rewritten as SMTX_A in assembly numbering with new row
// ends LAKEYM: row t holds the columns up to t, ascending towards position 1 with the diagonal last
// (a diagonal 0 when the factor had none), equal columns summed. Elements involving an equation of
// negative group code IORD(1, e) are set to 0. The rows are written into the arrays of `inverse`,
// which then change places with SMTX_A's: on return `inverse` holds the factor's arrays as storage
// for the next pass (its contents mean nothing).
//   in/out inverse    storage: a compressed-reverse store with values and room for the rows is used as
//                     it is, anything else is replaced by one of max(size_hint, rows' entries)
//   in/out SMTX_A, LAKEYM
//   in     NDENSE, N, IORD, exchanges (0: the dense part is left as it is), size_hint
//   in/out work       the work arrays (contents mean nothing); null: arrays of this call
//   in     threads    at most this many threads, one per `grain` factor entries; the rows are the
//                     same for every thread count
// Failures: allocation (-999 with N), what spmt_reserve and recalculate_lakeym report; the routine
// stops at once.
void k7vwvi(error_handler &eh, sparse_mtx_llist &inverse, sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N,
            const farray2<i8b> &IORD, farray1<i8b> &LAKEYM, i8b exchanges, i8b size_hint,
            handover_work *work = nullptr, i8b threads = 1, i8b grain = handover_grain);

// Empties the storage for k7vwvi: a compressed-reverse store with values keeps its arrays (the caller
// that holds it across iterations then neither allocates nor zero-fills them again); any other is reset.
void empty_inverse_store(sparse_mtx_llist &inverse);

// What a position of the AI accumulator is to the bordered dense inverse.
inline constexpr i8b bordered_taken = 0;
// The response stands in for the working variable of the overall scale: they differ by the fitted
// fixed effects, so the scale's fixed-effect solution is 0 and its dense entries are left out.
inline constexpr i8b bordered_stand_in = 1;
// Not a variance parameter that varies (fixed, or only holding the response's place): no row at all.
inline constexpr i8b bordered_left_out = 2;

// k7vwvk: the dense part (equations 2..NDENSE) of the inverse of the coefficient matrix bordered by the
// working-variable rows and the AI accumulator, as a packed triangle of NDENSE(NDENSE+1)/2 values
// whose column 1 is C's own column 1.
//   out    result     released on entry; 1..length
//   in     C          the absorbed dense part (pivots on the diagonal), cells (heads 1..NDENSE), p,
//                     AI (packed p x p), NDENSE, length = NDENSE(NDENSE+1)/2
//   in     roles      per AI position 1..p (bordered_taken, _stand_in, _left_out); empty: all taken
// Failures: allocation (-999), result then unallocated. No threads.
void k7vwvk(error_handler &eh, farray1<wp> &result, const farray1<wp> &C, const farray1<linklist> &cells,
            i8b p, const farray1<wp> &AI, i8b NDENSE, i8b length, fspan1<const i8b> roles = {});

} // namespace ondrel
