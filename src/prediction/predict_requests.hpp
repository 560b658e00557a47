// The reader of a job's "predict" statements (as read from the job by read_predict_item,
// job/driver/predict_item.hpp) into the prediction request arrays, which the prediction design and its
// report take (prediction_request_arrays.hpp).
#pragma once

#include "foundation/kinds.hpp"
#include "job/driver/predict_item.hpp"
#include "prediction/predict_term_selection.hpp"

#include <functional>

namespace ondrel {

struct error_handler;
struct prediction_request_arrays;

// What the classify reader leaves for the statement checks: the classify positions used, and the
// classify position of the factor without data column (the later one of several; 0 when none).
struct classify_result {
  i8b last = 0;
  i8b first = 0;
};

// The classify reader of statement s: fills FREC rows of block s (row 3 the number of values, row 8
// the classify order) and PVALS; `scale` is the statement's "scalemmap" flag.
using classify_reader =
    std::function<void(error_handler &eh, const predict_statement &statement, i8b s, bool scale,
                       const predict_model_view &v, prediction_request_arrays &p, classify_result &r)>;

// What the reader takes from the model and the job besides the statements.
struct predict_request_inputs {
  i8b default_link = 0;           // link code of the job's family; taken when 2 or more
  wp power_value = missing_value; // power of a power-transformed response, else the missing value
  predict_model_view model{};     // the model tables and per-term lists; no model: no base factors
  classify_reader classify{};     // empty: process_predict_classify
};

// new_k7vprs: reads the job's "predict" statements `item` into `out`.
//   in:     item, inputs
//   out:    out (discarded on entry; NPTABL, FREC, PVALS and IVALS always allocated on return,
//           NPRED, NBASE, LPVALS, LIVALS always set)
// A job without "predict" yields no statements and no message. A statement's lists are read in the
// order they stand in it, after its options and its classify list; the order, size and limit checks
// follow. What the JSON library had left pending before the item was read is reported last.
void new_k7vprs(error_handler &eh, const predict_item &item, const predict_request_inputs &inputs,
                prediction_request_arrays &out);

// The reader's last step, on every path: arrays left unallocated become empty ones (PVALS and IVALS
// with their fill pointers 0; a fill pointer beyond 1 without its array is an internal error).
void close_prediction_request_arrays(error_handler &eh, prediction_request_arrays &p);

} // namespace ondrel
