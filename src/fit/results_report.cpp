#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "fit/job_level_labels.hpp"
#include "fit/reports/brief_report.hpp"
#include "fit/reports/chunk_of_aidrpt.hpp"
#include "fit/reports/factor_covariance_tables.hpp"
#include "fit/reports/fitted_values_table.hpp"
#include "fit/reports/gblup_markers.hpp"
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/regression_screen.hpp"
#include "fit/reports/solution_table.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "job/results_job_state.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <memory>
#include <new>

namespace ondrel {

namespace {

template <class T> fspan1<const T> first_of(const farray1<T> &a, i8b n) {
  return a.allocated() ? fspan1<const T>(a.data(), a.lbound(), a.lbound() + n - 1) : fspan1<const T>();
}

// Elements 1..n of an array that may start below 1.
template <class T> fspan1<const T> one_to(const farray1<T> &a, i8b n) {
  return a.allocated() && a.lbound() <= 1 && n >= 1 ? fspan1<const T>(&a(1), 1, n) : fspan1<const T>();
}

template <class T> fspan1<const T> first_of(fspan1<const T> a, i8b n) {
  return a.empty() ? a : fspan1<const T>(a.data(), a.lbound(), a.lbound() + n - 1);
}

i8b packed_diagonal(i8b e) {
  return e * (e + 1) / 2;
}

// What the report of one fit reads, kept from the connection to the end of the results phase: copies of
// what the report changes, the records' hat and fitted values, and the names and level labels of the
// job (or, for a fit run without a job, names made from the fit's own term labels).
struct report_inputs {
  // Names by factor number.
  fspan1<const std::string> FACTOR;
  fspan1<const i8b> FLEVEL;
  fspan2<const i8b> INTER;
  fspan1<const std::string> model_names;
  farray1<std::string> own_names, own_model_names;
  farray1<i8b> own_levels;
  farray2<i8b> own_inter;
  farray1<i8b> MAINEFF;
  farray1<i2b> FCLASS; // field classes of the level names

  // Terms, structures and parameters.
  farray1<i8b> term_df, term_skip, GGROUP, term_numdf;
  farray1<wp> term_ss;
  // Copies the report changes, the fit's own left as they are: GAMMAS (the variance-component rows set
  // missing values to 0; the fit's go back to the job), AIINV (converted from the inverse AI matrix in
  // place) and AIMAP (two rows over max(NG, NAI) columns, re-formed by the Wald tests' re-runs).
  farray1<wp> GAMMAS, AIINV, score_stat, finc;
  farray2<i8b> AIMAP;

  // Equations: the diagonal of C-inverse and the dense inverse, which the report changes.
  farray1<wp> cinv_diag, dense_cinv;
  farray1<i8b> inverse_keys; // the selected inverse's keys, contiguous for the hat values

  // Records.
  farray1<i8b> POS;
  farray1<wp> working, hats;

  sln_label_state labels;
  fitted_value_settings fitted;
};

// Names of a fit run without a job: factor f is named by the term it stands for.
void own_names(report_inputs &in, const aiwork_args &a) {
  i8b nf = 0;
  for (i8b t = 1; t <= a.NFACTP(); ++t)
    nf = std::max(nf, a.factor_codes()(t));
  in.own_names.allocate(1, std::max<i8b>(nf, 1));
  in.own_levels.allocate(1, std::max<i8b>(nf, 1), 0);
  in.own_inter.allocate(1, 4, 1, std::max<i8b>(nf, 1));
  in.own_inter.fill(0);
  for (i8b t = 1; t <= a.NFACTP(); ++t) {
    const i8b f = a.factor_codes()(t);
    if (f >= 1) {
      in.own_names(f) = a.term_label(t);
      in.own_levels(f) = a.layout().term_sizes(t);
    }
  }
  in.own_model_names.allocate(variance_model_code_first, variance_model_code_last);
  smtext(in.own_model_names, variance_model_name_width);
  in.FACTOR = fspan1<const std::string>(in.own_names.data(), 1, nf);
  in.FLEVEL = fspan1<const i8b>(in.own_levels.data(), 1, nf);
  in.INTER = fspan2<const i8b>(in.own_inter);
  in.model_names = model_names_by_code(in.own_model_names);
  in.MAINEFF.allocate(1, std::max<i8b>(nf, 1), 1);
}

// The job's names, level labels and report options.
void job_names(report_inputs &in, const job_state &job) {
  const model_tables &mt = *job.model;
  const core_data &cdt = *job.cdt;
  const i8b nf = std::max<i8b>(mt.NFACT, 0);
  in.FACTOR = first_of(mt.FACTOR, nf);
  in.FLEVEL = first_of(mt.FLEVEL, nf);
  in.INTER = fspan2<const i8b>(mt.INTER);
  in.model_names = model_names_by_code(cdt.variance_model_names);
  // A factor made of two others is an interaction; the solutions table names its levels by its parts.
  in.MAINEFF.allocate(1, std::max<i8b>(nf, 1), 1);
  for (i8b f = 1; f <= nf && f <= mt.INTER.ubound(2) && f <= mt.NLEV.ubound(); ++f)
    if (mt.NLEV(f) == 0 && mt.INTER(1, f) >= 1 && mt.INTER(2, f) >= 1)
      in.MAINEFF(f) = 0;
  in.fitted.residual_kind = cdt.residual_kind;
  in.fitted.fitted_scale = cdt.fitted_scale;

  job_level_labels(job, in.labels.labels, in.FCLASS);
  connect_solution_extras(in.labels, job);
  if (in.FCLASS.allocated())
    in.labels.FCLASS = fspan1<const i2b>(in.FCLASS);
}

// The fit's structure table as the report reads it: the iteration gave it 16 rows and a column per
// structure.
fspan2<const i8b> fit_structures(const aiwork_args &a) {
  return a.structures().NSTRUC >= 1 ? fspan2<const i8b>(a.structures().STRUC) : fspan2<const i8b>();
}

// The number of leading terms that lie in the dense block, the response row apart.
i8b dense_term_count(const aiwork_args &a) {
  i8b e = 1, n = 0;
  for (i8b t = 1; t <= a.NFACTP() && e + a.layout().term_sizes(t) <= a.layout().NEQD; ++t) {
    e += a.layout().term_sizes(t);
    n = t;
  }
  return n;
}

// Everything the report and the hat values read besides the phase record, from the fit and its last
// iteration.
void prepare(report_inputs &in, const aiwork_args &a, const k7vitr_records &it) {
  if (a.job != nullptr && a.job->model != nullptr && a.job->cdt != nullptr)
    job_names(in, *a.job);
  else
    own_names(in, a);
  in.labels.NLEV = in.FLEVEL;
  in.fitted.family = a.options().family_code[0];
  in.fitted.link = a.options().link_code[0];
  // A threshold model's record is its J consecutive threshold rows: only the first is shown on the
  // probability scale.
  if (a.options().family_code[0] == glm_dist_cumulative)
    in.fitted.K = std::max<i8b>(a.glmm.thresholds, 1);
  // Several responses of a generalised model: each record's later values are of the second family.
  if (a.NRESCOL() >= 2 && static_cast<i8b>(a.glmm.positions.size()) == a.NRESCOL()) {
    in.fitted.responses = a.NRESCOL();
    in.fitted.family2 = a.options().family_code[1];
    in.fitted.link2 = a.options().link_code[1];
  }

  const i8b nt = std::max<i8b>(a.NFACTP(), 1);
  const factor_arrays &f = it.fac.f;
  in.term_df.allocate(1, nt, 0);
  in.term_skip.allocate(1, nt, 0);
  in.finc.allocate(1, nt, 0.0);
  const i8b nfixt = dense_term_count(a);
  for (i8b t = 1; t <= a.NFACTP(); ++t) {
    const bool counted = f.accepted.allocated() && t <= f.accepted.ubound();
    in.term_df(t) = t <= nfixt && counted ? f.accepted(t) : a.layout().term_sizes(t);
  }
  in.term_ss.allocate(1, std::max<i8b>(nfixt, 1), 0.0);
  in.term_numdf.allocate(1, std::max<i8b>(nfixt, 1), 0);
  for (i8b t = 1; t <= nfixt && f.reductions.allocated() && t <= f.reductions.ubound(); ++t) {
    in.term_ss(t) = f.reductions(t);
    in.term_numdf(t) = in.term_df(t);
  }

  const i8b ng = std::max<i8b>(a.par.NG, 1);
  in.GAMMAS.allocate(1, ng, 0.0);
  in.GGROUP.allocate(1, ng, 0);
  for (i8b p = 1; p <= a.par.NG; ++p)
    in.GAMMAS(p) = a.par.GAMMAS(p);
  const i8b ns = std::max<i8b>(a.structures().NSTRUC, 1);
  in.score_stat.allocate(1, ns, 0.0);
  // The AI map of the last iteration; a run that estimated nothing (BLUP) has none, every parameter
  // then has no matrix position.
  const farray2<i8b> &map = it.res.AIMAP;
  const i8b mapped = std::max(ng, it.res.NAI);
  in.AIMAP.allocate(1, 2, 1, std::max<i8b>(mapped, 1));
  in.AIMAP.fill(0);
  for (i8b j = 1; map.allocated() && j <= std::min(mapped, map.ubound(2)); ++j)
    for (i8b row = 1; row <= std::min<i8b>(2, map.ubound(1)); ++row)
      in.AIMAP(row, j) = map(row, j);
  // The inverse AI matrix the last update left in place of the AI matrix; the report converts it.
  const i8b nai = it.res.NAI;
  in.AIINV.allocate(1, std::max<i8b>(packed_diagonal(nai), 1), 0.0);
  for (i8b q = 1; q <= packed_diagonal(nai) && q <= it.res.AI.ubound(); ++q)
    in.AIINV(q) = it.res.AI(q);

  // C-inverse: the dense block from the dense inverse, the sparse equations from the selected inverse.
  const i8b neq = std::max<i8b>(a.layout().NEQ, 1), nd = std::max<i8b>(a.layout().NEQD, 1);
  const farray1<wp> &dense = it.res.dense;
  in.dense_cinv.allocate(1, packed_diagonal(nd), 0.0);
  for (i8b q = 1; q <= packed_diagonal(nd) && dense.allocated() && q <= dense.ubound(); ++q)
    in.dense_cinv(q) = dense(q);
  in.cinv_diag.allocate(1, neq, 0.0);
  for (i8b e = 1; e <= a.layout().NEQ; ++e) {
    if (it.res.iterative)
      in.cinv_diag(e) = missing_value; // no inverse was formed
    else if (e <= a.layout().NEQD)
      in.cinv_diag(e) = in.dense_cinv(packed_diagonal(e));
    else if (f.D.allocated() && e <= f.D.ubound())
      in.cinv_diag(e) = f.D(e);
  }
  const sparse_mtx_llist &inv = f.SMTX_A;
  in.inverse_keys.allocate(1, std::max<i8b>(inv.SIZE, 1), 0);
  for (i8b p = 1; p <= inv.SIZE && inv.IX.allocated() && p <= inv.IX.ubound(2); ++p)
    in.inverse_keys(p) = inv.IX(1, p);

  // Records: the working variate of record r is its response in the design store.
  const i8b nrec = std::max<i8b>(a.NDATA, 1);
  in.POS.allocate(1, nrec, 0);
  in.working.allocate(1, nrec, 0.0);
  in.hats.allocate(1, nrec, 0.0);
  for (i8b r = 1; r <= a.NDATA; ++r) {
    in.POS(r) = r - 1;
    const i8b p = r <= a.design.start.ubound() ? a.design.start(r) + 1 : 0;
    in.working(r) =
        p >= a.design.values.lbound() && p <= a.design.values.ubound() ? a.design.values(p) : missing_value;
  }
}

// The hat values' inputs of the phase: the design rows, the solutions as the activity of each equation,
// the dense and selected inverses and the residuals of the last iteration.
void hat_inputs(results_phase_state &r, report_inputs &in, const aiwork_args &a, k7vitr_records &it) {
  const factor_arrays &f = it.fac.f;
  r.design = {
      .values = a.design.values, .columns = a.design.columns, .start = first_of(a.design.start, a.NDATA)};
  r.activity = r.SOLS;
  r.no_inverse = it.res.iterative;
  r.hats = fspan1<wp>(in.hats.data(), 1, a.NDATA);
  r.fitted = fspan1<const wp>(in.working.data(), 1, a.NDATA); // the report writes the fitted values here
  r.dense_inverse = fspan1<const wp>(in.dense_cinv);
  if (f.SMTX_A.X.allocated())
    r.inverse = {.keys = first_of(in.inverse_keys, f.SMTX_A.SIZE),
                 .values = first_of(f.SMTX_A.X, f.SMTX_A.SIZE)};
  r.run_end = fspan1<const i8b>(f.LAKEYM);
  r.row_end = r.run_end;
  farray2<wp> &res = it.res.residuals;
  if (r.residuals.empty() && res.allocated() && res.ubound(1) >= a.NDATA)
    r.residuals = fspan1<wp>(res.data(), 1, a.NDATA);
  if (r.driver.NFIXT == 0)
    r.driver.NFIXT = dense_term_count(a);
  if (r.term_ss.empty()) {
    r.term_ss = fspan1<const wp>(in.term_ss);
    r.term_numdf = fspan1<const i8b>(in.term_numdf);
  }
}

// The fitted model as the marker routines read it from the report's state.
genomic_fit_view genomic_fit(const aidrpt_state &s) {
  const i8b g = s.gblup_id;
  const ainv_mtxs *known = s.known_matrices;
  return {.giv = known != nullptr && g + 1 <= known->MUSED ? fspan1<const wp>(known->m(g + 1).AINV)
                                                           : fspan1<const wp>(),
          .solutions = s.SOLN,
          .nstruct = s.nstruct,
          .STRUC = s.STRUC,
          .nterms = s.terms.nterms,
          .term_id = s.terms.term_id,
          .term_sizes = s.terms.term_sizes,
          .INTER = s.terms.INTER,
          .GAMMAS = s.GAMMAS,
          .GCON = s.GCON,
          .sigma2 = s.sigma2};
}

// The marker effects, their standard errors and the marker report of a genomic term.
void plug_marker_reports(aidrpt_builders &b, const aiwork_args &a) {
  b.gblupeffects = [&a](error_handler &eh, aidrpt_state &s) {
    i8b g = s.gblup_id;
    gblupeffects(
        eh, genomic_fit(s), *s.markers, g,
        {.output_to_file = a.comm != nullptr && a.comm->output_to_file, .res_unit = residual_file_unit});
    s.gblup_id = g;
  };
  b.gbluppev = [](error_handler &eh, const aidrpt_state &s, fspan1<wp> se) {
    const pev_inverse_view inv{.dense = fspan1<const wp>(s.dense_cinv),
                               .ndense = s.terms.ndense,
                               .keys = s.inverse.keys,
                               .values = s.inverse.values,
                               .row_end = s.row_end};
    gbluppev(eh, genomic_fit(s), inv, *s.markers, s.gblup_id, se);
  };
  b.gblupreport = [](error_handler &eh, const aidrpt_state &s, fspan1<const wp> se) {
    gblupreport(eh, se, *s.markers, s.base_name, s.position_text, s.solution_form,
                {.output_to_file = true, .report_unit = report_file_unit, .res_unit = residual_file_unit});
  };
}

// The report: new_aidrpt over the fit's state with the table builders of the variance components, the
// solutions and the fitted values.
void run_report(error_handler &eh, results_phase_state &r, aiwork_args &a, k7vitr_records &it,
                report_inputs &in) {
  const i8b nt = a.NFACTP();
  aidrpt_state st;
  st.terms = {.nterms = nt,
              .term_id = first_of(a.factor_codes(), nt),
              .term_sizes = first_of(a.layout().term_sizes, nt),
              .term_df = first_of(in.term_df, nt),
              .term_struct = first_of(a.structures().term_links, nt),
              .report_flag = first_of(a.term_flags, nt),
              .names = in.FACTOR,
              .INTER = in.INTER,
              .neq = a.layout().NEQ,
              .ndense = a.layout().NEQD};
  st.wald_stats = fspan2<const wp>(r.AOVF);
  st.wald_ddf = fspan2<const wp>(r.WALD_DDF);
  st.marg_code = fspan1<const i8b>(r.WALD_MARG);
  st.cond_tests = r.WALD_MARG.allocated() && r.WALD_MARG.size() > 0 ? 1 : 0;
  st.dendf_method = a.DDFMETH;
  st.kr_adjust = a.KADJ;
  st.resid_df = a.NEDF;
  st.MAINEFF = fspan1<const i8b>(in.MAINEFF);
  st.AIOPT = fspan1<const i8b>(a.ctl.AIOPT);
  st.family = a.options().family_code[0];
  st.link = a.options().link_code[0];
  st.dense_order = std::max<i8b>(a.layout().NEQD, 1);
  st.SOLN = r.SOLS;
  // With outlier statistics the table reads G⁻¹û and its variance from solution columns 2 and 3.
  if (a.ctl.AIOPT.ubound() >= 51 && a.ctl.AIOPT(51) >= 2 && a.SOLS.allocated() && a.SOLS.ubound(2) >= 3)
    in.labels.SOLN = fspan2<const wp>(a.SOLS);
  st.sln_labels = &in.labels;
  st.cinv_diag = fspan1<wp>(in.cinv_diag);
  st.no_inverse = it.res.iterative;
  st.inverse = r.inverse;
  st.row_end = r.row_end;
  st.dense_cinv = fspan1<wp>(in.dense_cinv);
  st.sigma2 = a.S2;
  st.nstruct = a.structures().NSTRUC;
  st.STRUC = fit_structures(a);
  st.structure_names = in.FACTOR;
  st.score_stat = fspan1<const wp>(in.score_stat);
  st.GAMMAS = fspan1<const wp>(in.GAMMAS);
  st.fit_matrices = &it.st.work;
  st.known_matrices = a.AMTXS;
  st.STRREF = fspan2<const i8b>(it.st.STRREF);
  st.model_names = in.model_names;
  st.solution_form = a.options().slnform;
  st.fitted_form = a.options().yhtform;
  st.base_name = a.options().base_name;
  st.NREC = a.NDATA;
  st.POS = fspan1<const i8b>(in.POS);
  st.working = fspan1<wp>(in.working);
  st.residuals = r.residuals;
  st.hats = fspan1<wp>(in.hats);
  st.fitted_length = a.NDATA;
  st.finc = fspan1<wp>(in.finc);
  st.markers = a.gblup_count > 0 ? a.markers : nullptr; // the marker set of the genomic term
  st.gblup_id = st.markers != nullptr && st.markers->method >= 0 ? a.gblup_position : 0;
  st.GCON = first_of(a.par.PCON, a.par.NG);
  if (a.job != nullptr && a.job->cdt != nullptr) {
    st.screen_terms = a.job->cdt->screen;
    st.screen_max = a.job->cdt->smx;
    st.sel_spec = fspan1<const wp>(a.job->cdt->SELINDEX);
  }

  aidrpt_builders b;
  b.chunk_of_aidrpt = [&](error_handler &e, const communication &ct, output_table_store &otst,
                          aidrpt_state &s, aidrpt_scale &sc) {
    // The variance-component rows read the report's own views of the structures, terms and names.
    const varcomp_fit_state f{.NSTRUC = s.nstruct,
                              .STRUC = s.STRUC,
                              .NSECT = a.structures().NSECT,
                              .NRSTRUC = std::max<i8b>(a.structures().NDIM, 1),
                              .SECTIONS = fspan2<const i8b>(a.structures().NRSECT),
                              .NSCALE = a.structures().NSECT,
                              .NGAMMA = a.par.NG,
                              .GAMMAS = fspan1<wp>(in.GAMMAS.data(), 1, a.par.NG),
                              .GCON = s.GCON,
                              .GTYPE = one_to(a.par.PTYPE, a.par.NG),
                              .GGROUP = first_of(in.GGROUP, a.par.NG),
                              .nterms = s.terms.nterms,
                              .term_struct = s.terms.term_struct,
                              .term_sizes = s.terms.term_sizes,
                              .term_name = s.terms.term_id,
                              .term_skip = first_of(in.term_skip, nt),
                              .FACTOR = s.terms.names,
                              .FLEVEL = in.FLEVEL,
                              .INTER = s.terms.INTER,
                              .model_names = s.model_names,
                              .NUNITS = s.NREC,
                              .weight_indicator = a.options().weight_column > 0 ? 1 : 0};
    const bool previous = a.par.GAMMA0.allocated() && a.par.GAMMA0.ubound() >= a.par.NG;
    varcomp_fit_results fr{.sigma2 = s.sigma2,
                           .GAMMA0 = previous ? first_of(a.par.GAMMA0, a.par.NG) : f.GAMMAS,
                           .AIINV = fspan1<wp>(in.AIINV),
                           .NAI = it.res.NAI,
                           .AIMAP = fspan2<const i8b>(in.AIMAP),
                           .places = a.results_job != nullptr ? &a.results_job->varcomp_places : nullptr};
    s.NPNC = 0;
    chunk_of_aidrpt(e, ct, otst, f, fr, sc.scale, sc.sqrt_scale, sc.gamma_param, s.NPNC);
  };
  plug_factor_tables(b);
  plug_solution_table(b);
  set_new_aidrst_builder(b, in.fitted, fspan2<wp>(it.res.residuals));
  plug_regression_screen(b);
  plug_brief_report(b);
  plug_marker_reports(b, a);
  new_aidrpt(eh, *a.comm, *a.otst, st, b);
  r.NPNC = st.NPNC;
}

} // namespace

void connect_report(results_callees &c, results_phase_state &r, aiwork_args &a, aiwork_state &s) {
  k7vitr_records *it = s.iteration_records.get();
  if (it == nullptr || a.comm == nullptr || a.otst == nullptr)
    return; // no iteration ran: the phase says the report is not there
  std::shared_ptr<report_inputs> in;
  try {
    in = std::make_shared<report_inputs>();
    prepare(*in, a, *it);
    // The working variates leave the offset out: the fitted values add each value's back.
    if (a.offset_field > 0 && s.offset_store.allocated() && s.offset_store.size() >= a.NDATA) {
      in->fitted.offset_switch = 1;
      in->fitted.offset = fspan1<const wp>(s.offset_store);
    }
  } catch (const std::bad_alloc &) {
    const i8b size = std::max(a.layout().NEQ, a.NDATA);
    c.report = [size](error_handler &eh, results_phase_state &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
    };
    return;
  }
  hat_inputs(r, *in, a, *it);
  // The phase names a term through its factor code, so its names go by factor number too.
  r.terms.names = in->FACTOR;
  // The responses the results heading names.
  if (a.job != nullptr && a.job->cdt != nullptr && r.response_list.empty()) {
    const core_data &cdt = *a.job->cdt;
    r.response_list =
        first_of(cdt.response_factors, std::min(cdt.response_count, cdt.response_factors.size()));
    r.response_labels = in->FACTOR;
  }
  c.report = [in, &a, it](error_handler &eh, results_phase_state &phase) {
    run_report(eh, phase, a, *it, *in);
  };
}

} // namespace ondrel
