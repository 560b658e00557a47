// What the results phase keeps across the fits of one job: the job driver owns one and hands it to
// every fit of the job, so that a CYCLE profile, the Wald details file and the binary residual file
// request carry from one fit to the next.
#pragma once

#include "foundation/kinds.hpp"
#include "job/varcomp_parameter_place.hpp"

#include <string>
#include <vector>

namespace ondrel {

// The CYCLE values that live across the fits of one job (the job driver keeps them).
struct cycle_profile_state {
  wp BESTLOGL = 0.0;
  std::string BESTLINE;
  wp BASELOGL = 0.0;
  wp PEAKLOGL = 0.0;
  i8b PEAKCYC = 0;
  std::string PEAKTXT;
};

struct results_job_state {
  cycle_profile_state cycle;
  bool AOVOPENED = false; // the Wald details file was opened before in this job
  bool PVSOPENED = false; // the prediction report file was opened before in this job
  i8b BINRES = 0;         // binary residual file request; 2 becomes -1 for good
  // The place of each TABLE_VARCOMP row of the last fit in its structure, for the "vpredict" stage.
  std::vector<varcomp_parameter_place> varcomp_places;
};

} // namespace ondrel
