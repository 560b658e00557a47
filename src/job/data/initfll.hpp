// The label table FCTRLL of the string factors, laid out from FLLKEY: factor f's labels in slots
// FLLKEY(1,f) + 1 .. + FLLKEY(2,f), in the order of its "factor_labels", then the end mark "NA1NA1XX";
// every other slot "NA". Labels are `width` characters, blank-padded or cut.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

inline constexpr std::string_view label_end_mark = "NA1NA1XX";
inline constexpr std::string_view label_not_given = "NA";

// The text blank-padded or cut to `width` characters, as labels and factor names are kept.
std::string fixed_label(std::string_view text, i8b width);

void initfll(error_handler &eh,            // in/out: messages
             json_core &json,              // in/out
             const json_value *dataset,    // in: the data set description
             farray1<std::string> &FCTRLL, // out: replaced
             i8b &number_of_label_slots,   // out
             i8b number_of_keyed_factors,  // in
             farray2<i8b> &FLLKEY,         // in/out: the closing column is written
             i8b width);                   // in: label width

} // namespace ondrel
