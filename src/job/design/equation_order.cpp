/*
 * Settles the order of the model terms in the equations and derives the equation layout from it.
 * reorder_model_terms scans NEWORD from the front while terms qualify for the dense block,
 * reverses that prefix, decides whether the next term joins as the GDENSE term and passes the rest
 * to sort_sparse_block. more_aidata_setup walks the finished order and needs the dense bound and
 * gdense as that routine left them. NEWORD, GAMTERM, SPMARK and SUBMDS are indexed by position,
 * but FLEVEL, FACTOR and INTER by term, so a term that moves may have to take its companion
 * entries along.
 */
#include "job/design/equation_order.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/directives/user_facing_names.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

inline constexpr i8b kind_and = -12;
inline constexpr i8b kind_mv = -4;
inline constexpr i8b kind_relationship = -2;
inline constexpr i8b kind_pedigree_field = -1;
inline constexpr i8b kind_marker = -39;
inline constexpr i8b default_dense = 800;
inline constexpr i8b largest_dense = 8000;

std::string name_of(const farray1<std::string> &FACTOR, i8b f) {
  return std::string(rtrim_view(FACTOR(f)));
}

std::string directive(const communication &ct, std::string_view name) {
  std::string text;
  alt_directive_text(text, ct, name);
  return text;
}

void notice(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_notice});
}

void continuation(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_continuation});
}

struct term_order {
  i8b NFACT;
  const farray1<i8b> &FLEVEL;
  const farray1<std::string> &FACTOR;
  const farray2<i8b> &INTER;
  farray1<i8b> &NEWORD;
  farray1<i8b> &SPMARK;
  farray1<i8b> &SUBMDS;
  farray1<wp> &GAMTERM;

  i8b kind(i8b f) const { return INTER(1, std::max<i8b>(f, 1)); }
  // The term at p is an and() term or the term an and() term joins.
  bool is_part_of_and(i8b p) const {
    const i8b n = NEWORD(p);
    if (n >= 1 && kind(n) == kind_and)
      return true;
    // An and() term directly behind p makes p its partner; p < NFACT keeps the look-ahead inside
    // the list.
    return p < NFACT && n >= 1 && NEWORD(p + 1) >= 1 && kind(NEWORD(p + 1)) == kind_and;
  }
  // A fixed term at m that could take the place of an oversized term.
  bool can_replace(i8b m, i8b C, i8b n, i8b B) const {
    const i8b f = NEWORD(m);
    // C already counts n, so the size tested is the total after the exchange: with C = 900, 300
    // levels in n, 150 in f and B = 800 it is 750, which fits.
    return f > 0 && C - FLEVEL(n) + FLEVEL(f) <= B && GAMTERM(m) == 0.0 && SPMARK(m) == 0 && SUBMDS(m) == 0 &&
           kind(f) != kind_mv;
  }
};

// The sparse block sorted by increasing size from position s, leaving and() pairs, marked terms and
// the trailing run of SUBMDS = 1 in place.
void sort_sparse_block(term_order &o, i8b NFACTP, i8b s, i8b marker_flag) {
  i8b L = NFACTP;
  while (L >= 1 && o.SUBMDS(L) == 1)
    --L;
  if (L < s)
    return;
  // Without marked terms or and() pairs the selection below is a stable sort by size; done as one,
  // a model of many thousand sparse terms costs n log n rather than n^2.
  i8b E = s - 1;
  bool plain = true;
  while (E < L && o.NEWORD(E + 1) != 0) {
    ++E;
    plain = plain && o.SPMARK(E) == 0 && !o.is_part_of_and(E);
  }
  if (plain) {
    std::vector<i8b> by_size(static_cast<std::size_t>(E - s + 1));
    for (std::size_t i = 0; i < by_size.size(); ++i)
      by_size[i] = s + static_cast<i8b>(i);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](i8b a, i8b b) { return o.FLEVEL(o.NEWORD(a)) < o.FLEVEL(o.NEWORD(b)); });
    auto permute = [&](auto &a) {
      using value = std::remove_reference_t<decltype(a(s))>;
      // The old values are copied out first because writing in place would overwrite entries still
      // to be read.
      std::vector<value> was(by_size.size());
      for (std::size_t i = 0; i < by_size.size(); ++i)
        was[i] = a(by_size[i]);
      for (std::size_t i = 0; i < by_size.size(); ++i)
        a(s + static_cast<i8b>(i)) = was[i];
    };
    permute(o.NEWORD);
    permute(o.GAMTERM);
    permute(o.SPMARK);
    if (marker_flag > 0)
      permute(o.SUBMDS);
    return;
  }
  for (i8b p = s; p <= L; ++p) {
    if (o.NEWORD(p) == 0)
      return;
    if (!(p < L && o.SPMARK(p) == 0 && !o.is_part_of_and(p)))
      continue;
    i8b best = 0;
    i8b best_size = o.FLEVEL(o.NEWORD(p));
    for (i8b q = p + 1; q <= L; ++q) {
      if (o.NEWORD(q) == 0)
        break;
      if (o.SPMARK(q) != 0 || o.is_part_of_and(q))
        continue;
      if (o.FLEVEL(o.NEWORD(q)) < best_size) {
        best = q;
        best_size = o.FLEVEL(o.NEWORD(q));
      }
    }
    if (best == 0)
      continue;
    // Rotating instead of swapping keeps the passed-over terms in their relative order: sizes 50,
    // 20, 30 become 20, 50, 30 and, at the next p, 20, 30, 50. The strict comparison above picks
    // the earliest of equal sizes, so ties keep their order too.
    auto rotate = [&](auto &a) { std::rotate(&a(p), &a(best), &a(best) + 1); };
    rotate(o.NEWORD);
    rotate(o.GAMTERM);
    rotate(o.SPMARK);
    if (marker_flag > 0)
      rotate(o.SUBMDS);
  }
}

} // namespace

void reorder_model_terms(error_handler &eh, const communication &ct, model_tables &mt, bool reorder,
                         i8b &dense, i8b &gdense, farray1<i8b> &SPMARK, i8b marker_flag,
                         farray1<i8b> &SUBMDS) {
  eht_scope scope(eh, "REORDER_MODEL_TERMS");
  const i8b NFACT = mt.NFACT, NFACTP = mt.NFACTP;
  const farray1<i8b> &FLEVEL = mt.FLEVEL;
  const farray1<std::string> &FACTOR = mt.FACTOR;
  const farray2<i8b> &INTER = mt.INTER;
  farray1<i8b> &NEWORD = mt.NEWORD;
  farray1<wp> &GAMTERM = mt.TERMINIT;
  i8b B = dense;
  if (B < 1)
    B = default_dense;
  if (B > largest_dense) {
    B = largest_dense;
    dense = B;
  }
  // One more than the bound, for the response in equation 1. A request of 0 therefore leaves 801,
  // and this value stands when the routine returns before the scan or the scan accepts the last
  // position.
  dense = B + 1;
  // An explicit request of 800 counts as the default too. Under any other bound an oversized term
  // ends the scan with no exchange and no notice.
  const bool default_size = B == default_dense;
  for (i8b i = NFACTP + 1; i <= NFACT; ++i)
    NEWORD(i) = 0;
  if (!reorder && gdense <= 0)
    return;
  std::vector<i8b> accepted;
  try {
    accepted.reserve(static_cast<std::size_t>(std::max<i8b>(NFACT, 0)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = NFACT});
    return;
  }
  if (NFACT < 1)
    return;
  term_order o{NFACT, FLEVEL, FACTOR, INTER, NEWORD, SPMARK, SUBMDS, GAMTERM};

  // Dense scan.
  i8b k = 1;
  i8b C = 0;
  // Set after an exchange, when C already includes the new term at k and must not count it twice.
  bool retest = false;
  while (true) {
    const i8b n = NEWORD(k);
    if (n > 0 && !retest)
      C += FLEVEL(n);
    retest = false;
    if (n != 0 && GAMTERM(k) == 0.0 && SPMARK(k) <= 0 && SUBMDS(k) <= 0 && o.kind(n) != kind_mv &&
        !(C > B && k < NFACT)) {
      accepted.push_back(n);
      if (k == NFACT)
        return;
      ++k;
      continue;
    }
    if (!(default_size && GAMTERM(k) == 0.0 && n > 0 && C > B))
      break;
    i8b p = 0;
    // Takes the last position of the unbroken run of candidates behind k; the first one that fails
    // ends the search. An and() term at k is not exchanged, as that would part it from the term it
    // joins.
    if (o.kind(n) != kind_mv && o.kind(n) != kind_and)
      for (i8b m = k + 1; m < NFACT && o.can_replace(m, C, n, B); ++m)
        p = m;
    if (p > 0) {
      notice(eh, "Dense equations reordered.");
      continuation(eh,
                   name_of(FACTOR, n) + " moved below " + name_of(FACTOR, NEWORD(p)) + " because larger.");
      std::swap(NEWORD(k), NEWORD(p));
      C = C - FLEVEL(n) + FLEVEL(NEWORD(k));
      retest = true;
      continue;
    }
    notice(eh, "Too many fixed effects for the dense block.");
    continuation(eh, name_of(FACTOR, n) + " is moved to the sparse block");
    if (C < 7000)
      continuation(eh, "use " + directive(ct, "DENSE") + " " + to_string_integer_i8b(C + 2) + " to force " +
                           name_of(FACTOR, n) + " into Wald F table");
    break;
  }

  // Dense block: reversed, each and() term put back behind the term it joins.
  if (reorder && k >= 2) {
    // Turns A, B, and(C) into and(C), B, A, after which the swap gives B, and(C), A. Walking j
    // downwards lets several and() terms in a row end up behind their term. Gamma needs no move,
    // being 0 at each accepted position.
    std::reverse(&NEWORD(1), &NEWORD(k - 1) + 1);
    for (i8b j = k - 1; j >= 1; --j)
      if (NEWORD(j) >= 1 && o.kind(NEWORD(j)) == kind_and)
        std::swap(NEWORD(j), NEWORD(j + 1));
  }
  dense = C + 1;

  // GDENSE.
  const i8b t = NEWORD(k);
  i8b s = k;
  if (gdense <= 0 || t <= 0) {
    gdense = 0;
    if (t == 0)
      return;
    // The scan counted t before stopping at it, so its size comes off: dense terms of 1 and 5
    // equations and a random t of 200 give C = 206 and dense = 7.
    if (t > 0)
      dense = C + 1 - FLEVEL(t);
  } else if (o.kind(t) == kind_relationship && INTER(4, t) > 0) {
    notice(eh, "random model term " + name_of(FACTOR, t) + " is included in the dense equations");
    continuation(eh, ct.sa_like ? std::string("use !GDENSE -1  before model line to cancel this action")
                                : "set " + directive(ct, "GDENSE") + " to -1 to cancel this action");
    // dense stays at C + 1 with t included, and starting the sort at k + 1 keeps t next to the
    // dense block.
    gdense = FLEVEL(t);
    s = k + 1;
  } else {
    notice(eh, directive(ct, "GDENSE") + " is ignored because first random model term ");
    continuation(eh, name_of(FACTOR, t) + " is not recognised as a simple GRM term");
    gdense = 0;
    dense = C + 1 - FLEVEL(t);
  }
  if (!reorder)
    return;
  sort_sparse_block(o, NFACTP, s, marker_flag);
}

void more_aidata_setup(error_handler &eh, const aidata_setup_inputs &in, model_tables &mt, wp &step_size,
                       equation_layout &layout, i8b &NFACTP, farray1<i8b> &PCONSTR,
                       farray1<i8b> &term_sizes) {
  eht_scope scope(eh, "MORE_AIDATA_SETUP");
  const farray1<i8b> &NEWORD = mt.NEWORD, &FLEVEL = mt.FLEVEL, &TCONSTR = mt.GMCSTR;
  const farray1<std::string> &FACTOR = mt.FACTOR;
  farray2<i8b> &INTER = mt.INTER;
  farray1<wp> &GAMTERM = mt.TERMINIT;
  const i8b n = std::max<i8b>(in.NFACT, 0);
  PCONSTR.deallocate();
  term_sizes.deallocate();
  try {
    PCONSTR.allocate(1, n, 0);
    term_sizes.allocate(1, n, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = in.NFACT});
    return;
  }
  layout = equation_layout{};
  i8b E = 1;
  i8b F = 1;
  // Once a term has a non-zero gamma or overflows the bound the block closes for good, so a small
  // fixed term further on cannot join and the dense equations stay contiguous.
  bool open = true;
  const auto fail = [&](const std::string &text, std::optional<i8b> code = {}) {
    eh.eht_add({.message = text, .etype = ehs_error, .ecode = code, .terminate = true});
  };
  for (i8b i = 1; i <= n; ++i) {
    const i8b t = NEWORD(i);
    if (t <= 0)
      continue;
    const wp gamma = GAMTERM(i);
    const i8b kind = INTER(1, t);
    const std::string name(rtrim_view(FACTOR(t)));
    term_sizes(i) = FLEVEL(t);
    PCONSTR(i) = TCONSTR.allocated() && t <= TCONSTR.ubound() ? TCONSTR(t) : 0;
    if (kind == kind_pedigree_field && gamma != 0.0)
      INTER(4, t) = 1;
    if (kind == kind_relationship && INTER(4, t) >= in.matrix_limit)
      return fail("no .giv file for " + name);
    // A marker term has no design columns of its own to lay out: its level count is still its code.
    if (kind == kind_marker)
      return fail("model term " + name + " (snp) is not supported in the equations", ehc_not_implemented);
    if (FLEVEL(t) <= 0 && gamma != 0.0)
      return fail(name + " is null model term, with a non zero gamma, gamma = " + to_string_real_wp(gamma));
    if (kind == kind_and) {
      // E - 1 equations precede this term and it may not have more levels than that: after 10
      // equations E is 11, so 10 levels pass and 11 fail. It then gets no equations of its own.
      if (E <= FLEVEL(t))
        return fail("invalid model term: " + name + " [" + to_string_integer_i8b(E) + ", " +
                    to_string_integer_i8b(FLEVEL(t)) + ", " + to_string_integer_i8b(i) + "]");
      term_sizes(i) = 0;
      GAMTERM(i) = 0.0;
    }
    const i8b equations = term_sizes(i);
    E += equations;
    layout.NEQ = E;
    NFACTP = i;
    if (open) {
      if (GAMTERM(i) == 0.0 && F + equations <= in.NDENSE) {
        F += equations;
        layout.NEQD = F;
      } else {
        open = false;
      }
    }
    // A gamma that is non-zero but missing closes the dense block above, yet is not counted as
    // random here.
    if (GAMTERM(i) != 0.0 && !is_missing_value(GAMTERM(i))) {
      if (layout.KFRAND == 0)
        layout.KFRAND = i;
      ++layout.NRANDT;
    }
  }
  if (layout.KFRAND == 0)
    layout.KFRAND = NFACTP;
  layout.NEQF = F;
  // NEQF stays at the fixed terms; the GDENSE equations are added to NEQD alone.
  if (in.gdense > 0)
    layout.NEQD = F + in.gdense;
  if (step_size == 0.0)
    step_size = in.NTRAIT < 2 ? static_cast<wp>(0.316f) : static_cast<wp>(0.3f);
  // The default above applies only to a step of 0, but this test and the next replace a given step
  // too, the family codes last. -999 has to be excluded because it is also <= 2.
  if (in.maxiterations <= 2 && in.maxiterations != -999)
    step_size = 1.0;
  if (in.distribution_1 + in.distribution_2 >= 3)
    step_size = static_cast<wp>(0.01f);
}

} // namespace ondrel
