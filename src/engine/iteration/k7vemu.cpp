#include "engine/iteration/k7vemu.hpp"

#include "engine/iteration/em_kernels.hpp"
#include "engine/solver/k7vxij.hpp"
#include "engine/structures/dense_inverse.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

inline i8b pk(i8b i, i8b k) {
  return i >= k ? i * (i - 1) / 2 + k : k * (k - 1) / 2 + i;
}

using vec = std::vector<wp>;

inline fspan1<wp> view(vec &v, i8b n) {
  return fspan1<wp>(v.data(), 1, n);
}
inline fspan1<wp> view(wp *p, i8b n) {
  return fspan1<wp>(p, 1, n);
}

constexpr i8b cycles = 10;

// One call: the arrays, the method and the adjustment code shared by its structures.
struct em_call {
  error_handler &eh;
  const k7vupd_em_context &em;
  k7vemu_arrays &u;
  i8b &em_count;
  i8b m = 5;
  i8b PF = 0;
  bool px = false;
  i8b ADD = 61; // 61: EM-updated (+60); 8: fixed as nearly singular (+7)

  bool grow(vec &v, i8b n, i8b size) {
    try {
      if (static_cast<i8b>(v.size()) < n)
        v.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
      return false;
    }
    return true;
  }
  i8b cls(i8b g) const { return g >= 1 && g <= u.STRUC.ubound(2) ? u.STRUC(3, g) : -1000; }
  i8b order(i8b g) const { return u.STRUC(1, g) / std::max<i8b>(u.STRUC(15, g), 1); }
  bool covers(i8b F, i8b NP) const { return PF <= 0 || (PF >= F && PF <= F + NP - 1); }

  // A packed matrix inverted in place; false when the inversion failed (the caller tests terminate).
  bool invert(wp *a, i8b n, i8b &singular, i8b &negative) {
    wp logdet = 0.0;
    singular = negative = 0;
    k7vsmige(eh, view(a, n * (n + 1) / 2), logdet, singular, n, negative);
    return !eh.terminate;
  }

  // E(F..) = E0 + (1/q) E0 W E0, W the block's scores with the diagonal doubled.
  bool basic_step(i8b F, i8b NP, i8b n, i8b q) {
    const i8b p = u.AIMAP(1, F);
    if (!em_basic_step(eh, fspan1<wp>(&u.E(F), 1, NP), fspan1<const wp>(&u.SCORES(p), 1, NP),
                       fspan1<const wp>(&u.E0(F), 1, NP), n, static_cast<wp>(q)))
      return false;
    ++em_count;
    return true;
  }

  // The block leaves the AI step (codes raised by ADD - 1); the scores of the free parameters move to
  // the block's new values.
  void adjscr(i8b F, i8b NP) {
    i8b held = 0;
    for (i8b k = F; k <= F + NP - 1; ++k) {
      if (u.PCON(k) >= 51)
        ++held;
      u.PCON(k) += ADD - 1;
    }
    u.MAXCHG += NP - held;
    em_score_correction(u.SCORES, u.S, u.AIMAP, u.PCON, u.NAI, F, NP, u.E, u.E0);
  }

  // The end of a block's update: a nearly singular result is held, then the scores are corrected.
  i8b handle_singular(i8b F, i8b NP, i8b n) {
    vec X;
    if (!grow(X, NP, NP))
      return ehc_alloc_fail;
    std::copy_n(&u.E(F), NP, X.data());
    i8b singular = 0, negative = 0;
    if (!invert(X.data(), n, singular, negative))
      return eh.terminate_code;
    if (X[0] * u.E(F) > 1e8) {
      ADD = 8;
      eh.eht_add({.message = "US structure fixed; almost SINGULAR", .etype = ehs_notice});
    }
    adjscr(F, NP);
    return 1;
  }

  // Element (r, c) of the selected inverse.
  bool inverse_element(i8b r, i8b c, wp &v) {
    if (r < c)
      std::swap(r, c);
    if (c < 1 || r > em.eq.NEQ)
      return false;
    if (r <= em.eq.NDENSE) {
      const i8b at = em.dense.lbound() - 1 + pk(r, c);
      if (at > em.dense.ubound())
        return false;
      v = em.dense(at);
      return true;
    }
    if (em.selected_inverse == nullptr || r > em.IXROW.ubound())
      return false;
    i8b pos = em.IXROW(r);
    v = k7vxij(eh, *em.selected_inverse, pos, c);
    return !eh.terminate;
  }

  i8b g_us(i8b G, i8b P, i8b d);
  void run();
};

// A US matrix G of a model term whose partner structure G + d has q levels; the term's equations
// follow equation P.
i8b em_call::g_us(i8b G, i8b P, i8b d) {
  const i8b n = order(G), NP = u.STRUC(2, G), F = u.STRUC(4, G);
  if (!covers(F, NP))
    return 0;
  const i8b partner = G + d;
  if (cls(partner) == -1000 || n < 1 || NP != n * (n + 1) / 2) {
    eh.eht_add(
        {.message = "EM update: a US term without its partner structure", .etype = ehs_internal, .iv = G});
    return ehs_internal;
  }
  const i8b q = std::max<i8b>(u.STRUC(1, partner), 1);
  if (!basic_step(F, NP, n, q))
    return eh.terminate_code;
  if (m == 5 || cls(partner) != 0) {
    adjscr(F, NP);
    return m == 5 && PF > 0 ? 1 : 0;
  }
  // Iterated methods: per-level statistics y_l = C_l^-1 u_l and D_l = C_l^-1 - G0^-1, C_l the level's
  // block of the inverse, then cycles on them.
  const i8b nl = n + NP;
  vec L, X, G0i, C, prev;
  if (!grow(L, q * nl, std::max(NP, q * nl)) || !grow(X, NP, NP) || !grow(G0i, NP, NP) || !grow(C, NP, NP) ||
      !grow(prev, NP, NP))
    return ehc_alloc_fail;
  std::copy_n(&u.E0(F), NP, G0i.data());
  i8b singular = 0, negative = 0;
  if (!invert(G0i.data(), n, singular, negative))
    return eh.terminate_code;
  if (singular > 0 || negative > 0) {
    eh.eht_add({.message = "NonPosDef US matrix: EM update aborted", .etype = ehs_warning});
    adjscr(F, NP);
    return 1;
  }
  const wp s = std::sqrt(em.S2);
  vec uu(static_cast<std::size_t>(n));
  for (i8b l = 1; l <= q; ++l) {
    const auto eq = [&](i8b j) { return d < 0 ? P + (l - 1) * n + j : P + l + (j - 1) * q; };
    for (i8b j = 1; j <= n; ++j) {
      const i8b e = eq(j);
      bool ok = em.SOLS != nullptr && e >= 1 && e <= em.eq.NEQ;
      if (ok)
        uu[static_cast<std::size_t>(j - 1)] = em.SOLS[e - 1] / s;
      for (i8b k = 1; ok && k <= j; ++k)
        ok = inverse_element(e, eq(k), C[static_cast<std::size_t>(pk(j, k) - 1)]);
      if (eh.terminate)
        return eh.terminate_code;
      if (!ok) {
        eh.eht_add({.message = "EM update: the solutions or the selected inverse do not cover the term",
                    .etype = ehs_internal,
                    .iv = e});
        return ehs_internal;
      }
    }
    if (!invert(C.data(), n, singular, negative))
      return eh.terminate_code;
    if (singular > 0 || negative > 0)
      return handle_singular(F, NP, n);
    wp *y = L.data() + (l - 1) * nl, *D = y + n;
    k7vems(view(C, NP), fspan1<const wp>(uu), view(y, n), n);
    for (i8b k = 0; k < NP; ++k)
      D[k] = C[static_cast<std::size_t>(k)] - G0i[static_cast<std::size_t>(k)];
  }
  // The single PX-EM cycle starts from the entry values, not from the basic step.
  if (m == 6)
    std::copy_n(&u.E0(F), NP, &u.E(F));
  std::copy_n(&u.E(F), NP, prev.data());
  const i8b n2 = n * n, n2p = n2 * (n2 + 1) / 2;
  vec M1, M2, M3, Dl, T(static_cast<std::size_t>(NP)), uh(static_cast<std::size_t>(n));
  if (px && (!grow(M1, n2, std::max(NP, n2)) || !grow(M2, n2p, std::max(NP, n2)) || !grow(M3, NP, NP) ||
             !grow(Dl, n2, n2)))
    return ehc_alloc_fail;
  for (i8b t = 1; t <= cycles; ++t) {
    std::copy_n(&u.E(F), NP, X.data());
    if (!invert(X.data(), n, singular, negative))
      return eh.terminate_code;
    if (singular > 0 || negative > 0) {
      std::copy_n(prev.data(), NP, &u.E(F));
      ADD = 8;
      return handle_singular(F, NP, n);
    }
    if (t > 2 && X[0] * u.E(F) > 1e7)
      return handle_singular(F, NP, n);
    ++em_count;
    std::copy_n(&u.E(F), NP, prev.data());
    std::fill(T.begin(), T.end(), 0.0);
    if (px) {
      std::fill(M1.begin(), M1.end(), 0.0);
      std::fill(M2.begin(), M2.end(), 0.0);
    }
    for (i8b l = 1; l <= q; ++l) {
      const wp *y = L.data() + (l - 1) * nl, *D = y + n;
      for (i8b k = 0; k < NP; ++k)
        C[static_cast<std::size_t>(k)] = D[k] + X[static_cast<std::size_t>(k)];
      if (!invert(C.data(), n, singular, negative))
        return eh.terminate_code;
      if (singular > 0 || negative > 0)
        return handle_singular(F, NP, n);
      k7vems(view(C, NP), fspan1<const wp>(y, 1, n), fspan1<wp>(uh), n);
      for (i8b j = 1; j <= n; ++j)
        for (i8b k = 1; k <= j; ++k) {
          const auto at = static_cast<std::size_t>(pk(j, k) - 1);
          const wp v = C[at] + uh[static_cast<std::size_t>(j - 1)] * uh[static_cast<std::size_t>(k - 1)];
          T[at] += v;
          if (px)
            M3[at] = v;
        }
      if (!px)
        continue;
      for (i8b k = 1; k <= n; ++k)
        for (i8b j = 1; j <= n; ++j)
          M1[static_cast<std::size_t>((k - 1) * n + j - 1)] += y[j - 1] * uh[static_cast<std::size_t>(k - 1)];
      // Block (j, k) of M3 ⊗ D_l is M3(j, k) D_l; rows and columns of the order-n² system by vec. Row
      // R = (j-1)n + a of the packed lower triangle takes, for each k <= j, M3(j, k) times row a of D_l
      // (its first a values when k = j) at consecutive positions: a plain multiply-add over D_l unpacked.
      for (i8b a = 1; a <= n; ++a)
        for (i8b b = 1; b <= n; ++b)
          Dl[static_cast<std::size_t>((a - 1) * n + b - 1)] = D[pk(a, b) - 1];
      for (i8b j = 1; j <= n; ++j)
        for (i8b a = 1; a <= n; ++a) {
          const i8b R = (j - 1) * n + a;
          const wp *row = Dl.data() + (a - 1) * n;
          for (i8b k = 1; k <= j; ++k) {
            const wp f = M3[static_cast<std::size_t>(pk(j, k) - 1)];
            wp *to = M2.data() + R * (R - 1) / 2 + (k - 1) * n;
            const i8b count = k == j ? a : n;
            for (i8b b = 0; b < count; ++b)
              to[b] += f * row[b];
          }
        }
    }
    for (i8b k = 0; k < NP; ++k)
      u.E(F + k) = T[static_cast<std::size_t>(k)] / static_cast<wp>(q);
    // A PX system with a zero pivot has no usable expansion: the cycle keeps the plain EM values.
    if (px && k7vemb(view(M1, n2), view(M2, n2p), n2)) {
      k7vemm(eh, fspan1<const wp>(M1.data(), 1, n2), view(&u.E(F), NP), n);
      if (eh.terminate)
        return eh.terminate_code;
    }
    if (m == 6 || m == 7 || m == 8 || t == cycles)
      return handle_singular(F, NP, n);
  }
  return handle_singular(F, NP, n);
}

void em_call::run() {
  // Residual sections of an identity followed by a US matrix: the single step only.
  if (em.NSPAT == 2) {
    for (i8b s = 1; s <= em.NSECT && s <= em.NRSECT.ubound(2); ++s) {
      const i8b G = em.NRSECT(3, s);
      if (cls(G) != 0 || cls(G + 1) != 9)
        continue;
      const i8b q = std::max<i8b>(u.STRUC(1, G), 1), n = u.STRUC(1, G + 1), NP = u.STRUC(2, G + 1),
                F = u.STRUC(4, G + 1);
      if (!covers(F, NP))
        continue;
      if (!basic_step(F, NP, n, q))
        return;
      adjscr(F, NP);
      if (PF > 0)
        return;
    }
  }
  // Model terms whose structure starts with a US matrix (partner after it) or is followed by one
  // (partner before it).
  i8b P = 1;
  for (i8b t = 1; t <= em.eq.NT && t <= em.eq.term_links.ubound() && t <= em.eq.term_sizes.ubound(); ++t) {
    if (em.eq.term_links(t) >= 20000) {
      const i8b G = em.eq.term_links(t) % 10000;
      i8b status = 0;
      if (cls(G) == 9)
        status = g_us(G, P, 1);
      else if (cls(G + 1) == 9)
        status = g_us(G + 1, P, -1);
      if (status != 0 || eh.terminate)
        return;
    }
    P += em.eq.term_sizes(t);
  }
}

} // namespace

void k7vemu(error_handler &eh, const k7vupd_em_context &em, i8b m, i8b &em_count, i8b PF, k7vemu_arrays &u) {
  eht_scope scope(eh, "K7VEMU");
  em_call c{.eh = eh, .em = em, .u = u, .em_count = em_count};
  c.m = m == 0 ? 5 : m;
  c.PF = c.m == 3 || c.m == 4 ? 0 : PF;
  c.px = c.m % 2 == 0 && c.m >= 2;
  c.run();
}

} // namespace ondrel
