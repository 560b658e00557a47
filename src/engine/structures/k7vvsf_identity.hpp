// The class procedure of the identity (class 0) and known-matrix (class -j) structures, and the small
// routines of the structure evaluation that the other class procedures share. All work on the
// evaluation context of k7vvsf (k7vvsf.hpp).
#pragma once

#include "engine/structures/k7vvsf.hpp"

#include <array>

namespace ondrel {

// Class procedure of classes 0 and below: V = x I (class 0) or x times known matrix j (class -j), with
// x = ctx.x. idks 160 when the structure has more than one parameter or x is 0. Writes the structure
// pair (one-value matrices x and 1/x) and log|V|: n log|x|, or RLDET(j) + (n - permitted singular
// pivots of known entry j) log|x|. When p0 >= 1 also the pair of p0 (1 and 1/x^2), its type and
// d log|V| / dx: n/x for class 0, (AIOPT(9) + n)/x or known1_count/x for class -1 (as AIOPT(9) > 0 or
// not), 1/x for classes -2 and below.
void l_identify_or_fixed(k7vvsf_context &ctx, i8b &idks);

// Parameter reference pair of parameter p := a.
void l_stlbri(k7vvsf_context &ctx, i8b p, const std::array<i8b, 6> &a);

// Pulls the structure's parameters half-way back from the new values to their previous ones:
// GAMMAS(p0 + k - 1) := (GAMMA0(p0 + k - 1) + new_values(k)) / 2, k = 1..q, and adds the notice
// "NonPosDef US matrix modified" (with the iteration in the API syntax) through eh.
// in: new_values (q values from its lower bound).
void l_k7vsfreg(k7vvsf_context &ctx, error_handler &eh, fspan1<const wp> new_values);

// in: a (n values), B (packed, order ctx.n); out: t = tr(T B), D (packed) = B T B, with T the symmetric
// Toeplitz matrix of first column a. Workspace: an n x n matrix and a packed one, owned by the call; on
// allocation failure (-999) t and D are left as they were.
void l_k7vvsa(k7vvsf_context &ctx, fspan1<const wp> a, fspan1<const wp> B, wp &t, fspan1<wp> D);

// in: P (packed, order ctx.n >= 3); out: Q (4n - 6 values): the diagonal and sub-diagonals 1 to 3 of P
// one after the other, element (i, i - k) at k n - k(k - 1)/2 + (i - k). Order below 3: internal error.
void l_k7vvp7(k7vvsf_context &ctx, fspan1<const wp> P, fspan1<wp> Q);

} // namespace ondrel
