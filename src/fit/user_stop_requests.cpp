#include "fit/user_stop_requests.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"

namespace ondrel {

namespace {

// Opens an existing marker file and deletes it; the open is the only test of existence.
bool take_marker(const char *name) {
  i4b unit = -1;
  if (io_open_existing(unit, name) != io_ok)
    return false;
  io_close(unit, true);
  return true;
}

} // namespace

void check_for_user_abort(error_handler &eh, i8b &request) {
  eht_scope scope(eh, "CHECK_FOR_USER_ABORT");
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (eh.msg(i).etype == ehs_user) {
      request = eh.msg(i).ecode;
      return;
    }
  request = not_given;
  if (take_marker("ABORTODR.NOW")) {
    eh.eht_add({.ecode = ehc_user_abort, .iv = 99});
    request = ehc_user_abort;
  } else if (take_marker("FINALODR.NOW")) {
    eh.eht_add({.ecode = ehc_user_finish, .iv = -99});
    request = ehc_user_finish;
  }
}

} // namespace ondrel
