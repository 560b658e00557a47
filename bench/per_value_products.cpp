// The per data value products of the working-variable solutions (k7vwv1), one core: 10^6 data values of
// three design entries each (a level of a 1000-level factor, a covariate, a level of a 10^5-level factor)
// over a full solution store of 3 or 10 keys. Time should be linear in the data values, with no
// allocation per value (the caller's work vector).
#include "engine/iteration/per_value_products.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace ondrel {
namespace {

void BM_k7vwv1(benchmark::State &state) {
  const i8b nval = 1000000, nkeys = state.range(0), nA = 1000, nB = 100000;
  const i8b neq = 1 + nA + 1 + nB;
  splitmix rng{99};
  std::vector<wp> xv;
  std::vector<i8b> xc, starts;
  for (i8b k = 0; k < nval; ++k) {
    starts.push_back(static_cast<i8b>(xv.size()));
    xv.insert(xv.end(),
              {static_cast<wp>(rng.below(100)) / 10.0, 1.0, static_cast<wp>(rng.below(50)) / 7.0, 1.0});
    xc.insert(xc.end(), {1, 2 + rng.below(nA), 2 + nA, 3 + nA + rng.below(nB)});
  }
  xv.push_back(0.0);
  xc.push_back(0);
  // Every equation's solution row holds every key.
  farray1<linklist> solutions(1, neq * nkeys);
  i8b used = neq;
  for (i8b e = 1; e <= neq; ++e) {
    i8b p = e;
    for (i8b k = 1; k <= nkeys; ++k) {
      solutions(p) = {k, 0, 0.001 * static_cast<wp>((e * 7 + k) % 13 + 1)};
      if (k < nkeys) {
        solutions(p).next = ++used;
        p = used;
      }
    }
  }
  farray1<linklist> rhs_cells(1, neq);
  i8b rhs_used = neq, rhs_cursor = 0, rhs_free = 0, rhs_capacity = neq;
  const equation_row_store rhs{rhs_cells, rhs_used, rhs_cursor, rhs_free, rhs_capacity};
  farray2<i8b> table(1, 2, 1, neq);
  table.fill(0);
  std::vector<wp> d(static_cast<std::size_t>(nkeys)), u(static_cast<std::size_t>(nkeys)),
      tri(static_cast<std::size_t>(nkeys * (nkeys + 1) / 2), 0.0);
  error_handler eh;
  auto pass = [&] {
    for (i8b k = 0; k < nval; ++k) {
      const i8b start = starts[static_cast<std::size_t>(k)] + 1;
      std::fill(d.begin(), d.end(), 0.0);
      d[0] = xv[static_cast<std::size_t>(start - 1)];
      k7vwv1(eh, fspan1<wp>(d), fspan1<const wp>(xv), fspan1<const i8b>(xc), solutions, start, nkeys,
             fspan1<wp>(tri), rhs, 1.0, table, fspan1<wp>(u));
    }
  };
  pass(); // the equation rows take their cells once
  for (auto _ : state)
    pass();
  if (eh.terminate)
    state.SkipWithError("k7vwv1 failed");
  state.SetItemsProcessed(state.iterations() * nval);
}
BENCHMARK(BM_k7vwv1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
