/*
 * Holds one result table and turns it into JSON or flat arrays. Cells live in three stores, real,
 * integer and string, and the column list in cinfo maps a column number to a type and a position
 * inside that type's store. Columns are declared first; then rows are opened with ott_next_row and
 * filled left to right, or a whole column or store is handed over at once. Row capacity
 * (alloc_nrows), filled rows (nrows) and the real extents of the stores may differ, so growth runs
 * through ott_alloc_data_stores and cell access is preceded by a check against the extents.
 * Failures are reported through the error handler, and the counts are raised only after the growth
 * they describe.
 */
#include "output/output_table_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "output/code_names.hpp"
#include "output/output_json_members.hpp"
#include "output/output_scalar_type.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace ondrel {

namespace {

// Both conversions below use this one list, so a change here affects writing and reading together.
// The blank fifth entry keeps "ott_type_full_mtx" at index 5; removing it would shift that name to
// 4.
constexpr std::array<std::string_view, 6> table_type_names{
    "ott_type_unknown", "ott_type_table", "ott_type_sparse_mtx", "ott_type_packed_sym_mtx", {},
    "ott_type_full_mtx"};

// Elements of a cols x rows store, saturated so that absurd sizes fail the allocation guard.
iwb cells(i8b cols, i8b rows) {
  // Negative extents count as 0. The limit is tested by division because the product itself could
  // overflow, and the rows != 0 test keeps that division away from zero.
  cols = std::max<i8b>(cols, 0);
  rows = std::max<i8b>(rows, 0);
  return rows != 0 && cols > std::numeric_limits<iwb>::max() / rows ? std::numeric_limits<iwb>::max()
                                                                    : cols * rows;
}

// Brings a numeric store to exactly (cols, rows), or with `exact` false grows each extent that must
// grow to at least twice its size. Cells inside both shapes keep their values, new cells hold 0.
// Adding rows only appends to the storage, which grows geometrically; a change in the number of
// columns relays the cells. Throws std::bad_alloc with the store unchanged.
template <class T> void resize_store(farray2<T> &s, i8b cols, i8b rows, bool exact) {
  // Negative requests become empty extents, so the comparisons and the allocation below see only
  // values from 0 up.
  cols = std::max<i8b>(cols, 0);
  rows = std::max<i8b>(rows, 0);
  if (!s.allocated()) {
    s.allocate(1, cols, 1, rows);
    return;
  }
  const i8b c0 = s.extent(1), r0 = s.extent(2);
  // With `exact` false and 3 columns held, a request for 4 gives max(4, 6) = 6, a request for 10
  // gives 10, and a request for 2 keeps 3. The caller must therefore not take the requested size
  // for the resulting extent.
  const i8b c = exact ? cols : (c0 < cols ? std::max(cols, 2 * c0) : c0);
  const i8b r = exact ? rows : (r0 < rows ? std::max(rows, 2 * r0) : r0);
  // The first index is the column, so the cells of one row lie together. With the column count
  // unchanged, each cell keeps its place and only rows at the end come or go.
  if (c == c0) {
    if (r == r0)
      return;
    s.resize_columns(r);
    if (r < r0) {
      // Give back what a shrink freed; when that fails the store simply keeps its room.
      try {
        s.storage().shrink_to_fit();
      } catch (const std::bad_alloc &) {
      }
    }
    return;
  }
  // The new store is built and filled beside the old one and swapped in last, so an allocation
  // that throws here leaves `s` as it was. Only the corner common to both shapes is copied, one
  // row at a time.
  farray2<T> t(1, c, 1, r);
  const i8b cc = std::min(c, c0), rr = std::min(r, r0);
  for (i8b j = 1; j <= rr; ++j)
    std::copy_n(s.column(j), cc, t.column(j));
  s.swap(t);
}

// The stored text of a string cell, empty when unset.
std::string_view cell_text(const string_array &list, i8b row) {
  // The view points into the cell itself and is good only until that cell or its list is changed.
  const auto &t = list.elements(row).text;
  return t ? std::string_view(*t) : std::string_view();
}

// A request without cells is covered even by a store that was never allocated. Larger extents also
// pass, since growth may leave spare columns and rows.
template <class T> bool store_covers(const farray2<T> &s, i8b cols, i8b rows) {
  return cols <= 0 || rows <= 0 || (s.allocated() && s.extent(1) >= cols && s.extent(2) >= rows);
}

// Checks string columns first..last. An empty range such as 1..0, which a table without string
// columns produces, counts as covered.
bool strings_cover(const farray1<string_array> &s, i8b first, i8b last, i8b rows) {
  if (last < first || rows <= 0)
    return true;
  if (!s.allocated() || first < 1 || s.size() < last)
    return false;
  // Every string column has a list with its own length, so one long list says nothing about its
  // neighbours.
  for (i8b p = first; p <= last; ++p)
    if (s(p).sat_size() < rows)
      return false;
  return true;
}

// The leading given values of a row setter.
template <class T> i8b leading_given(const std::array<const std::optional<T> *, 5> &v) {
  // Counting stops at the first missing value: with v1, v2 and v4 given, the result is 2 and v4 is
  // not stored.
  i8b k = 0;
  while (k < 5 && v[k]->has_value())
    ++k;
  return k;
}

// Reading or writing cells that the stores do not hold would go out of bounds: a store that lost a
// growth, a description read back without values, or stores a producer filled short.
void report_store_gap(const output_table &t, error_handler &eh) {
  // Shared by the setters and the exports, which call it instead of touching the cells. It gives
  // both row counts, because a gap often shows as rows filled without matching rows allocated.
  eh.eht_add({.message = "the data stores of table " + std::string(t.name ? *t.name : std::string()) +
                         " do not hold the cells of its columns (" + to_string_integer_i8b(t.alloc_nrows) +
                         " rows allocated, " + to_string_integer_i8b(t.nrows) + " rows filled)",
              .etype = ehs_internal});
}

} // namespace

std::string ott_type_int_2_string(i8b code, bool with_code) {
  return code_to_name(table_type_names, code, with_code);
}

i8b ott_type_string_2_int(std::string_view text) {
  return name_to_code(table_type_names, text, ott_type_unknown);
}

// Adds to size `s` the room for `n` strings with `k` extra characters each. With s = 10, k = 2, n
// = 3 the plain form gives 10 + 6 = 16; the expanded form gives 10 + 3 * 8 + 4 = 38. The last
// term, n + 1, is added only from two strings on.
i8b adjust_string_info_size(i8b s, i8b k, i8b n, bool expanded) {
  if (!expanded)
    return s + n * k;
  return s + n * (3 * k + 2) + (n >= 2 ? n + 1 : 0);
}

// ---------------------------------------------------------------------------------------------------
// Set-up and stores

void output_table::ott_reset() {
  // Leaves `name` present but empty and `rname` absent. Setting alloc_nrows to 0 also has an
  // effect later: ott_alloc_data_stores takes 0 to mean that no capacity was chosen yet and
  // accepts any row count.
  populated = false;
  rname.reset();
  name.emplace();
  nrows = 0;
  type = ott_type_unknown;
  nspan_col_labels = 0;
  span_labels.deallocate();
  cinfo.cit_reset();
  line_inserts.lits_reset();
  alloc_nrows = 0;
  something_allocated = false;
  string_col.deallocate();
  real_col.deallocate();
  integer_col.deallocate();
  current_row = row_pos_string = row_pos_real = row_pos_integer = 0;
  ntitles = nfootnotes = 0;
  titles.deallocate();
  footnotes.deallocate();
}

// Starts from a fresh object, so nothing of an earlier table survives. `populated` is set last:
// when room for titles or footnotes cannot be had, the function returns with it still false.
void output_table::ott_setup(error_handler &eh, std::string_view table_name, const ott_setup_args &a) {
  *this = output_table{};
  ott_reset();
  name.emplace(table_name);
  type = a.type.value_or(ott_type_table);
  rname.emplace();
  // Without a given name the top of the error handler's call stack is used. No scope is opened in
  // this function, so that entry is one the caller left there.
  if (a.rname)
    rname.emplace(*a.rname);
  else if (eh.stack.depth >= 1 && !eh.stack.top().empty())
    rname.emplace(eh.stack.top());
  if (a.nrows)
    ott_alloc_data_stores(eh, *a.nrows, {.nreal = a.nreal, .ninteger = a.ninteger, .nstring = a.nstring});
  // Reserves room only. ntitles and nfootnotes stay 0, so the first added line still goes to
  // position 1 of the reserved list.
  auto reserve = [&](farray1<title_footnote> &list, i8b n, i4b id) {
    return alloc_guarded(
        eh, n, std::max<i8b>(n, 0), sizeof(title_footnote), [&] { list.allocate(1, n); }, id);
  };
  if (a.ntitles && !reserve(titles, *a.ntitles, 4))
    return;
  if (a.nfootnotes && !reserve(footnotes, *a.nfootnotes, 5))
    return;
  populated = true;
}

// Makes or grows the stores for the types whose count is given; an absent count leaves that type
// alone. Types are handled in the order real, integer, string, and a failure returns false at
// once, so stores handled earlier may already have grown. Callers must then keep their own counts
// unchanged.
bool output_table::ott_alloc_data_stores(error_handler &eh, i8b rows, const ott_alloc_args &a) {
  eht_scope scope(eh, "OTT_ALLOC_DATA_STORES");
  // The first call fixes the row capacity. After that, more rows need allow_more_rows, while fewer
  // rows are accepted without it.
  if (alloc_nrows == 0) {
    alloc_nrows = rows;
  } else if (!a.allow_more_rows && rows > alloc_nrows) {
    eh.eht_add({.message = "table too small, alloc_nrows = " + to_string_integer_i8b(alloc_nrows) +
                           ", number of data points = " + to_string_integer_i8b(rows),
                .etype = ehs_internal});
    return false;
  }
  // One routine for the real and the integer store; `id` tells in a message which of the two was
  // concerned.
  auto numeric = [&]<class T>(farray2<T> &store, const std::optional<i8b> &count, i4b id) {
    if (!count)
      return true;
    if (*count > 0) {
      // Only widening an existing store needs allow_more_columns. Creating a store that is not
      // there yet is allowed either way.
      if (!a.allow_more_columns && store.allocated() && store.extent(1) < *count) {
        eh.eht_add({.message = "table too small, ncols = " + to_string_integer_i8b(store.extent(1)) +
                               ", requested column = " + to_string_integer_i8b(*count),
                    .etype = ehs_internal,
                    .id = id});
        return false;
      }
      // Without exact_size the store may end up larger than asked: a store of 10 rows asked for 11
      // gets 20, while alloc_nrows becomes 11. A later request for 12 rows then finds the room
      // already there and only moves alloc_nrows.
      if (!alloc_guarded(
              eh, rows, cells(*count, rows), sizeof(T),
              [&] { resize_store(store, *count, rows, a.exact_size); }, id))
        return false;
    }
    // Set even when the count is 0. ott_add_column reads this flag to decide that a column
    // declared later must get its place in a store immediately.
    something_allocated = true;
    alloc_nrows = rows;
    return true;
  };
  if (!numeric(real_col, a.nreal, 1) || !numeric(integer_col, a.ninteger, 2))
    return false;
  if (!a.nstring)
    return true;
  const i8b ns = *a.nstring;
  if (ns > 0) {
    // An allocated array of no columns is released first, so that it goes through the same path as
    // one never made.
    if (string_col.allocated() && string_col.size() == 0)
      string_col.deallocate();
    if (!a.allow_more_columns && string_col.allocated() && string_col.size() < ns) {
      eh.eht_add({.message = "table too small, ncols = " + to_string_integer_i8b(string_col.size()) +
                             ", requested column = " + to_string_integer_i8b(ns),
                  .etype = ehs_internal,
                  .id = 3});
      return false;
    }
    const i8b list_rows = std::max<i8b>(rows, 0);
    const bool fresh = !string_col.allocated();
    const i8b old = fresh ? 0 : string_col.size();
    // Two steps for new string columns: first the array of lists is made or extended, then each
    // added list gets its cells. The ids differ between a first allocation (4, 5) and an extension
    // (6, 7).
    if (old < ns) {
      if (!alloc_guarded(
              eh, ns, ns, sizeof(string_array),
              [&] {
                if (fresh)
                  string_col.allocate(1, ns);
                else
                  string_col.resize_upper(ns);
              },
              fresh ? 4 : 6))
        return false;
      for (i8b p = old + 1; p <= ns; ++p)
        if (!alloc_guarded(
                eh, cells(list_rows, ns), list_rows, sizeof(string_array_element),
                [&] { string_col(p).elements.allocate(1, list_rows); }, fresh ? 5 : 7))
          return false;
    }
    // Covers the columns that existed before, whose lists may be shorter than the new row count.
    // Longer lists keep their spare rows unless exact_size asks for a precise fit. The size is
    // compared again after sat_resize, because that is how a failed resize is noticed here.
    for (i8b p = 1; p <= ns; ++p) {
      string_array &list = string_col(p);
      if (list.sat_size() < list_rows || (a.exact_size && list.sat_size() != list_rows)) {
        list.sat_resize(eh, list_rows);
        if (list.sat_size() != list_rows)
          return false;
      }
    }
  }
  something_allocated = true;
  alloc_nrows = rows;
  return true;
}

// Does nothing while no store exists or when capacity and filled rows already agree. On success
// alloc_nrows equals nrows, so the next row opened beyond nrows has to pass through
// ott_alloc_data_stores again.
void output_table::ott_resize(error_handler &eh) {
  eht_scope scope(eh, "OTT_RESIZE");
  if (something_allocated && alloc_nrows != nrows)
    ott_alloc_data_stores(eh, nrows,
                          {.nreal = cinfo.nc_real,
                           .ninteger = cinfo.nc_integer,
                           .nstring = cinfo.nc_string,
                           .allow_more_rows = true});
}

// ---------------------------------------------------------------------------------------------------
// Columns and cells

void output_table::ott_add_column(error_handler &eh, i8b column_type, std::string_view tag,
                                  const ott_column_args &a) {
  // Works in a fixed order: a slot in the column list, the description, the cutoff, room in the
  // store, and last the type's count and the column's position. A return on the way leaves the
  // column listed but without a position, and the count of its type stays as it was.
  eht_scope scope(eh, "OTT_ADD_COLUMN");
  // The count follows the growth, so that a failed growth leaves the list and ncol agreeing.
  const i8b n = cinfo.ncol + 1;
  if (!cinfo.cit_resize(eh, n, cinfo.ncol))
    return;
  cinfo.ncol = n;
  // The reference stays good to the end of the function, because nothing below resizes the column
  // list.
  individual_column_info &c = cinfo.column(n);
  c.icit_reset();
  c.type = column_type;
  c.tag.emplace(tag);
  c.justify = a.justify.value_or(su_justify_right);
  c.display_missing = a.display_missing.value_or(true);
  if (a.name)
    c.name.emplace(*a.name);
  if (a.fmt)
    c.fmt.emplace(*a.fmt);
  if (a.cutoff) {
    const std::string_view text = *a.cutoff;
    const i8b len = static_cast<i8b>(text.size());
    // `m` is the 1-based place where the number starts. "<=0.05" gives m = 3 and the number 0.05,
    // "<2" gives m = 2, and a bare "5" stays at 1 with the cutoff type untouched. The
    // two-character signs are tested first; otherwise "<=" would match '<' and leave "=0.05" to
    // convert.
    i8b m = 1;
    if (len >= 2) {
      if (text.starts_with("<=")) {
        c.cutoff_type = cft_cut_less_than_or_equal_to;
        m = 3;
      } else if (text[0] == '<') {
        c.cutoff_type = cft_cut_less_than;
        m = 2;
      } else if (text.starts_with(">=")) {
        c.cutoff_type = cft_cut_greater_than_or_equal_to;
        m = 3;
      } else if (text[0] == '>') {
        c.cutoff_type = cft_cut_greater_than;
        m = 2;
      }
    }
    // A sign with no number behind it, such as "<=" (length 2, m = 3), skips the conversion and
    // leaves cutoff_val as the reset set it.
    if (len >= m) {
      i8b status = 0;
      to_value_real_wp(text.substr(static_cast<std::size_t>(m - 1)), c.cutoff_val, &status);
      if (status != 0) {
        eh.eht_add({.message = std::string(text) + " is an invalid cutoff", .etype = ehs_internal});
        return;
      }
    }
    // The label keeps the whole text, sign included, not just the number.
    c.cutoff_label.emplace(text);
  }
  // Select the counter and store of the column's type. When both store pointers stay null, the
  // code below takes the column to be a string column.
  i8b *count;
  farray2<wp> *rstore = nullptr;
  farray2<i8b> *istore = nullptr;
  switch (column_type) {
  case ot_col_type_integer:
    count = &cinfo.nc_integer;
    istore = &integer_col;
    break;
  case ot_col_type_real:
    count = &cinfo.nc_real;
    rstore = &real_col;
    break;
  case ot_col_type_string:
    count = &cinfo.nc_string;
    break;
  default:
    eh.eht_add({.message = ot_col_type_int_2_string(column_type) + " is an invalid column type",
                .etype = ehs_internal});
    return;
  }
  const i8b new_count = *count + 1;
  // Once the table's stores exist every column needs its place there, the first column of a type
  // included: create that type's store, or widen it (never narrow it) to the new count.
  const bool store_exists = rstore != nullptr   ? rstore->allocated()
                            : istore != nullptr ? istore->allocated()
                                                : string_col.allocated();
  // Columns the store has room for, which can be more than are declared. After a set-up with nreal
  // = 5, real columns 1 to 5 find their place here without growth, and the sixth asks for 6.
  const i8b held = !store_exists       ? 0
                   : rstore != nullptr ? rstore->extent(1)
                   : istore != nullptr ? istore->extent(1)
                                       : string_col.size();
  // While the table has no stores at all, the column is only described; ott_next_row or a column
  // setter creates the stores later from the counts.
  if ((something_allocated || store_exists) && held < new_count) {
    // Only the count of this column's type is filled in, and the current alloc_nrows is passed as
    // the row count, so the other stores and the row capacity do not change.
    ott_alloc_args args{.allow_more_columns = true};
    (column_type == ot_col_type_integer ? args.ninteger
     : column_type == ot_col_type_real  ? args.nreal
                                        : args.nstring) = new_count;
    if (!ott_alloc_data_stores(eh, alloc_nrows, args))
      return;
  }
  *count = new_count;
  // The position counts within one type: columns declared as string, real, integer, real get
  // positions 1, 1, 1, 2.
  c.pos = new_count;
  populated = true;
}

// Opens the row after the current one and makes room for it in all three stores. On failure the
// current row, the row counts and the write positions stay as they were, so the caller should look
// at the error handler before setting values.
void output_table::ott_next_row(error_handler &eh) {
  eht_scope scope(eh, "OTT_NEXT_ROW");
  const i8b row = current_row + 1;
  // Whole-column setters raise nrows without moving current_row. With 5 rows filled that way and
  // current_row 0, this call opens row 1 and nrows stays 5.
  const i8b filled = std::max(nrows, row);
  // Stores are also made when the capacity already suffices but none was ever allocated, as after
  // a set-up that gave a row count without column counts.
  if (filled > alloc_nrows || !something_allocated) {
    // The row counts follow the growth: a table whose stores could not grow keeps agreeing with them.
    const i8b old_alloc = alloc_nrows;
    alloc_nrows = std::max(alloc_nrows, filled);
    if (!ott_alloc_data_stores(eh, alloc_nrows,
                               {.nreal = cinfo.nc_real,
                                .ninteger = cinfo.nc_integer,
                                .nstring = cinfo.nc_string,
                                .allow_more_columns = true,
                                .allow_more_rows = true})) {
      // A store that did grow before the failure keeps its extra room. That does no harm, since
      // access is checked against the real extents and not against alloc_nrows alone.
      alloc_nrows = old_alloc;
      return;
    }
  }
  current_row = row;
  nrows = filled;
  // The next value of each type goes to the first column of that type in the new row.
  row_pos_string = row_pos_real = row_pos_integer = 0;
}

namespace {

// Whether k more values of a type fit the current row; the messages when they do not.
bool row_cells_fit(const output_table &t, error_handler &eh, std::string_view word, i8b row_pos, i8b count,
                   i8b k) {
  // The call is accepted or refused as a whole: with 3 real columns and 2 already set, 2 more
  // would make 4, so neither is stored.
  const std::string w(word);
  if (row_pos + k > count) {
    eh.eht_add({.message = to_string_integer_i8b(k) + " additional " + w + " values added for row " + to_string_integer_i8b(t.current_row) +
                           " making " + to_string_integer_i8b(row_pos + k) + " " + w + " columns in total, expected at most " +
                           to_string_integer_i8b(count),
                .etype = ehs_internal});
    return false;
  }
  // current_row is 0 after a reset, so values given before the first ott_next_row end up here.
  if (t.current_row < 1) {
    // There is no row 0 to write to.
    eh.eht_add({.message = to_string_integer_i8b(k) + " additional " + w + " values added for row " + to_string_integer_i8b(t.current_row) +
                           ", but no row has been opened",
                .etype = ehs_internal});
    return false;
  }
  return true;
}

// The real and the integer row setter.
template <class T>
void set_row_values(output_table &t, error_handler &eh, std::string_view word, i8b &row_pos, i8b count,
                    farray2<T> &store, const std::array<const std::optional<T> *, 5> &v) {
  // The write position moves on only after the cells are stored, so repeated calls continue along
  // the row. Seven real columns take two calls: five values for positions 1 to 5, then two for 6
  // and 7. A call without a first value does nothing and reports nothing.
  const i8b k = leading_given(v);
  if (k == 0 || !row_cells_fit(t, eh, word, row_pos, count, k))
    return;
  if (!store_covers(store, row_pos + k, t.current_row))
    return report_store_gap(t, eh);
  for (i8b j = 1; j <= k; ++j)
    store(row_pos + j, t.current_row) = **v[j - 1];
  row_pos += k;
}

} // namespace

// Each type has its own write position, so calls for reals, integers and strings may be mixed in
// any order within a row. Within one type the values must come in the order the columns were
// declared.
void output_table::ott_set_real_values(error_handler &eh, std::optional<wp> v1, std::optional<wp> v2,
                                       std::optional<wp> v3, std::optional<wp> v4, std::optional<wp> v5) {
  eht_scope scope(eh, "OTT_SET_REAL_VALUES");
  set_row_values(*this, eh, "real", row_pos_real, cinfo.nc_real, real_col, {&v1, &v2, &v3, &v4, &v5});
}

void output_table::ott_set_integer_values(error_handler &eh, std::optional<i8b> v1, std::optional<i8b> v2,
                                          std::optional<i8b> v3, std::optional<i8b> v4,
                                          std::optional<i8b> v5) {
  eht_scope scope(eh, "OTT_SET_INTEGER_VALUES");
  set_row_values(*this, eh, "integer", row_pos_integer, cinfo.nc_integer, integer_col,
                 {&v1, &v2, &v3, &v4, &v5});
}

void output_table::ott_set_string_values(error_handler &eh, std::optional<std::string_view> v1,
                                         std::optional<std::string_view> v2,
                                         std::optional<std::string_view> v3,
                                         std::optional<std::string_view> v4,
                                         std::optional<std::string_view> v5) {
  // Follows the numeric setter, but each string column has its own list, so the lists of exactly
  // the columns about to be written are checked.
  eht_scope scope(eh, "OTT_SET_STRING_VALUES");
  const std::array<const std::optional<std::string_view> *, 5> v{&v1, &v2, &v3, &v4, &v5};
  const i8b k = leading_given(v);
  if (k == 0 || !row_cells_fit(*this, eh, "string", row_pos_string, cinfo.nc_string, k))
    return;
  if (!strings_cover(string_col, row_pos_string + 1, row_pos_string + k, current_row))
    return report_store_gap(*this, eh);
  // Copies first: a failure stores nothing.
  std::array<std::string, 5> texts;
  if (!alloc_guarded(eh, k, k, sizeof(std::string), [&] {
        for (i8b j = 0; j < k; ++j)
          texts[j].assign(**v[j]);
      }))
    return;
  // Moving the prepared copies into the cells needs no memory, so from here on the values are
  // stored together.
  for (i8b j = 1; j <= k; ++j)
    string_col(row_pos_string + j).elements(current_row).text = std::move(texts[j - 1]);
  row_pos_string += k;
}

// Writes n values into rows 1..n of column `c`, a number in the full column list and not a
// position in a store. It needs no open row and leaves current_row and the write positions alone,
// so it can be used in place of filling row by row.
template <class T>
void output_table::set_column(error_handler &eh, i8b c, const T *first, i8b n, i8b stride, i8b want_type,
                              farray2<T> &store) {
  if (c < 1 || c > cinfo.ncol) {
    eh.eht_add({.message = to_string_integer_i8b(c) + " is out of range", .etype = ehs_internal});
    return;
  }
  const individual_column_info &col = cinfo.column(c);
  if (col.type != want_type) {
    eh.eht_add({.message = to_string_integer_i8b(c) + " is of the wrong type", .etype = ehs_internal});
    return;
  }
  const i8b p = col.pos;
  // A negative length is treated as an empty vector: no value is read and nrows is not raised.
  n = std::max<i8b>(n, 0);
  if (p < 1) {
    // A column whose declaration failed has no place in the store.
    eh.eht_add({.message = "column " + to_string_integer_i8b(c) + " has no position in its data store", .etype = ehs_internal});
    return;
  }
  if (n > alloc_nrows) {
    // A vector longer than the row capacity raises the capacity of every store, as further rows would.
    if (!ott_alloc_data_stores(eh, n,
                               {.nreal = cinfo.nc_real,
                                .ninteger = cinfo.nc_integer,
                                .nstring = cinfo.nc_string,
                                .allow_more_columns = true,
                                .allow_more_rows = true}))
      return;
  }
  // Reached with n within alloc_nrows. This type's store can still be absent, too short or too
  // narrow, for instance when columns were declared before any store existed. Only this store is
  // then grown, to the full row capacity and all columns of its type.
  const i8b count = want_type == ot_col_type_integer ? cinfo.nc_integer : cinfo.nc_real;
  if (!store.allocated() || store.extent(2) < n || store.extent(1) < p) {
    ott_alloc_args args{.allow_more_columns = true, .allow_more_rows = true};
    (want_type == ot_col_type_integer ? args.ninteger : args.nreal) = count;
    if (!ott_alloc_data_stores(eh, alloc_nrows, args))
      return;
  }
  if (!store_covers(store, p, n))
    return report_store_gap(*this, eh);
  // With a stride of 2 and n = 3 the values come from first[0], first[2] and first[4], so a caller
  // can pass one line out of an interleaved array without copying it.
  for (i8b i = 1; i <= n; ++i)
    store(p, i) = first[(i - 1) * stride];
  // A vector shorter than the table leaves the later rows as they are, and nrows never goes down
  // here.
  nrows = std::max(nrows, n);
  something_allocated = true;
}

void output_table::ott_set_column_integer(error_handler &eh, i8b c, const i8b *first, i8b n, i8b stride) {
  eht_scope scope(eh, "OTT_SET_COLUMN_INTEGER");
  set_column(eh, c, first, n, stride, ot_col_type_integer, integer_col);
}

void output_table::ott_set_column_integer(error_handler &eh, i8b c, std::span<const i8b> values) {
  ott_set_column_integer(eh, c, values.data(), static_cast<i8b>(values.size()), 1);
}

void output_table::ott_set_column_real_wp(error_handler &eh, i8b c, const wp *first, i8b n, i8b stride) {
  eht_scope scope(eh, "OTT_SET_COLUMN_REAL_WP");
  set_column(eh, c, first, n, stride, ot_col_type_real, real_col);
}

void output_table::ott_set_column_real_wp(error_handler &eh, i8b c, std::span<const wp> values) {
  ott_set_column_real_wp(eh, c, values.data(), static_cast<i8b>(values.size()), 1);
}

// Takes over a ready vector as the whole store of one type. It must hold exactly columns *
// alloc_nrows values, row by row: for 2 columns and 3 rows, both values of row 1 come first, then
// those of row 2. On false nothing has been changed, so the caller can still copy the values in
// another way.
template <class T> bool output_table::take_values(large_vector<T> &values, i8b columns, farray2<T> &store) {
  i8b cells = 0;
  if (store.allocated() || columns < 1 || alloc_nrows < 0 ||
      __builtin_mul_overflow(columns, alloc_nrows, &cells) || static_cast<i8b>(values.size()) != cells)
    return false;
  store.adopt(values, 1, columns, 1, alloc_nrows);
  nrows = std::max(nrows, alloc_nrows);
  something_allocated = true;
  return true;
}

// The real columns and the row capacity must be known beforehand, and no real store may exist. A
// set-up with a row count but no column counts gives this state, because columns declared after it
// get no store.
bool output_table::ott_take_real_values(large_vector<wp> &values) {
  return take_values(values, cinfo.nc_real, real_col);
}

bool output_table::ott_take_integer_values(large_vector<i8b> &values) {
  return take_values(values, cinfo.nc_integer, integer_col);
}

// Works only for a table with exactly one string column whose list length equals the row capacity.
// On false `values` is untouched.
bool output_table::ott_take_string_values(string_array &values) {
  if (string_col.allocated() || cinfo.nc_string != 1 || values.sat_size() != alloc_nrows)
    return false;
  // Unset texts become empty ones before the list is taken, so that every row counts as set.
  for (string_array_element &e : values.elements)
    if (!e.text)
      e.text.emplace();
  string_col.allocate(1, 1);
  values.sat_move(string_col(1));
  // As after filling row by row: the last row current, its one text set.
  nrows = std::max(nrows, alloc_nrows);
  current_row = nrows;
  row_pos_string = 1;
  row_pos_real = row_pos_integer = 0;
  something_allocated = true;
  return true;
}

// For a producer that wrote into the stores directly. Where no columns of a type are counted yet,
// the width of its store is taken as the count, so that width must not include unused columns.
void output_table::ott_flag_as_populated(error_handler &eh) {
  if (real_col.allocated() && cinfo.nc_real == 0)
    cinfo.nc_real = real_col.extent(1);
  if (integer_col.allocated() && cinfo.nc_integer == 0)
    cinfo.nc_integer = integer_col.extent(1);
  if (string_col.allocated() && cinfo.nc_string == 0)
    cinfo.nc_string = string_col.size();
  // Steps back one row so that ott_next_row ends on the last one. With alloc_nrows = 4 it goes
  // from 3 to 4, raises nrows to 4 and clears the write positions, with no growth as long as the
  // stores are there.
  current_row = alloc_nrows - 1;
  ott_next_row(eh);
}

// ---------------------------------------------------------------------------------------------------
// Titles, footnotes, spanning labels, inserted lines

void output_table::add_line(error_handler &eh, i8b &count, farray1<title_footnote> &list,
                            std::string_view text, std::optional<i8b> line_type,
                            std::optional<i4b> location) {
  // `count` and `list` refer to members of this same table, so the reset also clears them before
  // they are used below. Declaring a column sets `populated`, so a title added after the columns
  // does not wipe them.
  if (!populated) {
    // A table never set up starts empty.
    ott_reset();
  }
  title_footnote line;
  const iwb length = static_cast<iwb>(text.size());
  // The text is copied before the list grows, so running out of memory here leaves the list as it
  // was.
  if (!alloc_guarded(eh, length, length, 1, [&] { line.txt.emplace(text); }))
    return;
  line.type = line_type.value_or(tft_unknown);
  // A location of -1 records that none was given.
  line.sa_location = location.value_or(-1);
  // The count follows the growth, so that it never exceeds the list.
  if (!tf_resize(eh, list, count + 1, count))
    return;
  list(++count) = std::move(line);
  populated = true;
}

void output_table::ott_add_title(error_handler &eh, std::string_view text, std::optional<i8b> line_type,
                                 std::optional<i4b> location) {
  eht_scope scope(eh, "OTT_ADD_TITLE");
  add_line(eh, ntitles, titles, text, line_type, location);
}

void output_table::ott_add_footnote(error_handler &eh, std::string_view text, std::optional<i8b> line_type,
                                    std::optional<i4b> location) {
  eht_scope scope(eh, "OTT_ADD_FOOTNOTE");
  add_line(eh, nfootnotes, footnotes, text, line_type, location);
}

void output_table::ott_add_spanning_label(error_handler &eh, std::string_view text,
                                          std::optional<i8b> from_col, std::optional<i8b> to_col,
                                          std::optional<bool> main_label) {
  eht_scope scope(eh, "OTT_ADD_SPANNING_LABEL");
  const i8b c = nspan_col_labels;
  spanning_label entry;
  // The copy of the text and the growth of the list share one guard, and the count is raised only
  // at the end. If either fails, the labels already there stay valid.
  if (!alloc_guarded(eh, c + 1, c + 1, sizeof(spanning_label), [&] {
        entry.label.emplace(text);
        if (!span_labels.allocated())
          span_labels.allocate(1, c + 1);
        else if (span_labels.size() <= c)
          span_labels.resize_upper(c + 1);
      }))
    return;
  // -1 marks a first or last column that the caller left open.
  entry.from_col = from_col.value_or(-1);
  entry.to_col = to_col.value_or(-1);
  entry.main_label = main_label.value_or(false);
  span_labels(c + 1) = std::move(entry);
  nspan_col_labels = c + 1;
}

// The text is tied to current_row, so it must be added after the row it follows has been opened
// and before the next one.
void output_table::ott_insert_text(error_handler &eh, std::string_view text) {
  eht_scope scope(eh, "OTT_INSERT_TEXT");
  line_inserts.lits_insert_text(eh, current_row, text);
}

void ott_add_title_footnotes_to_jptr(error_handler &eh, json_core &json, json_value *parent, i8b count,
                                     const farray1<title_footnote> &list, std::string_view array_name) {
  eht_scope scope(eh, "OTT_ADD_TITLE_FOOTNOTES_TO_JPTR");
  // Without lines no array is written at all, so a reader has to treat a missing member as an
  // empty list.
  if (count > 0 && list.allocated()) {
    json_value *array = json.add_array(parent, array_name);
    const i8b n = std::min(count, list.size());
    for (i8b i = 1; i <= n && array != nullptr; ++i)
      list(i).tft_add_to_jptr(eh, json, array);
  }
  parse_any_json_errors(eh, json);
}

// Replaces the list instead of adding to it; when the member is missing, the table ends with a
// count of 0 and no list.
void ott_set_title_footnotes_from_jptr(error_handler &eh, json_core &json, const json_value *parent,
                                       i8b &count, farray1<title_footnote> &list,
                                       std::string_view array_name) {
  eht_scope scope(eh, "OTT_SET_TITLE_FOOTNOTES_FROM_JPTR");
  list.deallocate();
  count = 0;
  if (const json_value *node = json.get(parent, array_name)) {
    const i8b n = node->child_count();
    count = n;
    if (alloc_guarded(eh, n, n, sizeof(title_footnote), [&] { list.allocate(1, n); })) {
      const json_value *child = node->first_child();
      for (i8b i = 1; i <= n; ++i, child = child->next())
        list(i).tft_set_from_jptr(eh, json, child);
    }
  }
  parse_any_json_errors(eh, json);
}

namespace {

// The lines are hung under a temporary root object, so the text is a complete JSON document even
// when there are no lines. Errors are collected once more after serializing, which may raise its
// own.
std::string lines_to_jstr(error_handler &eh, i8b count, const farray1<title_footnote> &list,
                          std::string_view array_name) {
  json_core json;
  json_tree root(json.create_object("TOP_LEVEL"));
  ott_add_title_footnotes_to_jptr(eh, json, root.get(), count, list, array_name);
  std::string text = json.serialize(root.get());
  parse_any_json_errors(eh, json);
  return text;
}

} // namespace

std::string output_table::ott_titles_to_jstr(error_handler &eh) const {
  eht_scope scope(eh, "OTT_TITLES_TO_JSTR");
  return lines_to_jstr(eh, ntitles, titles, "titles");
}

std::string output_table::ott_footnotes_to_jstr(error_handler &eh) const {
  eht_scope scope(eh, "OTT_FOOTNOTES_TO_JSTR");
  return lines_to_jstr(eh, nfootnotes, footnotes, "footnotes");
}

// ---------------------------------------------------------------------------------------------------
// JSON forms

namespace {

// Summed lengths of the strings of rows 1..rows of string columns 1..ns that have a list.
i8b string_lengths(const output_table &t, i8b first, i8b last, i8b rows) {
  // The range is cut to the string columns that exist, so a position of 0 or a count larger than
  // the array adds nothing for the missing ones.
  i8b sum = 0;
  if (!t.string_col.allocated())
    return 0;
  for (i8b p = std::max<i8b>(first, 1); p <= std::min(last, t.string_col.size()); ++p)
    sum += t.string_col(p).sat_combined_length(rows);
  return sum;
}

} // namespace

void output_table::ott_add_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                                   std::optional<bool> full) const {
  // A table that is not populated, has no rows or has no columns writes nothing and leaves
  // `parent` as it came. `parent` is a reference because a null one is replaced by the new root.
  eht_scope scope(eh, "OTT_ADD_TO_JPTR");
  if (populated && nrows >= 1 && cinfo.ncol >= 1) {
    if (json_value *obj =
            add_object_or_root(json, parent, name ? std::string_view(*name) : std::string_view())) {
      // These three sizes use the same sums as the flat export of the whole table, so a host can
      // size its arrays from them. Two real columns with 3 rows give lrv = 6. One string column
      // holding "a", "bc" and an empty text gives lcv = 3 + 3 = 6, one extra for each cell's
      // closing NUL.
      json.add(obj, "lrv", cinfo.nc_real * nrows);
      json.add(obj, "liv", cinfo.nc_integer * nrows);
      json.add(obj, "lcv", cinfo.nc_string * nrows + string_lengths(*this, 1, cinfo.nc_string, nrows));
      json.add(obj, "type", ott_type_int_2_string(type, false));
      json.add(obj, "nrows", nrows);
      cinfo.cit_add_to_jptr(eh, json, obj, full);
      if (full.value_or(false)) {
        ott_add_title_footnotes_to_jptr(eh, json, obj, ntitles, titles, "titles");
        if (span_labels.allocated() && nspan_col_labels > 0) {
          json_value *array = json.add_array(obj, "spanning_labels");
          const i8b n = std::min(nspan_col_labels, span_labels.size());
          for (i8b i = 1; i <= n && array != nullptr; ++i)
            span_labels(i).slt_add_to_jptr(eh, json, array);
        }
        line_inserts.lits_add_to_jptr(eh, json, obj, "line_inserts");
        ott_add_title_footnotes_to_jptr(eh, json, obj, nfootnotes, footnotes, "footnotes");
      }
    }
  }
  parse_any_json_errors(eh, json);
}

std::string output_table::ott_to_jstr(error_handler &eh, std::optional<bool> full,
                                      std::optional<std::string_view> tag,
                                      std::optional<bool> optional_item) const {
  eht_scope scope(eh, "OTT_TO_JSTR");
  if (!tag)
    return root_to_jstr(eh, [&](json_core &json, json_value *&root) { ott_add_to_jptr(eh, json, root, full); });
  // With a tag, only the description of that column is written, not its cells. An unknown tag
  // gives an empty text, and optional_item decides whether that is also an error.
  const i8b index = cinfo.cit_find_column(*tag);
  if (index == 0) {
    if (!optional_item.value_or(false)) {
      std::string message = "unable to find " + std::string(*tag);
      if (name && !name->empty())
        message += " in table " + *name;
      eh.eht_add({.message = message, .ecode = ehc_invalid_syntax});
    }
    return {};
  }
  const individual_column_info &col = cinfo.column(index);
  // The size handed on is the row count for numbers. For strings it also counts the characters:
  // "a" and "bc" in 2 rows give 3 + 6 + 2 = 11.
  i8b size = nrows;
  if (col.type == ot_col_type_string) {
    if (!string_col.allocated()) {
      eh.eht_add(
          {.message = "pos = " + to_string_integer_i8b(col.pos) + ", but string_col is not allocated", .etype = ehs_internal});
      return {};
    }
    if (col.pos < 1 || col.pos > string_col.size()) {
      eh.eht_add({.message = "pos = " + to_string_integer_i8b(col.pos) + ", but size(string_col) = " + to_string_integer_i8b(string_col.size()),
                  .etype = ehs_internal});
      return {};
    }
    size = string_col(col.pos).sat_combined_length(nrows) + 3 * nrows + 2;
  }
  return col.icit_to_jstr(eh, full, nrows, size);
}

void output_table::ott_add_table_column_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                                                i8b index, std::optional<std::string_view> array_name) const {
  // The column number and the stores are checked before the document is touched, so a refused call
  // adds neither a root nor an empty array.
  eht_scope scope(eh, "OTT_ADD_TABLE_COLUMN_TO_JPTR");
  if (index < 1 || index > cinfo.ncol) {
    eh.eht_add({.message = to_string_integer_i8b(index) + " is an invalid column ID", .etype = ehs_internal});
    parse_any_json_errors(eh, json);
    return;
  }
  const individual_column_info &col = cinfo.column(index);
  const std::string_view aname = array_name ? *array_name
                                 : col.tag  ? std::string_view(*col.tag)
                                            : std::string_view();
  const i8b p = col.pos;
  // Stays true for an unknown column type, so that such a column reaches the type message further
  // down instead of being reported as a gap in the stores.
  bool covered = true;
  switch (col.type) {
  case ot_col_type_integer:
    covered = p >= 1 && store_covers(integer_col, p, nrows);
    break;
  case ot_col_type_real:
    covered = p >= 1 && store_covers(real_col, p, nrows);
    break;
  case ot_col_type_string:
    covered = p >= 1 && strings_cover(string_col, p, p, nrows);
    break;
  default:
    break;
  }
  if (!covered) {
    report_store_gap(*this, eh);
    return;
  }
  // A null parent gets a root here, which the caller receives through the reference and then owns
  // the use of; a parent passed in just gains one array.
  if (parent == nullptr)
    parent = json.create_object("TOP_LEVEL");
  json_value *array = json.add_array(parent, aname);
  if (array != nullptr) {
    switch (col.type) {
    case ot_col_type_integer:
      for (i8b r = 1; r <= nrows; ++r)
        json.add(array, "", integer_col(p, r));
      break;
    case ot_col_type_real:
      for (i8b r = 1; r <= nrows; ++r)
        json.add(array, "", real_col(p, r));
      break;
    case ot_col_type_string:
      for (i8b r = 1; r <= nrows; ++r)
        json.add(array, "", cell_text(string_col(p), r));
      break;
    default:
      eh.eht_add({.message = "unexpected column type: " + ot_col_type_int_2_string(col.type),
                  .etype = ehs_internal});
      break;
    }
  }
  parse_any_json_errors(eh, json);
}

std::string output_table::ott_table_column_to_jstr(error_handler &eh, i8b index) const {
  eht_scope scope(eh, "OTT_TABLE_COLUMN_TO_JSTR");
  return root_to_jstr(
      eh, [&](json_core &json, json_value *&root) { ott_add_table_column_to_jptr(eh, json, root, index); });
}

// Reads the description only and fills no cells. Afterwards nrows can be positive with no store
// behind it, which is why the exports check the stores before reading from them.
void output_table::ott_set_from_jptr(error_handler &eh, json_core &json, const json_value *node) {
  eht_scope scope(eh, "OTT_SET_FROM_JPTR");
  populated = true;
  get_value_from_jptr_integer_i8b_by_key(eh, json, node, "nrows", nrows);
  cinfo.cit_set_from_jptr(eh, json, node);
  ott_set_title_footnotes_from_jptr(eh, json, node, ntitles, titles, "titles");
  std::optional<std::string> kind;
  // `kind` is looked at only when the member was read; otherwise the type falls back to unknown.
  type = read_member(json, node, "type", kind, true) ? ott_type_string_2_int(*kind) : ott_type_unknown;
  if (const json_value *labels = output_member(json, node, "spanning_labels", false)) {
    const i8b n = labels->child_count();
    // A list that exists is not made again; the rest of the description is then not read.
    const bool made = !span_labels.allocated() &&
                      alloc_guarded(eh, n, n, sizeof(spanning_label), [&] { span_labels.allocate(1, n); });
    if (!made) {
      if (span_labels.allocated())
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
      parse_any_json_errors(eh, json);
      return;
    }
    const json_value *element = labels->first_child();
    for (i8b i = 1; i <= n; ++i, element = element->next())
      span_labels(i).slt_set_from_jptr(eh, json, element);
    // Set after all labels are read, so the count never runs ahead of the list.
    nspan_col_labels = n;
  }
  ott_set_title_footnotes_from_jptr(eh, json, node, nfootnotes, footnotes, "footnotes");
  parse_any_json_errors(eh, json);
}

// ---------------------------------------------------------------------------------------------------
// Flat export

ott_squash_info ott_squash_table_data_shared(const output_table &t, error_handler &eh, wp *rv, i8b &lrv,
                                             i8b &liv, std::string &cv, i8b &lcv, bool &ok,
                                             std::optional<bool> by_rows, std::optional<std::string_view> tag,
                                             std::optional<i8b> column, bool narrow) {
  // Common part of both flat exports: choose the column or the whole table, compute the sizes, run
  // every check, then write reals and texts. Integers are left to the caller, whose array type
  // differs. `ok` turns true only at the very end, and the caller must not copy integers without
  // it.
  cv.clear();
  eht_scope scope(eh, "OTT_SQUASH_TABLE_DATA_SHARED");
  ok = false;
  ott_squash_info info;
  info.by_rows = by_rows.value_or(true);
  const column_info &ci = t.cinfo;
  const i8b n = t.nrows;
  // A given column number wins over a tag and is forced into range: with 4 columns, 9 becomes 4
  // and -2 becomes 0, and 0 selects the whole table.
  info.column_index = column ? std::clamp<i8b>(*column, 0, ci.ncol) : tag ? ci.cit_find_column(*tag) : 0;
  i8b col_type = 0;
  if (info.column_index > 0) {
    const individual_column_info &c = ci.column(info.column_index);
    col_type = c.type;
    info.column_pos = c.pos;
    if (c.type == ot_col_type_integer)
      info.need_integer = n;
    else if (c.type == ot_col_type_real)
      info.need_real = n;
    else if (c.type == ot_col_type_string)
      info.need_text = n + string_lengths(t, c.pos, c.pos, n);
  } else {
    // The text size counts one extra character for each string cell, for the NUL that ends it.
    info.need_real = ci.nc_real * n;
    info.need_integer = ci.nc_integer * n;
    info.need_text = ci.nc_string * n + string_lengths(t, 1, ci.nc_string, n);
  }
  const std::string id(tag ? rtrim_view(*tag) : std::string_view());
  // Catches a whole-table request with nothing to hand out, such as a table without rows. A single
  // selected column with no rows passes and ends with ok true and no output.
  if (info.column_index == 0 && info.need_real == 0 && info.need_integer == 0 && info.need_text == 0) {
    eh.eht_add({.message = tag ? "the output information with ID " + id +
                                     " can not be output via this call due to its type"
                               : std::string("unable to output information via this call due to its type"),
                .ecode = ehc_invalid_input});
    return info;
  }
  // One array that is too small stops the whole export. The counts then return the needed sizes,
  // so a caller can pass zeros, allocate from the answer and call again. On success they keep the
  // values passed in.
  if (lrv < info.need_real || liv < info.need_integer || lcv < info.need_text) {
    eh.eht_add({.message = "size of at least one supplied array is too small", .ecode = ehc_too_small});
    constexpr i8b i4_max = std::numeric_limits<i4b>::max();
    // Returns before the counts are overwritten, so the 32-bit caller converts back its own
    // capacities and not a size that would be cut off.
    if (narrow && std::max({info.need_real, info.need_integer, info.need_text}) > i4_max) {
      // The sizes cannot come back through 32-bit counts; say so instead of handing back a wrong size.
      eh.eht_add({.message = "the output information with ID " + id + " needs " +
                             to_string_integer_i8b(std::max({info.need_real, info.need_integer, info.need_text})) +
                             " elements in one array, more than a 32-bit count can hold",
                  .ecode = ehc_invalid_input});
      return info;
    }
    lrv = info.need_real;
    liv = info.need_integer;
    lcv = info.need_text;
    return info;
  }
  // The stores must hold every cell that is exported.
  const i8b p = info.column_pos;
  // A column of unknown type counts as covered, since its three sizes are 0 and no cell is read.
  bool covered;
  if (info.column_index > 0)
    covered = p >= 1 && (col_type == ot_col_type_integer  ? store_covers(t.integer_col, p, n)
                         : col_type == ot_col_type_real   ? store_covers(t.real_col, p, n)
                         : col_type == ot_col_type_string ? strings_cover(t.string_col, p, p, n)
                                                          : true);
  else
    covered = store_covers(t.real_col, ci.nc_real, n) && store_covers(t.integer_col, ci.nc_integer, n) &&
              strings_cover(t.string_col, 1, ci.nc_string, n);
  if (!covered) {
    report_store_gap(t, eh);
    return info;
  }
  // Every integer to be exported is checked before anything is written, so a value that does not
  // fit cannot leave the caller with half-filled arrays.
  if (narrow && info.need_integer > 0) {
    const i8b first = info.column_index > 0 ? p : 1;
    const i8b last = info.column_index > 0 ? p : ci.nc_integer;
    for (i8b r = 1; r <= n; ++r)
      for (i8b q = first; q <= last; ++q) {
        const i8b v = t.integer_col(q, r);
        if (v < std::numeric_limits<i4b>::min() || v > std::numeric_limits<i4b>::max()) {
          eh.eht_add({.message = "the output information with ID " + id +
                                 " can not be output via this call: " + "the integer " + to_string_integer_i8b(v) + " in row " +
                                 to_string_integer_i8b(r) + " does not fit 32 bits",
                      .ecode = ehc_invalid_input});
          return info;
        }
      }
  }
  // For one column, `p` is a position in the store of its own type. The range therefore refers to
  // string columns only when need_text is above 0, and both uses below test that.
  const i8b first_text = info.column_index > 0 ? p : 1;
  const i8b last_text = info.column_index > 0 ? p : ci.nc_string;
  if (info.need_text > 0) {
    // The texts go out NUL-ended in one block: a NUL inside one would make two of it.
    for (i8b q = first_text; q <= last_text; ++q)
      for (i8b r = 1; r <= n; ++r)
        if (const std::size_t k = cell_text(t.string_col(q), r).find('\0'); k != std::string_view::npos) {
          eh.eht_add({.message = "the output information with ID " + id +
                                 " can not be output via this call: the text in row " + to_string_integer_i8b(r) +
                                 " of string column " + to_string_integer_i8b(q) + " holds a NUL character at position " +
                                 to_string_integer_i8b(static_cast<i8b>(k) + 1),
                      .ecode = ehc_invalid_input});
          return info;
        }
  }
  if (info.need_real > 0) {
    if (info.column_index > 0) {
      for (i8b r = 1; r <= n; ++r)
        rv[r - 1] = t.real_col(p, r);
    } else {
      // For 2 real columns and 3 rows, the value in column 1 of row 2 goes to index (2 - 1) * 2 +
      // 0 = 2 by rows and to 0 * 3 + 1 = 1 by columns.
      const i8b nr = ci.nc_real;
      for (i8b r = 1; r <= n; ++r)
        for (i8b q = 1; q <= nr; ++q)
          rv[info.by_rows ? (r - 1) * nr + q - 1 : (q - 1) * n + r - 1] = t.real_col(q, r);
    }
  }
  if (info.need_text > 0) {
    const i8b first = first_text, last = last_text;
    auto put = [&](i8b q, i8b r) {
      cv += cell_text(t.string_col(q), r);
      cv += '\0';
    };
    // The full size is reserved first, so the appends below stay within that room. On failure cv
    // is emptied, but the reals are already written, so only `ok` tells the caller whether the
    // output is complete.
    if (!alloc_guarded(eh, info.need_text, info.need_text, 1, [&] {
          cv.reserve(static_cast<std::size_t>(info.need_text));
          // A single column gives the same sequence in either order, so it takes the second
          // branch.
          if (info.by_rows && last - first >= 1) {
            for (i8b r = 1; r <= n; ++r)
              for (i8b q = first; q <= last; ++q)
                put(q, r);
          } else {
            for (i8b q = first; q <= last; ++q)
              for (i8b r = 1; r <= n; ++r)
                put(q, r);
          }
        })) {
      cv.clear();
      return info;
    }
  }
  ok = true;
  return info;
}

namespace {

// Uses the same index formula as the reals above; the two must change together, or the arrays
// would disagree on by_rows. The cast to 32 bits loses nothing, because the shared part has
// already refused values out of range.
template <class I> void copy_integers(const output_table &t, const ott_squash_info &info, I *iv) {
  const i8b n = t.nrows;
  if (info.need_integer <= 0)
    return;
  if (info.column_index > 0) {
    for (i8b r = 1; r <= n; ++r)
      iv[r - 1] = static_cast<I>(t.integer_col(info.column_pos, r));
    return;
  }
  const i8b ni = t.cinfo.nc_integer;
  for (i8b r = 1; r <= n; ++r)
    for (i8b q = 1; q <= ni; ++q)
      iv[info.by_rows ? (r - 1) * ni + q - 1 : (q - 1) * n + r - 1] = static_cast<I>(t.integer_col(q, r));
}

} // namespace

// The shared part works with 64-bit counts, so local copies go in and come back. `narrow` is
// passed as true to have both the sizes and the integer values tested against 32 bits.
void output_table::ott_squash_table_data_i4b(error_handler &eh, wp *rv, i4b &lrv, i4b *iv, i4b &liv,
                                             std::string &cv, i4b &lcv, std::optional<bool> by_rows,
                                             std::optional<std::string_view> tag,
                                             std::optional<i8b> column) const {
  cv.clear();
  eht_scope scope(eh, "OTT_SQUASH_TABLE_DATA_I4B");
  i8b r = lrv, i = liv, c = lcv;
  bool ok;
  const ott_squash_info info =
      ott_squash_table_data_shared(*this, eh, rv, r, i, cv, c, ok, by_rows, tag, column, true);
  if (ok)
    copy_integers(*this, info, iv);
  // Either the capacities passed or sizes the shared part checked to fit 32 bits.
  lrv = static_cast<i4b>(r);
  liv = static_cast<i4b>(i);
  lcv = static_cast<i4b>(c);
}

// The caller's counts go straight to the shared part, so the needed sizes arrive in them without
// conversion when an array is too small.
void output_table::ott_squash_table_data_i8b(error_handler &eh, wp *rv, i8b &lrv, i8b *iv, i8b &liv,
                                             std::string &cv, i8b &lcv, std::optional<bool> by_rows,
                                             std::optional<std::string_view> tag,
                                             std::optional<i8b> column) const {
  cv.clear();
  eht_scope scope(eh, "OTT_SQUASH_TABLE_DATA_I8B");
  bool ok;
  const ott_squash_info info =
      ott_squash_table_data_shared(*this, eh, rv, lrv, liv, cv, lcv, ok, by_rows, tag, column);
  if (ok)
    copy_integers(*this, info, iv);
}

} // namespace ondrel
