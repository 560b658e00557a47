#include "engine/solver/factor_storage.hpp"

#include "foundation/parallel_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace ondrel {

namespace {
void report_alloc(error_handler &eh, i8b n) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
}
} // namespace

bool working_matrix::allocate(error_handler &eh, i8b n) {
  if (SIZE == n && key.allocated() && value.allocated() && key.lbound() == 1 && key.size() == n &&
      value.lbound() == 1 && value.size() == n) {
    key.fill(0);
    value.fill(0.0);
    LX = 0;
    return true;
  }
  reset();
  try {
    key.allocate(1, n);
    value.allocate(1, n);
  } catch (const std::bad_alloc &) {
    reset();
    report_alloc(eh, n);
    return false;
  }
  SIZE = n;
  return true;
}

bool fill_position_table(error_handler &eh, const farray2<i8b> &IORD, i8b N, farray1<i8b> &pos) {
  try {
    if (pos.allocated() && pos.lbound() == 1 && pos.ubound() == std::max<i8b>(N, 1))
      pos.fill(0);
    else
      pos.allocate(1, std::max<i8b>(N, 1), 0);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, 2 * N);
    return false;
  }
  for (i8b r = 1; r <= N; ++r) {
    const i8b e = IORD(2, r);
    if (e > 0 && e <= N)
      pos(e) = r;
  }
  return true;
}

bool save_pattern(error_handler &eh, working_matrix &IL, farray1<i4b> &saved) {
  // The keys move over: the pattern is held once between passes, and a refill takes them back
  // without a copy.
  if (IL.SIZE > 0 && IL.key.allocated() && IL.key.lbound() == 1 && IL.key.size() == IL.SIZE) {
    saved.deallocate();
    saved.swap(IL.key);
    return true;
  }
  const i8b n = std::max<i8b>(IL.SIZE, 1);
  try {
    saved.allocate(1, n, 0);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, n);
    return false;
  }
  if (IL.key.allocated())
    std::copy(IL.key.data(), IL.key.data() + std::min<i8b>(IL.key.size(), IL.SIZE), saved.data());
  return true;
}

void prefault_pages(void *p, std::size_t bytes, i8b threads) {
#ifdef MADV_POPULATE_WRITE
  if (bytes < large_block_bytes || threads <= 1)
    return; // one thread gains nothing over the fill's own faults
  constexpr std::uintptr_t page = 4096, huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
  const std::uintptr_t base = begin & ~(huge - 1);
  const auto chunks = static_cast<std::size_t>((end - base + huge - 1) / huge);
  parallel_parts(chunks, 8, threads, [&](std::size_t lo, std::size_t hi) {
    const std::uintptr_t a = std::max(begin, base + lo * huge), b = std::min(end, base + hi * huge);
    if (b > a) // advice: an older kernel refuses it and the fill then makes the faults
      (void)madvise(reinterpret_cast<void *>(a), b - a, MADV_POPULATE_WRITE);
  });
#else
  (void)p;
  (void)bytes;
  (void)threads;
#endif
}

void reserve_factor(error_handler &eh, sparse_mtx_llist &A, i8b capacity, i8b threads) {
  const i8b size = std::max<i8b>(capacity, 10);
  if (!(A.sm_type == sm_compressed_reverse && A.SIZE == size && A.IX.allocated() && A.IX.extent(2) == size &&
        A.X.allocated() && A.X.size() == size)) {
    A.spmt_empty();
    try {
      const auto n = static_cast<std::size_t>(size);
      (void)checked_elements(2, size, sizeof(i8b)); // a size that cannot be had is refused before it is asked
      large_vector<i8b> ix;
      large_vector<wp> x;
      fresh_block(ix, 2 * n, threads);
      fresh_block(x, n, threads);
      A.IX.adopt(ix, 1, 2, 1, size);
      A.X.allocate(1, 0);
      A.X.storage().swap(x);
    } catch (const std::bad_alloc &) {
      // The container's own growth asks again and reports the failure.
      A.spmt_empty();
      A.spmt_reserve(eh, capacity, {.add = false, .form = sm_compressed_reverse, .exact = true});
      return;
    }
    A.sm_type = sm_compressed_reverse;
    A.SIZE = size;
  }
  A.LX = 0;
  A.CIX.deallocate();
  // Cleared every time, also when reused: the refill writes only the positions its rows need, and the
  // rest of the store (below the last row, and what a larger earlier pass left) is read as empty
  // later, down to the reported keys and values of the whole store.
  i8b *ix = A.IX.data();
  wp *x = A.X.data();
  parallel_parts(static_cast<std::size_t>(size), std::size_t{1} << 19, threads,
                 [&](std::size_t lo, std::size_t hi) {
                   for (std::size_t k = lo; k < hi; ++k) {
                     ix[2 * k] = 0;
                     ix[2 * k + 1] = sm_free_mark;
                   }
                   std::fill(x + lo, x + hi, 0.0);
                 });
}

void recalculate_lakeym(error_handler &eh, i8b m, i8b n, farray1<i8b> &LAKEYM, const sparse_mtx_llist &c) {
  if (m == n)
    return;
  if (c.sm_type != sm_compressed_reverse) {
    eh.eht_add({.message = "SMTX_A is of an unexpected type",
                .etype = ehs_internal,
                .routine = "RECALCULATE_LAKEYM"});
    return;
  }
  i8b top = c.SIZE;
  for (i8b k = n; k >= m + 1; --k) {
    const i8b count = LAKEYM(k);
    LAKEYM(k) = top;
    top -= count;
  }
  LAKEYM(m) = top;
}

} // namespace ondrel
