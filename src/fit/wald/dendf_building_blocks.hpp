// Small routines on packed augmented matrices (the form of CAUG, wald_test_arrays.hpp) for the Wald
// tests and their denominator degrees of freedom. Equation 1 is the response; term k owns equations
// g+1 .. g+sizes(k), g = 1 + sizes(1) + ... + sizes(k-1). A derivative block holds packed matrices
// of order n in consecutive columns of f elements: column 0 a second-order sum, column p the
// derivative matrix of variance parameter p. No routine here starts threads.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// out: P(1,1) = s, P(i,1) = v(i), i = 2..n (v(1) is not read); nothing else changes. Cannot fail.
void k7vkds(fspan1<wp> P, i8b n, wp s, fspan1<const wp> v);

// Clears the elements of aliased equations (D(i) exactly 0) in columns 0..k of a derivative block.
//   in     D  per-equation vector, n entries
//   in/out A  derivative block, leading dimension f, columns from 0; (1,1) and every element whose
//             row or column (from 2 on) is aliased become 0; k < 0 changes nothing. Cannot fail.
void k7vkzr(fspan1<const wp> D, fspan2<wp> A, i8b f, i8b k, i8b n);

// Absorbs equations first..last, in that order, from a packed augmented matrix by Gauss elimination
// into the remaining equations, the response column included. A zero pivot is skipped. The absorbed
// equation keeps its response entry; its diagonal and couplings become 0, so later absorptions pass
// it over. C(1,1) never changes.
//   in/out C    packed, order n
//   in     len  not used (the length of C)
//   in     first, last  within 2..n when first <= last (else an internal error, nothing changed)
// Workspace: n reals (failure: code -999, value n, nothing changed).
void k7vkdr(error_handler &eh, fspan1<wp> C, i8b len, i8b n, i8b first, i8b last);

// Incremental Wald F of every fixed term: F(k) is the block F (aotss) of term k after terms 1..k-1 have
// been absorbed, for the leading terms t whose equations lie wholly in the matrix (sum of sizes < n).
//   in  C      packed augmented matrix, len elements, order n; not changed
//   out F      F(k) for the handled terms with df(k) > 0; other entries not written
//   in  df     numerator DF per term (tested when > 0); sizes: equations per term; nterms
// Workspace: a copy of C (failure: code -999, value len). A failure of a callee ends the loop; the F
// values written stay.
void k7vkai(error_handler &eh, fspan1<const wp> C, i8b len, i8b n, fspan1<wp> F, fspan1<const i8b> df,
            fspan1<const i8b> sizes, i8b nterms);

// Kenward-Roger adjusted coefficient matrix.
//   in/out D0  column 0 of the derivative block (f elements); out: C~ D0 C~ minus the weighted products
//   in     D   derivative columns 1.. (leading dimension f); parameter a reads its own column a
//   in     f   packed length; g: parameters 1..g-1 are candidates; GP: their values (missing_value
//              excludes one); CA: packed augmented matrix (not changed); u: order
//   out    R   f elements: C~ + 2 D0 on the rows whose diagonal exceeds 1e-12, C~ elsewhere, with
//              C~ = CA whose response column is 0
//   in     nterms, sizes  not used
//   in     VW  packed weights over the parameters (inverse AI matrix), (a, b) at a(a-1)/2 + b
//   in     K   at most K+1 candidates are used; s2 residual scale; c number of the scale parameter
// Workspace: the candidate list (failure: code -999, value g-1), a dense u x u matrix and f x (g-1) reals
// (failure: code -999); after a failure R holds C~ and D0 is unchanged.
void k7vkpa(error_handler &eh, fspan1<wp> D0, fspan2<const wp> D, i8b f, i8b g, fspan1<const wp> GP,
            fspan1<const wp> CA, fspan1<wp> R, i8b nterms, fspan1<const i8b> sizes, i8b u,
            fspan1<const wp> VW, i8b K, wp s2, i8b c);

} // namespace ondrel
