// Correlation structures over points in one or two dimensions (structure class 6): the power family
// (exponential, Gaussian, Euclidean), the isotropic range models (spherical, circular, linear, linear
// variance) and the Matern model, one block or block diagonal over runs of points. k7vvdg forms R, its
// derivatives, R^-1, R^-1 (dR/dθ) R^-1, log|R| and tr(R^-1 dR/dθ) in the working store; l_power is the
// class procedure of the evaluation driver (k7vvsf.hpp) that finds the structure's coordinates in the
// job's known-matrix store and hands them to k7vvdg.
//
// Model codes: 1 EXP, 2 GAU, 3 EUC (powexp), 4 SPH, 5 CIR, 6 LIN, 7 LVR (powisp), 9 MAT (k7vmat); any
// other code is evaluated by powexp. Packed triangles are lower triangles by rows (packed_triangle.hpp).
#pragma once

#include "engine/structures/k7vvsf.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

void l_power(k7vvsf_context &ctx, i8b &idks);

// What k7vvdg reads and writes. The coordinates of point i are coordinates((i-1) c + 1 .. (i-1) c + c)
// (only the first two are used); repeated points of a two-dimensional layout are moved in place.
struct k7vvdg_args {
  fspan1<wp> coordinates;
  fspan1<i8b> descriptor;  // (1..4): model code, c, cached packed size (-u once known), blocks (< 2: one)
  i8b c = 1;               // coordinates per point
  fspan1<i8b> point_table; // blocked: (1..2n) pairs (block number out, first point of the point's block)
  i8b n = 0;               // points
  fspan1<wp> theta;        // (1..p) parameters; range models may reset the range
  fspan1<i8b> types;       // (1..p) out: parameter type codes
  fspan1<i8b> constraints; // (1..p) constraint codes (Matern's metric power becomes 4, fixed)
  i8b p = 1;               // parameters (a one-dimensional Matern uses two)
  wp *range_lower = nullptr; // out: the range's lower bound (range models); absent: not written
  ainv_mtxs *work = nullptr;
  i8b size1 = 0, size2 = 0;          // the second slots of the reference records
  fspan2<i8b> derivative_records{};  // (1..6, 1..p) out
  fspan1<i8b> structure_record{};    // (1..6) out
  wp log_det = 0.0;                  // out: log|R|
  fspan1<wp> traces{};               // (1..p) out: tr(R^-1 dR/dθk); 0 for a parameter without derivative
  i8b status = 0;                    // out: 0 formed, else the order of the failing leading minor
};

// k7vvdg: registers "Ri" then "R" (label "Power"), each p + 2 packed blocks of u values (R, dR/dθ1..p;
// R^-1, R^-1 dR/dθk R^-1), then per parameter the views "R" and "Ri" with the suffix "Power k"; fills
// the reference records (9, size1, R id, 9, size2, Ri id). An R that is not positive definite ends the
// run with a terminating message and status = the minor's order.
void k7vvdg(error_handler &eh, k7vvdg_args &a);

// powexp: R, dR/dθ1 and (p >= 2) dR/dθ2 of the power family for n points (packed, order n); phi = -log θ.
// A repeated point of a two-dimensional layout is reported once ("Repeated point in spatial layout",
// not terminating) and moved by 0.01 x the smallest positive distance between the points (1 when none).
void powexp(error_handler &eh, fspan1<wp> coordinates, i8b c, i8b n, i8b code, i8b p, wp phi1, wp phi2,
            wp theta1, wp theta2, wp *R, wp *dR1, wp *dR2);

// powisp: R, dR/dr and (p >= 2) dR/ds of the range models with range r and factor s; pairs at a distance
// of cutoff or more are 0. min_distance and max_distance are updated over the pairs.
void powisp(fspan1<const wp> coordinates, i8b c, i8b n, i8b code, i8b p, wp cutoff, wp &min_distance,
            wp &max_distance, wp r, wp s, wp *R, wp *dRr, wp *dRs);

} // namespace ondrel
