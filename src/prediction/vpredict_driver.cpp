/*
 * Turns the variance parameters of a fit and the user's statement lines into TABLE_PVC and, on
 * request, the ".pvc" file. TABLE_VARCOMP first fills the parameter set w with values and labels
 * and gives TABLE_PVC its opening rows. TABLE_VARVAR then supplies the covariance matrix of w,
 * whose size is judged against w.npar, so the parameters must be read before it. Only then are the
 * statements recoded and evaluated, one after another, against w. The steps are linked by
 * eh.terminate: an error that sets it ends the chain, one that does not lets the next line go on.
 */
#include "prediction/vpredict_driver.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/ox_option.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_recode.hpp"
#include "prediction/vpredict_statements.hpp"

#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b statement_location = 2;

void internal_error(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_internal});
}

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

std::string rtrimmed_text(std::string_view s) {
  return std::string(rtrim_view(s));
}

// The real (text) cell of column c of a table in row r.
wp real_cell(const output_table &t, i8b c, i8b r) {
  // The first index is the column's place among the real columns, not c itself, so it has to come
  // from cinfo.
  return t.real_col(t.cinfo.column(c).pos, r);
}
std::string text_cell(const output_table &t, i8b c, i8b r) {
  const string_array &col = t.string_col(t.cinfo.column(c).pos);
  // A text column without storage, or shorter than the table, reads as an empty cell.
  if (!col.elements.allocated() || r > col.elements.ubound())
    return {};
  return col.elements(r).text.value_or("");
}

// The words of a TABLE_VARCOMP label, split at blanks and at the variable separator.
std::vector<std::string> label_words(std::string_view text, std::string_view separator) {
  // flush drops empty words, so leading, trailing and doubled separators count for nothing: with
  // "!" as separator, "gen!IDV_V" and " gen  IDV_V" both give "gen" and "IDV_V".
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty())
      words.push_back(word);
    word.clear();
  };
  // The test for an empty separator is needed: an empty text matches at every position and would
  // advance p by 0, so the loop would not end.
  for (std::size_t p = 0; p < text.size();) {
    if (text[p] == ' ') {
      flush();
      ++p;
    } else if (!separator.empty() && text.substr(p, separator.size()) == separator) {
      flush();
      p += separator.size();
    } else {
      word += text[p++];
    }
  }
  flush();
  return words;
}

// "units IDV_V" gives "units", "Residual SCA_V" gives "Residual V", "a US_C 2 1" gives "a 2".
std::string parameter_label(std::string_view text, std::string_view separator) {
  const std::vector<std::string> words = label_words(text, separator);
  std::string label;
  if (!words.empty()) {
    label = words[0];
    // The second word is not copied; it only decides what follows the first. "IDV_V" ends the
    // label there, even when a third word stands behind it.
    if (words.size() >= 2 && words[1] != "IDV_V") {
      if (words[1].find("_V") != std::string::npos)
        label += " V";
      if (words.size() >= 3)
        label += " " + words[2];
    }
  }
  // Columns 41-48 are kept for the parameter's place in its structure.
  label.resize(std::min(label.size(), vc_shown_label_length));
  // Cutting comes before padding, so a long label cannot run into the code columns; they stay
  // blank unless l_extract_varcomp_info writes a code there.
  label.resize(vc_label_length, ' ');
  return label;
}

// Fills theta and vc_labels with one entry per row of TABLE_VARCOMP. npar stays 0 until the last
// line, so an early return leaves an empty set, not a count without values behind it.
void l_extract_varcomp_info(error_handler &eh, const output_table &varcomp, vpredict_parameters &w,
                            std::string_view separator, const std::vector<varcomp_parameter_place> *places) {
  eht_scope scope(eh, "L_EXTRACT_VARCOMP_INFO");
  w.npar = 0;
  w.theta.deallocate();
  w.vc_labels.deallocate();
  const i8b label = varcomp.cinfo.cit_find_column("LABEL"), sigma = varcomp.cinfo.cit_find_column("SIGMA");
  // Type 3 is text and type 2 is real. The type must be right because text_cell and real_cell each
  // read their own store, and pos has a meaning only in the store of the column's type.
  if (label == 0 || sigma == 0 || varcomp.cinfo.column(label).type != 3 ||
      varcomp.cinfo.column(sigma).type != 2) {
    internal_error(eh, "TABLE_VARCOMP does not contain all the expected columns");
    return;
  }
  const i8b n = varcomp.nrows;
  try {
    w.theta.allocate(1, n, 0.0);
    w.vc_labels.allocate(1, n);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  for (i8b i = 1; i <= n; ++i) {
    w.theta(i) = real_cell(varcomp, sigma, i);
    w.vc_labels(i) = parameter_label(text_cell(varcomp, label, i), separator);
    // The list of places may be shorter than the table; the remaining rows keep a blank code. The
    // replaced part and the code have the same length, so the label stays vc_label_length long.
    if (places != nullptr && i <= static_cast<i8b>(places->size()))
      w.vc_labels(i).replace(vc_shown_label_length, vc_label_length - vc_shown_label_length,
                             component_code((*places)[static_cast<std::size_t>(i - 1)]));
  }
  w.npar = n;
}

// Writes the parameters as the opening rows of TABLE_PVC, numbered from 1. The standard error is
// recovered from the ratio column: a SIGMA of 6 with a ZRATIO of 3 gives |6 / 3| = 2.
void l_setup_pvc_table(error_handler &eh, const output_table &varcomp, output_table &pvc,
                       const vpredict_parameters &w) {
  eht_scope scope(eh, "L_SETUP_PVC_TABLE");
  // SIGMA is not tested again, as l_extract_varcomp_info has already checked it in the same table.
  const i8b zratio = varcomp.cinfo.cit_find_column("ZRATIO"), sigma = varcomp.cinfo.cit_find_column("SIGMA");
  if (zratio == 0 || varcomp.cinfo.column(zratio).type != 2) {
    internal_error(eh, "TABLE_VARCOMP does not contain the zratio column");
    return;
  }
  pvc.ott_setup(eh, "TABLE_PVC", {.nrows = 2 * w.npar});
  pvc.ott_add_column(eh, 3, "ID", {.justify = 2});
  pvc.ott_add_column(eh, 3, "LABEL", {.justify = 1});
  pvc.ott_add_column(eh, 2, "VALUE", {.fmt = "g16.6"});
  pvc.ott_add_column(eh, 2, "SE", {.fmt = "g16.6"});
  pvc.ott_add_column(eh, 3, "FLG", {.justify = 1});
  for (i8b i = 1; i <= w.npar && !eh.terminate; ++i) {
    const wp z = real_cell(varcomp, zratio, i);
    // NaN passes through the division; only an exact 0 has no ratio to undo.
    const wp se = z == 0.0 ? 0.0 : std::abs(real_cell(varcomp, sigma, i) / z);
    pvc.ott_next_row(eh);
    // Cells are set by type, not by column order: the three texts go to ID, LABEL and FLG, the two
    // reals to VALUE and SE.
    pvc.ott_set_string_values(eh, num(i), rtrimmed_text(shown_label(w.vc_labels(i))), "");
    pvc.ott_set_real_values(eh, w.theta(i), se);
  }
  if (!eh.terminate)
    pvc.ott_add_footnote(eh, "the parameter estimates are followed by their approximate standard errors", 2);
}

// The matrix position of each row of TABLE_VARCOMP, 0 for a row TABLE_VARVAR (of order n) leaves
// out; false when the two tables cannot be lined up. A term held at zero has no position in the
// matrix: its row carries code B with no value and no standard error, and such rows come before the
// structures' rows (whose zero parameters keep their positions), so when the matrix is short by d
// parameters the first d such rows are the ones it leaves out.
bool matrix_positions(const output_table &varcomp, i8b npar, i8b n, std::vector<i8b> &pos) {
  // Every row starts as kept (1). Rows left out are set to 0 next, and the kept ones are numbered
  // last: with npar = 4, n = 3 and row 2 held at zero, 1 1 1 1 becomes 1 0 1 1 and then 1 0 2 3.
  pos.assign(static_cast<std::size_t>(npar), 1);
  i8b drop = npar - n;
  if (drop > 0) {
    const i8b bound = varcomp.cinfo.cit_find_column("BOUND"), sigma = varcomp.cinfo.cit_find_column("SIGMA"),
              zratio = varcomp.cinfo.cit_find_column("ZRATIO");
    if (bound == 0 || sigma == 0 || zratio == 0 || varcomp.cinfo.column(bound).type != 3 ||
        varcomp.cinfo.column(zratio).type != 2)
      return false;
    // The search ends once enough rows are dropped, so a later row that looks the same keeps its
    // position.
    for (i8b i = 1; i <= npar && drop > 0; ++i)
      if (text_cell(varcomp, bound, i).starts_with('B') && real_cell(varcomp, sigma, i) == 0.0 &&
          real_cell(varcomp, zratio, i) == 0.0) {
        pos[static_cast<std::size_t>(i - 1)] = 0;
        --drop;
      }
  }
  // Non-zero when too few rows could be dropped, or when the matrix has more parameters than the
  // table has rows.
  if (drop != 0)
    return false;
  i8b next = 0;
  for (i8b &p : pos)
    if (p != 0)
      p = ++next;
  return true;
}

} // namespace

void l_extract_varcomp(error_handler &eh, const output_table &varcomp, const output_table &varvar,
                       vpredict_parameters &w) {
  eht_scope scope(eh, "L_EXTRACT_VARCOMP");
  // Elements of a lower triangle with its diagonal: npar = 3 needs 3 * 4 / 2 = 6.
  const i8b c = w.npar * (w.npar + 1) / 2;
  w.VVP.deallocate();
  try {
    w.VVP.allocate(1, c, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = c});
    return;
  }
  const i8b observed = varvar.real_col.allocated() ? varvar.real_col.extent(2) : 0;
  i8b n = 0;
  // Finds the smallest order whose triangle holds the observed elements. 6 elements give n = 3; 7
  // give n = 4, whose triangle of 10 differs from 7, so the size is refused below.
  while (n * (n + 1) / 2 < observed)
    ++n;
  std::vector<i8b> pos;
  bool lined_up = false;
  if (n * (n + 1) / 2 == observed && n <= w.npar && (observed == 0 || varvar.real_col.extent(1) >= 1)) {
    try {
      lined_up = matrix_positions(varcomp, w.npar, n, pos);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = w.npar});
      return;
    }
  }
  if (!lined_up) {
    internal_error(eh, "TABLE_VARVAR had unexpected number of elements, expected = " + num(c) +
                           ", observed = " + num(observed));
    return;
  }
  // Left-out parameters keep 0 variance and covariance.
  for (i8b i = 1; i <= w.npar; ++i)
    for (i8b j = 1; j <= i; ++j) {
      // Kept positions rise with the row, so j <= i gives b <= a and the lookup stays in the lower
      // triangle. With positions 1 0 2, element (3, 1) of VVP is read from element (2, 1) of
      // TABLE_VARVAR.
      const i8b a = pos[static_cast<std::size_t>(i - 1)], b = pos[static_cast<std::size_t>(j - 1)];
      if (a != 0 && b != 0)
        w.VVP(vvp_position(i, j)) =
            varvar.real_col(varvar.real_col.lbound(1), varvar.real_col.lbound(2) + vvp_position(a, b) - 1);
    }
}

namespace {

void format_message(error_handler &eh, std::string_view line) {
  eh.eht_add({.message = "VPREDICT line format is: [C|D|F|K|M|S|V|X|R|H] in position 1, a label starting in "
                         "position 3 and an expression depending of line type",
              .etype = ehs_notice, // no code: the handler drops a message of code 0
              .terminate = false,
              .location = statement_location});
  eh.eht_add({.message = "skipping line: " + rtrimmed_text(line),
              .etype = ehs_continuation,
              .terminate = false,
              .location = statement_location});
}

// A line copied from a parameter listing: a constraint code in positions 74-75.
bool parameter_line(const std::string &line) {
  // The pair must occur in the list as it stands, so "B " and " B" both match, while two blanks do
  // not. substr needs a line of at least 73 characters, which the padding in l_process_vpredict
  // ensures.
  return std::string_view(" B P U ? F C").find(std::string_view(line).substr(73, 2)) !=
         std::string_view::npos;
}

void l_process_vpredict(error_handler &eh, bool write_files, output_table &pvc,
                        const std::vector<std::string> &statements, vpredict_parameters &w,
                        const std::string &output_directory) {
  eht_scope scope(eh, "L_PROCESS_VPREDICT");
  // The evaluator state and the K vectors are declared outside the loop, so they last from one
  // statement to the next.
  vcfunc_state evaluator{.FILENAME = {}, .output_directory = output_directory};
  vpredict_kvectors kv;
  try {
    kv.kcoef.allocate(1, 49, 1, 20);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 49 * 20});
    return;
  }
  for (i8b c = 1; c <= 20; ++c)
    for (i8b r = 1; r <= 49; ++r)
      kv.kcoef(r, c) = 0.0;
  i8b parameter_lines = 0, skipped = 0;
  bool last_was_statement = true;
  for (const std::string &text : statements) {
    if (eh.terminate)
      break;
    // The counters start again only after a statement has been evaluated. Other lines in between,
    // including a statement that could not be recoded, belong to one run and share them.
    if (last_was_statement)
      parameter_lines = skipped = 0;
    // The padding makes column 2 and columns 74-75 readable even for an empty text.
    std::string line = text + std::string(75, ' ');
    // A blank or comma in column 2 marks a statement, its letter standing alone in column 1. A
    // blank line passes this test too and is left to the recoding to judge.
    if (line[1] == ' ' || line[1] == ',') {
      // Echoed before evaluation, so the line stands in TABLE_PVC ahead of the rows its evaluation
      // adds.
      pvc.ott_insert_text(eh, rtrimmed_text(line));
      std::string copy;
      i8b fail = 0;
      l_recode_vlabel(eh, line, copy, w.vc_labels, kv.nk, w.npar, kv.klabels, fail);
      if (eh.terminate)
        break;
      if (fail != 0) {
        format_message(eh, copy);
        last_was_statement = false;
        continue;
      }
      const i8b diagonal = ox_option(eh, line, "!DI!di", 3, 1);
      if (eh.terminate)
        break;
      new_vcfunc(eh, write_files, pvc, w, kv, line, diagonal, evaluator);
      last_was_statement = true;
      continue;
    }
    if (parameter_lines <= w.npar && parameter_line(line)) {
      ++parameter_lines;
      pvc.ott_insert_text(eh, num(parameter_lines) + rtrimmed_text(line));
    } else if (skipped > 0) {
      // Only the first unreadable line of a run gets the format message; those after it are
      // counted silently.
      ++skipped;
    } else {
      format_message(eh, line);
      skipped = 1;
    }
    last_was_statement = false;
  }
}

void l_write_pvc_file(error_handler &eh, bool write_files, const output_table &pvc,
                      const vpredict_file_context &file) {
  if (!write_files)
    return;
  eht_scope scope(eh, "L_WRITE_PVC_FILE");
  std::string path;
  concatenate_file_path(path, file.output_directory, file.file_stem, ".pvc");
  // When the run has already been stopped, eh.terminate cannot tell whether the opening failed, so
  // a message added by the opening is taken as the sign of failure instead.
  const bool stopped = eh.terminate;
  const i8b before = eh.message_count;
  i4b unit = 0;
  open_and_check_file(eh, {.new_unit = &unit,
                           .directory = file.output_directory,
                           .stem = file.file_stem,
                           .extension = ".pvc",
                           .position = file.position,
                           .form = "formatted",
                           .status = "unknown"});
  const bool opened = stopped ? eh.message_count == before : !eh.terminate;
  if (!opened)
    return;
  // After an earlier stop the file is opened and closed with nothing written to it.
  if (!eh.terminate) {
    if (file.no_created_line == 0) {
      io_write_line(unit, std::string(10, ' ') + path + " created " + file.date_time);
      io_write_line(unit, "");
    }
    if (file.header_count > 0) {
      std::string header = " - - -";
      if (file.response_names != nullptr && file.column_names != nullptr &&
          file.response_names->allocated()) {
        const farray1<i8b> &r = *file.response_names;
        // The first index <= 0 ends the list, while one outside column_names is merely passed
        // over: 3, 5, 0, 7 names columns 3 and 5.
        for (i8b k = r.lbound(); k <= r.ubound() && r(k) > 0; ++k)
          if (file.column_names->allocated() && r(k) >= file.column_names->lbound() &&
              r(k) <= file.column_names->ubound())
            header += " " + rtrimmed_text((*file.column_names)(r(k)));
      }
      io_write_line(unit, "");
      io_write_line(unit, header + " - - - " + file.trailing_header);
    }
    pvc.ott_pretty_print(eh, unit);
  }
  io_close(unit);
}

} // namespace

std::string component_code(const varcomp_parameter_place &place) {
  using role = varcomp_parameter_place::role;
  // Right-aligns a number in a fixed width and cuts a longer one to its first characters, so the
  // fields behind it keep their columns. A loading with k = 2 and t = 11 gives "L  2 11".
  auto right = [](i8b v, std::size_t width) {
    std::string n = num(v);
    return n.size() >= width ? n.substr(0, width) : std::string(width - n.size(), ' ') + n;
  };
  std::string code;
  switch (place.what) {
  case role::coruh_correlation:
    code = "R" + right(1, 5);
    break;
  case role::coruh_variance:
    code = "V" + right(place.k, 5);
    break;
  case role::xfa_specific:
    code = "V" + right(0, 3) + right(place.t, 3);
    break;
  case role::xfa_loading:
    code = "L" + right(place.k, 3) + right(place.t, 3);
    break;
  case role::none:
    break;
  }
  // Padded to the full width of the code columns, which the replacement in l_extract_varcomp_info
  // relies on.
  code.resize(vc_label_length - vc_shown_label_length, ' ');
  return code;
}

void new_handle_vpredict(error_handler &eh, bool write_files, output_table_store &store,
                         const vpredict_block &block, const vpredict_file_context &file) {
  eht_scope scope(eh, "NEW_HANDLE_VPREDICT");
  if (block.kind == vpredict_block::form::not_an_array) {
    // A lone text would otherwise be read as an empty block and silently do nothing.
    eh.eht_add({.message = "\"vpredict\" must be an array of lines: a heading, then one statement per line",
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = false});
  } else if (block.kind == vpredict_block::form::lines) {
    // Tables are kept as indexes, 0 meaning not found, and fetched anew for each call, so no
    // reference is held across otst_register_table.
    const i8b varcomp = store.otst_find_table("TABLE_VARCOMP");
    if (varcomp == 0) {
      internal_error(eh, "TABLE_VARCOMP not found");
    } else {
      vpredict_parameters w;
      l_extract_varcomp_info(eh, store.table(varcomp), w, file.label_separator, file.places);
      const i8b pvc = eh.terminate ? 0 : store.otst_register_table(eh, "TABLE_PVC");
      if (!eh.terminate && pvc != 0)
        l_setup_pvc_table(eh, store.table(varcomp), store.table(pvc), w);
      // Looked up only after TABLE_PVC is set up, so when TABLE_VARVAR is missing the parameter
      // rows are already in place.
      const i8b varvar = eh.terminate || pvc == 0 ? 0 : store.otst_find_table("TABLE_VARVAR");
      if (!eh.terminate && pvc != 0 && varvar == 0)
        internal_error(eh, "could not find TABLE_VARVAR");
      if (!eh.terminate && varvar != 0) {
        l_extract_varcomp(eh, store.table(varcomp), store.table(varvar), w);
        if (!eh.terminate) {
          l_process_vpredict(eh, write_files, store.table(pvc), block.statements, w, file.output_directory);
          // Also reached when a statement has set eh.terminate; l_write_pvc_file deals with that
          // case itself.
          l_write_pvc_file(eh, write_files, store.table(pvc), file);
        }
      }
    }
  }
}

} // namespace ondrel
