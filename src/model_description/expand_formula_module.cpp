#include "model_description/expand_formula_module.hpp"

#include "model_description/not_built_yet.hpp"

namespace ondrel {

std::string expand_formula(error_handler &eh, const communication &, std::string_view) {
  eht_scope scope(eh, "expand_formula");
  report_not_built_yet(eh, "the expansion of brackets and function calls in model formulae");
  return "*** Error in formula ***";
}

} // namespace ondrel
