// Dispatch by object kind: one operation per exported call, each taking the type code and the two
// object pointers that handle_to_object produced for the call, checking them and handing the call
// to the model-fit object (111) or the A-inverse object (222).
#pragma once

#include "foundation/communication_type.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct odr_object;
struct ainv_object;

// Whether the type code is 111 or 222 and the pointer of that kind is set; `status` (when given)
// 0 or 1, and the reason (severity 999) in `eh` when given.
bool xxx_check_pointers(i8b type, const odr_object *odr, const ainv_object *ainv, i8b *status = nullptr,
                        error_handler *eh = nullptr);

// The call status from the call's messages; the object's handler becomes a copy of the call's
// handler when the call left any.
void xxx_record_errors(i8b type, odr_object *odr, ainv_object *ainv, i4b &status,
                       const error_handler &call_eh);

void xxx_check(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh);
void xxx_process(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh, std::string_view text);
// A job text (a model-fit object may rewrite it) or the A-inverse request.
void xxx_input_info(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh, std::string &text);
void xxx_input_real_2d(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh, std::string_view text,
                       const wp *data, i8b nrow, i8b ncol);
void xxx_register_function(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh,
                           monitor_function fn, std::string_view name);

// The JSON text that an output identifier names: no text (nothing asked), an empty text, or a text.
void xxx_output_json(i8b type, odr_object *odr, ainv_object *ainv, error_handler &eh,
                     std::string_view identifier, std::optional<std::string> &answer);
// One scalar into the destination of its type: `ival` when given, else `rval`.
void xxx_output_scalar(i8b type, const odr_object *odr, const ainv_object *ainv, error_handler &eh,
                       std::string_view identifier, wp *rval = nullptr, i8b *ival = nullptr);
// A table or one of its columns into flat arrays; the counts hold the capacities on entry.
void xxx_output_table_data(i8b type, const odr_object *odr, const ainv_object *ainv, error_handler &eh,
                           wp *rv, i4b &lrv, i4b *iv, i4b &liv, std::string &cv, i4b &lcv,
                           std::string_view identifier, std::optional<bool> by_rows = {});

// Writes the object's dump, or one line when the pointers are bad.
void xxx_dump(i8b type, const odr_object *odr, const ainv_object *ainv);
// Whether a model-fit object selects the debug section; false for anything else.
bool xxx_debug_dump(i8b type, const odr_object *odr, const ainv_object *ainv, std::string_view section);

} // namespace ondrel
