// Variance structures of code "OWN": the user's program computes the matrix G of the structure and its
// derivatives (read by aidown into the structure's data entry); k7vown turns them into what every
// structure gives each iteration: R and R^-1, per parameter dR and R^-1 dR R^-1 in the working store
// (matrix kinds 8 diagonal or 9 packed, packed_triangle.hpp), log|R| and tr(R^-1 dR).
//
// The user gives G = R (form >= 0) or G = R^-1 (form < 0; the exchange already negated the derivative
// blocks, so that they are those of R^-1), as a diagonal (kind 8) or a packed triangle (any other kind).
// l_own is the class procedure of the evaluation driver (k7vvsf.hpp) that finds the data entry.
#pragma once

#include "engine/structures/k7vvsf.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// The user's matrix as the exchange left it in the structure's data entry.
struct k7vown_matrix {
  fspan1<const wp> values{}; // G, then the npar derivative blocks, w values each
  i8b kind = 0;              // 8: diagonal; otherwise packed
  i8b form = 0;              // < 0: G is R^-1
  i8b n = 0;                 // order
};

// What k7vown gives the evaluation for the structure: the references of its matrices and its sums.
struct k7vown_outputs {
  fspan2<i8b> parameter_records; // (1..6, 1..npar) (code, oscale_id, dR id, code, oscinv_id, dRi id)
  wp &log_det;                   // log|R|
  fspan1<wp> traces;             // (npar) tr(R^-1 dR_k)
  fspan1<i8b> structure_record;  // (1..6) (code, oscale_id, R id, code, oscinv_id, Ri id)
  i8b &status; // 0; 1 when a packed G is singular (R and Ri written, no record, no derivatives)
};

// k7vown:
//   in/out eh          terminated on allocation failure (-999) or an entry shorter than (npar + 1) w values
//                      (999, w = n for kind 8, n(n+1)/2 otherwise)
//   in     G           the user's matrix and its derivatives (see k7vown_matrix)
//   in     params      (npar) the structure's parameters (read by the packed inverse form)
//   in/out constraints (npar) a parameter exactly 0 of the packed inverse form gets code 4 (fixed)
//   in     npar
//   in/out work        the working store: R, Ri and per parameter dR1, dRi registered
//   in     oscale_id, oscinv_id  copied into the reference records
//   out    out         the reference records, log|R|, the traces and the status (see k7vown_outputs)
// A zero diagonal value gives 0 in the opposite matrix and nothing in log|R|. Work: the working store's
// entries it registers (2 + 2 npar matrices of w values) and, for a packed G, a copy of G (w), two
// pivot tables (n) and an n x n product per parameter, released on return. No threads.
void k7vown(error_handler &eh, const k7vown_matrix &G, fspan1<const wp> params, fspan1<i8b> constraints,
            i8b npar, ainv_mtxs &work, i8b oscale_id, i8b oscinv_id, const k7vown_outputs &out);

// The class procedure: idks 0 when the structure has no data entry of its order (storage code
// 7000 + s), else 140 when the handler terminated, 160 for a singular G, 130 done.
void l_own(k7vvsf_context &ctx, i8b &idks);

} // namespace ondrel
