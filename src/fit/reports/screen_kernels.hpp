// The kernels of the regression screen: the order of the sub-models and the move from one to the
// next (scrgen), a block exchange of a packed symmetric matrix (smspvp), and the two block sweeps
// that keep the inverse of the current model's equations up to date (smifwd borders a leading block
// on, smirev takes it away), each costing one small inversion of the block moved.
//
// Packed symmetric matrices are lower triangles by rows, element (i, j), j <= i, at position
// i(i-1)/2 + j from the view's lower bound.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <cstdint>
#include <vector>

namespace ondrel {

struct error_handler;

// The generator's state. The models are the sets of terms nforced+1..n (terms 1..nforced are held in
// every model) read as binary numbers, term nforced+1 the lowest bit, listed in binary-reflected
// Gray-code order and kept when their size lies in nmin..nmax.
struct screen_generator {
  i8b n = 0;
  i8b nmin = 0, nmax = 0;
  i8b nforced = 0;
  std::vector<i8b> marks{}; // 1..n at [t - 1]: t when term t is in the current model, else 0
  std::uint64_t step = 0; // Gray-code index of the current model
};

// scrgen: the move to the next model.
//   A starting call has `status` <= g.nforced; `add` then holds the starting size, which becomes
//   g.nmin; the call marks terms 1..add, and then moves like any other call.
//   out: drop (0 for none), add (0 for none), status the size of the new model, -1 when the current
//        model was the last one (no move).
// The caller sets g.n, g.nmax and g.nforced before the starting call; n at most 62.
void scrgen(screen_generator &g, i8b &drop, i8b &add, i8b &status);

// smspvp: exchanges blocks i and j of the rows and columns of the packed symmetric matrix a of order
// n, the blocks given by their sizes (only those up to the larger of i, j are read); the blocks
// between them keep their place and every block its inner order. Status: 0 done (or i = j); 1 i is 0;
// 2 j negative, or 0 while i is positive; 5 the exchange would change nothing (adjacent blocks of
// which one is empty); 4 the blocks reach beyond row n; 3 a negative block size. Nothing is changed on
// any status but 0.
void smspvp(fspan1<wp> a, i8b i, i8b j, fspan1<const i8b> sizes, i8b n, i8b &status);

// smifwd: a holds M11, M21 and, in its trailing block of order n - d, the inverse of M22; on return it
// holds the inverse of M. The Schur complement is inverted by k7vsmi (plain mode): logdet its log
// determinant, nsing its singular pivots (then the result is not the inverse and d the rank).
// d = 0 changes nothing. Errors: code -999 with d(n - d + 1) or d when the work cannot be had.
void smifwd(error_handler &eh, fspan1<wp> a, wp &logdet, i8b &nsing, i8b &d, i8b n);

// smirev: a holds the inverse of M; on return its trailing block (rows and columns d+1..n) holds the
// inverse of M22. logdet, nsing and d as for smifwd, for the leading block of the inverse.
// Errors: code -999 with d or d(n - d) when the work cannot be had.
void smirev(error_handler &eh, fspan1<wp> a, wp &logdet, i8b &nsing, i8b &d, i8b n);

} // namespace ondrel
