// The status text of a fit (ERRTXT: "LogL Converged", "Convergence failure", the fault texts ...),
// which ends up in the report and in the final message of the run.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

// The length of a fit's status text.
inline constexpr std::size_t errtxt_length = 120;

// What a fit leaves for the job: its status (0 normal, 1 fit failed, 2 model not processed), fault
// code and status text. The job driver's record is one; the fit sets it in place.
struct fit_outcome {
  i8b fit_status = 0;
  i8b fault_code = 0;
  std::string ERRTXT = std::string(errtxt_length, ' '); // blank-padded
};

// seterrtxt: the fixed text of a fault code, left-aligned in `text`, whose length is kept (a text
// of no length becomes the 120 characters of a status text). Every code has exactly one text.
// Code 3020 also writes its three explanation lines on the main report unit when that unit is open.
void seterrtxt(i8b code, std::string &text);

// set_errtxt: the status becomes `text`, blank-padded or cut to the 120 characters of a status text.
void set_errtxt(std::string &status, std::string_view text);

// l_update_errtxt: appends "; " and the addition to a status of "LogL Converged"; any other status
// is replaced by the addition. The status keeps its length (blank-padded or cut).
void l_update_errtxt(std::string &status, std::string_view addition);

} // namespace ondrel
