// The job driver's own checks and derived settings between its stages: trait maps, term validation,
// the coding of missing values in multivariate analyses, the grid-completion switch, threshold models,
// the binomial-count flag, repeated terms, column and threshold-term checks, the working vector,
// sorting classes, nesting, the dispersion of generalised models, the first G parameter, the default
// iteration limit, the solver choice and held parameters.
//
// Each routine works on the core job record, the model tables and, where named, the data and structure
// records; failures go through the error handler, terminating where the job cannot go on.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
struct core_data;
struct model_tables;
struct job_data;
struct structure_tables;

// Trait-to-factor and trait-to-field maps from the response list, and the warning of a multivariate
// analysis without the trait factor.
void set_trait_maps(error_handler &eh, const communication &ct, core_data &cdt, const model_tables &mt);
// Terms naming no factor end the job; sizes for imputation, the sized-term count, the mv term index and
// the per-term sizes handed to the data summary.
void validate_model_terms(error_handler &eh, core_data &cdt, const model_tables &mt);
// NYCOL from the analysed trait; a trait outside the record ends the job.
void check_response_field(error_handler &eh, core_data &cdt, const model_tables &mt);
// The asmv switch, NTRT and the mv term index of a multivariate analysis.
void set_missing_value_coding(core_data &cdt);
// The spatial grid-completion switch from "rowfactor" and "columnfactor".
void set_grid_completion(error_handler &eh, core_data &cdt, const model_tables &mt);
// The working-vector multiplier and the trait count of a threshold model.
void set_threshold_model(error_handler &eh, const communication &ct, core_data &cdt, model_tables &mt,
                         const job_data &jd);
// Whether binomial responses are counts (a maximum above 1).
void set_binomial_counts(core_data &cdt, const model_tables &mt, const job_data &jd);
// Repeated model terms are dropped (negated) with a warning and the kept terms closed up.
void drop_repeated_terms(error_handler &eh, core_data &cdt, model_tables &mt);
// The checks before the design matrices: the totals column, the threshold term of a multinomial model,
// the working vector and the sorting classes of keyed factors.
void check_columns_and_thresholds(error_handler &eh, const communication &ct, const core_data &cdt,
                                  const model_tables &mt);
void size_working_vector(error_handler &eh, core_data &cdt, i8b records);
void check_sorting_classes(error_handler &eh, const model_tables &mt, i8b number_of_keyed_factors,
                           job_data &jd);
// The "!NEST" factor in the equation order, and the EM note.
void set_nesting_factor(error_handler &eh, const communication &ct, core_data &cdt, const model_tables &mt);
void note_em_updates(error_handler &eh, const core_data &cdt);
// The residual sections' scale parameters of a generalised model take its dispersion.
void apply_glm_dispersion(core_data &cdt, structure_tables &st);
// NFRSTG moves past leading parameters that are missing or 0.
void adjust_nfrstg(core_data &cdt, const structure_tables &st);
// The default iteration limit when "maxiterations" was not given.
void l_set_default_maxit(core_data &cdt, const structure_tables &st);
// "blup" 4 for very large gaussian models, the iterative-solver notice, AIOPT(5).
void choose_solver(error_handler &eh, core_data &cdt);
// Held parameters (code 14) become fixed (4); the EM default.
void release_held_parameters(const core_data &cdt, structure_tables &st);
void set_em_default(core_data &cdt);

} // namespace ondrel
