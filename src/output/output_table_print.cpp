/*
 * Prints an output table as aligned text on one unit. output_table::ott_pretty_print drives the
 * work: the table is checked against its data stores, every column gets a format in parentheses,
 * the titles go out, one of three layouts writes the body, and the footnotes close it. The check
 * has to come first, because the width calculations and the cell writer index the stores without
 * testing bounds. The plain and the transposed layout share the cell writer and the handling of
 * zero-width formats, while the packed triangle runs all its values through one repeating format.
 * The layouts gather their lines in a line_sink, and a failed allocation ends up as an entry in
 * the error handler.
 */
#include "output/output_table_print.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

namespace ondrel {

namespace {

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

// Lines for one unit, collected and written in large pieces: a table of a million rows is not a
// million writes.
class line_sink {
public:
  explicit line_sink(i4b unit) : unit_(unit) {}
  // What is still pending is written here. The sink is local to the function that prints the body,
  // so the body is on the unit before ott_pretty_print goes on to the footnotes.
  ~line_sink() { flush(); }
  // Two copies would both hold the pending text and write it twice on destruction.
  line_sink(const line_sink &) = delete;
  line_sink &operator=(const line_sink &) = delete;

  // The pending text, for writers that append whole records ("\n" after each) themselves.
  std::string &text() { return buf_; }
  // Called after whole records, so a piece written from here ends at the end of a line.
  void records_added() {
    if (buf_.size() >= flush_size)
      flush();
  }
  void put_line(std::string_view line) {
    buf_.append(line).push_back('\n');
    records_added();
  }
  void flush() {
    if (buf_.empty())
      return;
    // io_write_line supplies the last line end itself, so the one in the buffer is removed first:
    // "a\nb\n" is handed over as "a\nb", and a lone "\n" as an empty line. Text that does not end
    // in a newline goes out as it is and leaves the line open.
    if (buf_.back() == '\n') {
      buf_.pop_back();
      io_write_line(unit_, buf_);
    } else {
      io_write(unit_, buf_);
    }
    buf_.clear();
  }

private:
  // 65536 characters. This is a threshold and not a limit: the buffer may grow past it by the
  // records added last.
  static constexpr std::size_t flush_size = std::size_t{1} << 16;
  i4b unit_;
  std::string buf_;
};

// A name made of blanks counts as no name, so a table with just such names and no spanning labels
// prints no header line.
bool named(const individual_column_info &c) {
  return c.name && !is_blank(*c.name);
}

// An absent text reads as an empty one. The view points into the optional's own string and must
// not outlive it.
std::string_view text_of(const std::optional<std::string> &s) {
  return s ? std::string_view(*s) : std::string_view();
}

// Capped at the largest i4b, so that the cast cannot turn a huge length into a negative width.
i4b text_width(std::string_view s) {
  return static_cast<i4b>(std::min<std::size_t>(s.size(), std::numeric_limits<i4b>::max()));
}

// The numeric stores are indexed by column first and row second. `pos` is the column's place
// within the store of its type, not its number in the table.
template <class T> bool numeric_store_holds(const farray2<T> &s, i8b pos, i8b rows) {
  return s.allocated() && pos >= s.lbound(1) && pos <= s.ubound(1) && s.lbound(2) <= 1 && rows <= s.ubound(2);
}

// Whether the store of `type` holds the cells of store column `pos` for rows 1..rows.
bool store_holds(const output_table &t, i8b type, i8b pos, i8b rows) {
  switch (type) {
  case ot_col_type_integer:
    return numeric_store_holds(t.integer_col, pos, rows);
  case ot_col_type_real:
    return numeric_store_holds(t.real_col, pos, rows);
  case ot_col_type_string: {
    // The string store is a list of columns, each with its own list of texts. The position is
    // therefore tested before the column is touched, and the rows against that column's own
    // bounds.
    const auto &s = t.string_col;
    if (!s.allocated() || pos < s.lbound() || pos > s.ubound())
      return false;
    const auto &e = s(pos).elements;
    return e.allocated() && e.lbound() <= 1 && rows <= e.ubound();
  }
  default:
    return false;
  }
}

// Entries of a list that its count claims and that it really holds.
template <class T> i8b held(i8b count, const farray1<T> &list) {
  // A count of 5 over a list of 3 gives 3; a negative count or a list that does not exist gives 0,
  // so loops from 1 to the result do not run.
  return list.allocated() ? std::max<i8b>(0, std::min(count, list.size())) : 0;
}

i8b described_columns(const output_table &t) {
  return held(t.cinfo.ncol, t.cinfo.column);
}

// ceil(log10(u)) for u >= 1, exactly.
i4b ceil_log10(std::uint64_t u) {
  // p climbs through the powers of ten until it reaches u while k counts the steps: 1 gives 0, 10
  // gives 1 and 11 gives 2.
  i4b k = 0;
  for (std::uint64_t p = 1; p < u; ++k) {
    // The next multiplication would wrap around in 64 bits. A u above such a p is still below ten
    // times p, so the answer is one more step.
    if (p > std::numeric_limits<std::uint64_t>::max() / 10)
      return k + 1;
    p *= 10;
  }
  return k;
}

// Differs from ceil_log10 at the powers of ten: 100 has 3 digits, but ceil_log10 gives 2.
i4b decimal_digits(std::uint64_t u) {
  i4b k = 1;
  for (; u >= 10; u /= 10)
    ++k;
  return k;
}

// The default width of an integer column: ceil(log10 m) + 1 for the largest magnitude m, widened so
// that the most negative value keeps its sign (-1, -10 and -100 would otherwise be asterisks); 1 when
// every value is 0.
i4b integer_width(const output_table &t, i8b pos) {
  std::uint64_t largest = 0, most_negative = 0;
  for (i8b r = 1; r <= t.nrows; ++r) {
    const i8b v = t.integer_col(pos, r);
    // The negation is done in unsigned arithmetic because the magnitude of the smallest i8b does
    // not fit into an i8b.
    const std::uint64_t a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    largest = std::max(largest, a);
    if (v < 0)
      most_negative = std::max(most_negative, a);
  }
  if (largest == 0)
    return 1;
  // A largest magnitude of 57 gives 2 + 1 = 3, and 100 gives 2 + 1 = 3 as well. If the 100 comes
  // from the value -100, its three digits and the sign raise the width to 4.
  i4b w = ceil_log10(largest) + 1;
  if (most_negative > 0)
    w = std::max(w, decimal_digits(most_negative) + 1);
  return w;
}

// The length of the longest text, but at least 1, so a column whose texts are all absent or empty
// gets (A1) and not a zero-width format.
i8b string_width(const output_table &t, i8b pos) {
  std::size_t longest = 0;
  const auto &list = t.string_col(pos);
  for (i8b r = 1; r <= t.nrows; ++r)
    if (const auto &s = list.elements(r).text)
      longest = std::max(longest, s->size());
  return longest < 2 ? 1 : static_cast<i8b>(longest);
}

// The data format of every column, in parentheses: the column's own, or one chosen from its type and
// values. The table has passed the sanity check, so the stores hold every cell read here.
std::vector<std::string> column_formats(const output_table &t) {
  const i8b ncol = t.cinfo.ncol;
  std::vector<std::string> fmts(static_cast<std::size_t>(ncol));
  for (i8b j = 1; j <= ncol; ++j) {
    const individual_column_info &c = t.cinfo.column(j);
    std::string &f = fmts[static_cast<std::size_t>(j - 1)];
    if (c.fmt && !is_blank(*c.fmt)) {
      // The blank test above guarantees at least one character after trimming, so front() is
      // valid. Parentheses are added when the text does not begin with one: F8.2 becomes (F8.2),
      // and (F8.2) stays as it is.
      const std::string_view own = rtrim_view(*c.fmt);
      f = own.front() == '(' ? std::string(own) : "(" + std::string(own) + ")";
      continue;
    }
    switch (c.type) {
    case ot_col_type_integer:
      f = "(I" + to_string_integer_i4b(integer_width(t, c.pos)) + ")";
      break;
    case ot_col_type_real:
      f = "(E15.8)";
      break;
    case ot_col_type_string:
      f = "(A" + num(string_width(t, c.pos)) + ")";
      break;
    default:
      // The sanity check rejects an unknown type when there are rows to print. A table without
      // rows can still come here, and it has no cells to write.
      f = "()";
      break;
    }
  }
  return fmts;
}

std::string text_format(i4b width) {
  return "(A" + to_string_integer_i4b(width) + ")";
}

// One cell appended to `line` (Algorithms of ott_display_value).
void append_cell(const output_table &t, std::string &line, i8b row, const individual_column_info &c,
                 const fortran_format &fmt, const fortran_format &afmt, i4b width) {
  // The cell must already be known to lie in its store, through ott_sanity_check_table or
  // store_holds, since nothing is tested here. The column is read at c.pos in the store of its
  // type.
  switch (c.type) {
  case ot_col_type_integer:
    write_formatted(fmt, {t.integer_col(c.pos, row)}, line, false);
    break;
  case ot_col_type_real: {
    // The order of the tests decides what is shown. A missing value the column does not display
    // becomes an empty text, any other NaN a centred NA, and a value that is_cutoff accepts the
    // cutoff label; what remains goes through the numeric format. A missing value with
    // display_missing set passes on to the later tests.
    const wp v = t.real_col(c.pos, row);
    if (is_missing_value(v) && !c.display_missing)
      write_formatted(afmt, {""}, line, false);
    else if (std::isnan(v))
      write_formatted(afmt, {justify_string("NA", width, su_justify_center)}, line, false);
    else if (is_cutoff(c, v))
      write_formatted(afmt, {text_of(c.cutoff_label)}, line, false);
    else
      write_formatted(fmt, {v}, line, false);
    break;
  }
  case ot_col_type_string: {
    // An A descriptor sets a text shorter than its width to the right. Left and centred columns
    // are therefore padded to the full width beforehand, and other texts are passed as they are.
    // An absent text prints as blanks of the same width.
    const auto &s = t.string_col(c.pos).elements(row).text;
    if (!s)
      write_formatted(fmt, {""}, line, false);
    else if (c.justify == su_justify_left || c.justify == su_justify_center)
      write_formatted(fmt, {justify_string(*s, width, c.justify)}, line, false);
    else
      write_formatted(fmt, {*s}, line, false);
    break;
  }
  default:
    break;
  }
}

// A format of width 0 writes each value at its own minimal width.
bool zero_width(std::string_view fmt) {
  // A position of 0 means that no width stands in the format, so a format that has none is not
  // taken for one with width 0. (I0) and (F0.3) are zero-width formats.
  i4b first = 0, last = 0;
  get_format_width_pos(fmt, first, last);
  return first != 0 && get_format_width(fmt) == 0;
}

// The widest cell of column j written with its zero-width format.
i4b widest_cell(const output_table &t, i8b j, std::string_view fmt) {
  // The only way to learn the width is to write every cell once, which costs an extra pass over
  // the rows. Texts such as a cutoff label go through a bare (A) and count with their own length.
  // Without rows the result is 0.
  const individual_column_info &c = t.cinfo.column(j);
  const fortran_format f(fmt), afmt("(A)");
  std::string cell;
  i4b w = 0;
  for (i8b r = 1; r <= t.nrows; ++r) {
    cell.clear();
    append_cell(t, cell, r, c, f, afmt, 0);
    w = std::max(w, text_width(cell));
  }
  return w;
}

// What one column prints with, compiled once for all its cells.
struct column_print {
  // Points into the table's column list and owns nothing, so the list must stay in place while the
  // column prints.
  const individual_column_info *info = nullptr;
  fortran_format fmt;
  // append_cell uses this just for real cells that print as text: hidden missing values, NaN and
  // cutoff labels.
  fortran_format afmt;
  i4b width = 0;
  bool fitted = false; // a zero-width format: each value right-aligned in the column's width
};

// One cell of a column; a value written at its minimal width is right-aligned in the column.
void append_column_cell(const output_table &t, std::string &line, i8b row, const column_print &p,
                        std::string &cell) {
  // The caller lends `cell` as a work buffer, so its memory is reused from cell to cell. A fitted
  // value is written there first to learn its length and then padded on the left: "-1.5" in a
  // column of width 6 gets two blanks. A longer value is written in full.
  if (!p.fitted) {
    append_cell(t, line, row, *p.info, p.fmt, p.afmt, p.width);
    return;
  }
  cell.clear();
  append_cell(t, cell, row, *p.info, p.fmt, p.afmt, p.width);
  if (text_width(cell) < p.width)
    line.append(static_cast<std::size_t>(p.width - text_width(cell)), ' ');
  line += cell;
}

// The layouts take the first ncol formats by position, so a shorter list would be read past its
// end. Surplus formats are ignored.
bool enough_formats(const output_table &t, error_handler &eh, std::span<const std::string> fmts) {
  if (static_cast<i8b>(fmts.size()) >= t.cinfo.ncol)
    return true;
  eh.eht_add({.message = "formats given for " + num(static_cast<i8b>(fmts.size())) + " of " +
                         num(t.cinfo.ncol) + " columns",
              .etype = ehs_internal});
  return false;
}

// ---- plain layout

struct plain_layout {
  // The steps depend on each other: set_widths settles widths and formats, set_offsets turns the
  // widths into starting positions, and the writers read both. The table is held by reference and
  // must outlive the layout.
  const output_table &t;
  i8b ncol;
  i8b nlabels;
  // Set by set_widths when there is a spanning label or a named column. It decides whether names
  // count towards the widths and whether anything is printed above the rows.
  bool headers = false;
  std::vector<std::string> fmts;
  std::vector<i4b> widths;  // 1-based
  std::vector<i8b> offsets; // 1-based

  // Index 0 of widths and offsets stays unused, and offsets has one slot more because set_offsets
  // also fills the position behind the last column. The sizes are taken from ncol, which must
  // therefore stay declared ahead of both vectors. enough_formats must have passed before the
  // formats are copied.
  plain_layout(const output_table &table, std::span<const std::string> f)
      : t(table), ncol(table.cinfo.ncol), nlabels(held(table.nspan_col_labels, table.span_labels)),
        fmts(f.begin(), f.begin() + table.cinfo.ncol), widths(static_cast<std::size_t>(ncol) + 1, 0),
        offsets(static_cast<std::size_t>(ncol) + 2, 0) {}

  const individual_column_info &col(i8b j) const { return t.cinfo.column(j); }
  std::string &fmt(i8b j) { return fmts[static_cast<std::size_t>(j - 1)]; }
  i4b &width(i8b j) { return widths[static_cast<std::size_t>(j)]; }
  i8b offset(i8b j) const { return offsets[static_cast<std::size_t>(j)]; }

  // The columns a label spans; false when the table has none for it.
  bool span(const spanning_label &l, i8b &first, i8b &last) const {
    // The widths, the label lines and the header line all resolve a label's columns here, so they
    // agree on its span.
    ott_get_span_label_to_from(ncol, l.from_col, l.to_col, first, last);
    return first >= 1 && last >= first;
  }
  // The spanned widths and the separators between them.
  i8b span_width(i8b first, i8b last) const {
    // Widths 5, 7 and 6 give 18, and the two separators of two blanks make it 22.
    i8b s = 2 * (last - first);
    for (i8b j = first; j <= last; ++j)
      s += widths[static_cast<std::size_t>(j)];
    return s;
  }

  void set_widths() {
    headers = nlabels > 0;
    for (i8b j = 1; j <= ncol && !headers; ++j)
      headers = named(col(j));
    for (i8b j = 1; j <= ncol; ++j) {
      // With headers on, a column starts at the width of its name even if its format is wider;
      // adjust_format_width brings the two together at the end. Without headers the format alone
      // decides.
      width(j) = headers && col(j).name ? text_width(*col(j).name) : get_format_width(fmt(j));
      // A zero-width format keeps its width: the column is as wide as its header or widest value.
      if (zero_width(fmt(j)))
        width(j) = std::max(width(j), widest_cell(t, j, fmt(j)));
    }
    if (!headers)
      return;
    // Labels are taken in list order, and each sees the widths the earlier ones left. A label that
    // fits after an earlier widening adds nothing.
    for (i8b k = 1; k <= nlabels; ++k) {
      const spanning_label &l = t.span_labels(k);
      i8b first, last;
      if (!span(l, first, last))
        continue;
      const i8b s = span_width(first, last), len = static_cast<i8b>(text_of(l.label).size());
      if (s >= len)
        continue;
      // round((len - s) / n), halves away from zero
      const i8b n = last - first + 1, grow = (2 * (len - s) + n) / (2 * n);
      // All spanned columns grow by the same amount. A label of 20 over three columns that span 12
      // misses 8, and (16 + 3) / 6 = 3 goes to each. If 4 are missing, (8 + 3) / 6 = 1 goes to
      // each, so a span can stay slightly narrower than its label.
      for (i8b j = first; j <= last; ++j)
        width(j) += static_cast<i4b>(grow);
    }
    // A named column's format and width agree on the wider of the two.
    for (i8b j = 1; j <= ncol; ++j)
      if (col(j).name && !zero_width(fmt(j)))
        adjust_format_width(fmt(j), width(j));
  }

  void set_offsets() {
    // The first column starts at 0, and each further one behind the width before it plus the
    // separator: widths 5 and 7 give the positions 0, 7 and 16.
    for (i8b j = 1; j <= ncol; ++j)
      offsets[static_cast<std::size_t>(j + 1)] = offset(j) + widths[static_cast<std::size_t>(j)] + 2;
  }

  // The labels that are not main labels, each centred over its span, a new line whenever one does not
  // lie after the previous one. Answers the main labels in order.
  std::vector<i8b> write_label_lines(line_sink &out) const {
    std::vector<i8b> mains;
    std::string line;
    // The last column covered on the current line. It starts at 0, below any valid first column,
    // so the first label cannot trigger a line break.
    i8b line_last = 0;
    bool written = false;
    for (i8b k = 1; k <= nlabels; ++k) {
      const spanning_label &l = t.span_labels(k);
      if (l.main_label) {
        mains.push_back(k);
        continue;
      }
      i8b first, last;
      if (!span(l, first, last))
        continue;
      // Labels over columns 1 to 3 and 3 to 5 share a column and go on two lines; 1 to 3 and 4 to
      // 5 fit on one.
      if (first <= line_last) {
        out.put_line(line);
        line.clear();
      }
      const std::string_view text = text_of(l.label);
      const i8b slack = span_width(first, last) - static_cast<i8b>(text.size());
      // The blanks between the end of the line so far and the start of the centred text. With the
      // span at offset 10, a slack of 5 and 4 characters written, that is 10 + 2 - 4 = 8. If an
      // earlier label ran past this point, the text follows it directly.
      const i8b p = offset(first) + slack / 2 - static_cast<i8b>(line.size());
      if (p >= 1)
        line.append(static_cast<std::size_t>(p), ' ');
      line += text;
      line_last = last;
      written = true;
    }
    // A table with main labels alone would otherwise get an empty line above its header.
    if (written)
      out.put_line(line);
    return mains;
  }

  void write_header_line(line_sink &out, const std::vector<i8b> &mains) const {
    std::string line;
    std::size_t m = 0;
    bool blocked = false;
    for (i8b j = 1; j <= ncol; ++j) {
      if (j > 1)
        line += "  ";
      // m is the next main label due. It is compared with the current column only, so the labels
      // must come in the order of their first columns to be printed.
      if (!blocked && m < mains.size()) {
        const spanning_label &l = t.span_labels(mains[m]);
        i8b first = 0, last = 0;
        span(l, first, last);
        if (first < j) {
          // Main labels print strictly in turn: one that begins behind the line stops them all.
          blocked = true;
        } else if (first == j) {
          // The label is used up here even when it is not printed: if one of its columns has a
          // name, the names take its place.
          ++m;
          bool any_named = false;
          for (i8b c = first; c <= last && !any_named; ++c)
            any_named = named(col(c));
          if (!any_named) {
            line += justify_string(text_of(l.label), static_cast<i4b>(span_width(first, last)),
                                   su_justify_center);
            // span_width has already counted the separators inside the span. The loop's own
            // increment then moves on to the first column behind the label.
            j = last;
            continue;
          }
        }
      }
      const individual_column_info &c = col(j);
      // A column without a name is filled with blanks to keep the columns behind it in place. The
      // last column has none behind it and is filled only when it has a name that is blank.
      const i4b w = widths[static_cast<std::size_t>(j)];
      if (named(c))
        line += justify_string(*c.name, w, su_justify_center);
      else if (c.name || j < ncol)
        line.append(static_cast<std::size_t>(std::max(w, 0)), ' ');
    }
    out.put_line(line);
  }

  // The inserted lines in the order they print: those recorded before row 1 first, then after each row
  // those recorded at it, then the rest; insertion order within each group.
  std::vector<i8b> insert_order() const {
    const line_inserts &li = t.line_inserts;
    const i8b n = held(li.n_inserts, li.inserts);
    std::vector<i8b> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), i8b{1});
    // The sort has to be stable to keep lines recorded at the same row in insertion order: rows 3,
    // 0, 3 give the order 2, 1, 3.
    std::stable_sort(order.begin(), order.end(), [&](i8b a, i8b b) { return insert_row(a) < insert_row(b); });
    return order;
  }
  i8b insert_row(i8b k) const {
    // Row numbers are forced into 0 to nrows. In a table of 4 rows, a line recorded at row 9
    // counts as row 4 and prints after the last row.
    return std::max<i8b>(0, std::min(t.line_inserts.inserts(k).lineno, t.nrows));
  }

  void write_rows(line_sink &out) const {
    // Formats are compiled once per column and reused for all rows. Widths and formats must be
    // final by now, as the text format is built from the width.
    std::vector<column_print> cols(static_cast<std::size_t>(ncol));
    for (i8b j = 1; j <= ncol; ++j) {
      column_print &p = cols[static_cast<std::size_t>(j - 1)];
      p.info = &col(j);
      p.width = widths[static_cast<std::size_t>(j)];
      p.fitted = zero_width(fmts[static_cast<std::size_t>(j - 1)]);
      p.fmt.compile(fmts[static_cast<std::size_t>(j - 1)]);
      p.afmt.compile(text_format(p.width));
    }
    const std::vector<i8b> order = insert_order();
    std::size_t k = 0;
    // Prints the waiting lines recorded at rows before `row`. k lives outside the lambda and moves
    // forward only, so no line prints twice. The call for row 1 releases the lines of row 0, and
    // the call for row 4 those of row 3.
    auto inserts_before = [&](i8b row) {
      for (; k < order.size() && insert_row(order[k]) < row; ++k)
        out.put_line(t.line_inserts.inserts(order[k]).txt);
    };
    std::string line, cell;
    for (i8b i = 1; i <= t.nrows; ++i) {
      inserts_before(i);
      line.clear();
      for (std::size_t j = 0; j < cols.size(); ++j) {
        if (j > 0)
          line += "  ";
        append_column_cell(t, line, i, cols[j], cell);
      }
      out.put_line(line);
    }
    // Lines recorded at the last row are still waiting, and in a table without rows all of them
    // are. The largest i8b as row lets them all through.
    inserts_before(std::numeric_limits<i8b>::max());
  }
};

// ---- transposed layout

void write_transposed(const output_table &t, line_sink &out, std::vector<std::string> fmts, i8b per_line) {
  const i8b ncol = t.cinfo.ncol;
  // Cells of different columns stand below one another here, so one value width v serves them all.
  // h is the width of the widest name and stays 0 when no column is named, which drops the name
  // part of the lines.
  i4b h = 0, v = 0;
  for (i8b j = 1; j <= ncol; ++j) {
    const individual_column_info &c = t.cinfo.column(j);
    if (named(c))
      h = std::max(h, text_width(rtrim_view(*c.name)));
    const std::string &f = fmts[static_cast<std::size_t>(j - 1)];
    v = std::max(v, zero_width(f) ? widest_cell(t, j, f) : get_format_width(f));
  }
  const fortran_format header_fmt(text_format(h));
  column_print p;
  p.afmt.compile(text_format(v));
  p.width = v;
  std::string line, cell;
  for (i8b j = 1; j <= ncol; ++j) {
    const individual_column_info &c = t.cinfo.column(j);
    std::string &f = fmts[static_cast<std::size_t>(j - 1)];
    p.info = &c;
    p.fitted = zero_width(f);
    if (c.name && !p.fitted) {
      // adjust_format_width may change the width it is given, and v has to stay the same for the
      // columns that follow.
      i4b w = v;
      adjust_format_width(f, w);
    }
    p.fmt.compile(f);
    line.clear();
    if (h > 0) {
      const std::string_view name = text_of(c.name);
      const std::string trimmed = justify_string(name, 0, su_justify_left);
      // Names shorter than three characters are centred in the name field; longer ones start at
      // its left edge.
      const i8b just = trimmed.size() < 3 ? su_justify_center : su_justify_left;
      write_formatted(header_fmt, {justify_string(trimmed, h, just)}, line, false);
      line += "  ";
    }
    for (i8b r = 1; r <= t.nrows; ++r) {
      // The test for a positive limit comes first, so the default of 0 does not reach the
      // remainder and divide by zero.
      if (per_line > 0 && r % per_line == 0 && r != t.nrows) {
        out.put_line(line);
        line.assign(static_cast<std::size_t>(h), ' ');
      }
      append_column_cell(t, line, r, p, cell);
    }
    out.put_line(line);
  }
}

} // namespace

// Stops at the first column that fails. The column descriptions are checked even in a table
// without rows, the stores only when there are rows to read.
void ott_sanity_check_table(const output_table &t, error_handler &eh) {
  auto fail = [&](std::string_view what) {
    std::string m = "Table: ";
    if (t.name)
      m.append(*t.name).append(" ");
    if (t.rname)
      m.append("(created in ").append(*t.rname).append("): ");
    eh.eht_add({.message = m.append(what), .etype = ehs_internal});
  };
  const i8b described = described_columns(t);
  for (i8b j = 1; j <= t.cinfo.ncol; ++j) {
    // A column the description list does not hold has no position either.
    if (j > described || t.cinfo.column(j).pos == 0 || t.cinfo.column(j).type == 0)
      return fail("column " + num(j) + " has not been populated correctly");
    if (t.nrows < 1)
      continue;
    const individual_column_info &c = t.cinfo.column(j);
    std::string_view store, kind;
    bool exists = false;
    switch (c.type) {
    case ot_col_type_integer:
      store = "INTEGER_COL", kind = "an integer", exists = t.integer_col.allocated();
      break;
    case ot_col_type_real:
      store = "REAL_COL", kind = "a real", exists = t.real_col.allocated();
      break;
    case ot_col_type_string:
      store = "STRING_COL", kind = "a string", exists = t.string_col.allocated();
      break;
    default:
      return fail("unknown column type: " + ot_col_type_int_2_string(c.type));
    }
    if (!exists)
      return fail(std::string(store) + " array is not allocated, but column " + num(j) + " is flagged as " +
                  std::string(kind));
    // A store that exists but stops short would be read out of bounds.
    if (!store_holds(t, c.type, c.pos, t.nrows))
      return fail(std::string(store) + " array does not hold column " + num(j) + " (pos = " + num(c.pos) +
                  ", nrows = " + num(t.nrows) + ")");
  }
}

void ott_pretty_print_packed_sym_mtx(const output_table &t, error_handler &eh, i4b unit,
                                     std::span<const std::string> fmts, std::optional<i8b> per_line) {
  eht_scope scope(eh, "OTT_PRETTY_PRINT_PACKED_SYM_MTX");
  if (t.cinfo.ncol != 1) {
    eh.eht_add(
        {.message = "was expecting only a single column in a packed matrix, ncols = " + num(t.cinfo.ncol),
         .etype = ehs_internal});
    return;
  }
  const i8b n = packed_mtx_order(t.nrows);
  // Only triangular row counts pass: 6 rows belong to order 3, since 12 = 3 * 4, while no order
  // gives 14 for 7 rows. Both sides are doubled to avoid a division.
  if (2 * t.nrows != n * (n + 1)) {
    eh.eht_add({.message = "number of rows does not tie up with a matrix of order " + num(n) +
                           ", nrows = " + num(t.nrows) + ", expected number = " + num(n * (n + 1) / 2),
                .etype = ehs_internal});
    return;
  }
  // With a single column, the counts per type tell which store holds it. A column that is neither
  // real nor integer leaves the type unknown, and the function returns without output or error, as
  // it does for order 0.
  i8b type = ot_col_type_unknown;
  if (t.cinfo.nc_real == 1)
    type = ot_col_type_real;
  else if (t.cinfo.nc_integer == 1)
    type = ot_col_type_integer;
  if (type == ot_col_type_unknown || n == 0 || !enough_formats(t, eh, fmts))
    return;
  // The values are read from position 1 of the store, so that is the position tested.
  if (!store_holds(t, type, 1, t.nrows)) {
    eh.eht_add({.message = "the data store of packed matrix " + std::string(text_of(t.name)) +
                           " does not hold its " + num(t.nrows) + " values",
                .etype = ehs_internal});
    return;
  }
  const i8b q = per_line.value_or(n);
  const i8b more = (q >= 3 ? q : 2) - 1;
  const std::string &f = fmts[0];
  // With (F8.2) and 4 values per line this is (((F8.2),:,3(1X,(F8.2)))). When the format is used
  // up, output goes on in a new line with the group repeated, and the colon stops it as soon as
  // the values run out.
  const fortran_format line_fmt("((" + f + ",:," + num(more) + "(1X," + f + ")))");
  try {
    std::vector<wp> reals;
    std::vector<i8b> ints;
    line_sink out(unit);
    for (i8b i = 1, k = 0; i <= n; ++i) {
      // Matrix row i: table rows (i-1)i/2 + 1 to i(i+1)/2.
      reals.clear();
      ints.clear();
      for (i8b e = 1; e <= i; ++e) {
        ++k;
        if (type == ot_col_type_real)
          reals.push_back(t.real_col(1, k));
        else
          ints.push_back(t.integer_col(1, k));
      }
      if (type == ot_col_type_real)
        write_formatted(line_fmt, reals, out.text());
      else
        write_formatted(line_fmt, ints, out.text());
      // The records went straight into the sink's buffer, so the sink has to be told to check its
      // size.
      out.records_added();
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
  }
}

void ott_pretty_print_table(const output_table &t, error_handler &eh, i4b unit,
                            std::span<const std::string> fmts) {
  eht_scope scope(eh, "OTT_PRETTY_PRINT_TABLE");
  if (!enough_formats(t, eh, fmts))
    return;
  try {
    plain_layout layout(t, fmts);
    layout.set_widths();
    layout.set_offsets();
    line_sink out(unit);
    // The argument is evaluated before the call, so the label lines reach the sink ahead of the
    // header line.
    if (layout.headers)
      layout.write_header_line(out, layout.write_label_lines(out));
    layout.write_rows(out);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = t.cinfo.ncol});
  }
}

void ott_pretty_print_table_transposed(const output_table &t, error_handler &eh, i4b unit,
                                       std::span<const std::string> fmts, std::optional<i8b> per_line) {
  eht_scope scope(eh, "OTT_PRETTY_PRINT_TABLE_TRANSPOSED");
  if (!enough_formats(t, eh, fmts))
    return;
  try {
    line_sink out(unit);
    // A copy, because write_transposed adjusts the formats in place.
    write_transposed(t, out, std::vector<std::string>(fmts.begin(), fmts.begin() + t.cinfo.ncol),
                     per_line.value_or(0));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = t.cinfo.ncol});
  }
}

void ott_display_value(const output_table &t, i4b unit, i8b row, i8b col, std::string_view fmt,
                       std::string_view afmt, i4b width) {
  // Called on its own, the cell is checked here: nothing is written for one the stores do not hold.
  if (col < 1 || col > described_columns(t) || row < 1)
    return;
  const individual_column_info &c = t.cinfo.column(col);
  if (!store_holds(t, c.type, c.pos, row))
    return;
  std::string cell;
  // Both formats are compiled on every call, which suits single cells; the layouts compile theirs
  // once per column.
  append_cell(t, cell, row, c, fortran_format(fmt), fortran_format(afmt), width);
  io_write(unit, cell);
}

void output_table::ott_pretty_print(error_handler &eh, std::optional<i4b> unit, std::optional<i8b> per_line,
                                    std::optional<bool> transposed) const {
  eht_scope scope(eh, "OTT_PRETTY_PRINT");
  const i4b u = unit.value_or(unit_stdout);
  ott_sanity_check_table(*this, eh);
  // A handler that was already terminated on entry also ends the printing here, before any title
  // is written.
  if (eh.terminate)
    return;
  std::vector<std::string> fmts;
  try {
    // The formats are built ahead of the titles, so a failed allocation does not leave a title
    // without its table.
    fmts = column_formats(*this);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = cinfo.ncol});
    return;
  }
  for (i8b i = 1; i <= held(ntitles, titles); ++i)
    titles(i).tft_pretty_print(u, false);
  // The packed type wins over a request for the transposed layout. That layout prints neither
  // spanning labels nor inserted lines, so a table with either is printed plain, where per_line
  // has no effect.
  if (type == ott_type_packed_sym_mtx)
    ott_pretty_print_packed_sym_mtx(*this, eh, u, fmts, per_line);
  else if (transposed.value_or(false) && nspan_col_labels == 0 && line_inserts.n_inserts == 0)
    ott_pretty_print_table_transposed(*this, eh, u, fmts, per_line);
  else
    ott_pretty_print_table(*this, eh, u, fmts);
  if (!eh.terminate)
    ott_print_footnotes(u, false);
}

void output_table::ott_print_footnotes(i4b unit, std::optional<bool> only_this_unit) const {
  // The default is true, whereas ott_pretty_print passes false.
  const bool only = only_this_unit.value_or(true);
  for (i8b i = 1; i <= held(nfootnotes, footnotes); ++i)
    footnotes(i).tft_pretty_print(unit, true, only);
}

} // namespace ondrel
