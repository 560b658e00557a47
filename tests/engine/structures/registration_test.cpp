/*
 * Checks how arrays are registered in a working store and found again through their identifiers.
 * Arrays come either as views that share one backing vector, or as separate arrays with their own
 * storage. In both cases the identifier handed out is the store position plus 10000, and a lookup
 * turns it into the position holding the values, an offset and a first index. The tests start from
 * an empty or partly filled store, register through the setup routines, and then inspect
 * positions, sizes, names and error state.
 */
#include "engine/structures/setup_der_mtx.hpp"
#include "engine/structures/small_structure_kernels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace registration_test {
namespace {

// A working store with `used` entries taken already.
ainv_mtxs store_with(error_handler &eh, i8b used) {
  // Each round takes a free position before creating the array there, so new registrations in the
  // tests start at used + 1.
  ainv_mtxs s;
  for (i8b i = 1; i <= used; ++i) {
    const i8b p = s.amtxs_get_free_pos(eh);
    s.m(p).amtx_create(eh, storage_vector, {.nrow = 1, .reserve = true, .name = "earlier"});
  }
  return s;
}

struct lookup {
  // The -1 defaults cannot be mistaken for a real result, since valid positions start at 1 and
  // offsets at 0; a field still at -1 was never written.
  i8b pos = -1, offset = -1, first = -1;
  bool operator==(const lookup &) const = default;
};
std::ostream &operator<<(std::ostream &o, const lookup &l) {
  return o << "(" << l.pos << ", " << l.offset << ", " << l.first << ")";
}
lookup find(const ainv_mtxs &s, i8b id) {
  lookup l;
  s.amtxs_pos_integer_i8b(id, l.pos, &l.offset, &l.first);
  return l;
}

TEST(ContiguousViews, TwoViewsShareOneBackingVector) {
  error_handler eh;
  ainv_mtxs s = store_with(eh, 4);
  const i8b p = 5;
  // The backing vector takes position 5 and the views follow at 6 and 7, so the identifiers are
  // 10006 and 10007.
  i8b ri = 0, dr = 0;
  lookup lri, ldr;
  setup_der_mtx_ids_contig(eh, s,
                           {{.length = 3,
                             .name = "Ri",
                             .matrix_id = &ri,
                             .position = &lri.pos,
                             .offset = &lri.offset,
                             .first_index = &lri.first},
                            {.length = 2,
                             .name = "dR1",
                             .matrix_id = &dr,
                             .position = &ldr.pos,
                             .offset = &ldr.offset,
                             .first_index = &ldr.first}},
                           "AR1");
  // Stops the test here on failure, because the checks below index positions that would not have
  // been created.
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(s.MUSED, 7);
  EXPECT_EQ(s.m(p).storage_type, storage_vector);
  // The backing length is the sum of the view lengths, 3 + 2 = 5.
  EXPECT_EQ(s.m(p).nrow, 5);
  EXPECT_EQ(s.m(p).AINV.size(), 5);
  EXPECT_EQ(*s.m(p).name, "storage (AR1)");
  EXPECT_EQ(ri, p + 10001);
  EXPECT_EQ(dr, p + 10002);
  EXPECT_EQ(lri, (lookup{p, 0, 1}));
  // The second view starts after the 3 elements of the first: offset 3, first index 4. The
  // position reported is the backing vector's, not the view's own entry.
  EXPECT_EQ(ldr, (lookup{p, 3, 4}));
  EXPECT_EQ(find(s, ri), lri);
  EXPECT_EQ(find(s, dr), ldr);
  EXPECT_EQ(find(s, p), (lookup{p, 0, 1})); // the backing vector by its plain identifier
  const ainv_mtx &view = s.m(p + 2);
  EXPECT_EQ(view.storage_type, storage_deferred);
  EXPECT_EQ(view.nrow, 2);
  EXPECT_EQ(view.deferred_offset, 3);
  // A view owns no storage; its values live in the backing vector alone, so readers must go
  // through the lookup.
  EXPECT_FALSE(view.AINV.allocated());
  EXPECT_EQ(*s.m(p + 1).name, "Ri (AR1)");
  EXPECT_EQ(*view.name, "dR1 (AR1)");
}

TEST(ContiguousViews, NothingCreatedWithoutALength) {
  error_handler eh;
  ainv_mtxs s = store_with(eh, 2);
  i8b id = -1;
  // A view with no length and one of length zero are both skipped. With nothing left to hold, no
  // backing vector is made either, the identifier keeps its old value and no error is raised.
  setup_der_mtx_ids_contig(eh, s, {{.name = "Ri"}, {.length = 0, .name = "dR1", .matrix_id = &id}}, "AR1");
  setup_der_mtx_ids_contig(eh, s, {}, "AR1");
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(s.MUSED, 2);
  EXPECT_EQ(id, -1);
}

TEST(ContiguousViews, FillValueAndUnnamedViews) {
  error_handler eh;
  ainv_mtxs s;
  i8b a = 0, b = 0, c = 0;
  setup_der_mtx_ids_contig(
      eh, s, {{.length = 2, .matrix_id = &a}, {.length = 3, .name = "  ", .matrix_id = &b}}, "MA1", -2.5);
  // The second call adds its own backing vector at 4 and its view at 5, hence the identifier
  // 10005. Without a label the names carry no parenthesis, and a missing or blank view name
  // becomes "unknown".
  setup_der_mtx_ids_contig(eh, s, {{.length = 1, .matrix_id = &c}});
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(s.m(1).AINV.storage(), large_vector<double>(5, -2.5));
  EXPECT_EQ(*s.m(2).name, "unknown (MA1)");
  EXPECT_EQ(*s.m(3).name, "unknown (MA1)");
  EXPECT_EQ(*s.m(4).name, "storage");
  EXPECT_EQ(*s.m(5).name, "unknown");
  EXPECT_EQ(c, 10005);
}

TEST(OwnArrays, SizeAndCodeFromTheArguments) {
  error_handler eh;
  ainv_mtxs s = store_with(eh, 1);
  i8b id = 0;
  lookup l;
  setup_der_mtx_id(eh, s, 3, std::nullopt, 4, &id, &l.pos, &l.offset, &l.first, "OSCALE");
  EXPECT_EQ(id, 10002);
  EXPECT_EQ(l, (lookup{2, 0, 1}));
  EXPECT_EQ(s.m(2).storage_type, storage_vector); // the vector length wins over the order
  EXPECT_EQ(s.m(2).AINV.size(), 4);
  EXPECT_EQ(*s.m(2).name, "OSCALE");

  // With neither storage code nor vector length, an order of 3 gives a diagonal of 3 elements.
  setup_der_mtx_id(eh, s, 3, std::nullopt, std::nullopt, &id, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.m(3).storage_type, storage_diagonal);
  EXPECT_EQ(s.m(3).AINV.size(), 3);
  EXPECT_EQ(*s.m(3).name, "<UNKNOWN>");

  setup_der_mtx_id(eh, s, 3, storage_dense, std::nullopt, &id, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.m(4).storage_type, storage_dense);
  // Dense storage keeps one triangle: 3 * 4 / 2 = 6 elements.
  EXPECT_EQ(s.m(4).AINV.size(), 6);
  EXPECT_FALSE(eh.terminate);

  setup_der_mtx_id(eh, s, std::nullopt, std::nullopt, std::nullopt, nullptr, &l.pos, nullptr, nullptr);
  EXPECT_EQ(s.MUSED, 4); // no identifier asked for: nothing done

  // Resets the position to -1 so that the check after the failing call cannot pass or fail on an
  // earlier value.
  l = {};
  // An identifier is wanted but no order, code or length says what to create, so creation fails
  // and the error handler is set to terminate.
  setup_der_mtx_id(eh, s, std::nullopt, std::nullopt, std::nullopt, &id, &l.pos, nullptr, nullptr);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).message, "unknow handled");
  EXPECT_EQ(eh.msg(eh.message_count).routine, "AINV_MTX_TYPE::CREATE");
  EXPECT_EQ(l.pos, -1); // not written after the failure
}

TEST(OwnArrays, NamedSetOfOneStructure) {
  error_handler eh;
  ainv_mtxs s;
  i8b r = 0, ri = 0, dri2 = 0;
  lookup lri;
  // The shared order sizes R and Ri, giving 4 * 5 / 2 = 10 elements each, while dRi2 brings its
  // own vector length of 1. Positions follow the sequence R, Ri, dRi2.
  setup_der_mtx_ids(eh, s,
                    {.R = {.storage_code = storage_dense, .matrix_id = &r},
                     .Ri = {.storage_code = storage_dense, .matrix_id = &ri, .position = &lri.pos},
                     .dRi2 = {.vector_length = 1, .matrix_id = &dri2},
                     .order = 4,
                     .label = "FA1"});
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(r, 10001);
  EXPECT_EQ(ri, 10002);
  EXPECT_EQ(dri2, 10003);
  EXPECT_EQ(lri.pos, 2);
  EXPECT_EQ(*s.m(1).name, "R (FA1)");
  EXPECT_EQ(*s.m(2).name, "Ri (FA1)");
  EXPECT_EQ(*s.m(3).name, "dRi2 (FA1)");
  EXPECT_EQ(s.m(2).AINV.size(), 10);
  EXPECT_EQ(s.m(3).AINV.size(), 1);

  // Only Ri is requested, so it alone takes the next position, 4; without a label its name stands
  // bare.
  setup_der_mtx_ids(eh, s, {.Ri = {.storage_code = storage_dense, .matrix_id = &ri}, .order = 2});
  EXPECT_EQ(*s.m(4).name, "Ri");
}

TEST(ScaledIdentity, TwoOneValueViewsAndTheRecord) {
  error_handler eh;
  ainv_mtxs s = store_with(eh, 2);
  // The -1 fill shows that the whole record is written, including the entries expected to be 0.
  std::vector<i8b> ref(6, -1);
  k7vva0(eh, ref, s, 4.0, 0.25);
  ASSERT_FALSE(eh.terminate);
  const i8b val2 = 10004, val = 10005; // backing vector at 3, then "VAL2", then "VAL"
  EXPECT_EQ(ref, (std::vector<i8b>{0, 0, val, 0, 0, val2}));
  EXPECT_EQ(*s.m(4).name, "VAL2 (LDL on information scale)");
  EXPECT_EQ(*s.m(5).name, "VAL (LDL on information scale)");
  EXPECT_EQ(*s.m(3).name, "storage (LDL on information scale)");
  // Both lookups lead to the backing vector at position 3, where 0.25 is stored first and 4.0
  // second, the reverse of the argument order.
  const lookup l2 = find(s, val2), l1 = find(s, val);
  EXPECT_EQ(s.m(l2.pos).AINV(l2.first), 0.25);
  EXPECT_EQ(s.m(l1.pos).AINV(l1.first), 4.0);
}

} // namespace
} // namespace registration_test
} // namespace ondrel
