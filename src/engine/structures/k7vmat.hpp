// The Matern correlation of the points of one block and its derivatives: ρ = r^ν K_ν(r) / (2^(ν-1) Γ(ν))
// with r = d/φ, d the distance of two points, in two dimensions with geometric anisotropy (ratio δ,
// angle α) and metric power λ.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// The Matern parameters in their order in the structure, with the defaults of a structure of fewer.
struct matern_parameters {
  wp range = 1.0;      // φ
  wp smoothness = 0.5; // ν
  wp ratio = 1.0;      // δ
  wp angle = 0.0;      // α, radians
  wp power = 2.0;      // λ
};

// k7vmat: R into out[0 .. n(n+1)/2) (packed lower triangle by rows, diagonal 1) and dR/dθk into
// out[k u ..] for the parameters k = 1..p whose constraint code (constraints(k)) is 5 or below 4; the
// block of any other parameter keeps its values except the diagonal, set to 0. The metric power has no
// derivative. ize is the Bessel scaling option (1: unscaled).
void k7vmat(error_handler &eh, fspan1<const wp> coordinates, i8b c, i8b n, wp *out, i8b u, i8b p,
            fspan1<const i8b> constraints, const matern_parameters &m, i4b ize = 1);

// k7vnus: the series S(x, a) = sum_{k<N} x^k / k! ψ(a + k) / Γ(a + k), N = min(M, 100) + 1 terms, M the
// integer nearest to 2x + 20 (0 terms when M < 0).
wp k7vnus(wp x, wp a);

} // namespace ondrel
