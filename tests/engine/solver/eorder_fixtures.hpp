// Equation stores for the ordering tests: a symmetric pattern given by the lower-triangle columns of
// each sparse equation, written into a linked-list store as the assembly leaves it (row heads at
// entries 1..N-NDENSE, columns ascending, diagonal last), and the factor size of an order counted
// from the elimination tree.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace ondrel::eorder_test {

struct pattern {
  i8b N = 0, NDENSE = 0;
  std::vector<std::set<i8b>> lower;      // lower[e]: columns <= e of equation e (index 0 unused)
  std::vector<double> head_value, value; // value of the head entry and of the diagonal, by equation
  explicit pattern(i8b n = 0, i8b ndense = 0)
      : N(n), NDENSE(ndense), lower(static_cast<std::size_t>(n + 1)),
        head_value(static_cast<std::size_t>(n + 1), 1.0), value(static_cast<std::size_t>(n + 1), 2.0) {}
  // The coupling of equations i and j (either order); sparse rows get their diagonals with it.
  void link(i8b i, i8b j) {
    if (i < j)
      std::swap(i, j);
    if (i <= NDENSE)
      return;
    lower[static_cast<std::size_t>(i)].insert(j);
    lower[static_cast<std::size_t>(i)].insert(i);
    if (j > NDENSE)
      lower[static_cast<std::size_t>(j)].insert(j);
  }
  void diagonal(i8b i) { lower[static_cast<std::size_t>(i)].insert(i); }
  // The full neighbour sets (both triangles, no diagonal), dense equations included.
  std::vector<std::vector<i8b>> adjacency() const {
    std::vector<std::vector<i8b>> adj(static_cast<std::size_t>(N + 1));
    for (i8b i = NDENSE + 1; i <= N; ++i)
      for (i8b j : lower[static_cast<std::size_t>(i)])
        if (j != i) {
          adj[static_cast<std::size_t>(i)].push_back(j);
          adj[static_cast<std::size_t>(j)].push_back(i);
        }
    return adj;
  }
};

// A store for the pattern; a row without entries has head column 0; a lone head links -1.
inline sparse_mtx_llist make_store(const pattern &p) {
  error_handler eh;
  sparse_mtx_llist s;
  const i8b heads = p.N - p.NDENSE;
  i8b total = heads;
  for (i8b e = p.NDENSE + 1; e <= p.N; ++e)
    total += std::max<i8b>(static_cast<i8b>(p.lower[static_cast<std::size_t>(e)].size()) - 1, 0);
  s.spmt_resize_to(eh, std::max<i8b>(total, 1), {.exact = true, .form = sm_linked_list, .with_values = true});
  s.LX = heads;
  for (i8b e = p.NDENSE + 1; e <= p.N; ++e) {
    const auto &row = p.lower[static_cast<std::size_t>(e)];
    const i8b head = e - p.NDENSE;
    s.IX(1, head) = 0;
    s.IX(2, head) = 0;
    s.X(head) = 0.0;
    i8b prev = 0;
    for (i8b col : row) {
      const i8b at = prev == 0 ? head : ++s.LX;
      s.IX(1, at) = col;
      s.IX(2, at) = 0;
      s.X(at) = col == e ? p.value[static_cast<std::size_t>(e)] : 0.5;
      if (prev == 0)
        s.X(at) = col == e ? p.value[static_cast<std::size_t>(e)] : p.head_value[static_cast<std::size_t>(e)];
      else
        s.IX(2, prev) = at;
      prev = at;
    }
    if (row.size() == 1)
      s.IX(2, head) = -1;
  }
  return s;
}

// Entries of the Cholesky factor (diagonal included) when the equations are eliminated from position
// N down to 1: the row counts of the factor through the elimination tree.
inline std::int64_t factor_entries(const pattern &p, const farray2<i8b> &IORD) {
  const i8b N = p.N;
  auto rank = [&](i8b e) { return N + 1 - IORD(1, e); }; // 1 is eliminated first
  std::vector<std::vector<i8b>> lower(static_cast<std::size_t>(N + 1));
  const auto adj = p.adjacency();
  for (i8b e = 1; e <= N; ++e)
    for (i8b f : adj[static_cast<std::size_t>(e)])
      if (rank(f) < rank(e))
        lower[static_cast<std::size_t>(rank(e))].push_back(rank(f));
  std::vector<i8b> parent(static_cast<std::size_t>(N + 1), 0), ancestor(static_cast<std::size_t>(N + 1), 0),
      mark(static_cast<std::size_t>(N + 1), 0);
  std::int64_t entries = N;
  for (i8b i = 1; i <= N; ++i) {
    mark[static_cast<std::size_t>(i)] = i;
    for (i8b j : lower[static_cast<std::size_t>(i)]) {
      // Elimination tree with path compression.
      for (i8b k = j; k != 0 && k < i;) {
        const i8b next = ancestor[static_cast<std::size_t>(k)];
        ancestor[static_cast<std::size_t>(k)] = i;
        if (next == 0) {
          parent[static_cast<std::size_t>(k)] = i;
          break;
        }
        k = next;
      }
      // Row i of the factor: the row subtree from j up to i.
      for (i8b k = j; k != 0 && mark[static_cast<std::size_t>(k)] != i;
           k = parent[static_cast<std::size_t>(k)]) {
        mark[static_cast<std::size_t>(k)] = i;
        ++entries;
      }
    }
  }
  return entries;
}

// IORD is a permutation with inverse rows, the dense part in place.
inline ::testing::AssertionResult valid_order(const farray2<i8b> &IORD, i8b N, i8b NDENSE) {
  std::vector<char> seen(static_cast<std::size_t>(N + 1), 0);
  for (i8b p = 1; p <= N; ++p) {
    const i8b e = IORD(2, p);
    if (e < 1 || e > N || seen[static_cast<std::size_t>(e)])
      return ::testing::AssertionFailure() << "position " << p << " holds " << e;
    seen[static_cast<std::size_t>(e)] = 1;
    if (IORD(1, e) != p)
      return ::testing::AssertionFailure() << "IORD(1, " << e << ") = " << IORD(1, e) << ", not " << p;
    if (p <= NDENSE && e != p)
      return ::testing::AssertionFailure() << "dense position " << p << " holds " << e;
  }
  return ::testing::AssertionSuccess();
}

} // namespace ondrel::eorder_test
