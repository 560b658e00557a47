/*
 * Evaluates structures that are a multiple x of the identity or of a known matrix, and supplies
 * helpers for class procedures. The evaluation forms no matrix: it records only the factors x,
 * 1/x, 1 and 1/x² as references and derives the log-determinant from x and the order or the known
 * matrix's own value. The helpers write a parameter's reference pair, pull parameters back towards
 * their previous values, and expand or repack symmetric matrices.
 */
#include "engine/structures/k7vvsf_identity.hpp"

#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// log|V| of class -j: the relationship log-determinant at j plus (n - permitted singular pivots) log|x|.
bool known_matrix_log_det(k7vvsf_context &ctx, i8b j, wp &log_det) {
  if (j > ctx.known.SIZE() || !ctx.RLDET.allocated() || j > ctx.RLDET.ubound()) {
    add_internal_error(ctx.eh, "structure " + to_string_integer_i8b(ctx.s) + " refers to known matrix " +
                                   to_string_integer_i8b(j) +
                                   ", which the store of known matrices does not hold");
    return false;
  }
  // Scaling by x adds log|x| once per nonsingular pivot: n = 100 with ngroups = 2 adds 98 log|x|.
  log_det = ctx.RLDET(j) + static_cast<wp>(ctx.n - ctx.known.m(j).ngroups) * std::log(std::abs(ctx.x));
  return true;
}

} // namespace

void l_identify_or_fixed(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  if (ctx.nparam > 1 || ctx.x == 0.0) {
    idks = 160;
    return;
  }
  // The log-determinant is looked up before any reference is written, so a known matrix that is
  // not held leaves the structure's pair untouched.
  const wp x = ctx.x;
  wp log_det = 0.0;
  if (ctx.class_code < 0 && !known_matrix_log_det(ctx, -ctx.class_code, log_det))
    return;
  k7vva0(ctx.eh, ctx.structure_pair(ctx.s), ctx.work, x, 1.0 / x);
  if (ctx.eh.terminate)
    return;
  if (ctx.p0 >= 1) {
    k7vva0(ctx.eh, ctx.parameter_pair(ctx.p0), ctx.work, 1.0, 1.0 / (x * x));
    if (ctx.eh.terminate)
      return;
    wp d = 1.0 / x;
    // For class 0 this is the derivative of n log|x|, 5 for n = 10 and x = 2. Class -1 replaces n
    // by AIOPT(9) + n when AIOPT(9) is positive, otherwise by known1_count.
    if (ctx.class_code == 0) {
      d = static_cast<wp>(ctx.n) / x;
    } else if (ctx.class_code == -1) {
      const i8b m = ctx.AIOPT(9);
      d = m > 0 ? static_cast<wp>(m + ctx.n) / x : ctx.known1_count / x;
    }
    ctx.DLDET(ctx.p0) = d;
    ctx.PTYPE(ctx.p0) = ctx.identity_type;
  }
  ctx.STRLDET(ctx.s) = ctx.class_code == 0 ? static_cast<wp>(ctx.n) * std::log(std::abs(x)) : log_det;
}

void l_stlbri(k7vvsf_context &ctx, i8b p, const std::array<i8b, 6> &a) {
  const fspan1<i8b> pair = ctx.parameter_pair(p);
  for (i8b k = 0; k < 6; ++k)
    pair(1 + k) = a[static_cast<std::size_t>(k)];
}

// Sets each parameter to the midpoint of its previous and new value, 1 and 3 giving 2. The first
// element of new_values belongs to p0, whatever its lower bound. Missing values are reported to
// ctx.eh and change nothing, while the notice goes to the handler passed in.
void l_k7vsfreg(k7vvsf_context &ctx, error_handler &eh, fspan1<const wp> new_values) {
  const i8b lb = new_values.lbound();
  const i8b last = ctx.p0 + ctx.nparam - 1;
  if (ctx.nparam > 0 && (ctx.p0 < 1 || new_values.size() < ctx.nparam || !ctx.GAMMA0.allocated() ||
                         ctx.GAMMA0.ubound() < last || ctx.GAMMAS.ubound() < last)) {
    add_internal_error(ctx.eh, "the parameters " + to_string_integer_i8b(ctx.p0) + " to " +
                                   to_string_integer_i8b(last) + " of structure " +
                                   to_string_integer_i8b(ctx.s) +
                                   " cannot be pulled back: their previous or new values are missing");
    return;
  }
  for (i8b j = ctx.p0; j < ctx.p0 + ctx.nparam; ++j)
    ctx.GAMMAS(j) = 0.5 * (ctx.GAMMA0(j) + new_values(lb + j - ctx.p0));
  std::string text = "NonPosDef US matrix modified";
  if (!ctx.comm.sa_like)
    text += " at iteration " + to_string_integer_i8b(ctx.ITER);
  eh.eht_add({.message = text, .etype = ehs_notice});
}

// Here a holds the first row of a symmetric Toeplitz matrix, expanded into packed T by distance
// from the diagonal: element (4,2) takes the third value. For n <= 0 or when memory runs out, t
// and D are left as they were.
void l_k7vvsa(k7vvsf_context &ctx, fspan1<const wp> a, fspan1<const wp> B, wp &t, fspan1<wp> D) {
  const i8b n = ctx.n;
  if (n <= 0)
    return;
  std::vector<wp> W, T;
  try {
    W.resize(static_cast<std::size_t>(n * n));
    T.resize(static_cast<std::size_t>(packed_length(n)));
  } catch (const std::bad_alloc &) {
    ctx.eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * n});
    return;
  }
  const i8b la = a.lbound();
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      T[static_cast<std::size_t>(packed_index(i, j) - 1)] = a(la + i - j);
  const fspan1<const wp> Tv(T.data(), 1, packed_length(n));
  t = k7vvtr(Tv, B, n);
  k7vvaa(D, B, Tv, fspan2<wp>(W.data(), 1, n, 1, n), n);
}

void l_k7vvp7(k7vvsf_context &ctx, fspan1<const wp> P, fspan1<wp> Q) {
  const i8b n = ctx.n;
  if (n < 3) {
    add_internal_error(ctx.eh, "the band of a packed matrix is copied for orders of 3 and more, order " +
                                   to_string_integer_i8b(n) + " given");
    return;
  }
  // Q receives the main diagonal and up to three subdiagonals one after another, 4n - 6 values in
  // all. For n = 5 they start at positions 1, 6, 10 and 13 and end at 14.
  const i8b lq = Q.lbound();
  for (i8b i = 1; i <= n; ++i)
    for (i8b k = 0; k <= std::min<i8b>(3, i - 1); ++k)
      Q(lq - 1 + k * n - k * (k - 1) / 2 + (i - k)) = l_aij(P, i, i - k);
}

} // namespace ondrel
