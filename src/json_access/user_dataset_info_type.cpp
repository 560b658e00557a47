/*
 * Turns the JSON description of a host data set into checked fields and answers a variable's name
 * with its position. A text enters through udit_from_jstr, which picks the one node that describes
 * a data set and hands it to udit_from_json; that routine reads the fields in a fixed order and
 * sets populated as its last step. Callers must test populated, as a failed reading leaves the
 * fields read so far in place. udit_find_var works on the stored names alone and does not go back
 * to the JSON.
 */
#include "json_access/user_dataset_info_type.hpp"

#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/dbg_dump_json_ib.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <algorithm>

namespace ondrel {

// A null node gives false, so udit_from_jstr can pass the root of a text that did not parse.
bool jptr_is_dataset(const json_value *jptr) {
  return jptr != nullptr && jptr->member("number_of_observations") != nullptr &&
         (jptr->member("number_of_variables") != nullptr || jptr->member("variables") != nullptr);
}

// udit_from_json calls this before it overwrites a populated description. Without it the old
// variable names would stay, and still be found, when the new description gives only
// "number_of_variables".
void user_dataset_info::udit_reset() {
  populated = false;
  name.reset();
  number_of_observations = 0;
  storage_order = so_unknown;
  number_of_variables = 0;
  jstr.reset();
  variable_names.sat_empty();
  tags.sat_empty();
}

void user_dataset_info::udit_dump(i8b level) const {
  if (!populated) {
    dbg_dump_label("none specified", level, nullptr, true);
    return;
  }
  pp_dump_character_scalar("name", name, level);
  pp_dump_character_scalar_noalloc("storage order", storage_order_int_2_string(storage_order), level);
  pp_dump_integer_i8b_scalar("number of observations", number_of_observations, level);
  pp_dump_integer_i8b_scalar("number of variables", number_of_variables, level);
  pp_dump_string_vector("variable names", variable_names.elements, level);
  pp_dump_string_vector("tags", tags.elements, level);
  if (jstr)
    dbg_dump_json_string(*jstr);
}

i8b user_dataset_info::udit_find_var(std::string_view var_name) const {
  // A description that gave only a count has no stored names, so n is 0 and just the data set's
  // own name can match below.
  const i8b n = std::min(variable_names.sat_size(), number_of_variables);
  // Variable names go before the data set's name. With variables yield and block in the data set
  // trial, "block" gives 2 and "trial" gives 1; were the second variable itself called trial,
  // "trial" would give 2.
  for (i8b i = 1; i <= n; ++i) {
    const auto &t = variable_names.elements(i).text;
    if (equal_trimmed(t ? std::string_view(*t) : std::string_view(), var_name))
      return i;
  }
  // An unnamed data set has no name to answer to, so a blank text never finds its first variable.
  if (name && !is_blank(*name) && equal_trimmed(*name, var_name))
    return 1;
  return 0;
}

void user_dataset_info::udit_from_jstr(error_handler &eht, std::string_view text) {
  eht_scope scope(eht, "UDIT_FROM_JSTR");
  json_core json;
  json_tree root(json.parse(text));
  const json_value *description = nullptr;
  i8b count = 0;
  // The members are walked one by one so that a second "dataset" is noticed; a lookup by name
  // would yield one node and hide the other.
  for (const json_value *c = root ? root->first_child() : nullptr; c != nullptr; c = c->next()) {
    if (!equal_trimmed(c->name(), "dataset"))
      continue;
    description = c;
    ++count;
  }
  if (count >= 2) {
    eht.eht_add({.message = "supplied JSON describes more than one dataset", .ecode = ehc_invalid_json});
    return;
  }
  if (count == 0) {
    // A text that does not parse is only "not a dataset": the library's own words are not reported.
    if (!jptr_is_dataset(root.get())) {
      eht.eht_add({.message = "supplied JSON does not describe a dataset", .ecode = ehc_invalid_json});
      return;
    }
    description = root.get();
  }
  udit_from_json(eht, json, description);
  // Set after the reading, because udit_from_json may reset a populated description and jstr with
  // it. The text covers the description node alone, without the members around it, and is kept
  // even when the reading failed.
  jstr = json.serialize(description);
  parse_any_json_errors(eht, json);
}

namespace {

// The phrase that places a message about variables.
std::string context_phrase(const std::optional<std::string> &name) {
  if (!name || is_blank(*name))
    return "in the dataset description";
  return "in the description of " + *name;
}

} // namespace

void user_dataset_info::udit_from_json(error_handler &eht, json_core &json, const json_value *jptr) {
  eht_scope scope(eht, "UDIT_FROM_JSON");
  // Every failure adds one message and ends the reading; fields read before it keep their values.
  const auto finish = [&] { parse_any_json_errors(eht, json); };

  // A "dataset" member wins over the node's own members; the node itself is taken only when it
  // looks like a description. A null node ends in the error below.
  const json_value *d = jptr != nullptr ? jptr->member("dataset") : nullptr;
  if (d == nullptr && jptr_is_dataset(jptr))
    d = jptr;
  if (d == nullptr) {
    eht.eht_add({.message = "supplied JSON does not describe a dataset", .ecode = ehc_invalid_json});
    return finish();
  }
  // The reset waits until a new description node is at hand, so a node that is none leaves the
  // earlier description as it was, still populated.
  if (populated) {
    eht.eht_add({.message =
                     "data information has been supplied multiple times, the previous information will be "
                     "overwritten",
                 .etype = ehs_warning});
    udit_reset();
  }

  std::string text;
  get_value_from_jptr_string_by_key(eht, json, d, "name", text, {.default_value = ""});
  // A missing name is stored as an empty text. From here on name holds a value and *name may be
  // read; whether it is a real name must be asked with is_blank.
  name = text;
  if (eht.terminate)
    return finish();

  // found tells a missing count from a supplied 0: both are errors, but with different messages.
  bool found = false;
  get_value_from_jptr_integer_i8b_by_key(eht, json, d, "number_of_observations", number_of_observations,
                                         {.found = &found});
  if (eht.terminate)
    return finish();
  if (!found) {
    eht.eht_add({.message = "number of observations not specified", .ecode = ehc_invalid_json});
    return finish();
  }
  if (number_of_observations < 1) {
    eht.eht_add({.message = "invalid number of observations (nobs = " +
                            to_string_integer_i8b(number_of_observations) + ") specified, nobs >= 1",
                 .ecode = ehc_invalid_json});
    return finish();
  }

  // The default is a text that takes the same conversion as a supplied one, so an absent
  // "storage_order" ends as so_column_major.
  get_value_from_jptr_string_by_key(eht, json, d, "storage_order", text,
                                    {.default_value = storage_order_int_2_string(so_column_major, false)});
  if (eht.terminate)
    return finish();
  storage_order = storage_order_string_2_int(text);
  if (storage_order == so_unknown) {
    eht.eht_add({.message = "invalid value (" + text + ") supplied for storage_order. Valid values = " +
                            storage_order_int_2_string(so_column_major) + " or " +
                            storage_order_int_2_string(so_row_major),
                 .ecode = ehc_invalid_json});
    return finish();
  }

  const std::string context = context_phrase(name);
  get_value_from_jptr_string_1d_by_key(eht, json, d, "tags", tags);
  if (eht.terminate)
    return finish();

  number_of_variables = 0;
  // The list decides when both members are given: an empty "variables" sets the count to 0 and
  // ends in the error below, even beside "number_of_variables": 3.
  if (const json_value *variables = d->member("variables"); variables != nullptr) {
    number_of_variables = variables->child_count();
    if (number_of_variables >= 1) {
      variable_names.sat_resize(eht, number_of_variables);
      if (eht.terminate)
        return finish();
      i8b i = 1;
      for (const json_value *v = variables->first_child(); v != nullptr; v = v->next(), ++i) {
        std::string var;
        get_value_from_jptr_string_by_key(eht, json, v, "name", var, {.default_value = ""});
        if (eht.terminate)
          return finish();
        if (is_blank(var)) {
          // A single unnamed variable takes the data set's name, so {"name": "trial", "variables":
          // [{}]} has one variable called trial. With two or more variables, or a blank data set
          // name, there is no name to lend and the reading fails.
          if (number_of_variables != 1 || is_blank(*name)) {
            eht.eht_add({.message = "the " + to_ordinal_integer_i8b(i) + " variable of dataset " + context +
                                    " does not have a name",
                         .etype = ehs_error,
                         .terminate = true});
            return finish();
          }
          var = *name;
        }
        // Slots from i on are not filled yet, so the search is given the i - 1 names stored before
        // this one.
        if (variable_names.sat_find(var, i - 1) != 0) {
          eht.eht_add({.message = "multiple variables have the name " + var + " " + context,
                       .etype = ehs_error,
                       .terminate = true});
          return finish();
        }
        variable_names.elements(i).text = std::move(var);
      }
    }
  } else if (d->member("number_of_variables") != nullptr) {
    get_value_from_jptr_integer_i8b_by_key(eht, json, d, "number_of_variables", number_of_variables);
    if (eht.terminate)
      return finish();
  }
  // Catches an empty list, a count below 1, and a description with neither member, for which the 0
  // set above still stands.
  if (number_of_variables < 1) {
    eht.eht_add({.message = "no variables supplied " + context, .ecode = ehc_invalid_json});
    return finish();
  }
  populated = true;
  finish();
}

} // namespace ondrel
