/*
 * Turns one factor's level, value or basis key into entries of the current design row, and looks
 * up the marker and level values that go into them. The coding routines write through the store,
 * which carries the error state in eh. The spline routine first resolves its basis to a known
 * matrix, then reads the row according to the code, checking positions against the stored arrays.
 * The lookups change nothing and report absence by a missing value, a null pointer, false or 0.
 */
#include "job/design/term_columns.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "job/design/design_mtx.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

bool in_bounds(const auto &a, i8b i) {
  return a.allocated() && i >= a.lbound() && i <= a.ubound();
}

} // namespace

void aixfac(error_handler &eh, design_mtx &store, i8b level, i8b ncols, wp value, i8b offset) {
  if (value == 0.0 || level < 1)
    return;
  if (level <= ncols)
    store.dmt_set_column(eh, value, level, offset);
  else
    store.dmt_set_columns_real_wp_scalar(eh, -value, 1, ncols, offset);
}

// With ncols = 3 and value 1, level 3 gives 2 in column 2 and -1 in column 3, while level 1 gives
// -1 in all three columns.
void aihelm(error_handler &eh, design_mtx &store, i8b level, i8b ncols, wp value, i8b offset) {
  eht_scope scope(eh, "AIHELM");
  if (value == 0.0 || level < 1)
    return;
  if (level > 1) {
    store.dmt_set_column(eh, static_cast<wp>(level - 1) * value, level - 1, offset);
    if (eh.terminate)
      return;
  }
  store.dmt_set_columns_real_wp_scalar(eh, -value, level, ncols, offset);
}

// The exact powers are tested before the lower bound, so they accept zero and negative w. As an
// example of the general case, p = 500 is the power 0.5 and turns w = 4 into 2.
bool pow_design_value(wp w, i8b p, wp &out) {
  if (p == 1000)
    out = w;
  else if (p == 2000)
    out = w * w;
  else if (p == 3000)
    out = w * w * w;
  else if (w < 1e-9)
    return false;
  else if (p == -1000)
    out = 1.0 / w;
  else
    out = static_cast<wp>(std::pow(static_cast<rp>(w), static_cast<rp>(p) * 0.001f));
  return true;
}

const ainv_mtx *known_matrix(const ainv_mtxs &known, i8b id) {
  i8b pos = 0;
  if (id < 1)
    return nullptr;
  known.amtxs_pos_integer_i8b(id, pos);
  return pos >= 1 && pos <= known.SIZE() ? &known.m(pos) : nullptr;
}

void aixspl(error_handler &eh, design_mtx &store, i8b code, i8b ncols, i8b basis_ref,
            const farray2<i8b> &basis_refs, const ainv_mtxs &known, i8b key, i8b fallback, i8b offset,
            i8b &nmissing) {
  eht_scope scope(eh, "AIXSPL");
  nmissing = 0;
  if (!basis_refs.allocated() || basis_ref < 1 || basis_ref > basis_refs.ubound(2) ||
      basis_refs.ubound(1) < 2)
    return;
  const ainv_mtx *M = known_matrix(known, basis_refs(1, basis_ref));
  if (M == nullptr || !in_bounds(M->LAINV, key))
    return;
  // The meaning of s depends on the code: the column length for the matrix codes, an offset into A
  // for -3 and -34.
  const i8b s = basis_refs(2, basis_ref);
  const farray1<wp> &A = M->AINV;
  const farray1<i8b> &LA = M->LAINV;
  i8b v = LA(key);
  if (v == -1)
    v = fallback;
  // A key without a basis row gives nothing; reading row 0 would take the previous column's last row.
  if (v <= 0)
    return;
  switch (code) {
  case -24:
  case -13:
  case -7: {
    store.dmt_reserve(eh, ncols);
    if (eh.terminate)
      return;
    for (i8b j = 1; j <= ncols; ++j) {
      // Column 0 of the matrix is skipped: with s = 10 and v = 3, term column 1 reads A(13), the
      // third row of the matrix's second column.
      const i8b at = v + s * j;
      if (!in_bounds(A, at))
        return;
      const wp d = A(at);
      if (is_missing_value(d))
        ++nmissing;
      else if (d != 0.0)
        store.push(d, j + offset);
    }
    return;
  }
  case -3: {
    // Rows lie one after another from offset s: with ncols = 4, v = 3 and s = 0 the row is A(9) to
    // A(12).
    const i8b D = (v - 1) * ncols + s;
    if (ncols >= 1 && in_bounds(A, D + 1) && in_bounds(A, D + ncols))
      store.dmt_set_columns_real_wp_1d(eh, &A(D + 1), ncols, offset);
    return;
  }
  case -34: {
    if (!in_bounds(A, s + 1))
      return;
    // A(s + 1) holds the base b of this basis's index block in LA. LA(b + v) and LA(b + v + 1)
    // bound the row's entries, and LA(b + k) is the column of value A(k).
    const i8b b = static_cast<i8b>(A(s + 1));
    if (!in_bounds(LA, b + v) || !in_bounds(LA, b + v + 1))
      return;
    const i8b from = LA(b + v) + 1;
    const i8b to = LA(b + v + 1);
    if (to < from)
      return;
    // The entries are contiguous, so checking both ends covers everything the loop reads.
    if (!in_bounds(A, from) || !in_bounds(A, to) || !in_bounds(LA, b + from) || !in_bounds(LA, b + to))
      return;
    store.dmt_reserve(eh, to - from + 1);
    if (eh.terminate)
      return;
    for (i8b k = from; k <= to; ++k) {
      store.push(A(k), LA(b + k) + offset);
      if (is_missing_value(A(k)))
        ++nmissing;
    }
    return;
  }
  case -5:
    store.dmt_set_column(eh, 1.0, v, offset);
    return;
  default:
    return;
  }
}

wp snp(i8b i, i8b j, const marker_data &markers) {
  if (i < 1 || i > markers.ids || j < 1 || j > markers.markers)
    return missing_value;
  const i8b B = markers.smode;
  if (B == 32)
    return markers.get_rdata_element(j, i);
  const i8b E = markers.values_per_word;
  if (B < 1 || B > 64 || E < 1)
    return missing_value;
  const i8b row = (j + E - 1) / E;
  if (!markers.rdata.allocated() || row > markers.rdata.ubound(1) || i > markers.rdata.ubound(2))
    return missing_value;
  const auto word = static_cast<std::uint64_t>(markers.rdata(row, i));
  // The last marker of a word has the lowest bits. With E = 32 and B = 2, marker 1 is at shift 2
  // and marker 32 at shift 0, both in row 1; marker 33 starts row 2 at shift 2.
  const i8b shift = (j % E) * B;
  // A whole-word value takes all 64 bits; a shift by the word width would be undefined.
  const std::uint64_t v = B == 64 ? word : (shift >= 64 ? 0 : word >> shift) & ((std::uint64_t{1} << B) - 1);
  if (v >= static_cast<std::uint64_t>(std::max<i8b>(markers.levels, 0)))
    return missing_value;
  // With a step of 1 the codes 0, 1 and 2 become -1, 0 and 1.
  return static_cast<wp>(static_cast<rp>(v) * markers.step) - 1.0;
}

i8b subsetfac(wp x, const wp *list, i8b n) {
  const auto matches = [&](i8b k) { return std::abs(list[k - 1] - x) < 1e-7; };
  if (n <= 0)
    return 0;
  if (n <= 8) {
    for (i8b k = 1; k <= n; ++k)
      if (matches(k))
        return k;
    return 0;
  }
  if (x < list[0] - 1e-7 || x > list[n - 1] + 1e-7)
    return 0;
  if (x > list[n - 1] - 1e-7)
    return n;
  // The ascending order lets the scan stop at the first value above x; a match is tested first
  // because a value within the tolerance may itself exceed x.
  for (i8b k = 1; k <= n; ++k) {
    if (matches(k))
      return k;
    if (list[k - 1] > x)
      return 0;
  }
  return 0;
}

i8b subsetfac(wp x, const farray1<wp> &list, i8b n) {
  if (!list.allocated())
    return 0;
  return subsetfac(x, list.data(), std::min(n, list.size()));
}

} // namespace ondrel
