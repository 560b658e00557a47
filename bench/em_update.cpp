// The EM updates of a US matrix of n traits crossed with an identity of q levels (k7vemu): the single
// step from the scores, then ten iterated EM or PX-EM cycles on the per-level statistics read from the
// solutions and the selected inverse.
//   BM_PXEM/q/n   method 2 (iterated PX-EM), expected linear in q
//   BM_EM/q/n     method 1 (iterated EM), the same cycles without the expansion step
//   BM_update_with_em/NAI   the whole variance-parameter update (k7vupd) at NAI parameters whose AI
//                 proposal leaves a US(2) block (crossed with 10 levels) indefinite, so the block takes the
//                 single EM step and the update is redone (AIOPT(33) = 5)
//   BM_update_without_em/NAI  the same update with the block's structure not declared: the AI step only,
//                 the peer of the line above
// The selected inverse is a compressed-reverse store holding, for each effect, the response key and the
// keys of its level's effects; level l has C_l = (k_l I + G⁻¹)⁻¹ with k_l = 1, 2 or 3 records a trait,
// the solutions are drawn from a fixed seed. One core.
#include "engine/iteration/k7vemu.hpp"
#include "engine/iteration/variance_parameter_update.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// The inverse of a small symmetric positive-definite matrix (row-major, order n) by Gauss-Jordan.
std::vector<wp> small_inverse(std::vector<wp> a, i8b n) {
  std::vector<wp> x(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i * n + i)] = 1.0;
  for (i8b k = 0; k < n; ++k) {
    const wp p = a[static_cast<std::size_t>(k * n + k)];
    for (i8b j = 0; j < n; ++j) {
      a[static_cast<std::size_t>(k * n + j)] /= p;
      x[static_cast<std::size_t>(k * n + j)] /= p;
    }
    for (i8b i = 0; i < n; ++i)
      if (i != k) {
        const wp f = a[static_cast<std::size_t>(i * n + k)];
        for (i8b j = 0; j < n; ++j) {
          a[static_cast<std::size_t>(i * n + j)] -= f * a[static_cast<std::size_t>(k * n + j)];
          x[static_cast<std::size_t>(i * n + j)] -= f * x[static_cast<std::size_t>(k * n + j)];
        }
      }
  }
  return x;
}

i8b pk(i8b i, i8b j) {
  return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i;
}

// The equations: 1 the response row, 2..n+1 the trait means, then the n q effects, traits outermost.
struct us_by_identity {
  i8b n, q, neq, np;
  std::vector<wp> G; // row-major entry matrix: 1 on the diagonal, 0.3 off it
  std::vector<wp> sols, dense;
  std::vector<i8b> ixrow;
  sparse_mtx_llist store;
  error_handler eh;

  i8b effect(i8b trait, i8b level) const { return 1 + n + trait * q + level; }

  us_by_identity(i8b traits, i8b levels)
      : n(traits), q(levels), neq(1 + traits + traits * levels), np(traits * (traits + 1) / 2) {
    G.assign(static_cast<std::size_t>(n * n), 0.3);
    for (i8b i = 0; i < n; ++i)
      G[static_cast<std::size_t>(i * n + i)] = 1.0;
    const std::vector<wp> Gi = small_inverse(G, n);
    std::vector<std::vector<wp>> C;
    for (i8b k = 1; k <= 3; ++k) {
      std::vector<wp> a = Gi;
      for (i8b i = 0; i < n; ++i)
        a[static_cast<std::size_t>(i * n + i)] += static_cast<wp>(k);
      C.push_back(small_inverse(a, n));
    }
    std::mt19937 rng(2024);
    std::normal_distribution<wp> z;
    sols.assign(static_cast<std::size_t>(neq), 0.0);
    for (i8b r = 2; r <= neq; ++r)
      sols[static_cast<std::size_t>(r - 1)] = 0.5 * z(rng);
    const i8b nd = 1 + n;
    dense.assign(static_cast<std::size_t>(nd * (nd + 1) / 2), 0.0);
    for (i8b i = 1; i <= nd; ++i)
      dense[static_cast<std::size_t>(pk(i, i) - 1)] = 1.0;
    // Row r of an effect of trait j holds the response key and the level's effects of traits 0..j.
    ixrow.assign(static_cast<std::size_t>(neq + 1), 0);
    i8b size = 0;
    for (i8b j = 0; j < n; ++j)
      size += q * (j + 2);
    store.IX.allocate(1, 2, 1, size);
    store.X.allocate(1, size);
    store.sm_type = sm_compressed_reverse;
    store.SIZE = store.LX = size;
    i8b end = 0;
    for (i8b r = 1; r <= nd; ++r)
      ixrow[static_cast<std::size_t>(r)] = 0;
    for (i8b j = 0; j < n; ++j)
      for (i8b l = 1; l <= q; ++l) {
        const i8b r = effect(j, l);
        const std::vector<wp> &c = C[static_cast<std::size_t>(l % 3)];
        end += j + 2;
        ixrow[static_cast<std::size_t>(r)] = end;
        store.IX(1, end) = 1;
        store.IX(2, end) = 0;
        store.X(end) = 0.0;
        for (i8b m = 0; m <= j; ++m) {
          const i8b at = end - 1 - m;
          store.IX(1, at) = effect(m, l);
          store.IX(2, at) = 0;
          store.X(at) = c[static_cast<std::size_t>(j * n + m)];
        }
      }
  }
};

// The update's arrays: parameters 1..n(n+1)/2 the US matrix, scores zero (the single step keeps G).
struct em_run {
  const us_by_identity &f;
  farray1<wp> E, E0, SCORES, S;
  farray2<i8b> AIMAP, STRUC;
  farray1<i8b> PCON, RLEVEL, TYFACT;
  i8b MAXCHG = 0, em_count = 0;
  k7vupd_em_context em;
  error_handler eh;

  explicit em_run(const us_by_identity &x) : f(x) {
    const i8b np = f.np;
    E.allocate(1, np, 0.0);
    E0.allocate(1, np, 0.0);
    SCORES.allocate(1, np, 0.0);
    S.allocate(1, np * (np + 1) / 2, 0.0);
    PCON.allocate(1, np, 1);
    AIMAP.allocate(1, 2, 1, np);
    for (i8b i = 1; i <= f.n; ++i)
      for (i8b j = 1; j <= i; ++j)
        E(pk(i, j)) = E0(pk(i, j)) = f.G[static_cast<std::size_t>((i - 1) * f.n + j - 1)];
    for (i8b k = 1; k <= np; ++k) {
      AIMAP(1, k) = AIMAP(2, k) = k;
      S(pk(k, k)) = 1.0;
    }
    STRUC.allocate(1, 15, 1, 2);
    STRUC.fill(0);
    STRUC(1, 1) = f.n;
    STRUC(2, 1) = np;
    STRUC(3, 1) = 9;
    STRUC(4, 1) = 1;
    STRUC(15, 1) = 1;
    STRUC(1, 2) = f.q;
    STRUC(15, 2) = 1;
    RLEVEL.allocate(1, 2);
    RLEVEL(1) = f.n;
    RLEVEL(2) = f.n * f.q;
    TYFACT.allocate(1, 2);
    TYFACT(1) = 0;
    TYFACT(2) = 20001;
    em.eq.NEQ = f.neq;
    em.eq.NDENSE = 1 + f.n;
    em.dense = fspan1<const wp>(f.dense.data(), 1, static_cast<i8b>(f.dense.size()));
    em.SOLS = f.sols.data();
    em.selected_inverse = &f.store;
    em.IXROW = fspan1<const i8b>(f.ixrow.data(), 0, f.neq);
    em.eq.NT = 2;
    em.eq.term_sizes = RLEVEL;
    em.eq.term_links = TYFACT;
    em.S2 = 1.0;
  }
  void run(i8b m) {
    k7vemu_arrays u{E, E0, SCORES, S, AIMAP, PCON, MAXCHG, f.np, STRUC};
    k7vemu(eh, em, m, em_count, 0, u);
  }
};

void cycles(benchmark::State &state, i8b method) {
  const us_by_identity f(state.range(1), state.range(0));
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    em_run r(f);
    state.ResumeTiming();
    r.run(method);
    benchmark::ClobberMemory();
    failed = failed || r.eh.terminate || r.em_count < 2;
  }
  if (failed)
    state.SkipWithError("k7vemu failed or ran no cycle");
}

void BM_PXEM(benchmark::State &state) {
  cycles(state, 2);
}
void BM_EM(benchmark::State &state) {
  cycles(state, 1);
}

void sizes(benchmark::internal::Benchmark *b) {
  for (const int q : {2500, 5000, 10000})
    for (const int n : {2, 5, 10})
      b->Args({q, n});
}

// NAI parameters: 1-3 a US(2) matrix at (1, 0.9, 1) whose AI proposal is indefinite, the others free
// variances with a diagonally dominant AI matrix of small couplings.
struct update_input {
  i8b n;
  farray1<wp> gammas, aimat, scores;
  farray2<i8b> aimap;
  explicit update_input(i8b nai) : n(nai) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<wp> unit(-1.0, 1.0);
    gammas.allocate(1, n, 1.0);
    scores.allocate(1, n, 0.0);
    aimat.allocate(1, n * (n + 1) / 2, 0.0);
    aimap.allocate(1, 2, 1, n);
    for (i8b i = 1; i <= n; ++i) {
      aimap(1, i) = aimap(2, i) = i;
      for (i8b k = 1; k < i; ++k)
        aimat(pk(i, k)) = i > 3 ? 0.2 * unit(rng) / static_cast<wp>(n) : 0.0;
      aimat(pk(i, i)) = i <= 3 ? 2.0 : 1.0 + 0.5 * std::abs(unit(rng));
      scores(i) = 0.1 * unit(rng);
    }
    aimat(pk(2, 1)) = aimat(pk(3, 2)) = 0.1;
    gammas(2) = 0.9;
    scores(1) = 0.1;
    scores(2) = 1.2;
    scores(3) = -0.1;
  }
};

void update(benchmark::State &state, bool with_em) {
  const update_input in(state.range(0));
  const i8b n = in.n;
  farray1<wp> aimat, scores, gamcoef, lower;
  farray2<i8b> struc;
  farray1<i8b> link, tyfact, rlevel;
  gamcoef.allocate(1, n, 1.0);
  lower.allocate(1, n, 0.0);
  link.allocate(1, n, 0);
  struc.allocate(1, 15, 1, 2);
  struc.fill(0);
  struc(1, 1) = 2;
  struc(2, 1) = 3;
  struc(3, 1) = 9;
  struc(4, 1) = 1;
  struc(15, 1) = 1;
  struc(1, 2) = 10;
  struc(15, 2) = 1;
  tyfact.allocate(1, 1, 20001);
  rlevel.allocate(1, 1, 20);
  k7vupd_em_context em;
  em.eq.NT = 1;
  em.eq.term_links = tyfact;
  em.eq.term_sizes = rlevel;
  const i8b nstruc = with_em ? 2 : 0;
  i8b em_steps = 0;
  k7vitr_parameters par;
  par.NG = n;
  par.GAMLINK = link;
  par.GAMCOEF = gamcoef;
  par.COEFDIM1 = n;
  par.COEFDIM2 = 1;
  par.GAMLOWER = lower;
  for (auto _ : state) {
    par.GAMMAS = in.gammas;
    aimat = in.aimat;
    scores = in.scores;
    par.PTYPE.allocate(1, n, 1);
    par.PTYPE(2) = 2;
    par.PCON.allocate(1, n, 1);
    par.GAMMA0.allocate(1, n, 0.0);
    par.STRVAL.allocate(1, nstruc, -1.0);
    par.NESTIM = 0;
    par.step_factor = 0.5;
    par.DAMPUSED = par.STEPPREV = 1.0;
    par.NAISING = 0;
    error_handler eh;
    i8b aiopt10 = 0, aiopt33 = with_em ? 5 : 0, maxchg = 0, nadjust = 0;
    std::array<i8b, 4> aiopt36{0, 1000, 0, -1};
    k7vupd(eh, par, {.AIMAP = in.aimap, .NAI = n, .AIMAT = aimat, .SCORES = scores}, nstruc, struc,
           {.AIOPT10 = aiopt10,
            .AIOPT33 = aiopt33,
            .AIOPT36 = std::span<i8b, 4>(aiopt36),
            .AIOPT12 = 0,
            .AIOPT62 = 1},
           0.0, em, maxchg, 0, nadjust, 3);
    if (eh.terminate)
      state.SkipWithError("update failed");
    em_steps += aiopt10;
    benchmark::DoNotOptimize(aimat.data());
  }
  state.counters["em_steps"] = static_cast<double>(em_steps) / static_cast<double>(state.iterations());
}

void BM_update_with_em(benchmark::State &state) {
  update(state, true);
}
void BM_update_without_em(benchmark::State &state) {
  update(state, false);
}

BENCHMARK(BM_PXEM)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EM)->Args({10000, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_update_with_em)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_update_without_em)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
