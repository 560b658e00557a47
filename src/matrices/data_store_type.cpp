/*
 * Stores data records either as columns of a matrix in memory or as direct-access records on a
 * scratch unit, with in_core choosing the path for each read and write. In memory, writing raises
 * max_nval and max_recno, which later bound what may be read and what trimming keeps. The usual
 * order is initialise, write, shrink, read, reset; level recoding is applied to the caller's copy
 * on reading, so the stored records keep their original codes. The ragged column is separate and
 * grows on insertion.
 */
#include "matrices/data_store_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ondrel {

namespace {

// Exactly rows x cols, or code -999 with their product; the matrix is then left as it was.
bool allocate_exactly(error_handler &eh, farray2<wp> &m, i8b rows, i8b cols) {
  try {
    // The new matrix is built before the swap, so a failed allocation leaves the old one in place.
    // On success the old contents go with the temporary, so a caller that needs them must copy
    // them itself.
    farray2<wp> fresh(1, std::max<i8b>(rows, 0), 1, std::max<i8b>(cols, 0));
    m.swap(fresh);
    return true;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max<i8b>(rows, 0) * std::max<i8b>(cols, 0)});
    return false;
  } catch (const std::length_error &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max<i8b>(rows, 0) * std::max<i8b>(cols, 0)});
    return false;
  }
}

void scratch_write_failed(error_handler &eh, i8b recno, i4b unit, int status) {
  constexpr std::string_view routine = "DST_WRITE_ROW";
  eh.eht_add({.message = "insufficent memory to hold data and scratch file not available",
              .etype = ehs_error,
              .terminate = true,
              .routine = routine});
  for (const std::string &line :
       {to_string_integer_i8b(recno) +
            " records read. Check TEMP directory (e.g. /tmp) is not full (df -k;ls -lt /tmp)",
        std::string("try !NOSCRATCH     to hold data in core, or"),
        std::string("!NOSCRATCH 2   to put scratch file in current folder."),
        "can't write scratch file, unitno= " + to_string_integer_i4b(unit) +
            " iostat=" + to_string_integer_i4b(status)})
    eh.eht_add({.message = line, .etype = ehs_continuation, .routine = routine});
}

} // namespace

void data_store::dst_initialise(error_handler &eh, std::optional<i8b> number_of_records,
                                std::optional<i8b> number_of_values, std::optional<bool> in_core_mode) {
  in_core = in_core_mode.value_or(true);
  // The unit is cleared here, so in scratch mode it has to be assigned after this call and before
  // the first write.
  unitno = -1;
  max_recno = 0;
  max_nval = 0;
  // Space is set aside only when both counts are given, with values as rows and records as
  // columns. The maxima stay 0, so a record cannot be read before one has been written.
  if (number_of_records && number_of_values && in_core)
    allocate_exactly(eh, data, *number_of_values, *number_of_records);
}

void data_store::dst_write_row(error_handler &eh, std::span<const wp> values, i8b recno, i8b n) {
  if (!in_core) {
    const int status = io_write_direct(unitno, recno, io_bytes(values.data(), n));
    if (status != io_ok)
      scratch_write_failed(eh, recno, unitno, status);
    return;
  }
  if (!data.allocated()) {
    if (!allocate_exactly(eh, data, n, recno))
      return;
  } else if (recno > data.extent(2) || n > data.extent(1)) {
    // Doubling keeps a long record loop linear; the loop trims the slack once at the end.
    reallocate_real_wp_2d(
        eh, data, {.upper_1 = std::max(data.extent(1), n), .upper_2 = recno, .keep = true, .exact = false});
    if (eh.terminate) {
      eh.eht_add({.message = "reallocation error thrown in DST_WRITE_ROW", .etype = ehs_continuation});
      return;
    }
  }
  // These maxima track what was written, not the capacity, which doubling may have pushed well
  // beyond them. A record of 3 values after one of 5 leaves max_nval at 5, and rows 4 and 5 of its
  // column are not set here.
  max_nval = std::max(max_nval, n);
  max_recno = std::max(max_recno, recno);
  if (n > 0)
    std::memcpy(data.column(recno), values.data(), static_cast<std::size_t>(n) * sizeof(wp));
}

void data_store::dst_read_row(error_handler &eh, const farray2<i8b> &level_order, std::span<wp> values,
                              i8b recno, i8b number_of_keyed_factors, const farray2<i8b> &FLLKEY,
                              i8b level_recoding_size, i8b n) {
  if (in_core) {
    // The record number is checked against the records written, because spare columns left by
    // doubling hold no data.
    if (!data.allocated() || recno < 1 || recno > max_recno || n > data.extent(1)) {
      eh.eht_add({.message = "record " + to_string_integer_i8b(recno) + " of " + to_string_integer_i8b(n) +
                             " values was read from a store holding " + to_string_integer_i8b(max_recno) +
                             " records",
                  .etype = ehs_internal,
                  .routine = "DST_READ_ROW"});
      return;
    }
    if (n > 0)
      std::memcpy(values.data(), data.column(recno), static_cast<std::size_t>(n) * sizeof(wp));
  } else {
    const int status = io_read_direct(unitno, recno, io_bytes_out(values.data(), n));
    if (status != io_ok) {
      io_inquiry q;
      io_inquire_unit(unitno, q);
      if (q.opened)
        eh.eht_add({.message = "unable to read from the scratch data file " + q.name.substr(0, 100),
                    .etype = ehs_error,
                    .terminate = true,
                    .routine = "DST_READ_ROW"});
      else
        eh.eht_add({.message = "was expecting a scratch data file to be opened on unit " +
                               to_string_integer_i4b(unitno),
                    .etype = ehs_internal,
                    .routine = "DST_READ_ROW"});
      return;
    }
  }
  if (level_recoding_size < 2)
    return;
  // Row 4 of FLLKEY gives the field and row 3 the offset into level_order. With field 2 and offset
  // 10, a stored 3.0 is looked up in column 13, and if that holds 1 the caller receives 1.0. A
  // zero in row 2, a negative offset or a field outside 1..n skips the factor.
  for (i8b j = 1; j <= number_of_keyed_factors; ++j) {
    const i8b offset = FLLKEY(3, j);
    if (FLLKEY(2, j) == 0 || offset < 0)
      continue;
    const i8b f = FLLKEY(4, j);
    if (f < 1 || f > n)
      continue;
    wp &x = values[static_cast<std::size_t>(f - 1)];
    // The level is the value truncated toward zero, so anything below 1 is left unchanged and
    // cannot index in front of the factor's block.
    const i8b v = static_cast<i8b>(std::trunc(x));
    if (v >= 1)
      x = static_cast<wp>(level_order(2, offset + v));
  }
}

void data_store::dst_reset(std::optional<bool> keep_data) {
  if (!in_core) {
    if (unitno != -1)
      io_close(unitno, true);
    unitno = -1;
    // Once the unit is closed the store falls back to memory mode, so later writes do not go to a
    // unit that is gone.
    in_core = true;
  }
  if (!keep_data.value_or(false)) {
    data.deallocate();
    max_recno = 0;
    max_nval = 0;
  }
}

void data_store::dst_shrink_to_size(error_handler &eh) {
  if (!in_core || !data.allocated())
    return;
  if (max_nval >= data.extent(1) && max_recno >= data.extent(2))
    return;
  // Old and trimmed matrices exist side by side during the copy. If the second cannot be
  // allocated, the untrimmed one stays in use with its data.
  farray2<wp> trimmed;
  if (!allocate_exactly(eh, trimmed, max_nval, max_recno))
    return;
  // Records are copied one column at a time because the column length may change, which rules out
  // one block copy. A matrix of 8 by 1024 holding 700 records of 5 values becomes 5 by 700.
  for (i8b r = 1; r <= max_recno; ++r)
    if (max_nval > 0)
      std::memcpy(trimmed.column(r), data.column(r), static_cast<std::size_t>(max_nval) * sizeof(wp));
  data.swap(trimmed);
}

void ragged_column::rct_reserve(error_handler &eh, i8b n, std::optional<bool> additive,
                                std::optional<bool> keep, std::optional<i8b> current,
                                std::optional<i8b> limit) {
  // At least 10 slots are requested. In additive mode they are added to `current`, or to the whole
  // capacity when that is absent, so a caller tracking its own fill should pass it to avoid
  // needless growth.
  i8b target = std::max<i8b>(n, 10);
  if (values.allocated() && additive.value_or(true))
    target += current.value_or(values.size());
  if (!values.allocated()) {
    reallocate_integer_i8b_1d(eh, values, {.upper = target});
    return;
  }
  if (values.size() >= target)
    return;
  // Growth at least doubles the column: a request for 11 slots on a column of 10 yields 20, unless
  // `limit` intervenes. The default for `keep` is false, so a caller that needs the old values
  // must ask for them.
  std::optional<iwb> copy_limit = current;
  reallocate_integer_i8b_1d(eh, values,
                            {.upper = std::max(target, 2 * values.size()),
                             .keep = keep.value_or(false),
                             .copy_limit = copy_limit,
                             .max_upper = limit});
}

void ragged_column::rct_insert_integer_i8b_indx(error_handler &eh, i8b value, i8b &index,
                                                std::optional<bool> advance) {
  if (advance.value_or(false))
    ++index;
  // The index is taken as the total size needed, not as an addition, and the existing values are
  // kept.
  rct_reserve(eh, index, false, true);
  // Nothing is stored once the handler is set to terminate, yet an advanced index stays advanced,
  // so the caller must check the handler before relying on that slot.
  if (!eh.terminate)
    values(index) = value;
}

void ragged_column::rct_insert_integer_i4b_indx(error_handler &eh, i8b value, i4b &index,
                                                std::optional<bool> advance) {
  // The 4-byte index is widened for the shared insert and copied back afterwards, so the caller
  // sees the advance.
  i8b wide = index;
  rct_insert_integer_i8b_indx(eh, value, wide, advance);
  index = static_cast<i4b>(wide);
}

} // namespace ondrel
