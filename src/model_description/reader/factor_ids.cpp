/*
 * Turns references to factors in the job JSON into positions in the caller's table of names. A
 * single value may be a number or a name, and a name is put into standard formula form before the
 * lookup; a formula is walked term by term, with each name built from its node and then looked up.
 * Position 0 means no factor throughout. Both JSON readers finish by passing pending JSON errors
 * to the error handler.
 */
#include "model_description/reader/factor_ids.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/standardise_formula_string.hpp"
#include "model_description/term_names.hpp"

namespace ondrel {

// The caller's choice of a.found decides how failure shows: with it, a missing path or unknown
// factor just sets it to false; without it, an unknown factor is an error.
void get_factor_id_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                             const json_value *node, i8b n_factors, std::span<const std::string> names,
                             i8b &id, const factor_id_args &a) {
  eht_scope scope(eh, "GET_FACTOR_ID_FROM_JPTR");
  id = 0;
  const json_value *value = node;
  if (a.path && !a.path->empty()) {
    bool exists = false;
    value = json.get(node, *a.path, &exists);
    // Without found or report_missing_path, a missing path is silent and leaves id at 0. is_number
    // is not written on this route.
    if (!exists || value == nullptr) {
      if (a.found != nullptr)
        *a.found = false;
      else if (a.report_missing_path)
        report_json_error(eh, {.message = "unable to read value",
                               .key = *a.path,
                               .kind = json_error_unrecognised_value,
                               .terminate = true,
                               .json = &json,
                               .jptr = node});
      parse_any_json_errors(eh, json);
      return;
    }
  }
  std::string text;
  json.get_text(value, text);
  // The replacement happens before the number test, so a default text may itself be a position or
  // a name.
  if (a.default_text && rtrim_view(text) == json_blank_value)
    text = *a.default_text;

  // The text decides, so a name that reads as an integer is treated as a position. With n_factors
  // = 5, "3" gives 3 and "7" gives 0.
  i8b number = 0, status = 0;
  to_value_integer_i8b(text, number, false, &status);
  const bool is_number = status == 0;
  if (is_number) {
    // A number is a position in the caller's table: one outside it names no factor.
    id = number >= 1 && number <= n_factors ? number : 0;
  } else {
    std::string standard;
    standardise_formula_string(eh, ct, text, standard);
    id = get_factor_id(n_factors, names, standard);
  }
  if (a.is_number != nullptr)
    *a.is_number = is_number;
  if (a.found != nullptr)
    *a.found = id != 0;
  else if (id == 0)
    report_json_error(eh, {.message = "unable to find a factor called " + text,
                           .kind = json_error_unrecognised_value,
                           .terminate = true,
                           .json = &json,
                           .jptr = value});
  parse_any_json_errors(eh, json);
}

// The name is looked up as given, so the caller must standardise it first. With the context "in
// predict average statement" the message reads "invalid term supplied in predict average
// statement, foo is unknown".
i8b get_term_id_or_report(error_handler &eh, std::string_view name, i8b n_factors,
                          std::span<const std::string> names, std::optional<std::string_view> context) {
  const i8b k = get_factor_id(n_factors, names, name);
  if (k != 0)
    return k;
  std::string message = "invalid term supplied";
  if (context && !is_blank(*context))
    message += " " + std::string(*context);
  eh.eht_add({.message = message + ", " + std::string(name) + " is unknown", .ecode = ehc_invalid_syntax});
  return 0;
}

void get_term_ids_from_formula_jptr(error_handler &eh, const communication &ct, json_core &json,
                                    const json_value *formula, farray1<i8b> &ids, i8b n_factors,
                                    std::span<const std::string> names,
                                    std::optional<std::string_view> context) {
  eht_scope scope(eh, "GET_TERM_IDS_FROM_FORMULA_JPTR");
  // Old ids are released first, so a failed allocation does not leave a previous list behind.
  ids.deallocate();
  const json_value *terms = formula != nullptr && formula->is_object() ? formula->member("terms") : nullptr;
  if (terms == nullptr && formula != nullptr && formula->is_array())
    terms = formula;
  // A null formula, or an object without "terms", counts as zero terms and is not an error.
  const i8b n = terms != nullptr ? terms->child_count() : 0;
  if (!alloc_guarded(eh, n, n, sizeof(i8b), [&] { ids.allocate(1, n); }))
    return;
  i8b i = 0;
  for (const json_value *term = terms != nullptr ? terms->first_child() : nullptr; term != nullptr;
       term = term->next()) {
    std::string name;
    get_facname_from_jptr(eh, ct, json, term, name);
    const i8b k = get_term_id_or_report(eh, name, n_factors, names, context);
    // The array keeps its length n after this break. If the second of three terms is unknown, only
    // ids(1) was filled, so callers must check the error handler before using the list.
    if (k == 0)
      break;
    ids(++i) = k;
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
