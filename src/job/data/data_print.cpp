/*
 * Turns one record's fields into comma-separated text and writes it to a unit, breaking long
 * records over several lines. For each field, aidprt settles zero and missing values itself and
 * passes the rest to entry_text, which looks up a label or identity through the field's slot and
 * falls back to the plain number when the lookup finds none. The text then goes through append,
 * whose refusal makes aidprt write out the pending line and try again on an empty one. The pending
 * line is the only state carried from field to field, and its remainder is written after the loop.
 */
#include "job/data/data_print.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/job_data.hpp"
#include "matrices/data_store_type.hpp"
#include "pedigree/identity_labels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ondrel {

namespace {

void append(bool &failed, std::string_view text, std::string &line, i8b length) {
  // The 1 is the comma: with length 1000, a line of 996 characters still takes "123" (996 + 3 + 1
  // = 1000) but not "1234".
  failed = static_cast<i8b>(line.size() + text.size()) + 1 > length;
  if (failed)
    return;
  line += text;
  line += ',';
}

// The first `length` characters of an identity label without its blanks.
std::string trimmed_label(const std::string &label, i8b length) {
  const std::size_t n = static_cast<std::size_t>(std::clamp<i8b>(length, 0, static_cast<i8b>(label.size())));
  std::string_view v = rtrim_view(std::string_view(label).substr(0, n));
  while (!v.empty() && v.front() == ' ')
    v.remove_prefix(1);
  return std::string(v);
}

// x as a level number 1..n, 0 when it is none.
i8b level_of(wp x, i8b n) {
  // The negated test also turns NaN away, and the range is checked before the cast so that the
  // conversion cannot overflow. With n = 5, 3.0 gives 3, while 2.5 and 6.0 give 0.
  if (!(x >= 1.0 && x <= static_cast<wp>(n)) || x != std::trunc(x))
    return 0;
  return static_cast<i8b>(x);
}

// The text of one field, false after the internal error of an unknown label kind.
bool entry_text(error_handler &eh, wp x, i2b c, const print_tables &t, std::string &text) {
  if (c >= 1 || c <= -1001) {
    // The factor number is the slot's magnitude modulo 1000, so 3, 1003 and -1003 all select
    // factor 3. A remainder of 0 selects no factor and the value prints as a number.
    const i8b f = std::abs(static_cast<i8b>(c)) % 1000;
    const farray2<i8b> &K = *t.FLLKEY;
    if (f >= 1 && f <= K.ubound(2)) {
      const i8b kind = K(5, f);
      if (kind == keyed_string_factor) {
        const farray1<std::string> &L = *t.FCTRLL;
        // Labels of all factors share one array, and K(1, f) is the offset before the factor's
        // first label: offset 10 and level 2 read L(12).
        const i8b level = level_of(x, K(2, f)), at = K(1, f) + level;
        // A level outside the labels prints as the number.
        if (level > 0 && L.allocated() && at >= L.lbound() && at <= L.ubound()) {
          text = std::string(rtrim_view(L(at)));
          return true;
        }
      } else if (kind == keyed_integer_factor) {
        const ragged_column *column =
            t.level_columns != nullptr && f <= t.level_columns->size() ? &(*t.level_columns)(f) : nullptr;
        // The smaller of the two counts bounds the level, so the read below stays within the
        // column even when the key table claims more levels.
        const i8b level = column != nullptr ? level_of(x, std::min(K(2, f), column->rct_size())) : 0;
        if (level > 0) {
          text = std::to_string(column->values(level));
          return true;
        }
      } else {
        eh.eht_add({.message = "Unknown label_type", .etype = ehs_internal, .iv = kind});
        return false;
      }
    }
  } else if (c == slot_pedigree) {
    const i8b code = level_of(x, t.identities);
    if (code > 0 && t.identity_mode == 1 && code <= static_cast<i8b>(t.identity_keys.size())) {
      text = std::to_string(t.identity_keys[static_cast<std::size_t>(code - 1)]);
      return true;
    }
    if (code > 0 && t.identity_mode != 1 && !t.identity_keys.empty()) {
      i8b length = 0;
      const std::string label = aipstr(t.identity_keys, length, code, t.identity_base, t.identities);
      text = trimmed_label(label, length);
      return true;
    }
  }
  text = print_number(x);
  return true;
}

} // namespace

std::string print_number(wp x) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  return ec == std::errc() ? std::string(buffer, end) : std::string("*");
}

void l_append_to_string_real_wp(bool &failed, wp x, std::string &line, i8b length) {
  append(failed, print_number(x), line, length);
}

void l_append_to_string_integer(bool &failed, i8b x, std::string &line, i8b length) {
  append(failed, std::to_string(x), line, length);
}

void l_append_to_string_character(bool &failed, std::string_view x, std::string &line, i8b length) {
  append(failed, rtrim_view(x), line, length);
}

void aidprt(error_handler &eh, i4b unit, i8b first, i8b last, std::span<const wp> values, const print_tables &t) {
  eht_scope scope(eh, "AIDPRT");
  std::string line;
  line.reserve(static_cast<std::size_t>(print_line_length));
  std::string text;
  for (i8b i = first; i <= last && i >= 1 && i <= static_cast<i8b>(values.size()); ++i) {
    const wp x = values[static_cast<std::size_t>(i - 1)];
    const i2b c = i <= static_cast<i8b>(t.field_factor_slot.size()) ? t.field_factor_slot[static_cast<std::size_t>(i - 1)] : 0;
    i8b limit = print_line_length;
    if (x == 0.0 || is_missing_value(x)) {
      text = x == 0.0 ? "0" : "*";
      limit = print_line_length - 1; // "0," and "*," start at position 998 at the latest
    } else if (!entry_text(eh, x, c, t, text)) {
      // The pending line is discarded here, but lines of this record already written stay in the
      // output.
      return;
    }
    bool failed = false;
    append(failed, text, line, limit);
    if (!failed)
      continue;
    // On an empty line a retry would fail again, so it is made only after a flush.
    if (!line.empty()) {
      eh.eht_add({.message = "Long record written to .oxp file written over multiple lines", .etype = ehs_notice});
      io_write_line(unit, line);
      line.clear();
      append(failed, text, line, limit);
    }
    // The overlong line exceeds the limit, so the next field's append fails and flushes it before
    // anything joins it.
    if (failed) {
      // Longer than a line: a line of its own.
      line = text + ",";
    }
  }
  if (!line.empty()) {
    // Every append leaves a comma at the end, so the last character of a non-empty line is the
    // separator to remove.
    line.pop_back();
    io_write_line(unit, line);
  }
}

} // namespace ondrel
