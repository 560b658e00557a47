// The name of the interaction of two factors, in the syntax of the front end.
#pragma once

#include <string>
#include <string_view>

namespace ondrel {

struct communication;

// first + interaction symbol + second, or first + second when first (trailing blanks aside) already
// ends with the variable separator "!". The names are joined as given, blanks included.
std::string combine_interaction_term_names(const communication &ct, std::string_view first,
                                           std::string_view second);

} // namespace ondrel
