#include "engine/iteration/k7vwvg.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/k7vwvr.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>
#include <string>

namespace ondrel {

namespace {

void internal(error_handler &eh, const std::string &message, i8b iv = 0) {
  eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv});
}

// log|G| of a direct product of the structure terms s .. L (P levels).
bool product_log_det(error_handler &eh, fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS,
                     fspan1<const wp> struc_ldets, const ainv_mtxs &amtxs, i8b s, i8b L, i8b P, wp &log_det) {
  const i8b r1 = STRUC.lbound(1);
  auto st = [&](i8b row, i8b col) { return STRUC(r1 + row - 1, col); };
  auto ld = [&](i8b c) { return struc_ldets(c); };
  const i8b q = L - s + 1;
  // A known matrix with fixed groups (the last such term counts).
  i8b cstar = 0, groups = 0;
  for (i8b c = s; c <= L; ++c) {
    if (st(3, c) >= 0)
      continue;
    const i8b p = -st(3, c);
    if (p > amtxs.MUSED || p > amtxs.SIZE()) {
      internal(eh,
               "known matrix " + to_string_integer_i8b(p) + " of structure term " + to_string_integer_i8b(c) +
                   " is not in the store",
               p);
      return false;
    }
    if (amtxs.m(p).ngroups > 0) {
      cstar = c;
      groups = amtxs.m(p).ngroups;
    }
  }
  if (cstar != 0) {
    if (q == 1) {
      log_det += ld(cstar);
      return true;
    }
    const i8b nstar = st(1, cstar);
    for (i8b c = s; c <= L; ++c)
      log_det += c == cstar ? ld(c) * static_cast<wp>(P / nstar)
                            : ld(c) * static_cast<wp>(((nstar - groups) * (P / nstar)) / st(1, c));
    return true;
  }
  const bool diag_known = q >= 2 && ((st(3, s) == 8 && st(3, L) < 0) || (st(3, s) < 0 && st(3, L) == 8));
  if (diag_known) {
    const i8b dg = st(3, s) == 8 ? s : L, kn = dg == s ? L : s;
    i8b r = 0;
    for (i8b k = 0; k < st(2, dg); ++k) {
      const i8b p = st(4, dg) + k;
      if (p < GAMMAS.lbound() || p > GAMMAS.ubound()) {
        internal(eh,
                 "variance parameter " + to_string_integer_i8b(p) + " of structure term " +
                     to_string_integer_i8b(dg) + " is not given",
                 p);
        return false;
      }
      r += GAMMAS(p) != 0.0 ? 1 : 0;
    }
    if (q == 3)
      r *= st(1, s + 1);
    log_det += static_cast<wp>(r) * ld(kn) + static_cast<wp>(P / st(1, dg)) * ld(dg);
    return true;
  }
  for (i8b c = s; c <= L; ++c)
    log_det += static_cast<wp>(P / st(1, c)) * ld(c);
  return true;
}

} // namespace

void k7vwvg(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &capacity, fspan2<const i8b> keys,
            i8b nterms, fspan1<const i8b> term_sizes, fspan1<const i8b> term_sections, i8b current_section,
            fspan1<const wp> GAMMAS, fspan1<const i8b> term_codes, fspan1<const wp> u, i8b N,
            fspan2<const i8b> STRUC, ainv_mtxs &work, wp &log_det, fspan1<const i8b> ld_counts,
            fspan1<const wp> struc_ldets, fspan2<const i8b> param_refs, fspan2<const i8b> term_refs,
            const ainv_mtxs &amtxs, bool xfa_flag) {
  eht_scope scope(eh, "K7VWVG");
  if (nterms < 0 || term_sizes.size() < nterms || term_sections.size() < nterms ||
      term_codes.size() < nterms || ld_counts.size() < nterms || u.size() < N || N < 0 || capacity < N ||
      !cells.allocated() || cells.size() < N || STRUC.extent(1) < 15) {
    internal(eh,
             "the working variables of " + to_string_integer_i8b(nterms) + " model terms over " +
                 to_string_integer_i8b(N) + " equations do not match their tables",
             N);
    return;
  }
  used = N;
  i8b f = 1;
  for (i8b t = 1; t <= nterms; f += term_sizes(term_sizes.lbound() + t - 1), ++t) {
    const i8b g = term_codes(term_codes.lbound() + t - 1);
    const i8b section = term_sections(term_sections.lbound() + t - 1);
    if (g <= 0 || (section > 0 && section != current_section))
      continue;
    const i8b n = term_sizes(term_sizes.lbound() + t - 1);
    if (f + n > N) {
      internal(eh,
               "model term " + to_string_integer_i8b(t) + " ends beyond the " + to_string_integer_i8b(N) +
                   " equations",
               t);
      return;
    }
    if (g <= 10000) {
      if (g > GAMMAS.ubound() || g < GAMMAS.lbound() || g > keys.ubound(2) || g < keys.lbound(2)) {
        internal(eh,
                 "model term " + to_string_integer_i8b(t) + " names variance parameter " +
                     to_string_integer_i8b(g) + ", which has no value or key",
                 g);
        return;
      }
      const wp theta = GAMMAS(g);
      if (theta == 0.0)
        continue;
      if (capacity < used + n) {
        growll(eh, cells, used, capacity, capacity + N);
        if (eh.terminate)
          return;
      }
      const i8b key = keys(keys.lbound(1), g);
      i8b hint = 0;
      for (i8b i = 1; i <= n; ++i) {
        const wp x = u(u.lbound() + f + i - 1);
        if (x == 0.0)
          continue;
        k7vwvs(eh, cells, used, hint, capacity, f + i, key, x / theta);
        if (eh.terminate)
          return;
      }
      log_det += static_cast<wp>(ld_counts(ld_counts.lbound() + t - 1)) * std::log(std::abs(theta));
      continue;
    }
    const i8b q = g / 10000, s = g % 10000, L = s + q - 1, r1 = STRUC.lbound(1);
    i8b P = 1;
    bool ok = s >= STRUC.lbound(2) && L <= STRUC.ubound(2) && s >= struc_ldets.lbound() &&
              L <= struc_ldets.ubound();
    for (i8b c = s; ok && c <= L; ++c)
      ok = STRUC(STRUC.lbound(1), c) >= 1 && !__builtin_mul_overflow(P, STRUC(STRUC.lbound(1), c), &P);
    if (!ok || P != n) {
      internal(eh,
               "model term " + to_string_integer_i8b(t) + " of " + to_string_integer_i8b(n) +
                   " equations has the code " + to_string_integer_i8b(g) +
                   ", which names structure terms of another order",
               g);
      return;
    }
    if (!product_log_det(eh, STRUC, GAMMAS, struc_ldets, amtxs, s, L, P, log_det))
      return;
    if (xfa_flag && q >= 2) {
      // Extended factor-analytic levels substituted in the equations: the folding of their solutions
      // needs the relationship products of the stored inverse.
      auto marked = [&](i8b c) { return STRUC(r1 + 2, c) == 15 && STRUC(r1 + 6, c) > 0; };
      if (!marked(s) && !marked(L) && marked(s + 1)) {
        eh.eht_add({.message = "XFA component MUST be first or last in a 3 way structure",
                    .etype = ehs_error,
                    .terminate = true});
        return;
      }
      if (marked(s) || marked(L)) {
        eh.eht_add({.message = "the working variables of extended factor-analytic terms with zero specific "
                               "variances are not implemented yet",
                    .ecode = ehc_not_implemented,
                    .iv = t});
        return;
      }
    }
    k7vwvr(eh, cells, f, used, capacity, P, s, u.section(u.lbound() + f, u.lbound() + f + P - 1), false,
           GAMMAS, param_refs, term_refs, keys, q, STRUC, work, 1, 0, {}, -1, amtxs, {});
    if (eh.terminate)
      return;
  }
}

} // namespace ondrel
