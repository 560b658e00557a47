/*
 * Stores vectors, 2-D arrays and texts in a unit and reads them back, as unformatted binary
 * records or as list-directed text. An object is a flag record telling whether it exists, then a
 * record of bounds or lengths, then its values; what does not apply is left out, so writer and
 * reader must agree on when a record is skipped. Writers stop at the first nonzero status. Readers
 * share record_reader, which weighs a header against the size of the file before memory is
 * allocated for it and reports damage through the error handler.
 */
#include "foundation/read_write_to_file_utils.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "foundation/unit_lines.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <vector>

namespace ondrel {

namespace {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

// Values per line of the text form; the reader reads on over line ends.
constexpr iwb values_per_line = 8;

// Number of indices from lower to upper: 3 to 7 gives 5. The subtraction can overflow when lower
// is negative and upper large, and the + 1 when the difference is already the maximum; both cases
// give the maximum.
iwb saturated_extent(iwb lower, iwb upper) {
  if (upper < lower)
    return 0;
  iwb d;
  if (__builtin_sub_overflow(upper, lower, &d) || d == std::numeric_limits<iwb>::max())
    return std::numeric_limits<iwb>::max();
  return d + 1;
}

// ---- writing ----

int put_flag(i4b unit, bool binary, bool flag) {
  if (binary) {
    const std::int32_t v = flag ? -1 : 0;
    return io_write_record(unit, io_bytes(v));
  }
  std::string line;
  write_list({flag}, line, false);
  return io_write_line(unit, line);
}

// A record of numbers: one unformatted record, or list-directed lines.
template <class T> int put_numbers(i4b unit, bool binary, const T *p, iwb n) {
  if (binary)
    return io_write_record(unit, io_bytes(p, n));
  std::string line;
  // 20 values give lines of 8, 8 and 4.
  for (iwb k = 0; k < n; k += values_per_line) {
    line.clear();
    write_list(std::span<const T>(p + k, static_cast<std::size_t>(std::min(values_per_line, n - k))), line,
               false);
    if (int st = io_write_line(unit, line))
      return st;
  }
  return io_ok;
}

int put_text(i4b unit, bool binary, std::string_view text) {
  return binary ? io_write_record(unit, io_bytes(text.data(), static_cast<iwb>(text.size())))
                : io_write_line(unit, text);
}

// Lower bound, stored upper bound and last index of one dimension, as stored.
struct stored_dim {
  i8b lower, upper, last;
};
// An empty dimension is stored as 1 to 0 whatever its own bounds are. `last` ends the part in use
// and defaults to the upper bound. Bounds 1 to 10 with last 6 give {1, 6, 6} with shrink and {1,
// 10, 6} without; a last of 12 is capped at 10.
stored_dim dim_to_store(bool empty, iwb lbound, iwb ubound, std::optional<iwb> last, bool shrink) {
  const iwb lower = empty ? 1 : lbound, upper = empty ? 0 : ubound;
  const iwb l = last.value_or(upper);
  const iwb stored_upper = shrink ? std::min(l, upper) : upper;
  return {lower, stored_upper, std::min(l, stored_upper)};
}

// The elements after `last` are not written in either case; shrink, on by default, decides whether
// the stored upper bound still counts them.
template <class T>
void write_vector(i8b &status, i4b unit, bool binary, const farray1<T> &v, std::optional<iwb> last,
                  std::optional<bool> shrink) {
  if (status != 0)
    return;
  status = put_flag(unit, binary, v.allocated());
  if (status != 0 || !v.allocated())
    return;
  const stored_dim d = dim_to_store(v.empty(), v.lbound(), v.ubound(), last, shrink.value_or(true));
  const i8b bounds[3] = {d.lower, d.upper, d.last};
  status = put_numbers(unit, binary, bounds, 3);
  // No values record is written when `last` lies below the lower bound. read_vector_records skips
  // the record when its count is 0, so the two tests must change together.
  if (status == 0 && d.last >= d.lower)
    status = put_numbers(unit, binary, &v(d.lower), d.last - d.lower + 1);
}

// ---- reading ----

// The records of one reader: every record is checked against what the records before it promise.
class record_reader {
public:
  // The status is held by reference: a method that returns false has already set the caller's
  // status, so the calling code only has to return.
  record_reader(error_handler &eh, i8b &status, i4b unit, bool binary)
      : eh_(eh), status_(status), unit_(unit), binary_(binary), lines_(unit) {}

  // The return value tells whether the record could be read; the stored flag itself comes back in
  // `flag`.
  bool read_flag(bool &flag) {
    if (binary_) {
      std::int32_t v = 0;
      if (!small_record(io_bytes_out(v), "flag"))
        return false;
      // Only the lowest bit counts, so the -1 that put_flag writes and a plain 1 both read as
      // true.
      flag = (v & 1) != 0;
      return true;
    }
    return list_read({flag}, "flag");
  }

  // A record of `n.size()` numbers (bounds, lengths).
  bool read_numbers(std::span<i8b> n, const char *what) {
    if (binary_)
      return small_record(io_bytes_out(n.data(), static_cast<iwb>(n.size())), what);
    return list_read(read_items(n), what);
  }

  // Lower bound <= upper bound + 1.
  bool check_range(iwb lower, iwb upper) {
    // 5 to 4 passes as an empty range, 5 to 3 does not. The test against the minimum keeps lower -
    // 1 from overflowing.
    if (upper >= lower || (lower != std::numeric_limits<iwb>::min() && upper == lower - 1))
      return true;
    return damaged("stored bounds " + std::to_string(lower) + " to " + std::to_string(upper) +
                   " do not form a range");
  }

  // A file of B bytes never makes a reader allocate more than 8 B + 1 MiB, whatever its headers
  // claim: its values take at most B bytes in memory (at least two characters each in the text form),
  // and the slack covers the unwritten tail of an array or text stored without shrink.
  bool claim_fits(iwb elements, std::size_t size, const std::string &claim) {
    const iwb file = std::max<iwb>(file_size(), 0);
    // Capping the file size at a sixteenth of the maximum keeps the product by 8 from overflowing.
    // A file of 1000 bytes gives 8000 + 1048576 = 1056576 bytes, so 132072 elements of 8 bytes
    // pass and one more does not.
    const iwb limit = 8 * std::min(file, std::numeric_limits<iwb>::max() / 16) + (iwb{1} << 20);
    // Dividing the limit avoids a product that a huge claim could overflow. A negative count is
    // how read_2d_records passes on a product that has already overflowed.
    if (elements >= 0 && elements <= limit / static_cast<iwb>(size))
      return true;
    iwb bytes = 0;
    const std::string asked = elements < 0 || __builtin_mul_overflow(elements, static_cast<iwb>(size), &bytes)
                                  ? "more than " + std::to_string(std::numeric_limits<iwb>::max())
                                  : std::to_string(bytes);
    return damaged(claim + " claim " + asked + " bytes in a file of " + std::to_string(file) + " bytes");
  }

  // The values record that follows must hold `count` values of `size` bytes; it is then open for
  // read_values. Text: the file must at least have a byte for each value.
  bool begin_values(iwb count, std::size_t size) {
    if (binary_) {
      iwb length = 0;
      // The bounds have promised values by now, so an end of file here is damage and not an
      // ordinary end.
      if (int st = io_record_begin(unit_, length))
        return values_failed(st);
      // A count above the record's length is refused first, before a huge one can overflow the
      // product.
      if (count > length || static_cast<iwb>(size) * count != length) {
        // The record is closed before the error is reported, so that the unit is not left inside
        // it.
        io_record_end(unit_);
        return damaged("a values record of " + std::to_string(length) + " bytes where " +
                       std::to_string(count) + " values of " + std::to_string(size) + " bytes are expected");
      }
      return true;
    }
    const iwb file = file_size();
    // A size of -1 is unknown and skips this test.
    if (file >= 0 && count > file)
      return damaged(std::to_string(count) + " values stored in a file of " + std::to_string(file) +
                     " bytes");
    return true;
  }
  // In the binary form begin_values must have opened the record, and this call also closes it
  // after a good read. In the text form reading starts here, with `promised` set so that an end of
  // file counts as damage.
  template <class T> bool read_values(std::span<T> out) {
    return binary_ ? read_raw(std::as_writable_bytes(out)) : list_read(read_items(out), "values", true);
  }
  // Leaves a values record that was begun but will not be read.
  void abandon_values() {
    // The text form has no open record to leave.
    if (binary_)
      io_record_end(unit_);
  }

  // The characters of a text record, as many as `text` holds.
  bool read_text(std::string &text) {
    if (binary_)
      return read_raw(std::as_writable_bytes(std::span<char>(text)));
    std::string line;
    if (int st = io_read_line(unit_, line))
      return values_failed(st);
    // A short line is padded with blanks and a long one cut, so the text keeps the length its
    // header gave.
    line.resize(text.size(), ' ');
    text = std::move(line);
    return true;
  }

  // Sets the status only; unlike damaged(), it adds no message.
  bool allocation_failed() {
    status_ = io_err_no_memory;
    return false;
  }

  // Status and message are set together here, and the result is false so that a check can return
  // the call directly.
  bool damaged(const std::string &why) {
    status_ = io_err_corrupt_record;
    io_inquiry q;
    io_inquire_unit(unit_, q);
    eh_.eht_add({.message = "damaged record file " + q.name + ": " + why, .ecode = ehc_io_error});
    return false;
  }

private:
  // The rest of the values record begun by begin_values.
  bool read_raw(std::span<std::byte> dst) {
    int st = io_record_read(unit_, dst);
    if (st == io_ok)
      st = io_record_end(unit_);
    return st == io_ok || values_failed(st);
  }

  // Gives -1 when the inquiry fails: claim_fits then counts the file as empty and allows its 1 MiB
  // of slack, and begin_values leaves out its text test.
  iwb file_size() {
    io_inquiry q;
    return io_inquire_unit(unit_, q) == io_ok ? q.size : -1;
  }

  // Values that the bounds before them promised: the end of the file among them is damage.
  bool values_failed(int st) {
    if (st < 0)
      return damaged("the file ends before the values that its bounds promise");
    return io_failed(st);
  }

  bool small_record(std::span<std::byte> dst, const char *what) {
    iwb length = 0;
    if (int st = io_record_begin(unit_, length))
      return io_failed(st);
    // The length must match exactly, since a flag or bounds record of another size means that the
    // file does not hold what is being read.
    if (length != static_cast<iwb>(dst.size())) {
      io_record_end(unit_);
      return damaged(std::string("a ") + what + " record of " + std::to_string(length) + " bytes where " +
                     std::to_string(dst.size()) + " are expected");
    }
    int st = io_record_read(unit_, dst);
    if (st == io_ok)
      st = io_record_end(unit_);
    return st == io_ok || io_failed(st);
  }

  bool list_read(read_items items, const char *what, bool promised = false) {
    // The line source serves several reads, so a status left from an earlier one must not be taken
    // for this one's.
    lines_.last_status = io_ok;
    const int st = read_list(lines_, items);
    if (st == fmt_ok)
      return true;
    // The line source's own status goes first. Without one, a negative result of read_list is the
    // end of the file, and any other failure means text that does not parse, which is damage.
    const int io_status = lines_.last_status != io_ok ? lines_.last_status : st < 0 ? io_end_of_file : io_ok;
    if (io_status != io_ok)
      return promised ? values_failed(io_status) : io_failed(io_status);
    return damaged(std::string("the ") + what + " record does not read as its numbers");
  }

  // Anything but a corrupt record goes to the caller as a plain status without a message from
  // here. An end of file at a flag or bounds record therefore stays distinguishable from one among
  // promised values.
  bool io_failed(int st) {
    if (st == io_err_corrupt_record)
      return damaged(std::string(io_message())); // a copy: the inquiry in damaged() may reword it
    status_ = st;
    return false;
  }

  error_handler &eh_;
  i8b &status_;
  i4b unit_;
  bool binary_;
  unit_lines lines_;
};

// Bounds of one dimension as read: checked, the last index capped at the upper bound.
struct read_dim {
  iwb lower, upper, last;
  iwb count() const { return saturated_extent(lower, last); } // hostile bounds saturate, never wrap
  iwb extent() const { return saturated_extent(lower, upper); }
  std::string range() const { return std::to_string(lower) + " to " + std::to_string(upper); }
};

// Takes the records in the order write_vector stores them. The range, the claim against the file
// size and the length of the values record are all checked before the allocation, so a damaged
// header cannot cause an outsized one.
template <class T> void read_vector_records(record_reader &r, error_handler &eh, farray1<T> &v, iwb &last) {
  bool flag = false;
  i8b b[3];
  if (!r.read_flag(flag) || !flag || !r.read_numbers(b, "bounds"))
    return;
  const read_dim d{b[0], b[1], std::min(b[2], b[1])};
  // Set before the checks, so read_vector hands it on even when a later step fails.
  last = d.last;
  if (!r.check_range(d.lower, d.upper) || !r.claim_fits(d.extent(), sizeof(T), "bounds " + d.range()))
    return;
  if (d.count() > 0 && !r.begin_values(d.count(), sizeof(T)))
    return;
  // The values record is already open in the binary form, so a failed allocation has to leave it
  // before returning.
  if (!alloc_guarded(eh, d.extent(), d.extent(), sizeof(T), [&] { v.allocate(d.lower, d.upper); })) {
    if (d.count() > 0)
      r.abandon_values();
    r.allocation_failed();
    return;
  }
  // Only the elements up to `last` are read; those between it and the upper bound are not filled
  // here.
  if (d.count() > 0 && !r.read_values(std::span<T>(&v(d.lower), static_cast<std::size_t>(d.count()))))
    v.deallocate(); // no half-read array passes for data
}

// The expected-size check of one dimension: starts at 1 (or is empty) and ends at the size.
bool size_matches(iwb lower, iwb extent, iwb expected) {
  // Bounds 1 to 5 match an expected 5. Bounds 0 to 5 end at 5 too but are refused for their lower
  // bound, and an empty dimension matches only 0.
  return (extent == 0 || lower == 1) && (extent == 0 ? 0 : lower + extent - 1) == expected;
}

template <class T>
void read_vector(error_handler &eh, i8b &status, i4b unit, bool binary, farray1<T> &v, iwb *last_read,
                 std::optional<iwb> expected, routine_name name) {
  // Old contents go even when the status is nonzero on entry, so they cannot be mistaken for what
  // was read.
  v.deallocate();
  eht_scope scope(eh, name);
  iwb last = 0;
  if (status == 0) {
    record_reader r(eh, status, unit, binary);
    read_vector_records(r, eh, v, last);
  }
  if (last_read)
    *last_read = last;
  // Another size than expected is no damage: the array stays as read and status 1 tells the
  // caller. An unallocated array is not compared.
  if (status == 0 && v.allocated() && expected && !size_matches(v.lbound(), v.size(), *expected))
    status = 1;
}

void read_2d_records(record_reader &r, error_handler &eh, farray2<i8b> &a, iwb &last_1, iwb &last_2) {
  bool flag = false;
  i8b b[6];
  if (!r.read_flag(flag) || !flag || !r.read_numbers(b, "bounds"))
    return;
  // Lower bound, upper bound and last index of the first dimension, then the same three of the
  // second.
  const read_dim d1{b[0], b[1], std::min(b[2], b[1])}, d2{b[3], b[4], std::min(b[5], b[4])};
  last_1 = d1.last;
  last_2 = d2.last;
  if (!r.check_range(d1.lower, d1.upper) || !r.check_range(d2.lower, d2.upper))
    return;
  iwb count = 0, elements = 0;
  // `last` never exceeds the upper bound, so whenever this product overflows the one below does
  // too and claim_fits refuses the file; the saturated count is never used to read.
  if (__builtin_mul_overflow(d1.count(), d2.count(), &count))
    count = std::numeric_limits<iwb>::max();
  if (__builtin_mul_overflow(d1.extent(), d2.extent(), &elements))
    elements = -1; // cannot be addressed
  if (!r.claim_fits(elements, sizeof(i8b), "bounds " + d1.range() + " by " + d2.range()))
    return;
  if (count > 0 && !r.begin_values(count, sizeof(i8b)))
    return;
  if (!alloc_guarded(eh, d1.extent(), elements, sizeof(i8b),
                     [&] { a.allocate(d1.lower, d1.upper, d2.lower, d2.upper); })) {
    if (count > 0)
      r.abandon_values();
    r.allocation_failed();
    return;
  }
  if (count == 0)
    return;
  // Elements lie column by column, so with all rows stored the values are contiguous even if some
  // columns are missing: 4 rows and 2 of 3 columns fill the first 8 elements.
  if (d1.last == d1.upper) { // whole columns: one block
    if (!r.read_values(std::span<i8b>(&a(d1.lower, d2.lower), static_cast<std::size_t>(count))))
      a.deallocate(); // no half-read array passes for data
    return;
  }
  std::vector<i8b> block;
  // Fewer rows are stored than the array has, so the values go through a block. With 3 of 5 rows,
  // its first three values belong to the first column and the next three to the second.
  if (!alloc_guarded(eh, count, count, sizeof(i8b), [&] { block.resize(static_cast<std::size_t>(count)); })) {
    r.abandon_values();
    r.allocation_failed();
    a.deallocate();
    return;
  }
  if (!r.read_values(std::span<i8b>(block))) {
    a.deallocate();
    return;
  }
  // The rows of each column as read; never more than the block holds.
  const std::size_t rows = std::min(static_cast<std::size_t>(std::max<iwb>(d1.count(), 0)), block.size());
  const i8b *p = block.data();
  for (iwb j = d2.lower; j <= d2.last && rows > 0; ++j, p += rows)
    std::copy_n(p, rows, &a(d1.lower, j));
}

// The lengths are the stored length and the length without trailing blanks, and only the latter
// number of characters follows. A text "abc" of length 5 stored without shrink has lengths 5 and
// 3.
void read_text_records(record_reader &r, error_handler &eh, std::string *fixed,
                       std::optional<std::string> *var) {
  bool flag = false;
  i8b lengths[2];
  if (!r.read_flag(flag) || !flag || !r.read_numbers(lengths, "lengths"))
    return;
  const iwb stored = lengths[0], n = lengths[1];
  if (n < 0 || stored < n) {
    r.damaged("text lengths " + std::to_string(stored) + " and " + std::to_string(n) +
              " do not fit together");
    return;
  }
  if (!r.claim_fits(stored, 1, "text lengths " + std::to_string(stored) + " and " + std::to_string(n)))
    return;
  if (n > 0 && !r.begin_values(n, 1))
    return;
  std::string text;
  // The text gets its size before reading because read_text takes as many characters as it holds.
  if (!alloc_guarded(eh, n, n, 1, [&] { text.assign(static_cast<std::size_t>(n), ' '); })) {
    if (n > 0)
      r.abandon_values();
    r.allocation_failed();
    return;
  }
  if (n > 0 && !r.read_text(text))
    return; // the targets are left as they were
  // The fixed text keeps its own size: "abc" gives "ab" in two characters and "abc" with two
  // blanks in five. This comes before the variable text, which moves the characters away.
  if (fixed) {
    const std::size_t k = std::min(text.size(), fixed->size());
    fixed->replace(0, k, text, 0, k);
    std::fill(fixed->begin() + static_cast<std::ptrdiff_t>(k), fixed->end(), ' ');
  }
  if (var) {
    // Puts back the trailing blanks that the writer counted but did not store.
    if (!alloc_guarded(eh, stored, stored, 1, [&] { text.resize(static_cast<std::size_t>(stored), ' '); })) {
      r.allocation_failed();
      return;
    }
    *var = std::move(text);
  }
}

} // namespace

void write_integer_vector(i8b &status, i4b unit, bool binary, const farray1<i8b> &vector,
                          std::optional<iwb> last, std::optional<bool> shrink) {
  write_vector(status, unit, binary, vector, last, shrink);
}

void write_real_wp_vector(i8b &status, i4b unit, bool binary, const farray1<wp> &vector,
                          std::optional<iwb> last, std::optional<bool> shrink) {
  write_vector(status, unit, binary, vector, last, shrink);
}

void write_integer_2d_array(i8b &status, i4b unit, bool binary, const farray2<i8b> &array,
                            std::optional<iwb> last_1, std::optional<iwb> last_2,
                            std::optional<bool> shrink) {
  if (status != 0)
    return;
  status = put_flag(unit, binary, array.allocated());
  if (status != 0 || !array.allocated())
    return;
  const bool s = shrink.value_or(true);
  const stored_dim d1 = dim_to_store(array.extent(1) == 0, array.lbound(1), array.ubound(1), last_1, s);
  const stored_dim d2 = dim_to_store(array.extent(2) == 0, array.lbound(2), array.ubound(2), last_2, s);
  const i8b bounds[6] = {d1.lower, d1.upper, d1.last, d2.lower, d2.upper, d2.last};
  status = put_numbers(unit, binary, bounds, 6);
  // With nothing in use in either dimension the bounds still stand in the file, but no values
  // record follows.
  if (status != 0 || d1.last < d1.lower || d2.last < d2.lower)
    return;
  const iwb rows = d1.last - d1.lower + 1, cols = d2.last - d2.lower + 1;
  if (d1.last == array.ubound(1)) { // whole columns: one block in place
    status = put_numbers(unit, binary, &array(d1.lower, d2.lower), rows * cols);
    return;
  }
  // Part of each column: gathered into one block (writers report through the status alone).
  std::vector<i8b> block;
  try {
    // Reserving the whole block here means that the inserts below need no allocation, which could
    // throw outside this try.
    block.reserve(static_cast<std::size_t>(rows * cols));
  } catch (const std::bad_alloc &) {
    status = io_err_no_memory;
    return;
  }
  for (iwb j = d2.lower; j <= d2.last; ++j)
    block.insert(block.end(), &array(d1.lower, j), &array(d1.lower, j) + rows);
  status = put_numbers(unit, binary, block.data(), rows * cols);
}

void write_character_scalar(i8b &status, i4b unit, bool binary, std::optional<std::string_view> fixed_text,
                            const std::optional<std::string> *variable_text, std::optional<bool> shrink) {
  if (status != 0)
    return;
  // The fixed text wins when both are given. With neither, or with an empty variable text, the
  // false flag is all that is written.
  std::optional<std::string_view> text = fixed_text;
  if (!text && variable_text && *variable_text)
    text = **variable_text;
  status = put_flag(unit, binary, text.has_value());
  if (status != 0 || !text)
    return;
  const std::string_view trimmed = rtrim_view(*text);
  const i8b n = static_cast<i8b>(trimmed.size());
  // "ab" followed by two blanks gives lengths 2 and 2 with shrink, 4 and 2 without.
  const i8b lengths[2] = {shrink.value_or(true) ? n : static_cast<i8b>(text->size()), n};
  status = put_numbers(unit, binary, lengths, 2);
  // An empty or all-blank text has no characters record; the reader skips it by the same test on
  // n.
  if (status == 0 && n > 0)
    status = put_text(unit, binary, trimmed);
}

void read_integer_vector(error_handler &eh, i8b &status, i4b unit, bool binary, farray1<i8b> &vector,
                         iwb *last_read, std::optional<iwb> expected_size) {
  read_vector(eh, status, unit, binary, vector, last_read, expected_size, "READ_INTEGER_VECTOR");
}

void read_real_wp_vector(error_handler &eh, i8b &status, i4b unit, bool binary, farray1<wp> &vector,
                         iwb *last_read, std::optional<iwb> expected_size) {
  read_vector(eh, status, unit, binary, vector, last_read, expected_size, "READ_REAL_WP_VECTOR");
}

void read_integer_2d_array(error_handler &eh, i8b &status, i4b unit, bool binary, farray2<i8b> &array,
                           iwb *last_read_1, iwb *last_read_2, std::optional<iwb> expected_size_1,
                           std::optional<iwb> expected_size_2) {
  array.deallocate();
  eht_scope scope(eh, "READ_INTEGER_2D_ARRAY");
  iwb last_1 = 0, last_2 = 0;
  if (status == 0) {
    record_reader r(eh, status, unit, binary);
    read_2d_records(r, eh, array, last_1, last_2);
  }
  if (last_read_1)
    *last_read_1 = last_1;
  if (last_read_2)
    *last_read_2 = last_2;
  if (status != 0 || !array.allocated())
    return;
  // Each dimension is compared only when its expected size is given, and a mismatch leaves the
  // array in place.
  if ((expected_size_1 && !size_matches(array.lbound(1), array.extent(1), *expected_size_1)) ||
      (expected_size_2 && !size_matches(array.lbound(2), array.extent(2), *expected_size_2)))
    status = 1;
}

void read_character_scalar(error_handler &eh, i8b &status, i4b unit, bool binary, std::string *fixed_text,
                           std::optional<std::string> *variable_text) {
  // The variable text is emptied even when the status is nonzero on entry. The fixed text keeps
  // its old contents after a false flag or a failed read.
  if (variable_text)
    variable_text->reset();
  eht_scope scope(eh, "READ_CHARACTER_SCALAR");
  // With no target given nothing is read, so the unit stays in front of the stored text.
  if (status != 0 || (!fixed_text && !variable_text))
    return;
  record_reader r(eh, status, unit, binary);
  read_text_records(r, eh, fixed_text, variable_text);
}

// For "run.1.ctl" and "lst" the result is "run.1.ctl.lst" with append, "run.1.lst" with back,
// which cuts at the last dot, and "run.lst" otherwise, cut at the first. Append takes precedence
// over back.
void get_filename(std::string &result, std::string_view name, std::string_view extension,
                  std::optional<bool> append, std::optional<bool> back) {
  // Neither `name` nor `extension` may be a view of `result`, which is cleared before they are
  // read.
  result.clear();
  std::string_view ext = rtrim_view(extension);
  // For an all-blank extension the search finds nothing and returns npos; the min turns that into
  // removing nothing from an already empty view.
  ext.remove_prefix(std::min(ext.size(), ext.find_first_not_of(' ')));
  if (ext.empty()) { // nothing to put on
    result = name;
    return;
  }
  if (append.value_or(false)) {
    std::string_view whole = rtrim_view(name);
    whole.remove_prefix(std::min(whole.size(), whole.find_first_not_of(' ')));
    result = whole;
  } else {
    const std::size_t dot = back.value_or(false) ? name.rfind('.') : name.find('.');
    result = dot == std::string_view::npos ? rtrim_view(name) : name.substr(0, dot);
  }
  // "lst" and ".lst" thus give the same name.
  if (ext.front() != '.')
    result += '.';
  result += ext;
}

} // namespace ondrel
