/*
 * Saves the variance parameters as a text restart file and the equation order as binary records,
 * each on its own unit. aidcon_save builds the whole text in memory, rewinds the unit and writes
 * it on each call that has writing enabled. The order is written only while order_saved is not
 * positive and its unit is open; success closes that unit and sets order_saved, so later calls
 * skip it. restart_model_of prepares the view of the model that these writers read. Failed writes
 * become warnings that do not end the job.
 */
#include "job/restart/restart_file.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace ondrel {

namespace {

// Two code sets in one string: type codes count from the first letter, while constraint code 0
// starts at the twelfth.
constexpr std::string_view code_letters = "VGRCPLurpndaPZUFCSBH";

// Cuts or pads to exactly w characters, so the numbers after a name start in a fixed column.
std::string name_field(std::string_view name, std::size_t w) {
  std::string s(name.substr(0, std::min(name.size(), w)));
  s.resize(w, ' ');
  return s;
}

char code_letter(i8b n) {
  return n >= 1 && n <= static_cast<i8b>(code_letters.size()) ? code_letters[static_cast<std::size_t>(n - 1)]
                                                              : '?';
}

void record_line(std::string &out, std::string_view name, i8b a, i8b b, i8b c) {
  out += name_field(name, 18);
  out += right_aligned_int(a, 8);
  out += right_aligned_int(b, 5);
  out += right_aligned_int(c, 5);
  out += '\n';
}

// Numbers outside 1..NGAMMA are left out silently, so fewer lines than the record's count can
// follow it: first = 9, count = 3 and NGAMMA = 10 give two lines.
void coded_lines(std::string &out, i8b first, i8b count, const restart_parameters &par) {
  for (i8b i = first; i < first + count; ++i)
    if (i >= 1 && i <= par.NGAMMA) {
      out += restart_coded_line(i, par);
      out += '\n';
    }
}

void structure_record(std::string &out, const restart_model &m, i8b c, const restart_parameters &par) {
  if (c < 1 || c > m.NSTRUC)
    return;
  record_line(out, " STRUCTURE", m.STRUC(1, c), m.STRUC(2, c), m.STRUC(3, c));
  coded_lines(out, m.STRUC(4, c), m.STRUC(2, c), par);
}

// Lays out the response, the counts, a plain block of all values, then the same values again under
// section and term records. A label number outside the table gives an empty name.
std::string restart_text(const restart_model &m, const restart_parameters &par, i8b order_saved) {
  std::string out;
  const i8b r = m.response_label;
  const std::string_view response =
      r >= m.labels.lbound() && r <= m.labels.ubound() ? std::string_view(m.labels(r)) : std::string_view();
  out += "Response ";
  out += response;
  out += '\n';
  out += ' ' + std::to_string(m.NEQ) + ' ' + std::to_string(par.NGAMMA) + ' ' + std::to_string(order_saved) +
         '\n';
  out += "# This .rsv file holds parameter values between runs of Ondrel and\n"
         "# is not normally modified by the User.  The current values of the\n"
         "# the variance parameters are listed as a block on the following lines.\n"
         "# They are then listed again with identifying information\n"
         "# in a form that the user may edit.\n";
  // Without parameters an empty line stands in for the block, and the address of GAMMAS(1) is not
  // taken.
  if (par.NGAMMA > 0) {
    static const fortran_format block("(8G15.7)");
    write_formatted(block, std::span<const double>(&par.GAMMAS(1), static_cast<std::size_t>(par.NGAMMA)),
                    out);
  } else {
    out += '\n';
  }
  record_line(out, "RSTRUCTURE", m.NSECT, m.NSPAT, restart_layout_version);
  for (i8b s = 1; s <= m.NSECT; ++s) {
    record_line(out, " VARIANCE", s, 1, 0);
    coded_lines(out, m.RSECT(2, s), 1, par);
    // A section's structures occupy NSPAT consecutive columns, starting at the one in row 3 of
    // RSECT.
    for (i8b j = 0; j < m.NSPAT; ++j)
      structure_record(out, m, m.RSECT(3, s) + j, par);
  }
  for (i8b t = 1; t <= m.NT; ++t) {
    // A code above 10000 packs a structure count and the first column: 20005 means two structures
    // from column 5. A smaller positive code is itself a parameter number, and a term with code 0
    // or less gets no record.
    const i8b K = m.term_codes(m.term_codes.lbound() + t - 1);
    if (K <= 0)
      continue;
    const i8b l = m.label_index(m.label_index.lbound() + t - 1);
    const std::string_view label =
        l >= m.labels.lbound() && l <= m.labels.ubound() ? std::string_view(m.labels(l)) : std::string_view();
    out += name_field(label, 32);
    if (K > 10000) {
      out += right_aligned_int(K / 10000, 7) + right_aligned_int(0, 5) + '\n';
      for (i8b j = 0; j < K / 10000; ++j)
        structure_record(out, m, K % 10000 + j, par);
    } else {
      out += right_aligned_int(1, 7) + right_aligned_int(1, 5) + '\n';
      coded_lines(out, K, 1, par);
    }
  }
  return out;
}

// The file name is asked from the unit, as callers hold only unit numbers.
void unable_to_write(error_handler &eh, i4b unit) {
  io_inquiry q;
  io_inquire_unit(unit, q);
  eh.eht_add({.message = "unable to write file " + q.name, .etype = ehs_warning, .terminate = false});
}

bool unit_open(i4b unit) {
  io_inquiry q;
  return io_inquire_unit(unit, q) == io_ok && q.opened;
}

// The equation-order records; false when a write failed.
bool write_order(const restart_model &m, const restart_parameters &par, fspan2<const i8b> IORD,
                 i8b order_saved) {
  const i4b u = equation_order_unit;
  // These counts come first because they give the lengths of what follows: the key, the NT labels,
  // the NSTRUC column records and the NEQ order entries.
  const i8b head[6] = {m.NEQ, par.NGAMMA, order_saved, static_cast<i8b>(m.order_key.size()), m.NT, m.NSTRUC};
  const i4b version = equation_order_version;
  if (io_rewind(u) != io_ok || io_write_record(u, {io_bytes(head, 6), io_bytes(version)}) != io_ok)
    return false;
  if (io_write_record(u, io_bytes(m.order_key.data(), m.order_key.size())) != io_ok)
    return false;
  std::vector<i8b> labels(static_cast<std::size_t>(std::max<i8b>(m.NT, 0)));
  for (i8b t = 1; t <= m.NT; ++t)
    labels[static_cast<std::size_t>(t - 1)] = m.label_index(m.label_index.lbound() + t - 1);
  if (io_write_record(u, io_bytes(labels.data(), static_cast<iwb>(labels.size()))) != io_ok)
    return false;
  for (i8b c = 1; c <= m.NSTRUC; ++c) {
    const i8b col[4] = {m.STRUC(1, c), m.STRUC(2, c), m.STRUC(3, c), m.STRUC(4, c)};
    if (io_write_record(u, io_bytes(col, 4)) != io_ok)
      return false;
  }
  // The order is the second row of IORD, gathered into a contiguous buffer and written in pieces,
  // which bounds the memory needed. If equation_order_chunk were 1000, then 2500 equations would
  // give records of 1000, 1000 and 500.
  std::vector<i8b> chunk;
  chunk.reserve(static_cast<std::size_t>(std::min(std::max<i8b>(m.NEQ, 0), equation_order_chunk)));
  for (i8b e = 1; e <= m.NEQ; e += equation_order_chunk) {
    const i8b last = std::min(m.NEQ, e + equation_order_chunk - 1);
    chunk.clear();
    for (i8b k = e; k <= last; ++k)
      chunk.push_back(IORD(IORD.lbound(1) + 1, IORD.lbound(2) + k - 1));
    if (io_write_record(u, io_bytes(chunk.data(), static_cast<iwb>(chunk.size()))) != io_ok)
      return false;
  }
  // A failed flush counts as a failed write, so the caller does not record the order as saved.
  return io_flush(u) == io_ok;
}

} // namespace

// The result holds views, not copies: own, which this call fills, and the arrays behind the spans
// must outlive it. The response is stored as one extra label after the terms, at NT + 1.
restart_model restart_model_of(restart_labels &own, i8b NEQ, const model_tables &mt,
                               fspan1<const i8b> term_links, fspan1<const i8b> term_sizes,
                               std::string_view response, i8b NSTRUC, fspan2<i8b> STRUC, i8b NSECT,
                               fspan2<const i8b> RSECT, i8b NSPAT) {
  const i8b NT = std::max<i8b>(mt.NFACTP, 0);
  own.labels.allocate(1, NT + 1);
  own.index.allocate(1, std::max<i8b>(NT, 1), 0);
  for (i8b t = 1; t <= NT; ++t) {
    // A term without a valid factor number gets an empty label but keeps its place, so label t
    // still belongs to term t.
    const i8b f = t <= mt.NEWORD.ubound() ? mt.NEWORD(t) : 0;
    own.labels(t) = f >= 1 && f <= mt.NFACT ? mt.FACTOR(f) : std::string();
    own.index(t) = t;
  }
  own.labels(NT + 1) = std::string(response);
  return {.NEQ = NEQ,
          .NT = NT,
          .term_codes = term_links.section(term_links.lbound(), term_links.lbound() + NT - 1),
          .label_index = fspan1<const i8b>(own.index).section(1, NT),
          .labels = fspan1<const std::string>(own.labels),
          .response_label = NT + 1,
          .NSTRUC = NSTRUC,
          .STRUC = STRUC,
          .NSECT = NSECT,
          .RSECT = RSECT,
          .NSPAT = NSPAT,
          .order_key = term_sizes.section(term_sizes.lbound(), term_sizes.lbound() + NT - 1)};
}

// A number too long for its field is never cut but gets one leading blank to keep it apart from
// the text before it: 12345 in width 4 gives " 12345". One that just fits gets no blank.
std::string right_aligned_int(i8b v, int w) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) <= w)
    return std::string(static_cast<std::size_t>(w) - digits.size(), ' ') + digits;
  return " " + digits;
}

std::string restart_coded_line(i8b i, const restart_parameters &par) {
  static const fortran_format value("(G16.8)"), scale("(G13.6)");
  std::string line = right_aligned_int(i, 4);
  line += ", ";
  line += code_letter(par.PTYPE(i));
  line += ", ";
  // Only the last digit selects the letter: 4 and 14 both print F. A negative remainder prints
  // '?'.
  const i8b c = par.PCON(i) % 10; // truncated toward zero
  line += c >= 0 && c <= 8 ? code_letter(12 + c) : '?';
  line += ", ";
  write_formatted(value, {par.GAMMAS(i)}, line, false);
  const i8b gn = par.RP_GN(i);
  line += right_aligned_int(gn, 4);
  // The scale has a meaning only with a relationship; otherwise a plain 0 keeps the number of
  // fields the same.
  if (gn > 0)
    write_formatted(scale, {par.RP_scale(i)}, line, false);
  else
    line += right_aligned_int(0, 4);
  return line;
}

void aidcon_save(error_handler &eh, bool write, const restart_model &m, const restart_parameters &par,
                 fspan2<const i8b> IORD, i8b &order_saved) {
  if (!write)
    return;
  eht_scope scope(eh, "AIDCON_SAVE");
  // Built before the order is written, so the order count in the text is that of an earlier call.
  const std::string text = restart_text(m, par, order_saved);
  // The whole file in one write: a rewritten file ends where the new text ends.
  const std::string_view lines = std::string_view(text).substr(0, text.size() - 1); // its last line end
  if (io_rewind(restart_file_unit) != io_ok || io_write_line(restart_file_unit, lines) != io_ok ||
      io_flush(restart_file_unit) != io_ok)
    unable_to_write(eh, restart_file_unit);
  if (order_saved > 0 || !unit_open(equation_order_unit))
    return;
  if (IORD.extent(1) < 2 || IORD.extent(2) < m.NEQ) // no order of these equations to keep
    return;
  // On failure order_saved stays as it was, so a later save can try again while the unit is open.
  if (!write_order(m, par, IORD, order_saved)) {
    unable_to_write(eh, equation_order_unit);
    return;
  }
  if (io_close(equation_order_unit) != io_ok) {
    unable_to_write(eh, equation_order_unit);
    return;
  }
  // Set only after the close has succeeded, since this value stops later calls from writing the
  // order.
  order_saved = m.NEQ;
  io_inquiry q;
  // Removed only when no unit has it open; a failed delete is not reported.
  if (io_inquire_file("EQNORD.BIN", q) == io_ok && q.exists && !q.opened)
    io_delete_file("EQNORD.BIN");
}

} // namespace ondrel
