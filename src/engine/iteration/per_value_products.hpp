// Per data value products of the working-variable solutions: the data value's fitted value of every
// working variable (its design row times the solution store), their weighted outer product into the
// cross-product triangle over keys, and the weighted vector into the equation-row store; or the fitted
// values as a row of the working-variable store. And the copy of solved rows of combined random terms
// with a non-unit form code into the equation-row store.
//
// Solution store: linklist cells, row c for equation c, cells (key, solution for that key's right-hand
// side); a head whose column is 0 is an empty row. Equation-row store: rows 1 (the response) .. neq,
// written through k7vwvv with its free chain. Equation table: two integers per equation; a negative
// first one keeps the equation out of the right-hand sides.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/tylinklist.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace ondrel {

// The equation-row store and its bookkeeping, as k7vwvv takes them.
struct equation_row_store {
  farray1<linklist> &cells;
  i8b &used;
  i8b &cursor;
  i8b &free_count;
  i8b &capacity;
};

// Adds x u to row e of the equation-row store for every design entry (e, x) from position `first` while
// the columns ascend, rows whose equation-table status is negative left out. Returns false when the
// handler terminated (an entry outside the table is an internal error) or the free count went negative
// (no message: the caller words it; free_negative is set).
bool add_design_row_rhs(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                        i8b first, fspan2<const i8b> equation_table, const equation_row_store &rhs,
                        fspan1<const wp> u, i8b n_keys, bool &free_negative);

// Adds u(k) scale to sum(k) and marks key k reached, for the n keys; a product of magnitude 1e-15 or
// less is left out, as k7vwvv leaves it out of a row.
[[gnu::always_inline]] inline void add_scaled_keys(wp *sum, unsigned char *reached, const wp *u, wp scale,
                                                   i8b n) {
  for (i8b k = 0; k < n; ++k) {
    const wp w = u[k] * scale;
    if (std::abs(w) <= 1e-15)
      continue;
    sum[k] += w;
    reached[k] = 1;
  }
}

// The right-hand sides of one pass summed per equation in plain arrays while the data values come, and
// written into the equation-row store's empty rows once: walking a row's chain for every data value
// cost more than the sums. A cell for key j of row e exists, and holds the same sum in the same order,
// exactly when k7vwvv would have made it (products of magnitude 1e-15 or less left out).
struct rhs_row_sums {
  i8b n_keys = 0, rows = 0;
  std::vector<wp> sums;               // (n_keys, rows), key fastest
  std::vector<unsigned char> reached; // a product reached the cell
  // Sized for and emptied for a pass; false (nothing reported) when the arrays would pass `most` values
  // or cannot be had: the caller then writes the store per data value.
  bool prepare(i8b keys, i8b equations, i8b most);
  // Writes the sums into rows 1..rows of the store, each of them empty, its cells after the store's
  // last used one. False when reported (a row not empty, or the store cannot grow).
  bool write_rows(error_handler &eh, const equation_row_store &rhs) const;
};

// Rows 1..rows of a solution store as tuples of n_keys values, key fastest, with a mask of the keys
// each row holds: a key the row lacks adds nothing, as it does when the chain is walked.
struct dense_solution_rows {
  i8b n_keys = 0, rows = 0;
  std::vector<wp> values;             // (n_keys, 0..rows): tuple c at c n_keys
  std::vector<unsigned char> present; // (0..rows): bit k - 1 for key k
  // False (nothing reported) when a row holds a key twice or one outside 1..keys, a chain leaves the
  // store, keys is outside 1..8, or the arrays cannot be had: the per-record path then walks (and
  // reports) the chains itself.
  bool build(const farray1<linklist> &solutions, i8b keys, i8b rows);
};

// The products of the data values of one pass, with what stays the same from value to value taken
// once: k7vwv1 for each value of a section without handing over and checking its arguments each time.
class data_value_products {
public:
  data_value_products(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                      const farray1<linklist> &solutions, i8b n_keys, fspan1<wp> cross_products,
                      const equation_row_store &rhs, fspan2<const i8b> equation_table, fspan1<wp> u,
                      rhs_row_sums *row_sums = nullptr);
  // k7vwv1 for the data value whose header is at `start`, with the same messages.
  void add(fspan1<wp> d, i8b start, wp weight);

private:
  template <int K> void add_keys(fspan1<wp> d, i8b start, wp weight); // K > 0: n_keys_ is K
  error_handler &eh_;
  fspan1<const wp> xv_;
  fspan1<const i8b> xc_;
  const farray1<linklist> &solutions_;
  fspan1<const linklist> solutions_view_;
  i8b n_keys_;
  fspan1<wp> tri_;
  const equation_row_store &rhs_;
  fspan2<const i8b> table_;
  fspan1<wp> u_;
  rhs_row_sums *row_sums_;
  bool fits_;
  bool fetch_; // the rows are asked for ahead: their stores are too large to stay in the cache
  // Row heads and row sums of up to this many bytes (a head and a sum per key for every equation)
  // stay in a core's cache, where asking for them ahead costs more than it saves.
  static constexpr std::size_t cached_rows_bytes = std::size_t{1} << 20;
};

// k7vwv1 ("K7VWV1"):
//   in/out eh            "something wrong with workspace" (999, integer value 6) when the free count went
//                        negative; what k7vwvv reports
//   in/out d             (n_keys) fitted values; the caller zeroes it and puts the response (and the scaled
//                        residual) under their keys
//   in     design_values, design_columns   compressed design store; `start` is the data value's header
//   in     solutions     solution store
//   in     n_keys
//   in/out cross_products   packed lower triangle over keys: += weight d d' over the non-zero d(i)
//   in/out rhs           equation-row store: row e += x weight d for the value's entries (e, x), header first
//   in     weight
//   in     equation_table   (2, neq)
//   work   u             (n_keys) replaces the per-call vector, so that no data value allocates
//   in/out row_sums      when given (prepared for n_keys), the right-hand sides go there instead of `rhs`
void k7vwv1(error_handler &eh, fspan1<wp> d, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
            const farray1<linklist> &solutions, i8b start, i8b n_keys, fspan1<wp> cross_products,
            const equation_row_store &rhs, wp weight, fspan2<const i8b> equation_table, fspan1<wp> u,
            rhs_row_sums *row_sums = nullptr);

// k7vwvz: adds (key, value x) for every cell of every non-empty solution row c of the value's design
// entries (c, x) to row target_row of the working-variable store through k7vwvs.
//   in/out eh            the internal error of k7vwvs when no spare cell is left (nothing written past the
//                        capacity)
//   in/out wv_cells, hint, wv_used   in: wv_capacity
void k7vwvz(error_handler &eh, farray1<linklist> &wv_cells, i8b target_row, i8b &hint, i8b &wv_used,
            i8b wv_capacity, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
            const farray1<linklist> &solutions, i8b start);

// k7vwvc ("K7VWVC"): for every random term of the current section (or of none) whose code combines
// structure terms (>= 10000) whose form codes (STRUC row 15) multiply to other than 1, adds each non-empty
// solution row of its equations to the same row of the equation-row store.
//   in/out eh            -999 (n_keys); "workspace issues" (999, integer value 6) on a negative free count
//   in     solutions, n_keys, n_random_terms, term_sizes, term_sections, current_section, term_codes,
//          term_table (STRUC: rows 1 order, 15 form code)
//   in/out rhs
void k7vwvc(error_handler &eh, const farray1<linklist> &solutions, const equation_row_store &rhs, i8b n_keys,
            i8b n_random_terms, fspan1<const i8b> term_sizes, fspan1<const i8b> term_sections,
            i8b current_section, fspan1<const i8b> term_codes, fspan2<const i8b> term_table);

} // namespace ondrel
