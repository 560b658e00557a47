// A small model for the iteration driver: the records k7vitr takes, filled for `nrec` records with the
// response, an intercept in the dense part and one random equation per record group, and a stage table
// of doubles that record their calls.
#pragma once

#include "engine/iteration/k7vitr.hpp"
#include "engine/iteration/k7vitr_steps.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/time_utilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::test {

// What the doubles did; one per test, reset by the fixture.
struct stage_log {
  std::vector<std::string> calls;
  std::vector<i8b> repairs; // returned by successive absorptions (0 once used up)
  std::string terminate_in; // the double of this name adds a terminating error
  wp yPy = 2.0;             // response term left by the absorption
  std::vector<wp> captured; // the square-root weights as the residual part saw them
  i8b captured_pos = 0;
  std::size_t absorptions = 0;
};

inline stage_log &log_of() {
  static stage_log log;
  return log;
}

inline void record(error_handler &eh, const char *name) {
  stage_log &l = log_of();
  l.calls.emplace_back(name);
  if (l.terminate_in == name)
    eh.eht_add({.message = std::string("double ") + name + " failed", .etype = ehs_error, .terminate = true});
}

#define ONDREL_DOUBLE(name)                                                                                  \
  inline void double_##name(error_handler &eh, k7vitr_call &) {                                              \
    record(eh, #name);                                                                                       \
  }
ONDREL_DOUBLE(em_prepare)
ONDREL_DOUBLE(em_weight_sums)
ONDREL_DOUBLE(structures)
ONDREL_DOUBLE(dendf_copy)
ONDREL_DOUBLE(random_part)
ONDREL_DOUBLE(ordering)
ONDREL_DOUBLE(dendf_derivatives)
ONDREL_DOUBLE(xfa_order)
ONDREL_DOUBLE(g_working_variables)
ONDREL_DOUBLE(prediction_absorb)
ONDREL_DOUBLE(record_wv_block)
ONDREL_DOUBLE(wv_file)
ONDREL_DOUBLE(xfa_wv_block)
ONDREL_DOUBLE(combined_wv)
ONDREL_DOUBLE(residual_inverse)
ONDREL_DOUBLE(outliers)
ONDREL_DOUBLE(selected_inversion)
ONDREL_DOUBLE(g_scores)
ONDREL_DOUBLE(r_scores)
ONDREL_DOUBLE(update)
ONDREL_DOUBLE(xfa_rotation)
ONDREL_DOUBLE(iterative_solve)
#undef ONDREL_DOUBLE

inline void double_residual_part(error_handler &eh, k7vitr_call &c) {
  record(eh, "residual_part");
  c.res.dense(1) = 10.0;
  stage_log &l = log_of();
  l.captured_pos = c.weights_pos;
  l.captured.clear();
  if (c.weights_pos > 0)
    for (i8b r = 1; r <= c.model.NREC; ++r)
      l.captured.push_back(c.st.known->m(c.weights_pos).AINV(r));
}

inline void double_absorption(error_handler &eh, k7vitr_call &c) {
  record(eh, "absorption");
  stage_log &l = log_of();
  c.repairs = l.absorptions < l.repairs.size() ? l.repairs[l.absorptions] : 0;
  ++l.absorptions;
  c.res.dense(1) = l.yPy;
  c.res.logC = 0.0;
  c.fac.f.D.fill(1.0);
  c.fac.f.accepted.allocate(1, c.model.NT, 1);
  if (!c.fac.f.solution.allocated()) {
    c.fac.f.solution.allocate(1, c.model.NEQ, 1, 2);
    c.fac.f.solution.fill(0.0);
  }
}

inline k7vitr_stages doubles() {
  return {double_em_prepare,
          double_em_weight_sums,
          double_structures,
          double_residual_part,
          double_dendf_copy,
          double_random_part,
          double_ordering,
          double_absorption,
          double_dendf_derivatives,
          double_xfa_order,
          double_g_working_variables,
          double_prediction_absorb,
          double_record_wv_block,
          double_wv_file,
          double_xfa_wv_block,
          double_combined_wv,
          double_residual_inverse,
          double_outliers,
          double_selected_inversion,
          double_g_scores,
          double_r_scores,
          double_update,
          double_xfa_rotation,
          double_iterative_solve};
}

// nrec records in one residual section; equations 1 y, 2 intercept (dense), 3.. one random level per
// group of records (sparse); term 1 the intercept (fixed), term 2 the random factor (parameter 1);
// parameter 2 the section scale; structure 1 the residual identity.
struct iteration_case : k7vitr_records {
  error_handler eh;
  communication comm;
  timing_store ts;
  ainv_mtxs known;
  i8b nrec, levels;
  std::vector<wp> xv;
  std::vector<i8b> xc, starts, sizes{1, 0}, links{0, 1};
  farray2<i8b> RSECT{1, 3, 1, 1};
  std::vector<std::string> labels{"mu", "group"};
  std::vector<i8b> label_index{1, 2};
  k7vitr_stages stages = doubles();

  iteration_case(i8b nrec_ = 5, i8b levels_ = 1) : nrec(nrec_), levels(levels_) {
    log_of() = stage_log{};
    for (i8b r = 0; r < nrec; ++r) {
      starts.push_back(static_cast<i8b>(xv.size()));
      xv.insert(xv.end(), {1.0 + static_cast<wp>(r), 1.0, 1.0});
      xc.insert(xc.end(), {1, 2, 3 + r % levels});
    }
    xv.push_back(0.0);
    xc.push_back(0);
    sizes[1] = levels;
    RSECT(1, 1) = nrec;
    RSECT(2, 1) = 2;
    RSECT(3, 1) = 1;
    model.comm = &comm;
    model.NEQ = 2 + levels;
    model.NREC = nrec;
    model.design_values = fspan1<const wp>(xv);
    model.design_columns = fspan1<const i8b>(xc);
    model.record_starts = fspan1<const i8b>(starts);
    model.NSECT = 1;
    model.RSECT = RSECT;
    model.NT = 2;
    model.term_sizes = fspan1<const i8b>(sizes);
    model.term_links = fspan1<const i8b>(links);
    model.labels = fspan1<const std::string>(labels);
    model.label_index = fspan1<const i8b>(label_index);
    terms.status.allocate(1, 2, 0);
    terms.NDENSE = 2;
    parameters({0.5, 1.0});
    st.NSTR = 1;
    st.STRUC.allocate(1, 15, 1, 1);
    st.STRUC.fill(0);
    st.STRUC(1, 1) = nrec;
    st.known = &known;
    res.residuals.allocate(1, nrec, 1, 3);
    res.residuals.fill(0.0);
    ctl.AIOPT.allocate(1, 80, 0);
  }
  void parameters(const std::vector<wp> &g) {
    const i8b n = static_cast<i8b>(g.size());
    par.NG = n;
    par.GAMMAS.allocate(1, n);
    par.GAMMA0.allocate(1, n);
    par.eligible.allocate(1, n, 1);
    par.PCON.allocate(1, n, 1);
    par.PTYPE.allocate(1, n, 0);
    for (i8b p = 1; p <= n; ++p)
      par.GAMMAS(p) = par.GAMMA0(p) = g[static_cast<std::size_t>(p - 1)];
  }
  void run(const k7vitr_stages *s = nullptr) { run_iteration(eh, ts, s ? s : &stages); }
  // A call record for the steps that are tested on their own; the pass arrays sized as k7vitr does.
  k7vitr_call call() {
    k7vitr_call c{eh, model, terms, par, st, fac, wv, res, ctl, opt, ts};
    for (i8b k = 1; k <= 80; ++k)
      c.AIOPT[static_cast<std::size_t>(k)] = ctl.AIOPT(k);
    c.eq_status.allocate(1, model.NEQ, 0);
    res.AIMAP.allocate(1, 2, 1, par.NG);
    res.STATS.allocate(1, 20, 0.0);
    return c;
  }
  bool has(const std::string &text, i8b etype = 0) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text && (etype == 0 || eh.msg(i).etype == etype))
        return true;
    return false;
  }
};

} // namespace ondrel::test
