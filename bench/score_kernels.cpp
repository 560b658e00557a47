// The score kernels on a term US(4) x A-inverse of the synthetic pedigree (bench's 10^5 animals):
// the A-inverse from the pedigree kernel, a selected-inverse store on the pattern of the term's
// inverse covariance, and a row server serving the US matrix and the A-inverse's full rows.
//
// Arguments: the scored component or the outer class, then the number of animals (10^5 as the
// target, half of it to show the growth).
// Counters: Kronecker entries of the term's lower triangle per second (k7vsca, k7vscb), and the
// store's entry count.
#include "engine/iteration/score_kernels.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vaig.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b q_us = 4;

struct term_fixture {
  i8b n = 0;                     // animals
  std::vector<i8b> lstart, lcol; // A-inverse lower rows (ascending, diagonal last)
  std::vector<wp> lval;
  std::vector<i8b> fstart, fcol; // full rows
  std::vector<wp> fval;
  double us[q_us][q_us]{};
  sparse_mtx_llist store;
  farray1<i8b> IXROW;
  ainv_mtxs amtxs, work;
  farray2<i8b> STRUC, rec, parrec;
  farray1<wp> dense_block{1, 1};
  i8b kron_lower = 0; // entries of the term's lower triangle

  explicit term_fixture(i8b animals) {
    const synthetic_pedigree p = make_pedigree(animals);
    n = p.n;
    error_handler eh;
    sparse_mtx_llist ainv;
    plain_ainverse(eh, p, ainv);
    lstart.push_back(0);
    std::vector<i8b> deg(static_cast<std::size_t>(n + 2), 0);
    for (i8b i = 1; i <= n; ++i) {
      for (i8b e = i; e > 0; e = ainv.IX(2, e)) {
        lcol.push_back(ainv.IX(1, e));
        lval.push_back(ainv.X(e));
        ++deg[static_cast<std::size_t>(ainv.IX(1, e))];
        if (ainv.IX(1, e) != i)
          ++deg[static_cast<std::size_t>(i)];
      }
      lstart.push_back(static_cast<i8b>(lcol.size()));
    }
    // Full rows: the lower entries of row i and the entries (j, i), j > i, in ascending order.
    fstart.assign(static_cast<std::size_t>(n + 1), 0);
    for (i8b i = 1; i <= n; ++i)
      fstart[static_cast<std::size_t>(i)] =
          fstart[static_cast<std::size_t>(i - 1)] + deg[static_cast<std::size_t>(i)];
    fcol.resize(static_cast<std::size_t>(fstart[static_cast<std::size_t>(n)]));
    fval.resize(fcol.size());
    std::vector<i8b> fill(fstart.begin(), fstart.end() - 1);
    for (i8b i = 1; i <= n; ++i)
      for (i8b k = lstart[static_cast<std::size_t>(i - 1)]; k < lstart[static_cast<std::size_t>(i)]; ++k) {
        const i8b j = lcol[static_cast<std::size_t>(k)];
        auto put = [&](i8b row, i8b col) {
          const auto at = static_cast<std::size_t>(fill[static_cast<std::size_t>(row - 1)]++);
          fcol[at] = col;
          fval[at] = lval[static_cast<std::size_t>(k)];
        };
        put(i, j); // rows are visited in ascending order, so every full row comes out ascending
        if (j != i)
          put(j, i);
      }
    for (i8b a = 0; a < q_us; ++a)
      for (i8b b = 0; b < q_us; ++b)
        us[a][b] = a == b ? 2.0 : 0.5;
    build_store();
    STRUC.allocate(1, 15, 1, 2);
    rec.allocate(1, 6, 1, 2);
    parrec.allocate(1, 6, 1, 1);
    STRUC(1, 1) = q_us;
    STRUC(2, 1) = 10;
    STRUC(3, 1) = 9;
    STRUC(1, 2) = n;
    STRUC(3, 2) = -1;
    rec(4, 1) = 1;
    rec(4, 2) = 2;
    parrec(4, 1) = 3;
    // The A-inverse as a known matrix of storage 7 for k7vscf.
    amtxs.m.allocate(1, 1);
    amtxs.MUSED = 1;
    ainv_mtx &e = amtxs.m(1);
    e.storage_type = storage_sparse;
    e.nrow = n;
    e.nnz = static_cast<i8b>(lcol.size());
    e.LAINV.allocate(1, n + e.nnz);
    e.AINV.allocate(1, e.nnz);
    for (i8b i = 1; i <= n; ++i)
      e.LAINV(i) = lstart[static_cast<std::size_t>(i - 1)];
    for (i8b k = 1; k <= e.nnz; ++k) {
      e.LAINV(n + k) = lcol[static_cast<std::size_t>(k - 1)];
      e.AINV(k) = lval[static_cast<std::size_t>(k - 1)];
    }
  }

  // Equation 1 is the response; level c = (a - 1) n + i is equation 1 + c. Row c of the lower
  // triangle of US x A-inverse holds (b, j) for b < a and every j of A's row i, then (a, j), j <= i.
  void build_store() {
    const i8b N = q_us * n;
    i8b total = 0;
    for (i8b a = 1; a <= q_us; ++a)
      for (i8b i = 1; i <= n; ++i) {
        const i8b full = fstart[static_cast<std::size_t>(i)] - fstart[static_cast<std::size_t>(i - 1)];
        const i8b lower = lstart[static_cast<std::size_t>(i)] - lstart[static_cast<std::size_t>(i - 1)];
        total += 1 + (a - 1) * full + lower;
        kron_lower += (a - 1) * full + lower;
      }
    store.sm_type = sm_compressed_reverse;
    store.IX.allocate(1, 2, 1, total);
    store.X.allocate(1, total);
    store.LX = store.SIZE = total;
    IXROW.allocate(0, N + 1, 0);
    std::vector<i8b> keys;
    i8b next = 1;
    for (i8b a = 1; a <= q_us; ++a)
      for (i8b i = 1; i <= n; ++i) {
        keys.assign(1, 1);
        for (i8b b = 1; b < a; ++b)
          for (i8b k = fstart[static_cast<std::size_t>(i - 1)]; k < fstart[static_cast<std::size_t>(i)]; ++k)
            keys.push_back(1 + (b - 1) * n + fcol[static_cast<std::size_t>(k)]);
        for (i8b k = lstart[static_cast<std::size_t>(i - 1)]; k < lstart[static_cast<std::size_t>(i)]; ++k)
          keys.push_back(1 + (a - 1) * n + lcol[static_cast<std::size_t>(k)]);
        const i8b r = 1 + (a - 1) * n + i, len = static_cast<i8b>(keys.size());
        for (i8b e = 0; e < len; ++e) {
          const i8b pos = next + len - 1 - e, key = keys[static_cast<std::size_t>(e)];
          store.IX(1, pos) = key;
          store.X(pos) = key == r ? 1.0 : 0.01;
        }
        next += len;
        IXROW(r) = next - 1;
      }
  }

  k7vvrw_fn server() {
    return [this](error_handler &, fspan1<wp> values, fspan1<i8b> columns, i8b &count, i8b &index, i8b order,
                  fspan1<const i8b> record, fspan2<const i8b>, ainv_mtxs &, i8b, const i8b *,
                  const ainv_mtxs &, k7vvar_cursors &) {
      const i8b row = index % order + 1;
      index /= order;
      count = 0;
      if (record(record.lbound()) == 2) {
        for (i8b k = fstart[static_cast<std::size_t>(row - 1)]; k < fstart[static_cast<std::size_t>(row)];
             ++k) {
          const i8b c = fcol[static_cast<std::size_t>(k)];
          columns(++count) = c;
          values(c) = fval[static_cast<std::size_t>(k)];
        }
        return;
      }
      for (i8b c = 1; c <= q_us; ++c) {
        columns(++count) = c;
        values(c) = us[row - 1][c - 1];
      }
    };
  }
};

// One fixture per pedigree size, built on first use and kept for the process.
term_fixture &fixture(i8b animals) {
  static std::map<i8b, std::unique_ptr<term_fixture>> made;
  auto &f = made[animals];
  if (!f)
    f = std::make_unique<term_fixture>(animals);
  return *f;
}

void BM_k7vsca(benchmark::State &state) {
  term_fixture &f = fixture(state.range(1));
  const k7vvrw_fn srv = f.server();
  const i8b j = state.range(0);
  for (auto _ : state) {
    error_handler eh;
    wp score = 0.0;
    k7vsca(eh, j, 2, 0, f.work, score, f.STRUC, f.rec, fspan2<const i8b>(f.parrec).column(1), 1, f.IXROW,
           f.store, nullptr, f.amtxs, srv);
    if (eh.terminate)
      state.SkipWithError("k7vsca failed");
    benchmark::DoNotOptimize(score);
  }
  state.counters["store_entries"] = static_cast<double>(f.store.LX);
  state.SetItemsProcessed(state.iterations() * f.kron_lower);
}
BENCHMARK(BM_k7vsca)->ArgsProduct({{1, 2}, {50000, 100000}})->Unit(benchmark::kMillisecond);

void BM_k7vscb(benchmark::State &state) {
  term_fixture &f = fixture(state.range(1));
  const k7vvrw_fn srv = f.server();
  farray1<wp> WJ;
  for (auto _ : state) {
    error_handler eh;
    k7vscb(eh, 1, 2, 0, WJ, f.work, f.STRUC, f.rec, f.IXROW, f.store, f.amtxs, srv);
    if (eh.terminate)
      state.SkipWithError("k7vscb failed");
    benchmark::DoNotOptimize(WJ.data());
  }
  state.SetItemsProcessed(state.iterations() * f.kron_lower);
}
BENCHMARK(BM_k7vscb)->ArgsProduct({{1}, {50000, 100000}})->Unit(benchmark::kMillisecond);

// k7vscf over the A-inverse (a known matrix of storage 7) with the US dimension outside: with an
// outer class 8 only the diagonal pairs (the fast path, which wants the term after the dense
// equations: NEQD is given as 0 here), with class 9 all pairs.
void BM_k7vscf(benchmark::State &state) {
  term_fixture &f = fixture(state.range(1));
  const k7vvrw_fn srv = f.server();
  farray2<i8b> STRUC = f.STRUC;
  STRUC(3, 1) = state.range(0);
  farray1<wp> W(1, q_us * (q_us + 1) / 2);
  for (auto _ : state) {
    error_handler eh;
    k7vscf(eh, -1, {.qa = q_us, .nK = f.n, .qb = 1, .LEVOFF = 0}, W,
           {.NDENSE = state.range(0) == 8 ? 0 : 1,
            .dense = f.dense_block,
            .LAKEYM = f.IXROW,
            .SMTX_A = &f.store},
           1.0, STRUC, f.rec, 2, {.work = f.work, .known = f.amtxs, .serve = srv});
    if (eh.terminate)
      state.SkipWithError("k7vscf failed");
    benchmark::DoNotOptimize(W.data());
  }
  state.SetItemsProcessed(state.iterations() * f.kron_lower);
}
BENCHMARK(BM_k7vscf)->ArgsProduct({{8, 9}, {50000, 100000}})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
