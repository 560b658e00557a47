// The prediction absorb step on a factor of the shape a large model gives: 4 fixed equations, a
// random factor G of 300 levels whose rows fill into a full triangle (rows up to 300 positions, so
// their couplings run in the parallel loop) and a random factor A of 10^5 levels each coupled with
// two levels of G; NEQ = 100 305. 10^3 predicted values with 50 coefficients each on levels of A
// and one on the intercept, all under one anchor (VPV of 500 500 elements). The factor is laid out
// directly in elimination form (its numbers do not matter to the time); the store is rebuilt
// outside the timing before every run, as the step consumes it.
//   BM_k7vpra/threads   counters: store_cells (the store's capacity after the run), block_cells
//                       (the laid-out rows' cells), their peak in MB
#include "engine/iteration/prediction_absorb.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b NEQD = 5, NG = 300, NA = 100000, NEQ = NEQD + NG + NA, NPV = 1000, PER_ROW = 50;

struct fixture {
  farray1<wp> dense, D;
  sparse_mtx_llist A;
  farray1<i8b> LAKEYM;
  farray2<i8b> IORD;
  farray1<linklist> store;
  i8b lx = 0;
  farray1<i8b> status;

  fixture() {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<wp> u(-1.0, 1.0);
    dense.allocate(1, NEQD * (NEQD + 1) / 2);
    for (i8b i = 1; i <= dense.ubound(); ++i)
      dense(i) = 0.1 * u(rng);
    D.allocate(1, NEQ);
    for (i8b f = 1; f <= NEQ; ++f)
      D(f) = 1.0 / (2.0 + u(rng));
    IORD.allocate(1, 2, 1, NEQ);
    for (i8b e = 1; e <= NEQ; ++e) {
      IORD(1, e) = 1;
      IORD(2, e) = e;
    }
    status.allocate(1, NEQ, 0);
    // Rows: G position g = NEQD + j holds the G levels below it; A rows two G levels.
    std::vector<std::vector<i8b>> keys(static_cast<std::size_t>(NEQ + 1));
    i8b total = 0;
    for (i8b f = NEQD + 1; f <= NEQ; ++f) {
      std::vector<i8b> &k = keys[static_cast<std::size_t>(f)];
      k.push_back(f);
      if (f <= NEQD + NG) {
        for (i8b g = f - 1; g > NEQD; --g)
          k.push_back(g);
      } else {
        const i8b g1 = NEQD + 1 + static_cast<i8b>(rng() % NG);
        i8b g2 = NEQD + 1 + static_cast<i8b>(rng() % NG);
        if (g2 == g1)
          g2 = g1 == NEQD + 1 ? g1 + 1 : g1 - 1;
        k.push_back(std::max(g1, g2));
        k.push_back(std::min(g1, g2));
      }
      for (i8b g = NEQD; g >= 2; --g)
        k.push_back(g);
      k.push_back(1);
      total += static_cast<i8b>(k.size());
    }
    error_handler eh;
    A.spmt_resize_to(eh, total, {.exact = true, .form = sm_linked_list, .with_values = true});
    LAKEYM.allocate(1, NEQ, 0);
    i8b p = 0;
    for (i8b f = NEQD + 1; f <= NEQ; ++f) {
      for (const i8b k : keys[static_cast<std::size_t>(f)]) {
        ++p;
        A.IX(1, p) = k;
        A.X(p) = k == f ? 2.0 : 0.05 * u(rng);
      }
      LAKEYM(f) = p;
    }
    A.LX = p;
  }

  void build_store() {
    std::mt19937_64 rng(29);
    std::vector<std::vector<std::pair<i8b, wp>>> by_eq(static_cast<std::size_t>(NEQ + 1));
    for (i8b k = 1; k <= NPV; ++k) {
      by_eq[2].push_back({k, 1.0});
      std::vector<i8b> lv;
      while (static_cast<i8b>(lv.size()) < PER_ROW) {
        const i8b e = NEQD + NG + 1 + static_cast<i8b>(rng() % NA);
        if (std::find(lv.begin(), lv.end(), e) == lv.end())
          lv.push_back(e);
      }
      for (const i8b e : lv)
        by_eq[static_cast<std::size_t>(e)].push_back({k, 1.0 / PER_ROW});
    }
    store.deallocate();
    store.allocate(1, NEQ + NPV * (PER_ROW + 1));
    lx = NEQ;
    for (i8b e = 1; e <= NEQ; ++e) {
      store(e) = linklist{};
      i8b prev = 0;
      for (auto [k, v] : by_eq[static_cast<std::size_t>(e)]) {
        const i8b c = prev == 0 ? e : ++lx;
        store(c) = {k, 0, v};
        if (prev != 0)
          store(prev).next = c;
        prev = c;
      }
    }
  }
};

void BM_k7vpra(benchmark::State &state) {
  static fixture fx;
  const i8b threads = state.range(0);
  farray1<wp> PV(1, NPV), VPV(1, NPV * (NPV + 1) / 2);
  farray2<i8b> cells(1, 2, 1, NPV);
  const prediction_factor_view fac{.NEQ = NEQ,
                                   .NEQD = NEQD,
                                   .dense = fspan1<const wp>(fx.dense),
                                   .sparse = &fx.A,
                                   .row_end = fspan1<const i8b>(fx.LAKEYM),
                                   .inverse_pivots = fspan1<const wp>(fx.D),
                                   .equation_map = fspan2<const i8b>(fx.IORD)};
  prediction_model_view mdl{};
  mdl.equation_status = fspan1<const i8b>(fx.status);
  prediction_absorb_sizes sizes;
  for (auto _ : state) {
    state.PauseTiming();
    fx.build_store();
    for (i8b k = 1; k <= NPV; ++k) {
      cells(1, k) = 0;
      cells(2, k) = 1;
    }
    error_handler eh;
    state.ResumeTiming();
    k7vpra(eh, fac, mdl, fx.store, fx.lx, NPV, fspan2<i8b>(cells), fspan1<wp>(PV), fspan1<wp>(VPV), threads,
           &sizes);
    if (eh.terminate)
      state.SkipWithError("the absorb step failed");
    benchmark::DoNotOptimize(VPV.data());
  }
  state.counters["store_cells"] = static_cast<double>(sizes.store_cells);
  state.counters["block_cells"] = static_cast<double>(sizes.block_cells);
  state.counters["peak_MB"] =
      static_cast<double>(sizes.store_cells * static_cast<i8b>(sizeof(linklist)) + sizes.block_cells * 16) /
      1e6;
}
BENCHMARK(BM_k7vpra)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace ondrel
