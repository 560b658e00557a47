// Reading a row-linked store back as (row, column) -> value, with its row invariants checked, and making
// a working-store entry of given values, for the working-variable tests.
#pragma once

#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace ondrel::test {

using cellmap = std::map<std::pair<i8b, i8b>, double>; // (row, column) -> value

inline cellmap contents(const farray1<linklist> &cells, i8b rows) {
  cellmap m;
  for (i8b r = 1; r <= rows; ++r) {
    if (cells(r).column == 0)
      continue;
    i8b previous = 0;
    for (i8b p = r; p != 0; p = cells(p).next) {
      EXPECT_GT(cells(p).column, previous) << "row " << r;
      previous = cells(p).column;
      m[{r, cells(p).column}] += cells(p).value;
    }
  }
  return m;
}

// A store of n rows holding the given (row, column, value) cells, built by hand.
inline void fill_store(farray1<linklist> &cells, i8b rows, i8b capacity,
                       const std::vector<std::tuple<i8b, i8b, double>> &c) {
  cells.allocate(1, capacity);
  i8b used = rows;
  std::map<i8b, i8b> tail;
  for (const auto &[r, col, v] : c) {
    if (cells(r).column == 0) {
      cells(r) = {col, 0, v};
      tail[r] = r;
      continue;
    }
    cells(++used) = {col, 0, v};
    cells(tail[r]).next = used;
    tail[r] = used;
  }
}

// A new entry of the store holding `values`; returns its position.
inline i8b add_values(error_handler &eh, ainv_mtxs &store, const std::vector<double> &values) {
  const i8b id = store.amtxs_get_free_pos(eh);
  ainv_mtx &e = store.m(id);
  e.storage_type = storage_vector;
  e.nrow = static_cast<i8b>(values.size());
  e.AINV.allocate(1, static_cast<i8b>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k)
    e.AINV(static_cast<i8b>(k) + 1) = values[k];
  return id;
}

} // namespace ondrel::test
