// Shared pieces of the structure tests: a factor table built by hand, the messages of a handler.
#pragma once

#include "../../model_description/md_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel::structures_testing {

using md_testing::texts;

struct factor {
  std::string name;
  i8b levels = 1;             // FLEVEL
  i8b columns = 0;            // NLEV
  std::array<i8b, 4> inter{}; // INTER(1..4)
  wp constant = 0.0;          // FACONST
};

inline model_tables tables_with(const std::vector<factor> &factors) {
  model_tables mt;
  error_handler eh;
  for (const factor &f : factors) {
    const i8b k = mt.mt_append_factor(eh, f.name);
    mt.FLEVEL(k) = f.levels;
    mt.NLEV(k) = f.columns;
    for (i8b i = 1; i <= 4; ++i)
      mt.INTER(i, k) = f.inter[static_cast<std::size_t>(i - 1)];
    mt.FACONST(k) = f.constant;
  }
  EXPECT_EQ(eh.message_count, 0);
  return mt;
}

// A data field of `levels` levels read from column `offset` + 1.
inline factor data_field(std::string name, i8b levels, i8b offset) {
  return {std::move(name), levels, 1, {levels, 0, offset, 0}};
}

// Rows 1..16 of column s.
inline std::vector<i8b> column(const structure_tables &st, i8b s) {
  std::vector<i8b> out;
  for (i8b r = 1; r <= struc_rows; ++r)
    out.push_back(st.STRUC(r, s));
  return out;
}

template <class T> std::vector<T> range(const farray1<T> &a, i8b from, i8b to) {
  std::vector<T> out;
  for (i8b k = from; k <= to; ++k)
    out.push_back(a(k));
  return out;
}

inline std::vector<i8b> severities(const error_handler &eh) {
  std::vector<i8b> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).etype);
  return out;
}

} // namespace ondrel::structures_testing
