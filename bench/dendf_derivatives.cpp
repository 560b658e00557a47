// The derivative matrices for denominator DF (k7vkac + k7vkad) at the largest size the fit collects
// them by default: 999 equations, a dense block of 100 (response, intercept, a 98-level factor), two
// random terms with scaled identities, the second eliminated first: nested (100 blocks, 799 plots in
// them: little fill) or crossed (450 x 449 levels met at random: the first term's block fills in).
// The factor is made once in the set-up by sparse elimination. One core.
#include "engine/iteration/dendf_derivatives.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace {

// The initialiser runs before main, so OpenMP is held to one thread before a benchmark starts; the
// bool only carries the call.
const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// Inputs of k7vkac and k7vkad for one design, all set by the constructor. Equation 1 is the
// response, 2 the intercept, 3 to 100 the factor levels, then come the blocks and last the plots:
// 100 + 100 + 799 nested, 100 + 450 + 449 crossed. A change to nblocks or nplots must keep the sum
// at n, which sizes the arrays.
struct problem {
  i8b nd = 100, n = 999, nblocks = 100, nplots = 799, K = 3;
  bool crossed = false;
  farray1<wp> Cd, VW, scale;
  sparse_mtx_llist S;
  farray2<i8b> key, E, SP, comps, sections;
  farray1<wp> value;
  farray1<i8b> PTR, term_size, term_section, term_structure, known, constraint, ncomp;
  std::vector<std::string> names{"mu", "f", "block", "plot"};
  dendf_model model;
  i8b cells = 0;

  explicit problem(bool cross) : crossed(cross) {
    if (crossed) {
      nblocks = 450;
      nplots = 449;
    }
    std::mt19937 gen(3);
    std::uniform_real_distribution<wp> u(0.5, 1.5);
    // The data part, by rows (lower triangle), as maps; 5 records per plot.
    std::vector<std::map<i8b, wp>> M(static_cast<std::size_t>(n + 1));
    // The larger number becomes the row, so a product lands in the lower triangle whichever way
    // round its equations are given.
    const auto add = [&](i8b a, i8b b, wp v) {
      if (a < b)
        std::swap(a, b);
      M[static_cast<std::size_t>(a)][b] += v;
    };
    for (i8b p = 0; p < nplots; ++p)
      for (int r = 0; r < 5; ++r) {
        // Nested, plot p stays in block p % 100, so eliminating a plot joins no blocks. Crossed,
        // each record draws its own block, so a plot's 5 records can meet 5 blocks, which its
        // elimination then links pairwise.
        const i8b block = crossed ? static_cast<i8b>(gen() % static_cast<unsigned>(nblocks)) : p % nblocks;
        const i8b eq[4] = {2, 3 + static_cast<i8b>(gen() % 98), nd + 1 + block, nd + nblocks + 1 + p};
        const wp y = u(gen), w = u(gen);
        add(1, 1, y * w * y);
        for (int a = 0; a < 4; ++a) {
          add(eq[a], 1, eq[a] == 1 ? 0 : y * w);
          for (int b = 0; b <= a; ++b)
            add(eq[a], eq[b], w);
        }
      }
    Cd.allocate(1, packed_length(nd), 0.0);
    for (i8b i = 1; i <= nd; ++i)
      for (auto [j, v] : M[static_cast<std::size_t>(i)])
        Cd(packed_index(i, j)) = v;
    i8b cap = n - nd;
    for (i8b i = nd + 1; i <= n; ++i)
      cap += static_cast<i8b>(M[static_cast<std::size_t>(i)].size());
    S.sm_type = sm_linked_list;
    S.IX.allocate(1, 2, 1, cap);
    S.X.allocate(1, cap, 0.0);
    S.SIZE = cap;
    // The first n - nd = 899 cells are row heads, so data cells start at 900. Each new cell is
    // written into the link of the one before it, replacing the head's -1 or the 0 that marks the
    // tail.
    i8b used = n - nd;
    for (i8b i = nd + 1; i <= n; ++i) {
      i8b last = i - nd;
      S.IX(1, last) = 1;
      S.IX(2, last) = -1;
      for (auto [j, v] : M[static_cast<std::size_t>(i)]) {
        S.IX(2, last) = ++used;
        S.IX(1, used) = j;
        S.IX(2, used) = 0;
        S.X(used) = v;
        last = used;
      }
    }
    S.LX = used;
    // The full sparse block (G^-1 = I / theta) by position; the identity order puts the plots last.
    std::vector<std::map<i8b, wp>> C(static_cast<std::size_t>(n + 1)); // row k: columns below k
    std::vector<wp> d(static_cast<std::size_t>(n + 1), 0.0);
    for (i8b i = nd + 1; i <= n; ++i) {
      for (auto [j, v] : M[static_cast<std::size_t>(i)]) {
        // S keeps the data part alone; the variance term enters only this copy. A plot whose
        // weights sum to 5.0 gets 5.0 + 1 / 1.9 = 5.526.
        if (j == i)
          d[static_cast<std::size_t>(i)] = v + (i <= nd + nblocks ? 1.0 / 0.7 : 1.0 / 1.9);
        else if (j > nd)
          C[static_cast<std::size_t>(i)][j] = v;
      }
    }
    E.allocate(1, 2, 1, n);
    E.fill(1);
    for (i8b k = 1; k <= n; ++k)
      E(2, k) = k;
    std::vector<i8b> keys{0};
    std::vector<wp> vals{0.0};
    std::vector<std::vector<std::pair<i8b, wp>>> by_position(static_cast<std::size_t>(n + 1));
    // Going down from n, row k already holds the updates of all later positions when it is
    // reached. Its cells are stored undivided, the pivot under key 0. With pivot 4 and row values
    // 2 at a and 1 at b, d[a] falls by 1 and C[a][b] by 0.5; the map creates an absent C[a][b],
    // which is the fill.
    for (i8b k = n; k > nd; --k) {
      const wp dk = d[static_cast<std::size_t>(k)];
      auto &row = C[static_cast<std::size_t>(k)];
      by_position[static_cast<std::size_t>(k)].push_back({0, dk});
      for (auto [g, l] : row)
        by_position[static_cast<std::size_t>(k)].push_back({g, l});
      for (auto [a, la] : row) {
        d[static_cast<std::size_t>(a)] -= la * la / dk;
        for (auto [b, lb] : row)
          if (b < a)
            C[static_cast<std::size_t>(a)][b] -= la * lb / dk;
      }
    }
    PTR.allocate(nd, n, 0);
    // Cell 1 is the placeholder, and position k owns cells PTR(k - 1) + 1 to PTR(k). Nested, a
    // block has only its pivot, so PTR(101) = 2 and PTR(200) = 101; a plot adds its block, so
    // PTR(201) = 103.
    PTR(nd) = 1;
    for (i8b k = nd + 1; k <= n; ++k) {
      for (auto [g, l] : by_position[static_cast<std::size_t>(k)]) {
        keys.push_back(g);
        vals.push_back(l);
      }
      PTR(k) = static_cast<i8b>(keys.size());
    }
    // The placeholder is not counted: the nested design gives 100 + 2 x 799 = 1698.
    cells = static_cast<i8b>(keys.size()) - 1;
    key.allocate(1, 2, 1, cells + 1);
    key.fill(0);
    value.allocate(1, cells + 1, 0.0);
    for (i8b c = 0; c < static_cast<i8b>(keys.size()); ++c) {
      key(1, c + 1) = keys[static_cast<std::size_t>(c)];
      value(c + 1) = vals[static_cast<std::size_t>(c)];
    }

    term_size.allocate(1, 4);
    term_size(1) = 1;
    term_size(2) = 98;
    term_size(3) = nblocks;
    term_size(4) = nplots;
    term_section.allocate(1, 4, 0);
    term_structure.allocate(1, 4, 0);
    term_structure(3) = 1;
    term_structure(4) = 2;
    scale.allocate(1, K, 1.0);
    known.allocate(1, K, 0);
    constraint.allocate(1, K, 0);
    ncomp.allocate(1, K, 1);
    SP.allocate(1, 2, 1, K);
    SP.fill(0);
    for (i8b x = 1; x <= K; ++x)
      SP(1, x) = x;
    comps.allocate(1, 1, 1, 5);
    comps.fill(0);
    sections.allocate(1, 3, 1, 1);
    sections.fill(0);
    // With 1.0 on the diagonal and 0.1 elsewhere the matrix is positive definite (eigenvalues 0.9,
    // 0.9 and 1.2).
    VW.allocate(1, packed_length(K), 0.1);
    for (i8b x = 1; x <= K; ++x)
      VW(packed_index(x, x)) = 1.0;
    model = dendf_model{.nterms = 4,
                        .term_size = term_size,
                        .term_section = term_section,
                        .section = 1,
                        .term_structure = term_structure,
                        .term_name = names,
                        .scale = scale,
                        .known_matrix = known,
                        .constraint = constraint,
                        .residual_ncomp = ncomp,
                        .residual_sections = sections,
                        .nsections = 0,
                        .components = comps,
                        .SP = SP,
                        .r = K,
                        .s2 = 1.0};
  }
};

void BM_k7vkad(benchmark::State &state) {
  // Static, so both designs are built at the first call, outside the timed loop, and shared by the
  // later runs.
  static problem nested(false), crossed(true);
  const problem &pb = state.range(0) != 0 ? crossed : nested;
  farray1<wp> P;
  P.allocate(1, packed_length(pb.n), 0.0);
  farray2<wp> DOTD;
  farray1<linklist> L;
  farray1<i8b> AIOPT;
  AIOPT.allocate(1, 80, 0);
  i8b capacity = 0;
  AIOPT(42) = 1;
  AIOPT(44) = state.range(1);
  const dendf_factor F{.key = pb.key, .value = pb.value, .PTR = pb.PTR, .E = pb.E};
  for (auto _ : state) {
    // P outlives the pass and goes into both calls, so it is zeroed here, off the clock. k7vkac,
    // which takes the data parts, has to run before k7vkad, which takes the same P with the
    // factor.
    state.PauseTiming();
    P.fill(0.0);
    state.ResumeTiming();
    error_handler eh;
    k7vkac(pb.Cd, pb.S, P, pb.nd, pb.n);
    k7vkad(eh, P, F, DOTD, pb.n, pb.n, pb.nd, pb.K, pb.model, pb.VW, AIOPT, L, capacity);
    if (eh.terminate)
      state.SkipWithError("k7vkad failed");
    benchmark::DoNotOptimize(DOTD.data());
  }
  state.counters["factor_cells"] = static_cast<double>(pb.cells);
  state.counters["workspace_MB"] = static_cast<double>(P.size()) * sizeof(wp) / 1e6;
  state.counters["list_cells"] = static_cast<double>(capacity);
}
BENCHMARK(BM_k7vkad)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"crossed", "second_order_sum"})
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
