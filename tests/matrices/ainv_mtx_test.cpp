/*
 * Checks the matrix entry type ainv_mtx: the array lengths each storage code needs, how arrays are
 * reserved, resized, taken over or copied, how two entries are compared and merged, and how an
 * entry is written, read back and listed. Sizing is the base: the code, nrow and nnz give one
 * length for the values and one for the index, and the tests of creating, reserving and setting
 * arrays expect those lengths. Helpers fill arrays with numbers that reveal their position, so a
 * moved, cut or padded element can be recognised. The binary file form is compared with bytes
 * assembled by hand, and listings with captured standard output.
 */
#include "matrices/ainv_mtx_type.hpp"

#include "captured_stdout.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ondrel {
namespace ainv_mtx_test {
namespace {

// Each element equals its position, so a check such as AINV(4) == 4.0 after a resize shows that
// the element kept its place.
farray1<wp> values_1_to(i8b n) {
  farray1<wp> v(1, n);
  for (i8b k = 1; k <= n; ++k)
    v(k) = static_cast<wp>(k);
  return v;
}

// The offset of 100 keeps index entries apart from values: element 5 is 105. Element 2 is
// therefore 102, which code 6001 would read as its second dimension, so a test of that size
// overwrites it.
farray1<i8b> indices_1_to(i8b n) {
  farray1<i8b> v(1, n);
  for (i8b k = 1; k <= n; ++k)
    v(k) = 100 + k;
  return v;
}

// Expects exactly one message, so the handler passed in must have collected nothing else. A failed
// ASSERT leaves only this helper; the calling test goes on.
void expect_internal(const error_handler &eh, const std::string &text, i8b iv, const std::string &routine) {
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, text);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(eh.msg(1).iv, iv);
  EXPECT_EQ(eh.msg(1).routine, routine);
  EXPECT_TRUE(eh.terminate);
}

// Sets the fields directly, without amtx_create, so the name and the other arrays stay as
// construction leaves them. The nrow values are a full set for the diagonal form but not for the
// dense one, where order 4 needs 10.
ainv_mtx entry(i8b code, i8b nrow, bool with_values) {
  ainv_mtx e;
  e.storage_type = code;
  e.nrow = nrow;
  if (with_values)
    e.AINV = values_1_to(nrow);
  return e;
}

// ---- sizing ----

TEST(AinvMtxSizing, OrderModeFollowsTheTable) {
  struct Case {
    i8b code, nrow, nnz, values, index;
  };
  // Tridiagonal needs 2 * nrow - 1 values, so 4 gives 7, while order 0 gives 0 and not -1. Sparse
  // needs nnz values and nnz + nrow index entries, 9 and 9 + 5 = 14. Dense needs nrow * (nrow + 1)
  // / 2, so 4 gives 10. An unused entry needs nothing, whatever its counts say.
  const Case cases[] = {
      {storage_unused, 5, 2, 0, 0},
      {storage_tridiagonal, 1, 0, 1, 0},
      {storage_tridiagonal, 0, 0, 0, 0},
      {storage_tridiagonal, 4, 0, 7, 0},
      {storage_sparse, 5, 9, 9, 14},
      {storage_diagonal, 6, 0, 6, 0},
      {storage_dense, 4, 0, 10, 0},
      {storage_vector, 3, 0, 3, 0},
      {storage_fam, 7, 0, 7, 0},
      {storage_mbf, 3, 2, 9, 0},
      {6001, 5, 0, 10, 4},
      {6500, 5, 3, 15, 4},
      {7000, 2, 0, 4, 4},
      {7001, 5, 9, 5, 2},
  };
  for (const Case &t : cases) {
    error_handler eh;
    ainv_mtx e;
    e.storage_type = t.code;
    e.nrow = t.nrow;
    e.nnz = t.nnz;
    // No length can be -1, so an output that was never set would show.
    i8b v = -1, i = -1;
    EXPECT_TRUE(e.amtx_get_array_sizes(eh, v, i)) << t.code;
    EXPECT_EQ(v, t.values) << t.code;
    EXPECT_EQ(i, t.index) << t.code;
    EXPECT_EQ(eh.message_count, 0);
  }
}

// The values fill nrow rows times a second dimension. With LAINV(2) = 3 that is 5 * 3 = 15, and
// with LAINV(2) = 0 it is nnz, 5 * 7 = 35. The table above has the last resort: with no index
// array and nnz = 0 there are two columns, 5 * 2 = 10.
TEST(AinvMtxSizing, SecondDimensionOfTheMultiColumnTables) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = 6001;
  e.nrow = 5;
  e.nnz = 7;
  e.LAINV = indices_1_to(4);
  e.LAINV(2) = 3; // the index array's second element wins over nnz
  i8b v = 0, i = 0;
  e.amtx_get_array_sizes(eh, v, i);
  EXPECT_EQ(v, 15);
  e.LAINV(2) = 0; // then nnz
  e.amtx_get_array_sizes(eh, v, i);
  EXPECT_EQ(v, 35);
}

// For a spline the index length is that of the array already held, 6 here, so the sizes depend on
// the entry's contents and not on its counts alone. The extra_n of 10 changes neither length.
TEST(AinvMtxSizing, TableFormsKeepTheirIndexAndUseNrow) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_spline;
  e.nrow = 4;
  e.LAINV = indices_1_to(6);
  i8b v = 0, i = 0;
  e.amtx_get_array_sizes(eh, v, i, {.extra_n = 10});
  EXPECT_EQ(v, 4); // nrow, not n
  EXPECT_EQ(i, 6);
}

TEST(AinvMtxSizing, ExtraCountsAndGrowth) {
  struct Case {
    i8b code, nrow, nnz, values_length, index_length; // the entry (array lengths 0: absent)
    amtx_sizing_args args;
    i8b values, index;
    const char *what;
  };
  // Added: 9 + 3 = 12 values, and 12 + (5 + 2) = 19 index entries. With relative = false the
  // extras replace the counts: 3 values and 3 + 2 = 5, or 3 + 5 = 8 when n is not given. Growth
  // adds to the current lengths, 10 + 4 = 14 and 12 + 4 = 16; the sparse index starts from nrow if
  // there is none or if relative is false, 5 + 4 = 9. Code 6001 keeps its 4 index entries, and an
  // unused entry stays at 0.
  const Case cases[] = {
      {7, 5, 9, 0, 0, {.extra_nnz = 3, .extra_n = 2}, 12, 19, "extra counts added"},
      {7, 5, 9, 0, 0, {.extra_nnz = 3, .extra_n = 2, .relative = false}, 3, 5, "extra counts absolute"},
      {7, 5, 9, 0, 0, {.extra_nnz = 3, .relative = false}, 3, 8, "n stays nrow"},
      {7, 5, 9, 0, 0, {.relative = false}, 9, 14, "nothing extra: the entry's own counts"},
      {7, 5, 0, 0, 0, {.grow_by = 4}, 4, 9, "growth: nrow when there is no index yet"},
      {7, 5, 0, 10, 12, {.grow_by = 4}, 14, 16, "growth from the current lengths"},
      {7, 5, 0, 10, 12, {.grow_by = 4, .relative = false}, 4, 9, "growth from 0"},
      {6001, 5, 0, 10, 12, {.grow_by = 4}, 14, 4, "growth of a multi-column table"},
      {0, 5, 0, 10, 12, {.grow_by = 4}, 0, 0, "growth of an unused entry"},
  };
  for (const Case &c : cases) {
    error_handler eh;
    ainv_mtx e = entry(c.code, c.nrow, false);
    e.nnz = c.nnz;
    // A length of 0 leaves the array unallocated, which is the state the rows without arrays are
    // about.
    if (c.values_length > 0)
      e.AINV = values_1_to(c.values_length);
    if (c.index_length > 0)
      e.LAINV = indices_1_to(c.index_length);
    i8b v = -1, i = -1;
    EXPECT_TRUE(e.amtx_get_array_sizes(eh, v, i, c.args)) << c.what;
    EXPECT_EQ(v, c.values) << c.what;
    EXPECT_EQ(i, c.index) << c.what;
  }
}

// The minimum sizes are lower bounds on the result, even for an array the form does not use: a
// diagonal of order 10 needs 10 values and no index, yet the answer is 100 and 3.
TEST(AinvMtxSizing, MinimumSizesAreHonoured) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 10;
  e.min_ainv_size = 100;
  e.min_lainv_size = 3;
  i8b v = 0, i = 0;
  e.amtx_get_array_sizes(eh, v, i);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(i, 3);
}

// The deferred code is refused too, since such an entry points to data held in another matrix.
// 6000 lies just below 6001, which has a size.
TEST(AinvMtxSizing, UnknownCodesAreRejected) {
  // The literals are wrapped in i8b because a braced list in a range-for must have elements of one
  // type.
  for (i8b code : {storage_deferred, storage_unknown, i8b{1}, i8b{6000}, i8b{-7}}) {
    error_handler eh;
    ainv_mtx e;
    e.storage_type = code;
    i8b v = 0, i = 0;
    EXPECT_FALSE(e.amtx_get_array_sizes(eh, v, i));
    expect_internal(eh, "Unknown TYPE", code, "AINV_MTX::GET_ARRAY_SIZES");
  }
}

// ---- create, reserve, resize, set_arrays ----

TEST(AinvMtx, CreateSparseWithReserve) {
  error_handler eh;
  ainv_mtx e;
  // With reserve the arrays are allocated at once, to 9 values and 9 + 5 = 14 index entries.
  e.amtx_create(eh, storage_sparse, {.nrow = 5, .nnz = 9, .reserve = true});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(e.AINV.size(), 9);
  EXPECT_EQ(e.LAINV.size(), 14);
  EXPECT_EQ(e.name, "<UNKNOWN>");
  EXPECT_TRUE(e.NESTA.allocated()); // completed
  // Two rows and no columns: the table is allocated but empty, a state that the file form keeps
  // apart from an absent table.
  EXPECT_EQ(e.NESTA.extent(1), 2);
  EXPECT_EQ(e.NESTA.extent(2), 0);

  // Creating over a filled entry starts afresh: without reserve the 9 earlier values are gone and
  // no new ones are allocated. The blanks at the end of the name are kept.
  e.amtx_create(eh, storage_dense, {.nrow = 3, .nnz = 99, .name = "Dense  "});
  EXPECT_EQ(e.nnz, 0); // ignored for the dense form
  EXPECT_FALSE(e.AINV.allocated());
  EXPECT_EQ(e.name, "Dense  ");
}

TEST(AinvMtx, CreateTakesTheCallersArrays) {
  error_handler eh;
  ainv_mtx e;
  // Order 3 needs 3 * 4 / 2 = 6 values in the dense form, exactly what is supplied. The array is
  // moved in, which leaves the caller's unallocated, and its length becomes the minimum size.
  farray1<wp> values = values_1_to(6);
  e.amtx_create(eh, storage_dense, {.nrow = 3, .ngroups = 1, .ldet = 2.5, .values = &values});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_FALSE(values.allocated());
  EXPECT_EQ(e.AINV.size(), 6);
  EXPECT_EQ(e.ldet, 2.5);
  EXPECT_EQ(e.ngroups, 1);
  EXPECT_EQ(e.min_ainv_size, 6);
}

TEST(AinvMtx, CreateRefusesOtherForms) {
  error_handler eh;
  ainv_mtx e;
  // The old name and values are there to show that a refused create clears them all the same. The
  // entry takes on the requested code, but nrow stays 0 instead of 4.
  e.name = "old";
  e.AINV = values_1_to(3);
  e.amtx_create(eh, storage_tridiagonal, {.nrow = 4});
  expect_internal(eh, "unknow handled", storage_tridiagonal, "AINV_MTX_TYPE::CREATE");
  EXPECT_EQ(e.storage_type, storage_tridiagonal);
  EXPECT_EQ(e.nrow, 0);
  EXPECT_FALSE(e.name.has_value());
  EXPECT_FALSE(e.AINV.allocated());
}

TEST(AinvMtx, ReserveCovariateBasisKeepsTheIndex) {
  error_handler eh;
  ainv_mtx e;
  // Sizing combines the nrow set here with the code and nnz that arrive in the reserve arguments.
  // The index length is taken from the array itself, so its five entries have to survive with
  // their contents.
  e.nrow = 3;
  e.LAINV = indices_1_to(5);
  e.amtx_reserve(eh, {.storage_type = storage_mbf, .nnz = 2});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(e.AINV.size(), 9);
  EXPECT_EQ(e.LAINV.size(), 5);
  EXPECT_EQ(e.LAINV(5), 105);
  EXPECT_EQ(e.name, "<UNKNOWN>");
}

TEST(AinvMtx, ReserveOfAnUnknownFormResizesNothing) {
  error_handler eh;
  ainv_mtx e;
  // The entry still has its initial, unset code, so no size can be found and nothing is allocated.
  // The name is filled in regardless of that failure.
  e.amtx_reserve(eh, {.grow_by = 10});
  EXPECT_EQ(eh.msg(1).message, "Unknown TYPE");
  EXPECT_FALSE(e.AINV.allocated());
  EXPECT_EQ(e.name, "<UNKNOWN>");
}

TEST(AinvMtx, ResizeGrowsWithoutExactAndKeepsThePartInUse) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 4;
  // Six values for order 4 leave two spare ones, which separates what a resize keeps from what it
  // fills.
  e.AINV = values_1_to(6);
  e.ldet = 1.5;
  e.amtx_resize_to(eh, 5, 0); // never shrinks without exact
  EXPECT_EQ(e.AINV.size(), 6);
  // The new length is the larger of the request and twice the old length: max(8, 2 * 6) = 12. Only
  // the 4 values in use are carried over, so element 5 changes from 5.0 to the fill value.
  e.amtx_resize_to(eh, 8, 0, {.value_fill = -1.0});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(e.AINV.size(), 12); // at least doubles
  EXPECT_EQ(e.AINV(4), 4.0);
  EXPECT_EQ(e.AINV(5), -1.0); // beyond the 4 values in use
  EXPECT_EQ(e.ldet, 1.5);
  // Asking for a length of 0 still allocates the index, as an empty array.
  EXPECT_TRUE(e.LAINV.allocated());

  // With exact the array may shrink, even below the 4 values in use; the first 3 stay.
  e.amtx_resize_to(eh, 3, 2, {.exact = true});
  EXPECT_EQ(e.AINV.size(), 3);
  EXPECT_EQ(e.LAINV.size(), 2);
  EXPECT_EQ(e.AINV(3), 3.0);

  // Dropping the contents also resets ldet, which had survived the resizes before.
  e.amtx_resize_to(eh, 5, 2, {.exact = true, .keep = false});
  EXPECT_EQ(e.ldet, 0.0); // contents not kept
}

TEST(AinvMtx, SetArraysTakesThePartTheFormUses) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 12;
  // Twenty values are offered where a diagonal of order 12 uses 12, so the array is cut on the way
  // in and the minimum size is the cut length, not the offered one.
  farray1<wp> values = values_1_to(20);
  e.amtx_set_arrays(eh, {.values = &values});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(e.AINV.size(), 12);
  EXPECT_EQ(e.AINV(12), 12.0);
  EXPECT_EQ(e.min_ainv_size, 12);
  EXPECT_FALSE(values.allocated()); // moved

  // Copy mode leaves the caller's array alone; without resize the whole array is taken.
  ainv_mtx f;
  f.storage_type = storage_sparse;
  f.nrow = 2;
  f.nnz = 3;
  // The form needs 3 + 2 = 5 index entries, so keeping all 9 shows that resize = false skips the
  // cut.
  farray1<i8b> index = indices_1_to(9);
  f.amtx_set_arrays(eh, {.ldet = -0.5, .index = &index, .move = false, .resize = false});
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(f.LAINV.size(), 9);
  EXPECT_EQ(index.size(), 9);
  EXPECT_EQ(f.min_lainv_size, 9);
  EXPECT_EQ(f.ldet, -0.5);
}

TEST(AinvMtx, SetArraysRefusesArraysShorterThanTheEntryNeeds) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 12;
  // Two values fewer than order 12 needs. The refusal has to come before the move, since the
  // caller must get its array back whole and the entry must stay without values.
  farray1<wp> values = values_1_to(10);
  e.amtx_set_arrays(eh, {.values = &values});
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "the value array supplied holds 10 elements where the matrix needs 12");
  EXPECT_TRUE(eh.terminate);
  EXPECT_FALSE(e.AINV.allocated());
  EXPECT_EQ(values.size(), 10); // still the caller's
}

TEST(AinvMtx, SetArraysWillNotShortenIntoAnArrayItHolds) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 4;
  e.AINV = values_1_to(4);
  // Order 4 uses 4 of these 6 values, so they would have to be cut into a new array, but the entry
  // already holds one. That gives an allocation error whose iv is the length wanted, 4.
  farray1<wp> values = values_1_to(6);
  e.amtx_set_arrays(eh, {.values = &values});
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).iv, 4);
}

TEST(AinvMtx, EmptyAndFinishOff) {
  error_handler eh;
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 4;
  e.AINV = values_1_to(4);
  // With false the counts are reset but the arrays stay allocated; the default call below releases
  // them too. The storage code survives both.
  e.amtx_empty(false);
  EXPECT_EQ(e.nrow, 0);
  EXPECT_TRUE(e.AINV.allocated());
  e.amtx_empty();
  EXPECT_FALSE(e.AINV.allocated());
  EXPECT_EQ(e.storage_type, storage_diagonal);
  // The count claims five columns although no table is allocated. Finishing off allocates absent
  // arrays with size 0, so the count must return to 0 to match.
  e.nesta_used = 5;
  e.amtx_finish_off(eh);
  EXPECT_EQ(e.nesta_used, 0);
  EXPECT_TRUE(e.AINV.allocated() && e.LAINV.allocated() && e.NESTA.allocated() && e.NESTR.allocated());
  EXPECT_EQ(e.AINV.size(), 0);
}

TEST(AinvMtx, NamesAndMatrixTypes) {
  EXPECT_EQ(storage_type_to_string(storage_unknown), "storage_unknown(-999)");
  EXPECT_EQ(storage_type_to_string(storage_sparse), "storage_sparse(7)");
  EXPECT_EQ(storage_type_to_string(storage_mbf), "storage_mbf(-4)");
  // A code without a name of its own gives NO IDEA with the number; the deferred code is treated
  // the same way.
  EXPECT_EQ(storage_type_to_string(6001), "NO IDEA(6001)");
  EXPECT_EQ(storage_type_to_string(storage_deferred), "NO IDEA(-6)");
  ainv_mtx e;
  // The codes from -4 to 0 and the unset code are not matrix forms, while -5 and -6 in the next
  // loop are, so a check of the sign would not do.
  for (i8b code : {-4, -3, -2, -1, 0, -999}) {
    e.storage_type = code;
    EXPECT_FALSE(amtx_is_ainv_type(e)) << code;
  }
  for (i8b code : {-5, -6, 3, 7, 8, 9, 6001}) {
    e.storage_type = code;
    EXPECT_TRUE(amtx_is_ainv_type(e)) << code;
  }
}

// ---- copy, consistency, combine ----

TEST(AinvMtxMerge, Consistency) {
  struct Case {
    ainv_mtx into, from;
    bool consistent;
    const char *what;
  };
  ainv_mtx mbf = entry(storage_mbf, 10, false);
  mbf.LAINV = indices_1_to(3);
  // All three entries point to matrix 4, and d3 differs from d1 in nothing but its offset.
  ainv_mtx d1 = entry(storage_deferred, 0, false), d2 = d1, d3 = d1;
  d1.deferred_id = d2.deferred_id = d3.deferred_id = 4;
  d1.deferred_offset = d2.deferred_offset = 10;
  d3.deferred_offset = 11;
  // Only one of a pair may hold a given array, as combining would otherwise have two candidates
  // for one place. Orders must agree unless one is 0. Different codes pass when one is a table
  // such as the covariate basis, but dense and sparse exclude each other. Two deferrals must name
  // the same matrix and offset.
  const Case cases[] = {
      {entry(8, 10, true), entry(8, 10, false), true, "diagonal with and without values"},
      {entry(8, 10, true), entry(8, 10, true), false, "both hold AINV"},
      {entry(9, 10, false), entry(7, 10, false), false, "dense and sparse"},
      {entry(7, 10, true), mbf, true, "sparse and covariate basis"},
      {entry(8, 10, false), entry(8, 11, false), false, "different orders"},
      {entry(8, 0, false), entry(8, 11, false), true, "order 0"},
      {d1, d2, true, "same deferral"},
      {d1, d3, false, "other offset"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.into.amtx_is_consistent_with(c.from), c.consistent) << c.what;
}

TEST(AinvMtxMerge, CombineNamesCodesAndArrays) {
  // The sparse entry has no order, name or values, so each of these can come from the other one.
  // Name and array are moved and not copied, which the checks on from confirm.
  ainv_mtx into = entry(storage_sparse, 0, false), from = entry(storage_fam, 6, true);
  into.name = "<UNKNOWN>";
  from.name = "families";
  from.min_ainv_size = 6;
  from.is_weights = true;
  from.wts_offset = 3;
  from.ldet = 9.0;
  into.amtx_combine(from);
  EXPECT_EQ(into.name, "families");
  EXPECT_FALSE(from.name.has_value());
  EXPECT_EQ(into.storage_type, storage_sparse); // a table does not change the form
  EXPECT_EQ(into.nrow, 6);
  EXPECT_EQ(into.AINV.size(), 6);
  EXPECT_FALSE(from.AINV.allocated());
  EXPECT_EQ(into.min_ainv_size, 6);
  EXPECT_TRUE(into.is_weights);
  EXPECT_EQ(into.wts_offset, 3);
  EXPECT_EQ(into.ldet, 0.0); // not merged

  // A blank name does not replace a name; a matrix form replaces an unset code.
  ainv_mtx named = entry(storage_unknown, 0, false), blank = entry(storage_sparse, 0, false);
  named.name = "kept";
  blank.name = "   ";
  named.amtx_combine(blank);
  EXPECT_EQ(named.name, "kept");
  EXPECT_EQ(named.storage_type, storage_sparse);
  // An unused code gives way just as the unset one does.
  ainv_mtx unused = entry(storage_unused, 0, false), sparse = entry(storage_sparse, 0, false);
  unused.amtx_combine(sparse);
  EXPECT_EQ(unused.storage_type, storage_sparse);
}

TEST(AinvMtxMerge, CopyAndMove) {
  error_handler eh;
  // The entry has a deferral, values and a nested table with 3 of its 5 columns in use, so that
  // copying and moving give results that can be told apart.
  ainv_mtx source = entry(storage_deferred, 4, false);
  source.name = "m";
  source.deferred_id = 2;
  source.deferred_offset = 7;
  source.AINV = values_1_to(4);
  source.min_ainv_size = 4;
  source.NESTA.allocate(1, 2, 1, 5);
  for (i8b j = 1; j <= 5; ++j)
    source.NESTA(1, j) = source.NESTA(2, j) = j;
  source.nesta_used = 3;

  ainv_mtx copy;
  copy.amtx_copy(eh, source);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(copy.name, "m");
  EXPECT_EQ(copy.AINV, source.AINV);
  EXPECT_EQ(copy.NESTA.extent(2), 3); // the columns in use
  EXPECT_EQ(copy.NESTA(2, 3), 3);
  EXPECT_EQ(copy.deferred_id, 2);
  EXPECT_EQ(copy.deferred_offset, 7);
  EXPECT_EQ(copy.min_ainv_size, 4);
  // A minimum of -1 stands for none, so an absent index does not turn into a minimum of 0.
  EXPECT_EQ(copy.min_lainv_size, -1); // the source had no index
  EXPECT_TRUE(source.NESTA.allocated());

  ainv_mtx moved;
  // A move hands over the whole table, so all 5 columns arrive with the used count still 3, where
  // the copy above was cut to 3. The source loses its name, arrays and used count.
  moved.amtx_copy(eh, source, true);
  EXPECT_EQ(moved.NESTA.extent(2), 5);
  EXPECT_EQ(moved.nesta_used, 3);
  EXPECT_EQ(source.nesta_used, 0);
  EXPECT_FALSE(source.NESTA.allocated());
  EXPECT_FALSE(source.AINV.allocated());
  EXPECT_FALSE(source.name.has_value());

  ainv_mtx plain;
  plain.amtx_copy(eh, copy);
  // The copied deferral fields are still set when the code changes here. The next copy goes by the
  // code and leaves them behind, so deferred_id returns to 0.
  plain.storage_type = storage_sparse;
  ainv_mtx again;
  again.amtx_copy(eh, plain);
  EXPECT_EQ(again.deferred_id, 0); // only a deferred entry carries its target
}

// ---- record groups ----

class AinvMtxFile : public ::testing::Test {
protected:
  // One name per test and process: the tests of this fixture may run in separate shards at once.
  void SetUp() override {
    path_ = ::testing::TempDir() + "ainv_mtx_records_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(::getpid()) + ".bin";
  }
  // One test of this fixture creates no file, so there may be nothing to remove and the result is
  // ignored.
  void TearDown() override { std::remove(path_.c_str()); }

  // The caller closes the unit. The form chosen here has to agree with the binary flag later
  // passed to the read or write call.
  i4b open(io_file_status status, bool binary = true) {
    io_settings s;
    s.form = binary ? io_form::unformatted : io_form::formatted;
    s.status = status;
    i4b unit = -1;
    EXPECT_EQ(io_open_new_unit(unit, path_, s), io_ok) << io_message();
    return unit;
  }
  std::string write(const ainv_mtx &e) {
    error_handler eh;
    const i4b unit = open(io_file_status::replace);
    i8b status = 0;
    e.amtx_write_to_file(eh, status, unit, true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(eh.message_count, 0);
    // The unit is closed before the stream below reads the file, because records still buffered in
    // the unit would be missing from the bytes.
    io_close(unit);
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The status is passed on as it comes in, and a non-zero one stops the read, so callers have to
  // set it to 0 first.
  ainv_mtx read(i8b &status) {
    error_handler eh;
    const i4b unit = open(io_file_status::old);
    ainv_mtx e;
    e.amtx_read_from_file(eh, status, unit, true);
    io_close(unit);
    return e;
  }
  std::string path_;
};

// The bytes of one unformatted record: its payload framed by the 4-byte count.
struct record_bytes {
  std::string payload;
  // A logical takes 4 bytes: -1, with every bit set, for true and 0 for false.
  record_bytes &flag(bool b) { return raw(std::int32_t{b ? -1 : 0}); }
  record_bytes &i8(std::int64_t v) { return raw(v); }
  record_bytes &r8(double v) { return raw(v); }
  record_bytes &text(const std::string &s) {
    payload += s;
    return *this;
  }
  // Copies the bytes in the machine's own order, so the expected file fits a writer running on the
  // same machine. The explicit length matters, as most small integers contain zero bytes that
  // would end a C string.
  template <class T> record_bytes &raw(T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    payload.append(b, sizeof v);
    return *this;
  }
  // The count covers the payload only and stands on both sides of it, so a single flag takes 4 + 4
  // + 4 = 12 bytes.
  std::string framed() const {
    record_bytes count;
    count.raw(static_cast<std::int32_t>(payload.size()));
    return count.payload + payload + count.payload;
  }
};

std::string records(std::initializer_list<record_bytes> rs) {
  std::string out;
  for (const record_bytes &r : rs)
    out += r.framed();
  return out;
}

TEST_F(AinvMtxFile, SparseEntryRecordGroupByBytes) {
  error_handler eh;
  ainv_mtx e;
  e.amtx_create(eh, storage_sparse, {.nrow = 3, .nnz = 4, .ngroups = 1, .reserve = true});
  e.amtx_resize_to(eh, 10, 7); // more values than are in use
  for (i8b k = 1; k <= 10; ++k)
    e.AINV(k) = k * 0.5;
  // The first nrow = 3 entries are row starts counted from 0, and the other 4 belong to the values
  // one by one. Row 2 starts at 1 and row 3 at 3, so row 2 owns values 2 and 3.
  const i8b index[] = {0, 1, 3, 1, 1, 2, 3};
  for (i8b k = 1; k <= 7; ++k)
    e.LAINV(k) = index[k - 1];
  e.LC4 = 42;
  e.ldet = 3.25;
  ASSERT_EQ(eh.message_count, 0);

  // Seven integers: the code 7, nrow 3, ngroups 1 and nnz 4 come first, nestr_used stands in sixth
  // place and LC4 is last.
  record_bytes header;
  for (i8b v : {i8b{7}, i8b{3}, i8b{1}, i8b{4}, i8b{0}, i8b{0}, i8b{42}})
    header.i8(v);
  record_bytes values, lainv;
  for (i8b k = 1; k <= 4; ++k)
    values.r8(k * 0.5);
  for (i8b v : index)
    lainv.i8(v);
  // Each part begins with a flag record. An array then gives its lower bound, upper bound and
  // extent for each dimension, followed by its data; AINV shows 1, 4, 4 because only nnz values
  // are written. The nested tables have bounds 1 to 0 in their second dimension, extent 0, and no
  // data record follows.
  const std::string expected = records({
      record_bytes().flag(true), record_bytes().i8(9).i8(9), record_bytes().text("<UNKNOWN>"), // name
      record_bytes().flag(true), record_bytes().i8(1).i8(7).i8(7), header,                     // header
      record_bytes().flag(true), record_bytes().i8(1).i8(4).i8(4), values,                     // AINV
      record_bytes().flag(true), record_bytes().i8(1).i8(7).i8(7), lainv,                      // LAINV
      record_bytes().flag(true), record_bytes().i8(1).i8(2).i8(2).i8(1).i8(0).i8(0),           // NESTA
      record_bytes().flag(true), record_bytes().i8(1).i8(2).i8(2).i8(1).i8(0).i8(0),           // NESTR
  });
  EXPECT_EQ(write(e), expected);

  i8b status = 0;
  ainv_mtx back = read(status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(back.name, "<UNKNOWN>");
  EXPECT_EQ(back.storage_type, storage_sparse);
  EXPECT_EQ(back.nrow, 3);
  EXPECT_EQ(back.ngroups, 1);
  EXPECT_EQ(back.nnz, 4);
  EXPECT_EQ(back.LC4, 42);
  EXPECT_EQ(back.AINV.size(), 4); // only the part in use was stored
  EXPECT_EQ(back.AINV(4), 2.0);
  EXPECT_EQ(back.LAINV(7), 3);
  // Neither ldet nor the minimum sizes are part of the records, so both come back with their
  // initial values, 0 and -1.
  EXPECT_EQ(back.ldet, 0.0); // not stored
  EXPECT_EQ(back.min_ainv_size, -1);
  EXPECT_TRUE(back.NESTA.allocated());
}

TEST_F(AinvMtxFile, AbsentArraysWriteOnlyTheirFlag) {
  ainv_mtx e;
  e.storage_type = storage_diagonal;
  e.nrow = 2;
  e.AINV = values_1_to(2);
  // Four columns are allocated and one is in use, so the file gives the second dimension as 1 to 1
  // and holds just the pair 5, 6.
  e.NESTR.allocate(1, 2, 1, 4);
  e.NESTR(1, 1) = 5;
  e.NESTR(2, 1) = 6;
  e.nestr_used = 1;
  record_bytes header;
  for (i8b v : {i8b{8}, i8b{2}, i8b{0}, i8b{0}, i8b{0}, i8b{1}, i8b{0}})
    header.i8(v);
  const std::string expected = records({
      record_bytes().flag(false), // no name
      record_bytes().flag(true),
      record_bytes().i8(1).i8(7).i8(7),
      header, // header
      record_bytes().flag(true),
      record_bytes().i8(1).i8(2).i8(2),
      record_bytes().r8(1).r8(2),
      record_bytes().flag(false), // no LAINV
      record_bytes().flag(false), // no NESTA
      record_bytes().flag(true),
      record_bytes().i8(1).i8(2).i8(2).i8(1).i8(1).i8(1),
      record_bytes().i8(5).i8(6),
  });
  EXPECT_EQ(write(e), expected);

  i8b status = 0;
  ainv_mtx back = read(status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(back.name.has_value());
  EXPECT_FALSE(back.LAINV.allocated());
  EXPECT_FALSE(back.NESTA.allocated());
  EXPECT_EQ(back.NESTR.extent(2), 1);
  EXPECT_EQ(back.NESTR(2, 1), 6);
}

TEST_F(AinvMtxFile, TextFormReadsBack) {
  error_handler eh;
  ainv_mtx e;
  e.amtx_create(eh, storage_sparse, {.nrow = 2, .nnz = 3, .reserve = true, .name = "A inverse"});
  // The values are 1/3, 1/4 and 1/5. Thirds and fifths have no finite binary form, so equality
  // after reading shows that the text carries enough digits.
  for (i8b k = 1; k <= 3; ++k)
    e.AINV(k) = 1.0 / (k + 2);
  for (i8b k = 1; k <= 5; ++k)
    e.LAINV(k) = k - 1;
  // Both opens pass false for the form, in step with the false given to the write and read calls.
  i4b unit = open(io_file_status::replace, false);
  i8b status = 0;
  e.amtx_write_to_file(eh, status, unit, false);
  io_close(unit);
  ASSERT_EQ(status, 0);
  unit = open(io_file_status::old, false);
  ainv_mtx back;
  back.amtx_read_from_file(eh, status, unit, false);
  io_close(unit);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(back.name, "A inverse");
  EXPECT_EQ(back.nnz, 3);
  EXPECT_EQ(back.AINV, e.AINV); // the same doubles
  EXPECT_EQ(back.LAINV, e.LAINV);
}

TEST_F(AinvMtxFile, NothingHappensOnAFailedStatus) {
  ainv_mtx e = entry(storage_diagonal, 2, true);
  error_handler eh;
  // A status that is already non-zero counts as an earlier failure, so the write leaves the 5
  // alone and adds no message. The read does nothing with the unit either, but it resets the entry
  // before it gives up.
  i8b status = 5;
  e.amtx_write_to_file(eh, status, 6, true);
  EXPECT_EQ(status, 5);
  ainv_mtx r = entry(storage_diagonal, 2, true);
  r.amtx_read_from_file(eh, status, 6, true);
  EXPECT_EQ(r.storage_type, storage_unknown); // back to its initial state, nothing read
  EXPECT_FALSE(r.AINV.allocated());
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace
} // namespace ainv_mtx_test
} // namespace ondrel

namespace ondrel {
namespace ainv_mtx_test {
namespace {

// ---- listing ----

TEST(AinvMtxListing, ValuesOnly) {
  ainv_mtx d = entry(storage_diagonal, 2, false);
  // Order 2 with three values: the size line reports 3, the values line shows the 2 in use and the
  // last line the one to spare.
  d.AINV = values_1_to(3);
  EXPECT_EQ(captured_stdout([&] { d.amtx_dump({.index = 5, .real_format = "F4.1"}); }),
            "AINV Matrix 5:  AINV actual size  :  3\n"
            " diagonal ( 8 ), nrow =  2\n"
            " AINV:\n"
            "  1.0  2.0\n"
            " is made up of weights :  F\n"
            " Storage is oversized by:  1\n");
}

TEST(AinvMtxListing, SparseRowsAndEntries) {
  error_handler eh;
  ainv_mtx s;
  s.amtx_create(eh, storage_sparse, {.nrow = 2, .nnz = 3, .reserve = true, .name = "Ainv "});
  for (i8b k = 1; k <= 3; ++k)
    s.AINV(k) = k * 0.25;
  // Two row starts, 0 and 1, then one index for each value. The listing prints the starts on a
  // line of their own and numbers the values below it, so the third has index 2 and value 0.75.
  const i8b index[] = {0, 1, 1, 1, 2};
  for (i8b k = 1; k <= 5; ++k)
    s.LAINV(k) = index[k - 1];
  // The title frames the listing at both ends, and the name loses its trailing blank before the
  // colon.
  EXPECT_EQ(captured_stdout([&] { s.amtx_dump({.title = "known", .per_line = 4}); }),
            "known ...\n"
            "Ainv:  AINV actual size  :  3\n"
            " LAINV actual size :  5\n"
            " NESTA actual size :  2 0\n"
            " NESTR actual size :  2 0\n"
            " sparse ( 7 ), nrow =  2 , number of non-zero values =  3\n"
            "Row starts:     0     1\n"
            "    1          1      0.25000\n"
            "    2          1      0.50000\n"
            "    3          2      0.75000\n"
            " is made up of weights :  F\n"
            " Storage is oversized by:  0\n"
            "... known\n");
}

TEST(AinvMtxListing, TableSkipsLeadingZeroIndices) {
  ainv_mtx t = entry(storage_spline, 3, true);
  // The third argument fills all five entries with 0, so after the next two lines positions 1 to 3
  // are still zero and the listing starts at 4.
  t.LAINV.allocate(1, 5, 0);
  t.LAINV(4) = 7;
  t.LAINV(5) = 8;
  EXPECT_EQ(captured_stdout([&] { t.amtx_dump({.label = "knots", .integer_format = "I2"}); }),
            "knots:  AINV actual size  :  3\n"
            " LAINV actual size :  5\n"
            " SPLINE ( -3 ), nrow =  3\n"
            " AINV ( 3 ):\n"
            "      1.00000      2.00000      3.00000\n"
            " LAINV ( 5 ):\n"
            " starting at position  4\n"
            " (all values prior to this are zero)\n"
            "  7  8\n"
            " is made up of weights :  F\n"
            " Storage is oversized by:  0\n");
}

TEST(AinvMtxListing, DeferredUnsetAndUnknownEntries) {
  // A deferred entry holds no data of its own, so the listing ends after the matrix and offset it
  // points to.
  ainv_mtx u = entry(storage_deferred, 3, false);
  u.deferred_id = 2;
  u.deferred_offset = 9;
  EXPECT_EQ(captured_stdout([&] { u.amtx_dump(); }), "AINV Matrix:  DEFERRED ( -6 )\n"
                                                     " Data in matrix ID = 2\n"
                                                     " at offset         = 9\n");
  ainv_mtx w;
  // An entry with its initial code gives a single line, and index 0 is not printed, whereas 5 gave
  // "AINV Matrix 5:" above.
  EXPECT_EQ(captured_stdout([&] { w.amtx_dump({.index = 0}); }), "AINV Matrix:  unknown\n");

  // Code 5 has no size rule, so nothing counts as needed and all three values are reported as
  // excess.
  ainv_mtx v = entry(5, 3, true);
  v.is_weights = true;
  v.wts_offset = 4;
  const std::string text = captured_stdout([&] { v.amtx_dump(); });
  // Only the beginning is compared word for word. What follows reports the failed sizing, and the
  // last check looks for its message there.
  EXPECT_TRUE(text.starts_with("AINV Matrix:  AINV actual size  :  3\n"
                               " Unknown type:  5\n"
                               " is made up of weights :  T\n"
                               "     offset into wts :  4\n"
                               " Storage is oversized by:  3\n"
                               " something went wrong:\n"))
      << text;
  EXPECT_NE(text.find("Unknown TYPE"), std::string::npos);
}

} // namespace
} // namespace ainv_mtx_test
} // namespace ondrel
