// The data distribution report (".oxs"): for every model term that reads data fields, how its data are
// distributed: records per level of a factor (or how often each cell count occurs from 40 levels),
// and for a variate a histogram, its minimum, mean, standard deviation and maximum, and its
// correlations with the variates before it. One pass over the records.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;
struct data_store;
struct model_tables;

// What the report reads (all required; nothing is changed but the report file).
struct aiddis_inputs {
  data_store *records = nullptr;
  const farray2<i8b> *level_order = nullptr; // the row reader's recoding arguments
  i8b number_of_keyed_factors = 0;
  const farray2<i8b> *FLLKEY = nullptr;
  i8b level_recoding_size = 0;
  const farray1<i8b> *zero_counts = nullptr; // zeros per data field
  const farray2<wp> *FSTAT = nullptr;        // (1..4, field): smallest non-zero value, mean, largest, SD
  const model_tables *model = nullptr;       // FACTOR, FLEVEL, NLEV, INTER of factors 1..NFACT
  i8b nfields = 0;                           // data fields per record
  i8b nrec = 0;                              // records in the store
  std::string_view title;
  std::string_view base_name; // the report is the trimmed base name + ".oxs"
};

// aiddis: writes the report, replacing a file of that name; the file is closed on every exit.
// Messages: "unable to open file " + name (terminating); code -999 when the working state cannot be
// had; the row reader's own failure.
// A class beyond the last histogram class is counted in the last; a level code above the factor's
// number of levels is not counted.
void aiddis(error_handler &eh, const aiddis_inputs &in);

} // namespace ondrel
