/*
 * Turns the text formulas of a model description into trees of terms and tidies the terms of each
 * part. A part goes through three steps: its formula string is replaced by a parsed object,
 * functions among its terms are processed, and duplicate or dropped terms are settled last, on
 * what the first two steps leave. Once the handler's terminate flag is set, the remaining steps
 * are skipped. Family texts take a path of their own, as function calls instead of formulas.
 */
#include "model_description/api_expand_model.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_handle_family_arguments.hpp"
#include "model_description/api_process_model_function.hpp"
#include "model_description/formula_string_to_jptr.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/term_names.hpp"

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace ondrel {

namespace {

// Each family text becomes a function node named "family" whose arguments become members. Family
// objects, and objects in a family array, are written by the host in their final form and stay.
void expand_family_text(error_handler &eh, const communication &ct, json_core &json, json_value *node) {
  const std::string text(node->string_value());
  json_value *call = nullptr;
  api_function_string_to_jptr(eh, ct, text, json, call, "family", "family");
  if (eh.terminate || call == nullptr) {
    // The text stays in the tree when its call cannot be built; only the unattached result goes.
    json.destroy(call);
    return;
  }
  json.replace(node, call);
  api_handle_family_arguments(eh, json, call);
}

void expand_family(error_handler &eh, const communication &ct, json_core &json, json_value *family) {
  if (family->kind() == json_kind::string) {
    expand_family_text(eh, ct, json, family);
    return;
  }
  if (!family->is_array())
    return;
  // Each child is fetched by position because expanding one puts a different node in its place,
  // which a walk by next() would not survive.
  for (std::int64_t j = 1; j <= family->child_count() && !eh.terminate; ++j)
    if (json_value *c = family->child(j); c->kind() == json_kind::string)
      expand_family_text(eh, ct, json, c);
}

// The intercept goes first unless the formula holds it, or the trait, as a plain value.
void put_intercept_first(const communication &ct, json_core &json, json_value *terms) {
  // Only plain strings count. A term written as an object does not stop the insertion, and if it
  // has the intercept's name the two meet in the duplicate pass.
  for (const json_value *c = terms->first_child(); c != nullptr; c = c->next())
    if (c->kind() == json_kind::string && (equal_trimmed(c->string_value(), ct.variable_name_mu) ||
                                           equal_trimmed(c->string_value(), ct.variable_name_trait)))
      return;
  json_value *mu = json.create_string(ct.variable_name_mu, "TEMP_NAME");
  json_value *first = terms->first_child();
  if (first == nullptr) {
    json.add(terms, mu);
    return;
  }
  // Terms a, b become a, mu, b, then mu, b, and finally mu, a, b.
  json.insert_after(first, mu);
  json.detach(first);
  json.insert_after(mu, first);
}

// Statuses of the duplicate pass.
constexpr int keep_term = 0;
// A term marked "drop" that is not the intercept. Drop mode removes it in the end; otherwise this
// status outlasts the pass and the term stays in the list with its mark.
constexpr int unpaired_drop = -1;
constexpr int remove_quietly = 1;
// A surplus copy of a repeated term, removed and listed in the warning.
constexpr int remove_and_name = 2;

struct listed_term {
  json_value *node;
  std::string name;
  int status;
};

// Tells whether a status takes equal entries out with it. A surplus copy does not, so further
// copies are still named in the warning.
bool removes(int status) {
  return status == unpaired_drop || status == remove_quietly;
}

// The statuses of two entries of equal names, `i` before `j`.
void settle_pair(int &si, int &sj, bool drop_mode) {
  // A drop cancels its partners and itself: for x, x, drop x the statuses 0, 0, -1 become 0, 2,
  // -1, then 1, 2, 1, then 1, 1, 1, and all three go without a message.
  if (drop_mode) {
    if (removes(si) || removes(sj))
      si = sj = remove_quietly;
    else
      sj = remove_and_name;
    return;
  }
  // Here the drop keeps its own status: x, x, drop x goes from 0, 0, -1 to 0, 2, -1 and then 1, 2,
  // -1, so both plain terms go, one of them named. Two marked entries leave each other alone.
  if (si != keep_term && sj != keep_term)
    return;
  if (removes(sj))
    si = remove_quietly;
  else if (removes(si))
    sj = remove_quietly;
  else
    sj = remove_and_name;
}

// Pairs are settled in the order first entry, then second entry; only entries of one name interact,
// so each name's entries are settled on their own, in that same order.
void settle_statuses(std::vector<listed_term> &terms, bool drop_mode) {
  // The keys are views into the names held by terms, so that vector must not grow, nor its names
  // change, while the map is in use.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  group_of.reserve(terms.size());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    // groups.size() is the index the next group will get, so a new name's group has to be appended
    // right after this.
    auto [it, added] = group_of.try_emplace(rtrim_view(terms[k].name), groups.size());
    if (added)
      groups.emplace_back();
    groups[it->second].push_back(k);
  }
  for (const std::vector<std::size_t> &g : groups)
    for (std::size_t a = 0; a + 1 < g.size(); ++a)
      for (std::size_t b = a + 1; b < g.size(); ++b)
        settle_pair(terms[g[a]].status, terms[g[b]].status, drop_mode);
  if (drop_mode)
    for (listed_term &t : terms)
      if (t.status == unpaired_drop)
        t.status = remove_quietly;
}

std::string where_written(std::string_view name) {
  return is_model_part_name(name) ? std::string(name) + " part of the model"
                                  : "predict " + std::string(name) + " statement";
}

// Collects names and starting statuses, settles them, then reports and removes. Nothing is
// destroyed until all names have been read, so a failure there leaves the list whole.
void drop_duplicates(error_handler &eh, const communication &ct, json_core &json, json_value *list,
                     std::string_view name, bool drop_mode) {
  std::vector<listed_term> terms;
  terms.reserve(static_cast<std::size_t>(list->child_count()));
  for (json_value *c = list->first_child(); c != nullptr; c = c->next()) {
    listed_term t{c, {}, keep_term};
    get_facname_from_jptr(eh, ct, json, c, t.name);
    // A dropped intercept goes in either mode, even without a partner. With a fixed formula of -1
    // alone, the inserted intercept starts at 0 and the dropped one at 1; the pair settles to 1
    // and 1, which empties the list.
    if (node_is_true(json, c, "drop"))
      t.status = equal_trimmed(t.name, ct.variable_name_mu) ? remove_quietly : unpaired_drop;
    terms.push_back(std::move(t));
  }
  if (eh.terminate)
    return;
  settle_statuses(terms, drop_mode);
  // Named from the last to the first; the report is complete before anything is removed.
  std::string report;
  // For a, b, a, b the last two are surplus and the text becomes ", b, a"; its first two
  // characters are cut off when it is used.
  for (std::size_t k = terms.size(); k-- > 0;)
    if (terms[k].status == remove_and_name)
      report += ", " + terms[k].name;
  for (const listed_term &t : terms)
    if (t.status == remove_quietly || t.status == remove_and_name)
      json.destroy(t.node);
  if (list->child_count() == 0) {
    // Reachable from user input, such as a fixed formula -1 alone.
    eh.eht_add({.message = "no terms are left in the " + where_written(name) +
                           " after the dropped and duplicate terms are removed",
                .ecode = ehc_invalid_syntax});
  } else if (!report.empty()) {
    eh.eht_add(
        {.message = "duplicate terms were dropped from the " + where_written(name), .etype = ehs_warning});
    eh.eht_add({.message = "terms dropped: " + report.substr(2), .etype = ehs_continuation});
  }
}

} // namespace

void api_expand_model(error_handler &eh, const communication &ct, json_core &json, json_value *model,
                      json_value *model_options, json_value *root, bool full) {
  eht_scope scope(eh, "API_EXPAND_MODEL");
  if (model == nullptr) {
    report_json_error(eh, {.key = "model", .kind = json_error_missing_key});
  } else if (!model->is_object()) {
    report_json_error(eh, {.key = "model", .kind = json_error_general, .terminate = true});
  } else {
    if (model->member("fixed") == nullptr)
      json.add(model, "fixed", ct.variable_name_mu);
    // Counted after the default "fixed" is added, so that it is expanded like a given one. Members
    // appended during the loop are not visited.
    const std::int64_t n = model->child_count();
    for (std::int64_t k = 1; k <= n && !eh.terminate; ++k) {
      json_value *member = model->child(k);
      // Copied because the member's node may be replaced while the name is still needed.
      const std::string name(member->name());
      // Each element is a part of its own. Passed on whole, the array would be taken for a list of
      // terms by the duplicate pass.
      if (name == "response" && member->is_array()) {
        for (std::int64_t e = 1; e <= member->child_count() && !eh.terminate; ++e)
          api_expand_model_parts(eh, ct, json, member->child(e), model_options, root, name, false, false,
                                 full);
      } else if (is_model_part_name(name)) {
        api_expand_model_parts(eh, ct, json, member, model_options, root, name, false, false, full);
      } else if (name == "family" && full) {
        expand_family(eh, ct, json, member);
      }
    }
  }
  parse_any_json_errors(eh, json);
}

// The expansion moves this local pointer to the new node, and both later steps rely on that. The
// caller's pointer still refers to the old node, so the part has to be fetched again afterwards.
void api_expand_model_parts(error_handler &eh, const communication &ct, json_core &json, json_value *part,
                            json_value *model_options, json_value *root, std::string_view part_name,
                            bool inside_function, bool inside_interaction, bool full) {
  eht_scope scope(eh, "API_EXPAND_MODEL_PARTS");
  if (part == nullptr)
    return;
  api_expand_model_part(eh, ct, json, part, part_name);
  if (!eh.terminate)
    api_process_model_functions(eh, ct, json, part, model_options, root, part_name, inside_function,
                                inside_interaction, full);
  if (!eh.terminate)
    api_drop_duplicate_terms(eh, ct, json, part, part_name);
}

void api_expand_model_part(error_handler &eh, const communication &ct, json_core &json, json_value *&part,
                           std::string_view part_name) {
  eht_scope scope(eh, "API_EXPAND_MODEL_PART");
  bool expanded = false;
  // Kept for the message below, as the string node is replaced during the expansion.
  const std::string text = part != nullptr && part->kind() == json_kind::string ? std::string(part->string_value())
                                                                                 : std::string();
  api_expand_formula_string(eh, ct, json, part, part_name, true, &expanded);
  // Only a part that came as a string gets this treatment; one already given as an object or array
  // receives no intercept.
  if (expanded && (part_name == "fixed" || part_name == "response")) {
    json_value *terms = part->member("terms");
    // A blank formula standardises to no terms: the host's input, not the library, is at fault.
    if (terms == nullptr)
      eh.eht_add({.message = "no terms are given in the " + where_written(part_name) + ": \"" +
                             text + "\"",
                  .ecode = ehc_invalid_syntax});
    else if (part_name == "fixed")
      put_intercept_first(ct, json, terms);
    else if (terms->child_count() == 1)
      move_json_node(eh, json, terms->first_child(), part, "response", true);
  }
  parse_any_json_errors(eh, json);
}

// The new node is built outside the tree and swapped in only if parsing did not terminate;
// otherwise the string stays and node still points at it. A node that is not a string is left
// alone and reported as not expanded.
void api_expand_formula_string(error_handler &eh, const communication &ct, json_core &json, json_value *&node,
                               std::string_view name, bool use_object, bool *expanded) {
  eht_scope scope(eh, "API_EXPAND_FORMULA_STRING");
  if (expanded != nullptr)
    *expanded = false;
  if (node != nullptr && node->kind() == json_kind::string) {
    const std::string text(node->string_value());
    json_value *made = use_object ? json.create_object(name) : json.create_array(name);
    api_formula_string_to_jptr(eh, ct, json, made, text, name, nullptr, false);
    if (eh.terminate) {
      json.destroy(made);
    } else {
      json.replace(node, made);
      node = made;
      if (expanded != nullptr)
        *expanded = true;
    }
  }
  parse_any_json_errors(eh, json);
}

// Takes an object with "terms" or a bare array and ignores anything else. An empty list is
// skipped, so the message that no terms are left appears only when the removals themselves emptied
// it.
void api_drop_duplicate_terms(error_handler &eh, const communication &ct, json_core &json, json_value *node,
                              std::string_view name, bool drop_mode) {
  eht_scope scope(eh, "API_DROP_DUPLICATE_TERMS");
  json_value *list = node != nullptr && node->is_object() ? node->member("terms") : nullptr;
  if (list == nullptr && node != nullptr && node->is_array())
    list = node;
  if (list != nullptr && list->child_count() > 0) {
    try {
      drop_duplicates(eh, ct, json, list, name, drop_mode);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = list->child_count()});
    }
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
