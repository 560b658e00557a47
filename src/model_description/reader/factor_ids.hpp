// Factor numbers of the terms that job items name inside the canonical job JSON: one factor given by
// number or by name (model options, data filters, run options), or every term of a formula (predict
// statements). Numbers are positions from 1 in the caller's table of factor names; 0 is no factor.
#pragma once

#include "foundation/farray.hpp"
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

struct factor_id_args {
  std::optional<std::string_view> path{};         // the value is the node at this path below `node`
  bool *found = nullptr;                          // out: a factor was found; nothing is reported
  bool report_missing_path = false;               // a missing path is an error ("unable to read value")
  bool *is_number = nullptr;                      // out: the value was given as a number
  std::optional<std::string_view> default_text{}; // stands for "NoValueSupplied"
};

// A number is taken as the factor number and must lie in 1..n_factors; a name is looked up in its
// standard formula form. An unknown factor is "unable to find a factor called " + the text as given
// (code 1007), unless `found` is asked for.
void get_factor_id_from_jptr(error_handler &eh,                  // in/out: messages
                             const communication &ct,            // in: the front end's symbols
                             json_core &json,                    // in/out: pending errors
                             const json_value *node,             // in
                             i8b n_factors,                      // in
                             std::span<const std::string> names, // in: the caller's factor names
                             i8b &id,                            // out
                             const factor_id_args &a = {});

// The factor number of a term named `name` (in its standard form) among `names`; 0, with "invalid term
// supplied" (code 6, the context named when it is not blank) when there is none.
i8b get_term_id_or_report(error_handler &eh, std::string_view name, i8b n_factors,
                          std::span<const std::string> names, std::optional<std::string_view> context);

// The factor number of every term of a formula node (its "terms", or the node itself when it is an
// array), in order. The first unknown term stops the list with "invalid term supplied" (code 6), the
// context (a statement such as "in predict average statement") named when it is not blank.
void get_term_ids_from_formula_jptr(error_handler &eh, const communication &ct, json_core &json,
                                    const json_value *formula, farray1<i8b> &ids, i8b n_factors,
                                    std::span<const std::string> names,
                                    std::optional<std::string_view> context = {});

} // namespace ondrel
