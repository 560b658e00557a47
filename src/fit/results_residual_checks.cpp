/*
 * Connects two residual reports, the variogram and the residual checks, to the results phase, and
 * lends the solution table the job's values. The callees cut a section's records out of the fit's
 * arrays by first record and count; missing data lead to a quiet return or an empty view, not to
 * an error. Callees and labels hold references, pointers and views, so the fit, its records and
 * the job must outlive them.
 */
#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "fit/reports/residual_checks.hpp"
#include "fit/reports/solution_table.hpp"
#include "fit/reports/spatial_variogram.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

// The power-structure set-up keeps the coordinates of section s under this storage code plus s.
constexpr i8b section_coordinates = 6000;

// Elements r0 .. r0 + n - 1 of a per-record array, empty when it does not hold them.
fspan1<const wp> records_from(fspan1<const wp> a, i8b r0, i8b n) {
  // The range is checked before an address is taken: r0 = 5 with n = 3 needs elements 5 to 7, so
  // an array ending at 6 gives the empty view.
  if (n < 0 || a.empty() || r0 < a.lbound() || r0 + n - 1 > a.ubound())
    return {};
  // The view is renumbered from 1. With n = 0, r0 may stand one past the last element, so a(r0) is
  // not touched.
  return fspan1<const wp>(n > 0 ? &a(r0) : a.data(), 1, n);
}

// The coordinates entry of section s with `order` points: the first registered entry from the third on.
const ainv_mtx *section_coordinates_entry(ainv_mtxs &store, i8b s, i8b order) {
  for (i8b k = 3; k <= store.NAINV && k <= store.nainv_ids.ubound(); ++k) {
    // pos stays 0 for an entry without a positive id, and the range test below then skips it.
    i8b pos = 0;
    if (store.nainv_ids(k) > 0)
      store.amtxs_pos_integer_i8b(store.nainv_ids(k), pos);
    if (pos < 1 || pos > store.SIZE())
      continue;
    const ainv_mtx &e = store.m(pos);
    // Both must agree: section 2 with 50 points matches only an entry of 50 rows stored under code
    // 6002.
    if (e.nrow == order && e.storage_type == section_coordinates + s)
      return &e;
  }
  return nullptr;
}

// The factor read from data field `field`, 0 when none.
i8b factor_of_field(const model_tables &mt, i8b field) {
  // A field below 1 ends the loop at once and gives 0. INTER(3, f) is one less than the field
  // number, so a stored 3 matches field 4.
  for (i8b f = 1; field > 0 && f <= mt.NFACT && f <= mt.INTER.ubound(2) && f <= mt.NLEV.ubound(); ++f)
    if (mt.NLEV(f) == 1 && mt.INTER(3, f) + 1 == field)
      return f;
  return 0;
}

} // namespace

void connect_residual_checks(results_callees &c, aiwork_args &a, aiwork_state &s) {
  k7vitr_records *it = s.iteration_records.get();
  if (it == nullptr)
    return; // no iteration ran: no residuals to check
  const core_data *cdt = a.job != nullptr ? a.job->cdt : nullptr;
  const i8b direction = cdt != nullptr ? cdt->vgsectors : 0;
  const bool spatial = cdt != nullptr && cdt->spatial != 0;
  c.spatvg = [&a, direction, spatial](error_handler &, results_phase_state &r, i8b sec, i8b r0, i8b rows) {
    if (a.AMTXS == nullptr || sec < 1 || sec > r.args.structures().STRUC.extent(2))
      return;
    const i8b order = r.args.structures().STRUC(r.args.structures().STRUC.lbound(1),
                                                r.args.structures().STRUC.lbound(2) + sec - 1);
    const ainv_mtx *e = section_coordinates_entry(*a.AMTXS, sec, order);
    if (e == nullptr || !e->AINV.allocated())
      return;
    const i8b ndims = e->LAINV.allocated() && e->LAINV.size() >= 2 ? e->LAINV(e->LAINV.lbound() + 1) : 0;
    const i8b n = std::min(order, rows);
    const fspan1<const wp> values = records_from(r.residuals, r0, n);
    // For n > 0 a range that records_from refused is caught here as too short. The coordinates
    // need n values per dimension: 100 points in 2 dimensions take 200, and ndims = 0 still asks
    // for n.
    if (values.size() < n || e->AINV.size() < n * std::max<i8b>(ndims, 1))
      return;
    spatvg(sec, fspan1<const wp>(e->AINV), n, ndims, values, residual_file_unit, spatial, "", direction);
  };
  c.reschk = [&a, it](error_handler &eh, results_phase_state &r, i8b, i8b plot, i8b r0, i8b rows, i8b cols,
                      bool &skip) {
    const i8b cells = rows * cols;
    reschk_values v{.R = records_from(r.residuals, r0, cells),
                    .S2 = {},
                    .S3 = {},
                    .F = records_from(r.fitted, r0, cells),
                    .N = rows,
                    .ncol = cols};
    // The further statistics stand in the residual array's next columns.
    const farray2<wp> &res = it->res.residuals;
    // S2 and S3 stay empty unless the array has three columns and its rows cover records 1 to
    // NDATA.
    if (res.allocated() && res.extent(2) >= 3 && res.lbound(1) <= 1 && res.ubound(1) >= a.NDATA) {
      const fspan1<const wp> c2(&res(1, res.lbound(2) + 1), 1, a.NDATA),
          c3(&res(1, res.lbound(2) + 2), 1, a.NDATA);
      v.S2 = records_from(c2, r0, cells);
      v.S3 = records_from(c3, r0, cells);
    }
    // The skip flag (no two-dimensional plots) is what switches the outlier list on.
    reschk(eh, plot, v, skip, (a.options().testmode != 0), r.args.RESLEVEL);
  };
}

void connect_solution_extras(sln_label_state &labels, const job_state &job) {
  if (job.cdt == nullptr)
    return;
  core_data &cdt = *job.cdt;
  solution_extras &x = labels.extras;
  x.tau_entry = &cdt.tau;
  x.tau_text = &cdt.tau_text;
  labels.vgsectors = cdt.vgsectors;
  labels.spatial = cdt.spatial != 0;
  if (job.data != nullptr) {
    const job_data &jd = *job.data;
    x.spline_table = fspan2<const i8b>(jd.SPREG);
    x.store = &cdt.known_matrices;
    // These fields are set together or not at all, so crossval_term is not set here without the
    // effects and the fold table behind it.
    if (cdt.kcv > 0 && cdt.cv_effects.allocated() && cdt.level_fold.allocated() && job.model != nullptr) {
      labels.crossval_term = cdt.kcv;
      x.cv_effects = &cdt.cv_effects;
      x.level_fold = fspan1<const i8b>(cdt.level_fold);
      x.fold_factor = factor_of_field(*job.model, jd.filter_field);
      x.current_fold = jd.exclude_value;
    }
  }
}

} // namespace ondrel
