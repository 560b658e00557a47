// Finishes the per-field summary of the record loop: rows 1..4 become minimum, mean, maximum and
// standard deviation of the non-missing values (zeros counted in the mean); a response without
// variation ends the job.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

void adjust_data_summary(error_handler &eh,                  // in/out: messages
                         farray2<wp> &summary,               // in/out: 6 x NS
                         i8b NS,                             // in
                         i8b N,                              // in: records retained
                         i8b external_records,               // in: not 0 leaves sums as they are
                         const farray1<i8b> &missing_counts, // in: per field
                         i8b response_field,                 // in
                         const farray1<i8b> &zero_counts);   // in: per field

} // namespace ondrel
