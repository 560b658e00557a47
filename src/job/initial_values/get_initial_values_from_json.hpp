// The job's "initial_values" list: starting values and constraint letters of single variance
// parameters, each named by its label (or, without a label, by its number under "term_id").
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct string_array;
class json_core;
class json_value;

// get_initial_values_from_json.
//   in     json, root  the job tree; nothing changes when the root has no "initial_values"
//   in/out GAMMAS      parameter values, one per parameter
//   in/out GCON        constraint codes 0..8, one per parameter
//   in     labels      label i belongs to parameter i
// The first bad entry ends the reading (code 6, terminating); what earlier entries set stays set. An
// equal repeat for one label is accepted.
void get_initial_values_from_json(error_handler &eh, json_core &json, const json_value *root,
                                  fspan1<wp> GAMMAS, fspan1<i8b> GCON, const string_array &labels);

} // namespace ondrel
