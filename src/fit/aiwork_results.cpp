#include "fit/aiwork_results.hpp"

#include "fit/aiwork.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "fit/results_wald.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/driver/job_driver_state.hpp"
#include "job/driver/job_state.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// What the phase reads of the fit, as views over the fit's own arrays.
void fill_phase(results_phase_state &r, aiwork_args &a, const aiwork_state &s) {
  r.LOGL = a.LOGL;
  r.logl_base = s.it.logl_base;
  r.S2 = a.S2;
  r.NEDF = a.NEDF;
  r.AIC = s.AIC;
  r.ITER = a.ctl.ITER;
  r.MAXIT = a.MAXIT;
  r.FINAL = a.FINAL;
  r.FAULT = a.FAULT;
  r.IFAIL = a.IFAIL;
  r.JOBSTAT = a.JOBSTAT;
  r.BLUP = a.BLUP;
  r.ERRTXT = a.ERRTXT;
  r.SEWRONG = s.SEWRONG;
  r.NOOUTPUT = s.NOOUTPUT;
  r.AIOPT = fspan1<i8b>(a.ctl.AIOPT);
  r.RSTAT = fspan1<const wp>(s.RSTAT);
  r.GAMMAS = fspan1<const wp>(a.par.GAMMAS);
  r.PCON = fspan1<const i8b>(a.par.PCON);
  r.NGAMMA = a.par.NG;
  r.NEQ = a.NEQ;
  r.NEQD = a.NEQD;
  r.NFACT = a.NFACT;
  r.NFIXT = s.NFIXT;
  r.NDATA = a.NDATA;
  r.terms.nterms = a.NFACT;
  r.terms.term_sizes = fspan1<const i8b>(a.term_sizes).section(1, a.NFACT); // the job's may run past NFACT
  r.terms.marks = fspan1<const i8b>(a.term_flags);
  r.terms.name_index = fspan1<const i8b>(a.factor_codes);
  // The map gives each position's factor, so the names it indexes are the factor table's; the fit's own
  // labels (by position) serve only when no job gives the table.
  r.terms.names = a.job != nullptr && a.job->model != nullptr
                      ? fspan1<const std::string>(a.job->model->FACTOR)
                      : fspan1<const std::string>(a.term_labels);
  r.factor_type = fspan1<const i8b>(a.term_links).section(1, a.NFACT);
  if (a.SOLS.allocated() && a.NEQ >= 1)
    r.SOLS = fspan1<const wp>(a.SOLS.data(), 1, a.NEQ);
  r.NSECT = a.NSECT;
  r.NSPAT = a.NSPAT;
  r.NTRT = a.NTRT;
  r.NRESCOL = a.NRESCOL;
  r.NRSECT = fspan2<const i8b>(a.NRSECT);
  r.STRUC = fspan2<const i8b>(a.STRUC);
  r.known_matrix1_order = s.known_matrix1_order;
  r.FAMILY = a.FAMILY;
  r.LINK = a.LINK;
  r.QUADGF = a.QUADGF;
  r.NIMP = a.NIMP;
  r.NROUNDS = s.NROUNDS;
  r.ruzedoz_units[0] = s.aiv_unit;
  r.ruzedoz_units[1] = s.bui_unit;
  r.NPRED = a.NPRED;
  r.PREDPASS = s.PREDPASS;
  r.NUSMOD = s.it.NUSMOD;
  r.NAISING = a.par.NAISING;
  r.DDFMETH = a.DDFMETH;
  r.KADJ = a.KADJ;
  r.DDFSTAT1 = s.DDFSTAT.allocated() ? s.DDFSTAT(1, 1) : -113;
  r.DDFOK = s.DDFOK;
  r.PRINTLEVEL = a.PRINTLEVEL;
  r.SCOREREQ = a.SCOREREQ;
  r.CINVREQ = a.CINVREQ;
  r.RESLEVEL = a.RESLEVEL;
  r.stem = a.job_stem;
  r.hat_scale = s.hat_scale;
  r.timing = a.stage_times;
  r.TIMERS = a.TIMERS;
  r.timing_unit = a.timing_unit;
  // The run of the CYCLE list this fit belongs to, as the job driver counts them.
  if (a.job != nullptr && a.job->driver != nullptr) {
    const job_driver_state &d = *a.job->driver;
    r.CYCNUM = std::max<i8b>(d.run_number, 1);
    r.CYCLAST = std::max<i8b>(d.last_run_number, r.CYCNUM);
    r.CYCTXT = d.cycle_value;
  }
}

} // namespace

void aiwork_results(error_handler &eh, aiwork_args &a, aiwork_state &s, bool with_notices) {
  results_phase_state r;
  fill_phase(r, a, s);
  wald_phase_inputs(r, a, s);
  results_job_state local_job;
  results_job_state &job = a.results_job ? *a.results_job : local_job;
  results_callees callees;
  connect_wald_tests(callees, a, s);
  connect_report(callees, r, a, s);
  connect_residual_file(callees, a, s);
  connect_history_files(callees, a, s);
  connect_residual_checks(callees, a, s);
  connect_spatial_diagnostics(callees, a, s);
  connect_imputation_summary(callees, a, s);
  connect_predictions(callees, a, s);
  results_phase(eh, *a.comm, *a.otst, r, job,
                with_notices ? results_entry::with_notices : results_entry::without_notices, callees);
  // The phase closes the round files.
  s.aiv_unit = r.ruzedoz_units[0];
  s.bui_unit = r.ruzedoz_units[1];
  a.JOBSTAT = r.JOBSTAT;
  a.ERRTXT = r.ERRTXT;
  a.FAULT = r.FAULT;
  a.IFAIL = r.IFAIL;
  a.DDFMETH = r.DDFMETH;
  a.KADJ = r.KADJ;
  s.AIC = r.AIC;
  s.hat_scale = r.hat_scale;
}

} // namespace ondrel
