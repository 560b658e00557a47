// The core job record of a model fit: one per model-fit object, from its creation to its clean-up.
// It holds what a job needs besides the JSON job tree. Only the fields that the model-fit object
// reaches are here yet; the job driver's stages add theirs.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "json_access/user_dataset_store_type.hpp"

#include <array>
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

  // Model settings, written by the model reader. Arrays over traits hold trait 1 at [0], trait 2 at [1].
  i8b response_count = 0;
  farray1<i8b> response_factors;    // factor number of each response; max(response_count, 2) entries
  i8b NYFAC = 0;                    // the response whose transformation is recorded; kept when set before
  i8b trait_count = 0;              // trait columns of the response (threshold count of a cumulative family)
  i8b response_level_sum = 0;       // levels summed over the responses
  std::array<i8b, 2> family_code{}; // distribution codes
  std::array<i8b, 2> link_code{};
  std::array<wp, 2> phi{1.0, 1.0};
  wp dispersion = 0.0; // residual variance of trait 1
  bool dispersion_estimated = false;
  i8b threshold_count = 1;  // "k" of a cumulative family
  wp transform_power = 0.0; // 0 log, -1 inverse, 0.5 square root, missing_value: none
  wp transform_constant = 0.0;
  i8b glm_flag = 0;         // 1: a generalised linear model (the run options may set it first)
  i8b variance_scaling = 0; // "varscale"
  i8b weight_factor = 0;    // factor of the weights or binomial totals, 0 for none
  i8b weight_column = 0;    // data columns from 1, 0 for none
  i8b total_column_2 = 0;
  i8b residual_kind = 0; // 0 none, 1 deviance, 2 pearson, 3 response, 4 work
  i8b fitted_scale = 0;  // as residual_kind; 3 response, 4 linear predictor
  i8b offset_factor = 0;
  i8b quadrature_factor = 0;
  i8b quadrature_points = 0;
  i8b quadrature_dimensions = 0;
  i8b quadrature_total = 0;
  i8b aod_code = 0; // 2 when "aod" is true
  // Counts the model reader starts afresh for the later set-up stages (0, 0 and 50).
  i8b model_count_a = 0;
  i8b model_count_b = 0;
  i8b model_count_c = 50;
  i8b preset_weight_flag = 0; // non-zero: the totals serve as weights; the driver clears it
  i8b term_passthrough = 0;   // handed unchanged to the builders of model-function factors

  // With `full_reset` the front-end code goes back to 0 first; then the job's settings are reset.
  void cdt_initialise(error_handler &eh, bool full_reset = true);
  // Releases everything the record owns and returns it to its declared initial state. The host
  // arrays that data sets refer to are not the record's and are not touched.
  void cdt_destroy();
};

// "API (2)"; "<UNKNOWN> (0)" for 0 and "<INVALID> (7)" for a code without a name.
std::string fend_to_str(i8b code);

} // namespace ondrel
