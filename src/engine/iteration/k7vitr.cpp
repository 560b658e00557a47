/*
 * Drives one iteration of the fit as a chain of stages that share one k7vitr_call. k7vitr checks
 * the call's arrays, resets the results of the previous iteration, repeats l_pass while the
 * absorption asks for a restart, and then writes options and sizes back. Within a pass the order
 * is fixed: options and equation order, weights, assembly of the equations, absorption,
 * likelihood, working variables, inversion, scores and update. Stages report failure through the
 * error handler instead of a return value, so eh.terminate is tested before the next one relies on
 * their output. Optional stages are switched by entries of c.AIOPT, the pass's own copy of the
 * caller's options.
 */
#include "engine/iteration/k7vitr.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/k7vitr_steps.hpp"
#include "engine/iteration/xfa_zero_levels.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/idle_processors.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/time_utilities.hpp"
#include "foundation/to_string_utilities.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Wall-clock timer of one stage under "K7VITR"; `titled` false registers it without a start title.
class stage_timer {
public:
  stage_timer(timing_store &ts, const char *name, bool titled = true) : ts_(ts), name_(name) {
    ts_.ts_start(name_, k7vitr_timer, titled);
  }
  // Ending the timer in the destructor closes it on early returns and exceptions too. Copying is
  // deleted because a copy would end the same timer twice.
  ~stage_timer() { ts_.ts_end(name_, k7vitr_timer); }
  stage_timer(const stage_timer &) = delete;
  stage_timer &operator=(const stage_timer &) = delete;

private:
  timing_store &ts_;
  // Only the pointer is kept, so the name must outlive the timer; callers here pass string
  // literals.
  const char *name_;
};

// Runs a stage under its timer; false when it left a terminating error.
bool timed_stage(error_handler &eh, k7vitr_call &c, k7vitr_stage stage, const char *timer,
                 bool titled = true) {
  {
    stage_timer t(c.ts, timer, titled);
    stage(eh, c);
  }
  // The result reflects the handler's state, not this stage alone: a terminating error left over
  // from earlier also gives false.
  return !eh.terminate;
}

void zero_pivots(k7vitr_call &c) {
  if (c.fac.f.D.allocated())
    c.fac.f.D.fill(0.0);
}

// Number of options exchanged with the caller: 0 without a vector, at most 80. l_pass_start copies
// options 1..naiopt in and l_exit copies the same range back.
i8b naiopt(const k7vitr_call &c) {
  return c.ctl.AIOPT.allocated() ? std::min<i8b>(c.ctl.AIOPT.ubound(), 80) : 0;
}

// Makes an array hold at least lb..ub, keeping what it holds when it is large enough already.
template <class T> void ensure(farray1<T> &a, i8b ub, const T &fill) {
  // The fill is applied only on a new allocation, and a new allocation drops the old contents. An
  // array that is already large enough keeps its old values, so a caller that needs zeros must
  // clear it afterwards, as is done for the pivots and the scores.
  if (!a.allocated() || a.lbound() != 1 || a.ubound() < ub)
    a.allocate(1, std::max<i8b>(ub, 0), fill);
}

// Entry steps 1-4.
bool l_entry(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  k7vitr_results &r = c.res;
  c.st.GAMREF.deallocate();
  c.st.STRREF.deallocate();
  r.per_term.deallocate();
  r.iterative = false;
  r.dense.deallocate();
  r.bordered.deallocate();
  c.par.AIOUT.deallocate();
  c.par.SCOREOUT.deallocate();
  // The previous information matrix and its map move to last_AI and last_AIMAP by exchange,
  // without copying. This has to come before AIMAP is deallocated below, or last_AIMAP would
  // receive an empty array.
  r.last_AI.swap(r.AI);
  r.last_AIMAP.swap(r.AIMAP);
  r.last_NAI = r.NAI;
  r.AIMAP.deallocate();
  if (c.opt.DOTD)
    c.opt.DOTD->deallocate();
  // SMTX_A keeps its arrays: the pass clears them in place when the size is unchanged, cheaper than
  // first touches of fresh pages.
  c.st.work.amtxs_reset();
  // The equation store keeps its arrays too: the pass writes every cell it uses (heads first), and
  // fresh arrays cost a zero-fill and first touches in every iteration.
  if (c.store.sm_type == sm_linked_list && !c.store.CIX.allocated())
    c.store.spmt_empty(false);
  else
    c.store = sparse_mtx_llist{};
  c.par.NESTIM = 0.0;

  ensure(c.fac.f.D, m.NEQ, 0.0);
  zero_pivots(c);
  if (c.par.STRVAL.allocated())
    for (i8b k = c.par.STRVAL.lbound(); k <= std::min(c.par.STRVAL.ubound(), c.st.NSTR); ++k)
      c.par.STRVAL(k) = 0.0;
  r.NEDF = 0;
  c.weights_pos = 0;
  c.wv_unit = -1;

  // Starting from 1 keeps term_row non-empty for a model without structures; with orders 3, 12 and
  // 5 it gets 12 elements.
  i8b largest = 1;
  for (i8b s = 1; s <= c.st.NSTR; ++s)
    largest = std::max(largest, c.st.STRUC(1, s));
  try {
    c.param_work.allocate(1, std::max<i8b>(c.par.NG, 1), 0.0);
    r.AIMAP.allocate(1, 2, 1, std::max<i8b>(c.par.NG, 1));
    r.per_term.allocate(1, std::max<i8b>(m.NT, 1), 0);
    c.term_row.allocate(1, largest, 0.0);
  } catch (const std::bad_alloc &) {
    // The reported size is the largest of the counts involved: NG = 40, NT = 10 and NSTR = 6 give
    // 80, since AIMAP has two rows per parameter.
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max({2 * c.par.NG, m.NT, c.st.NSTR})});
    return false;
  }
  ensure(r.STATS, 20, 0.0);
  // STATS survives between iterations, so from iteration 2 on entry 10 takes over what entry 11
  // was left with. Iteration 1 has no predecessor and clears both.
  if (c.ctl.ITER >= 2)
    r.STATS(10) = r.STATS(11);
  else
    r.STATS(10) = r.STATS(11) = 0.0;
  // Cleared here and not in l_pass_start: l_pass compares the count from before its absorption
  // with the one after, and that needs the value to survive a restart.
  c.repairs = 0;
  return true;
}

// P1: the pass's fresh start.
void l_pass_start(k7vitr_call &c) {
  // This runs again on every restart, so sums that a pass adds to, such as LOGL and logC, must go
  // back to zero here or the abandoned pass would be counted twice.
  c.trait_weight_sums.deallocate();
  c.eq_status.deallocate();
  c.res.dense.deallocate();
  c.res.LOGL = 0.0;
  c.res.logC = 0.0;
  // Zeroing first makes every option beyond the end of the caller's vector read as 0, that is,
  // switched off in tests of the form >= 1.
  c.AIOPT.fill(0);
  for (i8b k = 1; k <= naiopt(c); ++k)
    c.AIOPT[static_cast<std::size_t>(k)] = c.ctl.AIOPT(k);
  c.IMPUTE[1] = c.AIOPT[13];
  c.IMPUTE[2] = c.AIOPT[35];
  if (naiopt(c) < 24)
    c.AIOPT[20] = 0;
  // The fit's count, less the cores other processes keep busy now; BLAS follows it too.
  c.threads = threads_for(c.AIOPT[57]);
  omp_set_num_threads(static_cast<int>(c.threads));
  c.res.FAULT = 0;
  c.AIOPT[31] = 2;
  c.reorder = false;
  c.xfa = false;
  c.sparse_rows = 0;
  c.residual_count = 0;
}

// P2 and P5: the equation-order table.
void l_order_table(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  const k7vitr_model &m = c.model;
  farray2<i8b> &IORD = c.fac.f.IORD;
  // A table too short for this model is replaced and its order is lost; one that is long enough
  // keeps the order already in it.
  if (!IORD.allocated() || IORD.ubound(2) < m.NEQ) {
    IORD.allocate(1, 2, 1, std::max<i8b>(m.NEQ, 1));
    IORD.fill(0);
  }
  // Nearly all equations are dense here, so they stay in natural order. With NDENSE = 5, NEQ = 14
  // takes this branch and NEQ = 15 does not. The nonzero option 27 then marks the order as settled
  // for the test on a given order below.
  if (c.AIOPT[27] == 0 && m.NEQ < c.terms.NDENSE + 10) {
    for (i8b i = 1; i <= m.NEQ; ++i)
      IORD(2, i) = i;
    c.AIOPT[27] = m.NEQ;
  }
  // A pass of an imputation round starts from the table too: the equations another submodel's pass
  // found singular (left out there) are this pass's equations.
  if (c.ctl.ITER < 2 || c.IMPUTE[1] >= 1) {
    // An order the caller took back from an earlier run stays the order: only the terms are renumbered.
    std::vector<i8b> given;
    // Row 2 has to be saved before k7vmor, which rewrites both rows of the table.
    if (c.fac.order_given && c.AIOPT[27] != 0)
      for (i8b i = 1; i <= m.NEQ; ++i)
        given.push_back(IORD(2, i));
    k7vmor(m.NT, m.term_sizes, IORD, m.NEQ, m.term_links);
    for (std::size_t i = 0; i < given.size(); ++i)
      IORD(2, static_cast<i8b>(i + 1)) = given[i];
  }
  if (c.ctl.ITER < 2) {
    c.st.trait_count = 0;
    S.em_prepare(eh, c);
  }
}

// P4: statistics 7 and 9.
void l_statistics(k7vitr_call &c) {
  // Values outside (0, 0.98] are replaced by the single-precision 0.98, about 0.98000002 in double
  // precision. It compares above 0.98 itself, so a later pass replaces it by the same value and
  // nothing drifts.
  farray1<wp> &st = c.res.STATS;
  if (st(7) <= 0.0 || st(7) > 0.98)
    st(7) = static_cast<wp>(0.98f);
}

// P6: per-trait weight sums.
void l_trait_weights(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  c.trait_weight_sums.allocate(1, std::max<i8b>(c.st.trait_count, 1), 0.0);
  if (c.st.trait_count >= 1 && c.AIOPT[8] >= 1)
    S.em_weight_sums(eh, c);
}

// P8: the denominator-df workspace.
bool l_dendf_workspace(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  c.dendf_work.deallocate();
  c.dendf_order = 0;
  if (c.AIOPT[42] < 1) {
    c.dendf_work.allocate(1, 0);
    return true;
  }
  // The workspace is a packed triangle over the equations, extended by one row per record when
  // there is more than one section, RDIM is 2 or more, or the first section's structure has a
  // positive entry in row 2 of STRUC. NEQ = 300 with NREC = 1200 gives order 1500 and 1500 × 1501
  // / 2 = 1125750 values.
  i8b order = m.NEQ;
  bool rows = m.NSECT >= 2 || m.RDIM >= 2;
  if (!rows && m.NSECT >= 1 && m.RSECT.size() > 0) {
    const i8b f = m.RSECT(3, 1);
    rows = f >= 1 && f <= c.st.NSTR && c.st.STRUC(2, f) > 0;
  }
  if (rows)
    order += m.NREC;
  // Order 9999, the largest accepted, already takes 49995000 values. Beyond that the calculation
  // is dropped with a notice and the iteration goes on.
  if (order >= 10000) {
    eh.eht_add(
        {.message = "Failed to allocate workspace for calculation of Denominator ", .etype = ehs_notice});
    eh.eht_add({.message = "Degrees of Freedom by algebraic derivatives. ", .etype = ehs_continuation});
    c.AIOPT[42] = 0;
    // A restarted pass reloads its options from the caller's vector, so the option is cleared
    // there as well when the vector is long enough; otherwise the notice would come again.
    if (naiopt(c) >= 43)
      c.ctl.AIOPT(42) = 0;
    c.dendf_work.allocate(1, 0);
    return true;
  }
  try {
    c.dendf_work.allocate(1, order * (order + 1) / 2, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = order * (order + 1) / 2});
    return false;
  }
  c.dendf_order = order;
  return true;
}

// P13 and P14: the dense part and the equation store.
bool l_equations(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const i8b nd = c.terms.NDENSE;
  try {
    c.res.dense.allocate(1, c.dense_size, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = c.dense_size});
    return false;
  }
  const i8b rows = std::max<i8b>(m.NEQ - nd, 0);
  // saved_SMTX_LX only grows, so the reservation covers the largest store recorded so far as well
  // as the row heads needed now.
  c.fac.saved_SMTX_LX = std::max(c.fac.saved_SMTX_LX, rows);
  c.store.spmt_reserve(eh, c.fac.saved_SMTX_LX, {.form = sm_linked_list});
  if (eh.terminate)
    return false;
  c.store.LX = rows;
  // Sparse row r has its head in cell r. With NEQ = 500 and NDENSE = 40, cells 1..460 are heads
  // and LX is 460, so cells of the rows proper must come after them.
  for (i8b r = 1; r <= rows; ++r) {
    c.store.IX(1, r) = 1;
    c.store.IX(2, r) = -1;
    c.store.X(r) = 0.0;
  }
  c.sparse_rows = rows;

  if (!m.saved_dense.empty()) {
    const i8b t1 = m.NT >= 1 ? m.term_sizes(1) : 0;
    // The saved triangle covers equation 1 and the first term: 3 equations give order 4 and 4 × 5
    // / 2 = 10 values. A first term of 7 or more equations, or a triangle larger than either
    // array, ends the job.
    const i8b copied = (t1 + 1) * (t1 + 2) / 2;
    if (t1 >= 7 || copied > c.dense_size || copied > m.saved_dense.size()) {
      eh.eht_add({.message = "something wrong with the workspace or structure of the model",
                  .etype = ehs_error,
                  .terminate = true,
                  .iv = 9});
      return false;
    }
    for (i8b k = 1; k <= copied; ++k)
      c.res.dense(k) = m.saved_dense(m.saved_dense.lbound() + k - 1);
  }
  // Added after the copy above, which overwrites element 1.
  c.res.dense(1) += c.res.STATS(8);
  if (m.RDIM >= 2)
    c.res.LOGL -= 2.0 * c.log_weight_sum;
  return true;
}

// The factor's arrays that the absorption and the iterative solution fill, sized for this model.
void l_factor_arrays(k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  factor_arrays &f = c.fac.f;
  ensure(f.LAKEYM, m.NEQ, i8b{0});
  if (!f.solution.allocated() || f.solution.ubound(1) < m.NEQ || f.solution.ubound(2) < 2) {
    f.solution.allocate(1, m.NEQ, 1, 2);
    f.solution.fill(0.0);
  }
  ensure(f.accepted, std::max<i8b>(m.NT, 1), i8b{0});
  ensure(f.reductions, std::max<i8b>(m.NT, 1), 0.0);
}

// I1-I4: the iterative solution of iteration 1.
void l_iterative_path(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  const k7vitr_model &m = c.model;
  {
    stage_timer t(c.ts, "ITERATIVE_MME");
    c.res.NEDF = m.NREC;
    c.res.iterative = true;
    S.iterative_solve(eh, c);
  }
  if (eh.terminate)
    return;
  for (i8b k = 1; k <= packed_length(c.res.NAI); ++k)
    c.res.AI(k) = 0.0;
  fspan1<const wp> x(c.fac.f.solution.data(), 1, m.NEQ);
  // Residuals may have several blocks. A missing record is marked missing in all of them, while a
  // present one gets y minus its fitted value in the first block only.
  const i8b blocks = c.res.residuals.allocated() ? c.res.residuals.ubound(2) : 0;
  for (i8b g = 1; g <= m.NREC; ++g) {
    const i8b start = m.record_starts(m.record_starts.lbound() + g - 1);
    const wp y = m.design_values(start + 1);
    if (is_missing_value(y)) {
      for (i8b b = 1; b <= blocks; ++b)
        c.res.residuals(g, b) = missing_value;
    } else if (blocks >= 1) {
      c.res.residuals(g, 1) = y - k7vybr(m.design_values, m.design_columns, x, m.NEQ, start + 1);
    }
  }
  // This path runs no update stage, so GAMMA0 simply takes over the current parameters.
  for (i8b p = 1; p <= c.par.NG; ++p)
    c.par.GAMMA0(p) = c.par.GAMMAS(p);
  zero_pivots(c);
}

// done covers success and failure alike, and the handler tells them apart. restart asks k7vitr to
// run l_pass again from its first step.
enum class pass_end { done, restart };

// P1-P25 and the direct path D1-D7.
pass_end l_pass(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  const k7vitr_model &m = c.model;
  l_pass_start(c);
  l_order_table(eh, c, S);
  if (eh.terminate)
    return pass_end::done;
  c.param_work.fill(0.0);
  k7vitr_parameter_map(eh, c);
  if (eh.terminate)
    return pass_end::done;
  l_statistics(c);
  l_trait_weights(eh, c, S);
  if (eh.terminate)
    return pass_end::done;
  k7vitr_weights(eh, c);
  if (eh.terminate)
    return pass_end::done;
  if (!l_dendf_workspace(eh, c))
    return pass_end::done;
  c.AIOPT[18] = c.zero_weights;
  c.AIOPT[10] = 0;
  k7vitr_small_residual_variances(eh, c);
  if (!timed_stage(eh, c, S.structures, "K7VSSF"))
    return pass_end::done;

  // The dense part has at least one row because element (1,1) is read and added to throughout the
  // pass. This must precede the size below: NDENSE = 1 gives 1 value, NDENSE = 4 gives 10.
  if (c.terms.NDENSE < 2)
    c.terms.NDENSE = 1;
  c.dense_size = c.terms.NDENSE * (c.terms.NDENSE + 1) / 2;
  c.eq_status.allocate(1, std::max<i8b>(m.NEQ, 1), 0);
  k7vitr_drop_terms(eh, c);
  if (!l_equations(eh, c))
    return pass_end::done;

  {
    stage_timer t(c.ts, "K7VXXS");
    // The loop counter lives in c because a stage receives nothing but the handler and c; this is
    // how residual_part learns which section it is to form.
    for (c.section = 1; c.section <= m.NSECT && !eh.terminate; ++c.section)
      S.residual_part(eh, c);
  }
  if (eh.terminate)
    return pass_end::done;
  if (c.res.dense(1) < 1e-10)
    eh.eht_add({.message = "There is no Variance: Job may fail.", .etype = ehs_notice, .unique = true});
  c.placeholder_pos = c.placeholder >= 1 && c.placeholder <= c.par.NG ? c.res.AIMAP(1, c.placeholder) : 0;
  // The copy is taken between the residual part and random_part, so it holds the equations before
  // the random terms are dealt with.
  if (c.AIOPT[42] >= 1)
    S.dendf_copy(eh, c);
  if (eh.terminate)
    return pass_end::done;
  if (!timed_stage(eh, c, S.random_part, "K7VXXG"))
    return pass_end::done;
  // Products of three or more terms with substituted levels are not checked against the REML fit of
  // their model, so they are refused.
  if (c.xfa && xfa_zero_term_unfitted(eh, k7vitr_equations(c), c.st.STRUC, c.par.GAMMAS)) {
    if (!eh.terminate)
      eh.eht_add({.message =
                      "fits with extended factor-analytic levels substituted for zero specific variances "
                      "are not implemented yet for a product of three or more terms",
                  .ecode = ehc_not_implemented});
    return pass_end::done;
  }
  // The next pass reserves the equations' cells at once instead of growing into them.
  c.fac.saved_SMTX_LX = std::max(c.fac.saved_SMTX_LX, c.store.LX);
  // A separate test is needed because NaN < 1e-10 is false, so the variance checks do not notice
  // it.
  if (std::isnan(c.res.dense(1))) {
    eh.eht_add(
        {.message = "no idea what this is supposed to be catching, xsmd(1) is NaN", .etype = ehs_internal});
    return pass_end::done;
  }

  l_factor_arrays(c);
  if (c.AIOPT[5] >= 4 && c.ctl.ITER == 1) {
    l_iterative_path(eh, c, S);
    return pass_end::done;
  }
  // An order formed again as it was (iteration 2 over the pattern of iteration 1) keeps the saved
  // pattern built for it: the absorption refills it instead of building the same fill anew.
  const farray2<i8b> &IORD = c.fac.f.IORD;
  std::vector<i8b> kept_order;
  if (c.fac.pattern_current && IORD.allocated() && IORD.ubound(2) >= m.NEQ && IORD.lbound(2) <= 1) {
    kept_order.resize(static_cast<std::size_t>(m.NEQ));
    for (i8b e = 1; e <= m.NEQ; ++e)
      kept_order[static_cast<std::size_t>(e - 1)] = IORD(2, e);
  }
  bool ordered = false;
  {
    stage_timer t(c.ts, "REORDER_MATRIX");
    ordered = l_reorder_matrix(eh, c, S);
  }
  if (eh.terminate)
    return pass_end::done;
  // An order that was formed again but came out identical counts as not reordered, which lets the
  // saved pattern stand.
  if (ordered && !kept_order.empty()) {
    bool same = true;
    for (i8b e = 1; e <= m.NEQ && same; ++e)
      same = IORD(2, e) == kept_order[static_cast<std::size_t>(e - 1)];
    ordered = !same;
  }

  // P22: σ² before the absorption.
  const i8b p1 = m.NSECT >= 1 ? m.RSECT(2, 1) : 0;
  const bool fixed_scale = p1 >= 1 && p1 <= c.par.NG && c.par.PCON(p1) == 4;
  // l_valid guarantees NSECT and NCELL are at least 1, so a sum of 3 means that one of them
  // exceeds 1, and the common scale is then set to 1. With a single section and cell, a parameter
  // with code 4 supplies the scale; otherwise S2 keeps its value.
  if (m.NSECT + m.NCELL >= 3)
    c.res.S2 = 1.0;
  else if (fixed_scale)
    c.res.S2 = c.par.GAMMAS(p1);

  // P23: the imputation copy of the row starts, and the pattern stamp.
  farray1<i8b> &Srow = c.fac.f.S;
  if (!Srow.allocated() || Srow.ubound() < m.NEQ + 1)
    Srow.allocate(1, m.NEQ + 1, -1);
  // The row starts have a second copy NEQ places further on. With NEQ = 100 and NDENSE = 10,
  // entries 11..101 are reloaded from 111..201, hence the length test against 2 × NEQ + 1.
  // LAKEYM(1) must name the same imputation submodel, or the copy belongs to another one.
  if (c.IMPUTE[1] >= 1 && c.fac.f.LAKEYM.allocated() && c.IMPUTE[1] == c.fac.f.LAKEYM(1) &&
      Srow.ubound() >= 2 * m.NEQ + 1)
    for (i8b k = c.terms.NDENSE + 1; k <= m.NEQ + 1; ++k)
      Srow(k) = Srow(k + m.NEQ);
  // The saved pattern is refilled only while the order it was built for stands.
  // Each submodel of an imputation round assembles other equations: its fill is its own.
  if (c.reorder || ordered || c.repairs > 0 || c.IMPUTE[1] >= 1)
    c.fac.pattern_current = false;
  // Element 1 is the signal to the absorption: 0 to refill the saved pattern, -1 to build a new
  // one. The reload above starts at NDENSE + 1, at least 2, and so never touches it.
  Srow(1) = c.fac.pattern_current && c.fac.f.saved_keys.allocated() ? 0 : -1;

  // P24: the absorption, restarted while the repairs fall.
  const i8b c0 = c.repairs;
  {
    stage_timer t(c.ts, "K7VXXAIL");
    S.absorption(eh, c);
  }
  // A pattern built while equations were being repaired is not kept, since the restarted pass may
  // order them differently.
  c.fac.pattern_current = !eh.terminate && c.repairs == 0;
  if (eh.terminate)
    return pass_end::done;
  const i8b c1 = c.repairs;
  if (c1 >= 1) {
    // Counts of 5, then 2, then 0 give two restarts and a normal finish; 5 followed by 5 is an
    // error. Requiring a strict fall after the first restart keeps the loop in k7vitr from running
    // forever.
    if (c0 == 0 || c1 < c0)
      return pass_end::restart;
    eh.eht_add({.message = "Lagrangian Equation order issue was not fixed",
                .etype = ehs_error,
                .terminate = true,
                .iv = 2990});
    return pass_end::done;
  }

  // P25.
  if (c.res.dense(1) < 1e-10)
    eh.eht_add(
        {.message = "There is no Residual variance: Job may fail.", .etype = ehs_notice, .unique = true});
  if (c.AIOPT[42] >= 1 && c.terms.NDENSE >= 2) {
    if (!c.opt.DOTD) {
      eh.eht_add({.message = "was expecting DOTD to be present", .etype = ehs_internal});
      return pass_end::done;
    }
    {
      stage_timer t(c.ts, "K7VKAD");
      S.dendf_derivatives(eh, c);
    }
    c.dendf_work.deallocate();
    if (eh.terminate)
      return pass_end::done;
  }
  // Taken here so that the caller gets the dense part as the absorption left it, before later
  // stages work on it.
  if (c.opt.dense_copy)
    *c.opt.dense_copy = c.res.dense;

  // D1-D4.
  if (!c.xfa && c.AIOPT[5] == 1) {
    // With option 5 equal to 1 the pass normally ends here. When extended factor-analytic levels
    // are in use it goes on through xfa_order and the G working variables and leaves at the second
    // test of the same option.
    zero_pivots(c);
    return pass_end::done;
  }
  k7vitr_residual_df(eh, c);
  if (eh.terminate)
    return pass_end::done;
  if (c.xfa)
    S.xfa_order(eh, c);
  if (eh.terminate)
    return pass_end::done;
  // The truncated square root of NAI + 10 estimates the cells per equation: NAI = 15 gives 5, so
  // 2000 equations ask for 10000. If that reaches the capacity, the store grows by this amount,
  // with a used count of 0 because no old cell is needed.
  const i8b wantA = static_cast<i8b>(std::sqrt(static_cast<wp>(c.res.NAI + 10))) * m.NEQ;
  if (wantA >= std::min<i8b>(c.wv.capA, 1000000000)) {
    stage_timer t(c.ts, "GROWLL", false);
    growll(eh, c.wv.A, 0, c.wv.capA, c.wv.capA + wantA);
    if (eh.terminate)
      return pass_end::done;
  }
  // The first NEQ cells are blanked because the store is reused and still holds entries of an
  // earlier iteration.
  for (i8b e = 1; e <= std::min(m.NEQ, c.wv.capA); ++e)
    c.wv.A(e) = linklist{};
  if (!timed_stage(eh, c, S.g_working_variables, "K7VWVG"))
    return pass_end::done;
  if (c.AIOPT[5] == 1) {
    zero_pivots(c);
    return pass_end::done;
  }

  // D5-D7.
  k7vitr_likelihood(eh, c);
  if (eh.terminate)
    return pass_end::done;
  if (c.AIOPT[20] >= 1 && !m.prediction_rows.empty() &&
      m.prediction_rows(m.prediction_rows.lbound()) == -1.23e23) {
    if (!timed_stage(eh, c, S.prediction_absorb, "K7VPRA"))
      return pass_end::done;
  }
  // Option 5 equal to 3 skips the working variables, and with them the scores and the update, but
  // still runs the selected inversion and the scaling after it.
  const bool no_wv = c.AIOPT[5] == 3;
  if (!no_wv) {
    if (!k7vitr_record_working_variables(eh, c, S))
      return pass_end::done;
    if (!timed_stage(eh, c, S.combined_wv, "K7VWVC"))
      return pass_end::done;
    if (c.AIOPT[52] >= 1 && c.res.residuals.allocated() && c.res.residuals.ubound(2) >= 3 &&
        c.ctl.ITER <= 1999 && m.NCELL == 1) {
      if (!timed_stage(eh, c, S.residual_inverse, "K7VRIE"))
        return pass_end::done;
    }
    if (c.AIOPT[52] >= 1 && c.AIOPT[51] >= 2 && c.st.NSTR >= 1) {
      if (!timed_stage(eh, c, S.outliers, "K7VGIUA"))
        return pass_end::done;
    }
  }
  if (!timed_stage(eh, c, S.selected_inversion, "K7VWVA"))
    return pass_end::done;
  k7vitr_ai_scaling(c);
  if (no_wv)
    return pass_end::done;
  ensure(c.res.scores, std::max<i8b>(c.res.NAI, 1), 0.0);
  // ensure may have kept the scores of the previous iteration, and the G and R score stages must
  // start from zero.
  c.res.scores.fill(0.0);
  if (!timed_stage(eh, c, S.g_scores, "K7VSCG", false))
    return pass_end::done;
  if (!timed_stage(eh, c, S.r_scores, "K7VSCR", false))
    return pass_end::done;
  k7vitr_ai_adjustments(c);
  if (!timed_stage(eh, c, S.update, "K7VUPD"))
    return pass_end::done;
  k7vitr_after_update(eh, c, S);
  return pass_end::done;
}

// Exit 1-4 (5 is the caller's).
void l_exit(error_handler &eh, k7vitr_call &c) {
  // k7vitr calls this after failures too, even when l_valid refused the call, so pointers and
  // allocations are tested here again.
  const k7vitr_model &m = c.model;
  for (i8b k = 1; k <= naiopt(c); ++k)
    c.ctl.AIOPT(k) = c.AIOPT[static_cast<std::size_t>(k)];
  // The store slot taken for the weights is released, and the position is cleared so that it
  // cannot be released twice.
  if (c.weights_pos > 0 && c.st.known) {
    c.st.known->amtxs_empty_pos(eh, c.weights_pos);
    c.weights_pos = 0;
  }
  farray1<i8b> &L = c.fac.f.LAKEYM;
  if (c.sparse_rows == 0 && L.allocated())
    for (i8b k = L.lbound(); k <= std::min(L.ubound(), m.NEQ + 1); ++k)
      L(k) = 0;
  // High-water marks carried to the next iteration, where l_equations reserves at least
  // saved_SMTX_LX cells.
  c.fac.saved_SMTX_LX = std::max(c.fac.saved_SMTX_LX, c.sparse_rows);
  c.fac.saved_SMTX_A = std::max(c.fac.saved_SMTX_A, c.fac.f.SMTX_A.SIZE);
}

// Tests stop at the first failure, and the message names that one only. The later steps index
// these arrays without checks of their own, so a new array used there needs a test here; RSECT,
// for example, needs three values per section, 6 for two sections.
bool l_valid(error_handler &eh, const k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  std::string bad;
  if (!m.comm)
    bad = "host communication data";
  else if (m.NEQ < 1 || m.NREC < 0)
    bad = "equation or record count";
  else if (m.NCELL < 1)
    bad = "NCELL";
  else if (m.term_sizes.size() < m.NT || m.term_links.size() < m.NT || c.terms.status.size() < m.NT)
    bad = "term arrays";
  else if (m.record_starts.size() < m.NREC)
    bad = "record starts";
  else if (m.NSECT < 1 || m.RSECT.size() < 3 * m.NSECT)
    bad = "residual sections";
  else if (c.par.GAMMAS.size() < c.par.NG || c.par.GAMMA0.size() < c.par.NG || c.par.PCON.size() < c.par.NG ||
           c.par.eligible.size() < c.par.NG)
    bad = "parameter arrays";
  else if (c.st.NSTR > 0 && (!c.st.STRUC.allocated() || c.st.STRUC.ubound(2) < c.st.NSTR))
    bad = "structure table";
  else if (!c.st.known)
    bad = "known-matrix store";
  else if (naiopt(c) < 1)
    bad = "option vector";
  if (bad.empty())
    return true;
  eh.eht_add({.message = "the iteration was handed an inconsistent " + bad, .etype = ehs_internal});
  return false;
}

} // namespace

// A terminating gap is an error that stops the job. Otherwise it is a warning, flagged unique, and
// the iteration continues without that routine.
void k7vitr_stage_missing(error_handler &eh, const char *routine, bool terminating) {
  eh.eht_add({.message = std::string(routine) + " is not implemented yet",
              .etype = terminating ? ehs_error : ehs_warning,
              .ecode = ehc_not_implemented,
              .terminate = terminating,
              .routine = routine,
              .unique = !terminating});
}

// Fills IORD with the natural order: row 1 the term of each equation, negative for link code -999,
// and row 2 the equation itself. Equation 1 belongs to no term. Sizes 2, 0, 3 with the third term
// at -999 give row 1 as 0, 1, 1, -3, -3, -3: the empty term uses up its number but no equation.
// NEQ is not consulted, so the table must have at least 1 plus the sum of the sizes as columns.
void k7vmor(i8b NT, fspan1<const i8b> term_sizes, farray2<i8b> &IORD, i8b /*NEQ*/,
            fspan1<const i8b> term_links) {
  IORD(1, 1) = 0;
  IORD(2, 1) = 1;
  i8b a = 1;
  for (i8b t = 1; t <= NT; ++t) {
    const i8b g = term_links(term_links.lbound() + t - 1) == -999 ? -t : t;
    const i8b s = term_sizes(term_sizes.lbound() + t - 1);
    if (s <= 0)
      continue;
    for (i8b j = 1; j <= s; ++j) {
      IORD(1, a + j) = g;
      IORD(2, a + j) = a + j;
    }
    a += s;
  }
}

void k7vitr(error_handler &eh, const k7vitr_model &model, k7vitr_terms &terms, k7vitr_parameters &par,
            k7vitr_structures &st, k7vitr_factor &fac, k7vitr_wv_stores &wv, k7vitr_results &res,
            k7vitr_control &ctl, const k7vitr_optional &opt, timing_store &ts, const k7vitr_stages *stages) {
  const k7vitr_stages &S = stages ? *stages : k7vitr_default_stages();
  k7vitr_call c{eh, model, terms, par, st, fac, wv, res, ctl, opt, ts};
  // The passes narrow the thread count to the idle cores; the fit's own count is back on every exit.
  struct restore_threads {
    // Read before any pass runs, since l_pass_start changes the thread count for the whole calling
    // thread.
    int n = omp_get_max_threads();
    ~restore_threads() { omp_set_num_threads(n); }
  } restore;
  ts.ts_reset({}, k7vitr_timer);
  ts.ts_start(k7vitr_timer);
  eht_scope scope(eh, "K7VITR");
  try {
    // The short circuit keeps l_entry from touching anything when the check fails, and no pass
    // runs after a failed entry.
    if (l_valid(eh, c) && l_entry(eh, c))
      while (l_pass(eh, c, S) == pass_end::restart)
        ;
  } catch (const std::bad_alloc &) {
    // bad_alloc is caught first because it derives from std::exception and would otherwise be
    // reported as an internal error.
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = model.NEQ});
  } catch (const std::exception &e) {
    eh.eht_add({.message = std::string("the iteration failed: ") + e.what(), .etype = ehs_internal});
  }
  // The exit steps have their own try block, so they run after a caught exception as well, and one
  // thrown here still lets the timers be closed and dumped.
  try {
    l_exit(eh, c);
  } catch (const std::exception &e) {
    eh.eht_add(
        {.message = std::string("the iteration failed on its way out: ") + e.what(), .etype = ehs_internal});
  }
  ts.ts_end(k7vitr_timer);
  ts.ts_dump({}, k7vitr_timer, 0, "ITERATION " + to_string_integer_i8b(ctl.ITER));
}

} // namespace ondrel
