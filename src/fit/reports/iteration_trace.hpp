// Progress of a running fit: one TABLE_TRACE row and one "trace" message to the host's monitor
// function after every iteration, and the set-up messages as one "einfo" message before the first.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;

// The main report file of a job (opened by the job driver when report files are written).
inline constexpr i4b unit_main_report = 7;

// What only some iterations report: a generalised linear model gives Dev/DF and the restrained count;
// a normal-family iteration the restrained count, the flag and the parameters; a faulted iteration
// or a BLUP run the flag and the parameters. The parameters are read at first..last (empty when
// last < first).
struct trace_values {
  std::optional<wp> devdf{};
  std::optional<i8b> restrained{};
  std::optional<std::string_view> flag{};
  const farray1<wp> *gammas = nullptr;
  i8b first = 1;
  i8b last = 0;
};

// handle_trace: adds the iteration's row to TABLE_TRACE (declaring its columns on the fit's first
// call), sends the "trace" message when a monitor function is registered, and with output_to_file
// prints the pending messages and the iteration line on the main report unit.
//   in:     comm, iteration_limit (row capacity min(limit, 20)), iteration, logl, s2, df, extra
//   in/out: store, trace_clock (clock count of the previous row; replaced by the current count)
// A host's positive status terminates the handler (abort) after the row is stored; no line is printed.
void handle_trace(error_handler &eh, const communication &comm, output_table_store &store,
                  i8b iteration_limit, i8b iteration, wp logl, wp s2, i8b df, i8b &trace_clock,
                  const trace_values &extra = {});

// intermediate_einfo_output: hands the handler's messages to the host's monitor function as one
// "einfo" message, and removes them when the host took the text. Nothing for a terminated handler,
// a stand-alone-like front end, no messages or no monitor function.
void intermediate_einfo_output(error_handler &eh, const communication &comm);

} // namespace ondrel
