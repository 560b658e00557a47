// What a finished fit tells the user about itself: why its results may be incomplete or wrong (the
// solution notices), and, for a job run over the values of a CYCLE list, one summary line per fit,
// the best line and the local peaks of the log-likelihood profile.
#pragma once

#include "foundation/kinds.hpp"
#include "job/results_job_state.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;

// l_write_out_solution_notices: exactly one of, in this order: NOOUTPUT (terminating error, FAULT as
// its value); FAULT >= 1 (warning, SEWRONG); BLUP >= 1 (notices, SEWRONG only for BLUP = 1);
// IFAIL >= 3 (notice, ERRTXT "Convergence failed"); nothing.
//   in:     FAULT, BLUP, IFAIL, NOOUTPUT
//   in/out: ERRTXT (its length kept), SEWRONG (only ever set)
void l_write_out_solution_notices(error_handler &eh, i8b FAULT, i8b BLUP, i8b IFAIL, std::string &ERRTXT,
                                  bool &SEWRONG, bool NOOUTPUT);

// What one fit hands to the CYCLE summary.
struct cycle_fit {
  wp LOGL = 0.0; // relative to the LogL base
  wp S2 = 0.0;
  i8b NEDF = 0;
  i8b ITER = 0;
  i8b CYCNUM = 1;  // this run of the CYCLE list, 1 for the first
  i8b CYCLAST = 1; // the last run
  std::string_view CYCTXT;
  std::string_view ERRTXT;
};

// The CYCLE summary of one fit (nothing when CYCTXT is blank): the header on the first cycle and the
// cycle line on the main report when ct.output_to_file, the best line kept, then l_snprof.
void cycle_summary(const communication &ct, const cycle_fit &f, cycle_profile_state &c);

// l_snprof: the profile step: a converged cycle at or below the baseline resets it; one more than 1.4
// above opens or raises a peak (reported at once on the last cycle); an open peak is reported and
// closed when a cycle falls back below baseline + 1.4 or on the last cycle (only when
// ct.output_to_file: otherwise it stays open).
void l_snprof(const communication &ct, const cycle_fit &f, cycle_profile_state &c);

} // namespace ondrel
