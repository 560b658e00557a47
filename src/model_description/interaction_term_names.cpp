/*
 * Joins two names in a copy of the first, leaving both inputs unchanged.
 */
#include "model_description/interaction_term_names.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/text_compare.hpp"

namespace ondrel {

std::string combine_interaction_term_names(const communication &ct, std::string_view first,
                                           std::string_view second) {
  std::string name(first);
  const std::string_view sep = ct.var_sep_symbol;
  // Every string ends with an empty one, so without the first test an empty separator would
  // suppress the interaction symbol.
  if (sep.empty() || !rtrim_view(first).ends_with(sep))
    name += ct.interaction_symbol;
  name += second;
  return name;
}

} // namespace ondrel
