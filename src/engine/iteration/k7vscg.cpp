#include "engine/iteration/score_drivers.hpp"

#include "engine/iteration/score_kernels.hpp"
#include "engine/iteration/score_kernels_detail.hpp"
#include "engine/iteration/xfa_zero_levels.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ondrel {

using namespace score_detail;

namespace {

constexpr i8b xfa_class = 15;

i8b diag_pos(i8b i) {
  return i * (i + 1) / 2;
}

wp packed_trace(fspan1<const wp> S, i8b L) {
  wp t = 0.0;
  const i8b s0 = S.lbound() - 1;
  for (i8b i = 1; i <= L; ++i)
    t += S(s0 + diag_pos(i));
  return t;
}

void scale_diagonal(fspan1<wp> S, i8b L, wp f) {
  const i8b s0 = S.lbound() - 1;
  for (i8b i = 1; i <= L; ++i)
    S(s0 + diag_pos(i)) *= f;
}

// The working values of the walk that the score formation of one component reads.
struct g_walk {
  error_handler &eh;
  farray1<wp> &scores;
  const score_structures_view &st;
  const selected_inverse_view &inv;
  ainv_mtxs &work;
  const ainv_mtxs &amtxs;
  const k7vvrw_fn &k7vvrw;
  i8b term = 0;   // current term
  i8b q = 0;      // its group size
  i8b offset = 0; // equations of the earlier terms
  i8b xfa = 0;    // column of the XFA component with zero specific variances; 0 none
  i8b known = 0;  // column of the term's known matrix; 0 none
  bool two = false;
  i8b A = 0, B = 0, P = 0, F = 0; // the columns of the two-component path

  i8b pos_of(i8b p) const {
    const i8b j = p >= 1 && p <= st.PARPOS.ubound(2) ? st.PARPOS(1, p) : 0;
    return j >= 1 && j <= scores.ubound() ? j : 0;
  }
  i8b dim(i8b k) const { return st.STRUC(1, k); }

  // Level count of component k: the layout size per row of its sum matrix, adjusted.
  i8b level_count(i8b k, i8b L, i8b layout) const {
    i8b n = layout / L;
    i8b f = 0, order = 0;
    if (known != 0) {
      i8b pos = 0;
      amtxs.amtxs_pos_integer_i8b(-st.STRUC(3, known), pos);
      if (pos != 0) {
        f = amtxs.m(pos).thrlev;
        order = amtxs.m(pos).nrow;
      }
    }
    if (f >= 1 && order >= 1)
      n = (order - f) * (n / order);
    else if (xfa != 0 && xfa != k)
      n = (dim(xfa) - st.STRUC(7, xfa)) * (n / dim(xfa));
    else if (two && st.STRUC(7, F) > 0)
      n = (dim(A) - st.STRUC(7, F)) * (n / dim(A));
    else if (two && st.STRUC(3, A) == 0 && st.STRUC(3, B) == 0 && P == A)
      n = (dim(A) * dim(B)) / dim(A);
    return n;
  }

  // l_makescore: the scores of component k (class c, dimension L) from its sum matrix S.
  void l_makescore(i8b k, i8b c, i8b L, fspan1<wp> S, i8b layout) {
    const i8b p = st.STRUC(4, k);
    if (p < 1)
      return;
    const i8b n = level_count(k, L, layout);
    if (c == 0) {
      const i8b j = pos_of(p);
      if (j != 0)
        k7vsci(eh, S, n, L, work, st.strrec.column(k).section(4, 6, 4), scores(j), st.tau(p));
      return;
    }
    i8b pp = pos_of(p), ip = p;
    if (pp == 0)
      return;
    const bool sandwich = c == 8 || c == 9 || c == 10 || c == 13 ||
                          (c != xfa_class && st.parrec(6, p) == 0) || st.STRUC(15, k) == 2;
    if (!sandwich) { // the derivatives of the inverse, on S itself
      scale_diagonal(S, L, 0.5);
      k7vsce(eh, {.s = k, .t = c, .b = 4}, n, L, 1.0, scores, pp, ip, S, st,
             {.work = work, .known = amtxs, .serve = k7vvrw, .extra = &st.STRUC(3, k)});
      scale_diagonal(S, L, 2.0);
      return;
    }
    std::vector<wp> U;
    if (!allocate(eh, U, L * (L + 1) / 2, L * (L + 1) / 2))
      return;
    fspan1<wp> u(U);
    if (st.STRUC(15, k) == 2) {
      std::copy(S.data(), S.data() + U.size(), U.begin());
    } else {
      wp trace = 0.0;
      k7vscm(eh, S, L, work, st.strrec.column(k).section(4, 6, 4), columns_from(st.STRUC, k), trace, u, amtxs,
             k7vvrw);
      if (eh.terminate)
        return;
    }
    scale_diagonal(u, L, 0.5);
    k7vsce(eh, {.s = k, .t = c, .b = 1}, n, L, 1.0, scores, pp, ip, u, st,
           {.work = work, .known = amtxs, .serve = k7vvrw, .extra = &st.STRUC(3, k)});
  }

  wp inverse_at(i8b a, i8b b) const {
    return selected_inverse_at(eh, inv.dense, inv.NDENSE, inv.LAKEYM, *inv.SMTX_A, a, b);
  }

  // l_xfacalcxy: the XFA component k (first or last of the term's structure terms s..s+ncomp-1) with zero
  // specific variances. Its levels were substituted by the factors, u_i = Σ_l λ(i, l) f_l, so a loading of
  // such a level enters through the design: its trace share is -Σ C⁻¹(f_l, c) (W′R⁻¹z_i)_c over the
  // substituted equations c, the level's cross-products coming from the assembled equations. That share
  // replaces S(f_l, i), which the score of the loading reads alone (its inverse derivative is the pair
  // (i, f_l)). False when the walk must stop.
  bool l_xfacalcxy(i8b k, i8b s, i8b ncomp, fspan1<wp> S) {
    const i8b first = st.STRUC(4, k), npsi = dim(k) - st.STRUC(6, k);
    bool zero = false;
    for (i8b i = 0; i < npsi && first >= 1 && !zero; ++i)
      zero = st.gamma(first + i) == 0.0;
    if (!zero)
      return true;
    if (k != s && k != s + ncomp - 1) {
      eh.eht_add({.message = "XFA structures can only be used cross I for now",
                  .etype = ehs_error,
                  .terminate = true,
                  .iv = 3015});
      return false;
    }
    if (inv.equations == nullptr) {
      eh.eht_add(
          {.message = "the assembled equations are not handed to the G scores", .etype = ehs_internal});
      return false;
    }
    i8b P = 1;
    for (i8b c = s; c < s + ncomp; ++c)
      P *= dim(c);
    xfa_zero_term t;
    // A marked component at an end is the one found; the model term's equations start after the offset.
    if (!xfa_zero_term_of(eh, st.STRUC, st.gamma, k == s ? k : s, k == s ? s + ncomp - 1 : k, P, offset + 2,
                          t))
      return false;
    if (t.column != k)
      return true;
    std::vector<std::vector<std::pair<i8b, wp>>> products;
    if (!xfa_level_products(eh, *inv.equations, inv.NDENSE, inv.N, st.gamma, t, products))
      return false;
    const i8b s0 = S.lbound() - 1;
    for (std::size_t z = 0; z < t.zeros.size(); ++z) {
      const i8b i = t.zeros[z];
      for (i8b l = 1; l <= t.k; ++l) {
        wp trace = 0.0;
        for (i8b j = 1; j <= t.slots; ++j) {
          const i8b F = t.eq(t.p + l, j);
          for (const auto &[c, x] :
               products[z * static_cast<std::size_t>(t.slots) + static_cast<std::size_t>(j - 1)]) {
            trace += inverse_at(F, c) * x;
            if (eh.terminate)
              return false;
          }
        }
        const i8b r = t.p + l;
        S(s0 + r * (r - 1) / 2 + i) = -trace;
      }
    }
    return true;
  }

  // The scalar score -0.5 (q - S/g) / g, S the inverse diagonal over the group.
  void scalar(i8b p) {
    const wp g = st.gamma(p);
    const i8b j = pos_of(p);
    if (g == 0.0 || j == 0)
      return;
    wp S = 0.0;
    for (i8b i = offset + 2; i <= offset + q + 1; ++i)
      S += inv.D(i);
    scores(j) += -0.5 * (static_cast<wp>(q) - S / g) / g;
  }

  bool sum_matrix(std::vector<wp> &W, i8b L, i8b layout) {
    const i8b len = std::max(L * (L + 1) / 2, layout);
    return allocate(eh, W, len, len);
  }

  void single(i8b k) {
    const i8b c = st.STRUC(3, k);
    if (c == 0) {
      const i8b p = st.STRUC(4, k);
      if (p < 1) {
        eh.eht_add({.message = "Scaling parameter is expected for Identity matrix", .etype = ehs_notice});
        return;
      }
      scalar(p);
      return;
    }
    const i8b L = c > 0 ? dim(k) : 1, K = c > 0 ? 1 : dim(k);
    std::vector<wp> W;
    if (!sum_matrix(W, L, K * L))
      return;
    known = c < 0 ? k : 0;
    k7vscf(eh, c > 0 ? 0 : c, {.qa = 1, .nK = K, .qb = L, .LEVOFF = offset}, W, inv, 1.0,
           columns_from(st.STRUC, k), columns_from(st.strrec, k), 1,
           {.work = work, .known = amtxs, .serve = k7vvrw, .extra = &st.STRUC(3, k)});
    if (eh.terminate || (c == xfa_class && !l_xfacalcxy(k, k, 1, W)))
      return;
    l_makescore(k, c > 0 ? c : 0, L, W, K * L);
  }

  void two_components(i8b k) {
    const i8b k2 = k + 1, c1 = st.STRUC(3, k), c2 = st.STRUC(3, k2);
    const i8b R = c1 > 0 || ((c1 == 0 || c2 <= 0) && dim(k) < dim(k2)) ? k2 : k;
    A = c2 < 1 ? R : k;
    B = A == k ? k2 : k;
    P = st.STRUC(4, k) == 0 ? k2 : k;
    F = P == k ? k2 : k;
    two = true;
    const i8b cA = st.STRUC(3, A);
    known = cA < 0 ? A : 0;
    const i8b L = dim(B), layout = dim(A) * dim(B);
    std::vector<wp> W;
    if (!sum_matrix(W, L, layout))
      return;
    const bool a_first = A == k;
    k7vscf(eh, cA, {.qa = a_first ? 1 : dim(B), .nK = dim(A), .qb = a_first ? dim(B) : 1, .LEVOFF = offset},
           W, inv, 1.0, columns_from(st.STRUC, k), columns_from(st.strrec, k), A - k + 1,
           {.work = work, .known = amtxs, .serve = k7vvrw, .extra = &st.STRUC(3, A)});
    if (eh.terminate)
      return;
    if (st.STRUC(3, P) == xfa_class && !l_xfacalcxy(P, k, 2, W))
      return;
    if (st.STRUC(4, P) == 0) {
      eh.eht_add(
          {.message = "failed forming G scores", .etype = ehs_error, .terminate = true, .iv = 3000 + term});
      return;
    }
    l_makescore(P, st.STRUC(3, P), L, W, layout);
  }

  void product(i8b k, i8b ncomp) {
    const fspan2<const i8b> sec = columns_from(st.STRUC, k), recs = columns_from(st.strrec, k);
    for (i8b j = 1; j <= ncomp; ++j) // the last known matrix of the product decides the level count
      if (st.STRUC(3, k + j - 1) < 0)
        known = k + j - 1;
    for (i8b j = 1; j <= ncomp && !eh.terminate; ++j) {
      const i8b col = k + j - 1, np = st.STRUC(2, col), dj = dim(col);
      if (np == 0)
        continue;
      if (np == 1) {
        const i8b p = st.STRUC(4, col);
        wp a = 0.0;
        k7vsca(eh, j, ncomp, offset, work, a, sec, recs, st.parrec.column(p),
               std::max<i8b>(0, 1 - st.STRUC(5, col)), inv.LAKEYM, *inv.SMTX_A, &st.STRUC(3, col), amtxs,
               k7vvrw);
        if (eh.terminate)
          return;
        const i8b m = xfa == 0 ? q : q * (dim(xfa) - st.STRUC(7, xfa)) / dim(xfa);
        if (const i8b pos = pos_of(p); pos != 0)
          scores(pos) += a - 0.5 * static_cast<wp>(m / dj) * st.tau(p);
        continue;
      }
      farray1<wp> WJ;
      k7vscb(eh, j, ncomp, offset, WJ, work, sec, recs, inv.LAKEYM, *inv.SMTX_A, amtxs, k7vvrw);
      if (eh.terminate)
        return;
      if (col == xfa && !l_xfacalcxy(col, k, ncomp, WJ))
        return;
      l_makescore(col, st.STRUC(3, col), dj, WJ, q);
    }
  }

  // The XFA components with zero specific variances of a product: one allowed, first or last.
  void xfa_checks(i8b k, i8b ncomp) {
    for (i8b j = 1; j <= ncomp; ++j) {
      const i8b col = k + j - 1;
      if (st.STRUC(3, col) != xfa_class || st.STRUC(7, col) <= 0)
        continue;
      if (xfa != 0)
        eh.eht_add({.message = "Only one XFA term with zero PSIs is permitted",
                    .etype = ehs_error,
                    .terminate = false});
      else
        xfa = col;
      if (j != 1 && j != ncomp)
        eh.eht_add({.message = "XFA term with Zero PSIs must be first or last in direct product",
                    .etype = ehs_error,
                    .terminate = false});
    }
  }

  void score_term(i8b code) {
    xfa = known = 0;
    two = false;
    if (code <= 10000)
      return scalar(code);
    if (code < 20000)
      return single(code - 10000);
    const i8b ncomp = code / 10000, k = code % 10000;
    xfa_checks(k, ncomp);
    if (ncomp == 2 && (st.STRUC(4, k) == 0 || st.STRUC(4, k + 1) == 0))
      return two_components(k);
    product(k, ncomp);
  }
};

} // namespace

void k7vsci(error_handler &eh, fspan1<const wp> S, i8b n, i8b L, const ainv_mtxs &work,
            fspan1<const i8b> record, wp &score, wp tau) {
  i8b pos = 0, start = 0;
  work.amtxs_pos_integer_i8b(record(record.ubound()), pos, nullptr, &start, &eh);
  if (pos == 0 || !work.m(pos).AINV.allocated() || start < work.m(pos).AINV.lbound() ||
      start > work.m(pos).AINV.ubound()) {
    if (!eh.terminate)
      eh.eht_add({.message = "the inverse of a scaled structure is missing from the working store",
                  .etype = ehs_internal,
                  .iv = record(record.ubound())});
    return;
  }
  const wp x = work.m(pos).AINV(start);
  score += 0.5 * (x * x * packed_trace(S, L) - static_cast<wp>(n) * tau);
}

void k7vscg(error_handler &eh, farray1<wp> &scores, i8b NAI, const equations_view &eq,
            const score_structures_view &st, const selected_inverse_view &inv, ainv_mtxs &work,
            const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw) {
  eht_scope scope(eh, "K7VSCG");
  const i8b NT = eq.NT, current = eq.active_status;
  const fspan1<const i8b> term_sizes = eq.term_sizes, TVLINK = eq.term_links, selector = eq.term_status;
  guarded(eh, [&] {
    scores.deallocate();
    try {
      scores.allocate(1, NAI, 0.0);
    } catch (const std::bad_alloc &) {
      memory_failure(eh, NAI);
      return;
    }
    // The tables may hold room beyond the model's terms: only the first NT entries are terms.
    if (NT < 0 || term_sizes.size() < NT || TVLINK.size() < NT || selector.size() < NT) {
      eh.eht_add(
          {.message = "the term tables hold fewer entries than the terms", .etype = ehs_internal, .iv = NT});
      return;
    }
    g_walk w{eh, scores, st, inv, work, amtxs, k7vvrw};
    for (i8b t = 1; t <= NT && !eh.terminate; w.offset += term_sizes(t), ++t) {
      const i8b code = TVLINK(t);
      if (code <= 0 || (selector(t) > 0 && selector(t) != current))
        continue;
      w.term = t;
      w.q = term_sizes(t);
      for (i8b u = t + 1; u <= NT && TVLINK(u) <= 0; ++u)
        w.q += term_sizes(u);
      w.score_term(code);
    }
  });
}

} // namespace ondrel
