// A user's request to stop a running fit: a message of severity 5 left by the host's monitor
// function, or a marker file in the process's working directory ("ABORTODR.NOW", "FINALODR.NOW").
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

// check_for_user_abort: the code of the first pending user message (no file is touched), else 8
// after finding and deleting "ABORTODR.NOW" (abort, terminating), else 9 after "FINALODR.NOW"
// (finish), else the not-given marker -987654. A marker file that cannot be opened counts as absent.
void check_for_user_abort(error_handler &eh, i8b &request);

} // namespace ondrel
