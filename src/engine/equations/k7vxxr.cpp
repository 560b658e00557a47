/*
 * Builds one row of the inverse of a direct product of structure terms, or of its derivative for
 * one parameter, as a list of columns with the values stored at their column positions. k7vxxr
 * puts the last term's row straight into the output buffers, then multiplies in the earlier terms
 * from D - 1 down to 1, using the tail of the index list as scratch, and finally applies an
 * optional scale vector. section_terms separately copies a section's structure columns and settles
 * the order of a leading identity.
 */
#include "engine/equations/k7vxxr.hpp"

#include <algorithm>

#include "engine/structures/k7vvrw.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <new>
#include <string>

namespace ondrel {

namespace {

// What to ask of k7vvrw for one term. record is a view into the reference table, not a copy;
// selector is 0 for the term's own inverse.
struct term_request {
  fspan1<const i8b> record; // the reference triple handed to k7vvrw
  i8b selector = 0;
};

// The reference of term t: its own inverse, or the derivative for the parameter when t is the derivative
// term and has parameters. False (reported) when the parameter's column is missing.
bool request_of(error_handler &eh, i8b t, fspan2<const i8b> STRUC, i8b deriv_term, i8b h,
                fspan2<const i8b> param_refs, fspan2<const i8b> term_refs, term_request &q) {
  const i8b s1 = STRUC.lbound(1), col = STRUC.lbound(2) + t - 1;
  const i8b first = STRUC(s1 + 3, col), numbering = STRUC(s1 + 4, col);
  fspan2<const i8b> refs = term_refs;
  i8b rc = term_refs.lbound(2) + t - 1;
  q.selector = 0;
  if (deriv_term == t && first > 0) {
    rc = first + h;
    refs = param_refs;
    // Parameters from numbering on count downwards from -1: with first = 4 and numbering = 2, h =
    // 1 gives column 5 and selector 0, h = 2 gives column 6 and -1, h = 3 gives column 7 and -2.
    q.selector = h >= numbering ? -(h - numbering) - 1 : 0;
  }
  if (rc < refs.lbound(2) || rc > refs.ubound(2) || refs.extent(1) < 6) {
    add_internal_error(eh,
                       "term " + to_string_integer_i8b(t) + " asks for matrix reference " +
                           to_string_integer_i8b(rc) + ", which the references lack",
                       rc);
    return false;
  }
  const i8b r1 = refs.lbound(1) + 3;
  q.record = fspan1<const i8b>(&refs(r1, rc), 1, 3);
  return true;
}

} // namespace

void k7vxxr(error_handler &eh, i8b i, i8b order, const direct_product_view &V, i8b deriv_term,
            i8b deriv_number, const product_row_buffers &row, i8b &m, ainv_mtxs &work, const ainv_mtxs &amtxs,
            k7vvar_cursors &cursors) {
  eht_scope scope(eh, "K7VXXR");
  const i8b D = V.D, scale_pos = V.scale_pos, record_offset = V.record_offset;
  const fspan2<const i8b> STRUC = V.STRUC, param_refs = V.param_refs, term_refs = V.term_refs;
  const wp sigma2 = V.sigma2;
  const fspan1<wp> values = row.values, term_row = row.term_row;
  const fspan1<i8b> index_list = row.index_list;
  // Cleared before the checks, so a refused request leaves an empty row.
  m = 0;
  // Check inputs: the product order, and buffers long enough for every write.
  i8b prod = 1, largest = 0;
  bool ok = D >= 1 && STRUC.extent(2) >= D && STRUC.extent(1) >= 5;
  for (i8b t = 1; ok && t <= D; ++t) {
    const i8b nt = STRUC(STRUC.lbound(1), STRUC.lbound(2) + t - 1);
    ok = nt >= 1 && !__builtin_mul_overflow(prod, nt, &prod);
    largest = nt > largest ? nt : largest;
  }
  if (!ok || i < 1 || i > prod || values.size() < prod || term_row.size() < largest || sigma2 == 0.0) {
    add_internal_error(
        eh,
        "row " + to_string_integer_i8b(i) + " asked of a direct product of " + to_string_integer_i8b(D) +
            " terms and order " + to_string_integer_i8b(ok ? prod : -1) + " (given " +
            to_string_integer_i8b(order) + ") with " + to_string_integer_i8b(values.size()) + " values, " +
            to_string_integer_i8b(term_row.size()) + " term-row values and scale " + std::to_string(sigma2),
        i);
    return;
  }
  auto short_list = [&](i8b t, i8b needed) {
    add_internal_error(eh,
                       "index list of " + to_string_integer_i8b(index_list.size()) + " elements for term " +
                           to_string_integer_i8b(t) + ", which needs " + to_string_integer_i8b(needed),
                       needed);
  };
  const i8b s1 = STRUC.lbound(1), s2 = STRUC.lbound(2);
  const auto column = [&](i8b t) {
    return fspan2<const i8b>(&STRUC(s1, s2 + t - 1), s1, STRUC.ubound(1), 1, 1);
  };
  const auto cls = [&](i8b t) { return &STRUC(s1 + 2, s2 + t - 1); };
  i8b *ix = index_list.data();
  wp *v = values.data();
  // Zero-based row index, handed to k7vvrw for every term in turn, last term first. Nothing here
  // divides it by a term's order; splitting it among the terms is left to those calls.
  i8b c = i - 1;

  // The last term first, straight into the caller's row.
  term_request q;
  i8b nD = STRUC(s1, s2 + D - 1), count = 0;
  if (index_list.size() < nD)
    return short_list(D, nD);
  if (!request_of(eh, D, STRUC, deriv_term, deriv_number, param_refs, term_refs, q))
    return;
  k7vvrw(eh, fspan1<wp>(v, 1, nD), fspan1<i8b>(ix, 1, nD), count, c, nD, q.record, column(D), work,
         q.selector, cls(D), amtxs, cursors);
  if (eh.terminate)
    return;
  // The scale enters once, here; the products with earlier terms carry it along.
  for (i8b e = 0; e < count; ++e)
    v[ix[e] - 1] /= sigma2;
  m = count;
  i8b P = nD;

  // Every earlier term expands the row in place from the back, so that the list stays ascending.
  const wp *w = term_row.data();
  // The last term uses cursors itself and each earlier term t its own entry t - 1. The vector only
  // grows, so a shorter product does not discard entries.
  if (static_cast<i8b>(cursors.earlier_terms.size()) < D - 1) {
    try {
      cursors.earlier_terms.resize(static_cast<std::size_t>(D - 1));
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = D});
      return;
    }
  }
  for (i8b t = D - 1; t >= 1 && m > 0; --t) {
    const i8b nt = STRUC(s1, s2 + t - 1);
    if (index_list.size() - m < nt)
      return short_list(t, m + nt);
    if (!request_of(eh, t, STRUC, deriv_term, deriv_number, param_refs, term_refs, q))
      return;
    i8b kt = 0;
    k7vvrw(eh, fspan1<wp>(term_row.data(), 1, nt), fspan1<i8b>(ix + m, 1, nt), kt, c, nt, q.record, column(t),
           work, q.selector, cls(t), amtxs, cursors.earlier_terms[static_cast<std::size_t>(t - 1)]);
    if (eh.terminate)
      return;
    // Block l (the l-th element of term t's row) lands at list positions (l-1) m + 1 .. l m. Writing
    // block l can overwrite where column l-1 of the term's row waits, so it is read before.
    i8b next = kt > 0 ? ix[m + kt - 1] : 0;
    // If P = 3, the row so far has columns 1, 3 and the term's row columns 1, 2, block 2 writes
    // columns 4, 6 and block 1 then 1, 3, giving 1, 3, 4, 6. Block 1 must come last: it overwrites
    // the list, and for column 1 also the values, that the other blocks read.
    for (i8b l = kt; l >= 1; --l) {
      const i8b jt = next;
      if (l > 1)
        next = ix[m + l - 2];
      const wp vt = w[jt - 1];
      const i8b base = P * (jt - 1);
      i8b *out = ix + (l - 1) * m;
      for (i8b e = m; e >= 1; --e) {
        const i8b j = ix[e - 1];
        const wp x = v[j - 1];
        out[e - 1] = base + j;
        v[base + j - 1] = vt * x;
      }
    }
    m *= kt;
    P *= nt;
  }

  if (scale_pos > 0 && m > 0) {
    i8b sp = 0, so = 0;
    amtxs.amtxs_pos_integer_i8b(scale_pos, sp, &so);
    const ainv_mtx *e = sp != 0 ? &amtxs.m(sp) : nullptr;
    // The list ascends, so its last entry is the largest column; i counts too because s[i - 1] is
    // read even when column i is not listed. A missing vector has length 0 and fails the test
    // before e is dereferenced.
    const i8b last = ix[m - 1] > i ? ix[m - 1] : i;
    const i8b len = e && e->AINV.allocated() ? e->AINV.size() - so : 0;
    if (record_offset < 0 || record_offset + last > len) {
      add_internal_error(eh,
                         "scale vector " + to_string_integer_i8b(scale_pos) + " holds " +
                             to_string_integer_i8b(len) + " values where element " +
                             to_string_integer_i8b(record_offset + last) + " is needed",
                         scale_pos);
      m = 0;
      return;
    }
    const wp *s = e->AINV.data() + so + record_offset;
    const wp si = s[i - 1];
    for (i8b k = 0; k < m; ++k)
      v[ix[k] - 1] *= s[ix[k] - 1] * si;
  }
}

// terms must already span STRUC's row numbers and columns 1..D. A first term of class 0 in a
// product gets its order from the section size: M = 12 with later orders 3 and 2 gives 2, while a
// later order below 1 gives 0 instead of a division by zero. The result is at least 1 and is the
// length k7vxxr demands of term_row for these terms.
i8b section_terms(fspan2<const i8b> STRUC, i8b F, i8b D, i8b M, farray2<i8b> &terms) {
  const i8b s1 = STRUC.lbound(1), nrows = STRUC.extent(1);
  for (i8b k = 1; k <= D; ++k)
    for (i8b r = s1; r < s1 + nrows; ++r)
      terms(r, k) = STRUC(r, F + k - 1);
  if (D > 1 && terms(s1 + 2, 1) == 0) {
    i8b order = M;
    for (i8b k = 2; k <= D; ++k)
      order = terms(s1, k) >= 1 ? order / terms(s1, k) : 0;
    terms(s1, 1) = order;
  }
  i8b largest = 1;
  for (i8b k = 1; k <= D; ++k)
    largest = std::max(largest, terms(s1, k));
  return largest;
}

} // namespace ondrel
