// The description of one model function as the catalogue gives it: its arguments in positional order
// with their types, defaults and pairings, the model parts where a call may stand and whether a call
// may stand inside another call or an interaction; and the checks of a call and of an argument value
// against it.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// Optional arguments of mat_set, in the order of its interface.
struct mat_set_args {
  std::optional<i8b> ndim{};              // 0 scalar (default), 1 vector
  std::optional<i8b> type{};              // ot_col_type_* code; 0 (not checked) by default
  std::optional<std::vector<wp>> rval{};  // real defaults
  std::optional<std::vector<i8b>> ival{}; // integer defaults
  std::optional<std::vector<i4b>> lval{}; // logical defaults (0 or 1)
  const string_array *svals = nullptr;    // string defaults
  std::optional<std::string_view> sval{}; // one more string default
  std::optional<bool> required{};         // true by default
  std::optional<std::string_view> paired_with{};
  std::optional<bool> drop_from_facname{}; // false by default
};

struct model_arg_info {
  std::string name;
  i8b type = 0; // ot_col_type_* code; 0: the value is not checked
  i8b ndim = 0; // 0 scalar, 1 vector
  std::vector<wp> rval;
  std::vector<i8b> ival;
  std::vector<i4b> lval;
  string_array sval;
  bool has_default = false; // a default list of the argument's own type was given
  bool required = false;
  std::string paired_with;
  i8b paired_id = 0; // position from 1 of the paired argument, 0 when unpaired
  bool drop_from_facname = false;

  void mat_set(error_handler &eh, std::string_view arg_name, const mat_set_args &a = {});
  void mat_dump(std::string_view title, i8b level = 0) const;
  // Checks one supplied value (an argument entry of a call) against `type` and `ndim`; every
  // message it words itself begins with `prefix`.
  void mat_validate(error_handler &eh, const communication &ct, json_core &json, const json_value *value,
                    std::string_view prefix) const;
};

struct model_fun_info {
  std::string name; // empty: no catalogued function
  i8b nargs = 0;
  i8b nargs_required = 0;
  string_array where; // model parts a call may stand in; empty: every part but "response"
  bool in_fun = true;
  bool in_inter = true;
  farray1<model_arg_info> args; // allocated by mft_set, 1..nargs

  void mft_set(error_handler &eh, std::string_view fun_name, i8b n);
  void mft_reset();
  void mft_dump(std::string_view title) const;
  // Counts the required arguments and makes every pairing mutual.
  void mft_finalise(error_handler &eh);
  // Position from 1 of the first of the first `nargs` arguments called `arg_name`, 0 when none.
  i8b mft_get_arg_id(std::string_view arg_name) const;
  // Whether a call may stand where it stands; `call_text` opens every message.
  void mft_validate(error_handler &eh, std::string_view part, bool inside_function, bool inside_interaction,
                    std::string_view call_text) const;
};

namespace json_schema {
// The wording of a model part in messages.
std::string pretty_type(std::string_view part);
} // namespace json_schema

} // namespace ondrel
