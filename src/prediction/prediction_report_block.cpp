// The margin tables of a statement and its block on the prediction report file.
#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_report.hpp"
#include "prediction/prediction_report_file.hpp"
#include "prediction/prediction_value_columns.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace ondrel {

// Each row's level value is put into `design` at the factor's position, and l_new_flname forms the
// label with that vector at hand. The last value written stays in `design` on return.
void l_save_margin_table(error_handler &eh, const prediction_report_inputs &in, output_table &t,
                         const margin_table_args &a, fspan1<const wp> W, fspan1<const i8b> L,
                         fspan1<wp> design, flname_transform &transform, bool &n_flag) {
  std::string name;
  index_ctag(name, "TABLE_PREDICT_MARGIN", a.s, a.m);
  // The row count is an upper bound, since the loop may skip rows: first = 4, last = 6 asks for 3,
  // and last < first asks for 0.
  t.ott_setup(eh, name, {.nrows = std::max<i8b>(a.last - a.first + 1, 0)});
  t.ott_add_column(eh, 3, "LABEL", {.name = rtrim_view(in.labels->FACTOR(a.term)), .justify = 1});
  l_define_tail_columns(eh, t, a.code, in.power, a.o, a.s, in.NPTABL);
  if (eh.terminate)
    return;
  i8b position = in.FREC(2, a.factor);
  std::string label;
  for (i8b i = a.first; i <= a.last; ++i) {
    const wp var = W(a.variance_at + i);
    // Written as a negated test so that a NaN variance is skipped as well, which leaves the square
    // root below a positive argument.
    if (!(var > 0.0))
      continue;
    const bool estimable = L(i) > 0;
    // The flag is only ever raised here, so one variable can gather the result over several
    // margins.
    if (!estimable)
      n_flag = true;
    // Rows run on over both margins while level values start afresh at `base`: with r = 3, row 4
    // reads PVALS(base + 1). A position outside the vector leaves it untouched.
    if (position >= design.lbound() && position <= design.ubound())
      design(position) = in.PVALS(a.base + i - a.r);
    // The records of statement s follow s blocks of F columns in FREC: F = 4, s = 2 and factor 3
    // give column 11.
    l_new_flname(eh, *in.comm, a.factor, position, transform, label, design, in.traits, *in.labels,
                 a.s * in.F + a.factor, a.negative_link, fspan2<const i8b>(in.FREC), a.o, in.PVALS);
    if (eh.terminate)
      return;
    const wp se = std::sqrt(var);
    t.ott_next_row(eh);
    t.ott_set_string_values(eh, label, estimable ? " E  " : " N  ");
    t.ott_set_real_values(eh, W(i), se);
    // Both results are computed from the untransformed value and its SE. Code 1 appends nothing,
    // so such rows end after the SE.
    if (a.code != 1) {
      const retran_value r = l_retran(a.code, W(i), se, in.power, a.o);
      t.ott_set_real_values(eh, r.m, std::abs(r.a));
    }
    if (eh.terminate)
      return;
  }
  t.ott_add_footnote(eh, "overall standard error of difference not available", tft_sed);
  t.ott_resize(eh);
}

namespace {

const std::string dashes2 = " ---- ---- ---- ----";
const std::string dashes3 = " ---- ---- ---- ---- ---- ----";

std::string header_line(i8b s, i8b heading_count, std::string_view heading) {
  const std::string number = " " + to_string_integer_i8b(s, 4) + " ";
  if (heading_count <= 0)
    return dashes3 + number + dashes3;
  return dashes2 + number + std::string(rtrim_view(heading)) + " " + dashes2;
}

// A null pointer and an empty set both print nothing, not even the title. The vector is viewed
// from 1 because the term lists are indexed that way.
void dump_list(i4b unit, std::string_view title, const std::vector<i8b> *terms,
               fspan1<const std::string> names) {
  if (terms == nullptr || terms->empty())
    return;
  l_dump_factors(unit, title, static_cast<i8b>(terms->size()),
                 fspan1<const i8b>(terms->data(), 1, static_cast<i8b>(terms->size())), names);
}

// The Var(PV) table is a lower triangle bordered by the predicted values (row i: PV_i and its i
// variances), which is no plain triangle: it is written row by row, five values to a line.
void print_var_pv(i4b unit, const output_table &t) {
  if (t.nrows < 1 || !t.real_col.allocated())
    return;
  const std::string fmt = "(" + t.cinfo.column(1).fmt.value_or("G15.6") + ")";
  for (i8b k = 1; k <= t.ntitles; ++k)
    io_write_line(unit, t.titles(k).txt.value_or(""));
  // `at` walks the single stored column while i and k only shape the output. Row i takes i + 1
  // entries: row 1 entries 1 to 2, row 2 entries 3 to 5, row 3 entries 6 to 9. Both loops also
  // test `at`, so a column ending inside a row is not overrun.
  i8b at = 1;
  for (i8b i = 1; at <= t.nrows; ++i) {
    std::string line;
    i8b on_line = 0;
    for (i8b k = 0; k <= i && at <= t.nrows; ++k, ++at) {
      const double v = t.real_col(1, at);
      line += format_text(fmt, std::span<const double>(&v, 1));
      // Every matrix row starts a new line. Row 4 has exactly five entries and is written here, so
      // the reset count prevents an empty line after it; row 5 has six and leaves one for the
      // write below.
      if (++on_line == 5) {
        io_write_line(unit, line);
        line.clear();
        on_line = 0;
      }
    }
    if (on_line > 0)
      io_write_line(unit, line);
  }
  t.ott_print_footnotes(unit, false);
}

} // namespace

void l_dump_predict_tables(error_handler &eh, i4b unit, const statement_block &b,
                           const output_table_store &store) {
  io_write_line(unit, "");
  io_write_line(unit, header_line(b.s, b.heading_count, b.heading));
  if (!is_blank(b.title))
    io_write_line(unit, b.title);
  // The count is capped by the array's size, and elements without text are passed over without a
  // blank line.
  if (b.notes != nullptr)
    for (i8b k = 1; k <= std::min(b.nnotes, b.notes->sat_size()); ++k)
      if (b.notes->elements(k).text)
        io_write_line(unit, *b.notes->elements(k).text);
  dump_list(unit, "Associated averaging via", b.associated, b.names);
  dump_list(unit, "The SIMPLE averaging set", b.simple_average, b.names);
  dump_list(unit, "The PRESENT averaging set", b.present_average, b.names);
  dump_list(unit, "The ignored set", b.ignored, b.names);
  for (const i8b pos : {b.margin1, b.margin2, b.predict}) {
    if (pos == 0)
      continue;
    io_write_line(unit, "");
    store.table(pos).ott_pretty_print(eh, unit);
  }
  std::string name;
  // These tables have no position in the block, so they are looked up by their indexed name; a
  // result of 0 means the statement has none and nothing is printed, not even the separating blank
  // line.
  for (const char *tag : {"TABLE_PREDICT_VAR", "TABLE_PREDICT_SED", "TABLE_PREDICT_TDIFF"}) {
    index_ctag(name, tag, b.s);
    const i8b pos = store.otst_find_table(name);
    if (pos == 0)
      continue;
    io_write_line(unit, "");
    if (name.starts_with("TABLE_PREDICT_VAR"))
      print_var_pv(unit, store.table(pos));
    else
      store.table(pos).ott_pretty_print(eh, unit, 5);
  }
  // Each row is printed as its number and the first two real columns, bypassing the table printer.
  // This section must stay last, as a missing table returns from the whole routine.
  index_ctag(name, "TABLE_PREDICT_HERON", b.s);
  const i8b pos = store.otst_find_table(name);
  if (pos == 0)
    return;
  const output_table &h = store.table(pos);
  io_write_line(unit, "");
  for (i8b k = 1; k <= h.ntitles; ++k)
    io_write_line(unit, h.titles(k).txt.value_or(""));
  for (i8b r = 1; r <= h.nrows; ++r) {
    const double v[2] = {h.real_col(1, r), h.real_col(2, r)};
    io_write_line(unit, " Heron: " + to_string_integer_i8b(r, 5) +
                            format_text("(2(1X,G14.6))", std::span<const double>(v, 2)));
  }
}

} // namespace ondrel
