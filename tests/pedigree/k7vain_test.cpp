/*
 * Checks k7vain, the kernel without special modes, against small inverses worked by hand and
 * against k7vaig with its options switched off, then checks k7vaip, which packs the finished list
 * into a sparse entry. run_simple supplies the work array and collects the results, both_methods
 * runs the two kernels on one pedigree, and chains() turns the lists into comparable rows. The
 * k7vaip tests start from a list built by k7vain, so they depend on its layout and on its element
 * count LX.
 */
#include "pedigree/k7vain.hpp"

#include "pedigree/k7vaig.hpp"
#include "pedigree_fixtures.hpp"
#include "reference_kernel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vain_test {
namespace {

using testing_support::chains;
using testing_support::kernel_pedigree;
using testing_support::random_pedigree;
using testing_support::random_pedigree_options;
using row = std::vector<std::pair<i8b, wp>>;

struct simple_run {
  error_handler eh;
  sparse_mtx_llist ainv;
  // After a run, element (1, k) holds the diagonal of A for row k, which is 1 + F.
  farray2<wp> work;
  wp logdet = 0;
  i8b errors = 0;
};

// lped defaults to the number of rows; it is a separate argument only so that a test can ask for
// more rows than exist.
simple_run run_simple(const kernel_pedigree &p, std::optional<i8b> lped = {}) {
  simple_run r;
  // Keeps at least one column, so that an empty pedigree still gives the array a valid range.
  r.work.allocate(1, 2, 1, std::max<i8b>(p.n, 1));
  k7vain(r.eh, p.n, r.ainv, p.ped, lped.value_or(p.n), r.logdet, r.work, r.errors);
  return r;
}

TEST(K7vain, BaseIndividualsGiveAUnitDiagonal) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(r.eh.message_count, 0);
  EXPECT_EQ(r.logdet, 0.0);
  EXPECT_EQ(r.ainv.LX, 3);
  for (i8b k = 1; k <= 3; ++k) {
    EXPECT_EQ(chains(r.ainv, 3)[k], (row{{k, 1.0}}));
    EXPECT_EQ(r.work(1, k), 1.0);
  }
}

// D = 0.5 gives delta = 2: each parent's diagonal gains 2/4, the element between the parents
// becomes 2/4, and row 3 gets -1, -1 and 2.
TEST(K7vain, UnrelatedParents) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}}));
  const auto rows = chains(r.ainv, 3);
  EXPECT_EQ(rows[1], (row{{1, 1.5}}));
  EXPECT_EQ(rows[2], (row{{1, 0.5}, {2, 1.5}}));
  EXPECT_EQ(rows[3], (row{{1, -1.0}, {2, -1.0}, {3, 2.0}}));
  EXPECT_DOUBLE_EQ(r.logdet, std::log(0.5));
  // Three diagonals and the three elements below them.
  EXPECT_EQ(r.ainv.LX, 6);
}

TEST(K7vain, FullSibMatingGivesOneQuarter) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}}));
  // Equals 1 + F with F = 1/4; the parents in rows 3 and 4 are themselves not inbred.
  EXPECT_DOUBLE_EQ(r.work(1, 5), 1.25);
  EXPECT_DOUBLE_EQ(r.work(1, 3), 1.0);
}

TEST(K7vain, OneParentInBothPlaces) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {1, 1}}));
  const auto rows = chains(r.ainv, 2);
  // D = 1 - (1 + 1)/4 = 0.5: delta 2 to the parent's diagonal, -2 to (2, 1).
  EXPECT_EQ(rows[1], (row{{1, 3.0}}));
  EXPECT_EQ(rows[2], (row{{1, -2.0}, {2, 2.0}}));
}

// Bad rows are counted and reported without terminating the handler, and the message names the row
// and then the offending parent.
TEST(K7vain, ProgenyBeforeParentIsCountedAndStops) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {3, 0}, {0, 0}}));
  EXPECT_EQ(r.errors, 1);
  ASSERT_EQ(r.eh.message_count, 1);
  EXPECT_EQ(r.eh.msg(1).message, "Pedigree ERROR 2 : 3 PROGENY PRECEDES PARENT!");
  EXPECT_EQ(r.eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(r.eh.terminate);

  // Ten errors at most.
  std::vector<std::pair<i8b, i8b>> rows;
  // Each of the 15 rows names itself as sire, so a parent equal to the row is an error too, and
  // counting stops at the tenth.
  for (i8b k = 1; k <= 15; ++k)
    rows.emplace_back(k, 0);
  const simple_run s = run_simple(kernel_pedigree::of(rows));
  EXPECT_EQ(s.errors, 10);
  EXPECT_EQ(s.eh.message_count, 10);
}

// Unlike a badly ordered pedigree, this terminates the handler, because the mismatch lies in the
// call and not in the data.
TEST(K7vain, MoreRowsThanThePedigreeIsAnInternalError) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}}), 2);
  EXPECT_TRUE(r.eh.terminate);
  EXPECT_EQ(r.eh.msg(1).message, "Was not expecting LPED > NAN");
}

struct two_methods {
  simple_run simple;
  error_handler eh;
  sparse_mtx_llist ainv;
  farray1<wp> F;
  wp logdet = 0;
  i8b failure = 0;
};

two_methods both_methods(const kernel_pedigree &p) {
  two_methods t;
  t.simple = run_simple(p);
  // No fill value is needed: with the fgen flag off, F is used for output only.
  t.F.allocate(0, p.n);
  i8b G = 0;
  // The zeros and false flags switch off the special modes, which leaves the plain relationship
  // matrix that k7vain also computes. G has to be a variable because the kernel can write to it.
  k7vaig(t.eh, p.n, t.ainv, p.ped, t.logdet, 0, false, false, 0, false, false, 0, G, 0, t.F, t.failure,
         p.sex);
  return t;
}

// Without inbreeding both methods form the same numbers in the same order.
TEST(K7vain, AgreesWithTheGeneralKernelWithoutInbreeding) {
  // 40 founders; 20 offspring of disjoint founder pairs; 10 grandchildren of disjoint offspring
  // pairs; a few with one parent.
  std::vector<std::pair<i8b, i8b>> rows(40, {0, 0});
  // Rows 41..60 have parents (1,2), (3,4) and so on. No founder is used twice, and every fifth row
  // lacks its dam, so D takes both 0.5 and 0.75.
  for (i8b k = 0; k < 20; ++k)
    rows.emplace_back(2 * k + 1, k % 5 == 0 ? 0 : 2 * k + 2);
  // Rows 61..70 pair rows 41..60 in the same way, so mates share no ancestor and F stays 0; for k
  // = 0, 4 and 8 the sire is unknown.
  for (i8b k = 0; k < 10; ++k)
    rows.emplace_back(k % 4 == 0 ? 0 : 41 + 2 * k, 42 + 2 * k);
  const kernel_pedigree p = kernel_pedigree::of(rows);
  const two_methods t = both_methods(p);
  ASSERT_EQ(t.failure, 0);
  EXPECT_NEAR(t.simple.logdet, t.logdet, 1e-12);
  // Exact equality is intended here, for the pattern as well as the values.
  EXPECT_EQ(chains(t.simple.ainv, p.n), chains(t.ainv, p.n));
  for (i8b i = 1; i <= p.n; ++i)
    EXPECT_EQ(t.F(i), 0.0);
}

// With inbreeding the same up to rounding: both take D = 1/2 - (F_s + F_d)/4 from the diagonal of A.
TEST(K7vain, AgreesWithTheGeneralKernelWithInbreeding) {
  for (unsigned seed : {21u, 22u, 23u}) {
    random_pedigree_options o;
    o.n = 200;
    o.founders = 15;
    o.window = 30;
    o.selfing = 0.02;
    const kernel_pedigree p = random_pedigree(seed, o);
    const two_methods t = both_methods(p);
    ASSERT_EQ(t.failure, 0);
    EXPECT_NEAR(t.simple.logdet, t.logdet, 1e-10 * (1 + std::abs(t.logdet)));
    const auto ra = chains(t.simple.ainv, p.n);
    const auto rb = chains(t.ainv, p.n);
    for (i8b i = 1; i <= p.n; ++i) {
      // The two kernels report inbreeding on different scales: k7vain gives the diagonal of A,
      // k7vaig gives F, which is 1 less.
      EXPECT_NEAR(t.simple.work(1, i), 1 + t.F(i), 1e-12);
      ASSERT_EQ(ra[i].size(), rb[i].size()) << "row " << i;
      for (std::size_t k = 0; k < ra[i].size(); ++k) {
        EXPECT_EQ(ra[i][k].first, rb[i][k].first);
        EXPECT_NEAR(ra[i][k].second, rb[i][k].second, 1e-10);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(K7vaip, CopiesTheRowsIntoASparseEntry) {
  const simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}}));
  error_handler eh;
  ainv_mtx entry;
  entry.name = "NRM";
  farray1<wp> in(1, 3), out(1, 3);
  in(1) = 1.5;
  in(2) = 1.0 + 5e-10;
  // The last argument, 1.0, is subtracted from the input and the result is held at zero: 1.5 gives
  // 0.5, 0.5 gives 0 instead of -0.5, and the tiny excess of 5e-10 is also returned as exactly 0.
  in(3) = 0.5;
  k7vaip(eh, entry, r.ainv, 3, in, out, 1.0);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(entry.storage_type, storage_sparse);
  EXPECT_EQ(entry.nrow, 3);
  EXPECT_EQ(entry.nnz, 6);
  // The first three numbers say how many elements precede each row (0, 1, 3); the six column
  // numbers follow, row by row, in the same order as the values in AINV.
  EXPECT_EQ(std::vector<i8b>(entry.LAINV.begin(), entry.LAINV.end()),
            (std::vector<i8b>{0, 1, 3, 1, 1, 2, 1, 2, 3}));
  EXPECT_EQ(std::vector<wp>(entry.AINV.begin(), entry.AINV.end()),
            (std::vector<wp>{1.5, 0.5, 1.5, -1, -1, 2}));
  EXPECT_EQ(std::vector<wp>(out.begin(), out.end()), (std::vector<wp>{0.5, 0.0, 0.0}));
}

TEST(K7vaip, AnEntryCountThatTheChainsDoNotReachIsAnInternalError) {
  simple_run r = run_simple(kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}}));
  r.ainv.spmt_reserve(r.eh, 1);
  // Claims one element more than the chains hold. k7vaip counts what it visits and compares the
  // total with LX, so the disagreement is caught and terminates the handler.
  r.ainv.LX = 7;
  error_handler eh;
  ainv_mtx entry;
  farray1<wp> in(1, 3), out(1, 3);
  k7vaip(eh, entry, r.ainv, 3, in, out, 0.0);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "unexpected value for NNZ: observed = 6, expected = 7");
}

} // namespace
} // namespace k7vain_test
} // namespace ondrel
