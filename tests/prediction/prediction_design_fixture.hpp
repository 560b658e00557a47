// Small hand-made inputs of the prediction design's leaf routines: request arrays with statement
// blocks, model tables with a factor list, a design state.
#pragma once

#include "factor_table_fixture.hpp"
#include "prediction/prediction_design_state.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <vector>

namespace ondrel::prediction_testing {

// Request arrays of `npred` statements over `nbase` base factors, every word 0; PVALS and IVALS hold
// 100 zeros.
inline prediction_request_arrays empty_requests(i8b nbase, i8b npred) {
  prediction_request_arrays r;
  r.NBASE = nbase;
  r.NPRED = npred;
  r.NPTABL.allocate(1, nptabl_rows, 1, npred);
  r.NPTABL.fill(0);
  r.FREC.allocate(1, frec_rows, 1, nbase * (npred + 1));
  r.FREC.fill(0);
  r.PVALS.allocate(1, 100, 0.0);
  r.IVALS.allocate(1, 100, 0);
  return r;
}

// The FREC column of base factor f in statement s (s = 0: the base block).
inline i8b frec_column(const prediction_request_arrays &r, i8b s, i8b f) {
  return s * r.NBASE + f;
}

// Model tables with a factor list (model factor of each term) and a model indicator per factor.
struct design_model_fixture {
  model_tables mt;
  std::vector<i8b> factor_list;
  std::vector<i8b> indicator;
  design_model_view view() const { return {mt, factor_list, indicator}; }
};

// A factor of `levels` levels of kind `kind` on data column `column`.
inline table_entry factor_entry(const char *name, i8b levels, i8b kind, i8b column) {
  return {name, {kind, 0, column, 0}, levels, 1};
}

} // namespace ondrel::prediction_testing
