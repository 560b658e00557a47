// The host data sets of a model-fit object: each is a description and a view of the host's array of
// doubles, which the host keeps alive and unchanged until it cleans the object up. A job value may name
// a variable of a data set instead of giving the value; the lookups and value getters here resolve it.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "json_access/user_dataset_info_type.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;

// A view of the host's column-major array of nrow rows and ncol columns; nothing is owned or copied.
struct host_array_view {
  const wp *base = nullptr;
  i8b nrow = 0;
  i8b ncol = 0;

  bool associated() const { return base != nullptr; }
  wp operator()(i8b i, i8b j) const {
#ifdef ONDREL_CHECKED
    if (base == nullptr || i < 1 || i > nrow)
      farray_detail::out_of_bounds("DAT dim 1", i, 1, nrow);
    if (j < 1 || j > ncol)
      farray_detail::out_of_bounds("DAT dim 2", j, 1, ncol);
#endif
    return base[(i - 1) + (j - 1) * nrow];
  }
};

struct user_dataset {
  user_dataset_info info;
  host_array_view DAT; // set only by an add that succeeded

  void udt_reset();
  // Debug dump on standard output: the description, then (unless max_rows is below 1) the data: every
  // observation when there are at most max_rows, else the first and last max_rows / 2. Only the first
  // max_columns variables are shown when that is at least 1 and below their number.
  void udt_dump(i8b level, std::optional<std::string_view> title, i8b max_rows = 10,
                std::optional<i8b> max_columns = {}) const;
  // A data set whose add failed has no data and is never read.
  bool udt_usable() const { return DAT.associated(); }
  // The variable at position c at observation i.
  wp udt_value(i8b c, i8b i) const { return info.storage_order == so_column_major ? DAT(i, c) : DAT(c, i); }
};

using p_user_dataset = std::unique_ptr<user_dataset>;

struct user_dataset_store {
  std::vector<p_user_dataset> datasets; // in the order of the adds, failed ones included

  i8b udst_size() const { return static_cast<i8b>(datasets.size()); }
  // Data set d, 1-based.
  const user_dataset &udst_dataset(i8b d) const { return *datasets[static_cast<std::size_t>(d - 1)]; }

  // Appends one data set: reads its description and keeps a view of the host's array. A data set whose
  // description or size check fails is kept (it counts in udst_size) but is unusable. `position`
  // receives the new data set's number in every case.
  void udst_add(error_handler &eht, std::string_view jstr, const wp *data, i8b nrow, i8b ncol,
                i8b *position = nullptr);

  // The first data set holding the variable (index) and its position there; both 0 when none. A second
  // data set holding it draws a warning when check_unique is true.
  void udst_find_var(error_handler &eht, std::string_view name, i8b &index, i8b &position,
                     bool report_unknown = true, bool *found = nullptr, bool check_unique = true) const;

  // Values of a variable: at observation 1, at every observation, or (2d) the variable and every later
  // variable of its data set. Integers are rounded halves away from zero and must fit 32 bits. An
  // output is left as it was (scalars) or empty (arrays) when the variable is not found.
  void udst_get_value_integer(error_handler &eht, std::string_view name, i8b &value, bool *found = nullptr,
                              bool report_unknown = true) const;
  void udst_get_value_integer_1d(error_handler &eht, std::string_view name, farray1<i8b> &values,
                                 bool *found = nullptr, bool report_unknown = true) const;
  void udst_get_value_real_wp(error_handler &eht, std::string_view name, wp &value, bool *found = nullptr,
                              bool report_unknown = true) const;
  void udst_get_value_real_wp_1d(error_handler &eht, std::string_view name, farray1<wp> &values,
                                 bool *found = nullptr, bool report_unknown = true) const;
  void udst_get_value_real_wp_2d(error_handler &eht, std::string_view name, farray2<wp> &values,
                                 bool *found = nullptr, bool report_unknown = true) const;
  // A logical cannot be taken from a data set: false and an error.
  void udst_get_value_logical(error_handler &eht, std::string_view name, bool &value, bool *found = nullptr,
                              bool report_unknown = true) const;

  void udst_reset() { datasets.clear(); }
  // Debug dump of every data set (udt_dump) under an opening and a closing title line.
  void udst_dump(i8b level, std::optional<std::string_view> title, i8b max_rows = 10,
                 std::optional<i8b> max_columns = {}) const;
};

} // namespace ondrel
