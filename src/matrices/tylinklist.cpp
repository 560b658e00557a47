#include "matrices/tylinklist.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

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

} // namespace ondrel
