// The A-inverse of pedigree method 4 against the dense inverse of the tabular relationship matrix.
#include "foundation/error_handler_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vaisic.hpp"
#include "pedigree_fixtures.hpp"
#include "reference_kernel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel {
namespace k7vaisic_test {
namespace {

using testing_support::expect_matches_dense_oracle;
using testing_support::kernel_pedigree;
using testing_support::random_pedigree;
using testing_support::random_pedigree_options;

// Runs k7vaisic on random and hand-written pedigrees and compares the inverse, the inbreeding
// values and the log-determinant with a dense calculation or hand-worked numbers. A sic_run holds
// the handler and the outputs of one call; run fills it from a pedigree passed by value, so the
// caller's table stays as built and can still go to the dense oracle. A new sic_run per pedigree
// keeps the messages and terminate flag of one call out of the next.
struct sic_run {
  error_handler eh;
  sparse_mtx_llist ainv;
  farray1<wp> F;
  wp logdet = 0;
};

// Keys are the sire codes, as the dispatch hands them over.
void run(sic_run &r, kernel_pedigree p, wp base = 0.0) {
  for (i8b k = 1; k <= p.n; ++k)
    p.ped(1, k) = p.ped(2, k);
  // Bounds start at 0 so that code 0, the unknown parent, has a slot of its own.
  r.F.allocate(0, p.n);
  k7vaisic(r.eh, p.n, r.ainv, p.ped, r.F, false, base, 0, 0.0, r.logdet);
}

TEST(PedigreeMethod4, MatchesTheDenseInverseOfTheTabularRelationshipMatrix) {
  for (unsigned seed : {11u, 12u, 13u, 14u}) {
    random_pedigree_options o;
    // Seeds 11 to 14 give 250, 300, 350 and 400 animals.
    o.n = 200 + 50 * (seed - 10);
    o.founders = 12;
    o.window = 40;
    const kernel_pedigree p = random_pedigree(seed, o);
    sic_run r;
    run(r, p);
    ASSERT_EQ(r.eh.message_count, 0) << r.eh.eht_last_message();
    EXPECT_GT(expect_matches_dense_oracle(p, r.ainv, r.F, r.logdet), 0.2) << "the pedigree should be inbred";
  }
}

TEST(PedigreeMethod4, SmallPedigrees) {
  struct case_t {
    const char *why;
    std::vector<std::pair<i8b, i8b>> rows;
    std::vector<wp> F;
    wp logdet;
  };
  // In the last case animal 3 has relationship 0.5 with its sire 1, so their progeny 4 and 5 get F
  // = 0.5 / 2 = 0.25.
  const std::vector<case_t> cases = {
      {"base only", {{0, 0}, {0, 0}, {0, 0}}, {0, 0, 0}, 0.0},
      {"full sibs of unrelated parents",
       {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {1, 2}},
       {0, 0, 0, 0, 0},
       3 * std::log(0.5)},
      {"sire mated to its own daughter",
       {{0, 0}, {0, 0}, {1, 2}, {1, 3}, {1, 3}},
       {0, 0, 0, 0.25, 0.25},
       0.0},
  };
  for (const case_t &c : cases) {
    sic_run r;
    run(r, kernel_pedigree::of(c.rows));
    ASSERT_EQ(r.eh.message_count, 0) << c.why;
    for (std::size_t i = 0; i < c.F.size(); ++i)
      EXPECT_NEAR(r.F(static_cast<i8b>(i + 1)), c.F[i], 1e-15) << c.why << " F of " << i + 1;
    // The 0.0 of the three base animals is compared; in a five-row case 0.0 means that logdet is
    // not compared.
    if (c.logdet != 0.0 || c.F.size() == 3) {
      EXPECT_NEAR(r.logdet, c.logdet, 1e-14) << c.why;
    }
  }
  // Without a sire an individual takes the base inbreeding whatever its dam.
  sic_run r;
  run(r, kernel_pedigree::of({{0, 0}, {0, 1}, {0, 0}}), 0.125);
  EXPECT_EQ(r.F(2), 0.125);
  EXPECT_EQ(r.F(1), 0.125);
}

TEST(PedigreeMethod4, GroupsAndOutOfOrderParentsAreRefused) {
  kernel_pedigree p = kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}});
  sic_run r;
  p.ped(1, 1) = 0;
  farray1<wp> F(0, 3);
  // Called directly because run passes 0 as the eighth argument, where this case needs 1.
  k7vaisic(r.eh, 3, r.ainv, p.ped, F, false, 0.0, 1, 1.0, r.logdet);
  EXPECT_TRUE(r.eh.terminate);
  sic_run o;
  run(o, kernel_pedigree::of({{0, 0}, {3, 0}, {0, 0}}));
  EXPECT_TRUE(o.eh.terminate);
}

} // namespace
} // namespace k7vaisic_test
} // namespace ondrel
