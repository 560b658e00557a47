// The requests around the model: predict statements, Wald tests and the handling of missing values.
#pragma once

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// One predict request object, expanded in place.
void api_expand_predict(error_handler &eh, const communication &ct, json_core &json, json_value *predict);
// The "wald" request into the job's options; nothing without a node.
void api_expand_wald(error_handler &eh, json_core &json, json_value *root, json_value *wald);
// The "na_action" request into the model options or the "sparse" part; nothing without a node.
void api_expand_na_action(error_handler &eh, const communication &ct, json_core &json, json_value *root,
                          json_value *na_action);

} // namespace ondrel
