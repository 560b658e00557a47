// The library's stages of the iteration: each hands the call's records to the routine that does the
// step. Routines that are not built yet answer "not implemented" (code 4).
#include "engine/equations/k7vxxg.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/dendf_derivatives.hpp"
#include "engine/iteration/dendf_stage.hpp"
#include "engine/iteration/k7vemv.hpp"
#include "engine/iteration/k7vgiua.hpp"
#include "engine/iteration/k7vitr_steps.hpp"
#include "engine/iteration/k7vrie.hpp"
#include "engine/iteration/k7vwve.hpp"
#include "engine/iteration/k7vwvg.hpp"
#include "engine/iteration/per_value_products.hpp"
#include "engine/iteration/prediction_absorb.hpp"
#include "engine/iteration/residual_wv_stages.hpp"
#include "engine/iteration/score_drivers.hpp"
#include "engine/iteration/variance_parameter_update.hpp"
#include "engine/iteration/working_variable_file.hpp"
#include "engine/iteration/xfa_zero_levels.hpp"
#include "engine/solver/eorder_memo.hpp"
#include "engine/solver/k7vslv.hpp"
#include "engine/solver/k7vwva.hpp"
#include "engine/solver/k7vxxail.hpp"
#include "engine/structures/k7vvrw.hpp"
#include "engine/structures/k7vvsf.hpp"
#include "engine/structures/xfa_rotation.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/idle_processors.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// The array keeps element 0 unused, so the view starts one element in with lower bound 1: index k
// of the view is AIOPT[k], and the numbering stays the same on both sides of the call.
fspan1<const i8b> aiopt_view(const k7vitr_call &c) {
  return fspan1<const i8b>(c.AIOPT.data() + 1, 1, 80);
}

// The presence patterns of the records of several traits; one trait has none (trait count 0).
void em_prepare(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  // Cleared before the early return, so a job of one trait leaves here with 0 whatever the record
  // held. The later stages test trait_count >= 1 to choose the multivariate path.
  c.st.trait_count = 0;
  if (m.NCELL < 2)
    return;
  k7vemv(eh, m.design_values, m.record_starts, m.NCELL, c.st.patterns, c.st.trait_count, c.st.record_patterns,
         m.NSECT, m.RSECT);
}

// The record weights summed by pattern: the first value of every record.
void em_weight_sums(error_handler &eh, k7vitr_call &c) {
  i8b kp = 0, ko = 0;
  // AIOPT[8] is turned into a matrix number kp and an offset ko into its values. A kp of 0 leaves
  // e null and ends in the same error as a matrix that is too short.
  c.st.known->amtxs_pos_integer_i8b(c.AIOPT[8], kp, &ko);
  const i8b records = c.st.record_patterns.allocated() ? c.st.record_patterns.size() : 0;
  const ainv_mtx *e = kp != 0 ? &c.st.known->m(kp) : nullptr;
  // The values past the offset must cover records times NCELL: 100 records of 3 traits need 300
  // values after ko. Without this test the view built below would reach past the end of AINV.
  if (e == nullptr || !e->AINV.allocated() || e->AINV.size() - ko < records * c.model.NCELL) {
    eh.eht_add({.message = "the record weights do not hold a value for each of the " +
                           std::to_string(records * c.model.NCELL) + " values",
                .etype = ehs_internal,
                .iv = c.AIOPT[8]});
    return;
  }
  // The sums are written through a view into trait_weight_sums, which therefore needs its storage
  // beforehand. structures() later hands them on as the pattern weights.
  k7vemc(fspan1<const i8b>(c.st.record_patterns), records,
         fspan1<const wp>(e->AINV.data() + ko, 1, records * c.model.NCELL), c.model.NCELL,
         fspan1<wp>(c.trait_weight_sums), c.st.trait_count);
}
// The trailing equations of substituted XFA levels completed in each solution column.
void xfa_order(error_handler &eh, k7vitr_call &c) {
  factor_arrays &f = c.fac.f;
  const i8b N = c.model.NEQ;
  // Column 2 is completed only when an imputation range is set (IMPUTE[1] >= 1) and the solution
  // array has a second column; otherwise column 1 alone. An error in the first column stops the
  // loop before the second.
  for (i8b col = 1; col <= std::min<i8b>(f.solution.ubound(2), c.IMPUTE[1] >= 1 ? 2 : 1) && !eh.terminate;
       ++col)
    k7vwve(eh, fspan2<wp>(f.solution).column(col).section(1, N), f.SMTX_A, c.terms.NDENSE, N,
           fspan1<const i8b>(f.LAKEYM), fspan2<const i8b>(c.fac.f.IORD));
}
// The prediction rows eliminated through the factor before its inversion rewrites it.
void prediction_absorb(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const k7vitr_optional &o = c.opt;
  // Both the pointers and the arrays behind the output and the cell records are tested, because
  // they are dereferenced below without another look.
  if (o.predictions == nullptr || o.prediction_store == nullptr || o.prediction_cells == nullptr ||
      !o.predictions->allocated() || !o.prediction_cells->allocated()) {
    eh.eht_add({.message = "the prediction design is not handed to the iteration", .etype = ehs_internal});
    return;
  }
  const i8b npvals = c.AIOPT[20];
  // A local copy: if the elimination changes the number of cells in use, AIOPT[21] keeps its
  // value.
  i8b lx = c.AIOPT[21];
  // The length asked for is cut to what the output holds: with AIOPT[24] = 50 and an array of 40
  // elements, the section below is 1..40.
  const i8b vpv_length = std::min(c.AIOPT[24], o.predictions->size());
  // The view points into the factor as the absorption left it. This stage has to run before
  // selected_inversion, which is handed the same dense part, SMTX_A and pivots.
  const prediction_factor_view fac{.NEQ = m.NEQ,
                                   .NEQD = std::max<i8b>(c.terms.NDENSE, 1),
                                   .dense = fspan1<const wp>(c.res.dense),
                                   .sparse = &c.fac.f.SMTX_A,
                                   .row_end = fspan1<const i8b>(c.fac.f.LAKEYM),
                                   .inverse_pivots = fspan1<const wp>(c.fac.f.D),
                                   .equation_map = fspan2<const i8b>(c.fac.f.IORD)};
  // The equation status goes along with the model, so the elimination works from the same
  // per-equation exclusions as the assembly of the equations.
  const prediction_model_view mdl{.NFACT = m.NT,
                                  .term_sizes = m.term_sizes,
                                  .STRUC = fspan2<const i8b>(c.st.STRUC),
                                  .TYFACT = m.term_links,
                                  .GAMMAS = fspan1<const wp>(c.par.GAMMAS),
                                  .reference_status = m.active_status,
                                  .equation_status = fspan1<const i8b>(c.eq_status)};
  k7vpra(eh, fac, mdl, *o.prediction_store, lx, npvals, fspan2<i8b>(*o.prediction_cells), m.prediction_rows,
         fspan1<wp>(*o.predictions).section(1, vpv_length), c.threads);
  release_threads(c.threads);
}
// The working variables of the block into the file; only a job with report files and a stem to name
// the file by writes one.
void working_variable_file(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  if (m.comm == nullptr || !m.comm->output_to_file || rtrim_view(m.file_stem).empty())
    return;
  // The unit makes a round trip through an i4b variable because the call's field is wider. Storing
  // it back lets the next block go on with the same file and lets selected_inversion find it; -1
  // stands for a file not open.
  i4b unit = static_cast<i4b>(c.wv_unit);
  aidwvr(eh, c.section, c.block_first, c.block_last, m.file_stem, m.file_position, c.wv.C, unit);
  c.wv_unit = unit;
}
// G⁻¹û and its variance for the random terms' equations, from the factor before its inversion; the
// fit takes them into its solution columns 2 and 3.
void outliers(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const i8b N = m.NEQ;
  farray2<wp> &out = c.fac.outlier_stats;
  farray2<wp> sols;
  try {
    // Column 1 takes the solutions, columns 2 and 3 the two results. Working on a separate array
    // keeps the factor's own solution array out of the call.
    sols.allocate(1, N, 1, 3);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 3 * N});
    return;
  }
  sols.fill(0.0);
  for (i8b e = 1; e <= N; ++e)
    sols(e, 1) = c.fac.f.solution(e, 1);
  // The scale is 1 when the first section's scale parameter exists (1..NG) and carries code 4; in
  // the other cases it is the current S2. The range test comes first in the condition, so PCON is
  // not read at an invalid number.
  const i8b p1 = m.NSECT >= 1 ? m.RSECT(2, 1) : 0;
  const wp S = p1 >= 1 && p1 <= c.par.NG && c.par.PCON(p1) == 4 ? 1.0 : c.res.S2;
  // The record names the same structures, references and matrices that the equations were formed
  // from, so G⁻¹ here agrees with the one in the factor. The term status goes in as well, which
  // lets dropped terms be recognised.
  k7vgiua_terms t;
  t.NFACT = m.NT;
  t.term_sizes = m.term_sizes;
  t.TERMSUB = fspan1<const i8b>(c.terms.status);
  t.CURSUB = m.active_status;
  t.GAMMAS = c.par.GAMMAS;
  t.term_links = m.term_links;
  t.STRUC = c.st.STRUC;
  t.param_refs = c.st.GAMREF;
  t.term_refs = c.st.STRREF;
  t.work = &c.st.work;
  t.amtxs = c.st.known;
  t.term_row = fspan1<wp>(c.term_row);
  const k7vgiua_factor fac{c.res.dense, &c.fac.f.SMTX_A, c.terms.NDENSE, c.fac.f.LAKEYM};
  farray1<linklist> cells;
  i8b capacity = 0;
  // Emptied before the call, so that a failure, or an AIOPT[51] below 3, leaves an unallocated
  // array and not the values of an earlier pass.
  out.deallocate();
  k7vgiua(eh, t, sols, N, c.fac.f.IORD, fac, c.AIOPT[51], S, cells, capacity);
  if (eh.terminate || c.AIOPT[51] < 3)
    return;
  // The results move one column to the left: columns 2 and 3 of the work array become columns 1
  // and 2 of the kept one.
  out.allocate(1, N, 1, 2);
  for (i8b e = 1; e <= N; ++e) {
    out(e, 1) = sols(e, 2);
    out(e, 2) = sols(e, 3);
  }
}
// The loadings of the XFA structure in column `section` rotated after the update.
void xfa_rotation(error_handler &eh, k7vitr_call &c) {
  // `section` holds a structure number in this stage, not a residual section. A number outside
  // 1..NSTR is passed over without an error.
  const i8b s = c.section;
  if (s < 1 || s > c.st.NSTR)
    return;
  // With order n and k factors there are t = n - k rows of loadings. The structure's parameters
  // start at p0: t values that are left alone here, then the k * t loadings.
  const i8b n = c.st.STRUC(1, s), k = c.st.STRUC(6, s), p0 = c.st.STRUC(4, s), t = n - k;
  // The last loading sits at p0 + (k + 1) * t - 1 and must not pass NG. For n = 6, k = 2 and p0 =
  // 10, t is 4, the loadings are parameters 14..21, and NG must be at least 21. A structure that
  // does not fit is left unrotated.
  if (k < 1 || t < 1 || p0 < 1 || p0 + (k + 1) * t - 1 > c.par.NG)
    return;
  k7vvxfar(eh, fspan1<wp>(&c.par.GAMMAS(p0 + t), 1, k * t), t, k);
}
// The equations of iteration 1 solved without a factor: the term sums and ranks where the absorption
// leaves its per-term reductions and accepted counts, the pivot array as scratch.
void iterative_solve(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  k7vitr_factor &fac = c.fac;
  // The solution goes to the first column of the solution array, where the direct path also keeps
  // it, so later steps can read it from the same place. The pivot array holds no pivots after this
  // call.
  k7vslv(eh, fspan1<const wp>(c.res.dense), c.dense_size, c.store, k7vitr_equations(c),
         fspan2<i8b>(fac.f.IORD), fspan1<wp>(fac.f.reductions), fspan1<i8b>(fac.f.accepted),
         fspan1<wp>(fac.f.solution.data(), 1, m.NEQ), fspan1<wp>(fac.f.D), c.res.S2, c.AIOPT[5], c.res.NEDF);
}

void structures(error_handler &eh, k7vitr_call &c) {
  // The boundary rule of the DIAG structure is the fit switch, seen from the other side; the
  // autoregressive bound is the iteration's statistic 7, whoever else gives the class inputs.
  k7vvsf_class_inputs inputs = c.model.vsf_inputs ? *c.model.vsf_inputs : k7vvsf_class_inputs{};
  // A copy of the caller's inputs is adjusted, not the record itself, so the settings below last
  // for this evaluation alone.
  inputs.boundary_rule = !c.model.drop_small_variance;
  // The range models keep their lower bound, which the update honours.
  if (c.par.GAMLOWER.allocated())
    inputs.range_lower = fspan1<wp>(c.par.GAMLOWER);
  if (c.res.STATS.allocated() && c.res.STATS.ubound() >= 7)
    inputs.ar_bound = c.res.STATS(7);
  // This is the address of AIOPT[38] in the pass's private copy. update() hands elements 36 to 39
  // to the parameter update, so the two steps share the XFA counts.
  if (c.AIOPT.size() > 39)
    inputs.xfa_counts = c.AIOPT.data() + 38;
  // The address of statistic 18 is passed, the same element that update() gives to the parameter
  // update.
  if (c.res.STATS.allocated() && c.res.STATS.ubound() >= 18)
    inputs.xfa_change = &c.res.STATS(18);
  // The pattern table is passed writable because its rows 3-5 are filled by the evaluation. The
  // weight sums join it only when AIOPT[8] names a weights matrix, the one em_weight_sums() read.
  if (c.st.trait_count >= 1) {
    inputs.NSPAT = c.st.trait_count;
    inputs.missing_patterns = fspan2<i8b>(c.st.patterns);
    if (c.trait_weight_sums.allocated() && c.AIOPT[8] >= 1)
      inputs.pattern_weights = fspan1<const wp>(c.trait_weight_sums);
  }
  bool zero_element = false;
  i8b repaired = 0;
  const wp stat9 = c.ctl.AIOPT.ubound() >= 9 ? c.res.STATS(9) : 0.0;
  // The view binds the call's own arrays, so the matrices, references and log-determinants formed
  // here are what the residual part, the random part and the scores read afterwards.
  const variance_structures_view v{.NSTRUC = c.st.NSTR,
                                   .STRUC = c.st.STRUC,
                                   .NGAMMA = c.par.NG,
                                   .GAMMAS = c.par.GAMMAS,
                                   .GAMMA0 = c.par.GAMMA0,
                                   .PCON = c.par.PCON,
                                   .PTYPE = c.par.PTYPE,
                                   .work = c.st.work,
                                   .GAMREF = c.st.GAMREF,
                                   .STRREF = c.st.STRREF,
                                   .known = *c.st.known,
                                   .RLDET = c.st.RLDET,
                                   .STRLDET = c.st.STRLDET,
                                   .DLDET = c.st.DLDET};
  k7vvsf(eh, *c.model.comm, v, aiopt_view(c), c.st.trait_count >= 1 ? c.model.NCELL : 1, c.model.NSECT,
         zero_element, c.ctl.ITER, repaired, stat9, inputs);
  // The repair count stays in the private AIOPT, from where update() passes it to the parameter
  // update.
  c.AIOPT[10] = repaired;
  // The flag is only raised here, never lowered, so a reorder already requested for another reason
  // survives. ordering() answers it by forgetting the kept order.
  if (zero_element)
    c.reorder = true;
}

// The pattern numbers of a section's records (values offset + 1 .. offset + N), and the pattern table.
fspan1<const i8b> section_patterns(const k7vitr_call &c, i8b offset, i8b N) {
  // Offsets count values while the patterns are kept per record, hence the division by the trait
  // count. With t = 3, offset 30 and N = 60 the view starts at record 11 and holds 20 patterns.
  // One trait, or a pattern array that is too short, gives an empty view.
  const i8b t = c.model.NCELL;
  const farray1<i8b> &p = c.st.record_patterns;
  if (c.st.trait_count < 1 || t < 1 || !p.allocated() || (offset + N) / t > p.size())
    return {};
  return fspan1<const i8b>(p.data() + offset / t, 1, N / t);
}
// An empty table goes with a trait count of 0, matching the empty pattern numbers of
// section_patterns().
fspan2<const i8b> pattern_table(const k7vitr_call &c) {
  return c.st.trait_count >= 1 ? fspan2<const i8b>(c.st.patterns) : fspan2<const i8b>();
}

void residual_part(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const i8b s = c.section;
  // The sections lie one after the other in the data, so the first record of section s is 1 plus
  // the sizes of those before it. With sections of 100 and 50 records, section 2 starts at 101.
  i8b first = 1;
  for (i8b k = 1; k < s; ++k)
    first += m.RSECT(1, k);
  const i8b N = m.RSECT(1, s);
  // The bounds are taken from the array's own lower bound and include both ends: for first = 101,
  // N = 50 and a lower bound of 1 this is 101..150, 50 entries.
  const fspan1<const i8b> starts =
      m.record_starts.section(m.record_starts.lbound() + first - 1, m.record_starts.lbound() + first + N - 2);
  // The scale is the section's own parameter, GAMMAS(RSECT(2, s)), not the overall S2, so RSECT(2,
  // s) must be a valid parameter number. The residual equations join the denominator-df work only
  // when its order exceeds NEQ, that is, when it has room beyond the model's equations.
  const residual_section_view v{.design = {m.design_values, m.design_columns, starts},
                                .N = N,
                                .record_offset = first - 1,
                                .equations = {fspan1<wp>(c.res.dense), c.store, c.terms.NDENSE},
                                .neq = m.NEQ,
                                .excluded = fspan1<const i8b>(c.eq_status),
                                .residual_eqs = c.dendf_order > m.NEQ,
                                .residual_tri = fspan1<wp>(c.dendf_work),
                                .F = m.RSECT(3, s),
                                .D = m.RDIM,
                                .STRUC = c.st.STRUC,
                                .param_refs = c.st.GAMREF,
                                .term_refs = c.st.STRREF,
                                .GAMMAS = c.par.GAMMAS,
                                .ngamma = c.par.NG,
                                .term_log_dets = c.st.STRLDET,
                                .sigma2 = c.par.GAMMAS(m.RSECT(2, s)),
                                .scale_pos = c.weights_pos,
                                .known = *c.st.known,
                                .work = c.st.work,
                                .term_row = fspan1<wp>(c.term_row),
                                .ntrait = c.st.trait_count >= 1 ? m.NCELL : 1,
                                .npattern = c.st.trait_count,
                                .pattern_numbers = section_patterns(c, first - 1, N),
                                .pattern_table = pattern_table(c)};
  i8b zero = 0;
  // The kept product has room for one section. With several sections a null pointer goes in, and
  // r_scores() makes the same test before it reads the product.
  k7vxxs(eh, v, c.res.LOGL, zero, m.NSECT == 1 ? &c.fac.residual : nullptr);
  // The stage runs once per section, so the count is added up; it has to be zero when the first
  // section of a pass starts.
  c.residual_count += zero;
}

void dendf_copy(error_handler &, k7vitr_call &c) {
  // The copy is taken after the residual part and before random_part() adds the G-inverses, so the
  // work matrix holds the equations without them. An order below NEQ means that no denominator-df
  // matrix was asked for in this pass.
  if (c.dendf_order >= c.model.NEQ)
    k7vkac(c.res.dense, c.store, fspan1<wp>(c.dendf_work), c.terms.NDENSE, c.model.NEQ);
}

// The terms' status stands in the place of their sections: a term dropped from the model (status 11),
// or one outside the active submodel, gets no G-inverse.
void random_part(error_handler &eh, k7vitr_call &c) {
  // Besides adding to the equations, the call reports through `xfa` whether an XFA term was met.
  // g_working_variables() and g_scores() take their extra steps on that flag, so it must be set
  // before either runs.
  k7vxxg(eh, k7vitr_structures_view(c), k7vitr_equations(c), fspan1<wp>(c.res.dense), c.dense_size, c.store,
         c.xfa, c.ctl.ITER, fspan1<wp>(c.term_row));
}

void ordering(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  farray2<i8b> work;
  try {
    // The order is formed in a work array and copied into IORD after success, so a failed ordering
    // leaves the previous equation order whole.
    work.allocate(1, 2, 1, m.NEQ);
    work.fill(0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 2 * m.NEQ});
    return;
  }
  // Iterations 1 and 2 both order; where the pattern and the terms stood still between them the kept
  // order is the one the ordering would form again. A requested reorder and an imputation pass form
  // theirs afresh.
  if (c.reorder || c.IMPUTE[1] >= 1)
    c.fac.order_memo.forget();
  k7veorb_recalled(eh, c.fac.order_memo, c.store, work, k7vitr_equations(c), c.st.STRUC, c.fac.first,
                   c.AIOPT[2], {c.AIOPT[28], c.AIOPT[29], c.AIOPT[30]}, *c.st.known);
  // Leaves before the copy, because the work array may be only partly filled after an error.
  if (eh.terminate)
    return;
  // Only row 2, the order itself, is replaced; row 1 of IORD keeps its content.
  for (i8b e = 1; e <= m.NEQ; ++e)
    c.fac.f.IORD(2, e) = work(2, e);
}

void absorption(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  factor_arrays &f = c.fac.f;
  // The controls are filled from the private AIOPT for each call. Two of them, aiopt40 and the
  // first dump switch, are read back after it.
  k7vxxail_controls ctl;
  ctl.tol_42 = m.k7vxxail_tol_42;
  ctl.iteration = c.ctl.ITER;
  ctl.aiopt40 = c.AIOPT[40];
  ctl.aiopt41 = c.AIOPT[41];
  ctl.threads = c.threads;
  ctl.aiopt61 = c.AIOPT[61];
  ctl.dumps = {c.AIOPT[65], c.AIOPT[66], c.AIOPT[67]};
  ctl.job_path = m.job_path;
  ctl.write_files = m.comm != nullptr && m.comm->output_to_file;
  ctl.streams = m.streams;
  // The variance scale for imputation draws is the S2 in hand when the absorption starts.
  ctl.draw_scale = c.res.S2;
  ctl.impute = {c.IMPUTE[1], c.IMPUTE[2]};
  ctl.saved_factor_size = c.fac.saved_SMTX_A;
  // The factor record outlives the iteration, so the count is cleared first. Otherwise repairs of
  // an earlier pass would be added to this one and mislead the rule that restarts the pass.
  f.repairs = 0;
  k7vxxail(eh, ctl, c.res.dense, c.store, k7vitr_equations(c), f);
  release_threads(c.threads);
  // Carries the changed controls back into the private AIOPT, so a later step of the same pass
  // sees what the absorption made of them.
  c.AIOPT[40] = ctl.aiopt40;
  c.AIOPT[65] = ctl.dumps[0];
  // The repair count and the log-determinant are taken from the factor record into the call and
  // the results, where the driver finds them without knowing the factor's layout.
  c.repairs = f.repairs;
  c.res.logC = f.logdet;
}

void g_working_variables(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  i8b used = m.NEQ;
  // A writable view of the first solution column, not a copy: the array is stored by columns, so
  // its first NEQ elements are column 1.
  const fspan1<wp> u(c.fac.f.solution.data(), 1, m.NEQ);
  // The eliminated levels of extended factor-analytic terms carry their residual sums into the working
  // variables.
  if (c.xfa) {
    // Has to come before k7vwvg, which reads the same u when it forms the working variables. On an
    // error the stage stops here, since u may be incomplete.
    xfa_level_residuals(eh, c.store, k7vitr_equations(c), u, c.st.STRUC, c.par.GAMMAS);
    if (eh.terminate)
      return;
  }
  // As in the random part: a dropped term, or one of another submodel, has no working variables.
  k7vwvg(eh, c.wv.A, used, c.wv.capA, c.res.AIMAP, k7vitr_equations(c), k7vitr_structures_view(c), u,
         c.res.LOGL, c.fac.f.accepted, c.xfa);
}

void combined_wv(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  // Store B travels with its three counters and its capacity; selected_inversion() builds its view
  // of the store from the same five values, so both see the same rows.
  const equation_row_store rhs{c.wv.B, c.B_counters[0], c.B_counters[1], c.B_counters[2], c.wv.capB};
  k7vwvc(eh, c.wv.A, rhs, c.res.NAI, m.NT, m.term_sizes, fspan1<const i8b>(c.terms.status), m.active_status,
         m.term_links, c.st.STRUC);
}

// Gathers the pieces of the selected inverse for the scores and the update. The dense part, SMTX_A
// and D hold the factor until selected_inversion() has run, so the view describes an inverse only
// after that stage.
selected_inverse_view inverse_of(const k7vitr_call &c) {
  const factor_arrays &f = c.fac.f;
  return {c.model.NEQ, c.terms.NDENSE, c.res.dense, f.LAKEYM, &f.SMTX_A, f.D, &c.store};
}

score_structures_view structures_of(const k7vitr_call &c) {
  // The score drivers number the words of a structure record 1..6; STRREF keeps them as rows 7..12.
  const farray2<i8b> &refs = c.st.STRREF;
  // The same storage is viewed with its rows renumbered from 1: row 7 of STRREF is read as row 1
  // and row 12 as row 6, while the column numbers stay. Nothing is copied, and an unallocated
  // STRREF gives an empty view.
  const fspan2<const i8b> strrec =
      refs.allocated() ? fspan2<const i8b>(refs.data(), 1, refs.extent(1), refs.lbound(2), refs.ubound(2))
                       : fspan2<const i8b>();
  return {c.st.STRUC, strrec, c.st.GAMREF, c.res.AIMAP, c.st.DLDET, c.par.GAMMAS};
}

const k7vvrw_fn &row_server() {
  // Built on the first call and kept for the life of the program, so the reference returned stays
  // valid and the two score stages share one object.
  static const k7vvrw_fn server = [](error_handler &eh, fspan1<wp> values, fspan1<i8b> columns, i8b &count,
                                     i8b &index, i8b order, fspan1<const i8b> record, fspan2<const i8b> struc,
                                     ainv_mtxs &work, i8b code, const i8b *extra, const ainv_mtxs &amtxs,
                                     k7vvar_cursors &cursors) {
    k7vvrw(eh, values, columns, count, index, order, record, struc, work, code, extra, amtxs, cursors);
  };
  return server;
}

void g_scores(error_handler &eh, k7vitr_call &c) {
  // Only the terms that took part in the equations are scored.
  if (c.xfa) {
    // This step works on the pivots and the inverse that inverse_of() hands to the score driver
    // below, so it must finish first. The XFA flag comes from random_part().
    factor_arrays &f = c.fac.f;
    xfa_inverse_consistency(eh, f.SMTX_A, fspan1<const i8b>(f.LAKEYM), fspan1<const wp>(c.res.dense),
                            fspan1<wp>(f.D), k7vitr_equations(c), c.st.STRUC, c.par.GAMMAS);
    if (eh.terminate)
      return;
  }
  // The scores are written for NAI parameters; the rows of the variance matrices are fetched
  // through row_server().
  k7vscg(eh, c.res.scores, c.res.NAI, k7vitr_equations(c), structures_of(c), inverse_of(c), c.st.work,
         *c.st.known, row_server());
}

void r_scores(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const design_rows_view design = k7vitr_design_rows(c);
  // The pattern fields are filled only for several traits; for one trait they keep their defaults
  // and `traits` is 0.
  residual_sections_view sec;
  sec.RSECT = m.RSECT;
  sec.R = m.RDIM;
  sec.codes = c.par.PCON;
  sec.C = c.AIOPT[9];
  sec.sqrt_weights = c.weights_pos;
  sec.order = c.fac.f.IORD;
  sec.traits = c.st.trait_count;
  // Reuses the products that residual_part() kept in this pass. The condition must stay the same
  // in both places, since with several sections nothing is kept there.
  sec.kept = m.NSECT == 1 ? &c.fac.residual : nullptr;
  if (c.st.trait_count >= 1) {
    sec.NCELL = m.NCELL;
    sec.unit_patterns = fspan1<const i8b>(c.st.record_patterns);
    sec.pattern_table = pattern_table(c);
  }
  k7vscr(eh, design, sec, structures_of(c), inverse_of(c), c.st.work, *c.st.known, row_server(),
         fspan1<wp>(c.res.scores));
}

void residual_inverse(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const factor_arrays &f = c.fac.f;
  // The inputs are views of the factor and its pivots, so this stage belongs before
  // selected_inversion(), which is handed the same arrays for the inverse.
  k7vrie_inputs in;
  in.design_values = m.design_values;
  in.design_columns = m.design_columns;
  in.record_starts = m.record_starts;
  in.n = m.NREC;
  in.NSECT = m.NSECT;
  in.RSECT = m.RSECT;
  in.n_terms = m.RDIM;
  in.STRUC = c.st.STRUC;
  in.param_refs = c.st.GAMREF;
  in.term_refs = c.st.STRREF;
  in.GAMMAS = c.par.GAMMAS;
  // The overall S2 is used here, whereas residual_part() takes each section's scale from GAMMAS.
  in.sigma2 = c.res.S2;
  in.NCELL = m.NCELL;
  in.traits = c.st.trait_count;
  in.scale_pos = c.weights_pos;
  in.N = m.NEQ;
  in.NDENSE = c.terms.NDENSE;
  in.IORD = c.fac.f.IORD;
  in.D = f.D;
  in.dense = c.res.dense;
  in.LAKEYM = f.LAKEYM;
  in.factor = &f.SMTX_A;
  k7vrie(eh, in, c.st.work, *c.st.known, fspan2<wp>(c.res.residuals));
}

void selected_inversion(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  factor_arrays &f = c.fac.f;
  const k7vwva_store B{c.wv.B, c.B_counters[0], c.B_counters[1], c.B_counters[2], c.wv.capB};
  const k7vwva_terms terms{m.NT, m.term_sizes, c.st.STRUC, m.term_links, c.par.GAMMAS};
  k7vwva_controls ctl;
  ctl.aiopt3 = c.AIOPT[3];
  // The bordered inverse takes the variance parameters that vary, as the numerical derivatives do: not
  // those held at zero (2) or fixed, tied, singular or on a bound (4 and above). The response row stands
  // in for the overall scale's working variable.
  std::vector<i8b> roles;
  if (ctl.aiopt3 > 0 && c.res.NAI >= 1) {
    roles.assign(static_cast<std::size_t>(c.res.NAI), bordered_taken);
    for (i8b k = 1; k <= c.res.NAI; ++k) {
      const i8b p = c.res.AIMAP(2, k);
      // A parameter number outside 1..NG counts as code 4 and is left out, which also keeps PCON
      // from being read out of range.
      const i8b code = p >= 1 && p <= c.par.NG ? c.par.PCON(p) : 4;
      i8b &r = roles[static_cast<std::size_t>(k - 1)];
      if (code == 2 || code >= 4)
        r = bordered_left_out;
      else if (k == c.placeholder_pos)
        r = bordered_stand_in;
    }
    ctl.bordered_roles = fspan1<const i8b>(roles.data(), 1, c.res.NAI);
  }
  ctl.aiopt5 = c.AIOPT[5];
  ctl.aiopt61 = c.AIOPT[61];
  ctl.threads = std::max<i8b>(c.threads, 1);
  ctl.wv_unit = c.wv_unit;
  // The saved factor size serves as a size hint, so the storage can be planned from what earlier
  // iterations needed.
  ctl.size_hint = c.fac.saved_SMTX_A;
  ctl.work = &c.fac.inversion_work;
  // The inverse is read on the factor's pattern (SMTX_A); the arrays it is written into are kept, so
  // later iterations neither allocate nor zero-fill them again.
  k7vwva(eh, c.res.bordered, c.res.dense, c.fac.inverse_store, f, B, c.res.NAI, c.res.AI, c.terms.NDENSE,
         m.NEQ, terms, ctl);
  release_threads(c.threads);
}

void update(error_handler &eh, k7vitr_call &c) {
  k7vitr_parameters &p = c.par;
  // The context gives the EM steps the solutions and the selected inverse, so the update has to
  // follow selected_inversion(). S2 is the value of this pass.
  k7vupd_em_context em;
  em.NSECT = c.model.NSECT;
  em.eq = k7vitr_equations(c);
  em.SOLS = c.fac.f.solution.data();
  const selected_inverse_view inv = inverse_of(c);
  em.selected_inverse = inv.SMTX_A;
  em.IXROW = inv.LAKEYM;
  em.dense = inv.dense;
  em.NRSECT = c.model.RSECT;
  em.NSPAT = c.model.RDIM;
  em.S2 = c.res.S2;
  // Room for one value per structure, and at least one element when there are none. An array that
  // is already long enough is kept with its values; a new one starts at zero.
  if (!p.STRVAL.allocated() || p.STRVAL.ubound() < c.st.NSTR)
    p.STRVAL.allocate(1, std::max<i8b>(c.st.NSTR, 1), 0.0);
  i8b maxchg = 0, nadjust = 0;
  // Elements 36 to 39 of AIOPT go in as a writable span, so changes to them land in the private
  // copy. STATS must reach element 18, which is passed without a test.
  k7vupd(eh, p, {.AIMAP = c.res.AIMAP, .NAI = c.res.NAI, .AIMAT = c.res.AI, .SCORES = c.res.scores},
         c.st.NSTR, c.st.STRUC,
         {.AIOPT10 = c.AIOPT[10],
          .AIOPT33 = c.AIOPT[33],
          .AIOPT36 = std::span<i8b, 4>(c.AIOPT.data() + 36, 4),
          .AIOPT12 = c.AIOPT[12],
          .AIOPT62 = c.AIOPT[62]},
         c.res.STATS(18), em, maxchg, c.profiled, nadjust, c.ctl.ITER);
  c.max_change = maxchg;
  c.adjustments = nadjust;
}

} // namespace

const k7vitr_stages &k7vitr_default_stages() {
  // The table is filled by position, so this list must follow the member order of k7vitr_stages.
  // The members share one type: two entries swapped would still compile and run the wrong step,
  // and one left off the end would be a null pointer.
  static const k7vitr_stages stages{em_prepare,
                                    em_weight_sums,
                                    structures,
                                    residual_part,
                                    dendf_copy,
                                    random_part,
                                    ordering,
                                    absorption,
                                    k7vitr_dendf_derivatives,
                                    xfa_order,
                                    g_working_variables,
                                    prediction_absorb,
                                    k7vitr_residual_wv_block,
                                    working_variable_file,
                                    k7vitr_residual_weighting_block,
                                    combined_wv,
                                    residual_inverse,
                                    outliers,
                                    selected_inversion,
                                    g_scores,
                                    r_scores,
                                    update,
                                    xfa_rotation,
                                    iterative_solve};
  return stages;
}

} // namespace ondrel
