/*
 * Opens the report file and writes its free text: the heading, the general explanation and wrapped
 * lists of term names. Opening comes first, because the other writers put lines on the unit they
 * are given without asking whether it is open. Lists of values take another path: they are
 * collected as lines of a notes array, with a counter the caller keeps between calls.
 */
#include "prediction/prediction_report_file.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/opentxtcsv.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// The job name shown in the heading: the base name up to its first run of three blanks, at most its
// last 20 characters.
std::string_view heading_name(std::string_view base) {
  const std::size_t run = base.find("   ");
  std::string_view name = run == std::string_view::npos ? rtrim_view(base) : base.substr(0, run);
  // The end of a long name is kept: 26 characters lose their first 6.
  if (name.size() > 20)
    name.remove_prefix(name.size() - 20);
  return name;
}

// Being open is not enough: the unit must hold the expected file, otherwise the heading would land
// in another one.
bool unit_holds(i4b unit, const std::string &name) {
  io_inquiry q;
  return io_inquire_unit(unit, q) == io_ok && q.opened && q.name == name;
}

} // namespace

void open_pvslu(error_handler &eh, const communication &comm, i4b unit, bool &opened, std::string_view base,
                std::string_view position, std::string_view heading, i8b form, std::string &separator) {
  eht_scope scope(eh, "OPEN_PVSLU");
  if (!comm.output_to_file)
    return;
  // The position is chosen before `opened` is set, or the first call would already count as a
  // later one. The flag stays set even when the opening fails.
  const std::string_view at = opened ? position : std::string_view("ASIS");
  opened = true;
  opentxtcsv(eh, base, "pvs", form, separator, at, unit);
  if (!unit_holds(unit, opentxtcsv_name(base, "pvs", form)))
    return;
  io_write_line(unit, " " + std::string(heading));
  io_write_line(unit, std::string(60, ' ') + std::string(heading_name(base)));
  io_write_line(unit, "");
  io_write_line(unit, " Ecode is E for Estimable, * for Not Estimable");
  io_write_line(unit, "");
}

void write_pvs_explanation(i4b unit, bool associate_list) {
  io_write_line(unit, " The predictions are obtained by averaging across the hypertable");
  io_write_line(unit, "        calculated from model terms constructed solely from factors");
  io_write_line(unit, "        in the averaging and classify sets.");
  io_write_line(unit, " Use !AVERAGE to move ignored factors into the averaging set.");
  if (!associate_list)
    return;
  io_write_line(unit, " Associated factors are all included unless model terms");
  io_write_line(unit, "        involving them are explicitly IGNOREd.");
}

void l_set_notes_to_vector(error_handler &eh, i8b &counter, string_array &notes, i8b b, i8b e, i8b k,
                           fspan1<const wp> values, std::string_view fmt) {
  eht_scope scope(eh, "L_SET_NOTES_TO_VECTOR");
  if (k < 1)
    return;
  // Rounds up: b = 1, e = 7, k = 3 gives 9 / 3 = 3 lines, the last holding value 7 alone.
  const i8b lines = (e - b + k) / k;
  for (i8b i = 1; i <= lines; ++i) {
    std::string line;
    for (i8b x = b + (i - 1) * k; x <= std::min(b + i * k - 1, e); ++x)
      line.append(" ").append(to_string_real_wp(values(x), fmt));
    notes.sat_set(eh, line, &counter);
    if (eh.terminate)
      return;
  }
}

void l_dump_factors(i4b unit, std::string_view heading, i8b n, fspan1<const i8b> terms,
                    fspan1<const std::string> names) {
  if (n < 1)
    return;
  io_write(unit, std::string(heading) + ":");
  std::size_t width = 0;
  for (i8b i = terms.lbound(); i < terms.lbound() + n; ++i) {
    const std::string_view name = rtrim_view(names(terms(i)));
    width += name.size();
    // Only the names count, not the blanks between them, and the test precedes the write: lengths
    // 15, 15 and 12 reach 42, so the third name starts a new line with width 12.
    if (width > 40) {
      io_write_line(unit, "");
      width = name.size();
    }
    io_write(unit, " " + std::string(name));
  }
  io_write_line(unit, "");
}

} // namespace ondrel
