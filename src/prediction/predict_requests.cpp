#include "prediction/predict_requests.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <new>

namespace ondrel {

void close_prediction_request_arrays(error_handler &eh, prediction_request_arrays &p) {
  try {
    if (!p.NPTABL.allocated())
      p.NPTABL.allocate(1, 0, 1, 0);
    if (!p.FREC.allocated())
      p.FREC.allocate(1, 0, 1, 0);
    // A fill pointer beyond 1 promises values that an unallocated array cannot hold (the array is
    // named as its pointer without the leading L).
    const auto close_list = [&eh](auto &values, i8b &fill, const char *what) {
      if (values.allocated())
        return;
      if (fill > 1)
        eh.eht_add({.message = std::string("expected ") + what + " to be zero as " + (what + 1) +
                               " is not allocated, " + what + " = " + to_string_integer_i8b(fill),
                    .etype = ehs_internal});
      values.allocate(1, 0);
      fill = 0;
    };
    close_list(p.PVALS, p.LPVALS, "LPVALS");
    close_list(p.IVALS, p.LIVALS, "LIVALS");
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 0}); // empty arrays: only the bookkeeping can fail
  }
}

namespace {

void read_statements(error_handler &eh, json_core &json, const json_value *root,
                     prediction_request_arrays &p) {
  bool found = false;
  const json_value *predict = json.get(root, "predict", &found);
  if (!found || predict == nullptr)
    return;
  if (!predict->is_array()) {
    report_json_error(eh, {.message = "expected predict node to be an array of objects",
                           .key = "predict",
                           .kind = json_error_general,
                           .etype = ehs_error,
                           .terminate = true});
    return;
  }
  p.NPRED = predict->child_count();
  try {
    p.NPTABL.allocate(1, nptabl_rows, 1, p.NPRED);
  } catch (const std::bad_alloc &) {
    p.NPTABL.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = p.NPRED});
    return;
  }
  // The base-factor walk and the statement readers come with the prediction design.
  eh.eht_add({.message = "predict statements are not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

} // namespace

void new_k7vprs(error_handler &eh, const communication &, json_core &json, const json_value *root,
                const predict_request_inputs &, prediction_request_arrays &out) {
  out.reset();
  eht_scope scope(eh, "NEW_K7VPRS");
  read_statements(eh, json, root, out);
  parse_any_json_errors(eh, json);
  close_prediction_request_arrays(eh, out);
}

} // namespace ondrel
