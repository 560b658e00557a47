#include "engine/equations/k7vxxg.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/mme_rows.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

std::string text(i8b v) {
  return to_string_integer_i8b(v);
}

// A known matrix as stored: its lower triangle by sparse rows (7), diagonal (8) or packed rows (others),
// after a leading vector of nrow values when its code is above 10.
struct known_block {
  i8b position = 0, form = 0, nrow = 0;
  const wp *lead = nullptr; // the leading vector, or nullptr
  const wp *val = nullptr;
  i8b nval = 0;
  const i8b *starts = nullptr, *cols = nullptr;
  i8b ncols = 0;

  // False (reported) when the entry is missing, of form 6, or shorter than its form needs.
  bool open(error_handler &eh, const ainv_mtxs &amtxs, i8b p) {
    position = p;
    i8b kp = 0, ko = 0;
    if (p >= 1 && p <= ainv_id_flag)
      amtxs.amtxs_pos_integer_i8b(p, kp, &ko);
    if (kp == 0) {
      add_internal_error(eh, "known matrix " + text(p) + " is not in the store", p);
      return false;
    }
    const ainv_mtx &e = amtxs.m(kp);
    form = e.storage_type;
    if (form == 6) {
      add_internal_error(eh, "unhandled type with value 6", form);
      return false;
    }
    nrow = e.nrow;
    i8b skip = ko;
    if (form > 10) {
      form -= 10;
      skip += nrow;
    }
    const i8b have = e.AINV.allocated() ? e.AINV.size() : 0;
    const i8b need = form == storage_sparse ? 0 : form == storage_diagonal ? nrow : packed_length(nrow);
    if (nrow < 0 || have - skip < need) {
      add_internal_error(
          eh, "known matrix " + text(p) + " of order " + text(nrow) + " holds " + text(have) + " values", p);
      return false;
    }
    if (skip > ko)
      lead = e.AINV.data() + ko;
    val = e.AINV.data() + skip;
    nval = have - skip;
    if (form == storage_sparse) {
      const i8b ni = e.LAINV.allocated() ? e.LAINV.size() : 0;
      if (ni < nrow) {
        add_internal_error(eh, "known matrix " + text(p) + " lacks its row starts", p);
        return false;
      }
      starts = e.LAINV.data();
      cols = starts + nrow;
      ncols = std::min(ni - nrow, nval);
    }
    return true;
  }

  // Calls f(k, K(r, k)) for the stored elements of row r (1 <= r <= nrow), k ascending, the diagonal
  // last; packed rows skip exact zeros. False (reported) for a malformed sparse row.
  template <class Fn> bool row(error_handler &eh, i8b r, Fn &&f) const {
    if (form == storage_diagonal) {
      f(r, val[r - 1]);
      return true;
    }
    if (form != storage_sparse) {
      const wp *x = val + packed_index(r, 1) - 1;
      for (i8b k = 1; k <= r; ++k)
        if (x[k - 1] != 0.0)
          f(k, x[k - 1]);
      return true;
    }
    const i8b first = starts[r - 1] + 1, last = r < nrow ? starts[r] : ncols;
    i8b previous = 0;
    for (i8b q = first; q <= last; ++q) {
      const i8b k = q >= 1 && q <= ncols ? cols[q - 1] : -1;
      if (k <= previous || k > r) {
        add_internal_error(eh,
                           "row " + text(r) + " of known matrix " + text(position) +
                               " is not a lower row by ascending columns",
                           position);
        return false;
      }
      previous = k;
      f(k, val[q - 1]);
    }
    return true;
  }

  // The last stored value of row r (its diagonal).
  wp last_of_row(i8b r) const {
    if (form == storage_diagonal)
      return val[r - 1];
    if (form != storage_sparse)
      return val[packed_index(r, r) - 1];
    const i8b last = r < nrow ? starts[r] : ncols;
    return last >= 1 && last > starts[r - 1] ? val[last - 1] : 0.0;
  }
};

// The state of one call: the arguments the paths share, the work vectors and the term at hand.
struct assembly {
  error_handler &eh;
  ainv_mtxs &work;
  mme_rows rows;
  const ainv_mtxs &amtxs;
  fspan2<const i8b> STRUC, param_refs, term_refs;
  fspan1<wp> term_row;
  i8b iteration;
  std::vector<wp> vals;         // one inverse row by column
  std::vector<i8b> idx;         // its columns
  std::vector<i8b> cur;         // per-row insertion cursors of a block
  k7vvar_cursors cursors;       // the sparse walk of a known term, one pass of ascending rows per term
  i8b f = 0;                    // the term's equations are f + 1 ..
  i8b m = 0;                    // entries of the row fetched last
  std::vector<char> eliminated; // equations that held data when made absent (empty: none)
  fspan1<const wp> GAMMAS{};
  i8b N = 0; // equations

  i8b st(i8b row, i8b col) const { return STRUC(STRUC.lbound(1) + row - 1, col); }
  i8b order(i8b col) const { return st(1, col); }
  i8b cls(i8b col) const { return st(3, col); }

  // Row r of the product of the inverses of structure terms s .. s + q - 1, divided by d, into vals/idx;
  // cut to the columns <= r when asked.
  bool fetch(i8b r, i8b s, i8b q, wp d, bool cut) {
    const i8b r1 = STRUC.lbound(1);
    fspan2<const i8b> struc(&STRUC(r1, s), r1, STRUC.ubound(1), 1, q, STRUC.ld());
    const i8b t1 = term_refs.lbound(1);
    fspan2<const i8b> refs(&term_refs(t1, s), t1, term_refs.ubound(1), 1, q, term_refs.ld());
    i8b P = 1;
    for (i8b k = s; k < s + q; ++k)
      P *= order(k);
    m = 0;
    k7vxxr(eh, r, P, {.D = q, .STRUC = struc, .sigma2 = d, .param_refs = param_refs, .term_refs = refs}, 0, 0,
           {.values = fspan1<wp>(vals.data(), 1, P),
            .index_list = fspan1<i8b>(idx.data(), 1, static_cast<i8b>(idx.size())),
            .term_row = term_row},
           m, work, amtxs, cursors);
    if (eh.terminate)
      return false;
    while (cut && m > 0 && idx[static_cast<std::size_t>(m - 1)] > r)
      --m;
    return true;
  }
  wp v(i8b c) const { return vals[static_cast<std::size_t>(c - 1)]; }
  i8b col(i8b l) const { return idx[static_cast<std::size_t>(l)]; }

  // Value k of the working-store matrix named by row `slot` of structure term L's reference record;
  // 1.0 when the identifier names nothing (the identity, as the row server reads it).
  bool ref_value(i8b L, i8b slot, i8b k, wp &x) {
    x = 1.0;
    const i8b id = term_refs(term_refs.lbound(1) + slot - 1, L);
    i8b pos = 0, off = 0;
    work.amtxs_pos_integer_i8b(std::abs(id), pos, &off);
    if (pos == 0)
      return true;
    const ainv_mtx &e = work.m(pos);
    const i8b at = off + k;
    if (!e.AINV.allocated() || at > e.AINV.ubound() || at < e.AINV.lbound()) {
      add_internal_error(
          eh, "the matrix " + text(id) + " of structure term " + text(L) + " has no value " + text(k), id);
      return false;
    }
    x = e.AINV(at);
    return true;
  }
  // The term scale of structure term L: the first value of the matrix its record's third slot names.
  bool term_scale(i8b L, wp &x) { return ref_value(L, 3, 1, x); }

  // An empty inverse row: its equations f + first, f + first + stride, ... (count of them) take no part in
  // the solution when the term lies wholly beyond the dense block.
  void absent(i8b first, i8b count, i8b stride) {
    if (f < rows.ndense)
      return;
    for (i8b k = 0; k < count; ++k) {
      const i8b e = f + first + k * stride;
      if (!rows.mark_absent(e))
        continue;
      if (eliminated.empty()) {
        try {
          eliminated.assign(static_cast<std::size_t>(N + 1), 0);
        } catch (const std::bad_alloc &) {
          eh.eht_add({.ecode = ehc_alloc_fail, .iv = N + 1});
          return;
        }
      }
      if (e < static_cast<i8b>(eliminated.size()))
        eliminated[static_cast<std::size_t>(e)] = 1;
    }
  }
  // Adds v to the response column of equation e.
  void add_response(i8b e, wp x) {
    if (e <= rows.ndense)
      rows.dense(rows.dense.lbound() - 1 + packed_index(e, 1)) += x;
    else
      rows.sparse.X(e - rows.ndense) += x;
  }
  // The diagonal of equation e as assembled so far.
  wp diagonal(i8b e) const {
    if (e <= rows.ndense)
      return rows.dense(rows.dense.lbound() - 1 + packed_index(e, e));
    const i8b pos = k7vxii(e, rows.sparse, rows.ndense);
    return pos > 0 && rows.sparse.IX(1, pos) == e ? rows.sparse.X(pos) : 1.0;
  }
};

// Step 1: 1/θ on the diagonals.
void scaled_identity(assembly &a, i8b n, wp theta) {
  const wp x = 1.0 / theta;
  mme_rows &rw = a.rows;
  for (i8b e = a.f + 1; e <= a.f + n; ++e) {
    if (e <= rw.ndense) {
      rw.dense(rw.dense.lbound() - 1 + packed_index(e, e)) += x;
      continue;
    }
    const i8b r = e - rw.ndense;
    if (rw.sparse.IX(2, r) == -1) {
      k7vlld(a.eh, rw.sparse, r, e, x);
      if (a.eh.terminate)
        return;
      continue;
    }
    const i8b pos = k7vxii(e, rw.sparse, rw.ndense);
    if (pos == 0 || rw.sparse.IX(1, pos) != e) {
      add_internal_error(a.eh, "sparse equation " + text(e) + " has no diagonal cell", e);
      return;
    }
    rw.sparse.X(pos) += x;
  }
}

// Step 5: every row of the product of all q inverses, exact zeros skipped.
void general_path(assembly &a, i8b s, i8b q, i8b P) {
  for (i8b r = 1; r <= P; ++r) {
    if (!a.fetch(r, s, q, 1.0, true))
      return;
    i8b cursor = 0;
    for (i8b l = 0; l < a.m; ++l) {
      const i8b c = a.col(l);
      if (a.v(c) == 0.0)
        continue;
      a.rows.add(a.eh, a.f + r, a.f + c, a.v(c), cursor);
      if (a.eh.terminate)
        return;
    }
  }
}

// Step 6: G₁⁻¹/d ⊗ I, or the multiplier times I alone.
void identity_last(assembly &a, i8b s, i8b q, i8b L) {
  const i8b nL = a.order(L), f = a.f;
  if (q == 1) {
    wp mult = 1.0;
    if (!a.ref_value(L, 6, 1, mult))
      return;
    for (i8b e = f + 1; e <= f + nL; ++e) {
      i8b cursor = 0;
      a.rows.add(a.eh, e, e, mult, cursor);
      if (a.eh.terminate)
        return;
    }
    return;
  }
  wp d = 1.0;
  if (a.st(4, L) > 0 && !a.ref_value(L, 6, 2, d))
    return;
  for (i8b r1 = 1; r1 <= a.order(s); ++r1) {
    if (!a.fetch(r1, s, 1, d, true))
      return;
    if (a.m == 0) {
      a.absent((r1 - 1) * nL + 1, nL, 1);
      continue;
    }
    for (i8b r2 = 1; r2 <= nL; ++r2) {
      i8b cursor = 0;
      for (i8b l = 0; l < a.m; ++l) {
        const i8b c1 = a.col(l);
        a.rows.add(a.eh, f + (r1 - 1) * nL + r2, f + (c1 - 1) * nL + r2, a.v(c1), cursor);
        if (a.eh.terminate)
          return;
      }
    }
  }
}

// Step 7: G₁⁻¹/d ⊗ K, or the multiplier times K alone, K read in its stored form.
void known_last(assembly &a, i8b s, i8b q, i8b L) {
  error_handler &eh = a.eh;
  known_block K;
  if (!K.open(eh, a.amtxs, -a.cls(L)))
    return;
  const i8b nL = a.order(L), f = a.f;
  if (nL < K.nrow)
    eh.eht_add({.message = "nrm/grm matrix is not the expected size", .etype = ehs_warning, .iv = K.nrow});
  wp mult = 1.0, d = 1.0;
  if (q == 1) {
    if (!a.ref_value(L, 6, 1, mult))
      return;
  } else if (a.st(4, L) > 0 && !a.term_scale(L, d)) {
    return;
  }
  a.cur.assign(static_cast<std::size_t>(nL + 1), 0);
  const i8b rows1 = q == 1 ? 1 : a.order(s);
  for (i8b r1 = 1; r1 <= rows1; ++r1) {
    if (q == 1) {
      a.m = 1;
      a.idx[0] = 1;
      a.vals[0] = mult;
    } else {
      if (!a.fetch(r1, s, 1, d, true))
        return;
      if (a.m == 0) {
        a.absent((r1 - 1) * nL + 1, nL, 1);
        continue;
      }
    }
    std::fill(a.cur.begin(), a.cur.end(), 0);
    const i8b row0 = f + (r1 - 1) * nL;
    for (i8b l = 0; l < a.m; ++l) {
      const i8b c1 = a.col(l);
      const wp v = a.v(c1);
      if (q == 2 && v == 0.0)
        continue;
      const i8b col0 = f + (c1 - 1) * nL;
      for (i8b r2 = 1; r2 <= nL; ++r2) {
        const i8b e = row0 + r2;
        i8b &cursor = a.cur[static_cast<std::size_t>(r2)];
        if (r2 > K.nrow) { // K extended by the identity
          a.rows.add(eh, e, col0 + r2, v, cursor);
          if (eh.terminate)
            return;
          continue;
        }
        if (K.lead != nullptr) {
          if (cursor == 0 && e > a.rows.ndense) {
            a.rows.start_row(eh, e);
            if (eh.terminate)
              return;
          }
          a.add_response(e, K.lead[r2 - 1] * v);
        }
        const bool ok = K.row(eh, r2, [&](i8b k2, wp kv) {
          if (eh.terminate)
            return;
          a.rows.add(eh, e, col0 + k2, v * kv, cursor);
          if (c1 != r1 && k2 < r2 && !eh.terminate) // the upper triangle of K inside an off-diagonal block
            a.rows.add(eh, row0 + k2, col0 + r2, v * kv, a.cur[static_cast<std::size_t>(k2)]);
        });
        if (!ok || eh.terminate)
          return;
        if (q == 1 && a.iteration == 1 && K.last_of_row(r2) == 0.0 && a.diagonal(e) == 0.0)
          eh.eht_add({.message = " Unexpected data when GRM diagonal element is ZERO",
                      .etype = ehs_warning,
                      .iv = e,
                      .unique = true});
      }
    }
  }
}

// Steps 8 and 9: I ⊗ G₂⁻¹ (K == nullptr) or K ⊗ G₂⁻¹, times the inverse of the leading term's scale
// when it has one parameter.
void first_path(assembly &a, i8b s, i8b L, const known_block *K) {
  error_handler &eh = a.eh;
  const i8b nL = a.order(L), ns = a.order(s), f = a.f;
  wp scale = 1.0;
  if (a.st(2, s) == 1) {
    wp x = 1.0;
    if (!a.term_scale(s, x))
      return;
    scale = 1.0 / x;
  }
  for (i8b r2 = 1; r2 <= nL; ++r2) {
    if (!a.fetch(r2, L, 1, 1.0, K == nullptr))
      return;
    if (a.m == 0) {
      a.absent(r2, ns, nL);
      continue;
    }
    if (K != nullptr && a.m == 1 && a.v(a.col(0)) == 0.0)
      continue;
    for (i8b b = 1; b <= ns; ++b) {
      const i8b e = f + (b - 1) * nL + r2;
      i8b cursor = 0;
      // Block (b, k) of K gets K(b, k) times the row, up to the row's own equation.
      auto block = [&](i8b k, wp kv) {
        for (i8b l = 0; l < a.m && !eh.terminate; ++l) {
          const i8b c = f + (k - 1) * nL + a.col(l);
          if (c > e)
            break;
          a.rows.add(eh, e, c, scale * kv * a.v(a.col(l)), cursor);
        }
      };
      if (K == nullptr || b > K->nrow) {
        block(b, 1.0);
      } else if (!K->row(eh, b, block)) {
        return;
      }
      if (eh.terminate)
        return;
    }
  }
}

// Steps 2 to 9 for a direct-product term.
void direct_product(assembly &a, i8b t, i8b g, i8b n, bool &xfa_flag) {
  error_handler &eh = a.eh;
  const i8b q = g / 10000, s = g % 10000, L = s + q - 1;
  bool ok = s >= a.STRUC.lbound(2) && L <= a.STRUC.ubound(2) && s >= a.term_refs.lbound(2) &&
            L <= a.term_refs.ubound(2);
  i8b P = 1, largest = 0;
  for (i8b k = s; ok && k <= L; ++k) {
    ok = a.order(k) >= 1 && !__builtin_mul_overflow(P, a.order(k), &P);
    largest = std::max(largest, ok ? a.order(k) : 0);
  }
  if (!ok || P != n) {
    add_internal_error(eh,
                       "model term " + text(t) + " of " + text(n) + " equations has the code " + text(g) +
                           ", which names structure terms " + text(s) + " to " + text(L) +
                           " of another order",
                       g);
    return;
  }
  try {
    if (static_cast<i8b>(a.vals.size()) < P)
      a.vals.resize(static_cast<std::size_t>(P));
    if (static_cast<i8b>(a.idx.size()) < P + largest + 1)
      a.idx.resize(static_cast<std::size_t>(P + largest + 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = P + largest + 1});
    return;
  }
  // Diagonal cells first, for every sparse equation of the term.
  for (i8b e = std::max(a.f, a.rows.ndense) + 1; e <= a.f + P; ++e) {
    a.rows.start_row(eh, e);
    if (eh.terminate)
      return;
  }
  // Zero specific variances of an extended factor-analytic term at either end: their levels are
  // substituted by the factors before G⁻¹ goes in.
  const i8b x = a.cls(s) == 15 && a.st(7, s) > 0 ? s : a.cls(L) == 15 ? L : 0;
  if (x != 0) {
    const i8b nx = a.order(x), k = a.st(6, x), first = a.st(4, x), nest = x == s && a.st(7, s) > 0 ? 1 : 2;
    const i8b count = (k + 1) * std::max<i8b>(nx - k, 0);
    if (first < a.GAMMAS.lbound() || first + count - 1 > a.GAMMAS.ubound()) {
      add_internal_error(eh, "structure term " + text(x) + " names parameters beyond the variance parameters",
                         x);
      return;
    }
    k7vxxf(eh, a.rows.sparse, a.rows.ndense, a.N, a.f, fspan1<const wp>(&a.GAMMAS(first), 1, count), nest, k,
           nest == 1 ? nx : P / nx, nest == 1 ? P / nx : nx, nx - k, xfa_flag);
    if (eh.terminate)
      return;
  }

  const i8b cs = a.cls(s), cL = a.cls(L);
  i8b nest = 0;
  if (q >= 2) {
    if ((cs >= 1 && cs <= 5) || (cL >= 1 && cL <= 5))
      nest = 1;
    if (cL < 0)
      nest = 2;
  }
  if (q >= 3 || nest == 1)
    return general_path(a, s, q, P);
  if (cL == 0)
    return identity_last(a, s, q, L);
  if (cL < 0)
    return known_last(a, s, q, L);
  if (q == 2 && a.order(s) > a.order(L) && cs == 0)
    return first_path(a, s, L, nullptr);
  if (q == 2 && a.order(s) > a.order(L) && cs < 0) {
    known_block K;
    if (!K.open(eh, a.amtxs, -cs))
      return;
    if (K.lead != nullptr) {
      eh.eht_add({.message = "a known matrix with a leading vector that leads a direct product is not "
                             "implemented yet",
                  .ecode = ehc_not_implemented,
                  .iv = -cs});
      return;
    }
    return first_path(a, s, L, &K);
  }
  general_path(a, s, q, P);
}

} // namespace

void k7vxxf(error_handler &eh, sparse_mtx_llist &sparse, i8b ndense, i8b N, i8b f, fspan1<const wp> theta,
            i8b nest, i8b k, i8b left, i8b right, i8b p, bool &xfa_flag) {
  eht_scope scope(eh, "K7VXXF");
  const i8b P = left * right, last = f + P;
  const i8b n = nest == 2 ? right : left, m = nest == 2 ? left : right;
  if (k < 1 || p < 1 || n != p + k || theta.size() < (k + 1) * p || last > N || last - ndense > sparse.LX) {
    add_internal_error(eh,
                       "an extended factor-analytic term of " + text(p) + " levels and " + text(k) +
                           " factors in " + text(left) + " by " + text(right) + " equations from " +
                           text(f + 1) + " does not fit",
                       p);
    return;
  }
  mme_rows rows{{}, sparse, ndense};
  for (i8b e = std::max(f, ndense) + 1; e <= last; ++e) {
    rows.start_row(eh, e);
    if (eh.terminate)
      return;
  }
  const wp *psi = theta.data();
  auto lambda = [&](i8b i, i8b l) { return psi[p * l + i - 1]; };
  bool zero = false;
  for (i8b i = 1; i <= p; ++i)
    zero = zero || psi[i - 1] == 0.0;
  if (!zero)
    return;
  xfa_flag = true;
  if (nest != 1 && nest != 2) {
    add_internal_error(eh, "unexpected value for nest", nest);
    return;
  }
  if (f < ndense) {
    eh.eht_add({.message =
                    "extended factor-analytic terms with zero specific variances in the dense block of "
                    "the equations are not implemented yet",
                .ecode = ehc_not_implemented,
                .iv = f + 1});
    return;
  }
  // Equation e of the term as (level or factor index within the structure, slot).
  auto split = [&](i8b e, i8b &i, i8b &slot) {
    const i8b r = e - f - 1;
    if (nest == 1) {
      i = r / m + 1;
      slot = r % m + 1;
    } else {
      slot = r / n + 1;
      i = r % n + 1;
    }
  };
  auto factor_eq = [&](i8b l, i8b slot) {
    return nest == 1 ? f + (p + l - 1) * m + slot : f + (slot - 1) * n + p + l;
  };
  // The level of a zero specific variance that equation c is, 0 for any other equation.
  auto zero_level = [&](i8b c) -> i8b {
    if (c <= f || c > last)
      return 0;
    i8b i = 0, slot = 0;
    split(c, i, slot);
    return i <= p && psi[i - 1] == 0.0 ? i : 0;
  };

  // The substituted equations T'CT, u_i = Σ_l λ(i, l) f_l for each zero level, formed from the stored
  // lower triangle: every stored element C(r, c) adds to the full matrix at the substituted places of
  // (r, c) and, off the diagonal, of (c, r); only the places on or below the diagonal are kept. The
  // elements are gathered first and added by rows in column order; no element is added in a column of a
  // zero level, and the rows of zero levels are only read, so the gathering reads the original cells.
  struct element {
    i8b row, col;
    wp v;
  };
  std::vector<element> add;
  // The places of equation e: itself, or the factors of its slot with their loadings.
  auto places = [&](i8b e, auto &&fn) {
    const i8b i = zero_level(e);
    if (i == 0) {
      fn(e, 1.0);
      return;
    }
    i8b ii = 0, slot = 0;
    split(e, ii, slot);
    for (i8b l = 1; l <= k; ++l)
      fn(factor_eq(l, slot), lambda(i, l));
  };
  auto gather = [&](i8b r, i8b c, wp x) {
    places(r, [&](i8b a, wp la) {
      places(c, [&](i8b b, wp lb) {
        if (a >= b)
          add.push_back({a, b, la * lb * x});
        if (r != c && b >= a)
          add.push_back({b, a, la * lb * x});
      });
    });
  };
  i8b first_zero = 0;
  for (i8b e = f + 1; e <= last && first_zero == 0; ++e)
    if (zero_level(e) != 0)
      first_zero = e;
  try {
    for (i8b e = first_zero; e <= N; ++e) {
      const bool zero_row = zero_level(e) != 0;
      i8b c = e - ndense;
      for (i8b steps = 0; c > 0; ++steps) {
        if (steps > sparse.LX || c > sparse.LX) {
          add_internal_error(eh, "the row of equation " + text(e) + " is not a chain of the equations", e);
          return;
        }
        const i8b col = sparse.IX(1, c);
        if (col > e || (!zero_row && col > last))
          break;
        // A zero level's row is substituted whole; another row only at the columns of zero levels.
        if (col >= 1 && sparse.X(c) != 0.0 && (zero_row || zero_level(col) != 0))
          gather(e, col, sparse.X(c));
        c = sparse.IX(2, c);
      }
    }
    std::sort(add.begin(), add.end(), [](const element &x, const element &y) {
      return x.row != y.row ? x.row < y.row : x.col < y.col;
    });
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(add.size())});
    return;
  }
  // One addition per place: after an insertion the cursor has moved past the new cell.
  i8b cursor = 0, row = 0;
  for (std::size_t a = 0; a < add.size();) {
    const element &x = add[a];
    wp v = 0.0;
    for (; a < add.size() && add[a].row == x.row && add[a].col == x.col; ++a)
      v += add[a].v;
    if (x.row != row) {
      row = x.row;
      cursor = 0;
    }
    rows.add(eh, x.row, x.col, v, cursor);
    if (eh.terminate)
      return;
  }
  // Heads of column 0: the eliminated levels take no part in the solution.
  for (i8b e = f + 1; e <= last; ++e)
    if (zero_level(e) != 0)
      sparse.IX(1, e - ndense) = 0;
}

void k7vxxg(error_handler &eh, const structures_view &s, const equations_view &eq, fspan1<wp> dense,
            i8b dense_length, sparse_mtx_llist &sparse, bool &xfa_flag, i8b iteration, fspan1<wp> term_row) {
  ainv_mtxs &work = s.work;
  const ainv_mtxs &amtxs = s.known;
  const fspan2<const i8b> STRUC = s.STRUC, param_refs = s.GAMREF, term_refs = s.STRREF;
  const fspan1<const wp> GAMMAS = s.GAMMAS;
  const i8b ndense = eq.NDENSE, N = eq.NEQ, nterms = eq.NT, current_section = eq.active_status;
  const fspan1<const i8b> term_sizes = eq.term_sizes, term_sections = eq.term_status,
                          term_codes = eq.term_links;
  eht_scope scope(eh, "K7VXXG");
  if (nterms < 0 || term_sizes.size() < nterms || term_sections.size() < nterms ||
      term_codes.size() < nterms || STRUC.extent(1) < 7 || term_refs.extent(1) < 6) {
    add_internal_error(eh, "the tables of " + text(nterms) + " model terms are shorter than the terms",
                       nterms);
    return;
  }
  // f(t) = 1 + n(1) + ... + n(t - 1).
  std::vector<i8b> first;
  try {
    first.resize(static_cast<std::size_t>(nterms + 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = nterms + 1});
    return;
  }
  i8b neq = 1;
  for (i8b t = 1; t <= nterms; ++t) {
    first[static_cast<std::size_t>(t)] = neq;
    const i8b n = term_sizes(term_sizes.lbound() + t - 1);
    if (n < 0 || __builtin_add_overflow(neq, n, &neq)) {
      add_internal_error(eh, "model term " + text(t) + " has " + text(n) + " equations", n);
      return;
    }
  }
  const mme_rows rows{fspan1<wp>(dense.data(), 1, std::min(dense_length, dense.size())), sparse, ndense};
  if (!rows.fits(eh, neq))
    return;
  assembly a{eh,        work, rows, amtxs, STRUC, param_refs, term_refs, term_row,
             iteration, {},   {},   {},    {},    0,          0,         {}};
  a.GAMMAS = GAMMAS;
  a.N = N;
  try {
    a.vals.resize(static_cast<std::size_t>(std::max<i8b>(N, 1)));
    a.idx.resize(static_cast<std::size_t>(std::max<i8b>(N, 1)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }

  for (i8b t = nterms; t >= 1; --t) {
    const i8b g = term_codes(term_codes.lbound() + t - 1);
    const i8b section = term_sections(term_sections.lbound() + t - 1);
    if (g <= 0 || (section > 0 && section != current_section))
      continue;
    const i8b n = term_sizes(term_sizes.lbound() + t - 1);
    a.f = first[static_cast<std::size_t>(t)];
    a.cursors = k7vvar_cursors{};
    if (g <= 10000) {
      if (g < GAMMAS.lbound() || g > GAMMAS.ubound()) {
        add_internal_error(
            eh, "model term " + text(t) + " names variance parameter " + text(g) + ", which is not given", g);
        return;
      }
      if (GAMMAS(g) == 0.0)
        continue;
      scaled_identity(a, n, GAMMAS(g));
    } else {
      direct_product(a, t, g, n, xfa_flag);
    }
    if (eh.terminate)
      return;
  }
  // A level whose variance is 0 has no random effect: its couplings with the data of later equations go.
  if (!a.eliminated.empty())
    a.rows.clear_columns(neq, a.eliminated);
}

} // namespace ondrel
