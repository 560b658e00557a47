// Formula and function-call texts of the job become the term trees every later reader of the model
// walks. The forms made here:
//   formula node     {"terms": [entry, ...]}                     a model part expanded from a string
//   term list        [entry, ...] under a name (or the parent array itself)
//   plain value      integer, real or string; a vector text becomes an array of such values
//   interaction      {"interaction": [factor, ...]}              two or more factors
//   drop entry       {"term_name"|"function"|"interaction": ..., "drop": true}   a leading minus
//   function node    {"name": f, "arguments": [argument, ...]}
//   linked node      {"linked": [entry, ...]}                    a str(...) call
//   named argument   {"name": k, "value": entry}                 k = value inside a call
// The term first, "drop" after it and never false. The intercept is the plain value "mu": the number 1
// of a fixed formula becomes it, -1 a drop entry of it; no other number stands in a model part.
//
// The routines call each other for argument values and for the bodies of str and dsum; calls nested
// deeper than max_call_nesting are refused, so hostile texts cannot exhaust the stack.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct string_array;
class json_core;
class json_value;

inline constexpr int max_call_nesting = 100;

// "response", "fixed", "random", "sparse" or "residual": their terms go in a formula node.
bool is_model_part_name(std::string_view name);

// The terms of `formula` added to a container under `parent`: the new array "linked" for the name
// "linked"; for the model parts ("response", "fixed", "random", "sparse", "residual") the array
// "terms" of the object `name` (found or made); otherwise the parent itself when it is an array, else
// its array `name`. `use_object`, when given, overrides the object choice (the list name stays).
// `out` receives the object or array that got the entries; a formula without terms makes nothing.
void api_formula_string_to_jptr(error_handler &eh,                    // in/out: messages
                                const communication &ct,              // in: the front end's symbols
                                json_core &json,                      // in/out
                                json_value *parent,                   // in/out
                                std::string_view formula,             // in: as the user wrote it
                                std::string_view name,                // in: also the model-part name
                                json_value **out = nullptr,           // out
                                std::optional<bool> use_object = {}); // in

// The term at `index` (from 1) of `terms` added to `container`: a plain value or call, a drop entry, or
// an interaction entry, made under `member_name` ("TEMP_NAME" for the wrapper objects when absent).
void api_add_interaction_or_term_to_json(error_handler &eh, const communication &ct,
                                         const string_array &terms, // in
                                         i8b index,                 // in
                                         json_core &json,
                                         json_value *container,                             // in/out
                                         std::string_view part_name,                        // in
                                         std::optional<std::string_view> member_name = {}); // in

// One factor added to `container`: a call through api_function_string_to_jptr (named "function"
// when no member name is given), any other text as its simplest JSON value ("term_name"), checked as a
// variable name unless it is a number, a quoted text or a vector.
void api_add_term_to_json(error_handler &eh, const communication &ct,
                          std::string_view text, // in
                          json_core &json,
                          json_value *container,                             // in/out
                          std::string_view part_name,                        // in
                          std::optional<std::string_view> member_name = {}); // in

// The function node of the call `text`, unattached and owned by the caller (null when the text is
// blank or is no call); on an error in its arguments the node holds those handled before it.
void api_function_string_to_jptr(error_handler &eh, const communication &ct,
                                 std::string_view text, // in
                                 json_core &json,
                                 json_value *&out,                                // out
                                 std::string_view part_name,                      // in
                                 std::optional<std::string_view> node_name = {}); // in: "function"

} // namespace ondrel
