// The sparse factorisation against CHOLMOD on the same matrix, order and thread count:
//   animal   the A-inverse pattern of the synthetic pedigree (10^5 animals; 3*10^5 with ONDREL_BENCH_MEDIUM,
//            10^6 with ONDREL_BENCH_LARGE)
//            plus a herd-year factor of n/2000 x 15 levels and the mean, one record for 70 % of the
//            non-founders, values diagonally dominant; ordered by k7veorb (method 1);
//   dense    a 2000-equation dense block (NDENSE = N = 2000);
//   crossed  10^5 records over the mean and two crossed random factors of 10^4 and 100 levels (the
//            pattern of the iteration benchmark), ordered by k7veorb with the job's default method 3.
// BM_symabsf times the new build of the working matrix (arg 1: threads; fill counter: its slots;
// cholmod_fill: CHOLMOD's simplicial factor entries plus one right-hand-side slot per row), BM_refill the
// refill from the saved pattern, BM_k7vxxail a whole pass (build + absorption + solution; arg 2: 1 refill, 0
// new build; arg 4: 1 the root block by dense panels, 0 row by row to the end; counter root_rows: the block's
// rows; grouped_rows: the rows its catch-up applies in groups; os_threads: the process's threads after the
// runs, the OpenMP team included);
// BM_cholmod_analyze / BM_cholmod_factorize the peer (arg 1: 0 simplicial, 1 supernodal). Threads: the
// last argument; BLAS pinned to the same count (OPENBLAS_NUM_THREADS semantics via
// openblas_set_num_threads). BM_k7vwva times the selected inversion on the factor of one pass (arg 1:
// 0 the inversion alone (AIOPT(5) = 1), p > 0 with p working variables on every equation first; arg 3:
// AIOPT(61), 1 keeping every sparse row on the element path; arg 4: 1 the dense chain at the root
// inverted as one block, 0 row by row; arg 5: 1 the inverse container kept from one run to the next
// and the inversion's work arrays kept from one run to the next as the fit keeps them, after one
// untimed run, 0 fresh ones each run; counter chain_rows: the block's rows).
// BM_k7vxxail_arrays: a refill pass on one thread with its work arrays kept from the last pass (arg 1: 1)
// or released before every pass (0).
// BM_k7vxxail_busy and BM_k7vwva_busy: the same passes (refill; inversion alone) while a busy loop
// runs on every other core (arg 1: threads, 0 the default, omp_get_num_procs()): the default should
// stay near one thread on a machine that other processes keep busy.
// BM_k7veorb times the ordering (arg 1: the method; fill: CHOLMOD's simplicial count under that order
// plus one slot per row), BM_cholmod_amd CHOLMOD's analysis with its own AMD order (fill likewise).
#include "engine/solver/k7veorb.hpp"
#include "engine/solver/k7vwva.hpp"
#include "engine/solver/k7vxxail.hpp"
#include "engine/solver/putxij.hpp"
#include "engine/solver/symabsf.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <suitesparse/cholmod.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace ondrel {
namespace {

// Lower-triangle couplings by equation (columns below the diagonal), values -1, diagonal 1 + degree.
struct system_pattern {
  i8b N = 0, NDENSE = 0;
  std::vector<std::vector<i8b>> lower;
  std::vector<double> diag;
  std::vector<i8b> sizes, links;
  system_pattern(i8b n, i8b nd)
      : N(n), NDENSE(nd), lower(static_cast<std::size_t>(n + 1)), diag(static_cast<std::size_t>(n + 1), 1.0) {
  }
  void link(i8b i, i8b j) {
    if (i == j)
      return;
    if (i < j)
      std::swap(i, j);
    lower[static_cast<std::size_t>(i)].push_back(j);
  }
  void finish() {
    for (i8b e = 2; e <= N; ++e) {
      auto &row = lower[static_cast<std::size_t>(e)];
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      row.erase(std::remove(row.begin(), row.end(), 1), row.end());
      for (i8b j : row)
        diag[static_cast<std::size_t>(e)] += 1.0, diag[static_cast<std::size_t>(j)] += 1.0;
    }
  }
  double rhs(i8b e) const { return 0.01 * static_cast<double>(e % 97); }
};

system_pattern animal(i8b n) {
  return animal_model_pattern<system_pattern>(n);
}

system_pattern crossed(i8b records, i8b A, i8b B) {
  splitmix rng{77};
  system_pattern q(2 + A + B, 2);
  for (i8b r = 0; r < records; ++r) {
    const i8b a = 3 + rng.below(A), b = 3 + A + rng.below(B);
    q.link(a, b);
    q.link(a, 2);
    q.link(b, 2);
  }
  q.sizes = {1, A, B};
  q.links = {0, 1, 2};
  q.finish();
  return q;
}

system_pattern dense_block(i8b n) {
  system_pattern q(n, n);
  for (i8b i = 2; i <= n; ++i)
    for (i8b j = 2; j < i; ++j)
      q.link(i, j);
  q.sizes = {n - 1};
  q.links = {0};
  q.finish();
  return q;
}

// The equation store as the assembly leaves it, the dense part packed, the order.
struct equations {
  system_pattern p;
  sparse_mtx_llist store;
  farray1<wp> C;
  farray2<i8b> IORD;
  equations(system_pattern q, i8b method) : p(std::move(q)) {
    error_handler eh;
    i8b total = p.N - p.NDENSE;
    for (i8b e = p.NDENSE + 1; e <= p.N; ++e)
      total += static_cast<i8b>(p.lower[static_cast<std::size_t>(e)].size()) + 1;
    store.spmt_resize_to(eh, std::max<i8b>(total, 1),
                         {.exact = true, .form = sm_linked_list, .with_values = true});
    store.LX = p.N - p.NDENSE;
    C.allocate(1, p.NDENSE * (p.NDENSE + 1) / 2, 0.0);
    C(1) = 1e6;
    for (i8b e = 2; e <= p.NDENSE; ++e) {
      C(e * (e - 1) / 2 + 1) = p.rhs(e);
      C(e * (e + 1) / 2) = p.diag[static_cast<std::size_t>(e)];
    }
    for (i8b e = p.NDENSE + 1; e <= p.N; ++e) {
      i8b prev = e - p.NDENSE;
      store.IX(1, prev) = 1, store.IX(2, prev) = -1, store.X(prev) = p.rhs(e);
      auto put = [&](i8b col, wp v) {
        const i8b at = ++store.LX;
        store.IX(1, at) = col, store.IX(2, at) = 0, store.X(at) = v;
        store.IX(2, prev) = at;
        prev = at;
      };
      for (i8b col : p.lower[static_cast<std::size_t>(e)])
        put(col, -1.0);
      put(e, p.diag[static_cast<std::size_t>(e)]);
    }
    for (i8b e = 2; e <= p.NDENSE; ++e)
      for (i8b j : p.lower[static_cast<std::size_t>(e)])
        C(e * (e - 1) / 2 + j) = -1.0;
    order(method, IORD);
  }
  void order(i8b method, farray2<i8b> &out) const {
    error_handler eh;
    farray1<i8b> sizes(1, static_cast<i8b>(p.sizes.size())), links(1, static_cast<i8b>(p.links.size()));
    std::copy(p.sizes.begin(), p.sizes.end(), sizes.begin());
    std::copy(p.links.begin(), p.links.end(), links.begin());
    ainv_mtxs known;
    k7veorb(eh, store, out,
            {.NEQ = p.N, .NDENSE = p.NDENSE, .NT = sizes.size(), .term_sizes = sizes, .term_links = links},
            {}, {}, method, {0, 0, 0}, known);
    for (i8b e = 1; e <= p.N; ++e)
      out(1, e) = 1;
  }
};

const equations &input(int which) {
  static std::map<int, std::unique_ptr<equations>> cache;
  auto &slot = cache[which];
  if (!slot)
    slot = which == 3 ? std::make_unique<equations>(crossed(100000, 10000, 100), 3)
                      : std::make_unique<equations>(which == 0   ? animal(100000)
                                                    : which == 1 ? animal(1000000)
                                                    : which == 4 ? animal(300000)
                                                                 : dense_block(2000),
                                                    1);
  return *slot;
}
const char *const names[] = {"animal_1e5", "animal_1e6", "dense_2000", "crossed_1e5", "animal_3e5"};

// The threads of the process (the OpenMP team stays after a region): shows the count a case ran.
double os_threads() {
  std::error_code ec;
  const std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  return ec ? 0.0 : static_cast<double>(std::distance(begin(tasks), end(tasks)));
}

void threads(int n) {
  omp_set_num_threads(n);
  openblas_set_num_threads(n);
}

// One pass of the driver on fresh copies of the assembled arrays.
struct driver_pass {
  const equations &q;
  factor_arrays f;
  farray1<wp> C;
  farray1<i8b> sizes;
  k7vxxail_controls ctl;
  explicit driver_pass(const equations &eq, int nthreads) : q(eq) {
    f.S.allocate(1, q.p.N + 1, -1);
    f.D.allocate(1, q.p.N, 0.0);
    f.LAKEYM.allocate(1, q.p.N, 0);
    f.solution.allocate(1, q.p.N, 1, 2);
    sizes.allocate(1, 1, q.p.N - 1);
    f.reductions.allocate(1, 1, 0.0);
    f.accepted.allocate(1, 1, 0);
    ctl.threads = nthreads;
    ctl.iteration = 2;
  }
  bool run() {
    C = q.C;
    f.IORD = q.IORD;
    error_handler eh;
    k7vxxail(eh, ctl, C, q.store, {.NEQ = q.p.N, .NDENSE = q.p.NDENSE, .NT = 1, .term_sizes = sizes}, f);
    return !eh.terminate;
  }
};

struct cholmod_session {
  cholmod_common c;
  cholmod_session() {
    cholmod_l_start(&c);
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_GIVEN;
  }
  ~cholmod_session() { cholmod_l_finish(&c); }
};

// The lower triangle of C(2..N) (the data row left out: CHOLMOD factorises the coefficients alone).
cholmod_sparse *to_cholmod(const equations &q, cholmod_common &c) {
  const i8b n = q.p.N - 1;
  std::vector<std::vector<i8b>> cols(static_cast<std::size_t>(n));
  i8b nnz = n;
  for (i8b e = 2; e <= q.p.N; ++e)
    for (i8b j : q.p.lower[static_cast<std::size_t>(e)]) {
      cols[static_cast<std::size_t>(j - 2)].push_back(e - 2);
      ++nnz;
    }
  cholmod_sparse *A = cholmod_l_allocate_sparse(n, n, nnz, 1, 1, -1, CHOLMOD_REAL, &c);
  auto *Ap = static_cast<SuiteSparse_long *>(A->p);
  auto *Ai = static_cast<SuiteSparse_long *>(A->i);
  auto *Ax = static_cast<double *>(A->x);
  SuiteSparse_long k = 0;
  for (i8b j = 0; j < n; ++j) {
    Ap[j] = k;
    Ai[k] = j;
    Ax[k++] = q.p.diag[static_cast<std::size_t>(j + 2)];
    auto &col = cols[static_cast<std::size_t>(j)];
    std::sort(col.begin(), col.end());
    for (i8b i : col) {
      Ai[k] = i;
      Ax[k++] = -1.0;
    }
  }
  Ap[n] = k;
  return A;
}

// Our elimination order for CHOLMOD: position N first.
std::vector<SuiteSparse_long> perm_of(const farray2<i8b> &IORD, i8b N) {
  std::vector<SuiteSparse_long> perm;
  for (i8b r = N; r >= 2; --r)
    perm.push_back(IORD(2, r) - 2);
  return perm;
}

// CHOLMOD on the coefficients under our order, simplicial or supernodal.
struct cholmod_problem {
  cholmod_session s;
  cholmod_sparse *A;
  std::vector<SuiteSparse_long> perm;
  cholmod_problem(const equations &q, bool super) : A(to_cholmod(q, s.c)), perm(perm_of(q.IORD, q.p.N)) {
    s.c.supernodal = super ? CHOLMOD_SUPERNODAL : CHOLMOD_SIMPLICIAL;
  }
  ~cholmod_problem() { cholmod_l_free_sparse(&A, &s.c); }
  cholmod_factor *analyze() { return cholmod_l_analyze_p(A, perm.data(), nullptr, 0, &s.c); }
};

// Factor entries of a simplicial analysis plus one right-hand-side slot per row.
double simplicial_fill(cholmod_factor *L, i8b n) {
  double fill = static_cast<double>(n);
  for (i8b j = 0; j < n; ++j)
    fill += static_cast<double>(static_cast<SuiteSparse_long *>(L->ColCount)[j]);
  return fill;
}

// The working matrix of the equations with its row starts and tolerances.
struct working_build {
  const equations &q;
  farray1<i8b> S;
  farray1<wp> D;
  working_matrix IL;
  explicit working_build(const equations &eq) : q(eq) {
    S.allocate(1, q.p.N + 1, -1);
    D.allocate(1, q.p.N, 0.0);
  }
  void build(i8b threads = 1) {
    error_handler eh;
    symabsf(eh, q.store, IL, q.p.NDENSE, q.p.N, S, D, 1e-8, q.IORD, threads);
  }
};

void BM_symabsf(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  const int nthreads = static_cast<int>(state.range(1));
  threads(nthreads);
  working_build w(q);
  for (auto _ : state)
    w.build(nthreads);
  cholmod_problem cp(q, false);
  cholmod_factor *L = cp.analyze();
  // Ours holds the sparse rows only, plus one right-hand-side slot each; CHOLMOD's the dense columns too.
  state.counters["fill"] = static_cast<double>(w.IL.LX);
  state.counters["cholmod_fill"] = simplicial_fill(L, q.p.N - 1);
  cholmod_l_free_factor(&L, &cp.s.c);
  state.SetLabel(names[state.range(0)]);
}

void BM_refill(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  working_build w(q);
  w.build();
  error_handler eh;
  farray1<i4b> saved;
  save_pattern(eh, w.IL, saved);
  farray1<i8b> pos;
  fill_position_table(eh, q.IORD, q.p.N, pos);
  bool ok = true;
  for (auto _ : state) {
    ok = l_il_saved(eh, q.p.NDENSE, q.p.N, 1e-8, w.S, q.IORD, q.store, w.IL, saved, w.D, pos) && ok;
    save_pattern(eh, w.IL, saved); // the keys go back, as at the end of a pass
  }
  if (!ok)
    state.SkipWithError("the refill gave up");
  state.SetLabel(names[state.range(0)]);
}

void BM_k7vxxail(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  const int nthreads = static_cast<int>(state.range(2));
  threads(nthreads);
  driver_pass pass(q, nthreads);
  if (state.range(3) == 0)
    pass.ctl.root_block = q.p.N; // row by row to the end, as before the root block
  bool ok = pass.run();
  for (auto _ : state) {
    pass.f.S(1) = state.range(1) == 1 ? 0 : -1;
    ok = pass.run() && ok;
  }
  if (!ok)
    state.SkipWithError("k7vxxail failed");
  state.counters["factor_entries"] = static_cast<double>(pass.f.SMTX_A.LX);
  state.counters["logdet"] = pass.f.logdet;
  state.counters["root_rows"] = static_cast<double>(pass.f.root_rows);
  state.counters["grouped_rows"] = static_cast<double>(pass.f.grouped_rows);
  state.counters["subtree_rows"] = static_cast<double>(pass.f.subtree_rows);
  state.counters["os_threads"] = os_threads();
  state.SetLabel(names[state.range(0)]);
}

// A refill pass on one thread with the pass's work arrays kept from the last pass (arg 1: 1), as the
// fit keeps them, or released before every pass (0): then the factor store, the working matrix, the
// lists, the position table and the saved pattern's copy are had anew and first touched in every pass.
void BM_k7vxxail_arrays(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  threads(1);
  driver_pass pass(q, 1);
  const bool kept = state.range(1) == 1;
  bool ok = pass.run();
  for (auto _ : state) {
    if (!kept) {
      pass.f.work = refill_work{};
      pass.f.SMTX_A.spmt_empty();
      farray1<i4b> saved;
      saved.allocate(1, pass.f.saved_keys.size(), 0);
      std::copy(pass.f.saved_keys.data(), pass.f.saved_keys.data() + pass.f.saved_keys.size(), saved.data());
      pass.f.saved_keys = std::move(saved);
    }
    pass.f.S(1) = 0;
    ok = pass.run() && ok;
  }
  if (!ok)
    state.SkipWithError("k7vxxail failed");
  state.counters["factor_entries"] = static_cast<double>(pass.f.SMTX_A.LX);
  state.SetLabel(names[state.range(0)]);
}

void BM_k7vwva(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  const i8b p = state.range(1);
  const int nthreads = static_cast<int>(state.range(2));
  threads(nthreads);
  driver_pass pass(q, nthreads);
  bool ok = pass.run();
  const i8b N = q.p.N;
  k7vwva_controls ctl;
  ctl.threads = nthreads;
  ctl.aiopt5 = p == 0 ? 1 : 0;
  ctl.aiopt61 = state.range(3);
  if (state.range(4) == 0)
    ctl.dense_chain = N + 1;
  i8b chain_rows = 0;
  ctl.chain_rows = &chain_rows;
  sparse_mtx_llist kept;
  k7vwva_work kept_work;
  const bool keep = state.range(5) == 1;
  if (keep)
    ctl.work = &kept_work;
  // Kept storage: one untimed pass first, so that the timed ones are the fit's later iterations.
  for (int warm = keep ? 1 : 0; warm > 0; --warm) {
    factor_arrays f = pass.f;
    farray1<wp> C = pass.C, AI(1, 1), bordered;
    farray1<linklist> cells;
    i8b used = N, free_head = 0, nwvfr = 0, capacity = N + 10;
    cells.allocate(1, capacity);
    k7vwva_controls warm_ctl = ctl;
    warm_ctl.aiopt5 = 1;
    error_handler eh;
    k7vwva(eh, bordered, C, kept, f, {cells, used, free_head, nwvfr, capacity}, 0, AI, q.p.NDENSE, N, {},
           warm_ctl);
  }
  for (auto _ : state) {
    state.PauseTiming();
    factor_arrays f = pass.f;
    farray1<wp> C = pass.C, AI(1, std::max<i8b>(p * (p + 3) / 2, 1)), bordered;
    farray1<linklist> cells;
    i8b used = N, free_head = 0, nwvfr = 0, capacity = N * (p + 1) + 10;
    cells.allocate(1, capacity);
    for (i8b e = 1; e <= N && p > 0; ++e) {
      cells(e) = linklist{1, 0, 0.01 * static_cast<double>(e % 13)};
      for (i8b r = 2, last = e; r <= p; ++r, ++used) {
        cells(last).next = used + 1;
        cells(used + 1) = linklist{r, 0, 0.001 * static_cast<double>((e + r) % 17)};
        last = used + 1;
      }
    }
    sparse_mtx_llist fresh;
    sparse_mtx_llist &inverse = keep ? kept : fresh;
    error_handler eh;
    state.ResumeTiming();
    k7vwva(eh, bordered, C, inverse, f, {cells, used, free_head, nwvfr, capacity}, p, AI, q.p.NDENSE, N, {},
           ctl);
    ok = !eh.terminate && ok;
  }
  if (!ok)
    state.SkipWithError("k7vwva failed");
  state.counters["factor_entries"] = static_cast<double>(pass.f.SMTX_A.LX);
  state.counters["chain_rows"] = static_cast<double>(chain_rows);
  state.SetLabel(names[state.range(0)]);
}

// Busy loops on all cores but one for the lifetime of the object.
struct busy_cores {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  busy_cores() {
    const int n = std::max(1, omp_get_num_procs() - 1);
    for (int k = 0; k < n; ++k)
      loops.emplace_back([this] {
        volatile double x = 1.0;
        while (!stop.load(std::memory_order_relaxed))
          x = x * 1.0000001 + 1e-9;
      });
  }
  ~busy_cores() {
    stop = true;
    for (auto &t : loops)
      t.join();
  }
};

int thread_arg(std::int64_t a) {
  return a == 0 ? omp_get_num_procs() : static_cast<int>(a);
}

void BM_k7vxxail_busy(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  const int nthreads = thread_arg(state.range(1));
  threads(nthreads);
  driver_pass pass(q, nthreads);
  bool ok = pass.run();
  busy_cores busy;
  for (auto _ : state) {
    pass.f.S(1) = 0;
    ok = pass.run() && ok;
  }
  if (!ok)
    state.SkipWithError("k7vxxail failed");
  state.counters["threads"] = nthreads;
  state.SetLabel(names[state.range(0)]);
}

void BM_k7vwva_busy(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  const int nthreads = thread_arg(state.range(1));
  threads(nthreads);
  driver_pass pass(q, nthreads);
  bool ok = pass.run();
  k7vwva_controls ctl;
  ctl.threads = nthreads;
  ctl.aiopt5 = 1;
  busy_cores busy;
  for (auto _ : state) {
    state.PauseTiming();
    factor_arrays f = pass.f;
    farray1<wp> C = pass.C, AI(1, 1), bordered;
    farray1<linklist> cells;
    i8b used = 0, free_head = 0, nwvfr = 0, capacity = 0;
    sparse_mtx_llist inverse;
    error_handler eh;
    state.ResumeTiming();
    k7vwva(eh, bordered, C, inverse, f, {cells, used, free_head, nwvfr, capacity}, 0, AI, q.p.NDENSE, q.p.N,
           {}, ctl);
    ok = !eh.terminate && ok;
  }
  if (!ok)
    state.SkipWithError("k7vwva failed");
  state.counters["threads"] = nthreads;
  state.SetLabel(names[state.range(0)]);
}

void BM_k7veorb(benchmark::State &state) {
  const equations &q = input(static_cast<int>(state.range(0)));
  const i8b method = state.range(1);
  farray2<i8b> IORD;
  for (auto _ : state)
    q.order(method, IORD);
  cholmod_problem cp(q, false);
  cp.perm = perm_of(IORD, q.p.N);
  cholmod_factor *L = cp.analyze();
  state.counters["fill"] = simplicial_fill(L, q.p.N - 1);
  cholmod_l_free_factor(&L, &cp.s.c);
  state.SetLabel(names[state.range(0)]);
}

void BM_cholmod_amd(benchmark::State &state) {
  cholmod_problem cp(input(static_cast<int>(state.range(0))), false);
  cp.s.c.method[0].ordering = CHOLMOD_AMD;
  double fill = 0;
  for (auto _ : state) {
    cholmod_factor *L = cholmod_l_analyze(cp.A, &cp.s.c);
    fill = simplicial_fill(L, static_cast<i8b>(cp.A->nrow));
    cholmod_l_free_factor(&L, &cp.s.c);
  }
  state.counters["fill"] = fill;
  state.SetLabel(names[state.range(0)]);
}

void BM_cholmod_analyze(benchmark::State &state) {
  cholmod_problem cp(input(static_cast<int>(state.range(0))), state.range(1) == 1);
  for (auto _ : state) {
    cholmod_factor *L = cp.analyze();
    cholmod_l_free_factor(&L, &cp.s.c);
  }
  state.SetLabel(names[state.range(0)]);
}

void BM_cholmod_factorize(benchmark::State &state) {
  threads(static_cast<int>(state.range(2)));
  cholmod_problem cp(input(static_cast<int>(state.range(0))), state.range(1) == 1);
  cholmod_factor *L = cp.analyze();
  for (auto _ : state)
    cholmod_l_factorize(cp.A, L, &cp.s.c);
  state.counters["ok"] = cp.s.c.status == CHOLMOD_OK;
  state.counters["os_threads"] = os_threads();
  cholmod_l_free_factor(&L, &cp.s.c);
  state.SetLabel(names[state.range(0)]);
}

// The minimum time is the library's default (0.5 s) unless --benchmark_min_time asks for another: a
// per-benchmark MinTime would override the flag (callgrind runs want one short run).
void timed(benchmark::internal::Benchmark *b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

const int registered = [] {
  std::vector<int> cases{0, 2, 3};
  if (std::getenv("ONDREL_BENCH_MEDIUM") != nullptr)
    cases.insert(cases.begin() + 1, 4);
  if (std::getenv("ONDREL_BENCH_LARGE") != nullptr)
    cases.insert(cases.begin() + 1, 1);
  for (int c : cases) {
    if (c == 3) {
      for (int method : {0, 1, 3})
        timed(benchmark::RegisterBenchmark("BM_k7veorb", BM_k7veorb)->Args({c, method}));
      timed(benchmark::RegisterBenchmark("BM_cholmod_amd", BM_cholmod_amd)->Arg(c));
    }
    if (c != 2) {
      for (int nt : {1, 4})
        timed(benchmark::RegisterBenchmark("BM_symabsf", BM_symabsf)->Args({c, nt}));
      timed(benchmark::RegisterBenchmark("BM_refill", BM_refill)->Arg(c));
      for (int super : {0, 1})
        timed(benchmark::RegisterBenchmark("BM_cholmod_analyze", BM_cholmod_analyze)->Args({c, super}));
    }
    for (int kept : {1, 0})
      timed(benchmark::RegisterBenchmark("BM_k7vxxail_arrays", BM_k7vxxail_arrays)->Args({c, kept}));
    for (int nt : {1, 2, 4}) {
      for (int refill : {0, 1})
        for (int root : {1, 0})
          timed(benchmark::RegisterBenchmark("BM_k7vxxail", BM_k7vxxail)->Args({c, refill, nt, root}));
      for (int p : {0, 2, 10, 11, 50})
        for (int aiopt61 : {0, 1})
          for (int chain : {1, 0})
            if ((p == 0 || p == 2 || nt == 1) && (p == 0 || aiopt61 == 0) &&
                (chain == 1 || (p == 0 && aiopt61 == 0)))
              for (int kept : {1, 0})
                if (kept == 1 || (p == 0 && aiopt61 == 0 && chain == 1))
                  timed(benchmark::RegisterBenchmark("BM_k7vwva", BM_k7vwva)
                            ->Args({c, p, nt, aiopt61, chain, kept}));
      for (int super : {0, 1})
        timed(
            benchmark::RegisterBenchmark("BM_cholmod_factorize", BM_cholmod_factorize)->Args({c, super, nt}));
    }
    if (c != 2)
      for (int nt : {1, 0}) {
        timed(benchmark::RegisterBenchmark("BM_k7vxxail_busy", BM_k7vxxail_busy)->Args({c, nt}));
        timed(benchmark::RegisterBenchmark("BM_k7vwva_busy", BM_k7vwva_busy)->Args({c, nt}));
      }
  }
  return 0;
}();

} // namespace
} // namespace ondrel
