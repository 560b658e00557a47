// The exported functions: each takes the host's texts, resolves the handle, runs the call in an error
// handler of its own, hands it to the dispatcher of its operation, copies the results into the host's
// memory and sets the call status. No exception leaves them and nothing here stops the process.
#include "ondrel/codr.h"

#include "api/ainv_object_type.hpp"
#include "api/handle_type.hpp"
#include "api/object_dispatch.hpp"
#include "api/odr_object.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/idle_processors.hpp"
#include "foundation/json_core.hpp"
#include "foundation/parallel_guard.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/dbg_dump_json_ib.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace ondrel {
namespace {

constexpr i4b i4_max = std::numeric_limits<i4b>::max();

// Every exported call holds this lock: the handle registry, the unit table and the routines' working
// state are process-wide, so calls on separate handles from separate threads run one after the other.
// Recursive, so that a monitor function may call the library from inside codr_process.
std::recursive_mutex &call_lock() {
  static std::recursive_mutex lock;
  return lock;
}
using call_guard = std::lock_guard<std::recursive_mutex>;

// The state of one exported call: its own error handler and the handle resolved once.
struct call_frame {
  error_handler eh;
  i8b type = handle_is_null;
  odr_object *odr = nullptr;
  ainv_object *ainv = nullptr;
  bool record = true; // false: the call has written its status itself and records nothing
  i4b status = 0;

  void resolve(const codr_handle *handle) {
    handle_to_object(eh, handle != nullptr ? *handle : nullptr, type, &odr, &ainv, "HND");
  }
};

// Runs one call in its scope: enter, body, record, leave. The status is written last.
template <class Body> void run_call(routine_name name, int32_t *status, Body &&body) noexcept {
  i4b result = ehs_internal;
  try {
    const openmp_call_scope openmp;
    call_frame c;
    c.eh.eht_enter(name);
    try {
      body(c);
    } catch (...) {
      report_exception(c.eh, std::current_exception());
    }
    if (c.record)
      xxx_record_errors(c.type, c.odr, c.ainv, c.status, c.eh);
    result = c.status;
    c.eh.eht_leave(name);
  } catch (...) {
    // Not even the messages could be kept: report an internal failure.
    result = ehs_internal;
  }
  if (status != nullptr)
    *status = result;
}

// The text rule: up to the first NUL within the length; a length below 1 gives the empty text.
std::string host_text(error_handler &eh, const char *text, int32_t length) {
  std::string t;
  convert_cstring_to_fstring(t, eh, text, length);
  return t;
}

std::string host_identifier(error_handler &eh, const char *id, int32_t length) {
  std::string t = host_text(eh, id, length);
  to_upper_case(t);
  return t;
}

// The returned-text rule: the text without its trailing blanks, then one NUL; n counts the NUL.
// A text whose length does not fit the 32-bit count is an error rather than a wrong length.
bool returned_length(error_handler &eh, const std::string &text, i4b &n) {
  const std::size_t len = rtrim_view(text).size() + 1;
  if (len > static_cast<std::size_t>(i4_max)) {
    eh.eht_add({.message = "the output text has " + to_string_integer_i8b(static_cast<i8b>(len)) +
                           " characters, more than a 32-bit length can hold",
                .ecode = ehc_invalid_input});
    return false;
  }
  n = static_cast<i4b>(len);
  return true;
}

void copy_returned_text(const std::string &text, char *buffer, i4b n) {
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(n - 1));
  buffer[n - 1] = '\0';
}

// Kind names of codr_initialise; 0 for a text that names no kind.
i8b kind_of(std::string name) {
  to_upper_case(name);
  if (equal_trimmed(name, "ODR") || equal_trimmed(name, "ONDREL"))
    return handle_for_odr_object;
  if (equal_trimmed(name, "AINV") || equal_trimmed(name, "AINVERSE"))
    return handle_for_ainv_object;
  return 0;
}

constexpr i4b init_created = 0;
constexpr i4b init_no_kind = 1;
constexpr i4b init_failed = 2;

i4b initialise(codr_handle *handle, const char *text, int32_t text_length) {
  error_handler eh;
  std::string kind = "ODR";
  if (text_length != 0) {
    kind = host_text(eh, text, text_length);
    if (eh.terminate)
      return init_failed;
  }
  if (!kind.empty() && kind.front() == '{') {
    json_core json;
    json.initialize();
    json_tree root(json.parse(kind));
    const json_value *type = root && root->is_object() ? root->member("type") : nullptr;
    if (json.failed() || type == nullptr || type->kind() != json_kind::string)
      return init_failed;
    kind = std::string(type->string_value());
  }
  const i8b code = kind_of(kind);
  if (code == 0)
    return init_no_kind;
  if (handle == nullptr)
    return init_failed;
  allocate_handle(eh, code, *handle);
  if (eh.message_count > 0)
    return init_failed;
  i8b type = handle_is_null;
  odr_object *odr = nullptr;
  ainv_object *ainv = nullptr;
  handle_to_object(eh, *handle, type, &odr, &ainv);
  return eh.terminate ? init_failed : init_created;
}

// An array count of the host: a capacity in, a size out. A missing count, or a missing array, offers
// no room; the host's count is written only when the export changed it.
struct host_count {
  int32_t *host;
  i4b value;
  host_count(int32_t *count, const void *array)
      : host(count), value(count == nullptr   ? 0
                           : array == nullptr ? std::min<i4b>(*count, 0)
                                              : *count) {}
  void write_back(i4b passed) const {
    if (host != nullptr && value != passed)
      *host = value;
  }
};

// codr_output_real, codr_output_integer and codr_output_table_data: the arrays a call does not offer
// come as empty arrays with a count of 0.
void output_table_data(call_frame &c, const codr_handle *handle, const char *id, int32_t id_length,
                       double *rv, int32_t *lrv, int32_t *iv, int32_t *liv, char *cv, int32_t *lcv,
                       std::optional<bool> by_rows) {
  std::string identifier = host_identifier(c.eh, id, id_length);
  if (!c.eh.terminate)
    c.resolve(handle);
  if (c.eh.terminate)
    return;
  host_count reals(lrv, rv), integers(liv, iv), chars(lcv, cv);
  const i4b real_in = reals.value, integer_in = integers.value, text_capacity = chars.value;
  std::string text;
  xxx_output_table_data(c.type, c.odr, c.ainv, c.eh, rv, reals.value, iv, integers.value, text, chars.value,
                        identifier, by_rows);
  reals.write_back(real_in);
  integers.write_back(integer_in);
  chars.write_back(text_capacity);
  if (!c.eh.terminate && cv != nullptr && chars.value > 0 && chars.value <= text_capacity)
    copy_fstring_to_cstring(text, cv, text_capacity);
}

} // namespace
} // namespace ondrel

using namespace ondrel;

extern "C" {

void codr_initialise(int32_t *status, codr_handle *handle, const char *text, int32_t text_length) {
  const call_guard serialised(call_lock());
  i4b result = init_failed;
  try {
    result = initialise(handle, text, text_length);
  } catch (...) {
    result = init_failed;
  }
  if (status != nullptr)
    *status = result;
}

void codr_input_info(int32_t *status, const codr_handle *handle, const char *text, int32_t text_length) {
  const call_guard serialised(call_lock());
  run_call("CODR_INPUT_INFO", status, [&](call_frame &c) {
    std::string t = host_text(c.eh, text, text_length);
    if (!c.eh.terminate)
      c.resolve(handle);
    if (!c.eh.terminate)
      xxx_input_info(c.type, c.odr, c.ainv, c.eh, t);
    if (!t.empty() && xxx_debug_dump(c.type, c.odr, c.ainv, "input_json"))
      dbg_dump_json_string(t);
  });
}

void codr_input_real_2d(int32_t *status, const codr_handle *handle, const char *text, int32_t text_length,
                        const double *data, int32_t nrow, int32_t ncol) {
  const call_guard serialised(call_lock());
  run_call("CODR_INPUT_REAL_2D", status, [&](call_frame &c) {
    std::string t = host_text(c.eh, text, text_length);
    if (!c.eh.terminate)
      c.resolve(handle);
    if (!c.eh.terminate)
      xxx_input_real_2d(c.type, c.odr, c.ainv, c.eh, t, data, static_cast<i8b>(nrow), static_cast<i8b>(ncol));
    if (!t.empty() && xxx_debug_dump(c.type, c.odr, c.ainv, "input_json"))
      dbg_dump_json_string(t);
  });
}

void codr_register_function(int32_t *status, const codr_handle *handle, codr_monitor_function callback,
                            const char *name, int32_t name_length) {
  const call_guard serialised(call_lock());
  run_call("CODR_REGISTER_FUNCTION", status, [&](call_frame &c) {
    std::string n = host_identifier(c.eh, name, name_length);
    if (!c.eh.terminate)
      c.resolve(handle);
    if (!c.eh.terminate)
      xxx_register_function(c.type, c.odr, c.ainv, c.eh, callback, n);
  });
}

void codr_check(int32_t *status, const codr_handle *handle, char *buffer, int32_t *buffer_length) {
  const call_guard serialised(call_lock());
  run_call("CODR_CHECK", status, [&](call_frame &c) {
    c.resolve(handle);
    if (!c.eh.terminate)
      xxx_check(c.type, c.odr, c.ainv, c.eh);
    xxx_record_errors(c.type, c.odr, c.ainv, c.status, c.eh);
    c.record = false;
    if (c.eh.message_count == 0) {
      if (buffer_length != nullptr)
        *buffer_length = 0;
      return;
    }
    // The check's messages are now the object's: return them as its ERROR_INFORMATION.
    c.eh.eht_reset(true);
    std::optional<std::string> answer;
    xxx_output_json(c.type, c.odr, c.ainv, c.eh, "ERROR_INFORMATION", answer);
    i4b n = 0;
    if (c.eh.terminate || !answer || !returned_length(c.eh, *answer, n)) {
      c.record = true;
      return;
    }
    if (buffer != nullptr && buffer_length != nullptr && *buffer_length >= n)
      copy_returned_text(*answer, buffer, n);
    if (buffer_length != nullptr)
      *buffer_length = n;
    c.status = 4;
  });
}

void codr_process(int32_t *status, const codr_handle *handle, const char *text, int32_t text_length) {
  const call_guard serialised(call_lock());
  run_call("CODR_PROCESS", status, [&](call_frame &c) {
    c.resolve(handle);
    if (c.eh.terminate)
      return;
    xxx_check(c.type, c.odr, c.ainv, c.eh);
    if (c.eh.terminate)
      return;
    std::string t = host_text(c.eh, text, text_length);
    if (!c.eh.terminate)
      xxx_process(c.type, c.odr, c.ainv, c.eh, t);
  });
}

void codr_output_json(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                      char *buffer, int32_t *buffer_length) {
  const call_guard serialised(call_lock());
  run_call("CODR_OUTPUT_JSON", status, [&](call_frame &c) {
    std::string identifier = host_identifier(c.eh, id, id_length);
    if (!c.eh.terminate)
      c.resolve(handle);
    if (c.eh.terminate)
      return;
    std::optional<std::string> answer;
    xxx_output_json(c.type, c.odr, c.ainv, c.eh, identifier, answer);
    if (c.eh.terminate)
      return;
    if (!answer) {
      if (buffer_length != nullptr)
        *buffer_length = 0;
      return;
    }
    i4b n = 0;
    if (!returned_length(c.eh, *answer, n))
      return;
    const i4b capacity = buffer_length != nullptr && buffer != nullptr ? *buffer_length : 0;
    if (capacity < n) {
      // The host asks again with room for n; the object's messages stay as they were.
      if (buffer_length != nullptr)
        *buffer_length = n;
      c.status = 4;
      c.record = false;
      return;
    }
    copy_returned_text(*answer, buffer, n);
    *buffer_length = n;
  });
}

void codr_output_real(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                      double *rv, int32_t *lrv) {
  const call_guard serialised(call_lock());
  run_call("CODR_OUTPUT_REAL", status, [&](call_frame &c) {
    output_table_data(c, handle, id, id_length, rv, lrv, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  });
}

void codr_output_integer(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                         int32_t *iv, int32_t *liv) {
  const call_guard serialised(call_lock());
  run_call("CODR_OUTPUT_INTEGER", status, [&](call_frame &c) {
    output_table_data(c, handle, id, id_length, nullptr, nullptr, iv, liv, nullptr, nullptr, std::nullopt);
  });
}

void codr_output_table_data(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                            double *rv, int32_t *lrv, int32_t *iv, int32_t *liv, char *cv, int32_t *lcv) {
  const call_guard serialised(call_lock());
  run_call("CODR_OUTPUT_TABLE_DATA", status, [&](call_frame &c) {
    output_table_data(c, handle, id, id_length, rv, lrv, iv, liv, cv, lcv, true);
  });
}

void codr_output_real_scalar(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                             double *value) {
  const call_guard serialised(call_lock());
  run_call("CODR_OUTPUT_REAL_SCALAR", status, [&](call_frame &c) {
    c.resolve(handle);
    std::string identifier;
    if (!c.eh.terminate)
      identifier = host_identifier(c.eh, id, id_length);
    if (c.eh.terminate)
      return;
    wp v = 0.0;
    xxx_output_scalar(c.type, c.odr, c.ainv, c.eh, identifier, &v, nullptr);
    if (!c.eh.terminate && value != nullptr)
      *value = v;
  });
}

void codr_output_integer_scalar(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                                int32_t *value) {
  const call_guard serialised(call_lock());
  run_call("CODR_OUTPUT_INTEGER_SCALAR", status, [&](call_frame &c) {
    std::string identifier = host_identifier(c.eh, id, id_length);
    if (!c.eh.terminate)
      c.resolve(handle);
    if (c.eh.terminate)
      return;
    i8b v = 0;
    xxx_output_scalar(c.type, c.odr, c.ainv, c.eh, identifier, nullptr, &v);
    if (c.eh.terminate)
      return;
    if (v < std::numeric_limits<i4b>::min() || v > i4_max) {
      c.eh.eht_add({.message = "the output information with ID " + std::string(rtrim_view(identifier)) +
                               " can not be output via this call: its value " + to_string_integer_i8b(v) +
                               " does not fit a 32-bit integer",
                    .ecode = ehc_invalid_input});
      return;
    }
    if (value != nullptr)
      *value = static_cast<i4b>(v);
  });
}

void codr_dump(const codr_handle *handle) {
  const call_guard serialised(call_lock());
  try {
    call_frame c;
    c.eh.eht_enter("CODR_DUMP");
    c.resolve(handle);
    if (c.eh.message_count > 0)
      c.eh.eht_dump();
    else
      xxx_dump(c.type, c.odr, c.ainv);
    c.eh.eht_leave("CODR_DUMP");
  } catch (...) {
    // A dump has no status to report through.
  }
}

void codr_cleanup(codr_handle *handle) {
  const call_guard serialised(call_lock());
  if (handle == nullptr)
    return;
  try {
    error_handler eh;
    deallocate_handle(eh, *handle);
  } catch (...) {
    // Clean-up has no status; the handle keeps its value when the object could not be destroyed.
  }
}

} // extern "C"
