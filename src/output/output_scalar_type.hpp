// Output scalars, and the value type codes that scalars share with table columns.
//
// A scalar is one named result of an object (a log-likelihood, a convergence flag, the final message
// of a run, a block of JSON). Its type code says which value field holds the value: 1 `ival`, 2 `rval`,
// 3 and 5 `sval`. A JSON scalar keeps its JSON as text and is written out as a JSON string.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Value type codes of scalars and table columns (columns use 1 to 3).
inline constexpr i8b ot_col_type_unknown = 0;
inline constexpr i8b ot_col_type_integer = 1;
inline constexpr i8b ot_col_type_real = 2;
inline constexpr i8b ot_col_type_string = 3;
inline constexpr i8b ot_col_type_logical = 4;
inline constexpr i8b ot_col_type_json = 5;

// The name of a type code: the long name ("ot_col_type_real"), or with `short_form` the short one
// ("real"); "<UNKNOWN>" for any other code. `with_code` (default: the opposite of `short_form`)
// appends " (", the code and ")".
std::string ot_col_type_int_2_string(i8b code, std::optional<bool> with_code = {},
                                     std::optional<bool> short_form = {});
// The code of a long name (trailing blanks ignored, case kept), 0 for any other text.
i8b ot_col_type_string_2_int(std::string_view text);

// The values ost_set_value may take; at most one is used, in the order rval, ival, sval, and
// `type` overrides the code that choice implies.
struct ost_value_args {
  std::optional<wp> rval{};
  std::optional<i8b> ival{};
  std::optional<std::string_view> sval{};
  std::optional<i8b> type{};
};

struct output_scalar {
  std::optional<std::string> name{}; // unset until a value is saved; then the output identifier
  i8b type = ot_col_type_unknown;
  wp rval = 0.0;
  i8b ival = 0;
  std::optional<std::string> sval{};

  void ost_set_value(std::string_view scalar_name, const ost_value_args &v = {});
  // The scalar's object (named by the scalar) with "type" and, with `include_value`, "value", as the
  // last member of `parent`, or as a new root that `parent` then points to when it is null.
  void ost_add_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                       std::optional<bool> include_value = {}) const;
  // One member holding the value, named `member_name` or by the scalar.
  void ost_add_value_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                             std::optional<std::string_view> member_name = {}) const;
  // The scalar's object as JSON text on one line.
  std::string ost_to_jstr(error_handler &eh, std::optional<bool> include_value = {}) const;
  // An object whose only member, named by the scalar, holds the value.
  std::string ost_value_to_jstr(error_handler &eh) const;
  // Debug dump on standard output, framed by `label` lines when one is given.
  void ost_dump(std::optional<i8b> indent = {}, std::optional<std::string_view> label = {}) const;
};

} // namespace ondrel
