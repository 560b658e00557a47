// Reading what a fit run through the C interface left in its output store, and the dense oracle
// fit of the same records.
#pragma once

#include "../api/fit_job_data.hpp"

#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::odr_testing {

// The oracle's small factorisations run undisturbed on one thread.
inline oracle::fit dense_fit(const oracle::problem &pb) {
  const int host_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  oracle::fit o = oracle::reml_fit(pb);
  omp_set_num_threads(host_threads);
  return o;
}

// One column of a result table, by its tag: its real (or integer) values or its texts.
struct column_values {
  std::vector<wp> reals;
  std::vector<i8b> integers;
  std::string texts; // each followed by a NUL
};

inline column_values column(const output_table &t, std::string_view tag) {
  error_handler eh;
  i8b lrv = 0, liv = 0, lcv = 0;
  column_values c;
  t.ott_squash_table_data_i8b(eh, nullptr, lrv, nullptr, liv, c.texts, lcv, {}, tag);
  c.reals.resize(static_cast<std::size_t>(std::max<i8b>(lrv, 1)));
  c.integers.resize(static_cast<std::size_t>(std::max<i8b>(liv, 1)));
  eh = error_handler{};
  t.ott_squash_table_data_i8b(eh, c.reals.data(), lrv, c.integers.data(), liv, c.texts, lcv, {}, tag);
  EXPECT_EQ(eh.message_count, 0) << tag;
  c.reals.resize(static_cast<std::size_t>(std::max<i8b>(lrv, 0)));
  c.integers.resize(static_cast<std::size_t>(std::max<i8b>(liv, 0)));
  return c;
}

inline std::vector<wp> reals(const output_table &t, std::string_view tag) {
  const column_values c = column(t, tag);
  return c.reals.empty() ? std::vector<wp>(c.integers.begin(), c.integers.end()) : c.reals;
}

inline std::vector<std::string> texts(const output_table &t, std::string_view tag) {
  const std::string cv = column(t, tag).texts;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < cv.size();) {
    const std::size_t end = cv.find('\0', at);
    out.push_back(cv.substr(at, end - at));
    at = end == std::string::npos ? cv.size() : end + 1;
  }
  return out;
}

// The row of a label, from 0; the row count when absent.
inline std::size_t row_of(const std::vector<std::string> &labels, const std::string &label) {
  return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
}

inline void near_relative(wp got, wp want, wp tol, const std::string &what) {
  EXPECT_NEAR(got, want, tol * std::max(std::abs(want), 1e-300)) << what;
}

} // namespace ondrel::odr_testing
