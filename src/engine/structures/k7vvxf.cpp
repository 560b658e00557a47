// The extended factor-analytic structure (class 15): R = [Λ Λ' + Ψ, Λ; Λ', I_k] of order t + k, its
// closed-form inverse, and the schedule that steers how the loadings are estimated over the iterations.
#include "engine/structures/factor_analytic_common.hpp"
#include "engine/structures/k7vvfa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/xfa_rotation.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

using namespace fa_detail;

// The codes are compared by size as well as by equality: tests with <= 3 take in code_free and
// code_zero, and c > 6 in boundary_rules takes in code_bound, code_zeroed and code_held.
constexpr i8b code_free = 1, code_zero = 2, code_fixed = 4, code_bound = 7, code_zeroed = 8, code_held = 11;
constexpr i8b type_variance = 1, type_loading = 6;
constexpr wp single_0_01 = static_cast<wp>(0.01F), single_0_001 = static_cast<wp>(0.001F);
constexpr wp revival = static_cast<wp>(2e-5F);

const char *const note_staged = " XFA model: lower loadings initially held fixed";
const char *const note_rotation = "XFA model fitted with rotation";
const char *const note_two = "XFA model: updating 2 loading vectors each iteration";

// Gives the steps below one-based access to the caller's arrays. The methods are const yet return
// writable references, so an assignment through them changes the caller's data at once. The
// parameters lie as t specific variances followed by k blocks of t loadings, one block per factor.
struct xf {
  error_handler &eh;
  const reduced_rank_args &a;
  i8b n, k, t;
  i8b &S(i8b f) const { return a.struc(a.struc.lbound() + f - 1); }
  wp &psi(i8b i) const { return a.params(i); }
  // With t = 5, level 2 of factor 1 is parameter 1 * 5 + 2 = 7; factor 0 would be the specific
  // variances.
  wp &lam(i8b i, i8b f) const { return a.params(f * t + i); }
  i8b &con(i8b p) const { return a.pcon(p); }
  i8b &con_l(i8b i, i8b f) const { return a.pcon(f * t + i); }
  // The marks may be absent or shorter than the variances; a level without one reads as unmarked.
  i8b mark(i8b i) const { return a.marks.size() >= i ? a.marks(a.marks.lbound() + i - 1) : 0; }
  void clear_mark(i8b i) const {
    if (a.marks.size() >= i)
      a.marks(a.marks.lbound() + i - 1) = 0;
  }
  void note(const char *text) const { eh.eht_add({.message = text, .etype = ehs_note}); }
  // A counter that is zero or negative is left as it is.
  void bump(i8b by) const {
    if (a.stage_counter > 0)
      a.stage_counter += by;
  }
  // The identifiability pattern: levels 1..f of factor f fixed, f = 1..k-1.
  void pattern() const {
    // Only the codes change here, not the loading values. Factor k gets no fixed level.
    for (i8b f = 1; f < k; ++f)
      for (i8b i = 1; i <= f && i <= t; ++i)
        con_l(i, f) = code_fixed;
  }
  void set_factor(i8b f, i8b code, bool skip_fixed) const {
    // With skip_fixed the levels fixed by pattern() keep their code while the rest of the factor
    // changes.
    for (i8b i = 1; i <= t; ++i)
      if (!skip_fixed || con_l(i, f) != code_fixed)
        con_l(i, f) = code;
  }
};

// Steps of the first iteration; returns whether the loadings are rotated in this call.
bool first_iteration(xf &x) {
  const i8b t = x.t, k = x.k;
  // Starting from 1 keeps the threshold at 1e-6 or more even when all the variances are tiny.
  wp m = 1.0;
  for (i8b i = 1; i <= t; ++i)
    m = std::max(m, std::abs(x.psi(i)));
  for (i8b i = 1; i <= t; ++i) {
    if (x.con(i) == code_zero)
      x.psi(i) = 0.0;
    if (!x.a.retain && std::abs(x.psi(i)) < 1e-6 * m && x.con(i) <= 3) {
      x.psi(i) = 0.0;
      x.con(i) = code_fixed;
    }
    // This holds with retain set too: a variance that starts at exactly zero stays fixed.
    if (x.psi(i) == 0.0)
      x.con(i) = code_fixed;
  }
  i8b largest = 0, zeros = 0;
  for (i8b p = t + 1; p <= (k + 1) * t; ++p) {
    largest = std::max(largest, x.con(p));
    zeros += x.con(p) == code_zero ? 1 : 0;
  }
  // Rotation needs two or more factors. A single loading with code 2, or a largest code of exactly
  // 4, rules it out.
  const bool rotatable = k > 1 && zeros == 0 && largest != code_fixed;
  // With k = 2 the staged start needs a stage_count of at least 10.
  const bool staged = rotatable && 2 * k + 5 < x.a.stage_count;
  if (staged) {
    x.bump(5);
    x.note(note_staged);
    // Field 12 makes k7vvxf call schedule() in later iterations.
    x.S(12) = 1;
  } else if (rotatable) {
    x.S(12) = 1;
    x.pattern();
    x.bump(5);
    x.note(note_rotation);
  } else {
    // Without rotation the user's zeros define the model, so each loading that is zero by code or
    // by value is fixed.
    for (i8b p = t + 1; p <= (k + 1) * t; ++p) {
      if (x.con(p) == code_zero) {
        x.a.params(p) = 0.0;
        x.con(p) = code_fixed;
      }
      if (x.a.params(p) == 0.0)
        x.con(p) = code_fixed;
    }
  }
  for (i8b i = 1; i <= t; ++i)
    x.a.ptype(i) = type_variance;
  for (i8b p = t + 1; p <= (k + 1) * t; ++p)
    x.a.ptype(p) = type_loading;
  // Only factor k is estimated at first. The function still returns true, but k7vvxf skips the
  // rotation while the first loading is held.
  if (staged)
    for (i8b f = 1; f < k; ++f)
      x.set_factor(f, code_held, false);
  if (!rotatable)
    for (i8b i = 1; i <= t; ++i)
      if (x.psi(i) == 0.0)
        x.con(i) = code_fixed;
  return rotatable;
}

// The schedule of later iterations (field 12 set); returns whether the loadings are rotated.
bool schedule(xf &x) {
  const i8b t = x.t, k = x.k, iter = x.a.iter;
  wp &change = x.a.change;
  i8b A = x.a.stage_count;
  // L caps the iteration T at which the stage ends. With t = 60, k = 2 and A = 12, L = 2 + 4 + 4 =
  // 10 and M = 8, so T = 8.
  const i8b L = t / 30 + 2 * k + 4;
  i8b M = std::max<i8b>(A - 2 * k, 5), T = std::min(M, L);
  // The change is already small, so the stage ends early. Setting stage_count to 0 keeps this
  // branch and the release below from running again.
  if (k >= 2 && std::abs(change) < 1.0 && A > 5) {
    x.a.stage_count = 0;
    change = 1.0;
    x.bump(10);
    x.note(note_rotation);
    for (i8b f = 1; f < k; ++f)
      x.set_factor(f, code_free, false);
    x.pattern();
    return true;
  }
  bool release = false;
  // While the change is above 1, the release is put off by raising A until T passes iter or M
  // reaches L. One step may not be enough because M is clamped at 5: with k = 2 and A = 6, M stays
  // 5 until A reaches 10.
  while (iter == T && A > 5) {
    if (change > 1.0 && M < L) {
      ++A;
      x.a.stage_count = A;
      M = std::max<i8b>(A - 2 * k, 5);
      T = std::min(M, L);
      continue;
    }
    release = true;
    break;
  }
  if (release) {
    x.bump(10);
    if (k >= 2)
      x.note(note_rotation);
    // With more than two factors the other held loadings stay held; the alternation at the end of
    // this function frees them in turn.
    if (k > 2) {
      x.note(note_two);
      x.pattern();
    } else if (k == 2) {
      x.set_factor(1, code_free, false);
      x.con_l(1, 1) = code_fixed;
    }
    return true;
  }
  if (iter <= T) {
    // Parameter 2t is the last level of factor 1, used to tell whether that factor is still held.
    if (x.con(2 * t) != code_held)
      x.pattern();
    return true;
  }
  // Each iteration holds one of the factors 1 to k - 1 and frees the next, wrapping round; factor
  // k is not touched. With k = 4, iteration 10 gives m = 1, holding factor 2 and freeing 3;
  // iteration 11 holds 3 and frees 1.
  if (k > 2 && (x.con(2 * t) == code_held || x.con(3 * t) == code_held)) {
    const i8b m = iter % (k - 1);
    x.set_factor(m + 1, code_held, true);
    x.set_factor(m + 2 >= k ? 1 : m + 2, code_free, true);
  }
  return true;
}

// Step 6: the release of a stage that has settled, or damping of a structure that oscillates.
void progress_checks(xf &x) {
  const i8b t = x.t, k = x.k, iter = x.a.iter;
  wp &change = x.a.change;
  bool extended = false;
  // A stage that would end now with a change still above 1 gets one more iteration.
  if (x.a.stage_count == iter && x.a.stage_count >= 6 && change > 1.0) {
    x.a.stage_count = iter + 1;
    extended = true;
  }
  if (!(iter <= x.a.stage_count || change < single_0_01 || extended))
    return;
  for (i8b i = 1; i <= t; ++i)
    if (x.con(i) == code_zero) {
      // Code 7 is above 6, so boundary_rules can revive such an element at zero in the same call
      // when boundary_switch is 2 or more.
      x.con(i) = code_bound;
      x.a.changed = true;
    }
  i8b held = 0, counted = 0;
  wp sum = 0.0;
  for (i8b p = t + 1; p <= (k + 1) * t; ++p) {
    if (x.con(p) == code_held) {
      ++held;
      continue;
    }
    const wp l = x.a.params(p), l0 = x.a.params_last(x.a.params_last.lbound() + p - 1);
    // Loadings of about 0.001 or less are left out, since their relative change means little. A
    // move from 0.4 to 0.5 adds 0.01 / 0.41, about 0.024.
    if (l * l > 1e-6) {
      sum += (l - l0) * (l - l0) / (l * l + l0 * l0);
      ++counted;
    }
  }
  if (counted < 1)
    return;
  const wp mean = sum / static_cast<wp>(counted);
  if (held > 0 && mean < 0.001 && iter > x.a.stage_count / 3) {
    // The scan is not limited to this structure's parameters, and ptype may be shorter than the
    // other views, so the shortest one sets the end.
    const i8b last = std::min({x.a.params.size(), x.a.pcon.size(), x.a.ptype.size()});
    for (i8b p = 1; p <= last; ++p)
      if (x.a.pcon(p) == code_held && x.a.ptype(p) == type_loading)
        x.a.pcon(p) = code_free;
    x.note(note_rotation);
    // A stage_count of 1 is below the A > 5 that schedule() needs to end a stage again.
    x.a.stage_count = 1;
    change = 1.0;
    x.bump(5);
  } else if (held == 0 && change < single_0_001 && mean < single_0_01) {
    // Halving the step towards the previous values damps an oscillation; the variances are
    // averaged along with the loadings.
    for (i8b p = 1; p <= (k + 1) * t; ++p)
      x.a.params(p) = (x.a.params(p) + x.a.params_last(x.a.params_last.lbound() + p - 1)) / 2.0;
  }
}

// Step 8: the specific variances at their zero boundary.
void boundary_rules(xf &x) {
  const i8b t = x.t, k = x.k;
  for (i8b i = 1; i <= t; ++i) {
    wp &v = x.psi(i);
    i8b &c = x.con(i);
    if (x.a.boundary_switch >= 2) {
      // In this mode variances are only restarted from zero, not driven to it, so the tests below
      // are skipped.
      if (v == 0.0 && c > 6) {
        v = revival;
        c = code_free;
        x.a.changed = true;
      }
      continue;
    }
    // The scale is the variance plus the squares of at most the first two loadings. With loadings
    // 0.6 and 0.8 and a tiny variance it is about 1, so the limits are about 1e-4 for a marked
    // level and 1e-5 otherwise.
    wp s = v + x.lam(i, 1) * x.lam(i, 1);
    if (k >= 2)
      s += x.lam(i, 2) * x.lam(i, 2);
    if (x.mark(i) > 0 && x.a.ptype(i) == type_variance) {
      if (std::abs(v) < 1e-4 * s) {
        v = 0.0;
        c = code_bound;
        // The mark is used up, so the looser limit applies once.
        x.clear_mark(i);
        x.a.changed = true;
      }
    } else if (c == code_bound && v != 0.0 && std::abs(v) < 1e-5 * s) {
      v = 0.0;
      x.a.changed = true;
    } else if (c <= 3 && std::abs(v) < 1e-5 * s) {
      // Code 8 exceeds 6, so a later call with boundary_switch at 2 or more can free this variance
      // again.
      c = code_zeroed;
      v = 0.0;
      x.a.changed = true;
    }
  }
}

} // namespace

// Adjusts codes and values first, then rotates, and only then builds R, its inverse and the
// derivative records, so that all three use the same final parameters. Errors go to eh and end the
// call early.
void k7vvxf(error_handler &eh, const reduced_rank_args &a) {
  eht_scope scope(eh, "K7VVXF");
  const i8b n = a.n, k = a.struc(a.struc.lbound() + 5), t = n - k;
  xf x{eh, a, n, k, t};
  if (x.S(5) == 1) {
    not_positive_definite(eh, 1015, 1);
    return;
  }
  const i8b q = (k + 1) * t;
  if (a.iter < 2) {
    if (n < 2) {
      not_positive_definite(eh, 1015, 2);
      return;
    }
    if (x.S(2) != q) {
      not_positive_definite(eh, 1015, 3);
      return;
    }
  }
  // Never a read past the parameters, whatever the iteration.
  if (n < 2 || k < 1 || t < 1 || x.S(2) != q || a.params.size() < q || a.pcon.size() < q ||
      a.ptype.size() < q || a.traces.size() < q || a.refs.extent(2) < q || a.params_last.size() < q) {
    not_positive_definite(eh, 1015, 3);
    return;
  }
  if (const std::string limit = factor_analytic_limit(15, n, k); !limit.empty()) {
    eh.eht_add({.message = "an extended factor-analytic structure of order " + to_string_integer_i8b(n) +
                           " with " + to_string_integer_i8b(k) +
                           " factors is larger than its class can serve (at most " + limit + ")",
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  bool rotate = false;
  if (a.iter < 2)
    rotate = first_iteration(x);
  else if (x.S(12) >= 1)
    rotate = schedule(x);
  if (a.iter > 2)
    progress_checks(x);
  // A stage_count of 0 means the staged phase is over. The test looks at the first loading of
  // factor 1 and the last of factor k - 1, then frees every held loading.
  if (a.stage_count == 0 && (a.pcon(t + 1) == code_held || a.pcon(k * t) == code_held))
    for (i8b p = t + 1; p <= q; ++p)
      if (a.pcon(p) == code_held)
        a.pcon(p) = code_free;
  boundary_rules(x);
  if (rotate && a.iter != 2000 && k >= 2 && a.pcon(t + 1) != code_held) {
    k7vvxfar(eh, fspan1<wp>(a.params.data() + t, 1, k * t), t, k);
    if (eh.terminate)
      return;
  }
  const i8b X = packed_length(n);
  reserved_view ri, r;
  if (!reserve_pair(eh, a.work, ri, X, r, X, "Reduced Rank XFA"))
    return;
  const fspan1<wp> R = view_values(a.work, r, X), Ri = view_values(a.work, ri, X);
  std::fill_n(R.data(), R.size(), 0.0);
  std::fill_n(Ri.data(), Ri.size(), 0.0);
  for (i8b f = 1; f <= k; ++f)
    for (i8b i = 1; i <= t; ++i)
      for (i8b j = 1; j <= i; ++j)
        R(packed_index(i, j)) += x.lam(i, f) * x.lam(j, f);
  for (i8b i = 1; i <= t; ++i)
    R(packed_index(i, i)) += x.psi(i);
  for (i8b f = 1; f <= k; ++f) {
    for (i8b i = 1; i <= t; ++i)
      R(packed_index(t + f, i)) = x.lam(i, f);
    R(packed_index(t + f, t + f)) = 1.0;
  }
  for (i8b p = 1; p <= q; ++p)
    a.traces(p) = 0.0;
  for (i8b i = 1; i <= t; ++i)
    if (x.psi(i) != 0.0) {
      // The trace entries double as the diagonal of Ψ^-1 for the blocks below. A zero variance
      // leaves its entry 0, so that level adds nothing to the inverse.
      a.traces(i) = 1.0 / x.psi(i);
      Ri(packed_index(i, i)) = a.traces(i);
      // The Schur complement of I_k in R is Ψ, so the log determinant needs the specific variances
      // alone.
      a.ldet += std::log(std::abs(x.psi(i)));
    }
  // Fills -Λ'Ψ^-1 and I + Λ'Ψ^-1Λ. With t = k = 1, Ψ = 0.5 and Λ = 2, R is [4.5, 2; 2, 1] and the
  // inverse comes out as 2, -4 and 8 + 1 = 9.
  for (i8b f = 1; f <= k; ++f) {
    for (i8b i = 1; i <= t; ++i)
      Ri(packed_index(t + f, i)) = -a.traces(i) * x.lam(i, f);
    for (i8b g = 1; g <= f; ++g) {
      wp s = 0.0;
      for (i8b i = 1; i <= t; ++i)
        s += x.lam(i, g) * Ri(packed_index(t + f, i));
      Ri(packed_index(t + f, t + g)) = -s;
    }
    Ri(packed_index(t + f, t + f)) += 1.0;
  }
  put_record(a.structure_pair, {9, 0, r.id, 9, 0, ri.id});
  // Field 7 counts the variances that are zero in practice; they get the same -1 record as fixed
  // loadings.
  x.S(7) = 0;
  const auto ref = [&](i8b p) { return a.refs.column(a.refs.lbound(2) + p - 1); };
  for (i8b i = 1; i <= t; ++i) {
    if (std::abs(x.psi(i)) <= 1e-12) {
      put_record(ref(i), {-1, 0, 0, -1, 0, 0});
      ++x.S(7);
    } else {
      put_record(ref(i), {100 + i, 0, 0, 15000 + i, t, -ri.id});
    }
  }
  for (i8b p = t + 1; p <= q; ++p) {
    if (a.pcon(p) == code_fixed) {
      put_record(ref(p), {-1, 0, 0, -1, 0, 0});
      continue;
    }
    // With t = 5, parameter 12 is level 2 of factor 2. The sign of s then tells whether that
    // level's variance is nonzero.
    const i8b level = (p - 1) % t + 1;
    const i8b s = x.psi(level) != 0.0 ? t : -t;
    put_record(ref(p), {15000 + p, s, r.id, 15000 + p, s, -ri.id});
  }
}

void l_reduced_rank_xfa(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b s = ctx.s;
  if (ctx.n == 1) {
    ctx.STRUC(3, s) = 0;
    idks = 100;
    return;
  }
  // rest runs to the end of the parameter list, not just to the end of this structure.
  const i8b p0 = ctx.p0, rest = ctx.NGAMMA - p0 + 1;
  if (p0 < 1 || rest < 1 || !ctx.GAMMA0.allocated() || ctx.GAMMA0.ubound() < ctx.NGAMMA) {
    not_positive_definite(ctx.eh, 1015, 3);
    return;
  }
  const k7vvsf_class_inputs &in = ctx.more;
  // Without the iteration's counters (a test, a caller of its own) the schedule works on copies.
  i8b count38 = ctx.AIOPT(38), count39 = ctx.AIOPT(39);
  wp change_copy = 1.0;
  i8b &stage_count = in.xfa_counts ? in.xfa_counts[0] : count38;
  i8b &stage_counter = in.xfa_counts ? in.xfa_counts[1] : count39;
  wp &change = in.xfa_change ? *in.xfa_change : change_copy;
  farray1<i8b> &PT = ctx.PTYPE;
  const fspan1<i8b> marks = in.boundary_marks.size() >= ctx.NGAMMA
                                ? fspan1<i8b>(in.boundary_marks.data() + (p0 - 1), 1, rest)
                                : fspan1<i8b>();
  // Most members refer straight into ctx, so k7vvxf updates the driver's arrays in place.
  const reduced_rank_args a{
      .params_last = fspan1<const wp>(&ctx.GAMMA0(p0), 1, rest),
      .params = fspan1<wp>(&ctx.GAMMAS(p0), 1, rest),
      .n = ctx.n,
      .work = ctx.work,
      .struc = fspan2<i8b>(ctx.STRUC).column(s).section(1, 15),
      .structure_pair = ctx.structure_pair(s),
      .ptype = fspan1<i8b>(&PT(p0), 1, std::min(rest, PT.ubound() - p0 + 1)),
      .pcon = fspan1<i8b>(&ctx.PCON(p0), 1, rest),
      .marks = marks,
      .ldet = ctx.STRLDET(s),
      .traces = fspan1<wp>(&ctx.DLDET(p0), 1, rest),
      .refs = fspan2<i8b>(&ctx.GAMREF(1, p0), 1, 6, 1, rest),
      .stage_count = stage_count,
      .stage_counter = stage_counter,
      .boundary_switch = ctx.AIOPT(55),
      .change = change,
      .changed = ctx.zero_element,
      .iter = ctx.ITER,
      .retain = in.boundary_rule,
  };
  ctx.OSCALE = 0;
  ctx.OSCINV = 0;
  k7vvxf(ctx.eh, a);
}

} // namespace ondrel
