// The level-label tables of a job, as the reports that name levels read them.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct job_state;
struct level_label_tables;

// Points `lt` at the job's labels, level lists and pedigree identities, and fills FCLASS (by data
// column from 0) with the label set of each field, 0 for an integer factor coded by its levels. FCLASS
// stays unallocated when the job has no field slots.
void job_level_labels(const job_state &job, level_label_tables &lt, farray1<i2b> &FCLASS);

} // namespace ondrel
