// The variance-parameter update on a dense AI matrix of order NAI, with one ill-conditioned pair of
// rows whose restrained step restarts the update (the costliest path: three solves and two inverse
// sweeps besides the inverse of the AI matrix).
#include "engine/iteration/variance_parameter_update.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>

namespace ondrel {
namespace {

struct update_input {
  i8b n = 0;
  farray1<wp> gammas, aimat, scores, gamcoef, lower;
  farray2<i8b> aimap, struc;
  farray1<i8b> ptype, pcon, link;

  explicit update_input(i8b nai) : n(nai) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<wp> unit(-1.0, 1.0);
    gammas.allocate(1, n, 1.0);
    gamcoef.allocate(1, n, 1.0);
    lower.allocate(1, n, 0.0);
    ptype.allocate(1, n, 1);
    pcon.allocate(1, n, 1);
    link.allocate(1, n, 0);
    scores.allocate(1, n);
    aimat.allocate(1, n * (n + 1) / 2, 0.0);
    aimap.allocate(1, 2, 1, n);
    struc.allocate(1, 15, 1, 0);
    // Diagonally dominant with small couplings: well conditioned apart from rows 1 and 2.
    for (i8b i = 1; i <= n; ++i) {
      aimap(1, i) = aimap(2, i) = i;
      for (i8b k = 1; k < i; ++k)
        aimat(i * (i - 1) / 2 + k) = 0.2 * unit(rng) / static_cast<wp>(n);
      aimat(i * (i + 1) / 2) = 1.0 + 0.5 * std::abs(unit(rng));
      scores(i) = 0.1 * unit(rng);
    }
    aimat(1) = aimat(3) = 1.0;
    aimat(2) = std::sqrt(1.0 - 1.0 / 2000);
    scores(1) = 1000.0;
  }
};

void BM_variance_update(benchmark::State &state) {
  const update_input in(state.range(0));
  const i8b n = in.n;
  farray1<wp> aimat, scores;
  k7vitr_parameters par;
  par.NG = n;
  par.GAMLINK = in.link;
  par.GAMCOEF = in.gamcoef;
  par.COEFDIM1 = n;
  par.COEFDIM2 = 1;
  par.GAMLOWER = in.lower;
  par.STRVAL.allocate(1, 0);
  k7vupd_em_context em;
  i8b restarts = 0;
  for (auto _ : state) {
    par.GAMMAS = in.gammas;
    aimat = in.aimat;
    scores = in.scores;
    par.PTYPE = in.ptype;
    par.PCON = in.pcon;
    par.GAMMA0.allocate(1, n, 0.0);
    par.NESTIM = 0;
    par.step_factor = par.DAMPUSED = par.STEPPREV = 1.0;
    par.NAISING = 0;
    error_handler eh;
    i8b aiopt10 = 0, aiopt33 = 0, maxchg = 0, nadjust = 0;
    std::array<i8b, 4> aiopt36{0, 1000, 0, -1};
    k7vupd(eh, par, {.AIMAP = in.aimap, .NAI = n, .AIMAT = aimat, .SCORES = scores}, 0, in.struc,
           {.AIOPT10 = aiopt10,
            .AIOPT33 = aiopt33,
            .AIOPT36 = std::span<i8b, 4>(aiopt36),
            .AIOPT12 = 0,
            .AIOPT62 = 1},
           0.0, em, maxchg, 0, nadjust, 3);
    if (eh.terminate)
      state.SkipWithError("update failed");
    // After the restart the first pair is restrained again without a second restart.
    restarts += nadjust >= 2 && par.PCON(1) == 51 ? 1 : 0;
    benchmark::DoNotOptimize(aimat.data());
  }
  state.counters["restarted"] = static_cast<double>(restarts) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_variance_update)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
