/*
 * Carries a model-fit job's data from the input file to a summarised and, for cross-validation,
 * split set of records. The stages share the job's option record, model tables and job_data:
 * stage_data fills job_data, and the summary and cross-validation stages read the records, level
 * order and key tables it left there, so it has to run before them. The work itself is done by the
 * routines called here; a stage mostly gathers their inputs and decides whether they run. Failures
 * travel through the error handler, whose terminate flag is tested before steps that depend on an
 * earlier result.
 */
#include "job/stages/data_stages.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/k7vcormsg.hpp"
#include "job/checks/cross_validation.hpp"
#include "job/checks/driver_checks.hpp"
#include "job/checks/job_checks.hpp"
#include "job/core_data_type.hpp"
#include "job/data/adjust_data_summary.hpp"
#include "job/data/job_data.hpp"
#include "job/data/read_data_file.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_stage_support.hpp"
#include "job/job_state.hpp"
#include "job/ordering/reordd.hpp"
#include "job/output_files.hpp"
#include "job/summary/aiddis.hpp"
#include "job/summary/aidsum.hpp"
#include "json_access/marker_data_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

void stage_grid_switch(error_handler &eh, job_state &job) {
  set_grid_completion(eh, *job.cdt, *job.model);
}

void stage_data(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  timed(job, "READ_DATA_FILE", [&] {
    read_data_file(eh, *job.call.ct, *job.call.json, job.call.root, job.driver->P_DATA_DESCRIPTION, cdt,
                   *job.model, jd, job.driver->path_text, job.driver->output_folder);
  });
  // Nothing below may run on a failed read, because the transformation lists, level tables and
  // record count all come from it.
  if (eh.terminate)
    return;
  if (cdt.number_of_transformations >= 1)
    checktrn(eh, cdt.LREAD, cdt.number_of_transformations, jd.transformation_codes,
             jd.transformation_targets);
  // Levels are reordered when there is at least one to recode; a failure here returns before the
  // record count is stored.
  if (cdt.level_recoding_size >= 1) {
    reordd(eh, jd.level_order, jd.level_columns, cdt.FCTRLL, cdt.number_of_keyed_factors, jd.FLLKEY,
           cdt.level_recoding_size);
    if (eh.terminate)
      return;
  }
  cdt.data_settings(3) = jd.records_read;
  // Later stages pass the level order on whether or not anything was recoded, so a job without one
  // gets an allocated table of two rows and no columns.
  if (!jd.level_order.allocated())
    jd.level_order.allocate(1, 2, 1, 0);
}

void stage_threshold_models(error_handler &eh, job_state &job) {
  set_threshold_model(eh, *job.call.ct, *job.cdt, *job.model, *job.data);
}

namespace {
// Views the first count entries of a list, cut to what the list holds: a count of 5 on 3 entries
// gives 3, and a negative count or an unallocated list gives an empty view. The view points into
// the array, so the array must not be reallocated while the view is in use.
template <class T> std::span<const T> listed(const farray1<T> &a, i8b count) {
  const i8b n = a.allocated() ? std::clamp<i8b>(count, 0, a.size()) : 0;
  return std::span<const T>(a.data(), static_cast<std::size_t>(n));
}
} // namespace

void stage_data_summary(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  model_tables &mt = *job.model;
  // The first response's factor number, or 0 when the model has no response.
  const i8b y = cdt.response_count >= 1 && cdt.response_factors.size() >= 1 ? cdt.response_factors(1) : 0;
  // Data fields are numbered one above the factor's INTER(3) entry, so an entry of 4 means field
  // 5; 0 stands for no field. The range test keeps INTER from being indexed outside the factor
  // table.
  const i8b response_field = y >= 1 && y <= mt.NFACT ? mt.INTER(3, y) + 1 : 0;
  adjust_data_summary(eh, jd.data_summary, cdt.LBIN, jd.records_retained, 0, jd.missing_counts,
                      response_field, jd.zero_counts);
  if (eh.terminate)
    return;
  k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
  const auto field_of = [&](i8b k) { return k >= 1 && k <= mt.NFACT ? mt.INTER(3, k) + 1 : 0; };
  std::vector<i8b> trait_fields;
  // A response whose factor is out of range still adds a 0, so response r stays at index r-1 of
  // the list.
  for (i8b r = 1; r <= cdt.response_count && r <= cdt.response_factors.size(); ++r)
    trait_fields.push_back(field_of(cdt.response_factors(r)));
  // Several members are derived here. An mv term index of 3 is passed as 4, while zero or a
  // negative index becomes 0. With 4 declared factors the level test limit is 5, and without a
  // declaration list it is -1. The trait count is the larger of NTRAIT and the number of
  // responses.
  aidsum_args a{.model = job.model,
                .FSTAT = &jd.data_summary,
                .missing_counts = &jd.missing_counts,
                .zero_counts = &jd.zero_counts,
                .trcode = &jd.field_factor_slot,
                .FLLKEY = &jd.FLLKEY,
                .FCTRLL = &cdt.FCTRLL,
                .integer_labels = &jd.level_columns,
                .LEVORD = &jd.level_order,
                .known_matrices = &cdt.known_matrices,
                .SPREG_count = &jd.SPREG_count,
                .SPREG = &jd.SPREG,
                .qtl_weights = &jd.qtl_weights,
                .variate_mean = &jd.variate_mean,
                .pedigree_size = cdt.pedigree_size,
                .records = jd.records_retained,
                .weight_field_1 = cdt.weight_column,
                .offset_field = field_of(cdt.offset_factor),
                .weight_factor = cdt.weight_factor,
                .mv_factor_plus_1 = cdt.mv_term_index >= 1 ? cdt.mv_term_index + 1 : 0,
                .missing_value_action = cdt.missing_values,
                .traits = std::max(cdt.NTRAIT, cdt.response_count),
                .i_hint_limit = cdt.LBIN,
                // Factors the variable descriptions declared are held to their declared levels.
                .level_test_limit = jd.factor_marker.allocated() ? jd.factor_marker.size() + 1 : -1,
                .trait_fields = trait_fields,
                // The transformation list names marker groups and places qtl() terms (codes 68 and 70).
                .qualifier_values = listed(jd.transformation_values, cdt.number_of_transformations),
                .qualifier_factors = listed(jd.transformation_targets, cdt.number_of_transformations),
                .qualifier_codes = listed(jd.transformation_codes, cdt.number_of_transformations),
                .marker_map = &jd.transformation_arrays,
                .record_store = &jd.records,
                .number_of_keyed_factors = cdt.number_of_keyed_factors,
                .level_recoding_size = cdt.level_recoding_size,
                .nfields = jd.records.max_nval,
                .default_knots = cdt.knots,
                .regular_points = cdt.ppoints,
                .bisquare_grids = &jd.bisquare_grids,
                .spline_scale = cdt.scale};
  // A marker set counts as present when it has both ids and markers; otherwise these two members
  // keep their defaults.
  if (job.markers != nullptr && job.markers->ids > 0 && job.markers->markers > 0) {
    a.markers_present = true;
    a.markers = job.markers->markers;
  }
  aidsum(eh, *job.call.ct, a);
  // The further display needs a completed summary, the summary option at 1 or more, and a job that
  // writes output files.
  if (eh.terminate || cdt.summary < 1 || !output_to_file(job))
    return;
  aiddis(eh, {.records = &jd.records,
              .level_order = &jd.level_order,
              .number_of_keyed_factors = cdt.number_of_keyed_factors,
              .FLLKEY = &jd.FLLKEY,
              .level_recoding_size = cdt.level_recoding_size,
              .zero_counts = &jd.zero_counts,
              .FSTAT = &jd.data_summary,
              .model = job.model,
              .nfields = jd.records.max_nval,
              .nrec = jd.records_retained,
              .title = job.driver->title,
              .base_name = cdt.base_name});
}

// The handler is unnamed because the routine called here does not take it, so this stage reports
// nothing through it.
void stage_binomial_counts(error_handler &, job_state &job) {
  set_binomial_counts(*job.cdt, *job.model, *job.data);
}

void stage_cross_validation_split(error_handler &eh, job_state &job) {
  // From the second run on, the stage leaves the job's data and options as they are and makes no
  // split.
  if (job.driver->run_number >= 2)
    return;
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  const crossval_records in{.records = &jd.records,
                            .level_order = &jd.level_order,
                            .number_of_keyed_factors = cdt.number_of_keyed_factors,
                            .FLLKEY = &jd.FLLKEY,
                            .level_recoding_size = cdt.level_recoding_size,
                            .count = jd.records_retained,
                            .LBIN = cdt.LBIN};
  crossvala(eh, job.driver->run_number, in, cdt.level_fold, cdt.cv_effects, *job.model, jd.filter_field,
            jd.exclude_value, cdt.kcv);
  if (!eh.terminate)
    k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
}

} // namespace ondrel
