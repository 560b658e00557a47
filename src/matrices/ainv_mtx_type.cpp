/*
 * Sizes, fills, copies, merges, stores and lists one matrix entry, whose numbers sit in AINV and
 * whose positions or parameters sit in LAINV, laid out as storage_type dictates.
 * amtx_get_array_sizes turns the type and the counts nrow and nnz into array lengths, and
 * reserving, installing, writing and dumping all rely on it, so type and counts must be set first.
 * Changes of length go through amtx_resize_to, which ends in amtx_finish_off. Copying and
 * combining can hand arrays over by swapping instead of duplicating them. Failures are reported to
 * the error_handler and leave the entry as far as it got.
 */
#include "matrices/ainv_mtx_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/read_write_to_file_utils.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/listing_lines.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

namespace ondrel {

namespace {

// This is a range test, so it relies on the table codes being numbered without a foreign code
// between storage_mbf and storage_fam.
bool is_table_form(i8b code) {
  return code >= storage_mbf && code <= storage_fam;
}

// Tells whether amtx_get_array_sizes has a length rule for the code. A new storage form must be
// added both here and in the switch there; otherwise it is refused or falls into the rule for
// codes of 7001 and up.
bool is_sized_code(i8b code) {
  switch (code) {
  case storage_unused:
  case storage_tridiagonal:
  case storage_sparse:
  case storage_diagonal:
  case storage_dense:
  case storage_vector:
    return true;
  default:
    return is_table_form(code) || code >= 6001;
  }
}

// An array that is not allocated counts as length 0, so callers can compare lengths without
// testing for allocation first.
i8b length_of(const farray1<wp> &a) {
  return a.allocated() ? a.size() : 0;
}
i8b length_of(const farray1<i8b> &a) {
  return a.allocated() ? a.size() : 0;
}

// Runs an allocation, turning a failure into the allocation message (code -999 with `size`).
template <class F>
bool allocated_or_reported(error_handler &eh, i8b size, F &&allocate,
                           std::optional<std::string_view> routine = {}) {
  // Both handlers are empty on purpose: either exception drops through to the report below. An
  // exception of another kind passes on to the caller.
  try {
    allocate();
    return true;
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size, .routine = routine});
  return false;
}

// Copies the first `columns` columns (at most two rows) of a nesting table.
bool copy_nesting(error_handler &eh, const farray2<i8b> &from, i8b columns, farray2<i8b> &to) {
  // A negative count becomes 0, which gives an allocated table of two rows and no columns.
  columns = std::max<i8b>(columns, 0);
  if (!allocated_or_reported(eh, columns, [&] { to.allocate(1, 2, 1, columns); }))
    return false;
  // The copy is cut to what the source really holds, and reads it from its own lower bounds, while
  // the target is numbered from 1.
  const i8b rows = std::min<i8b>(2, from.extent(1));
  const i8b cols = std::min(columns, from.extent(2));
  for (i8b j = 1; j <= cols; ++j)
    for (i8b i = 1; i <= rows; ++i)
      to(i, j) = from(from.lbound(1) + i - 1, from.lbound(2) + j - 1);
  return true;
}

// Installs a caller array as `target` (the value or the index array of an entry), taking its
// first `needed` elements. Part of amtx_set_arrays.
template <class T>
bool install_array(error_handler &eh, farray1<T> &target, farray1<T> &given, i8b needed, bool resize,
                   bool move, std::string_view what) {
  // With `resize` false the caller passes `needed` as 0, so this length check is skipped and the
  // whole array is taken.
  const i8b length = length_of(given);
  if (resize && needed > length) {
    eh.eht_add({.message = "the " + std::string(what) + " array supplied holds " +
                           to_string_integer_i8b(length) + " elements where the matrix needs " +
                           to_string_integer_i8b(needed),
                .etype = ehs_internal,
                .iv = needed,
                .routine = "AMTX_SET_ARRAYS"});
    return false;
  }
  // For a given array of 12 elements, needed = 10 goes on to the shortening below, while needed =
  // 0 becomes 12 and takes the array whole.
  if (needed == 0 || needed >= length)
    needed = length; // a caller array is never lengthened
  // Taking the whole array needs no element copy when moving: the buffers are swapped, and the old
  // contents of the target, now in `given`, are released. When copying, an unallocated `given`
  // leaves the target unallocated too.
  if (needed == length) {
    if (move) {
      target.swap(given);
      given.deallocate();
    } else if (given.allocated()) {
      if (!allocated_or_reported(eh, length, [&] { target = given; }))
        return false;
    } else {
      target.deallocate();
    }
    return true;
  }
  // Shortening into a new array: the entry must not hold one already.
  if (target.allocated()) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = needed});
    return false;
  }
  if (!allocated_or_reported(eh, needed, [&] { target.allocate(1, needed); }))
    return false;
  // Only the leading elements are kept. A moved array is released afterwards, so `given` ends up
  // unallocated on both moving paths.
  std::copy_n(given.data(), needed, target.data());
  if (move)
    given.deallocate();
  return true;
}

} // namespace

// Works out the lengths AINV and LAINV need, without touching them. There are two ways: grow_by
// adds a fixed amount to a starting length, otherwise a formula per storage form is applied to the
// counts. For a code without a rule it reports an error, returns false and leaves both outputs
// unset.
bool ainv_mtx::amtx_get_array_sizes(error_handler &eh, i8b &values_size, i8b &index_size,
                                    const amtx_sizing_args &a) const {
  const i8b code = storage_type;
  if (!is_sized_code(code)) {
    eh.eht_add({.message = "Unknown TYPE",
                .etype = ehs_internal,
                .iv = code,
                .routine = "AINV_MTX::GET_ARRAY_SIZES"});
    return false;
  }
  const i8b cur_v = length_of(AINV), cur_i = length_of(LAINV);
  if (a.grow_by) {
    // A relative growth starts from the present lengths, an absolute one from zero: with 10 values
    // held and grow_by 5 the result is 15 or 5. For sparse storage, an index start of zero is
    // replaced by nrow, to leave room for the row starts: nrow = 4 and grow_by 6 give 10.
    const i8b start_v = a.relative ? cur_v : 0, start_i = a.relative ? cur_i : 0;
    values_size = code == storage_unused ? 0 : start_v + *a.grow_by;
    if (code == storage_sparse)
      index_size = (start_i != 0 ? start_i : nrow) + *a.grow_by;
    else if (is_table_form(code))
      index_size = cur_i;
    else if (code >= 6001 && code <= 7000)
      index_size = 4;
    else if (code >= 7001)
      index_size = 2;
    else
      index_size = 0;
  } else {
    // Extras are added to the stored counts unless `relative` is false, when they replace them:
    // nnz = 20 with extra_nnz = 5 gives 25 or 5. A count without an extra keeps its stored value
    // either way.
    const bool absolute = !a.relative && (a.extra_n || a.extra_nnz);
    const i8b n = a.extra_n ? (absolute ? *a.extra_n : *a.extra_n + nrow) : nrow;
    const i8b z = a.extra_nnz ? (absolute ? *a.extra_nnz : *a.extra_nnz + nnz) : nnz;
    index_size = 0;
    switch (code) {
    case storage_unused:
      values_size = 0;
      break;
    case storage_tridiagonal:
      // The diagonal has n elements and the off-diagonal n - 1, so n = 4 gives 7. Order 0 is
      // handled apart because the formula would give -1.
      values_size = n == 0 ? 0 : 2 * n - 1;
      break;
    case storage_sparse:
      // The index array holds n row starts followed by one entry for each value, so n = 3 and z =
      // 5 give 5 values and 8 indices.
      values_size = z;
      index_size = n + z;
      break;
    case storage_diagonal:
    case storage_vector:
      values_size = n;
      break;
    case storage_dense:
      // One triangle with its diagonal is stored: n = 4 gives 4 * 5 / 2 = 10.
      values_size = sat_mul(n, n + 1) / 2; // sizes from a file or a caller: never wrapped
      break;
    case storage_mbf:
      // Uses nrow itself, so extra_n has no effect on this form, and the index array keeps its
      // present length. With nrow = 10 and z = 3 the values take 40 elements.
      values_size = sat_mul(nrow, z + 1);
      index_size = cur_i;
      break;
    default:
      if (is_table_form(code)) {
        values_size = nrow;
        index_size = cur_i;
      } else if (code <= 7000) {
        // The multiplier comes from the second index element when that exists and is not zero,
        // then from a positive nnz, and is 2 as a last resort. With n = 10 and LAINV(2) = 3 the
        // values take 30 elements. The bounds are tested before the element is read.
        const bool from_index =
            LAINV.allocated() && LAINV.lbound() <= 2 && LAINV.ubound() >= 2 && LAINV(2) != 0;
        const i8b k = from_index ? LAINV(2) : (nnz > 0 ? nnz : 2);
        values_size = sat_mul(n, k);
        index_size = 4;
      } else {
        values_size = n;
        index_size = 2;
      }
    }
  }
  // These minimums are the lengths of arrays installed by amtx_set_arrays. They can only raise a
  // result, so a later reserve does not ask for less than the caller supplied; the sizes used for
  // writing and dumping are raised in the same way.
  if (min_ainv_size > 0)
    values_size = std::max(values_size, min_ainv_size);
  if (min_lainv_size > 0)
    index_size = std::max(index_size, min_lainv_size);
  return true;
}

// Brings both arrays to the requested lengths. Without `exact` an array is only ever lengthened:
// 100 elements held and 60 asked for leaves 100, while `exact` reallocates to 60.
void ainv_mtx::amtx_resize_to(error_handler &eh, i8b values_size, i8b index_size, const amtx_resize_args &a) {
  const i8b cv = length_of(AINV), ci = length_of(LAINV);
  // The state of AINV alone decides the default for both arrays. If it is not allocated, both are
  // reallocated whatever their lengths, and LAINV's contents are not kept unless `keep` says so.
  const bool keep = a.keep.value_or(AINV.allocated());
  bool resize_values = true, resize_index = true;
  if (AINV.allocated()) {
    resize_values = a.exact ? values_size != cv : values_size > cv;
    resize_index = a.exact ? index_size != ci : index_size > ci;
  }
  if (resize_values || resize_index) {
    // Only the part in use is carried over.
    i8b used_v = 0, used_i = 0;
    std::optional<i8b> limit_v, limit_i;
    // This asks for the size under the entry's current type and counts. amtx_reserve has already
    // stored a new type or nnz by now, so the limits follow the new values. If no size can be
    // worked out, both limits stay empty.
    if (amtx_get_array_sizes(eh, used_v, used_i)) {
      limit_v = used_v;
      limit_i = used_i;
    }
    if (resize_values) {
      reallocate_real_wp_1d(eh, AINV,
                            {.upper = values_size,
                             .keep = keep,
                             .exact = a.exact,
                             .copy_limit = limit_v,
                             .fill = a.value_fill});
      // The stored ldet goes with the values, so it is cleared when no earlier values are carried
      // over.
      if (cv == 0 || !keep)
        ldet = 0.0;
      if (eh.terminate)
        return;
    }
    if (resize_index) {
      reallocate_integer_i8b_1d(
          eh, LAINV,
          {.upper = index_size, .keep = keep, .exact = a.exact, .copy_limit = limit_i, .fill = a.index_fill});
      if (eh.terminate)
        return;
    }
  }
  // Runs even when neither array changed length, so that the nesting tables exist after a reserve
  // as well.
  amtx_finish_off(eh);
}

// Stores a new type and nnz before sizing, because the size rules read them from the entry. If
// sizing fails the arrays stay as they are, but the placeholder name is still given.
void ainv_mtx::amtx_reserve(error_handler &eh, const amtx_reserve_args &a) {
  if (a.storage_type)
    storage_type = *a.storage_type;
  if (a.nnz)
    nnz = *a.nnz;
  i8b values_size = 0, index_size = 0;
  if (amtx_get_array_sizes(
          eh, values_size, index_size,
          {.grow_by = a.grow_by, .extra_nnz = a.extra_nnz, .extra_n = a.extra_n, .relative = a.relative}))
    amtx_resize_to(
        eh, values_size, index_size,
        {.exact = a.exact, .keep = a.keep, .index_fill = a.index_fill, .value_fill = a.value_fill});
  if (!name)
    name = "<UNKNOWN>";
}

// Without `release` only the order is set to 0 and the arrays stay allocated for reuse. With it
// the value and index arrays are freed; the type, nnz and nesting tables stay in both cases.
void ainv_mtx::amtx_empty(bool release) {
  nrow = 0;
  if (!release)
    return;
  AINV.deallocate();
  LAINV.deallocate();
}

void ainv_mtx::amtx_set_arrays(error_handler &eh, const amtx_set_arrays_args &a) {
  i8b needed_v = 0, needed_i = 0;
  // The needed lengths follow from the type, nrow and nnz stored in the entry, so these must be
  // set before the call.
  if (a.resize && !amtx_get_array_sizes(eh, needed_v, needed_i, {.relative = false}))
    return; // a form without sizes takes no arrays
  if (a.values) {
    if (!install_array(eh, AINV, *a.values, needed_v, a.resize, a.move, "value"))
      return;
    // Records the installed length as the minimum for later sizing. This is done for each array in
    // turn, so the values stay installed if the index array is then refused.
    min_ainv_size = length_of(AINV);
  }
  if (a.index) {
    if (!install_array(eh, LAINV, *a.index, needed_i, a.resize, a.move, "index"))
      return;
    min_lainv_size = length_of(LAINV);
  }
  if (a.ldet)
    ldet = *a.ldet;
}

// Builds a fresh entry, dropping whatever this one held. Only the sparse, diagonal, dense and
// vector forms can be made here; another code is reported and gets neither arrays nor a name.
void ainv_mtx::amtx_create(error_handler &eh, i8b code, const amtx_create_args &a) {
  *this = ainv_mtx{};
  storage_type = code;
  switch (code) {
  case storage_sparse:
    nrow = a.nrow.value_or(0);
    if (a.nnz)
      nnz = *a.nnz;
    break;
  case storage_diagonal:
  case storage_dense:
  case storage_vector:
    nrow = a.nrow.value_or(0);
    break;
  default:
    eh.eht_add(
        {.message = "unknow handled", .etype = ehs_internal, .iv = code, .routine = "AINV_MTX_TYPE::CREATE"});
    return;
  }
  if (a.ngroups)
    ngroups = *a.ngroups;
  // Supplied data takes precedence: once an ldet, value or index argument is present, `reserve` is
  // ignored. With neither, AINV and LAINV stay unallocated. The type and counts are set above
  // because both calls size from them.
  if (a.ldet || a.values || a.index)
    amtx_set_arrays(
        eh, {.ldet = a.ldet, .values = a.values, .index = a.index, .move = a.move, .resize = a.resize});
  else if (a.reserve)
    amtx_reserve(eh, {.relative = false});
  if (eh.terminate)
    return;
  if (a.name)
    name = std::string(*a.name);
  else if (!name)
    name = "<UNKNOWN>";
}

void ainv_mtx::amtx_reset() {
  storage_type = storage_unknown;
  nrow = thrlev = ngroups = LC4 = nnz = 0;
  ldet = 0.0;
  // The used counts describe the columns of NESTA and NESTR, which are released below, so they go
  // to zero together.
  nesta_used = nestr_used = 0;
  is_weights = false;
  wts_offset = 0;
  AINV.deallocate();
  LAINV.deallocate();
  NESTA.deallocate();
  NESTR.deallocate();
  name.reset();
  deferred_id = deferred_offset = 0;
}

// Gives every array that is still unallocated a zero-length allocation, so later code can ask for
// its size. Arrays that already exist, and their used counts, are left alone.
void ainv_mtx::amtx_finish_off(error_handler &eh) {
  if (!NESTA.allocated()) {
    nesta_used = 0;
    if (!allocated_or_reported(
            eh, 0, [&] { NESTA.allocate(1, 2, 1, 0); }, "AMTX_FINISH_OFF"))
      return;
  }
  if (!NESTR.allocated()) {
    nestr_used = 0;
    if (!allocated_or_reported(
            eh, 0, [&] { NESTR.allocate(1, 2, 1, 0); }, "AMTX_FINISH_OFF"))
      return;
  }
  if (!AINV.allocated())
    AINV.allocate(1, 0);
  if (!LAINV.allocated())
    LAINV.allocate(1, 0);
}

// Replaces this entry by `source`. With `move` the source loses its name and arrays but keeps its
// type and order. The source must be a different object, since the reset at the start would wipe
// it. A failed allocation ends the copy at that point, with the fields already taken in place.
void ainv_mtx::amtx_copy(error_handler &eh, ainv_mtx &source, bool move) {
  amtx_reset();
  if (source.name) {
    name = move ? std::move(source.name) : source.name;
    if (move)
      source.name.reset();
  }
  storage_type = source.storage_type;
  nrow = source.nrow;
  thrlev = source.thrlev;
  ngroups = source.ngroups;
  LC4 = source.LC4;
  nnz = source.nnz;
  is_weights = source.is_weights;
  wts_offset = source.wts_offset;
  ldet = source.ldet;

  // This entry was just reset, so the swap hands the source an empty array, and the deallocate
  // leaves it clearly unallocated.
  auto take = [&](auto &mine, auto &theirs) {
    if (move) {
      mine.swap(theirs);
      theirs.deallocate();
      return true;
    }
    return allocated_or_reported(eh, theirs.size(), [&] { mine = theirs; });
  };
  if (source.LAINV.allocated()) {
    if (!take(LAINV, source.LAINV))
      return;
    min_lainv_size = source.min_lainv_size;
  }
  if (source.AINV.allocated()) {
    if (!take(AINV, source.AINV))
      return;
    min_ainv_size = source.min_ainv_size;
  }
  auto take_nesting = [&](farray2<i8b> &mine, farray2<i8b> &theirs, i8b &theirs_used) {
    if (!theirs.allocated())
      return true;
    // A copy takes just the used columns, so spare columns of the source table are not reproduced.
    if (!move)
      return copy_nesting(eh, theirs, theirs_used, mine);
    mine.swap(theirs);
    theirs.deallocate();
    theirs_used = 0;
    return true;
  };
  // The count must be read before take_nesting runs, because a move sets the source's count to
  // zero.
  nesta_used = source.nesta_used;
  if (!take_nesting(NESTA, source.NESTA, source.nesta_used))
    return;
  nestr_used = source.nestr_used;
  if (!take_nesting(NESTR, source.NESTR, source.nestr_used))
    return;
  if (storage_type == storage_deferred) {
    deferred_id = source.deferred_id;
    deferred_offset = source.deferred_offset;
  }
}

// Tells whether two partly filled entries can describe one matrix. A deferred entry agrees only
// with the same id and offset. Otherwise no array may be allocated in both, and orders and forms
// must not clash, where order 0 means not yet known: 0 and 5 agree, 4 and 5 do not.
bool ainv_mtx::amtx_is_consistent_with(const ainv_mtx &other) const {
  if (storage_type == storage_deferred)
    return deferred_id == other.deferred_id && deferred_offset == other.deferred_offset;
  // Allocation alone counts here, not length: two zero-length arrays, as amtx_finish_off makes
  // them, already make the entries inconsistent.
  const bool shared_array =
      (LAINV.allocated() && other.LAINV.allocated()) || (AINV.allocated() && other.AINV.allocated()) ||
      (NESTA.allocated() && other.NESTA.allocated()) || (NESTR.allocated() && other.NESTR.allocated());
  const bool same_order = nrow == 0 || other.nrow == 0 || nrow == other.nrow;
  // The forms are compared only when both entries are of an ainv type; a table form or an unset
  // type on either side does not clash.
  const bool same_form =
      !(amtx_is_ainv_type(*this) && amtx_is_ainv_type(other)) || storage_type == other.storage_type;
  return !shared_array && same_order && same_form;
}

// Merges `from` into this entry: its nonzero counts win, and its arrays are taken over and left
// unallocated there. An array held by both is replaced by the one from `from`, and
// amtx_is_consistent_with can tell beforehand whether that would happen.
void ainv_mtx::amtx_combine(ainv_mtx &from) {
  // A blank name is taken only when this entry has none, so it cannot overwrite a real one.
  if (from.name && (!is_blank(*from.name) || !name)) {
    name = std::move(from.name);
    from.name.reset();
  }
  // An unset or unused type gives way to whatever `from` has. A type already set is replaced only
  // by an ainv type, so merging in a table form does not change it.
  if (storage_type == storage_unknown || storage_type == storage_unused || amtx_is_ainv_type(from))
    storage_type = from.storage_type;
  if (from.nrow != 0)
    nrow = from.nrow;
  if (from.ngroups != 0)
    ngroups = from.ngroups;
  if (from.LC4 != 0)
    LC4 = from.LC4;
  if (from.nnz != 0)
    nnz = from.nnz;
  if (from.is_weights) {
    is_weights = true;
    wts_offset = from.wts_offset;
  }
  auto take = [](auto &mine, auto &theirs) {
    mine.swap(theirs);
    theirs.deallocate();
  };
  if (from.LAINV.allocated()) {
    take(LAINV, from.LAINV);
    min_lainv_size = from.min_lainv_size;
  }
  if (from.AINV.allocated()) {
    take(AINV, from.AINV);
    min_ainv_size = from.min_ainv_size;
  }
  if (from.NESTA.allocated()) {
    take(NESTA, from.NESTA);
    nesta_used = from.nesta_used;
  }
  if (from.NESTR.allocated()) {
    take(NESTR, from.NESTR);
    nestr_used = from.nestr_used;
  }
}

// Writes the name, a header of seven integers, then the value, index and two nesting arrays. A
// nonzero status on entry means an earlier write failed, and nothing is written.
void ainv_mtx::amtx_write_to_file(error_handler &eh, i8b &status, i4b unit, bool binary) const {
  if (status != 0)
    return;
  i8b values_used = 0, index_used = 0;
  if (!amtx_get_array_sizes(eh, values_used, index_used))
    return; // a form without sizes is not written
  write_character_scalar(status, unit, binary, {}, &name);
  farray1<i8b> header(1, 7);
  header(1) = storage_type;
  header(2) = nrow;
  header(3) = ngroups;
  header(4) = nnz;
  header(5) = nesta_used;
  header(6) = nestr_used;
  header(7) = LC4;
  write_integer_vector(status, unit, binary, header);
  // Only the part in use goes out: a diagonal matrix of order 10 held in 100 elements writes 10,
  // unless a recorded minimum length is higher.
  write_real_wp_vector(status, unit, binary, AINV, values_used);
  write_integer_vector(status, unit, binary, LAINV, index_used);
  write_integer_2d_array(status, unit, binary, NESTA, 2, nesta_used);
  write_integer_2d_array(status, unit, binary, NESTR, 2, nestr_used);
}

// Reads back what amtx_write_to_file wrote, into a fresh entry. Order and header positions must
// match the writer exactly, so a change to one needs the same change to the other. The caller
// learns of a failure from `status` and `eh`.
void ainv_mtx::amtx_read_from_file(error_handler &eh, i8b &status, i4b unit, bool binary) {
  *this = ainv_mtx{};
  if (status != 0)
    return;
  read_character_scalar(eh, status, unit, binary, nullptr, &name);
  farray1<i8b> header;
  read_integer_vector(eh, status, unit, binary, header, nullptr, 7);
  if (eh.terminate || status != 0)
    return;
  if (!header.allocated()) {
    status = 1; // a group without its header is not an entry
    return;
  }
  storage_type = header(1);
  nrow = header(2);
  ngroups = header(3);
  nnz = header(4);
  nesta_used = header(5);
  nestr_used = header(6);
  LC4 = header(7);
  read_real_wp_vector(eh, status, unit, binary, AINV);
  read_integer_vector(eh, status, unit, binary, LAINV);
  read_integer_2d_array(eh, status, unit, binary, NESTA);
  read_integer_2d_array(eh, status, unit, binary, NESTR);
}

namespace {

// The listing of a form: its literal and how its arrays are shown.
enum class listed_as { values_and_index, table, values, dense, sparse, unknown };

// The literal ends in an open parenthesis; amtx_dump adds the code, the closing parenthesis and
// the order after it. It is a view of a string literal, so it stays valid after listing_of
// returns.
struct form_listing {
  std::string_view literal;
  listed_as how;
};

form_listing listing_of(i8b code) {
  switch (code) {
  case storage_fam:
    return {"FAM (", listed_as::values_and_index};
  case storage_spline:
    return {"SPLINE (", listed_as::table};
  case storage_pval:
    return {"PVAL (", listed_as::table};
  case storage_mbf:
    return {"MBF (", listed_as::table};
  case storage_vector:
    return {"vector (", listed_as::values};
  case storage_diagonal:
    return {"diagonal (", listed_as::values};
  case storage_tridiagonal:
    return {"tri-diagonal (", listed_as::values};
  case storage_sparse:
    return {"sparse (", listed_as::sparse};
  case storage_dense:
    return {"dense (", listed_as::dense};
  default:
    // The bounded range is tested first, so the next test catches only codes above 7000.
    if (code >= 6001 && code <= 7000)
      return {"diggle (", listed_as::values_and_index};
    if (code >= 7001)
      return {"??? (", listed_as::values_and_index};
    return {"", listed_as::unknown};
  }
}

// Elements first..last of an array, `per_line` to a line under `item` (an empty range writes an
// empty line, as a write of no items does).
template <class T>
void put_elements(const farray1<T> &a, i8b first, i8b last, i8b per_line, std::string_view item) {
  // The end is cut to what is stored, so a computed size larger than the array cannot read past
  // it. An unallocated array ends at 0 and gives the empty line.
  last = std::min(last, a.allocated() ? a.ubound() : 0);
  if (last < first) {
    put_line("");
    return;
  }
  // With per_line = 5 and item I8 the format is (5(1X,I8)). It is reused when its items run out,
  // so 12 elements fill lines of 5, 5 and 2.
  std::string format = "(";
  format.append(to_string_integer_i8b(per_line)).append("(1X,").append(item).append("))");
  std::string out;
  write_formatted(format, std::span<const T>(&a(first), static_cast<std::size_t>(last - first + 1)), out);
  put_records(out);
}

} // namespace

void ainv_mtx::amtx_dump(const amtx_dump_args &a) const {
  dump_title(a.title, true, false);
  // The label is the caller's, else the entry's name, else a fixed text, with trailing blanks
  // removed before the index is appended.
  std::string label(rtrim_view(a.label ? *a.label : name ? std::string_view(*name) : "AINV Matrix"));
  if (a.index && *a.index != 0)
    label.append(" ").append(to_string_integer_i8b(*a.index));
  io_write(unit_stdout, label + ": "); // the first line goes on with what follows

  if (storage_type == storage_unknown) {
    put_list_line({"unknown"});
  } else if (storage_type == storage_deferred) {
    put_list_line({"DEFERRED (", storage_type, ")"});
    put_list_line({"Data in matrix ID =", deferred_id});
    put_list_line({"at offset         =", deferred_offset});
  } else {
    // Sizing errors go to a local handler, so a dump adds nothing to the caller's messages; they
    // are listed near the end. When sizing fails both sizes are 0 and the element lists come out
    // empty.
    error_handler sizing;
    i8b sv = 0, si = 0;
    if (!amtx_get_array_sizes(sizing, sv, si))
      sv = si = 0;
    if (AINV.allocated())
      put_list_line({"AINV actual size  : ", AINV.size()});
    if (LAINV.allocated())
      put_list_line({"LAINV actual size : ", LAINV.size()});
    if (NESTA.allocated())
      put_list_line({"NESTA actual size : ", NESTA.extent(1), NESTA.extent(2)});
    if (NESTR.allocated())
      put_list_line({"NESTR actual size : ", NESTR.extent(1), NESTR.extent(2)});

    const form_listing form = listing_of(storage_type);
    if (form.how == listed_as::unknown)
      put_list_line({"Unknown type: ", storage_type});
    else if (form.how == listed_as::sparse)
      put_list_line({form.literal, storage_type, "), nrow = ", nrow, ", number of non-zero values = ", nnz});
    else
      put_list_line({form.literal, storage_type, "), nrow = ", nrow});

    const std::string values_item(a.real_format), index_item(a.integer_format);
    switch (form.how) {
    case listed_as::values_and_index:
      put_list_line({"AINV:"});
      put_elements(AINV, 1, sv, a.per_line, values_item);
      put_list_line({"LAINV:"});
      put_elements(LAINV, 1, si, a.per_line, index_item);
      break;
    case listed_as::table: {
      put_list_line({"AINV (", sv, "):"});
      put_elements(AINV, 1, sv, a.per_line, values_item);
      if (si > 0) {
        put_list_line({"LAINV (", si, "):"});
        // For the indices 0 0 0 7 9 the listing starts at position 4 and says so. If all are zero,
        // k runs past the end and is set back to 1, so the zeros are shown after all.
        i8b k = 1; // the leading zeros are not listed
        const i8b end = std::min(si, LAINV.allocated() ? LAINV.ubound() : 0);
        while (k <= end && LAINV(k) == 0)
          ++k;
        if (k > end)
          k = 1;
        if (k > 1) {
          put_list_line({"starting at position ", k});
          put_list_line({"(all values prior to this are zero)"});
        }
        put_elements(LAINV, k, si, a.per_line, index_item);
      }
      break;
    }
    case listed_as::values:
      put_list_line({"AINV:"});
      put_elements(AINV, 1, sv, a.per_line, values_item);
      break;
    case listed_as::dense:
      put_list_line({"AINV:"});
      put_elements(AINV, 1, sv, a.per_line, values_item);
      if (LC4 != 0)
        put_list_line({"LC4 set to ", LC4});
      break;
    case listed_as::sparse: {
      const std::string per = to_string_integer_i8b(a.per_line);
      // The colon ends the output when no row starts remain, which avoids an empty line after the
      // slash. Further lines repeat only the last group, indented by 12 blanks: 25 row starts at
      // 10 to a line give 10, 10 and 5.
      std::string starts = "('Row starts:',";
      starts.append(per).append("(1X,").append(index_item).append("),:,/,(12X,").append(per);
      starts.append("(1X,").append(index_item).append(")))");
      std::string out;
      const i8b rows = std::min(nrow, LAINV.allocated() ? LAINV.ubound() : 0);
      write_formatted(
          starts, std::span<const i8b>(LAINV.data(), static_cast<std::size_t>(std::max<i8b>(rows, 0))), out);
      const fortran_format entry_line("(" + index_item + ", 5X, 1X, " + index_item + ", 1X, " + values_item +
                                      ")");
      // The smallest of the three bounds keeps both reads inside their arrays. With nrow = 3, 8
      // indices, 6 values and sv = 5, five entries are listed. An index array shorter than nrow
      // gives a negative count and no entries.
      const i8b stored = std::min({sv, length_of(AINV), length_of(LAINV) - nrow});
      for (i8b k = 1; k <= stored; ++k)
        write_formatted(entry_line, {k, LAINV(nrow + k), AINV(k)}, out);
      put_records(out);
      break;
    }
    case listed_as::unknown:
      break;
    }

    put_list_line({"is made up of weights : ", is_weights});
    if (is_weights)
      put_list_line({"    offset into wts : ", wts_offset});
    if (AINV.allocated())
      put_list_line({"Storage is oversized by: ", AINV.size() - sv});
    if (sizing.message_count > 0) {
      put_list_line({"something went wrong:"});
      sizing.eht_dump();
    }
  }
  dump_title(a.title, true, true);
  flush_debug_channel();
}

// Works by exclusion: a code that is not unused, unknown or a table form counts as an ainv type,
// so a newly added form does too unless it is ruled out here.
bool amtx_is_ainv_type(const ainv_mtx &entry) {
  const i8b c = entry.storage_type;
  return !(c == storage_unused || is_table_form(c) || c == storage_unknown);
}

// The number is appended in every case, so a code without a case here, storage_deferred among
// them, can still be identified: 6500 gives NO IDEA(6500).
std::string storage_type_to_string(i8b code) {
  std::string_view name;
  switch (code) {
  case storage_unused:
    name = "storage_unused";
    break;
  case storage_tridiagonal:
    name = "storage_tridiagonal";
    break;
  case storage_sparse:
    name = "storage_sparse";
    break;
  case storage_diagonal:
    name = "storage_diagonal";
    break;
  case storage_dense:
    name = "storage_dense";
    break;
  case storage_fam:
    name = "storage_fam";
    break;
  case storage_pval:
    name = "storage_pval";
    break;
  case storage_spline:
    name = "storage_spline";
    break;
  case storage_mbf:
    name = "storage_mbf";
    break;
  case storage_vector:
    name = "storage_vector";
    break;
  case storage_unknown:
    name = "storage_unknown";
    break;
  default:
    name = "NO IDEA";
  }
  return std::string(name) + "(" + to_string_integer_i8b(code) + ")";
}

} // namespace ondrel
