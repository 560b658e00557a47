#include "engine/equations/k7vxxm.hpp"

#include "engine/structures/k7vvrw.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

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
    for (i8b k = 0; k < count; ++k) {
      const i8b j = cols[static_cast<std::size_t>(k)];
      cr[j - 1] = row[static_cast<std::size_t>(j - 1)];
    }
  }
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
    for (i8b j = 1; j <= t; ++j)
      cr[j - 1] *= sr[j - 1] * sr[i - 1];
  }
}

} // namespace ondrel
