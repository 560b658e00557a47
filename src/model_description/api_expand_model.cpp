#include "model_description/api_expand_model.hpp"

#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"

namespace ondrel {

void api_expand_model(error_handler &eh, const communication &, json_core &json, json_value *model,
                      json_value *, json_value *, bool) {
  eht_scope scope(eh, "API_EXPAND_MODEL");
  if (model == nullptr)
    report_json_error(eh, {.key = "model", .kind = json_error_missing_key});
  else
    report_not_built_yet(eh, "the expansion of the model");
  parse_any_json_errors(eh, json);
}

void api_expand_model_parts(error_handler &eh, const communication &, json_core &, json_value *, json_value *,
                            json_value *, std::string_view, bool, bool, bool) {
  eht_scope scope(eh, "API_EXPAND_MODEL_PARTS");
  report_not_built_yet(eh, "the expansion of a model part");
}

} // namespace ondrel
