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
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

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

// The upper bound an array of values read from a text file of `file_size` bytes grows to when
// `needed` values pass its `current` bound, so that the values are moved about once and the array
// ends little longer than in use: the count the rest of the file suggests by the `bytes` the first
// `counted` values took, 1% to spare, at most one for every `least` bytes left (the fewest a value
// takes), and at least an eighth more than now. 0 when nothing is known yet (grow as usual).
iwb expected_upper(iwb file_size, iwb bytes, iwb counted, iwb least, iwb needed, iwb current) {
  if (file_size <= 0 || bytes <= 0 || counted <= 0)
    return 0;
  const wp per_value = static_cast<wp>(bytes) / static_cast<wp>(counted);
  const wp left = static_cast<wp>(std::max<iwb>(file_size - bytes, 0));
  const wp expected =
      std::min(left * 1.01 / per_value, left / static_cast<wp>(least)) + static_cast<wp>(needed);
  return std::max({needed, current + current / 8, static_cast<iwb>(expected)});
}

// Separators of list-directed values, and the characters of a plain decimal number.
constexpr bool list_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool plain_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The token [p, q) when it is a plain decimal number: from_chars gives the value the list-directed
// reader gives for such a token (both round its decimal value correctly). False for anything else,
// which is left to that reader: other characters, a second sign (from_chars takes no plus sign), a
// very long token, a value out of range.
bool plain_real(const char *p, const char *q, wp &x) {
  for (const char *s = p; s < q; ++s)
    if (!plain_number_char(*s))
      return false;
  const char *from = *p == '+' ? p + 1 : p;
  if (from == q || q - p > 400 || (from != p && (*from == '+' || *from == '-')))
    return false;
  const auto [stop, ec] = std::from_chars(from, q, x);
  return ec == std::errc() && stop == q;
}

// The token [p, q) when it is an optionally signed run of digits within the range of the item.
bool plain_integer(const char *p, const char *q, i8b &k) {
  const char *from = *p == '+' ? p + 1 : p;
  if (from == q || (from != p && *from == '-'))
    return false;
  const auto [stop, ec] = std::from_chars(from, q, k);
  return ec == std::errc() && stop == q;
}

// The entry of a sparse line whose first three tokens are two plain integers and a plain number,
// the rest of the line ignored as the list-directed reader ignores it; false, with r, c and v
// untouched, when the line needs that reader (other forms, fewer than three values on the line).
bool plain_entry(std::string_view line, i8b &r, i8b &c, wp &v) {
  const char *p = line.data(), *end = p + line.size();
  const char *from[3], *to[3];
  for (int t = 0; t < 3; ++t) {
    while (p < end && list_space(*p))
      ++p;
    if (p == end)
      return false;
    from[t] = p;
    while (p < end && !list_space(*p))
      ++p;
    to[t] = p;
  }
  i8b row = 0, col = 0;
  wp x = 0.0;
  if (!plain_integer(from[0], to[0], row) || !plain_integer(from[1], to[1], col) ||
      !plain_real(from[2], to[2], x))
    return false;
  r = row, c = col, v = x;
  return true;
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
  // Lines of plain numbers are read here, any other line through the list-directed reader, which
  // goes on over the following lines when this one holds fewer than three values. The arrays grow to
  // the count of entries the file's size suggests (a line takes six bytes at least).
  unit_lines lines(stream);
  std::string line;
  io_inquiry q;
  const iwb file_size = io_inquire_unit(stream, q) == io_ok ? q.size : -1;
  iwb bytes = 0, counted = 0;
  for (;;) {
    i8b r = 0, c = 0;
    wp v = 0.0;
    int st = io_read_line(stream, line);
    if (st != io_ok) {
      st = st < 0 ? fmt_end_of_file : fmt_line_error;
    } else if (plain_entry(line, r, c, v)) {
      bytes += static_cast<iwb>(line.size()) + 1;
      ++counted;
    } else {
      st = read_list(line, {r, c, v}, &lines);
    }
    if (st < 0)
      return;
    if (st > 0) {
      report_grm_read_error(eh, file_name, nnz);
      return;
    }
    if (v == 0.0 && r != c)
      continue;
    ++nnz;
    if (nnz > values.ubound()) {
      if (const iwb upper = expected_upper(file_size, bytes, counted, 6, nnz, values.ubound()); upper > 0) {
        for (farray1<i8b> *a : {&rows, &cols}) {
          reallocate_integer_i8b_1d(eh, *a, {.upper = upper, .keep = true, .exact = true});
          if (eh.terminate)
            return;
        }
        reallocate_real_wp_1d(eh, values, {.upper = upper, .keep = true, .exact = true});
        if (eh.terminate)
          return;
      }
    }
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

// The lines a row was read from, handed again to the list-directed reader, then the unit's.
class replayed_lines final : public line_source {
public:
  replayed_lines(const std::vector<std::string> &saved, std::size_t from, std::size_t count, i4b unit)
      : saved_(saved), next_(from), end_(count), unit_(unit) {}
  int next_line(std::string &line) override {
    if (next_ < end_) {
      line = saved_[next_++];
      return io_ok;
    }
    return io_read_line(unit_, line);
  }

private:
  const std::vector<std::string> &saved_;
  std::size_t next_, end_;
  i4b unit_;
};

// One row of r values from the lines starting at the next one, when every value up to the row's last
// is a plain decimal number separated by blanks. `plain` is false when something else stands in the
// row (the caller reads it again from `saved` through the list-directed reader); the status is that
// of the line reads (end of file, a line error) as the list-directed reader reports them. The row's `used`
// lines are in `saved`; `bytes` counts the bytes of the lines read.
int plain_row(i4b stream, wp *out, iwb r, std::vector<std::string> &saved, std::size_t &used, bool &plain,
              iwb &bytes) {
  used = 0;
  plain = false;
  iwb got = 0;
  while (got < r) {
    if (used == saved.size())
      saved.emplace_back();
    std::string &line = saved[used];
    if (const int st = io_read_line(stream, line); st != io_ok)
      return st < 0 ? fmt_end_of_file : fmt_line_error;
    ++used;
    bytes += static_cast<iwb>(line.size()) + 1;
    const char *p = line.data(), *end = p + line.size();
    while (got < r) {
      while (p < end && list_space(*p))
        ++p;
      if (p == end)
        break;
      const char *q = p;
      while (q < end && !list_space(*q))
        ++q;
      if (!plain_real(p, q, out[got]))
        return fmt_ok;
      ++got;
      p = q;
    }
  }
  plain = true;
  return fmt_ok;
}

void text_rows(error_handler &eh, i4b stream, i8b &order, iwb k, farray1<wp> &values,
               std::string_view file_name) {
  std::vector<std::string> saved;
  // The array grows to the count the file's size suggests from the bytes a value took so far, so the
  // values are moved about once and the array ends little longer than the triangle.
  io_inquiry q;
  const iwb file_size = io_inquire_unit(stream, q) == io_ok ? q.size : -1;
  iwb bytes = 0, counted = 0;
  for (;;) {
    const iwb r = order + 1;
    order = r;
    if (values.allocated() && k + r > values.ubound()) {
      // A value takes two bytes at least.
      if (const iwb upper = expected_upper(file_size, bytes, counted, 2, k + r, values.ubound()); upper > 0) {
        reallocate_real_wp_1d(eh, values, {.upper = upper, .keep = true, .exact = true});
        if (eh.terminate)
          return;
      }
    }
    if (!grow(eh, values, k + r))
      return;
    std::size_t used = 0;
    bool plain = false;
    const iwb before = bytes;
    int st = plain_row(stream, values.data() + k, r, saved, used, plain, bytes);
    if (st == fmt_ok && plain)
      counted += r;
    else
      bytes = before;
    if (st == fmt_ok && !plain) {
      // Read again by the list-directed rules (repeat counts, commas, other number forms).
      replayed_lines more(saved, 1, used, stream);
      st = read_list(saved[0], std::span<wp>(values.data() + k, static_cast<std::size_t>(r)), &more);
    }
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

// A file read by blocks of cache size into one reused buffer: bytes [at, at + n) of it, n at most a
// block, come from the buffer when it holds them all, else the buffer is filled afresh from `at`.
// One read a block instead of several a record, and the values widened while the block is in cache.
inline constexpr iwb binary_block_bytes = iwb{1} << 20;

class file_blocks {
public:
  file_blocks() = default;
  file_blocks(const file_blocks &) = delete;
  file_blocks &operator=(const file_blocks &) = delete;
  ~file_blocks() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // False when the file cannot be opened or the buffer cannot be had.
  bool open(const std::string &name, iwb size) {
    try {
      buffer_.resize(static_cast<std::size_t>(binary_block_bytes));
    } catch (const std::bad_alloc &) {
      return false;
    }
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      return false;
    size_ = size;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
  }

  // The bytes [at, at + n), or null when the file does not give them.
  const std::byte *bytes(iwb at, iwb n) {
    if (at >= from_ && at + n <= from_ + held_)
      return buffer_.data() + (at - from_);
    const iwb want = std::min(binary_block_bytes, size_ - at);
    if (n > binary_block_bytes || want < n || !read_at(buffer_.data(), want, at)) {
      held_ = 0;
      return nullptr;
    }
    from_ = at;
    held_ = want;
    return buffer_.data();
  }

  // `bytes` bytes at `at` straight into `to`, past the buffer.
  bool read_at(void *to, iwb bytes, iwb at) const {
    auto *dst = static_cast<char *>(to);
    while (bytes > 0) {
      const ssize_t got = ::pread(fd_, dst, static_cast<std::size_t>(bytes), at);
      if (got <= 0)
        return false;
      dst += got, bytes -= got, at += got;
    }
    return true;
  }

private:
  int fd_ = -1;
  iwb size_ = 0, from_ = 0, held_ = 0;
  std::vector<std::byte> buffer_;
};

// Arrays from this size on are written past the cache: they outgrow it anyway, and a store that
// misses it would first read the line it writes.
inline constexpr iwb streamed_array_bytes = iwb{64} << 20;

bool streamed(const farray1<wp> &values) {
  return values.size() * 8 >= streamed_array_bytes;
}

// Orders the stores past the cache before what follows, when the values are left.
struct store_fence {
  store_fence() = default;
  store_fence(const store_fence &) = delete;
  store_fence &operator=(const store_fence &) = delete;
  ~store_fence() { _mm_sfence(); }
};

// n single-precision words stored at p (any alignment) as doubles at out, with stores past the cache
// when `stream` (a store_fence of the caller orders them).
void widen(const std::byte *p, iwb n, wp *out, bool stream) {
  iwb i = 0;
  if (stream) {
    if (n > 0 && reinterpret_cast<std::uintptr_t>(out) % 16 != 0) {
      rp x;
      std::memcpy(&x, p, 4);
      out[0] = x;
      i = 1;
    }
    for (; i + 8 <= n; i += 8) {
      const auto *f = reinterpret_cast<const float *>(p + 4 * i);
      const __m128 a = _mm_loadu_ps(f), b = _mm_loadu_ps(f + 4);
      _mm_stream_pd(out + i, _mm_cvtps_pd(a));
      _mm_stream_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(a, a)));
      _mm_stream_pd(out + i + 4, _mm_cvtps_pd(b));
      _mm_stream_pd(out + i + 6, _mm_cvtps_pd(_mm_movehl_ps(b, b)));
    }
  }
  for (; i < n; ++i) {
    rp x;
    std::memcpy(&x, p + 4 * i, 4);
    out[i] = x;
  }
}

// The rows of a binary file read straight from the file, while every record is sound: its length
// count within the file, the closing count equal to it, room for row r. Single-precision records come
// by blocks through the buffer and are widened there (a record longer than a block ends this reading);
// double-precision rows are read into the values themselves, one read a row (a copy through the buffer would
// cost more than the reads it saves). At the end of the file -1 is returned, every row read; at the first
// record that is not sound, or when the file cannot be read this way, the count of rows read so far (order, k
// and the values are up to date for them) so that the unit takes over there, with its checks and messages.
// The unit stands after record 1 when a value was handed over (k = 1), else at the start.
iwb sound_binary_rows(const io_inquiry &q, bool single, i8b &order, iwb &k, farray1<wp> &values) {
  const iwb p = single ? 4 : 8;
  if (q.name.empty() || q.size <= 0 || !values.allocated())
    return 0;
  file_blocks f;
  if (!f.open(q.name, q.size))
    return 0;
  const bool stream = streamed(values);
  const store_fence fence;
  const auto count_at = [&](iwb at, std::int32_t &c) {
    if (at + 4 > q.size)
      return false;
    if (!single)
      return f.read_at(&c, 4, at);
    const std::byte *b = f.bytes(at, 4);
    if (b != nullptr)
      std::memcpy(&c, b, 4);
    return b != nullptr;
  };
  iwb at = 0, rows = 0;
  std::int32_t head = 0, tail = 0;
  if (k == 1) {
    if (!count_at(0, head) || head < 0)
      return 0;
    at = 8 + static_cast<iwb>(head);
  }
  for (;;) {
    if (at >= q.size)
      return -1;
    const iwb r = order + 1;
    if (!count_at(at, head) || head < 0 || at + 8 + head > q.size || head / p < r || k + r > values.ubound())
      break;
    const iwb length = head;
    wp *out = values.data() + k;
    if (single) {
      // The whole record in the buffer: counts and row from there. A record longer than a block (a
      // row of over 262,144 values, or that much surplus) is left to the unit.
      const std::byte *record = 8 + length <= binary_block_bytes ? f.bytes(at, 8 + length) : nullptr;
      if (record == nullptr)
        break;
      std::memcpy(&tail, record + 4 + length, 4);
      if (tail != head)
        break;
      widen(record + 4, r, out, stream);
    } else if (!count_at(at + 4 + length, tail) || tail != head || !f.read_at(out, r * 8, at + 4)) {
      break;
    }
    order = r;
    k += r;
    ++rows;
    at += 8 + length;
  }
  return rows;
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
  // Holding at most the value handed over, the array is made afresh (a large fresh block is cheaper to
  // fill than one grown with its contents kept).
  io_inquiry q;
  if (io_inquire_unit(stream, q) == io_ok && q.size > 0) {
    const iwb upper = k + q.size / p;
    if (k <= 1 && (!values.allocated() || values.ubound() < upper)) {
      const wp first = k == 1 ? values(1) : 0.0;
      reallocate_real_wp_1d(eh, values, {.upper = upper});
      if (eh.terminate)
        return;
      if (k == 1)
        values(1) = first;
    } else if (!grow(eh, values, upper)) {
      return;
    }
  }
  const iwb done = sound_binary_rows(q, single, order, k, values);
  if (done < 0)
    return; // every row read
  // From the first row the direct reading would not take on, the unit reads (and judges) the records.
  for (iwb skip = 0; skip < done; ++skip) {
    iwb length = 0;
    if (io_record_begin(stream, length) != io_ok || io_record_end(stream) != io_ok) {
      report_grm_read_error(eh, file_name, order + 1);
      return;
    }
  }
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

  io_close(unit);

  reallocate_real_wp_1d(eh, values, {.upper = nt});
  if (eh.terminate)
    return;
  // The triangle is words h + 1 .. h + nt of the file, read by blocks and widened while in cache.
  file_blocks f;
  if (!f.open(q.name, size)) {
    unreadable();
    return;
  }
  wp *out = values.data();
  const bool stream = streamed(values);
  const store_fence fence;
  constexpr iwb per_block = binary_block_bytes / 4;
  for (iwb i = 0; i < nt;) {
    const iwb take = std::min(per_block, nt - i);
    const std::byte *b = f.bytes((h + i) * 4, take * 4);
    if (b == nullptr) {
      unreadable();
      return;
    }
    widen(b, take, out + i, stream);
    i += take;
  }
}

} // namespace ondrel
