// The model-term scanner of directive lines: reads one item at a position of a line, a number or a
// model term. A term is found in the factor table (names may be abbreviated) or, when the mode allows,
// added to it with the entries of the functions, variance models, selections and interactions it is
// built of. Callers loop: call, look at the result, step past the returned position, call again.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;

// Modes: look terms up only, or add the terms not yet in the table (with the extra rules of model
// lines).
inline constexpr i8b pickds_lookup = 0;
inline constexpr i8b pickds_add = 4;
inline constexpr i8b pickds_model_line = -1;

// What the scanner found. `result`: the entry number of a term (negated after a "-"), the signed
// integer of a number read in integer mode, or 0 (nothing left on the line, a number read in real mode,
// or a fault). `failure` is 1 when the text at the position is neither a number nor a term it could
// resolve (with a warning), else 0. The line changes only where a "+" before the item is blanked, a
// blank inside the parentheses of a new term becomes a comma, and a "!REN" qualifier is consumed.
// New entries go through reallocate_factor_information; GMCSTR marks the entries the scanner made.
void ox_pickds(error_handler &eh,       // in/out: messages; faults of the text terminate
               const communication &ct, // in: trait and mean symbols
               std::string &line,       // in/out: the directive line, blank-padded
               i8b &result,             // out
               i8b &position,           // in/out: 1-based; on return the last character consumed
               i8b mode,                // in: pickds_lookup, pickds_add or pickds_model_line
               model_tables &mt,        // in/out: the factor table (NFACT, FACTOR ... GMCSTR)
               wp &real_value,          // out: a number read in real mode
               i8b &trait_count,        // in/out
               bool real_mode,          // in: numbers may carry a point and an exponent
               const ainv_mtxs *known,  // in: known matrices for giv() terms (null: none)
               i8b &failure,            // out: 0, or 1 when nothing readable was found
               i8b line_length = 0);    // in: characters of the line in use (0: all)

} // namespace ondrel
