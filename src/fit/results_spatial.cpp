#include "fit/aiwork.hpp"
#include "fit/reports/residual_covariance.hpp"
#include "fit/reports/spatial_diagnostics_2d.hpp"
#include "fit/reports/spatial_report_switches.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace ondrel {

namespace {

// The largest row lag of the autocorrelations is half of this; the map, autocorrelations and
// percentages are always printed.
constexpr i8b residual_lag_limit = 12;
constexpr i8b residual_print_level = 1;

// The section's residuals from record r0 on, `count` of them; empty (and an internal error) when the
// residual column does not hold them.
fspan1<const wp> section_values(error_handler &eh, const results_phase_state &r, i8b sec, i8b r0, i8b count) {
  const i8b first = r.residuals.lbound() + r0 - 1;
  if (count < 1 || r0 < 1 || first + count - 1 > r.residuals.ubound()) {
    eh.eht_add(
        {.message = "the residuals of section " + std::to_string(sec) + " run past the residual column",
         .etype = ehs_internal});
    return {};
  }
  return fspan1<const wp>(r.residuals.data() + (r0 - 1), 1, count);
}

// The first record of section `sec`: the sections' rows times columns, as the phase walks them.
i8b section_start(const results_phase_state &r, i8b sec) {
  i8b r0 = 1;
  for (i8b k = 1; k < sec; ++k) {
    const i8b count = r.args.structures().NRSECT(r.args.structures().NRSECT.lbound(1),
                                                 r.args.structures().NRSECT.lbound(2) + k - 1);
    const i8b column = k * std::max<i8b>(r.args.structures().NDIM, 1);
    const i8b cols =
        r.args.structures().NDIM <= 1
            ? 1
            : std::max<i8b>(r.args.structures().STRUC(r.args.structures().STRUC.lbound(1), column), 1);
    r0 += count / cols * cols;
  }
  return r0;
}

} // namespace

void connect_spatial_diagnostics(results_callees &c, aiwork_args &a, aiwork_state &) {
  const spatial_report_switches sw;
  c.auto2d = [sw](error_handler &eh, results_phase_state &r, i8b, i8b plot, i8b r0, i8b rows, i8b cols,
                  std::string_view label) {
    const fspan1<const wp> R = section_values(eh, r, plot, r0, rows * cols);
    if (R.empty())
      return;
    auto2d(eh, plot, R, r.driver.AIC, rows, cols, residual_lag_limit, r.args.NEDF, residual_print_level, sw,
           label);
  };

  // The variance-model names that label the fitted matrix: the job's, or the built-in ones.
  auto own_names = std::make_shared<farray1<std::string>>();
  fspan1<const std::string> names;
  if (a.job != nullptr && a.job->cdt != nullptr && a.job->cdt->variance_model_names.allocated()) {
    names = model_names_by_code(a.job->cdt->variance_model_names);
  } else {
    own_names->allocate(variance_model_code_first, variance_model_code_last);
    smtext(*own_names, variance_model_name_width);
    names = model_names_by_code(*own_names);
  }
  if (a.comm == nullptr || a.AMTXS == nullptr)
    return;
  c.varres = [&a, names, own_names](error_handler &eh, results_phase_state &r, i8b sec) {
    (void)own_names; // keeps the built-in names alive as long as the callee
    const i8b k1 = 2 * sec - 1;
    if (k1 < r.args.structures().STRUC.lbound(2) || k1 + 1 > r.args.structures().STRUC.ubound(2)) {
      eh.eht_add({.message = "residual section " + std::to_string(sec) + " has no two structures",
                  .etype = ehs_internal});
      return;
    }
    const fspan2<const i8b> struc(r.args.structures().STRUC);
    const i8b row1 = struc.lbound(1);
    const fspan2<const i8b> sizes(&struc(row1, k1), row1, struc.ubound(1), 1, 2, struc.ld());
    const i8b na = sizes(row1, 1), nb = sizes(row1, 2);
    const fspan1<const wp> e = section_values(eh, r, sec, section_start(r, sec), na * nb);
    if (e.empty())
      return;
    const fspan2<const wp> residuals(e.data(), 1, nb, 1, na);
    // The fit keeps no fitted residual matrix by section: the column below holds none.
    const fspan1<const i8b> column(
        &r.args.structures().NRSECT(r.args.structures().NRSECT.lbound(1),
                                    r.args.structures().NRSECT.lbound(2) + sec - 1),
        1, r.args.structures().NRSECT.extent(1));
    varres(eh, *a.comm, sec, residuals, sizes, column, residual_file_unit, r.args.NEDF, "Residuals   ", names,
           *a.AMTXS);
  };
}

} // namespace ondrel
