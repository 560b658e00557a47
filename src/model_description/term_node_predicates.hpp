// What kind of node of the JSON model tree a node is, decided by the members it has, and tests on
// model-term texts and names. Nothing here changes the tree or records a message.
#pragma once

#include <optional>
#include <string_view>

namespace ondrel {

struct communication;
class json_core;
class json_value;

// A formula: has "terms".
bool jptr_is_formula(const json_core &json, const json_value *node);
// A model-function call: has "arguments" or "function"; with `name`, its own "name" must equal it too.
bool jptr_is_function(const json_core &json, const json_value *node,
                      std::optional<std::string_view> name = {});
// An interaction: has "interaction".
bool jptr_is_interaction(const json_core &json, const json_value *node);
// A linked term: has "linked". The term loop asks the same under its own name.
bool jptr_is_linked(const json_core &json, const json_value *node);
bool jptr_is_linked_group(const json_core &json, const json_value *node);
// A named argument: has "name" and "value".
bool jptr_is_named_arg(const json_core &json, const json_value *node);

// Whether `term` calls a model function: of exactly the name `fun` (the name users write, in the API
// syntax, for an engine name), of the name `fun` followed by `suffix`, of any name beginning with `fun`
// (blank suffix), of any name ending with `suffix` (no `fun`), or any call at all.
bool is_model_fun(const communication &ct, std::string_view term, std::optional<std::string_view> fun = {},
                  std::optional<std::string_view> suffix = {});
// One of the four reserved names of the front end (the trait name differs by syntax).
bool is_reserved_name(const communication &ct, std::string_view name);
// The verdict of check_variable_name_validity with the reserved names refused; records nothing.
bool is_valid_variable_name(const communication &ct, std::string_view name);

} // namespace ondrel
