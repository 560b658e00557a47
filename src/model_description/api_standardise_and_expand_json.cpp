#include "model_description/api_standardise_and_expand_json.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/blank_trim.hpp"
#include "model_description/term_node_predicates.hpp"

#include <string_view>

namespace ondrel {

namespace {

// The root's requests that may be written once only.
struct single_requests {
  json_value *model = nullptr;
  json_value *wald = nullptr;
  json_value *na_action = nullptr;
};

bool find_single_requests(error_handler &eh, json_value *root, single_requests &found) {
  for (json_value *c = root->first_child(); c != nullptr; c = c->next()) {
    json_value **slot = c->name() == "model"       ? &found.model
                        : c->name() == "wald"      ? &found.wald
                        : c->name() == "na_action" ? &found.na_action
                                                   : nullptr;
    if (slot == nullptr)
      continue;
    if (*slot != nullptr) {
      report_json_error(eh, {.key = c->name(), .kind = json_error_multiple_values});
      return false;
    }
    *slot = c;
  }
  return true;
}

// The model's "options" object, or a new unattached one held by `fresh`. Options that are no object
// cannot hold what later steps add, and would be dropped unseen: they are refused.
json_value *model_options_node(error_handler &eh, json_core &json, json_value *model, json_tree &fresh) {
  json_value *options = model != nullptr && model->is_object() ? model->member("options") : nullptr;
  if (options != nullptr && !options->is_object()) {
    report_json_error(eh, {.key = "options", .path = "model", .kind = json_error_invalid_value});
    return nullptr;
  }
  if (options == nullptr) {
    fresh.reset(json.create_object("options"));
    options = fresh.get();
  }
  return options;
}

// An empty "options" object never survives; options added to a model that had none go last in it.
void settle_model_options(json_core &json, json_value *model, json_value *options, json_tree &fresh) {
  const bool held_by_model = fresh == nullptr;
  if (options->child_count() == 0) {
    if (held_by_model)
      json.destroy(options);
  } else if (!held_by_model && model != nullptr && model->is_object()) {
    json.add(model, fresh.release());
  }
}

} // namespace

void api_standardise_and_expand_json(error_handler &eh, const communication &ct, json_core &json,
                                     json_value *root, bool full) {
  standardise_and_expand_with_steps(eh, ct, json, root, full, standardise_steps{});
}

void standardise_and_expand_with_steps(error_handler &eh, const communication &ct, json_core &json,
                                       json_value *root, bool full, const standardise_steps &steps) {
  eht_scope scope(eh, "API_STANDARDISE_AND_EXPAND_JSON");
  single_requests found;
  json_tree fresh_options;
  json_value *options = nullptr;
  if (root == nullptr) {
    eh.eht_add({.message = "JPTR is not associated", .etype = ehs_internal});
  } else if (find_single_requests(eh, root, found)) {
    options = model_options_node(eh, json, found.model, fresh_options);
  }
  if (!eh.terminate)
    steps.datasets(eh, json, root);
  if (!eh.terminate)
    steps.model(eh, ct, json, found.model, options, root, full);
  if (full && !eh.terminate)
    steps.wald(eh, json, root, found.wald);
  if (full && !eh.terminate)
    steps.na_action(eh, ct, json, root, found.na_action);
  if (full && !eh.terminate)
    api_standardise_and_expand_predict(eh, ct, json, root, steps.predict);
  if (!eh.terminate)
    settle_model_options(json, found.model, options, fresh_options);
  parse_any_json_errors(eh, json);
}

void api_standardise_and_expand_predict(error_handler &eh, const communication &ct, json_core &json,
                                        json_value *root, predict_expander expand) {
  eht_scope scope(eh, "API_STANDARDISE_AND_EXPAND_PREDICT");
  if (expand == nullptr)
    expand = &api_expand_predict;
  bool seen = false;
  json_value *gathered = nullptr; // the predict array made here
  json_value *next = nullptr;
  // The next child is taken before a visit: a single request leaves the root, or its place goes to the
  // new array, and either way what followed it is visited next.
  for (json_value *child = root == nullptr ? nullptr : root->first_child(); child != nullptr; child = next) {
    next = child->next();
    if (child->name() != "predict")
      continue;
    if (seen && (child->is_array() || gathered == nullptr)) {
      eh.eht_add({.message = "expected either a single predict node containing an array of objects or one or "
                             "more predict nodes each containing a single object",
                  .ecode = ehc_invalid_syntax});
      break;
    }
    seen = true;
    if (child->is_array()) {
      for (json_value *e = child->first_child(); e != nullptr; e = e->next())
        expand(eh, ct, json, e);
      continue;
    }
    if (gathered == nullptr) {
      gathered = json.create_array("predict");
      json.replace(child, gathered, false);
    }
    expand(eh, ct, json, child);
    move_json_node(eh, json, child, gathered);
    if (eh.terminate)
      break;
  }
  parse_any_json_errors(eh, json);
}

bool refuse_unknown_job_members(error_handler &eh, const json_value *root) {
  eht_scope scope(eh, "REFUSE_UNKNOWN_JOB_MEMBERS");
  return report_unknown_members(
      eh, root, {},
      {// The host's requests, and what the merge and the rewrite put beside them ("api_options" from the
       // host's "options", "fown" from "wald", "grm_file" from vm()).
       "dataset", "model", "options", "api_options", "initial_values", "predict", "vpredict", "wald",
       "na_action", "data_file", "pedigree_file", "grm_file", "marker_file",
       // The job's own description: titles and notes of the reports.
       "title", "part_id", "comments", "dopart", "macro_variables",
       // Items carrying directive lines; "subset", "group" and "vcm" are refused as not built.
       "contrast", "subset", "group", "fam", "mbf", "pval", "spline", "gindex", "fown", "tabulate",
       "tpredict", "vcc_constraint", "vcm_values", "vcm"});
}

void api_split_out_arg_name(const communication &ct, std::string &name, std::string &argument) {
  name.clear();
  const std::size_t eq = argument.find('=');
  if (eq == std::string::npos)
    return;
  const std::string_view before = std::string_view(argument).substr(0, eq);
  if (eq > 0 && !is_valid_variable_name(ct, before))
    return;
  name = trim_blanks_view(before);
  std::string value(trim_blanks_view(std::string_view(argument).substr(eq + 1)));
  argument = std::move(value);
}

void api_standardise_function_name(std::string &) {}

} // namespace ondrel
