#include "engine/solver/symabsf.hpp"

#include "engine/solver/equation_store_walk.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/parallel_parts.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace ondrel {

namespace {

// The fill of the factor is found row by row while its slots (a 32-bit key and a value each) are
// written: every growth is weighed first, so that a fill beyond the machine is an error, not a kill.
bool factor_memory(error_handler &eh, i8b slots, i8b equations) {
  return memory_for(eh, 12.0 * static_cast<double>(slots),
                    "the factor of the mixed-model equations (" + to_string_integer_i8b(slots) +
                        " slots for " + to_string_integer_i8b(equations) + " equations)");
}

void report_alloc(error_handler &eh, i8b n) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
}

// Moves the equation at position `from` up to position `to` (from < to); those between move down one.
void rotate_up(farray2<i8b> &IORD, std::vector<i8b> &position, i8b from, i8b to) {
  const i8b moving = IORD(2, from);
  for (i8b s = from; s < to; ++s) {
    IORD(2, s) = IORD(2, s + 1);
    if (IORD(2, s) > 0)
      position[static_cast<std::size_t>(IORD(2, s))] = s;
  }
  IORD(2, to) = moving;
  position[static_cast<std::size_t>(moving)] = to;
}

// The keys of the rows in the order they are formed. A small buffer lives on the heap (realloc); from
// 16 MB on it is a mapping of its own grown by mremap, which moves its pages instead of copying them (a
// large realloc served from the heap copies every key written, on one thread). Released with the
// buffer. A mapped buffer's pages are advised to be large and mapped in on the team a stretch at a time
// ahead of the keys: their first touch on the one thread that forms the pattern cost more than the
// pattern itself.
struct key_buffer {
  i4b *p = nullptr;
  std::size_t mapped = 0; // bytes of the mapping, 0 while on the heap
  i8b cap = 0;            // keys allocated
  i8b ready = 0;          // keys whose pages are mapped in
  key_buffer() = default;
  key_buffer(const key_buffer &) = delete;
  key_buffer &operator=(const key_buffer &) = delete;
  ~key_buffer() {
    if (mapped > 0)
      (void)munmap(p, mapped);
    else
      std::free(p);
  }
  // Room for n keys, those written kept. False when it cannot be had (the buffer is then unchanged).
  bool grow(i8b n) {
    constexpr std::size_t page = 4096, heap_most = std::size_t{16} << 20;
    if (n <= 0 || static_cast<std::uint64_t>(n) > (SIZE_MAX - page) / sizeof(i4b))
      return false;
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(i4b);
    if (mapped == 0 && bytes < heap_most) {
      void *q = std::realloc(p, bytes);
      if (q == nullptr)
        return false;
      p = static_cast<i4b *>(q);
      cap = n;
      ready = n; // the heap's pages are not advised
      return true;
    }
    const std::size_t want = (bytes + page - 1) & ~(page - 1);
    void *q = mapped > 0 ? mremap(p, mapped, want, MREMAP_MAYMOVE)
                         : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED)
      return false;
#ifdef MADV_HUGEPAGE
    // The whole mapping, not its aligned interior: advice on a part would split it in several, and
    // mremap cannot grow a range that spans several.
    (void)madvise(q, want, MADV_HUGEPAGE); // advice only
#endif
    if (mapped == 0) {
      // Off the heap: the keys written so far (under 16 MB) move once.
      if (p != nullptr)
        std::copy(p, p + cap, static_cast<i4b *>(q));
      std::free(p);
      ready = cap; // the copy mapped those in
    }
    p = static_cast<i4b *>(q);
    mapped = want;
    cap = n;
    ready = std::min(ready, cap);
    return true;
  }
  // Maps in the pages up to key `upto` (at most cap), a stretch of 2^24 keys or more at a time.
  void prepare(i8b upto, i8b threads) {
    if (upto <= ready)
      return;
    const i8b to = std::min(cap, std::max(upto, ready + (i8b{1} << 24)));
    prefault_pages(p + ready, static_cast<std::size_t>(to - ready) * sizeof(i4b), threads);
    ready = to;
  }
};

// Puts the distinct keys of a row (marked with j in `mark`) in ascending order. A row that holds most
// of the positions between its lowest sparse key and j, as the rows of the dense root do, is read off
// the marks in one pass over that range instead of being sorted.
void sort_keys(std::vector<i4b> &klist, const std::vector<i8b> &mark, i8b j, i8b NDENSE, i8b lowest) {
  const auto m = static_cast<i8b>(klist.size());
  if (m < 64 || j - lowest + 1 > 4 * m) {
    std::sort(klist.begin(), klist.end());
    return;
  }
  const auto dense_end = std::partition(klist.begin(), klist.end(), [&](i4b k) { return k <= NDENSE; });
  std::sort(klist.begin(), dense_end);
  auto out = dense_end;
  for (i8b k = lowest; k <= j; ++k)
    if (mark[static_cast<std::size_t>(k)] == j)
      *out++ = static_cast<i4b>(k);
}

} // namespace

void zero_diagonal_prepass(error_handler &eh, const sparse_mtx_llist &store, i8b NDENSE, i8b N,
                           farray2<i8b> &IORD) {
  if (N <= NDENSE + 1)
    return;
  std::vector<i8b> position(static_cast<std::size_t>(N + 1), 0);
  std::vector<char> flag(static_cast<std::size_t>(N + 1), 0);
  for (i8b r = NDENSE + 1; r <= N; ++r) {
    const i8b e = IORD(2, r);
    if (e > NDENSE && e <= N)
      position[static_cast<std::size_t>(e)] = r;
  }
  struct listed {
    i8b e, second;
    bool moved;
  };
  std::vector<listed> list;
  const i8b heads = N - NDENSE;
  for (i8b c = 1; c <= store.LX; ++c) {
    const i8b e = store.IX(1, c);
    if (store.IX(2, c) != 0 || store.X(c) != 0.0 || e <= NDENSE || e > N)
      continue;
    if (e - NDENSE > heads || store.IX(1, e - NDENSE) == 0 || flag[static_cast<std::size_t>(e)] != 0)
      continue;
    if (position[static_cast<std::size_t>(e)] == 0)
      continue;
    flag[static_cast<std::size_t>(e)] = 1;
    list.push_back({e, 0, false});
  }
  if (list.empty())
    return;

  for (auto &l : list) {
    const i8b pe = position[static_cast<std::size_t>(l.e)];
    i8b lowest = pe;
    const bool ok = walk_store_row(store, NDENSE, N, l.e, [&](i8b g, wp v) {
      if (g <= NDENSE || g > N)
        return;
      if (flag[static_cast<std::size_t>(g)] == 1)
        l.second = -g;
      else if (std::abs(v) > 1e-8 && position[static_cast<std::size_t>(g)] > 0)
        lowest = std::min(lowest, position[static_cast<std::size_t>(g)]);
    });
    if (!ok) {
      report_malformed_store(eh, "SYMABSF");
      return;
    }
    if (lowest < pe) {
      l.second = IORD(2, lowest);
      rotate_up(IORD, position, lowest, pe);
      l.moved = true;
    }
  }

  const auto moved = std::count_if(list.begin(), list.end(), [](const listed &l) { return l.moved; });
  if (moved == 0 || moved == static_cast<std::ptrdiff_t>(list.size()))
    return;
  i8b q = N + 1;
  for (const auto &l : list)
    if (l.moved)
      q = std::min(q, position[static_cast<std::size_t>(l.e)]);
  const i8b d0 = q == N ? IORD(2, NDENSE + 1) : IORD(2, q);
  for (auto &l : list) {
    // An entry without a flagged key (second member still 0) has no partner.
    if (l.second >= 0)
      continue;
    i8b g = -l.second;
    if (g == l.e)
      g = d0;
    if (g <= NDENSE || g > N)
      continue;
    const i8b pg = position[static_cast<std::size_t>(g)];
    const i8b pe = position[static_cast<std::size_t>(l.e)];
    if (pg > 0 && pg < pe && flag[static_cast<std::size_t>(g)] == 0) {
      l.second = g;
      rotate_up(IORD, position, pg, pe);
    }
  }
}

void l_il_not_saved(error_handler &eh, i8b NDENSE, i8b N, i8b repairs, wp t, farray1<i8b> &S,
                    farray2<i8b> &IORD, const sparse_mtx_llist &store, working_matrix &IL, farray1<wp> &D,
                    i8b threads) {
  IL.reset();
  if (repairs < 1) {
    zero_diagonal_prepass(eh, store, NDENSE, N, IORD);
    if (eh.terminate)
      return;
  }
  if (N >= 3) {
    symabsf(eh, store, IL, NDENSE, N, S, D, t, IORD, threads);
    return;
  }
  farray1<i8b> pos;
  if (!fill_position_table(eh, IORD, N, pos))
    return;
  l_initialise_il(eh, NDENSE, N, t, S, IORD, store, IL, D, pos);
}

void symabsf(error_handler &eh, const sparse_mtx_llist &store, working_matrix &IL, i8b NDENSE, i8b N,
             farray1<i8b> &S, farray1<wp> &D, wp t, const farray2<i8b> &IORD, i8b threads) {
  eht_scope scope(eh, "SYMABSF");
  IL.reset();
  if (N <= NDENSE) {
    S(NDENSE + 1) = 1;
    return;
  }
  if (N > static_cast<i8b>(INT32_MAX) - 1) {
    eh.eht_add({.message = "too many equations for the sparse solver: " + std::to_string(N),
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
    return;
  }
  const auto n1 = static_cast<std::size_t>(N + 1);
  std::vector<i8b> position, rowptr, child_head, child_next, mark, row_at, row_end;
  std::vector<i4b> okey;
  std::vector<wp> oval;
  std::vector<i4b> klist;
  try {
    // Large fresh tables: advised to be backed by large pages, whose faults are far fewer.
    for (auto *v : {&position, &child_head, &child_next, &mark, &row_at, &row_end})
      assign_large(*v, n1, i8b{0});
    assign_large(rowptr, n1 + 1, i8b{0});
  } catch (const std::bad_alloc &) {
    report_alloc(eh, 7 * N);
    return;
  }
  for (i8b r = NDENSE + 1; r <= N; ++r) {
    const i8b e = IORD(2, r);
    if (e > NDENSE && e <= N)
      position[static_cast<std::size_t>(e)] = r;
  }
  bool bad_key = false;
  // Where element (e, g) of assembled row e lands: the row of the later position, keyed by the
  // earlier one; 0 when it is dropped.
  auto place = [&](i8b e, i8b g, i8b &row, i8b &key) {
    const i8b pe = position[static_cast<std::size_t>(e)];
    row = 0;
    if (g <= NDENSE) {
      row = pe, key = g;
      return;
    }
    if (g > N) {
      bad_key = true;
      return;
    }
    const i8b pg = position[static_cast<std::size_t>(g)];
    if (pg == 0)
      return;
    if (pg <= pe)
      row = pe, key = pg;
    else if (row_has_cells(store, NDENSE, g))
      row = pg, key = pe;
  };
  auto row_elements = [&](i8b e, auto &&sink) {
    if (position[static_cast<std::size_t>(e)] == 0)
      return true;
    const i8b head = e - NDENSE;
    if (!row_has_cells(store, NDENSE, e)) {
      if (store.IX(1, head) == 1)
        sink(position[static_cast<std::size_t>(e)], 1, store.X(head));
      return true;
    }
    if (store.IX(1, head) < 0)
      return true;
    return walk_store_row(store, NDENSE, N, e, [&](i8b g, wp v) {
      if (g < 1)
        return;
      i8b row = 0, key = 0;
      place(e, g, row, key);
      if (row > 0)
        sink(row, key, v);
    });
  };
  // Two passes over the assembled rows: counts per row, then the elements by row.
  for (i8b e = NDENSE + 1; e <= N; ++e)
    if (!row_elements(e, [&](i8b row, i8b, wp) { ++rowptr[static_cast<std::size_t>(row) + 1]; }) || bad_key) {
      report_malformed_store(eh, "SYMABSF");
      return;
    }
  for (std::size_t r = 1; r <= n1; ++r)
    rowptr[r] += rowptr[r - 1];
  try {
    fresh_block(okey, static_cast<std::size_t>(rowptr[n1]), threads);
    fresh_block(oval, static_cast<std::size_t>(rowptr[n1]), threads);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, rowptr[n1]);
    return;
  }
  {
    // row_at serves as the fill cursor: the key pass writes every row's entry before it reads it.
    std::vector<i8b> &fillpos = row_at;
    std::copy(rowptr.begin(), rowptr.end() - 1, fillpos.begin());
    for (i8b e = NDENSE + 1; e <= N; ++e)
      row_elements(e, [&](i8b row, i8b key, wp v) {
        const auto at = static_cast<std::size_t>(fillpos[static_cast<std::size_t>(row)]++);
        okey[at] = static_cast<i4b>(key);
        oval[at] = v;
      });
  }

  // Pass 1, the keys: each row's pattern goes to the end of a key buffer in the order the rows are
  // formed (N down), so the buffer grows at its end, a large one by moving its pages rather than
  // copying them. Pass 2 then writes keys and values once into IL of its exact size: every slot is
  // touched once, the buffer's growths and a final copy touched most of them three times.
  i8b cap = std::max<i8b>({static_cast<i8b>(okey.size()) * 2, N, 10});
  if (!factor_memory(eh, cap, N))
    return;
  key_buffer kb;
  if (!kb.grow(cap)) {
    report_alloc(eh, cap);
    return;
  }
  i8b F = 0; // keys written
  for (i8b j = N; j >= NDENSE + 1; --j) {
    klist.clear();
    i8b lowest = j; // the lowest sparse key taken
    auto take = [&](i8b k) {
      if (mark[static_cast<std::size_t>(k)] != j) {
        mark[static_cast<std::size_t>(k)] = j;
        klist.push_back(static_cast<i4b>(k));
        if (k > NDENSE && k < lowest)
          lowest = k;
      }
    };
    for (i8b a = rowptr[static_cast<std::size_t>(j)]; a < rowptr[static_cast<std::size_t>(j) + 1]; ++a)
      take(okey[static_cast<std::size_t>(a)]);
    for (i8b c = child_head[static_cast<std::size_t>(j)]; c != 0; c = child_next[static_cast<std::size_t>(c)])
      for (i8b s = row_at[static_cast<std::size_t>(c)];
           s < row_end[static_cast<std::size_t>(c)] && kb.p[s] < j; ++s)
        take(kb.p[s]);
    sort_keys(klist, mark, j, NDENSE, lowest);
    const bool head_only = klist.empty() || (klist.size() == 1 && klist[0] == 1);
    if (head_only) {
      klist.assign(1, 1);
    } else {
      if (klist.back() != j)
        take(j);
      // A row of its diagonal alone (no right-hand side, no coupling left) is a root of the tree.
      const i8b parent = klist.size() >= 2 ? klist[klist.size() - 2] : 0;
      if (parent > NDENSE) {
        child_next[static_cast<std::size_t>(j)] = child_head[static_cast<std::size_t>(parent)];
        child_head[static_cast<std::size_t>(parent)] = j;
      }
    }
    const auto k = static_cast<i8b>(klist.size());
    if (cap - F < k) {
      const i8b grown = std::max(cap + std::max(k, static_cast<i8b>(okey.size()) - F), 2 * cap);
      if (!factor_memory(eh, grown, N))
        return;
      if (!kb.grow(grown)) {
        report_alloc(eh, grown);
        return;
      }
      cap = grown;
    }
    kb.prepare(F + k, threads);
    std::copy(klist.begin(), klist.end(), kb.p + F);
    row_at[static_cast<std::size_t>(j)] = F;
    F += k;
    row_end[static_cast<std::size_t>(j)] = F;
  }
  // Row j takes slots S(j)..S(j+1)-1 in ascending order of j.
  S(NDENSE + 1) = 1;
  for (i8b r = NDENSE + 1; r <= N; ++r)
    S(r + 1) = S(r) + (row_end[static_cast<std::size_t>(r)] - row_at[static_cast<std::size_t>(r)]);
  const i8b used = F;
  try {
    (void)checked_elements(used, 1, sizeof(wp));
    IL.key.allocate(1, 0);
    fresh_block(IL.key.storage(), static_cast<std::size_t>(used), threads);
    IL.value.allocate(1, 0);
    fresh_block(IL.value.storage(), static_cast<std::size_t>(used), threads);
  } catch (const std::bad_alloc &) {
    IL.reset();
    report_alloc(eh, used);
    return;
  }
  IL.SIZE = used;
  IL.LX = used;
  // Pass 2, the values, by parts of the slots: a row's coefficients are added to its zeroed slots in
  // the order of the assembled elements, as a scatter row would sum them; every row its own slots.
  i4b *key = IL.key.data();
  wp *value = IL.value.data();
  const i8b *starts = &S(NDENSE + 1);
  parallel_parts(
      static_cast<std::size_t>(used), std::size_t{1} << 20, threads, [&](std::size_t lo, std::size_t hi) {
        // The rows whose first slot (0-based) lies in [lo, hi).
        i8b j =
            NDENSE + 1 + (std::lower_bound(starts, starts + (N - NDENSE), static_cast<i8b>(lo) + 1) - starts);
        for (; j <= N && S(j) - 1 < static_cast<i8b>(hi); ++j) {
          const auto from = static_cast<std::size_t>(row_at[static_cast<std::size_t>(j)]);
          const auto to = static_cast<std::size_t>(row_end[static_cast<std::size_t>(j)]);
          i4b *row = key + (S(j) - 1);
          std::copy(kb.p + from, kb.p + to, row);
          wp *val = value + (S(j) - 1);
          const auto len = static_cast<std::ptrdiff_t>(to - from);
          for (i8b a = rowptr[static_cast<std::size_t>(j)]; a < rowptr[static_cast<std::size_t>(j) + 1]; ++a)
            val[std::lower_bound(row, row + len, okey[static_cast<std::size_t>(a)]) - row] +=
                oval[static_cast<std::size_t>(a)];
          // A row with more than its head ends with its diagonal.
          if (!(len == 1 && row[0] == 1))
            D(j) = std::max(std::abs(val[len - 1]) * t, t);
        }
      });
}

void startkeya(const sparse_mtx_llist &store, const farray2<i8b> &IORD, const farray1<i8b> &pos, i8b NDENSE,
               i8b N, farray1<i8b> &S) {
  for (i8b r = 1; r <= N + 1; ++r)
    S(r) = 0;
  std::vector<i8b> count(static_cast<std::size_t>(N + 2), 0);
  for (i8b r = NDENSE + 1; r <= N; ++r) {
    const i8b e = IORD(2, r);
    if (e <= NDENSE || e > N)
      continue;
    if (store.IX(2, e - NDENSE) < 0) {
      count[static_cast<std::size_t>(r)] = 1;
      continue;
    }
    walk_store_row(store, NDENSE, N, e, [&](i8b k, wp) {
      const i8b m = k > NDENSE && k <= N ? pos(k) : k;
      const i8b row = m <= r ? r : m;
      if (row >= 1 && row <= N)
        ++count[static_cast<std::size_t>(row)];
    });
  }
  S(NDENSE + 1) = 1;
  for (i8b r = NDENSE + 1; r <= N; ++r)
    S(r + 1) = S(r) + count[static_cast<std::size_t>(r)];
}

void l_initialise_il(error_handler &eh, i8b NDENSE, i8b N, wp t, farray1<i8b> &S, const farray2<i8b> &IORD,
                     const sparse_mtx_llist &store, working_matrix &IL, farray1<wp> &D,
                     const farray1<i8b> &pos) {
  IL.reset();
  if (N <= NDENSE) {
    S(1) = store.LX;
    return;
  }
  // Only the sparse tolerances: the dense ones are already set by the caller.
  for (i8b r = NDENSE + 1; r <= N; ++r)
    D(r) = 0.0;
  startkeya(store, IORD, pos, NDENSE, N, S);
  if (!IL.allocate(eh, S(N + 1)))
    return;
  std::vector<i8b> next(static_cast<std::size_t>(N + 2), 0);
  for (i8b r = NDENSE + 1; r <= N; ++r)
    next[static_cast<std::size_t>(r)] = S(r);
  auto overflow = [&](const std::string &text) {
    eh.eht_add({.message = text, .etype = ehs_internal, .iv = 1211});
  };
  for (i8b r = NDENSE + 1; r <= N; ++r) {
    const i8b e = IORD(2, r);
    if (e <= NDENSE || e > N)
      continue;
    auto &nr = next[static_cast<std::size_t>(r)];
    if (store.IX(2, e - NDENSE) < 0) {
      if (nr >= S(r + 1)) {
        overflow("VVAO ABS Setup overflow B (" + std::to_string(r) + ")");
        return;
      }
      IL.key(nr) = static_cast<i4b>(r);
      IL.value(nr) = 0.0;
      ++nr;
      D(r) = 0.0;
      continue;
    }
    bool failed = false;
    walk_store_row(store, NDENSE, N, e, [&](i8b c, wp v) {
      if (failed)
        return;
      const i8b k = c > NDENSE && c <= N ? pos(c) : c;
      if (k > r) {
        if (k > N || next[static_cast<std::size_t>(k)] >= S(k + 1)) {
          overflow("VVAO ABS Setup overflow A (" + std::to_string(r) + ", " + std::to_string(k) + ")");
          failed = true;
          return;
        }
        auto &nk = next[static_cast<std::size_t>(k)];
        IL.key(nk) = static_cast<i4b>(r);
        IL.value(nk) = v;
        ++nk;
        return;
      }
      if (nr >= S(r + 1) || k < 1) {
        overflow("VVAO ABS Setup overflow B (" + std::to_string(r) + ")");
        failed = true;
        return;
      }
      IL.key(nr) = static_cast<i4b>(k);
      IL.value(nr) = v;
      ++nr;
      if (k == r)
        D(r) = std::max(std::abs(v) * t, t);
    });
    if (failed)
      return;
    if (nr > S(r + 1)) {
      overflow("VVAO ABS Setup overflow B (" + std::to_string(r) + ")");
      return;
    }
  }
  // Without fill (fewer than three equations) the rows only need their keys in ascending order.
  for (i8b r = NDENSE + 1; r <= N; ++r)
    for (i8b a = S(r) + 1; a < S(r + 1); ++a)
      for (i8b b = a; b > S(r) && IL.key(b - 1) > IL.key(b); --b) {
        std::swap(IL.key(b - 1), IL.key(b));
        std::swap(IL.value(b - 1), IL.value(b));
      }
  IL.key(S(N + 1)) = static_cast<i4b>(N + 1);
  IL.LX = S(N + 1) - 1;
  S(1) = store.LX;
}

} // namespace ondrel
