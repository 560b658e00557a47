// Empty mixed-model equations for the assembly benchmarks.
#pragma once

#include "engine/structures/packed_triangle.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <vector>

namespace ondrel::bench {

// The dense block zeroed, every sparse row a head (column 1, link -1), room for `cells` further cells.
inline void empty_equations(std::vector<wp> &dense, sparse_mtx_llist &sparse, i8b ndense, i8b neq, i8b cells) {
  dense.assign(static_cast<std::size_t>(packed_length(ndense)), 0.0);
  const i8b heads = neq - ndense, cap = heads + cells;
  if (sparse.SIZE < cap) {
    sparse.sm_type = sm_linked_list;
    sparse.IX.allocate(1, 2, 1, cap);
    sparse.X.allocate(1, cap);
    sparse.SIZE = cap;
  }
  for (i8b r = 1; r <= heads; ++r) {
    sparse.IX(1, r) = 1;
    sparse.IX(2, r) = -1;
    sparse.X(r) = 0.0;
  }
  sparse.LX = heads;
}

} // namespace ondrel::bench
