/*
 * Derives fit settings from the model tables and writes them straight into the fit's arguments and
 * state; nothing is returned, and notices go to the error handler. The order of calls matters. The
 * fixed-term rule sets NFIXT and may raise NGFIRST, and the denominator-DF rule reads both. It
 * also reads term_flags, which the deviance rule overwrites. The GLMM margin rule works from the
 * equation layout and the term links alone.
 */
#include "fit/fit_setup_rules.hpp"

#include "engine/iteration/dendf_derivatives.hpp"
#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

void fit_rule_fixed_terms(aiwork_args &a, aiwork_state &s) {
  s.NGLAST = a.par.NG;
  if (a.NGFIRST <= a.par.NG) {
    const i8b product = a.structures().NDIM * a.structures().NSECT * a.NRESCOL();
    const i8b entry = a.structures().NSECT >= 1 ? a.structures().NRSECT(2, 1) : 0;
    if (product != 1 || entry < a.par.NG) {
      // Ending one below NGFIRST leaves no parameter from NGFIRST on in the list.
      s.NGLAST = a.NGFIRST - 1;
    } else if (entry == a.par.NG) {
      // The last parameter not flagged 1, searched only where the flag vector has entries; none
      // leaves every parameter listed.
      const i8b top = std::min(a.par.NG - 1, a.term_flags.allocated() ? a.term_flags.ubound() : 0);
      for (i8b j = top; j >= 1; --j)
        if (a.term_flags(j) != 1) {
          s.NGLAST = j;
          break;
        }
    } else if (a.par.NG == a.NFACTP() + 1) {
      // With NFACTP 4 and NG 5, NGLAST is 4, or 3 when GAMMAS(4) is exactly zero.
      s.NGLAST = a.par.NG - 1;
      if (a.par.NG >= 2 && a.par.GAMMAS(a.par.NG - 1) == 0.0)
        s.NGLAST = a.par.NG - 2;
    } else if (a.NGFIRST == a.NFACTP() + 1) {
      a.NGFIRST += 1;
    }
  }
  // Sums of equations only grow with n, so the largest n below the bound is found going up.
  s.NFIXT = 0;
  // NGFIRST may just have been raised past NFACTP + 1, so the cap at NFACTP keeps the index within
  // the terms.
  const i8b top = std::min(a.NGFIRST - 1, a.NFACTP());
  i8b sum = 0;
  for (i8b n = 1; n <= top; ++n) {
    sum += a.layout().term_sizes(n);
    // The bound is strict: sizes 1, 3, 4 with NEQD 5 give sums 1, 4, 8 and NFIXT 2, while NEQD 4
    // gives NFIXT 1.
    if (sum < a.layout().NEQD)
      s.NFIXT = n;
  }
}

namespace {

// Structure column st belongs to a random term: the term's variance link names the structure's
// parameter (a single structure) or a run of columns holding st (a direct product).
bool structure_of_a_random_term(const aiwork_args &a, i8b st) {
  for (i8b t = 1; t <= a.NFACTP() && t <= a.structures().term_links.ubound(); ++t) {
    const i8b code = a.structures().term_links(t);
    if (code > dendf_product_code_base) {
      // The code packs a count above a first column: remainder 4 and quotient 3 cover columns 4, 5
      // and 6.
      const i8b first = code % dendf_product_code_base, count = code / dendf_product_code_base;
      if (st >= first && st < first + count)
        return true;
    } else if (code >= 1 && code == a.structures().STRUC(4, st)) {
      return true;
    }
  }
  return false;
}

} // namespace

void fit_rule_ddf(error_handler &eh, aiwork_args &a, const aiwork_state &s) {
  const bool AUTO = a.DDFMETH == 0 && a.layout().NEQD < 500 && a.MAXIT >= 2;
  i8b NPOS = 0;
  for (i8b i = std::max<i8b>(a.NGFIRST, 1); i <= a.par.NG; ++i)
    if (a.par.GAMMAS(i) > 0.0)
      ++NPOS;
  i8b method = a.DDFMETH;
  // An unset method becomes 6 up to 999 equations and 1 from 1000 to 9999. From 10000 the rule
  // returns with DDFMETH still 0. With ten or more positive parameters, method stays 0 and the
  // rule ends further down.
  if (AUTO && NPOS < 10) {
    method = a.layout().NEQ > 999 ? 1 : 6;
    if (a.layout().NEQ >= 10000)
      return;
    a.DDFMETH = method;
  }
  if (s.NFIXT < 2) {
    a.DDFMETH = 0;
    return;
  }
  if (method <= 0)
    return;
  for (i8b st = 1; st <= a.structures().NSTRUC; ++st) {
    if (a.structures().STRUC(3, st) != 15)
      continue;
    const i8b order = a.structures().STRUC(1, st);
    // The order counts the factors too, so order - k leading parameters are the PSIs: order 5 with
    // 15 parameters gives k = 2 and tests the first 3. One exact zero among them turns the method
    // off.
    const i8b k = (order != 0 ? a.structures().STRUC(2, st) / order : 0) - 1;
    for (i8b j = 0; j < order - k; ++j) {
      const i8b p = a.structures().STRUC(4, st) + j;
      if (p >= 1 && p <= a.par.NG && a.par.GAMMAS(p) == 0.0) {
        a.DDFMETH = 0;
        eh.eht_add({.message = "DenDF calculations are not performed for XFA models with zero PSIs",
                    .etype = ehs_notice});
        return;
      }
    }
  }
  // Any positive method other than 1 is taken as 6, then falls back to 1 where the algebraic form
  // cannot be used.
  if (method != 1) {
    a.DDFMETH = 6;
    // A known matrix (negative class) has algebraic derivatives in a random term's structure; in a
    // residual it takes numerical ones.
    bool negative_class = false;
    for (i8b st = 1; st <= a.structures().NSTRUC; ++st)
      negative_class =
          negative_class || (a.structures().STRUC(3, st) < 0 && !structure_of_a_random_term(a, st));
    if (a.MAXIT == 1 || a.NTRT() >= 2 || negative_class) {
      a.DDFMETH = 1;
      method = 1;
      eh.eht_add({.message = "algebraic Denominator DF calculation is not available, numerical derivatives "
                             "will be used",
                  .etype = ehs_notice});
    } else {
      // Only a method the job asked for gets here with this many equations, since the default rule
      // has already returned; the switch gives no notice.
      if (a.layout().NEQ > 10000) {
        a.DDFMETH = 1;
        method = 1;
      }
      if (a.KADJ >= 1)
        a.KADJ = 1;
    }
  }
  // Runs after the fallbacks because they change method: a requested adjustment ends as 1 with
  // algebraic derivatives and 2 with numerical ones.
  if (method == 1 && a.KADJ >= 1)
    a.KADJ = 2;
}

void fit_rule_glmm_margin(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  s.glmm_equation_count = a.layout().NEQ;
  if (a.MARGFAC < 0) {
    s.glmm_equation_count = a.layout().NEQD;
    eh.eht_add({.message =
                    "marginal GLMM; Working variable is based on FIXED(DENSE) model assuming all SPARSE "
                    "effects are RANDOM",
                .etype = ehs_notice});
    a.ctl.AIOPT(59) = a.layout().NEQD;
    a.ctl.AIOPT(60) = a.layout().NEQ - a.layout().NEQD;
    return;
  }
  if (a.MARGFAC == 0)
    return;
  i8b term = 0;
  for (i8b i = 1; i <= a.NFACTP() && term == 0; ++i)
    if (a.factor_codes()(i) == a.MARGFAC)
      term = i;
  // The test for term 0 must come first, as it keeps term_links from being read at index 0.
  if (term == 0 || a.structures().term_links(term) == 0) {
    const std::string label = term == 0 ? std::string() : std::string(rtrim_view(a.term_label(term)));
    eh.eht_add({.message = "GLMM !MARGIN qualifier factor MUST be RANDOM but " + label +
                           " is not fitted as random so qualifier is ignored",
                .etype = ehs_notice});
    a.MARGFAC = 0;
    return;
  }
  eh.eht_add(
      {.message = "GLMM Working variable calculated ignoring " + a.term_label(term), .etype = ehs_notice});
  // A last term is simply cut off the end: sizes 1, 4, 20 with NEQ 25 give a count of 5, and
  // MARGFAC is cleared.
  if (term == a.NFACTP()) {
    s.glmm_equation_count = a.layout().NEQ - a.layout().term_sizes(term);
    a.ctl.AIOPT(59) = s.glmm_equation_count;
    a.ctl.AIOPT(60) = a.layout().term_sizes(term);
    a.MARGFAC = 0;
    return;
  }
  i8b before = 0;
  for (i8b i = 1; i < term; ++i)
    before += a.layout().term_sizes(i);
  // From here MARGFAC holds the term's position instead of its factor code, and
  // glmm_equation_count stays at the full NEQ.
  a.MARGFAC = term;
  a.ctl.AIOPT(59) = before + 1;
  a.ctl.AIOPT(60) = a.layout().term_sizes(term);
}

void fit_rule_deviance_submodels(aiwork_args &a) {
  if (a.NAODEV < 1 || (a.deviance_switch <= 0 && a.options().family_code[0] < 2)) {
    a.NAODEV = 0;
    a.AODFLAG = 0;
    return;
  }
  // Starting from 1, sizes 1, 3, 4 with NEQD 8 give 2, 5, 9: the first two terms are flagged, the
  // third is not, and NAODEV becomes 2. Flags after the stopping term are left as they were.
  i8b count = 1;
  for (i8b i = 1; i <= a.NFACTP(); ++i) {
    count += a.layout().term_sizes(i);
    if (count < a.layout().NEQD) {
      a.term_flags(i) = 1;
      continue;
    }
    a.term_flags(i) = 0;
    a.AODFLAG = 1;
    a.NAODEV = i - 1;
    return;
  }
}

} // namespace ondrel
