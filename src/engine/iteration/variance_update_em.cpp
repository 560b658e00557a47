// EM steps of unstructured variance matrices inside the update: whether the AI proposal of a US
// matrix stands, is shortened, pulled back, or replaced by an EM step.
#include "engine/iteration/em_kernels.hpp"
#include "engine/iteration/k7vemu.hpp"
#include "engine/iteration/variance_update_object.hpp"
#include "engine/structures/dense_inverse.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace ondrel::vupd_detail {

namespace {

// The widened float lies slightly above 0.8, so a STEPF of exactly 0.8 is not halved. A STEPF of 1
// becomes 0.5 and fails the test next time, which stops repeated halving.
constexpr wp step_limit = static_cast<wp>(0.8f);

struct us_block {
  i8b n = 0, NP = 0, F = 0;
};

us_block block_of(const farray2<i8b> &STRUC, iwb i) {
  const i8b divisor = std::max<i8b>(STRUC(15, i), 1);
  return {STRUC(1, i) / divisor, STRUC(2, i), STRUC(4, i)};
}

// The conditioning test of the proposal GAMMAS(F..): positive definite, and the first diagonal
// element of the inverse times the first variance.
struct conditioning {
  bool positive_definite = false;
  i8b negative = 0;
  wp ratio = 0.0;
};

// Inverts a copy, so GAMMAS keeps the proposal. False means an allocation failure or a terminating
// error. The ratio is filled even for a singular matrix, so positive_definite has to be tested
// before it.
bool condition(error_handler &eh, const farray1<wp> &GAMMAS, const us_block &b, conditioning &c) {
  std::vector<wp> w;
  try {
    w.assign(GAMMAS.data() + (b.F - GAMMAS.lbound()), GAMMAS.data() + (b.F - GAMMAS.lbound()) + b.NP);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = b.NP});
    return false;
  }
  wp logdet = 0.0;
  i8b singular = 0;
  k7vsmige(eh, fspan1<wp>(w), logdet, singular, b.n, c.negative);
  if (eh.terminate)
    return false;
  c.positive_definite = singular == 0 && c.negative == 0;
  c.ratio = w[0] * GAMMAS(b.F);
  return true;
}

} // namespace

void update::em_pull_back(i8b F, i8b NP) {
  // Keeps a third of the step: from GAMMA0 = 3 a proposal of 6 becomes (6 + 6) / 3 = 4.
  for (i8b k = F; k <= F + NP - 1; ++k)
    GAMMAS(k) = (GAMMAS(k) + 2 * GAMMA0(k)) / 3;
}

i8b update::em_call(i8b method, i8b filter) {
  k7vemu_arrays arrays{B, A, SCORES, S, AIMAP, PCON, MAXCHG, NAI, STRUC};
  k7vemu(eh, em, method, em_count, filter, arrays);
  return eh.terminate ? eh.terminate_code : 0;
}

// Looks for the US structure that holds the parameter of AI row j and settles the whole block at
// once. Returns 2 after halving STEPF, 1 after a pull-back or when EM is off for this parameter,
// else 0.
i8b update::l_in_us(iwb j) {
  const i8b p = param(j);
  if (AIOPT33 == 0 && PCON(p) <= 50)
    return 1;
  for (iwb i = 1; i <= NSTRUC; ++i) {
    const us_block b = block_of(STRUC, i);
    if (STRUC(3, i) != 9 || b.F < 1 || p < b.F || p > b.F + b.NP - 1 || PCON(b.F) % 10 != 1)
      continue;
    bool constrained = false;
    for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
      constrained = constrained || (PCON(k) != 1 && PCON(k) < 10);
    if (constrained) {
      eh.eht_add(
          {.message = "No EM update of constrained US structure", .etype = ehs_notice, .unique = true});
      continue;
    }
    conditioning c;
    if (!condition(eh, GAMMAS, b, c))
      return 0;
    if (c.positive_definite && (AIOPT33 == 0 || c.ratio < 1000.0))
      return 0;
    if (c.negative == 0 && STRUC(15, i) == 2)
      return 0;
    if (ITER <= 9 && STEPF > step_limit) {
      STEPF *= 0.5;
      return 2;
    }
    bool held = false;
    // Codes below 10 other than 1 were turned away above, so this finds codes such as 54, whose
    // last digit is 4 or more.
    for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
      held = held || PCON(k) % 10 >= 4;
    if (held) {
      em_pull_back(b.F, b.NP);
      // The limit of 9 keeps a code that already carries the 50 from getting it twice.
      for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
        if (PCON(k) <= 9)
          PCON(k) += 50;
      return 1;
    }
    em_count = std::max<i8b>(em_count, 0);
    if (em_call(AIOPT33 % 10, b.F) == 0)
      ++AIOPT10;
    return 0;
  }
  return 0;
}

i8b update::l_rgmstr_10(iwb i) {
  const us_block b = block_of(STRUC, i);
  const auto any_code = [&](i8b lo, i8b hi) {
    for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
      if (PCON(k) >= lo && PCON(k) <= hi)
        return true;
    return false;
  };
  // The tens of AIOPT33 give the number of iterations that go straight to EM, the units the
  // method. With 53, iterations 1 to 5 use method 3 untested; from 6 on EM follows only when the
  // proposal fails.
  if (ITER > AIOPT33 / 10) {
    if (any_code(4, 5))
      return 1;
    conditioning c;
    if (!condition(eh, GAMMAS, b, c))
      return 0;
    if (c.positive_definite)
      return 1;
    if (c.negative == 0 && STRUC(15, i) == 2)
      return 1;
    if (ITER >= 2 && ITER <= 9 && STEPF > step_limit) {
      STEPF *= 0.5;
      return 2;
    }
    ++AIOPT10;
    if (any_code(4, 7)) {
      em_pull_back(b.F, b.NP);
      return 3;
    }
  }
  if (AIOPT33 % 10 == 0 && ITER <= 2) {
    l_single_step_em(i);
    return 0;
  }
  for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
    if (PCON(k) == 77)
      PCON(k) = 51;
  // Next to a known matrix only the single step is made, for this and every later update.
  if (AIOPT33 != 5) {
    // The neighbour is the next structure, or the previous one when i is the last.
    const iwb nb = i < NSTRUC ? i + 1 : (NSTRUC >= 2 ? i - 1 : 0);
    if (nb >= 1 && STRUC(3, nb) < 0)
      AIOPT33 = 5;
  }
  // Counted from zero here, so that the test after the call sees this call alone.
  em_count = 0;
  if (em_call(AIOPT33 % 10, b.F) != 0)
    return 0;
  if (em_count > 0)
    return AIOPT33 >= 11 ? 1 : 2;
  return 0;
}

void update::l_single_step_em(iwb i) {
  const us_block b = block_of(STRUC, i);
  // The partner's size: the structure after the US matrix when a term starts with it, else the one
  // before.
  iwb partner = i - 1;
  // A link above 20000 joins at least two structures, the first being the remainder: 20003 starts
  // at structure 3, so the partner of 3 is 4 and that of 4 is 3.
  for (i8b t = 1; t <= em.eq.NT && t <= em.eq.term_links.ubound(); ++t) {
    if (em.eq.term_links(t) <= 20000)
      continue;
    const i8b g = em.eq.term_links(t) % 10000;
    if (g == i || g == i - 1) {
      partner = g == i ? i + 1 : i - 1;
      break;
    }
  }
  const wp q = partner >= 1 && partner <= NSTRUC ? static_cast<wp>(std::max<i8b>(STRUC(1, partner), 1)) : 1.0;
  if (!em_basic_step(eh, fspan1<wp>(&GAMMAS(b.F), 1, b.NP), fspan1<const wp>(&SCORES(AIMAP(1, b.F)), 1, b.NP),
                     fspan1<const wp>(&B(b.F), 1, b.NP), b.n, q))
    return;
  // Moves halfway back to A while the matrix is not positive definite, at most four times, which
  // leaves 1/16 of the step.
  for (int h = 1; h <= 4; ++h) {
    conditioning c;
    if (!condition(eh, GAMMAS, b, c))
      return;
    if (c.positive_definite)
      break;
    for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
      GAMMAS(k) = (GAMMAS(k) + A(k)) * 0.5;
  }
  for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
    PCON(k) += 50;
  em_score_correction(SCORES, S, AIMAP, PCON, NAI, b.F, b.NP, GAMMAS, B);
  MAXCHG += b.NP;
  // B is overwritten last because the EM step and the score correction both take it beside the new
  // GAMMAS.
  for (i8b k = b.F; k <= b.F + b.NP - 1; ++k)
    B(k) = GAMMAS(k);
}

} // namespace ondrel::vupd_detail
