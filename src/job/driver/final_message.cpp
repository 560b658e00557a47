/*
 * Records how a job ended, in one of two ways that depend on whether output goes to files. Without
 * files, the final text is split into a severity and a message, saved as two output scalars and,
 * unless it is a plain success or the job was terminated, added to the error handler. With files,
 * the text becomes one report line, and a failed fit can also get a fault line and a listing of
 * the model on both screen and report. The listing tests its optional arrays before reading them,
 * so it can describe a model that was only partly set up.
 */
#include "job/driver/final_message.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace ondrel {

namespace {

constexpr i4b report_unit = 7;
constexpr i4b screen_unit = 6;

struct severity_word {
  std::string_view word;
  i8b etype;
};

// Leading severity words, tested in this order.
constexpr std::array<severity_word, 4> severity_words = {
    {{"WARNING", ehs_warning}, {"ERROR", ehs_error}, {"NOTE", ehs_note}, {"NOTICE", ehs_notice}}};

// Compared with the start of the message, with case respected, after a severity word has been
// removed.
constexpr std::array<std::string_view, 3> success_texts = {"LogL Converged", "Forming Design Matrices",
                                                           "Finished Preprocessing"};

// The cast to unsigned char is needed because toupper is undefined for negative char values other
// than EOF.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// One value under an edit descriptor such as "I5" or "G12.5".
std::string fixed(std::string_view descriptor, i8b value) {
  return format_text(descriptor, {value});
}
std::string fixed(std::string_view descriptor, wp value) {
  return format_text(descriptor, {value});
}

// An integer list eight to a line under an 8-character label.
void write_integer_rows(i4b unit, std::string_view label, const std::vector<i8b> &values) {
  // The label is padded or cut to eight characters, and continuation lines start with eight blanks
  // so the columns line up. Ten values give lines of 8 and 2; an empty list still writes its
  // label.
  std::string line(label);
  line.resize(8, ' ');
  i8b on_line = 0;
  for (i8b v : values) {
    if (on_line == 8) {
      io_write_line(unit, line);
      line.assign(8, ' ');
      on_line = 0;
    }
    line += fixed("I9", static_cast<i8b>(v));
    ++on_line;
  }
  io_write_line(unit, line);
}

// False for a null pointer, an unallocated array or an index outside the bounds. Listing code then
// prints blanks of the same width or skips the value.
template <class T> bool within(const farray1<T> *a, i8b i) {
  return a != nullptr && a->allocated() && i >= a->lbound() && i <= a->ubound();
}

// Writes the sections in a fixed order: factors on request, heading, term entries, integer tables,
// counts and last the parameter values. It may end early when the values do not exist, so anything
// added after that point would be lost too.
void write_listing(i4b unit, const prterrtxt_listing &l) {
  if (l.factor_listing == -1) {
    io_write_line(unit, " Currently defined structures, COLS and LEVELS");
    for (i8b i = 1; i <= l.factors; ++i) {
      std::string line = fixed("I4", static_cast<i8b>(i));
      if (within(l.names, i)) {
        // 31 characters and the blank before them make the 32 that a missing name fills.
        std::string name = (*l.names)(i);
        name.resize(31, ' ');
        line += " " + name;
      } else {
        line += std::string(32, ' ');
      }
      line += within(l.factor_columns, i) ? fixed("I5", static_cast<i8b>((*l.factor_columns)(i)))
                                          : std::string(5, ' ');
      line += within(l.factor_levels, i) ? fixed("I6", static_cast<i8b>((*l.factor_levels)(i)))
                                         : std::string(6, ' ');
      const farray2<i8b> *r = l.factor_records;
      // The record table needs at least four rows; otherwise 24 blanks stand for the four fields
      // of width 6.
      if (r != nullptr && r->allocated() && i >= r->lbound(2) && i <= r->ubound(2) && r->extent(1) >= 4)
        for (i8b k = 0; k < 4; ++k)
          line += fixed("I6", static_cast<i8b>((*r)(r->lbound(1) + k, i)));
      else
        line += std::string(24, ' ');
      io_write_line(unit, line);
    }
  }
  std::string heading = l.heading;
  heading.resize(38, ' ');
  io_write_line(unit, " " + l.base_name + " " + heading);
  const bool have_values = l.parameter_values != nullptr && l.parameter_values->allocated();
  if (!have_values) {
    io_write_line(unit, " Model description: GAMMAS is not allocated");
  } else if (l.entry_levels != nullptr && l.entry_names != nullptr && l.entries >= 1) {
    io_write_line(unit, " Model description:  TERM LEVELS GAMMAS");
    for (i8b i = 1; i <= l.entries; ++i) {
      // An entry without a positive name index is no term and gets no line.
      if (!within(l.entry_names, i) || (*l.entry_names)(i) <= 0)
        continue;
      const i8b name_index = (*l.entry_names)(i);
      std::string name = within(l.names, name_index) ? (*l.names)(name_index) : std::string();
      name.resize(32, ' ');
      std::string line = " " + name;
      line += fixed("I9", static_cast<i8b>(within(l.entry_levels, i) ? (*l.entry_levels)(i) : 0));
      // A zero value is left out together with its index in brackets.
      if (within(l.parameter_values, i) && (*l.parameter_values)(i) != 0.0)
        line += fixed("F10.3", (*l.parameter_values)(i)) + " [" + fixed("I3", static_cast<i8b>(i)) + "]";
      io_write_line(unit, line);
    }
  }
  // Prints one column of the table per row group. With `skip`, later columns whose first element
  // is not positive are left out, and the label appears only on the first column.
  const auto table_rows = [&](std::string_view label, const farray2<i8b> *t, i8b columns, i8b rows,
                              bool skip) {
    if (columns < 1 || t == nullptr || !t->allocated())
      return;
    for (i8b c = 1; c <= std::min(columns, t->ubound(2)); ++c) {
      if (skip && c > 1 && (*t)(t->lbound(1), c) <= 0)
        continue;
      std::vector<i8b> v;
      for (i8b r = 0; r < std::min(rows, t->extent(1)); ++r)
        v.push_back((*t)(t->lbound(1) + r, c));
      write_integer_rows(unit, c == 1 || !skip ? label : "", v);
    }
  };
  if (l.sections >= 1 && l.section_table != nullptr && l.section_table->allocated()) {
    std::vector<i8b> v;
    const farray2<i8b> &t = *l.section_table;
    // Joins the first three rows of all sections into one list, so two sections give six numbers
    // on one line.
    for (i8b c = 1; c <= std::min(l.sections, t.ubound(2)); ++c)
      for (i8b r = 0; r < std::min<i8b>(3, t.extent(1)); ++r)
        v.push_back(t(t.lbound(1) + r, c));
    write_integer_rows(unit, "SECTIONS", v);
  }
  if (l.type_count > 0 && l.type_codes != nullptr && l.type_codes->allocated()) {
    std::vector<i8b> v;
    for (i8b i = 1; i <= l.entries; ++i)
      if (within(l.type_codes, i))
        v.push_back((*l.type_codes)(i));
    write_integer_rows(unit, "TYPE", v);
  }
  table_rows("STRUCT", l.structure_table, l.structure_columns, 7, true);
  io_write_line(unit, fixed("I5", static_cast<i8b>(l.factors)) + " factors defined [max" +
                          fixed("I4", i8b{7500}) + "].");
  io_write_line(unit, fixed("I5", static_cast<i8b>(l.parameters)) + " variance parameters." +
                          fixed("I4", static_cast<i8b>(l.special_structures)) + " special structures");
  if (l.first_parameter_code > 0) {
    if (!have_values) {
      io_write_line(unit, " Final parameter values: GAMMAS is not allocated");
      return;
    }
    // Only the last three digits give the first parameter: 2005 starts at 5. A remainder of 0
    // makes the loop start at 1.
    const i8b first = l.first_parameter_code % 1000;
    std::string line = " Final parameter values [" + fixed("I3", static_cast<i8b>(first)) + ":" +
                       fixed("I4", static_cast<i8b>(l.parameters)) + "]" + std::string(12, ' ');
    // The first line has room for three values beside its heading; later lines take seven. Ten
    // values therefore fill exactly two lines.
    i8b on_line = 0, per_line = 3;
    for (i8b i = std::max<i8b>(first, 1); i <= l.parameters; ++i) {
      if (on_line == per_line) {
        io_write_line(unit, line);
        line = "  ";
        on_line = 0;
        per_line = 7;
      }
      line += within(l.parameter_values, i) ? fixed("G12.5", (*l.parameter_values)(i)) : std::string(12, ' ');
      ++on_line;
    }
    io_write_line(unit, line);
  }
}

} // namespace

// With file output only the report line is written and no scalar is saved. Otherwise an empty
// message also returns without saving anything.
void process_errtxt(error_handler &eh, const communication &ct, output_table_store &otst,
                    std::string_view final_message) {
  if (ct.output_to_file) {
    io_write_line(report_unit, " Finished:    " + std::string(rtrim_view(final_message)));
    return;
  }
  std::string message = trimmed_text(final_message);
  if (message.empty())
    return;
  const std::string upper_message = upper(message);
  i8b etype = ehs_note;
  for (const severity_word &w : severity_words) {
    if (upper_message.starts_with(w.word)) {
      etype = w.etype;
      // Upper-casing keeps the length, so the matched word covers the same characters in the
      // original text. "Warning: no progress" becomes a warning with the text "no progress".
      message = trimmed_text(std::string_view(message).substr(w.word.size()));
      if (message.starts_with(':'))
        message = trimmed_text(std::string_view(message).substr(1));
      break;
    }
  }
  i8b flag = 0;
  // Read before the scalars are saved, because those calls receive the same handler and the later
  // test needs the state in which the job ended.
  const bool terminated = eh.terminate;
  if (terminated) {
    // Replaces the text of a terminated job, naming the stage only if the message is exactly one
    // of these two. The flag then stays 0.
    message = message == "Forming Design Matrices"  ? "Terminated early whilst forming design matrices"
              : message == "Finished Preprocessing" ? "Terminated early whilst preprocessing"
                                                    : "Terminated early";
  } else {
    for (std::string_view success : success_texts) {
      if (message.starts_with(success)) {
        // 1 is an exact success text, 2 a success text with something after it, and 0 is left for
        // everything else.
        flag = message.size() == success.size() ? 1 : 2;
        break;
      }
    }
  }
  otst.otst_save_scalar_integer(eh, "SCALAR_CONVERGENCE_FLG", flag);
  otst.otst_save_scalar_string(eh, "SCALAR_FINAL_MESSAGE", message);
  // An exact success needs no message. For a terminated job only the scalars are set.
  if (flag != 1 && !terminated)
    eh.eht_add({.message = message, .etype = etype, .routine = "PROCESS_ERRTXT"});
}

// Writes the message first to the screen and the fault line to the report, then the same listing
// to both.
void prterrtxt(error_handler &eh, const communication &ct, i8b fault_code, std::string_view final_message,
               const prterrtxt_listing &l) {
  if (!ct.output_to_file)
    return;
  eht_scope scope(eh, "PRTERRTXT");
  const std::string message(rtrim_view(final_message));
  io_write_line(screen_unit, " " + message);
  k7vcormsg_print(eh, ct.output_to_file, report_unit);
  const std::string fault_line = " Fault: [" + to_string_integer_i8b(fault_code) + "] " + message;
  io_write_line(report_unit, fault_line);
  for (i4b unit : {screen_unit, report_unit})
    write_listing(unit, l);
  // Repeats the fault below the listing on the screen, so it is the last thing shown; codes of 0
  // or less have no such line.
  if (fault_code > 0)
    io_write_line(screen_unit, fault_line);
}

} // namespace ondrel
