// Small factor tables for the prediction request tests, written entry by entry.
#pragma once

#include "../job/structures/structures_testing.hpp"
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
  std::vector<structures_testing::factor> factors;
  for (const table_entry &e : entries)
    factors.push_back({.name = e.name, .levels = e.levels, .columns = e.columns, .inter = e.inter});
  return structures_testing::tables_with(factors);
}

} // namespace ondrel::prediction_testing
