#include "matrices/tylinklist.hpp"

#include "matrices/listing_lines.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace ondrel {

void grow_linklist(error_handler &eh, farray1<linklist> &cells, i8b n, std::optional<i8b> keep, bool force) {
  const i8b size = cells.allocated() ? cells.size() : 0;
  if (n <= size && !force)
    return;
  const i8b length = std::max<i8b>(0, force ? n : std::max(2 * size, n));
  farray1<linklist> grown;
  try {
    grown.allocate(1, length); // every cell zero
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n, .routine = "GROW_LINKLIST"});
    return;
  } catch (const std::length_error &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n, .routine = "GROW_LINKLIST"});
    return;
  }
  const i8b k = std::max<i8b>(0, std::min({keep.value_or(size), size, length}));
  std::copy_n(cells.data(), k, grown.data());
  cells.swap(grown);
}

namespace {

// The number of rows when the caller does not give it: the heads come first and the first appended
// cell is linked from one of them, so the smallest link seen, once the scan reaches it, is the
// first cell after the heads. Without any link every cell counts as a head.
i8b derived_rows(const farray1<linklist> &cells) {
  const i8b size = cells.allocated() ? cells.size() : 0;
  i8b m = 0;
  for (i8b k = 1; k <= size; ++k) {
    const i8b next = cells(k).next;
    if (next != 0 && (m == 0 || next < m))
      m = next;
    if (m > 0 && k + 1 >= m)
      return m - 1;
  }
  return size;
}

// The cell of `row`'s chain that ends it.
i8b chain_end(const farray1<linklist> &cells, i8b row) {
  i8b p = row;
  for (i8b guard = cells.size(); guard > 0 && cells(p).next > 0 && cells(p).next <= cells.size(); --guard)
    p = cells(p).next;
  return p;
}

} // namespace

void dump_linklist(const farray1<linklist> &cells, const dump_linklist_args &a) {
  const i8b size = cells.allocated() ? cells.size() : 0;
  if (a.title)
    put_list_line({*a.title, " ..."});
  const i8b nrows = std::min(a.nrows.value_or(derived_rows(cells)), size);
  put_list_line({"number of rows = ", nrows});

  if (a.full) {
    i8b last = a.last;
    if (last < a.first) {
      last = nrows;
      for (i8b r = 1; r <= nrows; ++r)
        if (cells(r).column != 0)
          last = std::max(last, chain_end(cells, r));
    }
    for (i8b k = std::max<i8b>(a.first, 1); k <= std::min(last, size); ++k)
      put_list_line({k, cells(k).next, cells(k).column, cells(k).value});
  } else {
    const i8b per_line = std::max<i8b>(a.per_line, 1);
    std::vector<fmt_item> batch;
    try {
      batch.reserve(static_cast<std::size_t>(2 * per_line));
    } catch (const std::exception &) {
      put_list_line({"memory allocation issu, allocating ", per_line, " so not dumping any more"});
      if (a.title)
        put_list_line({"... ", *a.title});
      return;
    }
    i8b lines = 0;
    const i8b max_lines = a.max_lines.value_or(std::numeric_limits<i8b>::max());
    auto line = [&](fmt_items items) {
      if (lines >= max_lines)
        return false;
      if (items.size() == 0)
        put_line("");
      else
        put_list_line(items);
      ++lines;
      return true;
    };
    bool more = true;
    for (i8b r = 1; r <= nrows && more; ++r) {
      if (cells(r).column == 0)
        continue;
      if (per_line > 1)
        more = line({"row ", r});
      // The chain cannot hold more cells than the array: a guard against a damaged one.
      for (i8b p = r, guard = size; p > 0 && p <= size && guard > 0 && more;) {
        batch.clear();
        if (per_line == 1)
          batch.emplace_back(r);
        for (i8b e = 0; e < per_line && p > 0 && p <= size && guard > 0; ++e, --guard, p = cells(p).next) {
          batch.emplace_back(cells(p).column);
          batch.emplace_back(cells(p).value);
        }
        more = line(batch);
      }
      if (more)
        more = line(std::span<const fmt_item>());
    }
  }
  if (a.title)
    put_list_line({"... ", *a.title});
}

} // namespace ondrel
