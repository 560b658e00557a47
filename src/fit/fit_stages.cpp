#include "fit/fit_stages.hpp"

#include "fit/fit_state.hpp"
#include "fit/prediction_report_call.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/checks/cross_validation.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_tables.hpp"
#include "job/design/handle_high.hpp"
#include "job/design/term_columns.hpp"
#include "job/driver/final_message.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_stage_support.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/marker_data_type.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/opentxtcsv.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace ondrel {

namespace {

// What the working-variate pass of a generalised model reads of the job: its records (read back
// each pass, since the design's response slots take the working variates), the fields of the
// response and of the weights with their means.
void glmm_arguments(job_state &job, aiwork_args &a) {
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  design_tables &dt = *job.design;
  a.working_values = dt.design.values;
  aiglmm_inputs &g = a.glmm;
  g.nfields = jd.records.max_nval;
  // An ordinal response gives one data value per record and threshold (its design rows, threshold
  // fastest); any other family one per record.
  g.thresholds = cdt.family_code[0] == glm_dist_cumulative ? std::max<i8b>(cdt.NTRAIT, 1) : 1;
  // Several responses of one column each give one data value per record and response; a threshold model
  // may read its categories from a list of variables.
  const model_tables &mt = *job.model;
  g.positions.clear();
  const bool thresholds = cdt.family_code[0] == glm_dist_cumulative;
  const bool several = !thresholds && cdt.NTRAIT > 1 && cdt.response_count == cdt.NTRAIT &&
                       cdt.response_factors.size() >= cdt.NTRAIT;
  const bool list =
      thresholds && cdt.response_count >= 2 && cdt.response_factors.size() >= cdt.response_count;
  const i8b per_record = several ? cdt.NTRAIT : g.thresholds;
  g.NDATA = dt.nrows_data == per_record * jd.records.max_recno && dt.nrows == dt.nrows_data ? dt.nrows : -1;
  g.response_field = cdt.NYCOL;
  g.weights_field = cdt.weight_column;
  g.weights_variable = cdt.weight_column > 0 ? cdt.weight_factor : 0;
  auto mean = [&](i8b field) {
    const farray2<wp> &sm = jd.data_summary;
    return sm.allocated() && field >= 1 && field <= sm.ubound(2) && sm.ubound(1) >= 2 ? sm(2, field) : 1.0;
  };
  g.response_mean = mean(cdt.NYCOL);
  // A group definition or the indicator of one value read as a response: its list of categories by level
  // (the definition's known matrix) or its value.
  const auto reading_of = [&](i8b f) {
    response_reading r;
    if (f < 1 || f > mt.NFACT || (mt.INTER(1, f) != -37 && mt.INTER(1, f) != -15))
      return r;
    r.coding = mt.INTER(1, f);
    r.category_code = static_cast<wp>(mt.INTER(4, f));
    r.categories = mt.FLEVEL(f);
    const ainv_mtx *levels = r.coding == -37 ? known_matrix(cdt.known_matrices, mt.INTER(2, f)) : nullptr;
    if (levels != nullptr && levels->AINV.allocated())
      r.level_map =
          fspan1<const wp>(levels->AINV.data(), 1, std::clamp<i8b>(mt.INTER(4, f), 0, levels->AINV.size()));
    return r;
  };
  const i8b positions = several ? cdt.NTRAIT : list ? cdt.response_count : 0;
  for (i8b k = 1; k <= positions; ++k) {
    const i8b f = cdt.response_factors(k), t = k == 1 || list ? 0 : 1;
    const i8b weights = k == 1 || list ? cdt.weight_column : cdt.total_column_2;
    // A variable of several columns in a list stands for no one category: read as its first column,
    // it is refused by the pass, which counts a list's columns.
    const bool one_column = f >= 1 && f <= mt.NFACT && mt.NLEV(f) <= 1;
    g.positions.push_back({.response_field = one_column ? mt.INTER(3, f) + 1 : 0,
                           .weights_field = weights,
                           .weights_variable = weights > 0 && k == 1 ? cdt.weight_factor : 0,
                           .dist = cdt.family_code[static_cast<std::size_t>(t)],
                           .link = cdt.link_code[static_cast<std::size_t>(t)],
                           .mean = f >= 1 && f <= mt.NFACT ? mean(mt.INTER(3, f) + 1) : 0.0,
                           .trials_mean = weights > 0 ? mean(weights) : 1.0,
                           .reading = reading_of(f)});
  }
  // A threshold response of several columns (a grouped data variable) gives its count per category.
  const i8b y = cdt.response_count >= 1 && cdt.response_factors.size() >= 1 ? cdt.response_factors(1) : 0;
  g.reading = reading_of(y);
  g.response_columns = y >= 1 && y <= mt.NFACT ? std::max<i8b>(mt.NLEV(y), 1) : 1;
  g.column_means.clear();
  for (i8b c = 0; c < g.response_columns && thresholds; ++c)
    g.column_means.push_back(mean(cdt.NYCOL + c));
  g.trials_mean = cdt.weight_column > 0 ? mean(cdt.weight_column) : 1.0;
  g.read_row = [&jd, &cdt](error_handler &eh, i8b record, fspan1<wp> fields) {
    jd.records.dst_read_row(eh, jd.level_order,
                            std::span<wp>(fields.data(), static_cast<std::size_t>(fields.size())), record,
                            cdt.number_of_keyed_factors, jd.FLLKEY, cdt.level_recoding_size, fields.size());
  };
}

// What the quadrature pass reads besides the working-variate pass's fields: the grouping factor's
// field and levels, the rule and design copy of the set-up, and the data rows before the extra rows.
void quadrature_arguments(job_state &job, aiwork_args &a) {
  const core_data &cdt = *job.cdt;
  const model_tables &mt = *job.model;
  const design_tables &dt = *job.design;
  const aiglmm_inputs &g = a.glmm;
  aiquad_inputs &qd = a.quad;
  qd.read_row = g.read_row;
  qd.nfields = g.nfields;
  qd.nrecords = job.data->records.max_recno;
  qd.response_field = g.response_field;
  qd.totals_field = g.weights_field;
  qd.offset_field = a.offset_field;
  qd.group_field = mt.INTER(3, cdt.quadrature_factor) + 1;
  qd.levels = mt.FLEVEL(cdt.quadrature_factor);
  qd.q = cdt.quadrature_dimensions;
  qd.npts = cdt.quadrature_total;
  qd.points_per_dimension = cdt.quadrature_points;
  qd.N = dt.quadrature_m0;
  qd.response_mean = g.response_mean;
  qd.trials_mean = g.trials_mean;
  qd.D = fspan1<const wp>(dt.abscissae);
  qd.Z = fspan1<const wp>(dt.point_weights);
  qd.v = fspan1<const wp>(dt.point_weights_2);
}

// The job's tables that the fit reads and changes are the fit's own records while it runs: the variance
// parameters (values, constraint codes, type codes), and the option vector. Their storage
// moves into the fit's records and back after the fit, nothing copied, so that the job's tables hold what
// the fit left (a later fit of the job starts from them). The structure tables, the equation layout and
// the user-ordered Wald test lists the fit reads where the job keeps them (their term tables may hold
// room beyond the model's terms: the fit counts its terms by NFACTP, never by their length).
void exchange_fit_records(job_state &job, aiwork_args &a) {
  structure_tables &st = *job.structures;
  a.par.GAMMAS.swap(st.GAMMAS);
  a.par.PCON.swap(st.GCON);
  a.par.PTYPE.swap(st.GTYPE); // from 0 in the job: the fit reads elements 1..NG
  a.ctl.AIOPT.swap(job.cdt->AIOPT);
}

// With one residual section the fit profiles the residual variance and holds its own parameter at its
// value: a tie that reaches that parameter would let its master move the scale a second time (the
// likelihood has no maximum along that line). The tie fixes instead the ratio of each member to the
// held parameter, so the members are held at those ratios. A VCM block around it is not built.
bool hold_ties_of_the_profiled_scale(error_handler &eh, aiwork_args &a) {
  if (a.structures().NSECT != 1 || !a.structures().NRSECT.allocated() || a.structures().NRSECT.ubound(1) < 2)
    return true;
  k7vitr_parameters &par = a.par;
  const i8b p1 = a.structures().NRSECT(2, a.structures().NRSECT.lbound(2));
  if (p1 < 1 || p1 > par.NG || par.PCON(p1) >= 4 || par.GAMLINK(p1) == 0 || par.GAMLINK(p1) == p1)
    return true;
  if (par.GAMLINK(p1) < 0 || par.GAMCOEF(p1) == 0.0) {
    eh.eht_add({.message =
                    "a VCM block or a zero ratio on the residual variance of a single residual section "
                    "is not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return false;
  }
  const i8b master = par.GAMLINK(p1);
  const wp c1 = par.GAMCOEF(p1);
  // The held value is the unit of the profiled scale, as without the tie (the set-up gave it the
  // master's start value): the reported residual variance is then the scale.
  par.GAMMAS(p1) = 1.0;
  for (i8b i = 1; i <= par.NG; ++i) {
    if (i == p1 || (i != master && par.GAMLINK(i) != master))
      continue;
    const wp ci = par.GAMLINK(i) == master && i != master ? par.GAMCOEF(i) : 1.0;
    par.GAMMAS(i) = ci / c1;
    par.PCON(i) = 4;
    par.GAMLINK(i) = 0;
  }
  par.GAMLINK(p1) = 0;
  return true;
}

} // namespace

// The fit's records from the job's: the design rows and the job's options (core_data) are viewed; the
// tables the fit reads and changes move into it (stage_fit moves them back); what remains is what the
// fit derives from the job (counts, the tie table in the fit's form, the term labels by term, the
// weights per row, the passes' fields) or changes while it runs (dispersion, step, iteration limit,
// the Wald test methods).
bool prepare_fit_records(error_handler &eh, job_state &job, aiwork_args &a) {
  core_data &cdt = *job.cdt;
  const model_tables &mt = *job.model;
  const design_tables &dt = *job.design;
  structure_tables &st = *job.structures;
  const i8b nterms = std::max<i8b>(mt.NFACTP, 0);
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  if (st.NGAMMA == 0 && !st.GAMMAS.allocated())
    grow_gamma_arrays(eh, 1, 0, st.GAMMAS, st.GCON, &st.GTYPE); // the fit reads one element at least
  const auto holds = [&st](const auto &v, i8b lower) {
    return v.allocated() && v.lbound() <= lower && v.ubound() >= std::max<i8b>(st.NGAMMA, 1);
  };
  if (mt.NEWORD.ubound() < nterms || !dt.term_sizes.allocated() || dt.term_sizes.lbound() != 1 ||
      dt.term_sizes.ubound() < nterms || !st.term_links.allocated() || st.term_links.lbound() != 1 ||
      st.term_links.ubound() < nterms || !holds(st.GAMMAS, 1) || st.GAMMAS.lbound() != 1 ||
      !holds(st.GCON, 1) || st.GCON.lbound() != 1 || !holds(st.GTYPE, 1)) {
    eh.eht_add({.message = "the fit needs the model terms and the variance parameters of the job",
                .etype = ehs_internal});
    return false;
  }
  a.comm = job.call.ct;
  a.structure_record = &st;
  a.design_record = job.design;
  a.model_record = &mt;
  a.cdt = &cdt;
  a.otst = job.call.otst;
  a.records = &job.data->records;
  a.AMTXS = &cdt.known_matrices;
  // The genomic entry formed from the job's marker set, re-formed by the fit when its method asks.
  if (job.markers != nullptr && job.markers->ids > 0 && cdt.marker_matrix >= 1) {
    a.markers = job.markers;
    a.gblup_count = 1;
    a.gblup_position = cdt.marker_matrix - 1;
    a.gblup_files = {.output_to_file = output_to_file(job),
                     .res_unit = residual_file_unit,
                     .folder = job.driver->output_folder,
                     .marker_file = {}};
  }
  const bool ok = alloc_guarded(eh, dt.nrows, dt.nrows + nterms + 3 * st.NGAMMA, sizeof(wp), [&] {
    // A quadrature model's extra rows follow the data rows; the iteration takes the data rows only.
    a.NDATA = cdt.quadrature_factor >= 1 ? dt.quadrature_m0 : dt.nrows;
    a.design = {.values = dt.design.values, .columns = dt.design.columns, .start = dt.design.row_starts};
    // The count of the parameters exchange_fit_records swaps in: the iteration, below the job's tables,
    // takes it with them.
    a.par.NG = st.NGAMMA;
    // The ties: the master of each parameter (0 untied, -p_1 a member of the VCM block) and its ratio;
    // the block's record follows the NGAMMA ratios. The fit's own table: the profiled scale's ties are
    // recast on it below, while the job's stay as the job gave them.
    const i8b ng = std::max<i8b>(st.NGAMMA, 1);
    const i8b ncoef = std::max(ng, st.GMCON.allocated() ? st.GMCON.ubound() : 0);
    a.par.GAMLINK.allocate(1, ng, 0);
    a.par.GAMCOEF.allocate(1, ncoef, 1.0);
    a.par.COEFDIM1 = st.NGAMMA;
    a.par.COEFDIM2 = 1;
    for (i8b p = 1; p <= ncoef; ++p) {
      const bool linked = p <= st.NGAMMA && st.GAMLINK.allocated() && p >= st.GAMLINK.lbound() &&
                          p <= st.GAMLINK.ubound() && st.GAMLINK(p) != 0;
      if (linked)
        a.par.GAMLINK(p) = st.GAMLINK(p);
      if ((linked || p > st.NGAMMA) && st.GMCON.allocated() && p >= st.GMCON.lbound())
        a.par.GAMCOEF(p) = st.GMCON(p);
    }
    a.term_flags.allocate(1, std::max<i8b>(nterms, 1), 0);
    // The thresholds of an ordinal response keep two weights per value: the diagonal and the coupling
    // with the next threshold of the record's tridiagonal block.
    const i8b per_value = cdt.family_code[0] == glm_dist_cumulative && cdt.NTRAIT > 1 ? 2 : 1;
    a.WTS.allocate(1, std::max<i8b>(per_value * dt.nrows, 1), 1.0);
    const i8b K = std::max<i8b>(dt.weight_stride, 1);
    for (i8b r = 1; r <= dt.nrows && dt.row_weights.allocated() && K * r <= dt.row_weights.ubound(); ++r)
      a.WTS(r) = dt.row_weights(K * r);
  });
  if (!ok)
    return false;
  // Start values of what the fit changes as it runs: the dispersion (the profiled scale), the step
  // factor and the iteration limit (one iteration for a BLUP run, cut short at convergence).
  a.S2 = cdt.working_dispersion > 0.0 ? cdt.working_dispersion : 1.0;
  a.S2_root = std::sqrt(a.S2);
  a.par.step_factor = cdt.step_size > 0.0 ? cdt.step_size : 1.0;
  a.MAXIT = cdt.maxiterations;
  // "glmm": working-variate passes per iteration of a generalised model (raised to 1 by the driver).
  a.NGLMM = cdt.glmm;
  // Imputation rounds: the submodels are numbered by the design's per-term submodel numbers.
  a.NSUBMD = 0;
  for (i8b k = 1; k <= nterms && dt.SUBMDS.allocated() && k <= dt.SUBMDS.ubound(); ++k)
    if (k >= dt.SUBMDS.lbound())
      a.NSUBMD = std::max(a.NSUBMD, dt.SUBMDS(k));
  a.streams = &cdt.streams;
  std::vector<i8b> last;
  last_absorbed_fit_equations(cdt.last_absorbed_levels, mt.NEWORD, nterms, dt.term_sizes, last);
  const i8b nlast = static_cast<i8b>(last.size());
  if (nlast > 0 && !alloc_guarded(eh, nlast, nlast, sizeof(i8b), [&] {
        a.last_absorbed.allocate(1, nlast);
        std::copy(last.begin(), last.end(), a.last_absorbed.data());
      }))
    return false;
  // The Wald tests: "kadj" asks for the adjusted F statistics, "kenward"/"ddf" for a denominator-DF
  // method (0: the fit's default rule); the fit settles both (its set-up rules and the results phase
  // change them), so they start from the job's and are the fit's own. The fixed terms are the leading
  // terms of the dense block; the variance parameters start after their entries in GAMMAS.
  a.KADJ = cdt.kadj;
  a.DDFMETH = cdt.kenward;
  a.NGFIRST = 1;
  for (i8b k = 1, eqs = 1; k <= nterms && eqs + dt.term_sizes(k) <= dt.NEQD; ++k) {
    eqs += dt.term_sizes(k);
    a.NGFIRST = k + 1;
  }
  a.offset_field =
      cdt.offset_factor >= 1 && cdt.offset_factor <= nfact ? mt.INTER(3, cdt.offset_factor) + 1 : 0;
  glmm_arguments(job, a);
  if (cdt.quadrature_factor >= 1 && cdt.quadrature_factor <= nfact)
    quadrature_arguments(job, a);
  // The job path as the report files are opened: the output folder, when the job names one, first.
  const std::string &folder = job.driver->output_folder;
  a.job_path.clear();
  if (folder.empty())
    a.job_path = trimmed_text(cdt.base_name);
  else
    concatenate_file_path(a.job_path, folder, trimmed_text(cdt.base_name));
  const i8b y = cdt.response_count >= 1 && cdt.response_factors.size() >= 1 ? cdt.response_factors(1) : 0;
  a.response_label = y >= 1 && y <= nfact ? mt.FACTOR(y) : std::string();
  exchange_fit_records(job, a);
  // An order a restart file gave back is the fit's while AIOPT(27) says so.
  if (a.ctl.AIOPT(27) != 0 && job.driver->retrieved_order.size() > 0)
    a.equation_order = std::move(job.driver->retrieved_order);
  if (!hold_ties_of_the_profiled_scale(eh, a)) {
    exchange_fit_records(job, a); // the job keeps its tables
    return false;
  }
  return true;
}

void stage_fit(error_handler &eh, job_state &job) {
  if (job.cdt->process_stage == process_stage_preprocess) {
    job.driver->set_errtxt("Finished Preprocessing");
    job.driver->next = job_next::final_block;
    return;
  }
  if (!has_structure_record(eh, job) || !has_design_record(eh, job))
    return;
  // A job without a fit record (a test's own job) keeps the fit's records for this stage only.
  fit_state own;
  fit_state &fit = job.fit != nullptr ? *job.fit : own;
  fit = fit_state{}; // each fit of the job (a CYCLE list runs several) starts afresh
  aiwork_args &a = fit.args;
  // The fit sets its status, fault code and final message on the job driver's record.
  job.driver->fit_status = job.driver->fault_code = 0;
  a.outcome_record = job.driver;
  if (!prepare_fit_records(eh, job, a))
    return;
  a.job = &job;
  a.results_job = &job.driver->results_job;
  a.results_job->varcomp_places.clear(); // the report of this fit gives them anew
  // Predict statements reach the fit only with the prediction layer's design routine to form them.
  aiwork_callees callees;
  if (job.prediction_report != nullptr && job.prediction_report->design != nullptr &&
      job.prediction_report->statement_count != nullptr) {
    a.NPRED = job.prediction_report->statement_count(job);
    callees.prediction_design = job.prediction_report->design;
  }
  // The tables the fit worked on go back to the job however the fit ends.
  try {
    aiwork(eh, a, fit.driver, callees);
  } catch (...) {
    exchange_fit_records(job, a);
    throw;
  }
  exchange_fit_records(job, a);
  if (job.driver->fit_status == 1)
    job.cdt->fit_failure_count = std::max<i8b>(job.cdt->fit_failure_count, 1);
  if (eh.terminate)
    return;
  if (job.driver->fit_status == 2)
    job.driver->next = job_next::end_of_job;
}

void stage_failure_report(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const job_driver_state &d = *job.driver;
  if (cdt.fit_failure_count <= 0 && eh.message_count == 0)
    return;
  prterrtxt_listing listing;
  listing.factors = job.model->NFACT;
  listing.factor_levels = &job.model->FLEVEL;
  listing.names = &job.model->FACTOR;
  listing.parameters = cdt.variance_parameter_count;
  listing.base_name = trimmed_text(cdt.base_name);
  prterrtxt(eh, *job.call.ct, d.fault_code, d.ERRTXT, listing);
  cdt.rename = 0;
}

// "TABLE_KCV" from the fold tables, printed to the job's "kcv" file when reports go to files.
void table_cross_validation(error_handler &eh, job_state &job) {
  output_table_store &otst = *job.call.otst;
  const i8b pos = otst.otst_register_table(eh);
  if (eh.terminate || pos == 0)
    return;
  const core_data &cdt = *job.cdt;
  output_table &t = otst.table(pos);
  crossvalc(eh, t, cdt.cv_effects, cdt.level_fold, *job.model, job.data->filter_field, cdt.kcv);
  if (eh.terminate || !output_to_file(job))
    return;
  std::string separator;
  i4b unit = 0;
  opentxtcsv(eh, cdt.base_name, "kcv", 0, separator, "ASIS", std::nullopt, &unit);
  if (eh.terminate)
    return;
  t.ott_pretty_print(eh, unit);
  io_close(unit);
}

void stage_end_of_job(error_handler &eh, job_state &job) {
  const job_driver_state &d = *job.driver;
  if (d.run_number != d.last_run_number)
    return;
  if (d.position_text == "APPEND" && d.run_number >= 1 && output_to_file(job))
    io_write_line(report_file_unit, " Best LogL " + trimmed_text(job.cdt->best_logl_text));
  if (job.cdt->kcv >= 1)
    table_cross_validation(eh, job);
}

} // namespace ondrel
