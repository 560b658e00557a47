#include "job/stages/structure_stages.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/k7verrlev.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/checks/driver_checks.hpp"
#include "job/checks/job_checks.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_tables.hpp"
#include "job/initial_values/force_gamma_initial_values.hpp"
#include "job/initial_values/store_initial_values_table.hpp"
#include "job/initial_values/structurecheck.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_stage_support.hpp"
#include "job/job_state.hpp"
#include "job/restart/variance_parameter_files.hpp"
#include "job/structures/aivcc.hpp"
#include "job/structures/default_sections.hpp"
#include "job/structures/handle_vcc_constraints.hpp"
#include "job/structures/handle_vcm.hpp"
#include "job/structures/later_structure_steps.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/structure_formation.hpp"
#include "job/structures/structure_sections.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_print.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {

// What the structure sections read of the design and of the data; the arrays the spans point into
// live here for the length of the stage.
struct section_input_store {
  structure_section_inputs in;
  default_section_inputs sections;
  farray1<i8b> blocks;        // per position: no term is left out of the coded equation count
  farray1<i8b> record_map;    // filled by the record-weight step
  std::vector<wp> weights;    // one per design row of the data
  std::vector<i8b> positions; // of each data row's response among the design values
  farray1<i8b> owner;         // the term that owns each of the terms' own parameters
  farray1<i8b> groups, ties;  // equality groups and ties of the initial values
  // The residual model the job gave, and the records the sort into its layout reads and moves.
  residual_inputs residual;
  rcov_completion completion;
  record_layout layout;
  std::vector<i2b> label_flags;    // per factor: 1 when its levels are labels
  farray1<i8b> record_order;       // input number of each record after the sort
  power_structure_inputs power;    // the records the coordinates of distance structures come from
  std::vector<i8b> factor_entries; // per special-term register entry: its known matrix
};

namespace {

// Moves the records, their design rows, weights and response positions into the order the residual's
// layout asks for: position k takes input record order[k-1]. Rows after the data's (quadrature rows)
// stay where they are.
void reorder_job_records(error_handler &eh, job_state &job, section_input_store &s,
                         std::span<const i8b> order) {
  const i8b n = static_cast<i8b>(order.size());
  design_tables &dt = *job.design;
  design_mtx &d = dt.design;
  data_store &records = job.data->records;
  const i8b nfields = std::max<i8b>(records.max_nval, 0);
  const auto row_end = [&](i8b r) { return r < dt.nrows ? d.row_starts(r + 1) : d.nentries; };
  std::vector<wp> values, fields;
  std::vector<i8b> columns, starts;
  if (!alloc_guarded(eh, n, sat_mul(3, d.nentries) + sat_mul(nfields, n) + n, sizeof(wp), [&] {
        values.reserve(static_cast<std::size_t>(d.nentries));
        columns.reserve(static_cast<std::size_t>(d.nentries));
        starts.reserve(static_cast<std::size_t>(n));
        if (!records.in_core)
          fields.assign(static_cast<std::size_t>(nfields * n), 0.0);
      }))
    return;
  // The design rows: the entries of the data's rows are rewritten in place, row after row.
  const i8b base = d.row_starts(1);
  for (i8b k = 1; k <= n; ++k) {
    const i8b from = order[static_cast<std::size_t>(k - 1)];
    starts.push_back(base + static_cast<i8b>(values.size()));
    for (i8b e = d.row_starts(from) + 1; e <= row_end(from); ++e) {
      values.push_back(d.values(e));
      columns.push_back(d.columns(e));
    }
  }
  for (i8b k = 1; k <= n; ++k)
    d.row_starts(k) = starts[static_cast<std::size_t>(k - 1)];
  for (std::size_t e = 0; e < values.size(); ++e) {
    d.values(base + 1 + static_cast<i8b>(e)) = values[e];
    d.columns(base + 1 + static_cast<i8b>(e)) = columns[e];
  }
  const i8b K = std::max<i8b>(dt.weight_stride, 1);
  if (dt.row_weights.allocated() && dt.row_weights.ubound() >= K * n)
    reorder_records(std::span<wp>(&dt.row_weights(1), static_cast<std::size_t>(K * n)), K, order);
  reorder_records(std::span<wp>(s.weights.data(), static_cast<std::size_t>(n)), 1, order);
  for (i8b r = 1; r <= n; ++r)
    s.positions[static_cast<std::size_t>(r - 1)] = d.row_starts(r);
  // The record store, its raw fields (levels as read).
  if (records.in_core && records.data.allocated()) {
    reorder_records(std::span<wp>(records.data.data(), static_cast<std::size_t>(records.data.size())),
                    records.data.ubound(1) - records.data.lbound(1) + 1, order);
    return;
  }
  const job_data &jd = *job.data;
  for (i8b r = 1; r <= n && !eh.terminate; ++r)
    records.dst_read_row(eh, jd.level_order,
                         std::span<wp>(fields.data() + (r - 1) * nfields, static_cast<std::size_t>(nfields)),
                         r, 0, jd.FLLKEY, 0, nfields);
  for (i8b k = 1; k <= n && !eh.terminate; ++k)
    records.dst_write_row(
        eh,
        std::span<const wp>(fields.data() + (order[static_cast<std::size_t>(k - 1)] - 1) * nfields,
                            static_cast<std::size_t>(nfields)),
        k, nfields);
}

// The residual model the job gave: what its sections read, and the records its layout sorts.
bool residual_section_inputs(error_handler &eh, job_state &job, section_input_store &s) {
  const design_tables &dt = *job.design;
  const model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  structure_tables &st = *job.structures;
  job_data &jd = *job.data;
  const i8b rows = dt.nrows_data;
  // Several traits give one design row per record and trait (design_section_inputs checked the
  // layout); otherwise the records and the design rows must be the same.
  const i8b traits = std::max<i8b>(cdt.NTRAIT, 1);
  const i8b records = rows / traits;
  if ((dt.rows_per_record > 1 && dt.rows_per_record != traits) || jd.records.max_recno != records) {
    eh.eht_add(
        {.message = "a residual model on records that do not each give one design row is not implemented yet",
         .ecode = ehc_not_implemented,
         .terminate = true});
    return false;
  }
  // The record weights of a weighted or generalised model are laid down before the sort, and which of
  // a sectioned residual's structures weigh the records is not settled: such a residual is not fitted.
  // Thresholds: the records keep their order (several traits are not sorted) and the known weight
  // blocks are the residual's first structure; the pass forms them from the records' totals too.
  // Several traits of a generalised model: the records keep their order too, and the working-variate
  // pass rewrites every value's weight (a binomial total among them) before each iteration.
  const bool thresholds = cdt.family_code[0] == glm_dist_cumulative && traits > 1;
  const bool several_generalised = traits > 1 && !thresholds && cdt.response_count == traits &&
                                   !is_normal_dist_with_identity_link(cdt.family_code[0], cdt.link_code[0],
                                                                      cdt.family_code[1], cdt.link_code[1]);
  if (!several_generalised &&
      (((cdt.weight_column > 0 || cdt.total_column_2 > 0) && !thresholds) ||
       (!thresholds && !is_normal_dist_with_identity_link(cdt.family_code[0], cdt.link_code[0])))) {
    eh.eht_add({.message = "a residual model on a weighted or generalised model is not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return false;
  }
  s.residual = residual_inputs{
      .NDATA = records,
      .NTRAIT = traits,
      .family = cdt.family_code[0],
      .link = cdt.link_code[0],
      .weight_fields = {cdt.weight_column, cdt.total_column_2},
      .weight_codes = {cdt.family_code[0], cdt.link_code[0], cdt.family_code[1], cdt.link_code[1]},
      // A residual of several traits carries the traits' variances: its section scale is held at 1.
      // A two-field factor's fields are coded as 100 a + b, so both must stay below 100.
      .settings = {.residual_terms = st.NRTERM,
                   .field_limit = std::min<i8b>(std::max<i8b>(job.data->records.max_nval, 0), 98),
                   .reference_order = traits,
                   .trait_count = traits,
                   .scale_rule = traits > 1 ? 1 : 0}};
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  if (!alloc_guarded(eh, nfact, nfact + rows, sizeof(i8b), [&] {
        s.label_flags.assign(static_cast<std::size_t>(nfact), 0);
        s.record_order.allocate(1, rows, 0);
      }))
    return false;
  for (i8b f = 1; f <= nfact; ++f) {
    const i8b field = mt.NLEV(f) >= 1 ? mt.INTER(3, f) + 1 : 0;
    const i8b slot = field >= 1 && jd.field_factor_slot.allocated() && field <= jd.field_factor_slot.ubound()
                         ? jd.field_factor_slot(field)
                         : 0;
    if (slot >= 1 && jd.FLLKEY.allocated() && slot <= jd.FLLKEY.ubound(2) &&
        jd.FLLKEY(5, slot) == keyed_string_factor)
      s.label_flags[static_cast<std::size_t>(f - 1)] = 1;
  }
  s.completion = rcov_completion{.mv_switch = traits,
                                 .asmv = cdt.asmv,
                                 .ASUVFLAG = cdt.asmv > 0 ? cdt.asmv : st.ASUVFLAG,
                                 .label_flags = s.label_flags,
                                 .known = &cdt.known_matrices,
                                 .known_count = &cdt.ainv_part_count,
                                 .sigma_completion = true,
                                 .layout = &s.layout};
  s.layout = record_layout{.units = rows,
                           .records = rows,
                           .fields = std::max<i8b>(jd.records.max_nval, 0),
                           .idlim = cdt.idlimit,
                           .order = &s.record_order,
                           .read = {},
                           .reorder = {}};
  s.layout.read = [&jd, &cdt](error_handler &e, i8b record, std::span<wp> buffer) {
    jd.records.dst_read_row(e, jd.level_order, buffer.subspan(1), record, cdt.number_of_keyed_factors,
                            jd.FLLKEY, cdt.level_recoding_size, static_cast<i8b>(buffer.size()) - 1);
  };
  s.layout.reorder = [&job, &s](error_handler &e, std::span<const i8b> order) {
    reorder_job_records(e, job, s, order);
  };
  // The sort moves one design row per record: a residual of several traits that needs it is refused.
  if (traits > 1)
    s.completion.layout = nullptr;
  s.in.residual = &s.residual;
  s.in.completion = &s.completion;
  return true;
}

} // namespace

// The user's starting values and constraints, applied when the sections have formed the parameters;
// every parameter gets its label in the job's parameter description list.
void apply_initial_values(error_handler &eh, job_state &job, section_input_store &s) {
  structure_tables &st = *job.structures;
  const model_tables &mt = *job.model;
  const design_tables &dt = *job.design;
  const core_data &cdt = *job.cdt;
  const i8b nterms = std::max<i8b>(mt.NFACTP, 0);
  const i8b n = std::max<i8b>(st.NGAMMA, nterms);
  if (!alloc_guarded(eh, 3 * (n + 1), 3 * (n + 1), sizeof(i8b), [&] {
        s.owner.allocate(1, std::max<i8b>(nterms, 1), 0);
        s.groups.allocate(1, n + 1, 0);
        s.ties.allocate(1, n + 1, 0);
      }))
    return;
  if (!st.term_links.allocated() || st.term_links.ubound() < nterms || !dt.term_sizes.allocated() ||
      dt.term_sizes.ubound() < nterms || mt.NEWORD.ubound() < nterms) {
    eh.eht_add({.message = "the initial values need the model terms of the sections", .etype = ehs_internal});
    return;
  }
  // Term k's own scale parameter is parameter k; the store names a term by its factor.
  for (i8b k = 1; k <= nterms; ++k)
    s.owner(k) = mt.NEWORD(k);
  std::vector<i8b> skip(static_cast<std::size_t>(std::max<i8b>(nterms, 1)), 0);
  const auto span_of = [](const farray1<i8b> &a, i8b upper) { return fspan1<const i8b>(a.data(), 1, upper); };
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  const varcomp_fit_state labelling{.NSECT = st.NSECT,
                                    .NRSTRUC = st.NDIM,
                                    .SECTIONS = st.NRSECT,
                                    .GGROUP = span_of(s.groups, s.groups.ubound()),
                                    .nterms = nterms,
                                    .term_struct = span_of(st.term_links, nterms),
                                    .term_sizes = span_of(dt.term_sizes, nterms),
                                    .term_name = span_of(mt.NEWORD, nterms),
                                    .term_skip = fspan1<const i8b>(skip.data(), 1, nterms),
                                    .FACTOR = fspan1<const std::string>(mt.FACTOR.data(), 1, nfact),
                                    .FLEVEL = fspan1<const i8b>(mt.FLEVEL.data(), 1, nfact),
                                    .INTER = mt.INTER,
                                    .model_names = model_names_by_code(cdt.variance_model_names),
                                    .NUNITS = dt.nrows_data,
                                    .weight_indicator = cdt.weight_column > 0 ? 1 : 0};
  const model_factor_view factors{.NFACT = nfact, .FACTOR = labelling.FACTOR, .FLEVEL = labelling.FLEVEL};
  force_gamma_initial_values(eh, *job.call.ct, *job.call.json, job.call.root, st, nterms,
                             fspan1<const i8b>(s.owner.data(), 1, nterms), factors,
                             {.links = &st.term_links, .groups = &s.groups, .ties = &s.ties}, *job.ivals,
                             job.driver->parameter_labels, labelling, job.cdt->known_matrices);
}

bool design_section_inputs(error_handler &eh, job_state &job, section_input_store &s) {
  const design_tables &dt = *job.design;
  const model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  // A univariate job whose earlier stages left no trait count has one trait per response variate.
  if (cdt.NTRAIT < 1)
    cdt.NTRAIT = std::max<i8b>(cdt.response_count, 1);
  const i8b traits = cdt.NTRAIT;
  // Several traits are checked end to end as such or as one stacked trait (generalised traits are
  // stacked), and for the thresholds of one ordinal response.
  const bool thresholds = cdt.family_code[0] == glm_dist_cumulative;
  if (traits > 1 && (thresholds ? cdt.asmv != 0 : cdt.asmv > 1)) {
    stage_not_built(eh, "the variance-structure sections of thresholds with an mv term, or of several traits "
                        "stacked in groups (asmv above 1)");
    return false;
  }
  const i8b rows = dt.nrows_data;
  const design_mtx &d = dt.design;
  if (rows < 1 || !d.row_starts.allocated() || d.row_starts.ubound() < rows || !d.values.allocated()) {
    eh.eht_add({.message = "the variance-structure sections need the design matrix of the data",
                .etype = ehs_internal});
    return false;
  }
  // Several traits: the design holds one row per record and trait, trait fastest, a missing trait's
  // row kept with a missing response. The working-variate pass of generalised traits numbers its values
  // so; rows dropped would pair later rows with other records' traits. Generalised traits are analysed as
  // one stacked trait, whose residual reads every row as a value: an mv term's equations take a missing
  // value out (its record's other values stay); without one it would be fitted as a value.
  const bool generalised_traits = traits > 1 && !thresholds &&
                                  !is_normal_dist_with_identity_link(cdt.family_code[0], cdt.link_code[0],
                                                                     cdt.family_code[1], cdt.link_code[1]);
  if (generalised_traits && rows != traits * job.data->records.max_recno) {
    stage_not_built(eh, "several responses of a generalised model whose records do not each give a row per "
                        "response");
    return false;
  }
  if (generalised_traits && cdt.mv_term_index < 1 && d.row_starts.ubound() >= rows)
    for (i8b r = 1; r <= rows; ++r)
      if (d.row_starts(r) + 1 <= d.nentries && d.values(d.row_starts(r) + 1) == missing_value) {
        stage_not_built(eh, "several responses of a generalised model with missing values and no mv term");
        return false;
      }
  if (rows % traits != 0) {
    eh.eht_add({.message = "the design holds " + std::to_string(rows) + " rows, not whole records of " +
                           std::to_string(traits) + " traits",
                .etype = ehs_internal});
    return false;
  }
  const i8b terms = std::max<i8b>(mt.NFACTP, 0);
  if (!alloc_guarded(eh, rows, 2 * rows, sizeof(wp), [&] {
        s.weights.assign(static_cast<std::size_t>(rows), 1.0);
        s.positions.assign(static_cast<std::size_t>(rows), 0);
        s.blocks.allocate(1, std::max<i8b>(terms, 1), 0);
      }))
    return false;
  const i8b K = std::max<i8b>(dt.weight_stride, 1);
  i8b negative = 0;
  for (i8b r = 1; r <= rows; ++r) {
    s.positions[static_cast<std::size_t>(r - 1)] = d.row_starts(r);
    if (dt.row_weights.allocated() && K * r <= dt.row_weights.ubound())
      s.weights[static_cast<std::size_t>(r - 1)] = dt.row_weights(K * r);
    negative += s.weights[static_cast<std::size_t>(r - 1)] < 0.0 ? 1 : 0;
  }
  // A negative weight would give its record a negative residual variance: the fit would be of no model.
  if (negative > 0 && cdt.weight_column > 0 &&
      is_normal_dist_with_identity_link(cdt.family_code[0], cdt.link_code[0])) {
    const i8b f = cdt.weight_factor;
    const std::string name =
        f >= 1 && f <= mt.NFACT && f <= mt.FACTOR.size() ? std::string(rtrim_view(mt.FACTOR(f))) : "";
    eh.eht_add({.message = "the weight variable " + name + " holds " + std::to_string(negative) +
                           " negative value(s); a record's weight must be 0 or more",
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
    return false;
  }
  const structure_tables &st = *job.structures;
  s.sections = default_section_inputs{
      .cells = rows,
      .structure_columns = 0,
      .dimension_count = std::max<i8b>(st.NDIM, 1),
      .responses = fspan1<const wp>(d.values.data(), 1, d.values.ubound()),
      .s0 = missing_value,
      // The record weights (of a weights variable or of binomial totals) make the section's structure
      // the weights matrix.
      .Ka = cdt.weight_column,
      .Kb = cdt.total_column_2,
      // A generalised model's residual is the record weights the
      // working-variate pass sets, its variance held at 1.
      .Kc = is_normal_dist_with_identity_link(cdt.family_code[0], cdt.link_code[0]) ? 0 : 1,
      .T = traits};
  structure_section_inputs &in = s.in;
  in.analysis_records = rows / traits;
  in.response_values = rows;
  in.record_map = &s.record_map;
  in.weights = fspan1<const wp>(s.weights.data(), 1, rows);
  in.responses = fspan1<const wp>(d.values.data(), 1, d.values.ubound());
  in.positions = fspan1<const i8b>(s.positions.data(), 1, rows);
  in.random_terms = std::max<i8b>(dt.NRANDT - 1, 0);
  in.dense_block = std::max<i8b>(dt.NEQD, 1);
  in.residual_given = st.NSECT > 0;
  in.sections = &s.sections;
  cdt.equation_count = dt.NEQ;
  in.apply_initial_values = [&job, &s](error_handler &e) { apply_initial_values(e, job, s); };
  job_data &jd = *job.data;
  // A two-field factor's coordinate table is the known matrix its register entry names.
  for (i8b e = 1; e <= jd.SPREG_count && jd.SPREG.allocated() && e <= jd.SPREG.ubound(2); ++e)
    s.factor_entries.push_back(jd.SPREG(1, e));
  s.power = power_structure_inputs{
      .data_cells = rows,
      .fields = std::max<i8b>(jd.records.max_nval, 0),
      .NFACT = mt.NFACT,
      .INTER = &mt.INTER,
      .factor_entries = s.factor_entries,
      .read = [&jd, &cdt](error_handler &e, i8b record, std::span<wp> row) {
        jd.records.dst_read_row(e, jd.level_order, row.subspan(1), record, cdt.number_of_keyed_factors,
                                jd.FLLKEY, cdt.level_recoding_size, static_cast<i8b>(row.size()) - 1);
      }};
  in.power = &s.power;
  // The thresholds' residual is their known weight blocks, which only the residual units:mthr(trait)
  // names: a default residual would fit the working variates with an estimated trait covariance instead.
  if (cdt.family_code[0] == glm_dist_cumulative && !in.residual_given) {
    eh.eht_add({.message = "For multinomial write \"residual units.mthr(Trait)\"",
                .etype = ehs_error,
                .terminate = true});
    return false;
  }
  return !in.residual_given || residual_section_inputs(eh, job, s);
}

namespace {

// Several traits analysed as one stacked trait (asuv, or an mv term) have one design row per record and
// trait, trait fastest: a residual fits them when it is one section of the records crossed with a trait
// structure in that order (units:diag(trait), id(units):us(trait), ...) or a plain identity over every
// row. The trait structure written first would pair each row with another record's trait, the default
// trait residual would treat the mv term's missing values twice: both are refused.
bool stacked_traits_residual_fits(error_handler &eh, const job_state &job, bool residual_given) {
  const core_data &cdt = *job.cdt;
  const structure_tables &st = *job.structures;
  const model_tables &mt = *job.model;
  const i8b traits = cdt.NTRAIT, rows = job.design->nrows_data;
  if (traits < 2 || cdt.asmv != 1)
    return true;
  const auto order = [&](i8b s) { return struc_at(st, struc_order, s); };
  // The code of the factor behind structure s, through the model-function terms over another factor
  // (-40, the factor in INTER(3)): -8 the traits, -9 the records.
  const auto code_of = [&](i8b s) -> i8b {
    i8b f = struc_at(st, struc_factor, s);
    for (i8b hops = 0; f >= 1 && f <= mt.NFACT && hops <= mt.NFACT; ++hops) {
      if (mt.INTER(1, f) != -40)
        return mt.INTER(1, f);
      f = mt.INTER(3, f);
    }
    return 0;
  };
  bool fits = false;
  if (residual_given && st.NSECT == 1 && st.NDIM == 2)
    fits = code_of(1) == -9 && code_of(2) == -8 && order(2) == traits && order(1) * traits == rows;
  else if (residual_given && st.NSECT == 1 && st.NDIM == 1)
    fits = order(1) == rows && struc_at(st, struc_class, 1) == 0;
  if (fits)
    return true;
  eh.eht_add({.message = std::string(residual_given ? "a residual model" : "the default residual") +
                         " of several traits analysed as one stacked trait (asuv or an mv term) other than "
                         "the records crossed with a trait structure is not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
  return false;
}

} // namespace

void stage_structure_sections(error_handler &eh, job_state &job) {
  if (!has_structure_record(eh, job) || !has_design_record(eh, job))
    return;
  core_data &cdt = *job.cdt;
  structure_tables &st = *job.structures;
  section_input_store s;
  if (!design_section_inputs(eh, job, s))
    return;
  s.completion.structure_capacity = 3 * s.in.random_terms + std::max<i8b>(st.NSECT, 1) * 2 + 5;
  // The sections grow STRUC to this bound themselves; the default sections allocate it anew.
  s.sections.structure_columns = 3 * s.in.random_terms + std::max<i8b>(st.NSECT, 1) * 2 + 5;
  section_terms terms{.mt = job.model,
                      .term_sizes = &job.design->term_sizes,
                      .blocks = &s.blocks,
                      .NFRSTG = cdt.NFRSTG,
                      .equations = cdt.equation_count};
  timed(job, "BIG_CHUNK_OF_AIDATA",
        [&] { job.driver->structure_status = big_chunk_of_aidata(eh, *job.call.ct, cdt, terms, st, s.in); });
  cdt.equation_count = terms.equations;
  cdt.variance_parameter_count = st.NGAMMA;
  if (job.driver->structure_status != 0) {
    job.driver->next = job_next::failure_report;
    return;
  }
  if (!eh.terminate && stacked_traits_residual_fits(eh, job, s.in.residual_given))
    apply_glm_dispersion(cdt, st);
}

namespace {

// The restart file or parameter-value table the run options name, read into the job's parameters
// before the fit; the ".tsv" template is written and the job's restart file left open. A job that
// writes no files and asks for nothing to be read does nothing here.
void variance_parameter_files(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const bool use_files = output_to_file(job);
  if (!use_files && cdt.restart == 0)
    return;
  structure_tables &st = *job.structures;
  const model_tables *mt = job.model;
  const design_tables *dt = job.design;
  if (mt == nullptr || dt == nullptr || !mt->FACTOR.allocated()) {
    eh.eht_add({.message = "the model tables are not set up", .etype = ehs_internal});
    return;
  }
  const i8b n = st.NGAMMA;
  i8b nt = std::max<i8b>(mt->NFACTP, 0);
  for (const farray1<i8b> *a :
       std::initializer_list<const farray1<i8b> *>{&st.term_links, &mt->NEWORD, &dt->term_sizes})
    nt = std::min(nt, a->allocated() ? a->ubound() : 0);
  restart_model m{.NEQ = cdt.equation_count,
                  .NT = nt,
                  .term_codes = fspan1<const i8b>(st.term_links.data(), 1, nt),
                  .label_index = fspan1<const i8b>(mt->NEWORD.data(), 1, nt),
                  .labels = fspan1<const std::string>(mt->FACTOR),
                  .response_label = cdt.response_factors.allocated() && cdt.response_factors.size() >= 1
                                        ? cdt.response_factors(1)
                                        : 0,
                  .NSTRUC = st.NSTRUC,
                  .STRUC = st.STRUC.allocated() ? fspan2<i8b>(st.STRUC) : fspan2<i8b>(),
                  .NSECT = st.NSECT,
                  .RSECT = st.NRSECT.allocated() ? fspan2<const i8b>(st.NRSECT) : fspan2<const i8b>(),
                  .NSPAT = st.NDIM,
                  .order_key = fspan1<const i8b>(dt->term_sizes.data(), 1, nt)};
  // The tables and the restart reader set relationships and their scales for every parameter.
  const i8b scales = std::max(parameter_table_scale_rows(m, n), n + 1);
  if (!st.GAMLINK.allocated() || st.GAMLINK.ubound() < n)
    reallocate_integer_i8b_1d(eh, st.GAMLINK,
                              {.upper = std::max<i8b>(n, 1), .keep = true, .exact = false, .fill = 0});
  if (!st.GMCON.allocated() || st.GMCON.ubound() < scales)
    reallocate_real_wp_1d(eh, st.GMCON, {.upper = scales, .keep = true, .exact = false, .fill = 0.0});
  if (eh.terminate)
    return;
  const restart_parameters par{.NGAMMA = n,
                               .GAMMAS = st.GAMMAS,
                               .PTYPE = st.GTYPE,
                               .PCON = st.GCON,
                               .RP_GN = st.GAMLINK,
                               .RP_scale = st.GMCON};
  std::string job_stem = cdt.base_name;
  if (!job.driver->output_folder.empty())
    job_stem = job.driver->output_folder + "/" + cdt.base_name;
  const variance_file_request rq{.use_files = use_files,
                                 .tsv = &cdt.restart_from_tsv,
                                 .msv = &cdt.restart_from_msv,
                                 .read = cdt.restart != 0,
                                 .base_name = cdt.base_name,
                                 .option_name = cdt.restart_name,
                                 .job_stem = job_stem,
                                 .remembered = job.remembered_restart};
  restart_settings settings{
      .aipenalty = cdt.aipenalty, .maxiterations = cdt.maxiterations, .aiopt38 = cdt.AIOPT(38)};
  i8b relationship_flag = 1; // as the tables' reader expects from the driver
  handle_and_open_rsv_file(eh, rq, m, par, relationship_flag,
                           {.E = cdt.equation_count, .term_equations = m.order_key},
                           job.driver->retrieved_order, cdt.AIOPT(27), settings);
  cdt.aipenalty = settings.aipenalty;
  cdt.AIOPT(38) = settings.aiopt38;
}

} // namespace

void stage_variance_models(error_handler &eh, job_state &job) {
  if (!has_structure_record(eh, job))
    return;
  structure_tables &st = *job.structures;
  if (job.cdt != nullptr)
    adjust_nfrstg(*job.cdt, st);
  const string_array no_labels;
  handle_vcm(eh, *job.call.ct, *job.call.json, job.call.root, st.GMCON, st.GAMLINK, st.NGAMMA, st.GAMMAS,
             job.cdt != nullptr ? std::max<i8b>(job.cdt->NFRSTG, 1) : 1,
             job.driver != nullptr ? job.driver->parameter_labels : no_labels);
  if (eh.terminate)
    return;
  // Parameter q <= NFACTP belongs to term q when the term's parameter stayed at its own position; term
  // items of the constraint lines are found through these codes.
  vcc_model_view view{.NT = -1};
  std::vector<i8b> term_codes;
  if (const model_tables *mt = job.model; mt != nullptr && mt->FACTOR.allocated()) {
    view.names = std::span(mt->FACTOR.data(), static_cast<std::size_t>(mt->FACTOR.size()));
    view.tables = mt;
    view.trait_count = job.cdt != nullptr ? job.cdt->NTRAIT : 0;
    if (st.term_links.allocated() && mt->NEWORD.allocated()) {
      const i8b nt = std::min({mt->NFACTP, st.term_links.ubound(), mt->NEWORD.ubound(), st.NGAMMA});
      term_codes.assign(static_cast<std::size_t>(std::max<i8b>(nt, 0)), 0);
      for (i8b q = 1; q <= nt; ++q)
        if (st.term_links(q) == q)
          term_codes[static_cast<std::size_t>(q - 1)] = mt->NEWORD(q);
      view.NT = std::max<i8b>(nt, 0);
      view.term_codes = term_codes;
    }
  }
  handle_vcc_constraints(eh, *job.call.ct, *job.call.json, job.call.root, st.VCCOFFSET, st, view);
  if (!eh.terminate && job.cdt != nullptr)
    variance_parameter_files(eh, job);
  if (eh.terminate || job.cdt == nullptr)
    return;
  core_data &cdt = *job.cdt;
  adjust_nfrstg(cdt, st);
  l_set_default_maxit(cdt, st);
  cdt.AIOPT(4) = 1;
  choose_solver(eh, cdt);
  release_held_parameters(cdt, st);
  set_em_default(cdt);
}

void dump_model_structures(error_handler &eh, const job_state &job) {
  const std::string_view title = "JUST PRIOR TO AIWORK";
  dump_title(title, true);
  const output_table_store &otst = *job.call.otst;
  if (const i8b t = otst.otst_find_table("TABLE_INITVALS"); t > 0) {
    dump_title("INITIAL VALUES");
    otst.table(t).ott_pretty_print(eh, debug_channel());
    io_write_line(debug_channel(), "");
  } else {
    pp_dump_character_scalar_noalloc("INITIAL VALUES", "no information available");
  }
  const model_tables &mt = *job.model;
  const auto n = static_cast<std::size_t>(std::max<i8b>(mt.NFACT, 0));
  if (mt.NFACT > 0 && mt.FACTOR.size() >= mt.NFACT && mt.FLEVEL.size() >= mt.NFACT &&
      mt.NLEV.size() >= mt.NFACT)
    dump_term_info(mt.NFACT, std::span(mt.FACTOR.data(), n), std::span(mt.FLEVEL.data(), n),
                   std::span(mt.NLEV.data(), n), mt.INTER,
                   mt.FACONST.size() >= mt.NFACT ? std::optional(std::span(mt.FACONST.data(), n))
                                                 : std::nullopt,
                   mt.NFACTP, std::span(mt.NEWORD.data(), static_cast<std::size_t>(mt.NEWORD.size())));
  pp_dump_integer_i8b_scalar("NSTRUC", job.structures != nullptr ? job.structures->NSTRUC : 0);
  pp_dump_integer_i8b_scalar("NSECT", job.structures != nullptr ? job.structures->NSECT : 0);
  dump_title(title, true, true);
  flush_debug_channel();
}

void stage_error_level(error_handler &eh, job_state &job) {
  if (k7verrlev(eh, ehs_error) > 0) {
    eh.eht_add({.message = "variance structure does not match data", .ecode = ehc_invalid_input});
    job.driver->next = job_next::final_block;
    return;
  }
  check_selindex(eh, job.cdt->gindex_vector, *job.model);
  if (eh.terminate)
    return;
  if (!has_structure_record(eh, job) || !has_design_record(eh, job))
    return;
  structure_tables &st = *job.structures;
  const model_tables &mt = *job.model;
  const core_data &cdt = *job.cdt;
  const i8b nterms = std::max<i8b>(mt.NFACTP, 0);
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  const fspan1<const i8b> terms = st.term_links.allocated() && st.term_links.ubound() >= nterms
                                      ? fspan1<const i8b>(st.term_links.data(), 1, nterms)
                                      : fspan1<const i8b>();
  structurecheck(eh, st, terms, fspan1<const std::string>(mt.FACTOR.data(), 1, nfact),
                 {.aipenalty = static_cast<wp>(cdt.aipenalty),
                  .design_rows = job.design->nrows,
                  .missing_action = cdt.missing_values},
                 &job.driver->parameter_labels);
  if (eh.terminate)
    return;
  job.cdt->variance_parameter_count = st.NGAMMA;
  const i8b n = std::min({st.NGAMMA, st.GAMMAS.allocated() ? st.GAMMAS.ubound() : 0,
                          st.GCON.allocated() ? st.GCON.ubound() : 0});
  store_initial_values_table(eh, *job.call.otst, fspan1<const wp>(st.GAMMAS.data(), 1, n),
                             fspan1<const i8b>(st.GCON.data(), 1, n), job.driver->parameter_labels);
  if (eh.terminate)
    return;
  if (!eh.terminate && debug_dump(eh.debug_level, "MODEL_STRUCTURES"))
    dump_model_structures(eh, job);
}

} // namespace ondrel
