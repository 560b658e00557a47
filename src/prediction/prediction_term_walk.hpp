// The design values of the model terms at one prediction point, and the statement-level pieces of
// the prediction design that surround that walk: the averaging weights of an averaged factor and the
// var(PV) size.
//
// The walk runs over the model terms in model order and appends, for every term, the nonzero design
// values of its equations (equation of level k of a term = term offset + k; the first term's offset
// is 1, equation 1 being the response). A factor the point fixes contributes the value of its level;
// a factor the point leaves open (its data column holds `prediction_unset`) is averaged over its
// levels with the statement's averaging weights. Interactions combine their components' values with
// the first component slowest.
//
// Factor records are INTER(1..4, f): kind, next factor, argument, extra argument. An alias (kind -40)
// stands for the factor it names, followed twice at most as the fit's design follows it, for the whole
// term and for each component. The covariate bases pol, leg (-7, -13) and spl (-3) and fac() (-5) read
// their support (points, then a basis table) from the known matrix their special-term register entry
// names. The other kinds whose values depend on special-term records or external bases are not built
// here; a point that meets one drops its statement with the "aborting predict statement" message,
// never a value.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct model_tables;
struct ainv_mtxs;

// The value of a prediction data row position that the point does not set.
inline constexpr wp prediction_unset = -1e-37;

// What the walk reads of the model (the fit's model and design tables).
struct term_walk_model {
  const model_tables &mt;        // FACTOR (names), INTER(1..4, f)
  fspan1<const i8b> term_factor; // first model factor of each term (1..nterm)
  fspan1<const i8b> term_group;  // a group >= 1 other than current_group is left out
  fspan1<const i8b> term_kind;   // nonzero: a random term
  i8b current_group = 0;
  fspan1<const i8b> factor_size;           // equations of each model factor (a covariate 1)
  fspan1<const i8b> factor_data_levels;    // data levels; 0 for covariates and interaction nodes
  fspan1<const wp> factor_offset;          // offset or threshold of transformed covariates
  fspan2<const wp> data_summary;           // row 2 of column v: the value of data-row position v averaged
  fspan2<const wp> covariate_coefficients; // rows 2 and 4 of column f: the two coefficients of kind -26
  // The special-term register (INTER(2, f) of a basis term names its column: row 1 the known matrix
  // holding the support, row 2 the number of its points) and the known-matrix store.
  const farray2<i8b> *special_terms = nullptr;
  const ainv_mtxs *known = nullptr;
  // Per equation, the sum of its design values over the data records (an averaged at() term weighted
  // through the associated factors reads it).
  fspan1<const wp> equation_sums{};
};

// The point and the statement it belongs to.
struct term_walk_point {
  fspan1<const wp> data_row;   // 0..ncol; position 0 the inner loop value
  fspan1<const i8b> level_map; // 0..ncol: the base factor reading each data column
  i8b statement = 0;           // j
  i8b inner_index = 1;         // i
  i8b row = 0;                 // the prediction row (for the nesting check's warning)
  // Rescaling by weight sums (off unless a weight sum differs from 1): weight_sums(i) of base factor
  // i; use_marks(i) is working storage of the same length.
  bool rescale = false;
  fspan1<const wp> weight_sums{};
  fspan1<wp> use_marks{};
};

struct design_entry {
  i8b equation;
  wp value;
};

// What the walk keeps between points of one fit.
struct term_walk_state {
  bool term_ok = true; // the term status pair of the last factor evaluated
  i8b term_reason = 0;
  i8b invalid_arguments = 0; // transformed covariates given the result zero
  // Model factors averaged with a number of weights other than their levels in the current
  // statement (for the "in averaging" notice at its end).
  std::vector<i8b> uneven_weights;
};

enum class term_walk_result {
  completed,      // the row is formed
  drop_statement, // the statement is dropped (NPTABL(16, j) = -1 by the caller, notice code 9 given)
  end_design      // the design ends (reasons 1, 2, 8, or an internal error)
};

// Walks the terms at one point and appends the point's design entries (ascending equations within a
// term) to `row`.
// in:     model, point, req (NPTABL rows 13, 14 of the statement, IVALS, FREC, PVALS), state
//         (NAVE, the association, notice codes)
// in/out: walk (status pair, invalid-argument count, uneven weights), row
term_walk_result walk_model_terms(error_handler &eh, const term_walk_model &model,
                                  const term_walk_point &point, const prediction_request_arrays &req,
                                  prediction_design_state &state, term_walk_state &walk,
                                  std::vector<design_entry> &row);

// The factor an alias names, followed twice at most (f itself when it is no alias); 0 when it names
// none.
i8b resolved_factor(const model_tables &mt, i8b f);

// Whether the walk forms the values of the term whose factor is f as the fit's design forms its
// columns: the mean, or a chain whose components and final factor are factors of a data column,
// covariates (with or without prediction points), the trait factor of several traits, pedigree and
// known-matrix factors, at() of a factor's level, pow() of one column, fac() of one or two covariates
// or a covariate basis (pol, leg, spl), each possibly through aliases that keep its levels.
bool walk_checked_term(const model_tables &mt, i8b f, i8b ntrait, i8b nfields);

// The data-row positions that the components and final factor of term factor f read, appended to
// `positions` (none for the trait factor and the mean).
void term_positions(const model_tables &mt, i8b f, std::vector<i8b> &positions);

// Averaging weights of averaged base factor i of statement s (FREC column c = s NBASE + i).
// Default weights (FREC(4, c) >= 1, FREC(5, c) = 0) over a model factor of at least 2 levels store
// 1/(levels with data) for every level with data and 0 for the others when some level has no data
// (equation_occurrences(e) = 0); they do not fit below pvals_limit: false (the statement is marked -2
// by the caller). Given weights are summed: a sum off `expected` by more than 1e-5 gets the notice
// "the sum of weights for <name> is <sum>, but expecting <expected>"; the weight sum of the factor
// is left at 1 either way.
// in:     model (terms in order, factor sizes), equation_occurrences (records per equation)
// in/out: req (PVALS, LPVALS, FREC(4..5, c)), weight_sums(i)
bool averaging_weights(error_handler &eh, const term_walk_model &model,
                       fspan1<const i8b> equation_occurrences, prediction_request_arrays &req, i8b s, i8b i,
                       wp expected, i8b pvals_limit, fspan1<wp> weight_sums);

// Adds the var(PV) words of a statement of n rows: n(n+1)/2, or n with a margin row (n counts the
// margin row). False, with "too many predict values to form var(PV)" (terminating), when the size
// would leave 64-bit range; the size is then unchanged.
bool add_var_pv_rows(error_handler &eh, i8b &var_pv_size, i8b n, bool margin);

} // namespace ondrel
