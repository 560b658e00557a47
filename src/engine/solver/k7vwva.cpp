#include "engine/solver/k7vwva.hpp"

namespace ondrel {

void k7vwva(error_handler &eh, farray1<wp> &bordered, farray1<wp> &, i8b, sparse_mtx_llist &inverse,
            sparse_mtx_llist &, const k7vwva_store &, i8b, farray1<wp> &, i8b, i8b, farray2<i8b> &,
            farray1<i8b> &, const k7vwva_terms &, farray1<wp> &, const k7vwva_controls &) {
  eht_scope scope(eh, "K7VWVA");
  bordered.deallocate();
  inverse = sparse_mtx_llist{};
  eh.eht_add({.message = "the selected inversion is not implemented yet", .ecode = ehc_not_implemented});
}

} // namespace ondrel
