#include "engine/iteration/variance_parameter_update.hpp"

#include "engine/iteration/score_kernels.hpp"
#include "foundation/numeric_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {
namespace {

// Single-precision constants of the rules, widened as the rules compare with them.
constexpr wp c0_975f = static_cast<wp>(0.975f);
constexpr wp c0_01f = static_cast<wp>(0.01f);
constexpr wp c0_2f = static_cast<wp>(0.2f);
constexpr wp cm0_12f = static_cast<wp>(-0.12f);
constexpr wp c0_1f = static_cast<wp>(0.1f);
constexpr wp c1em5f = static_cast<wp>(1e-5f);
constexpr wp c0_994f = static_cast<wp>(0.994f);
constexpr wp c0_3f = static_cast<wp>(0.3f);
constexpr wp c0_7f = static_cast<wp>(0.7f);
constexpr wp c1em4f = static_cast<wp>(1e-4f);
constexpr wp c0_99f = static_cast<wp>(0.99f);
constexpr wp c0_8f = static_cast<wp>(0.8f);
constexpr wp c0_6f = static_cast<wp>(0.6f);
constexpr wp c0_9f = static_cast<wp>(0.9f);
constexpr wp c0_75f = static_cast<wp>(0.75f);
constexpr wp c1_01f = static_cast<wp>(1.01f);
constexpr wp c100_1f = static_cast<wp>(100.1f);
constexpr wp c0_51f = static_cast<wp>(0.51f);
constexpr wp c0_999f = static_cast<wp>(0.999f);
constexpr wp c0_005f = static_cast<wp>(0.005f);
constexpr wp sqrt250f = static_cast<wp>(15.811388f); // largest relative move of a variance
constexpr wp type5_top = 0.8999099761605263;         // 0.9f x 0.9999

inline iwb pk(iwb i, iwb k) {
  return i * (i - 1) / 2 + k;
}
inline iwb pks(iwb i, iwb k) {
  return i >= k ? pk(i, k) : pk(k, i);
}

enum class pass_end { done, retry, restart, leave };

// One call of the update: the arguments by reference and the work arrays the passes share.
struct update {
  error_handler &eh;
  farray1<wp> &GAMMAS;
  const i8b NGAMMA;
  const farray2<i8b> &AIMAP;
  const i8b NAI;
  farray1<wp> &AIMAT;
  farray1<wp> &AIOUT;
  farray1<wp> &SCORES;
  farray2<wp> &SCOREOUT;
  const i8b NSTRUC;
  const farray2<i8b> &STRUC;
  i8b &AIOPT10;
  i8b &AIOPT33;
  std::span<i8b, 4> AIOPT36;
  const wp DLOGL;
  farray1<wp> &STRVAL;
  const k7vupd_em_context &em;
  wp &NESTIM;
  farray1<wp> &GAMMA0;
  farray1<i8b> &PTYPE;
  farray1<i8b> &PCON;
  const farray1<i8b> &GAMLINK;
  const farray1<wp> &GAMCOEF;
  const i8b COEFDIM1;
  const i8b COEFDIM2;
  const farray1<wp> &GAMLOWER;
  const i8b AIOPT12;
  wp &STEPF;
  const i8b AIOPT62;
  i8b &MAXCHG;
  const i8b HELDPAR;
  i8b &NADJUST;
  const i8b ITER;
  wp &DAMPUSED;
  wp &STEPPREV;
  i8b &NAISING;

  iwb npacked = 0;
  farray1<wp> W{}, S{}, U{}, A{}, B{}, T{};
  std::vector<wp> work{}; // one row of the inverse sweep
  wp f = 1.0;             // inflation factor of the call
  wp L = 0.0;             // largest relative change of a loading in the pass
  wp R0 = 1.0;            // limit of the loading raise in the pass
  wp V = 1000.0;          // restart threshold
  i8b R = 0;              // adjustments of the earlier passes
  i8b em_count = -1;
  bool first_pass = true;
  bool restrained_without_restart = false;
  bool vcm_types_done = false;
  // The VCM block: M' and M2 (a x b, by columns), parameters Q1 and their rows Q2.
  iwb va = 0, vb = 0;
  std::vector<wp> Mt{}, M2{};
  std::vector<iwb> Q1{}, Q2{};

  i8b &aiopt(int k) { return AIOPT36[static_cast<std::size_t>(k - 36)]; }
  i8b param(iwb j) const { return AIMAP(2, j); }
  wp &w(iwb i, iwb k) { return W(pks(i, k)); }
  wp mt(iwb r, iwb k) const { return Mt[static_cast<std::size_t>((r - 1) + (k - 1) * va)]; }
  wp m2(iwb r, iwb k) const { return M2[static_cast<std::size_t>((r - 1) + (k - 1) * va)]; }

  void run();
  bool check_inputs();
  bool fail(const std::string &text);
  bool memory_failure(i8b size);
  bool allocate(farray1<wp> &a, iwb n, i8b size);
  bool allocate_outputs();
  void damping_at_entry();
  bool working_copies();
  pass_end one_pass();
  bool fold();
  void step_scaling();
  void diagnostics();
  void eliminate();
  void invert_row(wp *a, iwb j);
  void invert_into_aimat();
  pass_end update_loop();
  void restrain(iwb j, i8b p, wp x, wp SE);
  pass_end restart(wp VIF);
  pass_end repeated_passes();
  void xfa_raise(iwb i);
  pass_end step_halving();
  pass_end retry();
  void final_statistics();
  bool rows_after_update();
  void fill_tied_rows();
  void xfa_release();
  void relax_step_scale();
  // VCM blocks
  bool vcm_read_record();
  bool vcm_collect();
  bool l_vcmcs();
  bool l_vcminv();
  bool l_vcmadj();
  void vcm_fix_if_stalled();
  // EM steps of US matrices
  i8b l_in_us(iwb j);
  i8b l_rgmstr_10(iwb i);
};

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
  if (__builtin_mul_overflow(NAI, NAI + 1, &npacked))
    return memory_failure(NAI);
  npacked /= 2;
  const auto short_of = [](const auto &a, iwb n) {
    return n > 0 && (!a.allocated() || a.lbound() != 1 || a.ubound() < n);
  };
  if (short_of(GAMMAS, NGAMMA) || short_of(GAMMA0, NGAMMA) || short_of(PTYPE, NGAMMA) ||
      short_of(PCON, NGAMMA) || short_of(GAMLINK, NGAMMA) || short_of(GAMLOWER, NGAMMA))
    return fail("variance-parameter update: a parameter vector is shorter than NGAMMA");
  if (short_of(SCORES, NAI) || short_of(AIMAT, npacked))
    return fail("variance-parameter update: the scores or the AI matrix are shorter than NAI requires");
  if (short_of(STRVAL, NSTRUC))
    return fail("variance-parameter update: STRVAL is shorter than NSTRUC");
  if (NSTRUC > 0 && (!STRUC.allocated() || STRUC.lbound(1) != 1 || STRUC.ubound(1) < 15 ||
                     STRUC.lbound(2) != 1 || STRUC.ubound(2) < NSTRUC))
    return fail("variance-parameter update: the structure table needs 15 rows and NSTRUC columns");
  const iwb nmap = std::max(NGAMMA, NAI);
  if (nmap > 0 && (!AIMAP.allocated() || AIMAP.lbound(1) != 1 || AIMAP.ubound(1) < 2 ||
                   AIMAP.lbound(2) != 1 || AIMAP.ubound(2) < nmap))
    return fail("variance-parameter update: the AI row map needs 2 rows and max(NGAMMA, NAI) columns");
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
  i8b &k39 = aiopt(39);
  const i8b k = k39;
  if (ITER == 1)
    STEPPREV = STEPF;
  if (ITER > 1 && k != -1) {
    const wp d = DLOGL;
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
  if (kn <= 0)
    f = 1.0;
  else if (k == 1 && kn == 1)
    f = DAMPUSED > 1.002 ? (DAMPUSED + 1.001) / 2 : (DAMPUSED + 1.0001) / 2;
  else
    f = 1.0 + 0.01 * static_cast<wp>(kn);
}

bool update::working_copies() {
  const iwb nt = std::max(2 * NAI, NGAMMA);
  if (!allocate(W, npacked, npacked) || !allocate(S, npacked, npacked) || !allocate(U, NAI, NAI) ||
      !allocate(A, NGAMMA, NGAMMA) || !allocate(B, NGAMMA, NGAMMA) || !allocate(T, nt, nt))
    return false;
  try {
    work.assign(static_cast<std::size_t>(NAI + 1), 0.0);
  } catch (const std::bad_alloc &) {
    return memory_failure(NAI + 1);
  }
  std::copy_n(AIMAT.data(), npacked, W.data());
  std::copy_n(AIMAT.data(), npacked, S.data());
  for (iwb p = 1; p <= NGAMMA; ++p) {
    A(p) = B(p) = GAMMAS(p);
    if (ITER >= 2 && PCON(p) == 1 && std::abs(GAMMAS(p)) < 1e-9)
      PCON(p) = 7;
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
  final_statistics();
  if (!rows_after_update())
    return;
  xfa_release();
  relax_step_scale();
}

pass_end update::one_pass() {
  std::copy_n(SCORES.data(), NAI, U.data());
  if (aiopt(38) >= 6 && aiopt(38) == ITER && DLOGL > 1.0)
    aiopt(38) = ITER + 1;
  aiopt(36) = 0;
  aiopt(37) = 1000;
  restrained_without_restart = false;
  R0 = f;
  const bool first = first_pass;
  first_pass = false;
  if (first && !fold())
    return pass_end::leave;
  step_scaling();
  diagnostics();
  eliminate();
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
  if (folded) {
    std::copy_n(W.data(), npacked, S.data());
    std::copy_n(U.data(), NAI, SCORES.data());
  }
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
  const wp m = std::min(STEPF, 1.0 / STEPF);
  if (m < 1.0) {
    for (iwb j = 1; j <= NAI; ++j)
      U(j) *= m;
    aiopt(37) = static_cast<i8b>(1000.0 * m);
  }
}

void update::diagnostics() {
  for (iwb j = 1; j <= NAI; ++j) {
    T(j) = (std::abs(w(j, j)) + 1e-9) * 1e-9;
    T(NAI + j) = w(j, j);
  }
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
  wp *a = W.data() - 1;
  for (iwb j = NAI; j >= 1; --j) {
    const i8b p = param(j);
    wp *rowj = a + pk(j, 0);
    if (std::abs(rowj[j]) < T(j) || PCON(p) > 3)
      continue;
    if (PTYPE(p) == 6)
      rowj[j] *= f;
    const wp d = rowj[j];
    const wp uj = U(j);
    for (iwb k = 1; k < j; ++k) {
      if (PCON(param(k)) >= 4) {
        rowj[k] = 0.0;
        continue;
      }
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
  wp *row = a + pk(j, 0);
  const wp d = row[j];
  wp *l = work.data();
  for (iwb k = 1; k < j; ++k) {
    l[k] = row[k] / d;
    row[k] = 0.0;
  }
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
  std::copy_n(W.data(), npacked, AIMAT.data());
  wp *a = AIMAT.data() - 1;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    wp *row = a + pk(j, 0);
    const bool small = std::abs(row[j]) < T(j);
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
    if (std::abs(GAMMAS(p) - prop) <= 1e-10)
      continue;
    ++MAXCHG;
    if (V < 1e7) {
      const wp VIF = Cjj * T(NAI + j);
      if (VIF > V)
        return restart(VIF);
      R0 = 1.0 + 1.0 / VIF;
    }
    restrained_without_restart = true;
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
    L = std::max(L, std::abs(D) / std::max(c0_3f * SE, std::abs(x)));
  } else if (t == 8) {
    const wp lb = GAMLOWER(p);
    nv = lb > prop ? (x + 2 * lb) / 3 : prop;
  } else if (x < 0.0) {
    if (t >= 4) {
      nv = x + (D > 0.0 ? std::min(D, -100 * x) : std::max(D, 100 * x));
    } else if (x <= -0.99) {
      nv = D >= 0.0 ? prop : std::max(x + c0_7f * D, 10 * x);
    } else if (D > x) {
      nv = prop;
    } else {
      nv = prop >= -0.99 ? std::max(x + 0.5 * D, 10 * x) : std::max(x + 0.5 * D, -0.99);
    }
  } else if (x == 0.0) {
    nv = D / 3;
  } else if (D > 0.0) {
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
    const std::optional<i8b> r = to_nint((P / sqrt250f - x) / SE * 10000);
    if ((r && *r == 0 && x < c1em4f * SE) || x < 1e-6 || (c == 2 && x < c1em5f)) {
      c = 7;
      B(p) = xb;
    } else {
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
  if (R == 0 && MAXCHG > 0) {
    if (ITER == 1 && L > 5 * STEPF) {
      STEPF = c0_3f * STEPF;
      const i8b k = std::max<i8b>(aiopt(39), 30);
      aiopt(39) = k + 10;
      f = static_cast<wp>(static_cast<float>(k + 110) * 0.01f);
    }
    for (iwb j = 1; j <= NAI; ++j) {
      const i8b c = PCON(param(j));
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
      if (PCON(p) <= 50)
        continue;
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
  if (!ended && R == 0 && MAXCHG > 0)
    return retry();
  MAXCHG = 0;
  return step_halving();
}

// Loadings of an XFA structure that moved further than their size raise the damping once per pass.
void update::xfa_raise(iwb i) {
  const i8b o = STRUC(1, i);
  const i8b np = STRUC(2, i);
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
  R += MAXCHG;
  if (em_count <= 0 && MAXCHG >= 3 && DLOGL > 1.0)
    STEPF = std::min(STEPF, 0.74);
  std::copy_n(S.data(), npacked, W.data());
  std::copy_n(B.data(), NGAMMA, GAMMAS.data());
  return pass_end::retry;
}

void update::final_statistics() {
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
    NADJUST += restrained;
  }
  return true;
}

// A tied parameter's row of the variance matrix is its master's scaled by the factor; between two
// tied parameters both factors apply. Reading only untied rows makes the result independent of the
// order of the rows.
void update::fill_tied_rows() {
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
    for (iwb k = 1; k <= NAI; ++k)
      AIMAT(pks(j, k)) = tie(k, rk, ck) ? cj * ck * AIMAT(pks(rj, rk)) : cj * AIMAT(pks(rj, k));
  }
}

void update::xfa_release() {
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

// ---- VCM blocks -------------------------------------------------------------------------------

bool update::vcm_read_record() {
  if (va > 0)
    return true;
  const iwb K = COEFDIM1 * COEFDIM2;
  if (K < 0 || !GAMCOEF.allocated() || GAMCOEF.lbound() != 1 || GAMCOEF.ubound() < K + 1)
    return fail("variance-parameter update: the VCM record is missing from GAMCOEF");
  const wp code = GAMCOEF(K + 1);
  const iwb a = static_cast<iwb>(std::trunc(code / 1000));
  const iwb b = static_cast<iwb>(code) - 1000 * a;
  if (a < 1 || b < a || b >= 1000 || GAMCOEF.ubound() < K + 1 + 2 * a * b)
    return fail("variance-parameter update: the VCM record does not describe a block (a x 1000 + b = " +
                std::to_string(static_cast<i8b>(code)) + ")");
  try {
    Mt.assign(GAMCOEF.data() + K + 1, GAMCOEF.data() + K + 1 + a * b);
    M2.assign(GAMCOEF.data() + K + 1 + a * b, GAMCOEF.data() + K + 1 + 2 * a * b);
    Q1.assign(static_cast<std::size_t>(b + 1), 0);
    Q2.assign(static_cast<std::size_t>(b + 1), 0);
  } catch (const std::bad_alloc &) {
    return memory_failure(2 * a * b);
  }
  va = a;
  vb = b;
  return true;
}

bool update::vcm_collect() {
  if (!vcm_read_record())
    return false;
  iwb k = 0;
  for (iwb p = 1; p <= NGAMMA && k < vb; ++p)
    if (GAMLINK(p) < 0) {
      ++k;
      Q1[static_cast<std::size_t>(k)] = p;
      Q2[static_cast<std::size_t>(k)] = AIMAP(1, p);
    }
  if (k < vb)
    return fail("variance-parameter update: the VCM block has " + std::to_string(k) + " parameters, not " +
                std::to_string(vb));
  for (iwb i = 1; i <= vb; ++i) {
    const iwb r = Q2[static_cast<std::size_t>(i)];
    if (r < 1 || r > NAI)
      return fail("variance-parameter update: VCM parameter " +
                  std::to_string(Q1[static_cast<std::size_t>(i)]) + " has no AI row");
  }
  return true;
}

// First-pass transform: values, scores and AI matrix of the block into the VCM parameters.
bool update::l_vcmcs() {
  if (!vcm_collect())
    return false;
  const iwb a = va, b = vb;
  const auto q1 = [&](iwb k) { return Q1[static_cast<std::size_t>(k)]; };
  const auto q2 = [&](iwb k) { return Q2[static_cast<std::size_t>(k)]; };
  std::vector<wp> X, Y, v;
  std::vector<char> inblock;
  try {
    X.assign(static_cast<std::size_t>(a * (NAI + 1)), 0.0);
    Y.assign(static_cast<std::size_t>(a * a), 0.0);
    v.assign(static_cast<std::size_t>(b + 1), 0.0);
    inblock.assign(static_cast<std::size_t>(NAI + 1), 0);
  } catch (const std::bad_alloc &) {
    return memory_failure(a * NAI);
  }
  if (!vcm_types_done) {
    vcm_types_done = true;
    std::vector<i8b> Q3(static_cast<std::size_t>(a + 1), 0);
    i8b mixed = 0;
    for (iwb r = 1; r <= a; ++r) {
      iwb k0 = 0;
      for (iwb k = 1; k <= b; ++k) {
        if (mt(r, k) == 0.0)
          continue;
        if (k0 == 0)
          k0 = k;
        else if (PTYPE(q1(k)) != PTYPE(q1(k0)))
          ++mixed;
      }
      if (k0 > 0)
        Q3[static_cast<std::size_t>(r)] = PTYPE(q1(k0)) - PTYPE(q1(r));
    }
    if (ITER == 1 && mixed > 0)
      eh.eht_add({.message = "VCM constraints link parameters of different types!", .etype = ehs_warning});
    for (iwb r = 1; r <= a; ++r)
      PTYPE(q1(r)) += Q3[static_cast<std::size_t>(r)];
  }
  const auto to_vcm = [&](farray1<wp> &g) {
    for (iwb r = 1; r <= a; ++r) {
      v[static_cast<std::size_t>(r)] = 0.0;
      for (iwb k = 1; k <= b; ++k)
        v[static_cast<std::size_t>(r)] += m2(r, k) * g(q1(k));
    }
    for (iwb r = 1; r <= b; ++r)
      g(q1(r)) = r <= a ? v[static_cast<std::size_t>(r)] : 0.0;
  };
  to_vcm(GAMMAS);
  for (iwb r = a + 1; r <= b; ++r)
    PCON(q1(r)) = 5;
  for (iwb k = 1; k <= b; ++k)
    B(q1(k)) = GAMMAS(q1(k));
  to_vcm(GAMMA0);
  // Scores by the chain rule.
  for (iwb r = 1; r <= a; ++r) {
    v[static_cast<std::size_t>(r)] = 0.0;
    for (iwb k = 1; k <= b; ++k)
      v[static_cast<std::size_t>(r)] += mt(r, k) * U(q2(k));
  }
  for (iwb r = 1; r <= b; ++r) {
    U(q2(r)) = r <= a ? v[static_cast<std::size_t>(r)] : 0.0;
    SCORES(q2(r)) = U(q2(r));
  }
  // AI matrix: M' W M on the block, M' W beside it, zero for the rows the model drops.
  const auto x = [&](iwb r, iwb i) -> wp & { return X[static_cast<std::size_t>((r - 1) * (NAI + 1) + i)]; };
  for (iwb r = 1; r <= a; ++r)
    for (iwb k = 1; k <= b; ++k)
      if (const wp m = mt(r, k); m != 0.0)
        for (iwb i = 1; i <= NAI; ++i)
          x(r, i) += m * w(q2(k), i);
  for (iwb r = 1; r <= a; ++r)
    for (iwb rr = 1; rr <= a; ++rr)
      for (iwb k = 1; k <= b; ++k)
        Y[static_cast<std::size_t>((r - 1) * a + rr - 1)] += x(r, q2(k)) * mt(rr, k);
  for (iwb k = 1; k <= b; ++k)
    inblock[static_cast<std::size_t>(q2(k))] = 1;
  for (iwb r = 1; r <= b; ++r) {
    const iwb row = q2(r);
    for (iwb i = 1; i <= NAI; ++i) {
      wp val = 0.0;
      if (r <= a && !inblock[static_cast<std::size_t>(i)])
        val = x(r, i);
      W(pks(row, i)) = val;
    }
    if (r <= a)
      for (iwb rr = 1; rr <= a; ++rr)
        W(pks(row, q2(rr))) = Y[static_cast<std::size_t>((r - 1) * a + rr - 1)];
  }
  for (iwb r = 1; r <= b; ++r)
    for (iwb i = 1; i <= NAI; ++i)
      S(pks(q2(r), i)) = W(pks(q2(r), i));
  return true;
}

// Back transform: values, changes and variance matrix of the VCM parameters to the modelled ones.
bool update::l_vcminv() {
  if (!vcm_collect())
    return false;
  const iwb a = va, b = vb;
  const auto q1 = [&](iwb k) { return Q1[static_cast<std::size_t>(k)]; };
  const auto q2 = [&](iwb k) { return Q2[static_cast<std::size_t>(k)]; };
  std::vector<wp> Z, v;
  std::vector<char> inblock;
  try {
    Z.assign(static_cast<std::size_t>(b * (NAI + 1)), 0.0);
    v.assign(static_cast<std::size_t>(b + 1), 0.0);
    inblock.assign(static_cast<std::size_t>(NAI + 1), 0);
  } catch (const std::bad_alloc &) {
    return memory_failure(b * NAI);
  }
  const auto to_modelled = [&](const auto &get) {
    for (iwb k = 1; k <= b; ++k) {
      v[static_cast<std::size_t>(k)] = 0.0;
      for (iwb r = 1; r <= a; ++r)
        v[static_cast<std::size_t>(k)] += mt(r, k) * get(r);
    }
  };
  to_modelled([&](iwb r) { return GAMMAS(q1(r)); });
  for (iwb k = 1; k <= b; ++k)
    GAMMAS(q1(k)) = B(q1(k)) = v[static_cast<std::size_t>(k)];
  to_modelled([&](iwb r) { return U(q2(r)); });
  for (iwb k = 1; k <= b; ++k)
    SCORES(q2(k)) = U(q2(k)) = v[static_cast<std::size_t>(k)];
  const auto z = [&](iwb k, iwb i) -> wp & { return Z[static_cast<std::size_t>((k - 1) * (NAI + 1) + i)]; };
  for (iwb k = 1; k <= b; ++k)
    for (iwb r = 1; r <= a; ++r)
      if (const wp m = mt(r, k); m != 0.0)
        for (iwb i = 1; i <= NAI; ++i)
          z(k, i) += m * AIMAT(pks(q2(r), i));
  for (iwb k = 1; k <= b; ++k)
    inblock[static_cast<std::size_t>(q2(k))] = 1;
  for (iwb k = 1; k <= b; ++k) {
    for (iwb i = 1; i <= NAI; ++i)
      if (!inblock[static_cast<std::size_t>(i)])
        AIMAT(pks(q2(k), i)) = z(k, i);
    for (iwb kk = 1; kk <= b; ++kk) {
      wp s = 0.0;
      for (iwb r = 1; r <= a; ++r)
        s += z(k, q2(r)) * mt(r, kk);
      AIMAT(pks(q2(k), q2(kk))) = s;
    }
  }
  return true;
}

// Projection of the restrained values onto the values the model can produce.
bool update::l_vcmadj() {
  std::vector<wp> n;
  try {
    n.assign(static_cast<std::size_t>(std::max(va, vb) + 1), 0.0);
  } catch (const std::bad_alloc &) {
    return memory_failure(std::max(va, vb));
  }
  for (iwb r = 1; r <= va; ++r)
    for (iwb k = 1; k <= vb; ++k)
      n[static_cast<std::size_t>(r)] += m2(r, k) * GAMMAS(Q1[static_cast<std::size_t>(k)]);
  for (iwb k = 1; k <= vb; ++k) {
    wp s = 0.0;
    for (iwb r = 1; r <= va; ++r)
      s += mt(r, k) * n[static_cast<std::size_t>(r)];
    GAMMAS(Q1[static_cast<std::size_t>(k)]) = s;
  }
  return true;
}

void update::vcm_fix_if_stalled() {
  wp rel = 0.0;
  i8b rows = 0;
  for (iwb j = 1; j <= NAI; ++j) {
    const i8b p = param(j);
    if (GAMLINK(p) >= 0)
      continue;
    U(j) = GAMMAS(p) - GAMMA0(p);
    rel += std::abs(U(j) / GAMMA0(p));
    ++rows;
  }
  if (rows == 0 || rel / static_cast<wp>(rows) >= c0_005f)
    return;
  for (iwb j = 1; j <= NAI; ++j)
    if (GAMLINK(param(j)) < 0)
      PCON(param(j)) = 7;
  static constexpr const char *lines[] = {
      "Modelled parameters, sigma_m, derived from the VCM parameters",
      "using sigma_m = M sigma_n, are restrained to their parameter space",
      "and the VCM parameters, sigma_n, are therefore now fixed;",
      "but they and related parameters are probably not at optimum values.",
      "The VCM model should be reparametrized using the restrained",
      "parameters and fixing these.",
      "Please ask the developers for further details on how to overcome this challenge."};
  bool first = true;
  for (const char *line : lines) {
    eh.eht_add({.message = line, .etype = first ? ehs_warning : ehs_continuation});
    first = false;
  }
}

// ---- EM steps of US matrices: not built yet -----------------------------------------------------

i8b update::l_in_us(iwb j) {
  const i8b p = param(j);
  if (AIOPT33 == 0 && PCON(p) <= 50)
    return 1;
  for (iwb i = 1; i <= NSTRUC; ++i) {
    const i8b F = STRUC(4, i), NP = STRUC(2, i);
    if (STRUC(3, i) != 9 || p < F || p > F + NP - 1 || F < 1 || PCON(F) % 10 != 1)
      continue;
    eh.eht_add({.message = "the EM step of an unstructured variance matrix in the parameter update is not "
                           "implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return 0;
  }
  return 0;
}

i8b update::l_rgmstr_10(iwb) {
  eh.eht_add({.message = "the EM step of an unstructured variance matrix in the parameter update is not "
                         "implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
  return 0;
}

} // namespace

void k7vupd(error_handler &eh, farray1<wp> &GAMMAS, i8b NGAMMA, const farray2<i8b> &AIMAP, i8b NAI,
            farray1<wp> &AIMAT, farray1<wp> &AIOUT, farray1<wp> &SCORES, farray2<wp> &SCOREOUT, i8b NSTRUC,
            const farray2<i8b> &STRUC, i8b &AIOPT10, i8b &AIOPT33, std::span<i8b, 4> AIOPT36, wp DLOGL,
            farray1<wp> &STRVAL, const k7vupd_em_context &em, wp &NESTIM, farray1<wp> &GAMMA0,
            farray1<i8b> &PTYPE, farray1<i8b> &PCON, const farray1<i8b> &GAMLINK, const farray1<wp> &GAMCOEF,
            i8b COEFDIM1, i8b COEFDIM2, const farray1<wp> &GAMLOWER, i8b AIOPT12, wp &STEPF, i8b AIOPT62,
            i8b &MAXCHG, i8b HELDPAR, i8b &NADJUST, i8b ITER, wp &DAMPUSED, wp &STEPPREV, i8b &NAISING) {
  update u{eh,     GAMMAS,  NGAMMA,  AIMAP,   NAI,     AIMAT,    AIOUT,    SCORES,   SCOREOUT,
           NSTRUC, STRUC,   AIOPT10, AIOPT33, AIOPT36, DLOGL,    STRVAL,   em,       NESTIM,
           GAMMA0, PTYPE,   PCON,    GAMLINK, GAMCOEF, COEFDIM1, COEFDIM2, GAMLOWER, AIOPT12,
           STEPF,  AIOPT62, MAXCHG,  HELDPAR, NADJUST, ITER,     DAMPUSED, STEPPREV, NAISING};
  try {
    u.run();
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
  }
}

} // namespace ondrel
