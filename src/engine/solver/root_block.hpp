// The dense root block of a sparse elimination: the last equations of the order, which fill into a
// full triangle (the root separator of the elimination tree), factorised by blocks with level-3 BLAS
// instead of row by row. Most of the arithmetic of a large animal model sits in this block.
#pragma once

#include "foundation/kinds.hpp"

#include <functional>
#include <vector>

namespace ondrel {

// A column-major R x n matrix; column j is the row eliminated j-th, rows 0..n-1 the block's own
// equations in the same order, rows n..R-1 the equations outside it that the block updates (they
// are updated, not eliminated). Only elements on and below the diagonal of the first n rows are used.
struct root_block {
  i8b n = 0, R = 0;
  std::vector<wp> M;
  wp &at(i8b i, i8b j) { return M[static_cast<std::size_t>(j * R + i)]; }
  wp at(i8b i, i8b j) const { return M[static_cast<std::size_t>(j * R + i)]; }
};

// The pivot decision of column j: called with the block in which column j is current (every
// accepted column before it applied) and a function giving the current diagonal of a later column
// i (j < i < n). Returns the inverse pivot applied to the later columns, 0 for a column left out, NaN
// to end the elimination at once; it may replace the pivot M(j, j) (a repair).
using root_pivot_decision = std::function<wp(root_block &, i8b j, const std::function<wp(i8b)> &diag)>;

// ldl_root_block: L D L' elimination of the n columns in order: column j, scaled by its inverse pivot
// g_j, is subtracted from every later element, M(i, c) -= M(i, j) g_j M(c, j) for j < c <= i.
//   in/out B       the block; on return column j holds the values of its row at its elimination
//                  (the pivot on the diagonal), rows n..R-1 the updated outside elements
//   in     decide  the pivot decisions (see above)
//   out    g       inverse pivots (n; 0 for columns left out)
//   work   panel   two R x 128 panels and an R x 16 one (kept by the caller from one block to the next)
// Returns false when a decision stopped it. Threads: one region, up to `threads` threads, one per
// `per_thread` multiply-adds of the first panel's product with the columns after it. Panels go with a
// look-ahead: panel k is applied to the columns after it in blocks of 192 columns; the calling thread
// takes the first block (panel k + 1 and a little more) and eliminates panel k + 1 while the other threads
// apply the rest (every pivot decision runs on the calling thread, in order; one that asks for the
// diagonal of a later column waits for that column's block). Every BLAS call runs on one thread and the
// blocks do not depend on the thread count, so the result is the same for every thread count. Throws
// std::bad_alloc.
bool ldl_root_block(root_block &B, const root_pivot_decision &decide, std::vector<wp> &g,
                    std::vector<wp> &panel, int threads = 1, double per_thread = 2e6);

// Subtracts the block's update of the outside rows from the E x E lower triangle they form:
// out(a, b) = sum_j M(n+a, j) g_j M(n+b, j) for b <= a, column-major E x E (upper part unset).
// Work: an E x n copy of the scaled outside rows, released on return. Threads: BLAS as above.
// Throws std::bad_alloc.
void root_block_outer_update(const root_block &B, const std::vector<wp> &g, std::vector<wp> &out);

} // namespace ondrel
