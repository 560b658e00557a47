#include "relationship_files/getgiv_body.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "foundation/unit_lines.hpp"
#include "relationship_files/getgiv_open.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <vector>

namespace ondrel {

namespace {

// Room for `upper` values, contents kept, at least doubling; false when the growth failed (-999).
bool grow(error_handler &eh, farray1<wp> &a, iwb upper) {
  if (a.allocated() && a.ubound() >= upper)
    return true;
  reallocate_real_wp_1d(eh, a, {.upper = upper, .keep = true, .exact = false});
  return !eh.terminate;
}
bool grow(error_handler &eh, farray1<i8b> &a, iwb upper) {
  if (a.allocated() && a.ubound() >= upper)
    return true;
  reallocate_integer_i8b_1d(eh, a, {.upper = upper, .keep = true, .exact = false});
  return !eh.terminate;
}

void empty(farray1<wp> &a) {
  a.deallocate();
}

} // namespace

void read_sparse_matrix_from_unitno(error_handler &eh, i4b stream, i8b &nnz, farray1<i8b> &rows,
                                    farray1<i8b> &cols, farray1<wp> &values, i8b &order, bool first_flag,
                                    wp first_value, std::string_view file_name) {
  eht_scope scope(eh, "READ_SPARSE_MATRIX_FROM_UNITNO");
  nnz = 0;
  order = 0;
  if (!grow(eh, rows, grm_initial_entries) || !grow(eh, cols, grm_initial_entries) ||
      !grow(eh, values, grm_initial_entries))
    return;
  if (first_flag) {
    rows(1) = 1;
    cols(1) = 1;
    values(1) = first_value;
    nnz = 1;
    order = 1;
  }
  unit_lines lines(stream);
  for (;;) {
    i8b r = 0, c = 0;
    wp v = 0.0;
    const int st = read_list(lines, {r, c, v});
    if (st < 0)
      return;
    if (st > 0) {
      report_grm_read_error(eh, file_name, nnz);
      return;
    }
    if (v == 0.0 && r != c)
      continue;
    ++nnz;
    if (!grow(eh, rows, nnz) || !grow(eh, cols, nnz) || !grow(eh, values, nnz))
      return;
    rows(nnz) = r;
    cols(nnz) = c;
    values(nnz) = v;
    order = std::max(order, r);
  }
}

void read_diagonal_matrix_from_unitno(error_handler &eh, i4b stream, i8b /*dense*/, i8b &order,
                                      farray1<wp> &values, bool first_flag, wp first_value,
                                      std::string_view file_name) {
  eht_scope scope(eh, "READ_DIAGONAL_MATRIX_FROM_UNITNO");
  empty(values);
  if (!grow(eh, values, grm_initial_entries))
    return;
  if (first_flag) {
    values(1) = first_value;
    order += 1;
  } else {
    order = 0;
  }
  unit_lines lines(stream);
  for (;;) {
    ++order;
    wp v = 0.0;
    const int st = read_list(lines, {v});
    if (st < 0) {
      --order;
      return;
    }
    if (st > 0) {
      report_grm_read_error(eh, file_name, order);
      return;
    }
    if (!grow(eh, values, order))
      return;
    values(order) = v;
  }
}

namespace {

void text_rows(error_handler &eh, i4b stream, i8b &order, iwb k, farray1<wp> &values,
               std::string_view file_name) {
  unit_lines lines(stream);
  for (;;) {
    const iwb r = order + 1;
    order = r;
    if (!grow(eh, values, k + r))
      return;
    const int st = read_list(lines, std::span<wp>(values.data() + k, static_cast<std::size_t>(r)));
    if (st < 0) {
      order = r - 1;
      return;
    }
    if (st > 0) {
      report_grm_read_error(eh, file_name, r);
      return;
    }
    k += r;
  }
}

// Rows as records of r reals, surplus ignored. A record's length is checked against the row before
// anything is sized for it, and the unit layer checks that the record lies within the file.
void binary_rows(error_handler &eh, i4b stream, bool single, i8b &order, iwb k, farray1<wp> &values,
                 std::string_view file_name) {
  const iwb p = single ? 4 : 8;
  std::vector<rp> row;
  try {
    row.reserve(50);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 50});
    return;
  }
  // The file bounds the values it can hold: sized once for them, the array need not grow row by row.
  io_inquiry q;
  if (io_inquire_unit(stream, q) == io_ok && q.size > 0 && !grow(eh, values, k + q.size / p))
    return;
  for (;;) {
    const iwb r = order + 1;
    order = r;
    iwb length = 0;
    const int st = io_record_begin(stream, length);
    if (st == io_end_of_file) {
      order = r - 1;
      return;
    }
    if (st == io_err_corrupt_record) {
      // A record count the file cannot hold: refused before anything is sized for it.
      eh.eht_add({.message = "unexpected format in file " + std::string(file_name) + ", reading row " +
                             to_string_integer_iwb(r) + ": " + io_message(),
                  .etype = ehs_error,
                  .terminate = true});
      return;
    }
    if (st != io_ok || length / p < r) {
      report_grm_read_error(eh, file_name, r);
      return;
    }
    if (!grow(eh, values, k + r))
      return;
    int rs = io_ok;
    if (single) {
      try {
        row.resize(static_cast<std::size_t>(r));
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = r});
        return;
      }
      rs = io_record_read(stream, io_bytes_out(row.data(), r));
      std::copy(row.begin(), row.end(), values.data() + k);
    } else {
      rs = io_record_read(stream, io_bytes_out(values.data() + k, r));
    }
    if (rs != io_ok || io_record_end(stream) != io_ok) {
      report_grm_read_error(eh, file_name, r);
      return;
    }
    k += r;
  }
}

// A packed triangle of known order in one list read over as many lines as it takes; a file that
// ends before every value is read is an error naming how many were read.
void packed_known_order(error_handler &eh, i4b stream, i8b n, i8b &order, iwb k, farray1<wp> &values,
                        std::string_view file_name) {
  if (n > 3037000499LL) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  const iwb nt = n * (n + 1) / 2;
  if (!grow(eh, values, nt))
    return;
  unit_lines lines(stream);
  iwb done = 0;
  const iwb wanted = std::max<iwb>(nt - k, 0);
  const int st = read_list(lines, std::span<wp>(values.data() + k, static_cast<std::size_t>(wanted)), &done);
  if (st != fmt_ok) {
    report_grm_read_error(eh, file_name, k + done);
    eh.eht_add({.message = "read " + to_string_integer_iwb(k + done) + " of the " +
                           to_string_integer_iwb(nt) + " values of a packed matrix of order " +
                           to_string_integer_i8b(n),
                .etype = ehs_continuation});
    return;
  }
  order = n;
}

} // namespace

void read_dense_matrix_from_unitno(error_handler &eh, i4b stream, i8b dense, i8b &order, farray1<wp> &values,
                                   bool first_flag, wp first_value, std::string_view file_name) {
  eht_scope scope(eh, "READ_DENSE_MATRIX_FROM_UNITNO");
  order = 0;
  if (!grow(eh, values, grm_initial_packed))
    return;
  iwb k = 0;
  if (first_flag) {
    values(1) = first_value;
    k = 1;
  }
  order = k;
  if (dense < 0)
    text_rows(eh, stream, order, k, values, file_name);
  else if (dense >= 3 && dense <= 5)
    binary_rows(eh, stream, dense == 3, order, k, values, file_name);
  else
    packed_known_order(eh, stream, dense, order, k, values, file_name);
}

namespace {

void rgrm_format_error(error_handler &eh, std::string_view file_name, i8b n, rp word1) {
  const std::optional<i4b> m = to_nint_i4b(word1);
  eh.eht_add({.message = "unexpected format in file " + std::string(file_name) + ", expected " +
                         to_string_integer_i8b(n) + " records, file claims to contain " +
                         (m ? to_string_integer_i4b(*m) : to_string_real_rp(word1)),
              .etype = ehs_error,
              .terminate = true});
}

} // namespace

void read_matrix_from_rgrm_unitno(error_handler &eh, std::string_view file_name, i8b &order,
                                  farray1<wp> &values, wp &ldet, i8b &group) {
  eht_scope scope(eh, "READ_MATRIX_FROM_RGRM_UNITNO");
  empty(values);
  order = 0;
  std::vector<rp> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(rgrm_record_words));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = rgrm_record_words});
    return;
  }
  io_inquiry q;
  if (io_inquire_file(file_name, q) != io_ok) {
    eh.eht_add({.message = "unable to open file " + std::string(file_name), .etype = ehs_internal});
    return;
  }
  io_settings s;
  s.form = io_form::unformatted;
  s.access = io_access::direct;
  s.recl = rgrm_record_words * 4;
  s.action = io_action::read;
  s.status = io_file_status::old;
  i4b unit = -1;
  const auto unreadable = [&] {
    eh.eht_add({.message = "unable to read from file " + std::string(file_name),
                .etype = ehs_error,
                .terminate = true});
  };
  // A file shorter than one record is read: the unit layer gives its bytes and zeros for the rest.
  if (io_open_new_unit(unit, file_name, s) != io_ok) {
    unreadable();
    return;
  }
  const auto record = [&](iwb rec) {
    return io_read_direct(unit, rec, io_bytes_out(buffer.data(), rgrm_record_words));
  };
  if (record(1) != io_ok) {
    unreadable();
    io_close(unit);
    return;
  }

  const iwb size = q.size;
  const float x = static_cast<float>(size) * 0.5f - 1.5f;
  const i8b n = x > 0.0f ? static_cast<i8b>(std::sqrt(x)) : 0;
  const iwb words = size / 4;
  const iwb nt = n * (n + 1) / 2;
  order = n;
  group = 0;
  ldet = 0.0;
  // The size alone decides how much is allocated, and only once it is known to fit the triangle.
  const iwb h = words - nt;
  bool fits = h >= 0 && h <= 3;
  if (fits && h >= 1) {
    const std::optional<i8b> claimed = to_nint(buffer[0]);
    fits = claimed && *claimed == n;
  }
  if (fits && h >= 2) {
    fits = std::isfinite(buffer[1]) && std::abs(buffer[1]) < 2147483648.0f;
    if (fits)
      group = static_cast<i8b>(buffer[1]);
  }
  if (!fits) {
    rgrm_format_error(eh, file_name, n, buffer[0]);
    io_close(unit);
    return;
  }
  if (h >= 3)
    ldet = buffer[2];

  reallocate_real_wp_1d(eh, values, {.upper = nt});
  if (eh.terminate) {
    io_close(unit);
    return;
  }
  iwb pos = h, rec = 1;
  wp *out = values.data();
  for (iwb i = 0; i < nt;) {
    if (pos == rgrm_record_words) {
      if (record(++rec) != io_ok) {
        unreadable();
        io_close(unit);
        return;
      }
      pos = 0;
    }
    const iwb take = std::min(rgrm_record_words - pos, nt - i);
    std::copy(buffer.data() + pos, buffer.data() + pos + take, out + i);
    pos += take;
    i += take;
  }
  io_close(unit);
}

} // namespace ondrel
