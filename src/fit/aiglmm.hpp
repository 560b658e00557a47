// The working-variate pass of a generalised linear mixed model: before every iteration each data
// value's response is replaced by its working variate z = eta - offset + (y - mu)/(dmu/deta) and its
// weight by the iterative weight of its family and link, so that the iteration fits the linearised
// model by REML.
//
// Served here: one response position per record (a univariate model of any family and link the
// kernel serves), and the J thresholds of a cumulative multinomial whose one response field holds
// the category 1..J+1 (indicator coding), whose response variable of more than J columns holds the
// record's count in each category (count coding: the record's total is their sum), whose J or more
// columns or list of J variables hold the counts of categories 1..J over the total of the weights
// field, or their proportions without one. Several responses give each record one value per response,
// each of its own family and link. A one-value response, each response of several, or the categories
// of a threshold response may come from a group definition over a factor or from the indicator of one
// coded value (see `response_reading`). The offset of a record applies to each of its values.
#pragma once

#include "fit/glm_family_link.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <functional>
#include <vector>

namespace ondrel {

struct error_handler;
struct hglm_info;

// How the values of a response variable are read: as they stand, or through a coding of its own that
// makes a record's value 1 when its category is the one the value stands for and 0 otherwise.
struct response_reading {
  // -37: a group definition whose list maps level k (the integer part of y) to its category
  // `level_map`(k) (levels outside the list: 0); -15: the category 1 of the records whose y is
  // `category_code`; 0: the value as it stands.
  i8b coding = 0;
  fspan1<const wp> level_map;
  i8b categories = 1; // of a group definition: the largest entry of its list
  wp category_code = 0.0;
};

// One response position of a model with several responses (or one variable of the list of a threshold
// model): its fields, family and link, the data-summary means of its response and weights fields (start
// values) and the reading of its own variable.
struct aiglmm_position {
  i8b response_field = 0;
  i8b weights_field = 0; // 0 none
  i8b weights_variable = 0;
  i8b dist = 1;
  i8b link = 1;
  wp mean = 0.0;
  wp trials_mean = 1.0;
  response_reading reading;
};

// Reads stored record `record` into fields(1..F).
using glmm_record_reader = std::function<void(error_handler &, i8b record, fspan1<wp> fields)>;

// What the pass reads.
struct aiglmm_inputs {
  glmm_record_reader read_row;
  i8b nfields = 0;        // F, fields per record
  i8b response_field = 0; // field of y
  i8b weights_field = 0;  // prior weights or binomial totals; 0 none
  i8b offset_field = 0;   // 0 none
  i8b censor_field = 0;   // censoring indicator of the censored-normal link; 0 none
  i8b NDATA = 0;          // data values, one per record and position, in stored order
  i8b NEQ = 0;            // equations; the solution's length
  i8b pass = 1;           // 1: start values, family report and data checks
  i8b dist = 1;
  i8b weights_variable = 0; // the weights variable's number, for the family report
  wp response_mean = 0.0;   // data-summary means of the response and the weights field
  wp trials_mean = 1.0;
  wp dispersion = 1.0; // the residual scale the linearised model holds, for the family report
  // Cumulative multinomial (dist 9): J thresholds, J values per record (NDATA = records x J); WTS then
  // holds 2 rows per value, column-major. The record's category is read from its one response field,
  // or category j's count (over the total of the weights field, or the sum of more than J columns) or
  // proportion from column j of the response variable or from the j-th variable of a list (`positions`).
  i8b thresholds = 1;
  // Columns of the response variable (from response_field on) and their data-summary means.
  i8b response_columns = 1;
  std::vector<wp> column_means;
  // The reading of the one response (of a threshold model too). A group definition of several
  // categories would give a model of that many values per record: the pass serves one, or the thresholds
  // of a threshold model.
  response_reading reading;
  // Several responses: one position per response, N values per record (trait fastest, NDATA = records
  // x N); position 1 of the first family, later positions of the second. A threshold model: its list of
  // response variables. Empty: one response variable.
  std::vector<aiglmm_position> positions;
};

// What the pass keeps from its first call to the last of a fit.
struct aiglmm_state {
  std::array<wp, 2> factor{1.0, 1.0}; // normal-family weight factor table
  wp poisson_bound = 0.0;             // lower bound of mu of the Poisson links
  wp eta0 = 0.0;                      // start value of the linear predictor
  i8b link = 1;                       // the link the start rules settled on (set before the first pass)
  wp phi = 1.0;                       // overdispersion factor
  wp shape = 1.0;
  bool counts = false; // binomial data are counts: y is divided by its total
  // Several responses: each position's link, start value and shape.
  std::vector<i8b> links;
  std::vector<wp> eta0s, shapes;
  bool started = false; // the fit's first pass has run
};

// What the pass writes.
struct aiglmm_outputs {
  fspan1<wp> design_values; // the first entry of each value's run takes its working variate
  fspan1<wp> WTS;           // the iterative weight of each value (rows 1, 2 of each value: multinomial)
  fspan1<wp> offset_store;  // the offset of each value (when there is an offset field)
  wp deviance = 0.0;        // minus the deviance of the pass (or the half-deviance sum on abort)
  bool abort = false;       // clamped values from pass 11 on: the fit should stop
};

// aiglmm: one pass over all records.
//   in:     in, design_columns and record_starts of the data values, x (the solution, NEQ)
//   in/out: st (set on the first pass), hglm (its NHSECT is read), out
// A read failure, a kernel error, a refused start or invalid data end the run through the handler;
// invalid data are warned value by value and end the run once at the end of the first pass.
void aiglmm(error_handler &eh, const aiglmm_inputs &in, fspan1<const i8b> design_columns,
            fspan1<const i8b> record_starts, fspan1<const wp> x, aiglmm_state &st, hglm_info &hglm,
            aiglmm_outputs &out);

} // namespace ondrel
