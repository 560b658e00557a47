// Model-function calls as terms of the model. Until the catalogue-driven reading of calls is in,
// a call is refused plainly rather than read wrongly.
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/reader/model_terms.hpp"
#include "model_description/term_names.hpp"

#include <string>

namespace ondrel {

void add_function_from_jptr(error_handler &eh, const communication &ct, std::string_view /*part*/,
                            json_core &json, const json_value *term, i8b &factor, model_tables & /*mt*/,
                            i8b & /*trait_count*/, i8b /*passthrough*/, i8b *recurse_lvl,
                            initial_values * /*ivs*/, const user_dataset_store * /*udst*/) {
  eht_scope scope(eh, "ADD_FUNCTION_FROM_JPTR");
  factor = 0;
  if (recurse_lvl != nullptr)
    *recurse_lvl = 0;
  std::string f;
  get_facname_from_jptr(eh, ct, json, term, f);
  report_not_built_yet(eh, "reading the model-function term " + f);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
