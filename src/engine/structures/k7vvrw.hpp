// The structure row server: one row of a structure matrix (or of a derivative of one), in sparse form,
// from the compact form the structure keeps it in, with the structure's scale applied. Every consumer
// of a variance structure reads its matrices through it.
//
// A matrix reference is (kind, auxiliary a, identifier d); d (sign removed) and a are looked up in the
// working store. Element k of the data matrix D is value o + k of its entry (o: the entry's offset).
// Kinds served: -1 (a zero diagonal entry), 0 (a scalar, or times a known matrix for class -j), 2
// (Toeplitz, block-diagonal with a structure data entry of storage code 10), 3-5 (bands held by
// diagonals), 8 (diagonal), 9 (packed triangle, block-diagonal with a data entry of code 6000-6999),
// 101-1000 (diagonal unit patterns), 1001-5000 and 5101-6000 (pair patterns), 5001-5100 (lag
// patterns), the last three either plain or as P E P with the packed triangle P held in d, and
// 6001-7000 (CHOL) and 7001-10000 (ANTE) factor elements (P held in d, a second triangle Q after it),
// never scaled. An identifier the store lacks gives the identity row for every kind below 100. Kinds
// from 10001 on are the factor-analytic forms: FA and FACV loadings (10001-15000, dV/dlambda or, for a
// non-positive d, its inverse form) and the XFA kinds (15001 on).
//
// Scale step on the auxiliary a: above 10000 a diagonal scale S held in the store (S M S, or for a
// selector t != 0 the derivative with respect to variance |t|); below 0 one value g held under -a;
// from 0 to 10000 none.
#pragma once

#include "engine/structures/k7vvar.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// k7vvrw ("K7VVRW"):
//   in/out eh       internal errors (severity 999): "undefined structure" (kind 1: 119/2, kind 6: 115/3,
//                   other undefined kinds: 119/7), "fixed ainverse" (116/1, a known matrix held in a
//                   form other than 3, 7, 8 or 9), "derivative of R" (108/6, a halved diagonal pattern
//                   without data); a buffer shorter than the order, or data shorter than the kind
//                   needs; "dV/dD" (119/4) and "v-1 dV/dD V-1" (119/5) for a reduced-rank
//                   loading out of range; -999 from the cursor growth
//   out    values   (>= order) row values at their columns; only listed columns are written
//   out    columns  (>= order) the count columns of the row, ascending
//   out    count    entries listed (0: empty row)
//   in/out index    q >= 0 on entry, the row being (q mod order) + 1; q div order on return
//   in     order    order n of the matrix
//   in     record   the matrix reference, three slots from the view's lower bound
//   in     struc    the structure's column of the structure table (first column of the view); fields 9
//                   (minus a structure data entry of the known-matrix store) and 15 (2: halved) read
//   in     work     the working store holding d and a
//   in     code     selector t of the scale step: 0, or the variance (t > 0) or inverse variance
//                   (t < 0) whose derivative is wanted
//   in     extra    class code of the structure (negative: known matrix -class); nullptr reads as 0
//   in     amtxs    known-matrix store
//   in/out cursors  sparse walk over a known matrix (kind 0, storage 7): rows of one pass ascending,
//                   row 1 starting a pass; one record per sequence of rows of one matrix
// On failure the row holds what was built so far. No threads.
void k7vvrw(error_handler &eh, fspan1<wp> values, fspan1<i8b> columns, i8b &count, i8b &index, i8b order,
            fspan1<const i8b> record, fspan2<const i8b> struc, ainv_mtxs &work, i8b code, const i8b *extra,
            const ainv_mtxs &amtxs, k7vvar_cursors &cursors);

namespace k7vvrw_detail {
// The pair (i, j) of a packed position k (i >= j), or with strictly_lower of the k-th strictly lower
// pair ((2,1), (3,1), (3,2), (4,1) ...), through the single-precision root the numbering relies on.
void pair_of(i8b k, bool strictly_lower, i8b &i, i8b &j);
} // namespace k7vvrw_detail

} // namespace ondrel
