#include "model_description/api_expand_requests.hpp"

#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"

namespace ondrel {

void api_expand_predict(error_handler &eh, const communication &, json_core &json, json_value *) {
  eht_scope scope(eh, "API_EXPAND_PREDICT");
  report_not_built_yet(eh, "the expansion of predict statements");
  parse_any_json_errors(eh, json);
}

void api_expand_wald(error_handler &eh, json_core &json, json_value *, json_value *wald) {
  eht_scope scope(eh, "API_EXPAND_WALD");
  if (wald != nullptr)
    report_not_built_yet(eh, "the expansion of wald requests");
  parse_any_json_errors(eh, json);
}

void api_expand_na_action(error_handler &eh, const communication &, json_core &json, json_value *,
                          json_value *na_action) {
  eht_scope scope(eh, "API_EXPAND_NA_ACTION");
  if (na_action != nullptr)
    report_not_built_yet(eh, "the expansion of na_action requests");
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
