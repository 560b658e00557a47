// What a listing writes on standard output.
#pragma once

#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {

template <class F> std::string captured_stdout(F &&write) {
  EXPECT_EQ(io_open_capture(unit_stdout), io_ok);
  write();
  std::string text;
  EXPECT_EQ(io_captured_text(unit_stdout, text), io_ok);
  io_close(unit_stdout);
  return text;
}

} // namespace ondrel
