// W statement: a block of the VVP matrix, and the values and labels of its parameters, written to two
// text files named after the statement label.
#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "prediction/vpredict_evaluator.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_statements.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// The label names files: letters, digits, "_", "-" and "." only, and no "..", so that a statement
// cannot write outside the output folder.
bool safe_file_label(std::string_view label) {
  if (label.empty() || label.find("..") != std::string_view::npos)
    return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

// Opens `path` rewritten from its start; 0 and the message on failure.
i4b open_for_writing(vcfunc_statement &s, const std::string &path) {
  i4b unit = -1;
  io_settings settings;
  settings.status = io_file_status::replace;
  if (io_open_new_unit(unit, path, settings) != io_ok) {
    s.message("failed to open file " + path, ehs_error, ehc_io);
    return 0;
  }
  return unit;
}

} // namespace

void vcfunc_write_vvp(vcfunc_statement &s, bool write_files) {
  if (!write_files)
    return;
  eht_scope scope(s.eh, "L_WRITE_TO_FILE");
  // The label as written, up to the blank that ends it (not cut to the stored length).
  i8b from = 3;
  while (from < s.p && s.at(from) == ' ')
    ++from;
  const std::string label =
      from < s.p ? s.line.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(s.p - from))
                 : std::string();
  i8b first = 1, last = s.w.npar;
  if (!s.blank_from(s.p, 21)) {
    i8b next = s.p;
    wp real = 0.0;
    s.read_number(next, first, real); // unreadable: 0, refused below
    if (s.at(next) == ':') {
      ++next;
      s.read_number(next, last, real);
    }
  }
  if (!safe_file_label(label) || first < 1) {
    s.parse_failure();
    return;
  }
  last = std::min(last, s.w.npar);
  std::string values_path, matrix_path;
  concatenate_file_path(values_path, s.state.output_directory, label, ".vpc");
  concatenate_file_path(matrix_path, s.state.output_directory, label, ".vpv");
  const i4b values_unit = open_for_writing(s, values_path);
  if (values_unit == 0)
    return;
  const i4b matrix_unit = open_for_writing(s, matrix_path);
  if (matrix_unit == 0) {
    io_close(values_unit);
    return;
  }
  static const fortran_format value_line("(G15.6,1X,A)"), matrix_row("(7G15.6)");
  std::string values, matrix;
  std::vector<wp> row;
  for (i8b k = first; k <= last; ++k) {
    write_formatted(value_line, {s.w.theta(k), s.label_of(k)}, values);
    row.clear();
    for (i8b j = first; j <= k; ++j)
      row.push_back(s.w.VVP(vvp_position(k, j)));
    write_formatted(matrix_row, row, matrix);
  }
  // Each text holds whole records; the unit ends the last one itself.
  for (auto [unit, text] : {std::pair<i4b, std::string *>{values_unit, &values}, {matrix_unit, &matrix}})
    if (!text->empty())
      io_write_line(unit, std::string_view(*text).substr(0, text->size() - 1));
  io_close(values_unit);
  io_close(matrix_unit);
  s.message("VVP matrix for parameters " + to_string_integer_i8b(first) + " to " +
                to_string_integer_i8b(last) + " written to " + matrix_path + "  with values and labels in " +
                values_path,
            ehs_note);
}

} // namespace ondrel
