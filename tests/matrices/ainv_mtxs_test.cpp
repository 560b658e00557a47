/*
 * Exercises a store of matrices addressed by positions that start at 1, covering lookup, growth,
 * registration as A-inverse parts, moving, emptying and listing. Tests mostly fill a fresh store
 * through store_of, run an operation, then read back SIZE, MUSED, NAINV, nainv_ids and the
 * entries. An identifier is either a plain position or that position plus 10000, and lookups
 * accept both forms. Refusals arrive as messages in an error_handler, so a test that expects a
 * count uses a handler with no earlier messages.
 */
#include "matrices/ainv_mtxs_type.hpp"

#include "captured_stdout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace ainv_mtxs_test {
namespace {

std::string name_of(i8b i) {
  std::string s = "e";
  s += std::to_string(i);
  return s;
}

// A store with `used` positions handed out in a capacity of `size`, entry i named "e<i>".
ainv_mtxs store_of(error_handler &eh, i8b used, i8b size) {
  ainv_mtxs s;
  // Reserving first fixes SIZE at `size`; the hand-outs below then stay within capacity, and a
  // fresh store gives them out in order from 1, leaving MUSED equal to `used`.
  s.amtxs_reserve_space(eh, size);
  for (i8b i = 1; i <= used; ++i) {
    EXPECT_EQ(s.amtxs_get_free_pos(eh), i);
    s.m(i).name = name_of(i);
  }
  return s;
}

// The target is stored exactly as given, so a test can plant a flagged or out-of-range one; it is
// judged only when the store later follows it.
void make_deferred(ainv_mtxs &s, i8b pos, i8b target, i8b offset) {
  s.m(pos).storage_type = storage_deferred;
  s.m(pos).deferred_id = target;
  s.m(pos).deferred_offset = offset;
}

// One lookup result, compared field by field. For a found entry start is offset + 1, the first
// element counted from 1; a failed lookup gives three zeros.
struct lookup {
  i8b pos, offset, start;
  bool operator==(const lookup &) const = default;
};
// Lets a failed comparison print the three values. It sits in the same namespace as lookup so that
// GoogleTest finds it by argument-dependent lookup.
std::ostream &operator<<(std::ostream &o, const lookup &l) {
  return o << "(" << l.pos << ", " << l.offset << ", " << l.start << ")";
}

lookup find(const ainv_mtxs &s, i8b id, error_handler *eh = nullptr) {
  // Seeding with -1, which no expected result contains, exposes an output that the lookup leaves
  // unwritten.
  lookup l{-1, -1, -1};
  s.amtxs_pos_integer_i8b(id, l.pos, &l.offset, &l.start, eh);
  return l;
}

TEST(KnownMatrixStore, LookupStripsTheFlagAndResolvesDeferrals) {
  error_handler eh;
  ainv_mtxs s = store_of(eh, 6, 6);
  make_deferred(s, 5, 3, 40);
  EXPECT_EQ(find(s, 2), (lookup{2, 0, 1}));
  EXPECT_EQ(find(s, 10002), (lookup{2, 0, 1}));
  // Entry 5 defers to 3 at offset 40, so the answer names position 3 with data starting at 41, not
  // position 5.
  EXPECT_EQ(find(s, 5), (lookup{3, 40, 41}));
  EXPECT_EQ(find(s, 10005), (lookup{3, 40, 41}));
  // With six positions used, 0 and -3 are too low and 7 is too high. 10000 is not above the flag,
  // so it stays position 10000, while 10007 strips to 7; both are out of range.
  for (i8b id : {i8b{0}, i8b{-3}, i8b{7}, i8b{10000}, i8b{10007}})
    EXPECT_EQ(find(s, id), (lookup{0, 0, 0})) << id;
  EXPECT_EQ(adjust_ainv_pm_integer_i8b(10000), 10000);
  EXPECT_EQ(adjust_ainv_pm_integer_i8b(10001), 1);
  EXPECT_EQ(adjust_ainv_pm_integer_i4b(10003), 3);

  i4b pos4 = -1;
  i8b offset = -1;
  s.amtxs_pos_integer_i4b(10005, pos4, &offset);
  EXPECT_EQ(pos4, 3);
  EXPECT_EQ(offset, 40);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(KnownMatrixStore, TheLargestStoreIsAddressedUnflagged) {
  error_handler eh;
  ainv_mtxs s;
  s.amtxs_reserve_space(eh, ainv_id_flag);
  // Setting MUSED directly marks all 10000 positions as used without handing them out one at a
  // time; lookups are bounded by it.
  s.MUSED = ainv_id_flag;
  EXPECT_EQ(find(s, 10000), (lookup{10000, 0, 1}));
  EXPECT_EQ(find(s, 10001), (lookup{1, 0, 1}));

  // The store refuses a 10001st entry, whose identifier would read as flagged position 1.
  EXPECT_EQ(s.amtxs_get_free_pos(eh), 0);
  // ASSERT rather than EXPECT ends the test here, so msg(1) is not read when no message was
  // stored.
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "the store of known matrices cannot hold more than 10000 matrices (10001 asked for)");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(s.SIZE(), 10000);
  EXPECT_EQ(s.MUSED, 10000);
}

TEST(KnownMatrixStore, DeferredTargetsAreCheckedAndStripped) {
  error_handler eh;
  ainv_mtxs s = store_of(eh, 6, 6);
  make_deferred(s, 5, 10003, 40); // a flagged target names position 3
  EXPECT_EQ(find(s, 5, &eh), (lookup{3, 40, 41}));
  EXPECT_EQ(eh.message_count, 0);

  // None of these targets names one of the six used positions. The lookup fails the same way with
  // or without a handler; passing one only adds the message.
  for (i8b target : {i8b{0}, i8b{7}, i8b{-2}}) {
    error_handler e2;
    make_deferred(s, 5, target, 40);
    EXPECT_EQ(find(s, 5), (lookup{0, 0, 0})) << target;
    EXPECT_EQ(find(s, 5, &e2), (lookup{0, 0, 0})) << target;
    ASSERT_EQ(e2.message_count, 1);
    EXPECT_EQ(e2.msg(1).etype, ehs_internal);
    EXPECT_EQ(e2.msg(1).message,
              "deferred matrix 5 refers to matrix " + std::to_string(target) + ", which is not in the store");
  }
}

TEST(KnownMatrixStore, FreePositionsGrowTheStoreOneByOne) {
  error_handler eh;
  ainv_mtxs s;
  EXPECT_EQ(s.amtxs_get_free_pos(eh), 1);
  EXPECT_EQ(s.SIZE(), 1);
  EXPECT_EQ(s.m(1).storage_type, storage_unused);
  EXPECT_EQ(s.nainv_ids(1), -999);
  // The second argument asks for the flagged form: position 2 comes back as 10002. The position is
  // consumed as usual, so the next call gives 3.
  EXPECT_EQ(s.amtxs_get_free_pos(eh, true), 10002);
  EXPECT_EQ(s.amtxs_get_free_pos(eh), 3);
  EXPECT_EQ(s.SIZE(), 3);
  EXPECT_EQ(s.nainv_ids.size(), 3);

  ainv_mtxs f;
  EXPECT_EQ(f.amtxs_get_free_pos(eh, true), 10001);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(KnownMatrixStore, ReserveSpace) {
  struct Case {
    i8b used, size, n;
    amtxs_reserve_args args;
    i8b new_size, new_used;
  };
  // By default n is added to the used count, not to the size: 4 used and n = 10 give 14, not 16.
  // With exact, 11 used entries are cut to 10. Without keep the used count restarts at 0, so n = 3
  // gives 3.
  const Case cases[] = {
      {4, 6, 10, {}, 14, 4},
      {4, 6, 10, {.add = false}, 10, 4},
      {4, 6, 5, {.add = false}, 6, 4}, // no shrink without exact
      {11, 12, 10, {.add = false, .exact = true}, 10, 10},
      {4, 6, 3, {.keep = false}, 3, 0}, // a fresh store
  };
  for (const Case &c : cases) {
    error_handler eh;
    ainv_mtxs s = store_of(eh, c.used, c.size);
    s.nainv_ids(1) = 2;
    s.NAINV = 1;
    s.amtxs_reserve_space(eh, c.n, c.args);
    ASSERT_EQ(eh.message_count, 0);
    EXPECT_EQ(s.SIZE(), c.new_size) << c.n;
    EXPECT_EQ(s.nainv_ids.size(), c.new_size);
    EXPECT_EQ(s.MUSED, c.new_used);
    for (i8b i = 1; i <= s.MUSED; ++i)
      EXPECT_EQ(s.m(i).name, name_of(i));
    for (i8b i = s.MUSED + 1; i <= s.SIZE(); ++i)
      EXPECT_EQ(s.m(i).storage_type, storage_unused);
    // Slots beyond NAINV must read -999. One slot is filled above and the resulting sizes are 3 or
    // more, so the last slot is expected to be empty in these cases.
    EXPECT_EQ(s.nainv_ids(s.SIZE()), s.NAINV == s.SIZE() ? 2 : -999);
    if (c.args.keep) {
      EXPECT_EQ(s.nainv_ids(1), 2);
    } else {
      EXPECT_EQ(s.NAINV, 0);
    }
  }
}

TEST(KnownMatrixStore, AinverseParts) {
  error_handler eh;
  ainv_mtxs s;
  // The argument is a slot in nainv_ids, the result a position in m. Asking for slot 3 of an empty
  // store uses position 1, grows both arrays to 3 and leaves slots 1 and 2 at -999.
  EXPECT_EQ(s.amtxs_register_to_ainv(eh, 3), 1);
  EXPECT_EQ(s.SIZE(), 3);
  EXPECT_EQ(s.NAINV, 3);
  EXPECT_EQ(s.nainv_ids(1), -999);
  EXPECT_EQ(s.nainv_ids(2), -999);
  EXPECT_EQ(s.nainv_ids(3), 1);
  EXPECT_EQ(s.amtxs_register_to_ainv(eh, 3), 1); // registered already
  EXPECT_EQ(s.MUSED, 1);
  // The next part goes after the last slot, even when that is at the end of the list.
  EXPECT_EQ(s.amtxs_register_to_ainv(eh), 2);
  EXPECT_EQ(s.NAINV, 4);
  EXPECT_EQ(s.nainv_ids(4), 2);
  EXPECT_EQ(eh.message_count, 0);

  EXPECT_EQ(s.amtxs_register_to_ainv(eh, 0), -999);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "expected ID >= 1");
  EXPECT_EQ(eh.msg(1).routine, "AMTXS_REGISTER_TO_AINV");
}

TEST(KnownMatrixStore, EmptyPosition) {
  error_handler eh;
  ainv_mtxs s = store_of(eh, 5, 5);
  s.m(1).storage_type = storage_diagonal;
  s.amtxs_empty_pos(eh, 1); // never freed
  EXPECT_EQ(s.m(1).storage_type, storage_diagonal);
  // Emptying the last used position lowers MUSED from 5 to 4. The entry becomes storage_unknown,
  // whereas a newly grown one is storage_unused.
  s.amtxs_empty_pos(eh, 5);
  EXPECT_EQ(s.MUSED, 4);
  EXPECT_EQ(s.m(5).storage_type, storage_unknown);
  EXPECT_FALSE(s.m(5).name.has_value());
  s.amtxs_empty_pos(eh, 3); // a gap stays
  EXPECT_EQ(s.MUSED, 4);
  EXPECT_EQ(eh.message_count, 0);

  // The flagged target 10002 still counts as a reference to position 2, so emptying 2 is refused
  // and its entry keeps its name.
  make_deferred(s, 4, 10002, 0);
  s.amtxs_empty_pos(eh, 2);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "trying to free up a position in m(..) that has some deferred data pointing to it");
  EXPECT_EQ(eh.msg(1).iv, 2);
  EXPECT_EQ(eh.msg(1).routine, "AMTXS_EMPTY_POS");
  EXPECT_EQ(s.m(2).name, "e2");

  // The first handler already holds a message, so a new one keeps msg(1) for this refusal. The
  // registered part takes position 5, which is last but is protected by its slot in nainv_ids.
  error_handler eh2;
  s.amtxs_register_to_ainv(eh2);
  s.amtxs_empty_pos(eh2, s.MUSED);
  EXPECT_EQ(eh2.msg(1).message, "trying to free up a position in m(..) that relates to ainv");
}

TEST(KnownMatrixStore, CombineMovesAndMerges) {
  error_handler eh;
  ainv_mtxs s = store_of(eh, 4, 4);
  s.m(2).storage_type = storage_diagonal;
  s.m(2).nrow = 3;
  s.m(2).AINV.allocate(1, 3, 1.0);
  // Position 3 is made vacant so that entry 2 can move into it whole, with no data to reconcile.
  s.m(3).storage_type = storage_unused;
  s.m(3).name.reset();
  make_deferred(s, 4, 2, 1);
  s.nainv_ids(1) = 2;
  s.NAINV = 1;

  // Moving 2 into 3 must also redirect whatever named 2: the deferral in entry 4 and slot 1 of
  // nainv_ids. Otherwise both would point at a freed position.
  s.amtxs_combine(eh, 2, 3);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(s.m(3).storage_type, storage_diagonal);
  EXPECT_EQ(s.m(3).name, "e2");
  EXPECT_EQ(s.m(3).AINV.size(), 3);
  EXPECT_EQ(s.m(2).storage_type, storage_unknown); // freed
  EXPECT_EQ(s.m(4).deferred_id, 3);                // the deferral follows
  EXPECT_EQ(s.nainv_ids(1), 3);
  EXPECT_EQ(find(s, 4), (lookup{3, 1, 2}));

  // Beyond the store: it grows, and the entry stays addressable.
  s.amtxs_combine(eh, 1, 7);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(s.SIZE(), 7);
  // MUSED has to jump to 7 along with the size, because a lookup rejects positions above it.
  EXPECT_EQ(s.MUSED, 7);
  EXPECT_EQ(s.m(7).name, "e1");
  EXPECT_EQ(find(s, 7), (lookup{7, 0, 1}));
}

TEST(KnownMatrixStore, CombineRefusals) {
  struct Case {
    i8b from, into;
    std::string message;
  };
  // FROM must lie in 1 to 4 here and INTO may not be negative. Entries 2 and 3 both hold data and
  // cannot be merged; 2 and 4 are both listed in nainv_ids, and two A-inverse parts are not
  // joined.
  const Case cases[] = {
      {0, 2, "INTO and / or FROM are not a valid value, FROM = 0, INTO = 2, THIS%MUSED = 4"},
      {5, 2, "INTO and / or FROM are not a valid value, FROM = 5, INTO = 2, THIS%MUSED = 4"},
      {2, -1, "INTO and / or FROM are not a valid value, FROM = 2, INTO = -1, THIS%MUSED = 4"},
      {2, 3, "FROM (id=2) is not consistent with INTO (id=3)"},
      {2, 4, "was not expecting both FROM (=2) and INTO (=4) to be part of AINV"},
  };
  for (const Case &c : cases) {
    error_handler eh;
    ainv_mtxs s = store_of(eh, 4, 4);
    s.m(2).AINV.allocate(1, 2);
    s.m(3).AINV.allocate(1, 2);
    s.nainv_ids(1) = 2;
    s.nainv_ids(2) = 4;
    s.NAINV = 2;
    s.amtxs_combine(eh, c.from, c.into);
    ASSERT_EQ(eh.message_count, 1) << c.message;
    EXPECT_EQ(eh.msg(1).message, c.message);
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    // The message carries the name of the move routine although the call was to amtxs_combine.
    EXPECT_EQ(eh.msg(1).routine, "AMTXS_MOVE_ENTRY");
    EXPECT_EQ(s.m(2).name, "e2"); // nothing merged, nothing freed
    EXPECT_TRUE(s.m(2).AINV.allocated());
  }
}

TEST(KnownMatrixStore, EmptyAndReset) {
  error_handler eh;
  ainv_mtxs s = store_of(eh, 3, 5);
  s.amtxs_register_to_ainv(eh);
  s.amtxs_empty(eh, 3);
  EXPECT_EQ(s.MUSED, 4); // 3 is not the last position: 4 holds the A-inverse part
  // Without a position the whole store is released, including the A-inverse part that kept MUSED
  // at 4 above.
  s.amtxs_empty(eh);
  EXPECT_EQ(s.SIZE(), 0);
  EXPECT_EQ(s.MUSED, 0);
  EXPECT_EQ(s.NAINV, 0);
  EXPECT_FALSE(s.m.allocated());
  ainv_mtxs r = store_of(eh, 2, 2);
  r.amtxs_reset();
  EXPECT_EQ(r.SIZE(), 0);
  // A reset store is usable again at once and numbers its positions from 1.
  EXPECT_EQ(r.amtxs_get_free_pos(eh), 1);
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace
} // namespace ainv_mtxs_test
} // namespace ondrel

namespace ondrel {
namespace ainv_mtxs_test {
namespace {

TEST(KnownMatrixStore, Listing) {
  ainv_mtxs s;
  EXPECT_EQ(captured_stdout([&] { s.amtxs_dump(); }), " NAINV =  0\n"
                                                      " SIZE:  0\n"
                                                      " USED:  0\n");
  error_handler eh;
  // Slot 2 in an empty store gives SIZE 2 but only one used position. The listing runs over SIZE,
  // so component 2 appears although it was not handed out, and the IDs line is printed now that
  // NAINV is not zero.
  s.amtxs_register_to_ainv(eh, 2);
  // Entries the store has not handed to a filler have code 0, which has no form of its own.
  EXPECT_EQ(captured_stdout([&] { s.amtxs_dump(); }), " ----\n"
                                                      " Component  1\n"
                                                      "AINV Matrix 1:  Unknown type:  0\n"
                                                      " is made up of weights :  F\n"
                                                      " ----\n"
                                                      " ----\n"
                                                      " Component  2\n"
                                                      "AINV Matrix 2:  Unknown type:  0\n"
                                                      " is made up of weights :  F\n"
                                                      " ----\n"
                                                      " NAINV =  2\n"
                                                      " NAINV IDs:  -999 1\n"
                                                      " SIZE:  2\n"
                                                      " USED:  1\n");
}

} // namespace
} // namespace ainv_mtxs_test
} // namespace ondrel
