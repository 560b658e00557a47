/*
 * Translates the "wald" and "na_action" requests of a job into members of the root: mostly
 * settings in "options", but also a "fown" text and a term in the model's sparse part. Both follow
 * one path: check the shape and member names, read the members one by one through string_member,
 * write the settings, and destroy the request node at the end. A return on an error comes before
 * that last step, so the request then stays in the tree, along with settings already written.
 */
#include "model_description/api_expand_requests.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

namespace {

// The string value of member `key`: absent when the member is missing, `bad` set when it is no string.
std::optional<std::string_view> string_member(const json_value *node, std::string_view key, bool &bad) {
  // Three outcomes must be told apart: missing gives no value and `bad` false, a wrong type gives
  // no value and `bad` true, a string gives its text without trailing blanks. Callers therefore
  // test the value or `bad` to learn whether the member was given.
  bad = false;
  const json_value *m = node->member(key);
  if (m == nullptr)
    return std::nullopt;
  if (m->kind() != json_kind::string) {
    bad = true;
    return std::nullopt;
  }
  return rtrim_view(m->string_value());
}

// Loops because an object may hold the same key more than once; a following json.add then leaves
// exactly one.
void remove_members(json_core &json, json_value *node, std::string_view key) {
  while (json_value *m = node->member(key))
    json.destroy(m);
}

// The root's "options" object, created when absent; null (reported) when it is something else.
json_value *root_options(error_handler &eh, json_core &json, json_value *root) {
  json_value *options = root->member("options");
  if (options == nullptr)
    return json.add_object(root, "options");
  if (!options->is_object()) {
    report_json_error(eh, {.key = "options", .kind = json_error_invalid_value});
    return nullptr;
  }
  return options;
}

// A request written as a plain value or an array cannot say anything: it is refused rather than
// dropped unseen. A null request is an empty one.
bool request_is_usable(error_handler &eh, json_core &json, const json_value *request, std::string_view key) {
  // A null request passes, sets nothing and is removed like a handled one.
  if (request->is_object() || request->kind() == json_kind::null)
    return true;
  std::string text;
  if (!request->is_container())
    json.get_text(request, text);
  report_json_error(eh, {.value = text, .key = key, .kind = json_error_invalid_value});
  return false;
}

void invalid_value(error_handler &eh, std::string_view request, std::string_view key,
                   std::string_view value = {}) {
  report_json_error(eh, {.value = value, .key = key, .path = request, .kind = json_error_invalid_value});
}

// Empty for an unknown text.
std::string_view map_text(std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto &[from, to] : table)
    if (text == from)
      return to;
  return {};
}

// Carries the denominator method, the type of sums of squares and the F test text over in that
// order. A bad "den_df" ends the work before the other two are read.
void expand_wald(error_handler &eh, json_core &json, json_value *root, json_value *wald) {
  if (!request_is_usable(eh, json, wald, "wald") ||
      !report_unknown_members(eh, wald, "wald", {"den_df", "ss_type", "f_test"}))
    return;
  json_value *options = root_options(eh, json, root);
  if (options == nullptr)
    return;
  bool bad = false;
  if (auto den_df = string_member(wald, "den_df", bad); den_df || bad) {
    // 0 stands for no valid choice, covering both an unknown text and a value that is no string;
    // "numeric", for example, gives 1.
    const i8b ddf = !den_df                  ? 0
                    : *den_df == "none"      ? -1
                    : *den_df == "numeric"   ? 1
                    : *den_df == "algebraic" ? 2
                                             : 0;
    if (ddf == 0) {
      invalid_value(eh, "wald", "den_df");
      return;
    }
    // Earlier entries go first, so the request overrides a "ddf" already in the options.
    remove_members(json, options, "ddf");
    json.add(options, "ddf", ddf);
  }
  if (auto ss_type = string_member(wald, "ss_type", bad); ss_type || bad) {
    // "incremental" is expressed by the absence of "fcon", so the old entry is removed whichever
    // type was asked for. An invalid type is reported without returning, and "f_test" is still
    // read.
    remove_members(json, options, "fcon");
    if (ss_type && *ss_type == "conditional")
      json.add(options, "fcon", true);
    else if (!ss_type || *ss_type != "incremental")
      invalid_value(eh, "wald", "ss_type");
  }
  if (auto f_test = string_member(wald, "f_test", bad); f_test || bad) {
    if (bad) {
      invalid_value(eh, "wald", "f_test");
      return;
    }
    std::string text(*f_test);
    // Bars become semicolons, so "A | B" is stored as "!FOWN A ; B". The text is copied first
    // because the replacement changes it in place.
    std::replace(text.begin(), text.end(), '|', ';');
    remove_members(json, root, "fown");
    json.add(root, "fown", "!FOWN " + text);
  }
  json.destroy(wald);
}

// "x" is settled before "y"; an invalid "x" returns with "y" unread and the request still in
// place.
void expand_na_action(error_handler &eh, const communication &ct, json_core &json, json_value *root,
                      json_value *na_action) {
  if (!request_is_usable(eh, json, na_action, "na_action") ||
      !report_unknown_members(eh, na_action, "na_action", {"x", "y"}))
    return;
  bool bad = false;
  if (auto x = string_member(na_action, "x", bad); x || bad) {
    // A non-string "x" and an unknown text both end as an empty `mv`, so one check covers them.
    const std::string_view mv =
        x ? map_text(*x, {{"omit", "mv_remove"}, {"include", "mv_include"}, {"fail", "mv_fail"}}) : "";
    if (mv.empty()) {
      // The offending value is shown in the message when it is a scalar; a container leaves the
      // text empty.
      std::string shown;
      if (const json_value *given = na_action->member("x"); !given->is_container())
        json.get_text(given, shown);
      invalid_value(eh, "na_action", "x", shown);
      return;
    }
    json_value *options = root_options(eh, json, root);
    if (options == nullptr)
      return;
    json.add(options, "missing_values", mv);
  }
  // "omit" needs no setting and falls through to the removal of the request.
  if (auto y = string_member(na_action, "y", bad); (y || bad) && !(y && *y == "omit")) {
    if (y && *y == "include") {
      json_value *model = root->member("model");
      if (model == nullptr) {
        report_json_error(eh, {.key = "model", .kind = json_error_missing_key});
        return;
      }
      // Including missing responses needs a term in the sparse part, which is created when the
      // model has none. A model or sparse part that is no object is reported instead of being
      // overwritten.
      json_value *sparse = model->is_object() ? model->member("sparse") : nullptr;
      if (sparse == nullptr && model->is_object())
        sparse = json.add_object(model, "sparse");
      if (sparse == nullptr || !sparse->is_object()) {
        report_json_error(eh, {.key = "sparse", .path = "model", .kind = json_error_invalid_value});
        return;
      }
      add_to_json_as_simplest(ct, json, sparse, ct.variable_name_mv, "terms", false, true);
    } else if (y && *y == "fail") {
      json_value *options = root_options(eh, json, root);
      if (options == nullptr)
        return;
      json.add(options, "y_missing_values", "mv_fail");
    } else {
      invalid_value(eh, "na_action", "y");
      return;
    }
  }
  json.destroy(na_action);
}

} // namespace

// Without a root or a request nothing is changed, yet parse_any_json_errors still runs.
void api_expand_wald(error_handler &eh, json_core &json, json_value *root, json_value *wald) {
  eht_scope scope(eh, "API_EXPAND_WALD");
  if (root != nullptr && wald != nullptr)
    expand_wald(eh, json, root, wald);
  parse_any_json_errors(eh, json);
}

void api_expand_na_action(error_handler &eh, const communication &ct, json_core &json, json_value *root,
                          json_value *na_action) {
  eht_scope scope(eh, "API_EXPAND_NA_ACTION");
  if (root != nullptr && na_action != nullptr)
    expand_na_action(eh, ct, json, root, na_action);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
