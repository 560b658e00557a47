#include "job/initial_values/get_initial_values_from_json.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/name_rules.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ondrel {

namespace {

void stop(error_handler &eh, const std::string &message) {
  eh.eht_add({.message = message, .etype = ehs_error, .ecode = ehc_invalid_syntax, .terminate = true});
}

std::string e12_4(wp x) {
  return to_string_real_wp(x, "E12.4");
}

struct given_marks {
  bool value = false;
  bool constraint = false;
};

// The parameter an entry names: its label, or its number under "term_id" when it has no label. 0
// with the handler terminated when it names none.
// First position of each label (trailing blanks ignored, as the string array compares), so that a long
// list does not search every label for every entry.
using label_index = std::unordered_map<std::string_view, i8b>;

label_index index_labels(const string_array &labels) {
  label_index index;
  index.reserve(static_cast<std::size_t>(labels.sat_size()));
  for (i8b i = 1; i <= labels.sat_size(); ++i)
    index.try_emplace(rtrim_view(labels.elements(i).text ? std::string_view(*labels.elements(i).text) : ""),
                      i);
  return index;
}

// A model term named by itself ("blk") rather than by a parameter label ("blk!IDV_V"): its one
// parameter, whose label is the term's name followed by "!". 0 when no label has that form; with
// several (a structured term), an error that lists them, since the name does not say which.
i8b term_parameter(error_handler &eh, const string_array &labels, const std::string &term) {
  const std::string prefix = std::string(rtrim_view(term)) + "!";
  i8b k = 0;
  std::string named;
  i8b count = 0;
  for (i8b i = 1; i <= labels.sat_size(); ++i) {
    const std::string_view label = labels.elements(i).text ? rtrim_view(*labels.elements(i).text) : "";
    if (!label.starts_with(prefix))
      continue;
    k = i;
    if (++count <= 4)
      named += (count > 1 ? ", " : "") + std::string(label);
  }
  if (count > 1) {
    stop(eh, "an initial value was supplied for the term " + term + ", which has " + std::to_string(count) +
                 " variance parameters (" + named + (count > 4 ? ", ..." : "") + "): name one of them");
    return 0;
  }
  return k;
}

i8b entry_parameter(error_handler &eh, json_core &json, const json_value *entry, const string_array &labels,
                    const label_index &index, i8b ngamma, std::string &term) {
  bool has_term = false;
  get_value_from_jptr_string_by_key(eh, json, entry, "term", term, {.found = &has_term});
  if (eh.terminate)
    return 0;
  if (has_term) {
    const auto found = index.find(rtrim_view(term));
    const i8b k = found != index.end() ? found->second : term_parameter(eh, labels, term);
    if (k == 0 && !eh.terminate)
      stop(eh, "an initial value was supplied for the term " + term + ", but it is not in the model");
    return k;
  }
  bool has_id = false;
  i8b id = 0;
  get_value_from_jptr_integer_i8b_by_key(eh, json, entry, "term_id", id, {.found = &has_id});
  if (eh.terminate)
    return 0;
  if (!has_id) {
    report_json_error(eh, {.key = "term", .path = "initial_values", .kind = json_error_missing_key});
    return 0;
  }
  if (id < 1 || id > ngamma) {
    stop(eh, "an initial value was supplied for the parameter number " + std::to_string(id) +
                 ", but the model has " + std::to_string(ngamma) + " variance parameters");
    return 0;
  }
  term = id <= labels.sat_size() && labels.elements(id).text ? *labels.elements(id).text : std::to_string(id);
  return id;
}

} // namespace

void get_initial_values_from_json(error_handler &eh, json_core &json, const json_value *root,
                                  fspan1<wp> GAMMAS, fspan1<i8b> GCON, const string_array &labels) {
  eht_scope scope(eh, "GET_INITIAL_VALUES_FROM_JSON");
  const json_value *list = root != nullptr ? root->member("initial_values") : nullptr;
  if (list == nullptr)
    return;
  const i8b ngamma = std::min(GAMMAS.size(), GCON.size());
  const i8b nmarks = std::max(labels.sat_size(), ngamma);
  std::vector<given_marks> marks;
  label_index index;
  if (!alloc_guarded(eh, nmarks, nmarks, sizeof(given_marks) + sizeof(label_index::value_type), [&] {
        marks.assign(static_cast<std::size_t>(nmarks + 1), {});
        index = index_labels(labels);
      }))
    return;
  for (const json_value *entry = list->first_child(); entry != nullptr; entry = entry->next()) {
    // A misspelt "constraint" would leave a parameter free that the job holds fixed.
    if (!report_unknown_members(eh, entry, "initial_values",
                                {"term", "term_id", "value", "constraint", "vcm"}))
      return;
    bool has_value = false;
    bool has_constraint = false;
    wp x = 0.0;
    std::string c;
    get_value_from_jptr_real_wp_by_key(eh, json, entry, "value", x, {.found = &has_value});
    get_value_from_jptr_string_by_key(eh, json, entry, "constraint", c, {.found = &has_constraint});
    if (eh.terminate)
      return;
    std::string term;
    if (!has_value && !has_constraint) {
      // An entry without a value or constraint is skipped, but it must still name its parameter.
      if (entry->member("term") == nullptr && entry->member("term_id") == nullptr) {
        report_json_error(eh, {.key = "term", .path = "initial_values", .kind = json_error_missing_key});
        return;
      }
      continue;
    }
    const i8b k = entry_parameter(eh, json, entry, labels, index, ngamma, term);
    if (eh.terminate)
      return;
    if (k > ngamma) {
      eh.eht_add({.message = "the label " + term + " names no variance parameter", .etype = ehs_internal});
      return;
    }
    given_marks &m = marks[static_cast<std::size_t>(k)];
    if (has_value) {
      if (m.value && x != GAMMAS(k)) {
        stop(eh, "at least two initial values have been supplied for " + term + ", " + e12_4(GAMMAS(k)) +
                     " and " + e12_4(x));
        return;
      }
      GAMMAS(k) = x;
      m.value = true;
    }
    if (has_constraint) {
      const i8b code = get_constraint_id(c);
      if (code == 0) {
        stop(eh, "unexpected constraint code (" + c + ") supplied for term " + term);
        return;
      }
      if (m.constraint && code != GCON(k)) {
        stop(eh, "at least two constraints have been supplied for " + term + ", " +
                     get_constraint_flag(GCON(k)) + " and " + c);
        return;
      }
      GCON(k) = code;
      m.constraint = true;
    }
  }
}

} // namespace ondrel
