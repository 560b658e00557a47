#include "fit/aiwork_iteration.hpp"

#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/time_utilities.hpp"
#include "job/core_data_type.hpp"
#include "job/fit_options_type.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// The driver's structure table, term states and iteration statistics are the iteration's own records
// while it runs: their storage moves into the records for the call and back after it, also when the
// call throws, so that the driver reads what the iteration left without a copy.
class lent_records {
public:
  lent_records(aiwork_iteration_records &r, aiwork_args &a, aiwork_state &s) : r_(r), a_(a), s_(s) {
    exchange();
  }
  ~lent_records() { exchange(); }
  lent_records(const lent_records &) = delete;
  lent_records &operator=(const lent_records &) = delete;

private:
  void exchange() {
    r_.st.STRUC.swap(a_.structures().STRUC);
    r_.terms.status.swap(a_.term_flags);
    r_.res.STATS.swap(s_.RSTAT);
  }
  aiwork_iteration_records &r_;
  aiwork_args &a_;
  aiwork_state &s_;
};

// The iteration reads rows of the structure table beyond those the model set-up fills (15), the report
// all 16 of the job's, and both exactly the fit's structures: a table of another shape is given that
// shape once per fit, new rows zero.
void shape_structure_table(aiwork_args &a) {
  if (a.structures().NSTRUC <= 0)
    return;
  const farray2<i8b> &from = a.structures().STRUC;
  const i8b rows = std::max<i8b>(from.ubound(1), 16);
  if (from.lbound(1) == 1 && from.lbound(2) == 1 && from.ubound(1) == rows &&
      from.ubound(2) == a.structures().NSTRUC)
    return;
  farray2<i8b> to(1, rows, 1, a.structures().NSTRUC);
  to.fill(0);
  for (i8b j = 1; j <= a.structures().NSTRUC; ++j)
    for (i8b i = 1; i <= from.ubound(1); ++i)
      to(i, j) = from(i, j);
  a.structures().STRUC.swap(to);
}

// The records' views and the tables that live with them, set once per fit.
void first_call(aiwork_iteration_records &r, aiwork_args &a, const aiwork_state &s) {
  k7vitr_model &m = r.model;
  m.comm = a.comm;
  m.file_stem = a.options().base_name;
  m.job_path = a.job_path;
  m.NEQ = a.layout().NEQ;
  m.NREC = a.NDATA;
  // Imputation rounds rewrite the records' working values in the fit's own copy of the design values.
  m.design_values = s.imputation_design.allocated() ? fspan1<const wp>(s.imputation_design) : a.design.values;
  m.design_columns = a.design.columns;
  m.record_starts = a.design.start;
  m.streams = a.streams;
  m.RDIM = std::max<i8b>(a.structures().NDIM, 1);
  m.NSECT = std::max<i8b>(a.structures().NSECT, 1);
  m.RSECT = fspan2<const i8b>(a.structures().NRSECT);
  m.NCELL = std::max<i8b>(a.NTRT(), 1);
  m.NT = a.NFACTP();
  // The job's fit switch: small variances of terms are dropped and DIAG elements zeroed at their bound
  // (on unless the job turns it off).
  m.drop_small_variance = a.options().fit_switches.drop_small_variance != 0;
  // The job's term tables may run past the model's terms.
  m.term_sizes = fspan1<const i8b>(a.layout().term_sizes).section(1, a.NFACTP());
  m.term_links = fspan1<const i8b>(a.structures().term_links).section(1, a.NFACTP());
  m.labels = a.factor_names();
  m.label_index = a.factor_codes();

  r.terms.NDENSE = a.layout().NEQD;

  // The parameter record is the fit's own; set once per fit what the iteration keeps beside it. The
  // ties and the VCM block come with it from the job (prepare_fit_records); no bounds yet.
  k7vitr_parameters &par = a.par;
  par.eligible = par.PTYPE;
  if (!par.GAMLINK.allocated() || par.GAMLINK.ubound() < par.NG)
    par.GAMLINK.allocate(1, par.NG, 0);
  if (!par.GAMCOEF.allocated() || par.GAMCOEF.ubound() < par.NG)
    par.GAMCOEF.allocate(1, par.NG, 1.0);
  par.GAMLOWER.allocate(1, par.NG, 0.0);

  r.st.NSTR = a.structures().NSTRUC;
  shape_structure_table(a);
  r.st.known = a.AMTXS;
  if (a.last_absorbed.allocated())
    r.fac.first = a.last_absorbed;
  // An order taken back from the .veo file is the fit's order.
  if (a.ctl.AIOPT(27) != 0 && a.equation_order.allocated() && a.equation_order.ubound(2) >= a.layout().NEQ &&
      a.equation_order.ubound(1) >= 2) {
    r.fac.f.IORD = std::move(a.equation_order);
    r.fac.order_given = true;
  }
  r.res.residuals.allocate(1, a.NDATA, 1, 3);
  r.res.residuals.fill(0.0);
  r.opt.DOTD = &r.DOTD;
}

// The rounds of an imputation run sum S2 times each equation's diagonal element of the inverse
// coefficient matrix: the dense block from the dense inverse, the sparse equations from the selected
// inverse. An iteration solved without a factor formed no inverse: its factors are 0.
void variance_factors(const aiwork_iteration_records &r, aiwork_args &a) {
  if (!a.equation_vector.allocated())
    return;
  const farray1<wp> &dense = r.res.dense;
  const farray1<wp> &D = r.fac.f.D;
  for (i8b e = 1; e <= std::min(a.layout().NEQ, a.equation_vector.ubound()); ++e) {
    wp v = 0.0;
    if (!r.res.iterative) {
      const i8b q = e * (e + 1) / 2;
      if (e <= a.layout().NEQD)
        v = dense.allocated() && q <= dense.ubound() ? dense(q) : 0.0;
      else if (D.allocated() && e <= D.ubound())
        v = D(e);
    }
    a.equation_vector(e) = v;
  }
}

} // namespace

void aiwork_iteration(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  eht_scope scope(eh, "AIWORK_ITERATION");
  if (!s.iteration_records) {
    try {
      s.iteration_records = std::make_shared<aiwork_iteration_records>();
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = a.layout().NEQ});
      return;
    }
    first_call(*s.iteration_records, a, s);
  }
  aiwork_iteration_records &r = *s.iteration_records;
  // An imputation round fits one submodel per pass: terms of the other submodels stay out.
  r.model.active_status = a.ISUB;

  // The parameters and the option vector are the fit's own records, worked on in place.
  a.par.NAISING = 0;
  r.res.S2 = a.S2;

  // The factorisation tables the NumDF of the dense terms while the fit's table asks for it.
  if (s.DDFSTAT.allocated() && s.DDFSTAT(1, 1) == -113)
    r.fac.f.request = s.DDFSTAT;

  // The absorption draws only for the active submodel's equations; draws left from another submodel's
  // pass are not this pass's.
  if (a.ctl.AIOPT(13) >= 1 && r.fac.f.solution.allocated() && r.fac.f.solution.ubound(2) >= 2)
    for (i8b i = r.fac.f.solution.lbound(1); i <= r.fac.f.solution.ubound(1); ++i)
      r.fac.f.solution(i, 2) = 0.0;
  // The prediction arrays of the FINAL pass (armed by the driver) and the design they come from.
  r.model.prediction_rows = s.PV.allocated() ? fspan1<wp>(s.PV) : fspan1<wp>();
  r.opt.predictions = s.VPV.allocated() ? &s.VPV : nullptr;
  r.opt.prediction_store = &s.prediction_store;
  r.opt.prediction_cells = &s.prediction_cells;
  // The quadrature pass's correction block joins the dense part of the equations.
  r.model.saved_dense =
      s.per_pass.allocated() && s.per_pass.size() > 0 ? fspan1<const wp>(s.per_pass) : fspan1<const wp>();
  {
    const lent_records lent(r, a, s);
    k7vitr(eh, r.model, r.terms, a.par, r.st, r.fac, r.wv, r.res, a.ctl, r.opt,
           a.timers() != nullptr ? *a.timers() : r.own_timers);
  }

  if (r.fac.f.request.allocated())
    s.DDFSTAT = r.fac.f.request;

  // Out: what the fit driver reads after the iteration.
  a.LOGL = r.res.LOGL;
  a.S2 = r.res.S2;
  a.NEDF = r.res.NEDF;
  a.outcome().fault_code = r.res.FAULT;
  a.PRINTLEVEL = r.res.NAI;
  // The iteration's working vector: its first element is the residual sum of squares, which a
  // fault 2130 reports; the fit reads an unallocated one as an iteration that produced nothing.
  if (!s.working_vector.allocated())
    s.working_vector.allocate(1, 1, 0.0);
  s.working_vector(1) = s.RSTAT.allocated() && s.RSTAT.ubound() >= 16 ? s.RSTAT(16) : 0.0;
  s.DETC = r.res.logC;
  s.NSING = r.fac.f.singular;
  // The equations of the other submodels are left out of an imputation pass, not singular.
  if (a.ISUB >= 1) {
    i8b out = 0;
    for (i8b t = 1; t <= a.NFACTP(); ++t)
      if (a.term_flags(t) >= 1 && a.term_flags(t) != a.ISUB)
        out += std::max<i8b>(a.layout().term_sizes(t), 0);
    s.NSING = std::max<i8b>(s.NSING - out, 0);
  }
  // SOLS stays the fit's own array, filled from the solver's each pass: its columns 2-3 take the
  // outlier statistics where the solver keeps other columns, an imputation fit adds a column of its
  // own, and the solver's array is formed anew by every pass while the fit's outlives the iteration.
  const farray2<wp> &x = r.fac.f.solution;
  if (x.allocated() && a.SOLS.allocated()) {
    const i8b rows = std::min({a.layout().NEQ, x.ubound(1), a.SOLS.ubound(1)});
    const i8b cols = std::min({x.ubound(2), a.SOLS.ubound(2)});
    for (i8b c = 1; c <= cols; ++c)
      for (i8b i = 1; i <= rows; ++i)
        a.SOLS(i, c) = x(i, c);
  }
  // The outlier statistics, when this pass formed them, are solution columns 2 and 3.
  const farray2<wp> &g = r.fac.outlier_stats;
  if (g.allocated() && a.SOLS.allocated() && a.SOLS.ubound(2) >= 3)
    for (i8b c = 1; c <= 2; ++c)
      for (i8b i = 1; i <= std::min({a.layout().NEQ, g.ubound(1), a.SOLS.ubound(1)}); ++i)
        a.SOLS(i, c + 1) = g(i, c);
  if (a.NIMP() > 0)
    variance_factors(r, a);
}

} // namespace ondrel
