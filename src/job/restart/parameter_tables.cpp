/*
 * Writes the model's parameters as a text table and reads such a table back into the same arrays.
 * table_lines walks terms, sections and structures and hands out each parameter's number and
 * expected label. tsvio_write turns every visit into a line with l_write; tsvio_read answers every
 * visit with l_read, which looks for the line and passes its fields to apply. A numbered table
 * therefore depends on both walks giving the same order and labels. read_call carries the state
 * from line to line, and changed relationships are checked once the whole table is in.
 */
#include "job/restart/parameter_tables.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "output/opentxtcsv.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

// Two alphabets in one string: PTYPE is a position counted from the start, while the constraint
// letters begin at position 13. From there on they must keep the order of read_letters, so that a
// letter written for codes 1 to 6 is read back as the same code.
constexpr std::string_view letters = "VGRCPLurpndaPZUFCBH ";
constexpr std::string_view read_letters = "PZUFCB";
constexpr std::size_t label_width = 96;
constexpr i8b max_scales_on_line = 100;

// The label as the line holds it: at most 96 characters, no trailing blanks.
std::string line_label(std::string_view label) {
  return std::string(rtrim_view(label.substr(0, std::min(label.size(), label_width))));
}

// An index outside the labels gives an empty label instead of an access out of bounds.
std::string_view label_of(const restart_model &m, i8b index) {
  return index >= m.labels.lbound() && index <= m.labels.ubound() ? std::string_view(m.labels(index))
                                                                   : std::string_view();
}

// The letter at 1-based position `p` of the table's letters; a position outside them is a blank.
char letter_at(i8b p) {
  return p >= 1 && p <= static_cast<i8b>(letters.size()) ? letters[static_cast<std::size_t>(p - 1)] : ' ';
}

// Only the last digit counts: code 1 gives position 13, "P", and code 14 is cut to 4 and gives
// position 16, "F". A negative code keeps its sign in the remainder, so -3 gives a blank.
char constraint_letter(i8b code) {
  const i8b c = code % 10;
  return c < 0 ? ' ' : letter_at(12 + c);
}

// Every parameter line of a table in the writer's order, with its expected label; `visit` answers
// false to stop. `sections` says whether the section lines are part of it.
template <class F>
void table_lines(const restart_model &m, const restart_parameters &par, i8b kind, bool sections, bool esv,
                 F &&visit) {
  // The walk goes by positions counted from each array's lower bound. For a term the parameter
  // number is t itself; its code only decides whether it gets a line.
  const i8b n = par.NGAMMA;
  for (i8b t = 1; t <= m.NT; ++t) {
    const i8b code = m.term_codes(m.term_codes.lbound() + t - 1);
    if (code >= 1 && code <= n && !visit(t, line_label(label_of(m, m.label_index(m.label_index.lbound() + t - 1)))))
      return;
  }
  if (sections)
    for (i8b s = 1; s <= m.NSECT; ++s)
      if (!visit(m.RSECT(2, s), "Variance " + std::to_string(s)))
        return;
  for (i8b s = 1; s <= m.NSTRUC; ++s) {
    const i8b p = m.STRUC(2, s), q = m.STRUC(3, s), f = m.STRUC(4, s);
    if (p <= 0)
      continue;
    // The test looks at the current values and codes, so a reader must start from the same ones as
    // the writer did. Otherwise one side expects three lines that the other left out.
    if (s == 2 && q == 9 && f >= 1 && f + 2 <= n && par.GAMMAS(f) == 1.0 && par.GAMMAS(f + 1) == 0.0 &&
        par.GAMMAS(f + 2) == 1.0 && par.PCON(f) == 4 && par.PCON(f + 1) == 4 && par.PCON(f + 2) == 4)
      continue; // the fixed identity of a two-way residual, which no one edits
    // Row 8 is marked as a side effect of any kind-4 walk, although `m` is const here: its arrays
    // stay writable through it. Structures skipped above are not marked.
    if (kind == 4 && q >= 10)
      m.STRUC(8, s) = 1;
    // Rows 14 and 16 hold label indices. With labels "Row" and "ar1" the second parameter is
    // called "Row;ar1_2"; without both of them structure 3 gives "STRUCTURE_3_2", or "units.us_2"
    // for an .esv table.
    const i8b r14 = m.STRUC(14, s), r16 = m.STRUC(16, s);
    for (i8b j = 1; j <= p; ++j) {
      std::string label;
      if (r14 >= 1 && r16 >= 1)
        label = std::string(rtrim_view(label_of(m, r14))) + ";" + std::string(rtrim_view(label_of(m, r16))) + "_" +
                std::to_string(j);
      else if (esv)
        label = "units.us_" + std::to_string(j);
      else
        label = "STRUCTURE_" + std::to_string(s) + "_" + std::to_string(j);
      // The p parameters of a structure are numbered in sequence from f: with f = 7 and p = 3 they
      // are 7, 8 and 9.
      if (!visit(f + j - 1, line_label(label)))
        return;
    }
  }
}

void append_formatted(std::string &out, const fortran_format &f, fmt_items items) {
  write_formatted(f, items, out, false);
}

// l_write: the line of parameter k.
void l_write(std::string &out, i8b k, const std::string &label, const restart_parameters &par,
             parameter_table_relations rel) {
  // Numbers as I4 writes them up to 9999; wider ones after a blank, so that the table still reads.
  const auto i4 = [&out](i8b v) { out += right_aligned_int(v, 4); };
  // The formats are parsed once, on the first call, and serve every later line.
  static const fortran_format value("(G16.8)"), scale("(F8.4)");
  // The correction goes into the caller's PTYPE, not just into the text: a type below 2 becomes 1
  // and is written as "V".
  if (par.PTYPE(k) < 2)
    par.PTYPE(k) = 1;
  i4(k);
  out += ", \"";
  out += label;
  out += "\", ";
  out += letter_at(par.PTYPE(k));
  out += ", ";
  out += constraint_letter(par.PCON(k));
  out += ", ";
  append_formatted(out, value, {par.GAMMAS(k)});
  out += ", ";
  const i8b g = par.RP_GN(k);
  const i8b H = rel.header_offset + 1;
  // A place outside RP_scale reads as 0, so a table can be written even where the scales do not
  // reach that far.
  const auto scale_at = [&](i8b i) {
    return i >= par.RP_scale.lbound() && i <= par.RP_scale.ubound() ? par.RP_scale(i) : 0.0;
  };
  // c tells how the scales are stored. 0 means no relationship, and the line shows the parameter's
  // own number with scale 1. For a positive g the caller's scale_count decides, for a negative one
  // the header cell RP_scale(H).
  const i8b c = g == 0 ? 0 : g > 0 ? rel.scale_count : static_cast<i8b>(std::trunc(scale_at(H)));
  if (c == 0) {
    i4(k);
    out += ", ";
    i4(1);
  } else if (c == 1) {
    i4(g);
    out += ", ";
    append_formatted(out, scale, {scale_at(k)});
  } else {
    // The thousands of c are the scales per parameter, and r is the place of k among the
    // parameters with the same g. With c = 3002, H = 21 and r = 2, the scales come from 21 + 3 + 1
    // = 25 up to 27.
    const i8b per = c / 1000;
    i8b r = 0;
    for (i8b j = 1; j <= k; ++j)
      r += par.RP_GN(j) == g ? 1 : 0;
    i4(g);
    out += ", ";
    for (i8b i = 1; i <= std::min(per, max_scales_on_line); ++i)
      append_formatted(out, scale, {scale_at(H + (r - 1) * per + i)});
  }
  out += '\n';
}

// The "Response" line is the one header line without "#". l_read knows it by its first nine
// characters and compares the name after them, so a change of its wording must be made in both
// places.
void header(std::string &out, std::string_view ext, i8b number, std::string_view response) {
  out += "# This .";
  out += ext;
  out += " file is a mechanism for resetting initial parameter values\n";
  out += "# by changing the values here and rerunning the job with !CONTINUE ";
  out += std::to_string(number);
  out += ".\n"
         "# You may not change values in the first 3 fields\n"
         "#         or RP fields where RP_GN is negative.\n"
         "#\n"
         "Response ";
  out += response;
  out += "\n"
         "# Fields are:\n"
         "# GN, Term, Type, PSpace, Initial_value, RP_GN, RP_scale.\n"
         "#\n";
}

// Every line starts with "#", so next_line passes over the trailer when the table is read. It must
// also end in a line break, because tsvio_write takes the last character off.
constexpr std::string_view trailer = "#\n"
                                     "# Valid values for Pspace are F, P, U and maybe Z.\n"
                                     "#\n"
                                     "# RP_GN and RP_scale define simple parameter relationships;\n"
                                     "# RP_GN links related parameters by the first GN number;\n"
                                     "# RP_scale must be 1.0 for the first parameter in the set and\n"
                                     "# otherwise specifies the size relative to the first parameter.\n"
                                     "# Multivalue RP_scale parameters may not be altered here.\n"
                                     "#\n"
                                     "# Notice that this file is overwritten if not being read.\n";

// Opens the table for writing: a kind-3 table still open on the unit for the same file is rewound,
// so that the new table replaces the old one.
bool open_for_writing(error_handler &eh, std::string_view stem, std::string_view ext, bool keep) {
  const std::string name = opentxtcsv_name(stem, ext, 0);
  io_inquiry q;
  // Any other file still open on the unit is closed first, since opentxtcsv puts the new one on
  // the same unit. Tables of kinds 1 and 4 are closed and opened anew even when the name is the
  // same.
  if (io_inquire_unit(parameter_table_unit, q) == io_ok && q.opened) {
    if (keep && q.name == name)
      return io_rewind(parameter_table_unit) == io_ok;
    io_close(parameter_table_unit);
  }
  std::string separator;
  opentxtcsv(eh, stem, ext, 0, separator, "ASIS", parameter_table_unit);
  return !eh.terminate;
}

} // namespace

// At least one character has to come before ".esv", and the extension counts only in lower case.
bool is_esv_name(std::string_view name) {
  name = rtrim_view(name);
  return name.size() >= 5 && name.ends_with(".esv");
}

// The highest row of RP_scale that a table may need: with 5 terms, 8 parameters and a section
// whose parameter is 11 it is 11. tsvio_read refuses scales that end before it.
i8b parameter_table_scale_rows(const restart_model &m, i8b n) {
  i8b rows = std::max(m.NT, n);
  for (i8b s = 1; s <= m.NSECT; ++s)
    rows = std::max(rows, m.RSECT(2, s));
  return rows;
}

void tsvio_write(error_handler &eh, bool write, i8b kind, const restart_model &m, const restart_parameters &par,
                 parameter_table_relations rel, std::string_view stem) {
  eht_scope scope(eh, "TSVIO_WRITE");
  if (!write)
    return;
  const bool esv = is_esv_name(stem);
  if (kind != 1 && kind != 3 && kind != 4) {
    eh.eht_add({.message = "unexpected value for IOP", .etype = ehs_internal, .iv = kind});
    return;
  }
  const std::string_view ext = kind == 1 ? "tsv" : kind == 3 ? "msv" : esv ? "esv" : "msv";
  if (!open_for_writing(eh, stem, ext, kind == 3))
    return; // nothing is written after a failed open
  std::string out;
  // 80 characters a line is only an estimate; long labels or many scales make the string grow
  // further.
  out.reserve(static_cast<std::size_t>(std::max<i8b>(par.NGAMMA, 0)) * 80 + 1024);
  if (kind != 4)
    header(out, ext, kind == 1 ? 2 : 3, label_of(m, m.response_label));
  // A parameter number outside 1..NGAMMA gets no line, but the walk goes on. tsvio_read passes
  // over the same numbers.
  table_lines(m, par, kind, !esv, esv, [&](i8b k, const std::string &label) {
    if (k >= 1 && k <= par.NGAMMA)
      l_write(out, k, label, par, rel);
    return true;
  });
  out += trailer;
  out.pop_back(); // the unit ends the last line
  // The whole table goes out in one call, so a failure is reported once, and only as a warning.
  // The flush makes a kind-3 table complete on disk although its unit stays open.
  if (io_write_line(parameter_table_unit, out) != io_ok || io_flush(parameter_table_unit) != io_ok)
    eh.eht_add({.message = "unable to write file " + opentxtcsv_name(stem, ext, 0), .etype = ehs_warning});
  // A kind-3 table stays open so that the next one for the same file can rewind it and write over
  // it.
  if (kind != 3)
    io_close(parameter_table_unit);
}

namespace {

// `stop` comes after an error has been reported, `ignored` after a mere notice that the table
// belongs to another response. tsvio_read ends the reading on either.
enum class line_status { accepted, stop, ignored };

// What one call of the reader keeps from line to line.
struct read_call {
  error_handler &eh;
  i4b unit = -1;
  std::string name;
  bool esv = false;
  i8b n = 0;
  const std::string &response;
  const restart_parameters &par;
  // Refers to the caller's relationship flag, so setting it here is seen by the caller at once.
  i8b &flag;
  i8b changed_codes = 0;
  // Starts as a copy of the flag. While it is still 0, the first negative RP_GN of a numbered
  // table turns it to -1.
  i8b vcm_mark = 0;
  bool relationships_changed = false;
  std::string last_label{}; // the label of the last line read
  std::string line{};
};

// The next line that is not blank and not a comment; false at the end of the file or on a failure.
bool next_line(read_call &c) {
  while (io_read_line(c.unit, c.line) == io_ok) {
    const std::size_t p = c.line.find_first_not_of(" \t");
    if (p != std::string::npos && c.line[p] != '#')
      return true;
  }
  return false;
}

void parse_failure(read_call &c, i4b id) {
  c.eh.eht_add({.message = "failed to parse .tsv/.msv file " + c.name, .etype = ehs_error, .terminate = true, .id = id});
}

void invalid_line(read_call &c, i8b k, std::string_view expected) {
  c.eh.eht_add({.message = "invalid .tsv/.msv file line: expecting parameter " + std::to_string(k) + " labelled " +
                           std::string(rtrim_view(expected)) + ", found " + std::string(rtrim_view(c.last_label)),
                .etype = ehs_error,
                .terminate = true});
}

// The "|" rule of an .esv label: commas written as "|" are put back one at a time; false when the
// label read leaves the expected one before the last of them.
bool esv_commas(std::string &label, std::string_view expected) {
  for (std::size_t i = label.find('|'); i != std::string::npos; i = label.find('|', i + 1)) {
    label[i] = ',';
    // Only the part up to the comma just restored is compared; later "|" are still in the label
    // and would not match yet.
    if (label.compare(0, i + 1, expected.substr(0, std::min(expected.size(), i + 1))) != 0)
      return false;
    // A leading zero lost after the comma is put back: "us|5" against "us,05" first becomes "us,5"
    // and then "us,05".
    if (i + 2 < expected.size() && expected[i + 1] == '0' && i + 1 < label.size() && expected[i + 2] == label[i + 1]) {
      label.insert(i + 1, 1, '0');
      if (label.size() > label_width)
        label.resize(label_width);
    }
  }
  return true;
}

// Whether an .esv label names the expected parameter, the expected label taking a "units.us(" name.
bool esv_match(std::string &label, std::string &expected) {
  if (!esv_commas(label, expected))
    return false;
  // Any label that begins with "units.us(" is accepted for a "units.us_" parameter, so the order
  // of the lines decides which parameter gets which value.
  if (expected.starts_with("units.us_")) {
    if (!label.starts_with("units.us("))
      return false;
    expected = label;
    return true;
  }
  if (label == expected)
    return true;
  // The part before ";" may be shortened in the file while the rest must agree in full: "Tri;us_1"
  // matches "Trial;us_1", since "Tri" begins "Trial" and "us_1" follows in both.
  const std::size_t a = label.find(';'), b = expected.find(';');
  return a != std::string::npos && b != std::string::npos && b > a && label.compare(0, a, expected, 0, a) == 0 &&
         std::string_view(label).substr(a + 1) == std::string_view(expected).substr(b + 1);
}

// Reads the list items of a table line; false when it cannot be read.
bool read_fields(read_call &c, i8b &gn, std::string &label, std::string &type, std::string &space, wp &value,
                 i8b &rp_gn, wp &rp_scale) {
  text_line_source src(c.line);
  iwb done = 0;
  int st = 0;
  // An .esv line is read with its label before its number, and without relationship fields.
  if (c.esv) {
    st = read_list(src, {label, gn, type, space, value}, &done);
    return st == 0 || done >= 5;
  }
  st = read_list(src, {gn, label, type, space, value, rp_gn, rp_scale}, &done);
  return st == 0 || done >= 6; // the scales of a set may be absent or run together
}

void apply(read_call &c, i8b k, std::string_view label, std::string_view space, wp value, i8b rp_gn, wp rp_scale) {
  const restart_parameters &par = c.par;
  // The place in read_letters plus one is the code, so "F" gives 4. A blank or unknown letter
  // gives 0, which leaves PCON as it is.
  const std::size_t at = space.empty() ? std::string_view::npos : read_letters.find(space.front());
  const i8b code = at == std::string_view::npos ? 0 : static_cast<i8b>(at) + 1;
  if (code != par.PCON(k)) {
    ++c.changed_codes;
    if (code > 0)
      par.PCON(k) = code;
  }
  // The table shows eight significant digits. A stored 0.123456789 comes back as 0.12345679, about
  // 1e-9 off, and keeps its full precision; an edit of up to 1e-6 has no effect for the same
  // reason.
  if (std::abs(value - par.GAMMAS(k)) > 1e-6)
    par.GAMMAS(k) = value;
  if (rp_gn > 0) {
    if (c.vcm_mark == 0 && c.flag == 0) {
      c.flag = 1;
    } else if (c.flag == 0) {
      std::string field(label.substr(0, std::min(label.size(), label_width)));
      field.resize(label_width, ' ');
      c.eh.eht_add({.message = "Failed parsing .tsv " + field, .etype = ehs_error});
    }
    // A scale of 0, which is also the value l_read starts from, counts as 1.
    par.RP_scale(k) = rp_scale == 0.0 ? 1.0 : rp_scale;
    if (par.RP_GN(k) != rp_gn)
      c.relationships_changed = true;
    // An unrelated parameter is written with its own number as RP_GN and so arrives here as a set
    // of one; validate_relationships turns it back to 0.
    par.RP_GN(k) = rp_gn;
  } else if (par.RP_GN(k) >= 1) {
    // Only a positive relationship is dropped. A negative RP_GN already stored stays, together
    // with its scales.
    c.relationships_changed = true;
    par.RP_GN(k) = 0;
    par.RP_scale(k) = 0.0;
  }
}

// l_read: reads until the line of parameter k is accepted or rejected.
line_status l_read(read_call &c, i8b k, std::string expected) {
  i8b skipped = 0;
  bool rewound = false;
  for (;;) {
    if (!next_line(c)) {
      c.eh.eht_add({.message = "failed to parse .tsv/.msv file " + c.name, .etype = ehs_error, .terminate = true});
      c.eh.eht_add({.message = std::string(rtrim_view(c.last_label)) + " cf " + std::string(rtrim_view(expected)),
                    .etype = ehs_continuation});
      invalid_line(c, k, expected);
      return line_status::stop;
    }
    if (c.line.starts_with("Response ")) {
      // Blanks take the place of a trailing remark, and rtrim_view then removes them. The nine
      // characters matched above keep substr(9, ...) within the line.
      if (const std::size_t h = c.line.find('#'); h != std::string::npos)
        c.line.replace(h, std::string::npos, c.line.size() - h, ' ');
      const std::string_view named = rtrim_view(std::string_view(c.line).substr(9, 51));
      if (named == rtrim_view(c.response))
        continue;
      c.eh.eht_add({.message = "ignoring initial parameter values from ESV/MSV/TSV file, it pertains to " +
                               std::string(named) + " rather than " + std::string(rtrim_view(c.response)),
                    .etype = ehs_notice});
      return line_status::ignored;
    }
    i8b gn = 0, rp_gn = 0;
    wp value = 0.0, rp_scale = 0.0;
    // `type` is read only to get past its field, so an edit to it changes nothing.
    std::string label, type, space = " ";
    if (!read_fields(c, gn, label, type, space, value, rp_gn, rp_scale)) {
      // The first unreadable line of a search sends an .esv file back to its start, which also
      // gives lines before the current position another chance. A second one for the same
      // parameter is an error.
      if (c.esv && !rewound) {
        rewound = true;
        io_rewind(c.unit);
        continue;
      }
      parse_failure(c, c.esv ? 2 : 1);
      return line_status::stop;
    }
    label = line_label(label);
    c.last_label = label;
    if (c.esv) {
      // With no relationship on the line, the 0 makes apply drop a positive RP_GN that the
      // parameter had.
      rp_gn = 0;
      rp_scale = 1.0;
      // esv_match may overwrite the expected label, and the following lines still need the
      // original one.
      std::string e = expected;
      if (!esv_match(label, e)) {
        // Lines for other parameters are passed over, but the n-th mismatch in one search ends it.
        if (++skipped < c.n)
          continue;
        invalid_line(c, k, expected);
        return line_status::stop;
      }
    } else {
      if (rp_gn < 0 && c.vcm_mark == 0)
        c.vcm_mark = -1;
      // A numbered table has to match in both number and label, so lines cannot be added, removed
      // or moved.
      if (gn != k || label != expected) {
        invalid_line(c, k, expected);
        return line_status::stop;
      }
    }
    apply(c, k, label, space, value, rp_gn, rp_scale);
    return line_status::accepted;
  }
}

// Step 8: every set of related parameters is led by its first parameter with scale 1.
void validate_relationships(error_handler &eh, const restart_parameters &par) {
  const i8b n = par.NGAMMA;
  std::vector<i8b> members(static_cast<std::size_t>(std::max<i8b>(n, 0)) + 1, 0);
  // The count takes the followers of each leader without the leader itself. RP_GN of 1, 1, 3 gives
  // one follower to 1 and none to 3, so 1 gets scale 1 and 3 becomes unrelated.
  for (i8b i = 1; i <= n; ++i)
    if (const i8b g = par.RP_GN(i); g >= 1 && g <= n && g != i)
      ++members[static_cast<std::size_t>(g)];
  for (i8b i = 1; i <= n; ++i) {
    const i8b g = par.RP_GN(i);
    if (g == i) {
      if (members[static_cast<std::size_t>(i)] == 0) {
        par.RP_GN(i) = 0;
        par.RP_scale(i) = 0.0;
      } else {
        par.RP_scale(i) = 1.0;
      }
    } else if (g > i || (g > 0 && par.RP_GN(g) != g)) {
      eh.eht_add({.message = "fault in Gamma constraints for parameter " + std::to_string(i) +
                             ", relationships must be defined relative to parameter " + std::to_string(g),
                  .etype = ehs_error});
    }
  }
}

} // namespace

void tsvio_read(error_handler &eh, bool use_files, i8b kind, restart_model &m, const restart_parameters &par,
                i8b &relationship_flag, std::string_view file_name) {
  eht_scope scope(eh, "TSVIO_READ");
  if (!use_files) {
    eh.eht_add({.message = "attempting to call TSVIO_READ when there are no files to read from", .etype = ehs_internal});
    return;
  }
  const std::string_view trimmed = rtrim_view(file_name);
  const bool esv = is_esv_name(trimmed);
  std::string_view stem = trimmed;
  // The extension is cut off and chosen again from `kind`: "trial.msv" read with kind 2 opens
  // "trial.tsv".
  if (stem.ends_with("sv") && stem.size() >= 4)
    stem.remove_suffix(4);
  if (kind != 2 && kind != 4) {
    eh.eht_add({.message = "unexpected value for IOP", .etype = ehs_internal, .iv = kind});
    return;
  }
  const std::string name = std::string(stem) + (kind == 2 ? ".tsv" : esv ? ".esv" : ".msv");
  // apply writes RP_scale(k) and RP_GN(k) without a check of its own, so their upper ends are
  // tested before anything is read.
  if (par.RP_scale.lbound() > 1 || par.RP_scale.ubound() < parameter_table_scale_rows(m, par.NGAMMA) ||
      par.RP_GN.ubound() < par.NGAMMA) {
    eh.eht_add({.message = "the relationship scales do not cover the parameters", .etype = ehs_internal});
    return;
  }
  i4b unit = -1;
  if (io_open_existing(unit, name) != io_ok) {
    eh.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
    return;
  }
  // The read_call below refers to this string and does not copy it, so it has to live as long as
  // `c`.
  const std::string response(label_of(m, m.response_label));
  read_call c{.eh = eh,
              .unit = unit,
              .name = std::string(trimmed),
              .esv = kind == 4 && esv,
              .n = par.NGAMMA,
              .response = response,
              .par = par,
              .flag = relationship_flag,
              .vcm_mark = relationship_flag};
  line_status last = line_status::accepted;
  table_lines(m, par, kind, true, c.esv, [&](i8b k, const std::string &label) {
    if (k < 1 || k > par.NGAMMA)
      return true;
    last = l_read(c, k, label);
    // Returning false ends the walk of table_lines, so no further parameter is looked for after a
    // stop.
    return last == line_status::accepted && !eh.terminate;
  });
  // Values accepted before the stop stay in the caller's arrays, and neither the restart notice
  // nor the check of the relationships follows.
  if (last != line_status::accepted || eh.terminate) {
    io_close(unit);
    return;
  }
  std::string notice = "restart values taken from " + std::string(trimmed);
  if (kind == 2 && c.changed_codes > 0)
    notice += " and " + std::to_string(c.changed_codes) + " parameter constraint codes were changed";
  eh.eht_add({.message = notice, .etype = ehs_notice});
  if (c.vcm_mark == -1 && relationship_flag == 1)
    eh.eht_add({.message = "Illegal modifed .tsv/.rsv file; VCM constraints present.", .etype = ehs_error});
  io_close(unit);
  // The check has to wait for the last line, because whether a leader has followers is known only
  // then.
  if (c.relationships_changed)
    validate_relationships(eh, par);
}

} // namespace ondrel
