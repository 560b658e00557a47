#include "job/checks/job_checks.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/factor_checks.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

inline constexpr i8b code_and = -12;
inline constexpr i8b code_known_matrix = -2; // giv(): a factor's levels on a known relationship matrix

// Model functions whose argument is the factor after INTER(3) (absent when INTER(4) is 0).
bool is_function_with_argument(i8b code) {
  switch (code) {
  case -35:
  case -34:
  case -27:
  case -24:
  case -13:
  case -10:
  case -7:
  case -5:
  case -3:
    return true;
  default:
    return false;
  }
}

// A contrast, a grouping or a subset of one factor's levels reads its base factor's field but replaces
// that factor in the model: taking the base factor as its main effect would fit the base factor too,
// another model than the one asked.
bool replaces_its_base(const model_tables &mt, i8b t) {
  const i8b code = mt.INTER(1, t);
  return code == inter_contrast || code == inter_group || (code == inter_subset && mt.NLEV(t) <= 1);
}

// The first earlier data factor read from the same field as t, else t.
i8b main_effect_of(const model_tables &mt, i8b t) {
  if (replaces_its_base(mt, t))
    return t;
  if (mt.INTER(3, t) + 1 < t)
    for (i8b j = 1; j < t; ++j)
      if (mt.NLEV(j) == 1 && mt.INTER(3, j) == mt.INTER(3, t))
        return j;
  return t;
}

bool in_model(const model_tables &mt, i8b f) {
  for (i8b k = 1; k <= term_count(mt); ++k)
    if (mt.NEWORD(k) == f)
      return true;
  return false;
}

// Room for one more term in NEWORD and its three parallel lists, contents kept.
bool make_room_for_term(error_handler &eh, model_tables &mt, farray1<i8b> &term_sizes) {
  const i8b need = mt.NFACTP + 1;
  for (farray1<i8b> *list : {&mt.NEWORD, &mt.TERMLINK, &term_sizes}) {
    if (!list->allocated() || list->ubound() < need)
      reallocate_integer_i8b_1d(eh, *list, {.upper = need, .keep = true, .exact = false, .fill = 0});
    if (eh.terminate)
      return false;
  }
  if (!mt.TERMINIT.allocated() || mt.TERMINIT.ubound() < need)
    reallocate_real_wp_1d(eh, mt.TERMINIT, {.upper = need, .keep = true, .exact = false, .fill = 0.0});
  return !eh.terminate;
}

// Walks the operand tree of model term k, appending missing main effects. Operands pushed by a walk
// that ends early stay on the stack for the next term's walk.
bool walk_term(error_handler &eh, model_tables &mt, farray1<i8b> &term_sizes, std::vector<i8b> &stack,
               i8b t) {
  // Only factors met inside the term gain a main effect. The term itself is in the model as asked:
  // lin(trt) or at(trt, 2) would otherwise bring trt in beside it, and the fit, reporting success,
  // would be of another model (trt as a factor in place of a trend or a single level's contrast).
  bool inside = false;
  for (;;) {
    if (is_factor(mt, t)) {
      const i8b code = mt.INTER(1, t);
      if (code == inter_reference && mt.INTER(3, t) <= 0)
        return true;
      if (mt.NLEV(t) == 0 && code > 0 && mt.INTER(2, t) > 0) {
        stack.push_back(mt.INTER(2, t));
        t = mt.INTER(1, t);
        inside = true;
        continue;
      }
      if (is_function_with_argument(code) && !replaces_its_base(mt, t)) {
        if (mt.INTER(4, t) == 0)
          return true;
        t = mt.INTER(3, t) + 1;
        inside = true;
        continue;
      }
      if (mt.FLEVEL(t) > 0) {
        if (code == inter_reference)
          t = mt.INTER(3, t);
        if (is_factor(mt, t) && mt.NLEV(t) == 1) {
          const i8b main = main_effect_of(mt, t);
          if (inside && !in_model(mt, main)) {
            if (!make_room_for_term(eh, mt, term_sizes))
              return false;
            ++mt.NFACTP;
            mt.NEWORD(mt.NFACTP) = main;
            term_sizes(mt.NFACTP) = 1;
            mt.TERMLINK(mt.NFACTP) = 0;
            mt.TERMINIT(mt.NFACTP) = 0.0;
          }
        }
      }
    }
    if (stack.empty())
      return true;
    t = stack.back();
    stack.pop_back();
    inside = true;
  }
}

} // namespace

void check_for_interaction_no_main(error_handler &eh, model_tables &mt, farray1<i8b> &term_sizes) {
  eht_scope scope(eh, "CHECK_FOR_INTERACTION_NO_MAIN");
  std::vector<i8b> stack;
  const i8b depth = std::max<i8b>(mt.NLEV.allocated() ? mt.NLEV.size() : 0, 8);
  if (!alloc_guarded(eh, depth, depth, sizeof(i8b), [&] { stack.reserve(static_cast<std::size_t>(depth)); }))
    return;
  if (!mt.NEWORD.allocated())
    return;
  for (i8b k = 1; k <= term_count(mt); ++k) {
    const i8b t = mt.NEWORD(k);
    // A giv() model term reads its factor's field but is a term of its own: taking the factor as its
    // main effect would fit it twice, once fixed.
    if (t > 0 && is_factor(mt, t) && mt.INTER(1, t) == code_known_matrix)
      continue;
    // Only the fixed model is completed. A random term carries its starting value; adding its factors
    // as fixed effects would absorb the very effects the term models (exp(pos), us(trait):id(animal)).
    if (mt.TERMINIT.allocated() && k <= mt.TERMINIT.ubound() && mt.TERMINIT(k) != 0.0)
      continue;
    if (t > 0 && !walk_term(eh, mt, term_sizes, stack, t))
      return;
  }
  if (term_count(mt) < 2 || !term_sizes.allocated() || term_sizes.ubound() < mt.NFACTP)
    return;
  for (i8b p = mt.NFACTP - 1; p >= 1 && term_sizes(p) == -1; --p) {
    mt.NEWORD(p) = mt.NEWORD(mt.NFACTP);
    term_sizes(p) = term_sizes(mt.NFACTP);
    mt.NEWORD(mt.NFACTP) = 0;
    --mt.NFACTP;
  }
}

void checktrn(error_handler &eh, i8b LREAD, i8b number_of_transformations,
              const farray1<i8b> &transformation_codes, const farray1<i8b> &transformation_targets) {
  eht_scope scope(eh, "CHECKTRN");
  const i8b n = std::min({number_of_transformations,
                          transformation_codes.allocated() ? transformation_codes.ubound() : 0,
                          transformation_targets.allocated() ? transformation_targets.ubound() : 0});
  for (i8b i = 1; i <= n; ++i)
    if ((transformation_codes(i) & ~i8b{16}) == 6 && transformation_targets(i) <= LREAD)
      eh.eht_add({.message = "a transformation is overwriting input variable " +
                             to_string_integer_i8b(transformation_targets(i)),
                  .etype = ehs_notice});
}

namespace {

// A partner qualifies for an `and` term of `levels` levels when its count equals that or is not 0.
bool partner_qualifies(const model_tables &mt, i8b f, i8b levels) {
  return is_factor(mt, f) && (mt.FLEVEL(f) == levels || mt.FLEVEL(f) != 0);
}

// Compares the `and` term a with its partner p; true when a count was reset.
bool conform_pair(error_handler &eh, model_tables &mt, i8b p, i8b a) {
  const std::string pn = trimmed_text(mt.FACTOR(p));
  const std::string an = trimmed_text(mt.FACTOR(a));
  const i8b np = mt.FLEVEL(p);
  const i8b na = mt.FLEVEL(a);
  if (np == na) {
    eh.eht_add(
        {.message = "it is assumed that " + pn + " and " + an + " have the same levels in the same order",
         .etype = ehs_notice});
    return false;
  }
  const i8b n = std::max(np, na);
  eh.eht_add({.message = pn + " and " + an + " have different sizes [" + to_string_integer_i8b(np) + " and " +
                         to_string_integer_i8b(na) + "]",
              .etype = ehs_warning});
  mt.FLEVEL(p) = n;
  mt.FLEVEL(a) = n;
  eh.eht_add(
      {.message = "they should be the same size with levels in the same order, both have been reset to " +
                  to_string_integer_i8b(n),
       .etype = ehs_continuation});
  return true;
}

} // namespace

void check_and_conformity(error_handler &eh, model_tables &mt) {
  eht_scope scope(eh, "CHECK_AND_CONFORMITY");
  const i8b nterms = term_count(mt);
  if (nterms < 1)
    return;
  i8b p = 1;
  while (p <= nterms && mt.NEWORD(p) < 0)
    ++p;
  if (p >= nterms)
    return;
  i8b candidate = p;
  bool reset = false;
  for (i8b k = p + 1; k <= nterms; ++k) {
    const i8b t = mt.NEWORD(k);
    if (!is_factor(mt, t))
      continue;
    if (mt.INTER(1, t) != code_and) {
      candidate = k;
      continue;
    }
    const i8b levels = mt.FLEVEL(t);
    i8b partner = 0;
    if (partner_qualifies(mt, mt.NEWORD(candidate), levels)) {
      partner = candidate;
    } else {
      for (i8b j = candidate - 1; j >= 1 && partner == 0; --j)
        if (mt.NEWORD(j) > 0 && partner_qualifies(mt, mt.NEWORD(j), levels))
          partner = j;
    }
    // Without a partner there is nothing to compare the term with.
    if (partner == 0)
      continue;
    candidate = partner;
    reset = conform_pair(eh, mt, mt.NEWORD(partner), t) || reset;
  }
  if (!reset)
    return;
  for (i8b f = 1; f <= mt.NFACT; ++f) {
    if (!is_factor(mt, f) || mt.NLEV(f) != 0 || mt.INTER(1, f) <= 0 || mt.INTER(2, f) <= 0)
      continue;
    const i8b l = mt.INTER(1, f);
    const i8b r = mt.INTER(2, f);
    if (!is_factor(mt, l) || !is_factor(mt, r))
      continue;
    if (mt.INTER(3, f) != mt.FLEVEL(l) || mt.INTER(4, f) != mt.FLEVEL(r)) {
      mt.INTER(3, f) = mt.FLEVEL(l);
      mt.INTER(4, f) = mt.FLEVEL(r);
      mt.FLEVEL(f) = mt.INTER(3, f) * mt.INTER(4, f);
    }
  }
}

void check_selindex(error_handler &eh, const farray1<wp> &gindex, const model_tables &mt) {
  eht_scope scope(eh, "CHECK_SELINDEX");
  if (!gindex.allocated() || gindex.lbound() > 0 || gindex.ubound() < 1)
    return;
  const wp fv = std::round(gindex(1));
  if (!(fv >= 1.0 && fv <= static_cast<wp>(mt.NFACT)))
    return;
  const auto f = static_cast<i8b>(fv);
  if (!is_factor(mt, f))
    return;
  // Beyond any factor count: no divisor can match such a count anyway.
  const auto m = static_cast<i8b>(std::clamp(std::round(gindex(0)), -1e15, 1e15));
  if (mt.NLEV(f) == 0) {
    const i8b nterms = term_count(mt);
    for (i8b k = 1; k <= nterms; ++k) {
      if (mt.NEWORD(k) != f)
        continue;
      const i8b n = std::min(mt.INTER(3, f), mt.INTER(4, f));
      // A term without operand levels gives no divisor to test against.
      if (n != 0 && m % n != 0)
        eh.eht_add({.message = "the gindex coefficients (" + to_string_integer_i8b(m) + ") for " +
                               trimmed_text(mt.FACTOR(f)) + " must be a multiple of " +
                               to_string_integer_i8b(n),
                    .etype = ehs_error,
                    .terminate = true});
      return;
    }
  }
  eh.eht_add({.message = "gindex ignored as " + trimmed_text(mt.FACTOR(f)) + " is not in the model.",
              .etype = ehs_notice});
}

} // namespace ondrel
