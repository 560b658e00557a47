// Working variables outside fast mode, one core. An animal model of 10^5 records on a 10^5-animal term:
// the residual and animal working variables (k7vwvr) and their residual weighting (k7vwvx) per
// iteration; and k7vwvr on a structure term with 1, 10 or 50 parameters (each derivative a diagonal
// read through the row server) over 10^5 values, which should take time linear in the parameters.
#include "engine/iteration/k7vwvr.hpp"
#include "engine/iteration/k7vwvx.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace ondrel {
namespace {

i8b add_work(error_handler &eh, ainv_mtxs &work, const std::vector<wp> &values) {
  const i8b id = work.amtxs_get_free_pos(eh);
  ainv_mtx &e = work.m(id);
  e.storage_type = storage_vector;
  e.nrow = static_cast<i8b>(values.size());
  e.AINV.allocate(1, static_cast<i8b>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k)
    e.AINV(static_cast<i8b>(k) + 1) = values[k];
  return id + ainv_id_flag;
}

// One structure term with P parameters over n values, its references in the working store.
struct one_term {
  error_handler eh;
  ainv_mtxs work, known;
  farray2<i8b> STRUC{1, 15, 1, 1}, refs{7, 12, 1, 1}, prefs, keys;
  std::vector<wp> gammas;
  one_term(i8b order, i8b cls, i8b P)
      : prefs(1, 6, 1, P), keys(1, 2, 1, P), gammas(static_cast<std::size_t>(P), 1.0) {
    STRUC.fill(0);
    refs.fill(0);
    prefs.fill(0);
    keys.fill(0);
    STRUC(1, 1) = order;
    STRUC(2, 1) = P;
    STRUC(3, 1) = cls;
    STRUC(4, 1) = 1;
    for (i8b g = 1; g <= P; ++g)
      keys(1, g) = g + 1;
  }
  // The term as the kernels read its structures.
  structures_view view() {
    return {.STRUC = STRUC,
            .GAMREF = prefs,
            .STRREF = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = {},
            .known = known,
            .work = work};
  }
};

void BM_animal_model_iteration(benchmark::State &state) {
  const i8b n = 100000, neq = 2 + n, nkeys = 3;
  // Residual σ² I (key 2) and animal θ A (key 3): kind-0 scalars for V⁻¹ and the derivatives.
  one_term res(n, 0, 1), animal(n, -1, 1);
  for (one_term *t : {&res, &animal}) {
    t->refs(10, 1) = 0;
    t->refs(12, 1) = add_work(t->eh, t->work, {0.5});
    t->prefs(3, 1) = add_work(t->eh, t->work, {1.0});
  }
  animal.keys(1, 1) = 3;
  std::vector<wp> x(static_cast<std::size_t>(n)), u(static_cast<std::size_t>(n)), xv;
  std::vector<i8b> xc, starts;
  for (i8b r = 1; r <= n; ++r) {
    x[static_cast<std::size_t>(r - 1)] = static_cast<wp>((r * 37) % 101) / 50.0 - 1.0;
    u[static_cast<std::size_t>(r - 1)] = static_cast<wp>((r * 13) % 97) / 40.0 - 1.2;
    starts.push_back(static_cast<i8b>(xc.size()));
    xc.insert(xc.end(), {1, 2, 2 + r});
    xv.insert(xv.end(), {x[static_cast<std::size_t>(r - 1)], 1.0, 1.0});
  }
  xc.push_back(1);
  xv.push_back(0.0);
  farray2<i8b> table(1, 2, 1, neq);
  table.fill(0);
  farray2<wp> diagnostics(1, n, 1, 4);
  std::vector<wp> tri(6);
  wv_section s;
  s.n_values = n;
  s.first_term = 1;
  s.n_terms = 1;
  s.ngamma = 1;
  const design_rows_view design{fspan1<const wp>(xv), fspan1<const i8b>(xc),
                                fspan1<const i8b>(starts.data(), 1, n)};
  s.sigma2 = 2.0;
  for (auto _ : state) {
    farray1<linklist> rcells(1, n), gcells(1, neq), rhs_cells(1, neq);
    i8b rused = n, rcap = n, gused = neq, gcap = neq, rhs_used = neq, rhs_cursor = 0, rhs_free = 0,
        rhs_cap = neq;
    k7vwvr(res.eh, {rcells, 0, rused, rcap}, n, 1, fspan1<const wp>(x), false, res.view(), res.keys, 1, {},
           -1);
    k7vwvr(animal.eh, {gcells, 2, gused, gcap}, n, 1, fspan1<const wp>(u), false, animal.view(), animal.keys,
           1, {}, -1);
    k7vwvx(res.eh, design, rcells, 0, nkeys, fspan1<wp>(tri),
           equation_row_store{rhs_cells, rhs_used, rhs_cursor, rhs_free, rhs_cap}, s, res.view(), table,
           diagnostics, 0);
    if (res.eh.terminate || animal.eh.terminate)
      state.SkipWithError("working variables failed");
    benchmark::DoNotOptimize(tri.data());
  }
}
BENCHMARK(BM_animal_model_iteration)->Unit(benchmark::kMillisecond);

void BM_k7vwvr_parameters(benchmark::State &state) {
  const i8b P = state.range(0), order = 100000;
  one_term t(order, 5, P);
  // V⁻¹ a diagonal; each derivative a diagonal with a band of non-zeros.
  std::vector<wp> d(static_cast<std::size_t>(order));
  for (i8b i = 0; i < order; ++i)
    d[static_cast<std::size_t>(i)] = 1.0 + static_cast<wp>(i % 7);
  t.refs(10, 1) = 8;
  t.refs(12, 1) = add_work(t.eh, t.work, d);
  for (i8b g = 1; g <= P; ++g) {
    t.prefs(1, g) = 8;
    t.prefs(3, g) = add_work(t.eh, t.work, d);
  }
  std::vector<wp> x(static_cast<std::size_t>(order));
  for (i8b i = 0; i < order; ++i)
    x[static_cast<std::size_t>(i)] = static_cast<wp>((i * 37) % 101) / 50.0 - 1.0;
  // The store starts short (the rows only) and grows as the working variables fill it; its storage is
  // kept between iterations, as the iteration keeps its store.
  farray1<linklist> cells(1, order);
  for (auto _ : state) {
    std::fill_n(cells.data(), order, linklist{});
    i8b used = order, cap = cells.size();
    k7vwvr(t.eh, {cells, 0, used, cap}, order, 1, fspan1<const wp>(x), false, t.view(), t.keys, 1, {}, -1);
    if (t.eh.terminate)
      state.SkipWithError("k7vwvr failed");
    benchmark::DoNotOptimize(cells.data());
  }
}
BENCHMARK(BM_k7vwvr_parameters)->Arg(1)->Arg(10)->Arg(50)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
