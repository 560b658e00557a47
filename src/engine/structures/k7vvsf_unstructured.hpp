// The class procedures of the diagonal (class 8, DIAG), unstructured (class 9, US), Cholesky (class 11,
// CHOL: V = L D L') and antedependence (class 12, ANTE: V^-1 = L' D L) structures, on the evaluation
// context of k7vvsf (k7vvsf.hpp). Each sets idks: 0 done (the driver adds its scale terms), 100 order 1
// (CHOL, ANTE: evaluated again as an identity), 160 wrong parameter count or not positive definite,
// 333 done without scale terms.
//
// Reference kinds carry the parameter number in fixed ranges, so each class serves a bounded order;
// the job refuses larger structures before the fit (k7vvsf_largest_order), the procedures treat one as
// an internal error.
#pragma once

#include "engine/structures/k7vvsf.hpp"

namespace ondrel {

// The largest order a class can serve (0: no bound): DIAG 900, US 88, CHOL 44, ANTE 76.
i8b k7vvsf_largest_order(i8b class_code);

// DIAG: n variances. Zero elements (inverse -1e-37), the boundary rule (ctx.more.boundary_rule true:
// not applied), "Ri"/"R" views, references of kinds 8 and 100 + k.
void l_unstructured_diagonal(k7vvsf_context &ctx, i8b &idks);

// US: the packed lower triangle. Iteration-1 covariance starts, the positive-definiteness loop (repair
// by inflation in iteration 1, at most 1000 attempts; step-backs later), references of kinds 9 and
// 1000 + k; then, for a residual matrix of the trait count with missing-pattern records, the pattern
// inverses, or the adjustment of the log-determinant terms.
void l_unstructured_multivariate(k7vvsf_context &ctx, i8b &idks);

// CHOL and ANTE: n(n+1)/2 factor elements, banded by field 6, starts converted from a variance matrix
// unless field 8 is set; references of kinds 6000 + k and 7000 + k.
void l_ldl_on_variance_scale(k7vvsf_context &ctx, i8b &idks);
void l_ldl_on_information_scale(k7vvsf_context &ctx, i8b &idks);

} // namespace ondrel
