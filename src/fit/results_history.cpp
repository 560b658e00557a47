/*
 * Hooks the parameter history and score file printers into the callee record. Each lambda holds
 * the fit's arguments by reference, so these must outlive the record, and looks at the arrays only
 * when it runs.
 */
#include "fit/aiwork.hpp"
#include "fit/reports/parameter_history_print.hpp"
#include "fit/reports/score_files.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "job/core_data_type.hpp"

namespace ondrel {

void connect_history_files(results_callees &c, aiwork_args &a, aiwork_state &s) {
  // keepgm_print dereferences a.comm; without it both callees stay empty.
  if (a.comm == nullptr)
    return;
  c.keepgm_print = [&a, &s](error_handler &, results_phase_state &) {
    if (a.par.GAMMA0.allocated() && s.history.KGHIST.allocated())
      keepgm_print(*a.comm, s.history, a.par.GAMMA0, a.par.GAMMAS, a.par.NG, a.par.PTYPE, a.ctl.ITER);
  };
  // The scores and the AI matrix the last update kept (AIOPT(62) set from the request), by score
  // position; the values are those the scores were formed at.
  c.prscore = [&a](error_handler &eh, results_phase_state &r) {
    const k7vitr_parameters &p = a.par;
    if (!p.SCOREOUT.allocated() || !p.AIOUT.allocated())
      return;
    const i8b ng = p.NG;
    const bool tied = p.GAMLINK.allocated() && p.GAMLINK.size() >= ng;
    // Used when GAMLINK is absent or shorter than ng; it must stay alive through the prscore call,
    // which gets only a view.
    const farray1<i8b> none = tied ? farray1<i8b>() : farray1<i8b>(1, ng);
    // SCOREOUT carries two runs of ng: with ng = 3, elements 1..3 are scores and 4..6 the
    // parameter values.
    prscore(eh, {.n = ng,
                 .values = fspan1<const wp>(p.SCOREOUT.data() + ng, 1, ng),
                 .second = fspan1<const wp>(p.GAMMAS),
                 .ptype = fspan1<const i8b>(p.PTYPE),
                 .pcon = fspan1<const i8b>(p.PCON),
                 .component = fspan1<const i8b>(tied ? p.GAMLINK : none),
                 .skipped = a.ctl.AIOPT(48),
                 .scores = fspan1<const wp>(p.SCOREOUT.data(), 1, ng),
                 .ai = fspan1<const wp>(p.AIOUT),
                 .stem = r.args.options().base_name,
                 .position = r.OPENMODE});
  };
}

} // namespace ondrel
