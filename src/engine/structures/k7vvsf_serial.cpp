#include "engine/structures/k7vvsf_serial.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/k7vvsf_identity.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/to_string_utilities.hpp"

#include <array>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace k7vvsf_serial_detail {

bool make_views(k7vvsf_context &ctx, std::initializer_list<view_request> views, const char *title) {
  std::vector<contig_view_group> groups;
  groups.reserve(views.size());
  for (const view_request &v : views)
    groups.push_back({.length = v.length,
                      .name = v.name ? std::optional<std::string_view>(v.name) : std::nullopt,
                      .matrix_id = &v.out->id,
                      .position = &v.out->pos,
                      .first_index = &v.out->first});
  setup_der_mtx_ids_contig(ctx.eh, ctx.work, std::span<const contig_view_group>(groups), title, 0.0);
  return !ctx.eh.terminate;
}

wp *values_of(k7vvsf_context &ctx, const store_view &v) {
  ainv_mtx &e = ctx.work.m(v.pos);
  return e.AINV.data() + (v.first - e.AINV.lbound());
}

void structure_refs(k7vvsf_context &ctx, i8b k1, i8b id1, i8b k2, i8b id2) {
  const fspan1<i8b> pair = ctx.structure_pair(ctx.s);
  const i8b v[6] = {k1, ctx.OSCALE, id1, k2, ctx.OSCINV, id2};
  for (i8b r = 0; r < 6; ++r)
    pair(1 + r) = v[r];
}

void parameter_refs(k7vvsf_context &ctx, i8b p, i8b k1, i8b id1, i8b k2, i8b id2) {
  l_stlbri(ctx, p, {k1, ctx.OSCALE, id1, k2, ctx.OSCINV, id2});
}

bool work_vector(k7vvsf_context &ctx, std::vector<wp> &v, i8b size) {
  try {
    v.assign(static_cast<std::size_t>(size), 0.0);
  } catch (const std::bad_alloc &) {
    ctx.eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
    return false;
  }
  return true;
}

void packed_toeplitz(const wp *t, i8b n, wp *p) {
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      p[packed_index(i, j) - 1] = t[i - j];
}

void inversion_failed(k7vvsf_context &ctx, const char *what, i8b minor, bool terminate) {
  ctx.eh.eht_add({.message = std::string("failed to invert the ") + what +
                             " structure (leading minor order=" + to_string_integer_i8b(minor) + ")",
                  .etype = terminate ? ehs_error : ehs_warning,
                  .terminate = terminate,
                  .iv = minor});
}

} // namespace k7vvsf_serial_detail

using namespace k7vvsf_serial_detail;

namespace {

constexpr i8b type_correlation = 3;
constexpr i8b constraint_bound = 7;

i8b &field(k7vvsf_context &ctx, i8b f) {
  return ctx.STRUC(f, ctx.s);
}

// Position of element (j + k, j) of a band vector of order n, from 0.
i8b band_at(i8b n, i8b k, i8b j) {
  return k * n - k * (k - 1) / 2 + j - 1;
}

// A dimension too short for the order: the structure becomes an AR1 of its first parameter. A
// structure with scale parameters cannot drop its other correlations so (the job refuses it before
// the fit); here it ends the run rather than fit another model.
void reduce_to_ar1(k7vvsf_context &ctx, i8b &idks) {
  if (field(ctx, 2) != ctx.ncorr) {
    ctx.eh.eht_add({.message = "too few levels for this AR structure",
                    .etype = ehs_error,
                    .terminate = true,
                    .iv = ctx.n});
    return;
  }
  field(ctx, 3) = 1;
  field(ctx, 2) = 1;
  idks = 100;
}

// --- AR1 -----------------------------------------------------------------------------------------------

// The subsection code of each position from the structure's data entry (empty: one section); false
// when the driver must return.
bool subsection_codes(k7vvsf_context &ctx, std::vector<i8b> &codes) {
  codes.clear();
  if (ctx.minus_field9 <= 0)
    return true;
  const i8b n = ctx.n;
  i8b pos = 0;
  ctx.known.amtxs_pos_integer_i8b(ctx.minus_field9, pos);
  const ainv_mtx *e = pos > 0 ? &ctx.known.m(pos) : nullptr;
  if (!e || !e->LAINV.allocated() || e->LAINV.size() < 2 * n) {
    ctx.eh.eht_add({.message = "structure " + to_string_integer_i8b(ctx.s) + " names the subsection entry " +
                               to_string_integer_i8b(ctx.minus_field9) +
                               ", which does not hold two codes for each of its " + to_string_integer_i8b(n) +
                               " positions",
                    .etype = ehs_internal,
                    .iv = ctx.minus_field9});
    return false;
  }
  try {
    codes.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    ctx.eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  const i8b lb = e->LAINV.lbound();
  for (i8b k = 0; k < n; ++k)
    codes[static_cast<std::size_t>(k)] = e->LAINV(lb + 2 * k);
  return true;
}

// An AR1 of order 1 becomes an identity. When it carries a variance as well, that variance stays the
// identity's parameter and the correlation leaves the fit (marked missing).
void ar1_to_identity(k7vvsf_context &ctx) {
  field(ctx, 3) = 0;
  field(ctx, 2) -= 1;
  if (field(ctx, 2) <= 0) {
    field(ctx, 2) = 0;
    field(ctx, 4) = field(ctx, 5) = field(ctx, 6) = 0;
    return;
  }
  ctx.GAMMAS(ctx.p0) = missing_value;
  field(ctx, 4) = ctx.p0 + 1;
  field(ctx, 13) = 0;
}

wp small_to_zero(wp x) {
  return std::abs(x) <= 1e-20 ? 0.0 : x;
}

} // namespace

void l_ar1(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0;
  if (n == 1) {
    ar1_to_identity(ctx);
    idks = 100;
    return;
  }
  ctx.PTYPE(p0) = type_correlation;
  // The iteration keeps its bound in (0, 0.98]; a caller that gives none gets that default.
  wp bound = ctx.more.ar_bound;
  if (!(bound > 0.0 && bound < 1.0))
    bound = 0.98;
  wp rho = ctx.GAMMAS(p0);
  if (std::abs(rho) >= bound) {
    rho = std::copysign(bound, rho);
    ctx.GAMMAS(p0) = rho;
    ctx.PCON(p0) = constraint_bound;
  }
  if (field(ctx, 2) == 2 && ctx.PCON(p0 + 1) == constraint_bound)
    ctx.PCON(p0) = constraint_bound;
  std::vector<i8b> codes;
  if (!subsection_codes(ctx, codes))
    return;
  store_view dRi1, dRi2, Ri, Ri2, dR1, R;
  if (!make_views(ctx,
                  {{"dRi1", n - 1, &dRi1},
                   {"dRi2", n, &dRi2},
                   {"Ri", n - 1, &Ri},
                   {"Ri2", n, &Ri2},
                   {"dR1", n, &dR1},
                   {"R", n, &R}},
                  "AR1"))
    return;
  wp *r = values_of(ctx, R), *dr = values_of(ctx, dR1);
  wp *q = values_of(ctx, Ri), *dq = values_of(ctx, dRi1); // each continues in the view after it
  const wp c = 1.0 - rho * rho, c2 = c * c;
  const bool corr = ctx.corr_form;
  // Start values of V and dV/dρ; the ends, interior and off-diagonal of V^-1 and of -dV^-1/dρ; and
  // both for a section of one position, where V^-1 is 1/V.
  const wp r0 = corr ? 1.0 : 1.0 / c, dr0 = corr ? 0.0 : 2.0 * rho / c2;
  const wp d1 = corr ? 1.0 / c : 1.0;
  const wp dend = corr ? -2.0 * rho / c2 : 0.0, dinner = corr ? -4.0 * rho / c2 : -2.0 * rho;
  const wp doff = corr ? (1.0 + rho * rho) / c2 : 1.0;
  const wp single = corr ? 1.0 : c, dsingle = corr ? 0.0 : 2.0 * rho;
  const auto starts = [&](i8b k) {
    return k == 0 || k == n || (!codes.empty() && codes[static_cast<std::size_t>(k)] != codes[static_cast<std::size_t>(k - 1)]);
  };
  i8b u = 1;
  r[0] = r0;
  dr[0] = dr0;
  for (i8b k = 1; k < n; ++k) {
    if (starts(k)) {
      r[k] = r0;
      dr[k] = dr0;
      ++u;
    } else {
      r[k] = small_to_zero(rho * r[k - 1]);
      dr[k] = small_to_zero(rho * dr[k - 1] + r[k - 1]);
    }
  }
  for (i8b k = 0; k < n; ++k) {
    const bool first = starts(k), last = starts(k + 1);
    q[k] = first && last ? single : first || last ? d1 : (1.0 + rho * rho) * d1;
    dq[k] = first && last ? dsingle : first || last ? dend : dinner;
    if (k > 0) {
      q[n + k - 1] = first ? 0.0 : -rho * d1;
      dq[n + k - 1] = first ? 0.0 : doff;
    }
  }
  if (u > n / 2)
    ctx.eh.eht_add({.message = "possible subsection error: Check order of data", .etype = ehs_warning});
  const wp lc = std::log(std::abs(c));
  const wp nu = static_cast<wp>(n - u), uu = static_cast<wp>(u);
  ctx.STRLDET(ctx.s) = corr ? nu * lc : -uu * lc;
  ctx.DLDET(p0) = corr ? -2.0 * rho * nu / c : 2.0 * uu * rho / c;
  structure_refs(ctx, 2, R.id, 3, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 3, dRi1.id);
}

namespace {

// --- AR2 and SAR1: closed forms -------------------------------------------------------------------------

// The band (half-width p) of G + s Σ_t (c_t e_t' + e_t c_t'), t = p+1..n, where c_t holds c[k] at position
// t - k and e_t likewise, and G (p x p, row-major) sits in the leading block. With e = c and s = 1/2 it
// is the inverse of the autocovariance matrix of an AR(p) of unit innovation variance (G the inverse of
// its leading p x p block); with e = dc and s = 1 its derivative. Needs n > p.
void ar_band(i8b n, i8b p, const wp *c, const wp *e, const wp *G, wp s, wp *out) {
  for (i8b k = 0; k <= p; ++k)
    for (i8b j = 1; j + k <= n; ++j) {
      const i8b i = j + k;
      wp v = i <= p ? G[(i - 1) * p + (j - 1)] : 0.0;
      for (i8b t = std::max(p + 1, i); t <= std::min(n, j + p); ++t)
        v += s * (c[t - i] * e[t - j] + e[t - i] * c[t - j]);
      out[band_at(n, k, j)] = v;
    }
}

// One derivative direction (a, b) in (φ1, φ2), its outputs and its log-determinant derivative.
struct ar2_direction {
  wp a, b;
  wp *dR, *dRi;
  wp dldet = 0.0;
};

// V of the AR2 (φ1, φ2) over n >= 3 positions: R (Toeplitz), Ri (band of V^-1), log|V|, and per
// direction dR, dRi = the band of V^-1 (dV) V^-1 = -dV^-1 and d log|V|. False on memory failure.
bool ar2_closed(k7vvsf_context &ctx, wp phi1, wp phi2, wp *R, wp *Ri, wp &ldet,
                std::vector<ar2_direction> &dirs) {
  const i8b n = ctx.n, nb = 3 * n - 3;
  const bool corr = ctx.corr_form;
  std::vector<wp> rho, drho, Q, dQ;
  if (!work_vector(ctx, rho, n) || !work_vector(ctx, drho, n) || !work_vector(ctx, Q, nb) ||
      !work_vector(ctx, dQ, nb))
    return false;
  const wp E = (1.0 - phi2) * (1.0 - phi2) - phi1 * phi1, M = (1.0 + phi2) * E;
  const wp g0 = (1.0 - phi2) / M, D = (1.0 + phi2) * (1.0 + phi2) * E;
  rho[0] = 1.0;
  rho[1] = phi1 / (1.0 - phi2);
  for (i8b k = 2; k < n; ++k)
    rho[k] = phi1 * rho[k - 1] + phi2 * rho[k - 2];
  const wp c[3] = {1.0, -phi1, -phi2};
  const wp G[4] = {1.0 - phi2 * phi2, -phi1 * (1.0 + phi2), -phi1 * (1.0 + phi2), 1.0 - phi2 * phi2};
  ar_band(n, 2, c, c, G, 0.5, Q.data());
  const wp scale = corr ? g0 : 1.0;
  for (i8b k = 0; k < n; ++k)
    R[k] = corr ? rho[k] : g0 * rho[k];
  for (i8b k = 0; k < nb; ++k)
    Ri[k] = scale * Q[k];
  ldet = -std::log(std::abs(D)) - (corr ? static_cast<wp>(n) * std::log(std::abs(g0)) : 0.0);
  for (ar2_direction &d : dirs) {
    const wp a = d.a, b = d.b;
    const wp dE = -2.0 * phi1 * a - 2.0 * (1.0 - phi2) * b, dM = b * E + (1.0 + phi2) * dE;
    const wp dg0 = (-b * M - (1.0 - phi2) * dM) / (M * M);
    const wp dD = 2.0 * (1.0 + phi2) * b * E + (1.0 + phi2) * (1.0 + phi2) * dE;
    drho[0] = 0.0;
    drho[1] = a / (1.0 - phi2) + phi1 * b / ((1.0 - phi2) * (1.0 - phi2));
    for (i8b k = 2; k < n; ++k)
      drho[k] = a * rho[k - 1] + b * rho[k - 2] + phi1 * drho[k - 1] + phi2 * drho[k - 2];
    for (i8b k = 0; k < n; ++k)
      d.dR[k] = corr ? drho[k] : dg0 * rho[k] + g0 * drho[k];
    const wp dc[3] = {0.0, -a, -b};
    const wp dG[4] = {-2.0 * phi2 * b, -a * (1.0 + phi2) - phi1 * b, -a * (1.0 + phi2) - phi1 * b,
                      -2.0 * phi2 * b};
    ar_band(n, 2, c, dc, dG, 1.0, dQ.data());
    for (i8b k = 0; k < nb; ++k)
      d.dRi[k] = -(scale * dQ[k] + (corr ? dg0 * Q[k] : 0.0));
    d.dldet = -dD / D - (corr ? static_cast<wp>(n) * dg0 / g0 : 0.0);
  }
  return true;
}

// Divides both by |x| + 0.01 when |x| > 0.99.
void shrink_pair(wp x, wp &u, wp &v) {
  if (std::abs(x) > 0.99) {
    const wp d = std::abs(x) + 0.01;
    u /= d;
    v /= d;
  }
}

} // namespace

void l_ar2(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0;
  if (n < 3) {
    reduce_to_ar1(ctx, idks);
    return;
  }
  ctx.PTYPE(p0) = ctx.PTYPE(p0 + 1) = type_correlation;
  wp phi1 = ctx.GAMMAS(p0), phi2 = ctx.GAMMAS(p0 + 1);
  shrink_pair(phi1 + phi2, phi1, phi2);
  shrink_pair(phi2 - phi1, phi1, phi2);
  ctx.GAMMAS(p0) = phi1;
  ctx.GAMMAS(p0 + 1) = phi2;
  store_view dRi2, dRi1, Ri, dR2, dR1, R;
  const i8b nb = 3 * n - 3;
  if (!make_views(ctx,
                  {{"dRi2", nb, &dRi2},
                   {"dRi1", nb, &dRi1},
                   {"Ri", nb, &Ri},
                   {"dR2", n, &dR2},
                   {"dR1", n, &dR1},
                   {"R", n, &R}},
                  "AR2"))
    return;
  std::vector<ar2_direction> dirs{{1.0, 0.0, values_of(ctx, dR1), values_of(ctx, dRi1)},
                                  {0.0, 1.0, values_of(ctx, dR2), values_of(ctx, dRi2)}};
  wp ldet = 0.0;
  if (!ar2_closed(ctx, phi1, phi2, values_of(ctx, R), values_of(ctx, Ri), ldet, dirs))
    return;
  ctx.STRLDET(ctx.s) = ldet;
  ctx.DLDET(p0) = dirs[0].dldet;
  ctx.DLDET(p0 + 1) = dirs[1].dldet;
  structure_refs(ctx, 2, R.id, 4, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 4, dRi1.id);
  parameter_refs(ctx, p0 + 1, 2, dR2.id, 4, dRi2.id);
}

void l_sar1(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0;
  if (n < 3) {
    reduce_to_ar1(ctx, idks);
    return;
  }
  ctx.PTYPE(p0) = type_correlation;
  wp rho = ctx.GAMMAS(p0);
  if (std::abs(rho) > 0.995)
    rho /= std::abs(rho) + 0.01;
  ctx.GAMMAS(p0) = rho;
  store_view dRi1, Ri, dR1, R;
  const i8b nb = 3 * n - 3;
  if (!make_views(ctx, {{"dRi1", nb, &dRi1}, {"Ri", nb, &Ri}, {"dR1", n, &dR1}, {"R", n, &R}}, "SAR1"))
    return;
  // φ1 = ρ, φ2 = -ρ²/4: d/dρ = d/dφ1 - (ρ/2) d/dφ2.
  std::vector<ar2_direction> dirs{{1.0, -0.5 * rho, values_of(ctx, dR1), values_of(ctx, dRi1)}};
  wp ldet = 0.0;
  if (!ar2_closed(ctx, rho, -0.25 * rho * rho, values_of(ctx, R), values_of(ctx, Ri), ldet, dirs))
    return;
  ctx.STRLDET(ctx.s) = ldet;
  ctx.DLDET(p0) = dirs[0].dldet;
  structure_refs(ctx, 2, R.id, 4, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 4, dRi1.id);
}

namespace {

// --- AR3 and SAR2: inverted numerically ------------------------------------------------------------------

// One derivative direction in (φ1, φ2, φ3), its outputs (n and 4n - 6 values) and its parameter.
struct ar3_direction {
  std::array<wp, 3> dphi;
  wp *dR, *dRi;
  i8b p;
};

// The correlations of the AR3 (φ1, φ2, φ3) at lags 0..n-1 (n >= 4) and their partial derivatives.
void ar3_correlations(const std::array<wp, 3> &phi, i8b n, wp *rho, std::array<wp *, 3> drho) {
  const wp N = phi[0] + phi[1] * phi[2];
  const wp Dn = 1.0 - phi[1] - phi[0] * phi[2] - phi[2] * phi[2];
  const wp dN[3] = {1.0, phi[2], phi[1]}, dDn[3] = {-phi[2], -1.0, -phi[0] - 2.0 * phi[2]};
  rho[0] = 1.0;
  rho[1] = N / Dn;
  rho[2] = (phi[0] + phi[2]) * rho[1] + phi[1];
  for (i8b k = 3; k < n; ++k)
    rho[k] = phi[0] * rho[k - 1] + phi[1] * rho[k - 2] + phi[2] * rho[k - 3];
  for (i8b m = 0; m < 3; ++m) {
    wp *d = drho[static_cast<std::size_t>(m)];
    d[0] = 0.0;
    d[1] = (dN[m] * Dn - N * dDn[m]) / (Dn * Dn);
    d[2] = (m != 1 ? rho[1] : 1.0) + (phi[0] + phi[2]) * d[1];
    for (i8b k = 3; k < n; ++k)
      d[k] = rho[k - 1 - m] + phi[0] * d[k - 1] + phi[1] * d[k - 2] + phi[2] * d[k - 3];
  }
}

// The correlation form of the AR3 (φ1, φ2, φ3): R, the band of V^-1, log|V|, and per direction dR, the
// band of V^-1 (dV) V^-1 and d log|V|; dR3 (when given) receives dR/dφ3. False when the driver must
// return (memory, or V not positive definite: reported, terminating, naming `what`).
bool ar3_numeric(k7vvsf_context &ctx, const std::array<wp, 3> &phi, wp *R, wp *Ri, wp *dR3,
                 const std::vector<ar3_direction> &dirs, const char *what) {
  const i8b n = ctx.n, pk = packed_length(n), nb = 4 * n - 6;
  std::vector<wp> d0, d1, d2, V, D;
  if (!work_vector(ctx, d0, n) || !work_vector(ctx, d1, n) || !work_vector(ctx, d2, n) ||
      !work_vector(ctx, V, pk) || !work_vector(ctx, D, pk))
    return false;
  ar3_correlations(phi, n, R, {d0.data(), d1.data(), d2.data()});
  for (const ar3_direction &d : dirs)
    for (i8b k = 0; k < n; ++k)
      d.dR[k] = d.dphi[0] * d0[k] + d.dphi[1] * d1[k] + d.dphi[2] * d2[k];
  if (dR3)
    std::copy(d2.begin(), d2.end(), dR3);
  packed_toeplitz(R, n, V.data());
  const fspan1<wp> Vs(V.data(), 1, pk);
  wp ldet = 0.0;
  i8b info = 0;
  smilm(ctx.eh, Vs, n, ldet, false, info);
  if (ctx.eh.terminate)
    return false;
  if (info != 0) {
    inversion_failed(ctx, what, info, true);
    return false;
  }
  ctx.STRLDET(ctx.s) = ldet;
  l_k7vvp7(ctx, Vs, fspan1<wp>(Ri, 1, nb));
  for (const ar3_direction &d : dirs) {
    wp t = 0.0;
    l_k7vvsa(ctx, fspan1<const wp>(d.dR, 1, n), Vs, t, fspan1<wp>(D.data(), 1, pk));
    if (ctx.eh.terminate)
      return false;
    l_k7vvp7(ctx, fspan1<const wp>(D.data(), 1, pk), fspan1<wp>(d.dRi, 1, nb));
    ctx.DLDET(d.p) = t;
  }
  return !ctx.eh.terminate;
}

} // namespace

void l_ar3(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0;
  if (n <= 3) {
    reduce_to_ar1(ctx, idks);
    return;
  }
  for (i8b k = 0; k < 3; ++k)
    ctx.PTYPE(p0 + k) = type_correlation;
  store_view dRi3, dRi2, dRi1, Ri, dR3, dR2, dR1, R;
  const i8b nb = 4 * n - 6;
  if (!make_views(ctx,
                  {{"dRi3", nb, &dRi3},
                   {"dRi2", nb, &dRi2},
                   {"dRi1", nb, &dRi1},
                   {"Ri", nb, &Ri},
                   {"dR3", n, &dR3},
                   {"dR2", n, &dR2},
                   {"dR1", n, &dR1},
                   {"R", n, &R}},
                  "AR3"))
    return;
  const std::vector<ar3_direction> dirs{
      {{1.0, 0.0, 0.0}, values_of(ctx, dR1), values_of(ctx, dRi1), p0},
      {{0.0, 1.0, 0.0}, values_of(ctx, dR2), values_of(ctx, dRi2), p0 + 1},
      {{0.0, 0.0, 1.0}, values_of(ctx, dR3), values_of(ctx, dRi3), p0 + 2}};
  const std::array<wp, 3> phi{ctx.GAMMAS(p0), ctx.GAMMAS(p0 + 1), ctx.GAMMAS(p0 + 2)};
  if (!ar3_numeric(ctx, phi, values_of(ctx, R), values_of(ctx, Ri), nullptr, dirs, "AR3"))
    return;
  structure_refs(ctx, 2, R.id, 5, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 5, dRi1.id);
  parameter_refs(ctx, p0 + 1, 2, dR2.id, 5, dRi2.id);
  parameter_refs(ctx, p0 + 2, 2, dR3.id, 5, dRi3.id);
}

void l_sar2(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0;
  if (n <= 3) {
    reduce_to_ar1(ctx, idks);
    return;
  }
  ctx.PTYPE(p0) = ctx.PTYPE(p0 + 1) = type_correlation;
  const wp a = ctx.GAMMAS(p0);
  wp b = ctx.GAMMAS(p0 + 1);
  if (a == b) // a double root of multiplicity three has no derivative in this parameterisation
    b *= 0.98;
  ctx.GAMMAS(p0 + 1) = b;
  store_view dR3, dRi2, dRi1, Ri, dR2, dR1, R;
  const i8b nb = 4 * n - 6;
  if (!make_views(ctx,
                  {{"dR3", n, &dR3},
                   {"dRi2", nb, &dRi2},
                   {"dRi1", nb, &dRi1},
                   {"Ri", nb, &Ri},
                   {"dR2", n, &dR2},
                   {"dR1", n, &dR1},
                   {"R", n, &R}},
                  "SAR2"))
    return;
  // (1 - a z)(1 - b z)²: φ1 = a + 2b, φ2 = -(b² + 2ab), φ3 = ab².
  const std::vector<ar3_direction> dirs{
      {{1.0, -2.0 * b, b * b}, values_of(ctx, dR1), values_of(ctx, dRi1), p0},
      {{2.0, -2.0 * b - 2.0 * a, 2.0 * a * b}, values_of(ctx, dR2), values_of(ctx, dRi2), p0 + 1}};
  const std::array<wp, 3> phi{a + 2.0 * b, -(b * b + 2.0 * a * b), a * b * b};
  if (!ar3_numeric(ctx, phi, values_of(ctx, R), values_of(ctx, Ri), values_of(ctx, dR3), dirs, "SAR3"))
    return;
  structure_refs(ctx, 2, R.id, 5, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 5, dRi1.id);
  parameter_refs(ctx, p0 + 1, 2, dR2.id, 5, dRi2.id);
}

namespace {

// --- MA and ARMA ---------------------------------------------------------------------------------------------

// Ri V Ri into dRi (packed) for the packed Toeplitz V of first column dR; returns tr(Ri V). False on
// memory failure.
bool congruence(k7vvsf_context &ctx, const wp *dR, const wp *Ri, wp *dRi, std::vector<wp> &dV,
                std::vector<wp> &W, wp &trace) {
  const i8b n = ctx.n, pk = packed_length(n);
  if ((dV.empty() && !work_vector(ctx, dV, pk)) || (W.empty() && !work_vector(ctx, W, n * n)))
    return false;
  packed_toeplitz(dR, n, dV.data());
  const fspan1<const wp> X(Ri, 1, pk), Y(dV.data(), 1, pk);
  k7vvaa(fspan1<wp>(dRi, 1, pk), X, Y, fspan2<wp>(W.data(), 1, n, 1, n), n);
  trace = k7vvtr(X, Y, n);
  return true;
}

// Divides the lag values of a unit-innovation Toeplitz vector and its derivatives by lag 0.
void to_correlations(i8b n, wp *g, wp *dg) {
  const wp g0 = g[0], d0 = dg[0];
  for (i8b k = 0; k < n; ++k)
    dg[k] = (dg[k] * g0 - g[k] * d0) / (g0 * g0);
}

} // namespace

void l_ma1(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0, pk = packed_length(n), nr = std::max<i8b>(n, 2);
  ctx.PTYPE(p0) = type_correlation;
  wp theta = ctx.GAMMAS(p0);
  if (std::abs(theta) > 0.99)
    theta = std::copysign(0.995, theta);
  ctx.GAMMAS(p0) = theta;
  store_view dRi1, Ri, dR1, R;
  if (!make_views(ctx, {{"dRi1", pk, &dRi1}, {"Ri", pk, &Ri}, {"dR1", nr, &dR1}, {"R", nr, &R}}, "MA1"))
    return;
  wp *r = values_of(ctx, R), *dr = values_of(ctx, dR1), *ri = values_of(ctx, Ri);
  r[0] = 1.0 + theta * theta;
  r[1] = -theta;
  dr[0] = 2.0 * theta;
  dr[1] = -1.0;
  if (ctx.corr_form) {
    to_correlations(2, r, dr);
    r[1] /= r[0];
    r[0] = 1.0;
  }
  // log|V| of the tridiagonal Toeplitz (d, c) by the ratios D_k / D_(k-1) of its leading minors.
  const wp d = r[0], c = r[1];
  wp ratio = d, ldet = std::log(std::abs(d));
  for (i8b k = 2; k <= n; ++k) {
    ratio = d - c * c / ratio;
    ldet += std::log(std::abs(ratio));
  }
  k7vvma(d, c, fspan1<wp>(ri, 1, pk), n);
  std::vector<wp> dV, W;
  wp t = 0.0;
  if (!congruence(ctx, dr, ri, values_of(ctx, dRi1), dV, W, t))
    return;
  ctx.STRLDET(ctx.s) = ldet;
  ctx.DLDET(p0) = t;
  structure_refs(ctx, 2, R.id, 9, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 9, dRi1.id);
}

void l_ma2_or_arma(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0, pk = packed_length(n);
  if (n < 3) {
    reduce_to_ar1(ctx, idks);
    return;
  }
  ctx.PTYPE(p0) = ctx.PTYPE(p0 + 1) = type_correlation;
  store_view dRi2, Ri, dRi1, dR2, R, dR1;
  if (!make_views(ctx,
                  {{"dRi2", pk, &dRi2},
                   {"Ri", pk, &Ri},
                   {"dRi1", pk, &dRi1},
                   {"dR2", n, &dR2},
                   {"R", n, &R},
                   {"dR1", n, &dR1}},
                  "MA2 or ARMA"))
    return;
  const bool arma = ctx.class_code == 3;
  wp P = ctx.GAMMAS(p0), Q = ctx.GAMMAS(p0 + 1);
  if (P == 0.0)
    P = 0.01;
  if (Q == 0.0)
    Q = 0.01;
  if (P == Q)
    Q *= 0.9;
  if (!arma) {
    shrink_pair(P + Q, P, Q);
    shrink_pair(Q - P, P, Q);
  } else {
    if (std::abs(P) > 0.999)
      P = std::copysign(0.999, P);
    if (std::abs(Q) > 0.995)
      Q = std::copysign(0.995, Q);
    if (std::abs((P - Q) * (1.0 - P * Q)) > 1.0 + Q * Q - 2.0 * P * Q) {
      const wp dv = std::abs(1.01 * P * Q);
      P /= dv;
      Q /= dv;
    }
  }
  ctx.GAMMAS(p0) = P;
  ctx.GAMMAS(p0 + 1) = Q;
  wp *g = values_of(ctx, R), *gP = values_of(ctx, dR1), *gQ = values_of(ctx, dR2);
  std::fill(g, g + n, 0.0);
  std::fill(gP, gP + n, 0.0);
  std::fill(gQ, gQ + n, 0.0);
  // Autocovariances of the process of unit innovation variance and their derivatives.
  if (!arma) {
    g[0] = 1.0 + P * P + Q * Q;
    g[1] = -P + P * Q;
    g[2] = -Q;
    gP[0] = 2.0 * P;
    gP[1] = -1.0 + Q;
    gQ[0] = 2.0 * Q;
    gQ[1] = P;
    gQ[2] = -1.0;
  } else {
    const wp phi = P, th = Q, w = 1.0 - phi * phi, A = 1.0 + th * th - 2.0 * phi * th;
    const wp h = (1.0 - phi * th) * (phi - th);
    g[0] = A / w;
    gP[0] = (-2.0 * th * w + 2.0 * phi * A) / (w * w);
    gQ[0] = (2.0 * th - 2.0 * phi) / w;
    g[1] = h / w;
    gP[1] = ((1.0 - 2.0 * phi * th + th * th) * w + 2.0 * phi * h) / (w * w);
    gQ[1] = (-phi * phi + 2.0 * phi * th - 1.0) / w;
    for (i8b k = 2; k < n; ++k) {
      g[k] = phi * g[k - 1];
      gP[k] = g[k - 1] + phi * gP[k - 1];
      gQ[k] = phi * gQ[k - 1];
    }
  }
  if (ctx.corr_form) {
    to_correlations(n, g, gP);
    to_correlations(n, g, gQ);
    const wp g0 = g[0];
    for (i8b k = 0; k < n; ++k)
      g[k] /= g0;
  }
  wp *ri = values_of(ctx, Ri);
  packed_toeplitz(g, n, ri);
  wp ldet = 0.0;
  i8b info = 0;
  smilm(ctx.eh, fspan1<wp>(ri, 1, pk), n, ldet, false, info);
  if (ctx.eh.terminate)
    return;
  if (info != 0) {
    inversion_failed(ctx, "ARMA", info, true);
    return;
  }
  ctx.STRLDET(ctx.s) = ldet;
  std::vector<wp> dV, W;
  wp t1 = 0.0, t2 = 0.0;
  if (!congruence(ctx, gP, ri, values_of(ctx, dRi1), dV, W, t1) ||
      !congruence(ctx, gQ, ri, values_of(ctx, dRi2), dV, W, t2))
    return;
  ctx.DLDET(p0) = t1;
  ctx.DLDET(p0 + 1) = t2;
  structure_refs(ctx, 2, R.id, 9, Ri.id);
  parameter_refs(ctx, p0, 2, dR1.id, 9, dRi1.id);
  parameter_refs(ctx, p0 + 1, 2, dR2.id, 9, dRi2.id);
}

} // namespace ondrel
