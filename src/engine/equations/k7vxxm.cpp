/*
 * Fills coef with row i of every record's residual block inverse, t values per record. After the
 * size checks, either a tridiagonal known matrix supplies all rows and ends the call, or k7vvrw is
 * asked for the row of each record's pattern and following records with the same pattern copy it.
 * On the second route an optional scale vector is applied last. Failures go to eh and end the call
 * early, possibly with coef only partly filled.
 */
#include "engine/equations/k7vxxm.hpp"

#include "engine/structures/k7vvrw.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// The residual blocks of the thresholds of an ordinal response are known tridiagonal matrices, one per
// record: a section whose first term names the first known matrix (class -1), when that matrix is
// tridiagonal with blocks of t, holds d₁, e₁, d₂, e₂, …, d_t (and a closing 0) for every record, and
// row i of record r's block is read straight from them, unscaled. True when this served the call.
bool tridiagonal_blocks(error_handler &eh, fspan1<wp> coef, i8b i, i8b records, i8b t,
                        fspan2<const i8b> struc, const ainv_mtxs &amtxs) {
  // Row 3 of the structure column is the class. Each false return leaves coef untouched, so the
  // pattern route can still take over.
  if (struc.extent(1) < 3 || struc(struc.lbound(1) + 2, struc.lbound(2)) != -1 || amtxs.NAINV < 1 ||
      !amtxs.nainv_ids.allocated() || amtxs.nainv_ids.size() < 1)
    return false;
  const i8b e = amtxs.nainv_ids(amtxs.nainv_ids.lbound());
  if (e < 1 || e > amtxs.MUSED)
    return false;
  const ainv_mtx &K = amtxs.m(e);
  if (K.storage_type != storage_tridiagonal || K.thrlev != t)
    return false;
  // Each record takes 2t values, the closing 0 included: t = 3 and 4 records need 24. A shortage
  // still returns true, because false would send k7vxxm on to the pattern route after the error.
  if (!K.AINV.allocated() || K.AINV.size() < 2 * t * records) {
    eh.eht_add({.message = "the tridiagonal blocks of known matrix " + to_string_integer_i8b(e) + " hold " +
                           to_string_integer_i8b(K.AINV.allocated() ? K.AINV.size() : 0) + " values, " +
                           to_string_integer_i8b(2 * t * records) + " needed",
                .etype = ehs_internal,
                .iv = e});
    return true;
  }
  const wp *v = K.AINV.data();
  wp *c = coef.data();
  for (i8b r = 1; r <= records; ++r) {
    const wp *b = v + 2 * t * (r - 1); // b[k - 1] is value 2t(r - 1) + k
    wp *cr = c + t * (r - 1);
    std::fill(cr, cr + t, 0.0);
    // With t = 3 and i = 2, b holds d₁, e₁, d₂, e₂, d₃, 0: b[2] = d₂ goes to column 2, b[1] = e₁
    // to column 1 and b[3] = e₂ to column 3. The first and last rows lack one neighbour, hence the
    // two tests.
    cr[i - 1] = b[2 * i - 2];
    if (i >= 2)
      cr[i - 2] = b[2 * i - 3];
    if (i < t)
      cr[i] = b[2 * i - 1];
  }
  return true;
}

} // namespace

void k7vxxm(error_handler &eh, fspan1<wp> coef, i8b i, i8b records, i8b t, fspan1<const i8b> patterns,
            fspan2<const i8b> struc, ainv_mtxs &work, i8b scale_pos, i8b scale_offset, const ainv_mtxs &amtxs,
            k7vvar_cursors &cursors, fspan2<const i8b> pattern_table) {
  eht_scope scope(eh, "K7VXXM");
  const i8b npat = pattern_table.empty() ? 0 : pattern_table.extent(2);
  if (t < 1 || i < 1 || i > t || records < 0 || coef.size() < records * t || patterns.size() < records ||
      (npat > 0 && pattern_table.extent(1) < 5)) {
    eh.eht_add({.message = "row " + to_string_integer_i8b(i) + " of the blocks of " + to_string_integer_i8b(records) +
                           " records of " + to_string_integer_i8b(t) + " traits does not fit " +
                           to_string_integer_i8b(coef.size()) + " coefficients or " +
                           to_string_integer_i8b(patterns.size()) + " pattern numbers",
                .etype = ehs_internal,
                .iv = i});
    return;
  }
  if (tridiagonal_blocks(eh, coef, i, records, t, struc, amtxs))
    return;
  std::vector<wp> row;
  std::vector<i8b> cols;
  try {
    row.assign(static_cast<std::size_t>(t), 0.0);
    cols.assign(static_cast<std::size_t>(t), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = t});
    return;
  }
  wp *c = coef.data();
  const i8b *pn = patterns.data();
  i8b previous = -1, last = 0; // the last record whose row was asked of the server
  for (i8b r = 1; r <= records; ++r) {
    wp *cr = c + t * (r - 1);
    const i8b L = pn[r - 1];
    if (L == previous) {
      std::copy(c + t * (last - 1), c + t * last, cr);
      continue;
    }
    std::fill(cr, cr + t, 0.0);
    // Set before the test for pattern 0, so that a run of such records copies the zeroed row of
    // its first.
    previous = L;
    last = r;
    if (L == 0)
      continue;
    if (L < 1 || L > npat) {
      eh.eht_add({.message = "record " + to_string_integer_i8b(r) + " has pattern " + to_string_integer_i8b(L) +
                             " of " + to_string_integer_i8b(npat),
                  .etype = ehs_internal,
                  .iv = L});
      return;
    }
    const i8b p1 = pattern_table.lbound(1), pc = pattern_table.lbound(2) + L - 1;
    i8b count = 0, index = i - 1;
    k7vvrw(eh, fspan1<wp>(row.data(), 1, t), fspan1<i8b>(cols.data(), 1, t), count, index, t,
           fspan1<const i8b>(&pattern_table(p1 + 2, pc), 1, 3), struc, work, 0, nullptr, amtxs, cursors);
    if (eh.terminate)
      return;
    // row is indexed by column, not by list position, and is not cleared here between patterns.
    // Only the listed columns are taken; the others keep the 0 of the fill.
    for (i8b k = 0; k < count; ++k) {
      const i8b j = cols[static_cast<std::size_t>(k)];
      cr[j - 1] = row[static_cast<std::size_t>(j - 1)];
    }
  }
  // Scaling waits until all rows are in place, because a copied row must not carry the factors of
  // the record it came from. With no records the length test below could pass while e is null, so
  // that case leaves here.
  if (scale_pos <= 0 || records == 0)
    return;
  i8b sp = 0, so = 0;
  amtxs.amtxs_pos_integer_i8b(scale_pos, sp, &so);
  const ainv_mtx *e = sp != 0 ? &amtxs.m(sp) : nullptr;
  const i8b len = e && e->AINV.allocated() ? e->AINV.size() - so : 0;
  if (scale_offset < 0 || scale_offset + records * t > len) {
    eh.eht_add({.message = "scale vector " + to_string_integer_i8b(scale_pos) + " holds " + to_string_integer_i8b(len) +
                           " values where element " + to_string_integer_i8b(scale_offset + records * t) +
                           " is needed",
                .etype = ehs_internal,
                .iv = scale_pos});
    return;
  }
  const wp *s = e->AINV.data() + so + scale_offset;
  for (i8b r = 1; r <= records; ++r) {
    const wp *sr = s + t * (r - 1);
    wp *cr = c + t * (r - 1);
    // For t = 2, r = 3 and i = 1, element j = 2 is c[5], multiplied by s[5] and s[4].
    for (i8b j = 1; j <= t; ++j)
      cr[j - 1] *= sr[j - 1] * sr[i - 1];
  }
}

} // namespace ondrel
