/*
 * Forms a factor-analytic matrix of class 10 or 13, its inverse, its log determinant and what is
 * needed to differentiate it. The class procedure cuts spans out of the context and calls k7vvfa,
 * which below iteration 2 first reshapes the starts into loadings followed by variances. That step
 * settles the factor count (field 6) and parameter count (field 2) on which the later steps index.
 * The matrix is then built and inverted in the working store, and records are written from which
 * k7vvrw can later serve rows of the derivatives. Parameters, codes and the structure column are
 * the caller's storage and change in place.
 */
#include "engine/structures/k7vvfa.hpp"

#include "engine/structures/factor_analytic_common.hpp"
#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

// The bounds keep each reference kind inside its number range, since the row server tells
// structures apart by that number alone. When several bounds are broken, the first one tested is
// named.
std::string factor_analytic_limit(i8b class_code, i8b n, i8b k) {
  if (class_code == 10 && k * n > 3000)
    return "3000 loadings";
  if (class_code == 13 && k * n > 2000)
    return "2000 loadings";
  // The variance kinds are 1000 + n(n+1)/2 at most and must not pass 5000: n = 88 gives 4916, n =
  // 89 would give 5005 and be read as a lag kind.
  if (class_code == 13 && n > 88)
    return "88 rows";
  if (class_code == 15) {
    // For class 15 the order counts the factor scores too, so the levels are what remains after
    // taking off k.
    const i8b t = n - k;
    if ((k + 1) * t > 2500)
      return "2500 parameters";
    if (t > 900)
      return "900 levels";
  }
  return {};
}

namespace fa_detail {

void not_positive_definite(error_handler &eh, i8b value, i4b id) {
  eh.eht_add({.message = "Variance structure is not positive definite",
              .etype = ehs_error,
              .terminate = true,
              .iv = value,
              .id = id});
}

bool allocate(error_handler &eh, std::vector<wp> &v, i8b len) {
  try {
    // At least one element is allocated, so a length of zero still gives usable storage.
    v.assign(static_cast<std::size_t>(std::max<i8b>(len, 1)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = len});
    return false;
  }
  return true;
}

fspan1<wp> view_values(ainv_mtxs &work, const reserved_view &v, i8b len) {
  farray1<wp> &a = work.m(v.pos).AINV;
  // v.first counts in the store's own index base, hence the subtraction of lbound; the view starts
  // at 1 and aliases the store.
  return fspan1<wp>(a.data() + (v.first - a.lbound()), 1, len);
}

bool reserve_pair(error_handler &eh, ainv_mtxs &work, reserved_view &ri, i8b ri_len, reserved_view &r,
                  i8b r_len, const char *label) {
  setup_der_mtx_ids_contig(
      eh, work,
      {{.length = ri_len, .name = "Ri", .matrix_id = &ri.id, .position = &ri.pos, .first_index = &ri.first},
       {.length = r_len, .name = "R", .matrix_id = &r.id, .position = &r.pos, .first_index = &r.first}},
      label);
  return !eh.terminate;
}

void put_record(fspan1<i8b> to, const std::array<i8b, 6> &v) {
  for (i8b k = 0; k < 6; ++k)
    to(to.lbound() + k) = v[static_cast<std::size_t>(k)];
}

} // namespace fa_detail

namespace {

using namespace fa_detail;

constexpr i8b code_free = 1, code_zero = 2, code_fixed = 4, code_bound = 7;
constexpr i8b type_variance = 1, type_g = 2, type_loading = 6;
constexpr wp communality_bound = static_cast<wp>(0.999F);
constexpr wp start_shrink = static_cast<wp>(0.99F);

// The accessors return references into the caller's spans, so an assignment through S, g, con or
// typ changes the structure itself. S(f) takes the field number from 1, whatever the span's lower
// bound.
struct fa_state {
  error_handler &eh;
  const factor_analytic_args &a;
  i8b n, X, cls;
  i8b &S(i8b f) const { return a.struc(a.struc.lbound() + f - 1); }
  wp &g(i8b p) const { return a.params(p); }
  i8b &con(i8b p) const { return a.pcon(p); }
  i8b &typ(i8b p) const { return a.ptype(p); }
  // Slots writable in the parameter block: up to its count and the end of the vector.
  i8b room() const { return std::min<i8b>(a.params.size(), std::min(a.pcon.size(), a.ptype.size())); }
};

// Spares from `from` to `to` (within the block) are fixed zeros.
void fix_spares(fa_state &s, i8b from, i8b to, bool loading_type) {
  for (i8b p = from; p <= std::min(to, s.room()); ++p) {
    s.g(p) = 0.0;
    s.con(p) = code_fixed;
    if (loading_type)
      s.typ(p) = type_loading;
  }
}

// The first iteration: factor count, layout of the block, starts and codes. False when it failed.
bool l_initial_factorization_of_g(fa_state &s) {
  const i8b n = s.n, X = s.X;
  if (n < 2) {
    not_positive_definite(s.eh, 1010, 1);
    return false;
  }
  i8b k = std::max<i8b>(s.S(6), 1);
  // For an unstructured start the cap makes the factor form fit in the triangle it replaces: n = 6
  // gives m = 2, so 18 of 21 slots. For n = 2 it gives m = 0, and the structure ends as two
  // variances without factors.
  const i8b m = s.S(8) == 0 ? (n - 1) / 2 : n - 1;
  k = std::min(k, m);
  s.S(6) = k;
  const i8b used = n * (k + 1);
  const i8b count = s.S(2);
  // The last element of a full triangle is a variance, so a zero there cannot belong to an
  // unstructured start; the values are taken as factor form and field 8 is switched to say so.
  if (count == X && X <= s.room() && s.g(X) == 0.0) {
    if (s.S(8) == 0)
      s.S(2) = used;
    s.S(8) = 1;
    // Starts for fewer factors, padded with zeros: the variances move to their block, the loadings of
    // the factors in between start at 0.01.
    if (used <= s.room() && used <= X) {
      // Searches down from the last block for one with a non-zero value, stopping at b = 1 so that
      // the first factor's loadings are not taken for variances. With n = 5 and k = 2, a
      // one-factor start has variances in 6..10 and zeros in 11..15; the variances move to 11..15
      // and 6..10 become 0.01.
      for (i8b b = k;; --b) {
        bool nonzero = false;
        for (i8b i = 1; i <= n; ++i) {
          const wp v = s.g(b * n + i);
          nonzero = nonzero || v != 0.0;
          s.g(k * n + i) = v;
          if (b < k)
            s.g(b * n + i) = 0.01;
        }
        if (nonzero || b - 1 <= 0)
          break;
      }
    }
  }
  if (s.S(8) == 0 && s.S(2) != X) {
    not_positive_definite(s.eh, 1010, 2);
    return false;
  }
  if ((s.S(8) != 0 && s.S(2) < used) || used > s.room()) {
    not_positive_definite(s.eh, 1010, 2);
    return false;
  }
  if (s.S(8) != 0 && s.S(2) != used && X > used)
    fix_spares(s, used + 1, std::min(X, count), false);
  std::vector<wp> d, av, C;
  if (!allocate(s.eh, d, n) || !allocate(s.eh, av, n) || !allocate(s.eh, C, X))
    return false;
  const auto c = [&](i8b i, i8b j) -> wp & {
    return C[static_cast<std::size_t>(packed_index_sym(i, j) - 1)];
  };
  const bool unstructured = s.S(8) == 0;
  if (unstructured) {
    for (i8b i = 1; i <= n; ++i) {
      const wp diag = s.g(packed_index(i, i));
      // The square root and the divisions by it below need a positive diagonal.
      if (diag <= 0.0) {
        not_positive_definite(s.eh, 1010, 3);
        return false;
      }
      d[static_cast<std::size_t>(i - 1)] = std::sqrt(diag);
    }
    // The correlations must be copied out completely before the factor loop, because the loadings
    // are written over the same parameter slots that hold the triangle.
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j)
        c(i, j) =
            s.g(packed_index(i, j)) / d[static_cast<std::size_t>(i - 1)] / d[static_cast<std::size_t>(j - 1)];
  }
  for (i8b r = 1; m > 0 && r <= k; ++r) {
    const i8b base = (r - 1) * n;
    // Starts already in factor form keep their values; only the types are set, and loadings coded
    // as zero become fixed at 0.
    if (!unstructured) {
      for (i8b i = 1; i <= n; ++i) {
        const i8b p = base + i;
        if (s.typ(p) == type_g)
          s.typ(p) = type_loading;
        if (s.con(p) == code_zero) {
          s.g(p) = 0.0;
          s.con(p) = code_fixed;
        }
      }
      continue;
    }
    // Spearman's one-factor rule on the (residual) correlations.
    wp A = 0.0;
    for (i8b i = 1; i <= n; ++i) {
      wp ai = 0.0;
      // The floor of 0.001 keeps the logarithm finite for a zero correlation.
      for (i8b j = 1; j <= n; ++j)
        if (j != i)
          ai += std::log(std::max(std::abs(c(i, j)), 0.001));
      av[static_cast<std::size_t>(i - 1)] = ai;
      A += ai;
    }
    std::vector<wp> lam(static_cast<std::size_t>(n));
    i8b top = 1;
    for (i8b i = 1; i <= n; ++i) {
      // If c(i,j) = l_i l_j, then a_i = (n-2) ln l_i + L and A = 2(n-1) L, with L the sum of the
      // logs; solving for l_i gives this line. For n = 3 and correlations of 0.25 it returns 0.5.
      // The division by n - 2 is defined because n = 2 has m = 0 and skips the loop.
      wp l = std::exp((av[static_cast<std::size_t>(i - 1)] - 0.5 * A / static_cast<wp>(n - 1)) /
                      static_cast<wp>(n - 2));
      // A loading whose square exceeds the remaining variance would leave a negative residual, so
      // it is set to 0.99 of that variance's root.
      if (l * l > c(i, i))
        l = start_shrink * std::sqrt(std::max(c(i, i), 0.0));
      lam[static_cast<std::size_t>(i - 1)] = l;
      if (l > lam[static_cast<std::size_t>(top - 1)])
        top = i;
    }
    for (i8b i = 1; i <= n; ++i) {
      const i8b p = base + i;
      if (s.typ(p) == type_g)
        s.typ(p) = type_loading;
      wp l = std::min(lam[static_cast<std::size_t>(i - 1)], 0.99);
      // The rule yields magnitudes only; the sign comes from the residual correlation with the row
      // of the largest loading.
      if (c(std::max(i, top), std::min(i, top)) < 0.0)
        l = -l;
      s.g(p) = l;
      if (s.con(p) == code_zero) {
        s.g(p) = 0.0;
        s.con(p) = code_fixed;
      }
    }
    // The next factor is fitted to what this one leaves. The stored loadings are used, so one
    // fixed at zero removes nothing, and this must precede the class 13 rescaling because c is on
    // the correlation scale.
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j)
        c(i, j) -= s.g(base + i) * s.g(base + j);
    if (s.cls == 13)
      for (i8b i = 1; i <= n; ++i)
        s.g(base + i) *= d[static_cast<std::size_t>(i - 1)];
  }
  for (i8b i = 1; i <= n; ++i) {
    const i8b p = k * n + i;
    if (unstructured) {
      const wp di = d[static_cast<std::size_t>(i - 1)];
      // Class 10 stores the whole row variance, class 13 only the part the factors leave. With
      // variance 4 and one loading of 0.5 on the correlation scale, class 13 holds loading 1 and
      // specific variance 4 x 0.75 = 3.
      s.g(p) = s.cls == 10 ? di * di : di * di * c(i, i);
    }
    if (s.con(p) == code_zero) {
      s.g(p) = 0.0;
      s.con(p) = code_fixed;
    }
    s.typ(p) = type_variance;
  }
  // The count drops to the slots in use, and those up to the old count are neutralised: n = 6 with
  // k = 2 keeps 18 and fixes 19..21 at zero.
  if (s.S(2) != used) {
    const i8b old = s.S(2);
    s.S(2) = used;
    fix_spares(s, used + 1, std::min(X, old), true);
  }
  return true;
}

} // namespace

void k7vvfa(error_handler &eh, const factor_analytic_args &a) {
  eht_scope scope(eh, "K7VVFA");
  const i8b n = a.n, X = packed_length(n);
  fa_state s{eh, a, n, X, a.struc(a.struc.lbound() + 2) == 13 ? i8b{13} : i8b{10}};
  const i8b cls = s.cls;
  if (a.iter < 2 && !l_initial_factorization_of_g(s))
    return;
  // Read only after the first-iteration step, which may have rewritten fields 2 and 6.
  const i8b k = s.S(6);
  const i8b used = n * (k + 1);
  if (n < 2 || k < 0 || s.S(2) != used || used > s.room() || a.traces.size() < used ||
      a.refs.extent(2) < used) {
    not_positive_definite(eh, 1010, 2);
    return;
  }
  if (const std::string limit = factor_analytic_limit(cls, n, k); !limit.empty()) {
    eh.eht_add({.message = "a factor-analytic structure of order " + to_string_integer_i8b(n) + " with " +
                           to_string_integer_i8b(k) +
                           " factors is larger than its class can serve (at most " + limit + ")",
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  reserved_view ri, r;
  // Ri has to come directly before R: for a negative identifier the row server looks for the
  // loadings two triangles after the start of Ri, which is just behind R's own triangle.
  if (!reserve_pair(eh, a.work, ri, X, r, X + used, "Factor Analytic XFA"))
    return;
  const fspan1<wp> R = view_values(a.work, r, X + used);
  const auto lam = [&](i8b i, i8b f) { return a.params((f - 1) * n + i); };
  // An auxiliary identifier of 0 makes the row server skip its scale step, as class 13 needs.
  a.oscale_id = 0;
  a.oscinv_id = 0;
  std::fill_n(R.data(), R.size(), 0.0);
  // For class 10, R holds the correlation matrix C rather than V; the standard deviations are kept
  // apart and applied when a row is served.
  if (cls == 10) {
    reserved_view sc, si;
    setup_der_mtx_id(eh, a.work, n, std::nullopt, std::nullopt, &sc.id, &sc.pos, nullptr, &sc.first,
                     "OSCALE");
    if (eh.terminate)
      return;
    setup_der_mtx_id(eh, a.work, n, std::nullopt, std::nullopt, &si.id, &si.pos, nullptr, &si.first,
                     "OSCINV");
    if (eh.terminate)
      return;
    a.oscale_id = sc.id;
    a.oscinv_id = si.id;
    const fspan1<wp> scale = view_values(a.work, sc, n), inv = view_values(a.work, si, n);
    for (i8b i = 1; i <= n; ++i) {
      const wp v = a.params(k * n + i);
      if (v < 1e-8) {
        not_positive_definite(eh, 1010, 4);
        return;
      }
      scale(i) = std::sqrt(v);
      inv(i) = 1.0 / scale(i);
    }
    std::vector<wp> comm(static_cast<std::size_t>(n), 0.0);
    for (i8b i = 1; i <= n; ++i)
      R(packed_index(i, i)) = 1.0;
    for (i8b f = 1; f <= k; ++f)
      for (i8b i = 1; i <= n; ++i) {
        const i8b p = (f - 1) * n + i;
        wp &ci = comm[static_cast<std::size_t>(i - 1)];
        wp l = a.params(p);
        // comm is the row's sum of squared loadings over the factors so far. With 0.64 reached, a
        // free loading of 0.7 would give 1.13, so it is cut to about 0.6 with its sign kept,
        // stored back and marked as bound. Loadings with other codes are not cut here.
        if (l * l + ci > communality_bound && a.pcon(p) == code_free) {
          l = std::copysign(std::sqrt(std::abs(communality_bound - ci)), l);
          a.params(p) = l;
          a.pcon(p) = code_bound;
        }
        if (ci > 99.0) {
          a.pcon(p) = code_bound;
          l = 0.0;
          a.params(p) = 0.0;
        }
        ci += l * l;
        // Rows below i have already been through the bound for this factor, so the matrix agrees
        // with the stored loadings. The diagonal stays 1.
        for (i8b j = 1; j < i; ++j)
          R(packed_index(i, j)) += a.params(p) * lam(j, f);
      }
  } else {
    for (i8b i = 1; i <= n; ++i)
      R(packed_index(i, i)) = a.params(k * n + i);
    for (i8b f = 1; f <= k; ++f)
      for (i8b i = 1; i <= n; ++i)
        for (i8b j = 1; j <= i; ++j)
          R(packed_index(i, j)) += lam(i, f) * lam(j, f);
  }
  std::vector<wp> W;
  std::vector<i8b> ipvt, index;
  if (!allocate(eh, W, X))
    return;
  try {
    ipvt.assign(static_cast<std::size_t>(n), 0);
    index.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(n, X)});
    return;
  }
  // The inversion overwrites its argument, so it works on a copy and R keeps the matrix.
  for (i8b q = 1; q <= X; ++q)
    W[static_cast<std::size_t>(q - 1)] = R(q);
  i8b mode = -100, order = n, nneg = 0;
  k7vsmi(eh, fspan1<wp>(W.data(), 1, X), a.ldet, fspan1<i8b>(ipvt.data(), 1, n),
         fspan1<i8b>(index.data(), 1, n), mode, order, nneg);
  if (eh.terminate)
    return;
  const fspan1<wp> Ri = view_values(a.work, ri, X);
  for (i8b q = 1; q <= X; ++q)
    Ri(q) = W[static_cast<std::size_t>(q - 1)];
  // Kind 9 is a packed triangle: the first three slots describe the matrix with its scale, the
  // last three the inverse with the reciprocal scale.
  put_record(a.structure_pair, {9, a.oscale_id, r.id, 9, a.oscinv_id, ri.id});
  if (mode >= 1) {
    eh.eht_add({.message = "Failed absorbing C matrix: FCTA singular",
                .etype = ehs_error,
                .terminate = true,
                .iv = 1100 + mode});
    return;
  }
  const auto ri_at = [&](i8b i, i8b j) { return Ri(packed_index_sym(i, j)); };
  for (i8b i = 1; i <= n; ++i) {
    for (i8b f = 1; f <= k; ++f) {
      const i8b p = (f - 1) * n + i;
      // The kind encodes factor and row together: for class 10, n = 5, f = 2, i = 3 gives p = 8
      // and kind 10008, which the row server splits back into the same pair. The negative
      // identifier asks for the derivative multiplied by the inverse on both sides.
      put_record(a.refs.column(a.refs.lbound(2) + p - 1),
                 {1000 * cls + p, a.oscale_id, r.id, 1000 * cls + p, a.oscinv_id, -ri.id});
      // The derivative is e_i l' + l e_i', so its trace with the inverse is twice element i of the
      // inverse times l. In class 10 the term j = i drops out because the diagonal of C does not
      // move.
      wp t = 0.0;
      for (i8b j = 1; j <= n; ++j)
        if (cls == 13 || j != i)
          t += ri_at(i, j) * lam(j, f);
      a.traces(p) = 2.0 * t;
    }
    if (cls == 13) {
      const i8b p = k * n + i;
      a.traces(p) = ri_at(i, i);
      // The derivative by a specific variance is a single 1 at (i, i), served without a matrix as
      // kind 100 + i. Its product with the inverse on both sides is a full matrix, so that half
      // uses the pair kind: i = 3 gives 103 and 1006.
      put_record(a.refs.column(a.refs.lbound(2) + p - 1),
                 {100 + i, 0, 0, 1000 + packed_index(i, i), 0, -ri.id});
    }
  }
  // The row server reads the loadings after the matrix.
  for (i8b p = 1; p <= used; ++p)
    R(X + p) = a.params(p);
  if (cls == 10)
    s.S(5) = k * n;
}

void l_factor_analytic_xfa(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b s = ctx.s;
  if (ctx.n == 1) {
    ctx.STRUC(2, s) = 1;
    ctx.STRUC(3, s) = 0;
    idks = 100;
    return;
  }
  // The spans run to the end of the parameter vector rather than to the structure's count, since
  // the first iteration can change that count.
  const i8b p0 = ctx.p0, rest = ctx.NGAMMA - p0 + 1;
  if (p0 < 1 || rest < 1) {
    not_positive_definite(ctx.eh, 1010, 2);
    return;
  }
  farray1<i8b> &PT = ctx.PTYPE;
  const factor_analytic_args a{
      .params = fspan1<wp>(&ctx.GAMMAS(p0), 1, rest),
      .n = ctx.n,
      .work = ctx.work,
      .oscale_id = ctx.OSCALE,
      .oscinv_id = ctx.OSCINV,
      .struc = fspan2<i8b>(ctx.STRUC).column(s).section(1, 15),
      .structure_pair = ctx.structure_pair(s),
      .ptype = fspan1<i8b>(&PT(p0), 1, std::min(rest, PT.ubound() - p0 + 1)),
      .pcon = fspan1<i8b>(&ctx.PCON(p0), 1, rest),
      .ldet = ctx.STRLDET(s),
      .traces = fspan1<wp>(&ctx.DLDET(p0), 1, rest),
      .refs = fspan2<i8b>(&ctx.GAMREF(1, p0), 1, 6, 1, rest),
      .iter = ctx.ITER,
  };
  k7vvfa(ctx.eh, a);
  if (!ctx.eh.terminate)
    ctx.nparam = ctx.STRUC(2, s);
}

} // namespace ondrel
