/*
 * Exercises a sparse matrix container through its life: reserving and appending, shrinking,
 * conversion to row and column form, and printing. In a linked list IX(1, k) holds the key of
 * position k and IX(2, k) the position of the next node, 0 at the end of a chain; the chain of row
 * j starts at position j. LX is the number of positions in use, so a test that fills IX and X
 * directly has to set it afterwards. Two builders supply such lists, and the tests then damage or
 * relabel them to reach the failing paths.
 */
#include "matrices/sparse_mtx_llist_type.hpp"

#include "captured_stdout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ondrel {
namespace sparse_mtx_llist_test {
namespace {

// A linked-list container of `size` positions, all in use, position k holding key k and value k/10.
sparse_mtx_llist full_list(error_handler &eh, i8b size) {
  sparse_mtx_llist c;
  // The exact size leaves no spare room: once LX equals SIZE, the next append has to grow the
  // arrays.
  c.spmt_resize_to(eh, size, {.exact = true});
  for (i8b k = 1; k <= size; ++k) {
    c.IX(1, k) = k;
    c.IX(2, k) = 0;
    c.X(k) = k / 10.0;
  }
  c.LX = size;
  return c;
}

TEST(SparseContainer, ReserveMakesALinkedListOfAtLeastTen) {
  error_handler eh;
  sparse_mtx_llist c;
  c.spmt_reserve(eh, 3);
  EXPECT_EQ(c.sm_type, sm_linked_list);
  EXPECT_EQ(c.SIZE, 10);
  EXPECT_EQ(c.IX.extent(2), 10);
  EXPECT_TRUE(c.X.allocated());
  EXPECT_EQ(c.X.size(), 10);
  c.spmt_reserve(eh, 3); // 10 more than LX 0 still fit
  EXPECT_EQ(c.SIZE, 10);
  c.LX = 5;
  // The 3 asked for is raised to 10, so 5 + 10 = 15 positions are needed where 10 exist, and
  // doubling gives 20.
  c.spmt_reserve(eh, 3); // 5 + 10 do not
  EXPECT_EQ(c.SIZE, 20);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(SparseContainer, AddGrowsAFullListAndKeepsItsEntries) {
  struct Case {
    i8b size, grown;
  };
  // A size of 40 doubles to 80. Doubling 4 would add only 4 positions, less than the least growth
  // of 10, so it becomes 14.
  for (Case t : {Case{40, 80}, Case{4, 14}}) {
    error_handler eh;
    sparse_mtx_llist c = full_list(eh, t.size);
    // The shift starts at -1 so that the 0 expected below shows it was written. A linked list
    // grows at its end, and no entry moves.
    i8b pos = 0, shift = -1;
    c.spmt_add(eh, 77, 7.5, {}, &pos, &shift);
    EXPECT_EQ(c.SIZE, t.grown);
    EXPECT_EQ(c.LX, t.size + 1);
    EXPECT_EQ(pos, t.size + 1);
    EXPECT_EQ(shift, 0);
    EXPECT_EQ(c.IX(1, pos), 77);
    EXPECT_EQ(c.IX(2, pos), -1); // no link given
    EXPECT_EQ(c.X(pos), 7.5);
    // The old entries must keep their positions, because links and row heads refer to entries by
    // position.
    for (i8b k = 1; k <= t.size; ++k) {
      ASSERT_EQ(c.IX(1, k), k);
      ASSERT_EQ(c.X(k), k / 10.0);
    }
  }
}

TEST(SparseContainer, CompressedReverseFillsFromTheEnd) {
  error_handler eh;
  sparse_mtx_llist c;
  c.spmt_resize_to(eh, 10, {.form = sm_compressed_reverse});
  ASSERT_EQ(c.sm_type, sm_compressed_reverse);
  i8b pos = 0;
  // This form is filled from the top down: the first entry goes to SIZE, here 10, the second to 9,
  // and so entry n to SIZE - n + 1.
  c.spmt_add(eh, 101, 1.0, {}, &pos);
  EXPECT_EQ(pos, 10);
  c.spmt_add(eh, 102, 2.0, {}, &pos);
  EXPECT_EQ(pos, 9);

  i8b shift = -1;
  // Two entries plus the least reserve of 10 do not fit into 10 positions, so the size doubles to
  // 20. The entries have to stay against the end and move up by 20 - 10 = 10; a caller that holds
  // positions must add this shift to them.
  c.spmt_reserve(eh, 5, {.shift = &shift});
  EXPECT_EQ(c.SIZE, 20);
  EXPECT_EQ(shift, 10);
  EXPECT_EQ(c.IX(1, 20), 101);
  EXPECT_EQ(c.X(20), 1.0);
  EXPECT_EQ(c.IX(1, 19), 102);
  EXPECT_EQ(c.X(19), 2.0);
  // The range includes 9 and 10, where the entries lay before the move: their old copies must be
  // overwritten with the free mark.
  for (i8b k = 1; k <= 18; ++k)
    ASSERT_EQ(c.IX(2, k), sm_free_mark) << k;

  // Without a growth the shift is 0; the fast append goes on from the end.
  c.spmt_reserve(eh, 5, {.shift = &shift});
  EXPECT_EQ(shift, 0);
  // This call takes no error handler through which a failed growth could be reported, so the room
  // must be there already. With two entries in 20 positions the next one is 20 - 2 = 18.
  c.spmt_fast_add_compressed_rev(103, 3.0, pos);
  EXPECT_EQ(pos, 18);
  EXPECT_EQ(c.LX, 3);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(SparseContainer, ShrinkAndEmpty) {
  error_handler eh;
  sparse_mtx_llist c = full_list(eh, 80);
  // Of 80 positions only 41 now count as used, and the shrink drops the rest. The second call
  // finds LX equal to SIZE and changes nothing.
  c.LX = 41;
  c.spmt_shrink(eh);
  EXPECT_EQ(c.SIZE, 41);
  EXPECT_EQ(c.IX.extent(2), 41);
  for (i8b k = 1; k <= 41; ++k)
    ASSERT_EQ(c.IX(1, k), k);
  c.spmt_shrink(eh);
  EXPECT_EQ(c.SIZE, 41);

  // With false only the count goes back to 0 and the storage stays for refilling; without an
  // argument the arrays are released too.
  c.spmt_empty(false);
  EXPECT_EQ(c.LX, 0);
  EXPECT_EQ(c.SIZE, 41);
  EXPECT_TRUE(c.IX.allocated());
  c.spmt_empty();
  EXPECT_EQ(c.SIZE, 0);
  EXPECT_FALSE(c.IX.allocated());
  EXPECT_FALSE(c.X.allocated());
  EXPECT_EQ(c.sm_type, sm_linked_list);
}

TEST(SparseContainer, FailedGrowthLeavesTheContainerAsItWas) {
  error_handler eh;
  sparse_mtx_llist c = full_list(eh, 12);
  // Two 8-byte integers for each of 2^61 positions come to 2^65 bytes, more than a 64-bit size can
  // hold. The old entries must survive the failure, so the new storage has to be obtained before
  // the old is given up.
  c.spmt_resize_to(eh, i8b{1} << 61, {.exact = true});
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(c.SIZE, 12);
  EXPECT_EQ(c.IX.extent(2), 12);
  EXPECT_EQ(c.X(12), 1.2);
  EXPECT_EQ(c.sm_type, sm_linked_list);
}

// Rows 1..3 with chains of 2, 1 and 3 nodes, LX 6.
sparse_mtx_llist three_rows(error_handler &eh) {
  sparse_mtx_llist c;
  c.spmt_reserve(eh, 10);
  auto node = [&c](i8b k, i8b key, i8b link, wp v) {
    c.IX(1, k) = key;
    c.IX(2, k) = link;
    c.X(k) = v;
  };
  // Walked row by row the positions come in the order 1, 4, 2, 3, 5, 6. A conversion that copied
  // them in storage order would therefore be caught.
  node(1, 1, 4, 1.0); // row 1: 1 -> 4
  node(2, 2, 0, 2.0); // row 2: 2
  node(3, 1, 5, 3.0); // row 3: 3 -> 5 -> 6
  node(4, 5, 0, 4.0);
  node(5, 2, 6, 5.0);
  node(6, 3, 0, 6.0);
  c.LX = 6;
  return c;
}

TEST(SparseContainer, LinkedListToSparseWalksTheRows) {
  error_handler eh;
  sparse_mtx_llist c = three_rows(eh);
  // The key of a node moves to IX(2) as the column, and IX(1) takes the row whose chain led to it.
  // The 10 positions reserved are cut to the 6 in use.
  c.spmt_convert_to(eh, sm_sparse, 3);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(c.sm_type, sm_sparse);
  EXPECT_EQ(c.SIZE, 6);
  EXPECT_EQ(c.LX, 6);
  const i8b rows[] = {1, 1, 2, 3, 3, 3}, cols[] = {1, 5, 2, 1, 2, 3};
  const wp vals[] = {1, 4, 2, 3, 5, 6};
  for (i8b k = 1; k <= 6; ++k) {
    EXPECT_EQ(c.IX(1, k), rows[k - 1]);
    EXPECT_EQ(c.IX(2, k), cols[k - 1]);
    EXPECT_EQ(c.X(k), vals[k - 1]);
  }
}

// Chains whose nodes lie anywhere (some beyond LX, some positions reached by no chain), or row after
// row as the A-inverse kernel leaves them, with values and without: the sparse form lists them row by
// row as walking the chains does. The kernel's layout is converted where it lies.
TEST(SparseContainer, ConversionOfScatteredAndBlockedChains) {
  // The fixed seed makes the trials repeatable. Every fourth trial carries no values, and every
  // second one has its chains laid out row after row.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 120; ++trial) {
    const bool values = trial % 4 != 0;
    const bool blocked = trial % 2 != 0;
    const i8b n = 1 + static_cast<i8b>(rng() % 12);
    std::vector<i8b> length(static_cast<std::size_t>(n) + 1);
    i8b nodes = 0;
    for (i8b j = 1; j <= n; ++j)
      nodes += length[static_cast<std::size_t>(j)] = 1 + static_cast<i8b>(rng() % 5);
    // Orphans count as positions in use although no chain reaches them, so the conversion can list
    // fewer entries than LX.
    const i8b orphans = static_cast<i8b>(rng() % 4);
    const i8b size = nodes + orphans + static_cast<i8b>(rng() % 3);
    // Heads at 1..n, the other nodes at shuffled positions after them.
    std::vector<i8b> spare;
    for (i8b k = n + 1; k <= size; ++k)
      spare.push_back(k);
    if (!blocked)
      std::shuffle(spare.begin(), spare.end(), rng);
    error_handler eh;
    sparse_mtx_llist c;
    // The fill of -7 is neither a key nor a link of any chain, so an orphan wrongly listed as an
    // entry would show in the comparison.
    c.spmt_resize_to(eh, size, {.exact = true, .with_values = values, .index_fill = -7});
    std::vector<std::tuple<i8b, i8b, wp>> expected;
    std::size_t next = 0;
    for (i8b j = 1; j <= n; ++j) {
      i8b p = j;
      for (i8b k = 1; k <= length[static_cast<std::size_t>(j)]; ++k) {
        // The key tells row and place in the chain: the second node of row 3 has key 32. Rows and
        // nodes are visited in ascending order, so expected is built in the order the sparse form
        // must have.
        const i8b key = 10 * j + k;
        const wp v = values ? 0.5 * static_cast<wp>(key) : 0.0;
        c.IX(1, p) = key;
        if (values)
          c.X(p) = v;
        expected.emplace_back(j, key, v);
        // A node links to the next spare position, and the last one gets 0. The spare list holds
        // size - n positions and nodes - n are drawn, so it cannot run out. Left unshuffled it is
        // ascending, which puts the followers row after row.
        const i8b q = k < length[static_cast<std::size_t>(j)] ? spare[next++] : 0;
        c.IX(2, p) = q;
        p = q;
      }
    }
    // LX counts the positions in use: the chains' nodes and the orphans, which may leave the last
    // chain nodes beyond it.
    c.LX = std::min(size, nodes + orphans);
    // Saved because the conversion sets LX to the number of entries listed but trims the storage
    // to the old LX. With 10 nodes and 2 orphans, SIZE ends at 12 and LX at 10.
    const i8b lx = c.LX;
    const bool all_within = nodes <= lx;
    const i8b *keys_before = c.IX.data();
    c.spmt_convert_to(eh, sm_sparse, n);
    if (blocked && all_within) {
      EXPECT_EQ(c.IX.data(), keys_before) << "trial " << trial; // converted where it lies
    }
    ASSERT_EQ(eh.message_count, 0) << "trial " << trial;
    EXPECT_EQ(c.sm_type, sm_sparse);
    EXPECT_EQ(c.SIZE, lx);
    EXPECT_EQ(c.IX.extent(2), lx);
    EXPECT_EQ(c.X.allocated(), values);
    if (values) {
      EXPECT_EQ(c.X.size(), lx);
    }
    // This has to stop the test on a mismatch, because the loop below runs to LX and indexes
    // expected with it.
    ASSERT_EQ(c.LX, static_cast<i8b>(expected.size())) << "trial " << trial;
    for (i8b k = 1; k <= c.LX; ++k) {
      const auto &[row, key, v] = expected[static_cast<std::size_t>(k - 1)];
      ASSERT_EQ(c.IX(1, k), row) << "trial " << trial << " entry " << k;
      ASSERT_EQ(c.IX(2, k), key) << "trial " << trial << " entry " << k;
      if (values) {
        ASSERT_EQ(c.X(k), v) << "trial " << trial << " entry " << k;
      }
    }
  }
}

// Two rows sharing the tail of their chains: each lists it, as walking the chains does.
TEST(SparseContainer, ConversionOfChainsSharingANode) {
  error_handler eh;
  sparse_mtx_llist c = three_rows(eh);
  c.IX(2, 2) = 6; // row 2: 2 -> 6, the last node of row 3 too
  // Only 6 positions hold nodes, but node 6 is listed for two rows, which makes 7 entries. With LX
  // left at 6 the conversion would stop with the error that a cycle gives.
  c.LX = 7;
  c.spmt_convert_to(eh, sm_sparse, 3);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(c.LX, 7);
  const i8b rows[] = {1, 1, 2, 2, 3, 3, 3}, cols[] = {1, 5, 2, 3, 1, 2, 3};
  for (i8b k = 1; k <= 7; ++k) {
    EXPECT_EQ(c.IX(1, k), rows[k - 1]);
    EXPECT_EQ(c.IX(2, k), cols[k - 1]);
  }
}

TEST(SparseContainer, ConversionFailuresLeaveTheContainerUnchanged) {
  error_handler eh;
  sparse_mtx_llist c = three_rows(eh);
  // Node 5 links to 6 and 6 back to 5, so the walk never meets a 0. It is ended by the count
  // instead: the seventh entry exceeds the LX of 6, hence the 7 in the message.
  c.IX(2, 6) = 5; // a cycle in row 3
  c.spmt_convert_to(eh, sm_sparse, 3);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "something went wrong, LX = 7, THIS%LX = 6");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(c.sm_type, sm_linked_list);
  EXPECT_EQ(c.SIZE, 10);

  error_handler eh2;
  // The failed conversion left the container a linked list with its entries. Changing the label by
  // hand gives a pair of forms for which there is no conversion.
  c.sm_type = sm_compressed;
  c.spmt_convert_to(eh2, sm_sparse, 3);
  ASSERT_EQ(eh2.message_count, 1);
  EXPECT_EQ(eh2.msg(1).message,
            "the combination of converting sm_compressed (2) to sm_sparse (4) is not supported");
  EXPECT_TRUE(eh2.terminate);
  EXPECT_EQ(c.sm_type, sm_compressed);

  // An empty container is only relabelled, whatever the pair.
  error_handler eh3;
  sparse_mtx_llist e;
  e.spmt_convert_to(eh3, sm_compressed_reverse, 0);
  EXPECT_EQ(e.sm_type, sm_compressed_reverse);
  EXPECT_EQ(eh3.message_count, 0);
}

TEST(SparseContainer, Listing) {
  error_handler eh;
  sparse_mtx_llist c = three_rows(eh);
  // The listing goes by position up to LX and does not follow the chains, so only nodes 1 and 2
  // appear. The surplus is 10 - 2 = 8 positions.
  c.LX = 2;
  EXPECT_EQ(captured_stdout([&] { c.spmt_dump({.name = "A", .real_format = "F5.1", .title = "T"}); }),
            "T ...\n"
            " A: sm_linked_list (1) ...\n"
            "    1     1     4   1.0\n"
            "    2     2     0   2.0\n"
            " Storage is oversized by:  8\n"
            " ... A: sm_linked_list (1)\n"
            "... T\n");

  sparse_mtx_llist r;
  r.spmt_resize_to(eh, 4, {.form = sm_compressed_reverse, .with_values = false});
  r.spmt_add(eh, 7);
  r.spmt_add(eh, 8);
  // Key 7 went to position 4 and key 8 to position 3. The plain listing numbers the entries from 1
  // in storage order, while the physical one below shows the positions 3 and 4, so 8 comes before
  // 7 in both.
  EXPECT_EQ(captured_stdout([&] { r.spmt_dump({.integer_format = "I2"}); }),
            " Sparse Matrix: sm_compressed_reverse (3) ...\n"
            " 1  8\n"
            " 2  7\n"
            " Storage is oversized by:  2\n"
            " ... Sparse Matrix: sm_compressed_reverse (3)\n");
  EXPECT_EQ(captured_stdout([&] { r.spmt_dump({.physical = true, .integer_format = "I2"}); }),
            " Sparse Matrix: sm_compressed_reverse (3) ...\n"
            " 3  8\n"
            " 4  7\n"
            " Storage is oversized by:  2\n"
            " ... Sparse Matrix: sm_compressed_reverse (3)\n");

  sparse_mtx_llist e;
  e.spmt_reserve(eh, 1);
  EXPECT_EQ(captured_stdout([&] { e.spmt_dump(); }), " Sparse Matrix: sm_linked_list (1) ...\n"
                                                     " No data was present\n"
                                                     " Storage is oversized by:  10\n"
                                                     " ... Sparse Matrix: sm_linked_list (1)\n");
  // A container that was never given storage has no known form, so the dump reports its state
  // instead of entries.
  sparse_mtx_llist u;
  EXPECT_EQ(captured_stdout([&] { u.spmt_dump(); }), " Sparse Matrix: sm_unknown (-999)\n"
                                                     " SIZE         :  0\n"
                                                     " LX           :  0\n"
                                                     " IX allocated :  F\n"
                                                     " X allocated  :  F\n"
                                                     " CIX allocated:  F\n");
}

TEST(SparseContainer, FormNames) {
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(3), "sm_compressed_reverse (3)");
  // The second argument decides whether the number is shown, the third asks for plain words
  // without the prefix. With the second left empty the number follows the third: it is shown with
  // the full name and dropped from the plain words.
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(3, {}, true), "compressed reverse");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(3, true, true), "compressed reverse (3)");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(1, false), "sm_linked_list");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(-999), "sm_unknown (-999)");
  // A code that matches no form still prints its number, so that a bad value can be read from the
  // output.
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(7), "<UNKNOWN> (7)");
}

} // namespace
} // namespace sparse_mtx_llist_test
} // namespace ondrel
