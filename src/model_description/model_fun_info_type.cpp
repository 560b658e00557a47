/*
 * Builds the description of a model function and checks calls and argument values against it.
 * mft_set sizes the argument list, mat_set fills each entry, and mft_finalise must follow once the
 * names are in place, because it resolves pairings by name and counts the required arguments.
 * After that, mft_validate judges where a call stands and mat_validate judges one supplied value.
 * Both checks leave the description unchanged and report through the handler.
 */
#include "model_description/model_fun_info_type.hpp"

#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/term_node_predicates.hpp"
#include "output/output_scalar_type.hpp"

#include <new>

namespace ondrel {

namespace {

// Whether one JSON value of kind `k` is a value of the type code.
bool valid_scalar(i8b type, json_kind k) {
  // An integer is accepted where a real is wanted, so 3 suits a real argument, but 3.5 does not
  // suit an integer one. A type code not listed accepts nothing.
  switch (type) {
  case ot_col_type_integer:
    return k == json_kind::integer;
  case ot_col_type_real:
    return k == json_kind::integer || k == json_kind::real;
  case ot_col_type_string:
    return k == json_kind::string;
  case ot_col_type_logical:
    return k == json_kind::logical;
  default:
    return false;
  }
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

} // namespace

// The entry is cleared first, so nothing survives from an earlier use, and `arg_name` must not be
// a view of this entry's own name.
void model_arg_info::mat_set(error_handler &eh, std::string_view arg_name, const mat_set_args &a) {
  *this = model_arg_info{};
  name = arg_name;
  type = a.type.value_or(0);
  ndim = a.ndim.value_or(0);
  required = a.required.value_or(true);
  drop_from_facname = a.drop_from_facname.value_or(false);
  if (a.ival) {
    ival = *a.ival;
    // Each list is stored whatever the type, but counts as a default only if it matches the type:
    // real defaults on an integer argument leave has_default false. A matching list that is empty
    // still counts.
    has_default = has_default || type == ot_col_type_integer;
  }
  if (a.rval) {
    rval = *a.rval;
    has_default = has_default || type == ot_col_type_real;
  }
  if (a.lval) {
    lval = *a.lval;
    has_default = has_default || type == ot_col_type_logical;
  }
  if (a.svals != nullptr) {
    sval.sat_append(eh, *a.svals);
    has_default = has_default || type == ot_col_type_string;
  }
  if (a.sval) {
    sval.sat_set(eh, *a.sval);
    if (eh.terminate)
      return;
    has_default = has_default || type == ot_col_type_string;
  }
  paired_with = a.paired_with.value_or("");
  // The position of the partner is not known yet; mft_finalise looks it up by name.
  paired_id = 0;
}

void model_arg_info::mat_dump(std::string_view title, i8b level) const {
  dump_title(title, true, false, level);
  pp_dump_character_scalar_noalloc("NAME", name, level + 1);
  pp_dump_character_scalar_noalloc("TYPE", ot_col_type_int_2_string(type, false, false), level + 1);
  pp_dump_integer_i8b_scalar("NDIM", ndim, level + 1);
  pp_dump_real_vector_noalloc("RVAL", rval, level + 1);
  pp_dump_integer_i8b_vector_noalloc("IVAL", ival, level + 1);
  pp_dump_logical_vector_noalloc("LVAL", std::span<const i4b>(lval), level + 1);
  pp_dump_string_vector("SVAL", sval.elements, level + 1);
  pp_dump_logical_scalar("HAS_DEFAULT", has_default, level + 1);
  pp_dump_logical_scalar("REQUIRED", required, level + 1);
  pp_dump_logical_scalar("DROP_FROM_FACNAME", drop_from_facname, level + 1);
  dump_title(title, true, true, level);
}

// Accepts a bare value, an object holding it under "value", or a formula object. A null value or a
// type code of 0 passes unchecked.
void model_arg_info::mat_validate(error_handler &eh, const communication &ct, json_core &json,
                                  const json_value *value, std::string_view prefix) const {
  eht_scope scope(eh, "MAT_VALIDATE");
  if (type == 0 || value == nullptr)
    return;
  const json_value *v = value;
  const bool formula = value->is_object() && jptr_is_formula(json, value);
  // A formula keeps the kind string, so it satisfies a string argument and fails one of another
  // type.
  json_kind k = json_kind::string;
  if (value->is_object() && !formula) {
    v = value->member("value");
    if (v == nullptr) {
      report_json_error(eh, {.key = "value", .json = &json, .jptr = value});
      return;
    }
  }
  if (!formula)
    k = v->kind();
  const std::string short_name = ot_col_type_int_2_string(type, false, true);
  std::string expected;
  bool element_failed = false;
  if (ndim == 0) {
    if (valid_scalar(type, k))
      return;
    const bool vowel =
        !short_name.empty() && std::string_view("aeiou").find(short_name[0]) != std::string::npos;
    expected = (vowel ? "an " : "a ") + short_name + " scalar";
  } else if (ndim == 1) {
    if (!formula && v->is_array()) {
      // The first unsuitable element ends the scan and its kind is kept for choosing the message.
      // An empty array has none and passes.
      for (const json_value *c = v->first_child(); c != nullptr; c = c->next())
        if (!valid_scalar(type, c->kind())) {
          k = c->kind();
          element_failed = true;
          break;
        }
      if (!element_failed)
        return;
    } else if (valid_scalar(type, k)) {
      return;
    }
    expected = "a vector of " + short_name + "s";
  } else {
    eh.eht_add({.message = std::string(prefix) +
                           "triggered an unexpected value for ndim, NDIM = " + std::to_string(ndim),
                .etype = ehs_internal});
    return;
  }
  std::string message(prefix);
  // The order matters: a formula must be dealt with before the string branch, because that branch
  // reads v as a string while v is still the formula object. For a real scalar, a valid variable
  // name passes here, whereas true gets the "expected" message.
  if (k == json_kind::string && formula) {
    message += "an invalid formula was supplied for argument" + quoted(name);
  } else if (k == json_kind::string && !element_failed) {
    // A text where a number or a logical is expected names a data variable.
    if (is_valid_variable_name(ct, v->string_value()))
      return;
    message += "an invalid variable name was supplied for argument " + quoted(name);
  } else {
    // A text inside an array is a wrong element like any other.
    message += "expected " + expected + " for argument " + quoted(name);
  }
  eh.eht_add({.message = message, .ecode = ehc_invalid_syntax});
}

// On return the entries exist but are empty, and the caller fills them with mat_set. A negative
// `n` allocates no entries.
void model_fun_info::mft_set(error_handler &eh, std::string_view fun_name, i8b n) {
  *this = model_fun_info{};
  eht_scope scope(eh, "MFT_SET");
  mft_reset();
  try {
    args.allocate(1, std::max<i8b>(n, 0));
  } catch (const std::bad_alloc &) {
    // The name is set only after the allocation succeeds, so a failure leaves a nameless
    // description, which mft_validate reports as an unrecognised function.
    args.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  name = fun_name;
  nargs = n;
}

// The empty list of parts and the two true flags are the permissive defaults; restrictions have to
// be set after this call.
void model_fun_info::mft_reset() {
  name.clear();
  nargs = 0;
  nargs_required = 0;
  args.deallocate();
  where.sat_empty();
  in_fun = true;
  in_inter = true;
}

void model_fun_info::mft_dump(std::string_view title) const {
  dump_title(title, true, false, 0);
  pp_dump_character_scalar_noalloc("NAME", name, 1);
  if (args.allocated()) {
    pp_dump_integer_i8b_scalar("NARGS", nargs, 1);
    pp_dump_integer_i8b_scalar("NARGS_REQUIRED", nargs_required, 1);
    // The loop follows the allocated size, not `nargs`, so every entry that exists is shown.
    for (i8b k = 1; k <= args.size(); ++k)
      args(k).mat_dump("Argument " + std::to_string(k), 1);
  } else {
    pp_dump_character_scalar_noalloc("NARGS", "0 (ARGS is not allocated)", 1);
  }
  pp_dump_string_vector("WHERE", where.elements, 1);
  pp_dump_logical_scalar("IN_FUN", in_fun, 1);
  pp_dump_logical_scalar("IN_INTER", in_inter, 1);
  dump_title(title, true, true, 0);
}

void model_fun_info::mft_finalise(error_handler &eh) {
  eht_scope scope(eh, "MFT_FINALISE");
  // The count restarts from 0, so calling this again does not add to an earlier total.
  nargs_required = 0;
  const i8b n = args.allocated() ? std::min(nargs, args.size()) : 0;
  for (i8b k = 1; k <= n; ++k) {
    model_arg_info &a = args(k);
    if (a.required)
      ++nargs_required;
    // The required count comes before this test so that unpaired arguments are counted too. An
    // argument already paired from the other side is skipped.
    if (is_blank(a.paired_with) || a.paired_id != 0)
      continue;
    const i8b j = mft_get_arg_id(a.paired_with);
    if (j == 0) {
      eh.eht_add({.message = "could not find argument " + a.paired_with, .etype = ehs_internal});
      // Clearing the unknown name leaves the argument unpaired and keeps a later call from
      // reporting it again.
      a.paired_with.clear();
      continue;
    }
    // Naming the partner on one side is enough: if argument 1 names argument 2, their paired_id
    // values become 2 and 1, and argument 2 is skipped when the loop reaches it.
    a.paired_id = j;
    model_arg_info &b = args(j);
    if (b.paired_id != 0)
      eh.eht_add(
          {.message = b.name + " is already paired to  " + args(b.paired_id).name, .etype = ehs_internal});
    b.paired_id = k;
    b.paired_with = a.name;
  }
}

i8b model_fun_info::mft_get_arg_id(std::string_view arg_name) const {
  // The smaller of the two sizes bounds the search, so it stays inside the allocated entries;
  // trailing blanks in names are ignored.
  const i8b n = args.allocated() ? std::min(nargs, args.size()) : 0;
  for (i8b k = 1; k <= n; ++k)
    if (equal_trimmed(args(k).name, arg_name))
      return k;
  return 0;
}

// A blank name ends the check at once, but the later tests are independent, so one call can
// produce up to three messages.
void model_fun_info::mft_validate(error_handler &eh, std::string_view part, bool inside_function,
                                  bool inside_interaction, std::string_view call_text) const {
  const auto fail = [&](std::string_view what) {
    eh.eht_add({.message = std::string(call_text) + std::string(what), .ecode = ehc_invalid_syntax});
  };
  if (is_blank(name)) {
    fail(" is not a recognised model function");
    return;
  }
  // With an empty list the block is entered only for "response"; the loop then finds nothing and
  // the call is refused. Other parts skip the block and are allowed.
  if (where.sat_size() > 0 || equal_trimmed(part, "response")) {
    bool allowed = false;
    for (i8b k = 1; k <= where.sat_size() && !allowed; ++k)
      allowed = equal_trimmed(where.elements(k).text.value_or(""), part);
    if (!allowed)
      fail(" is not valid in the " + json_schema::pretty_type(part) + " part of the model");
  }
  if (!in_fun && inside_function)
    fail(" can not be used as an argument to a function call");
  if (!in_inter && inside_interaction)
    fail(" can not be used as part of an interaction");
}

// A known part comes back without trailing blanks, while an unknown one such as "other" gives
// "<UNKNOWN:other>", so a message can still be worded.
std::string json_schema::pretty_type(std::string_view part) {
  for (std::string_view known : {"fixed", "random", "sparse", "response", "residual"})
    if (equal_trimmed(part, known))
      return std::string(known);
  return "<UNKNOWN:" + std::string(rtrim_view(part)) + ">";
}

} // namespace ondrel
