/*
 * Writes a fit's scores to one file and the matching part of the AI matrix to a second. The first
 * loop gives parameters their score positions and records those it prints; the second picks just
 * these rows and columns from the packed matrix. The ".sco" pass must therefore finish before
 * ".aim" is written.
 */
#include "fit/reports/score_files.hpp"

#include "output/opentxtcsv.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr wp missing_score_parameter = -1e-37;

// Closes the unit when the writer leaves, however it leaves.
struct unit_closer {
  // -1 means no unit was opened, so nothing is closed.
  i4b unit = -1;
  ~unit_closer() {
    if (unit != -1)
      io_close(unit);
  }
};

} // namespace

void prscore(error_handler &eh, const score_file_inputs &in) {
  eht_scope scope(eh, "PRSCORE");
  std::vector<i8b> written;
  try {
    // Reserved before any file is opened, so a failed allocation leaves both files untouched.
    written.reserve(static_cast<std::size_t>(std::max<i8b>(in.n, 0)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = in.n});
    return;
  }
  std::string separator;
  unit_closer sco;
  opentxtcsv(eh, in.stem, "sco", 0, separator, in.position, std::nullopt, &sco.unit);
  if (eh.terminate)
    return;
  std::string heading;
  write_list({"      Gamma    TypeC   ConC    Score    VCcode"}, heading, false);
  io_write_line(sco.unit, heading);
  static const fortran_format line("(I4, G14.6, I4, I4, G16.8, I6)");
  i8b q = 0, negatives = 0;
  for (i8b i = 1; i <= in.n; ++i) {
    if (in.ptype(i) == 0 || in.second(i) == missing_score_parameter)
      continue;
    // With skipped = 3 the positions run 1, 2, 4, 5. A parameter dropped further down has still
    // used up its position.
    if (++q == in.skipped)
      ++q;
    if (q > in.scores.size()) {
      eh.eht_add({.message = "score position " + std::to_string(q) + " beyond the " +
                             std::to_string(in.scores.size()) + " scores of the fit",
                  .etype = ehs_internal});
      return;
    }
    const i8b c = in.component(i);
    const wp score = in.scores(q);
    // Tied parameters and group members with a zero score get no line. Members that are printed
    // show a running number 1, 2, ... in place of their negative code.
    if ((c > 0 && c != i) || (c < 0 && score == 0.0))
      continue;
    written.push_back(q);
    io_write_line(sco.unit, format_text(line, {i, in.values(i), in.ptype(i), in.pcon(i), score,
                                               c >= 0 ? c : ++negatives}));
  }
  unit_closer aim;
  opentxtcsv(eh, in.stem, "aim", 0, separator, in.position, std::nullopt, &aim.unit);
  if (eh.terminate)
    return;
  static const fortran_format rows("(5G16.8)");
  std::vector<wp> row;
  for (std::size_t v = 0; v < written.size(); ++v) {
    const i8b r = written[v];
    row.clear();
    for (std::size_t k = 0; k <= v; ++k) {
      // Positions in written only rise, so written[k] <= r and the element lies in the lower
      // triangle. For positions 1, 2, 4 the third row reads elements 7, 8 and 10.
      const i8b at = r * (r - 1) / 2 + written[k];
      if (at > in.ai.size()) {
        eh.eht_add({.message = "AI-matrix element " + std::to_string(at) + " beyond the " +
                               std::to_string(in.ai.size()) + " elements of the fit",
                    .etype = ehs_internal});
        return;
      }
      row.push_back(in.ai(at));
    }
    io_write_line(aim.unit, format_text(rows, row));
  }
}

} // namespace ondrel
