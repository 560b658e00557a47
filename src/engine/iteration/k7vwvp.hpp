// Products of one structure term's matrix (or of its derivative) with the middle index of a three-way
// array x(m, n, c), first index fastest: y = (I(c) ⊗ M ⊗ I(m)) x, one row of M at a time through the
// row server; and the small array routines the working-variable formers use for the levels of extended
// factor-analytic structure terms.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// k7vwvp ("K7VWVP"):
//   in/out eh        -999 with n when the row buffers cannot be had; errors of k7vvrw end the call
//   in     x         (m n c)
//   in     m, n, c   n the order of the structure term
//   out    y         (m n c); as far as formed on failure
//   in     triple    (kind, size, identifier) of the matrix; kind 0: a multiple of the identity scaled
//                    by the first value under the identifier (identifier 0: the zero matrix)
//   in     column    the structure term's column of STRUC (handed to the row server)
//   in/out work      the iteration's working store
//   in     deriv     0 the matrix itself, k > 0 the derivative for the term's k-th parameter (negative: 0)
//   in     rel       negative -e: the row server brings in known matrix e (also for kind 0)
//   in     known     known-matrix store
//   in     diag_default  replaces a diagonal element of a fetched row that is exactly 0
// No threads.
void k7vwvp(error_handler &eh, fspan1<const wp> x, i8b m, i8b n, i8b c, fspan1<wp> y,
            fspan1<const i8b> triple, fspan2<const i8b> column, ainv_mtxs &work, i8b deriv, i8b rel,
            const ainv_mtxs &known, wp diag_default);

// k7vwvo: for each i = 1..count with flags(i) exactly 0, copies x(1:m, i, j) to y(1:m, i, j),
// j = 1..c (arrays dimensioned (m, a, .)).
void k7vwvo(fspan1<wp> y, fspan1<const wp> x, i8b m, i8b a, i8b c, fspan1<const wp> flags, i8b count);

// k7vwvf: coefficients (count, 0:K) from their lower bound, column 0 the leading ones. For each position i
// whose leading coefficient is exactly 0, its working values become the weighted sum of the K stored
// vectors after the first count: mode 1, work (L, count + K), columns; mode 2, work (L, F), rows.
void k7vwvf(fspan1<const wp> coefficients, fspan1<wp> work, i8b mode, i8b K, i8b F, i8b L, i8b count);

// k7vwvn: work (m, a, b); columns a - k + 1 .. a of each of the b panels set to 0.
void k7vwvn(fspan1<wp> work, i8b m, i8b a, i8b b, i8b k);

} // namespace ondrel
