// The prediction report: one TABLE_PREDICT_<s> per predict statement after the fit.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;

// new_k7vprr: with fewer than one prediction cell there is nothing to report (no table, no message).
// The report itself is not built yet: a fit that formed predictions answers "not implemented".
//   in:     comm (its output_to_file is the report switch), ncells (C, the cells of all statements)
//   in/out: store
void new_k7vprr(error_handler &eh, const communication &comm, output_table_store &store, i8b ncells);

} // namespace ondrel
