// The structure row server: a full pass of k7vvrw over the rows of g times the A-inverse of a synthetic
// pedigree (kind 0, sparse storage), which must stay linear in the stored elements; and k7vxxr rows of a
// packed 30 x Toeplitz t x identity 50 direct product, whose cost should follow the elements returned.
// One core.
#include "engine/equations/k7vxxr.hpp"
#include "engine/structures/k7vvrw.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/k7vain.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <vector>

namespace ondrel {
namespace {

// A namespace-scope constant is initialised before main, so the thread count is already 1 when the
// first benchmark starts.
const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// Holds what one row request needs: the A-inverse in slot kid of known, the scale in slot gid of
// work, and a zeroed structure table.
struct ainverse_fixture {
  i8b n = 0, kid = 0, gid = 0;
  ainv_mtxs known, work;
  farray2<i8b> struc{1, 15, 1, 1};

  explicit ainverse_fixture(i8b animals) {
    const synthetic_pedigree p = make_pedigree(animals);
    n = p.n;
    error_handler eh;
    sparse_mtx_llist ainv;
    plain_ainverse(eh, p, ainv);
    farray1<wp> in(1, n), out(1, n);
    in.fill(0.0);
    kid = known.amtxs_get_free_pos(eh);
    k7vaip(eh, known.m(kid), ainv, n, in, out, 0.0);
    gid = work.amtxs_get_free_pos(eh);
    // The scale g is stored as a vector of one element with value 2.0, which the pass refers to
    // through gid.
    work.m(gid).storage_type = storage_vector;
    work.m(gid).nrow = 1;
    work.m(gid).AINV.allocate(1, 1, 2.0);
    struc.fill(0);
  }
};

// The benchmark function may be entered several times per size while the iteration count is being
// settled, so the costly build is done once per size and kept. The map owns pointers, so a
// returned reference survives later insertions.
ainverse_fixture &ainverse(i8b animals) {
  static std::map<i8b, std::unique_ptr<ainverse_fixture>> made;
  auto &f = made[animals];
  if (!f)
    f = std::make_unique<ainverse_fixture>(animals);
  return *f;
}

void BM_k7vvrw_ainverse_pass(benchmark::State &state) {
  ainverse_fixture &f = ainverse(state.range(0));
  // The class is the negated slot number: with kid 1 the call gets -1, alongside the store known
  // that the slot belongs to.
  const i8b n = f.n, cls = -f.kid;
  std::vector<wp> vals(static_cast<std::size_t>(n));
  std::vector<i8b> cols(static_cast<std::size_t>(n));
  const i8b ref[3] = {0, 0, f.gid};
  k7vvar_cursors cursors;
  error_handler eh;
  i8b listed = 0;
  auto pass = [&] {
    listed = 0;
    for (i8b r = 1; r <= n; ++r) {
      // The row is asked for by a zero-based index, so row 1 goes in as 0 and row n as n - 1. Both
      // variables start afresh for each row.
      i8b count = 0, index = r - 1;
      k7vvrw(eh, fspan1<wp>(vals), fspan1<i8b>(cols), count, index, n, fspan1<const i8b>(ref, 1, 3), f.struc,
             f.work, 0, &cls, f.known, cursors);
      listed += count;
    }
    benchmark::DoNotOptimize(vals.data());
  };
  pass(); // the cursors and the row buffers are set up once per fit, not per pass
  for (auto _ : state)
    pass();
  // Tested once after the timed loop; eh is shared with the untimed first pass, so a failure there
  // is reported too.
  if (eh.terminate)
    state.SkipWithError("row server failed");
  state.counters["stored"] = static_cast<double>(f.known.m(f.kid).AINV.size());
  // The sum restarts with each pass, so this is the count of a single pass, and the item total
  // multiplies it by the iterations.
  state.counters["listed"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * listed);
}
BENCHMARK(BM_k7vvrw_ainverse_pass)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Rows of packed(30) x Toeplitz(t) x identity(50): 30 t entries per row.
void BM_k7vxxr_product_rows(benchmark::State &state) {
  const i8b t = state.range(0), n1 = 30, n3 = 50, order = n1 * t * n3;
  error_handler eh;
  ainv_mtxs work, known;
  // Copies v into a new slot of work, shifting from 0-based to 1-based positions, and returns the
  // slot number for refs(12, k).
  auto add = [&](const std::vector<wp> &v) {
    const i8b id = work.amtxs_get_free_pos(eh);
    work.m(id).storage_type = storage_vector;
    work.m(id).nrow = static_cast<i8b>(v.size());
    work.m(id).AINV.allocate(1, static_cast<i8b>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k)
      work.m(id).AINV(static_cast<i8b>(k) + 1) = v[k];
    return id;
  };
  // A packed triangle of order 30 has 30 x 31 / 2 = 465 elements; the Toeplitz factor needs just t
  // values, here 1, 1/2, 1/3 and so on.
  std::vector<wp> p(static_cast<std::size_t>(n1 * (n1 + 1) / 2)), v(static_cast<std::size_t>(t));
  for (std::size_t k = 0; k < p.size(); ++k)
    p[k] = 0.01 * static_cast<wp>(k % 17) + 0.5;
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = 1.0 / static_cast<wp>(k + 1);
  farray2<i8b> STRUC(1, 15, 1, 3), refs(7, 12, 1, 3), params(1, 6, 1, 1);
  STRUC.fill(0);
  refs.fill(0);
  params.fill(0);
  STRUC(1, 1) = n1;
  STRUC(1, 2) = t;
  STRUC(1, 3) = n3;
  refs(10, 1) = 9;
  refs(12, 1) = add(p);
  refs(10, 2) = 2;
  refs(12, 2) = add(v);
  refs(10, 3) = 0; // no data: the identity
  std::vector<wp> vals(static_cast<std::size_t>(order)), term_row(static_cast<std::size_t>(order));
  std::vector<i8b> ix(static_cast<std::size_t>(order + 1));
  k7vvar_cursors cursors;
  const i8b rows = 2000;
  i8b returned = 0;
  for (auto _ : state) {
    returned = 0;
    for (i8b i = 1; i <= rows; ++i) {
      i8b m = 0;
      // Steps of 29 spread the 2000 requests over the matrix. At t = 10 the order is 15000: i = 1
      // gives row 30, and i = 518 wraps round to row 23. As 29 shares no factor with the order, no
      // row repeats within a pass.
      k7vxxr(eh, (i * 29) % order + 1, order,
             {.D = 3, .STRUC = STRUC, .sigma2 = 2.0, .param_refs = params, .term_refs = refs}, 0, 0,
             {.values = fspan1<wp>(vals), .index_list = fspan1<i8b>(ix), .term_row = fspan1<wp>(term_row)}, m,
             work, known, cursors);
      returned += m;
    }
    benchmark::DoNotOptimize(vals.data());
  }
  if (eh.terminate)
    state.SkipWithError(eh.msg(1).message.c_str());
  // With 30 t entries per row this reads 300 at t = 10 and 1200 at t = 40.
  state.counters["per_row"] = static_cast<double>(returned) / static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * returned);
}
BENCHMARK(BM_k7vxxr_product_rows)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
