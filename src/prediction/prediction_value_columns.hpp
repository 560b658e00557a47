// The value columns that end every prediction table (value, standard error, estimability code and,
// with a retransformation, the value on the data scale), and the retransformation of one value.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "model_description/reader/glm_family_link.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table;

// Retransformation codes: the link codes 1 (none) to 7 of glm_family_link.hpp and the power
// transformation of the response, (Y + o)^p with p = 0 standing for log(Y + o); the report turns every
// other link code into 1.
inline constexpr i8b retran_power = 11;

// The scale the predictions are on: "Logit", ..., "Power"; "Predicted" for any other code.
std::string_view retran_scale_name(i8b code);

// The number format of the real columns from the "dec" option d: "F15.4" for d < 0, "F15.d" for
// d = 0..9, "G15.8" from 10 on.
std::string value_column_format(i8b dec);

// l_define_tail_columns: appends VALUE, SE, ECODE and, for a code other than 1, RETRANS_VALUE and
// APPROX_SE; for code 11 the power footnote goes in first. Table failures stay in the handler.
//   in:     code (retransformation code), p, o (power and offset of the response), s (statement),
//           NPTABL (control columns; row 1 of column s is the decimal count)
//   in/out: table
void l_define_tail_columns(error_handler &eh, output_table &table, i8b code, wp p, wp o, i8b s,
                           fspan2<const i8b> NPTABL);

struct retran_value {
  wp m = 0.0; // the value on the data scale
  wp a = 0.0; // half the width of e -/+ s carried to the data scale; the caller reports abs(a)
};

// l_retran: the retransformed value of a predicted value e with standard error s (s >= 0). No state,
// no error path. A division by zero of the inverse link, and 0 to a negative power, give NaN (shown
// "NA"); an exp that overflows under the log link gives the missing value.
retran_value l_retran(i8b code, wp e, wp s, wp p, wp o);

} // namespace ondrel
