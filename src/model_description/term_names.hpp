// The user-facing name of a factor or term, built from its node of the JSON model tree; the argument
// of a model-function call at a position; the position of a name in a list of factor names.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// The name of a name that cannot be built.
inline constexpr std::string_view facname_error = "<ERROR>";

// The user-facing name of `node` ("ar1(site)", "site:variety", "levels=3", "a+b", "[1,2]"). Arguments
// marked "drop_from_facname" are left out unless `include_dropped`. `naming_node` receives the node
// that supplied the name (null for named arguments, formulas and nodes that cannot be named).
void get_facname_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                           const json_value *node, std::string &name,
                           const json_value **naming_node = nullptr, bool include_dropped = false);

struct function_argument_args {
  std::optional<std::string_view> fun_name{}; // named in messages
  const json_value **value = nullptr;         // out: the argument's value node
  i8b *ival = nullptr;                        // out: read as an integer
  wp *rval = nullptr;                         // out: read as a real
  std::string *name = nullptr;                // out: its user-facing name
  bool strict_integer = true;                 // an argument that is no integer is an error
};
// The argument at `position` (from 1) of the "arguments" array `args`: the element itself, or the
// "value" of a named argument. A position outside the array leaves the outputs cleared.
void get_function_argument_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                                     const json_value *args, i8b position, const function_argument_args &a);

// The position from 1 of the first of the first min(n, size) names equal to `name`, 0 when none.
i8b get_factor_id(i8b n, std::span<const std::string> names, std::string_view name);

} // namespace ondrel
