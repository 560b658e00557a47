// The description of a host data set: its name, sizes, storage order, variable names and tags, read
// from the JSON the host passes with the array, and the lookup of a variable by name.
//
// A description is a JSON object, bare or as the value of "dataset":
//     {"name": "trial", "number_of_observations": 120, "storage_order": "so_column_major",
//      "tags": ["t1"], "variables": [{"name": "yield"}, {"name": "block"}]}
// ("number_of_variables" may stand in for "variables"; the variables then answer only to the name).
#pragma once

#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"
#include "json_access/info_consts.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

struct user_dataset_info {
  bool populated = false; // true only after a description was read completely without error
  std::optional<std::string> name;
  i8b number_of_observations = 0;
  i8b storage_order = so_unknown;
  i8b number_of_variables = 0;
  std::optional<std::string> jstr; // the JSON text of the description as last read
  string_array variable_names;
  string_array tags;

  // Reads a description from a JSON text and keeps the description's own JSON text.
  void udit_from_jstr(error_handler &eht, std::string_view text);
  // Reads a description from a node that is one, or that holds one under "dataset".
  void udit_from_json(error_handler &eht, json_core &json, const json_value *jptr);
  void udit_reset();
  // Debug dump on standard output at indentation `level`.
  void udit_dump(i8b level = 0) const;
  // The 1-based position of a variable (exact, trailing blanks ignored); the data set's own name stands
  // for its first variable; 0 when neither matches.
  i8b udit_find_var(std::string_view var_name) const;
};

// Whether a node looks like a description: "number_of_observations" and "number_of_variables" or
// "variables" among its members.
bool jptr_is_dataset(const json_value *jptr);

} // namespace ondrel
