// The requests around the model: predict statements, Wald tests and the handling of missing values.
#pragma once

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// One predict statement rewritten in place: formula keys as term lists without duplicates, "present"
// as an array, "average" as term-values entries, and the classify with its levels attached.
void api_expand_predict(error_handler &eh, const communication &ct, json_core &json, json_value *predict);
// The classify array (term entries) as a flat array of factor names, a factor with levels becoming
// {"term_name", "values"}; `classify` follows its replacement. `levels` may be null.
void api_expand_predict_classify(error_handler &eh, json_core &json, json_value *&classify,
                                 json_value *levels);
// The "wald" request into the root "options" and "fown", then removed; nothing without a node.
void api_expand_wald(error_handler &eh, json_core &json, json_value *root, json_value *wald);
// The "na_action" request into the root "options" or the model's "sparse" part, then removed; nothing
// without a node.
void api_expand_na_action(error_handler &eh, const communication &ct, json_core &json, json_value *root,
                          json_value *na_action);

} // namespace ondrel
