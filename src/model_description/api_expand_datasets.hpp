// The data set descriptions of a job ("dataset" members of the root): their group statements become
// grouped columns.
#pragma once

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Every root child named "dataset", in order, through api_expand_dataset; stops at the first failure.
void api_expand_datasets(error_handler &eh, json_core &json, json_value *root);
// One data set description, rewritten in place.
void api_expand_dataset(error_handler &eh, json_core &json, json_value *dataset);

} // namespace ondrel
