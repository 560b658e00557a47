/*
 * Combines the selected inverse with Kronecker products of structure rows, one row at a time, so
 * the full product matrix is not formed. An odometer object steps through the levels of a term,
 * asks the row server for the rows of the components it steps, and expands them into one sparse
 * row with ascending columns. k7vsca sums that row against the inverse into a half trace, while
 * k7vscb gathers it into a packed matrix over the level pairs of one component. set_up must
 * succeed first, and each component must hold a row, by fetch or unit, before build runs. Both
 * kernels read the inverse up to the diagonal and rely on symmetry for the rest.
 */
#include "engine/iteration/score_kernels.hpp"

#include "engine/iteration/score_kernels_detail.hpp"
#include "engine/solver/k7vxij.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <utility>

namespace ondrel {

namespace score_detail {

// Reports an overflow as a memory failure carrying the left operand a, not the sum. r is written
// even then, with the wrapped value, so callers must test the result before using r.
bool checked_sum(error_handler &eh, i8b a, i8b b, i8b &r) {
  if (__builtin_add_overflow(a, b, &r)) {
    memory_failure(eh, a);
    return false;
  }
  return true;
}

bool checked_product(error_handler &eh, i8b a, i8b b, i8b &r) {
  if (__builtin_mul_overflow(a, b, &r)) {
    memory_failure(eh, a);
    return false;
  }
  return true;
}

// Serves one row and checks it before a kernel may use it. On success cols lists count columns in
// strictly ascending order; false means the caller must stop.
bool fetch_row(error_handler &eh, const k7vvrw_fn &k7vvrw, i8b row, i8b order, wp *vals, i8b *cols,
               i8b &count, fspan1<const i8b> record, fspan2<const i8b> struc, ainv_mtxs &work, i8b code,
               const i8b *extra, const ainv_mtxs &amtxs, k7vvar_cursors &wv) {
  if (!k7vvrw) {
    eh.eht_add({.message = "the row server of the variance structures is not implemented yet",
                .ecode = ehc_not_implemented});
    return false;
  }
  // The server takes the row as a zero-based predecessor: row 1 is requested with index 0.
  i8b index = row - 1;
  count = 0;
  k7vvrw(eh, fspan1<wp>(vals, 1, order), fspan1<i8b>(cols, 1, order), count, index, order, record, struc,
         work, code, extra, amtxs, wv);
  if (eh.terminate)
    return false;
  // The columns become offsets into the value segments and the scans of the inverse move one way
  // only, so a column out of range, repeated or out of order must not get through. An empty row
  // passes.
  bool ok = count >= 0 && count <= order;
  for (i8b k = 0; ok && k < count; ++k)
    ok = cols[k] >= 1 && cols[k] <= order && (k == 0 || cols[k] > cols[k - 1]);
  if (!ok)
    eh.eht_add({.message = "row server returned a row outside the order of the structure",
                .etype = ehs_internal,
                .iv = row});
  return ok;
}

} // namespace score_detail

using namespace score_detail;

void k7vsct(wp &result, const farray1<wp> &v, const farray1<wp> &A, iwb lo, iwb hi) {
  result = 0.0;
  for (iwb i = lo; i <= hi; ++i) {
    // Offset of row i counted from the start of the whole triangle, not from lo. With v = (1, 3)
    // and A = (2, 1, 4) over rows 1..2, the rows add 1 and 3 (6 + 1) = 21, giving 22, half of v'Av
    // = 44.
    const iwb row = i * (i - 1) / 2;
    wp s = v(i) * 0.5 * A(row + i);
    for (iwb j = lo; j < i; ++j)
      s += A(row + j) * v(j);
    result += v(i) * s;
  }
}

namespace {

// The odometer over the components of a direct-product term and the Kronecker row of their current
// rows. Component k's row lives in its own segment: values at their column numbers, columns listed.
class kron_rows {
public:
  // The handler, the working store, the known-matrix store and the server are held by reference
  // and must outlive the object.
  kron_rows(error_handler &eh, fspan2<const i8b> STRUC, fspan2<const i8b> strrec, ainv_mtxs &work,
            const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw)
      : eh_(eh), STRUC_(STRUC), strrec_(strrec), work_(work), amtxs_(amtxs), k7vvrw_(k7vvrw) {}

  // Orders, strides and working vectors for m components; extra_size is added to the reported length.
  bool set_up(i8b m, i8b extra_size) {
    m_ = m;
    if (m < 1 || STRUC_.ubound(2) < m || strrec_.ubound(2) < m || STRUC_.ubound(1) < 5 ||
        strrec_.ubound(1) < 6) {
      eh_.eht_add({.message = "score kernel: the structure section is shorter than the term",
                   .etype = ehs_internal,
                   .iv = m});
      return false;
    }
    // Slot 0 stays unused so that the component number is the subscript.
    q_.assign(static_cast<std::size_t>(m + 1), 0);
    stride_ = off_ = idx_ = cnt_ = q_;
    N_ = 1;
    i8b sumq = 0;
    // Runs from the last component back so that it gets stride 1 and each earlier one the product
    // of the orders behind it. Orders 2, 3, 4 give strides 12, 4, 1 and N = 24.
    for (i8b k = m; k >= 1; --k) {
      q_[k] = STRUC_(1, k);
      if (q_[k] < 1) {
        eh_.eht_add({.message = "score kernel: a component of the term has no levels",
                     .etype = ehs_internal,
                     .iv = k});
        return false;
      }
      stride_[k] = N_;
      if (!checked_product(eh_, N_, q_[k], N_) || !checked_sum(eh_, sumq, q_[k], sumq))
        return false;
    }
    // Start of each component's segment in vals_ and cols_; orders 2, 3, 4 give 0, 2, 5.
    for (i8b k = 1, o = 0; k <= m; o += q_[k], ++k)
      off_[k] = o;
    i8b len = 0;
    if (!checked_sum(eh_, N_, sumq, len) || !checked_sum(eh_, len, 1, len))
      return false;
    // The length named in a failure message, not the size of any one vector: the segments need
    // sumq and the Kronecker rows N, which bounds the product of the component counts.
    const i8b reported = std::max(len, extra_size);
    return allocate(eh_, vals_, sumq, reported) && allocate(eh_, cols_, sumq, reported) &&
           allocate(eh_, kc_, N_, reported) && allocate(eh_, kv_, N_, reported) &&
           allocate(eh_, kc2_, N_, reported) && allocate(eh_, kv2_, N_, reported);
  }

  i8b N() const { return N_; }
  i8b q(i8b k) const { return q_[k]; }
  i8b stride(i8b k) const { return stride_[k]; }
  i8b index(i8b k) const { return idx_[k]; }

  // Row i of component k for request `code` with the given record and extra argument.
  bool fetch(i8b k, i8b i, i8b code, fspan1<const i8b> record, const i8b *extra) {
    idx_[k] = i;
    return fetch_row(eh_, k7vvrw_, i, q_[k], &vals_[off_[k]], &cols_[off_[k]], cnt_[k], record,
                     columns_from(STRUC_, k), work_, code, extra, amtxs_, wv_);
  }
  // The segment of component k holds the single entry (1, 1).
  void unit(i8b k) {
    idx_[k] = 1;
    cnt_[k] = 1;
    cols_[off_[k]] = 1;
    vals_[off_[k]] = 1.0;
  }
  i8b count(i8b k) const { return cnt_[k]; }
  i8b column(i8b k, i8b e) const { return cols_[off_[k] + e]; }
  // Takes a column number, not a list position: values lie at their columns, while cols_ is packed
  // from the start of the segment.
  wp value(i8b k, i8b col) const { return vals_[off_[k] + col - 1]; }

  // The Kronecker row of the current component rows, ascending columns: kc()[0..klen()-1].
  void build() {
    kc_[0] = 1;
    kv_[0] = 1.0;
    klen_ = 1;
    // Going from the fastest component outwards keeps the columns ascending without a sort, since
    // the columns so far never exceed the stride of component k. With orders 2 and 3, columns 1, 3
    // of the last and 1, 2 of the first give 1, 3 and then 1, 3, 4, 6. A component with an empty
    // row empties the result.
    for (i8b k = m_; k >= 1; --k) {
      i8b n = 0;
      for (i8b e = 0; e < cnt_[k]; ++e) {
        const i8b col = column(k, e);
        const i8b shift = (col - 1) * stride_[k];
        const wp val = value(k, col);
        for (i8b x = 0; x < klen_; ++x) {
          kc2_[n] = kc_[x] + shift;
          kv2_[n] = kv_[x] * val;
          ++n;
        }
      }
      std::swap(kc_, kc2_);
      std::swap(kv_, kv2_);
      klen_ = n;
    }
  }
  i8b klen() const { return klen_; }
  const std::vector<i8b> &kc() const { return kc_; }
  const std::vector<wp> &kv() const { return kv_; }

private:
  error_handler &eh_;
  fspan2<const i8b> STRUC_, strrec_;
  ainv_mtxs &work_;
  const ainv_mtxs &amtxs_;
  const k7vvrw_fn &k7vvrw_;
  i8b m_ = 0, N_ = 0, klen_ = 0;
  std::vector<i8b> q_, stride_, off_, idx_, cnt_, cols_, kc_, kc2_;
  std::vector<wp> vals_, kv_, kv2_;
  k7vvar_cursors wv_;
};

fspan1<const i8b> from_word(fspan2<const i8b> records, i8b column, i8b word) {
  return records.column(column).section(word, 6, word);
}

bool valid_store(error_handler &eh, fspan1<const i8b> IXROW, i8b LEVOFF, i8b N) {
  // Level c is equation LEVOFF + 1 + c, so the row ends read are LEVOFF + 2 to LEVOFF + 1 + N; an
  // offset of 10 with 6 levels needs 12 to 17.
  if (LEVOFF < 0 || IXROW.lbound() > LEVOFF + 2 || IXROW.ubound() < LEVOFF + 1 + N) {
    eh.eht_add({.message = "score kernel: the row ends of the selected inverse do not cover the term",
                .etype = ehs_internal,
                .iv = LEVOFF + 1 + N});
    return false;
  }
  return true;
}

} // namespace

void k7vsca(error_handler &eh, i8b j, i8b m, i8b LEVOFF, ainv_mtxs &work, wp &SCORE, fspan2<const i8b> STRUC,
            fspan2<const i8b> strrec, fspan1<const i8b> parrec, i8b cj, fspan1<const i8b> IXROW,
            const sparse_mtx_llist &store, const i8b *extra, const ainv_mtxs &amtxs,
            const k7vvrw_fn &k7vvrw) {
  eht_scope scope(eh, "K7VSCA");
  SCORE = 0.0;
  guarded(eh, [&] {
    kron_rows kr(eh, STRUC, strrec, work, amtxs, k7vvrw);
    if (!kr.set_up(m, 0))
      return;
    if (j < 1 || j > m || !valid_store(eh, IXROW, LEVOFF, kr.N())) {
      if (!eh.terminate)
        eh.eht_add({.message = "score kernel: component out of range", .etype = ehs_internal, .iv = j});
      return;
    }
    // Every component is served with its own class (as in k7vscb): a known matrix beside the scored
    // component is read as that matrix, not as the scored component's class says.
    (void)extra;
    const auto extra_of = [&](i8b k) { return &STRUC(3, k); };
    const auto fetch = [&](i8b k, i8b i) {
      // Only component j is asked for cj with the parameter's record; the others give their own
      // matrices, so the built row is a row of D.
      return k == j ? kr.fetch(k, i, cj, parrec.section(4, 6, 4), extra_of(k))
                    : kr.fetch(k, i, 0, from_word(strrec, k, 4), extra_of(k));
    };
    for (i8b c = 1; c <= kr.N(); ++c) {
      for (i8b k = m; k >= 1; --k) { // the odometer: the last component moves fastest
        // A component at its last row wraps to 1 and lets the loop carry to the one before it.
        // With orders 2 and 3, the step from level 3 to 4 takes the rows from (1, 3) to (2, 1).
        // Components left of the stopping point keep their fetched rows.
        const i8b i = c == 1 ? 1 : kr.index(k) % kr.q(k) + 1;
        if (!fetch(k, i))
          return;
        if (c > 1 && i != 1)
          break;
      }
      kr.build();
      const i8b r = LEVOFF + 1 + c;
      // Shared by all look-ups of this row, which move it along the stored elements; this works
      // because the columns of the Kronecker row ascend.
      i8b pos = IXROW(r);
      for (i8b e = 0; e < kr.klen(); ++e) {
        const i8b cc = kr.kc()[e];
        if (cc > c)
          break;
        const wp qv = k7vxij(eh, store, pos, LEVOFF + 1 + cc) * kr.kv()[e];
        if (eh.terminate)
          return;
        // tr(Q D) counts each off-diagonal pair twice and the diagonal once, so half the trace
        // takes the lower elements whole and the diagonal halved.
        SCORE += cc == c ? qv / 2 : qv;
        if (cc == c)
          break;
      }
    }
  });
}

void k7vscb(error_handler &eh, i8b j, i8b m, i8b LEVOFF, farray1<wp> &WJ, ainv_mtxs &work,
            fspan2<const i8b> STRUC, fspan2<const i8b> strrec, fspan1<const i8b> IXROW,
            const sparse_mtx_llist &store, const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw) {
  eht_scope scope(eh, "K7VSCB");
  guarded(eh, [&] {
    WJ.deallocate();
    if (j < 1 || j > m || STRUC.ubound(2) < j || STRUC.ubound(1) < 3) {
      eh.eht_add({.message = "score kernel: component out of range", .etype = ehs_internal, .iv = j});
      return;
    }
    const i8b qj = STRUC(1, j);
    i8b npk = 0;
    if (qj < 1 || !checked_product(eh, qj, qj + 1, npk)) {
      if (!eh.terminate)
        eh.eht_add({.message = "score kernel: a component of the term has no levels",
                    .etype = ehs_internal,
                    .iv = j});
      return;
    }
    // Divided only after the overflow check; one of qj and qj + 1 is even, so the division is
    // exact (order 3: 12 / 2 = 6).
    npk /= 2;
    kron_rows kr(eh, STRUC, strrec, work, amtxs, k7vvrw);
    if (!kr.set_up(m, npk) || !valid_store(eh, IXROW, LEVOFF, kr.N()))
      return;
    try {
      WJ.allocate(1, npk, 0.0);
    } catch (const std::bad_alloc &) {
      memory_failure(eh, std::max(npk, kr.N() + 1));
      return;
    }
    // Class 9 needs every pair (a, b), so no pattern is fetched and b runs over 1..qj.
    const bool all_pairs = STRUC(3, j) == 9;
    const auto extra_of = [&](i8b k) { return &STRUC(3, k); };
    // The pattern of R_j, row a's columns at pat[pstart[a-1] .. pstart[a]-1], fetched once.
    std::vector<i8b> pstart, pat;
    if (!all_pairs) {
      if (!allocate(eh, pstart, qj + 1, qj + 1))
        return;
      for (i8b a = 1; a <= qj; ++a) {
        if (!kr.fetch(j, a, 0, from_word(strrec, j, 4), extra_of(j)))
          return;
        for (i8b e = 0; e < kr.count(j); ++e)
          pat.push_back(kr.column(j, e));
        // End of row a and start of the next: rows with columns {1} and {1, 2} give ends 1 and 3.
        pstart[static_cast<std::size_t>(a)] = static_cast<i8b>(pat.size());
      }
    }
    // Must follow the pattern loop, which uses the same segment. Component j stays at level 1 from
    // here on, and its own level enters through the strides below.
    kr.unit(j);
    const i8b P_after = kr.stride(j);
    const i8b block = qj * P_after; // one before-index
    const i8b combos = kr.N() / qj;
    // Steps the odometer over the other components only. Each combination's Kronecker row is built
    // once and serves all qj levels of component j.
    for (i8b g = 1; g <= combos; ++g) {
      bool moved = false;
      for (i8b k = m; k >= 1 && !moved; --k) {
        if (k == j)
          continue;
        const i8b i = g == 1 ? 1 : kr.index(k) % kr.q(k) + 1;
        if (!kr.fetch(k, i, 0, from_word(strrec, k, 4), extra_of(k)))
          return;
        moved = g > 1 && i != 1;
      }
      kr.build();
      i8b c0 = 1; // the level of this combination with component j at 1
      for (i8b k = 1; k <= m; ++k)
        c0 += (kr.index(k) - 1) * kr.stride(k);
      const i8b nE = kr.klen();
      const auto &E = kr.kc();
      const auto &V = kr.kv();
      for (i8b a = 1; a <= qj; ++a) {
        // Moving component j from level 1 to a shifts the level by a - 1 strides and leaves the
        // other components' indices alone.
        const i8b c = c0 + (a - 1) * P_after;
        i8b pos = IXROW(LEVOFF + 1 + c);
        const i8b nb =
            all_pairs ? qj : pstart[static_cast<std::size_t>(a)] - pstart[static_cast<std::size_t>(a - 1)];
        const i8b *bcols = all_pairs ? nullptr : pat.data() + pstart[static_cast<std::size_t>(a - 1)];
        // Visit the columns c' = e + (b-1) P_after in ascending order: by before-index of e, then b,
        // then e within the before-index; stop at the first column above c.
        bool done = false;
        // With orders 2, 3, 2 and j = 2 the stride is 2 and the block 6. Entries 1, 2, 7, 8 form
        // the groups {1, 2} and {7, 8}, and b = 1..3 turns the first into 1 to 6 before the second
        // starts at 7. Running b outermost would go back from 8 to 3 and break the one-way scan.
        for (i8b g0 = 0; g0 < nE && !done;) {
          const i8b grp = (E[g0] - 1) / block;
          i8b g1 = g0;
          while (g1 < nE && (E[g1] - 1) / block == grp)
            ++g1;
          for (i8b ib = 0; ib < nb && !done; ++ib) {
            const i8b b = all_pairs ? ib + 1 : bcols[ib];
            for (i8b e = g0; e < g1; ++e) {
              const i8b cc = E[e] + (b - 1) * P_after;
              // The columns ascend across all three loops, so nothing later can lie at or below
              // the diagonal; done ends the outer two.
              if (cc > c) {
                done = true;
                break;
              }
              if (V[e] == 0.0)
                continue;
              const wp t = k7vxij(eh, store, pos, LEVOFF + 1 + cc) * V[e];
              if (eh.terminate)
                return;
              // The larger index picks the packed row. A pair of levels is met once, from its
              // higher level, which may carry the smaller index of component j; b > a then lands
              // in the same cell.
              WJ(b <= a ? a * (a - 1) / 2 + b : b * (b - 1) / 2 + a) += t;
              // For b == a both orders of the two levels belong to the same diagonal cell, but
              // only the one below the diagonal is visited, so it is added a second time. The
              // element with cc == c counts once.
              if (b == a && cc < c)
                WJ(a * (a + 1) / 2) += t;
            }
          }
          g0 = g1;
        }
      }
    }
  });
}

} // namespace ondrel
