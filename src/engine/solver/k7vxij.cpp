#include "engine/solver/k7vxij.hpp"

namespace ondrel {

wp k7vxij(error_handler &eh, const sparse_mtx_llist &store, i8b &pos, i8b key) {
  i8b i = pos;
  if (i < 1 || i > store.IX.ubound(2)) {
    eh.eht_add({.message = "representation of sparse matrix not as expected",
                .etype = ehs_internal,
                .routine = "K7VXIJ"});
    return 0.0;
  }
  while (store.IX(1, i) < key && i > 1)
    --i;
  const i8b found = store.IX(1, i);
  if (found > key)
    return 0.0;
  if (found == key) {
    pos = i - 1;
    return store.X(i);
  }
  eh.eht_add({.message = "representation of sparse matrix not as expected",
              .etype = ehs_internal,
              .routine = "K7VXIJ"});
  return 0.0;
}

} // namespace ondrel
