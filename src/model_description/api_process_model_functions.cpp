/*
 * Visits a term tree depth first and passes each model-function call below the given term to a
 * processor, stopping as soon as eh.terminate is set. The given term itself is not tested, only
 * its descendants, and a null term is accepted.
 */
#include "model_description/api_process_model_function.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/term_node_predicates.hpp"

namespace ondrel {

namespace {

// Recursion follows the depth of the tree, which the parser bounds.
void walk(error_handler &eh, const communication &ct, json_core &json, json_value *term,
          json_value *model_options, json_value *root, std::string_view part_name, bool inside_function,
          bool inside_interaction, bool full, model_function_processor process) {
  // By position, with the count read again at every step: a rewrite may replace or remove the child.
  for (std::int64_t k = 0; k < term->child_count();) {
    // Here k counts the children already handled. With children a, offset(x), b, the call is
    // reached at k = 2; its removal sets k back to 1, and the next pass fetches b as child 2.
    json_value *child = term->child(++k);
    if (jptr_is_function(json, child)) {
      bool replaced = false;
      process(eh, ct, json, child, model_options, root, part_name, inside_function, inside_interaction,
              replaced, full);
      if (eh.terminate)
        return;
      if (replaced)
        --k;
    } else {
      // The flag is passed by value, so it holds for everything below an interaction but not for
      // its siblings.
      walk(eh, ct, json, child, model_options, root, part_name, inside_function,
           inside_interaction || jptr_is_interaction(json, child), full, process);
      if (eh.terminate)
        return;
    }
  }
}

} // namespace

void api_process_model_functions(error_handler &eh, const communication &ct, json_core &json,
                                 json_value *term, json_value *model_options, json_value *root,
                                 std::string_view part_name, bool inside_function, bool inside_interaction,
                                 bool full, model_function_processor process) {
  eht_scope scope(eh, "API_PROCESS_MODEL_FUNCTIONS");
  if (term != nullptr)
    walk(eh, ct, json, term, model_options, root, part_name, inside_function, inside_interaction, full,
         process);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
