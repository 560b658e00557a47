// The job's record store: the retained data records, one column of 8-byte reals per record, in memory
// or on an anonymous direct-access scratch file; and the ragged column, a growable column of 64-bit
// integers used by the level coding.
//
// In memory the matrix grows by doubling while records are written and is trimmed once at the end of
// the record loop, so filling it stays linear. On the scratch file record r is direct-access record r
// of the unit the data stage opened (`unitno`); the counts stay 0 there.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <span>

namespace ondrel {

struct error_handler;

struct data_store {
  farray2<wp> data; // data(field, record); absent until the first write in memory
  i4b unitno = 0;   // scratch unit, -1 when none
  i8b max_recno = 0;
  i8b max_nval = 0;
  bool in_core = false;

  // Stores values(1..n) as record `recno`.
  void dst_write_row(error_handler &eh, std::span<const wp> values, i8b recno, i8b n);
  // Record `recno` into values(1..n), with the levels of re-ordered factors recoded when
  // `level_recoding_size` is 2 or more (level_order(2, offset + v) is the new code of level v).
  // Reading a record beyond those written in memory is an internal error.
  void dst_read_row(error_handler &eh, const farray2<i8b> &level_order, std::span<wp> values, i8b recno,
                    i8b number_of_keyed_factors, const farray2<i8b> &FLLKEY, i8b level_recoding_size, i8b n);
  // Closes the scratch file (which removes it); unless `keep_data`, releases the matrix and the counts.
  void dst_reset(std::optional<bool> keep_data = {});
  void dst_initialise(error_handler &eh, std::optional<i8b> number_of_records = {},
                      std::optional<i8b> number_of_values = {}, std::optional<bool> in_core_mode = {});
  // Trims the matrix to max_nval x max_recno.
  void dst_shrink_to_size(error_handler &eh);
};

struct ragged_column {
  farray1<i8b> values;

  // Room for max(n, 10) slots more than the base (`additive`, the default), or in all.
  void rct_reserve(error_handler &eh, i8b n, std::optional<bool> additive = {}, std::optional<bool> keep = {},
                   std::optional<i8b> current = {}, std::optional<i8b> limit = {});
  // With `advance`, index += 1 first; then values(index) = value, growing the column as needed.
  void rct_insert_integer_i4b_indx(error_handler &eh, i8b value, i4b &index,
                                   std::optional<bool> advance = {});
  void rct_insert_integer_i8b_indx(error_handler &eh, i8b value, i8b &index,
                                   std::optional<bool> advance = {});
  i8b rct_size() const { return values.allocated() ? values.size() : 0; }
};

} // namespace ondrel
