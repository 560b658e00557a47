// VCM blocks in the update: values, scores and AI matrix of a block sigma_m = M sigma_n go to the
// VCM parameters before the solve and back afterwards; modelled parameters that leave their space are
// restrained and projected onto the model.
#include "engine/iteration/variance_update_object.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel::vupd_detail {

// Reads the record once per call; va > 0 marks it as read. GAMCOEF holds K coefficients, then the
// code a x 1000 + b, then M' and M2 with a x b values each. A code of 2003 means 2 VCM parameters
// for 3 modelled ones and needs 12 values after it.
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
    // The pointer is zero-based, so data() + K + 1 is element K + 2, the first one after the code.
    Mt.assign(GAMCOEF.data() + K + 1, GAMCOEF.data() + K + 1 + a * b);
    M2.assign(GAMCOEF.data() + K + 1 + a * b, GAMCOEF.data() + K + 1 + 2 * a * b);
    Q1.assign(static_cast<std::size_t>(b + 1), 0);
    Q2.assign(static_cast<std::size_t>(b + 1), 0);
  } catch (const std::bad_alloc &) {
    return memory_failure(2 * a * b);
  }
  // The sizes are set only after all four arrays are filled, so a failed read is not taken for a
  // finished one.
  va = a;
  vb = b;
  return true;
}

bool update::vcm_collect() {
  if (!vcm_read_record())
    return false;
  iwb k = 0;
  // The k-th parameter with a negative GAMLINK belongs to column k of M' and M2, so the ascending
  // order of p matters. Parameters found after the first vb are left out.
  for (iwb p = 1; p <= NGAMMA && k < vb; ++p)
    if (GAMLINK(p) < 0) {
      ++k;
      Q1[static_cast<std::size_t>(k)] = p;
      Q2[static_cast<std::size_t>(k)] = AIMAP(1, p);
    }
  if (k < vb)
    return fail("variance-parameter update: the VCM block has " + std::to_string(k) + " parameters, not " +
                std::to_string(vb));
  for (iwb i = 1; i <= vb; ++i)
    if (q2(i) < 1 || q2(i) > NAI)
      return fail("variance-parameter update: VCM parameter " + std::to_string(q1(i)) + " has no AI row");
  return true;
}

void update::vcm_mark_rows(std::vector<char> &inblock) const {
  for (iwb k = 1; k <= vb; ++k)
    inblock[static_cast<std::size_t>(q2(k))] = 1;
}

// First-pass transform: values, scores and AI matrix of the block into the VCM parameters.
bool update::l_vcmcs() {
  // The block has b places but only a VCM parameters: they take the first a places, and the rest
  // are emptied. With M' = (1, 2) and M2 = (0.2, 0.4), the values (3, 6) become 0.6 + 2.4 = 3 and
  // are stored as (3, 0); l_vcminv turns these back into (3, 6).
  if (!vcm_collect())
    return false;
  const iwb a = va, b = vb;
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
  // Done once per call, because a later pass would derive the shifts from types already changed.
  // Each VCM place takes the type of the first modelled parameter with a non-zero coefficient in
  // its row.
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
    // Applied after all shifts are known, since the rows above still read the old types.
    for (iwb r = 1; r <= a; ++r)
      PTYPE(q1(r)) += Q3[static_cast<std::size_t>(r)];
  }
  const auto to_vcm = [&](farray1<wp> &g) {
    // All sums are formed in v before g is written, as the VCM values take over places whose old
    // values the later sums need.
    for (iwb r = 1; r <= a; ++r) {
      v[static_cast<std::size_t>(r)] = 0.0;
      for (iwb k = 1; k <= b; ++k)
        v[static_cast<std::size_t>(r)] += m2(r, k) * g(q1(k));
    }
    for (iwb r = 1; r <= b; ++r)
      g(q1(r)) = r <= a ? v[static_cast<std::size_t>(r)] : 0.0;
  };
  to_vcm(GAMMAS);
  // Code 5 marks the places without a VCM parameter; their values, scores and matrix rows become
  // zero as well.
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
  // M' W is formed for all rows before W is touched, because the block's rows are both source and
  // target.
  for (iwb r = 1; r <= a; ++r)
    for (iwb k = 1; k <= b; ++k)
      if (const wp m = mt(r, k); m != 0.0)
        for (iwb i = 1; i <= NAI; ++i)
          x(r, i) += m * w(q2(k), i);
  for (iwb r = 1; r <= a; ++r)
    for (iwb rr = 1; rr <= a; ++rr)
      for (iwb k = 1; k <= b; ++k)
        Y[static_cast<std::size_t>((r - 1) * a + rr - 1)] += x(r, q2(k)) * mt(rr, k);
  vcm_mark_rows(inblock);
  for (iwb r = 1; r <= b; ++r) {
    const iwb row = q2(r);
    // The row is cleared within the block first and filled from Y afterwards. Two rows share one
    // packed cell, so a later row clears what an earlier one wrote; the loop over all rr puts it
    // back.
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
  // S takes the same rows, so that it agrees with W on the block.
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
  // U still holds the changes of the VCM parameters here and is expanded by the same M as the
  // values.
  to_modelled([&](iwb r) { return GAMMAS(q1(r)); });
  for (iwb k = 1; k <= b; ++k)
    GAMMAS(q1(k)) = B(q1(k)) = v[static_cast<std::size_t>(k)];
  to_modelled([&](iwb r) { return U(q2(r)); });
  for (iwb k = 1; k <= b; ++k)
    SCORES(q2(k)) = U(q2(k)) = v[static_cast<std::size_t>(k)];
  const auto z = [&](iwb k, iwb i) -> wp & { return Z[static_cast<std::size_t>((k - 1) * (NAI + 1) + i)]; };
  // Z = M C, with C the AIMAT rows of the VCM parameters. It has to be complete before AIMAT is
  // written, since those rows lie in the block too.
  for (iwb k = 1; k <= b; ++k)
    for (iwb r = 1; r <= a; ++r)
      if (const wp m = mt(r, k); m != 0.0)
        for (iwb i = 1; i <= NAI; ++i)
          z(k, i) += m * AIMAT(pks(q2(r), i));
  vcm_mark_rows(inblock);
  for (iwb k = 1; k <= b; ++k) {
    for (iwb i = 1; i <= NAI; ++i)
      if (!inblock[static_cast<std::size_t>(i)])
        AIMAT(pks(q2(k), i)) = z(k, i);
    // Within the block the cell is M C M'. With M' = (1, 2) and a VCM variance of 0.5, the
    // variances become 0.5 and 2 and the covariance 1.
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
  // Relies on the matrices and Q1 left by an earlier vcm_collect. With M' = (1, 2) and M2 = (0.2,
  // 0.4), restrained values (3, 5) give 0.6 + 2 = 2.6 and are replaced by (2.6, 5.2).
  for (iwb r = 1; r <= va; ++r)
    for (iwb k = 1; k <= vb; ++k)
      n[static_cast<std::size_t>(r)] += m2(r, k) * GAMMAS(q1(k));
  for (iwb k = 1; k <= vb; ++k) {
    wp s = 0.0;
    for (iwb r = 1; r <= va; ++r)
      s += mt(r, k) * n[static_cast<std::size_t>(r)];
    GAMMAS(q1(k)) = s;
  }
  return true;
}

// Compares the mean relative change of the block's parameters with 0.005 and sets code 7 on all of
// them when it is smaller: changes of 0.002 and 0.004 average 0.003 and fix the block. U is left
// holding the plain changes in either case.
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

} // namespace ondrel::vupd_detail
