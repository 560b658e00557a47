// The prediction report file (job base name + "pvs"): its opening with the heading, the general
// explanation at the head of the predictions, and the small writers of a statement's notes and term
// lists.
#pragma once

#include "fit/prediction_report_call.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct string_array;

// The unit the fit holds the prediction report file on.
inline constexpr i4b prediction_file_unit = prediction_report_unit;

// open_pvslu: when the job writes files (comm.output_to_file), opens the report file on `unit` -
// "ASIS" the first time in the run (`opened` becomes true), at `position` afterwards - and writes the
// five heading lines. A file that did not open gets no heading; the opener's message stays in the
// handler.
//   in:     comm, unit, base (job base name), position (the run's position text for later opens),
//           heading (text of the first line), form (output form: 0 ".pvs", 1 "_pvs.txt", 3 "_pvs.tex",
//           other "_pvs.csv")
//   in/out: opened, separator (the opener's column separator, four characters)
void open_pvslu(error_handler &eh, const communication &comm, i4b unit, bool &opened, std::string_view base,
                std::string_view position, std::string_view heading, i8b form, std::string &separator);

// The general explanation at the head of the predictions; the lines on associated factors only when
// the job has an associate list.
void write_pvs_explanation(i4b unit, bool associate_list);

// l_set_notes_to_vector: appends the values b..e of `values`, k to a line, each after one blank in
// `fmt` (trimmed), as lines counter + 1, ... of `notes`; `counter` counts the lines. Nothing for
// e < b (or k < 1).
void l_set_notes_to_vector(error_handler &eh, i8b &counter, string_array &notes, i8b b, i8b e, i8b k,
                           fspan1<const wp> values, std::string_view fmt);

// l_dump_factors: heading + ":" and the names of terms(1..n), each after a blank, a new line starting
// once the names on a line pass 40 characters; nothing at all for n < 1.
void l_dump_factors(i4b unit, std::string_view heading, i8b n, fspan1<const i8b> terms,
                    fspan1<const std::string> names);

} // namespace ondrel
