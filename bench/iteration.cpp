// One REML iteration on a one-way model (records y = μ + b(level) + e, NEQ = 2 + levels):
//   BM_k7vitr      a whole k7vitr call up to the record working variables (AIOPT(5) = 2; the selected
//                  inversion is not built yet): 10^5 records, 10^4 levels. Counters: the time the
//                  stage timers do not cover (driver_ms), and whether stores A, B, C or the saved
//                  sizes grew after the first call (growth, 0 expected).
//   BM_record_wv   the fast-mode record working variables alone, 10^6 records, three terms (μ and two
//                  random factors of 10^4 and 100 levels), NAI 3, after one iteration has filled the
//                  stores.
#include "engine/iteration/k7vitr.hpp"
#include "engine/iteration/k7vitr_steps.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/time_utilities.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#ifndef ONDREL_RECORD_WV_RECORDS
#define ONDREL_RECORD_WV_RECORDS 100000 // 10^6 with -DONDREL_RECORD_WV_RECORDS=1000000
#endif

namespace ondrel {
namespace {

struct one_way_model : k7vitr_records {
  communication comm;
  timing_store ts;
  ainv_mtxs known;
  std::vector<wp> xv;
  std::vector<i8b> xc, starts, sizes, links;
  farray2<i8b> RSECT{1, 3, 1, 1};

  // levels: the sizes of the random factors (each with its own scale parameter).
  one_way_model(i8b nrec, const std::vector<i8b> &levels) {
    std::mt19937 rng(7);
    std::normal_distribution<wp> z;
    sizes = {1};
    links = {0};
    i8b neq = 2;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      sizes.push_back(levels[k]);
      links.push_back(static_cast<i8b>(k + 1));
      neq += levels[k];
    }
    for (i8b r = 0; r < nrec; ++r) {
      starts.push_back(static_cast<i8b>(xv.size()));
      xv.insert(xv.end(), {10.0 + z(rng), 1.0});
      xc.insert(xc.end(), {1, 2});
      i8b first = 3;
      for (const i8b n : levels) {
        xv.push_back(1.0);
        xc.push_back(first + static_cast<i8b>(rng() % static_cast<unsigned>(n)));
        first += n;
      }
    }
    xv.push_back(0.0);
    xc.push_back(0);
    const i8b ng = static_cast<i8b>(levels.size()) + 1;
    RSECT(1, 1) = nrec;
    RSECT(2, 1) = ng;
    RSECT(3, 1) = 1;
    model.comm = &comm;
    model.NEQ = neq;
    model.NREC = nrec;
    model.design_values = fspan1<const wp>(xv);
    model.design_columns = fspan1<const i8b>(xc);
    model.record_starts = fspan1<const i8b>(starts);
    model.RSECT = RSECT;
    model.NT = static_cast<i8b>(sizes.size());
    model.term_sizes = fspan1<const i8b>(sizes);
    model.term_links = fspan1<const i8b>(links);
    terms.status.allocate(1, model.NT, 0);
    terms.NDENSE = 2;
    par.NG = ng;
    par.GAMMAS.allocate(1, ng, 0.5);
    par.GAMMAS(ng) = 1.0;
    par.GAMMA0 = par.GAMMAS;
    par.eligible.allocate(1, ng, 1);
    par.PCON.allocate(1, ng, 1);
    par.PTYPE.allocate(1, ng, 0);
    st.NSTR = 1;
    st.STRUC.allocate(1, 15, 1, 1);
    st.STRUC.fill(0);
    st.STRUC(1, 1) = nrec;
    st.known = &known;
    res.residuals.allocate(1, nrec, 1, 3);
    ctl.AIOPT.allocate(1, 80, 0);
    ctl.AIOPT(2) = 3; // the job's default ordering
    ctl.AIOPT(5) = 2;
    ts.ts_initialise({}, true, false);
  }
  void iterate(error_handler &eh) { run_iteration(eh, ts); }
  i8b sizes_sum() const { return wv.capA + wv.capB + wv.capC + fac.saved_SMTX_A + fac.saved_SMTX_LX; }
};

void BM_k7vitr(benchmark::State &state) {
  one_way_model m(100000, {10000});
  error_handler eh;
  m.iterate(eh);
  m.ctl.ITER = 2;
  m.iterate(eh);
  const i8b before = m.sizes_sum();
  wp driver_ms = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    m.iterate(eh);
    const wp total = std::chrono::duration<wp, std::milli>(std::chrono::steady_clock::now() - t0).count();
    wp stages = 0.0;
    for (i8b k = 1; k <= m.ts.n_timers; ++k)
      if (m.ts.timers(k).td_in_group(k7vitr_timer))
        stages += static_cast<wp>(m.ts.timers(k).total);
    driver_ms += total - stages;
  }
  if (eh.terminate)
    state.SkipWithError(eh.eht_last_message().c_str());
  state.counters["driver_ms"] = benchmark::Counter(driver_ms, benchmark::Counter::kAvgIterations);
  state.counters["growth"] = static_cast<wp>(m.sizes_sum() - before);
}
BENCHMARK(BM_k7vitr)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_record_wv(benchmark::State &state) {
  one_way_model m(ONDREL_RECORD_WV_RECORDS, {10000, 100});
  error_handler eh;
  m.iterate(eh);
  m.ctl.ITER = 2;
  k7vitr_call c{eh, m.model, m.terms, m.par, m.st, m.fac, m.wv, m.res, m.ctl, m.opt, m.ts};
  for (i8b k = 1; k <= 80; ++k)
    c.AIOPT[static_cast<std::size_t>(k)] = m.ctl.AIOPT(k);
  c.placeholder_pos = m.res.AIMAP(1, m.par.NG);
  const i8b before = m.sizes_sum();
  for (auto _ : state)
    k7vitr_record_working_variables(eh, c, k7vitr_default_stages());
  if (eh.terminate)
    state.SkipWithError(eh.eht_last_message().c_str());
  state.counters["NAI"] = static_cast<wp>(m.res.NAI);
  state.counters["growth"] = static_cast<wp>(m.sizes_sum() - before);
  state.SetItemsProcessed(state.iterations() * m.model.NREC);
}
BENCHMARK(BM_record_wv)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
