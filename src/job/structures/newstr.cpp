/*
 * Fills one column of the structure table for a factor and appends the structure's starting
 * values, types and constraints to the shared gamma arrays. newstr takes the links and parameter
 * counts from the factor table, then a switch on the variance-model code sets class, subclass and
 * leading parameters through the newstr_work helpers. A later step counts the correlations and
 * starts the own variances, order checks follow, and the commit advances NGAMMA. Until that commit
 * parameters are addressed relative to the old NGAMMA, so grow must succeed before values are
 * written, and a structure refused by the order checks uses up no parameter numbers.
 */
#include "engine/structures/k7vvfa.hpp"
#include "engine/structures/k7vvsf_unstructured.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/structures/structure_formation.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

// The state newstr shares with its unstructured/antedependence start.
struct newstr_work {
  error_handler &eh;
  structure_tables &st;
  fspan1<wp> r;
  // When this equals n, l_usante reads r as a packed triangle of the same shape as the structure;
  // otherwise it uses r only through ref(1).
  i8b reference_order = 0;
  i8b n = 0; // order
  i8b p = 0; // parameters so far
  // Read by step 9: 1 means no own variance, 2 one variance at the end, 9 or anything not positive
  // means no correlations are counted, and other values mean n variances at the end.
  i8b s = 1; // variance selector
  wp x = 0.0;

  wp ref(i8b i) const { return reference_value(r, i); }
  // GAMMAS and GTYPE of the structure's j-th new parameter.
  wp &gam(i8b j) { return st.GAMMAS(st.NGAMMA + j); }
  i8b &type(i8b j) { return st.GTYPE(st.NGAMMA + j); }
  // Makes room for k parameters above NGAMMA without taking them. False means the job is ending,
  // so the caller must leave before touching gam or type.
  bool grow(i8b k) {
    grow_gamma_arrays(eh, k, st.NGAMMA, st.GAMMAS, st.GCON, &st.GTYPE);
    return !eh.terminate;
  }
  void types(i8b from, i8b to, i8b code) {
    for (i8b j = from; j <= to; ++j)
      type(j) = code;
  }
  // An empty range (from above to) writes nothing, which the callers use for structures with a
  // single parameter or no variances.
  void values(i8b from, i8b to, wp v) {
    for (i8b j = from; j <= to; ++j)
      gam(j) = v;
  }
};

// Why a serial or correlation structure of class cls with nc correlation parameters (p in all) cannot be
// evaluated over n levels; empty when it can. A dimension too short for an AR, SAR, MA or ARMA order is
// evaluated as AR1 only when the structure has no other parameters and no more correlations than levels
// (beyond n the evaluation reads parameters as variances). The reference kinds of a general (banded)
// correlation name at most 88 (101) levels.
std::string unservable_order(i8b cls, i8b nc, i8b n, i8b p) {
  // With nc = 2 an AR needs 3 levels and class 14 needs 4; an AR with one correlation has no
  // minimum, shown by 0.
  const i8b shortest = cls == 1 ? (nc >= 2 ? nc + 1 : 0)
                       : cls == 14 ? nc + 2
                       : (cls == 2 && nc >= 2) || cls == 3 ? 3
                                                            : 0;
  // An AR of order 3 over 3 levels passes when p = 3, but is refused with an added variance (p =
  // 4), and over 2 levels it is refused in either case because nc exceeds n.
  if (shortest > 0 && n < shortest && (p > nc || nc > n))
    return "too few levels for this AR structure";
  if (cls == 5 && nc == n * (n - 1) / 2 && n > 88)
    return "the CORR structure of order " + to_string_integer_i8b(n) +
           " is larger than its class can serve (at most 88)";
  if (cls == 5 && n >= 3 && nc == n - 1 && n > 101)
    return "the CORR structure of order " + to_string_integer_i8b(n) +
           " is larger than its class can serve (at most 101)";
  return {};
}

// Starts of unstructured and antedependence structures: a packed lower triangle.
bool l_usante(newstr_work &w) {
  // Order 3 gives 6 parameters, stored row by row with the diagonal at positions 1, 3 and 6.
  w.p = w.n * (w.n + 1) / 2;
  if (!w.grow(w.p))
    return false;
  // Stops step 9 from counting these parameters as correlations or overwriting the last ones as
  // own variances.
  w.s = 9;
  if (w.n == w.reference_order) {
    // The loop is bounded by r as well as p. An r(i) of 4 is left at 2 and starts its parameter at
    // 1.
    for (i8b i = 1; i <= w.p && i <= w.r.ubound(); ++i) {
      w.r(i) *= 0.5;
      w.gam(i) = 0.5 * w.r(i);
    }
    return true;
  }
  // The whole triangle gets the small off-diagonal start first and the diagonal is then raised
  // over it, so the order matters: a ref(1) of 10 gives 0.1 off the diagonal and 0.5 on it.
  w.values(1, w.p, 0.01 * w.ref(1));
  for (i8b i = 1; i <= w.n; ++i)
    w.gam(i * (i + 1) / 2) = 0.05 * w.ref(1);
  return true;
}

// Unequal starts for loadings from..to (single precision): equal loading columns would leave the
// factors indistinguishable, their derivatives equal and the information matrix singular.
void unequal_loadings(newstr_work &w, i8b from, i8b to) {
  for (i8b j = from; j <= to; ++j) {
    // Both brackets are half-integers, so the factor is never zero and no loading is wiped out. j
    // = 1 gives 0.15 and j = 2 gives -0.05; the pattern repeats after 28. It scales the value
    // already stored, so the starts must be set before the call.
    const rp factor = 0.2F * (static_cast<rp>(j % 4) - 1.5F) * (static_cast<rp>(j % 7) - 2.5F);
    w.gam(j) *= static_cast<wp>(factor);
  }
}

// Where a switch case continues: step 9 derives the correlation count and own variances from w.s,
// while step 10 skips this because the case has settled its parameters itself.
constexpr i8b ends_at_step_10 = 10, ends_at_step_9 = 9;

} // namespace

// g0 is the number of an existing parameter whose value and constraint the new structure may take
// over; outside the arrays it is ignored. ncorr is written only for the codes 4 to 6, and varscale
// only by the scale rule at the end.
void newstr(error_handler &eh, const communication &ct, structure_tables &st, i8b s, i8b f, fspan1<wp> r,
            i8b g0, i8b &ncorr, i8b term, bool residual, const structure_settings &settings, i8b &varscale,
            model_tables &mt) {
  eht_scope scope(eh, "NEWSTR");
  if (f < 1 || f > mt.NFACT || s < 1 || !st.STRUC.allocated() || s > st.STRUC.ubound(2)) {
    eh.eht_add({.message = "a variance structure was asked for a factor or column that does not exist",
                .etype = ehs_internal});
    return;
  }
  farray2<i8b> &S = st.STRUC;
  const i8b n = mt.FLEVEL(f);
  // Clearing has to come before the assignments below, which would otherwise be wiped; it also
  // keeps entries of an earlier use of the column from surviving.
  for (i8b row = 2; row <= 13; ++row)
    S(row, s) = 0;
  S(struc_subclass, s) = 1;
  S(struc_order, s) = n;
  S(struc_term, s) = term;
  S(struc_formed, s) = 1;
  S(struc_factor, s) = f;
  const i8b kind = mt.INTER(1, f);
  // A factor of kind -40 takes the link from the factor it is built on, any other from itself. The
  // coordinate link further down may replace this value.
  if (const i8b q = kind == -40 ? mt.INTER(3, f) : f; q >= 1 && q <= mt.NFACT)
    S(struc_data_link, s) = mt.INTER(3, q) + 1;
  const std::string name = trimmed_text(mt.FACTOR(f));

  bool formed = false;
  i8b k = 0;
  if (kind == -40) {
    formed = true;
    // The last three digits are the order and the thousands describe the variances: 1002 means
    // order 2 with one own variance.
    k = mt.INTER(4, f) % 1000;
  } else if (kind == -1) {
    // Kinds -1 and -2 get a negative class and skip the parameter block below, so they add nothing
    // to the gamma arrays.
    S(struc_class, s) = -2;
  } else if (is_model_fun(ct, mt.FACTOR(f), "xfa")) {
    formed = true;
    // Writes the code into the model table itself, because the switch below reads it from there to
    // reach the xfa case.
    mt.INTER(2, f) = 31;
    k = static_cast<i8b>(mt.FACONST(f));
  } else if (kind == -2 && mt.INTER(4, f) >= 2) {
    S(struc_class, s) = -(mt.INTER(4, f) + 1);
  }

  newstr_work w{.eh = eh, .st = st, .r = r, .reference_order = settings.reference_order, .n = n};
  if (formed) {
    // Starting value.
    w.x = residual ? 1.0 : 0.1;
    // The value of parameter g0 wins over scaling by the reference value; the scaling applies only
    // when g0 is out of range.
    if (g0 >= 1 && g0 <= st.GAMMAS.ubound())
      w.x = st.GAMMAS(g0);
    else if (settings.reference_order + settings.residual_terms >= 3 || varscale == 1)
      w.x *= w.ref(1);
    // Comes last on purpose of precedence: for a non-residual structure it replaces even a start
    // taken from g0.
    if (!residual && settings.small_start >= 2)
      w.x = 0.05;
    // Link to the coordinates.
    if (const i8b a = mt.INTER(3, f); a >= 1 && a <= mt.NFACT) {
      if (residual) {
        S(struc_data_link, s) = mt.INTER(3, a) + 1;
        // Two coordinate fields are packed into one number, the first in the hundreds: fields 3
        // and 5 give 100 * 4 + 5 = 405. If either field fails the limit, the plain link to the
        // first one stands.
        if (mt.INTER(1, a) == -5 && mt.INTER(4, a) > 0 && mt.INTER(3, a) <= settings.field_limit &&
            mt.INTER(4, a) <= settings.field_limit)
          S(struc_data_link, s) = mt.INTER(4, a) + 100 * (mt.INTER(3, a) + 1);
      } else {
        // The negative sign tells a factor number from the positive field links of a residual.
        S(struc_data_link, s) = -a;
      }
    }
    // Variance part.
    const i8b c = mt.INTER(4, f);
    // Below 1000 there is no own variance (s 1, p 0), 1000 to 1999 gives one (s 2, p 1), and 2000
    // to 2999 gives one per level (s 3, p n).
    w.s = c / 1000 + 1;
    w.p = c / 1000;
    if (c >= 2000 && c <= 2999)
      w.p = n;
    // The single own variance is dropped here, so such a residual keeps only its correlation
    // parameters.
    if (residual && c >= 1000 && c <= 1999 && varscale <= 0 && settings.residual_terms == 1) {
      w.p = 0;
      w.s = 1;
    }
    // An order left out counts as 1. The banded correlation tests the raw k instead, since 0 there
    // asks for the full band.
    const i8b k1 = k == 0 ? 1 : k;
    if (!w.grow(3))
      return;
    // add_typed and spatial set types but no values, so their leading parameters depend on these
    // starts.
    w.values(1, 3, 0.1);
    const i8b code = mt.INTER(2, f);
    if (code > 0 && n == 1)
      eh.eht_add(
          {.message = "check characteristics of " + name + ", more levels expected", .etype = ehs_warning});

    // The structure by its variance-model code.
    i8b next = ends_at_step_9;
    bool mark_own_variance = false;
    i8b &cls = S(struc_class, s);
    i8b &sub = S(struc_subclass, s);
    const auto add_typed = [&](i8b add, i8b first_type, i8b rest_type) {
      // `add` correlation-type parameters lead; the first is typed first_type, the others rest_type.
      if (!w.grow(w.p + add))
        return false;
      // w.p already counts the own variances, so the new parameters push them to the end. An AR of
      // order 2 with one variance goes from p = 1 to 3, with the variance third.
      w.p += add;
      if (add >= 1)
        w.type(1) = first_type;
      w.types(2, add, rest_type);
      return true;
    };
    const auto spatial = [&](i8b subclass, i8b add, i8b first_type, i8b rest_type) {
      cls = 6;
      sub = subclass;
      if (!w.grow(w.p + add))
        return false;
      w.p += add;
      // "3 then 2" and "all 2" type every parameter of the structure.
      if (w.p >= 1)
        w.type(1) = first_type;
      w.types(2, w.p, rest_type);
      return true;
    };
    bool ok = true;
    switch (code) {
    case 0:
      // Without correlations, two or more variances make a diagonal structure; with fewer the
      // class is left as it was. Values and types are final here, so step 9 is skipped.
      if (w.p >= 2) {
        cls = 8;
        w.s = 9;
      }
      ok = w.grow(w.p);
      if (ok) {
        w.values(1, w.p, w.x);
        w.types(1, w.p, 2);
      }
      next = ends_at_step_10;
      break;
    case 1:
      cls = 1;
      ok = add_typed(std::min<i8b>(k1, 3), 3, 3);
      break;
    case 2:
      cls = 2;
      ok = add_typed(std::min<i8b>(k1, 2), 3, 3);
      break;
    case 3:
      cls = 3;
      ok = add_typed(2, 3, 3);
      break;
    case 4:
    case 5:
    case 6: {
      cls = 5;
      // A band below n - 1 keeps that many lag correlations, the later lags being zero; the subclass
      // marks it, as its count may be that of another correlation form.
      const bool short_band = code == 5 && k >= 1 && k < n - 1;
      if (short_band)
        sub = 2;
      // For n = 5, code 4 gives 1 correlation, code 5 gives 2 when k = 2 but 4 when k is 0 or at
      // least 4, and code 6 gives 10.
      ncorr = code == 4 ? 1 : code == 5 ? (short_band ? k : n - 1) : n * (n - 1) / 2;
      const i8b add = std::max<i8b>(ncorr, 0);
      ok = w.grow(w.p + add);
      if (ok) {
        w.p += add;
        w.values(1, add, 0.3);
        // Provisional for the own variances: step 9 replaces them with 0.9 or 0.1 of w.x.
        w.values(add + 1, w.p, w.x);
        w.types(1, add, 3);
        w.types(add + 1, w.p, 2);
      }
      break;
    }
    case 7:
      cls = 7;
      ok = w.grow(w.p + k1);
      if (ok) {
        w.p += k1;
        w.types(1, w.p, 2);
      }
      break;
    case 8:
      cls = 14;
      ok = add_typed(std::min<i8b>(k1, 2), 3, 3);
      break;
    case 9:
    case 14:
      ok = spatial(3, 1, 3, 2);
      break;
    case 10:
    case 12:
      ok = spatial(1, 1, 3, 2);
      break;
    case 11:
      ok = spatial(2, 1, 2, 2);
      break;
    case 13:
      ok = spatial(2, 1, 3, 2);
      break;
    case 15:
      ok = spatial(4, std::min<i8b>(k1, 2), 2, 2);
      eh.eht_add({.message = "Kriging Model ISP does not have a smooth Likelihood function because of the "
                             "range parameter",
                  .etype = ehs_warning});
      break;
    case 16:
      ok = spatial(1, 2, 3, 2);
      break;
    case 17:
      ok = spatial(2, 2, 3, 2);
      break;
    case 18:
      ok = spatial(6, std::min<i8b>(k1, 2), 2, 2);
      break;
    case 19:
      ok = spatial(7, std::min<i8b>(k1, 2), 2, 2);
      break;
    case 20:
      cls = -2;
      next = ends_at_step_10;
      break;
    case 21:
      // k1 = 1 gives class -3 and k1 = 2 gives -4, the numbering also used above for factors of
      // kind -2.
      cls = -2 - k1;
      next = ends_at_step_10;
      break;
    case 22:
      ok = spatial(5, std::min<i8b>(k1, 2), 2, 2);
      eh.eht_add({.message = "Kriging Model SPH does not have a smooth Likelihood function because of the "
                             "range parameter",
                  .etype = ehs_warning});
      break;
    case 23:
      ok = spatial(9, std::min<i8b>(k1, 5), 7, 7);
      break;
    case 24:
      cls = 8;
      w.s = 9;
      // Replaces the count taken from the thousands of INTER(4, f): this structure has one
      // variance per level regardless.
      w.p = n;
      ok = w.grow(w.p);
      if (ok) {
        w.values(1, w.p, 0.2 * w.x);
        w.types(1, w.p, 2);
      }
      break;
    case 25:
      cls = 9;
      ok = l_usante(w);
      next = ends_at_step_10;
      break;
    case 26:
    case 29: {
      const i8b kk = std::min(k1, n - 1);
      cls = code == 26 ? 10 : 13;
      sub = kk;
      S(struc_factor_analytic, s) = 1;
      w.s = 9;
      // Loadings come first, column by column, then n variances: n = 4 with 2 factors gives
      // loadings 1 to 8 and variances 9 to 12.
      w.p = (kk + 1) * n;
      ok = w.grow(w.p);
      if (!ok)
        break;
      if (code == 26) {
        w.values(1, n, 0.3);
        w.values(n + 1, kk * n, 0.1);
        w.values(kk * n + 1, w.p, w.x);
        w.types(1, kk * n, 3);
      } else {
        w.values(1, kk * n, std::sqrt(0.04 * w.x));
        w.values(kk * n + 1, w.p, 0.1 * w.x);
        w.types(1, w.p, 2);
      }
      // For code 26 the first two columns already start apart at 0.3 and 0.1, so scaling begins
      // with the third. For code 29 the columns start alike and it begins with the second. With
      // too few factors the range is empty.
      unequal_loadings(w, (code == 26 ? 2 : 1) * n + 1, kk * n);
      break;
    }
    case 27: {
      cls = 11;
      // The subclass is the band plus one, so 0 never occurs and the sign is free to carry the w.s
      // = 6 variant. The parameter count stays that of the full triangle whatever the band.
      sub = std::min(k1, n - 1) + 1;
      if (w.s == 6)
        sub = -sub;
      w.p = n * (n + 1) / 2;
      ok = w.grow(w.p);
      if (!ok)
        break;
      w.values(1, w.p, 0.2 * std::sqrt(w.x));
      const i8b t = settings.trait_count;
      // With enough traits the reference values supply the full triangle. Otherwise the diagonal
      // is raised over the common start, and when n is twice the trait count the leading triangle
      // is overwritten last: n = 6 and t = 3 replace the first 6 of 21.
      if (t >= n) {
        for (i8b i = 1; i <= w.p; ++i)
          w.gam(i) = 0.2 * w.ref(i);
      } else {
        for (i8b i = 1; i <= n; ++i)
          w.gam(i * (i + 1) / 2) = 0.3 * std::sqrt(w.x);
        if (2 * t == n)
          for (i8b i = 1; i <= t * (t + 1) / 2; ++i)
            w.gam(i) = 0.1 * w.ref(i);
      }
      w.types(1, w.p, 2);
      break;
    }
    case 28:
      cls = 12;
      sub = std::min(k1, n - 1) + 1;
      ok = l_usante(w);
      break;
    case 31: {
      // The n levels include one for each factor, so only m carry variances and loadings. n = 6
      // with 2 factors gives m = 4 and 12 parameters: variances 1 to 4, then loadings 5 to 12, the
      // reverse of the order in codes 26 and 29.
      const i8b kk = std::min(k1, n), m = n - kk;
      cls = 15;
      sub = kk;
      S(struc_factor_analytic, s) = 1;
      w.s = 9;
      w.p = (kk + 1) * m;
      ok = w.grow(w.p);
      if (!ok)
        break;
      const i8b fac = S(struc_factor, s);
      const bool rr = fac >= 1 && fac <= mt.NFACT && is_model_fun(ct, mt.FACTOR(fac), "rr");
      for (i8b j = 1; j <= m; ++j) {
        w.gam(j) = rr ? 0.0 : 0.1 * w.x;
        // Set before the commit, which for class 15 looks at the constraint already stored instead
        // of inheriting one from g0.
        if (rr)
          st.GCON(st.NGAMMA + j) = gcon_zero;
      }
      w.values(m + 1, w.p, std::sqrt(0.04 * w.x));
      w.types(1, m, 2);
      w.types(m + 1, w.p, 6);
      // Unequal starts for the loading columns, computed in single precision.
      if (kk >= 2 && kk * m >= 3)
        unequal_loadings(w, m + 3, w.p);
      break;
    }
    default: // 30 and codes above 31: no class
      break;
    }
    if (!ok || eh.terminate)
      return;
    // The references of these classes number their parameters in fixed ranges.
    if (const i8b limit = k7vvsf_largest_order(cls); limit > 0 && n > limit) {
      static constexpr const char *names[] = {"DIAG", "US", "", "CHOL", "ANTE"};
      const i8b ts = S(struc_term, s);
      eh.eht_add({.message = trimmed_text(ts >= 1 && ts <= mt.NFACT ? mt.FACTOR(ts) : mt.FACTOR(f)) + ": the " +
                             names[cls - 8] + " structure of order " + to_string_integer_i8b(n) +
                             " is larger than its class can serve (at most " + to_string_integer_i8b(limit) + ")",
                  .etype = ehs_error,
                  .terminate = true,
                  .iv = n});
      return;
    }

    // So do the loadings and variances of the factor-analytic classes.
    if (cls == 10 || cls == 13 || cls == 15) {
      // sub holds the number of factors for these three classes, and an empty text means the size
      // fits.
      if (const std::string limit = factor_analytic_limit(cls, n, sub); !limit.empty()) {
        const i8b ts = S(struc_term, s);
        eh.eht_add({.message = trimmed_text(ts >= 1 && ts <= mt.NFACT ? mt.FACTOR(ts) : mt.FACTOR(f)) + ": the " +
                               (cls == 10 ? "FA" : cls == 13 ? "FACV" : "XFA") + " structure of order " +
                               to_string_integer_i8b(n) + " with " + to_string_integer_i8b(sub) +
                               " factors is larger than its class can serve (at most " + limit + ")",
                    .etype = ehs_error,
                    .terminate = true,
                    .iv = n});
        return;
      }
    }

    if (next == ends_at_step_9) {
      // The structure's own variances.
      i8b &nc = S(struc_ncorr, s);
      if (w.s == 1) {
        nc = w.p;
      } else if (w.s == 2) {
        nc = w.p - 1;
        if (!w.grow(w.p))
          return;
        w.gam(w.p) = 0.9 * w.x;
        mark_own_variance = true;
      } else if (w.s == 9 || w.s <= 0) {
        nc = 0;
      } else {
        // The last n parameters are the variances: an AR of order 1 over 4 levels has p = 5, so nc
        // = 1 and parameters 2 to 5 get the variance start.
        nc = w.p - n;
        if (!w.grow(w.p))
          return;
        w.values(w.p - n + 1, w.p, 0.1 * w.x);
      }
      if (nc < 0)
        eh.eht_add({.message = " Failed to form variance structure " + name, .etype = ehs_error});
    }

    // Orders the evaluation would serve as another model: refused now, naming the term.
    if (const std::string why = unservable_order(cls, S(struc_ncorr, s), n, w.p); !why.empty()) {
      const i8b ts = S(struc_term, s);
      eh.eht_add({.message = trimmed_text(ts >= 1 && ts <= mt.NFACT ? mt.FACTOR(ts) : name) + ": " + why,
                  .etype = ehs_error,
                  .terminate = true,
                  .iv = n});
      return;
    }

    // Commit.
    if (w.p >= 1) {
      if (S(struc_order, s) == 1 && cls > 1) {
        const i8b fs = S(struc_factor, s);
        eh.eht_add({.message = trimmed_text(fs >= 1 && fs <= mt.NFACT ? mt.FACTOR(fs) : std::string()) +
                               " is expected to have more than 1 level",
                    .etype = ehs_warning});
        eh.eht_add(
            {.message = "change structure to id() or its argument to a factor", .etype = ehs_continuation});
      }
      // Must be read before NGAMMA moves: with NGAMMA at 7 and p = 3 the structure owns 8 to 10.
      S(struc_first_param, s) = st.NGAMMA + 1;
      if (!w.grow(w.p))
        return;
      const i8b inherited = g0 >= 1 && g0 <= st.GCON.ubound() ? st.GCON(g0) : 0;
      for (i8b j = 1; j <= w.p; ++j) {
        i8b &gc = st.GCON(st.NGAMMA + j);
        // Class 15 keeps a stored constraint of 2 or more. Other classes give all their parameters
        // the constraint of g0 if it is positive, and gcon_positive otherwise.
        if (cls == 15)
          gc = gc < 2 ? gcon_positive : gc;
        else
          gc = inherited > 0 ? inherited : gcon_positive;
      }
      st.NGAMMA += w.p;
      S(struc_nparam, s) = w.p;
    }
    // The own variance is the last parameter, so after the commit its number is NGAMMA itself.
    if (mark_own_variance)
      S(struc_own_variance, s) = st.NGAMMA;

    // Report.
    const i8b fs = S(struc_factor, s), ts = S(struc_term, s);
    // A lone parameter is reported only when the factor is part of a larger term, where its place
    // is not plain from the term itself.
    if (ct.output_to_file && (w.p > 1 || (w.p == 1 && fs != ts))) {
      const auto nm = [&](i8b i) {
        return i >= 1 && i <= mt.NFACT ? trimmed_text(mt.FACTOR(i)) : std::string();
      };
      io_write_line(residual_file_unit,
                    " " + nm(fs) + " in " + nm(ts) + " has size " + to_string_integer_i8b(S(struc_order, s)) +
                        ", parameters:" + format_text("2I4", {st.NGAMMA - w.p + 1, st.NGAMMA}));
    }
  }

  // Residual scale rule.
  if (residual && settings.scale_rule == 1 && varscale == 0) {
    const i8b nc = S(struc_ncorr, s);
    // Only a varscale still at 0 gets here. An AR of order 3 over 3 levels (nc = 3) qualifies, as
    // does any class above 7 whatever its correlation count.
    if ((nc >= 2 && nc == S(struc_order, s)) || S(struc_class, s) > 7)
      varscale = 2;
  }
}

} // namespace ondrel
