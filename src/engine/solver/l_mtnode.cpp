#include "engine/solver/l_mtnode.hpp"

#include "foundation/blas_lapack.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b block_width = 200;

void storage_message(error_handler &eh) {
  eh.eht_add({.message = "unexpected issue with sparse matrix storage, not ordered as expected",
              .etype = ehs_internal,
              .terminate = true});
}

inline blas_int bi(i8b v) {
  return static_cast<blas_int>(v);
}

// Pieces 0..pieces-1 of `body`, through the helpers when there are any.
template <class F> void run_pieces(node_helpers *helpers, i8b pieces, F &body) {
  if (helpers == nullptr || pieces < 2) {
    for (i8b k = 0; k < pieces; ++k)
      body(k);
    return;
  }
  helpers->run(
      pieces, [](void *context, i8b k) { (*static_cast<F *>(context))(k); }, &body);
}

// l_getqr_vwva without the message: false when a row lacks a column of the list.
bool gather_columns(wp *block, i8b ld, i8b start, i8b nc, const i8b *list, const inverse_factor &f) {
  for (i8b c = 0; c < nc; ++c) {
    const i8b u = start + c; // the column's list entry; rows 0..u are filled
    wp *col = block + c * ld;
    std::fill(col, col + ld, 0.0);
    const i8b j = list[u];
    if (f.D[j] == 0.0)
      continue;
    if (j <= f.NDENSE) {
      const wp *row = f.P + j * (j - 1) / 2;
      for (i8b t = 0; t <= u; ++t)
        col[t] = row[list[t]];
      continue;
    }
    const i8b lo = f.LAKEYM[j - 1] + 1;
    i8b q = f.LAKEYM[j];
    if (q > lo && f.key[q] == 1)
      --q;
    i8b top = u; // entries from the inverted dense chain
    if (f.in_chain(j))
      while (top >= 0 && list[top] >= f.chain_lo) {
        col[top] = f.chain_at(j, list[top]);
        --top;
      }
    for (i8b t = 0; t <= top; ++t, --q) {
      q = seek_key(f.key, lo, q, list[t]);
      if (q < lo || f.key[q] != list[t]) // the row lacks list entry t
        return false;
      col[t] = f.val[q];
    }
  }
  return true;
}

} // namespace

bool l_getqr_vwva(error_handler &eh, wp *block, i8b ld, i8b start, i8b nc, const i8b *list,
                  const inverse_factor &f) {
  if (gather_columns(block, ld, start, nc, list, f))
    return true;
  storage_message(eh);
  return false;
}

void l_mtnode(error_handler &eh, const inverse_factor &f, i8b limit, i8b n, i8b pe, i8b i, i8b &last,
              mtnode_work &work, i8b split_from, node_helpers *helpers) {
  last = i - 1;
  const i8b np = n - 1; // pattern columns below i
  const i8b S = n + limit;
  // list: the pattern ascending, then the node equations; Mm: multipliers by list row and node column;
  // Pp: the products with the inverse, later the inverse rows of the node; G: a gathered block.
  std::vector<i8b> &list = work.list, &pos = work.pos;
  std::vector<wp> &Mm = work.Mm, &Pp = work.Pp, &G = work.G;
  try {
    list.resize(static_cast<std::size_t>(S));
    pos.resize(static_cast<std::size_t>(S));
    Mm.assign(static_cast<std::size_t>(S * limit), 0.0);
    Pp.assign(static_cast<std::size_t>(S * limit), 0.0);
    G.resize(static_cast<std::size_t>(std::max<i8b>(np, 1) * std::min(block_width, std::max<i8b>(np, 1))));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 0, .id = 10});
    return;
  }
  for (i8b t = 0; t < np; ++t)
    list[static_cast<std::size_t>(t)] = f.key[pe - t];
  list[static_cast<std::size_t>(np)] = i;

  // Node rows: each row's multipliers matched against the list; stop before a row that does not fit.
  i8b K = 0;
  for (i8b w = i; w <= f.N && K < limit && f.D[w] != 0.0; ++w) {
    const i8b own = np + K; // list row of w
    const i8b lo = f.LAKEYM[w - 1] + 1;
    i8b hi = f.LAKEYM[w];
    if (hi <= lo || f.key[hi] != 1)
      break;
    --hi;
    if (K > 0 && f.key[lo + 1] != w - 1)
      break;
    if (hi - lo > own)
      break;
    list[static_cast<std::size_t>(own)] = w;
    wp *m = Mm.data() + K * S;
    i8b t = 0;
    bool fits = true;
    for (i8b q = hi; q > lo && fits; --q) {
      while (t < own && list[static_cast<std::size_t>(t)] < f.key[q])
        ++t;
      fits = t < own && list[static_cast<std::size_t>(t)] == f.key[q];
      if (fits)
        m[t] = f.val[q] * f.D[w];
    }
    if (!fits) {
      std::fill(m, m + S, 0.0);
      break;
    }
    pos[static_cast<std::size_t>(K)] = hi;
    ++K;
  }
  if (K == 0)
    return;

  // Products with the inverted part over the pattern, in blocks of columns: the lower part of each
  // gathered block gives its own rows, the strictly upper part the earlier rows.
  const wp one = 1.0;
  const blas_int ldS = bi(S);
  // A large node's products go in pieces of node columns (each piece the same values on whatever thread
  // it runs), the gathers in pieces of block columns; a smaller node's in one piece each.
  const bool split = np >= split_from;
  const i8b width = split ? node_piece_columns : K, groups = (K + width - 1) / width;
  for (i8b b0 = 0; b0 < np; b0 += block_width) {
    const i8b nb = std::min(block_width, np - b0), b1 = b0 + nb;
    const blas_int ldg = bi(b1), bnb = bi(nb), bb1 = bi(b1);
    const i8b gather_width = split ? node_piece_columns : nb;
    std::atomic<bool> missing{false};
    auto gather = [&](i8b k) {
      const i8b c0 = k * gather_width;
      if (!gather_columns(G.data() + c0 * b1, b1, b0 + c0, std::min(gather_width, nb - c0), list.data(), f))
        missing.store(true, std::memory_order_relaxed);
    };
    run_pieces(helpers, (nb + gather_width - 1) / gather_width, gather);
    if (missing.load()) {
      storage_message(eh);
      return;
    }
    auto own_rows = [&](i8b k) {
      const i8b c0 = k * width;
      const blas_int g = bi(std::min(width, K - c0));
      dgemm_("T", "N", &bnb, &g, &bb1, &one, G.data(), &ldg, Mm.data() + c0 * S, &ldS, &one,
             Pp.data() + b0 + c0 * S, &ldS, 1, 1);
    };
    run_pieces(helpers, groups, own_rows);
    for (i8b c = 0; c < nb; ++c)
      G[static_cast<std::size_t>(b0 + c + c * b1)] = 0.0;
    auto earlier_rows = [&](i8b k) {
      const i8b c0 = k * width;
      const blas_int g = bi(std::min(width, K - c0));
      dgemm_("N", "N", &bb1, &g, &bnb, &one, G.data(), &ldg, Mm.data() + b0 + c0 * S, &ldS, &one,
             Pp.data() + c0 * S, &ldS, 1, 1);
    };
    run_pieces(helpers, groups, earlier_rows);
  }

  // Node rows in order: the row of the inverse, its diagonal, and its share of the later rows' products.
  const blas_int inc = 1;
  for (i8b c = 0; c < K; ++c) {
    const i8b own = np + c, w = i + c;
    wp *z = Pp.data() + c * S;
    const wp *m = Mm.data() + c * S;
    const blas_int bown = bi(own);
    const wp diag = f.D[w] + (own > 0 ? ddot_(&bown, m, &inc, z, &inc) : 0.0);
    for (i8b t = 0; t < own; ++t)
      z[t] = -z[t];
    z[own] = diag;
    f.D[w] = diag;
    const i8b rest = K - 1 - c;
    if (rest == 0)
      continue;
    const blas_int brest = bi(rest), bown1 = bi(own + 1);
    // Row own of the later products: the finished row against their multipliers.
    dgemv_("T", &bown1, &brest, &one, Mm.data() + (c + 1) * S, &ldS, z, &inc, &one,
           Pp.data() + (c + 1) * S + own, &ldS, 1);
    // Column own of the inverse against their multipliers at own.
    if (own > 0)
      dgemm_("N", "N", &bown, &brest, &inc, &one, z, &ldS, Mm.data() + (c + 1) * S + own, &ldS, &one,
             Pp.data() + (c + 1) * S, &ldS, 1, 1);
  }

  // Write-back: every position of every node row from its inverse row; the column-1 entries are 0.
  for (i8b c = 0; c < K; ++c) {
    const i8b w = i + c, lo = f.LAKEYM[w - 1] + 1, hi = pos[static_cast<std::size_t>(c)];
    const wp *z = Pp.data() + c * S;
    f.val[hi + 1] = 0.0;
    i8b t = 0;
    for (i8b q = hi; q > lo; --q) {
      while (list[static_cast<std::size_t>(t)] < f.key[q])
        ++t;
      f.val[q] = z[t];
    }
    f.val[lo] = f.D[w];
  }
  last = i + K - 1;
}

} // namespace ondrel
