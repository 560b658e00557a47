// Standard errors and effects of the markers of a genomic term: n genotypes, m two-bit markers. The two
// halves of the standard errors are timed apart (G^-1 P G^-1 formed with dgemm; the quadratic forms of
// panels of markers through dgemm), and the marker back-solution on its own. The counter "max_rel_diff"
// is the largest relative difference of the first 64 standard errors from a one-marker loop over the
// same matrices. Arguments: genotypes, markers, threads. Synthetic data: codes 0/1/2, G^-1 and the
// inverse of the equations diagonally dominant.
#include "fit/reports/gblup_markers.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "json_access/marker_data_type.hpp"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace ondrel;

namespace {

// One synthetic data set for the benchmarks below: marker codes, the two inverses as packed
// triangles, solutions and small model tables. view() and inverse() hand out spans over these
// members, so the object must outlive them and its vectors must not reallocate meanwhile.
struct genomic_state {
  marker_data md;
  std::vector<wp> giv, dense, sol;
  farray2<i8b> STRUC, INTER;
  std::vector<i8b> term_id{1, 2}, term_sizes, GCON{1, 2};
  std::vector<wp> GAMMAS{1.0, 0.5};

  genomic_state(i8b n, i8b m) {
    md.ids = n;
    md.markers = m;
    md.smode = 2;
    md.values_per_word = 16;
    md.levels = 3;
    md.step = 1.0f;
    md.pev = 1;
    const i8b words = (m + 15) / 16;
    md.rdata.allocate(1, words, 1, n);
    // The codes are ORed in below, so the words must start at zero.
    md.rdata.fill(0);
    // The seed is fixed, so runs repeat the same data. Codes, giv, dense and sol draw from it in
    // turn, and an extra draw would change whatever follows it.
    std::mt19937_64 gen(17);
    for (i8b i = 1; i <= n; ++i)
      for (i8b k = 1; k <= m; ++k) {
        const auto code = static_cast<std::uint64_t>(gen() % 3);
        auto &w = md.rdata((k + 15) / 16, i);
        // The last marker of a word takes its lowest bits: marker 1 goes to word 1 at shift 2,
        // marker 16 to word 1 at shift 0, marker 17 to word 2 at shift 2.
        w = static_cast<i8b>(static_cast<std::uint64_t>(w) | (code << ((k % 16) * 2)));
      }
    md.marker_work_1.allocate(1, m, 0.0);
    md.marker_work_2.allocate(1, m, 1.0 / static_cast<wp>(m));
    md.marker_work_3.allocate(1, m, 1.0);
    md.marker_work_4.allocate(1, m, 0.5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    giv.resize(static_cast<std::size_t>(n * (n + 1) / 2));
    // Lower triangle packed by rows: element (3, 2) lands at 3 + 2 - 1 = 4, counting from 0. A
    // row's n - 1 other elements are below 1 in size, so the diagonal of n + 2 dominates.
    for (i8b r = 1; r <= n; ++r)
      for (i8b c = 1; c <= r; ++c)
        giv[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)] =
            r == c ? 2.0 + static_cast<double>(n) : u(gen);
    const i8b order = n + 2;
    dense.resize(static_cast<std::size_t>(order * (order + 1) / 2));
    // Same packing, with the first row and column zero. In the other rows the n off-diagonal
    // elements sum to at most about 0.1 in size against a diagonal of 1.
    for (i8b r = 1; r <= order; ++r)
      for (i8b c = 1; c <= r; ++c)
        dense[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)] =
            r == 1 || c == 1 ? 0.0
            : r == c         ? 1.0
                             : 0.1 * u(gen) / static_cast<double>(n);
    sol.resize(static_cast<std::size_t>(order));
    for (double &x : sol)
      x = u(gen);
    term_sizes = {1, n};
    STRUC.allocate(1, 16, 1, 2);
    STRUC.fill(0);
    STRUC(4, 1) = 1;
    STRUC(3, 2) = -3;
    STRUC(4, 2) = 2;
    INTER.allocate(1, 4, 1, 2);
    INTER.fill(0);
    INTER(1, 2) = -2;
    INTER(4, 2) = 2;
  }
  genomic_fit_view view() const {
    return {.giv = fspan1<const wp>(giv),
            .solutions = fspan1<const wp>(sol.data(), 1, static_cast<i8b>(sol.size())),
            .nstruct = 2,
            .STRUC = fspan2<const i8b>(STRUC),
            .nterms = 2,
            .term_id = fspan1<const i8b>(term_id),
            .term_sizes = fspan1<const i8b>(term_sizes),
            .INTER = fspan2<const i8b>(INTER),
            .GAMMAS = fspan1<const wp>(GAMMAS),
            .GCON = fspan1<const i8b>(GCON),
            .sigma2 = 1.3};
  }
  pev_inverse_view inverse() const { return {.dense = fspan1<const wp>(dense), .ndense = md.ids + 2}; }
};

// Built on first use of a size and kept until exit, so runs with different thread counts share the
// same matrices. Callers fetch it before their timed loop, which keeps construction out of the
// timing.
genomic_state &shared_state(i8b n, i8b m) {
  static std::map<std::tuple<i8b, i8b>, std::unique_ptr<genomic_state>> states;
  auto &p = states[{n, m}];
  if (!p)
    p = std::make_unique<genomic_state>(n, m);
  return *p;
}

void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"n", "m", "threads"});
  b->Args({2000, 10000, 1});
  b->Args({2000, 10000, 4});
  // Wall time, because the work is spread over OpenMP threads and the default CPU time covers the
  // main thread alone.
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

// The one-marker loop: z'Qz and z'G^-1 z for marker j by plain sums over the full matrices.
double one_marker_se(const genomic_state &s, const std::vector<wp> &G, const std::vector<wp> &Q, i8b j,
                     wp S2) {
  const i8b n = s.md.ids;
  std::vector<double> z(static_cast<std::size_t>(n));
  for (i8b k = 1; k <= n; ++k) {
    const auto word = static_cast<std::uint64_t>(s.md.rdata((j + 15) / 16, k));
    // Undoes the constructor's packing, then subtracts the centre of 1, giving -1, 0 or 1.
    z[static_cast<std::size_t>(k - 1)] = static_cast<double>((word >> ((j % 16) * 2)) & 3u) - 1.0;
  }
  double q = 0.0, g = 0.0;
  // This takes n * n steps per marker, 4 million at n = 2000, which is why the caller compares 64
  // markers and not all of them.
  for (i8b c = 0; c < n; ++c)
    for (i8b r = 0; r < n; ++r) {
      const double zz = z[static_cast<std::size_t>(r)] * z[static_cast<std::size_t>(c)];
      q += Q[static_cast<std::size_t>(c * n + r)] * zz;
      g += G[static_cast<std::size_t>(c * n + r)] * zz;
    }
  // A negative result marks d <= 0. With n = 2000 and m = 10000, 1/w is 10000 while g is near 2.7
  // million, so these data take that branch.
  const double w = s.md.marker_work_2(j), d = 1.0 / w - g;
  return d > 0.0 ? w * std::sqrt(q + S2 * d) : -w * std::sqrt(q + S2 * std::abs(d));
}

void BM_PevForms(benchmark::State &state) {
  const i8b n = state.range(0), m = state.range(1);
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const genomic_state &s = shared_state(n, m);
  for (auto _ : state) {
    error_handler eh;
    // Declared inside the loop, so each pass starts from empty matrices and its time includes
    // allocating them.
    std::vector<wp> G, Q;
    if (!l_pev_forms(eh, s.inverse(), fspan1<const wp>(s.giv), n, 2, 1.3, G, Q))
      state.SkipWithError("forming failed");
    benchmark::DoNotOptimize(Q.data());
  }
}
BENCHMARK(BM_PevForms)->Apply(args);

void BM_PevMarkers(benchmark::State &state) {
  const i8b n = state.range(0), m = state.range(1);
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const genomic_state &s = shared_state(n, m);
  error_handler eh;
  std::vector<wp> G, Q, se(static_cast<std::size_t>(m), 0.0);
  // G and Q are formed once, before the loop, so that only the standard errors are timed.
  if (!l_pev_forms(eh, s.inverse(), fspan1<const wp>(s.giv), n, 2, 1.3, G, Q)) {
    state.SkipWithError("forming failed");
    return;
  }
  // The same 0.5 and 1.3 that view() gives as the second of GAMMAS and sigma2. The reference loop
  // must get the same product.
  const wp S2 = 0.5 * 1.3;
  for (auto _ : state)
    if (!l_pev_markers(eh, s.md, G, Q, S2, fspan1<wp>(se)))
      state.SkipWithError("markers failed");
  // Checked after the timing. The divisor is an absolute value because the reference may be
  // negative.
  double worst = 0.0;
  for (i8b j = 1; j <= 64; ++j) {
    const double want = one_marker_se(s, G, Q, j, S2);
    worst = std::max(worst, std::abs(se[static_cast<std::size_t>(j - 1)] - want) / std::abs(want));
  }
  state.counters["max_rel_diff"] = worst;
}
BENCHMARK(BM_PevMarkers)->Apply(args);

void BM_MarkerEffects(benchmark::State &state) {
  const i8b n = state.range(0), m = state.range(1);
  omp_set_num_threads(static_cast<int>(state.range(2)));
  // Not const, unlike in the other two benchmarks: the effects go into the shared marker data.
  genomic_state &s = shared_state(n, m);
  for (auto _ : state) {
    error_handler eh;
    // Passed as a variable and set afresh for each pass; a value other than 2 afterwards counts as
    // failure.
    i8b g = 2;
    gblupeffects(eh, s.view(), s.md, g, {});
    if (eh.terminate || g != 2)
      state.SkipWithError("effects failed");
    benchmark::DoNotOptimize(s.md.marker_work_1.data());
  }
}
BENCHMARK(BM_MarkerEffects)->Apply(args);

} // namespace
