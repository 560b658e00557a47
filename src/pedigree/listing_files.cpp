/*
 * Writes relationship matrices and A-inverse listings as text files. Lines collect in a
 * listing_file's buffer and go out in large pieces; a failed open or write zeroes the unit, after
 * which flushes discard their text. write_matrix_file takes a packed triangle or a diagonal from
 * its caller, while l_aipeda_write_diagonal_ainverse reads sparse inverses from the store and
 * fills up to five files in one pass over the identities. Users of listing_file must finish with
 * close(), because the destructor drops whatever is still in the buffer.
 */
#include "pedigree/listing_files.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "pedigree/identity_labels.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <vector>

namespace ondrel {

// With width 6, the value 42 gets four blanks and two digits, while 1234567 gets one blank and all
// seven digits, making its line two characters longer.
void put_integer_field(std::string &out, i8b v, int width) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  const int len = static_cast<int>(r.ptr - digits);
  out.append(len <= width ? static_cast<std::size_t>(width - len) : 1u, ' ');
  out.append(digits, r.ptr);
}

listing_file::listing_file(error_handler &eh, std::string path) : eh_(eh), path_(std::move(path)) {
  io_settings s;
  s.form = io_form::formatted;
  s.status = io_file_status::replace;
  s.action = io_action::write;
  if (io_open_new_unit(unit_, path_, s) != io_ok) {
    unit_ = 0;
    eh_.eht_add(
        {.message = "unable to open file " + path_, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
  }
}

// Closes the unit without flushing: after an early return the file holds just what earlier flushes
// wrote.
listing_file::~listing_file() {
  if (unit_ != 0)
    io_close(unit_);
}

void listing_file::flush() {
  // The buffer is emptied even without a unit, so a failed file does not pile up text in memory.
  if (unit_ == 0 || buffer_.empty()) {
    buffer_.clear();
    return;
  }
  // The text holds whole lines: the unit ends the last one itself.
  const std::string_view lines(buffer_.data(), buffer_.size() - (buffer_.back() == '\n' ? 1 : 0));
  if (io_write_line(unit_, lines) != io_ok) {
    // Closed and zeroed before the report, so ok() is already false and neither close() nor the
    // destructor touches the unit again.
    io_close(unit_);
    unit_ = 0;
    eh_.eht_add(
        {.message = "error writing to " + path_, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
  }
  buffer_.clear();
}

bool listing_file::close() {
  flush();
  // flush() may just have failed and zeroed the unit; that error is already reported, so no second
  // message is added here.
  if (unit_ == 0)
    return false;
  const bool closed = io_close(unit_) == io_ok;
  unit_ = 0;
  if (!closed)
    eh_.eht_add(
        {.message = "error writing to " + path_, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
  return closed;
}

void write_matrix_file(error_handler &eh, std::string_view root, char letter, const farray1<wp> &values,
                       i8b n, bool diagonal) {
  static const fortran_format g16("G16.8"), g15("G15.8");
  std::string path(root);
  path.append("_").append(1, letter).append(diagonal ? ".div" : ".giv");
  listing_file f(eh, path);
  if (!f.ok())
    return;
  std::string &out = f.text();
  if (diagonal) {
    for (i8b i = 1; i <= n; ++i) {
      write_formatted(g15, {values(i)}, out);
      f.line_done();
    }
  } else {
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        // Element (3, 2) lies at 3*2/2 + 2 = 5. A zero off the diagonal is skipped but a zero on
        // it is written, so each row from 1 to n has at least one line.
        const wp v = values(i * (i - 1) / 2 + j);
        if (v == 0.0 && j != i)
          continue;
        put_integer_field(out, i, 6);
        put_integer_field(out, j, 6);
        write_formatted(g16, {v}, out);
        f.line_done();
      }
  }
  f.close();
}

namespace {

// Goes from a component number to its entry through the id in nainv_ids, since the number itself
// is not the position in the store. A number outside 1..NAINV, or an id without a position, gives
// null.
const ainv_mtx *component(const ainv_mtxs &store, i8b k) {
  if (k < 1 || k > store.NAINV)
    return nullptr;
  i8b pos = 0;
  store.amtxs_pos_integer_i8b(store.nainv_ids(k), pos);
  return pos >= 1 ? &store.m(pos) : nullptr;
}

// Row k of a sparse entry of order n: positions first..last of its values and columns.
struct row_range {
  i8b first, last;
};
// LAINV(k) counts the values that precede row k, and the last row ends at nnz. With LAINV = 0, 1,
// 3 and nnz = 6, row 2 is positions 2..3 and row 3 is positions 4..6. The column of position q is
// at LAINV(n + q).
row_range row_of(const ainv_mtx &e, i8b k) {
  const i8b n = e.nrow;
  return {e.LAINV(k) + 1, k < n ? e.LAINV(k + 1) : e.nnz};
}

} // namespace

void l_aipeda_write_diagonal_ainverse(error_handler &eh, const ainverse_listing_input &in,
                                      const ainv_mtxs &store) {
  eht_scope scope(eh, "L_AIPEDA_WRITE_DIAGONAL_AINVERSE");
  static const fortran_format f18("F18.10"), f16("F16.8"), f15("F15.8"), f13("F13.5");
  const i8b n = in.n;
  // A listing code of 12 means form 2 together with the ".aif" file.
  const i8b form = in.listing % 10;
  const bool aif = in.listing >= 10;
  const ainv_mtx *ainv = component(store, 2);
  if (ainv == nullptr || ainv->storage_type != storage_sparse || ainv->nrow != n) {
    eh.eht_add({.message = "the A-inverse to list is not in the store", .etype = ehs_internal});
    return;
  }
  // The sex-linked inverse is the last component (after the dominance matrices with method 5).
  const ainv_mtx *sex_linked = in.xlinkr && (form == 1 || form == 2) && in.last_component >= 3
                                   ? component(store, in.last_component)
                                   : nullptr;
  // The last component may be some other matrix, so storage, order and name must all match before
  // its rows are read as the sex-linked inverse.
  if (sex_linked != nullptr && (sex_linked->storage_type != storage_sparse || sex_linked->nrow != n ||
                                sex_linked->name.value_or("") != "X-linked R M"))
    sex_linked = nullptr;

  std::optional<listing_file> aif_file, a_file, b_file, q_file, ped_file;
  auto open = [&](std::optional<listing_file> &f, const char *suffix) {
    f.emplace(eh, in.root + suffix);
    return f->ok();
  };
  if (aif) {
    if (!open(aif_file, ".aif"))
      return;
    aif_file->text() +=
        in.xlinkr ? "Identity          Inbreeding   XlinkInBreeding Diag_of_Ainverse  Parent/NonParent\n"
                  : "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent\n";
  }
  if (form == 1 && !open(a_file, "_A.giv"))
    return;
  // This file is created whenever it is asked for; without a sex-linked inverse in the store it
  // stays without rows.
  if ((form == 1 || form == 2) && in.xlinkr && !open(b_file, "_B.giv"))
    return;
  if (form == 2 && (!open(q_file, "_Q.giv") || !open(ped_file, "_Parent.ped")))
    return;
  if (a_file) {
    std::string &t = a_file->text();
    t += "  !LDET ";
    write_formatted(f15, {ainv->ldet}, t, false);
    t += " !GROUPSDF ";
    put_integer_field(t, ainv->ngroups, 4);
    t += '\n';
  }

  const farray2<i8b> &par = *in.parents;
  // Whether identity k is a parent depends on the rows of its progeny, so the whole table is
  // scanned before the first line is written. Codes outside 1..n are ignored.
  std::vector<char> is_parent;
  try {
    is_parent.assign(static_cast<std::size_t>(n + 1), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  for (i8b k = 1; k <= n; ++k)
    for (i8b r = 2; r <= 3; ++r)
      if (const i8b p = par(r, k); p > 0 && p <= n)
        is_parent[static_cast<std::size_t>(p)] = 1;

  const farray1<i8b> &labels = *in.labels;
  const std::span<const i8b> keys(labels.allocated() ? labels.data() : nullptr,
                                  labels.allocated() ? static_cast<std::size_t>(labels.size()) : 0u);
  auto label = [&](i8b code) {
    i8b len = 0;
    std::string l = aipstr(keys, len, code, in.mode, in.nrows);
    l.resize(static_cast<std::size_t>(std::max<i8b>(len, 0)));
    return l;
  };
  // Code 0, an unknown parent, is written as identity 0.
  auto integer_identity = [&](i8b code) {
    return code >= 1 && code <= static_cast<i8b>(keys.size()) ? keys[static_cast<std::size_t>(code - 1)] : 0;
  };

  std::string ident;
  for (i8b k = 1; k <= n && !eh.terminate; ++k) {
    const bool parent = k <= in.groups || is_parent[static_cast<std::size_t>(k)] != 0;
    const row_range row = row_of(*ainv, k);
    wp diag = 0.0;
    for (i8b q = row.first; q <= row.last; ++q) {
      // Overwritten along the row, so diag ends as the row's last value: this relies on the
      // diagonal being stored last in each row. An empty row leaves 0.
      diag = ainv->AINV(q);
      if (a_file) {
        std::string &t = a_file->text();
        put_integer_field(t, k, 6);
        put_integer_field(t, ainv->LAINV(n + q), 6);
        write_formatted(f18, {ainv->AINV(q)}, t);
      }
    }
    if (a_file)
      a_file->line_done();
    if (in.mode != 1)
      ident = label(k);
    if (form == 2 && !parent) {
      std::string &t = q_file->text();
      // The code is written twice, as row and column of the diagonal element.
      put_integer_field(t, k, 8);
      put_integer_field(t, k, 8);
      write_formatted(f16, {diag}, t, false);
      t += ' ';
      if (in.mode == 1)
        put_integer_field(t, integer_identity(k), 16);
      else
        t += ident;
      t += '\n';
      q_file->line_done();
    } else if (form == 2) {
      std::string &t = ped_file->text();
      // Negative parent codes are listed as unknown.
      const i8b s = std::max<i8b>(par(2, k), 0), d = std::max<i8b>(par(3, k), 0);
      if (in.mode == 1) {
        for (const i8b code : {k, s, d})
          put_integer_field(t, integer_identity(code), 14);
      } else {
        t += ident;
        t += ',';
        t += label(s);
        t += ',';
        t += label(d);
      }
      t += '\n';
      ped_file->line_done();
    }
    if (aif_file) {
      std::string &t = aif_file->text();
      if (in.mode == 1)
        put_integer_field(t, integer_identity(k), 12);
      else
        t += ident;
      write_formatted(f13, {(*in.F)(k)}, t, false);
      if (in.xlinkr)
        write_formatted(f13, {k <= in.F_x->size() ? (*in.F_x)(k) : 0.0}, t, false);
      write_formatted(f13, {diag}, t, false);
      t += ' ';
      t += parent ? "Parent      " : "NonParent   ";
      t += '\n';
      aif_file->line_done();
    }
    if (sex_linked != nullptr) {
      const row_range xr = row_of(*sex_linked, k);
      std::string &t = b_file->text();
      for (i8b q = xr.first; q <= xr.last; ++q) {
        const i8b col = sex_linked->LAINV(n + q);
        // Stored zeros are left out, except on the diagonal.
        if (sex_linked->AINV(q) == 0.0 && col != k)
          continue;
        put_integer_field(t, k, 6);
        put_integer_field(t, col, 6);
        write_formatted(f18, {sex_linked->AINV(q)}, t);
      }
      b_file->line_done();
    }
  }
  // After a terminating error the files are left to their destructors, which close them without
  // writing more.
  for (std::optional<listing_file> *f : {&aif_file, &a_file, &b_file, &q_file, &ped_file})
    if (*f && !eh.terminate)
      (*f)->close();
}

} // namespace ondrel
