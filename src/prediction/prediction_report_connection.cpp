#include "prediction/prediction_report_connection.hpp"

#include "fit/aiwork.hpp"
#include "fit/job_level_labels.hpp"
#include "fit/reports/level_labels.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_tables.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_state.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/prediction_design.hpp"
#include "prediction/prediction_margins.hpp"
#include "prediction/prediction_report.hpp"
#include "prediction/prediction_report_file.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/prediction_statement_design.hpp"
#include "prediction/prediction_term_walk.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// What the design of a fit keeps for its report: the design itself and the model tables it was read
// against, which the report reads again.
struct kept_prediction {
  prediction_design design;
  i8b ncol = 0;
  std::vector<i8b> factor_list, indicator, term_kind, term_group, factor_size, data_levels;
  std::vector<i8b> term_positions; // pairs (term, design-vector position of one of its factors)
  std::vector<wp> offsets;
  i8b turning_count = 0;
  farray2<wp> turning;
};

template <class T> fspan1<const T> view(const std::vector<T> &v) {
  return fspan1<const T>(v.data(), 1, static_cast<i8b>(v.size()));
}

// The model factors the design reads: sizes, data levels (0 for covariates and interaction nodes)
// and whether a factor stands for its data column (which is also what makes it a class factor to the
// report).
void factor_tables(const model_tables &mt, kept_prediction &k) {
  const i8b n = mt.NFACT;
  k.factor_size.assign(static_cast<std::size_t>(n), 0);
  k.data_levels.assign(static_cast<std::size_t>(n), 0);
  k.indicator.assign(static_cast<std::size_t>(n), 0);
  k.offsets.assign(static_cast<std::size_t>(n), 0.0);
  for (i8b f = 1; f <= n; ++f) {
    const std::size_t i = static_cast<std::size_t>(f - 1);
    const bool column = mt.NLEV(f) > 0;
    const bool levels = column && mt.FLEVEL(f) >= 2;
    k.factor_size[i] = std::max<i8b>(mt.FLEVEL(f), 1);
    k.data_levels[i] = levels ? mt.FLEVEL(f) : 0;
    k.indicator[i] = levels ? 1 : 0;
    // pow() and the transformed covariates add their constant as the design does; a plain covariate's
    // constant is not subtracted from its column by the design, so it is not here either.
    const i8b kind = mt.INTER(1, f);
    if (kind == -30 || (kind >= -23 && kind <= -16))
      k.offsets[i] = mt.FACONST(f);
  }
}

// The prediction design of the fit: k7vprd on the fit's design rows and the job's model, its store
// and cells handed to the FINAL pass's absorb step, the design kept for the report.
void design(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  const job_state *job = a.job;
  if (job == nullptr || job->model == nullptr || job->predictions == nullptr || job->data == nullptr ||
      job->design == nullptr) {
    eh.eht_add({.message = "the prediction design has no job records", .etype = ehs_internal});
    return;
  }
  auto k = std::make_shared<kept_prediction>();
  const model_tables &mt = *job->model;
  prediction_request_arrays &req = *job->predictions;
  factor_tables(mt, *k);
  std::vector<i8b> positions;
  for (i8b t = 1; t <= a.NFACTP(); ++t) {
    positions.clear();
    term_positions(mt, a.factor_codes()(t), positions);
    for (const i8b p : positions)
      k->term_positions.insert(k->term_positions.end(), {t, p});
    k->factor_list.push_back(a.factor_codes()(t));
    k->term_kind.push_back(a.structures().term_links(t));
    const farray1<i8b> &sub = job->design->SUBMDS;
    k->term_group.push_back(sub.allocated() && t >= sub.lbound() && t <= sub.ubound() ? sub(t) : 0);
  }
  // The job's summary holds data-row position v (field v, INTER(3) + 1) in column v.
  const farray2<wp> &summary = job->data->data_summary;
  k->ncol = summary.allocated() ? summary.ubound(2) : 0;
  // Without a trait named, every point is formed for each trait.
  const i8b traits = job->cdt != nullptr ? std::max<i8b>(job->cdt->NTRAIT, 1) : 1;
  const design_model_view model{
      .mt = mt, .factor_list = view(k->factor_list), .indicator = view(k->indicator)};
  const prediction_design_context ctx{.record_starts = a.design.start,
                                      .design_values = a.design.values,
                                      .design_columns = a.design.columns,
                                      .neq = a.layout().NEQ,
                                      .ncol = k->ncol,
                                      .model = &model,
                                      .term_kind = view(k->term_kind),
                                      .term_group = view(k->term_group),
                                      .current_group = 0,
                                      .term_factor = view(k->factor_list),
                                      .factor_size = view(k->factor_size),
                                      .factor_data_levels = view(k->data_levels),
                                      .data_summary = summary,
                                      .factor_offset = view(k->offsets),
                                      .covariate_coefficients = {},
                                      .special_terms = &job->data->SPREG,
                                      .known = job->cdt != nullptr ? &job->cdt->known_matrices : nullptr,
                                      .nterm = a.NFACTP(),
                                      .default_inner_count = traits,
                                      .pvals_limit =
                                          std::max<i8b>(req.LPVALS, 0) + 10 * a.layout().NEQ + 10000,
                                      .design_statement = design_statement};
  prediction_design &d = k->design;
  k7vprd(eh, ctx, req, d);
  if (eh.terminate)
    return;
  a.NPV = d.row_counter;
  a.ctl.AIOPT(24) = d.var_pv_size;
  s.prediction_count1 = d.row_counter >= 1 ? d.store.cell_counter : 0;
  if (d.row_counter >= 1) {
    s.prediction_store = std::move(d.store.cells);
    s.prediction_cells.allocate(1, 2, 1, d.row_counter);
    for (i8b r = 1; r <= d.row_counter; ++r)
      for (i8b w = 1; w <= 2; ++w)
        s.prediction_cells(w, r) = d.row_table(w, r);
  }
  s.prediction_kept = std::move(k);
}

void open_report_file(error_handler &eh, const prediction_report_call &call) {
  const job_state *job = call.args.job;
  if (job == nullptr || job->cdt == nullptr || job->driver == nullptr)
    return;
  std::string separator;
  open_pvslu(eh, call.comm, prediction_report_unit, call.opened, job->cdt->base_name,
             job->driver->position_text, job->driver->title, job->cdt->pvsform, separator);
}

// new_k7vprr on what the fit left: the absorbed cells, PV and VPV, the requests and the kept design.
void report(error_handler &eh, const prediction_report_call &call) {
  const aiwork_args &a = call.args;
  aiwork_state &s = call.state;
  const job_state *job = a.job;
  auto *k = static_cast<kept_prediction *>(s.prediction_kept.get());
  if (job == nullptr || k == nullptr || job->predictions == nullptr || job->cdt == nullptr ||
      job->model == nullptr) {
    eh.eht_add(
        {.message = "the prediction report has no prediction design of the fit", .etype = ehs_internal});
    return;
  }
  const prediction_request_arrays &req = *job->predictions;
  const model_tables &mt = *job->model;
  const core_data &cdt = *job->cdt;
  level_label_tables lt;
  farray1<i2b> FCLASS;
  job_level_labels(*job, lt, FCLASS);
  const prediction_label_context labels{.INTER = mt.INTER,
                                        .FCLASS = FCLASS,
                                        .FACTOR = fspan1<const std::string>(mt.FACTOR),
                                        .FLEVEL = fspan1<const i8b>(mt.FLEVEL),
                                        .labels = &lt};
  std::vector<i8b> traits;
  for (i8b t = 1; t <= std::max<i8b>(cdt.NTRAIT, 1) && t <= cdt.response_factors.ubound(); ++t)
    traits.push_back(cdt.response_factors(t));
  std::vector<i8b> excluded(static_cast<std::size_t>(a.NFACTP()), 0);
  prediction_report_inputs in;
  in.comm = &call.comm;
  in.C = a.NPV;
  in.cells = call.cells;
  in.PV = fspan1<wp>(s.PV);
  in.VPV = fspan1<wp>(s.VPV);
  in.T = a.NFACTP();
  in.term_excluded = view(excluded);
  in.term_group = view(k->term_group);
  in.term_name = view(k->factor_list);
  in.term_positions =
      fspan2<const i8b>(k->term_positions.data(), 1, 2, 1, static_cast<i8b>(k->term_positions.size() / 2));
  in.S = req.NPRED;
  in.F = req.NBASE;
  in.N = k->ncol;
  in.NPTABL = req.NPTABL;
  in.FREC = job->predictions->FREC;
  in.PVALS = fspan1<const wp>(req.PVALS);
  in.IVALS = fspan1<const i8b>(req.IVALS);
  in.class_codes = view(k->indicator);
  in.covariate_means = job->data->data_summary;
  in.traits = view(traits);
  in.labels = &labels;
  in.S2 = call.args.S2;
  // A transformed response, (y + o)^p with p = 0 the logarithm, is predicted on the scale fitted and
  // carried back through the power.
  if (cdt.transform_power != missing_value) {
    in.power = cdt.transform_power;
    in.offset = cdt.transform_constant;
  }
  // The Wald tests' summary gives the t-differences their denominator df: rows 1..NFIXT the fixed terms
  // in equation order (named here by their model factor, as the statements name theirs), the strata
  // after them. Without denominator df formed there is nothing to look up.
  const results_phase_state &r = call.phase;
  const i8b nfixt = call.state.NFIXT;
  std::vector<i8b> aov_terms;
  if (r.WALD_DDF.allocated() && r.AOVF.allocated() && nfixt >= 1 && nfixt <= a.NFACTP() &&
      r.AOVF.ubound(1) > nfixt && mt.FACTOR.allocated() && mt.FLEVEL.allocated()) {
    for (i8b t = 1; t <= nfixt; ++t)
      aov_terms.push_back(a.factor_codes()(t));
    in.aov = tdiff_aov_summary{
        .R = std::min(a.NFACTP(), r.AOVF.ubound(1)),
        .T = nfixt,
        .term_names = std::span<const std::string>(&mt.FACTOR(1), static_cast<std::size_t>(mt.NFACT)),
        .aov_terms = view(aov_terms),
        .nlevels = fspan1<const i8b>(mt.FLEVEL),
        .term_codes = view(k->indicator),
        .aov = fspan2<const wp>(r.AOVF)};
  }
  in.unit = call.comm.output_to_file ? prediction_report_unit : -1;
  in.step = k7vprm0;
  in.fit_margins = k7vprz;
  in.turning_count = &k->turning_count;
  in.turning = &k->turning;
  new_k7vprr(eh, in, call.otst);
}

i8b statement_count(const job_state &job) {
  return job.predictions != nullptr ? job.predictions->NPRED : 0;
}

} // namespace

const prediction_report_hooks &prediction_report_routines() {
  static const prediction_report_hooks hooks{
      .statement_count = statement_count, .design = design, .open = open_report_file, .report = report};
  return hooks;
}

} // namespace ondrel
