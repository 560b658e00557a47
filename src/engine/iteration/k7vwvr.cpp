/*
 * Turns a data vector into per-parameter working variables and files them in the caller's
 * row-linked store. The entry routine optionally weights the vector, hands it to the
 * direct-product or the multi-trait routine, then divides the resulting cells by the same weights.
 * Both routines first form an inverse product w and then apply parameter derivatives to w, so w
 * must be complete before a derivative is taken. They share the store's cells, used count and
 * capacity by reference, which means that room made or cells added in one step are seen by the
 * next. Table shapes are checked before the tables are indexed.
 */
#include "engine/iteration/k7vwvr.hpp"

#include "engine/equations/k7vxxm.hpp"
#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/k7vwvp.hpp"
#include "engine/iteration/k7vwvu.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

void internal(error_handler &eh, const std::string &message, i8b iv) {
  eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv});
}

// Triple `which` (0: the matrix, 1: the inverse side) of column `col` of a reference table; empty when the
// table lacks it.
fspan1<const i8b> triple_of(fspan2<const i8b> refs, i8b col, int which) {
  // Six rows are required whichever triple is asked for, so a column that yields triple 1 also
  // yields triple 0; k7vwvr_uni relies on this when it reads triple 0 of a term that check_uni
  // tested with triple 1.
  if (refs.extent(1) < 6 || col < refs.lbound(2) || col > refs.ubound(2))
    return {};
  // Triple 0 starts at the first row and triple 1 three rows further down, and the view is
  // renumbered 1 to 3 whatever the table's lower bound.
  return fspan1<const i8b>(&refs(refs.lbound(1) + 3 * which, col), 1, 3);
}

// What k7vwvr_uni works on.
struct uni_call {
  error_handler &eh;
  fspan2<const i8b> STRUC;
  i8b s1, first, K;
  // Rows are counted from 1 here, whatever the lower bound of STRUC, so st(3, c) is the class of
  // term c.
  i8b st(i8b row, i8b col) const { return STRUC(s1 + row - 1, col); }
  // A one-column view that keeps the table's row bounds but numbers its column 1.
  fspan2<const i8b> column(i8b col) const {
    return fspan2<const i8b>(&STRUC(s1, col), s1, STRUC.ubound(1), 1, 1);
  }
};

// Guards the divisions and table reads of k7vwvr_uni, which does not repeat these tests. With n =
// 24 and later orders 3 and 4, their product 12 divides 24 and the first order is implied as 2.
bool check_uni(error_handler &eh, i8b n, i8b first, i8b K, fspan1<const wp> x, fspan2<const i8b> STRUC,
               fspan2<const i8b> term_refs) {
  bool ok = n >= 0 && K >= 1 && x.size() >= n && STRUC.extent(1) >= 15 && first >= STRUC.lbound(2) &&
            first + K - 1 <= STRUC.ubound(2);
  // The first term's order is implied (n over the others); the others' orders must divide n.
  i8b after = 1;
  for (i8b c = first; ok && c < first + K; ++c) {
    const i8b order = STRUC(STRUC.lbound(1), c);
    // Testing order >= 1 before multiplying keeps the product positive, and an overflow counts as
    // a mismatch.
    ok = !triple_of(term_refs, c, 1).empty() &&
         (c == first || (order >= 1 && !__builtin_mul_overflow(after, order, &after)));
  }
  // The remainder is taken only while ok holds, since a rejected order or an overflow leaves no
  // usable divisor in after.
  ok = ok && n % after == 0;
  // A first term divides only where it is not an identity.
  ok = ok && (STRUC(STRUC.lbound(1) + 2, first) == 0 || STRUC(STRUC.lbound(1), first) >= 1);
  if (!ok)
    internal(eh,
             "the working variables of " + to_string_integer_i8b(n) + " values asked of structure terms " +
                 to_string_integer_i8b(first) + " to " + to_string_integer_i8b(first + K - 1) +
                 ", which do not match their tables",
             first);
  return ok;
}

// The key of parameter g, or false (reported) when the tables lack it.
bool key_of(error_handler &eh, fspan2<const i8b> keys, i8b g, i8b &key) {
  // On failure key stays as the caller set it, so callers return at once instead of filing values
  // under it.
  if (g < keys.lbound(2) || g > keys.ubound(2) || keys.extent(1) < 1) {
    internal(eh, "variance parameter " + to_string_integer_i8b(g) + " has no working-variable key", g);
    return false;
  }
  key = keys(keys.lbound(1), g);
  return true;
}

void workspace_issues(error_handler &eh) {
  eh.eht_add({.message = "workspace issues", .etype = ehs_internal, .iv = 6, .id = 1});
}

} // namespace

void k7vwvr(error_handler &eh, const wv_rows &rows, i8b n, i8b first_term, fspan1<const wp> x, bool xfa_flag,
            const structures_view &s, fspan2<const i8b> keys, i8b K, const trait_patterns_view &traits,
            i8b mode, fspan1<const wp> value_scale) {
  farray1<linklist> &cells = rows.cells;
  const i8b row_offset = rows.offset;
  eht_scope scope(eh, "K7VWVR");
  const fspan2<const i8b> STRUC = s.STRUC;
  const i8b npattern = traits.npattern;
  // Weights act in residual mode only; otherwise x passes through unchanged and scaled_keys stays
  // empty, which also disables the division at the end.
  const bool scaled = mode < 0 && value_scale.size() > 0;
  std::vector<wp> sx;
  std::vector<i8b> scaled_keys;
  if (scaled) {
    const i8b s1 = STRUC.lbound(1);
    // With several traits just two terms are read, the record term and the trait term, so K is not
    // used for the range there.
    if (n < 0 || value_scale.size() < n || x.size() < n || STRUC.extent(1) < 7 ||
        first_term < STRUC.lbound(2) || first_term + (npattern >= 1 ? 2 : K) - 1 > STRUC.ubound(2)) {
      internal(
          eh, "the weights of " + to_string_integer_i8b(n) + " residual values do not match their tables", n);
      return;
    }
    // The keys of the terms that do not commute with S: all but scaled identities and the extended
    // factor-analytic terms left out in residual mode (several traits: the trait term).
    const i8b t0 = npattern >= 1 ? first_term + 1 : first_term, t1 = npattern >= 1 ? t0 : first_term + K - 1;
    for (i8b c = t0; c <= t1; ++c) {
      const i8b cls = STRUC(s1 + 2, c);
      if (cls == 0 || (cls == 15 && STRUC(s1 + 6, c) > 0))
        continue;
      // A first parameter below 1 gives no pass, so such a term contributes no key.
      for (i8b g = STRUC(s1 + 3, c); g >= 1 && g < STRUC(s1 + 3, c) + STRUC(s1 + 1, c); ++g) {
        i8b key = 0;
        // Keys are collected before anything is added to the store, so a missing key ends the call
        // with the rows untouched.
        if (!key_of(eh, keys, g, key))
          return;
        scaled_keys.push_back(key);
      }
    }
    try {
      sx.assign(static_cast<std::size_t>(n), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
      return;
    }
    // S x, a missing value's marker kept (it has no coupling).
    const wp *xv = x.data(), *sv = value_scale.data();
    for (i8b p = 0; p < n; ++p)
      sx[static_cast<std::size_t>(p)] = xv[p] == missing_value ? xv[p] : sv[p] * xv[p];
    // x now views sx, which is declared at function level so that it outlives the calls below.
    x = fspan1<const wp>(sx.data(), 1, n);
  }
  if (npattern >= 1)
    k7vwvr_multi(eh, rows, n, first_term, x, keys, s, traits);
  else
    k7vwvr_uni(eh, rows, n, first_term, x, xfa_flag, s, keys, K, mode);
  // After a terminating error the cells already added keep their undivided values.
  if (eh.terminate || scaled_keys.empty())
    return;
  // S⁻¹ on those keys' working variables; the rows' other keys are left alone.
  const wp *sv = value_scale.data();
  // A row starts at cell row_offset + p and ends at a zero link or a zero column. The division
  // reaches whatever the row holds under a listed key, including values filed before this call.
  // With s = 2 an x of 3 enters as 6, and a resulting cell of 8 becomes 4; with s = 0 the cell
  // becomes 0 instead of being divided.
  for (i8b p = 1; p <= n; ++p)
    for (i8b cell = row_offset + p; cell != 0 && cells(cell).column != 0; cell = cells(cell).next)
      if (std::find(scaled_keys.begin(), scaled_keys.end(), cells(cell).column) != scaled_keys.end())
        cells(cell).value = sv[p - 1] > 0.0 ? cells(cell).value / sv[p - 1] : 0.0;
}

// Walks the terms from slowest to fastest. For each term it forms w from x, adjusts w for extended
// factor-analytic terms, and then either lets k7vwvu file the values or multiplies w by one
// derivative matrix per parameter.
void k7vwvr_uni(error_handler &eh, const wv_rows &rows, i8b n, i8b first_term, fspan1<const wp> x,
                bool xfa_flag, const structures_view &s, fspan2<const i8b> keys, i8b K, i8b mode) {
  farray1<linklist> &cells = rows.cells;
  const i8b row_offset = rows.offset;
  i8b &used = rows.used;
  i8b &capacity = rows.capacity;
  eht_scope scope(eh, "K7VWVR_UNI");
  const fspan1<const wp> GAMMAS = s.GAMMAS;
  const fspan2<const i8b> param_refs = s.GAMREF, term_refs = s.STRREF, STRUC = s.STRUC;
  ainv_mtxs &work = s.work;
  const ainv_mtxs &known = s.known;
  if (!check_uni(eh, n, first_term, K, x, STRUC, term_refs))
    return;
  std::vector<wp> w, v, chol;
  // One insertion hint per row, kept across parameters: their keys ascend, so each insertion starts at
  // the row's last one instead of its head (k7vwvs falls back to the head when a hint lies beyond).
  std::vector<i8b> hints;
  try {
    w.assign(static_cast<std::size_t>(n), 0.0);
    v.assign(static_cast<std::size_t>(n), 0.0);
    hints.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  const uni_call u{eh, STRUC, STRUC.lbound(1), first_term, K};
  const i8b last = first_term + K - 1;
  const fspan1<wp> wv(w), pv(v);
  const fspan1<const wp> xv(x.data(), 1, n);

  // At every term before * current * after equals n. For orders 2, 3, 4 and n = 24 the triples are
  // (1, 2, 12), (2, 3, 4) and (6, 4, 1).
  i8b before = 1, after = 1;
  for (i8b c = first_term + 1; c <= last; ++c)
    after *= u.st(1, c);
  i8b current = n / after;
  i8b xfa_term = 0; // the extended factor-analytic term found by the linkage
  for (i8b j = 1; j <= K; ++j) {
    const i8b c = first_term + j - 1, cls = u.st(3, c);
    const bool form2 = u.st(15, c) == 2;
    // Must run on every path that goes on to the next term, skipped terms included, or the later
    // terms would be read with the wrong strides.
    const auto advance = [&] {
      if (j < K) {
        before *= current;
        current = u.st(1, c + 1);
        after /= current;
      }
    };
    if (u.st(2, c) == 0) {
      advance();
      continue;
    }
    // The pre-multiplied vector w.
    if (form2) {
      // A form 2 term is pre-multiplied by its neighbour's inverse rather than its own: the next
      // term for the first one, the previous term for the others, none if it stands alone.
      const i8b nb = j == 1 && K > 1 ? c + 1 : (j >= 2 ? c - 1 : 0);
      // Without a neighbour, or with one that is an identity or itself form 2, w is plain x. This
      // test also precedes the division by the neighbour's order, which check_uni does not require
      // to be positive for a first term of class 0.
      if (nb == 0 || u.st(3, nb) == 0 || u.st(15, nb) == 2) {
        std::copy_n(x.data(), n, w.data());
      } else {
        const i8b on = u.st(1, nb);
        // The layout is restated around the neighbour. For orders 2, 3, 4 and j = 2 the neighbour
        // is term 1, giving a2 = 3 * 4 = 12 and b2 = 2 / 2 = 1; for j = 1 it is term 2, giving a2
        // = 12 / 3 = 4 and b2 = 2 * 1 = 2.
        const i8b a2 = j == 1 ? after / on : current * after, b2 = j == 1 ? current * before : before / on;
        k7vwvp(eh, xv, a2, on, b2, wv, triple_of(term_refs, nb, 1), u.column(nb), work, 0, u.st(3, nb), known,
               1.0);
      }
    } else {
      const bool xfa_marked = cls == 15 && u.st(7, c) > 0;
      // A class 15 term with a negative marker passes in both modes; a positive marker passes only
      // when mode is 0 or more, a zero one only below 0. Form 2 terms do not go through this test.
      const bool processed = mode < 0 ? !xfa_marked : (cls == 15 && u.st(7, c) != 0);
      if (!processed) {
        advance();
        continue;
      }
      k7vwvp(eh, xv, after, current, before, wv, triple_of(term_refs, c, 1), u.column(c), work, 0, 0, known,
             1.0);
    }
    if (eh.terminate)
      return;
    // Factor levels of an extended factor-analytic term at either end are left out.
    if (u.st(3, first_term) == 15)
      k7vwvn(wv, n / u.st(1, first_term), u.st(1, first_term), 1, u.st(6, first_term));
    // As the last term varies fastest, its levels are adjacent (stride 1) and repeat n / order
    // times; for the first term the stride is n / order and there is one repeat.
    if (u.st(3, last) == 15)
      k7vwvn(wv, 1, u.st(1, last), n / u.st(1, last), u.st(6, last));
    // Levels of the extended factor-analytic term substituted by its factors (zero specific variance)
    // have no row in its inverse: x carries what G⁻¹û holds there, the levels' residual sums.
    if (mode >= 0 && cls == 15 && u.st(7, c) > 0) {
      // The term's first p parameters are matched to its first p levels, the factors coming after
      // them: order 5 with 2 factors gives p = 3. If these parameters do not all lie within
      // GAMMAS, nothing is substituted.
      const i8b g = u.st(4, c), p = current - u.st(6, c);
      for (i8b i = 1; i <= p && g >= GAMMAS.lbound() && g + p - 1 <= GAMMAS.ubound(); ++i) {
        if (GAMMAS(g + i - 1) != 0.0)
          continue;
        for (i8b b = 1; b <= before; ++b)
          for (i8b a = 1; a <= after; ++a) {
            // Zero-based position of level i in the product layout: with current 3 and after 4, b
            // = 2, i = 3, a = 1 gives 12 + 8 + 0 = 20.
            const auto at = static_cast<std::size_t>((b - 1) * current * after + (i - 1) * after + a - 1);
            w[at] = x(x.lbound() + static_cast<i8b>(at));
          }
      }
    }

    i8b key1 = 0;
    const i8b g1 = u.st(4, c);
    // Only the k7vwvu branches use key1; the derivative branch looks up a key for each parameter
    // itself.
    if ((cls == 8 || cls == 9 || (cls == 11 && form2)) || (cls <= 0 && K == 1)) {
      if (!key_of(eh, keys, g1, key1))
        return;
    }
    if (cls == 8 || cls == 9 || (cls == 11 && form2)) {
      // The structure term's own values (the Cholesky parameters for class 11), contiguous.
      fspan1<const wp> values;
      const fspan1<const i8b> t0 = triple_of(term_refs, c, 0);
      i8b pos = 0, start = 0;
      // The sign of the identifier is dropped for the lookup, and pos staying 0 means that the
      // store has no such matrix.
      work.amtxs_pos_integer_i8b(std::abs(t0(3)), pos, nullptr, &start);
      if (cls == 11) {
        const farray1<wp> *a = pos != 0 ? &work.m(pos).AINV : nullptr;
        // Packed triangle of order np, half of current rounded up: current 5 gives np = 3 and need
        // = 6. The whole range must fit inside the stored array before it is copied.
        const i8b np = current - current / 2, need = np * (np + 1) / 2;
        if (a == nullptr || !a->allocated() || start < a->lbound() || start + need - 1 > a->ubound()) {
          internal(eh,
                   "the Cholesky values of structure term " + to_string_integer_i8b(c) +
                       " are not in the working store",
                   c);
          return;
        }
        try {
          chol.assign(&(*a)(start), &(*a)(start) + need);
        } catch (const std::bad_alloc &) {
          eh.eht_add({.ecode = ehc_alloc_fail, .iv = need});
          return;
        }
        values = fspan1<const wp>(chol);
      }
      k7vwvu(eh, rows, key1, after, current, before, wv, cls, values, pv, form2);
    } else if (cls <= 0 && K == 1) {
      // With a single term after is 1, so this call sees one level, a middle extent of 1 and n
      // repeats, and all of w goes under the one key.
      k7vwvu(eh, rows, key1, 1, after, current, wv, cls, {}, pv, form2);
    } else {
      if (xfa_flag && cls != 15) {
        // The extended factor-analytic term at the other end carries the factor scores.
        i8b fa = 0;
        // The last term looks to the first for its factor-analytic partner, and the first term
        // looks to the last. The code 1 or 2 passed to k7vwvf goes with the end at which the
        // partner stands, and the two extents swap accordingly.
        if (j == K && K > 1) {
          fa = first_term;
          const i8b on = u.st(1, fa), k = u.st(6, fa), g = u.st(4, fa);
          if (u.st(3, fa) == 15 && g >= GAMMAS.lbound() && g <= GAMMAS.ubound())
            k7vwvf(GAMMAS.section(g, GAMMAS.ubound()), wv, 1, k, on, n / on, on - k);
        } else if (j == 1 && K > 1) {
          fa = last;
          const i8b on = u.st(1, fa), k = u.st(6, fa), g = u.st(4, fa);
          if (u.st(3, fa) == 15 && g >= GAMMAS.lbound() && g <= GAMMAS.ubound())
            k7vwvf(GAMMAS.section(g, GAMMAS.ubound()), wv, 2, k, n / on, on, on - k);
        } else {
          fa = xfa_term; // a middle term: the one an earlier term found, if any
        }
        if (fa == 0 || u.st(3, fa) != 15) {
          eh.eht_add(
              {.message = " XFA x G WV error in WVR", .etype = ehs_error, .terminate = true, .iv = 2015});
          return;
        }
        // Remembered for middle terms, which have no partner of their own to look up and fail with
        // 2015 if none was found before them.
        xfa_term = fa;
      }
      // Tiny values become exact zeros, so derivative products built only from them are exactly 0
      // and take no cell in the store.
      for (wp &e : w)
        if (std::abs(e) < 1e-10)
          e = 0.0;
      // All parameters of the term reuse the same w; only the derivative matrix and the key
      // change, and each product goes to v.
      for (i8b p = 1; p <= u.st(2, c); ++p) {
        const i8b g = g1 + p - 1;
        i8b key = 0;
        const fspan1<const i8b> pt = triple_of(param_refs, g, 0);
        if (pt.empty()) {
          internal(eh, "variance parameter " + to_string_integer_i8b(g) + " has no matrix reference", g);
          return;
        }
        if (!key_of(eh, keys, g, key))
          return;
        k7vwvp(eh, fspan1<const wp>(wv), after, current, before, pv, pt, u.column(c), work, p - u.st(5, c), 0,
               known, 0.0);
        if (eh.terminate)
          return;
        // Room is made before the insertions of each parameter, which add at most one value per
        // row. The hints are cell numbers, not addresses, and so rely on cells keeping their
        // numbers when the store grows.
        wv_make_room(eh, cells, used, capacity, n, 2 * n);
        if (eh.terminate)
          return;
        for (i8b i = 1; i <= n; ++i)
          if (const wp e = v[static_cast<std::size_t>(i - 1)]; e != 0.0) {
            // A zero hint means that the row has not been visited yet, so the search starts at its
            // head cell; the hint is passed on by name so that it can carry over to the next
            // parameter.
            i8b &hint = hints[static_cast<std::size_t>(i - 1)];
            if (hint == 0)
              hint = row_offset + i;
            k7vwvs(eh, cells, used, hint, capacity, row_offset + i, key, e);
          }
        // Checked after the whole pass: a used count beyond capacity ends the call even when no
        // terminating error was raised.
        if (used > capacity || eh.terminate) {
          if (!eh.terminate)
            workspace_issues(eh);
          return;
        }
      }
    }
    if (eh.terminate)
      return;
    advance();
  }
}

// Needs just two terms, the record term at first_term and the trait term after it. The inverse
// product is built by rows of the record blocks, then a single k7vwvu call files the trait term's
// values.
void k7vwvr_multi(error_handler &eh, const wv_rows &rows, i8b n, i8b first_term, fspan1<const wp> x,
                  fspan2<const i8b> keys, const structures_view &s, const trait_patterns_view &traits) {
  farray1<linklist> &cells = rows.cells;
  i8b &used = rows.used;
  i8b &capacity = rows.capacity;
  eht_scope scope(eh, "K7VWVR_MULTI");
  const fspan2<const i8b> STRUC = s.STRUC, pattern_table = traits.pattern_table;
  const fspan1<const i8b> pattern_numbers = traits.pattern_numbers;
  const i8b ntrait = traits.ntrait;
  ainv_mtxs &work = s.work;
  const ainv_mtxs &known = s.known;
  const i8b t = ntrait;
  // t < 1 is tested first because n % t and n / t would otherwise divide by zero. Each record
  // needs a pattern number.
  if (t < 1 || n % t != 0 || x.size() < n || pattern_numbers.size() < n / t || STRUC.extent(1) < 4 ||
      first_term < STRUC.lbound(2) || first_term + 1 > STRUC.ubound(2)) {
    internal(eh,
             "the working variables of " + to_string_integer_i8b(n) + " values of " +
                 to_string_integer_i8b(t) + " traits do not match their tables",
             n);
    return;
  }
  const i8b records = n / t;
  std::vector<wp> w, coef, v;
  std::vector<i8b> patterns;
  try {
    w.assign(static_cast<std::size_t>(n), 0.0);
    coef.assign(static_cast<std::size_t>(n), 0.0);
    v.assign(static_cast<std::size_t>(n), 0.0);
    patterns.assign(static_cast<std::size_t>(records), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  for (i8b r = 1; r <= records; ++r)
    patterns[static_cast<std::size_t>(r - 1)] = pattern_numbers(pattern_numbers.lbound() + r - 1);
  // w = blockdiag(record blocks of R⁻¹) x, a trait position at a time.
  const fspan2<const i8b> first(&STRUC(STRUC.lbound(1), first_term), STRUC.lbound(1), STRUC.ubound(1), 1, 1,
                                STRUC.ld());
  // One set of cursors serves all trait positions, so it is declared outside the loop.
  k7vvar_cursors cursors;
  const wp *xv = x.data();
  for (i8b E = 1; E <= t; ++E) {
    k7vxxm(eh, fspan1<wp>(coef), E, records, t, fspan1<const i8b>(patterns), first, work, 0, 0, known,
           cursors, pattern_table);
    if (eh.terminate)
      return;
    // For trait position E, coef holds row E of each record's inverse block, laid out like x. With
    // t = 2, record 3 has o = 4, and E = 2 sets w[5] = coef[4] * x[4] + coef[5] * x[5].
    for (i8b r = 1; r <= records; ++r) {
      const i8b o = t * (r - 1);
      wp sum = 0.0;
      for (i8b j = 1; j <= t; ++j)
        sum += coef[static_cast<std::size_t>(o + j - 1)] * xv[o + j - 1];
      w[static_cast<std::size_t>(o + E - 1)] += sum;
    }
  }
  // The trait term's first parameter; 0 means that the term has none, which is reported as a setup
  // error because no key could be found for it.
  const i8b g = STRUC(STRUC.lbound(1) + 3, first_term + 1);
  if (g == 0) {
    eh.eht_add({.message = "something wrong with the struc setup", .etype = ehs_internal, .iv = 2111});
    return;
  }
  i8b key = 0;
  if (!key_of(eh, keys, g, key))
    return;
  // Room has to be made before k7vwvu is called, and a failure here leaves the store without any
  // value from this call.
  wv_make_room(eh, cells, used, capacity, n, n);
  if (eh.terminate)
    return;
  // Traits are adjacent within a record, hence stride 1, t levels and one repeat per record. Class
  // 9 is passed as a constant, whatever class the table gives the trait term.
  k7vwvu(eh, rows, key, 1, t, records, fspan1<wp>(w), 9, {}, fspan1<wp>(v), false);
}

} // namespace ondrel
