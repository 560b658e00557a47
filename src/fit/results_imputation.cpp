// The summary of the rounds of an imputation run: mean parameters with their spread over the summed
// rounds (TABLE_VPARSUM), mean solutions with their variance factors, the chart of each parameter's
// path, and the restart and parameter files written from the means.
#include "engine/iteration/imputation_rounds.hpp"
#include "fit/aiwork.hpp"
#include "fit/end_of_iteration.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/output_files.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

namespace ondrel {

namespace {

void imputation_summary(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  if (!s.round_sums.allocated() || !s.imputation_sums.allocated() || a.SOLS.ubound(2) < 1 ||
      !a.equation_vector.allocated()) {
    eh.eht_add({.message = "the round summary has no sums", .etype = ehs_internal});
    return;
  }
  const i8b pos = a.otst->otst_register_table(eh);
  if (eh.terminate || pos == 0)
    return;
  output_table &table = a.otst->table(pos);
  // The summed means replace the solutions, their variance factors, S2 and the parameters.
  k7vimpt(eh, table, fspan1<wp>(a.SOLS.data(), 1, a.layout().NEQ),
          fspan1<wp>(a.equation_vector.data(), 1, a.layout().NEQ), s.imputation_sums, a.S2, a.layout().NEQ,
          s.NROUNDS, fspan1<wp>(a.par.GAMMAS.data(), 1, a.par.NG), fspan1<wp>(s.round_sums), a.par.NG);
  if (eh.terminate)
    return;
  if (a.comm->output_to_file) {
    table.ott_pretty_print(eh, residual_file_unit);
    table.ott_pretty_print(eh, report_file_unit);
    if (eh.terminate)
      return;
    k7vimplt(eh, a.PRINTLEVEL, a.MAXIT, s.round_file_stem, residual_file_unit);
    if (eh.terminate)
      return;
  }
  for (i8b i = 1; i <= a.par.NG && i + 1 <= s.GAMWORK.ubound(); ++i)
    s.GAMWORK(i + 1) = a.par.GAMMAS(i);
  save_fit_files(eh, a, s);
}

} // namespace

void connect_imputation_summary(results_callees &c, aiwork_args &a, aiwork_state &s) {
  c.ruzedoz_summary = [&a, &s](error_handler &eh, results_phase_state &) { imputation_summary(eh, a, s); };
}

} // namespace ondrel
