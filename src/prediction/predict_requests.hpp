// The reader of a job's "predict" array into the prediction request arrays.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;
struct prediction_request_arrays;

// What the reader takes from the model and the job besides the JSON tree. The model tables the
// statement readers consult join this record with the model reader.
struct predict_request_inputs {
  i8b default_link = 0;           // link code of the job's family; taken when 2 or more
  wp power_value = missing_value; // power of a power-transformed response, else the missing value
};

// new_k7vprs: reads the "predict" member of `root` into `out`.
//   in:     json, root, inputs
//   out:    out (discarded on entry; NPTABL, FREC, PVALS and IVALS always allocated on return,
//           NPRED, NBASE, LPVALS, LIVALS always set)
// A job without "predict" yields no statements and no message. The statements themselves (base
// factors and the list readers) are not built yet: a "predict" array answers "not implemented".
void new_k7vprs(error_handler &eh, const communication &comm, json_core &json, const json_value *root,
                const predict_request_inputs &inputs, prediction_request_arrays &out);

// The reader's last step, on every path: arrays left unallocated become empty ones (PVALS and IVALS
// with their fill pointers 0; a fill pointer beyond 1 without its array is an internal error).
void close_prediction_request_arrays(error_handler &eh, prediction_request_arrays &p);

} // namespace ondrel
