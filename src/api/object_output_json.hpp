// Output by identifier: the JSON text that an output identifier names in an object's output store,
// its messages or its options. Common to both object kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table_store;
struct odr_options;
struct string_array;

// Splits the identifier at ":" and answers its first way of answering (keywords, then table names,
// then scalar names). A request that is not met in full is an error, or with the prefix "OPTIONAL"
// the empty text. `options` and `parts` are given for a model-fit object only: "CURRENT_OPTIONS" is
// answered from the options, and an "INPUT_JSON" request leaves the answer unset and its parts in
// `parts` for the object to answer.
void object_output_json(error_handler &eh, std::string_view identifier, std::optional<std::string> &answer,
                        const output_table_store &otst, const error_handler &object_eht,
                        const odr_options *options = nullptr, string_array *parts = nullptr);

} // namespace ondrel
