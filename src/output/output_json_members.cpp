/*
 * Holds the shared steps for writing a record as JSON text and reading it back. Writers start from
 * a null root that add_object_or_root fills in, and root_to_jstr serialises and releases the
 * result. The read_member overloads look a member up through output_member and then apply the
 * typed read for the output's type.
 */
#include "output/output_json_members.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

std::string root_to_jstr(error_handler &eh, const std::function<void(json_core &, json_value *&)> &build) {
  json_core json;
  json_value *root = nullptr;
  build(json, root);
  // The tree can be taken over only after build has run, since root is null until then; text is a
  // separate string and outlives it.
  json_tree owner(root);
  if (root == nullptr)
    return {};
  std::string text = json.serialize(root);
  parse_any_json_errors(eh, json);
  return text;
}

json_value *add_object_or_root(json_core &json, json_value *&parent, std::string_view name) {
  if (parent != nullptr)
    return json.add_object(parent, name);
  // Changing the caller's pointer hands over the new root, which the caller must then release, as
  // root_to_jstr does through json_tree.
  parent = json.create_object(name);
  return parent;
}

const json_value *output_member(json_core &json, const json_value *node, std::string_view key,
                                bool required) {
  // A null node counts as one without the member, so a required key raises the exception there
  // too.
  const json_value *m = node != nullptr ? node->member(key) : nullptr;
  if (m == nullptr && required)
    json.throw_exception("get: the required member \"" + std::string(key) + "\" is missing");
  return m;
}

bool read_member(json_core &json, const json_value *node, std::string_view key,
                 std::optional<std::string> &out, bool required) {
  const json_value *m = output_member(json, node, key, required);
  // The text is read into a local first, so a failed read leaves the previous value of `out` in
  // place.
  std::string s;
  if (m == nullptr || !json.get_string(m, s))
    return false;
  out = std::move(s);
  return true;
}

bool read_member(json_core &json, const json_value *node, std::string_view key, i8b &out, bool required) {
  const json_value *m = output_member(json, node, key, required);
  // The null test comes first, so the typed read never sees an absent member. False can mean
  // absent or of the wrong kind; the exception state in json tells an optional absent member from
  // an error.
  return m != nullptr && json.get_integer(m, out);
}

bool read_member(json_core &json, const json_value *node, std::string_view key, wp &out, bool required) {
  const json_value *m = output_member(json, node, key, required);
  return m != nullptr && json.get_real(m, out);
}

bool read_member(json_core &json, const json_value *node, std::string_view key, bool &out, bool required) {
  const json_value *m = output_member(json, node, key, required);
  return m != nullptr && json.get_logical(m, out);
}

} // namespace ondrel
