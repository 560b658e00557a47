/*
 * Forms the A-inverse one pedigree row at a time, and copies a finished list into sparse storage.
 * Each row g walks down its column of the triangular factor of A and adds the squared elements to
 * work(1, .), from which later rows take their parents' diagonals for the within-family variance.
 * The row heads first hold a table of first and last progeny that bounds each walk, and become
 * matrix cells as their rows are formed.
 */
#include "pedigree/k7vain.hpp"

#include "foundation/to_string_utilities.hpp"
#include "matrices/k7vlli.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

// Adds v to element (max(a, b), min(a, b)), searching from the row head.
void l_k7vaia(error_handler &eh, sparse_mtx_llist &a, i8b r, i8b c, wp v) {
  i8b position = std::max(r, c);
  k7vlli(eh, a, position, std::min(r, c), v);
}

} // namespace

void k7vain(error_handler &eh, i8b nrows, sparse_mtx_llist &ainv, const farray2<i8b> &ped, i8b lped,
            wp &logdet, farray2<wp> &work, i8b &errors) {
  eht_scope scope(eh, "K7VAIN");
  ainv.spmt_empty();
  ainv.sm_type = sm_unknown;
  logdet = 0.0;
  ainv.spmt_reserve(eh, nrows);
  if (eh.terminate)
    return;
  auto head_first = [&](i8b p) -> i8b & { return ainv.IX(1, p); }; // progeny table: first progeny
  auto head_last = [&](i8b p) -> i8b & { return ainv.IX(2, p); };  // ... and last progeny

  // First phase: the progeny table in the row heads, and the order of the pedigree.
  const i8b errors_before = errors;
  for (i8b e = 1; e <= nrows; ++e) {
    ainv.IX(1, e) = 0;
    ainv.IX(2, e) = 0;
    ainv.X(e) = 0.0;
    work(1, e) = 0.0;
    work(2, e) = 0.0;
  }
  for (i8b e = 1; e <= nrows; ++e) {
    for (const i8b p : {ped(2, e), ped(3, e)}) {
      if (p <= 0)
        continue;
      if (p >= e) {
        eh.eht_add({.message = "Pedigree ERROR " + to_string_integer_i8b(e) + " : " +
                               to_string_integer_i8b(p) + " PROGENY PRECEDES PARENT!",
                    .etype = ehs_error});
        if (errors++ >= 9)
          return;
        continue; // a parent not yet formed cannot take progeny
      }
      if (head_first(p) == 0)
        head_first(p) = e;
      head_last(p) = e;
    }
  }
  ainv.LX = nrows;
  if (lped > nrows) {
    eh.eht_add({.message = "Was not expecting LPED > NAN", .etype = ehs_internal});
    return;
  }
  if (errors != errors_before)
    return; // rows formed from an unordered pedigree would follow broken chains

  // Second phase: row by row, the factor column over the code range of the row's descendants.
  for (i8b g = 1; g <= lped && !eh.terminate; ++g) {
    // Read before this head becomes the diagonal cell; the heads above g still hold the progeny
    // table.
    const i8b first = head_first(g);
    i8b last = head_last(g);
    ainv.IX(1, g) = g;
    ainv.IX(2, g) = 0;
    const i8b s = std::max<i8b>(ped(2, g), 0);
    const i8b d = std::max<i8b>(ped(3, g), 0);
    wp D = 1.0;
    if (s == 0 && d == 0) {
      work(2, g) = 1.0;
      work(1, g) += 1.0;
    } else {
      // The parents' columns are done, so their diagonals are final. Two non-inbred parents give 1
      // - (1 + 1) / 4 = 0.5, one gives 0.75; two fully inbred ones give 0, which has no
      // reciprocal, hence the replacement below.
      wp C = 1.0 - ((s > 0 ? work(1, s) : 0.0) + (d > 0 ? work(1, d) : 0.0)) / 4.0;
      if (C <= 1e-5)
        C = 0.01;
      D = C;
      work(1, g) += C;
      work(2, g) = std::sqrt(C);
    }
    if (first > 0) {
      // Codes between g and its first progeny may hold values of an earlier column, and a
      // descendant's other parent can be among them.
      for (i8b k = g + 1; k < first; ++k)
        work(2, k) = 0.0;
      for (i8b k = first; k <= last; ++k) {
        wp sum = 0.0;
        if (ped(2, k) >= g)
          sum += work(2, ped(2, k));
        if (ped(3, k) >= g)
          sum += work(2, ped(3, k));
        if (sum != 0.0) {
          sum /= 2.0;
          work(1, k) += sum * sum;
          // Progeny of a descendant also descend from g. With 3 from 1 x 2 and 4 from 1 x 3,
          // column 2 starts with last = 3 and row 3 extends it to 4.
          last = std::max(last, head_last(k));
        }
        work(2, k) = sum;
      }
    }
    const wp delta = 1.0 / D;
    logdet -= std::log(delta);
    l_k7vaia(eh, ainv, g, g, delta);
    if (s != d) {
      if (s >= 1) {
        l_k7vaia(eh, ainv, s, s, delta / 4.0);
        l_k7vaia(eh, ainv, g, s, -delta / 2.0);
      }
      if (d >= 1) {
        l_k7vaia(eh, ainv, d, d, delta / 4.0);
        l_k7vaia(eh, ainv, g, d, -delta / 2.0);
        if (s >= 1)
          l_k7vaia(eh, ainv, s, d, delta / 4.0);
      }
    } else if (s >= 1) {
      // One parent in both places has coefficient 1/2 + 1/2 = 1, so its cells take delta whole.
      l_k7vaia(eh, ainv, s, s, delta);
      l_k7vaia(eh, ainv, g, s, -delta);
    }
  }
  ainv.sm_type = sm_linked_list;
}

void k7vaip(error_handler &eh, ainv_mtx &entry, const sparse_mtx_llist &ainv, i8b n, const farray1<wp> &in,
            farray1<wp> &out, wp e) {
  eht_scope scope(eh, "K7VAIP");
  for (i8b k = 1; k <= n; ++k) {
    out(k) = in(k)-e;
    if (out(k) < 1e-9)
      out(k) = 0.0;
  }
  entry.amtx_reset();
  entry.nrow = n;
  const i8b nnz = ainv.LX;
  entry.amtx_reserve(eh, {.storage_type = storage_sparse, .nnz = nnz});
  if (eh.terminate)
    return;
  entry.nrow = n;
  entry.nnz = nnz;
  i8b copied = 0;
  for (i8b i = 1; i <= n && copied <= nnz; ++i) {
    // A start counts the entries before its row: rows of 1, 2 and 3 entries give 0, 1, 3.
    entry.LAINV(i) = copied;
    for (i8b p = i; p > 0 && copied <= nnz; p = ainv.IX(2, p)) {
      // The count stops at nnz + 1, so a chain that is too long or loops writes nothing past the
      // reserved entries and fails the check below.
      if (++copied <= nnz) {
        entry.AINV(copied) = ainv.X(p);
        entry.LAINV(n + copied) = ainv.IX(1, p);
      }
    }
  }
  if (copied != nnz || (n <= 0 && nnz != 0))
    eh.eht_add({.message = "unexpected value for NNZ: observed = " + to_string_integer_i8b(copied) +
                           ", expected = " + to_string_integer_i8b(nnz),
                .etype = ehs_internal});
}

} // namespace ondrel
