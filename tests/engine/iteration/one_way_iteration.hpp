// The one-way model of the equation tests (response, intercept aliased with the three A columns, four
// B levels random with ratio γ) as the k7vitr records of one iteration through the library's stages.
// Optional known weights become the residual structure; the residual scale parameter is `scale`.
#pragma once

#include "../equations/mme_fixture.hpp"
#include "k7vitr_fixture.hpp"

#include <algorithm>
#include <vector>

namespace ondrel::test {

struct one_way_iteration : k7vitr_records {
  one_way fx;
  error_handler eh;
  communication comm;
  timing_store ts;
  ainv_mtxs known;
  std::vector<i8b> sizes{1, 3, 4}, links{0, 0, 1};
  farray2<i8b> RSECT{1, 3, 1, 1};

  one_way_iteration(wp gamma, wp scale, const std::vector<wp> &weights = {}) {
    RSECT(1, 1) = one_way::nrec;
    RSECT(2, 1) = 2;
    RSECT(3, 1) = 1;
    model.comm = &comm;
    model.NEQ = one_way::neq;
    model.NREC = one_way::nrec;
    model.design_values = fspan1<const wp>(fx.xv);
    model.design_columns = fspan1<const i8b>(fx.xc);
    model.record_starts = fspan1<const i8b>(fx.starts);
    model.RSECT = RSECT;
    model.NT = 3;
    model.term_sizes = fspan1<const i8b>(sizes);
    model.term_links = fspan1<const i8b>(links);
    terms.status.allocate(1, 3, 0);
    terms.NDENSE = one_way::ndense;
    par.NG = 2;
    par.GAMMAS.allocate(1, 2);
    par.GAMMAS(1) = gamma;
    par.GAMMAS(2) = scale;
    par.GAMMA0 = par.GAMMAS;
    par.eligible.allocate(1, 2, 1);
    par.PCON.allocate(1, 2, 1);
    par.PTYPE.allocate(1, 2, 0);
    st.NSTR = 1;
    st.STRUC.allocate(1, 15, 1, 1);
    st.STRUC.fill(0);
    st.STRUC(1, 1) = one_way::nrec;
    st.known = &known;
    if (!weights.empty()) {
      const i8b id = add_entry(eh, known, weights, 8, one_way::nrec);
      known.nainv_ids.resize_upper(id);
      known.nainv_ids(id) = id;
      known.NAINV = std::max(known.NAINV, id);
      st.STRUC(3, 1) = -id;
    }
    res.residuals.allocate(1, one_way::nrec, 1, 3);
    res.residuals.fill(0.0);
    ctl.AIOPT.allocate(1, 80, 0);
  }
};

} // namespace ondrel::test
