#include "job/design/quadrature_rows.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/design/design_mtx.hpp"

namespace ondrel {

void quinit(error_handler &eh, i8b, i8b, farray1<wp> &, const design_mtx &, farray1<wp> &, farray1<wp> &, i8b,
            i8b) {
  eh.eht_add({.message = "the Gauss-Hermite quadrature rule of generalised models is not implemented yet",
              .ecode = ehc_not_implemented,
              .routine = "QUINIT"});
}

void setup_quadrature_points(error_handler &eh, i8b g, i8b d, i8b Q, i8b NTRAIT, i8b C,
                             const farray1<i8b> &FLEVEL, const farray1<i8b> &NEWORD,
                             const farray1<std::string> &FACTOR, design_mtx &store, farray1<wp> &abscissae,
                             i8b &m0, farray1<wp> &weights_1, farray1<wp> &weights_2, i8b n,
                             farray1<wp> &response, i8b &m) {
  eht_scope scope(eh, "SETUP_QUADRATURE_POINTS");
  abscissae.deallocate();
  weights_1.deallocate();
  weights_2.deallocate();
  m0 = m;
  [&] {
    if (g <= 0)
      return;
    const i8b u = NEWORD.allocated() && NEWORD.size() >= 1 ? NEWORD(1) : 0;
    if (u < 1 || u > FLEVEL.ubound() || FLEVEL(u) != d * (d + 1) / 2 || NTRAIT > 1) {
      const std::string name = u >= 1 && u <= FACTOR.ubound() ? std::string(rtrim_view(FACTOR(u))) : "";
      eh.eht_add({.message = "unable to preform quadrature, " + name + " may not be correct for quadrature",
                  .etype = ehs_error,
                  .terminate = true});
      eh.eht_add({.message = "multivariate not permitted with quadrature", .etype = ehs_continuation});
      return;
    }
    if (g > FLEVEL.ubound())
      return;
    const i8b rows = (Q + 1) * FLEVEL(g);
    if (rows < 1)
      return;
    store.dmt_add_rows(eh, rows);
    if (eh.terminate)
      return;
    reallocate_real_wp_1d(eh, response, {.upper = m + rows, .keep = true, .fill = 0.0});
    if (eh.terminate)
      return;
    for (i8b r = m0 + 1; r <= m0 + rows; ++r) {
      m = r;
      store.row_starts(r) = store.nentries;
      response(r) = 0.0;
      store.dmt_set_columns_real_wp_scalar(eh, 0.0, 1, C, 0);
      if (eh.terminate)
        return;
    }
    quinit(eh, d, m0, abscissae, store, weights_1, weights_2, Q, n);
  }();
  for (farray1<wp> *a : {&abscissae, &weights_1, &weights_2})
    if (!a->allocated())
      a->allocate(1, 0);
}

} // namespace ondrel
