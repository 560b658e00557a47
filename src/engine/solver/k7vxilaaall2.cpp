#include "engine/solver/k7vxilaaall2.hpp"

#include "engine/solver/k7vxxail.hpp"

#include "foundation/blas_lapack.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <string>

namespace ondrel {

namespace {
constexpr i8b rows_max = 96; // leading dimension of the block
constexpr i8b group = 20;
} // namespace

void k7vxilaaall2(error_handler &eh, factor_arrays &f, wp *C, i8b &LXZ, i8b NDENSE, i8b &J, i8b n,
                  std::vector<wp> &fall, i8b lowest_row, i8b threads) {
  eht_scope scope(eh, "K7VXILAAALL2");
  sparse_mtx_llist &SMTX_A = f.SMTX_A;
  working_matrix &IL = f.work.IL;
  const farray1<i8b> &S = f.S;
  farray1<i8b> &LAKEYM = f.LAKEYM;
  farray1<wp> &D = f.D;
  wp &logdet = f.logdet;
  const farray2<i8b> &IORD = f.IORD;
  J = n;
  fall.clear();
  const i4b *key = IL.key.data() - 1;
  wp *value = IL.value.data() - 1;
  // Block extent: the trailing run n, n-1, ..., low of row n's keys.
  i8b low = n;
  for (i8b s = S(n + 1) - 2; s >= S(n) && key[s] == low - 1 && n - (low - 1) <= rows_max - 1; --s)
    --low;
  low = std::max({low, NDENSE + 1, lowest_row});
  // Key list: row low's keys, then low+1..n.
  std::vector<i8b> K;
  std::vector<wp> B, Y, W;
  std::vector<wp> H(rows_max + 1, 0.0);
  std::vector<i8b> used(rows_max, 0); // the earlier block rows a gathered row loses terms of
  try {
    for (i8b s = S(low); s < S(low + 1); ++s)
      K.push_back(key[s]);
    for (i8b e = low + 1; e <= n; ++e)
      K.push_back(e);
    Y.assign(static_cast<std::size_t>(rows_max * group), 0.0);
    // The products for a group of remaining rows, the block's width long: a panel of the system's
    // order would be cleared afresh by every call, hundreds of megabytes in a large model.
    W.assign(K.size() * static_cast<std::size_t>(group), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(static_cast<i8b>(K.size()), rows_max) * group});
    return;
  }
  const auto w = static_cast<i8b>(K.size());
  blas_int bw = 0, bn = 0;
  if (K.empty() || K.back() != n || !blas_int_from(w, bw) || !blas_int_from(n, bn)) {
    eh.eht_add({.message = "catastrophic INFILL, try again avoiding the CONTINUE directive or",
                .etype = ehs_internal});
    eh.eht_add({.message = "specifying the SNODE qualifer and send the job to the developers for debugging",
                .etype = ehs_continuation});
    return;
  }
  // Position of a key in K (keys ascend): binary search.
  auto where = [&](i8b k) -> i8b {
    const auto it = std::lower_bound(K.begin(), K.end(), k);
    return it != K.end() && *it == k ? static_cast<i8b>(it - K.begin()) : -1;
  };
  auto b = [&](i8b g, i8b j) -> wp & { return B[static_cast<std::size_t>(j * rows_max + g)]; }; // 0-based
  // Gathers working row e into block row g (0-based) and subtracts the earlier block rows.
  auto gather = [&](i8b g, i8b e, i8b xe) {
    for (i8b s = S(e); s < S(e + 1); ++s) {
      const i8b x = where(key[s]);
      if (x < 0)
        return false;
      b(g, x) = value[s];
    }
    // Column by column (contiguous in B), each element losing the earlier rows' terms in their order.
    i8b nz = 0;
    for (i8b i = 0; i < g; ++i)
      if (Y[static_cast<std::size_t>(i)] != 0.0)
        used[static_cast<std::size_t>(nz++)] = i;
    for (i8b j = 0; j <= xe; ++j) {
      wp *column = B.data() + j * rows_max;
      wp x = column[g];
      for (i8b k = 0; k < nz; ++k) {
        const i8b i = used[static_cast<std::size_t>(k)];
        x -= column[i] * Y[static_cast<std::size_t>(i)];
      }
      column[g] = x;
    }
    return true;
  };
  try {
    B.assign(static_cast<std::size_t>(rows_max * w), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = w * rows_max});
    return;
  }
  if (!gather(0, n, w - 1)) {
    eh.eht_add({.message = "catastrophic INFILL, try again avoiding the CONTINUE directive or",
                .etype = ehs_internal});
    eh.eht_add({.message = "specifying the SNODE qualifer and send the job to the developers for debugging",
                .etype = ehs_continuation});
    return;
  }
  H[0] = D(n);
  i8b s = 1;
  for (i8b g = 1; n - g >= low; ++g) {
    const i8b e = n - g, xe = where(e);
    wp sum = 0.0;
    for (i8b i = 0; i < g; ++i) {
      Y[static_cast<std::size_t>(i)] = b(i, xe) * H[static_cast<std::size_t>(i)];
      sum += b(i, xe) * Y[static_cast<std::size_t>(i)];
    }
    const wp pivot = value[S(e + 1) - 1] - sum;
    if (!(std::abs(pivot) >= D(e)) || key[S(e + 1) - 1] != e || IORD(1, IORD(2, e)) < 0)
      break;
    if (!gather(g, e, xe)) {
      eh.eht_add({.message = "catastrophic INFILL, try again avoiding the CONTINUE directive or",
                  .etype = ehs_internal});
      eh.eht_add({.message = "specifying the SNODE qualifer and send the job to the developers for debugging",
                  .etype = ehs_continuation});
      return;
    }
    logdet += std::log(std::abs(pivot));
    H[static_cast<std::size_t>(g)] = D(e) = 1.0 / pivot;
    ++s;
  }
  const i8b lowest = n - s + 1;
  // The factor rows of the accepted equations below n.
  for (i8b g = 1; g < s; ++g) {
    const i8b e = n - g;
    LAKEYM(e) = LXZ;
    for (i8b t = S(e); t < S(e + 1); ++t) {
      if (LXZ < 1) {
        eh.eht_add({.message = "array out of bounds: LXZ <= 0", .etype = ehs_internal});
        return;
      }
      SMTX_A.IX(1, LXZ) = key[t];
      SMTX_A.X(LXZ) = b(g, where(key[t]));
      --LXZ;
      ++SMTX_A.LX;
      if (key[t] >= e)
        break;
    }
  }
  for (i8b i = 0; i < s; ++i)
    fall.push_back(K[0] == 1 ? b(i, 0) * b(i, 0) * H[static_cast<std::size_t>(i)] : 0.0);

  // Remaining rows: list entries with keys below `lowest`, updated by the s accepted rows.
  const i8b Q0 = where(lowest);
  // Rows K[q..q+count-1] less the products in Wq (column t of length w for row K[q+t]); false when a
  // row lacks a key of the block.
  auto adjust = [&](i8b q, i8b count, const wp *Wq) {
    bool whole = true;
    for (i8b t = 0; t < count; ++t) {
      const i8b r = K[static_cast<std::size_t>(q + t)];
      const wp *col = Wq + t * w;
      if (r <= NDENSE) {
        wp *row = C + r * (r - 1) / 2;
        for (i8b u = 0; u <= q + t; ++u)
          row[K[static_cast<std::size_t>(u)]] -= col[u];
        continue;
      }
      i8b p = S(r);
      const i8b end = S(r + 1);
      for (i8b u = 0; u <= q + t; ++u) {
        const i8b want = K[static_cast<std::size_t>(u)];
        while (p < end && key[p] < want)
          ++p;
        if (p == end || key[p] != want) {
          whole = false;
          break;
        }
        value[p] -= col[u];
      }
    }
    return whole;
  };
  const char *trans = "T", *notrans = "N";
  const wp one = 1.0, zero = 0.0;
  const blas_int bs = static_cast<blas_int>(s), ld = rows_max, inc = 1;
  bool complete = true;
  i8b q = 0;
  const i8b singles = Q0 <= 40 ? Q0 : Q0 % group;
  for (; q < singles; ++q) {
    for (i8b i = 0; i < s; ++i)
      Y[static_cast<std::size_t>(i)] = b(i, q) * H[static_cast<std::size_t>(i)];
    const blas_int m = static_cast<blas_int>(q + 1);
    dgemv_(trans, &bs, &m, &one, B.data(), &ld, Y.data(), &inc, &zero, W.data(), &inc, 1);
    complete = adjust(q, 1, W.data()) && complete;
  }
  // Group k: rows K[q + k group ..] by one product; each group updates rows of its own, so groups may run
  // side by side with the same results: on up to `threads` threads, a thread per 2 10^6 multiply-adds.
  const i8b groups = (Q0 - singles) / group;
  const double updates = 0.5 * static_cast<double>(s) * static_cast<double>(Q0) * static_cast<double>(Q0);
  const int nt = static_cast<int>(
      std::clamp<i8b>(static_cast<i8b>(updates / 2e6), 1, std::max<i8b>(std::min(threads, groups), 1)));
  std::vector<std::vector<wp>> Ys(static_cast<std::size_t>(nt - 1)), Ws(static_cast<std::size_t>(nt - 1));
  try {
    for (std::size_t k = 0; k + 1 < static_cast<std::size_t>(nt); ++k) {
      Ys[k].assign(Y.size(), 0.0);
      Ws[k].assign(W.size(), 0.0);
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = w * group * nt});
    return;
  }
  auto group_update = [&](i8b k, wp *Yg, wp *Wg) {
    const i8b q0 = singles + k * group;
    for (i8b t = 0; t < group; ++t)
      for (i8b i = 0; i < s; ++i)
        Yg[t * rows_max + i] = b(i, q0 + t) * H[static_cast<std::size_t>(i)];
    const blas_int m = static_cast<blas_int>(q0 + group), gn = group;
    dgemm_(trans, notrans, &m, &gn, &bs, &one, B.data(), &ld, Yg, &ld, &zero, Wg, &bw, 1, 1);
    return adjust(q0, group, Wg);
  };
  if (nt <= 1) {
    for (i8b k = 0; k < groups; ++k)
      complete = group_update(k, Y.data(), W.data()) && complete;
  } else {
    std::atomic<bool> whole{true};
    // The last groups are the longest: dealt first.
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt)
    for (i8b k = groups - 1; k >= 0; --k) {
      const int me = omp_get_thread_num();
      wp *Yg = me == 0 ? Y.data() : Ys[static_cast<std::size_t>(me - 1)].data();
      wp *Wg = me == 0 ? W.data() : Ws[static_cast<std::size_t>(me - 1)].data();
      if (!group_update(k, Yg, Wg))
        whole.store(false, std::memory_order_relaxed);
    }
    complete = whole.load() && complete;
  }
  if (!complete) {
    eh.eht_add({.message = "IL insertion error XXAO 683 (" + std::to_string(n) + ")", .etype = ehs_internal});
    return;
  }
  J = lowest;
}

} // namespace ondrel
