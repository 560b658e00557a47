// Score kernels of the variance structures: traces and contractions of the selected inverse of the
// mixed-model equations with the matrices of a term's structures, the per-class assembly of scores,
// the inverse sandwich of a structure, and two small companions.
//
// Shared conventions:
// - Packed symmetric matrices are lower triangles by rows: element (i, j), j <= i, at i(i-1)/2 + j
//   counted from the array's lower bound.
// - The selected inverse Q: the equations of a term's level c are LEVOFF + 1 + c. A sparse equation r
//   occupies positions IXROW(r-1)+1 .. IXROW(r) of the store (a compressed-reverse container), key 1
//   at IXROW(r), keys ascending towards the diagonal (key r) at the bottom; elements are read with
//   k7vxij, scanning from IXROW(r) with ascending keys, an absent element reading 0. The dense
//   equations 1..NEQD are a packed triangle of their own (k7vscf only).
// - Records (48 bytes each) are columns of six 8-byte words; STRUC sections start (column 1) at the
//   structure concerned. Rows of the structures come from the row server (row_server.hpp).
// - Failures go through the error handler: allocation -999 with the requested length; a failure of
//   the row server or of the look-up ends the kernel at once with partial sums, work freed.
// - None of the kernels starts threads; they are called one at a time by the iteration.
#pragma once

#include "engine/iteration/row_server.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct sparse_mtx_llist;

// The selected inverse of the mixed-model equations as the score kernels and drivers read it.
struct selected_inverse_view {
  i8b N = 0;                        // equations
  i8b NDENSE = 0;                   // equations of the dense part (>= 1)
  fspan1<const wp> dense{};         // (NDENSE (NDENSE + 1) / 2) packed
  fspan1<const i8b> LAKEYM{};       // (0:N) row ends in SMTX_A; entries up to NDENSE are 0
  const sparse_mtx_llist *SMTX_A{}; // IX(1, .) columns, X(.) inverse elements
  fspan1<const wp> D{};             // (N) inverse diagonal
  // The assembled equations (heads of rows e > NDENSE at cell e - NDENSE): the cells of the levels that
  // extended factor-analytic terms with zero specific variances substituted by their factors.
  const sparse_mtx_llist *equations{};
};

// The variance structures as the score kernels and drivers read them.
struct score_structures_view {
  fspan2<const i8b> STRUC{};  // (>= 15, NSTR)
  fspan2<const i8b> strrec{}; // (6, NSTR)
  fspan2<const i8b> parrec{}; // (6, NG)
  fspan2<const i8b> PARPOS{}; // (2, NG)
  fspan1<const wp> tau{};     // (NG)
  fspan1<const wp> gamma{};   // (NG) variance parameters
};

// The levels of a term as a contraction walks them: level (a, i, b) = ((a-1) nK + i - 1) qb + b is
// equation LEVOFF + 1 + level, for a = 1..qa, i = 1..nK, b = 1..qb.
struct term_layout {
  i8b qa = 1;
  i8b nK = 1;
  i8b qb = 1;
  i8b LEVOFF = 0;
};

// The structure k7vsce scores and how: s (a column of STRUC and strrec), its class t, the word b of the
// parameter records handed to the server, and the companions of the known-matrix and residual cases.
struct scored_structure {
  i8b s = 0;
  i8b t = 0;
  i8b b = 1;
  i8b compK = 0;
  i8b compR = 0;
};

// Packed position of (i, j) in either order; m receives max(i, j).
inline iwb l_ih(iwb i, iwb j, iwb &m) {
  m = i > j ? i : j;
  return (i < j ? i : j) + m * (m - 1) / 2;
}

// k7vsct: result = sum over i = lo..hi of v(i) (v(i) A(i,i) / 2 + sum over j = lo..i-1 of A(i,j) v(j)),
// half of v'Av over rows and columns lo..hi, each off-diagonal element taken once.
//   out    result  the value; 0 when hi < lo
//   in     v       vector, indices lo..hi used
//   in     A       packed lower triangle by rows, element (i,j), j <= i, at i(i-1)/2 + j
//   in     lo, hi  the block of rows
// No error handler, no allocation, no threads; subscripts are checked in the checked build only.
void k7vsct(wp &result, const farray1<wp> &v, const farray1<wp> &A, iwb lo, iwb hi);

// k7vsca: SCORE = tr(Q D) / 2 for a term G = G_1 x ... x G_m (m >= 2, last component fastest),
// D = R_1 x ... x R_m with component j served for request code cj and the others for code 0.
//   in/out eh      "K7VSCA"; -999 (working length), failures of the row server or the look-up
//   in     j, m    scored component, number of components
//   in     LEVOFF  equations before the term's first level, the response row apart
//   in/out work    the iteration's store of derived matrices (for the row server)
//   out    SCORE   0 on entry; a partial sum on failure
//   in     STRUC   (>= 5, m) section from the term's first component: rows 1 order, 5 code offset
//   in     strrec  (6, m) structure records of the components
//   in     parrec  (6) record of the scored parameter (handed to the server for component j)
//   in     cj      request code of component j
//   in     IXROW, store   the selected inverse
//   in     extra   passed to the row server unchanged
//   in     amtxs   known-matrix store
//   in     k7vvrw  row server
// Workspace: 2N + 2 (q_1 + ... + q_m) reals and integers, N the number of levels.
void k7vsca(error_handler &eh, i8b j, i8b m, i8b LEVOFF, ainv_mtxs &work, wp &SCORE, fspan2<const i8b> STRUC,
            fspan2<const i8b> strrec, fspan1<const i8b> parrec, i8b cj, fspan1<const i8b> IXROW,
            const sparse_mtx_llist &store, const i8b *extra, const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw);

// k7vscb: WJ(a, b) = sum over the other components' index pairs (r, r') of Q((a, r), (b, r')) E(r, r'),
// E the direct product of the other components' own matrices, for (a, b) in the pattern of R_j (all
// pairs for class 9), 0 elsewhere.
//   in/out eh      "K7VSCB"; -999 (the larger of the packed length and the working length)
//   in     j, m, LEVOFF, STRUC (rows 1 order, 3 class), strrec, IXROW, store, amtxs, k7vvrw as k7vsca
//   out    WJ      freed, reallocated to q_j(q_j+1)/2 (subscripts from 1), zeroed and filled
//   in/out work    for the row server
// Each component's row requests carry the address of its class entry as the extra argument.
// Workspace: as k7vsca plus the pattern of R_j.
void k7vscb(error_handler &eh, i8b j, i8b m, i8b LEVOFF, farray1<wp> &WJ, ainv_mtxs &work,
            fspan2<const i8b> STRUC, fspan2<const i8b> strrec, fspan1<const i8b> IXROW,
            const sparse_mtx_llist &store, const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw);

// k7vscf: W(x, y) = sum over i, i' of K(i, i') Q((x, i), (y, i')) for the term layout (qa, nK, qb),
// pair x = (a-1) qb + b.
//   in/out eh      "K7VSCF"; "GRM/NRM matrix does not match structure dimension!" (4) for a known
//                  matrix of order above nK; "unknown storage type when forming G scores" (999);
//                  -999 (length of K's lower triangle)
//   in     kcode   K: -id known-matrix entry id (storage 7, 8, 9; identity rows beyond its order);
//                  0 f times the identity; > 0 the rows of structure kcol from the row server (code 0)
//   in     term    qa, nK, qb, LEVOFF
//   out    W       (qa qb (qa qb + 1) / 2) packed, zeroed on entry
//   in     inv     the selected inverse: dense (read when LEVOFF + 2 <= NDENSE), LAKEYM and SMTX_A
//   in     f
//   in     STRUC   section from the term's first structure (row 3 of column 1: the outer class)
//   in     strrec  structure records of the section
//   in     kcol    column of the relationship structure in STRUC and strrec (kcode > 0 only)
//   in/out rows    the row server, its working store, the known-matrix store and the extra argument
// With qb = 1, a known matrix and LEVOFF >= NDENSE, an outer structure of class 0 or 8 forms the
// diagonal of W only. Workspace: K's lower triangle (order nK).
void k7vscf(error_handler &eh, i8b kcode, const term_layout &term, fspan1<wp> W,
            const selected_inverse_view &inv, wp f, fspan2<const i8b> STRUC, fspan2<const i8b> strrec,
            i8b kcol, const row_requests &rows);

// k7vsce: adds the scores of structure x.s from a contraction W (its diagonal halved by the caller).
//   in/out eh      "K7VSCE"; "out of kilter" (999); row-server failures
//   in     x       the structure s; its class t (9 US, 8 diagonal, 0 scaled identity, > 0 general, < 0
//                  known matrix); the word b of the parameter record handed to the server (1..6; below 1
//                  reads as 1; b < 2 selects the residual companion, b >= 4 negates the request codes);
//                  compK, the companion of the known-matrix case; compR, that of the residual case (s
//                  itself names the next structure)
//   in     n       multiplier of the trace terms
//   in     q       order of W
//   in     c       divisor (1 from the G-structure scores)
//   in/out scores
//   in/out p, ip   running score position and parameter index (advanced by the general case)
//   in/out W       packed (q); the general case with two blocks moves the second block to the front
//   in     st      the whole structure table (rows 1..5 and 15), the structure and parameter records,
//                  PARPOS (row 1 the score position of each parameter) and the trace terms tau by ip
//   in/out rows    the row server; its working store holds the scale g of the known-matrix case
void k7vsce(error_handler &eh, const scored_structure &x, i8b n, i8b q, wp c, fspan1<wp> scores, i8b &p,
            i8b &ip, fspan1<wp> W, const score_structures_view &st, const row_requests &rows);

// k7vscc: scans IX(1, e) of the container downwards from `position` while the key is below `key`;
// position := the entry where it stopped (0 past position 1); values(position) += value when that
// entry's key equals `key`. No error handler, no allocation.
void k7vscc(fspan1<wp> values, const sparse_mtx_llist &container, i8b &position, i8b key, wp value);

// k7vscc with the scan's stretch known to hold strictly ascending keys from `position` down to `floor`
// (one row of a selected-inverse store): the same stopping entry and the same sum, found by doubling
// steps and halving instead of entry by entry; below `floor` it scans on as k7vscc does.
void k7vscc_in_row(fspan1<wp> values, const sparse_mtx_llist &container, i8b &position, i8b floor, i8b key,
                   wp value);

// k7vscm: T += V^-1 S V^-1 and trace = tr(S V^-1), V^-1 from the row server (code 0, order L).
//   in/out eh      "K7VSCM"; -999 (L x L); a row-server failure leaves T with the rows done
//   in     S       packed (L)
//   in     L
//   in/out work    for the row server
//   in     record  words 4 to 6 of the structure's record
//   in     struc   structure table from the structure (its class entry is the server's extra)
//   out    trace   overwritten
//   in/out T       packed (L), accumulated into; then the zero-diagonal repair T(r, l) = S(r, l)
//   in     amtxs, k7vvrw
// Workspace: L x L reals and 2L integers.
void k7vscm(error_handler &eh, fspan1<const wp> S, i8b L, ainv_mtxs &work, fspan1<const i8b> record,
            fspan2<const i8b> struc, wp &trace, fspan1<wp> T, const ainv_mtxs &amtxs,
            const k7vvrw_fn &k7vvrw);

} // namespace ondrel
