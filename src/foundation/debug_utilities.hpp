// Debug dumps: one layout for every object dump of the library, written to the debug channel
// (standard output, unit 6).
//
// A dump opens with a title line, writes one labelled line per field at the indentation level the
// caller passes (three blanks per level; nested objects are dumped with the level handed down) and
// closes with a title line:
//
//     dump_title("Model terms", true, false, level);             // "Model terms ..."
//     pp_dump_integer_i8b_scalar("Size", n, level + 1);          // "   Size           : 12"
//     pp_dump_real_vector("Weights", w, level + 1);
//     dump_title("Model terms", true, true, level);              // "... Model terms"
//
// A label line is the indentation, the label left-aligned in 15 columns (a longer label written
// whole), " :", then the value after one blank. Numbers are written through the edit-descriptor
// formatter: integers in their least width, reals as E11.4, logicals as T or F.
//
// Dumps cost nothing unless called: callers ask debug_dump (debug_dump.hpp) first. Formats built
// at run time are compiled once and kept by the formatter. Not for concurrent use: all dumps share
// standard output.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ondrel {

// ---- Dump lines ----

// The unit of the debug channel: 6, standard output.
i4b debug_channel();
void flush_debug_channel(i4b unit = unit_stdout);

// Three blanks per level; empty for a level below 1.
std::string dbg_dump_indent(i8b level = 0);

// Starts a dump line, leaving it open for the value: the indentation of `level`, the label without
// trailing blanks left-aligned in 15 columns (a longer one, or any label with `new_line`, written
// at its own length), then `separator`. `width_out` receives the label's width + 2 (whatever the
// separator's length); the continuation lines of a vector start that far in. With `new_line` the
// line is ended after the separator. A blank label writes nothing and leaves `width_out` alone.
void dbg_dump_label(std::string_view label, i8b level = 0, i8b *width_out = nullptr, bool new_line = false,
                    std::string_view separator = " :", i4b unit = unit_stdout);

// When `truncated`: the indentation of `level` and "output has been truncated due to lack of row
// labels" as one line on standard output.
void dbg_dump_truncated_message(bool truncated, i8b level = 0);

// The lead-in of each output row of a matrix dump and the skip of its continuation lines, as edit
// descriptors: "I5,3X" and "8X" (row numbers) without labels; "A<L>,3X" and "<L+3>X" with labels, L
// the longest label without trailing blanks (0 for an empty list).
void get_row_label(std::string &row_format, std::string &header_skip,
                   std::optional<std::span<const std::string>> row_labels = {});

// A title line, the title without trailing blanks after the indentation of `level`:
//   plain                         title
//   with_dots                     title ...         (opens an object dump)
//   with_dots and closing         ... title         (closes it; the unit is then flushed)
//   closing only                  no line; the unit is flushed
// Nothing at all without a title.
void dump_title(std::optional<std::string_view> title, bool with_dots = false, bool closing = false,
                i8b level = 0, i4b unit = unit_stdout);

// A format that writes a vector `per_row` items to a line, each after one blank, with `prefix` in
// front of the first line and as many blanks in front of every further line:
//   vector_format(10, "I5", "KEYD: ")  gives  ('KEYD: ',10(1X,I5),:,/,(6X,10(1X,I5)))
//   vector_format(10, "F12.3", "I5")   gives  (I5,10(1X,F12.3),:,/,(5X,10(1X,F12.3)))
// A prefix that is an edit descriptor (I, E, F or A first) or a quoted literal is used as it is and
// its printed width measured; any other prefix is written as a literal. A non-zero `prefix_width`
// is the skip of a prefix used as it is; 0 means no skip. `item_format` defaults to "I5".
std::string vector_format(i8b per_row, std::optional<std::string_view> item_format = {},
                          std::optional<std::string_view> prefix = {}, std::optional<i8b> prefix_width = {});

// ---- Scalars: one line, the label then the value (and the second value) after one blank ----

// An unset text shows as "Not allocated".
void pp_dump_character_scalar(std::string_view label, const std::optional<std::string> &text, i8b level = 0,
                              const std::optional<std::string> *text2 = nullptr);
void pp_dump_character_scalar_noalloc(std::string_view label, std::string_view text, i8b level = 0,
                                      std::optional<std::string_view> text2 = {});
void pp_dump_integer_i4b_scalar(std::string_view label, i4b value, i8b level = 0,
                                std::optional<i4b> value2 = {});
void pp_dump_integer_i8b_scalar(std::string_view label, i8b value, i8b level = 0,
                                std::optional<i8b> value2 = {});
void pp_dump_real_scalar(std::string_view label, wp value, i8b level = 0, std::optional<wp> value2 = {});
void pp_dump_logical_scalar(std::string_view label, bool value, i8b level = 0,
                            std::optional<bool> value2 = {});

// ---- Vectors ----
//
// Plain forms: the label, then the elements on the label's line, `per_row` to a line, each after one
// blank; further lines start with as many blanks as the label's width + 2 (or `skip` when the label
// is blank). An empty vector writes " None". `size_only` writes " is of size N" instead. With a
// second vector the two are written side by side, one line per position (numbered in 3 columns).
// `per_row` defaults to 20 for integers below 10000 and logicals, else 10.
//
// Allocatable forms take the array as the record holds it and write " Not allocated" for an array
// that does not exist. Pointer forms take a view that may be absent (" Not associated"); their
// second vector, when given (non-null), may be absent too.

void pp_dump_integer_i4b_vector_noalloc(std::string_view label, std::span<const i4b> vec, i8b level = 0,
                                        bool size_only = false, i8b skip = 10,
                                        std::optional<std::span<const i4b>> vec2 = {},
                                        std::optional<i8b> per_row = {});
void pp_dump_integer_i8b_vector_noalloc(std::string_view label, std::span<const i8b> vec, i8b level = 0,
                                        bool size_only = false, i8b skip = 10,
                                        std::optional<std::span<const i8b>> vec2 = {},
                                        std::optional<i8b> per_row = {});
void pp_dump_real_vector_noalloc(std::string_view label, std::span<const wp> vec, i8b level = 0,
                                 bool size_only = false, i8b skip = 10,
                                 std::optional<std::span<const wp>> vec2 = {},
                                 std::optional<i8b> per_row = {});
// Elements without trailing blanks; the size line also gives the width (the longest element).
void pp_dump_char_vector_noalloc(std::string_view label, std::span<const std::string> vec, i8b level = 0,
                                 bool size_only = false, i8b skip = 10,
                                 std::optional<std::span<const std::string>> vec2 = {},
                                 std::optional<i8b> per_row = {});

void pp_dump_integer_i4b_vector(std::string_view label, const farray1<i4b> &vec, i8b level = 0,
                                bool size_only = false, const farray1<i4b> *vec2 = nullptr);
void pp_dump_integer_i8b_vector(std::string_view label, const farray1<i8b> &vec, i8b level = 0,
                                bool size_only = false, const farray1<i8b> *vec2 = nullptr);
void pp_dump_real_vector(std::string_view label, const farray1<wp> &vec, i8b level = 0,
                         bool size_only = false, const farray1<wp> *vec2 = nullptr);
// The vector is the first of vec_a and vec_b that is given.
void pp_dump_char_vector(std::string_view label, const farray1<std::string> *vec_a,
                         const farray1<std::string> *vec_b = nullptr, i8b level = 0, bool size_only = false);

void pp_dump_integer_i4b_vector_pointer(std::string_view label, std::optional<std::span<const i4b>> vec,
                                        i8b level = 0, bool size_only = false,
                                        const std::optional<std::span<const i4b>> *vec2 = nullptr);
void pp_dump_integer_i8b_vector_pointer(std::string_view label, std::optional<std::span<const i8b>> vec,
                                        i8b level = 0, bool size_only = false,
                                        const std::optional<std::span<const i8b>> *vec2 = nullptr);
void pp_dump_real_vector_pointer(std::string_view label, std::optional<std::span<const wp>> vec,
                                 i8b level = 0, bool size_only = false,
                                 const std::optional<std::span<const wp>> *vec2 = nullptr);

// Logical vectors hold any one-byte or four-byte logical type (or bool); an element is true when its
// lowest bit is set.
namespace debug_detail {
using logical_vec = std::vector<unsigned char>;
template <class L> logical_vec as_logical(std::span<const L> v) {
  static_assert(std::is_integral_v<L>, "a logical vector holds an integral logical type");
  logical_vec out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<unsigned char>(static_cast<unsigned long long>(v[i]) & 1u);
  return out;
}
template <class L> std::optional<logical_vec> as_logical(const farray1<L> *v) {
  if (v == nullptr || !v->allocated())
    return std::nullopt;
  return as_logical(std::span<const L>(v->storage()));
}
void logical_vector_noalloc(std::string_view label, const logical_vec &vec, i8b level, bool size_only,
                            i8b skip, const logical_vec *vec2, std::optional<i8b> per_row);
void logical_vector(std::string_view label, const std::optional<logical_vec> &vec, i8b level, bool size_only,
                    bool with_vec2, const std::optional<logical_vec> &vec2);
} // namespace debug_detail

template <class L>
void pp_dump_logical_vector_noalloc(std::string_view label, std::span<const L> vec, i8b level = 0,
                                    bool size_only = false, i8b skip = 10,
                                    std::optional<std::span<const L>> vec2 = {},
                                    std::optional<i8b> per_row = {}) {
  const auto v = debug_detail::as_logical(vec);
  if (!vec2)
    return debug_detail::logical_vector_noalloc(label, v, level, size_only, skip, nullptr, per_row);
  const auto v2 = debug_detail::as_logical(*vec2);
  debug_detail::logical_vector_noalloc(label, v, level, size_only, skip, &v2, per_row);
}
template <class L>
void pp_dump_logical_vector(std::string_view label, const farray1<L> &vec, i8b level = 0,
                            bool size_only = false, const farray1<L> *vec2 = nullptr) {
  debug_detail::logical_vector(label, debug_detail::as_logical(&vec), level, size_only, vec2 != nullptr,
                               debug_detail::as_logical(vec2));
}

// The texts of a string array's elements, one numbered line each after the label line ("<not
// allocated>" for an unset element); with `vec2`, its texts beside them. `limit` caps the rows.
void pp_dump_string_vector(std::string_view label, const farray1<string_array_element> &vec, i8b level = 0,
                           bool size_only = false, std::optional<i8b> limit = {},
                           const farray1<string_array_element> *vec2 = nullptr);

// ---- Reading dump lines back (label word and colon skipped unless `with_label` is false) ----
// Each answers the status of the list-directed read (0 when read; see fortran_format.hpp).

int pp_read_character_scalar(i4b unit, std::string &text, bool with_label = true);
int pp_read_integer_i4b_scalar(i4b unit, i4b &value, bool with_label = true);
int pp_read_integer_i8b_scalar(i4b unit, i8b &value, bool with_label = true);
int pp_read_real_scalar(i4b unit, wp &value, bool with_label = true);
int pp_read_logical_scalar(i4b unit, bool &value, bool with_label = true);
// n values into values(1..n) (`values` must hold at least n); n below 1 reads none.
int pp_read_logical_vector(i4b unit, i8b n, std::span<bool> values, bool with_label = true);
int pp_read_integer_i4b_vector(i4b unit, i8b n, std::span<i4b> values, bool with_label = true);
int pp_read_integer_i8b_vector(i4b unit, i8b n, std::span<i8b> values, bool with_label = true);
int pp_read_real_vector(i4b unit, i8b n, std::span<wp> values, bool with_label = true);

// ---- Sparse matrices and the model-term table ----

// A compressed sparse matrix: the entries of row i start at position keyd(i) + 1 of `indices` and
// `values` (1-based), and run while the column indices increase. The dense form writes "NROW: ",
// the offsets after "KEYD: " and each row as a full row of values; the sparse form (`sparse`)
// writes "NROW: ", "LYXZ: " and one numbered line per stored entry. Descriptors default to F12.3
// for values and I5 for integers; `per_row` (dense form) to 10.
void dump_ccs_matrix(i8b nrow, i8b nnz, std::span<const wp> values, std::span<const i8b> indices,
                     std::span<const i8b> keyd, std::optional<std::string_view> title = {},
                     std::optional<std::string_view> real_format = {},
                     std::optional<std::string_view> int_format = {}, std::optional<i8b> per_row = {},
                     bool sparse = false);

// The descriptors dump_ccs_matrix would use: real_in or F12.3; int_in, else I5 without
// `max_value`, else I followed by the digit count of `max_value`.
void get_ccs_matrix_fmts(std::string *real_out, std::string *int_out,
                         std::optional<std::string_view> real_in = {},
                         std::optional<std::string_view> int_in = {}, std::optional<i8b> max_value = {});

// The table of model terms: one line per term with its name, FLEVEL, NLEV and the four INTER
// values (inter(1..4, i), counted from the array's lower bounds), FACONST when given; then NFACTP,
// NEWORD and SUBMDS when given. Rows beyond the shortest of the arrays are not written.
void dump_term_info(i8b nterms, std::span<const std::string> names, std::span<const i8b> flevel,
                    std::span<const i8b> nlev, const farray2<i8b> &inter,
                    std::optional<std::span<const wp>> faconst = {}, std::optional<i8b> nfactp = {},
                    std::optional<std::span<const i8b>> neword = {},
                    std::optional<std::span<const i8b>> submds = {},
                    std::optional<std::string_view> title = {}, bool with_dots = false);

// ---- Matrices ----
//
// The label line (with " (transposed)" added to the label when `transposed`), then one output row
// per matrix row (per column when `transposed`), starting with its number in 5 columns and 3 blanks,
// or with its row label and 3 blanks. Integers go 20 to a line in fields just wide enough for the
// largest and smallest value (10 to a line above 1000 in magnitude; own width from 16 digits on);
// reals 10 to a line as E11.4. Continuation lines start below the first value. `size_only` writes
// " is of size R x C" ("3x4"); an empty matrix " None". With fewer row labels than output rows, the
// labelled rows are written and a note says the output was truncated.

void pp_dump_integer_i4b_matrix_noalloc(std::string_view label, const farray2<i4b> &matrix, i8b level = 0,
                                        bool size_only = false, bool transposed = false,
                                        std::optional<std::span<const std::string>> row_labels = {});
void pp_dump_integer_i8b_matrix_noalloc(std::string_view label, const farray2<i8b> &matrix, i8b level = 0,
                                        bool size_only = false, bool transposed = false,
                                        std::optional<std::span<const std::string>> row_labels = {});
void pp_dump_real_matrix_noalloc(std::string_view label, const farray2<wp> &matrix, i8b level = 0,
                                 bool size_only = false, bool transposed = false,
                                 std::optional<std::span<const std::string>> row_labels = {});

// Allocatable forms: " Not allocated" after the label when the array does not exist.
void pp_dump_integer_i4b_matrix(std::string_view label, const farray2<i4b> &matrix, i8b level = 0,
                                bool size_only = false, bool transposed = false,
                                std::optional<std::span<const std::string>> row_labels = {});
void pp_dump_integer_i8b_matrix(std::string_view label, const farray2<i8b> &matrix, i8b level = 0,
                                bool size_only = false, bool transposed = false,
                                std::optional<std::span<const std::string>> row_labels = {});
void pp_dump_real_matrix(std::string_view label, const farray2<wp> &matrix, i8b level = 0,
                         bool size_only = false, bool transposed = false,
                         std::optional<std::span<const std::string>> row_labels = {});

// Pointer forms: the label (never with " (transposed)"), then " Not associated" for a null matrix or
// the plain dump continuing the label's line.
void pp_dump_integer_i4b_matrix_pointer(std::string_view label, const farray2<i4b> *matrix, i8b level = 0,
                                        bool size_only = false, bool transposed = false,
                                        std::optional<std::span<const std::string>> row_labels = {});
void pp_dump_integer_i8b_matrix_pointer(std::string_view label, const farray2<i8b> *matrix, i8b level = 0,
                                        bool size_only = false, bool transposed = false,
                                        std::optional<std::span<const std::string>> row_labels = {});
void pp_dump_real_matrix_pointer(std::string_view label, const farray2<wp> *matrix, i8b level = 0,
                                 bool size_only = false, bool transposed = false,
                                 std::optional<std::span<const std::string>> row_labels = {});

// A string matrix: each string array is one line of texts (one column with `transposed`), each text
// right-aligned in the width of its position; unset texts show as "<not allocated>". Lines are
// indented by `level`. `size_only` writes the entry count and the smallest and largest entry size.
void pp_dump_string_matrix_noalloc(std::string_view label, std::span<const string_array> rows, i8b level = 0,
                                   bool size_only = false, bool transposed = false);
void pp_dump_string_matrix(std::string_view label, const farray1<string_array> &rows, i8b level = 0,
                           bool size_only = false, bool transposed = false);

// Fill `matrix` (n_rows x n_cols, counted from its lower bounds) from a text unit: a label line
// skipped unless `with_label` is false, then each row (each column when `transposed`) in free format
// from a new line, after the first 100 characters of that line when `with_row_labels`. Answers 0, or
// the status of the first read that failed.
int pp_read_integer_i4b_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<i4b> &matrix, bool with_label = true,
                               bool transposed = false, bool with_row_labels = false);
int pp_read_integer_i8b_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<i8b> &matrix, bool with_label = true,
                               bool transposed = false, bool with_row_labels = false);
int pp_read_real_matrix(i4b unit, i8b n_rows, i8b n_cols, farray2<wp> &matrix, bool with_label = true,
                        bool transposed = false, bool with_row_labels = false);

} // namespace ondrel
