/*
 * Carries out one damped average-information step for the variance parameters and leaves the
 * inverse matrix behind for standard errors. k7vupd binds the caller's arrays by reference into an
 * update object, and run() checks them, makes working copies and repeats one_pass() until a pass
 * is accepted or fails. A pass folds ties (first pass only), scales the scores, factorises W from
 * the last row up, then solves and restrains the rows from the first down. S holds the unfactored
 * matrix and B the starting values, so a restart or retry can undo a pass by copying them back
 * into W and GAMMAS. After the last pass, statistics, tied parameters and constraint codes are
 * settled before the step scale is relaxed for the next call.
 */
#include "engine/iteration/variance_parameter_update.hpp"

#include "engine/iteration/score_kernels.hpp"
#include "engine/iteration/variance_update_object.hpp"
#include "foundation/numeric_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {
namespace vupd_detail {

// Returns false in every case, so a check can report and leave in one statement.
bool update::fail(const std::string &text) {
  eh.eht_add({.message = text, .ecode = ehc_invalid_input});
  return false;
}

bool update::memory_failure(i8b size) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
  return false;
}

bool update::allocate(farray1<wp> &a, iwb n, i8b size) {
  try {
    a.allocate(1, n);
  } catch (const std::bad_alloc &) {
    return memory_failure(size);
  }
  return true;
}

bool update::check_inputs() {
  if (NGAMMA < 0 || NAI < 0 || NSTRUC < 0)
    return fail("variance-parameter update: negative count of parameters, AI rows or structures");
  // The product is tested for overflow before it is halved. One of NAI and NAI + 1 is even, so the
  // division is exact: NAI = 3 gives 12 / 2 = 6 packed elements.
  if (__builtin_mul_overflow(NAI, NAI + 1, &npacked))
    return memory_failure(NAI);
  npacked /= 2;
  // A count of zero accepts an unallocated array, since nothing of it is then read.
  const auto short_of = [](const auto &a, iwb n) {
    return n > 0 && (!a.allocated() || a.lbound() != 1 || a.ubound() < n);
  };
  // The type codes may start at 0 (the job's table does); elements 1..NGAMMA are read.
  const bool types_short =
      NGAMMA > 0 && (!PTYPE.allocated() || PTYPE.lbound() > 1 || PTYPE.ubound() < NGAMMA);
  if (short_of(GAMMAS, NGAMMA) || short_of(GAMMA0, NGAMMA) || types_short || short_of(PCON, NGAMMA) ||
      short_of(GAMLINK, NGAMMA) || short_of(GAMLOWER, NGAMMA))
    return fail("variance-parameter update: a parameter vector is shorter than NGAMMA");
  if (short_of(SCORES, NAI) || short_of(AIMAT, npacked))
    return fail("variance-parameter update: the scores or the AI matrix are shorter than NAI requires");
  if (short_of(STRVAL, NSTRUC))
    return fail("variance-parameter update: STRVAL is shorter than NSTRUC");
  if (NSTRUC > 0 && (!STRUC.allocated() || STRUC.lbound(1) != 1 || STRUC.ubound(1) < 15 ||
                     STRUC.lbound(2) != 1 || STRUC.ubound(2) < NSTRUC))
    return fail("variance-parameter update: the structure table needs 15 rows and NSTRUC columns");
  // Row 1 of the map is indexed by parameter and row 2 by AI row, so the column count has to cover
  // the larger of the two.
  const iwb nmap = std::max(NGAMMA, NAI);
  if (nmap > 0 && (!AIMAP.allocated() || AIMAP.lbound(1) != 1 || AIMAP.ubound(1) < 2 ||
                   AIMAP.lbound(2) != 1 || AIMAP.ubound(2) < nmap))
    return fail("variance-parameter update: the AI row map needs 2 rows and max(NGAMMA, NAI) columns");
  // The later steps index GAMMAS, PCON and AIMAP through these entries without testing them again.
  // A negative link passes here because it marks a VCM member; the master's AI row and the factor
  // are required just for a true tie.
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    if (p < 1 || p > NGAMMA)
      return fail("variance-parameter update: AI row " + std::to_string(j) + " names parameter " +
                  std::to_string(p) + " outside 1.." + std::to_string(NGAMMA));
    const i8b q = GAMLINK(p);
    if (q < -NGAMMA || q > NGAMMA)
      return fail("variance-parameter update: parameter " + std::to_string(p) + " is linked to " +
                  std::to_string(q) + ", not a parameter");
    if (q > 0 && q != p) {
      const i8b r = AIMAP(1, q);
      if (r < 1 || r > NAI)
        return fail("variance-parameter update: parameter " + std::to_string(p) + " is tied to parameter " +
                    std::to_string(q) + ", which has no AI row");
      if (!GAMCOEF.allocated() || GAMCOEF.lbound() != 1 || GAMCOEF.ubound() < p)
        return fail("variance-parameter update: no factor for tied parameter " + std::to_string(p));
    }
  }
  return true;
}

bool update::allocate_outputs() {
  // Reports the larger of the two element counts, as one handler serves both allocations.
  const i8b size = std::max(2 * NGAMMA, npacked);
  try {
    AIOUT.allocate(1, npacked);
    SCOREOUT.allocate(1, NGAMMA, 1, 2);
  } catch (const std::bad_alloc &) {
    return memory_failure(size);
  }
  return true;
}

void update::damping_at_entry() {
  // The reference writes the damping percentage straight back to the caller's option word, so the
  // next iteration starts from the adapted value. A value of -1 switches the adaptation off.
  i8b &k39 = aiopt(39);
  const i8b k = k39;
  if (ITER == 1)
    STEPPREV = STEPF;
  if (ITER > 1 && k != -1) {
    const wp d = DLOGL;
    // A falling likelihood raises the damping and, below -0.5, shortens the step as well; a rising
    // one lets the damping decay. From k = 10, a change of -6 gives 15 and a step of at most 0.4,
    // while a change of +2 gives 11 / 2 = 5.
    if (d < -5.0) {
      k39 = std::min<i8b>(k, 45) + 5;
      STEPF = std::min(0.6 * STEPF, 0.4);
    } else if (d < -0.5) {
      k39 = k < 8 ? k + 3 : k + 2;
      STEPF = std::min(0.6 * STEPF, 0.5);
    } else if (d <= 0.0) {
      k39 = k + 7;
    } else if (d <= 5.0) {
      k39 = (k + 1) / 2;
    } else {
      k39 = (3 * k + 1) / 4;
    }
  }
  const i8b kn = k39;
  // Integer rounding keeps a percentage of 1 at 1, since (1 + 1) / 2 = 1. The inflation therefore
  // shrinks through DAMPUSED instead: 1.01 becomes (1.01 + 1.001) / 2 = 1.0055. Otherwise the
  // percentage is used directly, 15 giving f = 1.15.
  if (kn <= 0)
    f = 1.0;
  else if (k == 1 && kn == 1)
    f = DAMPUSED > 1.002 ? (DAMPUSED + 1.001) / 2 : (DAMPUSED + 1.0001) / 2;
  else
    f = 1.0 + 0.01 * static_cast<wp>(kn);
}

bool update::working_copies() {
  // T serves twice: elements 1..NAI hold pivot tolerances and NAI+1..2 NAI the diagonals before
  // elimination, both set by diagnostics().
  const iwb nt = std::max(2 * NAI, NGAMMA);
  if (!allocate(W, npacked, npacked) || !allocate(S, npacked, npacked) || !allocate(U, NAI, NAI) ||
      !allocate(A, NGAMMA, NGAMMA) || !allocate(B, NGAMMA, NGAMMA) || !allocate(T, nt, nt))
    return false;
  try {
    // One element more than NAI, because invert_row() counts from 1 and leaves element 0 unused.
    work.assign(static_cast<std::size_t>(NAI + 1), 0.0);
  } catch (const std::bad_alloc &) {
    return memory_failure(NAI + 1);
  }
  std::copy_n(AIMAT.data(), npacked, W.data());
  std::copy_n(AIMAT.data(), npacked, S.data());
  for (iwb p = 1; p <= NGAMMA; ++p) {
    // A keeps the values at entry for GAMMA0 at the end. B starts equal but moves on when a
    // restrained value is adopted, so the two must stay separate.
    A(p) = B(p) = GAMMAS(p);
    if (ITER >= 2 && PCON(p) == 1 && std::abs(GAMMAS(p)) < 1e-9)
      PCON(p) = 7;
    // GAMMA0 is the earlier value that restrain() and step_halving() compare with; a zero there is
    // replaced by one derived from the current value.
    if (GAMMA0(p) == 0.0 && GAMMAS(p) != 0.0)
      GAMMA0(p) = c0_975f * GAMMAS(p);
  }
  return true;
}

void update::run() {
  eht_scope scope(eh, "K7VUPD");
  if (!check_inputs() || !allocate_outputs())
    return;
  NADJUST = 0;
  damping_at_entry();
  if (!working_copies())
    return;
  // R accumulates the restraints of passes that were redone, and V is the variance inflation above
  // which update_loop() asks for a restart. Both must be set before the loop, since they carry
  // over from pass to pass.
  R = 0;
  V = 1000.0;
  em_count = -1;
  for (;;) {
    const pass_end e = one_pass();
    if (e == pass_end::leave)
      return;
    if (e == pass_end::done)
      break;
  }
  // This order matters: rows_after_update() needs GAMMA0 at the entry values and tied parameters
  // already recomputed, and relax_step_scale() reads the final MAXCHG and NADJUST.
  final_statistics();
  if (!rows_after_update())
    return;
  xfa_release();
  relax_step_scale();
}

pass_end update::one_pass() {
  // The solve overwrites U, so each pass reloads it from SCORES, which by then contains the
  // folding and any correction for held parameters.
  std::copy_n(SCORES.data(), NAI, U.data());
  // When the loadings are due for release at this iteration but the likelihood still rose by more
  // than 1, the release is put off by one iteration.
  if (aiopt(38) >= 6 && aiopt(38) == ITER && DLOGL > 1.0)
    aiopt(38) = ITER + 1;
  aiopt(36) = 0;
  aiopt(37) = 1000;
  restrained_without_restart = false;
  R0 = f;
  // Folding twice would add the tied rows to their masters again, so it is tied to the first pass;
  // S and SCORES keep the folded system for later ones.
  const bool first = first_pass;
  first_pass = false;
  if (first && !fold())
    return pass_end::leave;
  step_scaling();
  diagnostics();
  eliminate();
  // Done before update_loop() restrains anything, so AIMAT keeps the variances of rows that are
  // marked as held later in this call.
  if (first)
    invert_into_aimat();
  const pass_end e = update_loop();
  if (e != pass_end::done)
    return e;
  return repeated_passes();
}

// Ties are folded into their masters: the master's score and AI row gain the tied ones' scaled by the
// factor, since the tied parameter moves with its master.
bool update::fold() {
  bool folded = false;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    if (PCON(p) == 4)
      U(j) = 0.0;
    if (GAMLINK(p) == -p && !l_vcmcs())
      return false;
    const i8b q = GAMLINK(p);
    if (q <= 0 || q == p)
      continue;
    if (ITER == 1 && PTYPE(p) != PTYPE(q))
      eh.eht_add(
          {.message = "Parameter constraints link parameters of different types!", .etype = ehs_warning});
    // With R the matrix of links, this is R'WR done in place. For w(r,r) = 4, w(j,r) = 1, w(j,j) =
    // 2 and c = 0.5 the master's diagonal becomes 4 + (2 + 1) * 0.5 = 5.5. The diagonal needs the
    // old row j, so that row is cleared last.
    const iwb r = AIMAP(1, q);
    const wp c = GAMCOEF(p);
    if (PCON(p) < 4)
      PCON(p) = 5;
    U(r) += c * U(j);
    for (iwb k = 1; k <= NAI; ++k)
      if (k != r && k != j)
        w(r, k) += c * w(j, k);
    w(r, r) += (2.0 * w(j, r) + c * w(j, j)) * c;
    for (iwb k = 1; k <= NAI; ++k)
      w(j, k) = 0.0;
    folded = true;
  }
  // Later passes reload from S and SCORES, so both must take over the folded system.
  if (folded) {
    std::copy_n(W.data(), npacked, S.data());
    std::copy_n(U.data(), NAI, SCORES.data());
  }
  // The saved copies are taken after folding but before the step scale and damping touch anything.
  if (AIOPT62 > 0) {
    for (iwb j = 1; j <= NAI; ++j)
      SCOREOUT(j, 1) = U(j);
    for (iwb p = 1; p <= NGAMMA; ++p)
      SCOREOUT(p, 2) = GAMMAS(p);
    std::copy_n(S.data(), npacked, AIOUT.data());
  }
  return true;
}

void update::step_scaling() {
  DAMPUSED = f;
  // A scale and its reciprocal shorten the step alike: STEPF of 0.5 and of 2 both give m = 0.5,
  // recorded as 500. Scaling the scores scales the solution because the system is linear, and
  // SCORES itself stays unscaled.
  const wp m = std::min(STEPF, 1.0 / STEPF);
  if (m < 1.0) {
    for (iwb j = 1; j <= NAI; ++j)
      U(j) *= m;
    aiopt(37) = static_cast<i8b>(1000.0 * m);
  }
}

void update::diagnostics() {
  for (iwb j = 1; j <= NAI; ++j) {
    // The tolerance is about a billionth of the row's own diagonal, so 4 gives roughly 4e-9. It is
    // taken before elimination, so a pivot is judged by how much of its row's information is left.
    T(j) = (std::abs(w(j, j)) + 1e-9) * 1e-9;
    T(NAI + j) = w(j, j);
  }
  // The pair loop below starts at row 2, so row 1 has its vanishing diagonal tested here.
  if (NAI >= 1 && std::abs(w(1, 1)) < 1e-18 && PCON(param(1)) <= 3)
    PCON(param(1)) = 6;
  for (iwb j = 2; j <= NAI; ++j) {
    const i8b p = param(j);
    if (std::abs(w(j, j)) < 1e-18 && PCON(p) <= 3) {
      PCON(p) = 6;
      continue;
    }
    if (PCON(p) >= 4)
      continue;
    for (iwb k = 1; k < j; ++k) {
      if (PCON(param(k)) >= 4)
        continue;
      // This is the squared correlation of two rows: w(j,k) = 3 with diagonals 4 and 2.25 gives 9
      // / 9 = 1, a singular pair. A value above 1 cannot occur in a positive definite matrix, and
      // both diagonals are then multiplied by f. Rows with vanishing diagonals already have code
      // 6, which keeps them out of the division.
      const wp r = std::abs(w(j, k) * w(j, k) / w(j, j) / w(k, k));
      if (r <= 0.999999999)
        continue;
      if (r <= 1.000000001) {
        ++NAISING;
        PCON(p) = 6;
      } else {
        w(j, j) *= f;
        w(k, k) *= f;
        if (ITER < 2000)
          eh.eht_add({.message = "AI matrix negative definite, diagonal has been increased at iteration " +
                                 std::to_string(ITER),
                      .etype = ehs_error});
        else
          eh.eht_add({.message =
                          "AI matrix negative definite, diagonal has been increased whilst calculating "
                          "the Kenward statistics"});
      }
    }
    if (w(j, j) < c0_01f * std::abs(SCORES(j)) && PTYPE(p) == 3) {
      PCON(p) = 7;
      eh.eht_add({.message = "Correlation parameter fixed; little information", .etype = ehs_warning});
    }
  }
}

// Backward elimination: W = L' D L with L unit lower triangular; row j keeps its pivot d(j) and the
// couplings d(j) L(j,k) left when it was eliminated, and U is carried through L'.
void update::eliminate() {
  // Shifted by one so that the 1-based packed positions index it directly.
  wp *a = W.data() - 1;
  for (iwb j = NAI; j >= 1; --j) {
    const i8b p = param(j);
    wp *rowj = a + pk(j, 0);
    // Held and singular rows are passed over and take no part in the elimination; update_loop()
    // clears them afterwards.
    if (std::abs(rowj[j]) < T(j) || PCON(p) > 3)
      continue;
    // For type 6 the damping enters at the pivot: a larger pivot means a shorter step and a
    // smaller variance for that row.
    if (PTYPE(p) == 6)
      rowj[j] *= f;
    const wp d = rowj[j];
    const wp uj = U(j);
    for (iwb k = 1; k < j; ++k) {
      // A held parameter has step zero, so its coupling is dropped. As k ascends, the held entries
      // among rowj[1..k] are already zero when row k is reduced.
      if (PCON(param(k)) >= 4) {
        rowj[k] = 0.0;
        continue;
      }
      // For diagonals 4 and 2, coupling 2 and scores (3, 1), t = 1 leaves 4 - 2 = 2 as the pivot
      // of row 1 and 3 - 1 = 2 as its score. The forward sweep then gives steps 2 / 2 = 1 and (1 -
      // 2 * 1) / 2 = -0.5, which solve the original system.
      const wp t = rowj[k] / d;
      if (t == 0.0)
        continue;
      wp *rowk = a + pk(k, 0);
      for (iwb i = 1; i <= k; ++i)
        rowk[i] -= t * rowj[i];
      U(k) -= t * uj;
    }
  }
}

// Turns row j of the factor into row j of the inverse C = L^-1 D^-1 L^-T, from rows 1..j-1 of C:
// C(j,i) = -sum_k L(j,k) C(k,i) for i < j, C(j,j) = 1/d(j) - sum_k L(j,k) C(j,k).
void update::invert_row(wp *a, iwb j) {
  // The row is overwritten in place, so its multipliers move to work first. Rows 1..j-1 must
  // already be inverse rows; cleared rows of held parameters contribute nothing.
  wp *row = a + pk(j, 0);
  const wp d = row[j];
  wp *l = work.data();
  for (iwb k = 1; k < j; ++k) {
    l[k] = row[k] / d;
    row[k] = 0.0;
  }
  // C is stored as a lower triangle, so one visit to its row k serves both halves: the entries
  // left of the diagonal update row[i] and, through s, row[k]. With L = 1, C(1,1) = 0.5 and d = 2
  // the result is -0.5 and 1/2 + 0.5 = 1.
  for (iwb k = 1; k < j; ++k) {
    const wp *rowk = a + pk(k, 0);
    const wp lk = l[k];
    wp s = 0.0;
    for (iwb i = 1; i < k; ++i) {
      row[i] -= lk * rowk[i];
      s += l[i] * rowk[i];
    }
    row[k] -= s + lk * rowk[k];
  }
  wp diag = 1.0 / d;
  for (iwb k = 1; k < j; ++k)
    diag -= l[k] * row[k];
  row[j] = diag;
}

void update::invert_into_aimat() {
  // Inverts a copy, because update_loop() still needs the couplings in W to solve for the steps.
  std::copy_n(W.data(), npacked, AIMAT.data());
  wp *a = AIMAT.data() - 1;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    wp *row = a + pk(j, 0);
    const bool small = std::abs(row[j]) < T(j);
    // Setting code 6 here also stops update_loop() from counting the same singular row a second
    // time in this pass.
    if (PCON(p) <= 3 && small) {
      PCON(p) = 6;
      ++NAISING;
    }
    if (PCON(p) > 3 || small)
      std::fill(row + 1, row + j + 1, 0.0);
    else
      invert_row(a, j);
  }
}

// Forward sweep: the Newton step of each row in turn, from the steps of the rows before it as they
// were restrained, and the row of the inverse that gives its standard error.
pass_end update::update_loop() {
  NESTIM = 0.0;
  MAXCHG = 0;
  NADJUST = R;
  L = 0.0;
  wp *a = W.data() - 1;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    const i8b c = PCON(p);
    const wp x = GAMMAS(p);
    // Left out of the count are tied or VCM-held parameters, fixed ones of type 6 or value 1, held
    // ones close to zero, and zeros. A parameter of type 1 fixed at 0.5 is still counted.
    if (!(c == 5 || (c == 4 && (PTYPE(p) == 6 || x == 1.0)) || (c >= 4 && std::abs(x) < 1e-6) || x == 0.0))
      NESTIM += 1.0;
    wp *row = a + pk(j, 0);
    const wp d = row[j];
    const bool small = std::abs(d) < T(j);
    if (c <= 3 && small) {
      ++NAISING;
      PCON(p) = 6;
    }
    if (c > 3 || small) {
      U(j) = 0.0;
      std::fill(row + 1, row + j + 1, 0.0);
    } else {
      // Forward substitution with the couplings left by eliminate(). It has to come before
      // invert_row(), which replaces those couplings by elements of the inverse.
      wp s = U(j);
      for (iwb k = 1; k < j; ++k)
        s -= row[k] * U(k);
      U(j) = s / d;
      invert_row(a, j);
    }
    // A row found singular just now is held like any other code above 3.
    if (PCON(p) > 3 || p == HELDPAR)
      continue;
    const wp Cjj = row[j];
    const wp prop = x + U(j);
    restrain(j, p, x, std::sqrt(std::abs(Cjj)));
    // restrain() left the full step alone, so the row needs no further handling.
    if (std::abs(GAMMAS(p) - prop) <= 1e-10)
      continue;
    // Until final_statistics() gives it another meaning, MAXCHG counts the restrained rows of the
    // pass.
    ++MAXCHG;
    if (V < 1e7) {
      // The inverse diagonal times the original diagonal is 1 for an uncorrelated row and grows
      // with collinearity; a diagonal of 2 with an inverse element of 1 gives 2. Once restart()
      // has raised V to 1e8 this test is off, which limits the call to one restart.
      const wp VIF = Cjj * T(NAI + j);
      if (VIF > V)
        return restart(VIF);
      R0 = 1.0 + 1.0 / VIF;
    }
    restrained_without_restart = true;
    // Code 1 becomes 51: being above 3, it keeps the row out of the next solve, while the original
    // code stays recoverable. Codes 7 and 77 set by restrain() are left as they are.
    if (PCON(p) < 4)
      PCON(p) += 50;
  }
  return pass_end::done;
}

// The rules that keep a parameter's new value in its space, by type.
void update::restrain(iwb j, i8b p, wp x, wp SE) {
  const wp D = U(j);
  const wp prop = x + D;
  const i8b t = PTYPE(p);
  i8b c = PCON(p);
  const i8b link = GAMLINK(p);
  wp nv = prop;
  // VCM members take the full step here; rows_after_update() pulls them back into range later.
  if (link < 0) {
    GAMMAS(p) = prop;
    return;
  }
  const wp P = link == p ? c0_8f * x : GAMMA0(p);
  if (t == 3) {
    wp Dc = D;
    if (D > c0_2f)
      Dc = c0_2f;
    else if (D < cm0_12f)
      Dc = cm0_12f;
    // The clipped step goes back into U so that the following rows are solved for the move really
    // made.
    if (Dc != D)
      U(j) = Dc;
    if (link == p && p > 99990) {
      nv = x + Dc;
      if (x != 0.0) {
        if (nv / x < -0.5) {
          STEPF = STEPPREV;
          nv = (x + nv) / 2;
        } else if (std::abs(nv) > (std::abs(x) + 2) / 3) {
          nv = nv >= 0.0 ? (x + 2) / 3 : (x - 2) / 3;
        }
      }
    } else {
      const wp g = x == 0.0 ? c0_1f : x;
      nv = x + Dc;
      if (std::abs(nv) < c1em5f)
        nv = c0_1f * g;
      const wp step3 = nv;
      // A change of sign by more than half the old size stops at the mirrored value: g = 0.05 with
      // nv = -0.07 gives -0.05. Growth is limited to a third of the distance to 1, so 0.7 may
      // reach (0.7 + 2) / 3 = 0.9. A value near 1 that grew last time and grows again is fixed
      // with code 7.
      if (nv / g < -0.5) {
        STEPF = STEPPREV;
        nv = -g;
      } else {
        const wp aa = std::abs(nv), bb = std::abs(g), ee = std::abs(P);
        if (aa > bb && bb >= ee && ee >= c0_994f) {
          nv = g;
          c = 7;
        } else if (aa > (bb + 2) / 3) {
          nv = step3 >= 0.0 ? (g + 2) / 3 : (g - 2) / 3;
        }
      }
      if (std::abs(nv) >= std::abs(g) && std::abs(g) == 0.995)
        c = 7;
    }
  } else if (t == 5) {
    // A step past either end stops short of it; if the value was already at that end, the
    // parameter is fixed there.
    if (prop > 0.999) {
      nv = c0_1f * x + type5_top;
      if (x > 0.999)
        c = 7;
    } else if (prop < 0.0) {
      nv = c0_1f * x;
      if (x < 2e-7)
        c = 7;
    }
  } else if (t == 6) {
    // Type 6 is not restrained. Its largest relative move goes into L, which repeated_passes(),
    // xfa_raise() and retry() use to decide on more damping.
    L = std::max(L, std::abs(D) / std::max(c0_3f * SE, std::abs(x)));
  } else if (t == 8) {
    const wp lb = GAMLOWER(p);
    // A step below the bound goes two thirds of the way to it: x = 4 with bound 1 gives (4 + 2) /
    // 3 = 2.
    nv = lb > prop ? (x + 2 * lb) / 3 : prop;
  } else if (x < 0.0) {
    if (t >= 4) {
      nv = x + (D > 0.0 ? std::min(D, -100 * x) : std::max(D, 100 * x));
    } else if (x <= -0.99) {
      nv = D >= 0.0 ? prop : std::max(x + c0_7f * D, 10 * x);
    } else if (D > x) {
      // D > x means that the size at most doubles, so the step is accepted. Longer negative steps
      // are halved and limited: x = -0.1 with D = -0.8 gives max(-0.5, -1) = -0.5.
      nv = prop;
    } else {
      nv = prop >= -0.99 ? std::max(x + 0.5 * D, 10 * x) : std::max(x + 0.5 * D, -0.99);
    }
  } else if (x == 0.0) {
    nv = D / 3;
  } else if (D > 0.0) {
    // From here x is positive. It may grow by at most the factor sqrt250f and, while the full step
    // stays positive, shrink to no less than 1.5 / sqrt250f of itself. The branches after that
    // deal with steps to zero or below.
    nv = std::min(prop, sqrt250f * x);
  } else if (prop > 0.0) {
    nv = std::max(prop, 1.5 * x / sqrt250f);
  } else if (t == 4) {
    nv = std::max(prop, -c0_3f * x);
  } else if (x > 0.1 * SE || (x > c1em4f && STEPF < c0_99f)) {
    nv = 1.5 * x / sqrt250f;
  } else if (SE > x && (t == 7 || c == 3)) {
    nv = -STEPF * x;
  } else if (c <= 2 && t <= 2) {
    // At the boundary: fixed there when the value is negligible, else marked as heading for it.
    const wp xb = x > 1e-9 ? 1.5 * x / sqrt250f : x;
    nv = xb;
    // An empty result merely fails the first test; the two tests on x alone can still fix the
    // parameter.
    const std::optional<i8b> r = to_nint((P / sqrt250f - x) / SE * 10000);
    if ((r && *r == 0 && x < c1em4f * SE) || x < 1e-6 || (c == 2 && x < c1em5f)) {
      c = 7;
      // retry() copies B into GAMMAS, so the boundary value must be in B to survive another pass.
      B(p) = xb;
    } else {
      // final_statistics() turns 77 into 2, and code 2 makes the next update fix the parameter
      // more readily if it is still tiny.
      c = 77;
    }
  } else {
    nv = x + c0_2f * std::max(D, -0.5);
  }
  GAMMAS(p) = nv;
  PCON(p) = c;
}

// Once per call an ill-conditioned restrained row starts the update again with a slightly inflated
// diagonal and a shorter step.
pass_end update::restart(wp VIF) {
  // The inflation goes into S, so later retries keep it too; VIF = 2000 gives a factor of 1.0005.
  // Markers 50-59 are taken back because the restarted pass judges these rows afresh.
  const wp g = 1.0 + 1.0 / VIF;
  for (iwb i = 1; i <= NAI; ++i)
    S(pk(i, i)) *= g;
  for (iwb p = 1; p <= NGAMMA; ++p)
    if (PCON(p) >= 50 && PCON(p) <= 59)
      PCON(p) -= 50;
  MAXCHG = 0;
  STEPF = c0_6f * STEPF;
  V = 1e8;
  R = 0;
  std::copy_n(S.data(), npacked, W.data());
  std::copy_n(B.data(), NGAMMA, GAMMAS.data());
  return pass_end::restart;
}

pass_end update::repeated_passes() {
  // retry() adds MAXCHG to R, so once restraints have been counted this block is not entered again
  // without a restart.
  if (R == 0 && MAXCHG > 0) {
    if (ITER == 1 && L > 5 * STEPF) {
      STEPF = c0_3f * STEPF;
      // Sets at least 40 per cent: k = 30 stores 40 and gives f = 1.4.
      const i8b k = std::max<i8b>(aiopt(39), 30);
      aiopt(39) = k + 10;
      f = static_cast<wp>(static_cast<float>(k + 110) * 0.01f);
    }
    for (iwb j = 1; j <= NAI; ++j) {
      const i8b c = PCON(param(j));
      // With AIOPT33 = 20 the rows go through l_in_us() at iterations 1 and 2 whatever their code;
      // later just the marked ones do.
      if (ITER <= AIOPT33 / 10 || c == 51 || c == 52 || c == 53 || c == 77) {
        const i8b status = l_in_us(j);
        if (eh.terminate)
          return pass_end::leave;
        if (status == 2)
          return retry();
      }
    }
    if (em_count > 0)
      return retry();
    // The restrained parameters are held at their new values; the scores of the others are moved to
    // that point so that the next pass solves for them alone.
    for (iwb j = 1; j <= NAI; ++j) {
      const i8b p = param(j);
      // Every restrained marker, 50 (a restrained code 0) included.
      if (PCON(p) < 50)
        continue;
      // B adopts the new value so that retry() does not undo it. The scores of the free rows
      // follow the linear model: delta = -0.5 with a coupling of 2 raises a score by 1.
      const wp delta = GAMMAS(p) - B(p);
      B(p) = GAMMAS(p);
      for (iwb i = 1; i <= NAI; ++i)
        if (i != j && PCON(param(i)) < 10)
          SCORES(i) -= S(pks(i, j)) * delta;
    }
    return retry();
  }
  MAXCHG = 0;
  for (iwb i = 1; i <= NSTRUC; ++i)
    STRVAL(i) = 0.0;
  bool ended = false;
  for (iwb i = 1; i <= NSTRUC && !ended; ++i) {
    const i8b cls = STRUC(3, i);
    if (cls == 15 && f > 1.0)
      xfa_raise(i);
    if (cls != 9)
      continue;
    // A missing divisor counts as 1, which avoids a division by zero.
    const i8b divisor = STRUC(15, i) > 0 ? STRUC(15, i) : 1;
    const i8b order = STRUC(1, i) / divisor;
    const i8b F = STRUC(4, i);
    if (F < 1 || F > NGAMMA)
      continue;
    if (ITER == 1) {
      const iwb lo = AIMAP(1, F);
      const iwb hi = lo + STRUC(2, i) - 1;
      if (lo >= 1 && hi <= NAI)
        k7vsct(STRVAL(i), SCORES, W, lo, hi);
    }
    // The remainder test accepts code 1 and its marked forms such as 11 and 51.
    if (PCON(F) <= 60 && PCON(F) % 10 == 1 && order > 1) {
      const i8b status = l_rgmstr_10(i);
      if (eh.terminate)
        return pass_end::leave;
      if (status == 2)
        return retry();
      if (status == 3)
        ended = true;
    }
  }
  // Redoes the pass when the structure steps asked for it, for instance after xfa_raise()
  // increased f, but not if restraints were already counted.
  if (!ended && R == 0 && MAXCHG > 0)
    return retry();
  MAXCHG = 0;
  return step_halving();
}

// Loadings of an XFA structure that moved further than their size raise the damping once per pass.
void update::xfa_raise(iwb i) {
  const i8b o = STRUC(1, i);
  const i8b np = STRUC(2, i);
  // Finds the number of factors from the order and the parameter count. For o = 6 and np = 12, q =
  // 1 gives 5 < 7 and q = 2 gives 8 < 8, which is false; so q = 2, with 4 traits and 8 loadings
  // after the 4 leading parameters.
  i8b q = 1;
  while (q < o && (o - q) * q < np - (o - q))
    ++q;
  const i8b traits = o - q;
  if (traits <= 0)
    return;
  const i8b first = STRUC(4, i) + traits;
  if (first < 1 || first + q * traits - 1 > NGAMMA)
    return;
  const iwb row0 = AIMAP(1, first);
  if (row0 < 1 || row0 + q * traits - 1 > NAI)
    return;
  for (i8b fc = 0; fc < q && f > 1.0; ++fc) {
    wp SD = 0.0, SV = 0.0;
    for (i8b l = 0; l < traits; ++l) {
      SD += std::abs(U(row0 + fc * traits + l));
      SV += std::abs(B(first + fc * traits + l));
    }
    if ((SD > SV || L > 1.0) && f <= R0) {
      i8b &k = aiopt(39);
      k = k <= 0 ? 15 : static_cast<i8b>((f - 1.0) * c100_1f + 10);
      f = static_cast<wp>(static_cast<float>(k + 100) * 0.01f);
      ++MAXCHG;
    }
  }
}

// At an even iteration with full steps, parameters that overshoot their value of two updates ago
// are brought back half way, and the update is redone with half the scores when several were.
pass_end update::step_halving() {
  bool has_us = false;
  for (iwb i = 1; i <= NSTRUC; ++i)
    has_us = has_us || STRUC(3, i) == 9;
  if (has_us || STEPF != 1.0 || STEPPREV != 1.0 || ITER % 2 != 0) {
    STEPPREV = STEPF;
    return pass_end::done;
  }
  i8b moved = 0, halved = 0;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    if (!(B(p) > 0.0) || PTYPE(p) == 6)
      continue;
    if (GAMLINK(p) != 0) {
      STEPPREV = 1.0;
      return pass_end::done;
    }
    // An overshoot is a reversal larger than the previous move: 3, then 2, then 4 went down 1 and
    // up 2, so 4 is replaced by (4 + 2) / 2 = 3.
    const wp v = B(p), wv = GAMMA0(p), x = GAMMAS(p);
    if (wv > v && x > c1_01f * v) {
      ++moved;
      if (x - v > wv - v) {
        GAMMAS(p) = (x + v) / 2;
        ++halved;
      }
    } else if (wv < v && x < c0_99f * v) {
      ++moved;
      if (v - x > v - wv) {
        GAMMAS(p) = (x + v) / 2;
        ++halved;
      }
    }
  }
  // The redone pass runs with STEPF = 0.5, for which this method returns near its top, so the
  // halving cannot repeat. The midpoints set above are discarded by retry().
  if (halved >= 2 && NADJUST == 0) {
    STEPF = 0.5;
    return retry();
  }
  if (halved >= 2 && moved > halved) {
    STEPPREV = 0.25;
    STEPF = 0.25;
  } else {
    STEPPREV = 1.0;
  }
  return pass_end::done;
}

pass_end update::retry() {
  if (L > 3.0 && aiopt(39) > 0) {
    f = std::max(1.1, f);
    STEPF = std::min(STEPF, c0_75f);
  }
  // Carries the restraints into NADJUST of the next pass and marks, through R, that the restrained
  // values were already adopted.
  R += MAXCHG;
  if (em_count <= 0 && MAXCHG >= 3 && DLOGL > 1.0)
    STEPF = std::min(STEPF, 0.74);
  std::copy_n(S.data(), npacked, W.data());
  std::copy_n(B.data(), NGAMMA, GAMMAS.data());
  return pass_end::retry;
}

void update::final_statistics() {
  // From here MAXCHG is a percentage of the standard error: a move from 2 to 2.1 with SE = 0.5
  // counts as 20. A restraint in the last pass sets a floor of 100.
  MAXCHG = restrained_without_restart ? 100 : 0;
  for (iwb i = 1; i <= NGAMMA; ++i) {
    if (B(i) == 0.0 || B(i) == missing_value)
      continue;
    const iwb r = AIMAP(1, i);
    if (r < 1 || r > NAI || !(w(r, r) > 0.0))
      continue;
    const wp SE = std::sqrt(w(r, r));
    i8b pct = 0;
    if (GAMMAS(i) / SE > c0_9f)
      pct = to_nint(std::min(std::abs(B(i) - GAMMAS(i)) * 100 / SE, 10000.0)).value_or(0);
    MAXCHG = std::max(MAXCHG, pct);
  }
  for (iwb i = 1; i <= NGAMMA; ++i) {
    GAMMA0(i) = A(i);
    const i8b q = GAMLINK(i);
    // A master (q = i) keeps its own value.
    if (q > 0 && q != i && q <= NGAMMA)
      GAMMAS(i) = GAMMAS(q) * GAMCOEF(i);
    // One chain of tests, so a 77 that becomes 2 is not reduced to 1 in the same call; it keeps
    // the mark for one update.
    if (PCON(i) == 2) {
      PCON(i) = 1;
    } else if (PCON(i) == 77) {
      PCON(i) = 2;
      MAXCHG = std::max<i8b>(MAXCHG, 100);
    }
  }
}

bool update::rows_after_update() {
  i8b restrained = 0;
  bool F = false;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    U(j) = GAMMAS(p) - GAMMA0(p);
    if (PCON(p) == 6)
      ++aiopt(36);
    const i8b q = GAMLINK(p);
    if (q >= 0)
      continue;
    // The first member of a block decides F for the members that follow: if a VCM parameter from
    // this row on grew more than tenfold, those left in range go back half way.
    if (q == -p) {
      if (!l_vcminv())
        return false;
      F = false;
      for (iwb k = j; k <= NAI; ++k) {
        const i8b pk_ = param(k);
        if (GAMLINK(pk_) < 0 && std::abs(GAMMAS(pk_) / GAMMA0(pk_)) > 10)
          F = true;
      }
    }
    // A modelled parameter that left its space is pulled back; the block is projected afterwards.
    const wp nv = GAMMAS(p), old = GAMMA0(p);
    // Examples: a correlation going from 0.4 to 0.9 is cut to 0.65, one that changes sign from 0.4
    // goes to -0.2, and a change from 2 to 12 in another type is cut to 10.
    wp r0 = nv;
    if (PTYPE(p) == 3) {
      const wp lim = std::min(std::abs(old) + 0.25, c0_999f);
      if (nv / old < 0.0)
        r0 = -0.5 * old;
      else if (std::abs(nv) > lim)
        r0 = std::copysign(std::min(std::abs(old) + 0.25, (std::abs(old) + 2) / 3), nv);
    } else if (PTYPE(p) == 1 && old > 0.0 && nv < 0.0) {
      r0 = 0.5 * std::abs(old);
    } else if (std::abs(nv / old) > 5) {
      r0 = std::copysign(5 * std::abs(old), nv);
    }
    if (r0 == nv) {
      if (F)
        GAMMAS(p) = (nv + old) / 2;
    } else {
      GAMMAS(p) = r0;
      ++restrained;
      eh.eht_add(
          {.message = "Some VCM constrained parameters restrained to parameter space", .etype = ehs_warning});
    }
  }
  fill_tied_rows();
  if (restrained > 0) {
    if (!l_vcmadj())
      return false;
    vcm_fix_if_stalled();
    // Counted after the projection succeeded; relax_step_scale() keeps a short step longer when
    // there were two or more adjustments.
    NADJUST += restrained;
  }
  return true;
}

// A tied parameter's row of the variance matrix is its master's scaled by the factor; between two
// tied parameters both factors apply. Reading only untied rows makes the result independent of the
// order of the rows.
void update::fill_tied_rows() {
  // Leaves r and c untouched and returns false for free parameters, masters and VCM members.
  const auto tie = [&](iwb j, iwb &r, wp &c) {
    const i8b p = param(j), q = GAMLINK(p);
    if (q <= 0 || q == p)
      return false;
    r = AIMAP(1, q);
    c = GAMCOEF(p);
    return true;
  };
  for (iwb j = 1; j <= NAI; ++j) {
    iwb rj = 0, rk = 0;
    wp cj = 0.0, ck = 0.0;
    if (!tie(j, rj, cj))
      continue;
    // With factor 2 and a master variance of 0.3, the covariance with the master becomes 0.6 and
    // the tied parameter's own variance 2 * 2 * 0.3 = 1.2.
    for (iwb k = 1; k <= NAI; ++k)
      AIMAT(pks(j, k)) = tie(k, rk, ck) ? cj * ck * AIMAT(pks(rj, rk)) : cj * AIMAT(pks(rj, k));
  }
}

void update::xfa_release() {
  // An unset release iteration of 0 means the first one.
  const i8b L38 = aiopt(38) == 0 ? 1 : aiopt(38);
  if (L38 != ITER)
    return;
  bool any = false;
  for (iwb p = 1; p <= NGAMMA; ++p)
    if (PCON(p) == 11) {
      PCON(p) = 1;
      any = true;
    }
  if (any)
    eh.eht_add({.message = "XFA model; all loadings now updated each iteration.", .etype = ehs_note});
}

void update::relax_step_scale() {
  const wp s = STEPF;
  // Works on the shortening whichever side of 1 the scale is on, and the last line restores the
  // side. Without AIOPT12, 0.25 recovers over successive calls as 0.5, 0.707 and 1, while a scale
  // of 2 goes to 1 / 0.707 = 1.414.
  const wp m = std::min(s, 1.0 / s);
  wp mr;
  if (AIOPT12 >= 1) {
    mr = std::min(m + static_cast<wp>(0.1f / static_cast<float>(AIOPT12)), 1.0);
  } else if (m > c0_7f) {
    mr = 1.0;
  } else if (m < c0_51f || NADJUST >= 2 || MAXCHG >= 101) {
    mr = std::sqrt(m);
  } else {
    mr = 1.0;
  }
  STEPF = s <= 1.0 ? mr : 1.0 / mr;
}

} // namespace vupd_detail

void k7vupd(error_handler &eh, k7vitr_parameters &par, const k7vupd_ai_system &ai, i8b NSTRUC,
            const farray2<i8b> &STRUC, const k7vupd_options &options, wp DLOGL, const k7vupd_em_context &em,
            i8b &MAXCHG, i8b HELDPAR, i8b &NADJUST, i8b ITER) {
  // The initialisers are positional, so their order must follow the member order of update;
  // several neighbours share a type and a swap would compile.
  vupd_detail::update u{eh,
                        par.GAMMAS,
                        par.NG,
                        ai.AIMAP,
                        ai.NAI,
                        ai.AIMAT,
                        par.AIOUT,
                        ai.SCORES,
                        par.SCOREOUT,
                        NSTRUC,
                        STRUC,
                        options.AIOPT10,
                        options.AIOPT33,
                        options.AIOPT36,
                        DLOGL,
                        par.STRVAL,
                        em,
                        par.NESTIM,
                        par.GAMMA0,
                        par.PTYPE,
                        par.PCON,
                        par.GAMLINK,
                        par.GAMCOEF,
                        par.COEFDIM1,
                        par.COEFDIM2,
                        par.GAMLOWER,
                        options.AIOPT12,
                        par.step_factor,
                        options.AIOPT62,
                        MAXCHG,
                        HELDPAR,
                        NADJUST,
                        ITER,
                        par.DAMPUSED,
                        par.STEPPREV,
                        par.NAISING};
  // Catches allocation failures outside the guarded allocations, such as those from building
  // message texts.
  try {
    u.run();
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
  }
}

} // namespace ondrel
