/*
 * Builds the text name of a model term from its JSON node, reads single function arguments through
 * that same naming, and looks names up in a table. Naming is a recursion: one dispatcher picks a
 * builder by the kind of node, and the builders call the dispatcher again for the nodes inside
 * theirs. In most kinds a name stored on the node wins over one put together from its children.
 * Failures inside the recursion yield an error name or a pending JSON error, and the public entry
 * points pass pending errors to the handler once the name is built.
 */
#include "model_description/term_names.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/interaction_term_names.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// Carries the handler, the symbols and the JSON core through the recursion, so that the builders
// pass on only what differs from node to node. It holds references and no state of its own, which
// lets a nested lookup create a second one freely.
struct naming {
  error_handler &eh;
  const communication &ct;
  json_core &json;

  // `naming_node` may be null; otherwise it receives the node the name was taken from.
  // `include_dropped` reaches only the arguments of a call that is itself `node`: every nested
  // call is named with false.
  std::string facname(const json_value *node, const json_value **naming_node, bool include_dropped);

  // Null for a null node or one that is not an object, so lookups can be chained without checks in
  // between.
  const json_value *member(const json_value *node, std::string_view key) const {
    return node != nullptr && node->is_object() ? node->member(key) : nullptr;
  }
  // The stored name of a node, when it has one.
  std::optional<std::string> stored_name(const json_value *node) {
    const json_value *ufn = member(node, "user_facing_factor_name");
    if (ufn == nullptr)
      return std::nullopt;
    std::string text;
    json.get_string(ufn, text);
    return text;
  }
  std::string value_text(const json_value *node) {
    if (node == nullptr)
      return {};
    if (node->kind() == json_kind::integer)
      return to_string_integer_i8b(node->integer_value());
    if (node->kind() == json_kind::real)
      return to_string_real_wp(node->real_value(), {}, true);
    std::string text;
    json.get_text(node, text);
    return text;
  }
  // The group's children joined by the argument separator inside the link function's braces.
  std::string linked_name(const json_value *node);
  std::string call_name(const json_value *node, bool include_dropped);
  std::string interaction_name(const json_value *node);
  std::string named_arg_name(const json_value *node);
  std::string formula_name(const json_value *node);
  std::string array_name(const json_value *node);
  std::string plain_name(const json_value *node, const json_value **naming_node);
};

std::string naming::linked_name(const json_value *node) {
  if (auto s = stored_name(node))
    return *s;
  std::string name = ct.link_fun_name + ct.fun_open_brace;
  const json_value *linked = member(node, "linked");
  for (const json_value *c = linked->first_child(); c != nullptr; c = c->next()) {
    if (c != linked->first_child())
      name += ct.fun_arg_sep;
    name += facname(c, nullptr, false);
  }
  return name + ct.fun_close_brace;
}

std::string naming::call_name(const json_value *call, bool include_dropped) {
  // A missing stored name becomes empty text, which the blank test below treats like a stored
  // blank: the name is then spelled out from the call.
  std::string name = stored_name(call).value_or("");
  const json_value *args = member(call, "arguments");
  if (name == "dsum") {
    std::string s1, s2;
    get_function_argument_from_jptr(eh, ct, json, args, 1, {.name = &s1});
    get_function_argument_from_jptr(eh, ct, json, args, 2, {.name = &s2});
    // A stored "dsum" is replaced by its first two arguments combined as term and level. When
    // either is blank or absent the name is emptied, so the call is written out in full instead.
    name =
        !is_blank(s1) && !is_blank(s2) ? combine_term_and_level_labels(ct, s1, s2) + ct.var_sep_symbol : "";
  }
  if (!is_blank(name))
    return name;
  json.get_string(member(call, "name"), name);
  name += ct.fun_open_brace;
  // Comparing with the first child would not do here, since leading arguments may be skipped. With
  // arguments x, an unsupplied one and 2, and the symbols "(", "," and ")", a call f becomes
  // "f(x,2)".
  bool first = true;
  for (const json_value *c = args == nullptr ? nullptr : args->first_child(); c != nullptr; c = c->next()) {
    if (!include_dropped && node_is_true(json, c, "drop_from_facname"))
      continue;
    const std::string arg = facname(c, nullptr, false);
    if (is_blank(arg))
      continue;
    if (!first)
      name += ct.fun_arg_sep;
    name += arg;
    first = false;
  }
  return name + ct.fun_close_brace;
}

std::string naming::interaction_name(const json_value *node) {
  if (auto s = stored_name(node))
    return *s;
  const json_value *factors = member(node, "interaction");
  if (factors->first_child() == nullptr)
    return std::string(facname_error);
  std::string name;
  for (const json_value *c = factors->first_child(); c != nullptr; c = c->next()) {
    const std::string factor = facname(c, nullptr, false);
    // Folded from the left: for A, B and C the name of A and B is combined first, then that result
    // with C.
    name = c == factors->first_child() ? factor : combine_interaction_term_names(ct, name, factor);
  }
  return name;
}

// Gives "name=value", or the value alone when the name is blank. Empty text for an argument marked
// as not supplied makes the caller leave it out; a missing or non-logical "supplied" counts as
// supplied.
std::string naming::named_arg_name(const json_value *node) {
  if (auto s = stored_name(node))
    return *s;
  const json_value *supplied = member(node, "supplied");
  if (supplied != nullptr && supplied->kind() == json_kind::logical && !supplied->logical_value())
    return {};
  std::string arg;
  json.get_text(member(node, "name"), arg);
  const std::string value = facname(member(node, "value"), nullptr, false);
  return is_blank(arg) ? value : arg + "=" + value;
}

// Unlike the other composite nodes, a formula ignores a stored name, and it joins its terms with a
// literal "+" rather than the front end's add symbol.
std::string naming::formula_name(const json_value *node) {
  const json_value *terms = member(node, "terms");
  if (terms->first_child() == nullptr)
    return std::string(facname_error);
  std::string name;
  for (const json_value *c = terms->first_child(); c != nullptr; c = c->next()) {
    if (c != terms->first_child())
      name += "+";
    name += facname(c, nullptr, false);
  }
  return name;
}

// Nested arrays keep their own braces. Other elements are written as plain values, without going
// through the dispatcher.
std::string naming::array_name(const json_value *node) {
  std::string name = ct.vec_open_brace;
  for (const json_value *c = node->first_child(); c != nullptr; c = c->next()) {
    if (c != node->first_child())
      name += ct.vec_val_sep;
    name += c->is_array() ? array_name(c) : value_text(c);
  }
  return name + ct.vec_close_brace;
}

std::string naming::plain_name(const json_value *node, const json_value **naming_node) {
  const json_value *term_name = member(node, "term_name");
  // The "term_name" child stands in for the node when there is one; everything below works on that
  // choice.
  const json_value *p = term_name != nullptr ? term_name : node;
  if (auto s = stored_name(p)) {
    if (naming_node != nullptr)
      *naming_node = p;
    return *s;
  }
  if (p->is_object()) {
    // An object with neither a stored name nor a "term_name" would be handed back to the
    // dispatcher unchanged and recurse forever, so it ends here as an internal error.
    if (term_name == nullptr) {
      eh.eht_add(
          {.message = "calling GET_FACNAME_FROM_JPTR again when p_term == jptr would cause an infinite loop",
           .etype = ehs_internal});
      return std::string(facname_error);
    }
    if (naming_node != nullptr)
      *naming_node = p;
    return facname(p, nullptr, false);
  }
  if (naming_node != nullptr)
    *naming_node = p;
  return p->is_array() ? array_name(p) : value_text(p);
}

std::string naming::facname(const json_value *node, const json_value **naming_node, bool include_dropped) {
  // Cleared first because named arguments, formulas and failures leave it null.
  if (naming_node != nullptr)
    *naming_node = nullptr;
  if (node == nullptr) {
    json.throw_exception("get_facname_from_jptr: the node to name is null");
    return std::string(facname_error);
  }
  if (jptr_is_linked(json, node)) {
    if (naming_node != nullptr)
      *naming_node = node;
    return linked_name(node);
  }
  if (jptr_is_function(json, node)) {
    // The node is either a wrapper with the call under "function" or the call object itself.
    const json_value *call = member(node, "function") != nullptr ? member(node, "function") : node;
    if (naming_node != nullptr)
      *naming_node = call;
    return call_name(call, include_dropped);
  }
  if (jptr_is_interaction(json, node)) {
    if (naming_node != nullptr)
      *naming_node = node;
    return interaction_name(node);
  }
  if (jptr_is_named_arg(json, node))
    return named_arg_name(node);
  if (jptr_is_formula(json, node))
    return formula_name(node);
  return plain_name(node, naming_node);
}

} // namespace

void get_facname_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                           const json_value *node, std::string &name, const json_value **naming_node,
                           bool include_dropped) {
  eht_scope scope(eh, "GET_FACNAME_FROM_JPTR");
  naming n{eh, ct, json};
  name = n.facname(node, naming_node, include_dropped);
  parse_any_json_errors(eh, json);
}

namespace {

// Positions count from 1, and one out of range leaves the outputs as the caller cleared them. A
// named argument is replaced by its value, so `value` receives that node and not the wrapper.
void function_argument(error_handler &eh, const communication &ct, json_core &json, const json_value *args,
                       i8b position, const function_argument_args &a) {
  const i8b count = args == nullptr ? 0 : args->child_count();
  if (position < 1 || position > count)
    return;
  const json_value *arg = args->child(position);
  if (jptr_is_named_arg(json, arg))
    arg = arg->member("value");
  if (a.value != nullptr)
    *a.value = arg;
  // Callers that want only the node are spared building the name.
  if (a.ival == nullptr && a.rval == nullptr && a.name == nullptr)
    return;
  std::string name;
  get_facname_from_jptr(eh, ct, json, arg, name);
  const std::string tail = a.fun_name ? " to " + std::string(*a.fun_name) : std::string();
  const auto refuse = [&](std::string_view expected) {
    eh.eht_add({.message = "invalid " + to_ordinal_integer_i8b(position) + " argument supplied" + tail +
                           ", was expecting " + std::string(expected),
                .ecode = ehc_invalid_syntax});
  };
  // Numbers are parsed from the argument's name text, not read from the node. Without
  // `strict_integer` text that is no integer gives 0 and goes on, so a caller asking for both
  // `ival` and `name` gets 0 and "x" for an argument x.
  if (a.ival != nullptr) {
    i8b status = 0;
    to_value_integer_i8b(name, *a.ival, false, &status);
    if (status != 0) {
      *a.ival = 0;
      if (a.strict_integer)
        return refuse("an integer value");
    }
  }
  if (a.rval != nullptr) {
    i8b status = 0;
    to_value_real_wp(name, *a.rval, &status);
    if (status != 0) {
      *a.rval = 0.0;
      return refuse("a numeric value");
    }
  }
  // Set last, so a refused number leaves the name empty.
  if (a.name != nullptr)
    *a.name = name;
}

} // namespace

void get_function_argument_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                                     const json_value *args, i8b position, const function_argument_args &a) {
  eht_scope scope(eh, "GET_FUNCTION_ARGUMENT_FROM_JPTR");
  // Clearing comes before the lookup, so an absent argument reads as null, 0, 0.0 or empty text
  // rather than a value left from an earlier call.
  if (a.value != nullptr)
    *a.value = nullptr;
  if (a.ival != nullptr)
    *a.ival = 0;
  if (a.rval != nullptr)
    *a.rval = 0.0;
  if (a.name != nullptr)
    a.name->clear();
  function_argument(eh, ct, json, args, position, a);
  parse_any_json_errors(eh, json);
}

// The 1-based position of the first match, 0 when none. Only the first `n` names are searched:
// with "a", "b" and n = 1, looking for "b" gives 0. An `n` beyond the span is cut to its size.
i8b get_factor_id(i8b n, std::span<const std::string> names, std::string_view name) {
  const i8b m = std::min<i8b>(n, static_cast<i8b>(names.size()));
  for (i8b k = 0; k < m; ++k)
    if (equal_trimmed(names[static_cast<std::size_t>(k)], name))
      return k + 1;
  return 0;
}

} // namespace ondrel
