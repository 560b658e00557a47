/*
 * Lists the parameter history in the residual file: header rows for the iterations, then one row
 * for each parameter that has moved from its starting value. keepgm_to_resfile serves the running
 * fit and prints a block when row 6 has just been filled, while keepgm_print gives the closing
 * list with the newest values as an extra column. They share KGCOUNT, which the first advances and
 * the second compares with the iteration number. Neither writes anything without report files.
 */
#include "fit/reports/parameter_history_print.hpp"

#include "fit/reports/parameter_history.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr wp missing_parameter = -1e-37;
constexpr wp tiny = 1e-7;

// The scaled difference to one decimal: taken to the nearest integer first (so a change far below the
// printed precision shows 0) and tenthed in single precision, as the listing always showed it.
wp tenths(wp c) {
  // Callers pass 1000 times a difference, so a tenth of it divided by the old value is a
  // percentage. From 2.0 to 2.1 the steps are 100, 10.0 and 5.0 percent; an input of 0.4 rounds to
  // 0.
  return static_cast<wp>(static_cast<float>(std::round(c)) * 0.1f);
}

// Keeps the change within its F7.1 field; -999.9 and 9999.9 stand for anything beyond the limits.
wp bounded_change(wp c) {
  if (c < -999.0)
    return -999.9;
  if (c > 9999.0)
    return 9999.9;
  return c;
}

// The history row format of `columns` values (six in a block, seven in the final print) at precision
// 6, 4 or 2.
const fortran_format &row_format(int columns, int precision) {
  static const fortran_format block[3] = {fortran_format("(I4, A2, 6(1X, F11.6), F7.1)"),
                                          fortran_format("(I4, A2, 6(1X, F11.4), F7.1)"),
                                          fortran_format("(I4, A2, 6(1X, F11.2), F7.1)")};
  static const fortran_format final[3] = {fortran_format("(I4, A2, 7(1X, F11.6), F7.1)"),
                                          fortran_format("(I4, A2, 7(1X, F11.4), F7.1)"),
                                          fortran_format("(I4, A2, 7(1X, F11.2), F7.1)")};
  const int k = precision == 6 ? 0 : precision == 4 ? 1 : 2;
  return columns == 6 ? block[k] : final[k];
}

int precision_of(wp x) {
  const wp a = std::abs(x);
  // Larger values give up decimals to stay within eleven characters: 9.5 gets six, 10 gets four
  // and 1000 gets two.
  return a < 10.0 ? 6 : a < 1000.0 ? 4 : 2;
}

// The five header rows over the slots in `order`.
void header_rows(const parameter_history &h, const std::vector<i8b> &order, std::string_view logl_label) {
  static const fortran_format ints("(A, I5, 7(1X, I11))");
  static const fortran_format reals("(A, F10.3, 7(1X, F11.3))");
  const auto stat_row = [&](std::string_view label, i8b stat) {
    std::vector<fmt_item> v{label};
    for (i8b s : order)
      v.emplace_back(h.KGSTAT(s, stat));
    io_write_line(residual_file_unit, format_text(ints, v));
  };
  stat_row(" Iteration", 1);
  std::vector<fmt_item> logl{logl_label};
  for (i8b s : order)
    logl.emplace_back(h.KGLOGL(s));
  io_write_line(residual_file_unit, format_text(reals, logl));
  stat_row(" Change % ", 2);
  stat_row(" Adjusted ", 3);
  std::vector<fmt_item> step{std::string_view(" StepSz")};
  for (i8b s : order)
    step.emplace_back(static_cast<wp>(h.KGSTAT(s, 4)) * 0.001);
  io_write_line(residual_file_unit, format_text(reals, step));
}

} // namespace

char parameter_type_letter(i8b code) {
  static constexpr std::string_view letters = "VGRCPLUKNzzz";
  // Codes outside 1 to 12 give a blank instead of reading past the letters.
  return code >= 1 && code <= 12 ? letters[static_cast<std::size_t>(code - 1)] : ' ';
}

void keepgm_to_resfile(const communication &ct, parameter_history &h, const farray1<wp> &current,
                       const farray1<wp> &reference, i8b n, const farray1<i8b> &ptype) {
  if (!ct.output_to_file)
    return;
  // Counts each call with report files, including those that print no block, so the title line
  // appears once.
  if (h.KGCOUNT++ == 0)
    io_write_line(residual_file_unit, format_text("(/, ' Convergence sequence of variance parameters')", {}));
  if (!h.KGSIX)
    return;
  io_write_line(residual_file_unit, "");
  header_rows(h, {1, 2, 3, 4, 5, 6}, " LogL ");
  for (i8b i = 1; i <= n; ++i) {
    // A value equal to row 1 has not moved since the start, so its row is left out.
    if (h.KGHIST(1, i) == current(i))
      continue;
    const wp h5 = h.KGHIST(5, i), h6 = h.KGHIST(6, i);
    wp c = 1000.0 * (h6 - h5);
    if (std::abs(c) < 0x1p63)
      c = tenths(c) / (std::abs(h5) > tiny ? h5 : 1.0);
    else
      c /= h5 != 0.0 ? h5 : 1.0;
    c = bounded_change(c);
    // A change relative to a value near zero says nothing, so such a row ends after its six values
    // and is shown with six decimals.
    const bool small = std::abs(h5) < tiny;
    const std::string letter(1, parameter_type_letter(ptype(i)));
    std::vector<fmt_item> v{i, std::string_view(letter)};
    for (i8b s = 1; s <= 6; ++s)
      v.emplace_back(h.KGHIST(s, i));
    if (!small)
      v.emplace_back(c);
    io_write_line(residual_file_unit, format_text(row_format(6, small ? 6 : precision_of(reference(i))), v));
  }
}

void keepgm_print(const communication &ct, const parameter_history &h, const farray1<wp> &current,
                  const farray1<wp> &newest, i8b n, const farray1<i8b> &ptype, i8b iter) {
  const i8b l = h.KGSLOT;
  if (l < 1 || !ct.output_to_file)
    return;
  // Puts the rows in order of time: the start, then the older part of the cycle, then rows 2 to l.
  // With l = 3 after a wrap this gives 1, 4, 5, 6, 2, 3. Before the first wrap KGFULL is 0, the
  // middle part is empty, and l = 4 gives 1, 2, 3, 4.
  std::vector<i8b> order{1};
  for (i8b s = l + 1; s <= h.KGFULL; ++s)
    order.push_back(s);
  for (i8b s = 2; s <= l; ++s)
    order.push_back(s);
  io_write_line(residual_file_unit, "");
  header_rows(h, order, " LogL");
  for (i8b i = 1; i <= n; ++i) {
    if (current(i) == missing_parameter || current(i) == h.KGHIST(1, i))
      continue;
    // The last change runs from the values of the row written last to the newest ones, which are
    // not in the history yet.
    const wp F = newest(i), E = h.KGHIST(l, i);
    wp c = 1000.0 * (F - E);
    if (std::abs(c) < 2147483647.0)
      c = tenths(c);
    if (E > tiny)
      c /= E;
    c = bounded_change(c);
    // One precision serves the whole row, chosen by the newest value, with six decimals if either
    // end of the change is near zero.
    const int precision = std::abs(F) < tiny || std::abs(E) < tiny ? 6 : precision_of(F);
    const std::string letter(1, parameter_type_letter(ptype(i)));
    std::vector<fmt_item> v{i, std::string_view(letter)};
    for (i8b s : order)
      v.emplace_back(h.KGHIST(s, i));
    v.emplace_back(F);
    v.emplace_back(c);
    io_write_line(residual_file_unit, format_text(row_format(7, precision), v));
  }
  // The explanation is added when the iteration number differs from the number of counted calls.
  if (iter != h.KGCOUNT)
    io_write_line(
        residual_file_unit,
        format_text("(' Each LogL value pertains to the parameter values listed below it.', /, "
                    "' Where iteration numbers are repeated, the parameter values were obtained', /, "
                    "' by regressing towards the previous iteration.')",
                    {}));
}

} // namespace ondrel
