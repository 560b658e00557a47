// The debug dump of one output table: its fields one per line, or the table printed as text.
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

// A count line, then each entry under a label line one level up ("TITLE1"), or one "Not allocated" line
// for a list that does not exist.
template <class T, class Dump>
void dump_list(std::string_view count_label, i8b count, std::string_view entry_label,
               std::string_view list_label, const farray1<T> &list, i8b level, Dump dump_entry) {
  pp_dump_integer_i8b_scalar(count_label, count, level);
  if (!list.allocated()) {
    pp_dump_character_scalar(list_label, std::nullopt, level);
    return;
  }
  const i8b n = std::max<i8b>(0, std::min(count, list.size()));
  for (i8b i = 1; i <= n; ++i) {
    dbg_dump_label(std::string(entry_label) + to_string_integer_i8b(i), level, nullptr, true);
    dump_entry(list(i), level + 1);
  }
}

void dump_title_footnotes(const output_table &t, i8b level) {
  auto line = [](const title_footnote &e, i8b l) { e.tft_dump(l); };
  dump_list("NTITLES", t.ntitles, "TITLE", "TITLES", t.titles, level, line);
  dump_list("NFOOTNOTES", t.nfootnotes, "FOOTNOTE", "FOOTNOTES", t.footnotes, level, line);
}

void dump_heading_fields(const output_table &t, i8b level) {
  pp_dump_character_scalar("NAME", t.name, level);
  pp_dump_character_scalar("RNAME", t.rname, level);
  pp_dump_character_scalar_noalloc("TYPE", ott_type_int_2_string(t.type), level);
}

void dump_fields(const output_table &t, i8b level, bool full) {
  dump_heading_fields(t, level);
  pp_dump_logical_scalar("POPULATED", t.populated, level);
  pp_dump_integer_i8b_scalar("ALLOC_NROWS", t.alloc_nrows, level);
  pp_dump_logical_scalar("SOMETHING_ALLOCATED", t.something_allocated, level);
  pp_dump_integer_i8b_scalar("NROWS", t.nrows, level);
  t.cinfo.cit_dump("CINFO", level);
  dump_title_footnotes(t, level);
  dump_list("NSPAN_COL_LABELS", t.nspan_col_labels, "SPAN_LABELS", "SPAN_LABELS", t.span_labels, level,
            [](const spanning_label &l, i8b lv) { l.slt_dump(lv); });
  dbg_dump_label("LINE_INSERTS", level, nullptr, true);
  t.line_inserts.lits_dump(level + 1);
  if (!full)
    return;
  // A store with more rows than columns reads better a row to a line.
  pp_dump_real_matrix("REAL_COL", t.real_col, level, false, t.cinfo.nc_real < t.nrows);
  pp_dump_integer_i8b_matrix("INTEGER_COL", t.integer_col, level, false, t.cinfo.nc_integer < t.nrows);
  pp_dump_string_matrix("STRING_COL", t.string_col, level, false, t.cinfo.nc_string < t.nrows);
}

// The table as ott_pretty_print shows it, between two rules; what the printing reports goes into the
// dump, never to the caller.
void dump_pretty(const output_table &t, i8b level, bool full) {
  error_handler eh;
  eh.eht_enter("OTT_DUMP");
  if (full) {
    dump_heading_fields(t, level);
    pp_dump_integer_i8b_scalar("NROWS", t.nrows, level);
    t.cinfo.cit_dump("CINFO", level);
    pp_dump_integer_i8b_scalar("NTITLES", t.ntitles, level);
    pp_dump_integer_i8b_scalar("NFOOTNOTES", t.nfootnotes, level);
  }
  const i4b unit = debug_channel();
  const std::string rule(40, '-');
  dbg_dump_label("PRETTIFIED TABLE", level, nullptr, true, " :", unit);
  io_write_line(unit, rule);
  t.ott_pretty_print(eh, unit);
  if (eh.message_count > 0)
    eh.eht_dump({.unit = unit});
  io_write_line(unit, rule);
  eh.eht_leave("OTT_DUMP");
}

} // namespace

void output_table::ott_dump(std::optional<i8b> indent, std::optional<std::string_view> title,
                            std::optional<bool> full, std::optional<bool> pretty) const {
  const i8b level = indent.value_or(0);
  dump_title(title, true, false, level);
  if (pretty.value_or(false) && something_allocated)
    dump_pretty(*this, level, full.value_or(true));
  else
    dump_fields(*this, level, full.value_or(true));
  dump_title(title, true, true, level);
}

} // namespace ondrel
