// Small operations on the JSON job tree shared by the rewrite of the job and its readers: tests of a
// node, deferred deletion (a mark, and a placeholder that holds a vacated position during a walk by
// position), counting and searching, reshaping and adding values, the primary data set description,
// and printing arrays as lines or messages.
//
// Routines that take the handler report a pending JSON library error before they leave; the others
// report nothing and leave any such error pending for their caller.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// The string "NoValueSupplied" of a value the user left out.
inline constexpr std::string_view json_blank_value = "NoValueSupplied";
// The logical member that marks a node for removal by clean_up_nodes.
inline constexpr std::string_view json_delete_mark = "DELETE_THIS_ARG";

// The node (or its member `name`) is the string "NoValueSupplied".
bool node_is_blank(const json_core &json, const json_value *node, std::optional<std::string_view> name = {});
// The node (or its member `name`) is the logical true.
bool node_is_true(const json_core &json, const json_value *node, std::optional<std::string_view> name = {});
void flag_node_to_delete(json_core &json, json_value *node);
bool delete_this_node(const json_core &json, const json_value *node);
// A marked object "TEMP" directly after `node`.
void add_tmp_node_after(json_core &json, json_value *node);
// Removes every marked direct child of `parent`.
void clean_up_nodes(json_core &json, json_value *parent);
i8b json_count_named_children(const json_core &json, const json_value *node, std::string_view name);
// Same number of children with equal texts, pair by pair.
bool json_arrays_same(json_core &json, const json_value *a, const json_value *b);
// Position from 1 of the first element whose text equals `text`; 0 when none or not an array.
i8b json_find_in_array(json_core &json, const json_value *node, std::string_view text);
// A number or string node becomes a one-element array of its name in its place; `node` then names it.
void json_scalar_to_array(error_handler &eh, json_core &json, json_value *&node);

// The text starts with the vector-open and ends with the vector-close symbol.
bool str_is_vector(const communication &ct, std::string_view text);
// Adds `text` to `parent` as an integer, a real, a string or (a vector text) an array, as member
// `name` ("TEMP_NAME" when absent); with `append` into the array member `name`, created when missing.
void add_to_json_as_simplest(const communication &ct, json_core &json, json_value *parent,
                             std::string_view text, std::optional<std::string_view> name = {},
                             bool unquote = false, bool append = false);

struct find_node_in_jptr_args {
  json_value **found_node = nullptr;            // out: the child found, or null
  std::optional<std::string_view> child_name{}; // only children of this name are compared
  i8b *position = nullptr;                      // out: rank among the children compared, 0 when none
};
// The first child of `parent` whose member `key` reads as `value` (trailing blanks ignored).
void find_node_in_jptr(error_handler &eh, json_core &json, const json_value *parent, std::string_view key,
                       std::string_view value, const find_node_in_jptr_args &a = {});
// The root's first "dataset"; without `found` its absence is an error.
void get_primary_data_description(error_handler &eh, json_core &json, const json_value *root,
                                  json_value *&dataset, bool *found = nullptr);

struct output_json_args {
  std::optional<std::string_view> name{};  // print this member of the node instead of the node
  std::optional<std::string_view> title{}; // first line, or the note the values continue
  std::optional<i4b> unit{};               // lines to this unit; messages when absent
};
// Prints the values of an array, one per line or message.
void output_json_array(error_handler &eh, json_core &json, const json_value *node,
                       const output_json_args &a = {});
// Prints every array member of an object, each under its own heading.
void output_json_object(error_handler &eh, json_core &json, const json_value *node,
                        const output_json_args &a = {});

} // namespace ondrel
