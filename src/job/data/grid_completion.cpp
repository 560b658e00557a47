/*
 * Codes each record's section, row and column as one integer, and after the last record finds the
 * plots inside each section's range that have no record. fillgrid directs both steps: note_record
 * writes a record's code at its place in `positions`, and find_missing appends the codes of the
 * missing plots behind them and raises `required` to match. Since the made-up plots follow the
 * records, the running record count is also the index of the next plot to make up. The end-of-data
 * call must therefore come before the calls that make up further records.
 */
#include "job/data/grid_completion.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

namespace ondrel {

namespace {

constexpr i8b largest_section = 2000;
constexpr i8b grid_limit = 1000; // rows and columns stay below

std::string n(i8b v) {
  return to_string_integer_i8b(v);
}

// An unset field reads as 1, which puts records without a section field in section 1; a field
// beyond the row reads as missing.
wp field_value(std::span<const wp> row, i8b field) {
  if (field < 1)
    return 1.0;
  return field < static_cast<i8b>(row.size()) ? row[static_cast<std::size_t>(field)] : missing_value;
}

// Mode -1: the record's position; false when its values cannot place it on a grid.
bool note_record(error_handler &eh, grid_completion &g, i8b records, std::span<const wp> row) {
  const wp s = field_value(row, g.section_field), r = field_value(row, g.row_field),
           c = field_value(row, g.column_field);
  // Places for records not noted are filled with 0, the code of no plot.
  g.positions.resize(static_cast<std::size_t>(std::max<i8b>(records, 1)), 0);
  const bool finite = std::isfinite(s) && std::isfinite(r) && std::isfinite(c);
  // The clamp keeps the cast within the integer range for huge values; 999.7 becomes 1000 and is
  // refused as a row.
  const auto whole = [](wp x) { return static_cast<i8b>(std::round(std::clamp<wp>(x, -1e15, 1e15))); };
  // Rounded values are tested: a row of 999.7 would otherwise be coded into the next section.
  if (finite && (whole(s) > largest_section || whole(r) >= grid_limit || whole(c) >= grid_limit)) {
    eh.eht_add({.message = "at record " + n(records) +
                           " Either Section, Row or Column is too large for Filling out the Grid of plots, "
                           "Section = " +
                           n(whole(s)) + ", Row = " + n(whole(r)) + ", Column = " + n(whole(c)),
                .etype = ehs_error});
    return false;
  }
  // A record below section 1 has no place among the sections, whatever its row and column; a
  // negative row or column would be read back from the code as another section.
  const i8b code = finite && whole(s) >= 1 && whole(r) >= 0 && whole(c) >= 0
                       ? whole(s) * grid_section_code + whole(r) * grid_row_code + whole(c)
                       : 0;
  // Accepted codes start at 1000000, so this catches the 0 set above, also for values that are not
  // finite. A row or column of 0 passes here and makes find_missing give up.
  if (code < 1001) {
    const auto f6 = [](wp x) { return format_text("F6.0", {x}); };
    eh.eht_add({.message = "invalid Spatial Grid Values at record " + n(records) + "[" + f6(s) + ", " + f6(r) +
                           ", " + f6(c) + "]",
                .etype = ehs_error});
    return false;
  }
  g.positions[static_cast<std::size_t>(records - 1)] = code;
  return true;
}

struct place {
  i8b section, row, column;
};
// Works because rows and columns stay below 1000: 2003017 is section 2, row 3 (2003 modulo 1000),
// column 17.
place decode(i8b code) {
  return {code / grid_section_code, (code / grid_row_code) % grid_row_code, code % grid_row_code};
}

// Mode -2: the missing positions appended to the list and `required` set; nothing appended when a
// section's range is not on positive rows and columns or two records hold one plot.
void find_missing(error_handler &eh, grid_completion &g, i8b records) {
  const i8b n0 = std::max<i8b>(records, 0);
  g.positions.resize(static_cast<std::size_t>(n0), 0);
  // Set before the checks, so that a return from them leaves nothing to make up.
  g.required = n0;
  i8b w = 0;
  for (i8b code : g.positions)
    w = std::max(w, code / grid_section_code);
  if (w < 1)
    return;
  struct range {
    // The lows start above and the highs below the valid values, so the first record sets both
    // ends.
    i8b row_lo = grid_limit, row_hi = 0, col_lo = grid_limit, col_hi = 0, count = 0;
  };
  std::vector<range> sections;
  std::vector<i8b> by_section, starts;
  try {
    sections.resize(static_cast<std::size_t>(w) + 1);
    by_section.resize(static_cast<std::size_t>(n0));
    // The extra entries let section w end at starts[w + 1].
    starts.assign(static_cast<std::size_t>(w) + 2, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = w});
    return;
  }
  for (i8b code : g.positions) {
    const place p = decode(code);
    range &x = sections[static_cast<std::size_t>(p.section)];
    x.row_lo = std::min(x.row_lo, p.row);
    x.row_hi = std::max(x.row_hi, p.row);
    x.col_lo = std::min(x.col_lo, p.column);
    x.col_hi = std::max(x.col_hi, p.column);
    ++x.count;
  }
  i8b rows = 0, columns = 0;
  for (i8b s = 1; s <= w; ++s) {
    const range &x = sections[static_cast<std::size_t>(s)];
    if (x.count == 0)
      continue;
    if (x.row_lo < 1 || x.col_lo < 1) {
      eh.eht_add({.message = "row index " + n(x.row_lo) + " or column index " + n(x.col_lo) + " in Section " +
                             n(s) + " is invalid",
                  .etype = ehs_notice});
      eh.eht_add({.message = "indexes need to be positive integers for filling out the grid, aborting attempt "
                             "to fillout data point grid",
                  .etype = ehs_continuation});
      return;
    }
    // The widest range in each direction, so one table serves each section: ranges of 3 by 10 and
    // 8 by 2 need 8 by 10.
    rows = std::max(rows, x.row_hi - x.row_lo + 1);
    columns = std::max(columns, x.col_hi - x.col_lo + 1);
  }
  // The records of each section together, so that every section is visited once.
  for (i8b s = 1; s <= w; ++s)
    starts[static_cast<std::size_t>(s + 1)] =
        starts[static_cast<std::size_t>(s)] + sections[static_cast<std::size_t>(s)].count;
  {
    // The copy moves on as codes are written; `starts` itself is still needed to bound each
    // section below.
    std::vector<i8b> next(starts);
    for (i8b code : g.positions)
      by_section[static_cast<std::size_t>(next[static_cast<std::size_t>(code / grid_section_code)]++)] = code;
  }
  std::vector<i8b> counts;
  try {
    counts.resize(static_cast<std::size_t>(rows * columns));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = rows * columns});
    return;
  }
  for (i8b s = 1; s <= w; ++s) {
    const range &x = sections[static_cast<std::size_t>(s)];
    if (x.count == 0)
      continue;
    const i8b span = x.row_hi - x.row_lo + 1;
    // Stored column by column: with rows 3 to 5 and columns from 2, row 4 of column 3 is at (3 -
    // 2) * 3 + (4 - 3) = 4.
    const auto at = [&](i8b r, i8b c) -> i8b & {
      return counts[static_cast<std::size_t>((c - x.col_lo) * span + (r - x.row_lo))];
    };
    std::fill(counts.begin(), counts.end(), 0);
    for (i8b k = starts[static_cast<std::size_t>(s)]; k < starts[static_cast<std::size_t>(s + 1)]; ++k) {
      const place p = decode(by_section[static_cast<std::size_t>(k)]);
      ++at(p.row, p.column);
    }
    for (i8b c = x.col_lo; c <= x.col_hi; ++c)
      for (i8b r = x.row_lo; r <= x.row_hi; ++r) {
        const i8b k = at(r, c);
        if (k > 1) {
          // A grid with a doubled plot is not completed at all: made-up plots of earlier sections
          // would otherwise be added to a layout the job cannot use.
          eh.eht_add({.message = n(k) + " instances of row " + n(r) + ", column " + n(c) + " in Section " + n(s) +
                                 ", aborting attempt to fillout data point grid",
                      .etype = ehs_notice});
          g.positions.resize(static_cast<std::size_t>(n0));
          g.required = n0;
          return;
        }
        if (k == 0) {
          g.positions.push_back(s * grid_section_code + r * grid_row_code + c);
          ++g.required;
        }
      }
  }
}

} // namespace

bool fillgrid(error_handler &eh, grid_completion &g, i8b records, i8b mode, i8b NS, std::span<wp> row,
              std::span<const i8b> declared_levels) {
  eht_scope scope(eh, "FILLGRID");
  if (mode == grid_note_record)
    return !note_record(eh, g, records, row);
  if (mode == grid_end_of_data)
    find_missing(eh, g, records);
  // With 10 records and 2 missing plots `required` is 12: counts 10 and 11 take positions[10] and
  // positions[11], and 12 ends it. A `required` of -1 or 0 also ends here, before a position is
  // read.
  if (records >= g.required || records < 0 || records >= static_cast<i8b>(g.positions.size()))
    return false;
  if (mode == grid_end_of_data) {
    eh.eht_add({.message = n(records) + " records obtained from the data file", .etype = ehs_note});
    eh.eht_add({.message = n(g.required) + " records required to complete the spatial grid",
                .etype = ehs_continuation});
    eh.eht_add({.message = n(g.required - records) + " records being inserted to complete the grid",
                .etype = ehs_continuation});
  }
  // Place 0 of the row is left alone; fields count from 1, the entries of declared_levels from 0.
  for (i8b i = 1; i <= NS && i < static_cast<i8b>(row.size()); ++i) {
    const bool factor = i <= static_cast<i8b>(declared_levels.size()) &&
                        declared_levels[static_cast<std::size_t>(i - 1)] > 1;
    row[static_cast<std::size_t>(i)] = factor ? 1.0 : missing_value;
  }
  const place p = decode(g.positions[static_cast<std::size_t>(records)]);
  const auto put = [&](i8b field, i8b value) {
    if (field >= 1 && field < static_cast<i8b>(row.size()))
      row[static_cast<std::size_t>(field)] = static_cast<wp>(value);
  };
  // Written after the defaults, since the grid fields may be factors and would otherwise hold 1. A
  // field of 0 is skipped by `put`, so an unset section field is not written.
  put(g.section_field, p.section);
  put(g.row_field, p.row);
  put(g.column_field, p.column);
  return true;
}

} // namespace ondrel
