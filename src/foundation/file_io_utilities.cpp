/*
 * Reads text files into real tables and into a line-numbered text buffer, and takes file names
 * apart and joins them. A table read by file name goes over the unit three times: one pass counts
 * lines, one counts fields, each rewinding at its end, and the third fills the array just
 * allocated, in the same loop that serves the unit readers. The buffer is filled in two passes,
 * one measuring the lines and one storing them. Errors that are reported go to the error_handler
 * passed in. Removing and inserting lines build a fresh list and swap it in once it is complete.
 */
#include "foundation/file_io_utilities.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace ondrel {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// First character of a separator text; a blank when it is absent or empty.
char separator_char(std::optional<std::string_view> separator) {
  return separator && !separator->empty() ? separator->front() : ' ';
}

// The min turns the npos of a failed search into the size, since remove_prefix may not go beyond
// the end. In front only blanks are dropped.
std::string_view trim_both(std::string_view s) {
  s = rtrim_view(s);
  s.remove_prefix(std::min(s.size(), s.find_first_not_of(' ')));
  return s;
}

// The words of a line: white space compressed, split at the separator; with `quotes`, a quoted text
// is one word (its quotes stay in it).
string_array line_words(std::string &line, char separator, bool quotes) {
  // Works on the caller's string itself, so the line is changed after the call; the loops here
  // read a new line into it each time.
  compress_white_space(line);
  const std::string_view sep(&separator, 1);
  if (quotes)
    return parse_string(line, {.sep_chars = sep, .open_chars = "\"", .close_chars = "\""});
  return parse_string(line, {.sep_chars = sep});
}

// Counts k from 1 and gives an absent text as an empty view. The view points into `words`, which
// has to outlive it.
std::string_view word(const string_array &words, iwb k) {
  const auto &t = words.elements(k).text;
  return t ? std::string_view(*t) : std::string_view();
}

} // namespace

// ---- file names ----

void strip_path(std::string &result, std::string_view name) {
  const std::size_t p = name.rfind('/');
  result = p == npos ? name : name.substr(0, p);
}

void strip_extension(std::string &result, std::string_view name) {
  const std::size_t p = name.rfind('.');
  result = p == npos ? name : name.substr(0, p);
}

// `name` must not view one of the output strings, because the extension is written before the
// slash is looked for.
void split_file_path(std::string_view name, std::string *directory, std::string *stem,
                     std::string *extension) {
  if (extension)
    extension->clear();
  std::size_t end; // one past the stem
  const std::size_t dot = name.rfind('.');
  if (dot != npos) {
    if (extension)
      extension->assign(name.substr(dot + 1));
    end = dot;
  } else {
    // Without a dot the stem ends at the last nonblank character; with one it ends just before the
    // dot.
    end = rtrim_view(name).size();
  }
  const std::size_t slash = name.rfind('/');
  const std::size_t begin = slash == npos ? 0 : slash + 1;
  if (directory)
    directory->assign(slash == npos ? std::string_view() : name.substr(0, slash));
  // A dot in the directory part puts the end before the beginning: for "run.d/log" end is 3 and
  // begin is 6. The test gives an empty stem there, where the unsigned difference would wrap to a
  // huge length.
  if (stem)
    stem->assign(end > begin ? name.substr(begin, end - begin) : std::string_view());
}

void concatenate_file_path(std::string &result, std::optional<std::string_view> directory,
                           std::optional<std::string_view> stem, std::optional<std::string_view> extension) {
  result.clear();
  if (directory) {
    // Trimming first lets the slash test see the last real character, so "data/ " gets no second
    // slash. A blank directory gets none at all, which keeps the name relative and not at the
    // root.
    result = rtrim_view(*directory);
    if (!result.empty() && result.back() != '/')
      result += '/';
  }
  if (stem)
    result += *stem;
  if (extension && !is_blank(*extension)) {
    if (extension->front() != '.')
      result += '.';
    result += *extension;
  }
}

// ---- opening files ----

void open_and_check_file(error_handler &eh, const open_and_check_file_args &a) {
  eht_scope scope(eh, "OPEN_AND_CHECK_FILE");
  // An upper-case copy, so that the comparison that picks the default form works for any case:
  // "Sequential" gives formatted, "direct" gives unformatted.
  std::string access(a.access.value_or("sequential"));
  to_upper_case(access);
  const std::string_view form = a.form                                ? *a.form
                                : equal_trimmed(access, "SEQUENTIAL") ? "formatted"
                                                                      : "unformatted";
  std::string name;
  concatenate_file_path(name, a.directory, a.stem, a.extension);

  io_settings s;
  // A status other than io_ok here skips the open or inquiry below and ends in the same message as
  // a failed open.
  int st = io_settings_from_texts(s, form, access, a.action.value_or("readwrite"),
                                  a.status.value_or("unknown"), a.position.value_or("asis"));
  if (a.record_length)
    s.recl = *a.record_length;
  if (st == io_ok) {
    if (a.unit) {
      st = io_open(*a.unit, name, s);
    } else if (a.new_unit) {
      st = io_open_new_unit(*a.new_unit, name, s);
    } else {
      // Only the status of the inquiry is used; what it finds out about the file is dropped.
      io_inquiry q;
      st = io_inquire_file(name, q);
    }
  }
  if (st != io_ok)
    eh.eht_add({.message = "unable to open file " + name,
                .etype = a.severity.value_or(ehs_error),
                .terminate = a.terminate.value_or(true)});
}

// ---- text files on a unit ----

iwb count_lines_in_file(i4b unit) {
  // Counts from the unit's present position, so the unit has to stand at its start for a full
  // count. A read error ends the count just as the end of the file does.
  iwb n = 0;
  while (io_skip_line(unit) == io_ok)
    ++n;
  io_rewind(unit);
  return n;
}

iwb count_columns_in_file(i4b unit, std::optional<iwb> max_lines, std::optional<std::string_view> separator) {
  const iwb maximum = max_lines.value_or(-1);
  const char sep = separator_char(separator);
  iwb most = 0;
  std::string line;
  // The limit is tested after a line is counted, so max_lines = 2 reads exactly two lines. A
  // header line counts like any other, both for the limit and for the largest number of fields.
  for (iwb i = 1; io_read_line(unit, line) == io_ok; ++i) {
    most = std::max(most, line_words(line, sep, false).sat_size());
    if (maximum > 0 && i >= maximum)
      break;
  }
  io_rewind(unit);
  return most;
}

void default_sep_char(std::string &result, std::string_view file_name,
                      std::optional<std::string_view> separator) {
  if (separator) {
    // Stored as given, even when empty: for a csv file an explicit empty separator stays empty,
    // and separator_char later reads it as a blank, not a comma.
    result = *separator;
    return;
  }
  std::string extension;
  split_file_path(file_name, nullptr, nullptr, &extension);
  to_lower_case(extension);
  // split_file_path keeps trailing blanks in the extension, so the comparison has to ignore them:
  // "data.csv " still gives a comma.
  result.assign(1, equal_trimmed(extension, "csv") ? ',' : ' ');
}

void get_file_line_length(i4b unit, iwb &length, iwb &status) {
  constexpr iwb piece_length = 100;
  std::string piece;
  length = 0;
  int st;
  while ((st = io_read_chars(unit, piece_length, piece)) == io_ok)
    length += piece_length;
  // Only the last piece is trimmed: 250 characters without trailing blanks give 100 + 100 + 50,
  // while one letter followed by 150 blanks gives 100 + 0. At the end of the file the length may
  // still be positive, for a last line that has no line end; tb_read_from_file relies on this.
  length += static_cast<iwb>(rtrim_view(piece).size());
  status = st == io_end_of_record ? io_ok : st;
}

// ---- real tables from text files ----

namespace {

// How a data line lands in the array: line i fills row i, or column i by column.
struct table_shape {
  bool by_column;
  iwb lines, per_line; // lines to read, values per line

  // An array of 3 by 5 takes 5 lines of 3 values by column, and 3 lines of 5 values by row.
  table_shape(const farray2<wp> &a, bool by_col)
      : by_column(by_col), lines(by_col ? a.extent(2) : a.extent(1)),
        per_line(by_col ? a.extent(1) : a.extent(2)) {}
  wp &at(farray2<wp> &a, iwb line, iwb k) const {
    return by_column ? a(a.lbound(1) + k - 1, a.lbound(2) + line - 1)
                     : a(a.lbound(1) + line - 1, a.lbound(2) + k - 1);
  }
};

// A word that cannot be converted becomes a NaN and no error is raised, so one bad word does not
// stop the table. Blanks around the word are ignored in the tests for the words that mean 0.
wp word_value(std::string_view w) {
  const std::string_view t = trim_both(w);
  if (t.empty() || t == "." || t == "+" || t == "-")
    return 0.0;
  wp v = 0.0;
  i8b st = 0;
  to_value_real_wp(w, v, &st);
  return st == 0 ? v : std::numeric_limits<wp>::quiet_NaN();
}

// Values of one line from word `first`: positions 1.. of line i, the rest of its places NaN.
void store_line(farray2<wp> &a, const table_shape &shape, iwb i, const string_array &words, iwb first) {
  const iwb n = words.sat_size();
  // k runs on from the first loop into the second, so each place of the line is set once. With 4
  // places, 4 words and first = 2, words 2 to 4 fill places 1 to 3 and place 4 becomes NaN. Words
  // beyond the last place are ignored.
  iwb k = 1;
  for (iwb w = first; w <= n && k <= shape.per_line; ++w, ++k)
    shape.at(a, i, k) = word_value(word(words, w));
  for (; k <= shape.per_line; ++k)
    shape.at(a, i, k) = std::numeric_limits<wp>::quiet_NaN();
}

// The common loop of the unit readers; `labels`, when given, receives the leading words of each line.
void read_table(error_handler &eh, farray2<wp> &array, i4b unit, std::optional<bool> header,
                std::optional<bool> by_column, std::optional<std::string_view> separator,
                farray1<string_array> *labels) {
  // The default here is by column, while read_table_file defaults to rows; it therefore passes its
  // own choice explicitly.
  const table_shape shape(array, by_column.value_or(true));
  const char sep = separator_char(separator);
  std::string line;
  // The status of the header read is not looked at; the first read in the loop decides whether
  // there is data.
  if (header.value_or(true))
    io_read_line(unit, line);
  iwb expected = -1;
  for (iwb i = 1; i <= shape.lines; ++i) {
    // Places of lines that are not reached keep what the array held on entry.
    if (io_read_line(unit, line) != io_ok)
      break;
    const string_array words = line_words(line, sep, true);
    const iwb n = words.sat_size();
    if (i == 1) {
      expected = n;
    } else if (n != expected) {
      eh.eht_add({.message = "number of words read in changed from " + to_string_integer_i8b(expected) +
                             " to " + to_string_integer_i8b(n) + " at line " + to_string_integer_i8b(i),
                  .etype = ehs_internal});
      break;
    }
    iwb first = 1;
    if (labels) {
      // Words in front of the values are labels: 6 words with 4 values per line give f = 2, and
      // the values start at word 3. When f is 0 or negative the line gets one empty label, the
      // values start at word 1, and store_line fills places without a word with NaN.
      const iwb f = n - shape.per_line;
      // Made at the first data line and then reused; if no data line is read, the labels stay
      // unallocated.
      if (!labels->allocated() && !alloc_guarded(eh, shape.lines, shape.lines, sizeof(string_array),
                                                 [&] { labels->allocate(1, shape.lines); }))
        break;
      string_array &own = (*labels)(i);
      own.sat_resize(eh, std::max<iwb>(f, 1), 0);
      if (eh.terminate)
        break; // the list could not be made: its labels are not stored
      if (f < 1)
        own.elements(1).text.emplace();
      for (iwb k = 1; k <= f; ++k)
        own.elements(k).text.emplace(rtrim_view(word(words, k)));
      first = std::max<iwb>(f, 0) + 1;
    }
    store_line(array, shape, i, words, first);
  }
}

} // namespace

void read_real_array_from_unitno(error_handler &eh, farray2<wp> &array, i4b unit, std::optional<bool> header,
                                 std::optional<bool> by_column, std::optional<std::string_view> separator) {
  eht_scope scope(eh, "READ_REAL_ARRAY_FROM_UNITNO");
  read_table(eh, array, unit, header, by_column, separator, nullptr);
}

void read_real_array_with_row_labels_from_unitno(error_handler &eh, farray2<wp> &array, i4b unit,
                                                 farray1<string_array> &row_labels,
                                                 std::optional<bool> header, std::optional<bool> by_column,
                                                 std::optional<std::string_view> separator) {
  // read_table allocates the labels only when they are unallocated, so a list left from an earlier
  // call would be kept at its old size.
  row_labels.deallocate();
  eht_scope scope(eh, "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_UNITNO");
  read_table(eh, array, unit, header, by_column, separator, &row_labels);
}

namespace {

// The common part of the file readers: open, size, read, close.
void read_table_file(error_handler &eh, farray2<wp> &array, std::string_view file_name,
                     std::optional<bool> header, std::optional<bool> by_column, std::optional<iwb> max_lines,
                     std::optional<std::string_view> separator, farray1<string_array> *labels,
                     iwb label_columns) {
  const bool skip_header = header.value_or(true);
  const bool by_col = by_column.value_or(false);
  std::string sep;
  default_sep_char(sep, file_name, separator);
  i4b unit = -1;
  if (io_open_existing(unit, file_name) != io_ok) {
    eh.eht_add({.message = "unable to open data file: " + std::string(rtrim_view(file_name)),
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  // Both counts have to come before the reading, as they give the array its size, and each rewinds
  // the unit for the next pass. n includes the header line.
  const iwb n = count_lines_in_file(unit);
  const iwb m = count_columns_in_file(unit, max_lines, sep);
  // With a header, 11 lines of 4 fields and 1 label column give 10 rows and 3 columns. The clamp
  // to 0 covers an empty file, where n - 1 is -1, and lines with fewer fields than label columns.
  const iwb rows = std::max<iwb>(skip_header ? n - 1 : n, 0), cols = std::max<iwb>(m - label_columns, 0);
  iwb asked = 0, elements = -1;
  // On overflow the builtin leaves a wrapped product, which could look like a reasonable size. It
  // is replaced by the largest iwb here and by -1 for the clamped counts before alloc_guarded gets
  // them.
  if (__builtin_mul_overflow(skip_header ? n - 1 : n, m - label_columns, &asked))
    asked = std::numeric_limits<iwb>::max();
  if (__builtin_mul_overflow(rows, cols, &elements))
    elements = -1;
  if (alloc_guarded(eh, asked, elements, sizeof(wp), [&] {
        if (by_col)
          array.allocate(1, cols, 1, rows);
        else
          array.allocate(1, rows, 1, cols);
      })) {
    if (labels)
      read_real_array_with_row_labels_from_unitno(eh, array, unit, *labels, skip_header, by_col, sep);
    else
      read_real_array_from_unitno(eh, array, unit, skip_header, by_col, sep);
  }
  // Reached whether or not the allocation and the reading succeeded, so the unit does not stay
  // open.
  io_close(unit);
}

} // namespace

void read_real_array_from_file(error_handler &eh, farray2<wp> &array, std::string_view file_name,
                               std::optional<bool> header, std::optional<bool> by_column,
                               std::optional<iwb> max_lines, std::optional<std::string_view> separator) {
  array.deallocate();
  eht_scope scope(eh, "READ_REAL_ARRAY_FROM_FILE");
  read_table_file(eh, array, file_name, header, by_column, max_lines, separator, nullptr, 0);
}

void read_real_array_with_row_labels_from_file(error_handler &eh, farray2<wp> &array,
                                               std::string_view file_name, farray1<string_array> &row_labels,
                                               std::optional<bool> header, std::optional<bool> by_column,
                                               std::optional<iwb> max_lines, std::optional<iwb> label_columns,
                                               std::optional<std::string_view> separator) {
  array.deallocate();
  row_labels.deallocate();
  eht_scope scope(eh, "READ_REAL_ARRAY_WITH_ROW_LABELS_FROM_FILE");
  // The label count only narrows the array. read_table finds the labels again as the words beyond
  // the values per line: 5 fields less 2 label columns leave 3 values, and so 2 labels on a line
  // of 5 words.
  read_table_file(eh, array, file_name, header, by_column, max_lines, separator, &row_labels,
                  label_columns.value_or(1));
}

// ---- text lines ----

void text_line::tl_set(std::optional<std::string_view> new_text, std::optional<std::string_view> new_num_info,
                       std::optional<i8b> new_tag) {
  // Noted before the text is filled in below, because a tag that is not given is reset only on a
  // line that had no text; a line with text keeps its tag. `new_text` must not view this line's
  // own text, since emplace destroys the old string first.
  const bool text_was_absent = !text;
  if (new_text)
    text.emplace(*new_text);
  else if (!text)
    text.emplace();
  if (new_num_info)
    num_info.emplace(*new_num_info);
  else if (!num_info)
    num_info.emplace();
  if (new_tag)
    tag = *new_tag;
  else if (text_was_absent)
    tag = 0;
}

// Unlike tl_set, this makes a text absent when it is absent in the source.
void text_line::tl_copy(const text_line &source) {
  *this = source;
}

void text_line::tl_partial_copy(const text_line &source, std::optional<iwb> first, std::optional<iwb> last) {
  if (!source.text) {
    text.reset();
  } else {
    const iwb length = static_cast<iwb>(source.text->size());
    // The last position is cut to the length: 3 to 9 of "abcdef" becomes 3 to 6 and gives "cdef".
    // A first position beyond the end then makes l < f, so substr is not called with a start
    // beyond the text, which would throw. The piece is built before the old text goes, so the
    // source may be this same line.
    const iwb f = first.value_or(1), l = std::min(last.value_or(length), length);
    text.emplace(f < 1 || l < f ? std::string()
                                : source.text->substr(static_cast<std::size_t>(f - 1),
                                                      static_cast<std::size_t>(l - f + 1)));
  }
  num_info = source.num_info;
  tag = source.tag;
}

// ---- the text buffer ----

void text_block::tb_read_from_file(error_handler &eh, i4b unit, std::optional<bool> compress) {
  // The unit should stand at its start: the second pass begins after a rewind, and the lengths
  // measured in the first are matched to lines by number alone.
  lines.deallocate();
  eht_scope scope(eh, "TB_READ_FROM_FILE");
  // First pass: the length of every line.
  farray1<i8b> lengths;
  if (!alloc_guarded(
          eh, 500, 500, sizeof(i8b), [&] { lengths.allocate(1, 500); }, 1))
    return;
  iwb count = 0;
  for (;;) {
    iwb length = 0, status = 0;
    get_file_line_length(unit, length, status);
    // The last line may end without a line end. It counts when it has at least one character, and
    // it ends the pass.
    const bool cut_short = status == io_end_of_file && length >= 1;
    // An error other than the end of the file also ends the pass without a message; the lines
    // measured so far are still read.
    if (status != io_ok && !cut_short)
      break;
    if (count == lengths.ubound()) {
      reallocate_integer_i8b_1d(eh, lengths, {.upper = count + 1, .keep = true, .exact = false});
      if (eh.terminate)
        return;
    }
    lengths(++count) = length;
    if (cut_short)
      break;
  }
  if (!alloc_guarded(
          eh, count, count, sizeof(text_line), [&] { lines.allocate(1, count); }, 2))
    return;
  io_rewind(unit);
  // Second pass: the lines themselves, each at its measured length.
  std::string line;
  for (iwb j = 1; j <= count; ++j) {
    const iwb length = lengths(j);
    if (!alloc_guarded(
            eh, length, length, 1, [&] { line.reserve(static_cast<std::size_t>(length)); }, 3))
      return;
    if (io_read_line(unit, line) != io_ok) {
      eh.eht_add({.message = "error reading into buffer at line " + to_string_integer_i8b(j),
                  .etype = ehs_internal});
      return;
    }
    // Brings the text to the measured length, by cutting or by adding blanks. Compression comes
    // after it, so a compressed text may be shorter than measured.
    line.resize(static_cast<std::size_t>(length), ' ');
    if (compress.value_or(false))
      compress_white_space(line);
    lines(j).text = line;
    lines(j).num_info = to_string_integer_i8b(j);
    lines(j).tag = 0;
  }
}

void text_block::tb_dump(std::optional<std::string_view> title) const {
  if (title)
    io_write_line(unit_stdout, " " + std::string(rtrim_view(*title)) + " ...");
  if (tb_is_empty()) {
    io_write_line(unit_stdout, " buffer is empty");
  } else {
    static constexpr std::string_view absent = "<not allocated>";
    std::size_t width = 0;
    // An absent number counts with the length of its placeholder, so the width is never less than
    // a number's size and the padding below cannot go negative. With a width of 2, number 9 gets
    // one blank in front.
    for (const text_line &l : lines)
      width = std::max(width, l.num_info ? l.num_info->size() : absent.size());
    for (const text_line &l : lines) {
      const std::string_view number = l.num_info ? std::string_view(*l.num_info) : absent;
      std::string out(width - number.size(), ' ');
      out.append(number).append("   ").append(l.text ? std::string_view(*l.text) : absent);
      io_write_line(unit_stdout, out);
    }
  }
  if (title)
    io_write_line(unit_stdout, " ... " + std::string(rtrim_view(*title)));
}

void text_block::tb_remove_lines(error_handler &eh, std::optional<iwb> first, std::optional<iwb> last) {
  eht_scope scope(eh, "TB_REMOVE_LINES");
  const iwb n = tb_num_lines();
  // Limits are cut to the lines there are, so a call without them removes all lines, and an empty
  // buffer gives l < f. Removing 2 to 3 of 5 lines keeps 3.
  const iwb f = std::max<iwb>(first.value_or(1), 1), l = std::min(last.value_or(n), n);
  if (l < f)
    return;
  const iwb kept = n - (l - f + 1);
  farray1<text_line> fresh;
  // The new list is allocated before a line is moved out of the old one, so a failure here leaves
  // the buffer as it was.
  if (!alloc_guarded(eh, kept, kept, sizeof(text_line), [&] { fresh.allocate(1, kept); }))
    return;
  iwb k = 0;
  for (iwb i = 1; i <= n; ++i)
    if (i < f || i > l)
      fresh(++k) = std::move(lines(i));
  lines.swap(fresh);
}

void text_block::tb_combine_lines(error_handler &eh, iwb a, std::optional<iwb> b_given) {
  eht_scope scope(eh, "TB_COMBINE_LINES");
  const iwb n = tb_num_lines(), b = b_given.value_or(a + 1);
  // Lines out of range change nothing; this includes combining the last line with the default b,
  // which would be n + 1.
  if (a < 1 || a > n || b < 1 || b > n)
    return;
  auto join = [](std::optional<std::string> &to, const std::optional<std::string> &from) {
    if (!to)
      to.emplace();
    if (from)
      to->append(*from);
  };
  // The copy keeps the source intact while `to` changes, which matters when a and b are the same
  // line. Nothing is put between the joined texts.
  join(lines(a).text, std::optional<std::string>(lines(b).text));
  join(lines(a).num_info, std::optional<std::string>(lines(b).num_info));
  // Later lines move up by one, so when b comes before a the combined line ends at a - 1.
  tb_remove_lines(eh, b, b);
}

void text_block::tb_insert(error_handler &eh, const tb_insert_args &a) {
  eht_scope scope(eh, "TB_INSERT");
  const farray1<text_line> *given = a.lines;
  const text_line *one = given ? nullptr : a.line;
  const bool have_text = !given && !one && a.text;
  if (!given && !one && !have_text)
    return;
  const std::string_view prefix = a.prefix.value_or(""), suffix = a.suffix.value_or("");
  // These flags decide the blank tests and whether the first and last of several lines are
  // extended. A single line or a text gets the prefix and suffix as given, blank ones too.
  const bool with_prefix = !is_blank(prefix), with_suffix = !is_blank(suffix);
  const bool keep_blanks = a.keep_blanks.value_or(true);
  auto text_of = [](const text_line &l) { return l.text ? std::string_view(*l.text) : std::string_view(); };
  // Returns before `clear` is looked at, so a blank text that is dropped does not empty the buffer
  // either.
  if (!keep_blanks && !given && is_blank(one ? text_of(*one) : *a.text) && !with_prefix && !with_suffix)
    return;

  // The inputs may be this buffer's own lines: work on copies.
  const farray1<text_line> given_copy = given ? *given : farray1<text_line>();
  const iwb given_size = given_copy.allocated() ? given_copy.size() : 0;
  // Used both for the count and for the copying below; the two must agree, or the new list would
  // have the wrong size. A blank first line stays when a prefix is added to it, a blank last one
  // when a suffix is.
  auto would_be_blank = [&](iwb i) {
    return is_blank(text_of(given_copy(i))) && !(i == 1 && with_prefix) && !(i == given_size && with_suffix);
  };
  const std::optional<text_line> one_copy = one ? std::optional<text_line>(*one) : std::nullopt;
  const std::string text_copy(have_text ? *a.text : std::string_view());

  // Has to come after the copies and before the line count: the inputs may point into the lines
  // dropped here, and the position is then cut against an empty buffer.
  if (a.clear.value_or(false))
    tb_empty();
  const iwb n = tb_num_lines();
  // In a buffer of 5 lines, position 9 becomes 6, behind the last line. Nesting and replacing need
  // an existing line at the position asked for, so they are off in that case.
  const iwb position = a.position.value_or(n + 1), p = std::min(position, n + 1);
  const bool nest = a.nest.value_or(false) && position <= n;
  const bool replace = a.replace.value_or(false) && position <= n;
  iwb count = 1;
  if (given) {
    count = given_size;
    if (!keep_blanks)
      for (iwb i = 1; i <= given_size; ++i)
        count -= would_be_blank(i) ? 1 : 0;
  }
  // Replacing one of 5 lines by 3 gives 5 - 1 + 3 = 7. The steps below fill exactly this many
  // places, counted by k.
  const iwb total = n - (replace ? 1 : 0) + count;
  farray1<text_line> fresh;
  if (!alloc_guarded(eh, total, total, sizeof(text_line), [&] { fresh.allocate(1, total); }))
    return;

  iwb k = 0;
  for (iwb i = 1; i < p; ++i)
    fresh(++k) = lines(i);
  const std::string number_text(a.number_text.value_or(""));
  if (have_text) {
    text_line &t = fresh(++k);
    t.text = std::string(prefix) + text_copy + std::string(suffix);
    t.num_info = nest && p >= 2 ? fresh(p - 1).num_info.value_or("") : number_text;
  } else if (one_copy) {
    text_line &t = fresh(++k);
    t = *one_copy;
    t.text = std::string(prefix) + std::string(text_of(*one_copy)) + std::string(suffix);
  } else {
    for (iwb i = 1; i <= given_size; ++i) {
      if (!keep_blanks && would_be_blank(i))
        continue;
      text_line &t = fresh(++k);
      const text_line &g = given_copy(i);
      if (!nest) {
        t = g;
        if (a.number_text)
          t.num_info = number_text + g.num_info.value_or("");
      } else {
        t.text = g.text;
        t.tag = 0;
        t.num_info.emplace();
        tb_combine_num_info(*t.num_info, lines(p).num_info.value_or(""),
                            number_text + g.num_info.value_or(""));
      }
      if (i == 1 && with_prefix)
        t.text = std::string(prefix) + std::string(text_of(t));
      if (i == given_size && with_suffix)
        t.text = std::string(text_of(t)) + std::string(suffix);
    }
  }
  for (iwb i = replace ? p + 1 : p; i <= n; ++i)
    fresh(++k) = lines(i);
  lines.swap(fresh);
}

void tb_combine_num_info(std::string &result, std::string_view a, std::string_view b) {
  // Both inputs are copied before `result` is cleared, so they may view it.
  std::string joined(a);
  joined.append(".").append(b);
  const string_array pieces = parse_string(joined, {.sep_chars = "."});
  result.clear();
  for (iwb i = 1; i <= pieces.sat_size(); ++i) {
    const std::string_view piece = word(pieces, i);
    bool seen = false;
    // A piece is compared with all pieces before it, not just its neighbour: 3.12 with 3 stays
    // 3.12, and 12.3 with 12.4 gives 12.3.4.
    for (iwb j = 1; j < i && !seen; ++j)
      seen = equal_trimmed(word(pieces, j), piece);
    if (seen)
      continue;
    if (!result.empty())
      result += '.';
    result += piece;
  }
}

void parse_string_to_text_line(farray1<text_line> &lines, error_handler &eh, std::string_view text,
                               std::optional<std::string_view> sep_chars,
                               std::optional<std::string_view> open_chars,
                               std::optional<std::string_view> close_chars,
                               std::optional<bool> split_protected) {
  // `text` must not view a text held in `lines`, as the old lines are released before it is
  // parsed.
  lines.deallocate();
  eht_scope scope(eh, "PARSE_STRING_TO_TEXT_LINE");
  const string_array pieces = parse_string(text, {.sep_chars = sep_chars,
                                                  .open_chars = open_chars,
                                                  .close_chars = close_chars,
                                                  .split_protected = split_protected.value_or(false)});
  const iwb n = pieces.sat_size();
  if (!alloc_guarded(eh, n, n, sizeof(text_line), [&] { lines.allocate(1, n); }))
    return;
  for (iwb i = 1; i <= n; ++i)
    lines(i).tl_set(word(pieces, i), to_string_integer_i8b(i), 0);
}

void concatenate_text_line(std::string &result, const farray1<text_line> &lines,
                           std::optional<std::string_view> separator, std::optional<iwb> first,
                           std::optional<iwb> last) {
  result.clear();
  const iwb size = lines.allocated() ? lines.size() : 0;
  // An unallocated list has size 0, so the loop does not run and the result stays empty.
  const iwb f = std::max<iwb>(first.value_or(1), 1), l = std::min(last.value_or(size), size);
  const std::string_view sep = separator.value_or(" ");
  for (iwb i = f; i <= l; ++i) {
    // The separator stands before every line but the first one taken, also before a line without
    // text: "a", an absent text and "b" joined by "-" give "a--b".
    if (i > f)
      result += sep;
    if (lines(i).text)
      result += *lines(i).text;
  }
}

} // namespace ondrel
