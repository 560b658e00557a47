/*
 * Evaluates one VPREDICT statement against a working parameter set that outlives it. new_vcfunc
 * blanks the commas, cuts out the label and passes a vcfunc_statement, which bundles the line with
 * the shared set, table and error handler, to the handler for the letter in column 1. Handlers
 * take their operands from s.p, the column just after the label; the readers here move a 1-based
 * cursor along, so operands must be read in the order they are written. new_vcfunc returns no
 * status: failure shows only in the error handler.
 */
#include "prediction/vpredict_statements.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/directives/inintr.hpp"
#include "output/output_table_type.hpp"
#include "prediction/vpredict_evaluator.hpp"
#include "prediction/vpredict_parameters.hpp"

#include <cmath>

namespace ondrel {

namespace {

constexpr i8b statement_location = 2;
constexpr std::size_t filename_length = 40;

std::string edge_trimmed(std::string_view s) {
  const std::size_t a = s.find_first_not_of(' ');
  return a == std::string_view::npos ? std::string() : std::string(rtrim_view(s.substr(a)));
}

std::string statement_num(i8b v) {
  return to_string_integer_i8b(v);
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// D label k: the parameters from k on are dropped; their values, labels and matrix entries stay in
// place for later results to overwrite.
void discard(vcfunc_statement &s) {
  i8b next = s.p, k = 0;
  wp real = 0.0;
  if (!s.read_number(next, k, real) || k < 1) { // k = 0 would leave a negative count
    if (!s.eh.terminate)
      s.parse_failure();
    return;
  }
  // Discarding from beyond the end of the set changes nothing and gives no message.
  if (k > s.w.npar)
    return;
  // The footnote needs the old count, so it comes before npar is cut: with npar = 6 and k = 4 it
  // reports 4 to 6 and leaves npar = 3.
  s.pvc.ott_add_footnote(s.eh, "discarded components " + statement_num(k) + " to " + statement_num(s.w.npar));
  if (!s.eh.terminate)
    s.w.npar = k - 1;
}

} // namespace

// Columns outside the line read as blank, so scans may run past the end without a bounds check,
// and a search for a blank is sure to stop.
char vcfunc_statement::at(i8b column) const {
  return column >= 1 && column <= static_cast<i8b>(line.size()) ? line[static_cast<std::size_t>(column - 1)]
                                                                : ' ';
}

bool vcfunc_statement::blank_from(i8b column, i8b count) const {
  for (i8b c = column; c < column + count; ++c)
    if (at(c) != ' ')
      return false;
  return true;
}

bool vcfunc_statement::rest_blank(i8b column) const {
  return inintr_detail::rest_is_blank(line, column);
}

std::string vcfunc_statement::label() const {
  return edge_trimmed(state.FILENAME);
}

// Both npar and the array bound are tested, since the label array need not have the same length as
// the set; an index outside either gives an empty label.
std::string vcfunc_statement::label_of(i8b i) const {
  if (i < 1 || i > w.npar || !w.vc_labels.allocated() || i > w.vc_labels.ubound())
    return {};
  return edge_trimmed(shown_label(w.vc_labels(i)));
}

// Characters 41 to 48 of the stored label, padded to exactly eight, so that callers can compare
// fixed columns even when the label is short or the index is out of range.
std::string vcfunc_statement::code_of(i8b i) const {
  std::string code(8, ' ');
  if (i < 1 || i > w.npar || !w.vc_labels.allocated() || i > w.vc_labels.ubound())
    return code;
  const std::string &l = w.vc_labels(i);
  for (std::size_t c = 40; c < 48 && c < l.size(); ++c)
    code[c - 40] = l[c];
  return code;
}

void vcfunc_statement::message(std::string_view text, i8b etype, i8b ecode) {
  eh.eht_add({.message = text,
              .etype = etype,
              .ecode = ecode == not_given ? std::optional<i8b>() : std::optional<i8b>(ecode),
              .terminate = false,
              .location = statement_location});
}

void vcfunc_statement::parse_failure() {
  message("failed to parse VPREDICT statement: " + edge_trimmed(line), ehs_error, ehc_invalid_input);
}

bool vcfunc_statement::read_number(i8b &next, i8b &integer_value, wp &real_value) {
  const i8b before = eh.message_count;
  i8b position = next;
  inintr(eh, false, position, integer_value, real_value, &line);
  // The reader adds its messages itself, so their location is set afterwards.
  for (i8b m = before + 1; m <= eh.message_count; ++m)
    eh.msg(m).location = statement_location;
  next = position + 1;
  // A failed read gives 0 but still moves next on; callers that ignore the result rely on that 0
  // to fail their range checks.
  if (eh.message_count > before || real_value == missing_value) {
    integer_value = 0;
    return false;
  }
  return true;
}

// The colon must follow the first number directly. "4:6" gives 4 and 6, "4" gives 4 and 4; an
// unreadable second number leaves last = 0, below any valid first.
bool vcfunc_statement::read_range(i8b &next, i8b &first, i8b &last) {
  wp real = 0.0;
  bool ok = read_number(next, first, real);
  last = first;
  if (ok && at(next) == ':') {
    ++next;
    ok = read_number(next, last, real);
  }
  return ok;
}

bool vcfunc_statement::read_list(i8b column, std::span<i8b> values) const {
  for (i8b &v : values)
    v = 0;
  // substr throws when it starts past the end, so a column beyond the line gives an empty text
  // instead. The column must be at least 1.
  const std::string_view rest = column <= static_cast<i8b>(line.size())
                                    ? std::string_view(line).substr(static_cast<std::size_t>(column - 1))
                                    : std::string_view();
  std::vector<read_item> items;
  for (i8b &v : values)
    items.emplace_back(v);
  // The qualified name is needed because the member read_list hides the free function.
  return ::ondrel::read_list(rest, read_items(std::span<const read_item>(items))) == fmt_ok;
}

bool vcfunc_statement::grow_labels(i8b n) {
  if (w.vc_labels.allocated() && w.vc_labels.ubound() >= n)
    return true;
  return alloc_guarded(eh, n, n, sizeof(std::string), [&] { w.vc_labels.resize_upper(n); });
}

void vcfunc_statement::row(std::string_view id, std::string_view text, std::string_view flag, wp value,
                           wp se) {
  pvc.ott_next_row(eh);
  if (!eh.terminate)
    pvc.ott_set_string_values(eh, id, text, flag);
  if (!eh.terminate)
    pvc.ott_set_real_values(eh, value, se);
}

// Keeps the sign of a negative variance where a plain root would give NaN: -4 becomes -2.
wp signed_root(wp v) {
  return std::copysign(std::sqrt(std::abs(v)), v);
}

void l_icolonj(error_handler &eh, std::string &line, i8b &next, i8b &first, i8b &last) {
  eht_scope scope(eh, "L_ICOLONJ");
  const i8b before = eh.message_count;
  auto at = [&](i8b c) {
    return c >= 1 && c <= static_cast<i8b>(line.size()) ? line[static_cast<std::size_t>(c - 1)] : ' ';
  };
  // Bounds the search for the colon: columns past the end read as blank, so skipping blanks alone
  // would never finish on an exhausted line. A colon is found after at most 11 blanks.
  auto twelve_blanks = [&](i8b c) {
    for (i8b k = c; k < c + 12; ++k)
      if (at(k) != ' ')
        return false;
    return true;
  };
  i8b position = next;
  wp real = 0.0;
  inintr(eh, false, position, first, real, &line);
  // Set before the colon is looked for, so a single number stands as a range of one.
  last = first;
  next = position + 1;
  // The colon may stand after blanks.
  while (at(next) == ' ' && !twelve_blanks(next))
    ++next;
  if (at(next) == ':') {
    position = next + 1;
    inintr(eh, false, position, last, real, &line);
    next = position + 1;
  }
  for (i8b m = before + 1; m <= eh.message_count; ++m)
    eh.msg(m).location = statement_location;
}

void new_vcfunc(error_handler &eh, bool write_files, output_table &pvc, vpredict_parameters &w,
                vpredict_kvectors &kv, std::string &line, i8b diagonal, vcfunc_state &state) {
  eht_scope scope(eh, "NEW_VCFUNC");
  vcfunc_statement s{.eh = eh, .pvc = pvc, .w = w, .line = line, .state = state, .kv = kv, .diagonal = diagonal};
  for (char &c : line)
    if (c == ',')
      c = ' ';
  // The label: from its first character at or after column 3 to the first blank at or after column 4.
  s.p = 4;
  // Starting at column 4 lets a one-character label in column 3 end there. For "F Vp 1", s.p stops
  // at 5 and the label is columns 3 and 4.
  while (s.at(s.p) != ' ')
    ++s.p;
  i8b from = 3;
  while (from < s.p && s.at(from) == ' ')
    ++from;
  state.FILENAME.assign(
      from < s.p ? line.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(s.p - from))
                 : std::string());
  // Padded or cut to a fixed width; the W handler takes the uncut label from the line itself.
  state.FILENAME.resize(filename_length, ' ');
  if (const std::size_t q = line.find('?'); q != std::string::npos) {
    // Blanked rather than erased, so that the columns after it, and s.p, keep their places.
    line[q] = ' ';
    if (q > 0)
      line[q - 1] = ' ';
  }
  const char letter = upper(s.at(1));
  // Only W may stand without operands: it then covers parameters 1 to npar.
  if (letter != 'W' && s.blank_from(s.p, 21)) {
    s.parse_failure();
    return;
  }
  switch (letter) {
  case 'F':
  case 'P':
    vcfunc_linear(s);
    break;
  case 'C':
    vcfunc_copy(s);
    break;
  case 'D':
    discard(s);
    break;
  case 'H':
    vcfunc_ratio(s);
    break;
  case 'R':
    vcfunc_correlation(s);
    break;
  case 'X':
    vcfunc_product(s);
    break;
  case 'W':
    vcfunc_write_vvp(s, write_files);
    break;
  case 'K':
    vcfunc_kvector(s);
    break;
  case 'M':
    vcfunc_ksigmak(s);
    break;
  case 'S':
    vcfunc_sqrt(s);
    break;
  case 'V':
    vcfunc_variance(s);
    break;
  default:
    s.parse_failure();
    break;
  }
}

} // namespace ondrel
