/*
 * Turns scalars, vectors, matrices, sparse matrices and a table of model terms into labelled text,
 * and reads such values back from a unit. A dump function hands its data to helpers that append to
 * one string, and `write_dump` sends the finished string to the unit. Numbers mostly go through
 * Fortran format strings, many assembled at run time so that field widths can follow the data.
 * Some helpers leave the line open for the next one, so the order of the calls is the order on the
 * page. The reading functions return a status, whereas the dumps return none.
 */
#include "foundation/debug_utilities.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "foundation/unit_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

namespace ondrel {

namespace {

// Short labels are padded to this width so that the colons of successive lines stand in one
// column; longer labels push theirs to the right.
constexpr i8b label_field = 15;
constexpr std::string_view truncated_note = "output has been truncated due to lack of row labels";

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

// Writes a block of dump text: a block that ends with a line end closes its line, any other leaves
// its last line open for the next write. Write errors are not reported.
void emit(i4b unit, std::string_view text) {
  if (text.empty())
    return;
  if (text.back() == '\n')
    io_write_line(unit, text.substr(0, text.size() - 1));
  else
    io_write(unit, text);
}

// Builds the text of a dump and writes it in one piece. A dump has no failure path: when memory
// runs out it writes nothing.
template <class F> void write_dump(i4b unit, F &&build) {
  std::string out;
  try {
    build(out);
  } catch (const std::bad_alloc &) {
    // Only the build is guarded: the text gathered so far is dropped, and other exceptions, or one
    // thrown while the text is written, reach the caller.
    return;
  }
  emit(unit, out);
}

// Each level is three blanks; zero and negative levels add nothing, which also keeps a negative
// value out of the cast.
void indent_into(std::string &out, i8b level) {
  if (level > 0)
    out.append(static_cast<std::size_t>(3 * level), ' ');
}

// The label part of a dump line; answers the label's width + 2, or -1 for a blank label (nothing
// written).
i8b label_into(std::string &out, std::string_view label, i8b level, bool new_line = false,
               std::string_view separator = " :") {
  const std::string_view t = rtrim_view(label);
  if (t.empty())
    return -1;
  indent_into(out, level);
  out += t;
  i8b width = static_cast<i8b>(t.size());
  // The label "NROW" is padded to 15 characters, gets " :" and answers 17, while a 20-character
  // label answers 22. With `new_line` there is no padding, so "NROW" answers 6.
  if (width <= label_field && !new_line) {
    out.append(static_cast<std::size_t>(label_field - width), ' ');
    width = label_field;
  }
  out += separator;
  if (new_line)
    out += '\n';
  // The added 2 is the length of the default separator; neither the indentation nor the length of
  // a different separator enters the result.
  return width + 2;
}

// For the title "Fit" an opening line with dots reads "Fit ...", one without dots "Fit", and the
// closing line "... Fit". A closing line without dots is not written at all.
void title_into(std::string &out, std::string_view title, bool with_dots, bool closing, i8b level) {
  if (closing && !with_dots)
    return;
  indent_into(out, level);
  if (with_dots && closing)
    out += "... ";
  out += rtrim_view(title);
  if (with_dots && !closing)
    out += " ...";
  out += '\n';
}

// Integers in their least width, through the formatter like every number of a dump.
const fortran_format &i0_format() {
  // A function-local static is built once, on first use, so the format is not parsed again for
  // each integer.
  static const fortran_format f("(I0)");
  return f;
}
void int_into(std::string &out, i8b v) {
  write_formatted(i0_format(), {v}, out, false);
}

// A real as the scalar dumps show it: E11.4 without its leading blanks.
void real_into(std::string &out, wp v) {
  static const fortran_format f("(E11.4)");
  std::string t;
  write_formatted(f, {v}, t, false);
  // 1.5 is formatted as " 0.1500E+01" and loses its leading blank. When the search finds no
  // character it returns npos; the minimum turns that into the length, since `substr` throws for a
  // start beyond the end.
  out += t.substr(std::min(t.find_first_not_of(' '), t.size()));
}

// The magnitude of an integer, safe for the most negative one.
std::uint64_t magnitude(i8b v) {
  // Negating the signed value would overflow for -2^63; the unsigned subtraction wraps to 2^63
  // instead.
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Decimal digits of a magnitude (1 for 0).
i8b digits(std::uint64_t m) {
  // 999 gives 3 and 1000 gives 4; the field widths of sparse dumps and integer matrices rest on
  // this count.
  i8b d = 1;
  while (m >= 10) {
    m /= 10;
    ++d;
  }
  return d;
}

// ---- Vectors ----

// Logical elements are carried as 0 and 1.
using logical_t = unsigned char;

template <class T> constexpr bool is_integer_v = std::is_same_v<T, i4b> || std::is_same_v<T, i8b>;

template <class T> fmt_item item_of(const T &v) {
  if constexpr (std::is_same_v<T, logical_t>)
    return fmt_item(v != 0);
  else if constexpr (std::is_same_v<T, std::string>)
    return fmt_item(rtrim_view(v));
  else
    return fmt_item(v);
}

// The elements as formatter items: numbers are passed as they are, logicals and texts (without their
// trailing blanks) through a list.
template <class T> void write_elements(std::string_view fmt, std::span<const T> vec, std::string &out) {
  if constexpr (std::is_same_v<T, logical_t> || std::is_same_v<T, std::string>) {
    std::vector<fmt_item> items;
    items.reserve(vec.size());
    for (const T &v : vec)
      items.push_back(item_of(v));
    write_formatted(fmt, items, out);
  } else {
    write_formatted(fmt, vec, out);
  }
}

// Counts the stored length with trailing blanks, while the elements are printed without them: "ab
// " counts 4 here.
i8b text_width(std::span<const std::string> vec) {
  std::size_t w = 0;
  for (const std::string &s : vec)
    w = std::max(w, s.size());
  return static_cast<i8b>(w);
}

// The plain form of every vector dump. `vec2`, when given, is written beside `vec`.
template <class T>
void vector_into(std::string &out, std::string_view label, std::span<const T> vec, i8b level, bool size_only,
                 i8b skip, const std::span<const T> *vec2, std::optional<i8b> per_row) {
  constexpr bool is_text = std::is_same_v<T, std::string>;
  // The 4-byte integer and logical members give no size line for a second vector.
  constexpr bool sizes_pair = std::is_same_v<T, i8b> || std::is_same_v<T, wp> || is_text;
  // `w` is the indentation of continuation lines. A written label replaces the caller's `skip` by
  // its own width, so that the rows line up under the first value; a blank label leaves `skip` in
  // force.
  i8b w = skip;
  if (const i8b lw = label_into(out, label, level); lw >= 0)
    w = lw;

  // A pair of a type in `sizes_pair` gets its sizes on the label's line and its values below; with
  // `size_only` the dump ends after this line.
  if (size_only || (vec2 != nullptr && sizes_pair)) {
    out += " is of size ";
    int_into(out, static_cast<i8b>(vec.size()));
    if constexpr (is_text) {
      out += " with width ";
      int_into(out, text_width(vec));
    }
    if (vec2 != nullptr && sizes_pair) {
      out += is_text ? " and size " : " and ";
      int_into(out, static_cast<i8b>(vec2->size()));
      if constexpr (is_text) {
        out += " with width ";
        int_into(out, text_width(*vec2));
      }
    }
    out += '\n';
    if (size_only)
      return;
  }

  std::string_view item, pair_item;
  i8b n = 10;
  // A largest element of 9999 keeps 20 values a line; 10000 halves that to 10. The test for an
  // empty vector must stand first, because `max_element` then returns the end iterator, which may
  // not be dereferenced.
  if constexpr (is_integer_v<T>) {
    // Only the largest element decides, not the magnitude of negative ones.
    const bool wide = !vec.empty() && *std::max_element(vec.begin(), vec.end()) >= 10000;
    item = "I0";
    pair_item = wide ? "I16" : "I5";
    n = wide ? 10 : 20;
  } else if constexpr (std::is_same_v<T, logical_t>) {
    item = pair_item = "L1";
    n = 20;
  } else if constexpr (std::is_same_v<T, wp>) {
    item = pair_item = "E11.4";
  } else {
    item = pair_item = "A";
  }
  if (per_row)
    n = std::max<i8b>(*per_row, 1); // a repeat count of 0 would make the format invalid

  // Checked before the pair form, so an empty first vector prints "None" even when the second one
  // holds elements.
  if (vec.empty()) {
    out += " None\n";
    return;
  }
  // Pairs are numbered from 1 and stop at the shorter vector, so sizes 5 and 3 give three pairs;
  // the rest of the longer one is not shown.
  if (vec2 != nullptr) {
    const std::string fmt = "(I3,2(1X," + std::string(pair_item) + "))";
    const std::size_t m = std::min(vec.size(), vec2->size());
    for (std::size_t i = 0; i < m; ++i)
      write_formatted(fmt, {static_cast<i8b>(i + 1), item_of(vec[i]), item_of((*vec2)[i])}, out);
    return;
  }
  // For reals with a label of up to 15 characters the format is
  // "(10(1X,E11.4),:,/,(:,17X,10(1X,E11.4)))". The first line follows the label; after that
  // Fortran format reversion repeats the last inner group, which skips the 17 columns under the
  // label. The colon stops the output when the elements run out, so exactly 10 values leave no
  // empty second line. A `w` of 0 leaves the X edit out.
  const std::string group = num(n) + "(1X," + std::string(item) + ")";
  const std::string fmt = "(" + group + ",:,/,(:," + (w > 0 ? num(w) + "X," : "") + group + "))";
  write_elements(fmt, vec, out);
}

// How the allocatable and pointer forms differ.
struct presence_style {
  std::string_view absent, present;
  bool label_width_as_skip;     // one vector: continuation lines under the label's width
  bool label_width_after_state; // after a state line as well
};
// The styles differ in where continuation lines start. With a label of up to 15 characters a lone
// allocatable vector skips 17 columns there, a pointer vector 10. After a state line the real
// style keeps the 17, and the other two use 10.
constexpr presence_style allocatable_style{"Not allocated", "Allocated", true, false};
constexpr presence_style allocatable_real_style{"Not allocated", "Allocated", true, true};
constexpr presence_style pointer_style{"Not associated", "Associated", false, false};

// The allocatable and pointer forms: the state of each vector first, then the plain form.
template <class T>
void vector_presence_into(std::string &out, std::string_view label,
                          const std::optional<std::span<const T>> &vec, i8b level, bool size_only,
                          bool with_vec2, const std::optional<std::span<const T>> &vec2,
                          const presence_style &st) {
  i8b w = 10;
  if (const i8b lw = label_into(out, label, level); lw >= 0 && st.label_width_as_skip)
    w = lw;
  const i8b after_state = st.label_width_after_state ? w : 10;
  // The first state is padded to the longer word plus 3, so the second one starts in the same
  // column whichever word comes first: "Not allocated" has 13 characters and the field 16.
  const auto state = [&](bool first, bool second) {
    std::string a(first ? st.present : st.absent);
    a.resize(st.absent.size() + 3, ' ');
    out += ' ' + a + std::string(second ? st.present : st.absent) + '\n';
  };
  // `with_vec2` separates a second vector that was not asked for from one that was asked for and
  // is absent; only the latter can lead to a state line.
  if (!with_vec2) {
    if (vec)
      vector_into<T>(out, "", *vec, level, size_only, w, nullptr, {});
    else
      out += ' ' + std::string(st.absent) + '\n';
    return;
  }
  // The label is already written, so the empty label passed on makes `vector_into` fall back to
  // the `w` given here.
  if (vec && vec2) {
    vector_into<T>(out, "", *vec, level, size_only, w, &*vec2, {});
    return;
  }
  // At this point at least one vector is missing, so no more than one of the two dumps below runs.
  state(vec.has_value(), vec2.has_value());
  if (vec)
    vector_into<T>(out, "", *vec, level, size_only, after_state, nullptr, {});
  if (vec2)
    vector_into<T>(out, "", *vec2, level, size_only, after_state, nullptr, {});
}

template <class T> std::optional<std::span<const T>> view_of(const farray1<T> *a) {
  // A null pointer and an unallocated array both become an empty optional; `vector_alloc` passes
  // `vec2 != nullptr` beside it so that the two can still be told apart.
  if (a == nullptr || !a->allocated())
    return std::nullopt;
  return std::span<const T>(a->storage());
}

template <class T>
void vector_noalloc(std::string_view label, std::span<const T> vec, i8b level, bool size_only, i8b skip,
                    const std::optional<std::span<const T>> &vec2, std::optional<i8b> per_row) {
  write_dump(unit_stdout, [&](std::string &out) {
    vector_into<T>(out, label, vec, level, size_only, skip, vec2 ? &*vec2 : nullptr, per_row);
  });
}

template <class T>
void vector_alloc(std::string_view label, const farray1<T> &vec, i8b level, bool size_only,
                  const farray1<T> *vec2, const presence_style &st) {
  write_dump(unit_stdout, [&](std::string &out) {
    vector_presence_into<T>(out, label, view_of(&vec), level, size_only, vec2 != nullptr, view_of(vec2), st);
  });
}

template <class T>
void vector_pointer(std::string_view label, const std::optional<std::span<const T>> &vec, i8b level,
                    bool size_only, const std::optional<std::span<const T>> *vec2) {
  write_dump(unit_stdout, [&](std::string &out) {
    // A null `vec2` means no second vector, whereas a pointer to an empty optional means one that
    // is not associated; both arrive as an empty optional, told apart by the flag.
    vector_presence_into<T>(out, label, vec, level, size_only, vec2 != nullptr,
                            vec2 ? *vec2 : std::optional<std::span<const T>>{}, pointer_style);
  });
}

// ---- Scalars ----

template <class F> void scalar_line(std::string_view label, i8b level, F &&values) {
  write_dump(unit_stdout, [&](std::string &out) {
    label_into(out, label, level);
    values(out);
    out += '\n';
  });
}

} // namespace

// ---- Dump lines ----

i4b debug_channel() {
  return unit_stdout;
}

void flush_debug_channel(i4b unit) {
  io_flush(unit);
}

std::string dbg_dump_indent(i8b level) {
  std::string s;
  indent_into(s, level);
  return s;
}

void dbg_dump_label(std::string_view label, i8b level, i8b *width_out, bool new_line,
                    std::string_view separator, i4b unit) {
  write_dump(unit, [&](std::string &out) {
    const i8b w = label_into(out, label, level, new_line, separator);
    // `width_out` keeps its old value when the label is blank, so a caller that reads it has to
    // set it beforehand.
    if (w < 0)
      return;
    if (width_out != nullptr)
      *width_out = w;
  });
}

void dbg_dump_truncated_message(bool truncated, i8b level) {
  if (!truncated)
    return;
  write_dump(unit_stdout, [&](std::string &out) {
    indent_into(out, level);
    out += truncated_note;
    out += '\n';
  });
}

void get_row_label(std::string &row_format, std::string &header_skip,
                   std::optional<std::span<const std::string>> row_labels) {
  // Without labels the row number takes I5 and 3X, 8 columns, and `header_skip` matches them. With
  // a longest label of 12 characters the pair is "A12,3X" and "15X". Both must stay equally wide,
  // or continuation lines would shift against the first line.
  if (!row_labels) {
    row_format = "I5,3X";
    header_skip = "8X";
    return;
  }
  std::size_t l = 0;
  for (const std::string &s : *row_labels)
    l = std::max(l, rtrim_view(s).size());
  row_format = "A" + num(static_cast<i8b>(l)) + ",3X";
  header_skip = num(static_cast<i8b>(l) + 3) + "X";
}

void dump_title(std::optional<std::string_view> title, bool with_dots, bool closing, i8b level, i4b unit) {
  if (!title)
    return;
  write_dump(unit, [&](std::string &out) { title_into(out, *title, with_dots, closing, level); });
  // A closing title ends a dump, so the unit is flushed, with or without dots; with no title given
  // neither the line nor the flush happens.
  if (closing)
    io_flush(unit);
}

// Builds a format of the same shape as the one in `vector_into`, with an optional prefix that is
// printed once and whose width indents the continuation lines. `vector_format(10, "I5", "KEYD: ")`
// gives "('KEYD: ',10(1X,I5),:,/,(6X,10(1X,I5)))". `per_row` goes in as it is, so it must be at
// least 1.
std::string vector_format(i8b per_row, std::optional<std::string_view> item_format,
                          std::optional<std::string_view> prefix, std::optional<i8b> prefix_width) {
  const std::string item(item_format ? *item_format : "I5");
  std::string used;
  i8b skip = 0;
  if (prefix) {
    // A caller that passes the width also promises that the prefix is a valid edit descriptor; it
    // is neither tested nor quoted.
    if (prefix_width) {
      used = rtrim_view(*prefix);
      skip = *prefix_width;
    } else {
      // Measure the printed width of the prefix between two markers. A prefix that does not work as
      // a descriptor is written as a literal (quotes inside it doubled, so that the literal holds).
      const auto measure = [](const std::string &p, std::optional<fmt_item> sample, i8b &width) {
        // For the prefix "I5" the trial line is "X    1X", 7 characters, so the width is 5. The
        // closing marker keeps trailing blanks of the prefix from being trimmed away.
        const fortran_format trial("(A," + p + ",A)");
        std::string t;
        const int st = sample ? write_formatted(trial, {"X", *sample, "X"}, t, false)
                              : write_formatted(trial, {"X", "X"}, t, false);
        if (!trial.ok() || st != fmt_ok)
          return false;
        width = static_cast<i8b>(rtrim_view(t).size()) - 2;
        return true;
      };
      const std::string_view p = *prefix;
      // The first letter picks a sample value that suits the edit; a quoted literal needs none.
      // Anything else counts as unknown and goes straight to the literal branch. A word such as
      // "FACTOR" starts like an F edit, and then the trial has to reject it.
      const char c = p.empty() ? ' ' : p.front();
      std::optional<fmt_item> sample;
      bool known = true;
      if (c == 'I' || c == 'i')
        sample = fmt_item(i8b{1});
      else if (c == 'E' || c == 'F' || c == 'e' || c == 'f')
        sample = fmt_item(1.0);
      else if (c == 'A' || c == 'a')
        sample = fmt_item("A");
      else if (c != '\'' && c != '"')
        known = false;
      used = rtrim_view(p);
      if (!known || !measure(used, sample, skip)) {
        used = "'";
        // The literal is built from the untrimmed prefix, so the blank at the end of "KEYD: "
        // stays.
        for (const char ch : p) {
          if (ch == '\'')
            used += '\'';
          used += ch;
        }
        used += '\'';
        // If even the literal cannot be measured, continuation lines are indented by 9.
        if (!measure(used, std::nullopt, skip))
          skip = 9;
      }
    }
  }
  const std::string group = num(per_row) + "(1X," + item + ")";
  std::string f = "(";
  if (prefix)
    f += used + ",";
  f += group + ",:,/,(" + (skip > 0 ? num(skip) + "X," : "") + group + "))";
  return f;
}

// ---- Scalars ----

void pp_dump_character_scalar(std::string_view label, const std::optional<std::string> &text, i8b level,
                              const std::optional<std::string> *text2) {
  scalar_line(label, level, [&](std::string &out) {
    const auto one = [&](const std::optional<std::string> &t) {
      out += ' ';
      out += t ? rtrim_view(*t) : std::string_view("Not allocated");
    };
    one(text);
    // A null `text2` prints one value; a pointer to an empty optional prints "Not allocated" as
    // the second.
    if (text2 != nullptr)
      one(*text2);
  });
}

void pp_dump_character_scalar_noalloc(std::string_view label, std::string_view text, i8b level,
                                      std::optional<std::string_view> text2) {
  scalar_line(label, level, [&](std::string &out) {
    out += ' ';
    out += rtrim_view(text);
    if (text2) {
      out += ' ';
      out += rtrim_view(*text2);
    }
  });
}

void pp_dump_integer_i4b_scalar(std::string_view label, i4b value, i8b level, std::optional<i4b> value2) {
  pp_dump_integer_i8b_scalar(label, value, level, value2 ? std::optional<i8b>(*value2) : std::nullopt);
}

void pp_dump_integer_i8b_scalar(std::string_view label, i8b value, i8b level, std::optional<i8b> value2) {
  scalar_line(label, level, [&](std::string &out) {
    out += ' ';
    int_into(out, value);
    if (value2) {
      out += ' ';
      int_into(out, *value2);
    }
  });
}

void pp_dump_real_scalar(std::string_view label, wp value, i8b level, std::optional<wp> value2) {
  scalar_line(label, level, [&](std::string &out) {
    out += ' ';
    real_into(out, value);
    if (value2) {
      out += ' ';
      real_into(out, *value2);
    }
  });
}

void pp_dump_logical_scalar(std::string_view label, bool value, i8b level, std::optional<bool> value2) {
  scalar_line(label, level, [&](std::string &out) {
    out += value ? " T" : " F";
    if (value2)
      out += *value2 ? " T" : " F";
  });
}

// ---- Vectors ----

void pp_dump_integer_i4b_vector_noalloc(std::string_view label, std::span<const i4b> vec, i8b level,
                                        bool size_only, i8b skip, std::optional<std::span<const i4b>> vec2,
                                        std::optional<i8b> per_row) {
  vector_noalloc<i4b>(label, vec, level, size_only, skip, vec2, per_row);
}
void pp_dump_integer_i8b_vector_noalloc(std::string_view label, std::span<const i8b> vec, i8b level,
                                        bool size_only, i8b skip, std::optional<std::span<const i8b>> vec2,
                                        std::optional<i8b> per_row) {
  vector_noalloc<i8b>(label, vec, level, size_only, skip, vec2, per_row);
}
void pp_dump_real_vector_noalloc(std::string_view label, std::span<const wp> vec, i8b level, bool size_only,
                                 i8b skip, std::optional<std::span<const wp>> vec2,
                                 std::optional<i8b> per_row) {
  vector_noalloc<wp>(label, vec, level, size_only, skip, vec2, per_row);
}
void pp_dump_char_vector_noalloc(std::string_view label, std::span<const std::string> vec, i8b level,
                                 bool size_only, i8b skip, std::optional<std::span<const std::string>> vec2,
                                 std::optional<i8b> per_row) {
  vector_noalloc<std::string>(label, vec, level, size_only, skip, vec2, per_row);
}

void pp_dump_integer_i4b_vector(std::string_view label, const farray1<i4b> &vec, i8b level, bool size_only,
                                const farray1<i4b> *vec2) {
  vector_alloc(label, vec, level, size_only, vec2, allocatable_style);
}
void pp_dump_integer_i8b_vector(std::string_view label, const farray1<i8b> &vec, i8b level, bool size_only,
                                const farray1<i8b> *vec2) {
  vector_alloc(label, vec, level, size_only, vec2, allocatable_style);
}
void pp_dump_real_vector(std::string_view label, const farray1<wp> &vec, i8b level, bool size_only,
                         const farray1<wp> *vec2) {
  vector_alloc(label, vec, level, size_only, vec2, allocatable_real_style);
}

void pp_dump_char_vector(std::string_view label, const farray1<std::string> *vec_a,
                         const farray1<std::string> *vec_b, i8b level, bool size_only) {
  write_dump(unit_stdout, [&](std::string &out) {
    i8b w = 10;
    if (const i8b lw = label_into(out, label, level); lw >= 0)
      w = lw;
    // One vector is dumped: `vec_a` when it is given, whatever its state, otherwise `vec_b`. An
    // unallocated `vec_a` therefore prints "Not allocated" even if `vec_b` holds texts.
    const farray1<std::string> *v = vec_a != nullptr ? vec_a : vec_b;
    if (v == nullptr)
      out += " No arguments supplied to print\n";
    else if (!v->allocated())
      out += " Not allocated\n";
    else
      vector_into<std::string>(out, "", v->storage(), level, size_only, w, nullptr, {});
  });
}

void pp_dump_integer_i4b_vector_pointer(std::string_view label, std::optional<std::span<const i4b>> vec,
                                        i8b level, bool size_only,
                                        const std::optional<std::span<const i4b>> *vec2) {
  vector_pointer<i4b>(label, vec, level, size_only, vec2);
}
void pp_dump_integer_i8b_vector_pointer(std::string_view label, std::optional<std::span<const i8b>> vec,
                                        i8b level, bool size_only,
                                        const std::optional<std::span<const i8b>> *vec2) {
  vector_pointer<i8b>(label, vec, level, size_only, vec2);
}
void pp_dump_real_vector_pointer(std::string_view label, std::optional<std::span<const wp>> vec, i8b level,
                                 bool size_only, const std::optional<std::span<const wp>> *vec2) {
  vector_pointer<wp>(label, vec, level, size_only, vec2);
}

void pp_dump_string_vector(std::string_view label, const farray1<string_array_element> &vec, i8b level,
                           bool size_only, std::optional<i8b> limit,
                           const farray1<string_array_element> *vec2) {
  write_dump(unit_stdout, [&](std::string &out) {
    label_into(out, label, level);
    const i8b n = vec.allocated() ? vec.size() : 0;
    const i8b n2 = vec2 != nullptr && vec2->allocated() ? vec2->size() : 0;
    if (size_only) {
      out += " is of size ";
      int_into(out, n);
      if (vec2 != nullptr) {
        out += " and ";
        int_into(out, n2);
      }
      out += '\n';
      return;
    }
    // With 8 elements, a limit of 5 and a second vector of 3, three rows are printed. A limit of 0
    // or less, an empty vector or an unallocated second one ends in "No data to print".
    i8b rows = n;
    if (limit)
      rows = std::min(rows, *limit);
    if (vec2 != nullptr)
      rows = std::min(rows, n2);
    if (rows <= 0) {
      out += " No data to print\n";
      return;
    }
    out += '\n';
    static const fortran_format row("(A,1X,I3,1X,A)");
    static const fortran_format pair("(A,1X,I3,1X,A,1X,A)");
    const std::string indent = dbg_dump_indent(level);
    const auto text = [](const farray1<string_array_element> &v, i8b i) -> std::string_view {
      // `i` counts from 1, so the array's lower bound is added to reach the element whatever that
      // bound is.
      const auto &t = v(v.lbound() + i - 1).text;
      return t ? std::string_view(*t) : std::string_view("<not allocated>");
    };
    for (i8b i = 1; i <= rows; ++i) {
      if (vec2 != nullptr)
        write_formatted(pair, {indent, i, text(vec, i), text(*vec2, i)}, out);
      else
        write_formatted(row, {indent, i, text(vec, i)}, out);
    }
  });
}

namespace debug_detail {

void logical_vector_noalloc(std::string_view label, const logical_vec &vec, i8b level, bool size_only,
                            i8b skip, const logical_vec *vec2, std::optional<i8b> per_row) {
  write_dump(unit_stdout, [&](std::string &out) {
    // `v2` must live until `vector_into` returns, because its address is what tells that a second
    // vector exists.
    const std::span<const logical_t> v2 =
        vec2 ? std::span<const logical_t>(*vec2) : std::span<const logical_t>();
    vector_into<logical_t>(out, label, vec, level, size_only, skip, vec2 ? &v2 : nullptr, per_row);
  });
}

void logical_vector(std::string_view label, const std::optional<logical_vec> &vec, i8b level, bool size_only,
                    bool with_vec2, const std::optional<logical_vec> &vec2) {
  const auto view = [](const std::optional<logical_vec> &v) {
    return v ? std::optional<std::span<const logical_t>>(*v) : std::nullopt;
  };
  write_dump(unit_stdout, [&](std::string &out) {
    vector_presence_into<logical_t>(out, label, view(vec), level, size_only, with_vec2, view(vec2),
                                    allocatable_style);
  });
}

} // namespace debug_detail

// ---- Reading dump lines back ----

namespace {

// One list-directed read of the label word and colon (unless `with_label` is false) and the targets.
template <class T> int read_dump_values(i4b unit, std::span<T> targets, bool with_label) {
  // The label and its colon are read as two words and thrown away. List-directed input ends a word
  // at a blank, so the label has to be a single word: "NROW            : 5" gives "NROW", ":" and
  // the value 5.
  std::string word, colon;
  std::vector<read_item> items;
  items.reserve(targets.size() + 2);
  if (with_label) {
    items.emplace_back(word);
    items.emplace_back(colon);
  }
  for (T &t : targets)
    items.emplace_back(t);
  // With no label and no targets nothing is read, so the unit stays at its line.
  if (items.empty())
    return fmt_ok;
  unit_lines lines(unit);
  return read_list(lines, std::span<const read_item>(items));
}

template <class T> int read_dump_vector(i4b unit, i8b n, std::span<T> values, bool with_label) {
  // A negative `n` reads like 0: a label is still consumed but no value is set. An `n` beyond the
  // span is refused before anything is read, so the unit keeps its position.
  const std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (m > values.size())
    return fmt_item_mismatch;
  return read_dump_values(unit, values.first(m), with_label);
}

} // namespace

int pp_read_character_scalar(i4b unit, std::string &text, bool with_label) {
  // A scalar is read as a span of one element over the caller's variable, so scalars and vectors
  // share one reader.
  return read_dump_values(unit, std::span<std::string>(&text, 1), with_label);
}
int pp_read_integer_i4b_scalar(i4b unit, i4b &value, bool with_label) {
  return read_dump_values(unit, std::span<i4b>(&value, 1), with_label);
}
int pp_read_integer_i8b_scalar(i4b unit, i8b &value, bool with_label) {
  return read_dump_values(unit, std::span<i8b>(&value, 1), with_label);
}
int pp_read_real_scalar(i4b unit, wp &value, bool with_label) {
  return read_dump_values(unit, std::span<wp>(&value, 1), with_label);
}
int pp_read_logical_scalar(i4b unit, bool &value, bool with_label) {
  return read_dump_values(unit, std::span<bool>(&value, 1), with_label);
}
int pp_read_logical_vector(i4b unit, i8b n, std::span<bool> values, bool with_label) {
  return read_dump_vector(unit, n, values, with_label);
}
int pp_read_integer_i4b_vector(i4b unit, i8b n, std::span<i4b> values, bool with_label) {
  return read_dump_vector(unit, n, values, with_label);
}
int pp_read_integer_i8b_vector(i4b unit, i8b n, std::span<i8b> values, bool with_label) {
  return read_dump_vector(unit, n, values, with_label);
}
int pp_read_real_vector(i4b unit, i8b n, std::span<wp> values, bool with_label) {
  return read_dump_vector(unit, n, values, with_label);
}

// ---- Sparse matrices and the model-term table ----

namespace {

// The stored entries of one row: positions first..last (1-based) of `indices`, empty when last <
// first. A row runs from keyd(i) + 1 while the column indices increase, never past nnz.
struct ccs_walk {
  std::span<const i8b> indices, keyd;
  i8b nnz;

  // With indices {1, 3, 2}, keyd {0, 2} and nnz 3, row 1 starts at position 1, takes the 3 after
  // the 1 and stops before the 2, giving {1, 2}; row 2 gives {3, 3}. {1, 0} stands for an empty
  // row, so a loop from first to last does not run.
  std::pair<i8b, i8b> row(i8b i) const {
    if (i < 1 || i > static_cast<i8b>(keyd.size()))
      return {1, 0};
    const i8b p = keyd[static_cast<std::size_t>(i - 1)] + 1;
    // The bounds are tested before `at(p)`, which reads the array unchecked. A first column index
    // of 0 or less marks the row as empty, so a column taken from the walk is at least 1.
    if (p < 1 || p > nnz || at(p) <= 0)
      return {1, 0};
    i8b q = p;
    while (q < nnz && at(q + 1) > at(q))
      ++q;
    return {p, q};
  }
  i8b at(i8b p) const { return indices[static_cast<std::size_t>(p - 1)]; }
};

void int_line(std::string &out, std::string_view text, i8b v) {
  out += text;
  int_into(out, v);
  out += '\n';
}

void ccs_dense(std::string &out, i8b nrow, i8b rows, const ccs_walk &walk, std::span<const wp> values,
               std::optional<std::string_view> title, std::string_view real_format,
               std::string_view int_format, i8b per_row) {
  // No column count is passed in, so the largest stored column index sets the width; columns
  // beyond it are not shown.
  i8b cols = 0;
  for (i8b p = 1; p <= walk.nnz; ++p)
    cols = std::max(cols, walk.at(p));
  if (title)
    title_into(out, *title, false, false, 0);
  int_line(out, "NROW: ", nrow);
  // `rows` is already limited to the size of `keyd`, which makes the call of `first` valid; the
  // NROW line above shows the count as the caller gave it.
  write_formatted(vector_format(per_row, int_format, "KEYD: "),
                  walk.keyd.first(static_cast<std::size_t>(rows)), out);
  const std::string row_fmt = vector_format(per_row, real_format, int_format);
  std::vector<fmt_item> items;
  for (i8b i = 1; i <= rows; ++i) {
    // Slot 0 holds the row number, so a 1-based column index is also its slot. Positions without a
    // stored entry keep the 0.0 they start with.
    items.assign(static_cast<std::size_t>(cols) + 1, fmt_item(0.0));
    items[0] = fmt_item(i);
    const auto [p, q] = walk.row(i);
    for (i8b k = p; k <= q; ++k)
      items[static_cast<std::size_t>(walk.at(k))] = fmt_item(values[static_cast<std::size_t>(k - 1)]);
    write_formatted(row_fmt, items, out);
  }
}

void ccs_sparse(std::string &out, i8b nrow, i8b rows, const ccs_walk &walk, std::span<const wp> values,
                std::optional<std::string_view> title, std::string_view real_format,
                std::optional<std::string_view> int_format, i8b nnz_shown) {
  std::string index_fmt, entry_fmt;
  if (int_format) {
    index_fmt = entry_fmt = *int_format;
  } else {
    // The index width serves rows and columns alike. With 120 rows, no larger column and 1500
    // entries the line format is "(I4, 1X,2(1X,I3),F12.3)". The minimum of 1 keeps the width valid
    // for zero or negative counts.
    i8b largest = nrow;
    for (i8b i = 1; i <= rows; ++i) {
      const auto [p, q] = walk.row(i);
      for (i8b k = p; k <= q; ++k)
        largest = std::max(largest, walk.at(k));
    }
    index_fmt = "I" + num(digits(magnitude(std::max<i8b>(largest, 1))));
    entry_fmt = "I" + num(digits(magnitude(std::max<i8b>(nnz_shown, 1))));
  }
  const std::string fmt = "(" + entry_fmt + ", 1X,2(1X," + index_fmt + ")," + std::string(real_format) + ")";
  if (title)
    title_into(out, *title, false, false, 0);
  int_line(out, "NROW: ", nrow);
  int_line(out, "LYXZ: ", nnz_shown);
  // `k` numbers the printed entries and not their place in the arrays, so it runs without gaps
  // across the rows.
  i8b k = 0;
  for (i8b i = 1; i <= rows; ++i) {
    const auto [p, q] = walk.row(i);
    for (i8b e = p; e <= q; ++e)
      write_formatted(fmt, {++k, i, walk.at(e), values[static_cast<std::size_t>(e - 1)]}, out);
  }
}

// The header and one line per term of the model-term table: names right-aligned in the width of the
// longest, FLEVEL and INTER in the width of the largest |FLEVEL| with a sign, at least 5.
void term_table_into(std::string &out, i8b nterms, std::span<const std::string> names,
                     std::span<const i8b> flevel, std::span<const i8b> nlev, const farray2<i8b> &inter,
                     const std::optional<std::span<const wp>> &faconst) {
  // The table needs four rows of `inter`; with fewer, or with an unallocated array, the term count
  // becomes 0 and only the header is printed. Otherwise the shortest of the arrays limits the
  // terms.
  const i8b inter_terms = inter.allocated() && inter.extent(1) >= 4 ? inter.extent(2) : 0;
  const i8b n =
      std::max<i8b>(0, std::min({nterms, static_cast<i8b>(names.size()), static_cast<i8b>(flevel.size()),
                                 static_cast<i8b>(nlev.size()), inter_terms}));
  std::size_t name_w = 1;
  std::uint64_t largest = 0;
  for (i8b i = 0; i < n; ++i) {
    name_w = std::max(name_w, rtrim_view(names[static_cast<std::size_t>(i)]).size());
    largest = std::max(largest, magnitude(flevel[static_cast<std::size_t>(i)]));
  }
  // A largest |FLEVEL| of 123456 has 6 digits and gives a width of 7 with the sign. The header
  // then has 2 blanks before its 6-character field and 1 after; at the least width of 5 it has 1
  // and 1.
  const i8b h_all = std::max<i8b>(5, largest == 0 ? 1 : digits(largest) + 1);
  const i8b lo = (h_all - 5) / 2 + 1;
  const i8b hi = std::max<i8b>(h_all - 5 - lo, 0) + 1;
  const std::string w = num(static_cast<i8b>(name_w)), h = num(h_all), l = num(lo) + "X", r = num(hi) + "X";

  write_formatted("(5X,3X,A" + w + ",1X,1X," + l + ",A6," + r + ",1X,A4,5X," + l + ",A15," + r + ",5X)",
                  {"FACTOR", "FLEVEL", "NLEV", "INTER"}, out, !faconst);
  // The format call above leaves its line open when this column follows. 13 blanks and the 7
  // letters of FACONST take 20 columns, as many as 10X and E10.3 take in the rows below.
  if (faconst)
    out += std::string(13, ' ') + "FACONST\n";

  const std::string row_fmt = "(I5,1X,A,1X,A" + w + ",1X,1X,I" + h + ",1X,I5,5X,4(1X,I" + h + "))";
  static const fortran_format faconst_fmt("(10X,E10.3)");
  // `inter` may have other lower bounds than 1; its first index picks one of the four values and
  // its second the term.
  const i8b c1 = inter.lbound(1), c2 = inter.lbound(2);
  for (i8b i = 1; i <= n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    const i8b t = c2 + i - 1;
    write_formatted(row_fmt,
                    {i, ":", rtrim_view(names[k]), flevel[k], nlev[k], inter(c1, t), inter(c1 + 1, t),
                     inter(c1 + 2, t), inter(c1 + 3, t)},
                    out, !faconst);
    if (!faconst)
      continue;
    // A `faconst` shorter than the table marks the rows it does not reach instead of being read
    // past its end.
    if (k < faconst->size())
      write_formatted(faconst_fmt, {(*faconst)[k]}, out);
    else
      out += " <truncated>\n";
  }
}

} // namespace

void dump_ccs_matrix(i8b nrow, i8b nnz, std::span<const wp> values, std::span<const i8b> indices,
                     std::span<const i8b> keyd, std::optional<std::string_view> title,
                     std::optional<std::string_view> real_format, std::optional<std::string_view> int_format,
                     std::optional<i8b> per_row, bool sparse) {
  // The walk stays inside the arrays the caller holds, whatever nnz and nrow say.
  const i8b stored = std::clamp<i8b>(nnz, 0, static_cast<i8b>(std::min(values.size(), indices.size())));
  const i8b rows = std::clamp<i8b>(nrow, 0, static_cast<i8b>(keyd.size()));
  const ccs_walk walk{indices, keyd, stored};
  const std::string_view rf = real_format ? *real_format : "F12.3";
  write_dump(unit_stdout, [&](std::string &out) {
    if (sparse) {
      // The sparse form gets `nnz` as given, for the LYXZ line and the entry width, while the walk
      // uses the clamped count. `per_row` has no effect here. A missing `int_format` is passed on
      // as missing, so the widths come from the data, whereas the dense form falls back to I5.
      ccs_sparse(out, nrow, rows, walk, values, title, rf, int_format, nnz);
    } else {
      ccs_dense(out, nrow, rows, walk, values, title, rf, int_format ? *int_format : "I5",
                per_row ? std::max<i8b>(*per_row, 1) : 10);
    }
  });
}

void get_ccs_matrix_fmts(std::string *real_out, std::string *int_out, std::optional<std::string_view> real_in,
                         std::optional<std::string_view> int_in, std::optional<i8b> max_value) {
  if (real_out != nullptr)
    *real_out = real_in ? *real_in : "F12.3";
  if (int_out == nullptr)
    return;
  // An explicit format wins over a maximum, and a maximum over the default. A maximum of 1500
  // gives "I4"; zero or a negative one is treated as 1 and gives "I1".
  if (int_in)
    *int_out = *int_in;
  else if (!max_value)
    *int_out = "I5";
  else
    *int_out = "I" + num(digits(magnitude(std::max<i8b>(*max_value, 1))));
}

void dump_term_info(i8b nterms, std::span<const std::string> names, std::span<const i8b> flevel,
                    std::span<const i8b> nlev, const farray2<i8b> &inter,
                    std::optional<std::span<const wp>> faconst, std::optional<i8b> nfactp,
                    std::optional<std::span<const i8b>> neword, std::optional<std::span<const i8b>> submds,
                    std::optional<std::string_view> title, bool with_dots) {
  write_dump(unit_stdout, [&](std::string &out) {
    if (title)
      title_into(out, *title, with_dots, false, 0);
    term_table_into(out, nterms, names, flevel, nlev, inter, faconst);
    if (nfactp)
      int_line(out, "NFACTP = ", *nfactp);
    // Both vectors are cut to one common count. With an `nfactp` of 5, a `neword` of 4 and a
    // `submds` of 6 elements, each of them shows 4 values. Without `nfactp` the count starts from
    // `nterms`.
    i8b e = nfactp ? *nfactp : nterms;
    if (neword)
      e = std::min(e, static_cast<i8b>(neword->size()));
    if (submds)
      e = std::min(e, static_cast<i8b>(submds->size()));
    const std::size_t count = static_cast<std::size_t>(std::max<i8b>(e, 0));
    if (neword)
      write_formatted(vector_format(10, "I5", "NEWORD: "), neword->first(count), out);
    if (submds)
      write_formatted(vector_format(10, "I5", "SUBMDS: "), submds->first(count), out);
    if (title && with_dots)
      title_into(out, *title, true, true, 0);
  });
  io_flush(unit_stdout);
}

// ---- Matrices ----

namespace {

// Output row r (1-based) of a column-major matrix: row r, or column r when transposed.
template <class T> struct matrix_rows {
  const farray2<T> &m;
  bool transposed;

  i8b count() const { return transposed ? m.extent(2) : m.extent(1); }
  i8b length() const { return transposed ? m.extent(1) : m.extent(2); }
  const T &at(i8b r, i8b k) const {
    // Storage runs column by column, so neighbours in an output row lie `rows` apart unless
    // transposed. In a 3 x 2 matrix, transposed row 2 and k = 3 give the offset 1 * 3 + 2 = 5, the
    // last element.
    const T *d = m.data();
    const i8b rows = m.extent(1);
    return transposed ? d[(r - 1) * rows + (k - 1)] : d[(k - 1) * rows + (r - 1)];
  }
};

// Field width and values per line of an integer matrix: W fits the largest magnitude (one more
// than its digit count, below an exact power of ten) and the most negative value; 0 (own width)
// from 16 columns on.
template <class T> std::pair<i8b, i8b> integer_fields(const farray2<T> &m) {
  // The matrix must hold at least one element, since both iterators are dereferenced;
  // `matrix_into` returns before this for an empty one.
  const T *d = m.data();
  const std::size_t n = static_cast<std::size_t>(m.size());
  const auto [lo, hi] = std::minmax_element(d, d + n);
  const std::uint64_t big = std::max(magnitude(*lo), magnitude(*hi));
  if (big == 0)
    return {2, 20};
  // 999 and 1000 both give 3 and thus width 4 with 20 values a line; 1001 gives 4, width 5 and 10
  // a line. With -1000 as the smallest value the sign raises the width to 5.
  const i8b dd = static_cast<i8b>(std::ceil(std::log10(static_cast<double>(big))));
  i8b w = dd + 1;
  if (*lo < 0)
    w = std::max(w, digits(magnitude(*lo)) + 1);
  if (dd <= 3)
    return {w, 20};
  return {w >= 16 ? 0 : w, 10};
}

// The plain numeric dump: label line (with " (transposed)"), then the output rows.
template <class T>
void matrix_into(std::string &out, std::string_view label, const farray2<T> &m, i8b level, bool size_only,
                 bool transposed, const std::optional<std::span<const std::string>> &row_labels) {
  // `matrix_pointer` has written the label itself and passes a blank one, so no " (transposed)"
  // appears in that form.
  if (!is_blank(label))
    label_into(out, transposed ? std::string(label) + " (transposed)" : std::string(label), level);
  const i8b nr = m.extent(1), nc = m.extent(2);
  if (size_only) {
    out += " is of size ";
    int_into(out, nr);
    out += 'x';
    int_into(out, nc);
    out += '\n';
    return;
  }
  if (nr == 0 || nc == 0) {
    out += " None\n";
    return;
  }
  out += '\n';

  std::string row_format, header_skip;
  get_row_label(row_format, header_skip, row_labels);
  std::string field;
  i8b per_line = 10;
  if constexpr (std::is_same_v<T, wp>) {
    field = "(1X,E11.4)";
  } else {
    const auto [w, count] = integer_fields(m);
    field = "(1X,I" + num(w) + ")";
    per_line = count;
  }
  // For reals without row labels the format becomes
  // "(I5,3X,10(1X,E11.4),:,/,(:,8X,10(1X,E11.4)))". Format reversion repeats the inner group for
  // long rows, indented by the width of the row label.
  const std::string group = num(per_line) + field;
  const std::string fmt = "(" + row_format + "," + group + ",:,/,(:," + header_skip + "," + group + "))";

  const matrix_rows<T> rows{m, transposed};
  i8b shown = rows.count();
  std::vector<std::string> labels;
  if (row_labels) {
    // Each label left-aligned in the width of the longest one.
    std::size_t l = 0;
    for (const std::string &s : *row_labels)
      l = std::max(l, rtrim_view(s).size());
    // Rows without a label are not printed: 10 rows and 4 labels show 4 rows and then the
    // truncation note.
    shown = std::min<i8b>(shown, static_cast<i8b>(row_labels->size()));
    labels.reserve(static_cast<std::size_t>(shown));
    for (i8b r = 0; r < shown; ++r) {
      labels.emplace_back(rtrim_view((*row_labels)[static_cast<std::size_t>(r)]));
      // The padding is needed because an A edit wider than its text right-aligns it.
      labels.back().resize(l, ' ');
    }
  }
  std::vector<fmt_item> items;
  for (i8b r = 1; r <= shown; ++r) {
    items.clear();
    items.push_back(row_labels ? fmt_item(labels[static_cast<std::size_t>(r - 1)]) : fmt_item(r));
    for (i8b k = 1; k <= rows.length(); ++k)
      items.push_back(fmt_item(rows.at(r, k)));
    write_formatted(fmt, items, out);
  }
  if (shown < rows.count()) {
    indent_into(out, level);
    out += truncated_note;
    out += '\n';
  }
}

template <class T>
void matrix_noalloc(std::string_view label, const farray2<T> &m, i8b level, bool size_only, bool transposed,
                    const std::optional<std::span<const std::string>> &row_labels) {
  write_dump(unit_stdout,
             [&](std::string &out) { matrix_into(out, label, m, level, size_only, transposed, row_labels); });
}

template <class T>
void matrix_alloc(std::string_view label, const farray2<T> &m, i8b level, bool size_only, bool transposed,
                  const std::optional<std::span<const std::string>> &row_labels) {
  write_dump(unit_stdout, [&](std::string &out) {
    if (m.allocated()) {
      matrix_into(out, label, m, level, size_only, transposed, row_labels);
    } else {
      label_into(out, label, level);
      out += " Not allocated\n";
    }
  });
}

template <class T>
void matrix_pointer(std::string_view label, const farray2<T> *m, i8b level, bool size_only, bool transposed,
                    const std::optional<std::span<const std::string>> &row_labels) {
  write_dump(unit_stdout, [&](std::string &out) {
    label_into(out, label, level);
    if (m != nullptr)
      matrix_into(out, "", *m, level, size_only, transposed, row_labels);
    else
      out += " Not associated\n";
  });
}

// Reads n_rows x n_cols values (columns first when transposed), each row from a new line.
template <class T>
int read_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<T> &m, bool with_label, bool transposed,
                bool with_row_labels) {
  // The counts may be smaller than the matrix, in which case its upper left block is filled;
  // larger or negative ones are refused before the unit is touched.
  if (n_rows < 0 || n_cols < 0 || n_rows > m.extent(1) || n_cols > m.extent(2))
    return fmt_item_mismatch;
  std::string line;
  if (with_label)
    if (const int st = io_read_line(unit, line))
      return st;
  const i8b outer = transposed ? n_cols : n_rows, inner = transposed ? n_rows : n_cols;
  // The stride is the extent of the array, not `n_rows`; otherwise a smaller block would land in
  // the wrong columns.
  const i8b ld = m.extent(1);
  unit_lines more(unit);
  std::vector<read_item> items;
  for (i8b a = 0; a < outer; ++a) {
    // A line is taken for each outer row even if it has no values to read, so a later read starts
    // behind them.
    if (const int st = io_read_line(unit, line))
      return st;
    items.clear();
    for (i8b b = 0; b < inner; ++b)
      items.emplace_back(transposed ? m.data()[a * ld + b] : m.data()[b * ld + a]);
    if (inner == 0)
      continue;
    // With row labels the first 100 characters of the line are passed over and the values are read
    // from character 101 on. The minimum keeps `substr` from throwing on a shorter line, which
    // leaves nothing to read there.
    const std::string_view rest =
        with_row_labels ? std::string_view(line).substr(std::min<std::size_t>(100, line.size())) : line;
    if (const int st = read_list(rest, std::span<const read_item>(items), &more))
      return st;
  }
  return fmt_ok;
}

} // namespace

void pp_dump_integer_i4b_matrix_noalloc(std::string_view label, const farray2<i4b> &matrix, i8b level,
                                        bool size_only, bool transposed,
                                        std::optional<std::span<const std::string>> row_labels) {
  matrix_noalloc(label, matrix, level, size_only, transposed, row_labels);
}
void pp_dump_integer_i8b_matrix_noalloc(std::string_view label, const farray2<i8b> &matrix, i8b level,
                                        bool size_only, bool transposed,
                                        std::optional<std::span<const std::string>> row_labels) {
  matrix_noalloc(label, matrix, level, size_only, transposed, row_labels);
}
void pp_dump_real_matrix_noalloc(std::string_view label, const farray2<wp> &matrix, i8b level, bool size_only,
                                 bool transposed, std::optional<std::span<const std::string>> row_labels) {
  matrix_noalloc(label, matrix, level, size_only, transposed, row_labels);
}

void pp_dump_integer_i4b_matrix(std::string_view label, const farray2<i4b> &matrix, i8b level, bool size_only,
                                bool transposed, std::optional<std::span<const std::string>> row_labels) {
  matrix_alloc(label, matrix, level, size_only, transposed, row_labels);
}
void pp_dump_integer_i8b_matrix(std::string_view label, const farray2<i8b> &matrix, i8b level, bool size_only,
                                bool transposed, std::optional<std::span<const std::string>> row_labels) {
  matrix_alloc(label, matrix, level, size_only, transposed, row_labels);
}
void pp_dump_real_matrix(std::string_view label, const farray2<wp> &matrix, i8b level, bool size_only,
                         bool transposed, std::optional<std::span<const std::string>> row_labels) {
  matrix_alloc(label, matrix, level, size_only, transposed, row_labels);
}

void pp_dump_integer_i4b_matrix_pointer(std::string_view label, const farray2<i4b> *matrix, i8b level,
                                        bool size_only, bool transposed,
                                        std::optional<std::span<const std::string>> row_labels) {
  matrix_pointer(label, matrix, level, size_only, transposed, row_labels);
}
void pp_dump_integer_i8b_matrix_pointer(std::string_view label, const farray2<i8b> *matrix, i8b level,
                                        bool size_only, bool transposed,
                                        std::optional<std::span<const std::string>> row_labels) {
  matrix_pointer(label, matrix, level, size_only, transposed, row_labels);
}
void pp_dump_real_matrix_pointer(std::string_view label, const farray2<wp> *matrix, i8b level, bool size_only,
                                 bool transposed, std::optional<std::span<const std::string>> row_labels) {
  matrix_pointer(label, matrix, level, size_only, transposed, row_labels);
}

// ---- String matrices ----

namespace {

constexpr std::string_view unset_text = "<not allocated>";

// An unset element is shown as a text of 15 characters, which also counts when the column widths
// are measured.
std::string_view text_at(const string_array &a, i8b k) {
  const auto &t = a.elements(a.elements.lbound() + k - 1).text;
  return t ? std::string_view(*t) : unset_text;
}

void right_aligned(std::string &out, std::string_view t, std::size_t width) {
  if (t.size() < width)
    out.append(width - t.size(), ' ');
  out += t;
}

void string_matrix_into(std::string &out, std::string_view label, std::span<const string_array> rows,
                        i8b level, bool size_only, bool transposed) {
  if (!is_blank(label))
    label_into(out, transposed ? std::string(label) + " (transposed)" : std::string(label), level);
  const i8b n = static_cast<i8b>(rows.size());
  i8b smallest = 0, largest = 0;
  for (std::size_t e = 0; e < rows.size(); ++e) {
    const i8b size = rows[e].sat_size();
    // The first entry sets the minimum; starting from 0 alone would make the minimum 0 for every
    // input.
    smallest = e == 0 ? size : std::min(smallest, size);
    largest = std::max(largest, size);
  }
  if (size_only) {
    out += " is of size ";
    int_into(out, n);
    if (n != 0) {
      out += " minimum column length ";
      int_into(out, smallest);
      out += ", maximum column length ";
      int_into(out, largest);
    }
    out += '\n';
    return;
  }
  if (n == 0) {
    out += " None\n";
    return;
  }
  out += '\n';
  const std::string indent = dbg_dump_indent(level);
  std::vector<std::size_t> widths; // by position, or by entry when transposed
  try {
    // This allocation is caught here so that the label and a message can still come out; in
    // `write_dump` the same failure would suppress the whole dump.
    widths.assign(static_cast<std::size_t>(transposed ? n : largest), 0);
  } catch (const std::bad_alloc &) {
    out += " allocation error in debug utility pp_dump_string_matrix_noalloc\n";
    return;
  }
  for (std::size_t e = 0; e < rows.size(); ++e)
    for (i8b k = 1; k <= rows[e].sat_size(); ++k) {
      // Take the entries {"a", "bbb"} and {"cc"}. The plain form measures by position, giving
      // widths 2 and 3 and the lines " a bbb" and "cc". The transposed form measures by entry,
      // giving widths 3 and 2 and the values "  a cc" and "bbb   ".
      std::size_t &w = widths[transposed ? e : static_cast<std::size_t>(k - 1)];
      w = std::max(w, text_at(rows[e], k).size());
    }
  if (!transposed) {
    for (const string_array &r : rows) {
      out += indent;
      for (i8b k = 1; k <= r.sat_size(); ++k) {
        if (k > 1)
          out += ' ';
        right_aligned(out, text_at(r, k), widths[static_cast<std::size_t>(k - 1)]);
      }
      out += '\n';
    }
    return;
  }
  for (i8b i = 1; i <= largest; ++i) {
    out += indent;
    for (std::size_t e = 0; e < rows.size(); ++e) {
      if (e > 0)
        out += ' ';
      // An entry with no element for this line is filled with blanks, so the entries after it keep
      // their column.
      right_aligned(out, i <= rows[e].sat_size() ? text_at(rows[e], i) : std::string_view(), widths[e]);
    }
    out += " Q\n";
  }
}

} // namespace

void pp_dump_string_matrix_noalloc(std::string_view label, std::span<const string_array> rows, i8b level,
                                   bool size_only, bool transposed) {
  write_dump(unit_stdout,
             [&](std::string &out) { string_matrix_into(out, label, rows, level, size_only, transposed); });
}

void pp_dump_string_matrix(std::string_view label, const farray1<string_array> &rows, i8b level,
                           bool size_only, bool transposed) {
  write_dump(unit_stdout, [&](std::string &out) {
    if (rows.allocated()) {
      string_matrix_into(out, label, rows.storage(), level, size_only, transposed);
    } else {
      label_into(out, label, level);
      out += " Not allocated\n";
    }
  });
}

// The values go straight into the caller's matrix, so after an error status part of it may already
// be overwritten.
int pp_read_integer_i4b_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<i4b> &matrix, bool with_label,
                               bool transposed, bool with_row_labels) {
  return read_matrix(unit, n_rows, n_cols, matrix, with_label, transposed, with_row_labels);
}
int pp_read_integer_i8b_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<i8b> &matrix, bool with_label,
                               bool transposed, bool with_row_labels) {
  return read_matrix(unit, n_rows, n_cols, matrix, with_label, transposed, with_row_labels);
}
int pp_read_real_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<wp> &matrix, bool with_label,
                        bool transposed, bool with_row_labels) {
  return read_matrix(unit, n_rows, n_cols, matrix, with_label, transposed, with_row_labels);
}

} // namespace ondrel
