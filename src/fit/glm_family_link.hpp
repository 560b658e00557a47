// The per-value arithmetic of generalised linear mixed models: for one data value, the mean, its
// derivative with respect to the linear predictor, the iterative weight and the half-deviance of each
// family and link (aiglms); and the start value of a response position with the report of its family
// (initql).
//
// Distribution and link codes are those of model_description/reader/glm_family_link.hpp, with the
// kernel's own links 8 (censored normal), 15 and 17 (negative binomial forms).
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <span>
#include <string_view>

namespace ondrel {

struct error_handler;
struct hglm_info;

inline constexpr i8b glm_link_censored_normal = 8;
inline constexpr i8b glm_link_negbin_lnr = 15;
inline constexpr i8b glm_link_negbin_inr = 17;

// Linear predictors clamped at a link's bounds: counts and the sums of their unclamped values.
struct glm_clamps {
  i8b upper = 0;
  i8b lower = 0;
  wp upper_sum = 0.0;
  wp lower_sum = 0.0;
};

// The inputs of one kernel call that stay fixed over a pass.
struct aiglms_family {
  i8b dist = 1;
  i8b link = 1;
  i8b J = 1;                          // thresholds of a cumulative multinomial
  wp phi = 1.0;                       // overdispersion: the weights are divided by it
  wp shape = 1.0;                     // gamma nu, negative binomial k, censored-normal scale
  std::array<wp, 2> factor{1.0, 1.0}; // normal-family weight factor of positions 1 and 2 (and later)
  wp lower_bound = 0.0;               // lower bound of mu of the Poisson identity, log and sqrt links
};

// aiglms: one data value at position j of its record.
//   in:     f (family, link and fixed settings), j, censor (censoring indicator of the value), w (its
//           prior weight; the number of trials of a binomial or multinomial value, y a proportion)
//   in/out: eta (some links store their clamped value), halfdev (+= the value's half-deviance unless y
//           is the missing value), clamps, prev (running eta of the previous threshold), y (a probit
//           clamp and the cumulative multinomial replace it)
//   out:    wts (rows 1 (and 2) of column j: the weight; a cumulative multinomial writes rows 1 and 2 of
//           columns 1..J at its last threshold; wts needs 2 rows then), dmu, mu
// mu = eta and dmu = 1 on entry; an invalid family or link leaves them, writes no weight and adds a
// terminating internal error. No threads, no allocation.
void aiglms(error_handler &eh, const aiglms_family &f, wp &eta, fspan2<wp> wts, i8b j, wp &halfdev, wp censor,
            wp &dmu, wp &mu, wp w, glm_clamps &clamps, wp &prev, wp &y);

// The inputs of initql that it reads only.
struct initql_inputs {
  i8b dist = 1;
  i8b weights_variable = 0; // number of the weights variable; <= 0: none
  wp mean = 0.0;            // mean of the position's response
  wp trials_mean = 1.0;     // mean of the binomial trials
  i8b position = 1;         // threshold index of a cumulative multinomial
  i8b quadrature_points = 0;
};

// initql: the start value eta0 of a response position and the report of its family and link.
//   in:     in
//   in/out: link (replaced by the link used), phi (raised to 0.1), shape (1 when not positive for the
//           normal, gamma and negative binomial), counts (set by the binomial rule, never cleared),
//           hglm (optional: NHSECT read, HLINK may change)
//   out:    eta0
// A hierarchical GLM (NHSECT >= 1) is refused with a terminating internal error.
void initql(error_handler &eh, const initql_inputs &in, i8b &link, wp &eta0, wp &phi, wp &shape, bool &counts,
            hglm_info *hglm = nullptr);

// The family and link as the start report words them, and the variance text (empty for none), for the
// link that initql settles on.
struct glm_description {
  std::string_view text;
  std::string_view variance;
};
glm_description glm_family_description(i8b dist, i8b link_used);

// k7cpsi: the digamma function psi(x); 0 at the poles (0 and the negative integers), for x <= -2^52
// and where 1/x would overflow.
wp k7cpsi(wp x);
// k7csev: the Chebyshev series c_1/2 + sum_{k>=2} c_k T_{k-1}(x) of the first n coefficients by
// Clenshaw's recurrence; n < 1 (or beyond c) gives a quiet NaN.
wp k7csev(wp x, std::span<const wp> c, i8b n);

} // namespace ondrel
