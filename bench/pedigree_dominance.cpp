// The additive plus dominance method and the A-inverse listing on the synthetic pedigree of the
// benchmarks. BM_dominance runs the whole method (model numbers 1 and 6); BM_dominance_inversion runs
// the general inverse alone on a dense matrix of the order the method inverts (the individuals for
// c = 1, the full-sib families for c = 6), so that forming the matrices is the difference of the two.
// BM_listing writes ".aif" and "_A.giv" of a formed A-inverse.
#include "synthetic_pedigree.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "pedigree/k7vain.hpp"
#include "pedigree/k7vvodped.hpp"
#include "pedigree/listing_files.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ondrel {
namespace {

// Full-sib families of the pedigree: distinct (sire, dam) pairs with both known.
i8b family_count(const synthetic_pedigree &p) {
  std::set<std::pair<i8b, i8b>> pairs;
  for (i8b k = 1; k <= p.n; ++k)
    if (p.sire[k] > 0 && p.dam[k] > 0)
      pairs.emplace(std::min(p.sire[k], p.dam[k]), std::max(p.sire[k], p.dam[k]));
  return static_cast<i8b>(pairs.size());
}

// n = 2000 and 5000, model numbers 1 and 6, one run each.
void dominance_cases(benchmark::internal::Benchmark *b) {
  for (const i8b c : {1, 6})
    for (const i8b n : {2000, 5000})
      b->Args({n, c});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

// The method on a fresh store; with `timed`, only the method itself is timed. Answers the count of
// matrices registered (0 after a failure).
i8b run_method(error_handler &eh, ainv_mtxs &store, const farray2<i8b> &ped, i8b n, i8b c,
               benchmark::State *timed) {
  if (timed != nullptr)
    timed->PauseTiming();
  std::vector<std::string> names;
  farray1<wp> F(0, n);
  store.amtxs_register_to_ainv(eh, 1);
  store.amtxs_register_to_ainv(eh, 2);
  i8b registered = 0, failure = 0;
  if (timed != nullptr)
    timed->ResumeTiming();
  k7vvodped(eh, {.parents = &ped, .n = n, .m = 2, .c = c, .root = ""}, store, names, F, registered, failure);
  return eh.terminate ? 0 : registered;
}

void BM_dominance(benchmark::State &state) {
  const i8b n = state.range(0), c = state.range(1);
  const synthetic_pedigree p = make_pedigree(n);
  const farray2<i8b> ped = kernel_codes(p);
  for (auto _ : state) {
    error_handler eh;
    ainv_mtxs store;
    if (run_method(eh, store, ped, n, c, &state) != c)
      state.SkipWithError("method failed");
    state.PauseTiming();
    store = ainv_mtxs{};
    state.ResumeTiming();
  }
  state.counters["families"] = static_cast<double>(family_count(p));
}
BENCHMARK(BM_dominance)->Apply(dominance_cases);

// The general inverse alone on the method's own dense matrix (given as the registered inverse, whose
// inversion costs the same): "Dominance" for c = 1, "BetFamInv " for c = 6.
void BM_dominance_inversion(benchmark::State &state) {
  const i8b n = state.range(0), c = state.range(1);
  const synthetic_pedigree p = make_pedigree(n);
  const farray2<i8b> ped = kernel_codes(p);
  error_handler eh;
  ainv_mtxs store;
  if (run_method(eh, store, ped, n, c, nullptr) != c) {
    state.SkipWithError("method failed");
    return;
  }
  const ainv_mtx &e = store.m(store.nainv_ids(3));
  const i8b order = e.nrow;
  farray1<wp> a(1, e.AINV.size());
  std::vector<i8b> ipvt(static_cast<std::size_t>(order)), index(static_cast<std::size_t>(order));
  for (auto _ : state) {
    state.PauseTiming();
    for (i8b k = 1; k <= a.size(); ++k)
      a(k) = e.AINV(k);
    wp ldet = 0;
    i8b mode = -100, m = order, nneg = 0;
    state.ResumeTiming();
    k7vsmi(eh, fspan1<wp>(a), ldet, fspan1<i8b>(ipvt), fspan1<i8b>(index), mode, m, nneg);
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["order"] = static_cast<double>(order);
}
BENCHMARK(BM_dominance_inversion)->Apply(dominance_cases);

// Form 1 with "aif": ".aif" and "_A.giv" of the A-inverse of n animals, into a scratch folder.
void BM_listing(benchmark::State &state) {
  const i8b n = state.range(0);
  const synthetic_pedigree p = make_pedigree(n);
  farray2<i8b> ped = kernel_codes(p);
  error_handler eh;
  ainv_mtxs store;
  store.amtxs_register_to_ainv(eh, 1);
  const i8b pos = store.amtxs_register_to_ainv(eh, 2);
  sparse_mtx_llist work;
  plain_ainverse(eh, p, work);
  farray1<wp> zero(1, n), F(1, n);
  k7vaip(eh, store.m(pos), work, n, zero, F, 0.0);
  work.spmt_empty();
  farray1<i8b> labels(1, n);
  for (i8b k = 1; k <= n; ++k)
    labels(k) = 100000000 + k;
  char tmpl[] = "/tmp/ondrel_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr || eh.terminate) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string dir = tmpl;
  const farray1<wp> none(1, 0);
  for (auto _ : state) {
    l_aipeda_write_diagonal_ainverse(eh,
                                     {.listing = 11,
                                      .n = n,
                                      .F = &F,
                                      .F_x = &none,
                                      .parents = &ped,
                                      .mode = 1,
                                      .nrows = n,
                                      .labels = &labels,
                                      .root = dir + "/bench"},
                                     store);
    if (eh.terminate)
      state.SkipWithError("listing failed");
  }
  state.counters["entries"] = static_cast<double>(store.m(pos).nnz);
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0)
    state.SkipWithError("scratch folder left behind");
}
BENCHMARK(BM_listing)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
} // namespace ondrel
