/*
 * Lays out one array of fixed-width labels for the string factors, sized from the key table and
 * filled from the data set's description. A first pass finds the highest slot needed and allocates
 * up to it with the not-given mark; a second copies each factor's labels and closes them with the
 * end mark. The slot count and the closing column of FLLKEY are written last, so an early return
 * on an error leaves them as they were.
 */
#include "job/data/initfll.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/job_data.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <algorithm>
#include <new>

namespace ondrel {

// A negative width counts as 0. At width 4, "ab" gains two blanks and "abcdef" becomes "abcd".
std::string fixed_label(std::string_view text, i8b width) {
  std::string t(text.substr(0, static_cast<std::size_t>(std::max<i8b>(width, 0))));
  t.resize(static_cast<std::size_t>(std::max<i8b>(width, 0)), ' ');
  return t;
}

void initfll(error_handler &eh, json_core &json, const json_value *dataset, farray1<std::string> &FCTRLL,
             i8b &number_of_label_slots, i8b number_of_keyed_factors, farray2<i8b> &FLLKEY, i8b width) {
  eht_scope scope(eh, "INITFLL");
  json_error_scope json_errors(eh, json);
  FCTRLL.deallocate();
  i8b n = 0;
  // Offset, labels and one end mark: offsets 0 and 4 with 3 and 2 labels end at 4 and 7, so n is
  // 7.
  for (i8b f = 1; f <= number_of_keyed_factors; ++f)
    if (FLLKEY(5, f) == keyed_string_factor)
      n = std::max(n, FLLKEY(1, f) + FLLKEY(2, f) + 1);
  try {
    FCTRLL.allocate(1, n, fixed_label(label_not_given, width));
  } catch (const std::bad_alloc &) {
    FCTRLL.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  if (n > 0) {
    const json_value *variables = dataset != nullptr ? dataset->member("variables") : nullptr;
    if (variables == nullptr) {
      report_json_error(eh, {.key = "variables", .kind = json_error_missing_key});
      return;
    }
    // The variable whose first field is at position p.
    auto variable_at = [&](i8b p) -> const json_value * {
      // Groups of 1, 3 and 1 fields start at 1, 2 and 5; position 3 is inside a group and finds
      // nothing.
      i8b position = 1;
      for (const json_value *v = variables->first_child(); v != nullptr; v = v->next()) {
        if (position == p)
          return v;
        i8b group = 1;
        get_value_from_jptr_integer_i8b_by_key(eh, json, v, "group", group, {.default_value = 1});
        position += std::max<i8b>(group, 1);
      }
      return nullptr;
    };
    for (i8b f = 1; f <= number_of_keyed_factors; ++f) {
      if (FLLKEY(5, f) != keyed_string_factor)
        continue;
      const i8b o = FLLKEY(1, f);
      const i8b c = FLLKEY(2, f);
      const json_value *element = variable_at(FLLKEY(4, f));
      // A factor without labels keeps its slots as not given and still gets its end mark.
      if (element != nullptr && element->is_object() && element->member("factor_labels") != nullptr) {
        string_array labels;
        get_value_from_jptr_string_1d_by_key(eh, json, element, "factor_labels", labels);
        if (eh.terminate)
          return;
        if (labels.sat_size() != c) {
          eh.eht_add({.message = "FLLKEY not consistent with labels listed in JSON", .etype = ehs_internal});
          return;
        }
        for (i8b k = 1; k <= c; ++k) {
          if (o + k > n) {
            eh.eht_add({.message = "size of FCTRLL not consistent with FLLKEY", .etype = ehs_internal});
            return;
          }
          FCTRLL(o + k) = fixed_label(labels.elements(k).text.value_or(""), width);
        }
      }
      FCTRLL(o + c + 1) = fixed_label(label_end_mark, width);
    }
  }
  number_of_label_slots = n;
  FLLKEY(1, number_of_keyed_factors + 1) = n;
  // Kind 0 ends newalpha's walk over the later factors.
  FLLKEY(5, number_of_keyed_factors + 1) = 0;
}

} // namespace ondrel
