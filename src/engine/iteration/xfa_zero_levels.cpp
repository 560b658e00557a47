/*
 * Handles extended factor-analytic terms in which some levels have a specific variance of exactly
 * zero, so that their effects are just loadings times factor effects. A term is first described
 * from the structure table and the parameters; the description then maps equations to levels and
 * slots. From it come the coefficient lists of the zero levels, the residuals written in place of
 * their solutions, and the inverse cells rebuilt from those of the factors. A description with
 * column 0 means there is nothing to do, and the routines that take one return at once.
 */
#include "engine/iteration/xfa_zero_levels.hpp"

#include "engine/solver/equation_store_walk.hpp"
#include "engine/solver/k7vxij.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <new>
#include <string>
#include <utility>

namespace ondrel {

// When the structure leads, the slots run fastest within a level; otherwise the levels run fastest
// within a slot. With nx = 4, slots = 3 and offset 5 this gives level 2, slot 3 if leading, else
// level 2, slot 2. On false, a and j are left alone.
bool xfa_zero_term::place(i8b e, i8b &a, i8b &j) const {
  const i8b r = e - first_eq;
  if (column == 0 || r < 0 || r >= nx * slots)
    return false;
  a = leading ? r / slots + 1 : r % nx + 1;
  j = leading ? r % slots + 1 : r / nx + 1;
  return true;
}

// False means an error was reported. A term without a marked structure or without a zero level
// returns true with column 0, so callers have to look at both.
bool xfa_zero_term_of(error_handler &eh, fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS, i8b s, i8b L,
                      i8b P, i8b first_eq, xfa_zero_term &t) {
  t = xfa_zero_term{};
  const i8b r1 = STRUC.lbound(1);
  auto st = [&](i8b row, i8b col) { return STRUC(r1 + row - 1, col); };
  auto marked = [&](i8b c) { return st(3, c) == 15 && st(7, c) > 0; };
  // Only the first and last structures of the product are considered, and the first wins.
  const i8b x = marked(s) ? s : (marked(L) ? L : 0);
  if (x == 0)
    return true;
  // The parameters from g on are p specific variances, then k columns of p loadings. With nx = 5
  // and k = 2, p is 3 and 9 parameters are needed, which the bounds test below checks.
  const i8b nx = st(1, x), k = st(6, x), g = st(4, x), p = nx - k;
  if (nx < 2 || k < 1 || p < 1 || P % nx != 0 || g < GAMMAS.lbound() ||
      g + p * (k + 1) - 1 > GAMMAS.ubound()) {
    add_internal_error(eh,
                       "the extended factor-analytic structure term " + to_string_integer_i8b(x) +
                           " does not match its parameters or its model term",
                       x);
    return false;
  }
  std::vector<i8b> zeros;
  for (i8b i = 1; i <= p; ++i)
    if (GAMMAS(g + i - 1) == 0.0)
      zeros.push_back(i);
  if (zeros.empty())
    return true;
  t.column = x;
  t.first_eq = first_eq;
  t.nx = nx;
  t.k = k;
  t.p = p;
  t.slots = P / nx;
  t.product_terms = L - s + 1;
  t.leading = x == s;
  t.g = g;
  t.zeros = std::move(zeros);
  return true;
}

namespace {

// λ(i, l) of the term.
wp loading(fspan1<const wp> GAMMAS, const xfa_zero_term &t, i8b i, i8b l) {
  // The specific variances take the place of column 0: with g = 10 and p = 3, loading (2, 1) is
  // parameter 14.
  return GAMMAS(t.g + l * t.p + i - 1);
}

// The position of level a in t.zeros plus one; 0 when its ψ is not 0.
struct zero_index {
  std::vector<i8b> of; // by level 1..p
  explicit zero_index(const xfa_zero_term &t) : of(static_cast<std::size_t>(t.p + 1), 0) {
    for (std::size_t z = 0; z < t.zeros.size(); ++z)
      of[static_cast<std::size_t>(t.zeros[z])] = static_cast<i8b>(z + 1);
  }
  i8b operator()(i8b a) const {
    return a >= 1 && a < static_cast<i8b>(of.size()) ? of[static_cast<std::size_t>(a)] : 0;
  }
};

} // namespace

// Gathers, for each zero level and slot, pairs of equation and coefficient. A column may occur
// several times in a list, so users have to sum over the pairs.
bool xfa_level_products(error_handler &eh, const sparse_mtx_llist &store, i8b NDENSE, i8b N,
                        fspan1<const wp> GAMMAS, const xfa_zero_term &t,
                        std::vector<std::vector<std::pair<i8b, wp>>> &products) {
  products.clear();
  if (t.column == 0)
    return true;
  const zero_index zi(t);
  const auto nz = static_cast<i8b>(t.zeros.size());
  try {
    products.resize(static_cast<std::size_t>(nz * t.slots));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = nz * t.slots});
    return false;
  }
  // Slot of the product list of equation e when it is a zero level, else -1.
  auto list_of = [&](i8b e) -> i8b {
    i8b a = 0, j = 0;
    if (!t.place(e, a, j) || zi(a) == 0)
      return -1;
    return (zi(a) - 1) * t.slots + j - 1;
  };
  auto is_factor = [&](i8b e) {
    i8b a = 0, j = 0;
    return t.place(e, a, j) && a > t.p;
  };
  // Adds x at column c of list z, a zero level's column going to its factors.
  auto add = [&](i8b z, i8b c, wp x) {
    std::vector<std::pair<i8b, wp>> &v = products[static_cast<std::size_t>(z)];
    i8b a = 0, j = 0;
    // The effect of a zero level is the sum of loadings times factors, so its coefficient x is
    // spread as loading times x over the k factors of the same slot. No list therefore ever names
    // a zero level.
    if (list_of(c) >= 0 && t.place(c, a, j)) {
      for (i8b l = 1; l <= t.k; ++l)
        v.emplace_back(t.eq(t.p + l, j), loading(GAMMAS, t, a, l) * x);
      return;
    }
    v.emplace_back(c, x);
  };
  for (i8b e = NDENSE + 1; e <= N; ++e) {
    const i8b h = e - NDENSE;
    if (h > store.LX || store.IX(1, h) < 0)
      continue;
    // The factors' rows hold the substitution and the G-inverse, which has no cell for a zero level.
    if (is_factor(e))
      continue;
    const i8b own = list_of(e);
    bool ok = true;
    try {
      ok = walk_store_row(store, NDENSE, N, e, [&](i8b c, wp x) {
        if (c < 2 || x == 0.0)
          return;
        // Each cell is met once, in the row of e, but belongs to both equations. It goes to the
        // list of e and, if c is a zero level, to the list of c as well; c != e keeps the diagonal
        // from counting twice.
        if (own >= 0 && !is_factor(c))
          add(own, c, x);
        if (const i8b z = list_of(c); z >= 0 && c != e)
          add(z, e, x);
      });
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
      return false;
    }
    if (!ok) {
      report_malformed_store(eh, "XFA_LEVEL_PRODUCTS");
      return false;
    }
  }
  return true;
}

void xfa_level_residuals(error_handler &eh, const sparse_mtx_llist &store, i8b NDENSE, i8b N, fspan1<wp> u,
                         fspan1<const wp> GAMMAS, const xfa_zero_term &t) {
  if (t.column == 0)
    return;
  std::vector<std::vector<std::pair<i8b, wp>>> products;
  if (!xfa_level_products(eh, store, NDENSE, N, GAMMAS, t, products))
    return;
  const i8b u0 = u.lbound() - 1;
  if (t.first_eq < 2 || t.first_eq + t.nx * t.slots - 1 > N || u.ubound() < N) {
    add_internal_error(eh, "the solutions do not cover the extended factor-analytic term", t.first_eq);
    return;
  }
  for (std::size_t z = 0; z < t.zeros.size(); ++z)
    for (i8b j = 1; j <= t.slots; ++j) {
      const i8b E = t.eq(t.zeros[z], j);
      // The right-hand side stays in the head of the eliminated level's row.
      wp r = store.X(E - NDENSE);
      // The lists hold no zero level, so the entries of u read here are not among those
      // overwritten, and the order of levels and slots does not matter.
      for (const auto &[c, x] :
           products[z * static_cast<std::size_t>(t.slots) + static_cast<std::size_t>(j - 1)])
        r -= x * u(u0 + c);
      u(u0 + E) = r;
    }
}

namespace {

// Calls act(term) for every model term of the current section (or of none) with a zero level.
template <class Act>
void for_zero_terms(error_handler &eh, i8b nterms, fspan1<const i8b> term_sizes,
                    fspan1<const i8b> term_sections, i8b current_section, fspan1<const i8b> term_codes,
                    fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS, Act &&act) {
  i8b f = 1;
  // The first equation f advances in the loop header, so skipped terms are counted too. Equation 1
  // stands before the terms, hence f + 1 below.
  for (i8b t = 1; t <= nterms && !eh.terminate; f += term_sizes(term_sizes.lbound() + t - 1), ++t) {
    const i8b code = term_codes(term_codes.lbound() + t - 1);
    const i8b section = term_sections(term_sections.lbound() + t - 1);
    if (code <= 10000 || (section > 0 && section != current_section))
      continue;
    // A code of 30002 stands for 3 structures starting at 2, so L = 4.
    const i8b q = code / 10000, s = code % 10000, L = s + q - 1;
    if (s < STRUC.lbound(2) || L > STRUC.ubound(2))
      continue; // the working variables report the term
    xfa_zero_term x;
    if (!xfa_zero_term_of(eh, STRUC, GAMMAS, s, L, term_sizes(term_sizes.lbound() + t - 1), f + 1, x))
      return;
    if (x.column != 0)
      act(x);
  }
}

} // namespace

void xfa_level_residuals(error_handler &eh, const sparse_mtx_llist &store, const equations_view &eq,
                         fspan1<wp> u, fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS) {
  for_zero_terms(
      eh, eq.NT, eq.term_sizes, eq.term_status, eq.active_status, eq.term_links, STRUC, GAMMAS,
      [&](const xfa_zero_term &x) { xfa_level_residuals(eh, store, eq.NDENSE, eq.NEQ, u, GAMMAS, x); });
}

bool xfa_zero_term_unfitted(error_handler &eh, const equations_view &eq, fspan2<const i8b> STRUC,
                            fspan1<const wp> GAMMAS) {
  bool unfitted = false;
  for_zero_terms(eh, eq.NT, eq.term_sizes, eq.term_status, eq.active_status, eq.term_links, STRUC, GAMMAS,
                 [&](const xfa_zero_term &x) { unfitted = unfitted || x.product_terms >= 3; });
  return unfitted;
}

wp selected_inverse_at(error_handler &eh, fspan1<const wp> dense, i8b NDENSE, fspan1<const i8b> row_end,
                       const sparse_mtx_llist &inverse, i8b a, i8b b) {
  // Only one triangle is stored, so the larger index becomes the row. In the packed dense part,
  // row 3 and column 2 lie at offset 3 + 2 - 1 = 4.
  if (a < b)
    std::swap(a, b);
  if (a <= NDENSE)
    return dense(dense.lbound() + a * (a - 1) / 2 + b - 1);
  i8b pos = row_end(a);
  return k7vxij(eh, inverse, pos, b);
}

void xfa_inverse_consistency(error_handler &eh, sparse_mtx_llist &inverse, fspan1<const i8b> row_end,
                             fspan1<const wp> dense, fspan1<wp> D, i8b NDENSE, i8b N, fspan1<const wp> GAMMAS,
                             const xfa_zero_term &t) {
  if (t.column == 0)
    return;
  // The row of e starts after row_end(e - 1), so row_end has to include NDENSE itself.
  if (row_end.lbound() > NDENSE || row_end.ubound() < N || D.lbound() > t.first_eq ||
      D.ubound() < t.first_eq + t.nx * t.slots - 1) {
    add_internal_error(eh, "the selected inverse does not cover the extended factor-analytic term",
                       t.first_eq);
    return;
  }
  const zero_index zi(t);
  auto C = [&](i8b a, i8b b) { return selected_inverse_at(eh, dense, NDENSE, row_end, inverse, a, b); };
  // The level and slot of equation e when it is a zero level.
  auto zero_level = [&](i8b e, i8b &a, i8b &j) { return t.place(e, a, j) && zi(a) != 0; };
  for (i8b e = NDENSE + 1; e <= N && !eh.terminate; ++e) {
    i8b ae = 0, je = 0;
    const bool own = zero_level(e, ae, je);
    // Rewrites only cells that are already stored and that touch a zero level. The cells read for
    // this lie between factors and other equations that are not zero levels of the term, so no
    // rewritten value is read back.
    for (i8b pos = row_end(e - 1) + 1; pos <= row_end(e); ++pos) {
      const i8b c = inverse.IX(1, pos);
      if (c < 2)
        continue;
      i8b ac = 0, jc = 0;
      const bool zc = zero_level(c, ac, jc);
      if (!own && !zc)
        continue;
      wp v = 0.0;
      for (i8b l = 1; l <= t.k; ++l) {
        // With both ends at zero levels the covariance needs loadings on both sides. For one
        // factor with variance 2 and a loading of 0.5, the diagonal becomes 0.5 x 0.5 x 2 = 0.5.
        if (own && zc) {
          for (i8b l2 = 1; l2 <= t.k; ++l2)
            v += loading(GAMMAS, t, ae, l) * loading(GAMMAS, t, ac, l2) *
                 C(t.eq(t.p + l, je), t.eq(t.p + l2, jc));
        } else if (own) {
          v += loading(GAMMAS, t, ae, l) * C(t.eq(t.p + l, je), c);
        } else {
          v += loading(GAMMAS, t, ac, l) * C(e, t.eq(t.p + l, jc));
        }
      }
      inverse.X(pos) = v;
      // D repeats the diagonal of the inverse and has to follow it.
      if (c == e)
        D(D.lbound() + e - 1) = v;
    }
  }
}

void xfa_inverse_consistency(error_handler &eh, sparse_mtx_llist &inverse, fspan1<const i8b> row_end,
                             fspan1<const wp> dense, fspan1<wp> D, const equations_view &eq,
                             fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS) {
  // Terms are treated one after the other. A cell between zero levels of two terms is written
  // twice, and the second pass builds on cells the first has already rewritten, so it ends up with
  // the loadings of both.
  for_zero_terms(eh, eq.NT, eq.term_sizes, eq.term_status, eq.active_status, eq.term_links, STRUC, GAMMAS,
                 [&](const xfa_zero_term &x) {
                   xfa_inverse_consistency(eh, inverse, row_end, dense, D, eq.NDENSE, eq.NEQ, GAMMAS, x);
                 });
}

} // namespace ondrel
