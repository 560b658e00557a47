// A model-function factor completed from its engine code: the number of equations, data columns, the
// four INTER entries and the constant of the row, worked out from the factor of the call's first
// argument. Many codes leave FLEVEL at the negative code for later stages to replace.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;
class json_core;
class json_value;

// Appends a row to the factor table (constraint code 1) when `append`; the new row keeps whatever the
// caller set before (the arrays grow with zeros). Returns the row, 0 when the arrays could not grow.
i8b l_increment_nfact(error_handler &eh, model_tables &mt, bool append = true);

// The entries of both readers whose rows come from f alone: a factor-analytic entry of k factors
// (at least 1) and an and() entry; e must exist.
void fill_xfa_entry(model_tables &mt, i8b e, i8b f, i8b k);
void fill_and_entry(model_tables &mt, i8b e, i8b f);

// Fills row n (appended first when `append`, else NFACT) from `code`. A spline goes to setup_spl.
void new_ox_nextfact(error_handler &eh,         // in/out: messages
                     const communication &ct,   // in: the front end's symbols
                     json_core &json,           // in/out: pending errors
                     const json_value *args,    // in: the call's "arguments" array
                     std::string_view fun_name, // in: the function name as written
                     std::string_view name,     // in: the new factor's name
                     i8b code,                  // in: engine code
                     i8b M,                     // in: factor of the first argument
                     i8b k,                     // in: the call's integer argument
                     model_tables &mt,          // in/out: the factor table
                     i8b variable_count,        // in: variables of a vec() over p()
                     const ainv_mtxs *known,    // in: known matrices (null: not available yet)
                     bool append = true);

// A spline factor on M: FLEVEL -3, INTER (-3, 0, INTER(3,M), knots when given).
void setup_spl(error_handler &eh, std::string_view name, model_tables &mt, i8b M, bool append = true,
               std::optional<i8b> knots = {});

} // namespace ondrel
