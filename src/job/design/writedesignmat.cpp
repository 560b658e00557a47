/*
 * Writes a sparse design matrix as dense text, filling absent columns with the text of zero. Each
 * row is walked once, its entries and the output columns advancing together, which relies on
 * ascending column numbers. The value formatter gives every slot the same width, so columns line
 * up.
 */
#include "job/design/writedesignmat.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <cmath>

namespace ondrel {

std::string design_value_text(wp v) {
  static const fortran_format fixed("(F13.7)");
  static const fortran_format general("(G14.5)");
  const bool small = std::abs(v) > static_cast<wp>(0.001F) && std::abs(v) < 10.0;
  std::string text = format_text(small ? fixed : general, {v});
  text.resize(14, ' ');
  // Text with an exponent is returned untouched, since a trailing zero there belongs to the
  // exponent. Otherwise 2.5000000 becomes 2.5 followed by blanks.
  if (text.find('E') != std::string::npos || text.find('.') == std::string::npos)
    return text;
  std::size_t last = text.find_last_not_of(' ');
  while (last != std::string::npos && text[last] == '0')
    text[last--] = ' ';
  return text;
}

void writedesignmat(error_handler &eh, i8b nrows, i8b ncols, i8b nentries, const farray1<wp> &values,
                    const farray1<i8b> &columns, const farray1<i8b> &row_starts, std::string_view base) {
  eht_scope scope(eh, "WRITEDESIGNMAT");
  const std::string name = std::string(rtrim_view(base)) + ".des";
  i4b unit = -1;
  io_settings how;
  how.form = io_form::formatted;
  how.action = io_action::write;
  if (io_open_new_unit(unit, name, how) != io_ok) {
    eh.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
    return;
  }
  const std::string zero = design_value_text(0.0);
  std::string line;
  for (i8b i = 1; i <= nrows; ++i) {
    const i8b end = i < nrows ? row_starts(i + 1) : nentries;
    i8b k = row_starts(i) + 2; // the entry after the response
    line.assign(1, ' ');
    for (i8b j = 2; j <= ncols; ++j) {
      while (k <= end && columns(k) < j)
        ++k;
      if (k <= end && columns(k) == j)
        line += design_value_text(values(k++));
      else
        line += zero;
      line.append(2, ' ');
    }
    // On an all-blank line the search gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased. The next statement then puts one blank back.
    line.erase(line.find_last_not_of(' ') + 1);
    line.insert(0, line.empty() ? " " : "");
    io_write_line(unit, line);
  }
  io_close(unit);
  eh.eht_add({.message = "design matrix written to " + name, .etype = ehs_notice});
}

} // namespace ondrel
