// The A-inverse engine on a synthetic dairy-like pedigree: 15 overlapping generations, 300 sires
// (20 new ones a generation, each used for three) with many mates, dams from the last four
// generations, 2% unknown sires and 3% unknown dams, the first generation given only as parents
// (base parents). Stages: the kernel alone (codes given), the conversion of its result to
// coordinate form, the ordering of a pedigree listed youngest first, the checks and recoding from
// identity texts, the engine from texts (checks, recoding, ordering, kernel, conversion) and from a
// parsed JSON object (reading its arrays included).
//
// Counters: individuals per second, inbreeding of the last generation, and the process's peak
// resident memory (run one size per process to read it for that size:
// --benchmark_filter=BM_calc_ainverse/1000000).
#include "pedigree/ainverse.hpp"
#include "foundation/json_core.hpp"
#include "pedigree/k7vaig.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ondrel {
namespace {
using bench::make_pedigree;
using bench::splitmix;
using bench::synthetic_pedigree;

i8b peak_rss_kb();

// Counters common to every benchmark here: individuals per second and the peak resident memory.
void finish(benchmark::State &state, i8b individuals) {
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
  state.SetItemsProcessed(state.iterations() * individuals);
}

i8b peak_rss_kb() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr)
    return 0;
  char line[256];
  i8b kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0)
      kb = std::atoll(line + 6);
  std::fclose(f);
  return kb;
}

// The pedigree as the kernel takes it: a 3 x n array of codes.
farray2<i8b> kernel_codes(const synthetic_pedigree &p) {
  farray2<i8b> ped(1, 3, 1, p.n);
  for (i8b k = 1; k <= p.n; ++k) {
    ped(1, k) = k;
    ped(2, k) = p.sire[k];
    ped(3, k) = p.dam[k];
  }
  return ped;
}

void BM_k7vaig(benchmark::State &state) {
  const synthetic_pedigree p = make_pedigree(state.range(0));
  const farray2<i8b> ped = kernel_codes(p);
  const farray1<i8b> sex(1, 1);
  farray1<wp> F(0, p.n);
  sparse_mtx_llist ainv;
  wp logdet = 0;
  wp meanF = 0;
  for (auto _ : state) {
    error_handler eh;
    i8b G = 0, failure = 0;
    F.fill(0.0);
    k7vaig(eh, p.n, ainv, ped, logdet, 0.0, false, false, 0.0, false, false, 0.0, G, 0.0, F, failure, sex);
    if (failure != 0 || eh.terminate)
      state.SkipWithError("kernel failed");
    benchmark::DoNotOptimize(ainv.X.data());
  }
  const i8b last = p.n - p.n / 15;
  for (i8b k = last + 1; k <= p.n; ++k)
    meanF += F(k);
  state.counters["F_last_generation"] = meanF / static_cast<wp>(p.n - last);
  state.counters["entries"] = static_cast<double>(ainv.LX);
  finish(state, p.n);
}
BENCHMARK(BM_k7vaig)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The linked list the kernel leaves, converted to coordinate form.
void BM_convert(benchmark::State &state) {
  const synthetic_pedigree p = make_pedigree(state.range(0));
  const farray2<i8b> ped = kernel_codes(p);
  const farray1<i8b> sex(1, 1);
  farray1<wp> F(0, p.n);
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    sparse_mtx_llist ainv;
    wp logdet = 0;
    i8b G = 0, failure = 0;
    k7vaig(eh, p.n, ainv, ped, logdet, 0.0, false, false, 0.0, false, false, 0.0, G, 0.0, F, failure, sex);
    state.ResumeTiming();
    ainv.spmt_convert_to(eh, sm_sparse, p.n);
    benchmark::DoNotOptimize(ainv.X.data());
  }
  finish(state, p.n);
}
BENCHMARK(BM_convert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Ordering a pedigree whose rows come youngest first: a pass per generation of depth.
void BM_sortped_youngest_first(benchmark::State &state) {
  const synthetic_pedigree p = make_pedigree(state.range(0));
  const i8b n = p.n;
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    string_array uid;
    uid.sat_resize(eh, n);
    farray2<i8b> ped(1, n, 1, 3);
    farray1<wp> values;
    for (i8b k = 1; k <= n; ++k) { // code k becomes row n + 1 - k
      const i8b r = n + 1 - k;
      uid.elements(r).text = std::to_string(k);
      ped(r, 1) = r;
      ped(r, 2) = p.sire[k] == 0 ? 0 : n + 1 - p.sire[k];
      ped(r, 3) = p.dam[k] == 0 ? 0 : n + 1 - p.dam[k];
    }
    state.ResumeTiming();
    sortped(eh, uid, ped, values);
    benchmark::DoNotOptimize(ped.data());
  }
  finish(state, n);
}
BENCHMARK(BM_sortped_youngest_first)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The pedigree as texts: generation 0 only as parents (base parents), the other generations as rows
// in birth order; identities "HOL" and nine digits, in no relation to the birth order.
struct text_pedigree {
  i8b m = 0;
  string_array id, male, female;
};

std::string identity(i8b k) {
  const std::uint64_t x = (static_cast<std::uint64_t>(k) * 2654435761ULL) % 1000000000ULL;
  std::string digits = std::to_string(x);
  return "HOL" + std::string(9 - digits.size(), '0') + digits;
}

text_pedigree as_texts(const synthetic_pedigree &p) {
  error_handler eh;
  text_pedigree t;
  t.m = p.n - p.founders;
  t.id.sat_resize(eh, t.m);
  t.male.sat_resize(eh, t.m);
  t.female.sat_resize(eh, t.m);
  for (i8b k = p.founders + 1; k <= p.n; ++k) {
    const i8b i = k - p.founders;
    t.id.elements(i).text = identity(k);
    t.male.elements(i).text = p.sire[k] == 0 ? std::string("0") : identity(p.sire[k]);
    t.female.elements(i).text = p.dam[k] == 0 ? std::string("0") : identity(p.dam[k]);
  }
  return t;
}

void BM_chkped(benchmark::State &state) {
  const text_pedigree t = as_texts(make_pedigree(state.range(0)));
  const string_array mv;
  for (auto _ : state) {
    error_handler eh;
    tainverse r;
    chkped(eh, t.id, t.male, t.female, farray1<wp>(), farray1<i8b>(), t.m, mv, 0.01, false, 0, r);
    if (eh.terminate)
      state.SkipWithError("chkped failed");
    benchmark::DoNotOptimize(r.pedigree.data());
  }
  finish(state, t.m);
}
BENCHMARK(BM_chkped)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The engine from texts: checks, recoding, ordering, kernel and the conversion to coordinate form.
void BM_calc_ainverse(benchmark::State &state) {
  const text_pedigree t = as_texts(make_pedigree(state.range(0)));
  const string_array mv;
  for (auto _ : state) {
    error_handler eh;
    tainverse r;
    calc_ainverse(eh, t.id, t.male, t.female, t.m, farray1<wp>(), 0.01, farray1<i8b>(), 0, 0, 0, 0, 0, mv,
                  false, r);
    r.SMTX.spmt_convert_to(eh, sm_sparse, r.n);
    if (eh.terminate)
      state.SkipWithError("engine failed");
    benchmark::DoNotOptimize(r.SMTX.X.data());
  }
  finish(state, t.m);
}
BENCHMARK(BM_calc_ainverse)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// From a parsed JSON object, as the A-inverse object runs it (reading the arrays included).
void BM_call_ainverse_with_jptr(benchmark::State &state) {
  const text_pedigree t = as_texts(make_pedigree(state.range(0)));
  json_core json;
  json_value *root = json.create_object();
  for (const auto &[name, column] : {std::pair<const char *, const string_array *>{"id", &t.id},
                                     {"male", &t.male},
                                     {"female", &t.female}}) {
    json_value *a = json.add_array(root, name);
    for (i8b i = 1; i <= t.m; ++i)
      json.add(a, "", *column->elements(i).text);
  }
  for (auto _ : state) {
    error_handler eh;
    tainverse r;
    call_ainverse_with_jptr(eh, json, root, r, true);
    if (eh.terminate)
      state.SkipWithError("engine failed");
    benchmark::DoNotOptimize(r.SMTX.X.data());
  }
  json.destroy(root);
  finish(state, t.m);
}
BENCHMARK(BM_call_ainverse_with_jptr)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
