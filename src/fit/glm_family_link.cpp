/*
 * Computes, for one data value of a generalised linear mixed model, the mean, its slope in the
 * linear predictor, the weight and the half-deviance, and sets the start value of a response
 * position. aiglms first sets the identity result, lets a family helper overwrite it for the link,
 * then forms weight and deviance from what the helper left. A cumulative multinomial is the
 * exception: its thresholds must come in order 1 to J, because prev and the wts columns carry
 * state between calls. initql settles the link and eta0 first and then reports them in the wording
 * of glm_family_description. The digamma routines at the end stand apart from this path.
 */
#include "fit/glm_family_link.hpp"

#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "numerics/distributions.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace ondrel {

namespace {

// The normal density's constant as the kernel has always used it (1/sqrt(2 pi) in single precision).
constexpr wp normal_density_constant = 0.3989422917366028;

wp density(wp eta) {
  return std::exp(-eta * eta / 2.0) * normal_density_constant;
}

wp with_sign(wp magnitude, wp of) {
  return of < 0.0 ? -magnitude : magnitude;
}

// Takes the predictor before it is clamped, so a caller that overwrites eta must count first.
void count_lower(glm_clamps &c, wp eta) {
  ++c.lower;
  c.lower_sum += eta;
}
void count_upper(glm_clamps &c, wp eta) {
  ++c.upper;
  c.upper_sum += eta;
}

bool bad_link(error_handler &eh, std::string_view family, i8b link, i4b id) {
  eh.eht_add({.message = "unexpected link for " + std::string(family) +
                         " distribution, link = " + to_string_integer_i8b(link),
              .etype = ehs_internal,
              .id = id});
  // The constant false lets a link switch add the message and fail in one return statement.
  return false;
}

// Each family returns false for a link it does not serve (with the message added).
bool normal(error_handler &eh, const aiglms_family &f, wp &eta, wp &wt, i8b j, wp censor, wp &dmu, wp &mu,
            wp w, wp y) {
  switch (f.link) {
  case glm_link_identity:
    break;
  case glm_link_log:
    mu = dmu = std::exp(eta);
    break;
  case glm_link_inverse:
    // The floor caps mu at 1e4 and keeps eta positive; the caller's eta is changed too.
    eta = std::max(eta, 1e-4);
    mu = 1.0 / eta;
    dmu = -mu * mu;
    break;
  case glm_link_censored_normal: {
    const wp s = f.shape;
    if (censor == 0.0) {
      wt = 1.0;
    } else if (s == 1.0) {
      wt = 0.5;
    } else {
      wp z = (y - eta) / s;
      // Limits the standardised residual to 5 either way before the tail probability is divided
      // by.
      if (std::abs(z) > 5.0)
        z = with_sign(5.0, z);
      const wp x = z * censor;
      // Ratio of the normal density to the tail area beyond x. With y equal to eta and censor 1, z
      // is 0, lambda is 0.3989 / 0.5 = 0.798, the weight is 0.637 and mu becomes y - 0.798 s.
      const wp lambda = x > 12.0 ? censor / z + x : density(z) / alnorm(-x, false);
      wt = lambda * (lambda - x);
      mu = y + s * (z - censor * lambda);
    }
    // Leaves before the common weight formula, so w, phi and the position factor do not enter this
    // link's weight, and dmu stays 1.
    return true;
  }
  default:
    return bad_link(eh, "normal", f.link, 5);
  }
  wt = w / f.phi * dmu * dmu * f.factor[j >= 2 ? 1 : 0];
  return true;
}

bool binomial(error_handler &eh, const aiglms_family &f, wp &eta, glm_clamps &c, wp &dmu, wp &mu, wp &y) {
  switch (f.link) {
  case glm_link_identity:
    // Nothing to do: aiglms has already set mu to eta and dmu to 1.
    return true;
  case glm_link_logit:
    if (std::abs(eta) > 10.0)
      eta = with_sign(10.0, eta);
    mu = 1.0 / (1.0 + std::exp(-eta));
    // Tighter than the clamp on eta: at eta = 10 the logistic value is 0.9999546, which becomes
    // 0.99995. It keeps mu(1 - mu), the divisor of the weight, away from zero.
    mu = std::max(std::min(mu, 0.99995), 5e-5);
    dmu = mu * (1.0 - mu);
    return true;
  case glm_link_probit:
    if (eta < -5.0) {
      count_lower(c, eta);
      eta = -5.0;
      // With y set equal to mu, both logarithms of the binomial deviance are zero, so a clamped
      // value adds nothing to halfdev.
      mu = y = 1e-4;
    } else if (eta > 5.0) {
      count_upper(c, eta);
      eta = 5.0;
      mu = y = 0.9999;
    } else {
      mu = std::max(std::min(alnorm(eta, false), 0.9999), 1e-4);
    }
    // Uses the clamped eta. At a bound the density is about 1.49e-6, so the weight falls to about
    // 2.2e-8 w / phi and the value has almost no influence.
    dmu = density(eta);
    return true;
  case glm_link_cloglog:
    // These bounds keep mu between about 4.5e-5 and 0.99995, so neither mu nor 1 - mu reaches
    // zero.
    eta = std::max(std::min(eta, 2.3), -10.0);
    mu = 1.0 - std::exp(-std::exp(eta));
    dmu = (1.0 - mu) * std::exp(eta);
    return true;
  default:
    return bad_link(eh, "binomial", f.link, 1);
  }
}

// eta is taken by value, so clamping shows in mu, dmu and the counts while the caller's predictor
// stays as it was.
bool poisson(error_handler &eh, const aiglms_family &f, wp eta, glm_clamps &c, wp &dmu, wp &mu) {
  const wp b = f.lower_bound;
  switch (f.link) {
  case glm_link_identity:
    if (eta < b) {
      count_lower(c, eta);
      mu = b;
    }
    return true;
  case glm_link_log:
    if (eta < -15.0) {
      count_lower(c, eta);
      mu = dmu = b;
    } else if (eta > 15.0) {
      count_upper(c, eta);
      mu = dmu = std::exp(15.0);
    } else {
      mu = dmu = std::exp(eta);
    }
    return true;
  case glm_link_sqrt:
    // Compares on the predictor's scale, which also catches a negative eta that squaring would
    // hide. With a bound of 0.01, any eta below 0.1 gives mu = 0.01 and dmu = 0.2.
    if (std::sqrt(b) > eta) {
      count_lower(c, eta);
      mu = b;
      dmu = 2.0 * std::sqrt(b);
    } else {
      mu = eta * eta;
      dmu = 2.0 * eta;
    }
    return true;
  default:
    return bad_link(eh, "poisson", f.link, 3);
  }
}

bool gamma(error_handler &eh, const aiglms_family &f, wp eta, glm_clamps &c, wp &dmu, wp &mu) {
  switch (f.link) {
  case glm_link_identity:
    return true;
  case glm_link_inverse:
    // Caps mu at 1e4, the value 1/eta has at the bound, so mu does not jump there. eta itself is a
    // copy and keeps its value at the caller.
    if (eta < 1e-4) {
      count_lower(c, eta);
      mu = 1e4;
    } else {
      mu = 1.0 / eta;
    }
    dmu = -mu * mu;
    return true;
  case glm_link_log:
    mu = dmu = std::exp(eta);
    return true;
  default:
    return bad_link(eh, "gamma", f.link, 3);
  }
}

bool negative_binomial(error_handler &eh, const aiglms_family &f, wp &eta, wp &dmu, wp &mu) {
  switch (f.link) {
  case glm_link_identity:
    return true;
  case glm_link_log:
    mu = dmu = std::exp(eta);
    return true;
  case glm_link_inverse:
    eta = std::max(eta, 1e-4);
    mu = 1.0 / eta;
    dmu = -mu * mu;
    return true;
  case glm_link_negbin_lnr: {
    // mu is positive only for eta below 0. For eta = -ln 2, e is 0.5, mu is 1 and dmu is 2.
    const wp e = std::exp(eta);
    mu = e / (1.0 - e);
    dmu = mu / (1.0 - e);
    return true;
  }
  case glm_link_negbin_inr:
    // mu is positive only for eta between 0 and 1; eta = 0.5 gives mu = 1 and dmu = -4.
    mu = 1.0 / eta - 1.0;
    dmu = -1.0 / (eta * eta);
    return true;
  default:
    return bad_link(eh, "negative_binomial", f.link, 4);
  }
}

// One threshold of a cumulative multinomial; at the last threshold the block of weights.
void cumulative(const aiglms_family &f, wp &eta, fspan2<wp> wts, i8b j, wp &halfdev, wp &dmu, wp &mu, wp w,
                wp &prev, wp &y) {
  const i8b J = f.J;
  if (j > 1 && eta < prev)
    eta = prev;
  // Holds the least eta allowed at the next threshold, not this eta, so predictors that come out
  // of order are pushed at least 0.01 apart. It is set before the clamp below.
  prev = eta + 0.01;
  wp P = 0.0, d = 0.0;
  if (f.link == glm_link_logit) {
    // The bound widens with j, 9.25 at threshold 1 and 9.5 at threshold 2, so two thresholds
    // clamped at the top still get different P. The probit bound grows the same way, from 4.6 to
    // 4.7.
    const wp L = static_cast<wp>(j + 36) / 4.0;
    if (std::abs(eta) > L)
      eta = with_sign(L, eta);
    P = 1.0 / (1.0 + std::exp(-eta));
    d = P * (1.0 - P);
  } else if (f.link == glm_link_probit) {
    const wp L = static_cast<wp>(j + 45) * 0.1;
    if (std::abs(eta) > L)
      eta = with_sign(L, eta);
    P = alnorm(eta, false);
    d = density(eta);
  } else {
    if (std::abs(eta) > 10.0)
      eta = with_sign(10.0, eta);
    P = 1.0 - std::exp(-std::exp(eta));
    d = (1.0 - P) * std::exp(eta);
  }
  dmu = d;
  mu = P;
  const bool present = y != missing_value;
  if (j == 1)
    wts(2, J) = 1.0;
  if (present && y > 0.0) {
    // Until the last threshold, wts(2, J) serves as the proportion not yet used. With J = 2 and y
    // of 0.2 then 0.5, it goes from 1 to 0.8 to 0.3.
    wts(2, J) -= y;
    const wp previous = j > 1 ? wts(1, j - 1) : 0.0;
    halfdev += w * y * std::log(y / (P - previous));
  }
  // Must be read before the store to wts(2, j) below, which overwrites this running remainder when
  // j is J.
  const wp r = wts(2, J);
  if (present && j == J && r > 0.0)
    halfdev += w * r * std::log(r / (1.0 - P));
  if (present)
    y = 1.0 - r;
  wts(1, j) = P;
  wts(2, j) = d;
  if (j != J)
    return;
  // Each D is scaled by the root of w, so the products of two of them carry w once.
  const wp root = std::sqrt(w);
  wp before = 0.0; // P of the previous threshold, kept before its row is overwritten
  for (i8b i = 1; i <= J; ++i) {
    const wp Pi = wts(1, i), Di = wts(2, i) * root;
    // Past the last threshold the cumulative probability is 1 and its slope 0, which closes the
    // final category.
    const wp Pn = i < J ? wts(1, i + 1) : 1.0, Dn = i < J ? wts(2, i + 1) * root : 0.0;
    const wp here = Pi - before, next = Pn - Pi;
    // Row 1 becomes the diagonal of a symmetric tridiagonal weight matrix and row 2 the element
    // linking i to i + 1. With P of 0.3 and 0.6 and w = phi = 1, the diagonal is 6.67 D1^2 and
    // 5.83 D2^2, the link -3.33 D1 D2.
    wts(1, i) = Di * Di * (1.0 / here + 1.0 / next) / f.phi;
    wts(2, i) = i < J ? -Di * Dn / next / f.phi : 0.0;
    before = Pi;
  }
}

} // namespace

void aiglms(error_handler &eh, const aiglms_family &f, wp &eta, fspan2<wp> wts, i8b j, wp &halfdev, wp censor,
            wp &dmu, wp &mu, wp w, glm_clamps &clamps, wp &prev, wp &y) {
  mu = eta;
  dmu = 1.0;
  // Tested before the family helper runs, because a probit clamp can replace y and a missing value
  // would then look like data.
  const bool present = y != missing_value;
  wp dev = 0.0;
  switch (f.dist) {
  case glm_dist_normal: {
    wp wt = 0.0;
    if (!normal(eh, f, eta, wt, j, censor, dmu, mu, w, y))
      return;
    wts(1, j) = wt;
    dev = 0.5 * w * (y - mu) * (y - mu);
    break;
  }
  case glm_dist_binomial:
    if (!binomial(eh, f, eta, clamps, dmu, mu, y))
      return;
    // Squared slope over the variance. For a logit at eta = 0, mu is 0.5 and dmu 0.25, which gives
    // 0.25 w / phi.
    wts(1, j) = w * dmu * dmu / (mu * (1.0 - mu)) / f.phi;
    // The guards here and below drop a term whose factor is zero, as y log y tends to 0, and so
    // avoid the logarithm of zero.
    if (y > 0.0)
      dev += w * y * std::log(y / mu);
    if (y < 1.0)
      dev += w * (1.0 - y) * std::log((1.0 - y) / (1.0 - mu));
    break;
  case glm_dist_poisson:
    if (!poisson(eh, f, eta, clamps, dmu, mu))
      return;
    wts(1, j) = w * dmu * dmu / mu / f.phi;
    // A prior weight counts the value w times, in its deviance as in its weight.
    dev = w * (mu - y);
    if (y > 0.0)
      dev += w * y * std::log(y / mu);
    break;
  case glm_dist_gamma: {
    if (!gamma(eh, f, eta, clamps, dmu, mu))
      return;
    const wp nu = f.shape;
    // The variance is mu^2 / nu, so under the log link mu cancels and the weight is w nu / phi.
    wts(1, j) = w * dmu * dmu / (mu * mu / nu) / f.phi;
    if (mu > 0.0) {
      dev = nu * w * (y - mu) / mu;
      if (y > 0.0)
        dev -= nu * w * std::log(y / mu);
    }
    break;
  }
  case glm_dist_negative_binomial: {
    if (!negative_binomial(eh, f, eta, dmu, mu))
      return;
    const wp k = f.shape;
    wts(1, j) = w * dmu * dmu / (mu * (mu + k) / k) / f.phi;
    if (y > 0.0)
      dev = w * y * std::log(y / mu);
    // For y = 0 this is the whole half-deviance; with k = 1 and mu = 1 it is 0.693 w.
    dev += w * (k + y) * std::log((mu + k) / (k + y));
    break;
  }
  case glm_dist_cumulative:
    cumulative(f, eta, wts, j, halfdev, dmu, mu, w, prev, y);
    // Returns past the common addition below, since cumulative has added to halfdev itself.
    return;
  default:
    eh.eht_add({.message = "unexpected distribution, distbn = " + to_string_integer_i8b(f.dist),
                .etype = ehs_internal});
    return;
  }
  // A missing value still has its weight written above; only its deviance is left out.
  if (present)
    halfdev += dev;
}

glm_description glm_family_description(i8b dist, i8b link) {
  // The views point at string literals, so the returned description stays valid after the call.
  constexpr std::string_view binomial_v = "V=Mu(1-Mu)/N", gamma_v = "V=Mu^2/PHI/N=PHI/N/Gamma^2",
                             negbin_v = "V=Mu(1+Mu/PHI)=PHI(1-P)/P^2";
  switch (dist) {
  case glm_dist_normal:
    switch (link) {
    case glm_link_identity:
      return {"Normal; Identity  Mu=XB, V=S2", ""};
    case glm_link_inverse:
      return {"Normal; Inverse   Mu=1/XB, V=S2", ""};
    case glm_link_censored_normal:
      return {"Normal; Censored", ""};
    // In each known family the default case words the link that start_value falls back to, so the
    // two switches must change together.
    default:
      return {"Normal; Log   Mu=exp(XB), V=S2", ""};
    }
  case glm_dist_binomial:
    switch (link) {
    case glm_link_identity:
      return {"Binomial; Identity Mu=P=XB", binomial_v};
    case glm_link_probit:
      return {"Binomial; Probit Mu=P=Normal Integral(XB)", binomial_v};
    case glm_link_cloglog:
      return {"Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))", binomial_v};
    default:
      return {"Binomial; Logit  Mu=P=1/(1+exp(-XB))", binomial_v};
    }
  case glm_dist_poisson:
    switch (link) {
    case glm_link_identity:
      return {"Poisson; Identity  Mu=XB  V=Mu", ""};
    case glm_link_sqrt:
      return {"Poisson; Square root   Mu=(XB)^2   V=Mu", ""};
    default:
      return {"Poisson; Log   Mu=exp(XB) V=Mu", ""};
    }
  case glm_dist_gamma:
    switch (link) {
    case glm_link_identity:
      return {"Gamma; Identity  Mu=XB=PHI/GAMMA", gamma_v};
    case glm_link_log:
      return {"Gamma; Log  Mu=exp(XB)=PHI/GAMMA", gamma_v};
    default:
      return {"Gamma; Inverse   Mu=1/XB=PHI/GAMMA", gamma_v};
    }
  case glm_dist_negative_binomial:
    switch (link) {
    case glm_link_identity:
      return {"Negative Binomial; Identity  Mu=XB=PHI(1-P)/P", negbin_v};
    case glm_link_log:
      return {"Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P", negbin_v};
    case glm_link_inverse:
      return {"Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P", negbin_v};
    case glm_link_negbin_lnr:
      return {"Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P", negbin_v};
    default:
      return {"Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P", negbin_v};
    }
  case glm_dist_cumulative:
    switch (link) {
    case glm_link_identity:
      return {"Cum. Multinomial; Identity P=XB", ""};
    case glm_link_probit:
      return {"Cum. Multinomial; Probit P=Normal Integral(XB)", ""};
    case glm_link_cloglog:
      return {"Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))", ""};
    default:
      return {"Cum. Multinomial; Logit  P=1/(1+exp(-XB))", ""};
    }
  default:
    return {"Normal; Identity", ""};
  }
}

namespace {

// Single-precision constants of the start rules.
constexpr wp sp(float v) {
  return static_cast<wp>(v);
}

// The link the start rules settle on, and eta0 from the position's (raised) mean.
void start_value(const initql_inputs &in, i8b &link, wp &eta0, wp &shape, bool &counts, hglm_info *hglm) {
  wp m = in.mean;
  eta0 = m;
  // Lifts a small, zero or negative mean to 0.1 in both m and eta0, ahead of any logarithm or
  // reciprocal. A mean of 0 starts a log link at about -2.303.
  auto raise_small = [&] {
    if (m < sp(0.01f))
      eta0 = m = sp(0.1f);
  };
  switch (in.dist) {
  case glm_dist_normal:
    raise_small();
    if (shape <= 0.0)
      shape = 1.0;
    if (link == glm_link_inverse)
      eta0 = 1.0 / eta0;
    else if (link != glm_link_identity && link != glm_link_censored_normal) {
      link = glm_link_log;
      eta0 = std::log(eta0);
    }
    return;
  case glm_dist_binomial: {
    // A mean above 0.99 is read as counts and turned into a proportion: 12 with a trials mean of
    // 20 becomes 0.6.
    if (m > 0.99) {
      counts = true;
      m /= in.trials_mean;
    }
    // Pulls a proportion into 0.2 to 0.8, so the logarithms below stay finite even at 0 or 1; 0.6
    // becomes 0.56.
    const wp p = sp(0.6f) * m + sp(0.2f);
    eta0 = p;
    if (link == glm_link_probit)
      eta0 = std::log(p / (1.0 - p)) / sp(3.3f);
    else if (link == glm_link_cloglog)
      eta0 = std::log(-std::log(1.0 - p));
    else if (link != glm_link_identity) {
      link = glm_link_logit;
      eta0 = std::log(p / (1.0 - p));
    }
    return;
  }
  case glm_dist_poisson:
    raise_small();
    if (link == glm_link_sqrt)
      eta0 = std::sqrt(eta0);
    else if (link != glm_link_identity) {
      // Compared before link is replaced on the next statement; a hierarchical link that matched
      // the old code follows it to log.
      if (hglm != nullptr && hglm->HLINK == link)
        hglm->HLINK = glm_link_log;
      link = glm_link_log;
      eta0 = std::log(eta0);
    }
    return;
  case glm_dist_gamma:
    if (shape <= 0.0)
      shape = 1.0;
    raise_small();
    if (link == glm_link_log)
      eta0 = std::log(eta0);
    else if (link != glm_link_identity) {
      link = glm_link_inverse;
      eta0 = 1.0 / eta0;
    }
    return;
  case glm_dist_negative_binomial:
    raise_small();
    if (shape <= 0.0)
      shape = 1.0;
    if (link == glm_link_log)
      eta0 = std::log(eta0);
    else if (link == glm_link_inverse)
      eta0 = 1.0 / eta0;
    else if (link == glm_link_negbin_lnr)
      eta0 = -std::log((m + 1.0) / m);
    else if (link != glm_link_identity) {
      link = glm_link_negbin_inr;
      // Inverts mu = 1/eta - 1 from negative_binomial; a mean of 1 starts at 0.5.
      eta0 = 1.0 / (eta0 + 1.0);
    }
    return;
  case glm_dist_cumulative:
    if (m > sp(0.99f))
      eta0 = 0.5;
    if (link == glm_link_probit)
      eta0 = std::log(eta0 / (1.0 - eta0)) / sp(3.3f);
    else if (link == glm_link_cloglog)
      eta0 = std::log(-std::log(1.0 - eta0));
    else if (link != glm_link_identity) {
      link = glm_link_logit;
      eta0 = std::log(eta0 / (1.0 - eta0));
    }
    return;
  default:
    return;
  }
}

} // namespace

void initql(error_handler &eh, const initql_inputs &in, i8b &link, wp &eta0, wp &phi, wp &shape, bool &counts,
            hglm_info *hglm) {
  eht_scope scope(eh, "INIQL");
  start_value(in, link, eta0, shape, counts, hglm);
  // Later thresholds leave with link and eta0 set; the report and the floor on phi come from
  // position 1.
  if (in.dist == glm_dist_cumulative && in.position >= 2)
    return;
  if (hglm != nullptr && hglm->NHSECT >= 1) {
    eh.eht_add({.message = "HGLM models not supported", .etype = ehs_internal});
    return;
  }
  const glm_description d = glm_family_description(in.dist, link);
  eh.eht_add({.message = "distribution and link: " + std::string(d.text), .etype = ehs_note});
  if (!d.variance.empty())
    eh.eht_add({.message = d.variance, .etype = ehs_continuation});
  if (in.weights_variable >= 1)
    eh.eht_add({.message = "using weights from variable: " + to_string_integer_i8b(in.weights_variable),
                .etype = ehs_continuation});
  if (in.quadrature_points >= 1)
    eh.eht_add({.message = "using " + to_string_integer_i8b(in.quadrature_points) + " point Quadrature",
                .etype = ehs_continuation});
  if (phi < 0.1)
    phi = sp(0.1f);
  // Compares to three decimals, so 1.0004 counts as no overdispersion and 1.0006 is reported.
  if (std::round(phi * 1000.0) != 1000.0)
    eh.eht_add({.message = "using Overdispersion factor of " + to_string_real_wp(phi, "f8.4"),
                .etype = ehs_continuation});
}

wp k7csev(wp x, std::span<const wp> c, i8b n) {
  if (n < 1 || static_cast<std::size_t>(n) > c.size())
    return std::numeric_limits<wp>::quiet_NaN();
  wp b0 = 0.0, b1 = 0.0, b2 = 0.0;
  for (i8b k = n - 1; k >= 0; --k) {
    b2 = b1;
    b1 = b0;
    b0 = 2.0 * x * b1 - b2 + c[static_cast<std::size_t>(k)];
  }
  // Halves the first coefficient: c = {2, 3} with n = 2 gives 1 + 3x.
  return (b0 - b2) / 2.0;
}

namespace {

// The 28 Chebyshev coefficients of psi(1 + t) on t in [0, 1], in the variable 2t - 1: formed once
// by interpolation at 64 Chebyshev nodes from the library's digamma.
const std::array<wp, 28> &digamma_series() {
  static const std::array<wp, 28> c = [] {
    constexpr int nodes = 64;
    std::array<wp, nodes> f{};
    for (int j = 0; j < nodes; ++j) {
      const wp theta = std::numbers::pi * (j + 0.5) / nodes;
      f[static_cast<std::size_t>(j)] = psi(1.0 + (std::cos(theta) + 1.0) / 2.0);
    }
    std::array<wp, 28> a{};
    for (int k = 0; k < 28; ++k) {
      wp sum = 0.0;
      for (int j = 0; j < nodes; ++j)
        sum += f[static_cast<std::size_t>(j)] * std::cos(k * std::numbers::pi * (j + 0.5) / nodes);
      // The same 2 / nodes factor applies at k = 0, which leaves that coefficient doubled, as
      // k7csev expects.
      a[static_cast<std::size_t>(k)] = 2.0 * sum / nodes;
    }
    return a;
  }();
  return c;
}

} // namespace

wp k7cpsi(wp x) {
  constexpr wp big = 4503599627370496.0; // 2^52
  if (std::isnan(x))
    return x;
  if (std::abs(x) >= 10.0) {
    if (x > 0.0) {
      static constexpr std::array<wp, 15> a{
          8.333333333333334e-4,   -8.333333333333333e-7,   3.968253968253968e-9,  -4.166666666666666e-11,
          7.575757575756541e-13,  -2.1092796092061607e-14, 8.333333297193566e-16, -4.432596765047844e-17,
          3.0539214557896794e-18, -2.644993268106606e-19,  2.805689325357446e-20, -3.513881958691e-21,
          4.762334020672116e-22,  -5.750245699531448e-23,  4.161801257976572e-24};
      const wp f = (10.0 / x) * (10.0 / x);
      wp q = 0.0;
      // Runs from the smallest term up and multiplies by f each time, so the first coefficient
      // ends with one factor f. At x = 10, f is 1 and the result is 2.302585 - 0.05 - 0.000833 =
      // 2.251753.
      for (auto k = a.rbegin(); k != a.rend(); ++k)
        q = (q + *k) * f;
      return std::log(x) - 0.5 / x - q;
    }
    // From 2^52 up in size a double has no fractional part, so each such negative x is a pole.
    if (-x >= big || x == std::floor(x))
      return 0.0;
    // psi(x) = psi(1 - x) - pi cot(pi x), the cotangent from the fractional part.
    wp fraction = x - std::trunc(x);
    // The cotangent repeats with period 1, so moving the fraction nearer zero keeps its value: x =
    // -10.75 gives -0.75, then 0.25.
    if (fraction <= -0.5)
      fraction += 1.0;
    // The argument is at least 11 here, so the recursion ends in the positive branch above.
    return k7cpsi(1.0 - x) - std::numbers::pi / std::tan(std::numbers::pi * fraction);
  }
  if (x == 0.0 || (x < 0.0 && x == std::floor(x)))
    return 0.0;
  if (std::abs(x) < 1e-35 && std::abs(x) * std::numeric_limits<wp>::max() <= 1.000000001)
    return 0.0;
  wp shift = 0.0;
  // Steps x down by psi(x) = psi(x - 1) + 1/(x - 1); 3.5 goes to 1.5 with a shift of 1/2.5 +
  // 1/1.5.
  while (x >= 2.0) {
    x -= 1.0;
    shift += 1.0 / x;
  }
  while (x < 1.0) {
    // Divides by x before it is raised. For -0.5 the shifts are +2 and then -2, so the result is
    // psi(1.5).
    shift -= 1.0 / x;
    x += 1.0;
  }
  const wp t = x - 1.0;
  const std::array<wp, 28> &c = digamma_series();
  // Digamma crosses zero at x = 1.4616321, where the series terms nearly cancel and relative
  // accuracy is lost. k7cps0 takes over within 0.02 of it and receives x, not t.
  const wp value = std::abs(t - 0.46163214496836236) <= 0.02 ? k7cps0(t + 1.0) : k7csev(2.0 * t - 1.0, c, 28);
  return value + shift;
}

} // namespace ondrel
