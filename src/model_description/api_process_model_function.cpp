/*
 * Checks a model-function call, matches its arguments and, with the full flag, rewrites it in the
 * JSON tree. The entry point guards the node and hands it to process, which unwraps a {"function":
 * call} holder, validates the call, matches its arguments, works through nested calls and
 * formulas, and only then lets rewrite choose a change by function name. The replaced flag travels
 * back up that path: once it is true the old call pointer may be gone, so a caller must fetch the
 * node again by position. A set eh.terminate ends the sequence at the next check.
 */
#include "model_description/api_process_model_function.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_expand_model.hpp"
#include "model_description/api_handle_function_arguments.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/model_fun_info_type.hpp"
#include "model_description/model_function_catalogue.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <initializer_list>

namespace ondrel {

namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (equal_trimmed(name, n))
      return true;
  return false;
}

// An existing member is overwritten rather than added again, so the object never gets the same key
// twice from here.
void set_string_member(json_core &json, json_value *node, std::string_view key, std::string_view value) {
  if (json_value *m = node->member(key))
    json.set(m, value);
  else
    json.add(node, key, value);
}

// The value of the argument entry: the entry itself, or the value of a named argument.
json_value *argument_value(const json_core &json, json_value *entry) {
  return jptr_is_named_arg(json, entry) ? entry->member("value") : entry;
}

// A node that takes the place of `old`: named as `old` inside an object, so that a member keeps its
// key, and "TEMP" inside an array.
std::string_view place_name(const json_value *old) {
  // For a call held by a wrapper this yields "function", which is the key mend_wrapper looks up
  // afterwards.
  return old->parent() != nullptr && old->parent()->is_object() ? old->name() : std::string_view("TEMP");
}

// After the call that a wrapper {"function": call, ...} holds was replaced or removed, the wrapper
// holds a plain term under "term_name", or, with nothing left to hold, goes itself.
void mend_wrapper(json_core &json, json_value *wrapper) {
  json_value *held = wrapper->member("function");
  // An offset() call that was moved to the options leaves no "function" member, so the wrapper is
  // removed. A grp(x) call leaves {"function": "x"}, which becomes {"term_name": "x"}. If the call
  // is still there, as after a refused second offset, neither branch applies.
  if (held == nullptr) {
    json.destroy(wrapper);
  } else if (!jptr_is_function(json, held) && !held->is_object()) {
    json.rename(held, "term_name");
  }
}

// Declared ahead because process and process_arguments call each other for nested calls.
void process(error_handler &eh, const communication &ct, json_core &json, json_value *call,
             json_value *model_options, json_value *root, std::string_view part_name, bool inside_function,
             bool inside_interaction, bool &replaced, bool full);

void l_rename_function(json_core &json, json_value *call, std::string_view user_facing_name,
                       std::string_view new_name) {
  set_string_member(json, call, "name", new_name);
  set_string_member(json, call, "user_facing_factor_name", user_facing_name);
}

} // namespace

void l_dist_2_coord(error_handler &eh, json_core &json, json_value *call, json_value *arguments,
                    std::string_view user_facing_name) {
  eht_scope scope(eh, "L_DIST_2_COORD");
  json_value *first = arguments == nullptr ? nullptr : arguments->first_child();
  json_value *dist = nullptr;
  // The search starts at the second entry, since the first is the variable the coordinates are
  // attached to, and stops at the first "dist". With no such entry, or one without a "value", the
  // call is left as it is.
  for (json_value *entry = first == nullptr ? nullptr : first->next(); entry != nullptr && dist == nullptr;
       entry = entry->next()) {
    const json_value *n = entry->is_object() ? entry->member("name") : nullptr;
    if (n != nullptr && n->kind() == json_kind::string && equal_trimmed(n->string_value(), "dist"))
      dist = entry;
  }
  json_value *value = dist == nullptr ? nullptr : dist->member("value");
  if (value != nullptr) {
    // The coordinates sit beside the first argument's value; a plain value is wrapped for them the way
    // starting values are.
    json_value *holder = first;
    // For example, ["x", {"name": "dist", "value": [1, 2]}] ends as [{"term_name": "x", "coord":
    // [1, 2]}]. A first argument that is already an object and not a call, such as a named one,
    // takes "coord" directly.
    if (!first->is_object() || jptr_is_function(json, first)) {
      json_tree wrapper(json.create_object(place_name(first)));
      // The wrapper takes over the position of the first argument before that argument is moved
      // into it, so the argument order is kept. The old node must survive this replace because it
      // is moved into the wrapper next.
      json.replace(first, wrapper.get(), false);
      if (!json.failed()) {
        // Once the wrapper is part of the tree, the local owner has to let go of it, or it would
        // be destroyed at the end of this block.
        holder = wrapper.release();
        json.move(first, holder, jptr_is_function(json, first) ? "function" : "term_name");
      }
    }
    if (!json.failed()) {
      move_json_node(eh, json, value, holder, "coord");
      // The entry goes only after its value has been moved out, because the value is its child.
      json.destroy(dist);
      set_string_member(json, call, "user_facing_factor_name", user_facing_name);
    }
  }
  parse_any_json_errors(eh, json);
}

void l_adjust_grp(error_handler &eh, const communication &ct, json_core &json, json_value *call,
                  json_value *arguments, std::string_view prefix) {
  eht_scope scope(eh, "L_ADJUST_GRP");
  std::string variable;
  // The variable name is read before the call is replaced, since the arguments belong to the call.
  get_function_argument_from_jptr(eh, ct, json, arguments, 1, {.name = &variable});
  if (!eh.terminate) {
    eh.eht_add({.message = std::string(prefix) + "the use of the " + "grp" +
                           " function is not required. This term will be treated as if just " + variable +
                           " was supplied instead",
                .etype = ehs_note});
    json_tree plain(json.create_string(variable, place_name(call)));
    // The string takes over the call's position and key. It stays owned by the local tree unless
    // the replacement succeeds, so a failure does not leak it.
    json.replace(call, plain.get());
    if (!json.failed())
      plain.release();
  }
  parse_any_json_errors(eh, json);
}

void l_adjust_offset(error_handler &eh, const communication &, json_core &json, json_value *call,
                     json_value *arguments, json_value *model_options, std::string_view prefix) {
  eht_scope scope(eh, "L_ADJUST_OFFSET");
  json_value *first = arguments == nullptr ? nullptr : arguments->first_child();
  json_value *value = first == nullptr ? nullptr : argument_value(json, first);
  if (value == nullptr) {
    report_json_error(eh, {.message = std::string(prefix) + "was expecting at least one argument",
                           .etype = ehs_internal,
                           .id = 2,
                           .json = &json,
                           .jptr = call});
  } else if (model_options == nullptr || !model_options->is_object()) {
    eh.eht_add({.message = "the model options object is missing", .etype = ehs_internal});
  } else if (model_options->member("offset") != nullptr) {
    // A second offset is an error of the model, not information.
    eh.eht_add({.message = "multiple offsets have been supplied in the model, was only expecting one",
                .ecode = ehc_invalid_syntax});
  } else {
    json_value *target = model_options;
    // The value is moved rather than copied, so the call must outlive this step. It is destroyed
    // only when the move raised no error.
    move_json_node(eh, json, value, target, "offset");
    if (!json.failed() && !eh.terminate)
      json.destroy(call);
  }
  parse_any_json_errors(eh, json);
}

namespace {

// Formula arguments and calls among the arguments are processed as parts of their own.
void process_arguments(error_handler &eh, const communication &ct, json_core &json, json_value *arguments,
                       json_value *model_options, json_value *root, std::string_view part_name,
                       bool inside_interaction, bool full) {
  // Positions count from 1 and the child count is read again on each pass, because a nested
  // rewrite may replace or remove the entry.
  for (i8b k = 1; arguments != nullptr && k <= arguments->child_count();) {
    json_value *value = argument_value(json, arguments->child(k));
    if (jptr_is_function(json, value)) {
      bool nested_replaced = false;
      process(eh, ct, json, value, model_options, root, part_name, true, inside_interaction, nested_replaced,
              full);
      if (eh.terminate)
        return;
      // After a replacement k stays put: if grp(x) became "x", the same position is looked at
      // again, found to be a plain term and then passed. If the entry was removed, the next one
      // has slid into this position.
      if (!nested_replaced)
        ++k;
      continue;
    }
    if (jptr_is_formula(json, value)) {
      api_expand_model_parts(eh, ct, json, value, model_options, root, part_name, true, false, full);
      if (eh.terminate)
        return;
    }
    ++k;
  }
}

// The rewrite of a call for the model reader, by its function name.
void rewrite(error_handler &eh, const communication &ct, json_core &json, json_value *call,
             json_value *arguments, json_value *model_options, json_value *root, std::string_view fun,
             std::string_view prefix, std::string_view user_facing_name, bool &replaced) {
  // Function names not listed here keep their form. The branches that leave replaced false edit
  // the call where it stands, so the caller's pointer remains usable.
  if (equal_trimmed(fun, "offset")) {
    l_adjust_offset(eh, ct, json, call, arguments, model_options, prefix);
    replaced = true;
  } else if (equal_trimmed(fun, "vm")) {
    l_adjust_vm(eh, ct, json, root, call, arguments, prefix, user_facing_name);
  } else if (equal_trimmed(fun, "dsum")) {
    // The call pointer is this function's own copy, so the new value that l_adjust_dsum gives it
    // does not reach the caller. The replaced flag is what tells the caller to look again.
    l_adjust_dsum(eh, ct, json, root, call, arguments, prefix);
    replaced = true;
  } else if (is_one_of(fun, {"sat", "at"})) {
    l_adjust_at(eh, ct, json, root, call, arguments, prefix, user_facing_name);
  } else if (equal_trimmed(fun, "grp")) {
    l_adjust_grp(eh, ct, json, call, arguments, prefix);
    replaced = true;
  } else if (is_one_of(fun, {"cor", "corv", "corh", "sfa", "fa"})) {
    l_rename_function(json, call, user_facing_name, get_recoded_model_fun_name(fun));
  } else if (is_one_of(fun, {"exp", "expv", "exph", "gau", "gauv", "gauh", "lvr", "lvrv", "lvrh"})) {
    l_dist_2_coord(eh, json, call, arguments, user_facing_name);
  }
}

void process(error_handler &eh, const communication &ct, json_core &json, json_value *call,
             json_value *model_options, json_value *root, std::string_view part_name, bool inside_function,
             bool inside_interaction, bool &replaced, bool full) {
  eht_scope scope(eh, "API_PROCESS_MODEL_FUNCTION");
  replaced = false;
  if (json_value *held = call->member("function")) {
    if (held->is_object()) {
      // The flags are passed on unchanged, as the wrapper is not a nesting level of its own. Only
      // the wrapper's holder can repair it, so that happens here, after the inner call has
      // returned.
      process(eh, ct, json, held, model_options, root, part_name, inside_function, inside_interaction,
              replaced, full);
      if (replaced)
        mend_wrapper(json, call);
    } else {
      report_json_error(eh, {.key = "function",
                             .kind = json_error_invalid_value,
                             .json = &json,
                             .jptr = held,
                             .jptr_is_value = true});
    }
    return;
  }
  // Calls carrying this mark have already had their arguments converted, so a later visit must not
  // take them as fresh input.
  if (node_is_true(json, call, "already_processed"))
    return;
  // The name is looked at before the call is named, since naming needs it.
  const json_value *fun_node = call->member("name");
  if (fun_node == nullptr || fun_node->kind() != json_kind::string) {
    report_json_error(eh, {.key = "name",
                           .kind = fun_node == nullptr ? json_error_missing_key : json_error_invalid_value,
                           .id = 1,
                           .json = &json,
                           .jptr = call});
    return;
  }
  std::string name;
  get_facname_from_jptr(eh, ct, json, call, name, nullptr, true);
  if (eh.terminate)
    return;
  const std::string prefix = "in the function call " + name + ", ";
  // Trailing blanks are dropped for the catalogue lookup, while the full name built above serves
  // the messages.
  const std::string fun(rtrim_view(fun_node->string_value()));
  model_fun_info info;
  get_model_function_info(eh, fun, info);
  info.mft_validate(eh, part_name, inside_function, inside_interaction, prefix + fun);
  if (eh.terminate)
    return;
  json_value *arguments = nullptr;
  api_handle_function_arguments(eh, ct, json, fun, call, info, prefix, arguments);
  if (eh.terminate)
    return;
  std::string user_facing_name;
  // The name is built again now that the arguments are matched, and before nested calls are
  // rewritten. It is kept as the name shown to the user when the call is renamed below.
  get_facname_from_jptr(eh, ct, json, call, user_facing_name);
  if (eh.terminate)
    return;
  process_arguments(eh, ct, json, arguments, model_options, root, part_name, inside_interaction, full);
  // Without the full flag the call has been checked and its arguments matched, but neither its
  // name nor its form is changed, and replaced stays false.
  if (eh.terminate || !full)
    return;
  rewrite(eh, ct, json, call, arguments, model_options, root, fun, prefix, user_facing_name, replaced);
}

} // namespace

void api_process_model_function(error_handler &eh, const communication &ct, json_core &json, json_value *call,
                                json_value *model_options, json_value *root, std::string_view part_name,
                                bool inside_function, bool inside_interaction, bool &replaced, bool full) {
  replaced = false;
  // The process function dereferences its node at once, so null and non-object nodes have to stop
  // here. The scope is opened only in this branch because process opens one with the same name.
  if (call == nullptr || !call->is_object()) {
    eht_scope scope(eh, "API_PROCESS_MODEL_FUNCTION");
    eh.eht_add({.message = "a model-function call must be a JSON object", .etype = ehs_internal});
    return;
  }
  process(eh, ct, json, call, model_options, root, part_name, inside_function, inside_interaction, replaced,
          full);
  // Runs once, after the whole recursion, since nested calls go through process and not through
  // this entry point.
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
