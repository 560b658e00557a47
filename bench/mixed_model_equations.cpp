// Assembly of the mixed-model equations, one core: the residual part (identity residual) and the random
// part of a model with a fixed factor of 100 levels (dense), a covariate and a random factor of 10^5
// levels (sparse), over 10^5 and 10^6 records, which must stay linear in the records; and the known-last
// path over the A-inverse of a synthetic pedigree, linear in its stored elements.
#include "empty_equations.hpp"
#include "engine/equations/k7vxxg.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/equations/mme_rows.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/k7vain.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

namespace ondrel {
namespace {

using bench::empty_equations;

// The initialiser runs with the other static objects, before any benchmark starts, so all of them
// use one OpenMP thread. The value itself is not needed.
const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// Each iteration empties the equations, lets k7vxxs add the records and then k7vxxg the random
// term, both into the same dense and sparse storage.
void BM_residual_and_random_part(benchmark::State &state) {
  const i8b nrec = state.range(0), nA = 100, nB = 100000;
  // Equation 1 is y, 2 to 101 are the levels of A, 102 is the covariate and 103 to 100102 are the
  // levels of B. The first ndense = 102 are held densely and the rest in linked rows.
  const i8b ndense = 1 + nA + 1, neq = ndense + nB; // y, A, covariate | B
  std::vector<wp> xv;
  std::vector<i8b> xc, starts;
  splitmix rng{12345};
  for (i8b k = 0; k < nrec; ++k) {
    // The start of a record is its offset from 0 in xv and xc, so it has to be noted before the
    // record's entries are appended.
    starts.push_back(static_cast<i8b>(xv.size()));
    const i8b a = 1 + rng.below(nA), b = 1 + rng.below(nB);
    const wp cov = static_cast<wp>(rng.below(1000)) / 100.0, y = static_cast<wp>(rng.below(997)) / 10.0;
    xv.insert(xv.end(), {y, 1.0, cov, 1.0});
    // The columns count from 1 and rise within a record: a = 5 and b = 7 give 1, 6, 102, 109. The
    // four values above stand in the same order.
    xc.insert(xc.end(), {1, 1 + a, ndense, ndense + b});
  }
  xv.push_back(0.0);
  xc.push_back(0);
  farray2<i8b> STRUC(1, 15, 1, 1), refs(7, 12, 1, 1), prefs(1, 6, 1, 1);
  STRUC.fill(0);
  refs.fill(0);
  prefs.fill(0);
  STRUC(1, 1) = nrec;
  const std::vector<wp> gammas{0.5}, ld{0.0};
  // The sizes follow the equations after y, so they add up to neq - 1. Of the three terms only B
  // has a nonzero link.
  const std::vector<i8b> excluded(static_cast<std::size_t>(neq), 0), sizes{nA, 1, nB}, sections{0, 0, 0},
      codes{0, 0, 1};
  std::vector<wp> term_row(1), dense;
  sparse_mtx_llist sparse;
  ainv_mtxs work, known;
  error_handler eh;
  for (auto _ : state) {
    // dense and sparse live on from one iteration to the next. They are emptied with the clock
    // stopped, so that no run adds to the sums of the one before.
    state.PauseTiming();
    empty_equations(dense, sparse, ndense, neq, 4 * nrec);
    state.ResumeTiming();
    wp log_det = 0.0;
    i8b zero = 0;
    bool xfa = false;
    k7vxxs(eh,
           {.design = {fspan1<const wp>(xv), fspan1<const i8b>(xc), fspan1<const i8b>(starts)},
            .N = nrec,
            .record_offset = 0,
            .equations = {fspan1<wp>(dense), sparse, ndense},
            .neq = neq,
            .excluded = fspan1<const i8b>(excluded),
            .residual_eqs = false,
            .residual_tri = {},
            .F = 1,
            .D = 1,
            .STRUC = STRUC,
            .param_refs = prefs,
            .term_refs = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .ngamma = 1,
            .term_log_dets = fspan1<const wp>(ld),
            .sigma2 = 2.0,
            .scale_pos = 0,
            .known = known,
            .work = work,
            .term_row = fspan1<wp>(term_row)},
           log_det, zero);
    // The structure tables, gammas and work matrices are those given to k7vxxs, so the two calls
    // describe one model and must be changed together.
    k7vxxg(eh,
           {.STRUC = STRUC,
            .GAMREF = prefs,
            .STRREF = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = {},
            .known = known,
            .work = work},
           {.NEQ = neq,
            .NDENSE = ndense,
            .NT = 3,
            .term_sizes = fspan1<const i8b>(sizes),
            .term_links = fspan1<const i8b>(codes),
            .term_status = fspan1<const i8b>(sections),
            .active_status = 1},
           fspan1<wp>(dense), static_cast<i8b>(dense.size()), sparse, xfa, 1, fspan1<wp>(term_row));
    benchmark::DoNotOptimize(dense.data());
  }
  // The error handler is shared by all iterations, so one test after the loop catches a failure in
  // any of them.
  if (eh.terminate)
    state.SkipWithError("assembly failed");
  state.counters["cells"] = static_cast<double>(sparse.LX);
  state.SetItemsProcessed(state.iterations() * nrec);
}
BENCHMARK(BM_residual_and_random_part)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The residual part alone, identity residual, on two designs: range(1) 0 the design above (one sparse
// factor of 10^5 levels), 1 the crossed design y, μ, x | a (10^4 levels), b (10^3 levels), whose rows of b
// gather about records/10^3 columns of a. range(2) 1: the peer, the record-by-record accumulation into
// linked rows walked from their heads (as the residual part did before), in the same run.
void BM_residual_part(benchmark::State &state) {
  // Both methods get the same records, drawn from the same seed, so their times for one design can
  // be compared directly.
  const i8b nrec = state.range(0);
  const bool crossed = state.range(1) != 0, walked = state.range(2) != 0;
  // The crossed design has 3 dense equations and 3 + 10000 + 1000 = 11003 in all; the other has
  // 102 and 100102.
  const i8b nA = crossed ? 10000 : 100, nB = crossed ? 1000 : 100000;
  const i8b ndense = crossed ? 3 : 1 + nA + 1, neq = crossed ? ndense + nA + nB : ndense + nB;
  std::vector<wp> xv;
  std::vector<i8b> xc, starts;
  splitmix rng{4321};
  for (i8b k = 0; k < nrec; ++k) {
    starts.push_back(static_cast<i8b>(xv.size()));
    const i8b a = 1 + rng.below(nA), b = 1 + rng.below(nB);
    const wp cov = static_cast<wp>(rng.below(1000)) / 100.0, y = static_cast<wp>(rng.below(997)) / 10.0;
    if (crossed) {
      xv.insert(xv.end(), {y, 1.0, cov, 1.0, 1.0});
      // With a = 5 and b = 7 the columns are 1, 2, 3, 8 and 10010. The order must stay ascending,
      // because a column that does not rise is taken as the end of the record.
      xc.insert(xc.end(), {1, 2, 3, ndense + a, ndense + nA + b});
    } else {
      xv.insert(xv.end(), {y, 1.0, cov, 1.0});
      xc.insert(xc.end(), {1, 1 + a, ndense, ndense + b});
    }
  }
  // No record length is stored. A record ends where the next column is not larger, which the
  // following record provides by starting at column 1; after the last record this zero does it.
  xv.push_back(0.0);
  xc.push_back(0);
  farray2<i8b> STRUC(1, 15, 1, 1), refs(7, 12, 1, 1), prefs(1, 6, 1, 1);
  STRUC.fill(0);
  refs.fill(0);
  prefs.fill(0);
  STRUC(1, 1) = nrec;
  const std::vector<wp> gammas{0.5}, ld{0.0};
  const std::vector<i8b> excluded(static_cast<std::size_t>(neq), 0);
  // O is indexed by the equation number from 1, hence neq + 1 elements. It needs no clearing
  // between records, since only the columns in `list` are read and those have just been written.
  std::vector<wp> term_row(1), dense, O(static_cast<std::size_t>(neq + 1));
  std::vector<i8b> list;
  sparse_mtx_llist sparse;
  ainv_mtxs work, known;
  error_handler eh;
  for (auto _ : state) {
    state.PauseTiming();
    empty_equations(dense, sparse, ndense, neq, 6 * nrec);
    state.ResumeTiming();
    if (walked) {
      mme_rows rows{fspan1<wp>(dense.data(), 1, static_cast<i8b>(dense.size())), sparse, ndense};
      // The weight equals the reciprocal of the sigma2 = 2.0 handed to k7vxxs in the other branch,
      // so the two have to be changed together.
      const wp w = 0.5;
      for (i8b k = 0; k < nrec && !eh.terminate; ++k) {
        list.clear();
        i8b previous = 0;
        // Goes on while the columns rise. `previous` starts at 0, below any equation number, so
        // the first entry is always taken.
        for (auto j = static_cast<std::size_t>(starts[static_cast<std::size_t>(k)]); xc[j] > previous; ++j) {
          const i8b c = previous = xc[j];
          O[static_cast<std::size_t>(c)] = xv[j] * w;
          // The column joins the list before the inner loop, so its product with itself is added
          // too. Row c thus gets the columns up to c, the lower triangle: a record of 4 entries
          // makes 1 + 2 + 3 + 4 = 10 additions, one of 5 makes 15.
          list.push_back(c);
          // The cursor starts at 0 for each row and is carried along its ascending columns; a
          // position from another row must not be carried over.
          i8b cursor = 0;
          for (const i8b cp : list)
            rows.add(eh, c, cp, xv[j] * O[static_cast<std::size_t>(cp)], cursor);
        }
      }
    } else {
      wp log_det = 0.0;
      i8b zero = 0;
      k7vxxs(eh,
             {.design = {fspan1<const wp>(xv), fspan1<const i8b>(xc), fspan1<const i8b>(starts)},
              .N = nrec,
              .record_offset = 0,
              .equations = {fspan1<wp>(dense), sparse, ndense},
              .neq = neq,
              .excluded = fspan1<const i8b>(excluded),
              .residual_eqs = false,
              .residual_tri = {},
              .F = 1,
              .D = 1,
              .STRUC = STRUC,
              .param_refs = prefs,
              .term_refs = refs,
              .GAMMAS = fspan1<const wp>(gammas),
              .ngamma = 1,
              .term_log_dets = fspan1<const wp>(ld),
              .sigma2 = 2.0,
              .scale_pos = 0,
              .known = known,
              .work = work,
              .term_row = fspan1<wp>(term_row)},
             log_det, zero);
    }
    benchmark::DoNotOptimize(dense.data());
  }
  if (eh.terminate)
    state.SkipWithError("assembly failed");
  // The count is read after the last run, so it shows the cells of one assembly and not a sum over
  // the iterations.
  state.counters["cells"] = static_cast<double>(sparse.LX);
  state.SetItemsProcessed(state.iterations() * nrec);
}
// The product of the three lists gives eight runs: each number of records with both designs, and
// each of these with both methods.
BENCHMARK(BM_residual_part)
    ->ArgsProduct({{100000, 1000000}, {0, 1}, {0, 1}})
    ->ArgNames({"records", "crossed", "walked"})
    ->Unit(benchmark::kMillisecond);

// g A-inverse of a synthetic pedigree as one random term (the known-last path, one structure term).
void BM_known_last_ainverse(benchmark::State &state) {
  // Only k7vxxg is called here, with no residual part, so the time is that of adding the
  // structured term alone.
  error_handler eh;
  const synthetic_pedigree p = make_pedigree(state.range(0));
  // Equation 1 is the only dense one; the n animals take the sparse equations 2 to n + 1.
  const i8b n = p.n, neq = 1 + n;
  ainv_mtxs known, work;
  {
    // The linked list and the two vectors are needed only to set up the known matrix. The block
    // releases them before the timed loop, which works from `known`.
    sparse_mtx_llist ainv;
    plain_ainverse(eh, p, ainv);
    farray1<wp> in(1, n), out(1, n);
    in.fill(0.0);
    // `known` is still empty here, and the size taken below is read from matrix 1, so the position
    // returned has to be 1. Another matrix added earlier would break that.
    const i8b kid = known.amtxs_get_free_pos(eh);
    k7vaip(eh, known.m(kid), ainv, n, in, out, 0.0);
  }
  farray2<i8b> STRUC(1, 15, 1, 1), refs(7, 12, 1, 1), prefs(1, 6, 1, 1);
  STRUC.fill(0);
  refs.fill(0);
  prefs.fill(0);
  STRUC(1, 1) = n;
  STRUC(3, 1) = -1;
  // The span shows rows 7 to 12 of the only column of refs as elements 1 to 6. The call can write
  // through it, so it must come after refs.fill(0), which would wipe the entries.
  k7vva0(eh, fspan1<i8b>(&refs(7, 1), 1, 6), work, 2.0, 0.5);
  const std::vector<wp> gammas{1.0};
  const std::vector<i8b> sizes{n}, sections{0}, codes{10001};
  std::vector<wp> term_row(1), dense;
  sparse_mtx_llist sparse;
  // The number of stored elements is fixed before the loop. It enters the size given to
  // empty_equations and is the unit of work.
  const i8b stored = known.m(1).AINV.size();
  for (auto _ : state) {
    state.PauseTiming();
    empty_equations(dense, sparse, 1, neq, stored + n);
    state.ResumeTiming();
    bool xfa = false;
    k7vxxg(eh,
           {.STRUC = STRUC,
            .GAMREF = prefs,
            .STRREF = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = {},
            .known = known,
            .work = work},
           {.NEQ = neq,
            .NDENSE = 1,
            .NT = 1,
            .term_sizes = fspan1<const i8b>(sizes),
            .term_links = fspan1<const i8b>(codes),
            .term_status = fspan1<const i8b>(sections),
            .active_status = 1},
           fspan1<wp>(dense), static_cast<i8b>(dense.size()), sparse, xfa, 2, fspan1<wp>(term_row));
    benchmark::DoNotOptimize(sparse.X.data());
  }
  if (eh.terminate)
    state.SkipWithError("assembly failed");
  state.counters["stored"] = static_cast<double>(stored);
  // Items are stored elements and not animals, so a steady rate between the two pedigree sizes
  // shows time linear in the elements.
  state.SetItemsProcessed(state.iterations() * stored);
}
BENCHMARK(BM_known_last_ainverse)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
