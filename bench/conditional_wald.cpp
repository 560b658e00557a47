// Conditional Wald F (k7vfcon) of every fixed term of mu + A + B + C + D + A.B + A.C + B.C + B.D + C.D
// + A.B.C + B.C.D: 12 terms over three marginality levels (main effects, two-way, three-way with mu),
// each tested after the terms that do not contain it. The dense block holds 500 fixed equations (and
// 250, to show the growth); every term is of full rank, so no term changes another's NumDF. One core.
#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/k7vaovcalc.hpp"
#include "fit/wald/k7vfcon.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// A term in model order: its name, its share of the equations and its entry in the factor table.
struct term {
  const char *name;
  i8b share;
  i8b entry;
  i8b kind;
  i8b first; // factor: its factor number - 1; composite: its two component entries
  i8b second;
};

// Entries: factors A 1, B 2, C 3, D 4; mu 5; A.B 6, A.C 7, B.C 8, B.D 9, C.D 10, A.B.C 11, B.C.D 12.
// Shares are those of levels A 5, B 6, C 7, D 3 (504 equations), scaled to the order asked.
const std::vector<term> model_terms = {
    {"mu", 1, 5, fcon_kind_composite, fcon_record_traits, 0},
    {"A", 5, 1, fcon_kind_factor, 0, 0},
    {"B", 6, 2, fcon_kind_factor, 1, 0},
    {"C", 7, 3, fcon_kind_factor, 2, 0},
    {"D", 3, 4, fcon_kind_factor, 3, 0},
    {"A.B", 30, 6, fcon_kind_composite, 1, 2},
    {"A.C", 35, 7, fcon_kind_composite, 1, 3},
    {"B.C", 42, 8, fcon_kind_composite, 2, 3},
    {"B.D", 18, 9, fcon_kind_composite, 2, 4},
    {"C.D", 21, 10, fcon_kind_composite, 3, 4},
    {"A.B.C", 210, 11, fcon_kind_composite, 6, 3},
    {"B.C.D", 126, 12, fcon_kind_composite, 8, 4},
};

// A diagonally dominant (so positive definite) packed augmented matrix of order n.
farray1<wp> augmented(i8b n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  farray1<wp> a(1, packed_length(n));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      a(packed_index(i, j)) = i == j ? 2.0 + u(rng) : u(rng) / static_cast<wp>(n);
  return a;
}

// The Wald arrays and factor table of the model with p fixed equations; terms in dense-block order
// (term 1 is B.C.D, the last of the model).
wald_context context(i8b p) {
  const i8b nt = static_cast<i8b>(model_terms.size());
  std::vector<i8b> sizes;
  i8b total = 0;
  for (const term &t : model_terms) {
    const i8b s = t.share == 1 ? 1 : std::max<i8b>(1, std::llround(static_cast<double>(t.share * p) / 504.0));
    sizes.push_back(s);
    total += s;
  }
  sizes[10] += p - total; // A.B.C, the largest, takes the rounding
  wald_context ctx;
  wald_test_arrays &w = ctx.arrays;
  w.CAUG = augmented(p + 1);
  w.NEQD = p + 1;
  w.NFIX = w.NFACT = nt;
  w.NUMDF = w.TERMNEQ = w.TLABIX = farray1<i8b>(1, nt);
  w.TLABEL = farray1<std::string>(1, nt);
  w.WALDF = farray2<wp>(1, nt, 1, 4);
  w.DFRED = farray2<i8b>(1, nt, 1, nt);
  w.DFRED.fill(0);
  w.KENWRD = kenwrd_algebraic;
  fcon_model &m = ctx.fcon_terms;
  m.term_entry = farray1<i8b>(1, nt);
  m.kind = farray1<i8b>(1, nt);
  m.record = farray2<i8b>(1, 4, 1, nt);
  m.record.fill(0);
  m.names = farray1<std::string>(1, nt);
  for (i8b k = 1; k <= nt; ++k) {
    const std::size_t at = static_cast<std::size_t>(nt - k);
    const term &t = model_terms[at];
    w.NUMDF(k) = w.TERMNEQ(k) = sizes[at];
    w.TLABIX(k) = k;
    w.TLABEL(k) = t.name;
    m.term_entry(k) = t.entry;
    m.kind(t.entry) = t.kind;
    m.names(t.entry) = t.name;
    if (t.kind == fcon_kind_factor) {
      m.record(3, t.entry) = t.first;
    } else {
      m.record(1, t.entry) = t.first;
      m.record(2, t.entry) = t.second;
    }
    for (i8b j = 1; j <= k; ++j)
      w.DFRED(j, k) = w.NUMDF(j);
  }
  ctx.fixed_equations = p;
  return ctx;
}

void BM_k7vfcon(benchmark::State &state) {
  wald_context ctx = context(state.range(0));
  const farray2<i8b> dfred = ctx.arrays.DFRED; // k7vfcon leaves the pattern in DFRED
  const farray1<wp> &A = ctx.arrays.CAUG;
  error_handler eh;
  for (auto _ : state) {
    ctx.arrays.DFRED = dfred;
    k7vfcon(eh, ctx, ctx.fcon_terms, fspan1<const wp>(A.data(), 1, A.size()));
    benchmark::DoNotOptimize(ctx.arrays.WALDF.data());
  }
  if (eh.terminate || eh.message_count != 0)
    state.SkipWithError("k7vfcon failed");
  // Three levels: main effects 1, two-way terms 2, three-way terms and mu 3.
  i8b levels = 0;
  for (i8b k = 1; k <= ctx.arrays.NFIX; ++k)
    levels = std::max(levels, ctx.fcon_output(k));
  state.counters["levels"] = static_cast<double>(levels);
}
BENCHMARK(BM_k7vfcon)->Arg(500)->Arg(250)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
