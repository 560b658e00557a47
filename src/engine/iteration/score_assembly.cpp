// The relationship contraction, the per-class score assembly, the inverse sandwich and the keyed
// update of a container: the score kernels that work on one structure's matrix at a time.
#include "engine/iteration/score_kernels.hpp"

#include "engine/iteration/score_kernels_detail.hpp"
#include "engine/solver/k7vxij.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <utility>

namespace ondrel {

using namespace score_detail;

namespace {

// Position of (i, j) in a lower triangle packed row by row, counted from 1; it holds for j <= i
// only. pk(3, 2) = 3 + 2 = 5, and pk(i, i) is the number of entries in the first i rows.
constexpr iwb pk(iwb i, iwb j) {
  return i * (i - 1) / 2 + j;
}

// The lower triangle of a relationship matrix K of order nK, row by row without zeros: row i's
// columns (ascending, at most i) and values at [start[i-1], start[i]).
struct lower_rows {
  // The offsets in start count from 0 while the columns count from 1. The user pushes the leading
  // 0 before the first row; end_row then appends one offset per row, so an empty row repeats the
  // previous offset.
  std::vector<i8b> start, col;
  std::vector<wp> val;
  void add(i8b c, wp v) {
    if (v != 0.0) {
      col.push_back(c);
      val.push_back(v);
    }
  }
  void end_row() { start.push_back(static_cast<i8b>(col.size())); }
};

void unknown_storage(error_handler &eh, i8b code) {
  eh.eht_add({.message = "unknown storage type when forming G scores", .etype = ehs_internal, .iv = code});
}

// K from a known-matrix entry: storage 7, 8 or 9, identity rows beyond its order.
bool known_rows(error_handler &eh, lower_rows &K, i8b id, i8b nK, const ainv_mtxs &amtxs) {
  i8b pos = 0, off = 0;
  amtxs.amtxs_pos_integer_i8b(id, pos, &off);
  if (pos == 0) {
    // The caller passes the negated class code as id, so -id reports the code as it stands in the
    // structure.
    unknown_storage(eh, -id);
    return false;
  }
  const ainv_mtx &e = amtxs.m(pos);
  const i8b st = e.storage_type;
  if (st != storage_sparse && st != storage_diagonal && st != storage_dense) {
    unknown_storage(eh, st);
    return false;
  }
  const i8b n = e.nrow;
  if (n > nK) {
    eh.eht_add({.message = "GRM/NRM matrix does not match structure dimension!",
                .etype = ehs_error,
                .terminate = true,
                .iv = n});
    return false;
  }
  // The count of entries is known: one allocation instead of a series of doublings, each a copy into
  // fresh pages (tens of megabytes every iteration for a large pedigree).
  const i8b stored = st == storage_sparse ? e.nnz : st == storage_diagonal ? n : n * (n + 1) / 2;
  // The extra nK - n places are for the identity rows. Zeros and sparse entries above the diagonal
  // are not added, so the reservation may exceed what is used.
  K.col.reserve(static_cast<std::size_t>(std::max<i8b>(stored, 0) + nK - n));
  K.val.reserve(static_cast<std::size_t>(std::max<i8b>(stored, 0) + nK - n));
  for (i8b i = 1; i <= nK; ++i) {
    if (i > n) {
      K.add(i, 1.0);
    } else if (st == storage_sparse) {
      // LAINV(i) is the number of entries before row i, and the column numbers follow the first n
      // words. With n = 3, starts 0, 1, 3 and nnz = 4, row 2 covers k = 2 to 3 with columns
      // LAINV(5) and LAINV(6). The last row has no following start and ends at nnz.
      const i8b last = i < n ? e.LAINV(i + 1) : e.nnz;
      for (i8b k = e.LAINV(i) + 1; k <= last; ++k)
        if (e.LAINV(n + k) <= i)
          K.add(e.LAINV(n + k), e.AINV(off + k));
    } else if (st == storage_diagonal) {
      K.add(i, e.AINV(off + i));
    } else {
      for (i8b k = 1; k <= i; ++k)
        K.add(k, e.AINV(off + pk(i, k)));
    }
    K.end_row();
  }
  return true;
}

} // namespace

// Fills W with the packed sums W(x, y) = sum over i, i' of K(i, i') Q((x, i), (y, i')), where x
// and y run over the P = qa * qb combinations and Q is the selected inverse. K comes from the
// known-matrix store for kcode < 0, is f times the identity for 0, and is fetched row by row from
// the server for a positive code. Only K's lower triangle is held, so the upper half is added
// through symmetry.
void k7vscf(error_handler &eh, i8b kcode, const term_layout &term, fspan1<wp> W,
            const selected_inverse_view &inv, wp f, fspan2<const i8b> STRUC, fspan2<const i8b> strrec,
            i8b kcol, const row_requests &rows) {
  eht_scope scope(eh, "K7VSCF");
  guarded(eh, [&] {
    const i8b qa = term.qa, nK = term.nK, qb = term.qb, LEVOFF = term.LEVOFF, NEQD = inv.NDENSE;
    const fspan1<const wp> dense = inv.dense;
    const fspan1<const i8b> IXROW = inv.LAKEYM;
    ainv_mtxs &work = rows.work;
    const ainv_mtxs &amtxs = rows.known;
    const k7vvrw_fn &k7vvrw = rows.serve;
    const i8b *const extra = rows.extra;
    i8b P = 0, N = 0, npk = 0;
    if (qa < 1 || nK < 1 || qb < 1 || LEVOFF < 0) {
      eh.eht_add({.message = "score kernel: the term layout has no levels", .etype = ehs_internal});
      return;
    }
    if (!checked_product(eh, qa, qb, P) || !checked_product(eh, P, nK, N) ||
        !checked_product(eh, P, P + 1, npk))
      return;
    npk /= 2;
    if (W.size() < npk) {
      eh.eht_add({.message = "score kernel: W is shorter than the pairs of the term",
                  .etype = ehs_internal,
                  .iv = npk});
      return;
    }
    const i8b w0 = W.lbound() - 1;
    // W is overwritten rather than added to, but only its first npk entries. They are cleared
    // before K is built, so a failure there leaves zeros instead of sums from an earlier call.
    for (i8b k = 1; k <= npk; ++k)
      W(w0 + k) = 0.0;

    lower_rows K;
    K.start.reserve(static_cast<std::size_t>(nK + 1));
    K.start.push_back(0);
    if (kcode < 0) {
      if (!known_rows(eh, K, -kcode, nK, amtxs))
        return;
    } else if (kcode == 0) {
      for (i8b i = 1; i <= nK; ++i) {
        K.add(i, f);
        K.end_row();
      }
    } else {
      std::vector<wp> vals;
      std::vector<i8b> cols;
      k7vvar_cursors wv;
      if (!allocate(eh, vals, nK, nK) || !allocate(eh, cols, nK, nK))
        return;
      const fspan1<const i8b> record = strrec.column(kcol).section(4, 6, 4);
      for (i8b i = 1; i <= nK; ++i) {
        i8b cnt = 0;
        if (!fetch_row(eh, k7vvrw, i, nK, vals.data(), cols.data(), cnt, record, columns_from(STRUC, kcol),
                       work, 0, extra, amtxs, wv))
          return;
        for (i8b e = 0; e < cnt && cols[e] <= i; ++e)
          K.add(cols[e], vals[cols[e] - 1]);
        K.end_row();
      }
    }

    // The term occupies equations LEVOFF + 2 to LEVOFF + 1 + N. Its first equation decides between
    // dense block and sparse store, and the whole term must then lie in that one: with LEVOFF = 0
    // and N = 10, NEQD = 11 is enough, while NEQD = 6 is an error.
    const bool in_dense = LEVOFF + 2 <= NEQD;
    if (in_dense ? LEVOFF + 1 + N > NEQD
                 : inv.SMTX_A == nullptr || IXROW.lbound() > LEVOFF + 2 || IXROW.ubound() < LEVOFF + 1 + N) {
      eh.eht_add({.message = "score kernel: the selected inverse does not cover the term",
                  .etype = ehs_internal,
                  .iv = LEVOFF + 1 + N});
      return;
    }
    const sparse_mtx_llist *const store = inv.SMTX_A;
    const i8b d0 = dense.lbound() - 1;
    // Equation number with a varying slowest and b fastest. For nK = 3, qb = 2 and LEVOFF = 0,
    // eq(2, 1, 1) = 1 + 3 * 2 + 1 = 8.
    const auto eq = [&](i8b a, i8b i, i8b b) { return LEVOFF + 1 + ((a - 1) * nK + i - 1) * qb + b; };
    // Q(r, c) in either order, from the row of the larger equation.
    const auto qsym = [&](i8b r, i8b c) -> wp {
      if (r < c)
        std::swap(r, c);
      if (in_dense)
        return dense(d0 + pk(r, c));
      i8b pos = IXROW(r);
      return k7vxij(eh, *store, pos, c);
    };
    // In this case the off-diagonal pairs are skipped and stay zero in W; k7vsce reads only the
    // diagonal w(k, k) for classes 0 and 8.
    const bool diagonal_only = qb == 1 && kcode < 0 && LEVOFF >= NEQD && STRUC.ubound(1) >= 3 &&
                               (STRUC(3, 1) == 0 || STRUC(3, 1) == 8);
    // The mirrored partners Q((x, i'), (y, i)) of an off-diagonal pair are deferred to the row of
    // (x, i'): bucket i' collects (i, v) in ascending i, so that each row is again one forward scan
    // instead of a scan from its top per partner (rows of sires are long).
    std::vector<i8b> bstart, bfill, bi;
    std::vector<wp> bv;
    if (!diagonal_only && P > 1) {
      if (!allocate(eh, bstart, nK + 1, nK + 1) || !allocate(eh, bfill, nK, nK))
        return;
      // Counting at index col and then summing makes bstart[i' - 1] the start of bucket i'. For K
      // entries in columns 1, 1 and 2 the counts 0, 2, 1 become 0, 2, 3: bucket 1 starts at 0 and
      // bucket 2 at 2.
      for (std::size_t k = 0; k < K.col.size(); ++k)
        ++bstart[static_cast<std::size_t>(K.col[k])];
      for (i8b i = 1; i <= nK; ++i) // the diagonal entries are counted too: a little room to spare
        bstart[static_cast<std::size_t>(i)] += bstart[static_cast<std::size_t>(i - 1)];
      if (!allocate(eh, bi, bstart.back(), bstart.back()) || !allocate(eh, bv, bstart.back(), bstart.back()))
        return;
    }
    for (i8b x = 1; x <= P; ++x) {
      const i8b ax = (x - 1) / qb + 1, bx = (x - 1) % qb + 1;
      for (i8b y = diagonal_only ? x : 1; y <= x; ++y) {
        const i8b ay = (y - 1) / qb + 1, by = (y - 1) % qb + 1;
        const bool off_diagonal = x > y;
        if (off_diagonal)
          std::fill(bfill.begin(), bfill.end(), 0);
        wp acc = 0.0;
        for (i8b i = 1; i <= nK; ++i) {
          const i8b r = eq(ax, i, bx);
          // The cursor is set once per row and carried through the inner loop, which is why the
          // ascending column order of K matters.
          i8b pos = in_dense ? 0 : IXROW(r);
          const auto s = static_cast<std::size_t>(K.start[static_cast<std::size_t>(i - 1)]);
          const auto e = static_cast<std::size_t>(K.start[static_cast<std::size_t>(i)]);
          for (std::size_t k = s; k < e; ++k) {
            const i8b i2 = K.col[k];
            const i8b cy = eq(ay, i2, by); // never above r: the forward scan of row r holds
            const wp q1 = in_dense ? dense(d0 + pk(r, cy)) : k7vxij(eh, *store, pos, cy);
            if (eh.terminate)
              return;
            if (q1 == 0.0)
              continue;
            // For x = y the mirrored element of Q is the same number, so an entry below the
            // diagonal counts twice: K = 0.5 and Q = 4 add 4. For x > y the two elements differ,
            // and the mirrored one is added by the second pass below.
            acc += K.val[k] * (i2 < i && !off_diagonal ? 2.0 * q1 : q1);
            if (i2 < i && off_diagonal) {
              const auto b = static_cast<std::size_t>(i2 - 1);
              const auto at = static_cast<std::size_t>(bstart[b] + bfill[b]++);
              bi[at] = i;
              bv[at] = K.val[k];
            }
          }
        }
        for (i8b i2 = 1; off_diagonal && i2 <= nK; ++i2) {
          const auto b = static_cast<std::size_t>(i2 - 1);
          const i8b r = eq(ax, i2, bx);
          i8b pos = in_dense ? 0 : IXROW(r);
          for (i8b k = bstart[b]; k < bstart[b] + bfill[b]; ++k) {
            // With ax = ay the partner lies above r, because i exceeds i2: for qb = 2, r = eq(1,
            // 1, 2) is LEVOFF + 3 and cy = eq(1, 2, 1) is LEVOFF + 4. Such pairs go through qsym,
            // which swaps the subscripts and starts at the top of the larger row.
            const i8b cy = eq(ay, bi[static_cast<std::size_t>(k)], by);
            const wp q2 = in_dense || cy > r ? qsym(r, cy) : k7vxij(eh, *store, pos, cy);
            if (eh.terminate)
              return;
            acc += bv[static_cast<std::size_t>(k)] * q2;
          }
        }
        W(w0 + pk(x, y)) += acc;
      }
    }
  });
}

namespace {

// Sum over rows i = 1..rows of the server's rows (order `order`) of v W(i, l), entries l <= i, v != 0.
bool row_contraction(error_handler &eh, wp &S, i8b rows, i8b order, fspan1<const wp> W,
                     fspan1<const i8b> record, fspan2<const i8b> struc, ainv_mtxs &work, i8b code,
                     const i8b *extra, const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw) {
  S = 0.0;
  std::vector<wp> vals;
  std::vector<i8b> cols;
  k7vvar_cursors wv;
  if (!allocate(eh, vals, order, order) || !allocate(eh, cols, order, order))
    return false;
  const i8b w0 = W.lbound() - 1;
  for (i8b i = 1; i <= rows; ++i) {
    i8b cnt = 0;
    if (!fetch_row(eh, k7vvrw, i, order, vals.data(), cols.data(), cnt, record, struc, work, code, extra,
                   amtxs, wv))
      return false;
    // Columns ascend, so the loop can stop at the diagonal. W has no upper triangle, and an
    // off-diagonal pair therefore enters S once, without doubling.
    for (i8b e = 0; e < cnt && cols[e] <= i; ++e) {
      const wp v = vals[cols[e] - 1];
      if (v != 0.0)
        S += v * W(w0 + pk(i, cols[e]));
    }
  }
  return true;
}

void out_of_kilter(error_handler &eh, i8b s) {
  eh.eht_add({.message = "out of kilter", .etype = ehs_internal, .iv = s});
}

} // namespace

// Adds the scores of structure s, chosen by its class t, from the packed matrix W of order q. Only
// the parameter loop for the remaining positive classes advances p and ip, by one per parameter;
// the other branches leave both where they were. That loop's branch may also rearrange W in place,
// so the caller cannot count on W afterwards.
void k7vsce(error_handler &eh, const scored_structure &x, i8b n, i8b q, wp c, fspan1<wp> scores, i8b &p,
            i8b &ip, fspan1<wp> W, const score_structures_view &st, const row_requests &rows) {
  eht_scope scope(eh, "K7VSCE");
  guarded(eh, [&] {
    const i8b s = x.s, t = x.t, b = x.b, compK = x.compK, compR = x.compR;
    const fspan2<const i8b> STRUC = st.STRUC, strrec = st.strrec, parrec = st.parrec, PARPOS = st.PARPOS;
    const fspan1<const wp> T = st.tau;
    ainv_mtxs &work = rows.work;
    const ainv_mtxs &amtxs = rows.known;
    const k7vvrw_fn &k7vvrw = rows.serve;
    const i8b *const extra = rows.extra;
    const i8b B = STRUC(15, s) > 1 ? STRUC(15, s) : 1;
    const i8b w0 = W.lbound() - 1;
    const auto w = [&](i8b i, i8b j) -> wp & { return W(w0 + pk(i, j)); };
    // The cast comes before the division so that an odd n keeps its half: n = 5 gives 2.5.
    const wp half_n = static_cast<wp>(n) / 2;
    const i8b h = q / 2;
    // With B = 2 only the second half of the order is scored, and no T term is subtracted. For q =
    // 4, w(3, 3) and w(4, 4) go to scores(p) and scores(p + 1). This test must precede the general
    // ones for the same classes.
    if (B == 2 && t == 8) {
      for (i8b k = h + 1; k <= q; ++k)
        scores(p + k - h - 1) += w(k, k);
      return;
    }
    if (B == 2 && t == 9) {
      i8b k = 0;
      for (i8b i = h + 1; i <= q; ++i)
        for (i8b j = h + 1; j <= i; ++j)
          scores(p + k++) += w(i, j);
      return;
    }
    if (t == 9) {
      for (i8b k = 1; k <= q * (q + 1) / 2; ++k)
        scores(p + k - 1) += W(w0 + k) - half_n * T(ip + k - 1);
      return;
    }
    if (t == 8) {
      for (i8b k = 1; k <= q; ++k)
        scores(p + k - 1) += w(k, k) - half_n * T(ip + k - 1);
      return;
    }
    if (t == 0) {
      for (i8b k = 1; k <= q; ++k)
        scores(p) += w(k, k);
      scores(p) += -half_n * T(ip);
      return;
    }
    if (t > 0) {
      if (b < 2) {
        // A companion equal to s stands for the next structure. It is scored only if it exists,
        // has order n and exactly one parameter, and names a parameter record; otherwise this part
        // is passed over without an error.
        const i8b comp = compR == s ? s + 1 : compR;
        if (comp >= 1 && comp <= STRUC.ubound(2) && STRUC(1, comp) == n && STRUC(2, comp) == 1 &&
            STRUC(4, comp) >= 1) {
          wp S = 0.0;
          if (!row_contraction(eh, S, q, q, W, strrec.column(s).section(4, 6, 4), columns_from(STRUC, comp),
                               work, 0, extra, amtxs, k7vvrw))
            return;
          // For n = 10, q = 2, c = 2 and S = 30 this adds (-10 + 15) / 2 = 2.5, at the parameter's
          // own position rather than at p.
          scores(PARPOS(1, STRUC(4, comp))) += (-static_cast<wp>(n * q) / 2 + S / c) / c;
        }
      }
      const i8b qB = q / B;
      // Moves the lower right block to the top and clears the rest: for q = 4, w(3, 3), w(4, 3)
      // and w(4, 4) become positions 1 to 3, and 4 to 10 are zeroed. The companion's contraction
      // above reads W at full order q and so has to come first.
      if (B == 2) {
        for (i8b i = 1; i <= qB; ++i)
          for (i8b j = 1; j <= i; ++j)
            w(i, j) = w(i + qB, j + qB);
        for (i8b k = pk(qB, qB) + 1; k <= pk(q, q); ++k)
          W(w0 + k) = 0.0;
      }
      const i8b word = b >= 1 ? b : 1;
      for (i8b k = 1; k <= STRUC(2, s); ++k) {
        // The first STRUC(5, s) parameters get selector 0 and the later ones count from 1. With
        // STRUC(5, s) = 1 and three parameters the codes are 0, 1, 2, or 0, -1, -2 when b is 4 or
        // more.
        i8b code = std::max<i8b>(k - STRUC(5, s), 0);
        if (b >= 4)
          code = -code;
        wp S = 0.0;
        if (!row_contraction(eh, S, qB, qB, W, parrec.column(STRUC(4, s) + k - 1).section(word, 6, word),
                             columns_from(STRUC, s), work, code, extra, amtxs, k7vvrw))
          return;
        scores(p) += -half_n * T(ip) + S / c;
        ++p;
        ++ip;
      }
      return;
    }
    // A known matrix with one scale parameter.
    if (compK < 1 || compK > STRUC.ubound(2) || (STRUC(1, compK) != q && STRUC(3, compK) != t) ||
        STRUC(4, s) == 0) {
      // Only negative classes get this far. A match of either the order q or the class t is enough
      // for compK to be accepted.
      out_of_kilter(eh, s);
      return;
    }
    wp S = 0.0;
    if (!row_contraction(eh, S, q, q, W, strrec.column(compK).section(4, 6, 4), columns_from(STRUC, compK),
                         work, 0, extra, amtxs, k7vvrw))
      return;
    i8b pos = 0, start = 0;
    work.amtxs_pos_integer_i8b(strrec(3, s), pos, nullptr, &start, &eh);
    if (pos == 0) {
      out_of_kilter(eh, s);
      return;
    }
    // The current scale value is read from the working store through strrec(3, s). With q = 100, n
    // = 2, S = 240 and g = 2 the score grows by (-100 + 120) / 2 = 10.
    const wp g = work.m(pos).AINV(start);
    scores(PARPOS(1, STRUC(4, s))) += (-static_cast<wp>(q * n) / 2 + S / g) / g;
  });
}

// Walks down the entry numbers from position until the key is no longer below the wanted one, and
// adds only on an exact match. Position never moves back up, so successive calls on a row need
// ascending keys. If entries 5, 4, 3 have keys 2, 4, 7, key 5 stops at entry 3 and its value is
// dropped.
void k7vscc(fspan1<wp> values, const sparse_mtx_llist &container, i8b &position, i8b key, wp value) {
  i8b e = position;
  while (e >= 1 && container.IX(1, e) < key)
    --e;
  position = e;
  if (e >= 1 && container.IX(1, e) == key)
    values(e) += value;
}

void k7vscc_in_row(fspan1<wp> values, const sparse_mtx_llist &container, i8b &position, i8b floor, i8b key,
                   wp value) {
  const i8b *ix = container.IX.data() - 2; // ix[2e] is IX(1, e)
  auto below = [&](i8b e) { return ix[2 * e] < key; };
  i8b e = position;
  // Doubling steps replace the linear walk. From entry 20 with floor 1 the probes are 19, 17 and
  // 13; if 13 is the first whose key is not below, the answer lies from 13 up to 16.
  if (e >= 1 && e >= floor && below(e)) {
    // below(hi) holds; find the highest entry from hi down whose key is not below, within the row.
    i8b hi = e, step = 1, lo = 0;
    for (;;) {
      const i8b probe = hi - step;
      if (probe <= floor) {
        lo = floor;
        break;
      }
      if (!below(probe)) {
        lo = probe;
        break;
      }
      hi = probe;
      step *= 2;
    }
    if (below(lo)) {
      e = lo; // the whole row is below the key: scan on past it
    } else {
      // Throughout the bisection hi is below the key and lo is not, so lo ends as the highest
      // entry that can match.
      while (hi - lo > 1) {
        const i8b mid = lo + (hi - lo) / 2;
        (below(mid) ? hi : lo) = mid;
      }
      e = lo;
    }
  }
  // The plain walk does the final comparison and the addition, so both versions treat a missing
  // key alike.
  k7vscc(values, container, e, key, value);
  position = e;
}

// With M the matrix whose rows the server delivers, adds the lower triangle of M'SM to T and sets
// trace to the trace of SM. T is accumulated, so the caller decides its starting content; for L <
// 1 it is left untouched.
void k7vscm(error_handler &eh, fspan1<const wp> S, i8b L, ainv_mtxs &work, fspan1<const i8b> record,
            fspan2<const i8b> struc, wp &trace, fspan1<wp> T, const ainv_mtxs &amtxs,
            const k7vvrw_fn &k7vvrw) {
  eht_scope scope(eh, "K7VSCM");
  guarded(eh, [&] {
    if (L < 1) {
      trace = 0.0;
      return;
    }
    i8b LL = 0;
    if (!checked_product(eh, L, L, LL))
      return;
    std::vector<wp> M, w, row;
    std::vector<i8b> cols;
    if (!allocate(eh, M, LL, LL) || !allocate(eh, w, L, LL) || !allocate(eh, row, L, LL) ||
        !allocate(eh, cols, L, LL))
      return;
    trace = 0.0;
    const i8b s0 = S.lbound() - 1, t0 = T.lbound() - 1;
    const auto s = [&](i8b i, i8b j) {
      iwb mx = 0;
      return S(s0 + l_ih(i, j, mx));
    };
    // Column u of M holds the server's row u. Columns that a row omits are not written here, yet
    // the sums below read them, so they depend on M starting at zero.
    const auto m = [&](i8b k, i8b u) -> wp & { return M[static_cast<std::size_t>((k - 1) + (u - 1) * L)]; };
    k7vvar_cursors wv;
    for (i8b u = 1; u <= L; ++u) {
      i8b cnt = 0;
      if (!fetch_row(eh, k7vvrw, u, L, row.data(), cols.data(), cnt, record, struc, work, 0, &struc(3, 1),
                     amtxs, wv))
        return;
      for (i8b e = 0; e < cnt; ++e)
        m(cols[e], u) = row[cols[e] - 1];
      for (i8b j = 1; j <= L; ++j) {
        wp a = 0.0;
        for (i8b e = 0; e < cnt; ++e)
          a += s(j, cols[e]) * m(cols[e], u);
        w[j - 1] = a;
      }
      // Row u of T needs only columns 1 to u of M, which are loaded by now, so one pass over the
      // rows is enough.
      for (i8b k = 1; k <= u; ++k) {
        wp a = 0.0;
        for (i8b l = 1; l <= L; ++l)
          a += w[l - 1] * m(l, k);
        T(t0 + pk(u, k)) += a;
      }
      trace += w[u - 1];
    }
    // Where T has an exact zero on diagonal l and a nonzero one on a later r, the accumulated T(r,
    // l) is replaced by S(r, l). For L = 2 with T(1, 1) = 0 and T(2, 2) = 3, packed position 2
    // receives S(2, 1).
    for (i8b l = 1; l < L; ++l) {
      if (T(t0 + pk(l, l)) != 0.0)
        continue;
      for (i8b r = l + 1; r <= L; ++r)
        if (T(t0 + pk(r, r)) != 0.0)
          T(t0 + pk(r, l)) = s(r, l);
    }
  });
}

} // namespace ondrel
