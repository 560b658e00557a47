#include "engine/solver/putxij.hpp"

#include "engine/solver/equation_store_walk.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

putxij_result putxij(i8b key, wp value, const i4b *keys, wp *values, i8b h) {
  i8b low = 0, high = h - 1;
  while (low <= high) {
    const i8b middle = (low + high) / 2;
    if (keys[middle] < key) {
      low = middle + 1;
    } else if (keys[middle] > key) {
      high = middle - 1;
    } else {
      values[middle] = value;
      return putxij_result::stored;
    }
  }
  // The test is on the magnitude: a lost negative coefficient changes the equations as much.
  return std::abs(value) > 1e-10 ? putxij_result::missing : putxij_result::dropped;
}

bool l_il_saved(error_handler &eh, i8b NDENSE, i8b N, wp t, const farray1<i8b> &S, const farray2<i8b> &IORD,
                const sparse_mtx_llist &store, working_matrix &IL, farray1<i4b> &saved, farray1<wp> &D,
                const farray1<i8b> &pos) {
  if (N <= NDENSE) {
    IL.reset();
    return true;
  }
  const i8b first = S(NDENSE + 1), end = S(N + 1);
  if (first < 1 || end < first || !saved.allocated() || saved.lbound() != 1 || saved.ubound() < end - 1) {
    IL.reset();
    return false;
  }
  // The saved keys become IL's (moved, not copied); the values start at 0 in the array of the last
  // pass when its length is the same.
  const i8b capacity = saved.size();
  try {
    if (IL.value.allocated() && IL.value.lbound() == 1 && IL.value.size() == capacity)
      IL.value.fill(0.0);
    else
      IL.value.allocate(1, capacity);
  } catch (const std::bad_alloc &) {
    IL.reset();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = capacity});
    return false;
  }
  IL.key.deallocate();
  IL.key.swap(saved);
  IL.SIZE = capacity;
  IL.LX = end - 1;
  i4b *key = IL.key.data() - 1;
  wp *value = IL.value.data() - 1;
  // A pattern that cannot hold this pass's equations goes back to `saved` unchanged (only values were
  // written), so that the caller may still refill it with other equations.
  auto fail = [&] {
    saved.swap(IL.key);
    IL.reset();
    return false;
  };
  auto slots = [&](i8b r) { return S(r + 1) - S(r); };
  for (i8b r = NDENSE + 1; r <= N; ++r) {
    const i8b e = IORD(2, r);
    if (e <= NDENSE || e > N)
      continue;
    if (!row_has_cells(store, NDENSE, e)) {
      if (slots(r) != 1)
        return fail();
      key[S(r)] = static_cast<i4b>(r);
      value[S(r)] = 0.0;
      D(r) = 0.0;
      continue;
    }
    if (slots(r) < 2)
      return fail();
    // A chain without a diagonal has a zero diagonal: its tolerance is t.
    D(r) = t;
    bool missing = false;
    const bool ok = walk_store_row(store, NDENSE, N, e, [&](i8b c, wp v) {
      if (c < 1 || c > N)
        return;
      const i8b k = c > NDENSE ? pos(c) : c;
      if (k < 1)
        return;
      i8b row = r, at = k;
      if (k > r) {
        // The new build drops an element whose later row holds only its head; so does the refill.
        const i8b later = IORD(2, k);
        if (later <= NDENSE || later > N || !row_has_cells(store, NDENSE, later))
          return;
        row = k, at = r;
      } else if (k == r) {
        D(r) = std::max(std::abs(v) * t, t);
      }
      if (key[S(row)] < 0)
        return;
      if (putxij(at, v, &key[S(row)], &value[S(row)], slots(row)) == putxij_result::missing)
        missing = true;
    });
    if (!ok) {
      report_malformed_store(eh, "K7VXXAIL");
      return fail();
    }
    if (missing)
      return fail();
  }
  return true;
}

} // namespace ondrel
