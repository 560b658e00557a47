// Shared pieces of the model-reader tests: a factor table holding data variables as the job driver
// leaves it, and the messages of a handler.
#pragma once

#include "../md_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::reader_testing {

using md_testing::texts;

struct variable {
  std::string name;
  i8b levels = 1;  // FLEVEL
  i8b columns = 1; // NLEV
};

// The data variables in order, each after the columns of the ones before it.
inline model_tables tables_with(const std::vector<variable> &vars) {
  model_tables mt;
  error_handler eh;
  i8b column = 0;
  for (const variable &v : vars) {
    const i8b k = mt.mt_append_factor(eh, v.name);
    mt.FLEVEL(k) = v.levels;
    mt.NLEV(k) = v.columns;
    mt.INTER(1, k) = v.levels;
    mt.INTER(3, k) = column;
    column += v.columns;
  }
  EXPECT_EQ(eh.message_count, 0);
  return mt;
}

struct message {
  std::string text;
  i8b etype;
  i8b ecode;
  bool operator==(const message &) const = default;
};

inline std::vector<message> messages(const error_handler &eh) {
  std::vector<message> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back({eh.msg(i).message, eh.msg(i).etype, eh.msg(i).ecode});
  return out;
}

inline std::vector<i8b> column(const farray2<i8b> &a, i8b j) {
  return {a(1, j), a(2, j), a(3, j), a(4, j)};
}

template <class T> std::vector<T> first(const farray1<T> &a, i8b n) {
  std::vector<T> out;
  for (i8b k = 1; k <= n; ++k)
    out.push_back(a(k));
  return out;
}

inline void PrintTo(const message &m, std::ostream *os) {
  *os << "{\"" << m.text << "\", " << m.etype << ", " << m.ecode << "}";
}

} // namespace ondrel::reader_testing
