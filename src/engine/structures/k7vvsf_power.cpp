/*
 * Evaluates the correlation structure of a set of points: l_power finds a usable coordinates entry
 * and passes it, with views of the context's own parameter arrays, to k7vvdg. That routine lets
 * powisp, k7vmat or powexp, chosen by the model code, fill R and its derivatives, then inverts a
 * copy of R and derives the log-determinant, traces and derivative products from the inverse. R
 * and Ri are both split into segments of u packed values, segment 0 for the matrix and segment k
 * for parameter k. The order matters, because the traces and products need the finished inverse.
 * Coordinates and parameters can be changed in place, so a later evaluation starts from the
 * altered values.
 */
#include "engine/structures/k7vvsf_power.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vmat.hpp"
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b code_matern = 9;
// Structure s looks for its coordinates under list code 6000 + s, so structure 3 uses 6003.
constexpr i8b storage_spatial_first = 6000;
constexpr i8b constraint_fixed = 4;

bool range_model(i8b code) {
  return code >= 4 && code <= 7;
}

// The smallest positive Euclidean distance between the n points (1 when there is none).
wp smallest_distance(fspan1<const wp> xy, i8b c, i8b n) {
  // Starts at infinity and skips coincident pairs, so a value that is still infinite at the end
  // means no positive distance was found.
  wp best = std::numeric_limits<wp>::infinity();
  // A coordinate beyond c reads as 0, which turns the hypot below into |dx| for a one-dimensional
  // layout.
  const auto at = [&](i8b i, i8b k) { return k <= c ? xy(xy.lbound() + (i - 1) * c + k - 1) : 0.0; };
  for (i8b i = 2; i <= n; ++i)
    for (i8b j = 1; j < i; ++j) {
      const wp d = std::hypot(at(i, 1) - at(j, 1), at(i, 2) - at(j, 2));
      if (d > 0.0)
        best = std::min(best, d);
    }
  return std::isfinite(best) ? best : 1.0;
}

struct block {
  i8b first = 1, size = 0, offset = 0; // first point, points, packed offset within a u-block
};

} // namespace

// Splits the separation of a pair into d, ruled by theta1, and w, ruled by theta2, so that R =
// theta1^d theta2^w. Both thetas must be positive: k7vvdg clamps them before the call, since the
// derivatives divide by them.
void powexp(error_handler &eh, fspan1<wp> coordinates, i8b c, i8b n, i8b code, i8b p, wp phi1, wp phi2,
            wp theta1, wp theta2, wp *R, wp *dR1, wp *dR2) {
  if (n <= 0)
    return;
  eht_scope scope(eh, "POWEXP");
  const auto x = [&](i8b i, i8b k) -> wp & { return coordinates(coordinates.lbound() + (i - 1) * c + k - 1); };
  const bool two = c >= 2;
  wp shift = -1.0; // 0.01 x the layout's smallest distance, once a repeat needs it
  bool reported = false;
  for (i8b i = 1; i <= n; ++i) {
    for (i8b j = 1; j < i; ++j) {
      const wp dx = x(i, 1) - x(j, 1), dy = two ? x(i, 2) - x(j, 2) : 0.0;
      wp d = 0.0, w = 0.0;
      // The order of the tests decides the metric. For points (0,0) and (3,4) with p = 1, code 1
      // gives 3 + 4 = 7, code 3 gives 5 and code 2 gives 9 + 16 = 25. Code 3 leaves w at 0, so a
      // second parameter gets a zero derivative there.
      if (!two && p == 1 && code != 2)
        d = std::abs(dx);
      else if (code == 3)
        d = std::sqrt(dx * dx + dy * dy);
      else if (code == 1 && p == 1)
        d = std::abs(dx) + std::abs(dy);
      else if (code == 1)
        d = std::abs(dx), w = std::abs(dy);
      else if (!two && p == 1)
        d = dx * dx;
      else if (p == 1)
        d = dx * dx + dy * dy;
      else
        d = dx * dx, w = dy * dy;
      // For the squared metrics this limit means a distance of 1e-6, for the others 1e-12. A
      // one-dimensional repeat is reported but stays in place and goes on to a correlation of
      // about 1.
      if (d + w <= 1e-12) {
        if (!reported)
          eh.eht_add({.message = "Repeated point in spatial layout", .etype = ehs_error});
        reported = true;
        if (two) {
          // The point moves, and its row is formed again from the moved point.
          if (shift < 0.0)
            shift = static_cast<wp>(0.01f) * smallest_distance(coordinates, c, n);
          x(i, 1) += shift;
          x(i, 2) += shift;
          // The loop's increment brings j back to 1. Redoing row i is enough: earlier rows do not
          // involve point i, and later rows read its moved coordinates.
          j = 0;
          continue;
        }
      }
      const wp rho = std::exp(-phi1 * d - phi2 * w);
      const i8b at = packed_index(i, j) - 1;
      R[at] = rho;
      // The derivative of theta1^d is d theta1^(d-1), written here as d rho / theta1. With theta1
      // = 0.5 and d = 5, rho is 0.03125 and the derivative 0.3125.
      dR1[at] = d * rho / theta1;
      if (p >= 2)
        dR2[at] = w * rho / theta2;
    }
    const i8b at = packed_index(i, i) - 1;
    R[at] = 1.0;
    dR1[at] = 0.0;
    if (p >= 2)
      dR2[at] = 0.0;
  }
}

// Evaluates closed forms in t = d / r for pairs nearer than the cutoff. The factor s scales the
// off-diagonal elements while the diagonal stays 1. The two distance extremes are not reset here,
// so the caller must seed them and can gather them over several blocks.
void powisp(fspan1<const wp> coordinates, i8b c, i8b n, i8b code, i8b p, wp cutoff, wp &min_distance,
            wp &max_distance, wp r, wp s, wp *R, wp *dRr, wp *dRs) {
  const auto x = [&](i8b i, i8b k) { return coordinates(coordinates.lbound() + (i - 1) * c + k - 1); };
  constexpr wp two_over_pi = 0.6366197722844561;
  for (i8b i = 1; i <= n; ++i) {
    for (i8b j = 1; j < i; ++j) {
      const wp dx = x(i, 1) - x(j, 1);
      const wp d = c >= 2 ? std::hypot(dx, x(i, 2) - x(j, 2)) : std::abs(dx);
      min_distance = std::min(min_distance, d);
      max_distance = std::max(max_distance, d);
      const i8b at = packed_index(i, j) - 1;
      wp v = 0.0, dv = 0.0;
      // For codes 4 and 5 the cutoff equals r, which keeps t below 1 and so the square root and
      // arcsine within their domains.
      if (d < cutoff) {
        const wp t = d / r;
        switch (code) {
        case 4:
          // With s = 1, r = 2 and d = 1, t is 0.5, v = 1 - 0.25 x 2.75 = 0.3125 and dv = 1.5 x
          // 0.75 / 4 = 0.28125.
          v = s * (1.0 - 0.5 * t * (3.0 - t * t));
          dv = s * 1.5 * d * (1.0 - t * t) / (r * r);
          break;
        case 5:
          v = s * (1.0 - two_over_pi * (t * std::sqrt(1.0 - t * t) + std::asin(t)));
          dv = (1.0 / r) * s * two_over_pi * t * 2.0 * std::sqrt(1.0 - t * t);
          break;
        case 6:
          // Here r is a slope, not a distance: the correlation falls to 0 at d = 1/r, which is why
          // k7vvdg passes 1/r as the cutoff.
          v = s * (1.0 - r * d);
          dv = -d * s;
          break;
        default:
          v = s * (1.0 - d / r);
          dv = d * s / (r * r);
          break;
        }
      }
      R[at] = v;
      dRr[at] = dv;
      if (p >= 2)
        dRs[at] = s != 0.0 ? v / s : 0.0;
    }
    const i8b at = packed_index(i, i) - 1;
    R[at] = 1.0;
    dRr[at] = 0.0;
    if (p >= 2)
      dRs[at] = 0.0;
  }
}

void k7vvdg(error_handler &eh, k7vvdg_args &a) {
  eht_scope scope(eh, "K7VVDG");
  a.status = 0;
  const i8b n = a.n, c = std::max<i8b>(a.c, 1);
  const i8b code = a.descriptor(a.descriptor.lbound());
  const auto th = [&](i8b k) -> wp & { return a.theta(a.theta.lbound() + k - 1); };
  const auto type = [&](i8b k) -> i8b & { return a.types(a.types.lbound() + k - 1); };
  // The blocks: runs of points that name themselves the first of their block open one.
  std::vector<block> blocks;
  const bool blocked = a.descriptor(a.descriptor.lbound() + 3) >= 2;
  if (blocked) {
    const auto pt = [&](i8b i, i8b k) -> i8b & { return a.point_table(a.point_table.lbound() + 2 * (i - 1) + k - 1); };
    // Point 1 opens the first block unconditionally. Second values 1, 1, 3, 3, 3 give blocks
    // starting at points 1 and 3, with sizes 2 and 3, offsets 0 and 3, and u = 3 + 6 = 9.
    blocks.push_back({1, 0, 0});
    pt(1, 1) = 1;
    for (i8b i = 2; i <= n; ++i) {
      if (pt(i, 2) == i)
        blocks.push_back({i, 0, 0});
      pt(i, 1) = static_cast<i8b>(blocks.size());
    }
  } else {
    blocks.push_back({1, n, 0});
  }
  i8b u = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    blocks[b].size = (b + 1 < blocks.size() ? blocks[b + 1].first : n + 1) - blocks[b].first;
    blocks[b].offset = u;
    u += packed_length(blocks[b].size);
  }
  if (blocked)
    a.descriptor(a.descriptor.lbound() + 2) = -u;
  // Matern: defaults, a one-dimensional layout uses range and smoothness only.
  i8b p = a.p;
  // From here p can be smaller than a.p: segments and reference records follow p, while the traces
  // still run to a.p.
  if (code == code_matern && c < 2)
    p = std::min<i8b>(p, 2);
  // Two segments beyond the parameter count keep R + 2u inside the view even when p = 1, where
  // powexp and powisp receive that pointer but do not write through it.
  const i8b views = u * (p + 2);
  i8b ri_id = 0, ri_pos = 0, ri_first = 0, r_id = 0, r_pos = 0, r_first = 0;
  ainv_mtxs &work = *a.work;
  setup_der_mtx_ids_contig(eh, work,
                           {{.length = views, .name = "Ri", .matrix_id = &ri_id, .position = &ri_pos, .first_index = &ri_first},
                            {.length = views, .name = "R", .matrix_id = &r_id, .position = &r_pos, .first_index = &r_first}},
                           "Power", 0.0);
  if (eh.terminate)
    return;
  ainv_mtx &backing = work.m(r_pos);
  // Turns the view's first index, counted from the entry's own lower bound, into a plain pointer
  // that the segment offsets can be added to.
  wp *R = backing.AINV.data() + (r_first - backing.AINV.lbound());
  wp *Ri = work.m(ri_pos).AINV.data() + (ri_first - work.m(ri_pos).AINV.lbound());
  for (i8b id : {ri_id, r_id}) {
    i8b pos = 0;
    work.amtxs_pos_integer_i8b(id, pos);
    if (id > ainv_id_flag && adjust_ainv_pm_integer_i8b(id) <= work.MUSED)
      work.m(adjust_ainv_pm_integer_i8b(id)).nrow = u;
  }
  // The span refers to the stored coordinates themselves, so a point moved by powexp stays moved
  // in the store.
  const auto points = [&](const block &b) {
    return fspan1<wp>(a.coordinates.data() + (b.first - 1) * c, 1, b.size * c);
  };
  // Form R and its derivatives.
  if (range_model(code)) {
    type(1) = 8;
    if (p >= 2)
      type(2) = 5;
    const wp s = p >= 2 ? th(2) : 1.0;
    // A cutoff below the smallest distance would leave every off-diagonal element 0 and the range
    // without influence, so the range is reset and R formed again. With r = 2 and a closest pair
    // at 5, r becomes 15 and the second pass ends the loop; code 6 stores the slope 1/15 instead.
    // A min_d still at 1e10 means there were no closer pairs to judge by.
    for (;;) {
      const wp r = th(1), cutoff = code == 6 ? 1.0 / r : r;
      wp min_d = 1e10, max_d = 0.0;
      for (const block &b : blocks)
        powisp(points(b), c, b.size, code, p, cutoff, min_d, max_d, r, s, R + b.offset, R + u + b.offset,
               R + 2 * u + b.offset);
      if (a.range_lower != nullptr)
        *a.range_lower = static_cast<wp>(1.01f) * min_d;
      if (cutoff >= min_d || min_d >= 1e10)
        break;
      th(1) = code == 6 ? 1.0 / (3.0 * min_d) : 3.0 * min_d;
    }
  } else if (code == code_matern) {
    static constexpr i8b matern_types[] = {9, 10, 11, 12, 6};
    matern_parameters m;
    m.range = th(1);
    for (i8b k = 1; k <= std::min<i8b>(p, 5); ++k)
      type(k) = matern_types[k - 1];
    if (p >= 2)
      m.smoothness = th(2);
    if (p >= 3)
      m.ratio = th(3);
    if (p >= 4)
      m.angle = th(4);
    if (p >= 5) {
      m.power = th(5);
      a.constraints(a.constraints.lbound() + 4) = constraint_fixed;
    }
    for (const block &b : blocks)
      k7vmat(eh, points(b), c, b.size, R + b.offset, u, p, a.constraints, m, 1);
  } else {
    for (i8b k = 1; k <= p; ++k)
      type(k) = 5;
    // Keeps -log finite and positive, from about 0.001 at 0.999 to about 16.1 at 1e-7. The clamped
    // values stay local; the stored parameters are not altered.
    const auto clamp = [](wp v) { return std::min(std::max(v, 1e-7), 0.999); };
    const wp t1 = clamp(th(1)), t2 = p >= 2 ? clamp(th(2)) : 0.0;
    const wp f1 = -std::log(t1), f2 = p >= 2 ? -std::log(t2) : 0.0;
    for (const block &b : blocks)
      powexp(eh, points(b), c, b.size, code, std::min<i8b>(p, 2), f1, f2, t1, t2, R + b.offset,
             R + u + b.offset, R + 2 * u + b.offset);
  }
  if (eh.terminate)
    return;
  // A negligible correlation is cleared together with its derivatives, so that R and the
  // derivative segments agree on which elements are zero.
  for (i8b k = 0; k < u; ++k)
    if (std::abs(R[k]) < 1e-17)
      for (i8b j = 0; j <= p; ++j)
        R[j * u + k] = 0.0;
  // smilm inverts in place, so it works on a copy; R itself is kept as the structure's matrix.
  std::copy(R, R + u, Ri);
  a.log_det = 0.0;
  for (const block &b : blocks) {
    wp ld = 0.0;
    i8b info = 0;
    smilm(eh, fspan1<wp>(Ri + b.offset, 1, packed_length(b.size)), b.size, ld, false, info);
    if (eh.terminate)
      return;
    // The reported order counts within the failing block, not over all points.
    if (info != 0) {
      const std::string text = blocked ? "failed to invert the blocked spartial R matrix (leading minor order="
                                       : "failed to invert the spatial R matrix  (leading minor order=";
      eh.eht_add({.message = text + to_string_integer_i8b(info) + ")",
                  .etype = ehs_error,
                  .terminate = true,
                  .iv = info});
      a.status = info;
      return;
    }
    a.log_det += ld;
  }
  {
    // For a single block, packed positions 1, 3, 6 and 10 are the first four diagonal elements and
    // u is the last, so m is a typical diagonal size to judge rounding noise against. The min
    // keeps small orders in bounds: for two points, u = 3 and the positions read are 1, 3, 3, 3,
    // 3.
    wp m = 0.0;
    for (i8b k : {i8b{1}, i8b{3}, i8b{6}, i8b{10}, u})
      m += Ri[std::min(k, u) - 1];
    m /= 5.0;
    for (i8b k = 0; k < u; ++k)
      if (std::abs(Ri[k]) < 1e-12 * m)
        Ri[k] = 0.0;
  }
  // Traces: every parameter, 0 for one without a derivative (its block holds zeros).
  for (i8b k = 1; k <= a.p; ++k) {
    wp t = 0.0;
    if (k <= p)
      for (const block &b : blocks)
        t += k7vvtr(fspan1<const wp>(Ri + b.offset, 1, packed_length(b.size)),
                    fspan1<const wp>(R + k * u + b.offset, 1, packed_length(b.size)), b.size);
    a.traces(a.traces.lbound() + k - 1) = t;
  }
  // One dense workspace, sized for the largest block, serves all blocks in turn.
  i8b largest = 0;
  for (const block &b : blocks)
    largest = std::max(largest, b.size);
  std::vector<wp> dense;
  for (i8b k = 1; k <= p; ++k) {
    if (!alloc_guarded(eh, sat_mul(largest, largest), sat_mul(largest, largest), sizeof(wp),
                       [&] { dense.assign(static_cast<std::size_t>(largest * largest), 0.0); }))
      return;
    for (const block &b : blocks) {
      const i8b len = packed_length(b.size);
      k7vvaa(fspan1<wp>(Ri + k * u + b.offset, 1, len), fspan1<const wp>(Ri + b.offset, 1, len),
             fspan1<const wp>(R + k * u + b.offset, 1, len), fspan2<wp>(dense.data(), 1, b.size, 1, b.size), b.size);
    }
    const std::string suffix = "Power " + to_string_integer_i8b(k);
    i8b dr_id = 0, dri_id = 0;
    // Segment k gets an id of its own within the storage already registered, at an offset of k u
    // from the start of the view. With u = 10, the second parameter's values are the 21st to 30th.
    setup_der_mtx_id_contig(eh, work, r_pos, r_first - 1 + k * u, u, &dr_id, nullptr, nullptr, nullptr, "R", suffix);
    setup_der_mtx_id_contig(eh, work, ri_pos, ri_first - 1 + k * u, u, &dri_id, nullptr, nullptr, nullptr, "Ri", suffix);
    if (eh.terminate)
      return;
    const i8b rec[6] = {9, a.size1, dr_id, 9, a.size2, dri_id};
    for (i8b r = 0; r < 6; ++r)
      a.derivative_records(a.derivative_records.lbound(1) + r, a.derivative_records.lbound(2) + k - 1) = rec[r];
  }
  const i8b rec[6] = {9, a.size1, r_id, 9, a.size2, ri_id};
  for (i8b r = 0; r < 6; ++r)
    a.structure_record(a.structure_record.lbound() + r) = rec[r];
}

// Leaves idks at 0 when the parameters do not fit the arrays or no entry could be used, sets 130
// once the structure is formed and 140 when a terminating message was raised.
void l_power(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, p0 = ctx.p0, p = std::max<i8b>(ctx.ncorr, 1);
  if (p0 < 1 || p0 + p - 1 > ctx.NGAMMA)
    return;
  // The first coordinates entry of the structure that forms it; an entry that does not serves none.
  use_listed_entry(ctx.known, storage_spatial_first + ctx.s, n, [&](ainv_mtx &e) {
    // A coordinates entry too short for its points fails the structure, never a read past it.
    const i8b ni = e.LAINV.allocated() ? e.LAINV.size() : 0;
    const i8b c = ni >= 2 ? e.LAINV(e.LAINV.lbound() + 1) : 0;
    const bool blocked = ni >= 4 && e.LAINV(e.LAINV.lbound() + 3) >= 2;
    // The entry's own sizes are tested before spans are laid over it. Ten points in two dimensions
    // need 20 coordinates, and 4 + 20 integers when blocked.
    if (ni < 4 || c < 1 || c > 2 || !e.AINV.allocated() || e.AINV.size() < n * c || (blocked && ni < 4 + 2 * n))
      return false;
    // The spans point straight into the context, so a reset range, the type codes, the traces and
    // the reference records take effect there without being copied back. The range bound is passed
    // on when its array covers p0.
    k7vvdg_args a{.coordinates = fspan1<wp>(e.AINV.data(), 1, e.AINV.size()),
                  .descriptor = fspan1<i8b>(e.LAINV.data(), 1, 4),
                  .c = c,
                  .point_table = blocked ? fspan1<i8b>(e.LAINV.data() + 4, 1, 2 * n) : fspan1<i8b>{},
                  .n = n,
                  .theta = fspan1<wp>(&ctx.GAMMAS(p0), 1, p),
                  .types = fspan1<i8b>(&ctx.PTYPE(p0), 1, p),
                  .constraints = fspan1<i8b>(&ctx.PCON(p0), 1, p),
                  .p = p,
                  .range_lower = ctx.more.range_lower.data() != nullptr && ctx.more.range_lower.ubound() >= p0 &&
                                         ctx.more.range_lower.lbound() <= p0
                                     ? &ctx.more.range_lower(p0)
                                     : nullptr,
                  .work = &ctx.work,
                  .size1 = ctx.OSCALE,
                  .size2 = ctx.OSCINV,
                  .derivative_records = fspan2<i8b>(&ctx.GAMREF(1, p0), 1, 6, 1, p),
                  .structure_record = ctx.structure_pair(ctx.s),
                  .traces = fspan1<wp>(&ctx.DLDET(p0), 1, p)};
    // Blocked structures store their blocks one after another, a layout the equations do not read.
    if (blocked) {
      ctx.eh.eht_add({.message = "block-diagonal spatial structures over groups of points are not "
                                 "implemented yet",
                      .ecode = ehc_not_implemented,
                      .terminate = true});
      idks = 140;
      return true;
    }
    k7vvdg(ctx.eh, a);
    // Tested before the status, because a failed inversion sets both and has to end as 140 rather
    // than as an entry that could not be used.
    if (ctx.eh.terminate) {
      idks = 140;
      return true;
    }
    if (a.status != 0)
      return false;
    ctx.STRLDET(ctx.s) = a.log_det;
    idks = 130;
    return true;
  });
}

} // namespace ondrel
