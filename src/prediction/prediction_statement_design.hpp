// The design of one predict statement: roles and averaging weights of its factors, the walk over its
// prediction points, and at every point the walk over the model terms whose design row is stored
// against the point's prediction row; then the statement's margin row and its share of var(PV).
//
// A statement dropped on the way (-1, -2) leaves no rows: the row counter, the row table, the design
// store's chains and its cell counter go back to where they stood at the statement's start, so the
// rows of later statements follow those of the earlier kept ones. After an abandon (-4) no
// statement keeps rows.
//
// Statements over a present table, and any statement while an associate list is in use, answer
// "not implemented" (a warning, code 4) and are dropped.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct prediction_design;
struct prediction_design_context;
struct prediction_request_arrays;

// The statement design the driver calls for statement j (its statement_design_fn).
void design_statement(error_handler &eh, const prediction_design_context &ctx, prediction_design &d,
                      prediction_request_arrays &req, i8b j);

} // namespace ondrel
