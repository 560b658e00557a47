#include "matrices/sparse_mtx_llist_type.hpp"

#include "foundation/debug_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/listing_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace ondrel {

namespace {

// New arrays of `cap` positions, made before the old ones are touched. False when memory ran out.
bool make_arrays(i8b cap, bool with_values, farray2<i8b> &ix, farray1<wp> &x) {
  try {
    ix.allocate(1, 2, 1, cap);
    if (with_values)
      x.allocate(1, cap);
    return true;
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  ix.deallocate();
  x.deallocate();
  return false;
}

} // namespace

void sparse_mtx_llist::spmt_resize_to(error_handler &eh, i8b n, const spmt_resize_args &a) {
  eht_scope scope(eh, "SPMT_RESIZE_TO");
  const bool exact = a.exact.value_or(false);
  if (exact ? n == SIZE : n <= SIZE)
    return;

  const i8b form = a.form ? *a.form : (sm_type == sm_unknown ? sm_linked_list : sm_type);
  bool with_values = (IX.allocated() || CIX.allocated()) ? X.allocated() : true;
  if (a.with_values)
    with_values = *a.with_values;
  const bool keep = a.keep.value_or(IX.allocated());
  const i8b old_cols = IX.allocated() ? IX.extent(2) : 0;
  const i8b cap = std::max<i8b>(0, (exact || !IX.allocated()) ? n : std::max(n, 2 * old_cols));

  farray2<i8b> ix;
  farray1<wp> x;
  if (!make_arrays(cap, with_values, ix, x)) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = cap});
    return;
  }

  if (a.index_fill)
    ix.fill(*a.index_fill);
  if (with_values && a.value_fill)
    x.fill(*a.value_fill);

  // The positions in use: at the start, or at the end for the compressed-reverse form.
  const i8b count = keep ? std::max<i8b>(0, std::min({LX, old_cols, cap})) : 0;
  const i8b from = sm_type == sm_compressed_reverse ? old_cols - count : 0;
  const i8b to = form == sm_compressed_reverse ? cap - count : 0;
  if (count > 0) {
    std::copy_n(IX.data() + 2 * from, 2 * count, ix.data() + 2 * to);
    if (with_values && X.allocated() && X.size() >= from + count)
      std::copy_n(X.data() + from, count, x.data() + to);
  }
  if ((form == sm_compressed || form == sm_compressed_reverse) && !a.index_fill)
    for (i8b k = 1; k <= cap - LX; ++k)
      ix(2, k) = sm_free_mark;

  IX.swap(ix);
  X.swap(x);
  CIX.deallocate();
  sm_type = form;
  SIZE = cap;
}

void sparse_mtx_llist::spmt_reserve(error_handler &eh, i8b n, const spmt_reserve_args &a) {
  eht_scope scope(eh, "SPMT_RESERVE");
  i8b e = n > 10 ? n : 10;
  if (a.add.value_or(true))
    e += LX;
  const i8b old_size = SIZE;
  if (e > SIZE) {
    spmt_resize_to(eh, e,
                   {.exact = a.exact,
                    .form = a.form,
                    .with_values = a.with_values,
                    .keep = {},
                    .index_fill = a.index_fill,
                    .value_fill = a.value_fill});
    if (SIZE < e)
      return; // the growth failed and said so
  }
  if (a.shift)
    *a.shift = sm_type == sm_compressed_reverse ? SIZE - old_size : 0;
}

void sparse_mtx_llist::spmt_add(error_handler &eh, i8b key, std::optional<wp> value, std::optional<i8b> link,
                                i8b *position, i8b *shift) {
  eht_scope scope(eh, "SPMT_ADD");
  if (SIZE <= LX) {
    spmt_reserve(eh, 1, {.shift = shift});
    if (SIZE <= LX)
      return;
  } else if (shift) {
    *shift = 0;
  }
  const i8b old = LX;
  ++LX;
  const i8b p = sm_type == sm_compressed_reverse ? SIZE - old : LX;
  if (value && X.allocated())
    X(p) = *value;
  IX(1, p) = key;
  if (sm_type == sm_linked_list)
    IX(2, p) = link.value_or(-1);
  if (position)
    *position = p;
}

void sparse_mtx_llist::spmt_empty(bool release) {
  LX = 0;
  if (!release)
    return;
  SIZE = 0;
  X.deallocate();
  IX.deallocate();
  CIX.deallocate();
}

void sparse_mtx_llist::spmt_shrink(error_handler &eh) {
  eht_scope scope(eh, "SPMT_SHRINK");
  if (SIZE > LX)
    spmt_resize_to(eh, LX, {.exact = true, .keep = true});
}

namespace {

// Linked list to sparse into new arrays: rows 1..n in order, each row's chain in its order. The
// container is untouched when a chain runs past LX nodes or the arrays cannot be had.
void convert_by_copy(error_handler &eh, sparse_mtx_llist &c, i8b n) {
  farray2<i8b> ix;
  farray1<wp> x;
  const bool with_values = c.X.allocated();
  if (!make_arrays(c.LX, with_values, ix, x)) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = c.LX, .id = 1});
    return;
  }
  i8b k = 0;
  for (i8b j = 1; j <= n; ++j) {
    for (i8b p = j;;) {
      if (++k > c.LX) {
        eh.eht_add({.message = "something went wrong, LX = " + to_string_integer_i8b(k) +
                               ", THIS%LX = " + to_string_integer_i8b(c.LX),
                    .etype = ehs_internal});
        return;
      }
      ix(1, k) = j;
      ix(2, k) = c.IX(1, p);
      if (with_values)
        x(k) = c.X(p);
      p = c.IX(2, p);
      if (p <= 0)
        break;
    }
  }
  // Positions that no chain reaches are dropped: the entries in use are those the rows hold.
  c.IX.swap(ix);
  c.X.swap(x);
  c.CIX.deallocate();
  c.sm_type = sm_sparse;
  c.SIZE = c.LX;
  c.LX = k;
}

// Whether the rows lie as the A-inverse kernel leaves them: row j's first node at its head j, the rest
// of its chain at consecutive positions from n + 1 on, row after row. Gives each row's node count.
bool rows_in_blocks(const sparse_mtx_llist &c, i8b n, std::vector<i8b> &count) {
  const i8b held = c.IX.allocated() ? c.IX.extent(2) : 0;
  if (n < 1 || n > held)
    return false;
  count.assign(static_cast<std::size_t>(n) + 1, 0);
  const i8b *ix = c.IX.data() - 2; // position k: ix[2k] key, ix[2k + 1] link
  i8b next = n + 1;                // where the next row's second node must lie
  for (i8b j = 1; j <= n; ++j) {
    i8b k = 1;
    for (i8b link = ix[2 * j + 1]; link > 0; link = ix[2 * link + 1], ++k, ++next)
      if (link != next || next > held)
        return false;
    count[static_cast<std::size_t>(j)] = k;
  }
  return next - 1 <= c.LX;
}

} // namespace

void sparse_mtx_llist::spmt_convert_to(error_handler &eh, i8b target, i8b n) {
  eht_scope scope(eh, "SPMT_CONVERT_TO");
  if (target == sm_type)
    return;
  if (LX == 0) {
    sm_type = target;
    return;
  }
  if (sm_type != sm_linked_list || target != sm_sparse) {
    eh.eht_add({.message = "the combination of converting " + sm_sparse_mtx_type_int_2_string(sm_type) +
                           " to " + sm_sparse_mtx_type_int_2_string(target) + " is not supported",
                .etype = ehs_internal});
    return;
  }
  // Rows as the A-inverse kernel leaves them are shifted into place instead of copied into new arrays
  // (the inverse of a million animals is some hundred megabytes): row j goes to the positions after
  // rows 1..j-1, which lie at or above its head and at or below the rest of its chain, so that with
  // the heads put aside the rows can be written in order. Any other layout is copied.
  std::vector<i8b> count;
  std::vector<std::pair<i8b, wp>> heads;
  try {
    if (!rows_in_blocks(*this, n, count))
      return convert_by_copy(eh, *this, n);
    heads.resize(static_cast<std::size_t>(n) + 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = LX, .id = 1});
    return;
  }
  i8b *ix = IX.data() - 2;
  wp *x = X.allocated() ? X.data() - 1 : nullptr;
  for (i8b j = 1; j <= n; ++j)
    heads[static_cast<std::size_t>(j)] = {ix[2 * j], x != nullptr ? x[j] : 0.0};
  i8b to = 1;       // where row j goes
  i8b from = n + 1; // where the rest of its chain lies
  for (i8b j = 1; j <= n; ++j) {
    ix[2 * to] = j;
    ix[2 * to + 1] = heads[static_cast<std::size_t>(j)].first;
    if (x != nullptr)
      x[to] = heads[static_cast<std::size_t>(j)].second;
    ++to;
    for (i8b k = 1; k < count[static_cast<std::size_t>(j)]; ++k, ++to, ++from) {
      const i8b key = ix[2 * from]; // read first: the last row may stay where it is
      ix[2 * to] = j;
      ix[2 * to + 1] = key;
      if (x != nullptr)
        x[to] = x[from];
    }
  }
  // The arrays keep their storage; their extents (and SIZE) become LX, as a copy would leave them.
  IX.resize_columns(LX);
  if (X.allocated())
    X.resize_upper(LX);
  CIX.deallocate();
  sm_type = sm_sparse;
  SIZE = LX;
  LX = to - 1;
}

void sparse_mtx_llist::spmt_dump(const spmt_dump_args &a) const {
  dump_title(a.title, true, false);
  const std::string header =
      std::string(a.name.value_or("Sparse Matrix")) + ": " + sm_sparse_mtx_type_int_2_string(sm_type);
  if (sm_type == sm_unknown) {
    put_list_line({header});
    put_list_line({"SIZE         : ", SIZE});
    put_list_line({"LX           : ", LX});
    put_list_line({"IX allocated : ", IX.allocated()});
    put_list_line({"X allocated  : ", X.allocated()});
    put_list_line({"CIX allocated: ", CIX.allocated()});
    dump_title(a.title, true, true);
    return;
  }
  put_list_line({header + " ..."});
  // Linked list and sparse: position, both indices and value; compressed: position, key and value,
  // the position of a compressed-reverse entry as its rank unless the physical one is asked for.
  const bool pairs = sm_type == sm_linked_list || sm_type == sm_sparse;
  const bool known = pairs || sm_type == sm_compressed || sm_type == sm_compressed_reverse;
  const bool values = X.allocated();
  const std::string i(a.integer_format);
  const fortran_format f("(" + i + ",1X," + i + (pairs ? ",1X," + i : "") +
                         (values ? ",1X," + std::string(a.real_format) : "") + ")");
  const i8b first = sm_type == sm_compressed_reverse ? SIZE - LX + 1 : 1;
  const i8b last = std::min(first + LX - 1, IX.allocated() ? IX.extent(2) : 0);
  std::string out;
  std::vector<fmt_item> line;
  for (i8b k = std::max<i8b>(first, 1); known && k <= last; ++k) {
    line.clear();
    line.emplace_back(sm_type == sm_compressed_reverse && !a.physical ? k - first + 1 : k);
    line.emplace_back(IX(1, k));
    if (pairs)
      line.emplace_back(IX(2, k));
    if (values)
      line.emplace_back(X(k));
    write_formatted(f, line, out);
  }
  if (out.empty())
    put_list_line({"No data was present"});
  else
    put_records(out);
  put_list_line({"Storage is oversized by: ", SIZE - LX});
  put_list_line({"... " + header});
  dump_title(a.title, true, true);
}

std::string sm_sparse_mtx_type_int_2_string(i8b code, std::optional<bool> with_code, bool short_name) {
  std::string_view name;
  switch (code) {
  case sm_linked_list:
    name = short_name ? "linked list" : "sm_linked_list";
    break;
  case sm_compressed:
    name = short_name ? "compressed" : "sm_compressed";
    break;
  case sm_compressed_reverse:
    name = short_name ? "compressed reverse" : "sm_compressed_reverse";
    break;
  case sm_sparse:
    name = short_name ? "sparse" : "sm_sparse";
    break;
  case sm_unknown:
    name = short_name ? "unknown" : "sm_unknown";
    break;
  default:
    name = "<UNKNOWN>";
  }
  std::string s(name);
  if (with_code.value_or(!short_name))
    s += " (" + to_string_integer_i8b(code) + ")";
  return s;
}

} // namespace ondrel
