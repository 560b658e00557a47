// Small factor tables for the prediction request tests, written entry by entry.
#pragma once

#include "model_description/reader/model_tables.hpp"

#include <array>
#include <vector>

namespace ondrel::prediction_testing {

// One factor-table entry: name, INTER(1..4), FLEVEL, NLEV.
struct table_entry {
  const char *name;
  std::array<i8b, 4> inter;
  i8b levels;
  i8b columns;
};

// The entries as factors 1..n; no terms.
inline model_tables factor_table(const std::vector<table_entry> &entries) {
  model_tables mt;
  const i8b n = static_cast<i8b>(entries.size());
  mt.NFACT = n;
  mt.FACTOR.allocate(1, n);
  mt.FLEVEL.allocate(1, n);
  mt.NLEV.allocate(1, n);
  mt.INTER.allocate(1, 4, 1, n);
  for (i8b k = 1; k <= n; ++k) {
    const table_entry &e = entries[static_cast<std::size_t>(k - 1)];
    mt.FACTOR(k) = e.name;
    mt.FLEVEL(k) = e.levels;
    mt.NLEV(k) = e.columns;
    for (i8b r = 1; r <= 4; ++r)
      mt.INTER(r, k) = e.inter[static_cast<std::size_t>(r - 1)];
  }
  return mt;
}

} // namespace ondrel::prediction_testing
