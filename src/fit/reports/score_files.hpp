// The score and AI-matrix files of a fit (".sco", ".aim"): the REML score of every estimated
// parameter with its value and codes, and the lower triangle of the average-information matrix over
// the same parameters, for users who inspect the iteration.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

struct score_file_inputs {
  i8b n = 0;                     // parameters
  fspan1<const wp> values{};     // 1..n, the parameters' values
  fspan1<const wp> second{};     // 1..n, the second parameter vector: -1e-37 marks an absent parameter
  fspan1<const i8b> ptype{};     // 1..n, type codes: 0 takes no score position
  fspan1<const i8b> pcon{};      // 1..n, constraint codes
  fspan1<const i8b> component{}; // 1..n: positive, the parameter it is tied to; negative, a member of a group
  i8b skipped = 0;               // the score position no parameter takes
  fspan1<const wp> scores{};     // by score position
  fspan1<const wp> ai{};         // by score position, lower triangle by rows
  std::string_view stem, position; // job base name; "ASIS" or "APPEND"
};

// prscore: writes stem.sco and stem.aim. An unopenable file is a terminating error ("unable to open
// file " + name); a failed ".sco" leaves ".aim" unwritten. A score position beyond the scores or the
// matrix handed in is an internal error, never a read past them.
void prscore(error_handler &eh, const score_file_inputs &in);

} // namespace ondrel
