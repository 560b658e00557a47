// The core job record of a model fit: one per model-fit object, from its creation to its clean-up.
// It holds what a job needs besides the JSON job tree. Only the fields that the model-fit object
// reaches are here yet; the job driver's stages add theirs.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "json_access/user_dataset_store_type.hpp"

#include <string>

namespace ondrel {

struct error_handler;

// Front-end codes.
inline constexpr i8b front_end_unknown = 0;
inline constexpr i8b front_end_stand_alone = 1;
inline constexpr i8b front_end_api = 2;
inline constexpr i8b front_end_python = 3;

struct core_data {
  i8b front_end = front_end_unknown; // the front end the job serves (a model-fit object sets 2)
  user_dataset_store host_data_sets; // the host's data sets, in the order they were handed in
  // The selection index of "gindex" or "tpredict", indexed from -1: the weight count, the model term
  // (0 when the line was rejected), the weights.
  farray1<wp> SELINDEX;

  // With `full_reset` the front-end code goes back to 0 first; then the job's settings are reset.
  void cdt_initialise(error_handler &eh, bool full_reset = true);
  // Releases everything the record owns and returns it to its declared initial state. The host
  // arrays that data sets refer to are not the record's and are not touched.
  void cdt_destroy();
};

// "API (2)"; "<UNKNOWN> (0)" for 0 and "<INVALID> (7)" for a code without a name.
std::string fend_to_str(i8b code);

} // namespace ondrel
