// Small factor tables for the prediction request tests, written entry by entry.
#pragma once

#include "../job/structures/structures_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_term_selection.hpp"

#include <array>
#include <string>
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

// A factor table with terms: `terms` the entry of each term, `random_terms` 1 for a random term,
// `sub` SUBMDS per term.
struct model_fixture {
  model_tables mt;
  farray1<i8b> SUBMDS;
  farray1<wp> random;

  model_fixture(const std::vector<table_entry> &entries, const std::vector<i8b> &terms,
                const std::vector<i8b> &random_terms = {}, const std::vector<i8b> &sub = {}) {
    const i8b m = static_cast<i8b>(terms.size());
    mt = factor_table(entries);
    mt.NFACTP = m;
    mt.NEWORD.allocate(1, m);
    SUBMDS.allocate(1, m);
    random.allocate(1, m);
    for (i8b t = 1; t <= m; ++t) {
      const auto at = static_cast<std::size_t>(t - 1);
      mt.NEWORD(t) = terms[at];
      random(t) = at < random_terms.size() ? static_cast<wp>(random_terms[at]) : 0.0;
      SUBMDS(t) = at < sub.size() ? sub[at] : 0;
    }
  }
  predict_model_view view(i8b sub_model = 0) const {
    return {.mt = &mt, .SUBMDS = &SUBMDS, .sub_model = sub_model, .random_values = &random};
  }
};

// A data factor of `levels` levels, or a covariate (levels 1), on data column `column` (from 0).
inline table_entry data_factor(const char *name, i8b levels, i8b column) {
  return {name, {levels, 0, column, 0}, levels, 1};
}

inline std::vector<std::string> texts(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

} // namespace ondrel::prediction_testing
