// Products of packed symmetric matrices (packed_triangle.hpp): the congruence X Y X, its dense step
// X Y, the completion lower(W X) and the symmetrised update C + s (A B + (A B)').
//
// Common contract:
// - n is the order; n <= 0 touches nothing. Packed arguments hold at least n(n+1)/2 elements from
//   their lower bound; dense ones are n x n column-major (leading dimension of the view). Sizes are
//   checked under ONDREL_CHECKED (bounds_error), otherwise they are the caller's obligation.
// - In the left factor X an element x with |x| < 1e-12 counts as exactly zero and is skipped, which
//   makes banded and sparse factors cheap; Y, B and A are used as they are.
// - No memory is allocated, no thread is started, nothing is reported: these kernels cannot fail.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// in: X, Y (packed); out: C (packed) = X Y X; workspace/out: W (n x n) = X Y on return.
// C may be the same array as Y, never X.
void k7vvaa(fspan1<wp> C, fspan1<const wp> X, fspan1<const wp> Y, fspan2<wp> W, iwb n);

// in/out: B (packed) := X B X; in: X (packed, not B itself); workspace/out: W (n x n) = X B (the B
// given) on return.
void k7vvaa_inplace(fspan1<wp> B, fspan1<const wp> X, fspan2<wp> W, iwb n);

// out: W (n x n) = X Y; in: X, Y (packed).
void k7vvab(fspan2<wp> W, fspan1<const wp> X, fspan1<const wp> Y, iwb n);

// out: C (packed) = lower triangle of W X, whatever C held before; in: X (packed, not C), W (n x n,
// any square matrix).
void k7vvaa_aba(fspan1<wp> C, fspan1<const wp> X, fspan2<const wp> W, iwb n);

// in/out: C (packed) := C + s (A B + (A B)'); in: s, B (packed), A (n x n, any square matrix).
// s = 0 leaves C as it is.
void k7vvas(fspan1<wp> C, wp s, fspan1<const wp> B, fspan2<const wp> A, iwb n);

} // namespace ondrel
