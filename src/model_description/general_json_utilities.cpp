/*
 * Tests, marks, searches, reshapes and prints nodes of a JSON tree that the caller owns. Removal
 * takes two steps: a node is first given a logical member as a mark, and a later pass over its
 * parent destroys the marked children, so a walk in progress keeps its positions. Text enters the
 * tree through one recursive routine that picks the JSON kind and turns vector texts into nested
 * arrays. The printing routines share one check of the node's kind and send lines either to a unit
 * or to the message handler.
 */
#include "model_description/general_json_utilities.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <string>

namespace ondrel {

namespace {

// Vector texts nest no deeper than the parser lets JSON nest.
constexpr int max_vector_depth = 1000;

// Asking for a member of something that is not an object gives null instead of an error, which
// lets the predicates below answer false for scalars and arrays.
const json_value *node_or_member(const json_value *node, std::optional<std::string_view> name) {
  if (node == nullptr || !name)
    return node;
  return node->is_object() ? node->member(*name) : nullptr;
}

// A node that cannot be printed, named by its own name within its parent's.
void report_wrong_kind(error_handler &eh, const json_value *node) {
  // The node itself must not be null; a root has no parent, so its path is left empty.
  const json_value *parent = node->parent();
  report_json_error(eh, {.key = node->name(),
                         .path = parent == nullptr ? std::string_view() : parent->name(),
                         .kind = json_error_general});
}

// What a print routine prints: the member `name` of the node, or the node itself; null when there is
// no such member, or (reported) when it is not of the kind printed.
const json_value *print_target(error_handler &eh, const json_value *node,
                               std::optional<std::string_view> name, json_kind kind) {
  const json_value *target = node_or_member(node, name);
  if (target != nullptr && target->kind() != kind) {
    report_wrong_kind(eh, target);
    return nullptr;
  }
  return target;
}

// Converts the text first and lets the resulting kind choose the branch: 1 adds an integer, 2 a
// real, and other kinds a string, unless a kind 3 text is a vector. A vector becomes an array
// whose items go through this same routine, so one array can mix numbers, strings and further
// arrays.
void add_simplest(const communication &ct, json_core &json, json_value *parent, std::string_view text,
                  std::string_view name, bool unquote, bool append, int depth) {
  i8b ival = 0, kind = 0;
  wp rval = 0.0;
  std::string sval;
  convert_to_simplest(text, ival, rval, sval, kind);
  if (kind == 3 && str_is_vector(ct, sval)) {
    // The outermost call has depth 0, so vectors at depths 0 to 999 are accepted and one at depth
    // 1000 raises an exception, which bounds the recursion.
    if (depth >= max_vector_depth)
      return json.throw_exception("a vector text is nested too deeply");
    json_value *array = json.add_array(parent, name);
    const std::string_view inside = std::string_view(sval).substr(
        ct.vec_open_brace.size(), sval.size() - ct.vec_open_brace.size() - ct.vec_close_brace.size());
    // Quotes and braces are passed as opening and closing characters so that a separator inside a
    // quoted item or an inner vector does not split it.
    const string_array items = parse_string(inside, {.sep_chars = ct.vec_val_sep,
                                                     .open_chars = "\"" + ct.vec_open_brace,
                                                     .close_chars = "\"" + ct.vec_close_brace});
    // Items are added straight into the new array, so append is false here; the name passed on
    // serves the nested calls.
    for (i8b k = 1; k <= items.sat_size(); ++k)
      add_simplest(ct, json, array, items.elements(k).text.value_or(""), name, unquote, false, depth + 1);
    return;
  }
  json_value *target = parent;
  // When appending, the value goes into the array member, which is created on first use; otherwise
  // it goes directly under the parent.
  if (append) {
    target = parent != nullptr && parent->is_object() ? parent->member(name) : nullptr;
    if (target == nullptr)
      target = json.add_array(parent, name);
  }
  if (kind == 1) {
    json.add(target, name, ival);
  } else if (kind == 2) {
    json.add(target, name, rval);
  } else {
    if (unquote)
      unquote_string(sval);
    // The test works on an upper-case copy so that the stored text keeps its own case. "nan" or
    // "NoValueSupplied" in any case is stored as the one blank string that node_is_blank looks
    // for.
    std::string upper(rtrim_view(sval));
    to_upper_case(upper);
    if (upper == "NAN" || upper == "NOVALUESUPPLIED")
      sval = json_blank_value;
    json.add(target, name, rtrim_view(sval));
  }
}

} // namespace

// Trailing blanks do not matter, but case does; a missing node or member counts as not blank.
bool node_is_blank(const json_core &, const json_value *node, std::optional<std::string_view> name) {
  const json_value *v = node_or_member(node, name);
  return v != nullptr && v->kind() == json_kind::string && equal_trimmed(v->string_value(), json_blank_value);
}

// Only a JSON logical can be true here: the number 1 and the string "true" both give false.
bool node_is_true(const json_core &, const json_value *node, std::optional<std::string_view> name) {
  const json_value *v = node_or_member(node, name);
  return v != nullptr && v->kind() == json_kind::logical && v->logical_value();
}

// The mark is stored as a member, so delete_this_node can find it only on an object.
void flag_node_to_delete(json_core &json, json_value *node) {
  json.add(node, json_delete_mark, true);
}

bool delete_this_node(const json_core &json, const json_value *node) {
  return node_is_true(json, node, json_delete_mark);
}

// The placeholder is marked before it is inserted, so the next clean_up_nodes on the same parent
// removes it along with the other marked nodes.
void add_tmp_node_after(json_core &json, json_value *node) {
  json_value *tmp = json.create_object("TEMP");
  json.add(tmp, json_delete_mark, true);
  json.insert_after(node, tmp);
}

void clean_up_nodes(json_core &json, json_value *parent) {
  if (parent == nullptr)
    return;
  json_value *child = parent->first_child();
  while (child != nullptr) {
    // The next sibling is read first because destroying the child would leave no valid node to
    // step from.
    json_value *next = child->next();
    if (delete_this_node(json, child))
      json.destroy(child);
    child = next;
  }
}

// Names must match exactly, and a null node counts as having no children.
i8b json_count_named_children(const json_core &, const json_value *node, std::string_view name) {
  i8b n = 0;
  for (const json_value *c = node == nullptr ? nullptr : node->first_child(); c != nullptr; c = c->next())
    n += c->name() == name ? 1 : 0;
  return n;
}

// Two null nodes are not the same, while two empty arrays are. Only texts are compared, with
// trailing blanks ignored, and the kinds of the elements are not checked.
bool json_arrays_same(json_core &json, const json_value *a, const json_value *b) {
  if (a == nullptr || b == nullptr || a->child_count() != b->child_count())
    return false;
  std::string ta, tb;
  // The equal child counts checked above let the loop test x alone, since y cannot run out before
  // it.
  for (const json_value *x = a->first_child(), *y = b->first_child(); x != nullptr;
       x = x->next(), y = y->next()) {
    json.get_text(x, ta);
    json.get_text(y, tb);
    if (!equal_trimmed(ta, tb))
      return false;
  }
  return true;
}

// Searching for "b" in ["a", "b", "b"] gives 2, the first match; trailing blanks are ignored.
i8b json_find_in_array(json_core &json, const json_value *node, std::string_view text) {
  if (node == nullptr || !node->is_array())
    return 0;
  std::string t;
  i8b k = 0;
  for (const json_value *c = node->first_child(); c != nullptr; c = c->next()) {
    ++k;
    json.get_text(c, t);
    if (equal_trimmed(t, text))
      return k;
  }
  return 0;
}

// Null nodes, logicals, objects and arrays are left as they are. The caller's pointer changes only
// when the move succeeds, so after a failure it does not name the array.
void json_scalar_to_array(error_handler &eh, json_core &json, json_value *&node) {
  eht_scope scope(eh, "JSON_SCALAR_TO_ARRAY");
  if (node != nullptr && (node->kind() == json_kind::integer || node->kind() == json_kind::real ||
                          node->kind() == json_kind::string)) {
    json_value *array = json.create_array(node->name());
    // Without a parent there is no list of siblings to insert into, so the new array is destroyed
    // before the exception is raised.
    if (node->parent() == nullptr) {
      json.destroy(array);
      json.throw_exception("json_scalar_to_array: the node has no parent");
    } else {
      // The array is placed next to the node before the node moves into it; after the move the
      // node would no longer mark the position.
      json.insert_after(node, array);
      move_json_node(eh, json, node, array);
      if (!eh.terminate)
        node = array;
    }
  }
  parse_any_json_errors(eh, json);
}

// Trailing blanks are ignored but leading ones are not. If either symbol is empty, no text is a
// vector.
bool str_is_vector(const communication &ct, std::string_view text) {
  const std::string_view t = rtrim_view(text);
  const std::string_view open = ct.vec_open_brace, close = ct.vec_close_brace;
  // The combined length is required so that the two symbols cannot overlap and match the same
  // characters.
  return t.size() >= 2 && !open.empty() && !close.empty() && t.size() >= open.size() + close.size() &&
         t.starts_with(open) && t.ends_with(close);
}

void add_to_json_as_simplest(const communication &ct, json_core &json, json_value *parent,
                             std::string_view text, std::optional<std::string_view> name, bool unquote,
                             bool append) {
  add_simplest(ct, json, parent, text, name.value_or("TEMP_NAME"), unquote, append, 0);
}

// Both outputs are reset before the search, so they read null and 0 when nothing matches or the
// parent is null.
void find_node_in_jptr(error_handler &eh, json_core &json, const json_value *parent, std::string_view key,
                       std::string_view value, const find_node_in_jptr_args &a) {
  eht_scope scope(eh, "FIND_NODE_IN_JPTR");
  if (a.found_node != nullptr)
    *a.found_node = nullptr;
  if (a.position != nullptr)
    *a.position = 0;
  i8b counted = 0;
  std::string text;
  for (json_value *c = parent == nullptr ? nullptr : parent->first_child(); c != nullptr; c = c->next()) {
    if (a.child_name && c->name() != *a.child_name)
      continue;
    // A child counts once it passes the name filter, even if it is no object and cannot match.
    // With the children 5 and a matching object, the position is therefore 2.
    ++counted;
    if (!c->is_object())
      continue;
    bool found = false;
    text.clear();
    get_value_from_jptr_string_by_key(eh, json, c, key, text, {.found = &found});
    if (eh.terminate)
      break;
    if (found && equal_trimmed(text, value)) {
      if (a.found_node != nullptr)
        *a.found_node = c;
      if (a.position != nullptr)
        *a.position = counted;
      break;
    }
  }
  parse_any_json_errors(eh, json);
}

// With `found` given, a missing data set is only signalled through it; without it, the error asks
// for termination. In both cases `dataset` is then null.
void get_primary_data_description(error_handler &eh, json_core &json, const json_value *root,
                                  json_value *&dataset, bool *found) {
  eht_scope scope(eh, "GET_PRIMARY_DATA_DESCRIPTION");
  dataset = root != nullptr && root->is_object() ? root->member("dataset") : nullptr;
  if (found != nullptr)
    *found = dataset != nullptr;
  else if (dataset == nullptr)
    report_json_error(
        eh, {.key = "dataset", .kind = json_error_missing_key, .etype = ehs_error, .terminate = true});
  parse_any_json_errors(eh, json);
}

void output_json_array(error_handler &eh, json_core &json, const json_value *node,
                       const output_json_args &a) {
  eht_scope scope(eh, "OUTPUT_JSON_ARRAY_VALUES");
  if (const json_value *target = print_target(eh, node, a.name, json_kind::array)) {
    bool first = true;
    std::string text;
    for (const json_value *c = target->first_child(); c != nullptr; c = c->next()) {
      const json_kind k = c->kind();
      // Printing stops at the first element that is not a number or string, but the lines before
      // it have already gone out.
      if (k != json_kind::integer && k != json_kind::real && k != json_kind::string) {
        report_wrong_kind(eh, c);
        break;
      }
      json.get_text(c, text);
      const std::string_view line = rtrim_view(text);
      // The title waits for the first printable element, so an empty array prints nothing at all,
      // not even its title.
      if (first && a.title) {
        if (a.unit)
          io_write_line(*a.unit, rtrim_view(*a.title));
        else
          eh.eht_add({.message = rtrim_view(*a.title), .etype = ehs_note});
      }
      // In message form the title is the note and the values continue it; without a title the
      // first value becomes the note.
      if (a.unit)
        io_write_line(*a.unit, line);
      else
        eh.eht_add({.message = line, .etype = first && !a.title ? ehs_note : ehs_continuation});
      first = false;
    }
  }
  parse_any_json_errors(eh, json);
}

// A member that is not an array is reported by output_json_array and the loop goes on to the next
// member.
void output_json_object(error_handler &eh, json_core &json, const json_value *node,
                        const output_json_args &a) {
  eht_scope scope(eh, "OUTPUT_JSON_OBJECT_WITH_ARRAYS");
  if (const json_value *target = print_target(eh, node, a.name, json_kind::object)) {
    for (const json_value *c = target->first_child(); c != nullptr; c = c->next()) {
      // With the title "Levels" the member "site" is headed "Levels site :", and without a title
      // just "site". The string is held here because the call below receives only a view of it.
      const std::string heading =
          a.title ? std::string(rtrim_view(*a.title)) + " " + std::string(c->name()) + " :"
                  : std::string(c->name());
      output_json_array(eh, json, c, {.title = heading, .unit = a.unit});
    }
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
