// The model-fit run: the merge of the job pieces into one tree, processing, and the answer to
// "INPUT_JSON".
#include "api/odr_object.hpp"
#include "api/odr_run_steps.hpp"
#include "api/output_jsn_names.hpp"
#include "fit/fit_state.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "job/driver/aidata_body.hpp"
#include "job/job_state.hpp"
#include "json_access/misc_utilities.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "prediction/prediction_report_connection.hpp"

namespace ondrel {

namespace {

// One piece of the job as a tree; none for a blank text, and none (with the label added to the
// library's message) for a text that does not parse.
json_tree l_deserialize_stored_jstr(error_handler &eh, json_core &json, std::string_view text,
                                    const std::string &label) {
  if (is_blank(text))
    return {};
  json_tree tree(json.parse(text));
  parse_any_json_errors(eh, json);
  if (eh.terminate)
    eh.eht_add({.message = "JSON error occurred in the " + label, .etype = ehs_continuation});
  return tree;
}

// Hands a parsed piece over to `top`: its members one by one in their order, or (with `name`) the
// whole piece as one member. Whatever is not moved stays with `tree`, which releases it.
void l_append_piece(error_handler &eh, json_core &json, json_value *top, json_tree &tree,
                    std::optional<std::string_view> name = {}) {
  if (name) {
    json_value *node = tree.get();
    move_json_node(eh, json, node, top, name);
    if (node->parent() != nullptr)
      (void)tree.release();
    return;
  }
  while (json_value *member = tree->first_child()) {
    move_json_node(eh, json, member, top);
    if (eh.terminate)
      return;
  }
  tree.reset();
}

// Folds every "options" member of the root into the last one: walking back from the end, each
// earlier block gives up its members (last first) to the end of the target and then goes.
void l_combine_option_blocks(error_handler &eh, json_core &json, json_value *root) {
  json_value *target = nullptr;
  for (json_value *m = root->last_child(); m != nullptr;) {
    json_value *earlier = m->previous();
    if (m->name() == "options") {
      if (target == nullptr) {
        target = m;
      } else {
        while (json_value *member = m->last_child()) {
          move_json_node(eh, json, member, target);
          if (eh.terminate)
            return;
        }
        json.destroy(m);
      }
    }
    m = earlier;
  }
}

// The pieces in their order; false when one failed (the handler then says which).
bool merge_pieces(const odr_object &object, error_handler &eh, json_core &json, json_value *top,
                  std::optional<std::string_view> text) {
  const user_dataset_store &datasets = object.cdt.host_data_sets;
  for (i8b i = 1; i <= datasets.udst_size(); ++i) {
    const std::optional<std::string> &description = datasets.udst_dataset(i).info.jstr;
    json_tree tree = l_deserialize_stored_jstr(eh, json, description.value_or(""),
                                               "JSON file for the " + to_ordinal_integer_i8b(i) + " dataset");
    if (eh.terminate)
      return false;
    if (tree)
      l_append_piece(eh, json, top, tree, "dataset");
    if (eh.terminate)
      return false;
  }
  const auto merge = [&](std::string_view piece, const std::string &label) {
    json_tree tree = l_deserialize_stored_jstr(eh, json, piece, label);
    if (tree && !eh.terminate)
      l_append_piece(eh, json, top, tree);
    return !eh.terminate;
  };
  if (text && !is_blank(*text) && !merge(*text, "additional JSON file"))
    return false;
  for (i8b i = 1; i <= object.n_jstr; ++i)
    if (!merge(object.jstr.elements(i).text.value_or(""), to_ordinal_integer_i8b(i) + " stored JSON file"))
      return false;
  return true;
}

} // namespace

void odr_object::aot_get_full_json(error_handler &eh, json_core &json, json_tree &root,
                                   std::optional<std::string_view> text) const {
  eht_scope scope(eh, "AOT_GET_FULL_JSTR");
  json.initialize();
  root.reset(json.create_object("TOP_LEVEL"));
  if (merge_pieces(*this, eh, json, root.get(), text))
    l_combine_option_blocks(eh, json, root.get());
  parse_any_json_errors(eh, json);
}

void odr_process(error_handler &eh, odr_object &object, std::string_view text) {
  eht_scope scope(eh, "ODR_PROCESS");
  json_core json;
  json.initialize();
  json_tree root;
  odr_check(eh, object);
  if (!eh.terminate)
    object.aot_get_full_json(eh, json, root, text);
  if (!eh.terminate)
    refuse_unknown_job_members(eh, root.get());
  if (!eh.terminate)
    object.steps.standardise(eh, object.ct, json, root.get(), true);
  if (!eh.terminate)
    object.aot_check_for_api_options_from_jptr(eh, json, root.get());
  // Only now are the previous results given up: a run that failed so far leaves them readable.
  if (eh.terminate)
    return;
  object.otst.otst_reset();
  // The run as the object describes it: run 1 of 1, no path prefix, no cycle value.
  job_driver_state &d = object.driver;
  d = job_driver_state{};
  get_dtetme(d.date_time);
  getversion(d.version);
  d.job_name = object.options.tmp_file_root.value_or("");
  d.base_name = d.job_name;
  d.position_text = "ASIS";
  d.banner = "XXXX";
  d.run_number = 1;
  d.last_run_number = 0;
  initial_values ivals; // lives for one job
  fit_state fit;        // the fit's records: they live for one job too
  job_state job{.call = {},
                .driver = &d,
                .cdt = &object.cdt,
                .model = &object.model,
                .ivals = &ivals,
                .predictions = &object.predictions,
                .data = &object.data,
                .structures = &object.structures,
                .design = &object.design,
                .fit = &fit,
                .markers = &object.markers,
                .remembered_restart = &object.restart_file,
                .prediction_report = &prediction_report_routines()};
  aidata_body(eh, object.ct, object.otst, json, root.get(), job, object.stages);
  // The job tree goes with this call: the driver's record must not keep pointers into it.
  d.P_MODEL = d.P_GENERAL = d.P_DATA_DESCRIPTION = nullptr;
}

const json_value *walk_input_json_path(const json_value *node, const string_array &parts, i8b first) {
  for (i8b k = first; node != nullptr && k <= parts.sat_size(); ++k) {
    std::string part = parts.elements(k).text.value_or("");
    if (node->is_object()) {
      // Member by member, by exact name: punctuation in a part is part of the name.
      to_lower_case(part);
      node = node->member(part);
    } else if (node->is_array()) {
      i8b position = 0, status = 1;
      to_value_integer_i8b(part, position, true, &status);
      node = status == 0 ? node->child(position) : nullptr;
    } else {
      node = nullptr;
    }
  }
  return node;
}

void odr_object::aot_get_info_from_json(error_handler &eh, const string_array &parts,
                                        std::optional<std::string> &answer) const {
  answer.reset();
  eht_scope scope(eh, "AOT_GET_INFO_FROM_JSON");
  const i8b n = parts.sat_size();
  const auto part = [&](i8b k) -> std::string_view {
    const std::optional<std::string> &t = parts.elements(k).text;
    return t ? std::string_view(*t) : std::string_view();
  };
  const bool optional = n >= 1 && equal_trimmed(part(1), output_jsn_names::optional);
  const i8b main_part = optional ? 2 : 1;
  json_core json;
  json.initialize();
  if (main_part > n || !equal_trimmed(part(main_part), output_jsn_names::input_json)) {
    eh.eht_add(
        {.message = "only expected to get here when looking for INPUT_JSON, what we are looking for is " +
                    parts.sat_concatenate({.separator = ":"}),
         .etype = ehs_internal});
    return;
  }
  json_tree root;
  aot_get_full_json(eh, json, root);
  if (!eh.terminate)
    steps.standardise(eh, ct, json, root.get(), false);
  if (!eh.terminate) {
    if (const json_value *node = walk_input_json_path(root.get(), parts, main_part + 1)) {
      answer = json.serialize(node);
    } else if (optional) {
      answer = std::string();
    } else {
      const std::string id = parts.sat_concatenate({.separator = ":"});
      eh.eht_add({.message = "the output information with ID " + std::string(rtrim_view(id)) +
                             " can not be output via JSON",
                  .ecode = ehc_invalid_input});
    }
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
