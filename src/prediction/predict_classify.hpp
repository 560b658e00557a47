// The classify list of a predict statement: which base factors form the cells of its table and at
// which points each is predicted (given in the request, or the factor's default points).
#pragma once

#include "foundation/kinds.hpp"
#include "prediction/predict_requests.hpp"

#include <span>
#include <vector>

namespace ondrel {

struct error_handler;
struct prediction_request_arrays;
struct predict_model_view;

// process_predict_classify: the "classify" list of statement s into FREC block s (rows 1 to 3 of
// each classified base slot, row 8 the classify order) and PVALS; `scale` is the statement's
// "scalemmap" flag. `r` returns the classify positions used and the position of the factor without
// data column. A missing "classify", an unknown or unplaced factor, a repeat or a failed read stop the
// list with a message; the points of statements 1 to 11 outside the data are warned about.
void process_predict_classify(error_handler &eh, const predict_statement &statement, i8b s, bool scale,
                              const predict_model_view &v, prediction_request_arrays &p, classify_result &r);

// flatten_interaction: the elements of `list` in order, each interaction replaced by its factors.
std::vector<predict_term> flatten_interaction(std::span<const predict_term> list);

// classify_use_default_values: appends the default points of factor f in base slot d of statement s
// (column c = s x NBASE + d) and returns their number in `count`. `handled` is raised when the slot
// shares an earlier statement's points; the classify bookkeeping of the slot is then done here.
void classify_use_default_values(error_handler &eh, i8b d, i8b f, i8b &count, i8b s, bool scale,
                                 const predict_model_view &v, prediction_request_arrays &p,
                                 classify_result &r, bool &handled);

} // namespace ondrel
