// Extended factor-analytic terms with zero specific variances: the relationship products y = A x through
// the stored A-inverse of the synthetic pedigree (two slabs, degree order), and the substitution of the
// zero levels of XFA(50, 2) x animals in equations that hold one record per animal and environment,
// half the specific variances 0 (linear in the rows walked: 10^3 and 10^4 animals).
#include "engine/equations/k7vxxg.hpp"
#include "engine/equations/mme_rows.hpp"
#include "engine/iteration/k7vwvq.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace ondrel {
namespace {

void BM_k7vwvq(benchmark::State &state) {
  const i8b n = state.range(0);
  const synthetic_pedigree p = make_pedigree(n);
  error_handler eh;
  sparse_mtx_llist list;
  plain_ainverse(eh, p, list);
  ainv_mtxs store;
  store.amtxs_reserve_space(eh, 1);
  const i8b pos = store.amtxs_get_free_pos(eh);
  farray1<wp> in(1, n), out(1, n);
  in.fill(0.0);
  k7vaip(eh, store.m(pos), list, n, in, out, 0.0);
  if (eh.terminate) {
    state.SkipWithError("A-inverse failed");
    return;
  }
  splitmix rng{5};
  std::vector<wp> x(static_cast<std::size_t>(2 * n)), y(x.size()), w(x.size());
  for (wp &v : x)
    v = rng.unif() - 0.5;
  std::vector<i8b> cols(static_cast<std::size_t>(n));
  std::vector<wp> vals(static_cast<std::size_t>(n));
  const std::vector<wp> flags{0.0, 0.0};
  for (auto _ : state) {
    k7vwvq(eh, y, x, w, 1, n, 1, n, 1, -pos, store, cols, vals, flags, 2);
    if (eh.terminate)
      state.SkipWithError("k7vwvq failed");
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["stored_entries"] = static_cast<double>(store.m(pos).nnz);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_k7vwvq)->Arg(100000)->Unit(benchmark::kMillisecond);

// XFA(t = 50, k = 2) leading an animal term of m levels: equation 1 the response, 2 .. 51 environment
// means (dense), then the term; every level equation holds its record's response, its environment
// and its diagonal. The equations are rebuilt outside the timing for every call.
void BM_k7vxxf(benchmark::State &state) {
  const i8b m = state.range(0), t = 50, k = 2, n = t + k, f = 1 + t, N = f + n * m, nd = f;
  std::vector<wp> theta(static_cast<std::size_t>((k + 1) * t));
  for (i8b i = 1; i <= t; ++i) {
    theta[static_cast<std::size_t>(i - 1)] = i % 2 == 0 ? 0.0 : 0.4;
    for (i8b l = 1; l <= k; ++l)
      theta[static_cast<std::size_t>(t * l + i - 1)] = 0.5 + 0.01 * static_cast<wp>(i * l);
  }
  i8b walked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    sparse_mtx_llist sparse;
    sparse.sm_type = sm_linked_list;
    const i8b heads = N - nd, cap = heads * 4;
    sparse.IX.allocate(1, 2, 1, cap);
    sparse.X.allocate(1, cap);
    sparse.SIZE = cap;
    sparse.LX = heads;
    for (i8b r = 1; r <= heads; ++r) {
      sparse.IX(1, r) = 1;
      sparse.IX(2, r) = -1;
      sparse.X(r) = 0.0;
    }
    std::vector<wp> dense(static_cast<std::size_t>(nd * (nd + 1) / 2), 0.0);
    mme_rows rows{fspan1<wp>(dense.data(), 1, static_cast<i8b>(dense.size())), sparse, nd};
    for (i8b i = 1; i <= t; ++i)
      for (i8b j = 1; j <= m; ++j) {
        const i8b e = f + (i - 1) * m + j;
        i8b cursor = 0;
        rows.add(eh, e, 1, 1.0 + 0.001 * static_cast<wp>(j), cursor);
        rows.add(eh, e, 1 + i, 1.0, cursor);
        rows.add(eh, e, e, 1.0, cursor);
      }
    bool flag = false;
    state.ResumeTiming();
    k7vxxf(eh, sparse, nd, N, f, theta, 1, k, n, m, t, flag);
    if (eh.terminate || !flag)
      state.SkipWithError("k7vxxf failed");
    walked = N - f - m * t / 2;
  }
  state.counters["rows"] = static_cast<double>(walked);
  state.SetItemsProcessed(state.iterations() * walked);
}
BENCHMARK(BM_k7vxxf)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
