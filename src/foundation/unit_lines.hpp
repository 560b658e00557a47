// The lines of a text unit as a line source, for the list-directed and formatted readers.
#pragma once

#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"

#include <string>

namespace ondrel {

class unit_lines final : public line_source {
public:
  explicit unit_lines(i4b unit) : unit_(unit) {}
  // Keeps the unit layer's status of the last line asked for, so that callers can tell a system
  // error from the end of the file.
  int next_line(std::string &line) override { return last_status = io_read_line(unit_, line); }
  int last_status = io_ok;

private:
  i4b unit_;
};

} // namespace ondrel
