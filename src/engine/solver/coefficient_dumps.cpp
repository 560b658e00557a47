/*
 * Writes the equations of a mixed model to disk in up to two files per call, one for matrix cells
 * and one for right-hand sides or the equation order. Each writer trims the job path, opens its
 * files through dump_file, writes a header with the sizes, then the packed dense block, then the
 * sparse rows. The two writers of assembled equations share begin_binary_dump and end_binary_dump
 * and differ in how they walk the sparse rows between them. Errors are collected in dump_file and
 * reach the error handler at the close, so the loops do not test each write.
 */
#include "engine/solver/coefficient_dumps.hpp"

#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ondrel {

namespace {

// Cap on the values or pairs that the splitting loops put in one record; dense_records and the
// factor rows of cawrite write a row whole.
constexpr i8b max_record = 1000;

// Number of elements before row j in the packed lower triangle, so C(tri(j) + c) is element (j,
// c). With j = 3 this gives 3, and row 3 occupies positions 4 to 6.
constexpr i8b tri(i8b j) {
  return j * (j - 1) / 2;
}

// Drops trailing blanks only, so that a blank-padded path can have a suffix appended; blanks
// inside the path stay.
std::string trimmed_path(std::string_view job_path) {
  while (!job_path.empty() && job_path.back() == ' ')
    job_path.remove_suffix(1);
  return std::string(job_path);
}

void cannot_open(error_handler &eh, const std::string &shown) {
  eh.eht_add(
      {.message = "unable to open file " + shown, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
}

void cannot_write(error_handler &eh, const std::string &name) {
  eh.eht_add(
      {.message = "unable to write file " + name, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
}

// One dump file: the first failed write is remembered and reported once, at the close.
class dump_file {
public:
  // `shown` names the file in the open message.
  bool open(error_handler &eh, const std::string &name, const std::string &shown, bool binary) {
    name_ = name;
    io_settings s;
    s.form = binary ? io_form::unformatted : io_form::formatted;
    s.status = io_file_status::replace; // created, or emptied when it exists
    s.action = io_action::write;
    if (io_open_new_unit(unit_, name, s) != io_ok) {
      // Back to the closed state, so that the destructor and close leave this unit alone.
      unit_ = -1;
      cannot_open(eh, shown);
      return false;
    }
    return true;
  }
  bool is_open() const { return unit_ >= 0; }
  // After the first failure further records are skipped; close reports it.
  void record(std::span<const std::byte> data) {
    if (ok_ && io_write_record(unit_, data) != io_ok)
      ok_ = false;
  }
  // Below 1 MiB the text stays in the caller's buffer unless flush_all is set, so the last call
  // for a file must set it or the tail is lost.
  void text(std::string &buffer, bool flush_all) {
    // Lines go out in large pieces: the text dumps can hold millions of lines.
    if (!flush_all && buffer.size() < (1u << 20))
      return;
    if (!buffer.empty() && ok_) {
      // The whole piece goes out as one line with its inner newlines, so the final newline is
      // removed to avoid doubling it.
      if (buffer.back() == '\n')
        buffer.pop_back();
      if (io_write_line(unit_, buffer) != io_ok)
        ok_ = false;
    }
    // Emptied even after a failed write, so that the buffer cannot keep growing through the rest
    // of a long dump.
    buffer.clear();
  }
  // Closes the file; false (reported) when a write or the close failed.
  bool close(error_handler &eh) {
    if (unit_ < 0)
      return true;
    // The unit is closed before ok_ is looked at, so it is released even when an earlier write
    // failed.
    const bool closed = io_close(unit_) == io_ok;
    unit_ = -1;
    if (ok_ && closed)
      return true;
    // When the handler is already terminating no second message is added, but the caller still
    // gets false.
    if (!eh.terminate)
      cannot_write(eh, name_);
    return false;
  }
  // Covers the early returns: when the second file of a pair cannot be opened, the first is closed
  // here, without a report.
  ~dump_file() {
    if (unit_ >= 0)
      io_close(unit_);
  }

private:
  i4b unit_ = -1;
  bool ok_ = true;
  std::string name_;
};

// A binary record built piece by piece.
struct record_bytes {
  std::vector<std::byte> b;
  void clear() { b.clear(); }
  // Copies the raw bytes with no padding between items. Callers name T so that the field width
  // does not depend on the argument's type.
  template <class T> void put(T x) {
    const std::size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &x, sizeof(T));
  }
  void pair(i8b key, wp value) {
    put<i8b>(key);
    put<wp>(value);
  }
};

void put_value(std::string &out, wp v) {
  char field[32];
  dump_value_field(v, field);
  // The field has no terminating zero, hence the explicit length.
  out.append(field, 32);
}

void element_line(std::string &out, i8b row, i8b col, wp v) {
  dump_integer_field(row, out);
  dump_integer_field(col, out);
  put_value(out, v);
  out.push_back('\n');
}

// The dense rows j = 2..NDENSE as binary records: the count, then the pairs (c - 1, C(j,c)).
void dense_records(dump_file &f, const farray1<wp> &C, i8b NDENSE, record_bytes &rec, bool with_row) {
  // Row 1 is the data row and column 1 the right-hand side, so both loops start at 2. For j = 3
  // the count is 2 and the pairs are (1, C(5)) and (2, C(6)).
  for (i8b j = 2; j <= NDENSE; ++j) {
    rec.clear();
    // The row number equals the count in a dense row, so with_row puts the same number twice.
    if (with_row)
      rec.put<i8b>(j - 1);
    rec.put<i8b>(j - 1);
    for (i8b c = 2; c <= j; ++c)
      rec.pair(c - 1, C(tri(j) + c));
    f.record(rec.b);
  }
}

// Values in records of at most 1000.
void value_records(dump_file &f, const std::vector<wp> &v) {
  // 2500 values give records of 1000, 1000 and 500; an empty vector gives none.
  for (std::size_t q = 0; q < v.size(); q += max_record) {
    const std::size_t n = std::min<std::size_t>(max_record, v.size() - q);
    f.record(io_bytes(v.data() + q, static_cast<iwb>(n)));
  }
}

// The equation order IORD(2, r) - 1 of the positions 2..N, in records of at most 1000.
void order_file(error_handler &eh, const std::string &name, const farray2<i8b> &IORD, i8b N) {
  dump_file f;
  if (!f.open(eh, name, name, true))
    return;
  std::vector<i8b> v;
  for (i8b q = 2; q <= N; q += max_record) {
    v.clear();
    for (i8b r = q; r <= std::min(q + max_record - 1, N); ++r)
      v.push_back(IORD(2, r) - 1);
    f.record(io_bytes(v.data(), static_cast<iwb>(v.size())));
  }
  f.close(eh);
}

bool right_hand_sides(error_handler &eh, std::vector<wp> &rhs, i8b m) {
  try {
    // One entry more than the m - 1 rows need; end_binary_dump cuts it off before writing.
    rhs.assign(static_cast<std::size_t>(std::max<i8b>(m, 1)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = m});
    return false;
  }
  return true;
}

void text_dump(error_handler &eh, const std::string &folder, const farray1<wp> &C,
               const sparse_mtx_llist &store, i8b NDENSE, i8b m) {
  dump_file mat, rhs;
  if (!mat.open(eh, folder + "CMAT.RCV", "CMAT.RCV", false))
    return;
  if (!rhs.open(eh, folder + "RHS.TXT", "RHS.TXT", false))
    return;
  std::string lines, values;
  lines = std::to_string(m - 1) + "  " + std::to_string(m - 1) + "  " +
          std::to_string(tri(NDENSE) + store.LX) + "  -1\n";
  // The response's own element comes first among the right-hand sides, ahead of row 2.
  put_value(values, C(1));
  values.push_back('\n');
  for (i8b j = 2; j <= NDENSE; ++j) {
    put_value(values, C(tri(j) + 1));
    values.push_back('\n');
    for (i8b c = 2; c <= j; ++c)
      element_line(lines, j - 1, c - 1, C(tri(j) + c));
  }
  for (i8b e = NDENSE + 1; e <= m; ++e) {
    // Follows the linked list from the row's head cell, number e - NDENSE, until a link that is
    // not positive.
    for (i8b k = e - NDENSE; k > 0; k = store.IX(2, k)) {
      // Key 1 is the data row's column, so this cell is the right-hand side and goes to the other
      // file.
      if (store.IX(1, k) == 1) {
        put_value(values, store.X(k));
        values.push_back('\n');
      } else {
        element_line(lines, e - 1, store.IX(1, k) - 1, store.X(k));
      }
    }
    mat.text(lines, false);
    rhs.text(values, false);
  }
  mat.text(lines, true);
  rhs.text(values, true);
  // The second close is tried only after the first succeeds; otherwise the destructor closes that
  // file and one error is reported.
  if (mat.close(eh))
    rhs.close(eh);
}

// The common parts of the two binary dumps of the assembled equations: both files opened, the header
// record (dense size, last row, cells), the response's own record, the dense block and its right-hand
// sides; false when a file could not be had. The files are `folder` followed by their names; `rhs` holds
// one right-hand side per row 2..m.
bool begin_binary_dump(error_handler &eh, dump_file &mat, dump_file &xy, const std::string &folder,
                       const std::string &mat_name, const std::string &xy_name, const farray1<wp> &C,
                       i8b NDENSE, i8b m, i8b sparse_cells, record_bytes &rec, std::vector<wp> &rhs) {
  // The steps run in this order and stop at the first failure, leaving any open file to its
  // destructor.
  if (!mat.open(eh, folder + mat_name, mat_name, true) || !xy.open(eh, folder + xy_name, xy_name, true) ||
      !right_hand_sides(eh, rhs, m))
    return false;
  // rec must arrive empty, since the header is appended without a clear.
  rec.put<i8b>(NDENSE - 1);
  rec.put<i8b>(m - 1);
  rec.put<i8b>(tri(NDENSE) + sparse_cells);
  mat.record(rec.b);
  xy.record(io_bytes(C(1)));
  for (i8b j = 2; j <= NDENSE; ++j)
    rhs[static_cast<std::size_t>(j - 2)] = C(tri(j) + 1);
  dense_records(mat, C, NDENSE, rec, false);
  return true;
}

// The right-hand sides after the last row, and both files closed.
void end_binary_dump(error_handler &eh, dump_file &mat, dump_file &xy, std::vector<wp> &rhs, i8b m) {
  rhs.resize(static_cast<std::size_t>(std::max<i8b>(m - 1, 0)));
  value_records(xy, rhs);
  if (mat.close(eh))
    xy.close(eh);
}

void binary_dump(error_handler &eh, const std::string &folder, const farray1<wp> &C,
                 const sparse_mtx_llist &store, i8b NDENSE, i8b m, i8b control) {
  // Integer division: control 25 gives "CMAT_2.bin", and 1 to 9 give "CMAT_0.bin".
  const std::string k = to_string_integer_i8b(control / 10);
  const std::string mat_name = "CMAT_" + k + ".bin", xy_name = "CXY_" + k + ".bin";
  dump_file mat, xy;
  record_bytes rec;
  std::vector<wp> rhs;
  if (!begin_binary_dump(eh, mat, xy, folder, mat_name, xy_name, C, NDENSE, m, store.LX, rec, rhs))
    return;
  std::vector<i8b> keys;
  std::vector<wp> values;
  auto flush = [&] {
    rec.clear();
    rec.put<i8b>(static_cast<i8b>(keys.size()));
    for (std::size_t q = 0; q < keys.size(); ++q)
      rec.pair(keys[q], values[q]);
    mat.record(rec.b);
    keys.clear();
    values.clear();
  };
  for (i8b e = NDENSE + 1; e <= m; ++e) {
    const i8b head = e - NDENSE;
    // The head cell's value is taken as the right-hand side, so the walk below starts at the cell
    // after it.
    rhs[static_cast<std::size_t>(e - 2)] = store.X(head);
    // A head with link -1 has no cells after it; a single zero on the diagonal keeps a record for
    // the row.
    if (store.IX(2, head) == -1) {
      rec.clear();
      rec.put<i8b>(1);
      rec.pair(e - 1, 0.0);
      mat.record(rec.b);
      continue;
    }
    for (i8b c = store.IX(2, head); c > 0; c = store.IX(2, c)) {
      // Flushing before the push means a row of exactly 1000 cells gives one full record and no
      // empty one after it.
      if (static_cast<i8b>(keys.size()) == max_record)
        flush();
      keys.push_back(store.IX(1, c) - 1);
      values.push_back(store.X(c));
    }
    if (!keys.empty())
      flush();
  }
  end_binary_dump(eh, mat, xy, rhs, m);
}

} // namespace

std::string dump_folder(std::string_view job_path) {
  const std::string path = trimmed_path(job_path);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

i8b dump_last_row(const sparse_mtx_llist &store, i8b NDENSE, i8b N) {
  // Searches downwards, so only trailing rows without cells are cut; such rows further up still
  // lie within the dumped range.
  for (i8b e = N; e > NDENSE; --e)
    if (store.IX(2, e - NDENSE) > 0)
      return e;
  return NDENSE;
}

void dump_integer_field(i8b v, std::string &out) {
  char field[32];
  const int n = std::snprintf(field, sizeof field, "%lld", static_cast<long long>(v));
  // The sign counts: -1234567 just fits, -12345678 becomes asterisks.
  if (n > 8)
    out.append(8, '*');
  else
    out.append(static_cast<std::size_t>(8 - n), ' ').append(field, static_cast<std::size_t>(n));
}

void dump_value_field(wp v, char *out) {
  std::memset(out, ' ', 32);
  char digits[40];
  if (!std::isfinite(v)) {
    const char *t = std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
    const std::size_t n = std::strlen(t);
    std::memcpy(out + 32 - n, t, n);
    return;
  }
  // d.ddddddddddddddde+xx: 16 significant digits, correctly rounded; the point moves one place left.
  std::snprintf(digits, sizeof digits, "%.15e", std::abs(v));
  // Moving the point one place left raises the exponent by one: 12.5 prints as
  // 1.250000000000000e+01 and becomes 0.1250000000000000D+02.
  const char *e = std::strchr(digits, 'e');
  int exponent = std::atoi(e + 1) + 1;
  // Zero would otherwise get exponent 1 from the shift.
  if (v == 0.0)
    exponent = 0;
  char field[40];
  char *p = field;
  // Negative zero is written without a sign.
  if (std::signbit(v) && v != 0.0)
    *p++ = '-';
  *p++ = '0';
  *p++ = '.';
  *p++ = digits[0];
  std::memcpy(p, digits + 2, 15);
  p += 15;
  const int a = std::abs(exponent);
  // The choice is made on the shifted exponent: 1e98 gives D+99, while 1e99 gives +100 with no
  // letter.
  if (a <= 99) {
    *p++ = 'D';
    *p++ = exponent < 0 ? '-' : '+';
    *p++ = static_cast<char>('0' + a / 10);
    *p++ = static_cast<char>('0' + a % 10);
  } else {
    *p++ = exponent < 0 ? '-' : '+';
    *p++ = static_cast<char>('0' + a / 100);
    *p++ = static_cast<char>('0' + a / 10 % 10);
    *p++ = static_cast<char>('0' + a % 10);
  }
  // At most 23 characters, so the field always fits; the blanks set at the start fill the left
  // side.
  const std::size_t n = static_cast<std::size_t>(p - field);
  std::memcpy(out + 32 - n, field, n);
}

void cwrite(error_handler &eh, std::string_view job_path, const farray1<wp> &C, const sparse_mtx_llist &store,
            i8b NDENSE, i8b N, i8b control) {
  eht_scope scope(eh, "CWRITE");
  if (control == 0)
    return;
  // Found once and passed on, so that the header's size and the row loops agree.
  const i8b m = dump_last_row(store, NDENSE, N);
  const std::string folder = dump_folder(job_path);
  if (control < 0)
    text_dump(eh, folder, C, store, NDENSE, m);
  else
    binary_dump(eh, folder, C, store, NDENSE, m, control);
}

void cpwrite(error_handler &eh, std::string_view job_path, const farray1<wp> &C,
             const sparse_mtx_llist &store, const working_matrix &IL, i8b NDENSE, i8b N,
             const farray1<i8b> &S) {
  eht_scope scope(eh, "CPWRITE");
  const i8b m = dump_last_row(store, NDENSE, N);
  const std::string path = trimmed_path(job_path);
  const std::string mat_name = path + "_CPMAT.bin", xy_name = path + "_CPXY.bin";
  dump_file mat, xy;
  record_bytes rec;
  std::vector<wp> rhs;
  // The names already carry the full job path, so the folder is empty.
  if (!begin_binary_dump(eh, mat, xy, std::string(), mat_name, xy_name, C, NDENSE, m, store.LX, rec, rhs))
    return;
  for (i8b r = NDENSE + 1; r <= m; ++r) {
    // Row r occupies S(r) to S(r + 1) - 1, so S needs an entry past row m. The first position
    // holds the right-hand side and the cells follow; an empty row gets 0.
    const i8b first = S(r), end = S(r + 1);
    rhs[static_cast<std::size_t>(r - 2)] = first < end ? IL.value(first) : 0.0;
    // With first = 10 and end = 2511 the 2500 cells go out as 1000, 1000 and 500.
    for (i8b q = first + 1; q < end; q += max_record) {
      const i8b last = std::min(q + max_record, end);
      rec.clear();
      rec.put<i8b>(last - q);
      for (i8b s = q; s < last; ++s)
        rec.pair(IL.key(s) - 1, IL.value(s));
      mat.record(rec.b);
    }
  }
  end_binary_dump(eh, mat, xy, rhs, m);
}

void ceowrite(error_handler &eh, std::string_view job_path, const farray2<i8b> &IORD, i8b N) {
  eht_scope scope(eh, "CEOWRITE");
  order_file(eh, trimmed_path(job_path) + "_CaEqnOrder.bin", IORD, N);
}

void cawrite(error_handler &eh, std::string_view job_path, const farray1<wp> &C,
             const sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N, const farray1<i8b> &LAKEYM,
             const farray2<i8b> &IORD) {
  eht_scope scope(eh, "CAWRITE");
  const std::string folder = dump_folder(job_path);
  {
    const std::string name = folder + "CaMAT.bin";
    dump_file mat;
    if (!mat.open(eh, name, name, true))
      return;
    record_bytes rec;
    rec.put<i8b>(NDENSE - 1);
    rec.put<i8b>(N - 1);
    // LAKEYM holds cumulative row ends, so the difference counts the factor's stored elements over
    // all sparse rows.
    rec.put<i8b>(NDENSE * (NDENSE + 1) / 2 + (N > NDENSE ? LAKEYM(N) - LAKEYM(NDENSE) : 0));
    mat.record(rec.b);
    dense_records(mat, C, NDENSE, rec, true);
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      // The row's positions are lo + 1 to hi, and the pairs start at lo + 2. With lo = 20 and hi =
      // 24 the count is 3, for positions 22 to 24.
      const i8b lo = LAKEYM(r - 1), hi = LAKEYM(r);
      rec.clear();
      rec.put<i8b>(r - 1);
      // Held at 0 for a row without stored elements, where the difference would be -1; the row
      // still gets its record.
      rec.put<i8b>(std::max<i8b>(hi - lo - 1, 0));
      // Each value's column is the factor's own key at that position: descending, key 1 last.
      for (i8b p = lo + 2; p <= hi; ++p)
        rec.pair(SMTX_A.IX(1, p) - 1, SMTX_A.X(p));
      mat.record(rec.b);
    }
    // If the matrix file failed, the order file is not started.
    if (!mat.close(eh))
      return;
  }
  order_file(eh, folder + "CaEqnOrder.bin", IORD, N);
}

} // namespace ondrel
