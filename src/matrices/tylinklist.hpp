// The cell of the row-linked stores of the mixed-model equations, working variables and prediction
// rows. Cells 1..n are the heads of rows 1..n; further cells are appended from n + 1 on; columns
// ascend along a row, and a head's index never changes (an insertion moves the head's content to a
// new cell). A cell with every field zero is not in use. The users count the cells in use themselves.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

struct linklist {
  i8b column = 0; // key; 0 in a head cell marks an empty row
  i8b next = 0;   // next cell of the row; 0 ends it
  wp value = 0.0;
};

// Makes `cells` at least n long: to max(2 x size, n), every new cell zero, cells 1..keep (default
// all) kept at their indices. With `force` the array becomes exactly n long, shrinking if need be.
// A failed allocation is reported (code -999) and leaves the array as it was.
void grow_linklist(error_handler &eh, farray1<linklist> &cells, i8b n, std::optional<i8b> keep = {},
                   bool force = false);

struct dump_linklist_args {
  std::optional<i8b> nrows{};     // derived from the links when absent
  std::optional<i8b> max_lines{}; // no limit when absent
  i8b per_line = 5;               // elements per line
  std::optional<std::string_view> title{};
  bool full = false; // one line per cell (index, next, column, value) instead of the rows
  i8b first = 1;     // cells listed with `full`
  i8b last = 0;      // below `first`: up to the last cell that a row reaches
};

// Lists the cells on standard output, in free format: row by row, or cell by cell with `full`.
void dump_linklist(const farray1<linklist> &cells, const dump_linklist_args &a = {});

} // namespace ondrel
