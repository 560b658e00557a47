/*
 * Writes the packed lower triangle of an inverse to a file whose extension and layout follow the
 * save code. l_savemat checks the size, opens the unit and hands over to write_text, which gathers
 * text in a text_out buffer, or to write_binary, which writes a lead record and then one record
 * per row. Both paths end in one status, and closing the unit counts towards it. A failure closes
 * and deletes the file before the error is reported.
 */
#include "relationship_files/getgiv_savemat.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

namespace ondrel {

namespace {

// Text lines gathered and written in large pieces; the first failure is kept.
struct text_out {
  i4b unit;
  int status = io_ok;
  std::string buf;

  void flush() {
    if (buf.empty())
      return;
    // The piece goes out as a single io_write_line call, so its own last newline is dropped first;
    // the newlines inside it stay.
    if (buf.back() == '\n')
      buf.pop_back();
    // After a failure later pieces are discarded unwritten, yet the buffer is still cleared, so it
    // cannot grow without bound.
    if (status == io_ok)
      status = io_write_line(unit, buf);
    buf.clear();
  }
  void maybe_flush() {
    if (buf.size() >= (1u << 20))
      flush();
  }
};

const fortran_format &g18_9() {
  static const fortran_format f("(G18.9)");
  return f;
}

// Element (i, j), j <= i, of the packed triangle.
wp at(std::span<const wp> packed, i8b i, i8b j) {
  // Indices count from 1 and the rows before i hold i(i-1)/2 values: element (3, 2) is at 3 + 2 -
  // 1 = 4.
  return packed[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
}

void write_text(text_out &t, std::span<const wp> packed, i8b n, wp ldet, i8b groups, bool sparse,
                wp tolerance) {
  t.buf = " !LDET " + format_text(g18_9(), {ldet});
  if (groups != 0)
    t.buf += " !GROUPSDF " + to_string_integer_i8b(groups);
  t.buf += '\n';
  // Order 0 gives a file with the header alone; the packed span may be empty then, so element (1,
  // 1) must not be read.
  if (n < 1)
    return t.flush();
  static const fortran_format triple("(2I7,G18.9)");
  static const fortran_format row("(5G18.9)");
  if (sparse) {
    write_formatted(triple, {i8b{1}, i8b{1}, at(packed, 1, 1)}, t.buf);
    for (i8b i = 2; i <= n; ++i) {
      for (i8b j = 1; j < i; ++j) {
        const wp x = at(packed, i, j);
        if (std::abs(x) > tolerance)
          write_formatted(triple, {i, j, x}, t.buf);
      }
      // Diagonals skip the tolerance test, so each row has at least one triple and the last triple
      // shows the order.
      write_formatted(triple, {i, i, at(packed, i, i)}, t.buf);
      t.maybe_flush();
    }
  } else {
    write_formatted(g18_9(), {at(packed, 1, 1)}, t.buf);
    for (i8b i = 2; i <= n; ++i) {
      // Row 7, for example, starts at offset 21 and takes two lines, five values and then two.
      write_formatted(row,
                      std::span<const wp>(&packed[static_cast<std::size_t>(i * (i - 1) / 2)],
                                          static_cast<std::size_t>(i)),
                      t.buf);
      t.maybe_flush();
    }
  }
  t.flush();
}

template <class R> int write_binary(i4b unit, std::span<const wp> packed, i8b n, wp ldet, i8b groups) {
  // Row 1 has no record of its own: its one value travels in the lead record, which is written
  // even for order 0, with 0.0 in that place.
  const R lead[2] = {static_cast<R>(n >= 1 ? at(packed, 1, 1) : 0.0), static_cast<R>(ldet)};
  if (int st = io_write_record(unit, {io_bytes(lead, 2), io_bytes(groups)}))
    return st;
  std::vector<R> row;
  for (i8b i = 2; i <= n; ++i) {
    const wp *p = &packed[static_cast<std::size_t>(i * (i - 1) / 2)];
    if constexpr (std::is_same_v<R, wp>) {
      if (int st = io_write_record(unit, io_bytes(p, i)))
        return st;
    } else {
      row.assign(p, p + i);
      if (int st = io_write_record(unit, io_bytes(row.data(), i)))
        return st;
    }
  }
  return io_ok;
}

} // namespace

void l_savemat(error_handler &eh, std::string_view name, i8b n, wp ldet, i8b groups,
               std::span<const wp> packed, i8b save_code, wp tolerance, i8b &severity) {
  eht_scope scope(eh, "L_SAVEMAT");
  std::string base;
  strip_extension(base, rtrim_view(name));
  const i8b m = save_code;
  const std::string_view ext = m <= 2 ? "giv" : m == 3 ? "sgiv" : m == 4 ? "dgiv" : "bgiv";
  const std::string file = base + "." + std::string(ext);
  // Checked before the open, so a bad call leaves an existing file untouched. Order 3 needs 6
  // values; a longer span is accepted.
  if (n < 0 || static_cast<iwb>(packed.size()) < n * (n + 1) / 2) {
    eh.eht_add({.message = "unexpected array sizes saving " + file, .etype = ehs_internal});
    return;
  }
  i4b unit = -1;
  open_and_check_file(eh, {.new_unit = &unit,
                           .stem = base,
                           .extension = ext,
                           .form = m >= 3 ? "unformatted" : "formatted",
                           .status = "unknown",
                           .action = "write"});
  if (eh.terminate || unit < 0) {
    if (unit >= 0)
      io_close(unit);
    return;
  }

  int st = io_ok;
  if (m <= 2) {
    bool sparse = m == 1;
    if (m <= 0 && n >= 1) {
      i8b zeros = 0;
      for (i8b j = 1; j <= n; ++j)
        zeros += at(packed, n, j) == 0.0 ? 1 : 0;
      // Row n alone is sampled. With n = 5, n / 2 is 2, so three zeros choose triples and two keep
      // dense rows.
      sparse = zeros > n / 2;
    }
    text_out t{unit, io_ok, {}};
    write_text(t, packed, n, ldet, groups, sparse, tolerance);
    st = t.status;
  } else if (m == 4) {
    st = write_binary<wp>(unit, packed, n, ldet, groups);
  } else {
    st = write_binary<rp>(unit, packed, n, ldet, groups);
  }
  // The close writes what is still buffered: its failure is a failed write as well.
  if (st == io_ok)
    st = io_close(unit);
  if (st != io_ok) {
    io_close(unit, true);
    io_delete_file(file);
    eh.eht_add({.message = "error writing to " + file, .ecode = ehc_io, .terminate = true});
    return;
  }
  eh.eht_add({.message = "G Inverse written to " + file, .etype = severity});
  // A caller that passes the same variable for its next file gets that note as a continuation of
  // this one.
  severity = ehs_continuation;
}

} // namespace ondrel
