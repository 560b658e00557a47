// The symmetric eigen-decomposition of the structure library, and the positive-definiteness repair of
// unstructured matrices built on it.
//
// k7vvev works by a fixed method: Householder reduction to tridiagonal form, eigenvalues by bisection on
// Sturm counts to a relative width of 1e-6, eigenvectors by inverse iteration on the tridiagonal matrix
// from a vector of ones, back-transformed and normalised to unit length with a majority of non-negative
// components. A column already zero below the diagonal is taken as reduced (block-diagonal inputs are
// common); vectors of eigenvalues agreeing to 1e-6 are made orthogonal to one another.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// k7vvev ("K7VVEV"):
//   in     n       order (<= 0: nothing, status 0)
//   in     ld      leading dimension of A and loadings (>= n)
//   in     v       0..n: eigenvectors wanted for the v largest eigenvalues
//   in/out A       (ld x n, column-major, from the span's first element) only the lower triangle is read;
//                  on return columns 1..v hold the unit eigenvectors, the strictly lower triangle of the
//                  other columns the Householder vectors
//   out    values  (n) eigenvalues, largest first
//   out    loadings (ld x v) column k = eigenvector k x sqrt|lambda_k|; for n = 1 the value itself
//   out    status  0 (the zero-column give-up of the plain method no longer happens)
// Workspace: O(n) plus n for one vector, owned by the call; allocation failure: -999 with the value n,
// outputs untouched. No threads.
void k7vvev(error_handler &eh, i8b n, i8b ld, i8b v, fspan1<wp> A, fspan1<wp> values, fspan1<wp> loadings,
            i8b &status);

// k7vvpd ("K7VVPD"): tests the smallest eigenvalue of the correlation matrix of the packed matrix V of
// order n and, when it is below lambda_1 x 1e-5 / n, shrinks every correlation by one factor so that the
// smallest eigenvalue becomes m (1 - f), m the mean eigenvalue and f = min(|shrink|, 0.999); variances
// stay. status: -1 not tested (a variance below 1e-8), 0 positive definite enough, 1 repaired, or minus
// the status of k7vvev. control is not read. Allocation failure: -999 with n x n, V unchanged.
void k7vvpd(error_handler &eh, fspan1<wp> V, i8b n, i8b &status, i8b control, wp shrink);

// k7vvus ("K7VVUS"): k7vvpd on V with the entry status as control; adds max(status, 0) to repairs.
// work and pair are not read on this path.
void k7vvus(error_handler &eh, fspan1<wp> V, fspan1<wp> work, i8b n, i8b &status, i8b pair, wp shrink,
            i8b &repairs);

} // namespace ondrel
