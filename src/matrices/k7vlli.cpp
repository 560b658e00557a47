#include "matrices/k7vlli.hpp"

#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace k7vlli_detail {

i8b insert_before(error_handler &eh, sparse_mtx_llist &c, i8b p, i8b key, wp value) {
  if (c.LX >= c.SIZE) {
    c.spmt_reserve(eh, 1, {.add = true, .exact = false});
    if (c.LX >= c.SIZE)
      return 0; // the growth failed and said so
  }
  const i8b q = ++c.LX;
  c.IX(1, q) = c.IX(1, p);
  c.IX(2, q) = c.IX(2, p);
  c.X(q) = c.X(p);
  c.IX(1, p) = key;
  c.IX(2, p) = q;
  c.X(p) = value;
  return q;
}

void chain_ended(error_handler &eh, i8b link, i8b from) {
  eh.eht_add({.message = "sparse matrix linked list not set up as expected (" + to_string_integer_i8b(link) +
                         ", " + to_string_integer_i8b(from) + ")",
              .etype = ehs_internal,
              .routine = "K7VLLI"});
}

#ifdef ONDREL_CHECKED
void check_position(const sparse_mtx_llist &c, i8b p) {
  // The checked build goes through the bounds-checked subscripts once per node visited.
  (void)c.IX(2, p);
  (void)c.X(p);
}
#endif

} // namespace k7vlli_detail

void k7vlld(error_handler &eh, sparse_mtx_llist &c, i8b t, i8b key, wp value) {
  const i8b old = c.LX;
  if (old >= c.SIZE) {
    // Sized as a reservation of LX + 1 more entries with LX already counting the new node.
    c.spmt_reserve(eh, std::max<i8b>(old + 1, 10) + old + 1, {.add = false});
    if (c.SIZE <= old) {
      eh.eht_add({.message = "reallocation error thrown in K7VLLD", .etype = ehs_continuation});
      return;
    }
  }
  const i8b q = c.LX = old + 1;
  c.IX(2, t) = q;
  c.IX(1, q) = key;
  c.IX(2, q) = 0;
  c.X(q) = value;
}

i8b k7vxii(i8b a, const sparse_mtx_llist &c, i8b offset) {
  const i8b h = a - offset;
  if (c.IX(2, h) < 0)
    return 0;
  for (i8b p = h; p > 0; p = c.IX(2, p))
    if (c.IX(1, p) >= a)
      return p;
  return 0;
}

} // namespace ondrel
