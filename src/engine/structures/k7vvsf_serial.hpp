// The class procedures of the serial and correlation structures of k7vvsf (k7vvsf.hpp): autoregressive
// of order 1 to 3 (class 1), simultaneous autoregressive of order 1 and 2 (class 14), moving average of
// order 1 and 2 (class 2), ARMA(1,1) (class 3), and the uniform, banded and general correlations
// (class 5). Each forms, for structure ctx.s of order n = ctx.n with its first correlation parameter at
// p0 = ctx.p0, the matrix V, V^-1, dV/dθ and V^-1 (dV/dθ) V^-1 in the working store, writes their
// references (the structure pair of s and the parameter pairs of its correlation parameters), the type
// code 3 of each correlation parameter, log|V| into STRLDET(s) and tr(V^-1 dV/dθ) into DLDET. Scale
// parameters of the structure are left to the driver.
//
// Storage in the working store (one backing vector per call, views named as below, label the title):
// - Toeplitz vectors ("R", "dR1", ...): element k (from 0) is the value at lag k (reference kind 2);
// - band vectors ("Ri", "dRi1", ...): the diagonal, then sub-diagonals 1, 2, 3 one after the other,
//   element (j + k, j) at k n - k (k - 1)/2 + j (kinds 3, 4, 5 for half-widths 1, 2, 3). For AR1 the
//   band of half-width 1 is split over "Ri" (diagonal 1..n-1) and "Ri2" (diagonal n, then the
//   sub-diagonal), and the same for "dRi1"/"dRi2": adjacent views read as one;
// - packed lower triangles (kind 9) for MA, ARMA and the banded and general correlations.
//
// The correlation form (field 6 = 1) makes V a correlation matrix; otherwise the AR1, AR2, SAR1, MA and
// ARMA procedures use the autocovariances of the process with unit innovation variance. Inadmissible
// parameters are guarded as each procedure says and the guarded values written back to GAMMAS.
//
// idks on return: 0 done; 100 the structure was rewritten for a dimension too short for its order
// (the driver evaluates it again); 130 done (uniform correlation); 160 not positive definite.
// Failures: memory (-999 with the size asked); a V that cannot be inverted ends the run with a message
// naming the structure (severity 4, terminate), except the correlation classes, which warn and answer
// 160 (the general form after up to ten shrinkings of its correlations by 0.99). No threads beyond
// those of the BLAS provider.
#pragma once

#include "engine/structures/k7vvsf.hpp"

#include <initializer_list>
#include <vector>

namespace ondrel {

// The largest orders the reference kinds of a general (1000 + packed position, below 5000) and a
// banded (5000 + lag, up to 5100) correlation can name.
inline constexpr i8b corr_general_max_order = 88;
inline constexpr i8b corr_banded_max_order = 101;

void l_ar1(k7vvsf_context &ctx, i8b &idks);
void l_ar2(k7vvsf_context &ctx, i8b &idks);
void l_ar3(k7vvsf_context &ctx, i8b &idks);
void l_sar1(k7vvsf_context &ctx, i8b &idks);
void l_sar2(k7vvsf_context &ctx, i8b &idks);
void l_ma1(k7vvsf_context &ctx, i8b &idks);
void l_ma2_or_arma(k7vvsf_context &ctx, i8b &idks);
void l_uniform_banded_or_general_correlation(k7vvsf_context &ctx, i8b &idks);

namespace k7vvsf_serial_detail {

// One view of the backing vector a procedure creates.
struct store_view {
  i8b id = 0, pos = 0, first = 0;
};
struct view_request {
  const char *name; // nullptr: unnamed
  i8b length;
  store_view *out;
};
// Creates the views in the order given, zero-filled; false when the handler terminated.
bool make_views(k7vvsf_context &ctx, std::initializer_list<view_request> views, const char *title);
// The first value of a view.
wp *values_of(k7vvsf_context &ctx, const store_view &v);
// Structure pair of s: (k1, OSCALE, id1; k2, OSCINV, id2).
void structure_refs(k7vvsf_context &ctx, i8b k1, i8b id1, i8b k2, i8b id2);
// Parameter pair of p: (k1, OSCALE, id1; k2, OSCINV, id2).
void parameter_refs(k7vvsf_context &ctx, i8b p, i8b k1, i8b id1, i8b k2, i8b id2);
// A zeroed work vector of `size` reals; false (reported, -999 with the size) when it cannot be had.
bool work_vector(k7vvsf_context &ctx, std::vector<wp> &v, i8b size);
// The packed symmetric Toeplitz matrix of the first column t (n values) into p.
void packed_toeplitz(const wp *t, i8b n, wp *p);
// The terminating message "failed to invert the <what> structure (leading minor order=<m>)".
void inversion_failed(k7vvsf_context &ctx, const char *what, i8b minor, bool terminate);

} // namespace k7vvsf_serial_detail

} // namespace ondrel
