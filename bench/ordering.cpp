// The equation ordering against AMD on three mixed-model patterns, the stores built here:
//   animal   the A-inverse of the synthetic pedigree (10^5, 3·10^5 and 10^6 animals), a herd-year
//            factor of n/2000 x 15 levels, one record for 70 % of the non-founders (animal, herd-year,
//            mean);
//   crossed  10^5 records over crossed random factors of 1000 and 500 levels, their interaction, a
//            10^4-level factor nested in the first and a crossed 2000-level factor;
//   xfa      an XFA term of 2 factors over 40 sites x identity over 2000 genotypes, extended form
//            (40 specific and 2 factor equations per genotype), each genotype tested at 10 sites.
// Counters: factor entries under the order found, counted by CHOLMOD's analysis simplicial
// (fill_simpl, the target) and supernodal (fill_super), the ratio to AMD's simplicial count
// (fill_vs_amd), and the initial order's fill (method 0). AMD runs with its default controls on the
// sparse equations, the dense part last as in ours. BM_cholmod_factorize times one numeric
// factorisation under the order found, one BLAS thread, for the time target. The animal models of
// 3·10^5 and 10^6 run only with ONDREL_BENCH_LARGE set (AMD alone takes many minutes on the larger);
// the growth from 10^5 to 3·10^5 shows whether the ordering's time is linear in the animals.
// ONDREL_BENCH_NO_AMD set leaves the ratio to AMD out (the order's fill is still counted).
#include "engine/solver/k7veorb.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>
#include <suitesparse/amd.h>
#include <suitesparse/cholmod.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace ondrel {
namespace {

using ondrel::make_pedigree;
using ondrel::splitmix;
using ondrel::synthetic_pedigree;

// A symmetric pattern of N equations, the first NDENSE dense, with the model terms of the ordering.
struct equations {
  i8b N = 0, NDENSE = 0;
  std::vector<std::vector<i8b>> lower; // columns below the diagonal, by equation
  std::vector<i8b> sizes, links;
  farray2<i8b> structures;

  equations(i8b n, i8b ndense) : N(n), NDENSE(ndense), lower(static_cast<std::size_t>(n + 1)) {}
  void link(i8b i, i8b j) {
    if (i == j)
      return;
    if (i < j)
      std::swap(i, j);
    lower[static_cast<std::size_t>(i)].push_back(j);
  }
  void clique(const std::vector<i8b> &eqs) {
    for (std::size_t a = 0; a < eqs.size(); ++a)
      for (std::size_t b = a + 1; b < eqs.size(); ++b)
        link(eqs[a], eqs[b]);
  }
  void finish() {
    for (i8b e = NDENSE + 1; e <= N; ++e) {
      auto &row = lower[static_cast<std::size_t>(e)];
      row.push_back(1); // the data row's column
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
    }
  }
};

// The store as the assembly leaves it: row heads first, columns ascending, diagonal last.
sparse_mtx_llist make_store(const equations &q) {
  error_handler eh;
  sparse_mtx_llist s;
  i8b total = q.N - q.NDENSE;
  for (i8b e = q.NDENSE + 1; e <= q.N; ++e)
    total += static_cast<i8b>(q.lower[static_cast<std::size_t>(e)].size());
  s.spmt_resize_to(eh, total, {.exact = true, .form = sm_linked_list, .with_values = true});
  s.LX = q.N - q.NDENSE;
  for (i8b e = q.NDENSE + 1; e <= q.N; ++e) {
    i8b prev = 0;
    auto put = [&](i8b col, wp v) {
      const i8b at = prev == 0 ? e - q.NDENSE : ++s.LX;
      s.IX(1, at) = col;
      s.IX(2, at) = 0;
      s.X(at) = v;
      if (prev != 0)
        s.IX(2, prev) = at;
      prev = at;
    };
    for (i8b col : q.lower[static_cast<std::size_t>(e)])
      put(col, 1.0);
    put(e, 4.0);
  }
  return s;
}

equations animal(i8b n) {
  return animal_model_pattern<equations>(n);
}

equations crossed() {
  const i8b A = 1000, B = 500, C = 10000, D = 2000, records = 100000;
  splitmix rng{4242};
  std::map<std::pair<i8b, i8b>, i8b> ab;
  std::vector<std::array<i8b, 4>> rec(static_cast<std::size_t>(records));
  for (auto &r : rec) {
    const i8b c = rng.below(C);
    r = {c / (C / A), rng.below(B), c, rng.below(D)};
    ab.emplace(std::make_pair(r[0], r[1]), 0);
  }
  i8b k = 0;
  for (auto &[key, level] : ab)
    level = k++;
  const i8b AB = k, a0 = 2, b0 = a0 + A, ab0 = b0 + B, c0 = ab0 + AB, d0 = c0 + C;
  equations q(d0 + D, 2);
  for (const auto &r : rec)
    q.clique({2, a0 + 1 + r[0], b0 + 1 + r[1], ab0 + 1 + ab[{r[0], r[1]}], c0 + 1 + r[2], d0 + 1 + r[3]});
  q.sizes = {1, A, B, AB, C, D};
  q.links = {0, 1, 2, 3, 4, 5};
  q.finish();
  return q;
}

equations xfa() {
  const i8b sites = 40, k = 2, genotypes = 2000, order = sites + k, NDENSE = 1 + sites;
  equations q(NDENSE + order * genotypes, NDENSE);
  auto eq = [&](i8b i, i8b g) { return NDENSE + (i - 1) * genotypes + g; }; // XFA level i, genotype g
  splitmix rng{99};
  for (i8b g = 1; g <= genotypes; ++g) {
    // The extended form couples every specific effect with the factors, the factors with each other.
    for (i8b i = 1; i <= sites; ++i)
      for (i8b f = sites + 1; f <= order; ++f)
        q.link(eq(i, g), eq(f, g));
    q.link(eq(sites + 1, g), eq(sites + 2, g));
    for (int t = 0; t < 10; ++t) {
      const i8b site = 1 + rng.below(sites);
      q.link(eq(site, g), 1 + site); // the site's mean, in the dense part
    }
  }
  q.sizes = {sites, order * genotypes};
  q.links = {0, 20001};
  q.structures.allocate(1, 7, 1, 2);
  q.structures(1, 1) = order;
  q.structures(3, 1) = 15;
  q.structures(6, 1) = k;
  q.structures(1, 2) = genotypes;
  q.structures(3, 2) = 0;
  q.finish();
  return q;
}

const equations &input(int which) {
  static std::map<int, std::unique_ptr<equations>> cache;
  auto &slot = cache[which];
  if (!slot)
    slot = std::make_unique<equations>(which == 0   ? animal(100000)
                                       : which == 1 ? animal(1000000)
                                       : which == 2 ? crossed()
                                       : which == 3 ? xfa()
                                                    : animal(300000));
  return *slot;
}

const char *const case_names[] = {"animal_1e5", "animal_1e6", "crossed", "xfa", "animal_3e5"};

// Elimination order (0-based, first eliminated first) from IORD: position N first.
std::vector<SuiteSparse_long> from_iord(const farray2<i8b> &IORD, i8b N) {
  std::vector<SuiteSparse_long> perm(static_cast<std::size_t>(N));
  for (i8b k = 0; k < N; ++k)
    perm[static_cast<std::size_t>(k)] = IORD(2, N - k) - 1;
  return perm;
}

struct cholmod_session {
  cholmod_common c;
  cholmod_session() {
    cholmod_l_start(&c);
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_GIVEN;
    openblas_set_num_threads(1);
  }
  ~cholmod_session() { cholmod_l_finish(&c); }
};

// The lower triangle with diagonally dominant values, for CHOLMOD.
cholmod_sparse *to_cholmod(const equations &q, cholmod_common &c) {
  std::vector<std::vector<i8b>> cols(static_cast<std::size_t>(q.N));
  std::vector<double> diag(static_cast<std::size_t>(q.N), 1.0);
  i8b nnz = q.N;
  for (i8b e = q.NDENSE + 1; e <= q.N; ++e)
    for (i8b j : q.lower[static_cast<std::size_t>(e)]) {
      cols[static_cast<std::size_t>(j - 1)].push_back(e - 1); // row e in column j, below the diagonal
      diag[static_cast<std::size_t>(e - 1)] += 1.0;
      diag[static_cast<std::size_t>(j - 1)] += 1.0;
      ++nnz;
    }
  cholmod_sparse *A = cholmod_l_allocate_sparse(q.N, q.N, nnz, 1, 1, -1, CHOLMOD_REAL, &c);
  auto *Ap = static_cast<SuiteSparse_long *>(A->p);
  auto *Ai = static_cast<SuiteSparse_long *>(A->i);
  auto *Ax = static_cast<double *>(A->x);
  SuiteSparse_long k = 0;
  for (i8b j = 0; j < q.N; ++j) {
    Ap[j] = k;
    Ai[k] = j;
    Ax[k++] = diag[static_cast<std::size_t>(j)];
    std::sort(cols[static_cast<std::size_t>(j)].begin(), cols[static_cast<std::size_t>(j)].end());
    for (i8b i : cols[static_cast<std::size_t>(j)]) {
      Ai[k] = i;
      Ax[k++] = -1.0;
    }
  }
  Ap[q.N] = k;
  return A;
}

// Factor entries under the order, simplicial and supernodal.
std::pair<double, double> fill(const equations &q, std::vector<SuiteSparse_long> perm) {
  cholmod_session s;
  cholmod_sparse *A = to_cholmod(q, s.c);
  std::pair<double, double> out{0, 0};
  for (int super : {0, 1}) {
    s.c.supernodal = super ? CHOLMOD_SUPERNODAL : CHOLMOD_SIMPLICIAL;
    cholmod_factor *L = cholmod_l_analyze_p(A, perm.data(), nullptr, 0, &s.c);
    if (super)
      out.second = static_cast<double>(L->xsize);
    else {
      double n = 0;
      for (i8b j = 0; j < q.N; ++j)
        n += static_cast<double>(static_cast<SuiteSparse_long *>(L->ColCount)[j]);
      out.first = n;
    }
    cholmod_l_free_factor(&L, &s.c);
  }
  cholmod_l_free_sparse(&A, &s.c);
  return out;
}

// The ordering's inputs, built once; `run` is what is timed.
struct ordering_call {
  const equations &q;
  sparse_mtx_llist store = make_store(q);
  farray1<i8b> sizes, links;
  ainv_mtxs known;
  explicit ordering_call(const equations &eqs) : q(eqs) {
    sizes.allocate(1, static_cast<i8b>(q.sizes.size()));
    links.allocate(1, static_cast<i8b>(q.links.size()));
    std::copy(q.sizes.begin(), q.sizes.end(), sizes.begin());
    std::copy(q.links.begin(), q.links.end(), links.begin());
  }
  farray2<i8b> run(i8b isort) {
    error_handler eh;
    farray2<i8b> IORD;
    k7veorb(eh, store, IORD,
            {.NEQ = q.N, .NDENSE = q.NDENSE, .NT = sizes.size(), .term_sizes = sizes, .term_links = links},
            q.structures, {}, isort, {0, 0, 0}, known);
    if (eh.terminate)
      IORD.deallocate();
    return IORD;
  }
};

// AMD on the sparse equations (both triangles, no diagonal), the dense part eliminated last.
std::vector<SuiteSparse_long> amd_perm(const equations &q) {
  const i8b n = q.N - q.NDENSE;
  std::vector<std::vector<SuiteSparse_long>> cols(static_cast<std::size_t>(n));
  for (i8b e = q.NDENSE + 1; e <= q.N; ++e)
    for (i8b j : q.lower[static_cast<std::size_t>(e)])
      if (j > q.NDENSE) {
        cols[static_cast<std::size_t>(j - q.NDENSE - 1)].push_back(e - q.NDENSE - 1);
        cols[static_cast<std::size_t>(e - q.NDENSE - 1)].push_back(j - q.NDENSE - 1);
      }
  std::vector<SuiteSparse_long> Ap(static_cast<std::size_t>(n + 1)), Ai, P(static_cast<std::size_t>(n));
  for (i8b j = 0; j < n; ++j) {
    Ap[static_cast<std::size_t>(j)] = static_cast<SuiteSparse_long>(Ai.size());
    auto &c = cols[static_cast<std::size_t>(j)];
    std::sort(c.begin(), c.end());
    Ai.insert(Ai.end(), c.begin(), c.end());
  }
  Ap[static_cast<std::size_t>(n)] = static_cast<SuiteSparse_long>(Ai.size());
  amd_l_order(n, Ap.data(), Ai.data(), P.data(), nullptr, nullptr);
  for (auto &p : P)
    p += q.NDENSE;
  for (i8b d = q.NDENSE; d >= 1; --d)
    P.push_back(d - 1);
  return P;
}

double amd_fill(int which) {
  static std::map<int, double> cache;
  if (!cache.count(which))
    cache[which] = fill(input(which), amd_perm(input(which))).first;
  return cache[which];
}

void BM_k7veorb(benchmark::State &state) {
  const int which = static_cast<int>(state.range(0));
  const i8b isort = state.range(1);
  const equations &q = input(which);
  ordering_call call(q);
  farray2<i8b> IORD;
  for (auto _ : state)
    IORD = call.run(isort);
  if (!IORD.allocated()) {
    state.SkipWithError("the ordering failed");
    return;
  }
  const auto [simpl, super] = fill(q, from_iord(IORD, q.N));
  state.counters["fill_simpl"] = simpl;
  state.counters["fill_super"] = super;
  if (std::getenv("ONDREL_BENCH_NO_AMD") == nullptr)
    state.counters["fill_vs_amd"] = simpl / amd_fill(which);
  state.SetLabel(case_names[which]);
}

void BM_amd_order(benchmark::State &state) {
  const int which = static_cast<int>(state.range(0));
  const equations &q = input(which);
  std::vector<SuiteSparse_long> perm;
  for (auto _ : state)
    perm = amd_perm(q);
  const auto [simpl, super] = fill(q, perm);
  state.counters["fill_simpl"] = simpl;
  state.counters["fill_super"] = super;
  state.SetLabel(case_names[which]);
}

void BM_cholmod_factorize(benchmark::State &state) {
  const int which = static_cast<int>(state.range(0));
  const equations &q = input(which);
  std::vector<SuiteSparse_long> perm = from_iord(ordering_call(q).run(1), q.N);
  cholmod_session s;
  cholmod_sparse *A = to_cholmod(q, s.c);
  s.c.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_factor *L = cholmod_l_analyze_p(A, perm.data(), nullptr, 0, &s.c);
  for (auto _ : state)
    cholmod_l_factorize(A, L, &s.c);
  state.counters["ok"] = s.c.status == CHOLMOD_OK;
  state.SetLabel(case_names[which]);
  cholmod_l_free_factor(&L, &s.c);
  cholmod_l_free_sparse(&A, &s.c);
}

// The ordering and the peer run once per measurement: the inputs are large. The animal models of
// 3·10^5 and 10^6 run only with ONDREL_BENCH_LARGE set.
void once(benchmark::internal::Benchmark *b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

const int registered = [] {
  std::vector<int> cases{0, 2, 3};
  if (std::getenv("ONDREL_BENCH_LARGE") != nullptr)
    cases.insert(cases.end(), {4, 1});
  for (int c : cases) {
    for (int isort : {0, 1})
      once(benchmark::RegisterBenchmark("BM_k7veorb", BM_k7veorb)->Args({c, isort}));
    once(benchmark::RegisterBenchmark("BM_amd_order", BM_amd_order)->Arg(c));
    if (c == 1 || c == 2)
      once(benchmark::RegisterBenchmark("BM_cholmod_factorize", BM_cholmod_factorize)->Arg(c));
  }
  return 0;
}();

} // namespace
} // namespace ondrel
