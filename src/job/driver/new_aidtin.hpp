// The intake of the variable descriptions of a data set. For now the one step the host-facing
// rewrite of data sets shares with it: the number of levels a description gives.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// "number_of_levels" above 1 replaces `nlevels` (1 or less leaves it); without "number_of_levels" the
// count of "factor_labels" replaces it, whatever it is; otherwise it stays.
void update_number_of_levels(error_handler &eh,          // in/out: messages
                             json_core &json,            // in/out
                             const json_value *variable, // in: a variable description
                             i8b &nlevels);              // in/out

} // namespace ondrel
