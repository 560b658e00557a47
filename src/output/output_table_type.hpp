// One named result table: typed columns, titles, footnotes, spanning labels and inserted lines, and
// three typed data stores holding the cells.
//
// A producer sets the table up (ott_setup, with the expected number of rows when it knows it),
// declares its columns (ott_add_column), then fills it row by row (ott_next_row followed by the row
// setters of each type, in any interleaving), or column by column (ott_set_column_*), or writes the
// stores itself and calls ott_flag_as_populated. Column c of type t lives at `pos` c' of the store of
// type t: real_col(c', row), integer_col(c', row), string_col(c').elements(row).
//
// Observable sizes (alloc_nrows, store extents, list lengths) are exactly those the producer asked
// for; the storage behind the stores grows geometrically, so that filling a table one row at a time
// without a preset row count stays linear.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"
#include "output/column_info_type.hpp"
#include "output/line_inserts_type.hpp"
#include "output/title_footnote_type.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Table kinds. Code 4 has no name; the A-inverse matrix table carries it.
inline constexpr i8b ott_type_unknown = 0;
inline constexpr i8b ott_type_table = 1;
inline constexpr i8b ott_type_sparse_mtx = 2;
inline constexpr i8b ott_type_packed_sym_mtx = 3;
inline constexpr i8b ott_type_full_mtx = 5;

std::string ott_type_int_2_string(i8b code, bool with_code = true);
// The code of a kind name (trailing blanks ignored, case kept); 0 for any other text.
i8b ott_type_string_2_int(std::string_view text);

// Room for n texts of length k added to a running size s: s + n(3k + 2), plus n + 1 when n >= 2;
// without `expanded`, s + nk.
i8b adjust_string_info_size(i8b s, i8b k, i8b n, bool expanded = true);

struct ott_setup_args {
  std::optional<i8b> nrows{}; // row capacity
  std::optional<i8b> nreal{}, ninteger{}, nstring{};
  std::optional<i8b> ntitles{}, nfootnotes{}; // room reserved in the title and footnote lists
  std::optional<i8b> type{};                  // table kind, default ott_type_table
  std::optional<std::string_view> rname{};    // default: the routine on top of the handler's stack
};

struct ott_alloc_args {
  std::optional<i8b> nreal{}, ninteger{}, nstring{}; // an absent count leaves its store alone
  bool allow_more_columns = false;
  bool allow_more_rows = false;
  bool exact_size = true;
};

struct ott_column_args {
  std::optional<std::string_view> name{};   // header
  std::optional<std::string_view> fmt{};    // print format
  std::optional<std::string_view> cutoff{}; // "<0.05", ">=5", ...
  std::optional<i8b> justify{};             // default 2, right
  std::optional<bool> display_missing{};    // default true
};

// What the flat export chose and needs.
struct ott_squash_info {
  bool by_rows = true;
  i8b column_pos = 0;   // `pos` of the selected column
  i8b column_index = 0; // 0: the whole table
  i8b need_real = 0, need_integer = 0, need_text = 0;
};

struct output_table {
  bool populated = false;
  std::optional<std::string> rname{};
  std::optional<std::string> name{};
  i8b nrows = 0;
  i8b type = ott_type_unknown;
  i8b nspan_col_labels = 0;
  farray1<spanning_label> span_labels{};
  column_info cinfo{};
  ::ondrel::line_inserts line_inserts{};
  i8b alloc_nrows = 0;
  bool something_allocated = false;
  farray1<string_array> string_col{};
  farray2<wp> real_col{};
  farray2<i8b> integer_col{};
  i8b current_row = 0;
  i8b row_pos_string = 0;
  i8b row_pos_real = 0;
  i8b row_pos_integer = 0;
  i8b ntitles = 0;
  i8b nfootnotes = 0;
  farray1<title_footnote> titles{};
  farray1<title_footnote> footnotes{};

  // --- set-up and stores
  void ott_setup(error_handler &eh, std::string_view table_name, const ott_setup_args &a = {});
  void ott_reset();
  // Sizes the stores to `rows` rows and the given column counts; answers whether it succeeded.
  bool ott_alloc_data_stores(error_handler &eh, i8b rows, const ott_alloc_args &a = {});
  // Fits the stores to the rows filled.
  void ott_resize(error_handler &eh);

  // --- columns and cells
  void ott_add_column(error_handler &eh, i8b column_type, std::string_view tag,
                      const ott_column_args &a = {});
  void ott_next_row(error_handler &eh);
  // Fill the next cells of their type in the current row; the leading given values are taken.
  void ott_set_real_values(error_handler &eh, std::optional<wp> v1 = {}, std::optional<wp> v2 = {},
                           std::optional<wp> v3 = {}, std::optional<wp> v4 = {}, std::optional<wp> v5 = {});
  void ott_set_integer_values(error_handler &eh, std::optional<i8b> v1 = {}, std::optional<i8b> v2 = {},
                              std::optional<i8b> v3 = {}, std::optional<i8b> v4 = {},
                              std::optional<i8b> v5 = {});
  void ott_set_string_values(error_handler &eh, std::optional<std::string_view> v1 = {},
                             std::optional<std::string_view> v2 = {}, std::optional<std::string_view> v3 = {},
                             std::optional<std::string_view> v4 = {},
                             std::optional<std::string_view> v5 = {});
  // Rows 1..n of column c (1-based among all columns) from a vector, or from every `stride`-th
  // element of an array.
  void ott_set_column_integer(error_handler &eh, i8b c, std::span<const i8b> values);
  void ott_set_column_integer(error_handler &eh, i8b c, const i8b *first, i8b n, i8b stride);
  void ott_set_column_real_wp(error_handler &eh, i8b c, std::span<const wp> values);
  void ott_set_column_real_wp(error_handler &eh, i8b c, const wp *first, i8b n, i8b stride);
  // Hands the values of all real (integer) columns over to the table instead of copying them: `values`
  // holds rows 1..alloc_nrows, the values of a row side by side (the store's own layout). Only a
  // table whose store of that type does not exist yet takes them, and the table is then the one the
  // column setters would have filled; otherwise nothing is taken and the answer is false.
  bool ott_take_real_values(large_vector<wp> &values);
  bool ott_take_integer_values(large_vector<i8b> &values);
  // The same for the texts of a table's only string column, one per row (an unset one becomes the
  // empty text, as the row setter stores it); `values` is left not in use.
  bool ott_take_string_values(string_array &values);
  // Takes the column counts and rows from stores the producer filled itself.
  void ott_flag_as_populated(error_handler &eh);

  // --- titles, footnotes, spanning labels, inserted lines
  void ott_add_title(error_handler &eh, std::string_view text, std::optional<i8b> line_type = {},
                     std::optional<i4b> location = {});
  void ott_add_footnote(error_handler &eh, std::string_view text, std::optional<i8b> line_type = {},
                        std::optional<i4b> location = {});
  void ott_add_spanning_label(error_handler &eh, std::string_view text, std::optional<i8b> from_col = {},
                              std::optional<i8b> to_col = {}, std::optional<bool> main_label = {});
  // A free line printed after the current row (before the first row when none is open).
  void ott_insert_text(error_handler &eh, std::string_view text);
  std::string ott_titles_to_jstr(error_handler &eh) const;
  std::string ott_footnotes_to_jstr(error_handler &eh) const;

  // --- JSON forms
  // The table's description object, named by the table, as the last member of `parent`, or as a
  // new root that `parent` then points to when it is null; nothing for a table without rows, columns
  // or set-up.
  void ott_add_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                       std::optional<bool> full = {}) const;
  // The description as text; with a column tag, that column's description with its "nrows" and the
  // "size" of its values. An absent tag is an error unless `optional_item`.
  std::string ott_to_jstr(error_handler &eh, std::optional<bool> full = {},
                          std::optional<std::string_view> tag = {},
                          std::optional<bool> optional_item = {}) const;
  // The values of column `index` as an array named `array_name` (default the column's tag) under
  // `parent`, which becomes a new object "TOP_LEVEL" when null.
  void ott_add_table_column_to_jptr(error_handler &eh, json_core &json, json_value *&parent, i8b index,
                                    std::optional<std::string_view> array_name = {}) const;
  std::string ott_table_column_to_jstr(error_handler &eh, i8b index) const;
  // Reads a description (never values) into a reset table.
  void ott_set_from_jptr(error_handler &eh, json_core &json, const json_value *node);

  // --- flat export: the whole table (column 0) or one column into caller arrays. The counts hold
  // the capacities on entry; when one is too small they come back as the sizes needed.
  void ott_squash_table_data_i4b(error_handler &eh, wp *rv, i4b &lrv, i4b *iv, i4b &liv, std::string &cv,
                                 i4b &lcv, std::optional<bool> by_rows = {},
                                 std::optional<std::string_view> tag = {},
                                 std::optional<i8b> column = {}) const;
  void ott_squash_table_data_i8b(error_handler &eh, wp *rv, i8b &lrv, i8b *iv, i8b &liv, std::string &cv,
                                 i8b &lcv, std::optional<bool> by_rows = {},
                                 std::optional<std::string_view> tag = {},
                                 std::optional<i8b> column = {}) const;

  // --- text forms (output_table_print.cpp, output_table_dump.cpp)
  // The table as aligned text on `unit` (default 6): titles, body, footnotes.
  void ott_pretty_print(error_handler &eh, std::optional<i4b> unit = {}, std::optional<i8b> per_line = {},
                        std::optional<bool> transposed = {}) const;
  // The footnotes tied to `unit`, and with `only_this_unit` false (default true) the untied ones too.
  void ott_print_footnotes(i4b unit, std::optional<bool> only_this_unit = {}) const;
  // Debug dump on standard output; `full` (default true) adds the stores, `pretty` prints the table.
  void ott_dump(std::optional<i8b> indent = {}, std::optional<std::string_view> title = {},
                std::optional<bool> full = {}, std::optional<bool> pretty = {}) const;

private:
  void add_line(error_handler &eh, i8b &count, farray1<title_footnote> &list, std::string_view text,
                std::optional<i8b> line_type, std::optional<i4b> location);
  template <class T>
  void set_column(error_handler &eh, i8b c, const T *first, i8b n, i8b stride, i8b want_type,
                  farray2<T> &store);
  template <class T> bool take_values(large_vector<T> &values, i8b columns, farray2<T> &store);
};

// The shared part of the flat export: selects the column, works out the sizes needed, checks the
// capacities, copies the reals and builds the text (each string followed by one NUL). With `narrow`,
// integers that do not fit 32 bits and needs beyond a 32-bit count are refused. Answers what it chose
// and needed; `ok` tells whether the integers may be copied.
ott_squash_info ott_squash_table_data_shared(const output_table &t, error_handler &eh, wp *rv, i8b &lrv,
                                             i8b &liv, std::string &cv, i8b &lcv, bool &ok,
                                             std::optional<bool> by_rows = {},
                                             std::optional<std::string_view> tag = {},
                                             std::optional<i8b> column = {}, bool narrow = false);

// A title or footnote list as an array member `array_name` of `parent` (nothing when empty), and back.
void ott_add_title_footnotes_to_jptr(error_handler &eh, json_core &json, json_value *parent, i8b count,
                                     const farray1<title_footnote> &list, std::string_view array_name);
void ott_set_title_footnotes_from_jptr(error_handler &eh, json_core &json, const json_value *parent,
                                       i8b &count, farray1<title_footnote> &list,
                                       std::string_view array_name);

} // namespace ondrel
