/*
 * Counts the variance scales of each R structure section and each random term, and can warn when a
 * count is not one. The section sizes are first held against the design rows, and a failure there
 * ends the check before anything is counted. Sections are only reported on, while a random term
 * without a scale is given one, which inserts a parameter into the shared structure tables. Terms
 * are handled one after another on those live tables, so a later term reads the parameter numbers
 * that earlier ones left behind.
 */
#include "job/initial_values/structurecheck.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/structures/structure_tables.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

// The value of an added variance scale: 0.1 in single precision, widened.
inline constexpr wp added_scale_value = static_cast<wp>(0.1f);
inline constexpr i8b added_scale_type = 2;

std::string name_of(fspan1<const std::string> names, i8b k, bool trim = true) {
  if (k < names.lbound() || k > names.ubound())
    return "";
  return trim ? std::string(rtrim_view(names(k))) : names(k);
}

// A parameter number outside 1..NGAMMA, or past the end of the array, reads as 0 here and in
// value_of, so callers can pass an unset number.
i8b code_of(const structure_tables &st, i8b p) {
  return p >= 1 && p <= st.NGAMMA && p <= st.GCON.ubound() ? st.GCON(p) : 0;
}

wp value_of(const structure_tables &st, i8b p) {
  return p >= 1 && p <= st.NGAMMA && p <= st.GAMMAS.ubound() ? st.GAMMAS(p) : 0.0;
}

void note(error_handler &eh, const std::string &message, i8b etype) {
  eh.eht_add({.message = message, .etype = etype});
}

bool sections_fit_the_data(error_handler &eh, const structure_tables &st,
                           const structurecheck_settings &set) {
  i8b total = 0;
  // Row 1 of NRSECT holds the section sizes. Only an excess fails: sections of 60 and 60 against
  // 118 rows are refused, while a total below the row count passes.
  for (i8b s = 1; s <= st.NSECT; ++s)
    total += st.NRSECT(1, s);
  if (total <= set.design_rows)
    return true;
  std::string message = "R structure for the model is invalid";
  if (set.missing_action < 0)
    message += ", probably due to an imbalance caused by the removal of missing values";
  eh.eht_add({.message = message, .etype = ehs_error, .ecode = ehc_invalid_input, .terminate = true});
  note(eh,
       "number of sections: " + std::to_string(st.NSECT) + ", total size of sections: " +
           std::to_string(total) + ", number of rows in design matrix: " + std::to_string(set.design_rows),
       ehs_continuation);
  return false;
}

void check_sections(error_handler &eh, const structure_tables &st, const structurecheck_settings &set) {
  for (i8b s = 1; s <= st.NSECT; ++s) {
    const i8b first = st.NRSECT(3, s);
    if (first <= 0)
      continue;
    // The count starts at 1 when the settings let the section's own scale count and its code is
    // below gcon_fixed. The components of the section are then added to it.
    i8b k = set.section_scale_counts == 1 && code_of(st, st.NRSECT(2, s)) < gcon_fixed ? 1 : 0;
    for (i8b c = first; c < first + st.NDIM && c <= st.NSTRUC; ++c) {
      if (st.STRUC(struc_nparam, c) == 0)
        continue;
      // Classes 1 to 7 add a scale when they have parameters beyond their correlations: 2
      // parameters with 1 correlation count, 1 with 1 does not. From class 8 on, the code of the
      // first parameter decides, so a fixed one adds nothing.
      const i8b cls = st.STRUC(struc_class, c);
      if (cls <= 0 || (cls <= 7 && st.STRUC(struc_ncorr, c) != st.STRUC(struc_nparam, c)) ||
          (cls >= 8 && code_of(st, st.STRUC(struc_first_param, c)) < gcon_fixed))
        ++k;
    }
    if (set.section_count_switch == 1 && set.section_warning_off == 0 && k != 1) {
      note(eh,
           "R structure for section " + std::to_string(s) + " appears to have " + std::to_string(k) +
               " variance scale parameters to estimate",
           ehs_warning);
      note(eh,
           "normally (only) one structure term includes a variance, maybe you should change the "
           "parameterisation",
           ehs_continuation);
    }
  }
}

// The factor-analytic (class 15) component c: more free parameters than can be identified is noted.
void check_xfa(error_handler &eh, const structure_tables &st, fspan1<const std::string> names,
               const structurecheck_settings &set, i8b c) {
  // Example: order 6 and subclass 2 give d = 4 and expected = 10. With 12 parameters and no zero
  // among the first 4 values, formal is 1, and 12 - 1 = 11 exceeds 10, so the notes are written.
  // One zero value raises formal to 2, and the check returns silently.
  const i8b a = st.STRUC(struc_order, c), b = st.STRUC(struc_subclass, c), P = st.STRUC(struc_nparam, c);
  const i8b d = a - b, expected = d * (d + 1) / 2, first = st.STRUC(struc_first_param, c);
  i8b z = 0;
  for (i8b p = first; p < first + d; ++p)
    z += value_of(st, p) == 0.0 ? 1 : 0;
  const i8b formal = b * (b - 1) / 2 + z;
  if (st.STRUC(struc_term, c) <= 0 || expected >= P - formal)
    return;
  note(eh,
       "the XFA term in " + name_of(names, st.STRUC(struc_term, c)) +
           " appears to have more free parameters (" + std::to_string(P) + "-" + std::to_string(formal) +
           ") than formally expected (" + std::to_string(expected) +
           "), ignoring any formal user constraints",
       ehs_note);
  note(eh,
       "due to the use of a Levenberg type damping modification to avoid singularities, the FA parameters "
       "obtained will not be unique",
       ehs_continuation);
  note(eh,
       set.aipenalty == 0.0 ? "since an aipenalty of zero has been specified, parameter constraints must be "
                              "applied to avoid AI "
                              "singularities"
                            : "set aipenalty to zero to avoid the Levenberg type damping modification",
       ehs_continuation);
}

// Opens a gap at q by moving a(q)..a(n) up one place. It runs from the top down so that no element
// is overwritten before it has moved. Element n + 1 must already exist, and the caller must fill
// a(q) afterwards; with q = n + 1 nothing moves.
template <class T> void shift_up(farray1<T> &a, i8b q, i8b n) {
  for (i8b i = n; i >= q; --i)
    a(i + 1) = std::move(a(i));
}

// A variance scale for the random term with components F..F+K-1 at position q, after component j's
// parameters. Everything that names a parameter from q on moves with it.
bool add_scale(error_handler &eh, structure_tables &st, string_array *labels, i8b j, i8b q) {
  const i8b n = st.NGAMMA;
  // All arrays are lengthened before any element moves, so a failed allocation returns while every
  // parameter still has its old number.
  grow_gamma_arrays(eh, 1, n, st.GAMMAS, st.GCON, &st.GTYPE);
  if (!eh.terminate && (!st.GAMLINK.allocated() || st.GAMLINK.ubound() < n + 1))
    reallocate_integer_i8b_1d(eh, st.GAMLINK, {.upper = n + 1, .keep = true, .exact = false, .fill = 0});
  if (!eh.terminate && st.GMCON.allocated() && st.GMCON.ubound() < n + 1)
    reallocate_real_wp_1d(eh, st.GMCON, {.upper = n + 1, .keep = true, .exact = false, .fill = 0.0});
  if (!eh.terminate && labels != nullptr && labels->sat_is_used() && labels->sat_size() >= q)
    labels->sat_resize(eh, labels->sat_size() + 1, labels->sat_size());
  if (eh.terminate)
    return false;
  shift_up(st.GAMMAS, q, n);
  shift_up(st.GCON, q, n);
  shift_up(st.GTYPE, q, n);
  shift_up(st.GAMLINK, q, std::min(n, st.GAMLINK.ubound() - 1));
  if (st.GMCON.allocated())
    shift_up(st.GMCON, q, std::min(n, st.GMCON.ubound() - 1));
  // The size exceeds q here only if the list was lengthened above. A shorter list has no label to
  // move and is left alone. The new parameter's label is unset, since the slot at q would
  // otherwise keep what the shift left there.
  if (labels != nullptr && labels->sat_is_used() && labels->sat_size() > q) {
    shift_up(labels->elements, q, labels->sat_size() - 1);
    labels->elements(q).text.reset();
  }
  // Link entries hold parameter numbers: those from q on now stand one place higher.
  for (i8b i = st.GAMLINK.lbound(); i <= st.GAMLINK.ubound(); ++i)
    if (st.GAMLINK(i) >= q)
      ++st.GAMLINK(i);
  for (i8b s = 1; s <= st.NSECT; ++s)
    if (st.NRSECT(2, s) >= q)
      ++st.NRSECT(2, s);
  // These writes must follow the shifts and the renumbering, because position q still holds
  // leftovers of the parameter that moved up, including its link entry.
  st.GAMMAS(q) = added_scale_value;
  st.GTYPE(q) = added_scale_type;
  st.GCON(q) = gcon_positive;
  st.GAMLINK(q) = 0;
  if (st.GMCON.allocated())
    st.GMCON(q) = 0.0;
  st.NGAMMA = n + 1;
  // The larger parameter count lets a later count see the new scale: a class 1 to 6 component with
  // 1 correlation and 1 parameter now has 2 parameters, so the two numbers differ.
  ++st.STRUC(struc_nparam, j);
  st.STRUC(struc_own_variance, j) = q;
  for (i8b c = j + 1; c <= st.NSTRUC; ++c)
    if (st.STRUC(struc_nparam, c) > 0)
      ++st.STRUC(struc_first_param, c);
  return true;
}

void check_term(error_handler &eh, structure_tables &st, fspan1<const std::string> names,
                const structurecheck_settings &set, string_array *labels, i8b code) {
  // The code packs the number of components and the first one: 20003 means K = 2 and F = 3, so
  // components 3 and 4.
  const i8b K = code / 10000, F = code % 10000, last = F + K - 1;
  if (F < 1 || last > st.NSTRUC) {
    eh.eht_add(
        {.message = "random term structure code " + std::to_string(code) + " is outside the structure table",
         .etype = ehs_internal});
    return;
  }
  i8b L = 1, k = 0;
  for (i8b c = F; c <= last; ++c) {
    L *= st.STRUC(struc_order, c);
    if (st.STRUC(struc_nparam, c) == 0)
      continue;
    const i8b cls = st.STRUC(struc_class, c);
    // A single level cannot support two or more parameters, except in classes 0 and 9, which are
    // left out. The error does not ask for termination, so the remaining components are still
    // examined.
    if (st.STRUC(struc_order, c) == 1 && cls != 0 && cls != 9 && st.STRUC(struc_nparam, c) >= 2) {
      std::string message = "Overparamaterized variance model: ";
      if (st.STRUC(struc_factor, c) >= 1)
        message += name_of(names, st.STRUC(struc_factor, c), false);
      eh.eht_add({.message = message, .etype = ehs_error, .ecode = ehc_invalid_input, .terminate = false});
    }
    if (cls == 15)
      check_xfa(eh, st, names, set, c);
    // Unlike in check_sections, constraint codes play no part here: a component of class 7 or
    // above that has parameters counts even when they are fixed.
    if (cls <= 0 || (cls <= 6 && st.STRUC(struc_ncorr, c) != st.STRUC(struc_nparam, c)) || cls >= 7)
      ++k;
  }
  if (k == 1)
    return;
  i8b C = last;
  if (k == 0) {
    if (st.STRUC(struc_factor, last) > 0)
      note(eh,
           "adding Variance parameter for " + name_of(names, st.STRUC(struc_term, last)) + ";" +
               name_of(names, st.STRUC(struc_factor, last)),
           ehs_warning);
    // The scale joins the last component that has parameters, so it directly follows that block:
    // first parameter 5 with 2 parameters gives q = 7. If none has parameters, j stays at the last
    // component.
    i8b j = K == 1 ? F : last;
    for (i8b c = last; K > 1 && c >= F; --c)
      if (st.STRUC(struc_nparam, c) != 0) {
        j = c;
        break;
      }
    // A component without parameters of its own has no block to extend: the scale goes last.
    const i8b q = st.STRUC(struc_first_param, j) > 0
                      ? st.STRUC(struc_first_param, j) + st.STRUC(struc_nparam, j)
                      : st.NGAMMA + 1;
    // add_scale raises the parameter count of j but does not set its first parameter, so that has
    // to be done before the call.
    if (st.STRUC(struc_first_param, j) <= 0)
      st.STRUC(struc_first_param, j) = q;
    if (!add_scale(eh, st, labels, j, q))
      return;
    C = j;
  }
  // After an insertion k is still 0, so the warning reports what was found, not the state after
  // the repair. C names the component that received the scale, or the term's last component when
  // there were several scales.
  const std::string counted = " has " + std::to_string(k) + " variance scale parameters to estimate";
  note(eh,
       st.STRUC(struc_term, C) == 0 ? "G structure for term with " + std::to_string(L) + " levels" + counted
                                    : "G structure for " + name_of(names, st.STRUC(struc_term, C)) + counted,
       ehs_warning);
  note(eh, "normally (only) one structure term includes a variance", ehs_continuation);
}

} // namespace

void structurecheck(error_handler &eh, structure_tables &st, fspan1<const i8b> terms,
                    fspan1<const std::string> names, const structurecheck_settings &set,
                    string_array *labels) {
  eht_scope scope(eh, "STRUCTURECHECK");
  // The later loops index the tables by these counts without further checks. NRSECT needs three
  // rows: the section size, the number of its scale parameter and its first component.
  if ((st.NSECT > 0 &&
       (!st.NRSECT.allocated() || st.NRSECT.ubound(2) < st.NSECT || st.NRSECT.ubound(1) < 3)) ||
      (st.NSTRUC > 0 && (!st.STRUC.allocated() || st.STRUC.ubound(2) < st.NSTRUC))) {
    eh.eht_add({.message = "the structure tables are shorter than their counts", .etype = ehs_internal});
    return;
  }
  if (!sections_fit_the_data(eh, st, set))
    return;
  check_sections(eh, st, set);
  // Codes below 10000 hold no component count, so such terms have no structure to check.
  for (i8b t = terms.lbound(); t <= terms.ubound() && !eh.terminate; ++t)
    if (terms(t) >= 10000)
      check_term(eh, st, names, set, labels, terms(t));
}

} // namespace ondrel
