// The marker reader: one marker file (a label line, then one record per genotype with 0/1/2 counts or
// real-valued regressors) into the job's marker set, coded into the slots of 64-bit words, missing
// values replaced by the marker means, with each marker's 2p(1-p), centre and weight.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/markers/marker_file_options.hpp"

#include <span>
#include <string>

namespace ondrel {

struct error_handler;
struct marker_data;

// The model's factor tables, factor 1 first.
struct marker_factor_tables {
  i8b NFACT = 0;
  std::span<const i8b> FLEVEL;       // declared levels
  std::span<const std::string> FACTOR; // names
  std::span<const i2b> kinds;        // positive: declared alphanumeric with a size
};

// The level-label store the genotype keys are added to when the genotype factor takes its class names
// from the file (null tables: keys are not stored).
struct marker_level_store {
  farray2<i8b> *FLLKEY = nullptr;
  farray1<std::string> *FCTRLL = nullptr;
  i8b *capacity = nullptr;
  std::span<const i2b> field_factor_slot;
  std::span<const i8b> factor_field; // the data field of each factor; empty: field = factor number
};

struct getmarkers_inputs {
  marker_file_options options;
  bool echo = false;          // the host's output-to-file flag
  marker_factor_tables factors;
  marker_level_store labels;
  std::string include_name;   // for the line reader
  std::string base_name;      // the job base name (".mef" weights of a previous run)
  i8b label_length = 24;      // the job's label length; 25 or more makes keys text
  i8b pedigree_ids = 0;       // identities of the job's pedigree
  i4b res_unit = 11;          // the job's residual-statistics report (histogram, echo lines)
};

// Reads the file of `in.options` into `md` (reset first). Failures are messages in `eh`; the caller
// tests its terminate state.
void getmarkers(error_handler &eh, const getmarkers_inputs &in, marker_data &md, i8b &leading_fields);

} // namespace ondrel
