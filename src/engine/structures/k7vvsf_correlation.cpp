/*
 * Evaluates correlation matrices R with unit diagonal, together with R^-1, log|R| and the
 * derivatives by each correlation. The entry procedure at the end picks one of three forms from
 * the order and the correlation count. Uniform correlation is solved in closed form through first
 * rows. The banded and general forms fill R from GAMMAS, expand or copy it into packed Ri and
 * share invert_and_derive, which inverts Ri in place and then reads the log-determinant
 * derivatives off the inverse.
 */
#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vvsf_serial.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

using namespace k7vvsf_serial_detail;

namespace {

constexpr i8b type_correlation = 3;
// Both forms that test for code 2 turn such a correlation into one fixed at zero.
constexpr i8b constraint_positive = 2;
constexpr i8b constraint_fixed = 4;
constexpr i8b max_repairs = 10;

// idks stays 0 after this, so the refusal reaches the caller through the error handler alone.
void too_large(k7vvsf_context &ctx, const char *form, i8b most) {
  ctx.eh.eht_add({.message = std::string("the ") + form + " CORR structure " + to_string_integer_i8b(ctx.s) +
                             " of order " + to_string_integer_i8b(ctx.n) +
                             " is larger than its class can serve (at most " + to_string_integer_i8b(most) + ")",
                  .etype = ehs_internal,
                  .iv = ctx.n});
}

// R = (1 - ρ) I + ρ J: every product stays of that form, so first rows carry everything.
void uniform(k7vvsf_context &ctx, i8b &idks) {
  const i8b n = ctx.n, p0 = ctx.p0;
  ctx.PTYPE(p0) = type_correlation;
  wp rho = ctx.x;
  // A ρ within 1e-4 of 1 would make 1 / (1 - ρ) huge. Only the local copy changes: 1.00005 becomes
  // 0.999, while 1.5 is kept and rejected below.
  if (std::abs(1.0 - std::abs(rho)) < 1e-4)
    rho = rho >= 0.0 ? 0.999 : -0.999;
  // R is positive definite only for -1/(n - 1) < ρ < 1; name the first leading minor that is not.
  i8b minor = 0;
  if (n >= 2 && rho >= 1.0)
    minor = 2;
  // The leading minor of order k is (1 - ρ)^(k-1) (1 + (k - 1) ρ), so for ρ < 1 the second factor
  // decides its sign: ρ = -0.4 gives 0.2 at k = 3 and -0.2 at k = 4, hence minor 4.
  for (i8b k = 2; k <= n && minor == 0; ++k)
    if (1.0 + static_cast<wp>(k - 1) * rho <= 0.0)
      minor = k;
  if (minor != 0) {
    inversion_failed(ctx, "CORR", minor, false);
    idks = 160;
    return;
  }
  store_view r, dr, ri, dri, full;
  if (!make_views(
          ctx, {{nullptr, n, &r}, {nullptr, n, &dr}, {nullptr, n, &ri}, {nullptr, n, &dri}, {"Ri", packed_length(n), &full}},
          "Uniform"))
    return;
  const wp nn = static_cast<wp>(n);
  // R^-1 = a I + b J. For n = 3 and ρ = 0.5, a = 2 and b = -0.5, so the inverse has first row 1.5,
  // -0.5, -0.5.
  const wp a = 1.0 / (1.0 - rho), b = -rho * a / (1.0 + (nn - 1.0) * rho);
  // With dR = J - I, R^-1 dR R^-1 has m off the diagonal and m - a² on it, 1.5 and -2.5 in the
  // same example.
  const wp m = a * a + b * (2.0 * a + nn * b) * (nn - 1.0);
  wp *R = values_of(ctx, r), *dR = values_of(ctx, dr), *Ri = values_of(ctx, ri), *dRi = values_of(ctx, dri);
  for (i8b k = 0; k < n; ++k) {
    R[k] = k == 0 ? 1.0 : rho;
    dR[k] = k == 0 ? 0.0 : 1.0;
    Ri[k] = k == 0 ? a + b : b;
    dRi[k] = k == 0 ? m - a * a : m;
  }
  // The trace of R^-1 dR: b is summed over the n (n - 1) off-diagonal places, -3 in the example.
  ctx.DLDET(p0) = nn * (nn - 1.0) * b;
  ctx.STRLDET(ctx.s) = (nn - 1.0) * std::log(std::abs(1.0 - rho)) + std::log(std::abs(1.0 + (nn - 1.0) * rho));
  structure_refs(ctx, 2, r.id, 2, ri.id);
  parameter_refs(ctx, p0, 2, dr.id, 2, dri.id);
  idks = 130;
}

// The "Negative Definite CORG" notice of one repair.
void repair_notice(k7vvsf_context &ctx) {
  std::string text = "Negative Definite CORG structure modified";
  if (!ctx.comm.sa_like)
    text += " at iteration " + to_string_integer_i8b(ctx.ITER);
  text += ", model may not coverge to best solution";
  ctx.eh.eht_add({.message = text, .etype = ehs_warning});
}

// Banded (general = false: R Toeplitz of n + 1 values) or general (R packed) correlation; Ri holds the
// packed correlation matrix on entry and its inverse on return.
void invert_and_derive(k7vvsf_context &ctx, i8b &idks, bool general, wp *R, wp *Ri, const store_view &ri) {
  const i8b n = ctx.n, pk = packed_length(n), p0 = ctx.p0, c = ctx.ncorr;
  const fspan1<i8b> pair = ctx.structure_pair(ctx.s);
  pair(4) = 9;
  pair(5) = ctx.OSCINV;
  pair(6) = ri.id;
  // Shrinking the off-diagonals by s moves an eigenvalue λ of R to sλ + (1 - s): with s = 0.99,
  // -0.005 becomes 0.00505. Ten rounds can mend a smallest eigenvalue down to about -0.105; an
  // eleventh failed inversion ends in 160.
  for (i8b repairs = 0;; ++repairs) {
    wp ldet = 0.0;
    i8b info = 0;
    smilm(ctx.eh, fspan1<wp>(Ri, 1, pk), n, ldet, false, info);
    if (ctx.eh.terminate)
      return;
    if (info == 0) {
      ctx.STRLDET(ctx.s) = ldet;
      break;
    }
    inversion_failed(ctx, "CORR", info, false);
    if (!general) {
      idks = 160;
      return;
    }
    repair_notice(ctx);
    if (repairs == max_repairs) {
      idks = 160;
      return;
    }
    const wp shrink = static_cast<wp>(0.99f);
    for (i8b i = 2; i <= n; ++i)
      for (i8b j = 1; j < i; ++j) {
        wp &v = R[packed_index(i, j) - 1];
        v *= shrink;
        if (v > 1.0) {
          idks = 160;
          return;
        }
        // The shrunken value goes back into GAMMAS so that the parameters keep describing the R
        // that is finally inverted.
        ctx.GAMMAS(p0 - 1 + (i - 1) * (i - 2) / 2 + j) = v;
      }
    for (i8b i = 1; i <= n; ++i)
      R[packed_index(i, i) - 1] = 1.0;
    // The inversion works inside Ri, so the next attempt needs a fresh copy of R.
    std::copy(R, R + pk, Ri);
  }
  // Only a general matrix of order 3 or more has c >= n. Each parameter then owns one element
  // pair, named by its packed position k, and the trace of R^-1 dR is twice that inverse element.
  // A general matrix of order 2 takes the lag path below, its single element being lag 1.
  if (c >= n) {
    for (i8b i = 2; i <= n; ++i)
      for (i8b j = 1; j < i; ++j) {
        const i8b p = p0 - 1 + (i - 1) * (i - 2) / 2 + j, k = packed_index(i, j);
        parameter_refs(ctx, p, 1000 + k, 0, 1000 + k, ri.id);
        ctx.DLDET(p) = 2.0 * Ri[k - 1];
      }
    return;
  }
  // dR for lag l has ones on both l-th off-diagonals, so the trace is twice the sum along one of
  // them: (3,1) and (4,2) for n = 4, l = 2. The result is added, so DLDET(p) must be zero
  // beforehand.
  for (i8b l = 1; l <= c; ++l) {
    const i8b p = p0 + l - 1;
    parameter_refs(ctx, p, 5000 + l, 0, 5000 + l, ri.id);
    wp sum = 0.0;
    for (i8b i = l + 1; i <= n; ++i)
      sum += Ri[packed_index(i, i - l) - 1];
    ctx.DLDET(p) += 2.0 * sum;
  }
}

void banded(k7vvsf_context &ctx, i8b &idks) {
  const i8b n = ctx.n, p0 = ctx.p0, pk = packed_length(n);
  if (n > corr_banded_max_order) {
    too_large(ctx, "banded", corr_banded_max_order);
    return;
  }
  store_view r, ri;
  if (!make_views(ctx, {{"R", n + 1, &r}, {"Ri", pk, &ri}}, "Banded"))
    return;
  wp *R = values_of(ctx, r), *Ri = values_of(ctx, ri);
  structure_refs(ctx, 2, r.id, 9, ri.id);
  R[0] = 1.0;
  // Done before the loop, whose test for zero would otherwise fix lag 1.
  if (ctx.GAMMAS(p0) == 0.0)
    ctx.GAMMAS(p0) = static_cast<wp>(0.1f);
  // A band of c < n - 1 lags leaves the later lags' correlations at zero.
  const i8b c = ctx.ncorr;
  std::fill(R + 1, R + n, 0.0);
  for (i8b l = 1; l <= c; ++l) {
    const i8b p = p0 + l - 1;
    if (ctx.PCON(p) == constraint_positive) {
      ctx.PCON(p) = constraint_fixed;
      ctx.GAMMAS(p) = 0.0;
    } else if (ctx.GAMMAS(p) == 0.0) {
      ctx.PCON(p) = constraint_fixed;
    }
    ctx.PTYPE(p) = type_correlation;
    R[l] = ctx.GAMMAS(p);
  }
  packed_toeplitz(R, n, Ri);
  invert_and_derive(ctx, idks, false, R, Ri, ri);
}

void general(k7vvsf_context &ctx, i8b &idks) {
  const i8b n = ctx.n, p0 = ctx.p0, pk = packed_length(n);
  if (n > corr_general_max_order) {
    too_large(ctx, "general", corr_general_max_order);
    return;
  }
  store_view r, ri;
  if (!make_views(ctx, {{"R", pk, &r}, {"Ri", pk, &ri}}, "General Correlation"))
    return;
  wp *R = values_of(ctx, r), *Ri = values_of(ctx, ri);
  structure_refs(ctx, 9, r.id, 9, ri.id);
  const i8b c = ctx.ncorr;
  // Codes and starting values are settled in the first iteration only; a correlation that is zero
  // later is not restarted here.
  if (ctx.ITER <= 1)
    for (i8b p = p0; p < p0 + c; ++p) {
      if (ctx.PCON(p) == constraint_positive) {
        ctx.PCON(p) = constraint_fixed;
        ctx.GAMMAS(p) = 0.0;
      } else if (ctx.GAMMAS(p) == 0.0 && ctx.PCON(p) < constraint_fixed) {
        ctx.GAMMAS(p) = static_cast<wp>(0.01f);
      }
      ctx.PTYPE(p) = type_correlation;
    }
  // Parameters run along the rows of the strict lower triangle: p0 is (2,1), p0 + 1 is (3,1), p0 +
  // 2 is (3,2).
  for (i8b i = 1; i <= n; ++i) {
    for (i8b j = 1; j < i; ++j)
      R[packed_index(i, j) - 1] = ctx.GAMMAS(p0 - 1 + (i - 1) * (i - 2) / 2 + j);
    R[packed_index(i, i) - 1] = 1.0;
  }
  std::copy(R, R + pk, Ri);
  invert_and_derive(ctx, idks, true, R, Ri, ri);
}

} // namespace

// The order of the tests matters. A short band with one lag must not be taken for uniform, and for
// n = 2 a single correlation fits all three later tests and goes to the general form. Without
// short_band, n = 4 accepts 6, 3 or 1 correlations and rejects other counts with 160.
void l_uniform_banded_or_general_correlation(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, c = ctx.ncorr;
  if (ctx.short_band && c >= 1 && c < n - 1)
    banded(ctx, idks);
  else if (c == n * (n - 1) / 2)
    general(ctx, idks);
  else if (c == n - 1)
    banded(ctx, idks);
  else if (c == 1)
    uniform(ctx, idks);
  else
    idks = 160;
}

} // namespace ondrel
