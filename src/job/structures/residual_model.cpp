/*
 * Turns the residual formula of the model description into the term list RTERMS, decides whether
 * the residual is one-way or two-way, and records its sections. new_getrcov parses and checks the
 * terms, lets the first term settle the variance scale and RWAY, sorts sectioned terms by level,
 * and then has term_rules test each term against that RWAY. The order matters because the helpers
 * index the factor table with the terms unchecked. NRTERM and NSECT are set only after the rules
 * pass.
 */
#include "job/structures/residual_model.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/term_loop.hpp"

#include <string>
#include <utility>

namespace ondrel {

namespace {

bool is_factor(const model_tables &mt, i8b f) {
  return f >= 1 && f <= mt.NFACT;
}
// Such a factor picks one level of another: section_order reads the factor from INTER(3, f) and
// the level from INTER(4, f).
bool is_section_selector(const model_tables &mt, i8b f) {
  return is_factor(mt, f) && mt.INTER(1, f) == -15;
}

// Variance scale from the first term's name.
void variance_scale(error_handler &eh, const communication &ct, std::string_view name, i8b n, i8b &varscale) {
  // These are substring tests, so a longer function name ending in v or h before the bracket
  // matches too.
  const bool v = name.find("v(") != std::string_view::npos;
  const bool m = name.find("h(") != std::string_view::npos || name.find("us(") != std::string_view::npos ||
                 name.find("diag(") != std::string_view::npos;
  if (n == 1 && v && varscale <= 0) {
    eh.eht_add({.message = std::string("specify Sigma parameterization via the options") +
                           (ct.sa_like ? "" : ", by setting varscale to 1.0"),
                .etype = ehs_notice});
  } else if (n == 1 && m && varscale == -1) {
    eh.eht_add({.message = "gamma scale cannot be used when there are multiple error variances",
                .etype = ehs_notice});
    varscale = 1;
  } else if (n != 1 && (v || m)) {
    // With several terms, one variance function in the first name is enough to force the scale to
    // 1, whatever was asked.
    varscale = 1;
  }
}

// Puts the sections of a sectioned residual into the order of their levels (RTERMS(3..n + 2)).
void section_order(error_handler &eh, const model_tables &mt, farray1<i8b> &RTERMS, i8b n) {
  const auto selector = [&](i8b k) { return mt.INTER(1, RTERMS(k + 2)); };
  for (i8b k = 2; k <= n;) {
    const i8b a = selector(k - 1), b = selector(k);
    // Neighbours can be compared only if both select a level of the same factor. On failure the
    // swaps already made stay in place.
    if (!is_section_selector(mt, a) || !is_section_selector(mt, b) || mt.INTER(3, a) != mt.INTER(3, b)) {
      eh.eht_add({.message = "failed to verify order of sections", .etype = ehs_notice});
      return;
    }
    // After a swap the scan restarts: levels 3, 1, 2 become 1, 3, 2 and then 1, 2, 3. Equal levels
    // are not swapped, so the loop ends.
    if (mt.INTER(4, a) > mt.INTER(4, b)) {
      std::swap(RTERMS(k + 1), RTERMS(k + 2));
      k = 2;
      continue;
    }
    ++k;
  }
}

void term_rules(error_handler &eh, const model_tables &mt, const farray1<i8b> &RTERMS, i8b n, i8b NDATA,
                i8b NTRAIT, i8b RWAY) {
  for (i8b k = 1; k <= n; ++k) {
    const i8b t = RTERMS(k + 2), c1 = mt.INTER(1, t), c2 = mt.INTER(2, t);
    const std::string name = trimmed_text(mt.FACTOR(t));
    if (RWAY == 1 && (c1 == -9 || c1 == -40))
      continue;
    // A data factor with one level per record identifies the units and is accepted for either
    // layout.
    if (mt.NLEV(t) > 0 && mt.FLEVEL(t) == NDATA)
      continue;
    if (NTRAIT > 1)
      continue;
    if (mt.NLEV(t) > 0)
      eh.eht_add({.message = "unacceptable residual term: " + name, .etype = ehs_error, .terminate = true});
    bool accepted = false;
    if (c1 < 0) {
      accepted = false;
    } else if (mt.NLEV(t) == 0 && c1 > 0 && is_section_selector(mt, c1)) {
      // The first operand of a data factor is its level count, not a factor: only an interaction
      // can be a section.
      if (RWAY == 1)
        accepted = is_factor(mt, c2) && (mt.INTER(1, c2) == -9 || mt.INTER(1, c2) == -40);
      else if (RWAY == 2)
        accepted = is_factor(mt, c2) && mt.NLEV(c2) == 0;
    } else {
      // An interaction that does not start with a section selector is taken as row by column, so
      // it fits only a two-way residual.
      accepted = RWAY == 2;
    }
    if (!accepted)
      eh.eht_add({.message = "you may not mix 1-way and 2-way R structures: " + name + " is not permitted",
                  .etype = ehs_error,
                  .terminate = true});
  }
}

} // namespace

void new_getrcov(error_handler &eh, const communication &ct, json_core &json, const json_value *model,
                 structure_tables &st, i8b NDATA, model_tables &mt, i8b NTRAIT, i8b &trait_count,
                 i8b passthrough, i8b &varscale, i8b &ASUVFLAG) {
  eht_scope scope(eh, "NEW_GETRCOV");
  // Reset first, so that an early return leaves no terms from a previous model.
  st.NRTERM = 0;
  st.RWAY = 0;
  st.RGIVEN = false;
  st.RSIGMA = false;
  const json_value *residual = model != nullptr ? model->member("residual") : nullptr;
  const auto finish = [&] {
    // Gives the early exits an empty list (bounds 1 to 0) rather than an unallocated one; an
    // existing list is kept.
    if (!st.RTERMS.allocated())
      st.RTERMS.allocate(1, 0);
  };
  if (residual == nullptr) {
    finish();
    return;
  }
  st.RGIVEN = true;
  i8b n = 0;
  farray1<i8b> terms, links;
  parse_model_formula_from_jptr(eh, ct, json, residual, mt, trait_count, passthrough,
                                {.count = n, .NEWORD = terms, .TERMLINK = links});
  if (eh.terminate) {
    finish();
    return;
  }
  for (i8b k = 1; k <= n; ++k)
    if (!is_factor(mt, terms(k))) {
      eh.eht_add(
          {.message = "a residual term was read without a factor of the model", .etype = ehs_internal});
      finish();
      return;
    }
  // Two leading entries precede the terms, so term k sits at k + 2.
  if (!alloc_guarded(eh, n + 2, n + 2, sizeof(i8b), [&] { st.RTERMS.allocate(1, n + 2); })) {
    finish();
    return;
  }
  // Holds 1 until the rules pass, when it becomes n + 2, the index of the last term.
  st.RTERMS(1) = 1;
  st.RTERMS(2) = n;
  for (i8b k = 1; k <= n; ++k)
    st.RTERMS(k + 2) = terms(k);
  if (n >= 1) {
    const i8b t1 = st.RTERMS(3);
    const i8b asked = varscale;
    variance_scale(eh, ct, mt.FACTOR(t1), n, varscale);
    // True only when the term names raised the scale to 1, not when the caller had already asked
    // for 1.
    st.RSIGMA = varscale == 1 && asked != 1;
    st.RWAY = 2;
    if (NTRAIT == 1 && (mt.NLEV(t1) > 0 || mt.INTER(1, t1) < 0))
      st.RWAY = 1;
    const i8b s1 = mt.INTER(1, t1);
    if (mt.NLEV(t1) == 0 && s1 > 0 && mt.INTER(2, t1) > 0 && is_section_selector(mt, s1)) {
      if (n >= 2)
        section_order(eh, mt, st.RTERMS, n);
      // t1 is still the first term as written, even if section_order has moved it, so RWAY follows
      // the formula's first section.
      const i8b second = mt.INTER(2, t1);
      if (is_factor(mt, second) && mt.INTER(1, second) < 0)
        st.RWAY = 1;
    }
  }
  term_rules(eh, mt, st.RTERMS, n, NDATA, NTRAIT, st.RWAY);
  if (!eh.terminate) {
    st.RTERMS(1) = n + 2;
    st.NRTERM = n;
    // Only an undecided 0 is changed; a value set by the caller stays.
    if (n > 0 && ASUVFLAG == 0)
      ASUVFLAG = -1;
    // Each term is a section of the residual (the terms of a sectioned residual, one per level).
    if (n > 0) {
      st.NSECT = n;
      // One dimension count serves the sections together, which relies on term_rules having
      // refused mixed layouts.
      st.NDIM = st.RWAY;
    }
  }
}

} // namespace ondrel
