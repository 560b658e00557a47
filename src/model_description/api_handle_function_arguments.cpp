/*
 * Matches the arguments of a model-function call against the function's catalogue and brings them
 * into a standard form. match_entries records in `status` how each catalogue argument was given,
 * and check_required reports the gaps. rebuild then puts the entries into catalogue order when
 * names were used. finish_entries runs last, because it finds partners by catalogue position; it
 * marks entries, merges pairs into fac() calls and attaches starting values. Entries it uses up
 * stay as placeholders until the closing clean-up, so positions hold throughout.
 */
#include "model_description/api_handle_function_arguments.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/model_fun_info_type.hpp"
#include "model_description/term_node_predicates.hpp"
#include "output/output_scalar_type.hpp"

#include <algorithm>
#include <new>
#include <string>

namespace ondrel {

// The node is changed in place, so pointers to it stay valid. Strings inside an array are not
// looked at, and a null pointer is ignored.
void api_na_to_blank(json_core &json, json_value *node) {
  if (node != nullptr && node->kind() == json_kind::string && equal_trimmed(node->string_value(), "NA"))
    json.set(node, json_blank_value);
}

namespace {

// How each catalogue argument was given: 0 not given, -k positional entry k, +k named entry k.
using arg_status = farray1<i8b>;

// "supplied" set to false tells an argument left out from one given as "NA", which is blank too
// but lacks this mark.
void l_add_blank_value_to_jptr(json_core &json, json_value *target) {
  json.add(target, "value", json_blank_value);
  json.add(target, "supplied", false);
}

// The catalogue default as the entry's "value": one scalar, or an array of them for a vector argument.
void l_add_default_value_to_jptr(error_handler &eh, json_core &json, json_value *target,
                                 const model_arg_info &a, std::string_view fun_name) {
  if (!a.has_default) {
    l_add_blank_value_to_jptr(json, target);
    return;
  }
  if (a.type < ot_col_type_integer || a.type > ot_col_type_logical) {
    report_json_error(
        eh, {.message = "unknown type for argument " + a.name + " in function " + std::string(fun_name),
             .etype = ehs_internal,
             .json = &json,
             .jptr = target});
    return;
  }
  // The catalogue keeps its defaults in one list per type, so the length comes from the list that
  // belongs to the type.
  const i8b count = a.type == ot_col_type_integer   ? static_cast<i8b>(a.ival.size())
                    : a.type == ot_col_type_real    ? static_cast<i8b>(a.rval.size())
                    : a.type == ot_col_type_logical ? static_cast<i8b>(a.lval.size())
                                                    : a.sval.sat_size();
  json_value *holder = a.ndim >= 1 ? json.add_array(target, "value") : target;
  // A scalar argument takes at most the first default, and none if the list is empty. A vector
  // argument gets an array holding the whole list, even when that has one element or none.
  const i8b n = a.ndim >= 1 ? count : std::min<i8b>(count, 1);
  for (i8b j = 0; j < n; ++j) {
    switch (a.type) {
    case ot_col_type_integer:
      json.add(holder, "value", a.ival[j]);
      break;
    case ot_col_type_real:
      json.add(holder, "value", a.rval[j]);
      break;
    case ot_col_type_logical:
      json.add(holder, "value", a.lval[j] != 0);
      break;
    default:
      // elements counts from 1, unlike the other three lists, hence j + 1.
      json.add(holder, "value", a.sval.elements(j + 1).text.value_or(""));
      break;
    }
  }
}

// A positional entry is its own value; a named one holds it in "value".
json_value *named_value(const json_core &json, json_value *entry) {
  return jptr_is_named_arg(json, entry) ? entry->member("value") : entry;
}

// The "name" of a named entry as a string; reported when it is not one.
bool read_arg_name(error_handler &eh, json_core &json, const json_value *entry, std::string &name) {
  const json_value *n = entry->member("name");
  if (n == nullptr || n->kind() != json_kind::string) {
    report_json_error(eh, {.key = "name",
                           .kind = n == nullptr ? json_error_missing_key : json_error_invalid_value,
                           .json = &json,
                           .jptr = entry});
    return false;
  }
  name = n->string_value();
  return true;
}

// What the first pass over the entries hands to the later steps.
struct first_pass_result {
  i8b npos = 0;          // positional entries seen
  i8b highest_named = 0; // highest catalogue position given by name
  bool ended = false;    // the routine ends here
};

void add_error(error_handler &eh, std::string_view prefix, const std::string &text) {
  eh.eht_add({.message = std::string(prefix) + text, .ecode = ehc_invalid_syntax});
}

// Walks the entries once, filling `status` and validating those that match. For f(a, b, z = 3)
// with z at catalogue position 4, status(1) is -1, status(2) is -2 and status(4) is 3, while
// status(3) stays 0. An unknown or repeated name is reported and the walk goes on, so several such
// mistakes can show at once.
first_pass_result match_entries(error_handler &eh, const communication &ct, json_core &json,
                                const model_fun_info &info, std::string_view prefix, json_value *arguments,
                                arg_status &status) {
  first_pass_result r;
  bool named_seen = false;
  i8b k = 0;
  for (json_value *entry = arguments->first_child(); entry != nullptr; entry = entry->next()) {
    ++k;
    if (!jptr_is_named_arg(json, entry)) {
      // A position is meaningful only while no name has appeared, so a positional entry after a
      // named one ends the matching.
      if (named_seen) {
        add_error(eh, prefix, "all positional arguments must preceed all named arguments");
        r.ended = true;
        return r;
      }
      status(++r.npos) = -k;
      api_na_to_blank(json, entry);
      // Stops the walk without setting `ended`, so handle goes on to check the required arguments.
      // The test must come before info.args(r.npos), which has no such position.
      if (r.npos > info.nargs) {
        add_error(eh, prefix,
                  std::to_string(r.npos) + " arguments were supplied, but at most " +
                      std::to_string(info.nargs) + " where expected");
        return r;
      }
      info.args(r.npos).mat_validate(eh, ct, json, entry, prefix);
      continue;
    }
    std::string name;
    if (!read_arg_name(eh, json, entry, name)) {
      r.ended = true;
      return r;
    }
    named_seen = true;
    // 0 means the catalogue does not know the name.
    const i8b i = info.mft_get_arg_id(name);
    if (i == 0) {
      add_error(eh, prefix, name + " is not a valid argument name");
    } else if (status(i) < 0) {
      add_error(eh, prefix, name + " was supplied as both a positional and named argument");
    } else if (status(i) > 0) {
      add_error(eh, prefix, "a duplicate value for " + name + " was supplied");
    } else {
      // Reached when status(i) is 0, which means i lies beyond the positional entries. Any
      // accepted name therefore makes highest_named larger than npos, the condition on which
      // handle rebuilds the list.
      status(i) = k;
      r.highest_named = std::max(r.highest_named, i);
      info.args(i).mat_validate(eh, ct, json, entry, prefix);
    }
  }
  return r;
}

// A required argument left out is an error, unless its partner was given as a fac() call holding both.
void check_required(error_handler &eh, json_core &json, const model_fun_info &info, std::string_view prefix,
                    const json_value *arguments, const arg_status &status) {
  for (i8b i = 1; i <= info.nargs; ++i) {
    const model_arg_info &a = info.args(i);
    if (status(i) != 0 || !a.required || a.has_default)
      continue;
    // If argument 2 is required and paired with argument 1, a first argument written as fac(a, b)
    // already holds both, and no error is raised for 2.
    const i8b p = a.paired_id;
    if (p > 0 && p <= info.nargs && status(p) != 0) {
      json_value *pair = arguments->child(status(p) < 0 ? -status(p) : status(p));
      if (pair != nullptr && jptr_is_function(json, named_value(json, pair), "fac"))
        continue;
    }
    add_error(eh, prefix, "argument " + a.name + " is required");
  }
}

// The entries in catalogue order up to the last argument given; false when the routine ends.
bool rebuild(error_handler &eh, json_core &json, std::string_view fun_name, const model_fun_info &info,
             json_value *call, json_value *&arguments, const arg_status &status, i8b last) {
  // With one positional entry and a name at catalogue position 3, the new list has three entries:
  // the positional one, a filler for 2 and the named one. From then on entry k is catalogue
  // argument k.
  json_tree fresh(json.create_array("arguments"));
  for (i8b i = 1; i <= std::min(info.nargs, last); ++i) {
    const model_arg_info &a = info.args(i);
    if (status(i) < 0) {
      // Cloned and not moved: taking the entry out would renumber the remaining children, and the
      // numbers in `status` would point to the wrong ones. Moving a "value" out of a named entry,
      // as below, does not disturb the count.
      json.add(fresh.get(), json.clone(arguments->child(-status(i))));
      continue;
    }
    json_value *entry = json.add_object(fresh.get(), "");
    json.add(entry, "name", a.name);
    if (status(i) > 0) {
      json_value *given = arguments->child(status(i));
      json_value *value = given->member("value");
      if (value == nullptr) {
        report_json_error(eh, {.key = "value", .kind = json_error_missing_key, .json = &json, .jptr = given});
        return false;
      }
      api_na_to_blank(json, value);
      json.move(value, entry, "value");
    } else if (equal_trimmed(fun_name, "uni")) {
      // Gaps are filled with the catalogue default for "uni" alone; elsewhere they become blanks
      // marked as not supplied.
      l_add_default_value_to_jptr(eh, json, entry, a, fun_name);
    } else {
      l_add_blank_value_to_jptr(json, entry);
    }
  }
  // The old list can go once the clones and moved values are in the new one. `arguments` is a
  // reference, so the caller's pointer follows to the new list.
  json.destroy(arguments);
  arguments = fresh.release();
  json.add(call, arguments);
  return true;
}

// A positional plain value cannot carry a member: it becomes a named entry that carries the mark.
void mark_dropped(json_core &json, json_value *&entry, const model_arg_info &a) {
  // An existing mark is overwritten instead of added a second time.
  if (entry->is_object()) {
    if (json_value *m = entry->member("drop_from_facname"))
      json.set(m, true);
    else
      json.add(entry, "drop_from_facname", true);
    return;
  }
  json_value *named = json.create_object(entry->name());
  // The old node must survive the replacement, because it is then moved in as "value". A plain 5
  // for argument n becomes {"name": "n", "value": 5, "drop_from_facname": true}, and `entry` is
  // set to this new node for the caller.
  json.replace(entry, named, false);
  json.add(named, "name", a.name);
  json.move(entry, named, "value");
  json.add(named, "drop_from_facname", true);
  entry = named;
}

// The entry and its partner's entry (at the partner's catalogue position) become the arguments of one
// fac() call standing in the entry's place; a placeholder keeps the partner's position.
void merge_pair(error_handler &eh, json_core &json, json_value *entry, json_value *pair) {
  json_value *fac = json.create_object("TEMP");
  json.add(fac, "name", "fac");
  json_value *target = json.add_array(fac, "arguments");
  json.insert_after(entry, fac);
  add_tmp_node_after(json, pair);
  move_json_node(eh, json, entry, target);
  // Looked up afresh, so the second move does not depend on what the first did to `target`.
  target = fac->member("arguments");
  move_json_node(eh, json, pair, target);
}

// Starting values go with the first argument: {"term_name" (or "function"): first, "values": init}.
// False when the routine ends.
bool attach_init(error_handler &eh, json_core &json, json_value *arguments, json_value *entry) {
  const bool named = jptr_is_named_arg(json, entry);
  json_value *value = named ? entry->member("value") : entry;
  if (value == nullptr) {
    report_json_error(eh, {.key = "value", .kind = json_error_missing_key, .json = &json, .jptr = entry});
    return false;
  }
  json_value *first = arguments->first_child();
  // Blank starting values add nothing, and an init that is itself the first entry has nothing to
  // be attached to.
  if (node_is_blank(json, value) || first == entry)
    return true;
  json_value *holder = json.create_object("TEMP");
  json.insert_after(first, holder);
  json_value *target = holder;
  // The holder was inserted right behind the first argument, so it takes position 1 once that
  // argument moves into it. f(A, init = [1, 2]) ends with {"term_name": "A", "values": [1, 2]} as
  // its first entry.
  move_json_node(eh, json, first, target, jptr_is_function(json, first) ? "function" : "term_name");
  // A named entry remains as an empty shell once its value is moved, so it is flagged for removal.
  // A positional entry is the value itself and leaves the list, so a placeholder takes its
  // position.
  if (named)
    flag_node_to_delete(json, entry);
  else
    add_tmp_node_after(json, entry);
  target = holder;
  move_json_node(eh, json, value, target, "values");
  return true;
}

void finish_entries(error_handler &eh, json_core &json, const model_fun_info &info, json_value *arguments,
                    const arg_status &status) {
  // Goes by position because the helpers replace nodes during the loop. In `status` only zero or
  // non-zero still counts here: after rebuild its entry numbers refer to the old list.
  for (i8b k = 1; k <= arguments->child_count() && !eh.terminate; ++k) {
    json_value *entry = arguments->child(k);
    if (delete_this_node(json, entry))
      continue;
    i8b id = k;
    if (jptr_is_named_arg(json, entry)) {
      const json_value *n = entry->member("name");
      // A named entry is identified by its name, not its position; an unknown name gives 0 and is
      // skipped below.
      id = n->kind() == json_kind::string ? info.mft_get_arg_id(n->string_value()) : 0;
    }
    if (id < 1 || id > info.nargs)
      continue;
    const model_arg_info &a = info.args(id);
    if (a.drop_from_facname)
      mark_dropped(json, entry, a);
    const i8b p = a.paired_id;
    // Requiring p > k handles a pair once, from its earlier member. Both must have been given by
    // the user, so fillers made by rebuild are not merged.
    if (p > k && p <= info.nargs && status(id) != 0 && status(p) != 0) {
      json_value *pair = arguments->child(p);
      if (pair != nullptr && !delete_this_node(json, pair)) {
        merge_pair(eh, json, entry, pair);
        continue;
      }
    }
    if (equal_trimmed(a.name, "init") && !attach_init(eh, json, arguments, entry))
      return;
  }
  // Removal waits until the loop is over, since child(k) and child(p) count the placeholders too.
  if (!eh.terminate)
    clean_up_nodes(json, arguments);
}

// The order matters: `status` must be complete before the required arguments are checked, and the
// list must be in catalogue order before finish_entries looks up partners.
void handle(error_handler &eh, const communication &ct, json_core &json, std::string_view fun_name,
            json_value *call, const model_fun_info &info, std::string_view prefix, json_value *&arguments) {
  if (arguments == nullptr) {
    report_json_error(eh, {.key = "arguments", .kind = json_error_missing_key, .json = &json, .jptr = call});
    return;
  }
  if (!arguments->is_array()) {
    report_json_error(eh,
                      {.key = "arguments", .kind = json_error_invalid_value, .json = &json, .jptr = call});
    return;
  }
  arg_status status;
  try {
    // Sized for the larger of the two counts, because match_entries writes the status of a surplus
    // entry before comparing with nargs: with 5 entries for 3 arguments it still sets status(4).
    status.allocate(1, std::max(arguments->child_count(), info.nargs), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(arguments->child_count(), info.nargs)});
    return;
  }
  const first_pass_result r = match_entries(eh, ct, json, info, prefix, arguments, status);
  if (r.ended)
    return;
  check_required(eh, json, info, prefix, arguments, status);
  if (eh.terminate)
    return;
  if (r.highest_named > r.npos &&
      !rebuild(eh, json, fun_name, info, call, arguments, status, std::max(r.npos, r.highest_named)))
    return;
  finish_entries(eh, json, info, arguments, status);
}

} // namespace

// `arguments` is output only: it is set to the call's list, or to null if there is none, and names
// the new list after a rebuild.
void api_handle_function_arguments(error_handler &eh, const communication &ct, json_core &json,
                                   std::string_view fun_name, json_value *call, const model_fun_info &info,
                                   std::string_view prefix, json_value *&arguments) {
  eht_scope scope(eh, "API_HANDLE_FUNCTION_ARGUMENTS");
  arguments = call == nullptr || !call->is_object() ? nullptr : call->member("arguments");
  handle(eh, ct, json, fun_name, call, info, prefix, arguments);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
