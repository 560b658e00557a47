// The core job record of a model fit: one per model-fit object, from its creation to its clean-up.
// It holds what a job needs besides the JSON job tree and the records of the other subsystems: the run
// options and the option and status vector, the job's texts, the fit switches, the random streams, the
// known-matrix store, the host data sets and the timers. The job driver resets the job part of it at
// the start of every job; the front-end code, the label width and the variance-model names stay for
// the object's life.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/time_utilities.hpp"
#include "job/fit_options_type.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "numerics/random_streams.hpp"

#include <array>
#include <string>

namespace ondrel {

struct error_handler;

// Front-end codes.
inline constexpr i8b front_end_unknown = 0;
inline constexpr i8b front_end_stand_alone = 1;
inline constexpr i8b front_end_api = 2;
inline constexpr i8b front_end_python = 3;

// "process_stage" values.
inline constexpr i8b process_stage_preprocess = 1;
inline constexpr i8b process_stage_all = 99;

// Sizes of the option and status vectors.
inline constexpr i8b aiopt_size = 80;
inline constexpr i8b real_options_size = 20;
inline constexpr i8b summary_settings_size = 10;
inline constexpr i8b data_settings_size = 20;
inline constexpr i8b job_timer_count = 30;
// Variance-model codes that have a name slot, and the width of a name.
inline constexpr i8b variance_model_code_first = -111;
inline constexpr i8b variance_model_code_last = 16;
inline constexpr i8b variance_model_name_width = 12;

struct core_data {
  i4b has_pedigree_factor = 0; // logical: a variable is a pedigree factor

  // Run options: flags and 4-byte integers.
  i4b design_mode = 0;
  i4b job_state_i4_a = 0; // two job-state integers the full reset clears
  i4b job_state_i4_b = 0;
  i4b nodisplay = 0;
  i4b spatial = 0;
  i4b testmode = 0;
  i4b twoway = 0;
  i4b restart_from_msv = 0;
  i4b restart_from_tsv = 0;
  i4b onerun = 0;
  i4b logfile = 0;
  i4b restart = 0;
  i4b vrb = 0;
  i4b y_missing_fail = 0;
  i4b design = 0;

  i8b level_recoding_size = 0;
  i8b number_of_transformations = 0;
  i8b number_of_keyed_factors = 0;
  i8b label_space = 0;
  i8b LBIN = 0;
  i8b LREAD = 0;

  // Run options: integers.
  i8b dense = 0;
  i8b NYFAC = 0; // the response whose transformation is recorded ("yvar"); the model reader sets it too
  i8b rename = 0;
  i8b aisingularities = 0;
  i8b residuals = 0;
  i8b blup = 0;
  i8b brief = 0;
  i8b cinv = 0;
  i8b columnfactor = 0;
  i8b summary = 0;
  i8b extra = 0;
  i8b report = 0;
  i8b gdense = 0;
  i8b gkrige = 0;
  i8b glmm = 0;
  i8b idlimit = 0;
  i8b impute = 0;
  i8b imregress = 0;
  i8b asmv = 0;
  i8b kadj = 0;
  i8b kenward = 0;
  i8b kcv = 0;
  i8b knots = 0;
  i8b maxiterations = -999;
  i8b screen = 0;
  i8b missing_values = 0;
  i8b smx = 0;
  i8b nocheck = 0;
  i8b oscillate = 0;
  i8b ppoints = 0;
  i8b score = 0;
  i8b pvsform = 0;
  i8b rowfactor = 0;
  i8b section = 0;
  i8b slnform = 0;
  i8b tabform = 0;
  i8b txtform = 0;
  i8b typeiii = 0;
  i8b varscale = 0;
  i8b vgsectors = 0;
  i8b aipenalty = 10;
  i8b yhtform = 0;
  i8b tau = 1;
  std::string tau_text; // the tau coefficient, reset to a solution by each solutions report

  // Job state.
  i8b ainv_part_count = 0; // parts of the pedigree A-inverse in the known-matrix store
  i8b ainv_part_2 = 0;     // the store's index of the part registered as identifier 2
  i8b variance_parameter_count = 0;
  i8b fit_failure_count = 0;
  i8b base_name_length = 0;
  i8b largest_term_size = 0;
  i8b NTRAIT = 0;
  i8b pedigree_size = 0;
  i8b marker_matrix = 0; // known-matrix entry formed from the job's marker set (0: none)
  i8b pedigree_id_code = 0;
  i8b mv_term_index = 0;
  i8b number_of_label_slots = -1;
  i8b label_width = 24;
  i8b number_of_records_read = 0;
  i8b front_end = front_end_unknown; // the front end the job serves (a model-fit object sets 2)
  i8b process_stage = process_stage_all;
  wp scale = 0.0;
  wp step_size = 0.0;
  wp missing_value = 0.0;
  // Of the job items: the subset number of a "!SUB" line, the factor the last contrast definition
  // added, and the "fown" flag (-1 when the job has a "fown" member) with its text.
  i8b subset_number = 0;
  i8b last_added_factor = 0;
  i8b fown_flag = 0;
  std::string fown_text;
  // The user-ordered Wald test lists: (1) the last used element, then per "fown" text the number of
  // its terms and their factor numbers (negative: a background term, written after "|").
  farray1<i8b> FOWNL;

  // Settled by the job driver's checks between the stages.
  i8b NFRSTG = 0;                  // first G-structure variance parameter
  i8b NYCOL = 0;                   // data field of the analysed trait
  i8b NTRT = 0;                    // residual trait count
  i8b grid_completion = -1;        // 0: complete spatial grids; -1: off
  i8b working_multiplier = 1;      // 2 for threshold models
  i8b sized_term_count = 0;        // 1 when some model term has a size
  bool binomial_counts = false;    // binomial responses hold counts, not proportions
  wp working_dispersion = 0.0;     // the dispersion of a generalised model, handed to the fit
  i8b equation_count = 0;          // equations of the model, from the equation ordering
  farray1<i8b> term_sizes;         // per model term: its equations
  farray1<i8b> impute_term_sizes;  // per model term: the sizes imputation works on
  farray1<i8b> summary_term_sizes; // handed to the data summary; max(NFACT, terms) entries
  farray1<i8b> trait_fields;       // per trait: its data field
  farray1<i8b> trait_factors;      // per trait: its response factor
  farray1<wp> working_vector;      // per record and trait (twice for threshold models)
  farray1<i8b> level_fold;         // cross-validation: the fold of each level of the "kcv" factor
  farray2<wp> cv_effects;          // (1, level) left-out fit, (2, level) fit on all data
  // The equations (model numbering) the fit absorbs last: leading genetic-group levels.
  farray1<i8b> last_absorbed_equations;
  farray2<i8b> last_absorbed_levels; // the same as (factor, level from 0): the terms are reordered later

  std::string restart_name;   // "*DEFAULT*" or a file name once a restart key was met
  std::string own_program;    // "own_program": the command whose first word computes OWN structures
  std::string best_logl_text; // of the job driver
  std::string version_text;   // handed to the fit
  std::string base_name;      // the job base name of all files

  user_dataset_store host_data_sets; // the host's data sets, in the order they were handed in
  fit_options fit_switches;
  random_streams streams;
  ainv_mtxs known_matrices;

  farray1<i8b> hold;                         // the list of "hold"
  farray1<wp> real_options;                  // 1..20
  farray1<wp> summary_settings;              // 1..10
  farray1<i8b> AIOPT;                        // 1..80
  farray1<i8b> data_settings;                // 1..20
  farray1<std::string> variance_model_names; // -111..16, 12 characters each
  farray1<std::string> FCTRLL;               // factor-level labels

  // The selection index of "gindex" or "tpredict", indexed from -1: the weight count, the model term
  // (0 when the line was rejected), the weights.
  farray1<wp> SELINDEX;
  // The selection-index coefficients of "gindex", indexed from -1: the count, the "!GIN" argument, the
  // values (the first of them names the factor the index applies to).
  farray1<wp> gindex_vector;
  // Per factor-table entry, 1 for a covariate that a "pval" line gave prediction points (its store
  // entry is then INTER(2), its number of points INTER(4)); rebuilt for every job.
  farray1<i8b> pval_marks;

  // Model settings, written by the model reader. Arrays over traits hold trait 1 at [0], trait 2 at [1].
  i8b response_count = 0;
  farray1<i8b> response_factors;    // factor number of each response; max(response_count, 2) entries
  i8b trait_count = 0;              // trait columns of the response (threshold count of a cumulative family)
  i8b response_level_sum = 0;       // levels summed over the responses
  std::array<i8b, 2> family_code{}; // distribution codes
  std::array<i8b, 2> link_code{};
  std::array<wp, 2> phi{1.0, 1.0};
  wp dispersion = 0.0; // residual variance of trait 1
  bool dispersion_estimated = false;
  // The family of trait 1 fixed the dispersion at a value above 0.
  bool dispersion_given = false;
  i8b threshold_count = 1;  // "k" of a cumulative family
  wp transform_power = 0.0; // 0 log, -1 inverse, 0.5 square root, missing_value: none
  wp transform_constant = 0.0;
  i8b glm_flag = 0;         // 1: a generalised linear model
  i8b variance_scaling = 0; // "varscale" as the model reader takes it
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

  timing_store timers; // the job's 30 timers

  // With `full_reset` the per-object settings go back to their first values too; then the job's
  // settings are reset: run options, fit switches, random streams, timers.
  void cdt_initialise(error_handler &eh, bool full_reset = true);
  // Releases everything the record owns and returns it to its declared initial state. The host
  // arrays that data sets refer to are not the record's and are not touched.
  void cdt_destroy();
};

// "API (2)"; "<UNKNOWN> (0)" for 0 and "<INVALID> (7)" for a code without a name.
std::string fend_to_str(i8b code);

// The names of the variance-model codes -1 to 16, blank-padded or cut to `width`, into their slots.
void smtext(farray1<std::string> &names, i8b width);

} // namespace ondrel
