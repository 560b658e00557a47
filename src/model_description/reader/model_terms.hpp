// The terms of the canonical JSON model turned into factors of the factor table: the dispatch by
// kind of term node, interactions, the special and plain terms, model-function calls, and the
// constraint code of a term.
//
// The add routines share one argument list. Each sets `factor` to the number of the factor standing
// for the term, appending the factors it needs when the term is new (a term is found again by its
// user-facing name). `recurse_lvl` is the repeat counter of a term that expands into several factors:
// the caller sets it to 1 and calls again while it comes back 1 or more; a term that does not expand
// sets it to 0. Callers test the handler after each call; factors appended before an error stay.
#pragma once

#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct initial_values;
struct ivalue_data;
struct user_dataset_store;
struct ainv_mtxs;
class json_core;
class json_value;

// An interaction to add_interaction_from_jptr, a model-function call to add_function_from_jptr, any
// other term to add_special_term_from_jptr.
void add_term_from_jptr(error_handler &eh,                        // in/out: messages
                        const communication &ct,                  // in: the front end's symbols
                        std::string_view part,                    // in: "fixed", "random", ...
                        json_core &json,                          // in/out: pending errors
                        const json_value *term,                   // in: the term node
                        i8b &factor,                              // out
                        model_tables &mt,                         // in/out: the factor table
                        i8b &trait_count,                         // in/out: raised by "mu"
                        i8b passthrough,                          // in: handed to the function factors
                        i8b *recurse_lvl = nullptr,               // in/out: repeat counter
                        initial_values *ivs = nullptr,            // in/out: initial values of the terms
                        const user_dataset_store *udst = nullptr, // in: data sets for initial values
                        const ainv_mtxs *known = nullptr);        // in: known matrices for giv() terms

// A model-function call: a variance model on the factor (or size) of its first argument, "zero",
// "out", or a design function completed by new_ox_nextfact; at() and sat() without one level add one
// factor per level, one per call. Initial values on its first argument go to `ivs`. A giv() design
// term is checked against `known`; without a store (null) it answers "not implemented" (code 4).
void add_function_from_jptr(error_handler &eh, const communication &ct, std::string_view part,
                            json_core &json, const json_value *term, i8b &factor, model_tables &mt,
                            i8b &trait_count, i8b passthrough, i8b *recurse_lvl = nullptr,
                            initial_values *ivs = nullptr, const user_dataset_store *udst = nullptr,
                            const ainv_mtxs *known = nullptr);

// An interaction: each member added as a term, then combined from the right into factors of two
// parts ("a:b:c" appends "b:c", then "a:b:c"). At most one member may expand; each call adds one
// expansion. An empty "interaction" array is refused (code 6).
void add_interaction_from_jptr(error_handler &eh, const communication &ct, std::string_view part,
                               json_core &json, const json_value *term, i8b &factor, model_tables &mt,
                               i8b &trait_count, i8b passthrough, i8b *recurse_lvl = nullptr,
                               initial_values *ivs = nullptr, const user_dataset_store *udst = nullptr,
                               const ainv_mtxs *known = nullptr);

// A factor already in the table (its constraint code taken from the term), or one of the reserved
// names ("mv", "mu", the trait name, "units"); any other name is an unknown term (code 6).
void add_special_term_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                                const json_value *term, i8b &factor, model_tables &mt, i8b &trait_count);

// The constraint code of a term from its one-letter "ps_constraints" (1 when absent or longer); a
// letter that is no constraint code is refused and gives 0.
void get_gmcstr(error_handler &eh, json_core &json, const json_value *term, i8b &code);

// Re-labels an initial-value entry stored under the user-facing name `f` of an interaction with the
// engine's name `g` of its factor, and its partial term with the matching part of `g`.
void l_fudge_initial_values(const communication &ct, ivalue_data &e, std::string_view f, std::string_view g);

} // namespace ondrel
