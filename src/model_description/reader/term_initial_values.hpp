// Starting values and constraints that a model-function call carries on its first argument, saved in
// the job's initial-value store under the whole model term and the call.
#pragma once

#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct initial_values;
struct user_dataset_store;
class json_core;
class json_value;

// The node standing directly in the "terms" of a formula or in a linked group that holds `node`; null
// when there is none, or when it or a node on the way up is marked "drop".
void get_root_term_node(error_handler &eh, json_core &json, const json_value *node, const json_value *&root);

// Appends an entry for the call object `call` named `f` when its first argument carries any of
// "values", "coord", "use", "ps_constraints", "eq_constraints", "subsection", "sing".
void save_initial_values(error_handler &eh, const communication &ct, json_core &json, const json_value *call,
                         std::string_view f, initial_values &ivs, const user_dataset_store *udst = nullptr);

} // namespace ondrel
