/*
 * Stores one named result together with a type code that decides which value field counts, and
 * writes it as JSON or as a dump. Setting a value fixes the code, and every later output branches
 * on it. The two text functions build a temporary tree through the matching add function: one
 * describes the scalar with its type, the other holds just the value.
 */
#include "output/output_scalar_type.hpp"

#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "output/code_names.hpp"
#include "output/output_json_members.hpp"

#include <array>

namespace ondrel {

namespace {

// Both tables are indexed by the type code, so their order must follow the ot_col_type constants:
// entry 2 is the name of ot_col_type_real.
constexpr std::array<std::string_view, 6> long_names{"ot_col_type_unknown", "ot_col_type_integer",
                                                     "ot_col_type_real",    "ot_col_type_string",
                                                     "ot_col_type_logical", "ot_col_type_json"};
constexpr std::array<std::string_view, 6> short_names{"unknown", "integer", "real",
                                                      "string",  "logical", "JSON"};

} // namespace

std::string ot_col_type_int_2_string(i8b code, std::optional<bool> with_code,
                                     std::optional<bool> short_form) {
  const bool short_ = short_form.value_or(false);
  // Code 2 gives "ot_col_type_real (2)" by default and "real" in short form, because the code is
  // appended by default only to long names.
  return code_to_name(short_ ? short_names : long_names, code, with_code.value_or(!short_));
}

i8b ot_col_type_string_2_int(std::string_view text) {
  // "ot_col_type_unknown" gives 0 like any other text.
  return name_to_code(long_names, text, ot_col_type_unknown, 1);
}

// Only the chosen field is written; the others keep what an earlier call left, which does no harm
// as readers go by `type`. With rval 1.5 and ival 3 both given, rval is stored, the type becomes 2
// and ival stays as it was.
void output_scalar::ost_set_value(std::string_view scalar_name, const ost_value_args &v) {
  name.emplace(scalar_name);
  type = ot_col_type_unknown;
  if (v.rval) {
    rval = *v.rval;
    type = ot_col_type_real;
  } else if (v.ival) {
    ival = *v.ival;
    type = ot_col_type_integer;
  } else if (v.sval) {
    sval.emplace(*v.sval);
    type = ot_col_type_string;
  }
  // Applied last so that it wins over the implied code. This is how a text becomes a JSON scalar:
  // sval is stored with type 5 instead of 3.
  if (v.type)
    type = *v.type;
}

namespace {

// The value member of a scalar; false when its type has no value form.
bool add_value_member(json_core &json, json_value *parent, std::string_view member, const output_scalar &s) {
  switch (s.type) {
  case ot_col_type_integer:
    json.add(parent, member, s.ival);
    return true;
  case ot_col_type_real:
    json.add(parent, member, s.rval);
    return true;
  case ot_col_type_string:
  case ot_col_type_json:
    // An unset text is written as an empty string, so the member is still present.
    json.add(parent, member, std::string_view(s.sval ? *s.sval : std::string()));
    return true;
  default:
    return false;
  }
}

} // namespace

void output_scalar::ost_add_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                                    std::optional<bool> include_value) const {
  eht_scope scope(eh, "OST_ADD_TO_JPTR");
  if (json_value *obj =
          add_object_or_root(json, parent, name ? std::string_view(*name) : std::string_view())) {
    // The long name without its code is the form ot_col_type_string_2_int can turn back into the
    // number.
    json.add(obj, "type", ot_col_type_int_2_string(type, false));
    // The result is ignored here: a type without a value form just yields an object with no
    // "value" member, whereas ost_add_value_to_jptr reports it as an error.
    if (include_value.value_or(false))
      add_value_member(json, obj, "value", *this);
  }
  parse_any_json_errors(eh, json);
}

void output_scalar::ost_add_value_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                                          std::optional<std::string_view> member_name) const {
  eht_scope scope(eh, "OST_ADD_VALUE_TO_JPTR");
  // An explicit member name wins over the scalar's own, and an unnamed scalar falls back to an
  // empty name.
  std::string_view member = member_name ? *member_name : name ? std::string_view(*name) : std::string_view();
  if (!add_value_member(json, parent, member, *this))
    eh.eht_add(
        {.message = "unexpected scalar type: " + ot_col_type_int_2_string(type), .etype = ehs_internal});
  parse_any_json_errors(eh, json);
}

std::string output_scalar::ost_to_jstr(error_handler &eh, std::optional<bool> include_value) const {
  eht_scope scope(eh, "OST_TO_JSTR");
  json_core json;
  json_value *root = nullptr;
  ost_add_to_jptr(eh, json, root, include_value);
  // ost_add_to_jptr was given a null root and so made a new one, which is owned from here on.
  json_tree owner(root);
  if (root == nullptr)
    return {};
  std::string text = standardise_jstr(json.serialize(root));
  parse_any_json_errors(eh, json);
  return text;
}

std::string output_scalar::ost_value_to_jstr(error_handler &eh) const {
  eht_scope scope(eh, "OST_VALUE_TO_JSTR");
  json_core json;
  // The root is made beforehand because ost_add_value_to_jptr adds to an existing parent and never
  // creates one. For a logical or unknown type the object stays empty and the internal error is
  // added.
  json_tree root(json.create_object("TOP_LEVEL"));
  ost_add_value_to_jptr(eh, json, root.get());
  std::string text = json.serialize(root.get());
  parse_any_json_errors(eh, json);
  return text;
}

void output_scalar::ost_dump(std::optional<i8b> indent, std::optional<std::string_view> label) const {
  const i8b level = indent.value_or(0);
  if (label)
    dump_title(*label, true, false, level);
  pp_dump_character_scalar("NAME", name, level);
  pp_dump_character_scalar_noalloc("TYPE", ot_col_type_int_2_string(type), level);
  // Prints just the field the type selects, so a leftover value in another field does not show;
  // logical and unknown scalars show name and type alone.
  switch (type) {
  case ot_col_type_integer:
    pp_dump_integer_i8b_scalar("IVAL", ival, level);
    break;
  case ot_col_type_real:
    pp_dump_real_scalar("RVAL", rval, level);
    break;
  case ot_col_type_string:
  case ot_col_type_json:
    pp_dump_character_scalar("SVAL", sval, level);
    break;
  default:
    break;
  }
  if (label)
    dump_title(*label, true, true, level);
}

} // namespace ondrel
