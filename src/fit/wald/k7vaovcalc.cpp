#include "fit/wald/k7vaovcalc.hpp"

#include "engine/iteration/dendf_derivatives.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/dendf_building_blocks.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Relative step of the numerical derivatives, 1.0001 - 1 as computed in double precision.
const wp relative_step = 1.0001 - 1.0;

// Integer in a field of width 3, asterisks when it does not fit.
void put_i3(std::string &line, i8b value) {
  std::string t = std::to_string(value);
  line += t.size() > 3 ? std::string("***") : std::string(3 - t.size(), ' ') + t;
}

// Labels exist for the terms of the details table.
bool has_labels(const wald_test_arrays &w, i8b n) {
  if (!w.TLABIX.allocated() || w.TLABIX.lbound() > 1 || w.TLABIX.ubound() < n)
    return false;
  for (i8b i = 1; i <= n; ++i)
    if (!w.TLABEL.allocated() || w.TLABIX(i) < w.TLABEL.lbound() || w.TLABIX(i) > w.TLABEL.ubound())
      return false;
  return true;
}

std::string label_a20(const wald_test_arrays &w, i8b term) {
  std::string s = w.TLABEL(w.TLABIX(term));
  s.resize(20, ' ');
  return s;
}

// The arrays must hold what their counts promise before anything is read.
bool arrays_fit(error_handler &eh, const wald_context &ctx) {
  const wald_test_arrays &w = ctx.arrays;
  const auto has = [](const auto &a, i8b n) {
    return n <= 0 || (a.allocated() && a.lbound() <= 1 && a.ubound() >= n);
  };
  std::string what;
  if (w.NEQD < 1 || !has(w.CAUG, packed_length(w.NEQD)))
    what = "CAUG";
  else if (w.NFIX < 0 || w.NFIX > w.NFACT || !has(w.NUMDF, w.NFIX) || !has(w.INCSS, w.NFIX) ||
           !has(w.TERMNEQ, w.NFIX) || !has(w.TLABIX, w.NFIX))
    what = "the per-term vectors";
  else if (!w.WALDF.allocated() || w.WALDF.lbound(1) > 1 || w.WALDF.ubound(1) < w.NFIX ||
           w.WALDF.lbound(2) > 1 || w.WALDF.ubound(2) < 4)
    what = "WALDF";
  else if (!has(w.GAMMA, w.NGAMMA) || !has(w.GCON, w.NGAMMA) || w.NGAMMA < w.NFIX)
    what = "GAMMA";
  else if (ctx.table_flag && (!w.DFRED.allocated() || w.DFRED.ubound(1) < 2 || w.DFRED.lbound(2) > 1))
    what = "DFRED";
  else if (w.NEQD > 1 && (!ctx.rhs.allocated() || ctx.rhs.ubound(1) < w.NEQD || ctx.rhs.lbound(2) > 1))
    what = "the right-hand sides";
  else if (!has(ctx.AIOPT, 42))
    what = "AIOPT";
  if (what.empty())
    return true;
  eh.eht_add(
      {.message = "arrays of the Wald tests too small for their counts: " + what, .etype = ehs_internal});
  return false;
}

// Column 1 of a packed augmented matrix: the scale and the right-hand sides.
void put_response(fspan1<wp> P, const wald_context &ctx) {
  const i8b n = ctx.arrays.NEQD;
  fspan1<const wp> v(ctx.rhs.data(), 1, n > 1 ? n : 0);
  k7vkds(P, n, ctx.residual_scale, v);
}

void unadjusted_f(wald_test_arrays &w, const wald_context &ctx) {
  const i8b sc = ctx.scale_index;
  const bool fixed = sc >= 1 && sc <= w.NGAMMA && w.GCON(sc) == gcon_fixed;
  const wp s = (w.NSECT + w.NTRT < 3 && !fixed) ? ctx.residual_scale : 1.0;
  for (i8b k = 1; k <= w.NFIX; ++k)
    w.WALDF(k, 2) = w.NUMDF(k) > 0 ? w.INCSS(k) / static_cast<wp>(w.NUMDF(k)) / s : 0.0;
}

// The residual scale that multiplies the whole of V: held at 1 (the variances are ratios to it), with one
// section and one trait; 0 when there is none.
i8b fixed_scale_index(const wald_context &ctx) {
  const wald_test_arrays &w = ctx.arrays;
  const i8b sc = ctx.scale_index;
  return (sc >= 1 && sc <= w.NGAMMA && w.GAMMA(sc) == 1.0 && w.NSECT <= 1 && w.NTRT <= 1) ? sc : 0;
}

// The derivative block of DOTD: columns from 0, f rows each; false (internal error) when it is short.
bool dotd_fits(error_handler &eh, const wald_context &ctx, i8b columns) {
  const farray2<wp> &d = ctx.DOTD;
  if (d.allocated() && d.lbound(1) == 1 && d.ubound(1) >= ctx.arrays.CAUG.size() && d.lbound(2) == 0 &&
      d.ubound(2) >= columns)
    return true;
  eh.eht_add({.message = "DOTD too small for the derivative matrices of the Wald tests",
              .etype = ehs_internal,
              .iv = columns});
  return false;
}

// Step 7 with the adjustment: WALDF(:,2) from the adjusted matrix. False when the handler terminated.
bool adjusted_f(error_handler &eh, wald_context &ctx, farray1<wp> &adjusted) {
  wald_test_arrays &w = ctx.arrays;
  const i8b len = w.CAUG.size();
  if (!alloc_guarded(eh, len, len, sizeof(wp), [&] { adjusted.allocate(1, len, 0.0); }))
    return false;
  const i8b nvp = w.NGAMMA - w.NFIX;
  if (w.KENWRD == kenwrd_algebraic) {
    if (!dotd_fits(eh, ctx, nvp))
      return false;
    // The adjustment indexes its weights by parameter number; the inverse AI matrix numbers only the
    // parameters it holds, so it serves directly only when it holds them all.
    const bool by_parameter = ctx.parameter_weights.allocated();
    const farray1<wp> &weights = by_parameter ? ctx.parameter_weights : ctx.aiinv;
    if (weights.size() < packed_length(nvp)) {
      eh.eht_add({.message = "inverse AI matrix shorter than the variance parameters",
                  .etype = ehs_internal,
                  .iv = nvp});
      return false;
    }
    // The scale that multiplies the whole of V has no derivative matrix of its own: C/s2 stands for it.
    // A variance of a residual structure or section is differentiated like any other parameter.
    const i8b fixed_scale = fixed_scale_index(ctx);
    const i8b overall_scale = fixed_scale > 0 ? fixed_scale - w.NFIX : 0;
    const i8b rows = ctx.DOTD.ubound(1);
    fspan1<wp> d0(ctx.DOTD.column(0), 1, rows);
    fspan2<const wp> d(ctx.DOTD.column(0) + rows, 1, rows, 1, ctx.DOTD.ubound(2), rows);
    fspan1<const wp> gp(w.GAMMA.data() + w.NFIX, 1, nvp);
    k7vkpa(eh, d0, d, len, nvp + 1, gp, w.CAUG, adjusted, w.NFIX, w.TERMNEQ, w.NEQD, weights,
           by_parameter ? nvp : ctx.ncomponents, ctx.residual_scale, overall_scale);
    if (eh.terminate)
      return false;
  } else {
    if (!ctx.AXX.allocated() || ctx.AXX.size() < len) {
      eh.eht_add({.message = "expected AXX to be setup prior to calling K7VAOVCALC", .etype = ehs_internal});
      return false;
    }
    for (i8b e = 1; e <= len; ++e)
      adjusted(e) = 4.0 * ctx.AXX(ctx.AXX.lbound() - 1 + e) - 3.0 * w.CAUG(w.CAUG.lbound() - 1 + e);
  }
  put_response(adjusted, ctx);
  fspan1<wp> f(w.WALDF.column(2), 1, w.NFIX);
  k7vkai(eh, adjusted, len, w.NEQD, f, w.NUMDF, w.TERMNEQ, w.NFIX);
  return !eh.terminate;
}

// Numerical derivatives: one extra iteration per perturbed variance parameter, one more at the
// converged values. False when the handler terminated.
bool numerical_derivatives(error_handler &eh, wald_context &ctx, i8b fixed_scale) {
  wald_test_arrays &w = ctx.arrays;
  const i8b nvp = w.NGAMMA - w.NFIX;
  ctx.AIOPT(1) = 0;
  ctx.AIOPT(3) = std::abs(ctx.AIOPT(3));
  ctx.AIOPT(5) = 1;
  ctx.AIOPT(20) = 0;
  reallocate_real_wp_2d(
      eh, ctx.DOTD,
      {.upper_1 = w.CAUG.size(), .upper_2 = nvp + 1, .keep = true, .exact = true, .lower_2 = 0});
  if (eh.terminate)
    return false;
  const i8b rows = ctx.DOTD.ubound(1);
  const auto column = [&](i8b c) { return fspan1<wp>(ctx.DOTD.column(c), 1, rows); };
  for (i8b p = w.NFIX + 1; p <= w.NGAMMA; ++p) {
    const i8b c = p - w.NFIX;
    fspan1<wp> col = column(c);
    if (p <= w.NFACT && (w.GAMMA(p) == 0.0 || w.GAMMA(p) == missing_value)) {
      std::fill(col.data(), col.data() + rows, 0.0);
    } else if (w.GCON(p) == 2 || w.GCON(p) >= gcon_fixed) {
      col(1) = missing_value;
    } else {
      const wp v = w.GAMMA(p);
      if (p != fixed_scale)
        w.GAMMA(p) = v * 1.0001;
      ctx.callees.k7vitr(eh, ctx, col);
      w.GAMMA(p) = v;
      if (eh.terminate)
        return false;
    }
  }
  ctx.AIOPT(5) = 0;
  ctx.callees.k7vitr(eh, ctx, column(nvp + 1));
  return !eh.terminate;
}

// Step 9: denominator DF.
void denominator_df(error_handler &eh, wald_context &ctx, i8b fcon) {
  wald_test_arrays &w = ctx.arrays;
  const i8b fixed_scale = fixed_scale_index(ctx);
  const i8b m = w.NGAMMA - w.NFIX + 1;
  if (w.KENWRD == kenwrd_algebraic && ctx.AIOPT(42) < 0) {
    w.KENWRD = kenwrd_none;
    // A term without structure products has already been named in a warning.
    if (ctx.AIOPT(42) != dendf_products_not_available)
      eh.eht_add(
          {.message = "insufficient workspace to calculate Denominator DF", .etype = 2, .unique = true});
    return;
  }
  if (ctx.ncomponents > wald_max_components) {
    w.KENWRD = kenwrd_none;
    eh.eht_add({.message = "too many components to calculate Denominator DF", .etype = 2, .unique = true});
    return;
  }
  const i8b scale_param = fixed_scale > 0 ? fixed_scale - w.NFIX : 0;
  if (w.KENWRD == kenwrd_algebraic) {
    ctx.callees.k7vkwd(eh, ctx, 2, m, scale_param, relative_step);
    if (eh.terminate || w.KENWRD == kenwrd_none || fcon <= 0)
      return;
    ctx.callees.k7vkwd(eh, ctx, 1, m, scale_param, relative_step);
  } else if (w.KENWRD == kenwrd_numerical) {
    if (!numerical_derivatives(eh, ctx, fixed_scale))
      return;
    // The incremental DenDF are wanted in WALDF(:,4) also when conditional tests are made.
    ctx.callees.k7vkwd(eh, ctx, 2, m, scale_param, relative_step);
    if (eh.terminate || w.KENWRD == kenwrd_none || fcon <= 0)
      return;
    ctx.callees.k7vkwd(eh, ctx, 1, m, scale_param, relative_step);
  }
}

// Routines not built yet answer with a warning; the driver goes on without them.
void interim_checks(error_handler &eh, wald_context &ctx, i8b &fcon, bool &adjust) {
  wald_test_arrays &w = ctx.arrays;
  const bool dendf_missing = (w.KENWRD == kenwrd_algebraic && !ctx.callees.k7vkwd) ||
                             (w.KENWRD == kenwrd_numerical && (!ctx.callees.k7vkwd || !ctx.callees.k7vitr));
  if (dendf_missing) {
    eh.eht_add({.message = "denominator degrees of freedom are not implemented",
                .etype = 3,
                .ecode = ehc_not_implemented,
                .terminate = false});
    w.KENWRD = kenwrd_none;
    adjust = false; // its inputs come from the same machinery
  }
  if (fcon > 0 && !ctx.callees.k7vfcon) {
    eh.eht_add({.message = "conditional Wald tests are not implemented",
                .etype = 3,
                .ecode = ehc_not_implemented,
                .terminate = false});
    fcon = 0;
  }
}

void run(error_handler &eh, wald_context &ctx, farray1<wp> &adjusted) {
  wald_test_arrays &w = ctx.arrays;
  if (!arrays_fit(eh, ctx))
    return;
  i8b fcon = ctx.fcon;
  bool adjust = w.KENADJ >= 1;
  interim_checks(eh, ctx, fcon, adjust);
  if (w.KENWRD == kenwrd_algebraic && !ctx.DOTD.allocated()) {
    eh.eht_add({.message = "expected DOTD to be setup prior to calling K7VAOVCALC, KENWRD = " +
                           to_string_integer_i8b(w.KENWRD) + ", KENADJ = " + to_string_integer_i8b(w.KENADJ),
                .etype = ehs_internal});
    return;
  }
  std::fill(w.WALDF.data(), w.WALDF.data() + w.WALDF.size(), 0.0);
  if (ctx.table_flag) {
    i8b total = 0;
    for (i8b k = 1; k <= w.NFIX; ++k)
      total += w.NUMDF(k);
    const i8b n = w.DFRED(2, 1);
    if (total == 0 || w.DFRED(1, 1) == dfred_not_computed || n < 1 || n > w.NFACT)
      return;
    if (w.DFRED.ubound(1) < n || w.DFRED.ubound(2) < n || !has_labels(w, n)) {
      eh.eht_add(
          {.message = "NumDF reduction table too small for its terms", .etype = ehs_internal, .iv = n});
      return;
    }
    if (ctx.details && !wald_details_header(w, ctx.details_unit))
      eh.eht_add({.message = "the Wald test details file could not be written",
                  .etype = ehs_warning,
                  .ecode = ehc_io_error,
                  .iv = ctx.details_unit});
  }
  const i8b nvp = w.NGAMMA - w.NFIX;
  if (w.KENWRD == kenwrd_algebraic) {
    const i8b m = std::min(nvp + 1, ctx.ncomponents);
    if (!dotd_fits(eh, ctx, std::max<i8b>(m, 0)))
      return;
    if (!ctx.alias.allocated() || ctx.alias.size() < w.NEQD) {
      eh.eht_add({.message = "alias indicator shorter than the dense equations", .etype = ehs_internal});
      return;
    }
    k7vkzr(ctx.alias, ctx.DOTD, ctx.DOTD.ubound(1), m, w.NEQD);
  }
  put_response(w.CAUG, ctx);
  if (!adjust)
    unadjusted_f(w, ctx);
  else if (!adjusted_f(eh, ctx, adjusted))
    return;
  if (fcon > 0) {
    std::vector<wp> work;
    if (!alloc_guarded(eh, w.NFACT, w.NFACT, sizeof(wp),
                       [&] { work.assign(static_cast<std::size_t>(std::max<i8b>(w.NFACT, 0)), 0.0); }))
      return;
    fspan1<wp> matrix = adjust ? fspan1<wp>(adjusted) : fspan1<wp>(w.CAUG);
    ctx.callees.k7vfcon(eh, ctx, matrix, fspan1<wp>(work));
    if (eh.terminate)
      return;
  }
  denominator_df(eh, ctx, fcon);
}

} // namespace

bool wald_details_header(const wald_test_arrays &w, i4b unit) {
  const i8b n = w.DFRED(2, 1);
  // Nothing more is written after the first line that fails.
  bool written = true;
  const auto put = [&](std::string_view text) {
    if (written && io_write_line(unit, text) != io_ok)
      written = false;
  };
  put(" This file reports details concerning the calculation and testing of the");
  put(std::string(10, ' ') + " Wald F-statistics reported in the .odr file.");
  put("");
  put(" Table showing the reduction in the numerator degrees of freedom");
  put(std::string(20, ' ') + "for each term as higher terms are absorbed.");
  std::string line = "  Source" + std::string(17, ' ');
  i8b on_line = 0;
  for (i8b h = n; h >= 1; --h) {
    if (on_line == 25) {
      put(line);
      line.assign(28, ' ');
      on_line = 0;
    }
    put_i3(line, h);
    ++on_line;
  }
  put(line);
  for (i8b i = n; i >= 1; --i) {
    line.clear();
    put_i3(line, n + 1 - i);
    line += ' ' + label_a20(w, i) + ' ';
    for (i8b r = 1; r <= i; ++r) {
      if (r > 1 && r % 25 == 1) {
        put(line);
        line.assign(25, ' ');
      }
      put_i3(line, w.DFRED(r, i));
    }
    put(line);
  }
  return written;
}

void k7vaovcalc(error_handler &eh, wald_context &ctx) {
  ctx.dendf.deallocate();
  ctx.fcon_output.deallocate();
  eht_scope scope(eh, "K7VAOVCALC");
  farray1<wp> adjusted;
  run(eh, ctx, adjusted);
  ctx.DOTD.deallocate();
  ctx.AXX.deallocate();
}

} // namespace ondrel
