// Working variables of structure terms whose derivatives have a closed form (diagonal, unstructured, the
// single identity-like term, the trait covariance of a multivariate residual, and Cholesky terms in the
// second-half form), formed straight from the pre-multiplied vector w without fetching derivative
// matrices, into the row-linked working-variable store.
//
// w holds A x m x B values: element (level l, block b, position j) is w((b - 1) A m + (l - 1) A + j) and
// goes to store row rows.offset + that index. The parameter at packed position p over the levels that
// carry parameters ((1,1), (2,1), (2,2), ...) has the key key1 + p - 1.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// The rows of the working-variable store that one vector's working variables go to: element i of the
// vector to row offset + i; the store's cells and their count grow in place (growll).
struct wv_rows {
  farray1<linklist> &cells;
  i8b offset = 0;
  i8b &used;
  i8b &capacity;
};

// k7vwvu: class 11 goes to k7vwvu_chol, every other class to k7vwvu_not_chol. No handler entry of its own.
//   in/out eh, rows   the working-variable store's rows (cells, used and capacity grown in place)
//   in     key1, A, m, B
//   in/out w       (A m B) negated in place when form2 is set
//   in     cls     class code of the structure term
//   in     chol    class 11: the packed triangle of D (diagonal) and L (below) over the parameter levels
//   work   work    class 11: at least m values
//   in     form2   second-half form: only levels m/2 + 1 .. m carry parameters, w negated first
void k7vwvu(error_handler &eh, const wv_rows &rows, i8b key1, i8b A, i8b m, i8b B, fspan1<wp> w, i8b cls,
            fspan1<const wp> chol, fspan1<wp> work, bool form2);

// k7vwvu_not_chol ("K7VWVU_NOT_CHOL"): covariances (E(i,t) + E(t,i)) w, zeros kept (class 9 only), and
// variances E(i,i) w without zeros, in packed order. "workspace issues" (999, value 6, identifier 2).
void k7vwvu_not_chol(error_handler &eh, const wv_rows &rows, i8b key1, i8b A, i8b m, i8b B, fspan1<wp> w,
                     i8b cls, bool form2);

// k7vwvu_chol ("K7VWVU_CHOL"): l l' w for D(i'), d (e_k l' + l e_k') w for L(k', i'), zeros kept.
// "workspace issues" (999, value 6, identifier 1).
void k7vwvu_chol(error_handler &eh, const wv_rows &rows, i8b key1, i8b A, i8b m, i8b B, fspan1<wp> w,
                 fspan1<const wp> chol, fspan1<wp> work, bool form2);

// Makes room for `need` more cells: when used + need > capacity the store grows by at least `step` cells
// (doubling when that is more, so that many working variables fill it in linear time).
void wv_make_room(error_handler &eh, farray1<linklist> &cells, i8b used, i8b &capacity, i8b need, i8b step);

} // namespace ondrel
