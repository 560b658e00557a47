#include "fit/results_wald.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "fit/wald/k7vaovcalc.hpp"
#include "fit/wald/kenward_roger.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

void internal(error_handler &eh, const std::string &what) {
  eh.eht_add({.message = "the Wald tests of the fit: " + what, .etype = ehs_internal});
}

// The records hold what the counts of the fit promise.
bool records_fit(error_handler &eh, const aiwork_args &a, const aiwork_iteration_records *rec, i8b nfix) {
  if (rec == nullptr) {
    internal(eh, "the records of the last iteration are missing");
    return false;
  }
  const factor_arrays &f = rec->fac.f;
  std::string what;
  if (a.layout().NEQD < 1 || !rec->res.dense.allocated() ||
      rec->res.dense.size() < packed_length(a.layout().NEQD))
    what = "the dense inverse is shorter than the dense equations";
  else if (nfix > 0 && (!f.reductions.allocated() || f.reductions.ubound() < nfix ||
                        !f.accepted.allocated() || f.accepted.ubound() < nfix))
    what = "the sums of squares of the dense terms are missing";
  else if (!a.SOLS.allocated() || a.SOLS.ubound(1) < a.layout().NEQD)
    what = "the solutions are shorter than the dense equations";
  else if (a.layout().term_sizes.ubound() < a.NFACTP() || a.factor_codes().size() < a.NFACTP() ||
           a.structures().term_links.ubound() < a.NFACTP() || a.par.GAMMAS.ubound() < a.par.NG ||
           a.par.PCON.ubound() < a.par.NG || nfix > a.NFACTP())
    what = "the model tables are shorter than their counts";
  else if (rec->res.NAI > 0 && rec->res.AI.size() < packed_length(rec->res.NAI))
    what = "the inverse AI matrix is shorter than its order";
  if (what.empty())
    return true;
  internal(eh, what);
  return false;
}

void fill_term_arrays(wald_test_arrays &w, const aiwork_args &a, const factor_arrays &f) {
  const i8b nf = std::max<i8b>(a.NFACTP(), 1);
  w.NUMDF.allocate(1, nf, 0);
  w.TERMNEQ.allocate(1, nf, 0);
  w.INCSS.allocate(1, nf, 0.0);
  w.TLABIX.allocate(1, nf, 0);
  w.TLABEL.allocate(1, nf);
  // Model terms come in equation order, so the dense terms are already numbered as the tests number
  // them: the last fixed term of the model first.
  for (i8b k = 1; k <= a.NFACTP(); ++k) {
    w.TERMNEQ(k) = a.layout().term_sizes(k);
    w.TLABIX(k) = k;
    w.TLABEL(k) = a.term_label(k);
  }
  for (i8b k = 1; k <= w.NFIX; ++k) {
    w.NUMDF(k) = f.accepted(k);
    w.INCSS(k) = f.reductions(k);
  }
  w.GAMMA.allocate(1, std::max<i8b>(a.par.NG, 1), 0.0);
  w.GCON.allocate(1, std::max<i8b>(a.par.NG, 1), 0);
  for (i8b p = 1; p <= a.par.NG; ++p) {
    w.GAMMA(p) = a.par.GAMMAS(p);
    w.GCON(p) = a.par.PCON(p);
  }
}

// CAUG: the dense block of the inverse as the last iteration left it (its column 1 is zero), the
// solutions of the dense equations as its right-hand sides, and the alias indicator: an aliased
// equation has a zero row in the inverse.
void fill_dense_block(wald_context &ctx, const aiwork_args &a, const aiwork_iteration_records &rec) {
  wald_test_arrays &w = ctx.arrays;
  const i8b n = w.NEQD, len = packed_length(n);
  w.CAUG.allocate(1, len);
  for (i8b e = 1; e <= len; ++e)
    w.CAUG(e) = rec.res.dense(rec.res.dense.lbound() + e - 1);
  ctx.rhs.allocate(1, n, 1, 1);
  ctx.rhs.fill(0.0);
  ctx.alias.allocate(1, n, 1.0);
  for (i8b i = 2; i <= n; ++i) {
    ctx.rhs(i, 1) = a.SOLS(i, 1);
    ctx.alias(i) = w.CAUG(packed_index(i, i));
  }
}

// DFRED as the factorisation filled it; the marker of a table never filled otherwise.
void fill_dfred(wald_test_arrays &w, const aiwork_state &s) {
  if (s.DDFSTAT.allocated() && s.DDFSTAT.ubound(1) >= 2 && s.DDFSTAT.ubound(2) >= 1) {
    w.DFRED = s.DDFSTAT;
    return;
  }
  w.DFRED.allocate(1, 2, 1, 1);
  w.DFRED(1, 1) = dfred_not_computed;
  w.DFRED(2, 1) = 0;
}

// The iteration numbers its derivative columns by parameter position; the tests number the variance
// parameters from the first after the fixed terms' entries. Column 0 (the second-order sum) stays;
// one spare zero column lets the driver clear columns up to nvp + 1.
bool shift_derivatives(error_handler &eh, const farray2<wp> &from, i8b nfix, i8b ngamma, farray2<wp> &to) {
  const i8b rows = from.ubound(1), nvp = std::max<i8b>(ngamma - nfix, 0);
  if (from.lbound(2) != 0) {
    internal(eh, "the derivative matrices do not start at column 0");
    return false;
  }
  if (!alloc_guarded(eh, rows * (nvp + 2), rows * (nvp + 2), sizeof(wp), [&] {
        to.allocate(1, rows, 0, nvp + 1);
        to.fill(0.0);
      }))
    return false;
  for (i8b c = 0; c <= nvp; ++c) {
    const i8b src = c == 0 ? 0 : c + nfix;
    if (src > from.ubound(2))
      break;
    std::copy_n(from.column(src), rows, to.column(c));
  }
  return true;
}

// The absorbed dense block from the dense part as the absorption leaves it: row r holds the block's
// row r as it stood when r was eliminated (the rows after it already eliminated), its diagonal the
// pivot; an equation the absorption found singular (its group code negated in the order table) was
// passed over.
//   out(i, j) = U(i, j) + sum over accepted k > i of U(k, i) U(k, j) / U(k, k)
void absorbed_dense_block(fspan1<const wp> U, const farray2<i8b> &IORD, i8b nd, fspan1<wp> out) {
  const auto u = [&](i8b i, i8b j) { return U(U.lbound() - 1 + packed_index(i, j)); };
  std::vector<wp> inv(static_cast<std::size_t>(nd + 1), 0.0);
  for (i8b k = 2; k <= nd; ++k) {
    const i8b e = IORD(2, k);
    const bool accepted = e >= 1 && e <= IORD.ubound(2) && IORD(1, e) > 0 && u(k, k) != 0.0;
    inv[static_cast<std::size_t>(k)] = accepted ? 1.0 / u(k, k) : 0.0;
  }
  for (i8b i = 1; i <= nd; ++i)
    for (i8b j = 1; j <= i; ++j) {
      wp s = u(i, j);
      for (i8b k = i + 1; k <= nd; ++k)
        s += u(k, i) * u(k, j) * inv[static_cast<std::size_t>(k)];
      out(out.lbound() - 1 + packed_index(i, j)) = s;
    }
}

// One more iteration at the driver's parameter values; the absorbed dense block it forms goes into
// `column`. It runs on a copy of the fit's records and of its parameters and options, made at the
// first call: the report still reads the solutions and the inverse that the fit's last iteration left.
void extra_iteration(error_handler &eh, const aiwork_args &a, const aiwork_state &s,
                     std::unique_ptr<aiwork_iteration_records> &copy, wald_context &ctx, fspan1<wp> column) {
  const wald_test_arrays &w = ctx.arrays;
  if (!copy && s.iteration_records) {
    try {
      copy = std::make_unique<aiwork_iteration_records>(*s.iteration_records);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = a.layout().NEQ});
      return;
    }
    copy->opt.DOTD = &copy->DOTD;
    // The parameters, options, structure table, term states and statistics the fit's iterations worked
    // on are the driver's own records.
    copy->par = a.par;
    copy->ctl = a.ctl;
    copy->st.STRUC = a.structures().STRUC;
    copy->terms.status = a.term_flags;
    copy->res.STATS = s.RSTAT;
  }
  aiwork_iteration_records *rec = copy.get();
  if (rec == nullptr || rec->par.GAMMAS.ubound() < w.NGAMMA || column.size() < packed_length(w.NEQD)) {
    internal(eh, "the extra iterations of the numerical derivatives have no records to run on");
    return;
  }
  for (i8b p = 1; p <= w.NGAMMA; ++p)
    rec->par.GAMMAS(p) = rec->par.GAMMA0(p) = w.GAMMA(p);
  for (i8b k = 1; k <= std::min<i8b>(80, rec->ctl.AIOPT.ubound()); ++k)
    rec->ctl.AIOPT(k) = ctx.AIOPT(k);
  if (rec->ctl.AIOPT.ubound() >= 42)
    rec->ctl.AIOPT(42) = 0; // no algebraic derivatives on the way
  rec->ctl.ITER = std::max<i8b>(rec->ctl.ITER, 2000);
  farray1<wp> dense;
  rec->opt.dense_copy = &dense;
  rec->run_iteration(eh, a.timers() != nullptr ? *a.timers() : rec->own_timers);
  rec->opt.dense_copy = nullptr;
  if (eh.terminate)
    return;
  if (dense.size() < packed_length(w.NEQD) || !rec->fac.f.IORD.allocated() ||
      rec->fac.f.IORD.ubound(2) < w.NEQD) {
    internal(eh, "an extra iteration left no dense block");
    return;
  }
  absorbed_dense_block(fspan1<const wp>(dense), rec->fac.f.IORD, w.NEQD, column);
}

// The inverse AI matrix by variance parameter number, through the parameter map of the last update.
void fill_parameter_weights(wald_context &ctx, const aiwork_iteration_records &rec, i8b nfix, i8b ng) {
  const i8b nvp = std::max<i8b>(ng - nfix, 0), nai = std::max<i8b>(rec.res.NAI, 0);
  const farray2<i8b> &map = rec.res.AIMAP;
  if (!map.allocated() || map.ubound(2) < ng)
    return;
  ctx.parameter_weights.allocate(1, std::max<i8b>(packed_length(nvp), 1), 0.0);
  for (i8b a = 1; a <= nvp; ++a)
    for (i8b b = 1; b <= a; ++b) {
      const i8b ra = map(1, a + nfix), rb = map(1, b + nfix);
      if (ra >= 1 && ra <= nai && rb >= 1 && rb <= nai)
        ctx.parameter_weights(packed_index(a, b)) = ctx.aiinv(packed_index_sym(ra, rb));
    }
}

// What the conditional tests read of the model: the factor-table entry of each fixed term and, per
// entry, how the entry is made up (a data variable or a function of one, an interaction of two
// entries, the traits, or anything else). A fit run without a job knows each term as its own factor.
void fill_fcon_terms(fcon_model &m, const aiwork_args &a, i8b nfix) {
  m.term_entry.allocate(1, std::max<i8b>(nfix, 1), 0);
  for (i8b k = 1; k <= nfix; ++k)
    m.term_entry(k) = a.factor_codes()(k);
  const model_tables *mt = a.job != nullptr ? a.job->model : nullptr;
  if (mt != nullptr && mt->NFACT >= 1 && mt->INTER.ubound(2) >= mt->NFACT && mt->NLEV.ubound() >= mt->NFACT) {
    const i8b n = mt->NFACT;
    m.kind.allocate(1, n, fcon_kind_none);
    m.record.allocate(1, 4, 1, n);
    m.names.allocate(1, n);
    for (i8b f = 1; f <= n; ++f) {
      for (i8b r = 1; r <= 4; ++r)
        m.record(r, f) = mt->INTER(r, f);
      m.names(f) = mt->FACTOR(f);
      if (mt->NLEV(f) > 0 && mt->INTER(1, f) != fcon_record_traits)
        m.kind(f) = fcon_kind_factor;
      else
        m.kind(f) = fcon_kind_composite;
    }
  } else {
    i8b n = 1;
    for (i8b k = 1; k <= a.NFACTP(); ++k)
      n = std::max(n, a.factor_codes()(k));
    m.kind.allocate(1, n, fcon_kind_none);
    m.record.allocate(1, 4, 1, n);
    m.record.fill(0);
    m.names.allocate(1, n);
    for (i8b k = 1; k <= a.NFACTP(); ++k) {
      const i8b f = a.factor_codes()(k);
      if (f < 1)
        continue;
      m.kind(f) = fcon_kind_factor;
      m.record(3, f) = f - 1;
      m.names(f) = a.term_label(k);
    }
  }
  m.fown = a.FOWN();
  if (m.fown)
    m.FOWNL = a.options().FOWNL;
}

} // namespace

void wald_phase_inputs(results_phase_state &r) {
  if (!r.driver.iteration_records)
    return;
  const factor_arrays &f = r.driver.iteration_records->fac.f;
  if (f.reductions.allocated() && f.accepted.allocated()) {
    r.term_ss = fspan1<const wp>(f.reductions);
    r.term_numdf = fspan1<const i8b>(f.accepted);
  }
}

bool wald_context_of_fit(error_handler &eh, const aiwork_args &a, aiwork_state &s,
                         const results_phase_state &r, wald_context &ctx) {
  aiwork_iteration_records *rec = s.iteration_records.get();
  const i8b nfix = std::max<i8b>(r.driver.NFIXT, 0);
  if (!records_fit(eh, a, rec, nfix))
    return false;
  wald_test_arrays &w = ctx.arrays;
  w.NEQD = a.layout().NEQD;
  w.NFIX = nfix;
  w.NFACT = a.NFACTP();
  w.NGAMMA = a.par.NG;
  w.NSECT = a.structures().NSECT;
  w.NTRT = a.NTRT();
  w.KENWRD = r.args.DDFMETH;
  w.KENADJ = r.args.KADJ;
  try {
    fill_term_arrays(w, a, rec->fac.f);
    fill_dense_block(ctx, a, *rec);
    fill_dfred(w, s);
    w.WALDF.allocate(1, std::max(nfix + 1, a.NFACTP()), 1, 4);
    w.WALDF.fill(0.0);
    const i8b nai = std::max<i8b>(rec->res.NAI, 0);
    ctx.aiinv.allocate(1, packed_length(nai));
    for (i8b e = 1; e <= packed_length(nai); ++e)
      ctx.aiinv(e) = rec->res.AI(rec->res.AI.lbound() + e - 1);
    ctx.ncomponents = nai;
    fill_parameter_weights(ctx, *rec, nfix, a.par.NG);
    ctx.AIOPT.allocate(1, 80, 0);
    for (i8b k = 1; k <= std::min<i8b>(80, a.ctl.AIOPT.ubound()); ++k)
      ctx.AIOPT(k) = a.ctl.AIOPT(k);
    // A random term's row of WALDF takes its stratum.
    ctx.term_codes.allocate(1, std::max<i8b>(a.NFACTP(), 1), 0);
    for (i8b t = 1; t <= a.NFACTP(); ++t)
      ctx.term_codes(t) = a.structures().term_links(t) != 0 ? 1 : 0;
    fill_fcon_terms(ctx.fcon_terms, a, nfix);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = packed_length(a.layout().NEQD)});
    return false;
  }
  ctx.term_code = 1;
  ctx.term_bound = a.NFACTP();
  ctx.fixed_equations = 0;
  for (i8b k = 1; k <= nfix; ++k)
    ctx.fixed_equations += w.TERMNEQ(k);
  ctx.scale_index =
      a.structures().NSECT >= 1 && a.structures().NRSECT.allocated() ? a.structures().NRSECT(2, 1) : 0;
  ctx.residual_scale = r.args.S2;
  ctx.residual_df = r.args.NEDF;
  ctx.store = a.otst;
  ctx.table_flag = true;
  ctx.fcon = a.options().typeiii;
  ctx.dendf_zero_switch = 0;
  // The derivative matrices the last iteration collected belong to these tests alone.
  if (rec->DOTD.allocated() && !shift_derivatives(eh, rec->DOTD, nfix, a.par.NG, ctx.DOTD))
    return false;
  rec->DOTD.deallocate();
  ctx.callees.k7vkwd = k7vkwd_for_wald;
  ctx.callees.k7vfcon = [](error_handler &e, wald_context &c, fspan1<wp> matrix, fspan1<wp>) {
    k7vfcon(e, c, c.fcon_terms, fspan1<const wp>(matrix.data(), matrix.lbound(), matrix.ubound()));
  };
  return true;
}

void wald_tests_of_fit(error_handler &eh, aiwork_args &a, aiwork_state &s, results_phase_state &r,
                       i4b aov_unit) {
  wald_context ctx;
  if (!wald_context_of_fit(eh, a, s, r, ctx))
    return;
  std::unique_ptr<aiwork_iteration_records> copy;
  ctx.callees.k7vitr = [&a, &s, &copy](error_handler &e, wald_context &c, fspan1<wp> column) {
    extra_iteration(e, a, s, copy, c, column);
  };
  ctx.details = aov_unit >= 0 && aov_unit != residual_file_unit;
  ctx.details_unit = aov_unit;
  // The adjusted statistics of the numerical method read the bordered dense inverse of the fit's FINAL
  // pass, taken before the extra iterations run (they work on a copy of the records). The fit forms it
  // only when it planned numerical derivatives (KADJ 2); without derivatives planned, or when the
  // algebraic ones fell back to numerical ones after the fit, there is nothing to adjust with.
  if (ctx.arrays.KENADJ >= 1 && ctx.arrays.KENWRD != kenwrd_algebraic) {
    if (r.args.KADJ != 2) {
      eh.eht_add({.message = std::string(adjusted_f_not_formed),
                  .etype = ehs_warning,
                  .terminate = false,
                  .unique = true});
      ctx.arrays.KENADJ = 0;
    } else if (s.iteration_records && s.iteration_records->res.bordered.allocated()) {
      ctx.AXX = s.iteration_records->res.bordered;
    }
  }
  k7vaovcalc(eh, ctx);
  const wald_test_arrays &w = ctx.arrays;
  if (r.AOVF.allocated() && w.WALDF.allocated()) {
    const i8b rows = std::min(r.AOVF.ubound(1), w.WALDF.ubound(1));
    for (i8b c = 1; c <= std::min<i8b>(4, r.AOVF.ubound(2)); ++c)
      for (i8b i = 1; i <= rows; ++i)
        r.AOVF(i, c) = w.WALDF(i, c);
  }
  r.WALD_MARG.deallocate();
  if (ctx.fcon_output.allocated())
    r.WALD_MARG = ctx.fcon_output;
  r.WALD_DDF.deallocate();
  if (ctx.dendf.allocated() && w.KENWRD != kenwrd_none)
    r.WALD_DDF = ctx.dendf;
  // No DenDF are computed when no fixed term keeps a numerator DF (every dense term aliased with a
  // term absorbed before it): the table then has no DenDF column rather than a missing one.
  r.args.DDFMETH = r.WALD_DDF.allocated() ? w.KENWRD : kenwrd_none;
  r.args.KADJ = w.KENADJ;
}

void connect_wald_tests(results_callees &c, aiwork_args &a, aiwork_state &s) {
  c.wald_tests = [&a, &s](error_handler &eh, results_phase_state &r, i4b aov_unit) {
    wald_tests_of_fit(eh, a, s, r, aov_unit);
  };
}

} // namespace ondrel
