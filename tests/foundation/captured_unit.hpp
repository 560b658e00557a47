// What a module writes on a unit, for the tests that check written lines exactly.
#pragma once

#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::test_support {

// Connects the unit to a scratch file while it lives; the standard units fall back to their streams.
class captured_unit {
public:
  explicit captured_unit(i4b unit) : unit_(unit) { EXPECT_EQ(io_open_capture(unit_), io_ok); }
  ~captured_unit() { io_close(unit_); }
  captured_unit(const captured_unit &) = delete;
  captured_unit &operator=(const captured_unit &) = delete;

  i4b unit() const { return unit_; }
  std::string text() const {
    std::string t;
    EXPECT_EQ(io_captured_text(unit_, t), io_ok);
    return t;
  }

private:
  i4b unit_;
};

} // namespace ondrel::test_support
