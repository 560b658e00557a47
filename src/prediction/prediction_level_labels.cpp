/*
 * Finds the text for a factor level, either for a note (l_fctrlabel) or for the current table cell
 * (l_new_flname). Both look up the kind of the term's field with field_kind and then go to a label
 * set, a pedigree identity or a plain number. l_new_flname first takes the level from the design
 * vector, and for plain numbers it can also transform the value and store it back. That transform
 * keeps its place in flname_transform between calls, so the calls of a statement must follow the
 * order of its values.
 */
#include "prediction/prediction_level_labels.hpp"

#include "fit/reports/level_labels.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/data/job_data.hpp"

#include <cmath>

namespace ondrel {

namespace {

// The label set's text for level w: through its level map when it has one, an integer label for a
// set of integer labels. `text` tells a stored text label from an integer one.
struct set_label {
  std::string label;
  bool text = false;
  i8b level = 0; // w after the level map
};

// An unknown set gives "UNKNOWN" with the level unmapped. A negative word 3 means the set has no
// level map; otherwise it is the offset of the set's part of the map, so offset 40 and level 2
// read map entry 42.
set_label label_of_set(const level_label_tables &lt, i8b g, i8b w) {
  if (!factor_known(lt, g))
    return {"UNKNOWN", false, w};
  const i8b l = lt.FLLKEY(3, g) < 0 ? w : level_map(lt, lt.FLLKEY(3, g) + w);
  if (lt.FLLKEY(5, g) == keyed_integer_factor)
    return {to_string_integer_i8b(level_value(lt, g, l)), false, l};
  return {stored_label(lt, lt.FLLKEY(1, g) + l), true, l};
}

// A pedigree identity as the solutions name it: an integer identity unpadded, a name without the
// blanks of its field.
std::string identity_text(const level_label_tables &lt, i8b w) {
  // Levels outside the integer identities fall through to the name lookup.
  if (lt.id_mode == 1 && w >= 1 && w <= static_cast<i8b>(lt.PEDID.size()))
    return to_string_integer_i8b(integer_identity(lt, w));
  return trimmed_text(identity_label(lt, w));
}

// A position outside the table counts as kind 0, so its levels are shown as plain numbers.
i2b field_kind(const prediction_label_context &c, i8b p) {
  return p >= c.FCLASS.lbound() && p <= c.FCLASS.ubound() ? c.FCLASS(p) : 0;
}

std::string term_name(const prediction_label_context &c, i8b t) {
  return t >= c.FACTOR.lbound() && t <= c.FACTOR.ubound() ? std::string(rtrim_view(c.FACTOR(t)))
                                                          : std::string();
}

// The nearest whole number, halves away from 0.
i8b nearest_integer(wp x) {
  return static_cast<i8b>(std::llround(x));
}

} // namespace

std::string l_fctrlabel(i8b t, i8b w, const prediction_label_context &c) {
  const i2b g = field_kind(c, c.INTER(3, t));
  if (g == -1)
    return identity_text(*c.labels, w);
  if (g <= 0)
    return to_string_integer_i8b(w);
  const set_label s = label_of_set(*c.labels, g, w);
  const i8b levels = c.FLEVEL(t);
  // With 5 levels, a text "NA" at level 7 becomes "Factor_2". An "NA" within the level count is
  // kept as the real label.
  if (s.text && equal_trimmed(s.label, "NA") && w > levels)
    return "Factor_" + to_string_integer_i8b(w - levels);
  return s.label;
}

void l_new_flname(error_handler &eh, const communication &comm, i8b k, i8b &position, flname_transform &state,
                  std::string &label, fspan1<wp> design, fspan1<const i8b> traits,
                  const prediction_label_context &c, i8b r, bool negative_link, fspan2<const i8b> FREC, wp o,
                  fspan1<const wp> PVALS, std::optional<i8b> level_id) {
  eht_scope scope(eh, "L_NEW_FLNAME");
  // Cleared first so that the error returns below leave no label from an earlier cell.
  label.clear();
  const i8b t = FREC(1, k);
  if (c.INTER(1, t) == term_kind_trait) {
    // Entry 0 of the design vector carries the trait number, and this path returns without
    // touching position or state.
    const wp x = design(0);
    const i8b i = nearest_integer(x);
    const i8b n = traits.size();
    if (i < 1 || i > n) {
      eh.eht_add({.message = "the value,  " + to_string_real_wp(x, {}, true) + ", supplied for " +
                             comm.variable_name_trait + " is out of range, expected a value between 1 and " +
                             to_string_integer_i8b(n),
                  .etype = ehs_error,
                  .ecode = ehc_invalid_syntax,
                  .terminate = true});
      return;
    }
    label = term_name(c, traits(traits.lbound() + i - 1));
    return;
  }
  const i8b p = c.INTER(3, t);
  // Fields count from 0, but entry 0 of the design vector is the trait's, so field p is found at p
  // + 1.
  position = p + 1;
  wp x = design(p + 1);
  i8b w = 0;
  if (is_missing_value(x)) {
    if (!level_id) {
      eh.eht_add(
          {.message = "was expecting a lvl_id to be supplied: address = " + to_string_integer_i8b(p + 1),
           .etype = ehs_internal,
           .terminate = true});
      return;
    }
    // A missing design value has no level to round, so the caller's level stands in for it.
    w = *level_id;
  } else {
    w = nearest_integer(x);
  }
  const i2b g = field_kind(c, p);
  if (g > 0) {
    const set_label s = label_of_set(*c.labels, g, w);
    // Placeholder texts would not tell levels apart, so the level number after the map is shown,
    // such as "Level_4".
    label = s.text && (equal_trimmed(s.label, "NA") || equal_trimmed(s.label, "NA1NA"))
                ? "Level_" + to_string_integer_i8b(s.level)
                : s.label;
    return;
  }
  if (g == -1) {
    label = identity_text(*c.labels, w);
    return;
  }
  if (negative_link) {
    // The first call of a statement sets the start: words 3 and 2 of 9 and 20 give v = 3 and j =
    // 17. That call reads PVALS(17) and PVALS(14), the next one PVALS(18) and PVALS(15).
    if (state.j == 0) {
      state.v = static_cast<i8b>(std::sqrt(static_cast<wp>(FREC(3, r))));
      state.j = FREC(2, r) - state.v;
    }
    const i8b j = state.j;
    // Both entries are checked before either is read, since j moves on by one with each call.
    if (j - state.v < PVALS.lbound() || j > PVALS.ubound()) {
      eh.eht_add({.message = "the values of the covariate transform of " + term_name(c, t) +
                             " lie outside the prediction values",
                  .etype = ehs_internal,
                  .terminate = true});
      return;
    }
    x = o - 0.5 * std::log(x * PVALS(j) + PVALS(j - state.v));
    state.j = j + 1;
  }
  // Without a transform, 3.000004 is labelled as the integer 3, while 3.2 is printed as a real
  // number.
  if (is_missing_value(x) || std::abs(x - static_cast<wp>(w)) < 0.00001)
    label = to_string_integer_i8b(w);
  else
    label = to_string_real_wp(x, {}, true);
  design(p + 1) = x;
}

} // namespace ondrel
