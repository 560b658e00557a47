#include "model_description/api_process_model_function.hpp"

#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"

namespace ondrel {

void api_process_model_function(error_handler &eh, const communication &, json_core &json, json_value *,
                                json_value *, json_value *, std::string_view, bool, bool, bool &replaced,
                                bool) {
  eht_scope scope(eh, "API_PROCESS_MODEL_FUNCTION");
  replaced = false;
  report_not_built_yet(eh, "the processing of model-function calls");
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
