// One line of processor and wall-clock time per completed stage of a fit.
#pragma once

#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct stage_timing;

// Stage texts of the fit driver, each at its exact length.
inline constexpr std::string_view stage_text_iteration = " Iteration complete";
inline constexpr std::string_view stage_text_aov = " AOV calc completed";
inline constexpr std::string_view stage_text_prediction = " Prediction completed";
inline constexpr std::string_view stage_text_written = " ODR/SLN/YHT written";
inline constexpr std::string_view stage_text_ending = " Ending";

// k7vtme: writes on `unit` the stage line of `text`: " >> >>", the text, ": sec" (": min" once the
// job's wall clock passed 6000 s), the processor time since the last line and since the start, two
// blanks, the wall clock since the start and since the last line.
//   in:     unit, text
//   in/out: t (current times; the last-line times when a line is written)
// Nothing while t is inactive. A stage under 0.05 s of processor time writes no line (its time counts
// into the next) unless its text starts with "Finish" or " Itera".
void k7vtme(i4b unit, std::string_view text, stage_timing &t);

} // namespace ondrel
