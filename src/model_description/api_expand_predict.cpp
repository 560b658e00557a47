/*
 * Rewrites a predict statement in place so that its members take fixed shapes: formula members
 * become term arrays, "present" an array and "average" a list of entries. expand_statement walks
 * the members once, replacing nodes as it goes and remembering the classify and the levels.
 * classify_step joins these two after the walk, because they may stand in either order.
 * Replacement arrays are built in a json_tree and released into the document when complete, so an
 * early return discards a half-built one. Messages go to the error_handler, whose terminate flag
 * ends the walk.
 */
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_expand_model.hpp"
#include "model_description/api_expand_requests.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/term_node_predicates.hpp"

#include <array>
#include <string>
#include <string_view>

namespace ondrel {

namespace {

void syntax_error(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .ecode = ehc_invalid_syntax});
}

// The text of a node for a message: scalars as they read, containers serialised.
std::string shown_text(json_core &json, const json_value *node) {
  std::string text;
  if (node->is_container())
    return json.serialize(node, {.compact = true});
  json.get_text(node, text);
  return text;
}

// Builds the array of term-values entries into `out`; false, with the message, when the value does not
// fit. Arrays of an object value are moved into their entries as they are met.
bool convert_to_values(error_handler &eh, json_core &json, json_value *node, std::string_view key,
                       json_value *out) {
  const std::string general = "expected either a factor name, an array of factor names or a dictionary, "
                              "with a factor names as the keys for " +
                              std::string(key);
  // A single name gives a list of one: "A" becomes [{"term_name": "A"}].
  if (node->kind() == json_kind::string) {
    json.add(json.add_object(out, ""), "term_name", node->string_value());
    return true;
  }
  if (node->is_array()) {
    for (const json_value *c = node->first_child(); c != nullptr; c = c->next()) {
      if (c->kind() != json_kind::string) {
        syntax_error(eh, "expected a factor name to be supplied for elements of " + std::string(key) +
                             ", supplied value: " + shown_text(json, c));
        return false;
      }
      json.add(json.add_object(out, ""), "term_name", c->string_value());
    }
    return true;
  }
  if (!node->is_object()) {
    syntax_error(eh, general);
    return false;
  }
  json_value *next = nullptr;
  for (json_value *c = node->first_child(); c != nullptr; c = next) {
    // The successor is read first, because json.move below takes an array member out of this list
    // and c->next() would then no longer lead on through the object.
    next = c->next();
    const bool blank = node_is_blank(json, c);
    const bool number = c->kind() == json_kind::integer || c->kind() == json_kind::real;
    if (!c->is_array() && !number && !blank) {
      syntax_error(eh, general);
      return false;
    }
    // Example: {"A": [1, 2], "B": 3, "C": blank} gives {"term_name": "A", "values": [1, 2]},
    // {"term_name": "B", "values": ["3"]} and {"term_name": "C"}. A blank member thus names a
    // factor without choosing values.
    json_value *entry = json.add_object(out, "");
    json.add(entry, "term_name", c->name());
    if (c->is_array()) {
      json.move(c, entry, "values");
    } else if (number) {
      // A lone number is wrapped as a one-element array holding its text, so "values" is an array
      // here as well.
      json.add(json.add_array(entry, "values"), "", shown_text(json, c));
    }
  }
  return true;
}

// "average" as an array of term-values entries; the value stays as it then is when it does not fit.
void l_pred_convert_to_values(error_handler &eh, json_core &json, json_value *&node, std::string_view key) {
  json_tree made(json.create_array(key));
  // On failure `made` still owns the partial list and frees it, and `node` stays attached to the
  // statement.
  if (!convert_to_values(eh, json, node, key, made.get()))
    return;
  json_value *replacement = made.release();
  json.replace(node, replacement);
  node = replacement;
}

// The first occurrence of a key just raises its flag; a further one is reported as multiple
// values.
void l_pred_chk_for_multiple(error_handler &eh, std::string_view key, bool &seen) {
  if (seen)
    report_json_error(eh, {.key = key, .kind = json_error_multiple_values});
  seen = true;
}

// Keys that may occur once in a statement. A key's position here is also its position in the
// `seen` flags of expand_statement.
constexpr std::array<std::string_view, 10> single_keys{"classify",  "present", "ignore",  "onlyuse",
                                                       "except",    "use",     "average", "parallel",
                                                       "associate", "levels"};
// Keys whose value is a formula and is expanded to a term array. "present", "average" and "levels"
// have their own handling in expand_statement.
constexpr std::array<std::string_view, 7> formula_keys{"classify", "parallel", "associate", "onlyuse",
                                                       "ignore",   "use",      "except"};

// An unknown name gives N, one past the last index, so callers compare the result with the array
// size before using it.
template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N> &keys, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == name)
      return i;
  return N;
}

constexpr std::string_view not_single_term =
    "was expecting only a single term, or an interaction for the predict classify";

// The factors of the classify: the array itself when all are names, else the factors of its one
// interaction; null (reported) when it is neither.
json_value *classify_factors(error_handler &eh, json_core &json, json_value *classify) {
  if (!classify->is_array()) {
    syntax_error(eh, std::string(not_single_term));
    return nullptr;
  }
  for (json_value *c = classify->first_child(); c != nullptr; c = c->next()) {
    if (c->kind() == json_kind::string)
      continue;
    json_value *factors = jptr_is_interaction(json, c) ? c->member("interaction") : nullptr;
    // An interaction is accepted as the sole child: one interaction of A and B yields its two
    // factors, whereas a name next to an interaction is refused because the list would then hold
    // more than one term.
    if (classify->child_count() != 1 || factors == nullptr || !factors->is_array()) {
      syntax_error(eh, std::string(not_single_term));
      return nullptr;
    }
    return factors;
  }
  return classify;
}

// How levels reach the factors: plain attaches none, direct gives the whole levels node to the one
// factor, dictionary looks them up by factor name.
enum class levels_mode { plain, direct, dictionary };

// Builds a new flat classify from the factors and moves the matching level values into it. With
// factors A and B and levels {"A": [1, 2]} the result is [{"term_name": "A", "values": [1, 2]},
// "B"]. After an error in the levels type or in a factor the old classify stays in the statement.
void classify_step(error_handler &eh, json_core &json, json_value *&classify, json_value *levels) {
  json_value *factors = classify_factors(eh, json, classify);
  // A list of plain names without levels already has the final shape.
  if (factors == nullptr || (factors == classify && levels == nullptr))
    return;
  levels_mode mode = levels_mode::plain;
  if (levels != nullptr) {
    const bool number = levels->kind() == json_kind::integer || levels->kind() == json_kind::real;
    if (levels->is_object() && levels->child_count() > 0) {
      mode = levels_mode::dictionary;
    } else if ((levels->is_array() || number) && factors->child_count() == 1) {
      // A bare array or number does not say which factor it belongs to, so it needs exactly one
      // factor. An empty levels object matches neither case and leaves the mode plain.
      mode = levels_mode::direct;
    } else if (!levels->is_object()) {
      syntax_error(eh, "invalid type supplied for predict levels");
      return;
    }
  }
  json_tree made(json.create_array("classify"));
  for (const json_value *f = factors->first_child(); f != nullptr; f = f->next()) {
    std::string name;
    if (f->is_container()) {
      syntax_error(eh, std::string(not_single_term));
      return;
    }
    json.get_text(f, name);
    json_value *values = nullptr;
    if (mode == levels_mode::direct) {
      values = levels;
    } else if (mode == levels_mode::dictionary) {
      // The search stops at the first member of that name. move_json_node then takes it out of
      // `levels`, which is how the leftovers can be listed after the loop.
      for (json_value *m = levels->first_child(); m != nullptr && values == nullptr; m = m->next())
        if (equal_trimmed(m->name(), name))
          values = m;
    }
    if (values == nullptr) {
      json.add(made.get(), "", name);
      continue;
    }
    json_value *entry = json.add_object(made.get(), "");
    json.add(entry, "term_name", name);
    move_json_node(eh, json, values, entry, "values");
    if (eh.terminate)
      return;
  }
  if (mode == levels_mode::dictionary) {
    // What no factor took is still in the levels object.
    std::string unused;
    for (const json_value *m = levels->first_child(); m != nullptr; m = m->next())
      unused += (unused.empty() ? "" : ", ") + std::string(m->name());
    if (!unused.empty())
      syntax_error(eh, "levels were supplied for terms not in the predict classify: " + unused);
    // The caller's `levels` pointer is dead from here on, so expand_statement must not touch it
    // after the call.
    json.destroy(levels);
  }
  json_value *replacement = made.release();
  // The old classify is replaced last, because `factors` is either that array or an array inside
  // it.
  json.replace(classify, replacement);
  classify = replacement;
}

// Handles the members in the order written, whatever that order is. `classify` is set once its
// formula has been expanded and freed of duplicates without an error, so classify_step never sees
// an unexpanded string.
void expand_statement(error_handler &eh, const communication &ct, json_core &json, json_value *statement) {
  std::array<bool, single_keys.size()> seen{};
  json_value *classify = nullptr;
  json_value *levels = nullptr;
  json_value *next = nullptr;
  for (json_value *c = statement->first_child(); c != nullptr; c = next) {
    // The member may be replaced below, so its successor is read beforehand.
    next = c->next();
    const std::string key(c->name());
    if (const std::size_t i = key_index(single_keys, key); i < single_keys.size())
      l_pred_chk_for_multiple(eh, key, seen[i]);
    if (eh.terminate)
      break;
    if (key == "present") {
      if (c->kind() == json_kind::string) {
        json_scalar_to_array(eh, json, c);
      } else if (!c->is_array()) {
        syntax_error(eh, "was expecting either a string or a vector of strings for present");
        break;
      }
    } else if (key == "average") {
      l_pred_convert_to_values(eh, json, c, key);
    } else if (key_index(formula_keys, key) < formula_keys.size()) {
      // `c` is passed by reference and follows the replacement; the duplicate check and the
      // `classify` pointer below rely on it being the new node.
      api_expand_formula_string(eh, ct, json, c, key, false);
      if (!eh.terminate)
        api_drop_duplicate_terms(eh, ct, json, c, key, true);
      if (eh.terminate)
        break;
      if (key == "classify")
        classify = c;
    } else if (key == "levels") {
      levels = c;
    }
  }
  // The classify is settled even after a failed "average".
  if (classify != nullptr)
    api_expand_predict_classify(eh, json, classify, levels);
}

} // namespace

// A null classify skips the rewrite, but parse_any_json_errors still runs, as it does after a
// successful one.
void api_expand_predict_classify(error_handler &eh, json_core &json, json_value *&classify,
                                 json_value *levels) {
  eht_scope scope(eh, "API_EXPAND_PREDICT_CLASSIFY");
  if (classify != nullptr)
    classify_step(eh, json, classify, levels);
  parse_any_json_errors(eh, json);
}

void api_expand_predict(error_handler &eh, const communication &ct, json_core &json, json_value *predict) {
  eht_scope scope(eh, "API_EXPAND_PREDICT");
  if (predict != nullptr)
    expand_statement(eh, ct, json, predict);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
