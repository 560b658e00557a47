// Mixed-model equations for the solver tests, held densely: equation 1 the data row, 1..NDENSE the
// dense part; `has` marks the assembled elements. From them the packed dense part, the equation store
// (linked-list, head of e at cell e - NDENSE holding key 1 and the right-hand side, diagonal last) and
// an equation-order table under a given order; and the LAPACK answers to compare with.
#pragma once

#include "engine/solver/factor_storage.hpp"
#include "engine/solver/k7vxxail.hpp"
#include "foundation/blas_lapack.hpp"

#include "../../support/dense_elimination_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

extern "C" void dpotrs_(const char *uplo, const ondrel::blas_int *n, const ondrel::blas_int *nrhs,
                        const double *a, const ondrel::blas_int *lda, double *b, const ondrel::blas_int *ldb,
                        ondrel::blas_int *info, std::size_t uplo_len);

namespace ondrel::solver_test {

template <class T> farray1<T> filled(i8b lb, i8b ub, T value) {
  farray1<T> a;
  a.allocate(lb, ub, value);
  return a;
}

struct mme {
  i8b N = 0, NDENSE = 1;
  std::vector<double> a;  // N x N, column-major, 1-based through at()
  std::vector<char> has;  // assembled element (either triangle)
  std::vector<i8b> group; // by equation (0 for equation 1)
  mme(i8b n, i8b nd)
      : N(n), NDENSE(nd), a(static_cast<std::size_t>(n * n), 0.0), has(static_cast<std::size_t>(n * n), 0),
        group(static_cast<std::size_t>(n + 1), 1) {
    group[1] = 0;
  }
  std::size_t ix(i8b i, i8b j) const { return static_cast<std::size_t>((i - 1) + (j - 1) * N); }
  double at(i8b i, i8b j) const { return a[ix(i, j)]; }
  bool assembled(i8b i, i8b j) const { return has[ix(i, j)] != 0; }
  void set(i8b i, i8b j, double v) {
    a[ix(i, j)] = a[ix(j, i)] = v;
    has[ix(i, j)] = has[ix(j, i)] = 1;
  }
  void add(i8b i, i8b j, double v) { set(i, j, at(i, j) + (i == j ? v : v)); }
  // A sparse row is head-only when it has nothing but (possibly) its right-hand side.
  bool head_only(i8b e) const {
    for (i8b j = 2; j <= N; ++j)
      if (assembled(e, j))
        return false;
    return true;
  }
};

// A random system: sparse couplings with probability `density`, every dense equation coupled to a
// few sparse ones, diagonals dominant (SPD), `head_only` sparse equations left without coefficients.
inline mme random_mme(std::mt19937_64 &rng, i8b N, i8b NDENSE, double density, i8b head_only = 0) {
  mme m(N, NDENSE);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  std::vector<char> empty(static_cast<std::size_t>(N + 1), 0);
  for (i8b k = 0; k < head_only; ++k)
    empty[static_cast<std::size_t>(NDENSE + 1 +
                                   static_cast<i8b>(p(rng) * double(N - NDENSE)) % (N - NDENSE))] = 1;
  auto live = [&](i8b e) { return empty[static_cast<std::size_t>(e)] == 0; };
  for (i8b i = 2; i <= N; ++i)
    for (i8b j = 2; j < i; ++j) {
      if (!live(i) || !live(j))
        continue;
      const bool dense_pair = i <= NDENSE;
      const double prob = dense_pair ? 1.0 : (j <= NDENSE ? 0.3 : density);
      if (p(rng) < prob)
        m.set(i, j, u(rng));
    }
  for (i8b i = 2; i <= N; ++i) {
    if (!live(i))
      continue;
    double s = 1.0;
    for (i8b j = 2; j <= N; ++j)
      if (j != i)
        s += std::abs(m.at(i, j));
    m.set(i, i, s + p(rng));
  }
  double yy = 0.0;
  for (i8b i = 2; i <= N; ++i) {
    const double v = 3.0 * u(rng);
    if (live(i))
      m.set(i, 1, v);
    else
      m.a[m.ix(i, 1)] = m.a[m.ix(1, i)] = v; // the head's value of a row without coefficients
    yy += v * v;
  }
  m.set(1, 1, 10.0 * yy + 1.0);
  return m;
}

inline farray1<wp> packed_dense(const mme &m) {
  farray1<wp> C(1, std::max<i8b>(m.NDENSE * (m.NDENSE + 1) / 2, 1));
  for (i8b i = 1; i <= m.NDENSE; ++i)
    for (i8b j = 1; j <= i; ++j)
      C(i * (i - 1) / 2 + j) = m.at(i, j);
  return C;
}

// The store as the assembly leaves it; `extra` cells (equation, key, value) are added to the chains.
inline sparse_mtx_llist make_store(const mme &m) {
  error_handler eh;
  sparse_mtx_llist s;
  const i8b heads = m.N - m.NDENSE;
  s.spmt_resize_to(eh, std::max<i8b>(heads * 4 + static_cast<i8b>(m.a.size()), 1),
                   {.exact = true, .form = sm_linked_list, .with_values = true});
  s.LX = heads;
  for (i8b e = m.NDENSE + 1; e <= m.N; ++e) {
    const i8b h = e - m.NDENSE;
    s.IX(1, h) = 1;
    s.IX(2, h) = -1;
    s.X(h) = m.at(e, 1);
    i8b prev = h;
    for (i8b j = 2; j <= e; ++j)
      if (m.assembled(e, j)) {
        const i8b c = ++s.LX;
        s.IX(1, c) = j;
        s.IX(2, c) = 0;
        s.X(c) = m.at(e, j);
        s.IX(2, prev) = c;
        prev = c;
      }
  }
  return s;
}

// Each head's chain as (key, value) pairs, the head first (just the head when its link is 0 or below).
using store_chain = std::vector<std::pair<i8b, wp>>;
inline std::vector<store_chain> store_chains(const sparse_mtx_llist &s, i8b heads) {
  std::vector<store_chain> out(static_cast<std::size_t>(heads));
  for (i8b h = 1; h <= heads; ++h) {
    store_chain &c = out[static_cast<std::size_t>(h - 1)];
    c.emplace_back(s.IX(1, h), s.X(h));
    for (i8b k = s.IX(2, h), steps = 0; k > 0 && steps < s.LX; k = s.IX(2, k), ++steps)
      c.emplace_back(s.IX(1, k), s.X(k));
  }
  return out;
}

// The same chains with their cells (all but the heads) at random positions, `spare` cells that no
// chain reaches put among them: random keys (some 0 or below), values and links (some into chains).
inline sparse_mtx_llist scattered_store(std::mt19937_64 &rng, const sparse_mtx_llist &s, i8b heads,
                                        i8b spare) {
  const i8b cells = s.LX - heads, LX = s.LX + spare;
  std::vector<i8b> where(static_cast<std::size_t>(cells + spare));
  std::iota(where.begin(), where.end(), heads + 1);
  std::shuffle(where.begin(), where.end(), rng);
  auto moved = [&](i8b k) {
    return k > heads && k <= s.LX ? where[static_cast<std::size_t>(k - heads - 1)] : k;
  };
  error_handler eh;
  sparse_mtx_llist out;
  out.spmt_resize_to(eh, LX + 3, {.exact = true, .form = sm_linked_list, .with_values = true});
  out.LX = LX;
  for (i8b k = 1; k <= s.LX; ++k) {
    const i8b to = moved(k);
    out.IX(1, to) = s.IX(1, k);
    out.IX(2, to) = moved(s.IX(2, k));
    out.X(to) = s.X(k);
  }
  std::uniform_int_distribution<i8b> key(-2, 9), link(-1, LX);
  for (i8b f = 0; f < spare; ++f) {
    const i8b to = where[static_cast<std::size_t>(cells + f)];
    out.IX(1, to) = key(rng);
    out.IX(2, to) = link(rng);
    out.X(to) = static_cast<wp>(key(rng)) * 0.25;
  }
  return out;
}

// Order: the dense equations in place, the sparse ones in the given order (positions NDENSE+1..N).
inline farray2<i8b> make_iord(const mme &m, const std::vector<i8b> &sparse_order) {
  farray2<i8b> IORD(1, 2, 1, m.N);
  for (i8b r = 1; r <= m.NDENSE; ++r)
    IORD(2, r) = r;
  for (std::size_t k = 0; k < sparse_order.size(); ++k)
    IORD(2, m.NDENSE + 1 + static_cast<i8b>(k)) = sparse_order[k];
  for (i8b e = 1; e <= m.N; ++e)
    IORD(1, e) = m.group[static_cast<std::size_t>(e)];
  return IORD;
}

inline std::vector<i8b> shuffled_order(std::mt19937_64 &rng, const mme &m) {
  std::vector<i8b> o(static_cast<std::size_t>(m.N - m.NDENSE));
  std::iota(o.begin(), o.end(), m.NDENSE + 1);
  std::shuffle(o.begin(), o.end(), rng);
  return o;
}

// LAPACK on C(2..N) without the equations in `drop`: log|C|, the solutions (0 for dropped ones, by
// equation) and y'y - rhs' solution.
struct dense_answer {
  double logdet = 0.0, c11 = 0.0;
  std::vector<double> solution; // by equation, index 1..N
  int info = 0;
};

inline dense_answer lapack_answer(const mme &m, const std::vector<char> &drop = {}) {
  std::vector<i8b> keep;
  for (i8b i = 2; i <= m.N; ++i)
    if ((drop.empty() || drop[static_cast<std::size_t>(i)] == 0) && !m.head_only(i))
      keep.push_back(i);
  const auto n = static_cast<blas_int>(keep.size());
  std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
      b(static_cast<std::size_t>(n));
  for (blas_int c = 0; c < n; ++c) {
    b[static_cast<std::size_t>(c)] = m.at(keep[static_cast<std::size_t>(c)], 1);
    for (blas_int r = 0; r < n; ++r)
      a[static_cast<std::size_t>(r + c * n)] =
          m.at(keep[static_cast<std::size_t>(r)], keep[static_cast<std::size_t>(c)]);
  }
  dense_answer out;
  out.solution.assign(static_cast<std::size_t>(m.N + 1), 0.0);
  blas_int info = 0, one = 1;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  out.info = info;
  if (info != 0)
    return out;
  for (blas_int c = 0; c < n; ++c)
    out.logdet += 2.0 * std::log(a[static_cast<std::size_t>(c + c * n)]);
  dpotrs_("L", &n, &one, a.data(), &n, b.data(), &n, &info, 1);
  out.c11 = m.at(1, 1);
  for (blas_int c = 0; c < n; ++c) {
    out.solution[static_cast<std::size_t>(keep[static_cast<std::size_t>(c)])] =
        b[static_cast<std::size_t>(c)];
    out.c11 -= m.at(keep[static_cast<std::size_t>(c)], 1) * b[static_cast<std::size_t>(c)];
  }
  return out;
}

// One pass of the formation and absorption driver over the fixture's equations.
struct pass {
  factor_arrays f;
  farray1<wp> C;
  k7vxxail_controls ctl;
  error_handler eh;
  sparse_mtx_llist store;
  farray1<i8b> sizes;

  pass(const mme &m, const std::vector<i8b> &order, std::vector<i8b> term_sizes = {}) {
    f.S.allocate(1, m.N + 1, -1);
    f.D.allocate(1, m.N, 0.0);
    f.LAKEYM.allocate(1, m.N, 0);
    f.solution.allocate(1, m.N, 1, 2);
    if (term_sizes.empty())
      term_sizes.push_back(m.N - 1);
    sizes.allocate(1, static_cast<i8b>(term_sizes.size()));
    for (std::size_t k = 0; k < term_sizes.size(); ++k)
      sizes(static_cast<i8b>(k) + 1) = term_sizes[k];
    f.reductions.allocate(1, sizes.size(), 0.0);
    f.accepted.allocate(1, sizes.size(), 0);
    C = packed_dense(m);
    f.IORD = make_iord(m, order);
    store = make_store(m);
  }
  void run(const mme &m) {
    C = packed_dense(m);
    store = make_store(m);
    k7vxxail(eh, ctl, C, store, {.NEQ = m.N, .NDENSE = m.NDENSE, .NT = sizes.size(), .term_sizes = sizes}, f);
  }
};

// Every sparse factor row against a dense elimination in the pass's order: row r holds, under each of
// its keys, the element of C after the rows before it (positions above r) are eliminated, skipping
// the rows the pass found singular.
inline void expect_rows_are_schur_complements(const pass &p, const mme &m) {
  const i8b N = m.N;
  auto eq = [&](i8b r) { return r <= m.NDENSE ? r : p.f.IORD(2, r); };
  std::vector<double> A(static_cast<std::size_t>((N + 1) * (N + 1)), 0.0);
  auto a = [&](i8b i, i8b k) -> double & { return A[static_cast<std::size_t>(i * (N + 1) + k)]; };
  for (i8b i = 1; i <= N; ++i)
    for (i8b k = 1; k <= i; ++k)
      a(i, k) = m.at(eq(i), eq(k));
  double scale = 0.0;
  for (i8b i = 2; i <= N; ++i)
    scale = std::max(scale, std::abs(a(i, i)));
  std::vector<char> singular(static_cast<std::size_t>(N + 1), 0);
  for (i8b r = m.NDENSE + 1; r <= N; ++r)
    singular[static_cast<std::size_t>(r)] = p.f.D(r) == 0.0;
  oracle::eliminate_lower_last_first(A, N, m.NDENSE, singular);
  for (i8b r = N; r > m.NDENSE; --r) {
    const i8b top = p.f.LAKEYM(r), bottom = p.f.LAKEYM(r - 1) + 1;
    for (i8b q = top; q >= bottom && top > bottom; --q) {
      ASSERT_NEAR(p.f.SMTX_A.X(q), a(r, p.f.SMTX_A.IX(1, q)), 1e-10 * scale)
          << "row " << r << " key " << p.f.SMTX_A.IX(1, q);
    }
  }
}

} // namespace ondrel::solver_test
