/*
 * Forms the matrix V, its inverse, log|V| and the derivatives of log|V| for a diagonal, an
 * unstructured and two LDL-factored covariance structures. Parameters are read from GAMMAS
 * starting at p0, as n variances or as a lower triangle packed by rows, and starting values,
 * repairs and guards are written back there. Results go into matrices reserved in the working
 * store, and the reference pairs of the structure and its parameters then point to them by
 * identifier. Outcomes travel two ways, as idks for the caller and as messages in ctx.eh, so the
 * code tests eh.terminate after calls that may stop the run.
 */
#include "engine/structures/k7vvsf_unstructured.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/k7vvev.hpp"
#include "engine/structures/k7vvsf_identity.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/directives/user_facing_names.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

// The packed position of a parameter is added to the base of its class's kind range, so the range
// limits the order. For class 9, order 88 needs 88 * 89 / 2 = 3916 positions and fits in 4000,
// while order 89 would need 4005. A class without a case gets 0, which refuses any order from 1
// up.
i8b k7vvsf_largest_order(i8b class_code) {
  switch (class_code) {
  case 8:
    return 900; // kinds 101-1000
  case 9:
    return 88; // kinds 1001-5000: n(n+1)/2 <= 4000
  case 11:
    return 44; // kinds 6001-7000: n(n+1)/2 <= 1000
  case 12:
    return 76; // kinds 7001-10000: n(n+1)/2 <= 3000
  default:
    return 0;
  }
}

namespace {

// The PCON code of a parameter held at its present value.
constexpr i8b fixed = 4;
// Stands in the inverse where a variance is zero and 1 / g cannot be formed.
constexpr wp missing_inverse = -1e-37;

std::string component_text(i8b v) {
  return to_string_integer_i8b(v);
}

// One matrix reserved in the working store: its identifier and its values.
struct reserved {
  i8b id = 0, pos = 0, first = 0;
  fspan1<wp> values(ainv_mtxs &work, i8b len) const {
    // first counts in AINV's own bounds, so the lower bound is taken off before the values are
    // renumbered from 1.
    farray1<wp> &a = work.m(pos).AINV;
    return fspan1<wp>(a.data() + (first - a.lbound()), 1, len);
  }
};

// "Ri" then "R", of len values each, in one reservation; false when the handler terminated.
bool reserve_inverse_and_matrix(k7vvsf_context &ctx, reserved &ri, reserved &r, i8b len, const char *label) {
  setup_der_mtx_ids_contig(
      ctx.eh, ctx.work,
      {{.length = len, .name = "Ri", .matrix_id = &ri.id, .position = &ri.pos, .first_index = &ri.first},
       {.length = len, .name = "R", .matrix_id = &r.id, .position = &r.pos, .first_index = &r.first}},
      label);
  return !ctx.eh.terminate;
}

// The class's order bound, guarded here as the job guards it when the structures are formed.
bool order_served(k7vvsf_context &ctx, i8b class_code) {
  // Past the limit a kind number would run into the range of another class: a class 9 triangle of
  // order 89 ends at kind 1000 + 4005 = 5005, beyond the 5000 where its range stops.
  const i8b limit = k7vvsf_largest_order(class_code);
  if (ctx.n <= limit)
    return true;
  ctx.eh.eht_add({.message = "structure " + component_text(ctx.s) + " of class " +
                             component_text(class_code) + " has order " + component_text(ctx.n) +
                             ", above the " + component_text(limit) + " its references can number",
                  .etype = ehs_internal,
                  .iv = ctx.n});
  return false;
}

// A procedure holding its matrix and inverse as vectors of len values: the parameter count (len, else
// idks 160), the class's order bound and the two vectors reserved. False when the procedure stops.
bool begin_inverse_and_matrix(k7vvsf_context &ctx, i8b &idks, i8b len, i8b class_code, reserved &ri,
                              reserved &r, const char *label) {
  // The count is tested before anything is reserved. A wrong count is told through idks, whereas
  // an order above the bound leaves idks as it was and is told through ctx.eh.
  if (ctx.nparam != len) {
    idks = 160;
    return false;
  }
  return order_served(ctx, class_code) && reserve_inverse_and_matrix(ctx, ri, r, len, label);
}

// Reserves at least one value, so a length of 0 still gives a vector with a first element; a
// failed allocation becomes a handler entry carrying the length asked for.
bool work_vectors(k7vvsf_context &ctx, std::vector<wp> &a, i8b len) {
  try {
    a.assign(static_cast<std::size_t>(std::max<i8b>(len, 1)), 0.0);
  } catch (const std::bad_alloc &) {
    ctx.eh.eht_add({.ecode = ehc_alloc_fail, .iv = len});
    return false;
  }
  return true;
}

fspan1<wp> view(std::vector<wp> &a, i8b len) {
  return fspan1<wp>(a.data(), 1, len);
}

// The six values are kind, scale and identifier for V, then the same three for its inverse.
void structure_pair(k7vvsf_context &ctx, const std::array<i8b, 6> &r) {
  const fspan1<i8b> pair = ctx.structure_pair(ctx.s);
  for (i8b k = 0; k < 6; ++k)
    pair(1 + k) = r[static_cast<std::size_t>(k)];
}

// k counts from 1 within the structure. The procedures take the address of element 1 and view the
// whole triangle from it, so a write through such a view changes GAMMAS itself.
wp &gamma(k7vvsf_context &ctx, i8b k) {
  return ctx.GAMMAS(ctx.p0 + k - 1);
}
i8b &pcon(k7vvsf_context &ctx, i8b k) {
  return ctx.PCON(ctx.p0 + k - 1);
}

// --- US by missing-trait pattern ---------------------------------------------------------------------

bool pattern_of(const k7vvsf_class_inputs &in, i8b r, i8b s) {
  // The second word of a record packs the structure number above a count of up to eight digits:
  // 200000015 belongs to structure 2 and has the count 15, which us_patterns takes off as the
  // remainder.
  return in.missing_patterns(in.missing_patterns.lbound(1) + 1, r) / 100000000 == s;
}

// Multiplies log|V| and its derivatives by one common factor, so the derivatives stay those of the
// scaled value. It must run after both are final, and applies when no missing-trait patterns are
// in use.
void us_adjustment(k7vvsf_context &ctx, i8b q) {
  const k7vvsf_class_inputs &in = ctx.more;
  const wp a = in.adjustment_weight;
  if (ctx.s > in.adjustment_bound || a == 0.0)
    return;
  if (ctx.NSECT > 1) {
    std::string adjust, asuv;
    alt_directive_text(adjust, ctx.comm, "ADJUST");
    alt_directive_text(asuv, ctx.comm, "ASUV");
    ctx.eh.eht_add({.message = " You may not use " + adjust + " with " + asuv, .etype = ehs_error});
    return;
  }
  const wp t = in.pattern_weights.size() >= 1 ? in.pattern_weights(in.pattern_weights.lbound()) : 0.0;
  // With a = 10, t = 20, n = 2 and STRUC(1,1) = 4 the factor is (10 + 20 / 2) / 4 = 5.
  const wp f = (a + t / static_cast<wp>(ctx.n)) / static_cast<wp>(ctx.STRUC(1, 1));
  ctx.STRLDET(ctx.s) *= f;
  for (i8b k = 1; k <= q; ++k)
    ctx.DLDET(ctx.p0 + k - 1) *= f;
}

// The inverse of V restricted to each pattern's traits (zero rows and columns for the absent ones),
// its weighted log-determinant and derivatives.
void us_patterns(k7vvsf_context &ctx, i8b &idks, fspan1<wp> W) {
  const k7vvsf_class_inputs &in = ctx.more;
  const i8b n = ctx.n, q = packed_length(n), s = ctx.s;
  const fspan2<i8b> &rec = in.missing_patterns;
  const i8b c1 = rec.lbound(1);
  i8b first = 0;
  // Looks for a record of this structure before anything is changed: without one, idks becomes 333
  // and the references, determinant and derivatives that the caller formed from the full matrix
  // stay in force.
  for (i8b r = rec.lbound(2); r < rec.lbound(2) + in.NSPAT && first == 0; ++r)
    if (pattern_of(in, r, s))
      first = r;
  if (first == 0) {
    idks = 333;
    return;
  }
  // The caller left the derivatives of the full matrix here; the sums over patterns below must
  // start from zero.
  for (i8b k = 1; k <= q; ++k)
    ctx.DLDET(ctx.p0 + k - 1) = 0.0;
  // V is a view of GAMMAS, not a copy, so whatever the k7vvus call changes in it is changed in the
  // parameters too.
  const fspan1<wp> V(&gamma(ctx, 1), 1, q);
  if (pcon(ctx, 1) == 1) {
    i8b status = 0;
    k7vvus(ctx.eh, V, W, n, status, 0, 0.99, ctx.NREPAIR);
    if (ctx.eh.terminate)
      return;
  }
  ctx.STRLDET(s) = 0.0;
  std::vector<i8b> ipvt, index;
  try {
    ipvt.assign(static_cast<std::size_t>(n), 0);
    index.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    ctx.eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  // Unweighted, a pattern counts by the number in its own record; otherwise by its entry in
  // pattern_weights, with the adjustment weight added for the complete pattern.
  const bool unweighted = in.pattern_weight_switch2 < 1 || ctx.AIOPT(9) == 0;
  const wp a = in.adjustment_weight;
  i8b last_id = 0;
  for (i8b r = rec.lbound(2); r < rec.lbound(2) + in.NSPAT; ++r) {
    if (!pattern_of(in, r, s))
      continue;
    reserved m;
    // A separate matrix is reserved for each pattern of the structure, because its identifier goes
    // into the pattern's record for later use.
    setup_der_mtx_id(ctx.eh, ctx.work, std::nullopt, std::nullopt, q, &m.id, &m.pos, nullptr, &m.first);
    if (ctx.eh.terminate)
      return;
    // Trait 1 is the highest of the n bits. With n = 3 and bits = 5 (binary 101) traits 1 and 3
    // are present, absent becomes 1, and elements (2,1), (2,2) and (3,2) are set to zero.
    const i8b bits = rec(c1, r);
    i8b absent = 0;
    for (i8b i = 1; i <= n; ++i) {
      const bool bi = ((bits >> (n - i)) & 1) != 0;
      absent += bi ? 0 : 1;
      for (i8b j = 1; j <= i; ++j) {
        const bool bj = ((bits >> (n - j)) & 1) != 0;
        W(packed_index(i, j)) = bi && bj ? V(packed_index(i, j)) : 0.0;
      }
    }
    const fspan1<wp> out = m.values(ctx.work, q);
    // The log-determinant is received in the first element of the pattern's own matrix, so it must
    // be used before the inverse is copied over it at the end of the pass.
    wp &L = out(1);
    i8b mode = -100, order = n, nneg = 0;
    k7vsmi(ctx.eh, W, L, fspan1<i8b>(ipvt.data(), 1, n), fspan1<i8b>(index.data(), 1, n), mode, order, nneg);
    if (ctx.eh.terminate)
      return;
    // mode goes in as the request and comes back as the number of singular pivots.
    const i8b z = mode;
    const wp w = static_cast<wp>(rec(c1 + 1, r) % 100000000);
    // Weights are matched by the record's place in the whole list, not among this structure's
    // patterns: the third record takes the third weight, and a list that is too short gives 0.
    const wp t = in.pattern_weights.size() >= r - rec.lbound(2) + 1
                     ? in.pattern_weights(in.pattern_weights.lbound() + r - rec.lbound(2))
                     : 0.0;
    if (unweighted) {
      ctx.STRLDET(s) += w * L;
      // An absent trait leaves a zero row and so one singular pivot. A count other than absent
      // means that the block of the present traits is itself singular.
      if (z != absent) {
        idks = 160;
        return;
      }
      // An off-diagonal element fills two places of V, hence the factor 2; the diagonal is doubled
      // here as well and halved once after the last pattern.
      for (i8b k = 1; k <= q; ++k)
        ctx.DLDET(ctx.p0 + k - 1) += 2.0 * w * W(k);
    } else {
      // A pattern with no singular pivot has its traits complete and gets the adjustment weight on
      // top of its own: with a = 4 and t = 10 its log-determinant counts 14 times.
      if (z == 0)
        ctx.STRLDET(s) += a * L;
      ctx.STRLDET(s) += t * L;
      if (z > 0 && a != 0.0) {
        std::string asuv, adjwts;
        alt_directive_text(asuv, ctx.comm, "ASUV");
        alt_directive_text(adjwts, ctx.comm, "ADJWTS");
        ctx.eh.eht_add({.message = " You must use " + asuv + " with " + adjwts, .etype = ehs_error});
      }
      if (z != absent) {
        idks = 160;
        return;
      }
      for (i8b k = 1; k <= q; ++k)
        ctx.DLDET(ctx.p0 + k - 1) += 2.0 * t * W(k) + (z == 0 ? 2.0 * a * W(k) : 0.0);
    }
    for (i8b k = 1; k <= q; ++k)
      out(k) = W(k);
    // Words 3 to 5 of the record become the reference to this pattern's inverse: kind 9, a zero
    // and the matrix identifier.
    rec(c1 + 2, r) = 9;
    rec(c1 + 3, r) = 0;
    rec(c1 + 4, r) = m.id;
    last_id = m.id;
  }
  // Undoes the doubling on the diagonal: with weight 3 and inverse element 0.5 the loop added 3.0,
  // and half of it, 1.5, is the weighted derivative.
  for (i8b i = 1; i <= n; ++i)
    ctx.DLDET(ctx.p0 + packed_index(i, i) - 1) *= 0.5;
  // The inverse half names the matrix of the last pattern handled; the first half has kind 0 and
  // carries NSPAT + 1 in the identifier's place.
  structure_pair(ctx, {0, ctx.OSCALE, in.NSPAT + 1, 9, ctx.OSCINV, last_id});
}

// --- CHOL and ANTE -----------------------------------------------------------------------------------

// The four matrices of an LDL structure, in the order the row server relies on: "Ri" follows "dRi1"
// and "R" follows "dR1".
struct ldl_matrices {
  reserved dRi1, Ri, dR1, R;
};

bool reserve_ldl(k7vvsf_context &ctx, ldl_matrices &m, i8b q, const char *label) {
  setup_der_mtx_ids_contig(
      ctx.eh, ctx.work,
      {{.length = q, .name = "dRi1", .matrix_id = &m.dRi1.id, .position = &m.dRi1.pos, .first_index = &m.dRi1.first},
       {.length = q, .name = "Ri", .matrix_id = &m.Ri.id, .position = &m.Ri.pos, .first_index = &m.Ri.first},
       {.length = q, .name = "dR1", .matrix_id = &m.dR1.id, .position = &m.dR1.pos, .first_index = &m.dR1.first},
       {.length = q, .name = "R", .matrix_id = &m.R.id, .position = &m.R.pos, .first_index = &m.R.first}},
      label);
  return !ctx.eh.terminate;
}

// The common start; false when idks is set or the handler terminated.
bool ldl_start(k7vvsf_context &ctx, i8b &idks, ldl_matrices &m, std::vector<wp> &W, const char *label) {
  const i8b n = ctx.n, q = packed_length(n);
  if (!work_vectors(ctx, W, q))
    return false;
  // A single trait has no factors below the diagonal, so the structure is rewritten and idks 100
  // asks for a new evaluation, before class_code is touched.
  if (n == 1) {
    ctx.STRUC(3, ctx.s) = 0;
    idks = 100;
    return false;
  }
  // The plain class is kept for the order bound, because class_code is scaled by ten here: 11
  // becomes 110, and the procedures then count their factoring trials in the last digits.
  const i8b cls = ctx.class_code;
  ctx.class_code *= 10;
  if (ctx.nparam != q) {
    idks = 160;
    return false;
  }
  return order_served(ctx, cls) && reserve_ldl(ctx, m, q, label);
}

void copy_to(fspan1<const wp> from, fspan1<wp> to, i8b q) {
  for (i8b k = 1; k <= q; ++k)
    to(k) = from(from.lbound() + k - 1);
}

// The parameter reference pairs of every element (kind c0 + k) and the pivots' log-determinant
// derivatives (sign times the diagonal of `pivots`).
void ldl_references(k7vvsf_context &ctx, const ldl_matrices &m, i8b c0, fspan1<const wp> pivots, wp sign,
                    bool derivatives) {
  for (i8b i = 1; i <= ctx.n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      const i8b k = packed_index(i, j), p = ctx.p0 + k - 1;
      // The sign of the second value tells a pivot from a multiplier: element (3,2) is packed
      // position 5 and gets kind c0 + 5 with 3, while pivot (3,3) gets kind c0 + 6 with -3. A
      // fixed element keeps a pair, but with identifier 0.
      const i8b t = i == j ? -i : i;
      if (ctx.PCON(p) == fixed)
        l_stlbri(ctx, p, {c0 + 1, ctx.OSCALE, 0, c0 + 1, ctx.OSCINV, 0});
      else
        l_stlbri(ctx, p, {c0 + k, t, m.dR1.id, c0 + k, t, -m.dRi1.id});
      // The triangular factors have unit diagonals, so the determinant depends on the pivots alone
      // and DLDET of the multipliers is left untouched.
      if (derivatives && i == j)
        ctx.DLDET(p) = sign * pivots(k);
    }
}

i8b negative_pivots(i8b nneg) {
  // A negative value carries the count shifted by one: -1 means none and -3 means two.
  return nneg < 0 ? -(nneg + 1) : nneg;
}

// k7vsmi in a factor mode on W of order n; returns the singular plus negative pivots, -1 on failure.
i8b factor_start(k7vvsf_context &ctx, fspan1<wp> W, i8b mode_in) {
  const i8b n = ctx.n;
  std::vector<i8b> ipvt, index;
  try {
    ipvt.assign(static_cast<std::size_t>(n), 0);
    index.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    ctx.eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return -1;
  }
  i8b mode = mode_in, order = n, nneg = 0;
  k7vsmi(ctx.eh, W, ctx.STRLDET(ctx.s), fspan1<i8b>(ipvt.data(), 1, n), fspan1<i8b>(index.data(), 1, n), mode,
         order, nneg);
  if (ctx.eh.terminate)
    return -1;
  // Zero means positive definite. One singular pivot with nneg = -3 gives 1 + 2 = 3; since a count
  // cannot be below zero, -1 is free to signal failure.
  return mode + negative_pivots(nneg);
}

} // namespace

// Handles the elements one by one: references first, then the guards on the value, then its share
// of log|V|, the derivative and the inverse. log|V| is added to what STRLDET(s) holds on entry.
void l_unstructured_diagonal(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n;
  reserved ri, r;
  if (!begin_inverse_and_matrix(ctx, idks, n, 8, ri, r, "Unstructured Diagonal"))
    return;
  const fspan1<wp> Ri = ri.values(ctx.work, n), R = r.values(ctx.work, n);
  for (i8b k = 1; k <= n; ++k) {
    const i8b p = ctx.p0 + k - 1;
    l_stlbri(ctx, p, {100 + k, ctx.OSCALE, 0, 100 + k, ctx.OSCALE, ri.id});
    wp &g = ctx.GAMMAS(p);
    // In this mode Ri receives the value itself, not its reciprocal, and R, the determinant and
    // the derivatives are not filled.
    if (ctx.halved) {
      if (ctx.PCON(p) == 2) {
        ctx.PCON(p) = fixed;
        g = 0.0;
      }
      Ri(k) = g;
      continue;
    }
    // A zero at the first iteration is fixed there. Later, an element with code 7 that has dropped
    // below a tenth of its GAMMA0 value is set to zero: with GAMMA0 at 0.5, a value of 0.04 goes
    // to zero and 0.06 stays.
    if (ctx.ITER == 1) {
      if (g == 0.0)
        ctx.PCON(p) = fixed;
    } else if (ctx.PCON(p) == 7 && !ctx.more.boundary_rule && g > 0.0 && ctx.GAMMA0.allocated() &&
               p <= ctx.GAMMA0.ubound() && ctx.GAMMA0(p) > 10.0 * g) {
      g = 0.0;
      ctx.zero_element = true;
      std::string text = "Element of DIAG structure set to 0.0";
      if (!ctx.comm.sa_like)
        text += " at iteration " + component_text(ctx.ITER);
      ctx.eh.eht_add({.message = text, .etype = ehs_notice});
    }
    // Tested after the guards, so an element just set to zero takes the second branch, adds
    // nothing to log|V| and avoids the log and reciprocal of zero.
    if (g != 0.0) {
      ctx.STRLDET(ctx.s) += std::log(std::abs(g));
      ctx.DLDET(p) = 1.0 / g;
      R(k) = g;
      Ri(k) = 1.0 / g;
    } else {
      ctx.DLDET(p) = 0.0;
      R(k) = 0.0;
      Ri(k) = missing_inverse;
    }
  }
  structure_pair(ctx, {8, ctx.OSCALE, r.id, 8, ctx.OSCALE, ri.id});
}

// Prepares the starting values at iteration 1, then inverts V, altering GAMMAS and trying again
// while it is not acceptable, and last writes references and derivatives. Missing-trait patterns
// or the weight adjustment then rework the determinant terms.
void l_unstructured_multivariate(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, q = packed_length(n), s = ctx.s;
  std::vector<wp> work;
  if (!work_vectors(ctx, work, q))
    return;
  reserved ri, r;
  if (!begin_inverse_and_matrix(ctx, idks, q, 9, ri, r, "Unstructured Multivariate"))
    return;
  const fspan1<wp> Ri = ri.values(ctx.work, q), R = r.values(ctx.work, q), W = view(work, q);
  const fspan1<wp> g(&gamma(ctx, 1), 1, q);

  if (ctx.ITER == 1)
    for (i8b i = 1; i <= n; ++i) {
      const i8b vk = packed_index(i, i);
      for (i8b k = packed_index(i, 1); k < vk; ++k)
        ctx.PTYPE(ctx.p0 + k - 1) = 4;
      // A variance with code 2 takes its row of covariances with it: they are fixed at zero
      // together.
      if (ctx.halved && pcon(ctx, vk) == 2) {
        for (i8b k = packed_index(i, 1); k <= vk; ++k) {
          pcon(ctx, k) = fixed;
          g(k) = 0.0;
        }
      } else {
        for (i8b k = packed_index(i, 1); k < vk; ++k) {
          if (pcon(ctx, k) == 2) {
            pcon(ctx, k) = fixed;
            g(k) = 0.0;
          } else if ((pcon(ctx, k) == 0 || pcon(ctx, k) == 1 || pcon(ctx, k) == 3) && g(k) == 0.0) {
            // A covariance starting at zero is moved slightly off it, in proportion to the
            // variance of its row: a variance of 4 gives about 0.00004.
            g(k) = static_cast<wp>(0.0000099999997F) * g(vk);
          }
        }
      }
      ctx.PTYPE(ctx.p0 + vk - 1) = ctx.identity_type;
    }

  // Returns before any inversion: the rows and columns of variances with code 7 are cleared, Ri
  // receives V itself, and 333 reports it.
  if (ctx.halved) {
    for (i8b i = 1; i <= n; ++i) {
      if (pcon(ctx, packed_index(i, i)) != 7)
        continue;
      for (i8b j = 1; j <= n; ++j) {
        const i8b k = packed_index_sym(i, j);
        g(k) = 0.0;
        pcon(ctx, k) = fixed;
      }
    }
    copy_to(g, Ri, q);
    structure_pair(ctx, {0, ctx.OSCALE, r.id, 9, ctx.OSCALE, ri.id});
    idks = 333;
    return;
  }

  std::vector<i8b> rows(static_cast<std::size_t>(n));
  i8b a = 0;
  for (i8b attempts = 1;; ++attempts) {
    // A non-finite value would pass through the inversion and spoil the pivot counts the loop
    // decides on.
    for (i8b k = 1; k <= q; ++k)
      if (!std::isfinite(g(k))) {
        idks = 160;
        return;
      }
    // Reloaded on each pass, because the inversion overwrites W and the steps below may have
    // changed the parameters that g views.
    copy_to(g, W, q);
    copy_to(g, R, q);
    i8b z = 0, neg = 0;
    k7vsmige1(ctx.eh, W, ctx.STRLDET(s), fspan1<i8b>(rows.data(), 1, n), z, n, neg);
    if (ctx.eh.terminate)
      return;
    if (z + neg == 0)
      break;
    if (ctx.ITER > 2000 && z > 0) {
      idks = 160;
      return;
    }
    if (ctx.ITER == 1) {
      ctx.eh.eht_add({.message = "US matrix is not positive definite!", .etype = ehs_warning});
      std::string text = "Modified NPD matrix in structure " + component_text(s) + " begins: ";
      for (i8b k = 1; k <= std::min<i8b>(3, q); ++k)
        text += format_text("G12.3", {g(k)});
      ctx.eh.eht_add({.message = text, .etype = ehs_continuation});
      // With no singular pivot an indefinite starting matrix is accepted as it is, unless the
      // first element has code 1, which asks for the inflation below.
      if (z == 0 && pcon(ctx, 1) != 1)
        break;
      // A matrix that stays singular whatever the inflation would loop for ever.
      if (attempts >= 1000) {
        idks = 160;
        return;
      }
      // Raises the variances and leaves the covariances alone. Variances of 1 with covariance 1.05
      // have determinant 1 - 1.1025, below zero; after one pass it is 1.21 - 1.1025, above zero.
      // Variances up to 0.001 are replaced by 0.55, since a factor could not lift a zero.
      for (i8b i = 1; i <= n; ++i) {
        wp &v = g(packed_index(i, i));
        v = v > static_cast<wp>(0.0010000000475F) ? static_cast<wp>(1.1000000238F) * v
                                                   : static_cast<wp>(0.55000001192F);
      }
      continue;
    }
    const i8b c = pcon(ctx, 1);
    if (c >= 3 && a == 1)
      break;
    // With code 3 or more, a repair is tried in iterations 2 and 3 only; otherwise an indefinite
    // matrix is kept and a singular one ends with 160.
    if (c >= 3 && (ctx.ITER < 2 || ctx.ITER > 3 || a > 0)) {
      if (z > 0) {
        idks = 160;
        return;
      }
      break;
    }
    {
      // The values are passed as a copy because g views GAMMAS: a change to the parameters during
      // the call then leaves its input as it was.
      const std::vector<wp> now(g.data(), g.data() + q);
      l_k7vsfreg(ctx, ctx.eh, fspan1<const wp>(now.data(), 1, q));
    }
    if (ctx.eh.terminate)
      return;
    // Tested after the call but before the count is raised, so nine repairs lead to a new
    // inversion and a tenth ends with 160.
    if (a > 8) {
      idks = 160;
      return;
    }
    ++a;
    // STRUC(12, s) is raised after the loop, so this sees the repairs of earlier evaluations.
    // Beyond two of them the whole triangle gets code 7, which the next pass reads as a code of 3
    // or more.
    if (ctx.STRUC(12, s) > 2)
      for (i8b k = 1; k <= q; ++k)
        pcon(ctx, k) = 7;
  }
  ctx.STRUC(12, s) += a;

  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      const i8b k = packed_index(i, j), p = ctx.p0 + k - 1;
      ctx.PTYPE(p) = i == j ? ctx.identity_type : 4;
      if (ctx.PCON(p) < 1)
        ctx.PCON(p) = 1;
      // Integer division gives a covariance, type 4, the factor (4 + 1) / 2 = 2, as it fills two
      // places of V; a variance gets 1 when identity_type is 1 or 2.
      ctx.DLDET(p) = static_cast<wp>((ctx.PTYPE(p) + 1) / 2) * W(k);
      l_stlbri(ctx, p, {1000 + k, ctx.OSCALE, 0, 1000 + k, ctx.OSCINV, ri.id});
      Ri(k) = W(k);
    }
  structure_pair(ctx, {9, ctx.OSCALE, r.id, 9, ctx.OSCINV, ri.id});
  if (n == ctx.NTRAIT && ctx.more.NSPAT >= 1) {
    // us_patterns writes the fifth word of a record and walks NSPAT records, so both extents are
    // checked first.
    if (ctx.more.missing_patterns.extent(1) < 5 || ctx.more.missing_patterns.extent(2) < ctx.more.NSPAT) {
      ctx.eh.eht_add(
          {.message = "the " + component_text(ctx.more.NSPAT) + " missing-pattern records were not given",
           .etype = ehs_internal,
           .iv = ctx.more.NSPAT});
      return;
    }
    us_patterns(ctx, idks, W);
    return;
  }
  us_adjustment(ctx, q);
}

// GAMMAS holds the factors of V after the first call, pivots on the diagonal and multipliers
// below. Starting values given as V are factored at iteration 1; from the guarded factors come V
// by multiplying out, and its inverse from the inverted factors.
void l_ldl_on_variance_scale(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  ldl_matrices m;
  std::vector<wp> work;
  if (!ldl_start(ctx, idks, m, work, "LDL on variance scale"))
    return;
  const i8b n = ctx.n, q = packed_length(n), s = ctx.s;
  const fspan1<wp> W = view(work, q), g(&gamma(ctx, 1), 1, q);
  const i8b b = ctx.STRUC(6, s);
  // With b = 2, element (3,2) is kept and (3,1) is outside the band. Below 1 the rule goes by
  // column: b = -2 keeps the multipliers of column 1, and b = 0 keeps none.
  const auto outside = [&](i8b i, i8b j) { return (b >= 1 && i - j >= b) || (b < 1 && j > -b - 1); };

  if (ctx.ITER == 1) {
    for (;;) {
      copy_to(g, W, q);
      for (i8b i = 1; i <= n; ++i)
        for (i8b j = 1; j <= i; ++j) {
          const i8b k = packed_index(i, j);
          ctx.PTYPE(ctx.p0 + k - 1) = 7;
          if (i != j && outside(i, j))
            pcon(ctx, k) = 2;
          if (i == j && pcon(ctx, k) == 3)
            pcon(ctx, k) = pcon(ctx, 1);
        }
      // A nonzero STRUC(8, s) means that the values are factors already, so they are not factored
      // again.
      if (ctx.STRUC(8, s) != 0)
        break;
      ++ctx.class_code;
      const i8b bad = factor_start(ctx, W, -98);
      if (bad < 0)
        return;
      if (bad == 0)
        break;
      // class_code doubles as the trial counter. Entering with class 11, the trials run from 111
      // to 124, which allows thirteen rescalings before 160.
      if (ctx.class_code > 123) {
        idks = 160;
        return;
      }
      ctx.eh.eht_add({.message = "Rescale initial matrix for ANTE to make it PD", .etype = ehs_notice});
      g(1) *= static_cast<wp>(1.0199999809F);
      // Raising the variances by 2% and shrinking the covariances by 5% works on both sides:
      // variances 1 with covariance 1.05 become 1.02 and 0.9975, which is positive definite.
      for (i8b i = 2; i <= n; ++i)
        for (i8b j = 1; j <= i; ++j)
          g(packed_index(i, j)) *= i == j ? static_cast<wp>(1.0199999809F) : static_cast<wp>(0.94999998808F);
    }
    // Applied to the factors, not to V, so it must follow the factoring: code 2 becomes a fixed
    // zero, and another factor at zero starts from 0.0001 instead.
    for (i8b k = 1; k <= q; ++k) {
      if (pcon(ctx, k) == 2) {
        W(k) = 0.0;
        pcon(ctx, k) = fixed;
      } else if (W(k) == 0.0) {
        W(k) = static_cast<wp>(0.000099999997F);
      }
    }
  } else {
    copy_to(g, W, q);
  }

  for (i8b i = 1; i <= n; ++i) {
    const i8b dk = packed_index(i, i);
    const i8b c = pcon(ctx, dk);
    const bool tiny = std::abs(W(dk)) < 1e-6;
    if (!(c == 4 || c == 6 || c == 7 || c == 8 || tiny))
      continue;
    if (tiny && c <= 3)
      pcon(ctx, dk) = fixed;
    // The multipliers of column i enter V multiplied by pivot i. Once that pivot is near zero they
    // have no effect on V, so they are fixed and cleared.
    for (i8b r = i + 1; r <= n; ++r) {
      pcon(ctx, packed_index(r, i)) = fixed;
      if (tiny)
        W(packed_index(r, i)) = 0.0;
    }
  }

  const fspan1<wp> dRi1 = m.dRi1.values(ctx.work, q), Ri = m.Ri.values(ctx.work, q),
                   dR1 = m.dR1.values(ctx.work, q), R = m.R.values(ctx.work, q);
  // The guarded factors go back to GAMMAS before use, so parameters and matrices agree. R is then
  // multiplied out in place, while dR1 keeps the factors.
  copy_to(W, g, q);
  copy_to(W, dR1, q);
  copy_to(W, R, q);
  k7vldl(R, n);
  // Leaves with V alone, before the inversion; the pivots passed are not read, because derivatives
  // are switched off.
  if (ctx.halved) {
    structure_pair(ctx, {0, ctx.OSCALE, m.dR1.id, 9, ctx.OSCALE, m.R.id});
    ldl_references(ctx, m, 6000, dRi1, 1.0, false);
    idks = 333;
    return;
  }
  // Works in place in two stages, and dRi1 must be copied between them: the inverted factors come
  // first, and k7vudu then overwrites them with the full inverse.
  k7vldi(W, ctx.STRLDET(s), n);
  copy_to(W, dRi1, q);
  k7vudu(W, n);
  copy_to(W, Ri, q);
  structure_pair(ctx, {9, ctx.OSCALE, m.R.id, 9, ctx.OSCINV, m.Ri.id});
  ldl_references(ctx, m, 6000, dRi1, 1.0, true);
}

// Here the parameters are the factors of the inverse of V. The inverse is multiplied out first, V
// comes from inverting it, and V is factored once more for the references of its derivatives.
void l_ldl_on_information_scale(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  ldl_matrices m;
  std::vector<wp> work;
  if (!ldl_start(ctx, idks, m, work, "LDL on information scale"))
    return;
  const i8b n = ctx.n, q = packed_length(n), s = ctx.s;
  const fspan1<wp> W = view(work, q), g(&gamma(ctx, 1), 1, q);
  const fspan1<wp> dRi1 = m.dRi1.values(ctx.work, q), Ri = m.Ri.values(ctx.work, q),
                   dR1 = m.dR1.values(ctx.work, q), R = m.R.values(ctx.work, q);
  const i8b b = ctx.STRUC(6, s);
  const auto outside = [&](i8b i, i8b j) { return b >= 1 && i - j >= b; };

  if (ctx.ITER == 1) {
    copy_to(g, W, q);
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        const i8b k = packed_index(i, j);
        ctx.PTYPE(ctx.p0 + k - 1) = 7;
        if (i != j && outside(i, j))
          pcon(ctx, k) = fixed;
        if (i == j)
          pcon(ctx, k) = pcon(ctx, 1);
      }
    // Starting values given as V are turned into factors of the inverse; a matrix that is not
    // positive definite ends with 160, without rescaling.
    if (ctx.STRUC(8, s) == 0) {
      ++ctx.class_code;
      const i8b bad = factor_start(ctx, W, -99);
      if (bad < 0)
        return;
      if (bad != 0) {
        idks = 160;
        return;
      }
    }
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        const i8b k = packed_index(i, j);
        // A huge pivot on this scale means a variance near zero, below 1e-6, so it is held.
        if (i == j && W(k) > 1e6)
          pcon(ctx, k) = fixed;
        // The band is cleared after the factoring, which may have put values outside it.
        if (i != j && outside(i, j))
          W(k) = 0.0;
        g(k) = W(k);
        dRi1(k) = W(k);
      }
  } else {
    for (i8b i = 1; i <= n; ++i) {
      const i8b dk = packed_index(i, i);
      // Keeps a growing pivot from running away: 3e5 is cut back to 1e5 and marked with code 5,
      // unless its code is already above 3.
      if (g(dk) >= 1e5 && pcon(ctx, dk) <= 3) {
        pcon(ctx, dk) = 5;
        g(dk) = 1e5;
      }
    }
    copy_to(g, W, q);
    copy_to(g, dRi1, q);
  }
  k7vudu(W, n);
  // Must be saved before the inversion, which replaces W with V.
  copy_to(W, Ri, q);
  i8b info = 0;
  smilm(ctx.eh, W, n, ctx.STRLDET(s), false, info);
  if (ctx.eh.terminate)
    return;
  if (info != 0) {
    ctx.eh.eht_add(
        {.message = "failed to invert UDU' structure  (leading minor order=" + component_text(info) + ")",
         .etype = ehs_error,
         .terminate = true,
         .iv = info});
    return;
  }
  copy_to(W, R, q);
  if (factor_start(ctx, W, -98) < 0)
    return;
  copy_to(W, dR1, q);
  structure_pair(ctx, {9, ctx.OSCALE, m.R.id, 9, ctx.OSCINV, m.Ri.id});
  // The pivots of V are the reciprocals of the parameters d, so log|V| contains -log d. For d = 4
  // the pivot in dR1 is 0.25 and the derivative -0.25, hence the sign.
  ldl_references(ctx, m, 7000, dR1, -1.0, true);
}

} // namespace ondrel
