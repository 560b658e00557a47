#include "job/stages/design_stages.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/aidsgn.hpp"
#include "job/design/design_tables.hpp"
#include "job/design/equation_order.hpp"
#include "job/design/factor_constants.hpp"
#include "job/design/quadrature_rows.hpp"
#include "job/job_state.hpp"
#include "json_access/marker_data_type.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <limits>

namespace ondrel {

namespace {

bool have_design_record(error_handler &eh, const job_state &job) {
  if (job.design != nullptr)
    return true;
  eh.eht_add({.message = "the job has no record of its design matrix", .etype = ehs_internal});
  return false;
}

// The per-position lists hold at least NFACT entries, new ones 0.
template <class T> void cover_positions(error_handler &eh, farray1<T> &a, i8b n) {
  if (a.allocated() && a.size() >= n)
    return;
  if constexpr (std::is_same_v<T, wp>)
    reallocate_real_wp_1d(eh, a, {.upper = n, .keep = true, .fill = 0.0});
  else
    reallocate_integer_i8b_1d(eh, a, {.upper = n, .keep = true, .fill = 0});
}

bool cover_all_positions(error_handler &eh, job_state &job) {
  model_tables &mt = *job.model;
  design_tables &dt = *job.design;
  const i8b n = std::max<i8b>({mt.NFACT, mt.NFACTP, 1});
  cover_positions(eh, mt.NEWORD, n);
  cover_positions(eh, mt.TERMLINK, n);
  cover_positions(eh, mt.TERMINIT, n);
  cover_positions(eh, dt.SPMARK, n);
  cover_positions(eh, dt.SUBMDS, n);
  return !eh.terminate;
}

} // namespace

void design_factor_constants(error_handler &eh, job_state &job) {
  model_tables &mt = *job.model;
  initialise_inter_faconst(eh, mt.NFACT, job.cdt->pedigree_size, mt.FLEVEL, mt.NLEV, mt.INTER, mt.FACONST,
                           mt.FACTOR);
}

void design_factor_information(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job))
    return;
  model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  reallocate_factor_information(eh, mt.NFACT, mt);
  if (eh.terminate || !cover_all_positions(eh, job))
    return;
  const i8b terms = std::max<i8b>(mt.NFACTP, 0);
  for (i8b k = terms + 1; k <= mt.NEWORD.ubound(); ++k)
    mt.NEWORD(k) = 0;
  reallocate_integer_i8b_1d(eh, cdt.term_sizes, {.upper = terms, .keep = true, .fill = 0});
  if (eh.terminate)
    return;
  if (cdt.impute <= 0)
    for (i8b k = 1; k <= terms; ++k)
      cdt.term_sizes(k) = 0;
  i8b largest = std::numeric_limits<i8b>::min();
  for (i8b k = 1; k <= terms; ++k)
    largest = std::max(largest, cdt.term_sizes(k));
  cdt.largest_term_size = largest;
}

void design_mv_term_last(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job) || !cover_all_positions(eh, job))
    return;
  model_tables &mt = *job.model;
  shift_mv_to_end(mt.NFACTP, mt.INTER, mt.NEWORD, mt.TERMLINK, job.design->SPMARK, mt.TERMINIT);
}

void design_term_order(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job) || !cover_all_positions(eh, job))
    return;
  model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  design_tables &dt = *job.design;
  reorder_model_terms(eh, *job.call.ct, mt, cdt.design == 0, cdt.dense, cdt.gdense, dt.SPMARK, dt.marker_flag,
                      dt.SUBMDS);
}

void design_equation_layout(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job) || !cover_all_positions(eh, job))
    return;
  model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  design_tables &dt = *job.design;
  const aidata_setup_inputs in{.NFACT = mt.NFACT,
                               .NDENSE = cdt.dense,
                               .matrix_limit = std::max<i8b>(2, cdt.known_matrices.NAINV + 1),
                               .NTRAIT = std::max<i8b>(cdt.response_count, 1),
                               .gdense = cdt.gdense,
                               .distribution_1 = cdt.family_code[0],
                               .distribution_2 = cdt.family_code[1],
                               .maxiterations = cdt.maxiterations};
  equation_layout layout;
  more_aidata_setup(eh, in, mt, cdt.step_size, layout, mt.NFACTP, dt.PCONSTR, dt.term_sizes);
  // Equation 1 is the response's: a model whose terms were all dropped, or have no levels, forms none
  // beside it, and the solver and the results have nothing to work on.
  if (!eh.terminate && layout.NEQ <= 1) {
    eh.eht_add({.message = "a model that forms no equations (every fixed and random term dropped, or none "
                           "with levels) is not implemented yet",
                .etype = ehs_error,
                .ecode = ehc_not_implemented,
                .terminate = true});
    return;
  }
  dt.NEQ = layout.NEQ;
  dt.NEQD = layout.NEQD;
  dt.NEQF = layout.NEQF;
  dt.NRANDT = layout.NRANDT;
  dt.KFRAND = layout.KFRAND;
}

// The bases of the covariate-function terms (spl, pol, leg), the points of fac terms and the MBF tables
// (mbf), as the data summary registered them: entry q of the register is column q. Entries of other
// kinds stay 0 (no basis) until their design rows are checked against a fit.
static void fill_basis_refs(const model_tables &mt, const job_data &jd, farray2<i8b> &refs) {
  const i8b count = jd.SPREG.allocated() ? std::min<i8b>(jd.SPREG_count, jd.SPREG.ubound(2)) : 0;
  refs.allocate(1, 3, 1, std::max<i8b>(count, 0));
  for (i8b q = 1; q <= count; ++q)
    for (i8b r = 1; r <= 3; ++r)
      refs(r, q) = 0;
  for (i8b t = 1; t <= mt.NFACT; ++t) {
    const i8b kind = mt.INTER(1, t), q = mt.INTER(2, t);
    if ((kind == -3 || kind == -5 || kind == -7 || kind == -13 || kind == -24) && q >= 1 && q <= count)
      for (i8b r = 1; r <= 3 && r <= jd.SPREG.ubound(1); ++r)
        refs(r, q) = jd.SPREG(r, q);
  }
}

void design_formation(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job))
    return;
  model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  design_tables &dt = *job.design;
  // The thresholds of an ordinal response are its traits: every record gives one row per threshold,
  // each reading the same response (coded 1 when the category is the threshold's), or threshold j the
  // j-th variable of a list.
  const bool thresholds = cdt.family_code[0] == glm_dist_cumulative;
  const i8b ntraits = thresholds ? std::max<i8b>(cdt.NTRAIT, 1) : std::max<i8b>(cdt.response_count, 1);
  const i8b given = std::max<i8b>(cdt.response_count, 1);
  if (!cdt.response_factors.allocated() || cdt.response_factors.size() < given) {
    eh.eht_add({.message = "the design matrix needs the responses of the model", .etype = ehs_internal});
    return;
  }
  std::vector<i8b> response_factor(static_cast<std::size_t>(ntraits)), response_field(response_factor.size());
  for (i8b t = 1; t <= ntraits; ++t) {
    const i8b f = cdt.response_factors(std::min(t, given));
    response_factor[static_cast<std::size_t>(t - 1)] = f;
    response_field[static_cast<std::size_t>(t - 1)] = f >= 1 && f <= mt.NFACT ? mt.INTER(3, f) + 1 : 0;
  }
  // The mv term, when the model has one, numbers the missing responses; without one a multivariate
  // analysis keeps the rows of its missing traits (-1) or drops them (-2), as the driver coded it.
  i8b mvf = ntraits >= 2 && cdt.mv_term_index < 0 ? cdt.mv_term_index : 0;
  for (i8b k = 1; k <= mt.NFACTP; ++k)
    if (const i8b f = mt.NEWORD(k); f >= 1 && f <= mt.NFACT && mt.INTER(1, f) == inter_mv_estimates)
      mvf = f;
  fill_basis_refs(mt, jd, dt.basis_refs);
  const auto generalised = [](i8b code) { return code != 0 && code != 1; };
  aidsgn_inputs in{.ct = job.call.ct,
                   .otst = job.call.otst,
                   .records = &jd.records,
                   .level_order = &jd.level_order,
                   .FLLKEY = &jd.FLLKEY,
                   .number_of_keyed_factors = cdt.number_of_keyed_factors,
                   .level_recoding_size = cdt.level_recoding_size,
                   .nrec = jd.records.max_recno,
                   .nfields = jd.records.max_nval,
                   .ntraits = ntraits,
                   .response_factor = fspan1<const i8b>(response_factor),
                   .response_field = fspan1<const i8b>(response_field),
                   .terms = fspan1<const i8b>(mt.NEWORD.data(), 1, mt.NFACTP),
                   .known = &cdt.known_matrices,
                   .basis_refs = &dt.basis_refs,
                   .bisquare_grids = &jd.bisquare_grids,
                   .max_pedigree_id = cdt.pedigree_size,
                   .mvf = mvf,
                   .dmv = cdt.missing_values,
                   .K = dt.weight_stride,
                   .weight_field = cdt.weight_column,
                   // A quadrature model's first term holds the effect's covariates in its q(q+1)/2
                   // columns: each data row keeps an entry there, 0 included, that the quadrature pass
                   // rewrites (a covariate's zero would otherwise leave no entry).
                   .leading_switch = cdt.quadrature_factor >= 1 ? 1 : 0,
                   .leading_size = cdt.quadrature_factor >= 1 ? cdt.quadrature_dimensions : 0,
                   .generalised = generalised(cdt.family_code[0]) || generalised(cdt.family_code[1]),
                   .write_design = cdt.design != 0,
                   .design_columns = dt.NEQ,
                   .design_file_base = cdt.base_name};
  // snp terms read the job's marker set; without one they are missing in every record.
  if (job.markers != nullptr && job.markers->ids > 0 && job.markers->markers > 0)
    in.markers = job.markers;
  // The equations are laid out: what the fit will hold at least is known before any of it is asked for.
  // The design store starts with room for the response and one entry per term in every row.
  const double rows =
      static_cast<double>(std::max<i8b>(jd.records.max_recno, 0)) * static_cast<double>(ntraits);
  const double entries = rows * static_cast<double>(std::max<i8b>(mt.NFACTP, 0) + 1);
  if (!memory_for(
          eh, fit_memory_estimate(rows, entries, static_cast<double>(dt.NEQ), static_cast<double>(dt.NEQD)),
          "the design and the mixed-model equations (" + to_string_integer_i8b(dt.NEQ) + " equations, " +
              to_string_integer_i8b(dt.NEQD) + " of them dense, " +
              to_string_integer_i8b(jd.records.max_recno) + " records)"))
    return;
  aidsgn(eh, in, mt, dt.design, dt.nrows, dt.row_weights);
  dt.nrows_data = dt.nrows;
  dt.rows_per_record = ntraits;
}

void design_quadrature(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job))
    return;
  const model_tables &mt = *job.model;
  const core_data &cdt = *job.cdt;
  design_tables &dt = *job.design;
  setup_quadrature_points(eh, cdt.quadrature_factor, cdt.quadrature_dimensions, cdt.quadrature_total,
                          std::max<i8b>(cdt.response_count, 1), cdt.quadrature_points, mt, dt);
}

void design_close(error_handler &eh, job_state &job) {
  if (!have_design_record(eh, job))
    return;
  design_mtx &store = job.design->design;
  if (store.capacity() < store.nentries + 1) {
    store.dmt_resize_to(eh, store.nentries, true);
    if (eh.terminate)
      return;
  }
  store.dmt_finalise();
  job.cdt->fit_failure_count = 0;
}

} // namespace ondrel
