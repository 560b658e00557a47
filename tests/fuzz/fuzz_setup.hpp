// The set-up every fuzzer makes once (in LLVMFuzzerInitialize): a bad subscript aborts instead of
// becoming an internal error that the library reports and survives, and what the library prints
// (debug options) is discarded; libFuzzer itself writes to standard error.
#pragma once

#include "foundation/test_hooks.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace fuzz_setup {

inline void initialise() {
  ondrel::test_hooks::set_abort_on_bounds_error(true);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
}

} // namespace fuzz_setup
