/*
 * Writes the non-zero working-variable cells as text, one line per cell, over a series of calls
 * that share one unit. The first call opens the file and writes the heading, so it has to come
 * before the others. A failed open leaves -1 in the unit, which silences later calls.
 */
#include "engine/iteration/working_variable_file.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

void aidwvr(error_handler &eh, i8b counter, i8b first, i8b last, std::string_view stem,
            std::string_view position, const farray1<linklist> &cells, i4b &unit) {
  eht_scope scope(eh, "AIDWVR");
  if (counter == 1 && first == 1) {
    // The iteration sits below the report layer: the file is named as the report files are, base
    // "." extension.
    const std::string name = std::string(rtrim_view(stem)) + ".wvr";
    io_settings how;
    int st = io_settings_from_texts(how, "FORMATTED", "SEQUENTIAL", "WRITE", "UNKNOWN", position);
    if (st == io_ok)
      st = io_open_new_unit(unit, name, how);
    if (st != io_ok) {
      unit = -1;
      eh.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
      return;
    }
    std::string heading;
    write_list({"   ROW  VPAR  Working_Variable"}, heading, false);
    io_write_line(unit, heading);
  }
  if (unit == -1)
    return;
  static const fortran_format line("(2I7, G14.6)");
  const i8b n = cells.allocated() ? cells.ubound() : 0;
  // Cell r is the head of row r, and next leads through the rest until it leaves 1..n. Rows
  // outside the store are clipped, and an unallocated store gives n = 0 and no lines.
  for (i8b r = std::max<i8b>(first, 1); r <= std::min(last, n); ++r)
    for (i8b k = r; k >= 1 && k <= n; k = cells(k).next)
      if (cells(k).value != 0.0)
        io_write_line(unit, format_text(line, {r, cells(k).column, cells(k).value}));
}

} // namespace ondrel
