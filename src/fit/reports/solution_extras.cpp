/*
 * Picks values out of the solution vector by term and level for three side jobs: a new tau text,
 * the predictions of a cross-validation fold, and the curves of a spline term. What carries over
 * between calls, the tau entry and the last spline number, is held by the caller. Equation e has
 * its value at SOLN(e + 1). spline_curve checks no bounds, so spline_section tests the store and
 * the solution range before calling it for a block.
 */
#include "fit/reports/solution_extras.hpp"

#include "fit/reports/spatial_variogram.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace ondrel {

namespace {

constexpr i8b kind_spline = -3;

} // namespace

void reset_tau(error_handler &eh, i8b &entry, std::string &text, fspan1<const i8b> term_codes,
               fspan1<const i8b> term_sizes, fspan1<const std::string> names, fspan1<const wp> SOLN,
               i8b neq) {
  if (entry < 0) {
    const i8b code = -entry;
    i8b f = 1;
    bool found = false;
    for (i8b i = term_codes.lbound(); i <= term_codes.ubound(); ++i) {
      if (term_codes(i) == code) {
        found = true;
        break;
      }
      // The sizes of the terms ahead are summed, so f ends at the first equation of the match:
      // with sizes 1, 4, 3 and the third term wanted, f = 1 + 1 + 4 = 6.
      if (i >= term_sizes.lbound() && i <= term_sizes.ubound())
        f += std::max<i8b>(term_sizes(i), 0);
    }
    if (found) {
      entry = f;
    } else {
      const std::string name = code >= names.lbound() && code <= names.ubound()
                                   ? std::string(rtrim_view(names(code)))
                                   : std::string();
      eh.eht_add({.message = name + " not in model,  $Tau coefficient not reset from " +
                             std::string(rtrim_view(text)),
                  .etype = ehs_notice});
    }
  }
  // After a failed search the entry is still negative and does not pass this test, which is what
  // leaves the text alone.
  const i8b n = entry;
  if (n > 0 && n < neq && n + 1 >= SOLN.lbound() && n + 1 <= SOLN.ubound()) {
    const wp value = SOLN(n + 1);
    text = format_text(std::abs(value) > 100.0 ? "(F12.3)" : "(F12.7)", {value});
  }
}

void crossvalb(farray2<wp> &out, fspan1<const i8b> fold, fspan1<const wp> values, fspan1<const i8b> NLEV,
               i8b fold_factor, i8b predicted_factor, i8b c) {
  const auto levels = [&](i8b k) { return k >= NLEV.lbound() && k <= NLEV.ubound() ? NLEV(k) : 0; };
  i8b n = levels(predicted_factor);
  if (n <= 0 || !out.allocated())
    return;
  // Never past what the term solved or the table holds.
  n = std::min({n, values.size(), out.ubound(2) - out.lbound(2) + 1});
  const i8b v0 = values.lbound(), o2 = out.lbound(2);
  // Row 1, below, is filled a fold at a time and its other columns keep what they held: with folds
  // 1, 2, 1, 2 the run for c = 1 writes columns 1 and 3, the run for c = 2 columns 2 and 4.
  if (c > levels(fold_factor)) {
    for (i8b j = 1; j <= n; ++j)
      out(out.lbound(1) + 1, o2 + j - 1) = values(v0 + j - 1);
    return;
  }
  for (i8b j = 1; j <= n && j <= fold.size(); ++j)
    if (fold(fold.lbound() + j - 1) == c)
      out(out.lbound(1), o2 + j - 1) = values(v0 + j - 1);
}

std::vector<wp> spline_curve(fspan1<const wp> solutions, fspan1<const wp> E, i8b z, i8b m, i8b P) {
  std::vector<wp> Y(static_cast<std::size_t>(std::max<i8b>(P, 0)), 0.0);
  for (i8b q = 1; q <= P; ++q) {
    wp y = 0.0;
    // E holds m coefficients per point, point after point, behind z leading values: with z = 10
    // and m = 3, point 2 uses positions 14 to 16 of a view that starts at 1.
    for (i8b j = 1; j <= m; ++j)
      y += solutions(solutions.lbound() + j - 1) * E(E.lbound() + z + (q - 1) * m + j - 1);
    Y[static_cast<std::size_t>(q - 1)] = y;
  }
  return Y;
}

bool spline_section(error_handler &eh, const communication &ct, const spline_term &term,
                    const solution_extras &x, fspan1<const wp> SOLN, i8b &last_spline) {
  const auto nlev = [&](i8b k) {
    return k >= term.NLEV.lbound() && k <= term.NLEV.ubound() ? term.NLEV(k) : 0;
  };
  const bool own = term.INTER(1, term.t) == kind_spline;
  const i8b s = own ? term.t : term.u;
  const i8b m = nlev(s);
  // A spline inside an interaction has one curve for each run of m equations, so 12 equations with
  // m = 4 give 3 blocks. With m = 0 there are none and the division is not reached.
  const i8b blocks = own ? 1 : m > 0 ? nlev(term.t) / m : 0;
  const i8b P = term.INTER(4, s), number = term.INTER(2, s);
  const fspan2<const i8b> &table = x.spline_table;
  const ainv_mtxs *store = x.store;
  const bool listed =
      store != nullptr && table.extent(1) >= 2 && number >= table.lbound(2) && number <= table.ubound(2);
  const i8b position = listed ? table(table.lbound(1), number) : 0;
  const i8b z = listed ? table(table.lbound(1) + 1, number) : 0;
  // The position is tested before it indexes the store. The array has to cover both readings made
  // of it: the P points at its start and the P * m coefficients behind z.
  if (!listed || position < 1 || position > store->m.ubound() || !store->m(position).AINV.allocated() ||
      P < 0 || z < 0 || store->m(position).AINV.size() < std::max(P, z + P * m)) {
    add_internal_error(eh, "solutions table: spline " + to_string_integer_i8b(number) + " of term " +
                               std::string(rtrim_view(term.name)) + " has no values for its " +
                               to_string_integer_i8b(P) + " points");
    return false;
  }
  const farray1<wp> &values = store->m(position).AINV;
  const fspan1<const wp> E(values.data(), 1, values.size());
  if (number != last_spline && ct.output_to_file) {
    io_write_line(residual_file_unit, "");
    io_write_line(residual_file_unit,
                  format_text("(A,I4,A)", {" Fitted Spline", P, " (X) for " + std::string(term.name)}));
    strend(E.section(1, P), P, residual_file_unit, 0);
  }
  // The name up to its first blank; names are kept without the blanks that pad their field, and such
  // a name ends at the first of them.
  const std::size_t blank = term.name.find(' ');
  const std::string head = blank == std::string_view::npos ? std::string(term.name) + " "
                                                           : std::string(term.name.substr(0, blank + 1));
  for (i8b b = 1; b <= blocks; ++b) {
    // With first = 5 and m = 4, block 2 starts at position 5 + 4 + 1 = 10.
    const i8b row = term.first + (b - 1) * m + 1;
    if (row < SOLN.lbound() || row + m - 1 > SOLN.ubound()) {
      add_internal_error(eh, "solutions table: the spline equations of " +
                                 std::string(rtrim_view(term.name)) + " run past the solutions");
      return false;
    }
    std::vector<wp> Y;
    try {
      Y = spline_curve(SOLN.section(row, row + m - 1), E, z, m, P);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = P});
      return false;
    }
    if (P >= 1 && Y.back() != 0.0 && ct.output_to_file) {
      io_write_line(residual_file_unit, "");
      io_write_line(residual_file_unit,
                    format_text("(A,I4,A,A,I4)", {" Fitted Spline", P, " (Y) for ", head, b}));
      strend(fspan1<const wp>(Y), P, residual_file_unit, b);
    }
  }
  // Set even when nothing was printed, so a following term on the same spline does not list the
  // points again.
  last_spline = number;
  return true;
}

} // namespace ondrel
