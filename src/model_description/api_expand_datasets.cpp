#include "model_description/api_expand_datasets.hpp"

#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"

namespace ondrel {

void api_expand_datasets(error_handler &eh, json_core &json, json_value *root) {
  eht_scope scope(eh, "API_EXPAND_DATASETS");
  for (json_value *c = root == nullptr ? nullptr : root->first_child(); c != nullptr && !eh.terminate;
       c = c->next())
    if (c->name() == "dataset")
      api_expand_dataset(eh, json, c);
  parse_any_json_errors(eh, json);
}

void api_expand_dataset(error_handler &eh, json_core &, json_value *) {
  eht_scope scope(eh, "API_EXPAND_DATASET");
  report_not_built_yet(eh, "the expansion of data set descriptions");
}

} // namespace ondrel
