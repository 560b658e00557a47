/*
 * Goes through the stored entries first, finding or creating the parameter block behind each one,
 * writing its values and remembering which structure it used. The parameters are labelled next,
 * since the job's list is matched by label, and that list may overwrite what the store gave.
 * Qualifiers come last and go to the remembered structures. The first pass can enlarge the tables
 * when it splits off a scale parameter, so views of them are taken afresh after it. A terminating
 * error ends the sequence.
 */
#include "job/initial_values/force_gamma_initial_values.hpp"

#include "job/initial_values/structure_qualifiers.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/initial_values/get_initial_values_from_json.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/term_names.hpp"

#include <span>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Row 11 of a structure: -2 once a store entry has been applied to it.
inline constexpr i8b struc_initial_mark = 11;
inline constexpr i8b initial_mark_applied = -2;

void stop(error_handler &eh, const std::string &message, i8b etype = ehs_error) {
  eh.eht_add({.message = message, .etype = etype, .ecode = ehc_invalid_syntax, .terminate = true});
}

i8b factor_id(const model_factor_view &m, std::string_view name) {
  return get_factor_id(m.NFACT, std::span(m.FACTOR.data(), static_cast<std::size_t>(m.FACTOR.size())), name);
}

i8b levels_of(const model_factor_view &m, i8b id) {
  return id >= m.FLEVEL.lbound() && id <= m.FLEVEL.ubound() ? m.FLEVEL(id) : 0;
}

std::string factor_name(const model_factor_view &m, i8b id) {
  return id >= m.FACTOR.lbound() && id <= m.FACTOR.ubound() ? std::string(rtrim_view(m.FACTOR(id))) : "";
}

// A null pointer or an array that is already long enough is left alone; otherwise the old elements
// are kept and the new ones start at 0.
void grow_links(error_handler &eh, farray1<i8b> *a, i8b upper) {
  if (a != nullptr && (!a->allocated() || a->ubound() < upper))
    reallocate_integer_i8b_1d(eh, *a, {.upper = upper, .keep = true, .exact = false, .fill = 0});
}

// The first of the first NOWN parameters that term T owns (with `nonzero`, whose value is not 0).
i8b owned_parameter(const structure_tables &st, i8b NOWN, fspan1<const i8b> owner, i8b T, bool nonzero) {
  // The scan stays within the owner list's bounds. With the nonzero test, a position past the end
  // of GAMMAS counts as no match.
  const i8b n = std::min(NOWN, owner.ubound());
  for (i8b i = std::max<i8b>(owner.lbound(), 1); i <= n; ++i)
    if (owner(i) == T && (!nonzero || (i <= st.GAMMAS.ubound() && st.GAMMAS(i) != 0.0)))
      return i;
  return 0;
}

// Term T's scale parameter i passes to a new structure S with one parameter Q.
void split_off_parameter(error_handler &eh, structure_tables &st, const model_factor_view &factors,
                         const gamma_link_arrays &links, i8b T, i8b i, i8b &F, i8b &s, i8b &C) {
  // With 4 structures and 5 parameters, S is 5 and Q is 6. Splitting off parameter 2 then copies
  // its value and constraint to parameter 6, sets the value of parameter 2 to missing and its link
  // code to 10005.
  const i8b S = st.NSTRUC + 1, Q = st.NGAMMA + 1;
  grow_links(eh, links.ties, Q + 1);
  grow_links(eh, links.groups, Q + 1);
  grow_links(eh, links.links, Q);
  if (!eh.terminate)
    grow_gamma_arrays(eh, 1, st.NGAMMA, st.GAMMAS, st.GCON, &st.GTYPE);
  if (!eh.terminate)
    grow_struc(eh, st.STRUC, S);
  if (eh.terminate)
    return;
  // The counts are raised only after the growth steps have succeeded, so that they do not cover a
  // column or parameter that was never made.
  st.NSTRUC = S;
  st.NGAMMA = Q;
  for (i8b r = 1; r <= struc_rows; ++r)
    st.STRUC(r, S) = 0;
  st.STRUC(struc_order, S) = levels_of(factors, T);
  st.STRUC(struc_nparam, S) = 1;
  st.STRUC(struc_first_param, S) = Q;
  st.STRUC(struc_term, S) = T;
  st.STRUC(struc_factor, S) = T;
  // Must come before GAMMAS(i) is overwritten below, or the value would be lost.
  st.GAMMAS(Q) = st.GAMMAS(i);
  st.GTYPE(Q) = 1;
  st.GAMMAS(i) = missing_value;
  st.GCON(Q) = st.GCON(i);
  if (links.links != nullptr)
    (*links.links)(i) = 10000 + S;
  if (links.ties != nullptr)
    (*links.ties)(Q) = 0;
  // Replaces the caller's search result, which may still point at a structure without parameters.
  F = Q;
  s = S;
  C = 1;
}

// Values of every store entry, in order; the structure and label of each entry come back for the
// qualifiers.
void l_set_initial_values(error_handler &eh, const communication &comm, structure_tables &st, i8b NOWN,
                          fspan1<const i8b> owner, const model_factor_view &factors,
                          const gamma_link_arrays &links, const initial_values &ivs, std::vector<i8b> &sN,
                          std::vector<std::string> &LN) {
  for (i8b N = 1; N <= ivs.it_size(); ++N) {
    const ivalue_data &e = ivs.entries(N);
    const i8b T = factor_id(factors, e.term);
    if (T == 0) {
      stop(eh, "attempting to set initial values for " + e.term + " which is not in the model");
      return;
    }
    // A whole entry keeps P equal to T, which is what permits a split-off and selects the message
    // when no block is found.
    i8b P = T;
    std::string label = e.term;
    if (!equal_trimmed(e.partial_term, e.term)) {
      P = factor_id(factors, e.partial_term);
      if (P == 0) {
        stop(eh,
             "cant find ID for partial term (" + e.partial_term +
                 ") - something went wrong when saving initial values",
             ehs_internal);
        return;
      }
      if (P != T)
        label = e.partial_term + " in " + e.term;
    }
    i8b F = 0, s = 0, C = 0;
    l_find_gamma_id(eh, st, NOWN, owner, factors, links, T, P, F, s, C);
    if (eh.terminate)
      return;
    // s can be NSTRUC + 1 although F is set: a partial call without a structure may still find a
    // nonzero parameter that its term owns. That case is refused here too.
    if (F == 0 || s < 1 || s > st.NSTRUC) {
      // A partial entry whose call matches no structure has no block to take its values.
      if (P != T) {
        stop(eh, "unable to find which block of gamma values are associated with " + label);
        return;
      }
      const std::string name = factor_name(factors, T);
      stop(eh, "no structure vector set up for " + name + ", cannot apply variance structure qualifiers");
      // The hint is for terms whose name contains the units name. A blank units name is ruled out
      // first, because an empty text is found in every string.
      const std::string_view units = rtrim_view(comm.variable_name_units);
      if (!units.empty() && name.find(units) != std::string::npos) {
        eh.eht_add({.message = "If you are attempting to fit a residual using " + std::string(units) +
                               ", try using the sigma parameterization",
                    .etype = ehs_continuation});
        if (!comm.sa_like)
          eh.eht_add({.message = "by setting varscale to 1.0", .etype = ehs_continuation});
      }
      return;
    }
    // The count must match exactly and the block must end within NGAMMA: with F at 4, three values
    // end at parameter 6. An entry without values skips this but is still marked and recorded,
    // since it may carry qualifiers alone.
    const i8b K = e.values.allocated() ? e.values.size() : 0;
    if (K >= 1) {
      if (K != C || F + K - 1 > st.NGAMMA) {
        stop(eh, "unexpected number of initial values supplied for " + label +
                     ", number expected = " + std::to_string(C) + ", number supplied = " + std::to_string(K));
        return;
      }
      // k counts from 0 because the two sides start at different positions, GAMMAS at F and the
      // entry at its own lower bound.
      for (i8b k = 0; k < K; ++k)
        st.GAMMAS(F + k) = e.values(e.values.lbound() + k);
    }
    // The search passes over marked structures, so a second entry for the same call moves on to
    // the next match: with unmarked matches at 2 and 5, the first entry takes 2 and the second
    // takes 5.
    if (st.STRUC(struc_initial_mark, s) == 0)
      st.STRUC(struc_initial_mark, s) = initial_mark_applied;
    sN[static_cast<std::size_t>(N)] = s;
    LN[static_cast<std::size_t>(N)] = label;
  }
}

// Whether an entry carries any of the structure qualifiers (everything but its values).
bool has_qualifiers(const ivalue_data &e) {
  return e.coord.size() > 0 || !is_blank(e.use_as_same) || !is_blank(e.ps_constraints) ||
         !is_blank(e.eq_constraints) || !is_blank(e.subsection) || e.sing != 0;
}

} // namespace

void l_find_gamma_id(error_handler &eh, structure_tables &st, i8b NOWN, fspan1<const i8b> owner,
                     const model_factor_view &factors, const gamma_link_arrays &links, i8b T, i8b P, i8b &F,
                     i8b &s, i8b &C) {
  F = 0;
  C = 0;
  // NSTRUC + 1 means that no structure was found, and F at 0 that no parameter was, so a caller
  // has to test both.
  s = st.NSTRUC + 1;
  const i8b ncol = st.STRUC.allocated() ? std::min(st.NSTRUC, st.STRUC.ubound(2)) : 0;
  for (i8b j = 1; j <= ncol; ++j) {
    if (st.STRUC(struc_factor, j) == P && st.STRUC(struc_term, j) == T &&
        st.STRUC(struc_initial_mark, j) != initial_mark_applied) {
      s = j;
      break;
    }
  }
  // A match whose first parameter is 0 has no parameters of its own and falls through to the
  // scales that the term owns.
  if (s <= ncol && st.STRUC(struc_first_param, s) != 0) {
    F = st.STRUC(struc_first_param, s);
    C = st.STRUC(struc_nparam, s);
    return;
  }
  if (P == T) {
    if (const i8b i = owned_parameter(st, NOWN, owner, T, false); i != 0)
      split_off_parameter(eh, st, factors, links, T, i, F, s, C);
    return;
  }
  // A partial call with as many levels as the whole term uses the term's own nonzero scale
  // parameter where it stands, and nothing is split off. The count still comes from the structure
  // and is 0 when there is none.
  if (levels_of(factors, P) == levels_of(factors, T)) {
    F = owned_parameter(st, NOWN, owner, T, true);
    C = s <= ncol ? st.STRUC(struc_nparam, s) : 0;
  }
}

void force_gamma_initial_values(error_handler &eh, const communication &comm, json_core &json,
                                const json_value *root, structure_tables &st, i8b NOWN,
                                fspan1<const i8b> owner, const model_factor_view &factors,
                                const gamma_link_arrays &links, const initial_values &ivs,
                                string_array &labels, const varcomp_fit_state &label_state,
                                ainv_mtxs &known) {
  eht_scope scope(eh, "FORCE_GAMMA_INITIAL_VALUES");
  labels.sat_empty();
  const i8b M = ivs.it_size();
  std::vector<i8b> sN;
  std::vector<std::string> LN;
  // One slot more than there are entries, so that entry N uses slot N and slot 0 stays unused.
  if (!alloc_guarded(eh, M, M + 1, sizeof(i8b) + sizeof(std::string), [&] {
        sN.assign(static_cast<std::size_t>(M + 1), 0);
        LN.assign(static_cast<std::size_t>(M + 1), std::string());
      }))
    return;
  // Compared before the first pass, because growing an array can move its data and the old view
  // would then no longer match it.
  const bool groups_viewed = links.groups != nullptr && label_state.GGROUP.data() == links.groups->data();
  const bool links_viewed = links.links != nullptr && label_state.term_struct.data() == links.links->data();
  l_set_initial_values(eh, comm, st, NOWN, owner, factors, links, ivs, sN, LN);
  if (eh.terminate)
    return;

  // The labelling works on a copy with the counts and arrays as they now stand, so a parameter
  // appended above gets a label too.
  varcomp_fit_state f = label_state;
  f.NSTRUC = st.NSTRUC;
  f.STRUC = st.STRUC;
  f.NGAMMA = st.NGAMMA;
  f.GAMMAS = fspan1<wp>(st.GAMMAS.data(), 1, st.NGAMMA);
  f.GCON = fspan1<const i8b>(st.GCON.data(), 1, st.NGAMMA);
  f.GTYPE = st.GTYPE;
  // A parameter split off above may have moved the groups and the term links that the labels view.
  if (groups_viewed && links.groups->allocated())
    f.GGROUP = fspan1<const i8b>(links.groups->data(), 1, links.groups->ubound());
  if (links_viewed && links.links->allocated())
    f.term_struct = fspan1<const i8b>(links.links->data(), 1, std::min(f.nterms, links.links->ubound()));
  varcomp_table_guts(eh, comm, false, f, nullptr, &labels);
  if (eh.terminate)
    return;

  // Both spans are cut to NGAMMA because the callee takes the number of parameters from their
  // sizes. A listed value overwrites a stored one: 0.5 from the store and 0.8 from the list leave
  // 0.8.
  get_initial_values_from_json(eh, json, root, fspan1<wp>(st.GAMMAS.data(), 1, st.NGAMMA),
                               fspan1<i8b>(st.GCON.data(), 1, st.NGAMMA), labels);
  if (eh.terminate)
    return;

  // The structure qualifiers of each entry, on the structure its values went to.
  bool any = false;
  // The groups are demanded only if some entry has a qualifier; otherwise a null pointer is
  // accepted.
  for (i8b N = 1; N <= M && !any; ++N)
    any = has_qualifiers(ivs.entries(N));
  if (!any)
    return;
  if (links.groups == nullptr) {
    eh.eht_add({.message = "equality groups are needed for the structure qualifiers of initial values",
                .etype = ehs_internal});
    return;
  }
  qualifier_target t{.STRUC = st.STRUC,
                     .NSTR = st.NSTRUC,
                     .GAMMAS = st.GAMMAS,
                     .NPAR = st.NGAMMA,
                     .GCON = st.GCON,
                     .equality_groups = *links.groups,
                     .factor_names = std::span<const std::string>(
                         factors.FACTOR.data(), static_cast<std::size_t>(factors.FACTOR.size())),
                     .known = known};
  // The offset of 1 drops the unused slot, so the first element of each span belongs to entry 1.
  apply_structure_qualifiers(eh, ivs, std::span<const i8b>(sN.data() + 1, static_cast<std::size_t>(M)),
                             std::span<const std::string>(LN.data() + 1, static_cast<std::size_t>(M)), t);
}

} // namespace ondrel
