// Multivariate records, one core: units of five traits (trait fastest), each unit in one of eight
// presence patterns (all present and seven with traits missing), a US trait matrix Σ whose inverse per
// pattern sits in the working store, five trait means in the dense part and a random group factor of
// 10^3 levels (sparse) shared by the traits.
//
// BM_multi_residual_part: k7vxxs on the several-trait path (argument: units); must stay linear in the
// values, the target is under 0.5 s at 10^5 units. Counter "missing": the values skipped, 9/8 per unit.
// BM_multi_residual_scores: k7vscr on the same records (one section, its scale and the 15 parameters of
// Σ) against a selected inverse of the group rows; must stay linear in the records. Counter
// "scale_score": the section's scale score, which grows with the units.
#include "empty_equations.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/iteration/row_server.hpp"
#include "engine/iteration/score_drivers.hpp"
#include "engine/structures/k7vvrw.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace {

using bench::empty_equations;

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

constexpr i8b t = 5, ngroup = 1000, ndense = 1 + t, neq = ndense + ngroup, NP = t * (t + 1) / 2;
// Presence bits (trait 1 highest): all five, four of five, and two of three missing.
constexpr std::array<i8b, 8> pattern_bits{31, 30, 29, 27, 23, 15, 28, 7};

// Σ(i, j) = s_i s_j 0.6^|i - j|, restricted to the traits of `bits`, inverted by Gauss-Jordan (small
// and positive definite), zero rows and columns for the absent traits, packed by rows.
std::vector<wp> pattern_inverse(i8b bits) {
  std::vector<i8b> keep;
  for (i8b i = 1; i <= t; ++i)
    if ((bits >> (t - i)) & 1)
      keep.push_back(i);
  const auto m = keep.size();
  std::vector<wp> a(m * m), inv(m * m, 0.0);
  for (std::size_t r = 0; r < m; ++r) {
    inv[r * m + r] = 1.0;
    for (std::size_t c = 0; c < m; ++c) {
      const wp si = 1.0 + 0.1 * static_cast<wp>(keep[r]), sj = 1.0 + 0.1 * static_cast<wp>(keep[c]);
      a[r * m + c] = si * sj * std::pow(0.6, std::abs(static_cast<wp>(keep[r] - keep[c])));
    }
  }
  for (std::size_t p = 0; p < m; ++p) {
    const wp d = a[p * m + p];
    for (std::size_t c = 0; c < m; ++c) {
      a[p * m + c] /= d;
      inv[p * m + c] /= d;
    }
    for (std::size_t r = 0; r < m; ++r)
      if (r != p) {
        const wp f = a[r * m + p];
        for (std::size_t c = 0; c < m; ++c) {
          a[r * m + c] -= f * a[p * m + c];
          inv[r * m + c] -= f * inv[p * m + c];
        }
      }
  }
  std::vector<wp> full(static_cast<std::size_t>(t * t), 0.0), packed;
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < m; ++c)
      full[static_cast<std::size_t>((keep[r] - 1) * t + keep[c] - 1)] = inv[r * m + c];
  for (i8b i = 1; i <= t; ++i)
    for (i8b j = 1; j <= i; ++j)
      packed.push_back(full[static_cast<std::size_t>((i - 1) * t + j - 1)]);
  return packed;
}

struct multi_records {
  i8b units, N;
  std::vector<wp> xv;
  std::vector<i8b> xc, starts, unit_pattern, table;
  ainv_mtxs work;

  explicit multi_records(i8b n) : units(n), N(t * n) {
    std::mt19937 g(7);
    std::uniform_int_distribution<i8b> pick(1, static_cast<i8b>(pattern_bits.size())), grp(1, ngroup);
    std::uniform_real_distribution<wp> y(5.0, 15.0);
    std::vector<i8b> count(pattern_bits.size(), 0);
    for (i8b u = 1; u <= units; ++u) {
      const i8b L = pick(g), b = pattern_bits[static_cast<std::size_t>(L - 1)], c = ndense + grp(g);
      unit_pattern.push_back(L);
      ++count[static_cast<std::size_t>(L - 1)];
      for (i8b i = 1; i <= t; ++i) {
        starts.push_back(static_cast<i8b>(xv.size()));
        xv.insert(xv.end(), {((b >> (t - i)) & 1) != 0 ? y(g) : missing_value, 1.0, 1.0});
        xc.insert(xc.end(), {1, 1 + i, c});
      }
    }
    xv.push_back(0.0);
    xc.push_back(0);
    // The pattern table: bits, the trait structure (column 2) and count, the inverse's reference.
    error_handler eh;
    for (std::size_t L = 0; L < pattern_bits.size(); ++L) {
      const std::vector<wp> p = pattern_inverse(pattern_bits[L]);
      const i8b id = work.amtxs_get_free_pos(eh);
      ainv_mtx &e = work.m(id);
      e.storage_type = storage_vector;
      e.nrow = NP;
      e.AINV.allocate(1, NP);
      for (i8b k = 1; k <= NP; ++k)
        e.AINV(k) = p[static_cast<std::size_t>(k - 1)];
      table.insert(table.end(), {pattern_bits[L], 200000000 + count[L], 9, 0, id + ainv_id_flag});
    }
  }
  i8b npattern() const { return static_cast<i8b>(pattern_bits.size()); }
  fspan2<const i8b> patterns() const { return fspan2<const i8b>(table.data(), 1, 5, 1, npattern()); }
};

void BM_multi_residual_part(benchmark::State &state) {
  multi_records m(state.range(0));
  farray2<i8b> STRUC(1, 15, 1, 2), term_refs(7, 12, 1, 2), param_refs(1, 6, 1, 2);
  STRUC.fill(0);
  term_refs.fill(0);
  param_refs.fill(0);
  STRUC(1, 1) = m.units;
  STRUC(1, 2) = t;
  STRUC(3, 2) = 9;
  const std::vector<wp> gammas{1.0, 1.0}, ldets{0.0, 0.0};
  const std::vector<i8b> excluded(static_cast<std::size_t>(neq), 0);
  std::vector<wp> term_row(static_cast<std::size_t>(m.units), 0.0), dense;
  sparse_mtx_llist sparse;
  ainv_mtxs known;
  error_handler eh;
  i8b zero = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_equations(dense, sparse, ndense, neq, ngroup * (ndense + 2));
    state.ResumeTiming();
    wp log_det = 0.0;
    zero = 0;
    k7vxxs(eh,
           {.design = {fspan1<const wp>(m.xv), fspan1<const i8b>(m.xc), fspan1<const i8b>(m.starts)},
            .N = m.N,
            .record_offset = 0,
            .equations = {fspan1<wp>(dense), sparse, ndense},
            .neq = neq,
            .excluded = fspan1<const i8b>(excluded),
            .residual_eqs = false,
            .residual_tri = {},
            .F = 1,
            .D = 2,
            .STRUC = STRUC,
            .param_refs = param_refs,
            .term_refs = term_refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .ngamma = 2,
            .term_log_dets = fspan1<const wp>(ldets),
            .sigma2 = 1.7,
            .scale_pos = 0,
            .known = known,
            .work = m.work,
            .term_row = fspan1<wp>(term_row),
            .ntrait = t,
            .npattern = m.npattern(),
            .pattern_numbers = fspan1<const i8b>(m.unit_pattern),
            .pattern_table = m.patterns()},
           log_det, zero);
    benchmark::DoNotOptimize(dense.data());
    benchmark::DoNotOptimize(log_det);
  }
  if (eh.terminate)
    state.SkipWithError("k7vxxs failed");
  state.counters["missing"] = static_cast<double>(zero); // 9/8 per unit expected
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(m.N), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_multi_residual_part)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The selected inverse: the dense block and each group row holding its diagonal and the dense columns.
struct group_inverse {
  i8b N = neq;
  farray1<wp> dense, D;
  farray1<i8b> LAKEYM;
  sparse_mtx_llist A;

  group_inverse() {
    dense.allocate(1, packed_length(ndense), 0.01);
    for (i8b i = 2; i <= ndense; ++i)
      dense(packed_index(i, i)) = 0.2;
    D.allocate(1, N, 0.05);
    LAKEYM.allocate(0, N, 0);
    const i8b total = ngroup * (ndense + 1);
    A.sm_type = sm_compressed_reverse;
    A.IX.allocate(1, 2, 1, total);
    A.X.allocate(1, total);
    A.LX = A.SIZE = total;
    i8b pos = 0;
    for (i8b r = ndense + 1; r <= N; ++r) {
      ++pos;
      A.IX(1, pos) = A.IX(2, pos) = r;
      A.X(pos) = 0.05;
      for (i8b c = ndense; c >= 1; --c) {
        ++pos;
        A.IX(1, pos) = A.IX(2, pos) = c;
        A.X(pos) = c == 1 ? 0.0 : -0.001;
      }
      LAKEYM(r) = pos;
    }
  }
  selected_inverse_view view() const {
    return {.N = N, .NDENSE = ndense, .dense = dense, .LAKEYM = LAKEYM, .SMTX_A = &A, .D = D};
  }
};

void BM_multi_residual_scores(benchmark::State &state) {
  multi_records m(state.range(0));
  const group_inverse inv;
  // Parameters: 1 the section's scale, 2..16 the packed Σ.
  const i8b NG = 1 + NP;
  farray2<i8b> STRUC(1, 15, 1, 2), strrec(1, 6, 1, 2), parrec(1, 6, 1, NG), PARPOS(1, 2, 1, NG),
      RSECT(1, 3, 1, 1), order(1, 2, 1, neq);
  STRUC.fill(0);
  strrec.fill(0);
  parrec.fill(0);
  PARPOS.fill(0);
  order.fill(0);
  STRUC(1, 1) = m.units;
  STRUC(1, 2) = t;
  STRUC(2, 2) = NP;
  STRUC(3, 2) = 9;
  STRUC(4, 2) = 2;
  for (i8b p = 1; p <= NG; ++p)
    PARPOS(1, p) = p;
  RSECT(1, 1) = m.N;
  RSECT(2, 1) = 1;
  RSECT(3, 1) = 1;
  farray1<wp> gamma(1, NG), tau(1, NG), scores(1, NG);
  farray1<i8b> codes(1, NG);
  gamma.fill(1.0);
  tau.fill(0.0);
  codes.fill(0);
  const design_rows_view d{.values = fspan1<const wp>(m.xv),
                           .columns = fspan1<const i8b>(m.xc),
                           .start = fspan1<const i8b>(m.starts)};
  residual_sections_view sec{.RSECT = RSECT, .R = 2, .codes = codes, .order = order};
  sec.traits = m.npattern();
  sec.NCELL = t;
  sec.unit_patterns = fspan1<const i8b>(m.unit_pattern.data(), 1, m.units);
  sec.pattern_table = m.patterns();
  const score_structures_view st{
      .STRUC = STRUC, .strrec = strrec, .parrec = parrec, .PARPOS = PARPOS, .tau = tau, .gamma = gamma};
  const k7vvrw_fn server = [](error_handler &eh, fspan1<wp> values, fspan1<i8b> columns, i8b &count,
                              i8b &index, i8b ord, fspan1<const i8b> record, fspan2<const i8b> struc,
                              ainv_mtxs &w, i8b code, const i8b *extra, const ainv_mtxs &amtxs,
                              k7vvar_cursors &cursors) {
    k7vvrw(eh, values, columns, count, index, ord, record, struc, w, code, extra, amtxs, cursors);
  };
  ainv_mtxs amtxs;
  error_handler eh;
  for (auto _ : state) {
    scores.fill(0.0);
    k7vscr(eh, d, sec, st, inv.view(), m.work, amtxs, server, scores);
    benchmark::DoNotOptimize(scores(1));
  }
  if (eh.terminate)
    state.SkipWithError("k7vscr failed");
  state.counters["scale_score"] = scores(1);
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(m.N), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_multi_residual_scores)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
