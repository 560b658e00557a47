// The fit's records as a test builds them without a fit: the arguments and the driver's state that the
// results phase and its callees view, filled from listed values.
#pragma once

#include "fit/aiwork.hpp"
#include "job/core_data_type.hpp"

#include <algorithm>
#include <vector>

namespace ondrel::odr_testing {

// Elements 1..n of a list.
template <class T> farray1<T> array_of(const std::vector<T> &v) {
  farray1<T> a(1, static_cast<i8b>(v.size()));
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// A rows x cols table from its values column by column.
template <class T> farray2<T> table_of(const std::vector<T> &v, i8b rows, i8b cols) {
  farray2<T> a(1, rows, 1, cols);
  std::copy_n(v.begin(), std::min<i8b>(rows * cols, static_cast<i8b>(v.size())), a.storage().begin());
  return a;
}

// One fit's records: what a results phase views, and the job's options they read.
struct fit_records {
  core_data options = default_fit_options();
  aiwork_args args;
  aiwork_state driver;
};

} // namespace ondrel::odr_testing
