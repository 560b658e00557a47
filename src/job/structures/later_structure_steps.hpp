// Steps of the structure set-up that read the data records and are not built yet: sorting the records
// into the order of a sectioned or row x column residual, and the coordinates of the spatial power
// structures. Both answer "not implemented" (code 4) when a job reaches them.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct model_tables;
struct structure_tables;
struct ainv_mtxs;

// Checks the data records against the residual's section, row and column layout and sorts them.
void sortrcov(error_handler &eh, structure_tables &st, model_tables &mt);

// The power or distance structure of A-inverse part k (storage code 6000 to 6999).
void setup_power_structures(error_handler &eh, i8b k, ainv_mtxs &known, structure_tables &st);

} // namespace ondrel
