/*
 * Walks the model terms once, adding their shares of log|G| and turning their solutions into cells
 * of the linked store. A term with a single parameter is handled here by dividing its solutions by
 * that parameter; a term made of several structure terms gets its log-determinant from
 * product_log_det and its working variables from k7vwvr. When levels were substituted, xfa_prepare
 * first corrects the log-determinant and rewrites those levels in u, and k7vwvr then runs before
 * and after k7vwvf folds them. The cells, their counters, u and log_det are shared by all these
 * steps, so their order matters.
 */
#include "engine/iteration/k7vwvg.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/k7vwvp.hpp"
#include "engine/iteration/k7vwvq.hpp"
#include "engine/iteration/k7vwvr.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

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
    // The fixed groups take levels away from the known matrix, so every other term is counted for
    // nstar - groups levels and not nstar. With nstar = 10, groups = 2, P = 30 and another term of
    // order 3, the known matrix counts 30 / 10 = 3 times and the other term (8 * 3) / 3 = 8 times.
    for (i8b c = s; c <= L; ++c)
      log_det += c == cstar ? ld(c) * static_cast<wp>(P / nstar)
                            : ld(c) * static_cast<wp>(((nstar - groups) * (P / nstar)) / st(1, c));
    return true;
  }
  const bool diag_known = q >= 2 && ((st(3, s) == 8 && st(3, L) < 0) || (st(3, s) < 0 && st(3, L) == 8));
  if (diag_known) {
    const i8b dg = st(3, s) == 8 ? s : L, kn = dg == s ? L : s;
    // r counts the parameters that are not exactly 0, as a level with a zero parameter brings no
    // copy of the known matrix. Four parameters with one zero give r = 3, and a middle term of
    // order 2 raises that to 6.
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
  // A direct product repeats each factor's log-determinant once per combination of the other
  // factors' levels: orders 3 and 4 give P = 12, so the first counts 4 times and the second 3
  // times.
  for (i8b c = s; c <= L; ++c)
    log_det += static_cast<wp>(P / st(1, c)) * ld(c);
  return true;
}

// Triple 0 (the matrix) of structure term c's reference record.
fspan1<const i8b> matrix_triple(fspan2<const i8b> term_refs, i8b c) {
  // The empty result for a missing record is not reported here; k7vwvp refuses a triple of fewer
  // than three entries with an internal error.
  if (term_refs.extent(1) < 3 || c < term_refs.lbound(2) || c > term_refs.ubound(2))
    return {};
  return fspan1<const i8b>(&term_refs(term_refs.lbound(1), c), 1, 3);
}

// The extended factor-analytic term s or L of a product whose levels with zero specific variances were
// substituted by the factors (x, 0 none). With a structured partner the log-determinant loses the
// partner's share of the eliminated levels, and the eliminated levels' solutions become the partner's
// matrix times them (linked: the working variables of the partner fold the factors). False on failure.
bool xfa_prepare(error_handler &eh, const structures_view &v, i8b s, i8b L, i8b P, fspan1<wp> ut, wp &log_det,
                 i8b &x, bool &linked) {
  const fspan2<const i8b> STRUC = v.STRUC, term_refs = v.STRREF;
  const fspan1<const wp> GAMMAS = v.GAMMAS, ld = v.STRLDET;
  ainv_mtxs &work = v.work;
  const ainv_mtxs &amtxs = v.known;
  const i8b r1 = STRUC.lbound(1), q = L - s + 1;
  auto st = [&](i8b row, i8b col) { return STRUC(r1 + row - 1, col); };
  auto marked = [&](i8b c) { return st(3, c) == 15 && st(7, c) > 0; };
  // The first term wins when both ends are marked, so at most one term per product is treated as
  // substituted.
  x = marked(s) ? s : (marked(L) ? L : 0);
  linked = false;
  if (x == 0) {
    if (q >= 3 && marked(s + 1)) {
      eh.eht_add({.message = "XFA component MUST be first or last in a 3 way structure",
                  .etype = ehs_error,
                  .terminate = true});
      return false;
    }
    return true;
  }
  // From g the parameters hold p = nx - k leading values, then k columns of p loadings, the layout
  // k7vwvf reads. An order of 6 with k = 2 has p = 4 and needs 4 + 8 = 12 parameters in range.
  const i8b g = st(4, x), nx = st(1, x), k = st(6, x), p = nx - k, zeros = st(7, x);
  if (g < GAMMAS.lbound() || g + nx - k - 1 + p * k > GAMMAS.ubound() || p < 1) {
    internal(eh,
             "the parameters of the extended factor-analytic structure term " + to_string_integer_i8b(x) +
                 " are not all given",
             x);
    return false;
  }
  // With no partner there is nothing to multiply by. x stays set, so the caller still folds the
  // levels from the factors.
  if (q < 2)
    return true;
  const i8b other = x == s ? L : s, middle = s + 1;
  if (st(3, middle) == 0 && st(3, other) == 0)
    return true;
  const i8b no = st(1, other);
  // product_log_det counted the partner for all nx levels, and the substituted ones are taken out
  // again here. With nx = 5, no = 4, P = 40 and one zero, the partner was counted 40 / 4 = 10
  // times and loses 40 / 5 / 4 * 1 = 2, which leaves 8: four levels by two middle ones.
  log_det -= static_cast<wp>(P / nx / no) * static_cast<wp>(zeros) * ld(other);
  std::vector<wp> w;
  try {
    // The products below read from this copy, because ut receives the results and must keep the
    // values of the levels that were not substituted.
    w.assign(ut.data(), ut.data() + P);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = P});
    return false;
  }
  const fspan1<wp> wv(w);
  auto column_of = [&](i8b c) { return fspan2<const i8b>(&STRUC(r1, c), r1, STRUC.ubound(1), 1, 1); };
  if (q == 3 && st(2, middle) > 0) {
    log_det -= static_cast<wp>(no) * static_cast<wp>(zeros) * ld(middle);
    const i8b nm = st(1, middle);
    // The last term of a product runs fastest in ut, so the order of L becomes the leading extent
    // and that of s the trailing one. The call overwrites the copy in wv with the product.
    const i8b a = x == s ? no : nx, c = x == s ? nx : no;
    k7vwvp(eh, fspan1<const wp>(ut.data(), 1, P), a, nm, c, wv, matrix_triple(term_refs, middle),
           column_of(middle), work, 0, 0, amtxs, 1.0);
    if (eh.terminate)
      return false;
  }
  if (q > 2 && st(3, middle) < 0) {
    eh.eht_add({.message = "NRM/GRM term must be last in XFA.S.GRM structure",
                .etype = ehs_error,
                .terminate = true});
    return false;
  }
  const i8b nmid = P / nx / no;
  const fspan1<const wp> psi = GAMMAS.section(g, g + p - 1);
  // The store holds the inverse of a known matrix, so multiplying by the matrix itself means
  // solving with what is stored. k7vwvq does that for the selected levels only and writes them
  // straight into ut.
  if (st(3, other) < 0) {
    i8b pos = 0;
    amtxs.amtxs_pos_integer_i8b(-st(3, other), pos);
    if (pos == 0) {
      internal(eh,
               "known matrix " + to_string_integer_i8b(-st(3, other)) + " of structure term " +
                   to_string_integer_i8b(other) + " is not in the store",
               other);
      return false;
    }
    i8b selected = 0;
    // This must count exactly the zeros that k7vwvq finds in the same flags, since it refuses a
    // work array smaller than no * nmid * selected.
    for (i8b i = psi.lbound(); i <= psi.ubound(); ++i)
      selected += psi(i) == 0.0 ? 1 : 0;
    std::vector<wp> slabs;
    std::vector<i8b> cols;
    std::vector<wp> vals;
    try {
      slabs.assign(static_cast<std::size_t>(no * nmid * std::max<i8b>(selected, 1)), 0.0);
      // An order of no entries is enough for both work vectors: an eliminated row has at most no -
      // 1 off-diagonals, and the dense path keeps one exchange index per row.
      cols.assign(static_cast<std::size_t>(no), 0);
      vals.assign(static_cast<std::size_t>(no), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = no * nmid * selected});
      return false;
    }
    // The relationship index is the fastest when the factor-analytic term comes first.
    k7vwvq(eh, ut, fspan1<const wp>(wv), fspan1<wp>(slabs), x == s ? 1 : 3, no, nmid, x == s ? no : nx, nmid,
           -pos, amtxs, fspan1<i8b>(cols), fspan1<wp>(vals), psi, p);
    if (eh.terminate)
      return false;
  } else {
    // The product is formed for all levels in y, and k7vwvo then copies back only those with a
    // leading parameter of exactly 0. Writing the product into ut directly would destroy the
    // solutions of the other levels.
    std::vector<wp> y;
    try {
      y.assign(static_cast<std::size_t>(P), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = P});
      return false;
    }
    const fspan1<wp> yv(y);
    if (x == s)
      k7vwvp(eh, fspan1<const wp>(wv), 1, no, nmid * nx, yv, matrix_triple(term_refs, other),
             column_of(other), work, 0, 0, amtxs, 1.0);
    else
      k7vwvp(eh, fspan1<const wp>(wv), nx * nmid, no, 1, yv, matrix_triple(term_refs, other),
             column_of(other), work, 0, 0, amtxs, 1.0);
    if (eh.terminate)
      return false;
    if (x == s)
      k7vwvo(ut, fspan1<const wp>(yv), P / nx, nx, 1, psi, p);
    else
      k7vwvo(ut, fspan1<const wp>(yv), 1, nx, P / nx, psi, p);
  }
  linked = true;
  return true;
}

} // namespace

void k7vwvg(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &capacity, fspan2<const i8b> keys,
            const equations_view &eq, const structures_view &v, fspan1<wp> u, wp &log_det,
            fspan1<const i8b> ld_counts, bool xfa_flag) {
  eht_scope scope(eh, "K7VWVG");
  const i8b nterms = eq.NT, current_section = eq.active_status, N = eq.NEQ;
  const fspan1<const i8b> term_sizes = eq.term_sizes, term_sections = eq.term_status,
                          term_codes = eq.term_links;
  const fspan1<const wp> GAMMAS = v.GAMMAS, struc_ldets = v.STRLDET;
  const fspan2<const i8b> STRUC = v.STRUC;
  const ainv_mtxs &amtxs = v.known;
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
  // Term t occupies equations f + 1 to f + n, so sizes 3 and 5 give 2 to 4 and 5 to 9. The size is
  // added before t moves on, and it is added for skipped terms too; otherwise all later terms
  // would be read at the wrong place.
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
      // A parameter of exactly 0 would mean a division by zero and the logarithm of 0, so the term
      // adds neither cells nor a log-determinant.
      if (theta == 0.0)
        continue;
      // One growth by N leaves room for n more cells, because f + n <= N with f >= 1 keeps n below
      // N.
      if (capacity < used + n) {
        growll(eh, cells, used, capacity, capacity + N);
        if (eh.terminate)
          return;
      }
      const i8b key = keys(keys.lbound(1), g);
      i8b hint = 0;
      for (i8b i = 1; i <= n; ++i) {
        // For G = θI the working variable is simply u / θ: a solution of 0.6 with θ = 0.3 stores
        // 2. Zero solutions get no cell, which keeps the store sparse.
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
    // The code packs the number of structure terms and the first of them: 20007 gives q = 2, s = 7
    // and L = 8.
    const i8b q = g / 10000, s = g % 10000, L = s + q - 1, r1 = STRUC.lbound(1);
    i8b P = 1;
    bool ok = s >= STRUC.lbound(2) && L <= STRUC.ubound(2) && s >= struc_ldets.lbound() &&
              L <= struc_ldets.ubound();
    // Orders below 1 are refused because product_log_det divides by them, and the checked
    // multiplication keeps a wrapped P from passing as n.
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
    const fspan1<wp> ut = u.section(u.lbound() + f, u.lbound() + f + P - 1);
    i8b x = 0; // the extended factor-analytic term whose levels were substituted; 0 none
    bool linked = false;
    if (xfa_flag && !xfa_prepare(eh, v, s, L, P, ut, log_det, x, linked))
      return;
    // This call has to come before the fold, which overwrites the residual sums held in ut. The
    // last argument is the offset of the substituted term within the product, or -1 when there is
    // none.
    k7vwvr(eh, {cells, f, used, capacity}, P, s, ut, linked, v, keys, q, {}, x == 0 ? -1 : x - s);
    if (eh.terminate || x == 0)
      continue;
    // The eliminated levels' solutions from the factors, then the working variables of the other terms.
    const i8b nx = STRUC(r1, x), k = STRUC(r1 + 5, x), gx = STRUC(r1 + 3, x);
    // A first term runs slowest, so its levels are the columns of ut (mode 1); a last term runs
    // fastest, so they are the rows (mode 2). As ut is a view, the folded levels also reach the
    // caller's u.
    if (x == s)
      k7vwvf(GAMMAS.section(gx, GAMMAS.ubound()), ut, 1, k, 1, P / nx, nx - k);
    else
      k7vwvf(GAMMAS.section(gx, GAMMAS.ubound()), ut, 2, k, P / nx, nx, nx - k);
    k7vwvr(eh, {cells, f, used, capacity}, P, s, ut, false, v, keys, q, {}, -1);
    if (eh.terminate)
      return;
  }
}

} // namespace ondrel
