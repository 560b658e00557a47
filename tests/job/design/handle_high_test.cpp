#include "job/design/handle_high.hpp"

#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel {
namespace handle_high_test {
namespace {

struct factor_row {
  std::string name;
  i8b levels;
  i8b nlev;
  std::array<i8b, 4> inter;
};

// A factor table in model order `order`, and a known-matrix store whose entries 1.. have the given
// group counts (entry 2 is the pedigree's A-inverse).
struct grouped_model {
  model_tables mt;
  ainv_mtxs known;
  error_handler eh;
  farray1<i8b> list;

  grouped_model(const std::vector<factor_row> &factors, const std::vector<i8b> &order,
                const std::vector<i8b> &group_counts) {
    const i8b n = static_cast<i8b>(factors.size());
    mt.NFACT = n;
    mt.FACTOR.allocate(1, n);
    mt.FLEVEL.allocate(1, n);
    mt.NLEV.allocate(1, n);
    mt.INTER.allocate(1, 4, 1, n);
    for (i8b k = 1; k <= n; ++k) {
      const factor_row &f = factors[static_cast<std::size_t>(k - 1)];
      mt.FACTOR(k) = f.name;
      mt.FLEVEL(k) = f.levels;
      mt.NLEV(k) = f.nlev;
      for (i8b r = 1; r <= 4; ++r)
        mt.INTER(r, k) = f.inter[static_cast<std::size_t>(r - 1)];
    }
    mt.NFACTP = static_cast<i8b>(order.size());
    mt.NEWORD.allocate(1, std::max<i8b>(mt.NFACTP, 1), 0);
    for (std::size_t u = 0; u < order.size(); ++u)
      mt.NEWORD(static_cast<i8b>(u + 1)) = order[u];
    for (const i8b d : group_counts)
      known.m(known.amtxs_get_free_pos(eh)).ngroups = d;
  }
  void run(i8b pedigree_size) { handle_high(eh, known, pedigree_size, 2, mt, list); }
  std::vector<i8b> equations() const {
    std::vector<i8b> out;
    for (i8b k = 1; k <= list.size(); ++k)
      out.push_back(list(k));
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (i8b i = 1; i <= eh.message_count; ++i)
      out.push_back(eh.msg(i).message);
    return out;
  }
};

// trt: 4 levels on field 0; animal: a pedigree term on field 1 with 100 levels (relationship matrix 1,
// entry 2); dam: a term on relationship matrix 2 (entry 3), field 2; sire: on entry 2, field 3.
const factor_row trt{"trt", 4, 1, {4, 0, 0, 0}};
const factor_row animal{"animal", 100, 1, {-1, -1, 1, 1}};
const factor_row dam{"dam", 100, 1, {-1, -2, 2, 1}};
const factor_row sire{"sire", 100, 1, {-1, -1, 3, 1}};

TEST(HandleHigh, WithoutPedigreeOrGroupsTheListIsEmptyAndNothingIsSaid) {
  struct row {
    i8b pedigree_size, groups;
  };
  for (const row r : {row{0, 3}, row{100, 0}}) {
    grouped_model g({trt, animal}, {1, 2}, {0, r.groups});
    g.list.allocate(1, 2, 9); // an earlier list is replaced
    g.run(r.pedigree_size);
    EXPECT_FALSE(g.eh.terminate);
    EXPECT_TRUE(g.list.allocated());
    EXPECT_EQ(g.list.size(), 0);
    EXPECT_EQ(g.eh.message_count, 0);
  }
}

TEST(HandleHigh, TheLeadingGroupLevelsOfAGroupedTermAreListed) {
  grouped_model g({trt, animal}, {1, 2}, {0, 3});
  g.run(100);
  EXPECT_FALSE(g.eh.terminate);
  EXPECT_EQ(g.equations(), (std::vector<i8b>{5, 6, 7}));
  ASSERT_EQ(g.eh.message_count, 1);
  EXPECT_EQ(g.eh.msg(1).message, "LAST animal 3 qualifier assumed");
  EXPECT_EQ(g.eh.msg(1).etype, ehs_note);
}

TEST(HandleHigh, TwoTermsAreTakenInModelOrderAndAThirdIsNot) {
  // animal (entry 2: 3 groups), dam (entry 3: 2 groups), sire (entry 2 again) in model order.
  grouped_model g({trt, animal, dam, sire}, {2, 3, 4, 1}, {0, 3, 2});
  g.run(100);
  EXPECT_EQ(g.texts(),
            (std::vector<std::string>{"LAST animal 3 qualifier assumed", "LAST dam 2 qualifier assumed"}));
  EXPECT_EQ(g.equations(), (std::vector<i8b>{1, 2, 3, 101, 102}));
}

TEST(HandleHigh, TermsOnTheSameFieldAndItsInteractionsShareTheDecision) {
  // A: 2 levels on field 0; B: a plain factor of 100 levels on the grouped term's field 1.
  const factor_row A{"A", 2, 1, {2, 0, 0, 0}};
  const factor_row B{"B", 100, 1, {100, 0, 1, 0}};
  const factor_row AB{"A.B", 200, 0, {4, 5, 2, 100}};
  const factor_row BA{"B.A", 200, 0, {5, 4, 100, 2}};
  struct row {
    const char *what;
    std::vector<i8b> order;
    std::vector<i8b> want;
  };
  const std::vector<row> rows = {
      // B's first 3 levels within each level of A.
      {"A.B", {3, 1}, {1, 2, 3, 101, 102, 103, 201, 202, 203}},
      // B varies slowest: its first 3 levels with every level of A.
      {"B.A", {3, 2}, {1, 2, 3, 101, 102, 103, 104, 105, 106}},
      // B itself reads the field and has as many levels.
      {"B", {3, 5}, {1, 2, 3, 101, 102, 103}},
      // A reads another field.
      {"A", {3, 4}, {1, 2, 3}},
  };
  for (const row &r : rows) {
    grouped_model g({AB, BA, animal, A, B}, r.order, {0, 3});
    g.run(100);
    EXPECT_FALSE(g.eh.terminate) << r.what;
    EXPECT_EQ(g.equations(), r.want) << r.what;
  }
}

TEST(SetHigh, ADecisionOnATermOutsideTheModelIsReportedAndAddsNothing) {
  grouped_model g({trt, animal, dam}, {1, 2}, {0, 3});
  eqhigh_table EQHIGH;
  EQHIGH.allocate(1, 2, 1, 3);
  EQHIGH(1, 1) = 3; // dam is not in the model
  EQHIGH(2, 1) = 2;
  EQHIGH(1, 2) = 2;
  EQHIGH(2, 2) = 3;
  sethigh(g.eh, g.list, g.mt, EQHIGH);
  EXPECT_EQ(g.equations(), (std::vector<i8b>{5, 6, 7}));
  ASSERT_EQ(g.eh.message_count, 1);
  EXPECT_EQ(g.eh.msg(1).message, "!LAST dam: Term not found in model.");
  EXPECT_EQ(g.eh.msg(1).etype, ehs_notice);
}

// The list follows its levels through the later reordering of the terms into the fit's equations
// (equation 1 the response, the terms from 2 on).
TEST(LastAbsorbed, TheListedLevelsFollowTheirTermIntoTheFitsEquations) {
  grouped_model g({trt, animal}, {1, 2}, {0, 3});
  g.run(100);
  farray2<i8b> levels;
  last_absorbed_levels(g.eh, g.list, g.mt, levels);
  ASSERT_EQ(levels.ubound(2), 3);
  for (i8b q = 1; q <= 3; ++q) {
    EXPECT_EQ(levels(1, q), 2);
    EXPECT_EQ(levels(2, q), q - 1);
  }
  struct row {
    std::vector<i8b> order, sizes, want;
  };
  for (const row &r : {row{{1, 2}, {4, 100}, {6, 7, 8}}, row{{2, 1}, {100, 4}, {2, 3, 4}}, row{{1}, {4}, {}},
                       row{{1, 2}, {4, 2}, {6, 7}}}) {
    farray1<i8b> NEWORD(1, static_cast<i8b>(r.order.size())), PLEVEL(1, static_cast<i8b>(r.sizes.size()));
    for (std::size_t k = 0; k < r.order.size(); ++k) {
      NEWORD(static_cast<i8b>(k + 1)) = r.order[k];
      PLEVEL(static_cast<i8b>(k + 1)) = r.sizes[k];
    }
    std::vector<i8b> equations;
    last_absorbed_fit_equations(levels, NEWORD, static_cast<i8b>(r.order.size()), PLEVEL, equations);
    EXPECT_EQ(equations, r.want);
  }
}

} // namespace
} // namespace handle_high_test
} // namespace ondrel
