// TABLE_INITVALS: the starting value and constraint letter of every labelled variance parameter, as
// the fit will start from them.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct output_table_store;
struct string_array;

// store_initial_values_table.
//   in/out otst    the object's output store; gets TABLE_INITVALS
//   in     GAMMAS  parameter values; GCON their constraint codes
//   in     labels  label i belongs to parameter i; unset labels have no row
// Two parameters with one label are an internal error, and no table is registered.
void store_initial_values_table(error_handler &eh, output_table_store &otst, fspan1<const wp> GAMMAS,
                                fspan1<const i8b> GCON, const string_array &labels);

} // namespace ondrel
