/*
 * Stores the initial values written on the first argument of a model-function call.
 * save_initial_values climbs from the call to its enclosing term with get_root_term_node, then
 * files an entry under that term's name and the partial name f. The entry is added first, filled
 * in place and removed again if it turns out to hold nothing.
 */
#include "model_description/reader/term_initial_values.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/term_names.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

// Only a logical true drops a node; a missing "drop" or a value of another type does not.
bool is_dropped(const json_value *node) {
  const json_value *d = node->is_object() ? node->member("drop") : nullptr;
  return d != nullptr && d->kind() == json_kind::logical && d->logical_value();
}

} // namespace

void get_root_term_node(error_handler &eh, json_core &json, const json_value *node, const json_value *&root) {
  eht_scope scope(eh, "GET_ROOT_TERM_NODE");
  root = nullptr;
  // A dropped node anywhere on the way up ends the climb with a null root. For a call inside an
  // interaction listed in "terms", the climb passes the "interaction" array and returns the
  // interaction node.
  for (const json_value *p = node; p != nullptr && !is_dropped(p); p = p->parent()) {
    const json_value *parent = p->parent();
    if (parent != nullptr && (parent->name() == "terms" || parent->name() == "linked")) {
      root = p;
      break;
    }
  }
  parse_any_json_errors(eh, json);
}

void save_initial_values(error_handler &eh, const communication &ct, json_core &json, const json_value *call,
                         std::string_view f, initial_values &ivs, const user_dataset_store *udst) {
  eht_scope scope(eh, "SAVE_INITIAL_VALUES");
  const json_value *args = call != nullptr && call->is_object() ? call->member("arguments") : nullptr;
  const json_value *a = args != nullptr ? args->first_child() : nullptr;
  // A plain argument, such as a bare name or number, has no place for initial values.
  if (a == nullptr || !a->is_container() || a->child_count() == 0)
    return;
  const json_value *root = nullptr;
  get_root_term_node(eh, json, call, root);
  if (eh.terminate || root == nullptr)
    return;
  std::string r;
  get_facname_from_jptr(eh, ct, json, root, r);
  if (eh.terminate)
    return;
  i8b index = 0;
  ivs.it_add(eh, r, f, index);
  if (index == 0)
    return;
  // e refers to the stored entry itself, so it must not be used after it_remove.
  ivalue_data &e = ivs.entries(index);
  get_value_from_jptr_real_wp_1d_by_key(eh, json, a, "values", e.values, {.udst = udst});
  get_value_from_jptr_real_wp_1d_by_key(eh, json, a, "coord", e.coord, {.udst = udst});
  get_value_from_jptr_string_by_key(eh, json, a, "use", e.use_as_same, {.default_value = ""});
  get_value_from_jptr_string_by_key(eh, json, a, "ps_constraints", e.ps_constraints, {.default_value = ""});
  get_value_from_jptr_string_by_key(eh, json, a, "eq_constraints", e.eq_constraints, {.default_value = ""});
  get_value_from_jptr_string_by_key(eh, json, a, "subsection", e.subsection, {.default_value = ""});
  bool sing = false;
  get_value_from_jptr_logical_by_key(eh, json, a, "sing", sing, {.default_value = false});
  e.sing = sing ? 1 : 0;
  // add_interaction_from_jptr takes a grown count as a sign of new values, so an empty entry left
  // behind would be relabelled as if it held some.
  if (!ivs.it_has_info(index))
    ivs.it_remove(index);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
