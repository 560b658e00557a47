// Output tables as aligned text: the layouts behind output_table::ott_pretty_print, the check that a
// table can be printed at all, and the lower triangle of a packed symmetric matrix.
//
// Every number is written through its column's edit descriptor, and every text cell through an Aw
// descriptor of the column's printed width. `fmts` holds one format per column, each in parentheses
// ("(F8.2)"), as ott_pretty_print builds them from the column descriptions.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table;

// Adds an internal error naming the table for the first column that has no place in an existing data
// store; nothing for a table whose columns all pass.
void ott_sanity_check_table(const output_table &t, error_handler &eh);

// The lower triangle, one matrix row per statement, `per_line` values to a line (default the order;
// at least 2), no headers.
void ott_pretty_print_packed_sym_mtx(const output_table &t, error_handler &eh, i4b unit,
                                     std::span<const std::string> fmts, std::optional<i8b> per_line = {});

// Plain layout: spanning-label lines, the header line, one line per row with the inserted lines.
void ott_pretty_print_table(const output_table &t, error_handler &eh, i4b unit,
                            std::span<const std::string> fmts);

// Transposed layout: one line per column; with `per_line` positive (default 0, no limit) a column's
// values continue on further lines.
void ott_pretty_print_table_transposed(const output_table &t, error_handler &eh, i4b unit,
                                       std::span<const std::string> fmts, std::optional<i8b> per_line = {});

// One cell of row `row`, column `col` (1-based among all columns), written on `unit` without ending the
// line: numbers under `fmt`, missing, NaN and cut-off cells as texts under `afmt` in `width` characters.
void ott_display_value(const output_table &t, i4b unit, i8b row, i8b col, std::string_view fmt,
                       std::string_view afmt, i4b width);

} // namespace ondrel
