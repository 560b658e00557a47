#include "engine/solver/putxij.hpp"

#include "engine/solver/equation_store_walk.hpp"

#include "foundation/parallel_parts.hpp"

#include <algorithm>
#include <atomic>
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
                const farray1<i8b> &pos, i8b threads) {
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
      fill_parallel(IL.value.data(), static_cast<std::size_t>(capacity), 0.0, threads);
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
  auto slots = [&](i8b r) { return S(r + 1) - S(r); };
  // Row r's coefficients into their slots; false when the pattern cannot hold them (`malformed` set
  // for a store whose chain cannot be walked). Every coefficient has a slot of its own (the store
  // holds each pair of equations once), so rows may be refilled in any order and side by side.
  auto refill_row = [&](i8b r, bool &malformed) {
    const i8b e = IORD(2, r);
    if (e <= NDENSE || e > N)
      return true;
    if (!row_has_cells(store, NDENSE, e)) {
      if (slots(r) != 1)
        return false;
      key[S(r)] = static_cast<i4b>(r);
      value[S(r)] = 0.0;
      D(r) = 0.0;
      return true;
    }
    if (slots(r) < 2)
      return false;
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
    malformed = !ok;
    return ok && !missing;
  };
  // The first row that fails decides, as a refill row by row would: a malformed store is reported only
  // when no row before it has given up. Threads go on below the lowest failure found so far. The code
  // of a failure is 2 r, plus 1 for a malformed store.
  std::atomic<i8b> failure{2 * (N + 1)};
  const auto fail_at = [&](i8b r, bool malformed) {
    const i8b code = 2 * r + (malformed ? 1 : 0);
    i8b now = failure.load();
    while (code < now && !failure.compare_exchange_weak(now, code)) {
    }
  };
  const i8b rows = N - NDENSE;
  // The rows' lengths vary: they are dealt in chunks.
  const int nt = static_cast<int>(std::clamp<i8b>(rows / 16, 1, std::max<i8b>(threads, 1)));
  if (nt <= 1) {
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      bool malformed = false;
      if (!refill_row(r, malformed)) {
        fail_at(r, malformed);
        break;
      }
    }
  } else {
    const i8b chunk = std::clamp<i8b>(rows / (16 * nt), 16, 4096);
#pragma omp parallel for schedule(dynamic, chunk) num_threads(nt)
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      bool malformed = false;
      if (2 * r < failure.load(std::memory_order_relaxed) && !refill_row(r, malformed))
        fail_at(r, malformed);
    }
  }
  if (const i8b code = failure.load(); code < 2 * (N + 1)) {
    if (code % 2 == 1)
      report_malformed_store(eh, "K7VXXAIL");
    // A pattern that cannot hold this pass's equations goes back to `saved` unchanged (only values
    // were written), so that the caller may still refill it with other equations.
    saved.swap(IL.key);
    IL.reset();
    return false;
  }
  return true;
}

} // namespace ondrel
