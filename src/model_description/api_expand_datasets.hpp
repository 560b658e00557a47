// The data set descriptions of a job ("dataset" members of the root): their group statements become
// grouped columns, and the column of a named variable is looked up.
#pragma once

#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Every root child named "dataset", in order, through api_expand_dataset; stops at the first failure.
void api_expand_datasets(error_handler &eh, json_core &json, json_value *root);
// One data set description, rewritten in place.
void api_expand_dataset(error_handler &eh, json_core &json, json_value *dataset);

// The data set's "group" statements ({"id": [name or column, ...], ...}) become group variables: the
// entry of each statement's first member is renamed to the identifier, its "user_column_number" made
// the list of the members' columns and "group" their count; the other members' entries and "group"
// go. Every variable gets its "user_column_number" (its position) when the data set has groups. On an
// error the rewrite stops where it is: entries already changed or marked for deletion stay so.
void l_api_process_group(error_handler &eh, json_core &json, json_value *dataset);

// The position from 1 of the first entry of `variables` named `name` (trailing blanks ignored),
// negated when that entry is marked for deletion, 0 when none; `entry` gets the entry or null.
void api_find_var_colno(error_handler &eh, json_core &json,
                        const json_value *variables,   // in: a "variables" array
                        std::string_view name,         // in
                        i8b *position = nullptr,       // out
                        json_value **entry = nullptr); // out

// "number_of_levels" above 1 replaces `nlevels` (1 or less leaves it); without "number_of_levels" the
// count of "factor_labels" replaces it, whatever it is; otherwise it stays.
void update_number_of_levels(error_handler &eh,          // in/out: messages
                             json_core &json,            // in/out
                             const json_value *variable, // in: a variable description
                             i8b &nlevels);              // in/out

} // namespace ondrel
