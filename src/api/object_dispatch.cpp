/*
 * Routes each operation to one of two object kinds after checking that the type code and the
 * matching pointer agree. Since the check lets through only 111 or 222 with a non-null pointer,
 * the code after it can treat "not 111" as a usable A-inverse object. Operations that receive a
 * handler for the call open a scope in it and leave the reason for a refusal there, as they return
 * nothing. The status and dump functions run the same check silently and answer in their own way.
 * `xxx_record_errors` turns the messages collected during a call into its status, so it belongs
 * after the operation.
 */
#include "api/object_dispatch.hpp"

#include "api/ainv_object_type.hpp"
#include "api/handle_type.hpp"
#include "api/object_output_json.hpp"
#include "api/odr_object.hpp"
#include "api/output_jsn_names.hpp"
#include "api/version_info_ib.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>

namespace ondrel {

// Only the pointer of the named kind is examined; the other may be null. Type -888 fails as an
// unknown pointer type, while type 111 with a null `odr` fails as an unassociated pointer for "an
// odr object".
bool xxx_check_pointers(i8b type, const odr_object *odr, const ainv_object *ainv, i8b *status,
                        error_handler *eh) {
  if (status != nullptr)
    *status = 0;
  const void *object = nullptr;
  if (type == handle_for_odr_object) {
    object = odr;
  } else if (type == handle_for_ainv_object) {
    object = ainv;
  } else {
    if (status != nullptr)
      *status = 1;
    if (eh != nullptr)
      eh->eht_add(
          {.message = "unknown pointer type, type = " + to_string_integer_i8b(type), .etype = ehs_internal});
    return false;
  }
  if (object == nullptr) {
    if (status != nullptr)
      *status = 1;
    if (eh != nullptr)
      eh->eht_add(
          {.message = "unassociated pointer has been supplied for " + handle_for_int_2_string(type, {}, true),
           .etype = ehs_internal});
    return false;
  }
  return true;
}

// A call without messages returns 0 and leaves the object's handler untouched, so messages kept
// from an earlier call can still be asked for.
void xxx_record_errors(i8b type, odr_object *odr, ainv_object *ainv, i4b &status,
                       const error_handler &call_eh) {
  if (call_eh.message_count == 0) {
    status = 0;
    return;
  }
  // Without a usable object there is nowhere to keep the messages, so only the status tells of the
  // failure.
  if (!xxx_check_pointers(type, odr, ainv)) {
    status = 1;
    return;
  }
  error_handler &kept = type == handle_for_odr_object ? odr->eht : ainv->eht;
  // Replaces whatever the object held before; messages do not accumulate over calls.
  kept = call_eh;
  i8b s = 0;
  // Messages are numbered from 1. Continuation entries are left out because their type marks a
  // continued message and is not a severity to compare.
  for (i8b i = 1; i <= call_eh.message_count; ++i)
    if (call_eh.msg(i).etype != ehs_continuation)
      s = std::max(s, call_eh.msg(i).etype);
  // The sign tells whether the call was stopped: a highest severity of 999 gives 999 when
  // `terminate` is set and -999 when it is not.
  status = static_cast<i4b>(call_eh.terminate ? s : -s);
}

void xxx_check(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh) {
  eht_scope scope(eh, "XXX_CHECK");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  if (type == handle_for_odr_object)
    odr_check(eh, *odr);
  else
    ainv_check(eh, *ainv);
}

// `text` reaches only the model-fit object. The A-inverse object is processed without it, from
// what it already holds.
void xxx_process(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh, std::string_view text) {
  eht_scope scope(eh, "XXX_PROCESS");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  if (type == handle_for_odr_object)
    odr_process(eh, *odr, text);
  else
    ainv_process(eh, *ainv);
}

void xxx_input_info(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh, std::string &text) {
  eht_scope scope(eh, "XXX_INPUT_INFO");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  // The model-fit object gets the caller's string itself and may change it; the A-inverse object
  // takes a copy into `jstr` and leaves the original as it was.
  if (type == handle_for_odr_object) {
    odr->aot_input_info(eh, text);
    return;
  }
  // The copy can run out of memory. The exception is turned into a message carrying the wanted
  // size, so it does not leave this function.
  try {
    ainv->jstr = text;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(text.size())});
  }
}

void xxx_input_real_2d(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh, std::string_view text,
                       const wp *data, i8b nrow, i8b ncol) {
  eht_scope scope(eh, "XXX_INPUT_REAL_2D");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  // Matrix input exists only for the model-fit kind; for the other kind the data pointer and the
  // dimensions are not looked at.
  if (type == handle_for_odr_object)
    odr->aot_input_real_2d(eh, text, data, nrow, ncol);
  else
    eh.eht_add({.message = handle_for_int_2_string(type, false, true) + " does not take any 2D reall arrays",
                .etype = ehs_internal});
}

// Registering with an A-inverse object is an error that sets `terminate` explicitly, unlike the
// other refusals here, which give only a severity.
void xxx_register_function(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh,
                           monitor_function fn, std::string_view name) {
  eht_scope scope(eh, "XXX_REGISTER_FUNCTION");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  if (type == handle_for_odr_object)
    odr->aot_register_function(eh, fn, name);
  else
    eh.eht_add({.message = "it is not valid to register a function to a handle holding " +
                           handle_for_int_2_string(type, {}, true),
                .etype = ehs_error,
                .terminate = true});
}

void xxx_output_json(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh,
                     std::string_view identifier, std::optional<std::string> &answer) {
  // Cleared before the check, so a refused call does not hand back text from an earlier one.
  answer.reset();
  eht_scope scope(eh, "XXX_OUTPUT_JSON");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  // Known only as the whole identifier.
  if (equal_trimmed(identifier, output_jsn_names::version_information)) {
    // The version text comes from neither object, but the request still needs a valid one because
    // the check has already run.
    answer = version_info_ib::version_info_to_jstr();
    return;
  }
  if (type == handle_for_odr_object) {
    // A request may take two steps: `parts` comes back filled when the identifier asks for the
    // input JSON, and the object then looks the answer up itself. For other keys it stays empty
    // and `answer` is already settled.
    string_array parts;
    object_output_json(eh, identifier, answer, odr->otst, odr->eht, &odr->options, &parts);
    if (!eh.terminate && parts.sat_size() > 0)
      odr->aot_get_info_from_json(eh, parts, answer);
  } else {
    // No options and no parts are passed, so the keys for current options and input JSON find no
    // answer of their own for this kind.
    object_output_json(eh, identifier, answer, ainv->otst, ainv->eht);
  }
}

void xxx_output_scalar(i8b type, const odr_object *odr, const ainv_object *ainv, error_handler &eh,
                       std::string_view identifier, wp *rval, i8b *ival) {
  eht_scope scope(eh, "XXX_OUTPUT_SCALAR");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  // Both kinds keep their results in the same type of store, so one call serves either.
  const output_table_store &otst = type == handle_for_odr_object ? odr->otst : ainv->otst;
  otst.otst_output_scalar(eh, identifier, rval, ival);
}

void xxx_output_table_data(i8b type, const odr_object *odr, const ainv_object *ainv, error_handler &eh,
                           wp *rv, i4b &lrv, i4b *iv, i4b &liv, std::string &cv, i4b &lcv,
                           std::string_view identifier, std::optional<bool> by_rows) {
  // The text is emptied even when the check fails, whereas the counts then keep the capacities
  // that the caller put in.
  cv.clear();
  eht_scope scope(eh, "XXX_OUTPUT_TABLE_DATA");
  if (!xxx_check_pointers(type, odr, ainv, nullptr, &eh))
    return;
  const output_table_store &otst = type == handle_for_odr_object ? odr->otst : ainv->otst;
  otst.otst_squash_table_data_i4b(eh, rv, lrv, iv, liv, cv, lcv, identifier, by_rows);
}

void xxx_dump(i8b type, const odr_object *odr, const ainv_object *ainv) {
  // There is no handler to report to, so the failure goes to standard output as a line of text.
  if (!xxx_check_pointers(type, odr, ainv)) {
    io_write_line(unit_stdout, " something went wrong with the pointers when trying to dump data");
    return;
  }
  if (type == handle_for_odr_object)
    odr->aot_dump();
  else
    ainv->ainvt_dump();
}

bool xxx_debug_dump(i8b type, const odr_object *odr, const ainv_object *ainv, std::string_view section) {
  // A valid A-inverse object also gives false, as debug sections are asked of the model-fit object
  // alone.
  if (!xxx_check_pointers(type, odr, ainv) || type != handle_for_odr_object)
    return false;
  return odr->aot_debug_dump(section);
}

} // namespace ondrel
