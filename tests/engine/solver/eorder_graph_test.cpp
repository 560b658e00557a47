#include "engine/solver/eorder_graph.hpp"
#include "engine/solver/eorder_groups.hpp"

#include "eorder_fixtures.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

namespace ondrel {
namespace eorder_graph_test {
namespace {

using eorder_test::make_store;
using eorder_test::pattern;

// The ordering's state over a pattern: the graph built from its store, the identity order and the
// whole sparse part active.
class Graph : public ::testing::Test {
protected:
  void build(const pattern &p) {
    N = p.N;
    NDENSE = p.NDENSE;
    store = make_store(p);
    l_get_ixr(eh, N, NDENSE, store, g, ICNT, IMARK);
    ASSERT_FALSE(eh.terminate);
    IORD.allocate(1, 2, 1, N);
    for (i8b e = 1; e <= N; ++e)
      IORD(1, e) = IORD(2, e) = e;
    for (farray1<i8b> *v : {&IDONE, &ICOST, &IGRP, &ILNK, &list})
      v->allocate(1, N);
    r = {NDENSE + 1, N, N, 0};
  }
  std::vector<i8b> row(i8b e) const { return g.row(e); }
  std::vector<std::vector<i8b>> rows() const {
    std::vector<std::vector<i8b>> v;
    for (i8b e = NDENSE + 1; e <= N; ++e)
      v.push_back(row(e));
    return v;
  }
  eord_arrays arrays() { return {IORD, g, ICNT, IMARK, IDONE, ICOST, IGRP, ILNK, list, shrt}; }
  void eliminate(i8b e, i8b d = 1) {
    eord_place_top(g, e, r.bottom, r.top, r.outer, IORD, IDONE);
    const i8b K = IORD(1, e);
    eord_arrays a = arrays();
    k7veab(eh, a, r, NDENSE, N, K, K, d, false);
  }
  // The automatic groups of the pattern's graph: the groups formed by rule 1 and by rule 2.
  std::pair<i8b, i8b> groups_of(const pattern &p) {
    build(p);
    eord_arrays a = arrays();
    i8b rule1 = 0, rule2 = 0;
    l_setgrps(eh, NDENSE, N, r, a, rule1, rule2);
    return {rule1, rule2};
  }
  std::vector<i8b> shrt_list() const { return {shrt.e, shrt.e + shrt.n}; }

  error_handler eh;
  i8b N = 0, NDENSE = 0;
  sparse_mtx_llist store;
  eord_graph g;
  farray2<i8b> IORD;
  farray1<i8b> ICNT, IMARK, IDONE, ICOST, IGRP, ILNK, list;
  eord_shrt shrt;
  eord_range r;
};

// 2-3-4 a triangle with the data row on 2, 4-6, 6 referring to the empty row 5, a zero diagonal on 3.
pattern small() {
  pattern p(6, 1);
  p.link(2, 1);
  p.link(3, 2);
  p.link(4, 2);
  p.link(4, 3);
  p.link(6, 4);
  p.link(6, 5);
  p.lower[5].clear();
  p.value[3] = 0.0;
  return p;
}

TEST_F(Graph, BuildMirrorsRowsAndCountsEntries) {
  build(small());
  EXPECT_EQ(row(2), (std::vector<i8b>{1, 2, 3, 4}));
  EXPECT_EQ(row(3), (std::vector<i8b>{2, 3, 4}));
  EXPECT_EQ(row(4), (std::vector<i8b>{2, 3, 4, 6}));
  EXPECT_EQ(row(5), (std::vector<i8b>{0})); // the empty row
  EXPECT_EQ(row(6), (std::vector<i8b>{4, 6}));
  const std::vector<i8b> counts{1, 4, 3, 4, 1, 2};
  for (i8b e = 1; e <= 6; ++e)
    EXPECT_EQ(ICNT(e), counts[static_cast<std::size_t>(e - 1)]) << e;
  EXPECT_EQ(IMARK(3), 3);
  EXPECT_EQ(IMARK(4), 0);
}

TEST_F(Graph, CostCountsSparseCellsOnly) {
  pattern p(5, 2);
  p.link(3, 1);
  p.link(3, 2); // only dense columns and itself
  p.link(4, 1);
  p.link(5, 4);
  build(p);
  EXPECT_EQ(l_icountrowa(3, NDENSE, g, ICNT), ICNT(3) * 1);
  EXPECT_EQ(l_icountrowa(4, NDENSE, g, ICNT), ICNT(4) * 2);
  EXPECT_EQ(l_icountrowa(2, NDENSE, g, ICNT), 0);
}

TEST_F(Graph, EliminationOfASingleCountOnlyMovesIt) {
  build(small());
  const auto before = rows();
  ICNT(3) = 1;
  const farray1<i8b> counts = ICNT;
  eord_arrays a = arrays();
  k7veab(eh, a, {.bottom = 2, .top = 6}, NDENSE, N, 6, 3, 1, false);
  EXPECT_EQ(IORD(2, 6), 3);
  EXPECT_EQ(IORD(2, 3), 6);
  EXPECT_EQ(IORD(1, 3), 6);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(ICNT.storage(), counts.storage());
  EXPECT_EQ(shrt.n, 0);
}

TEST_F(Graph, DropOfASingleCountOnlyMovesIt) {
  build(small());
  const auto before = rows();
  ICNT(4) = 1;
  i8b bottom = 2;
  k7vedr(g, ICNT, IORD, NDENSE, bottom, 6, 4, 1);
  EXPECT_EQ(bottom, 3);
  EXPECT_EQ(IORD(2, 2), 4);
  EXPECT_EQ(IORD(2, 4), 2);
  EXPECT_EQ(rows(), before);
}

TEST_F(Graph, DropRemovesTheColumnFromTheRowsAbove) {
  build(small());
  i8b bottom = 2;
  k7vedr(g, ICNT, IORD, NDENSE, bottom, 6, 4, 1);
  // 4 went to position 2; the equations above no longer see it.
  EXPECT_EQ(row(3), (std::vector<i8b>{2, 3}));
  EXPECT_EQ(row(6), (std::vector<i8b>{6}));
  EXPECT_EQ(ICNT(3), 2);
  EXPECT_EQ(ICNT(6), 1);
  EXPECT_EQ(row(2), (std::vector<i8b>{1, 2, 3})); // now at position 4
  EXPECT_EQ(ICNT(2), 3);
}

// A row that counts too much keeps its count through an elimination, but the fill reaches its row all
// the same; dropping such rows clears them from every row that names them, by their own columns or
// through an element.
TEST_F(Graph, DropsAfterAnUncountedFillLeaveNoRowNamingTheDropped) {
  pattern p(6, 1);
  for (i8b e = 3; e <= 6; ++e)
    p.link(e, 2);
  build(p);
  ICNT(4) = ICNT(5) = 10000;
  eliminate(2);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(row(3), (std::vector<i8b>{3, 4, 5, 6}));
  ASSERT_EQ(row(4), (std::vector<i8b>{3, 4, 5, 6}));
  ASSERT_EQ(row(6), (std::vector<i8b>{3, 4, 5, 6}));
  EXPECT_LE(ICNT(4), 10000 - 1); // no fill counted
  const std::vector<i8b> before{ICNT(3), ICNT(6)};
  i8b bottom = r.bottom;
  k7vedr(g, ICNT, IORD, NDENSE, bottom, r.top, IORD(1, 4), 1);
  k7vedr(g, ICNT, IORD, NDENSE, bottom, r.top, IORD(1, 5), 1);
  EXPECT_EQ(row(3), (std::vector<i8b>{3, 6}));
  EXPECT_EQ(row(6), (std::vector<i8b>{3, 6}));
  EXPECT_EQ(ICNT(3), before[0] - 2);
  EXPECT_EQ(ICNT(6), before[1] - 2);
  EXPECT_EQ(bottom, r.bottom + 2);
}

// Equations 2..5 pairwise coupled, 2 also to the data row; 6..8 outside.
pattern clique(bool data_row) {
  pattern p(8, 1);
  for (i8b i = 2; i <= 5; ++i)
    for (i8b j = i + 1; j <= 5; ++j)
      p.link(i, j);
  p.diagonal(2);
  if (data_row)
    p.link(2, 1);
  for (i8b e = 6; e <= 8; ++e)
    p.link(e, 1);
  return p;
}

TEST_F(Graph, EliminationMergesTheNeighboursAndQueuesEqualCounts) {
  build(clique(true));
  eliminate(2);
  ASSERT_FALSE(eh.terminate);
  // The data row joined the neighbours' rows; the eliminated column left them.
  EXPECT_EQ(row(3), (std::vector<i8b>{1, 3, 4, 5}));
  EXPECT_EQ(row(5), (std::vector<i8b>{1, 3, 4, 5}));
  // Each neighbour's count: 4, less the pivot, plus the data row, less the three queued equations.
  EXPECT_EQ(shrt_list(), (std::vector<i8b>{5, 4, 3}));
  for (i8b e : {3, 4, 5})
    EXPECT_EQ(ICNT(e), 1) << e;
}

TEST_F(Graph, FirstSparseNeighbourIsNeverQueued) {
  pattern p(8, 1);
  p.diagonal(2);
  p.link(2, 3);
  p.link(2, 4);
  p.link(3, 4);
  for (i8b e = 5; e <= 8; ++e)
    p.link(e, 1);
  build(p);
  eliminate(2);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(ICNT(3), ICNT(4));
  EXPECT_EQ(shrt_list(), (std::vector<i8b>{4}));
}

TEST_F(Graph, RowOutOfOrderAbortsTheOrdering) {
  store = make_store(clique(true));
  // Row 5 reads 2, 4, 3, 5.
  const i8b k = store.IX(2, 5 - 1); // the second cell of row 5
  std::swap(store.IX(1, k), store.IX(1, store.IX(2, k)));
  l_get_ixr(eh, 8, 1, store, g, ICNT, IMARK);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "equation ordering aborted");
}

// The neighbours' counts after an elimination: a group leader counts with its whole group, a placed
// equation no longer counts, and the pivot's dense columns join.
TEST_F(Graph, EliminationCountsLeadersWithTheirGroupsAndDropsPlacedColumns) {
  build(clique(true));
  IDONE(4) = -1;
  eord_retire(g, 4); // placed
  IGRP(5) = 2;       // a leader of three
  eord_set_weights(g, IGRP);
  ICNT(2) = 2; // so that no neighbour follows the pivot without an update
  eliminate(2);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(row(3), (std::vector<i8b>{1, 3, 5}));
  EXPECT_EQ(row(5), (std::vector<i8b>{1, 3, 5}));
  EXPECT_EQ(ICNT(3), 1 + 1 + 3); // itself, the data row, the group of 5
  EXPECT_EQ(ICNT(5), 1 + 1 + 1);
  EXPECT_EQ(l_icountrowa(3, NDENSE, g, ICNT), ICNT(3) * 2);
}

// A term group's two factor equations (9 leads, 10 follows) on every site of a genotype: each site
// elimination updates both, and the member, whose list is its leader's as the leader's walk found it,
// ends with the leader's list and sums. Rows and counts must be those of the same eliminations with
// the member walking its own list (10 outside the group); site 8 reaches the member only, so that the
// two lists differ until 8 is gone, and the sites carry dense columns.
TEST_F(Graph, GroupMemberEndsAsIfItHadWalkedItsOwnList) {
  pattern p(10, 2);
  for (i8b site = 3; site <= 8; ++site) {
    p.link(site, 1 + site % 2);
    p.link(site, 10);
    if (site != 8)
      p.link(site, 9);
  }
  p.link(9, 10);
  struct state {
    std::vector<std::vector<i8b>> rows;
    std::vector<i8b> counts;
  };
  auto run = [&](bool grouped) {
    build(p);
    IGRP(9) = 1;
    IGRP(10) = grouped ? -9 : 0;
    eord_set_weights(g, IGRP);
    std::vector<state> out;
    for (i8b site : {8, 3, 4, 5, 6, 7}) {
      ICNT(site) = std::max<i8b>(ICNT(site), 2);
      eliminate(site);
      EXPECT_FALSE(eh.terminate);
      out.push_back(
          {{row(9), row(10)}, {ICNT(9), ICNT(10), g.SC[9], g.SC[10], l_icountrowa(10, NDENSE, g, ICNT)}});
    }
    return out;
  };
  const std::vector<state> walked = run(false), taken = run(true);
  ASSERT_EQ(walked.size(), taken.size());
  for (std::size_t k = 0; k < walked.size(); ++k) {
    EXPECT_EQ(taken[k].rows, walked[k].rows) << "after elimination " << k + 1;
    EXPECT_EQ(taken[k].counts, walked[k].counts) << "after elimination " << k + 1;
  }
  // At the end the factor equations hold each other and the sites' dense columns.
  EXPECT_EQ(walked.back().rows[0], (std::vector<i8b>{1, 2, 9, 10}));
  EXPECT_EQ(walked.back().rows[1], (std::vector<i8b>{1, 2, 9, 10}));
}

// A placed equation leaves the rows at once but stays in their counts until their next update.
TEST_F(Graph, PlacedColumnsLeaveTheCountsAtTheRowsNextUpdate) {
  build(clique(false));
  IDONE(5) = -1;
  eord_retire(g, 5);
  EXPECT_EQ(row(3), (std::vector<i8b>{2, 3, 4}));
  EXPECT_EQ(l_icountrowa(3, NDENSE, g, ICNT), 4 * 4);
  ICNT(2) = 2; // so that no neighbour follows the pivot without an update
  eliminate(2);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(row(3), (std::vector<i8b>{3, 4}));
  EXPECT_EQ(l_icountrowa(3, NDENSE, g, ICNT), 2 * 2);
}

// Elements absorb one another: the rows after a chain of eliminations are those of the eliminated
// graph, and every row a dropped equation reached forgets it.
TEST_F(Graph, EliminationsMatchTheEliminationGraph) {
  // A ring of 12 with chords, the data row on every third equation.
  pattern p(13, 1);
  for (i8b e = 2; e <= 13; ++e) {
    p.link(e, e == 13 ? 2 : e + 1);
    if (e % 3 == 0)
      p.link(e, 1);
  }
  p.link(4, 9);
  p.link(6, 12);
  build(p);
  // The elimination graph written out: each eliminated equation joins its neighbours into a clique.
  std::vector<std::set<i8b>> adj(14);
  for (i8b e = 2; e <= 13; ++e)
    for (const i8b c : row(e))
      if (c != e)
        adj[static_cast<std::size_t>(e)].insert(c);
  std::set<i8b> out;
  for (const i8b e : {2, 5, 8, 3, 11}) {
    eliminate(e);
    ASSERT_FALSE(eh.terminate);
    out.insert(e);
    std::vector<i8b> nb;
    for (const i8b c : adj[static_cast<std::size_t>(e)])
      if (!out.count(c))
        nb.push_back(c);
    for (const i8b a : nb)
      for (const i8b b : nb)
        if (a != b && a > NDENSE)
          adj[static_cast<std::size_t>(a)].insert(b);
    for (const i8b a : nb)
      adj[static_cast<std::size_t>(a)].erase(e);
    for (i8b v = 2; v <= 13; ++v) {
      if (out.count(v))
        continue;
      std::vector<i8b> want{v};
      for (const i8b c : adj[static_cast<std::size_t>(v)])
        if (!out.count(c))
          want.push_back(c);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(row(v), want) << "after " << e << ", row " << v;
    }
    // The degree updates tell live elements by a flag of their own; it must follow the states.
    for (i8b v = 2; v <= 13; ++v)
      EXPECT_EQ(g.el[static_cast<std::size_t>(v)].live, g.state(v) == eord_graph::element)
          << "after " << e << ", equation " << v;
  }
  // Drop 9 to the bottom: no row of the range names it any more.
  const i8b p9 = IORD(1, 9);
  i8b bottom = r.bottom;
  l_swapij(p9, bottom + 1, IORD);
  k7vedr(g, ICNT, IORD, NDENSE, bottom, r.top, bottom + 1, 1);
  for (i8b v = 2; v <= 13; ++v)
    if (!out.count(v) && v != 9 && IORD(1, v) > bottom - 1) {
      const std::vector<i8b> cells = row(v);
      EXPECT_EQ(std::count(cells.begin(), cells.end(), 9), 0) << v;
    }
}

TEST_F(Graph, FreshScanPrefersTheSmallerCountOnEqualCost) {
  pattern p(40, 0);
  p.diagonal(1);
  for (i8b e = 1; e < 40; ++e)
    p.link(e, e + 1);
  p.link(39, 10);
  build(p);
  for (i8b e = 1; e <= 40; ++e)
    ICNT(e) = 20;
  ICNT(40) = 18; // 2 sparse cells: cost 36
  ICNT(39) = 9;  // 4 sparse cells: cost 36
  i8b h = 40, best = 1;
  EXPECT_EQ(l_nextbest(0, 1, 40, h, best, IORD, ICNT, ICOST, IGRP, g), 39);
  EXPECT_EQ(best, 36);
}

TEST_F(Graph, ScanStopsAtARowWithoutSparseColumns) {
  pattern p(40, 1);
  p.diagonal(2);
  for (i8b e = 2; e < 40; ++e)
    p.link(e, e + 1);
  p.lower[37].clear(); // an empty row: no sparse column, it costs nothing
  build(p);
  i8b h = 40, best = 1;
  EXPECT_EQ(l_nextbest(1, 2, 40, h, best, IORD, ICNT, ICOST, IGRP, g), 37);
  EXPECT_EQ(best, 1);
}

TEST(OrderBookkeeping, TopPlacementRotatesAroundParkedEquations) {
  farray2<i8b> IORD(1, 2, 1, 10);
  farray1<i8b> IDONE(1, 10);
  for (i8b e = 1; e <= 10; ++e)
    IORD(1, e) = IORD(2, e) = e;
  i8b top = 7, outer = 9; // 8 and 9 parked
  l_kk2top(4, top, outer, IORD, IDONE);
  EXPECT_EQ(IORD(2, 9), 4);
  EXPECT_EQ(IORD(2, 7), 9);
  EXPECT_EQ(IORD(2, 4), 7);
  EXPECT_EQ(top, 6);
  EXPECT_EQ(outer, 8);
  EXPECT_EQ(IDONE(4), -1);
  l_kk2top(8, top, outer, IORD, IDONE); // a parked one
  EXPECT_EQ(IORD(2, 8), 8);
  EXPECT_EQ(top, 6);
  EXPECT_EQ(outer, 7);
  for (i8b p = 1; p <= 10; ++p)
    EXPECT_EQ(IORD(1, IORD(2, p)), p);
}

struct term_case {
  bool xfa_first;
  i8b k;
  i8b low_leader_level; // this level's leader counts 3
};

class TermGroups : public Graph, public ::testing::WithParamInterface<term_case> {};

TEST_P(TermGroups, LeadersCountingFourChainTheirMembers) {
  const term_case c = GetParam();
  const i8b xfa = 3, identity = 4;
  pattern p(1 + xfa * identity, 1);
  for (i8b e = 2; e <= p.N; ++e)
    p.link(e, 1);
  build(p);
  const eord_term_group t =
      c.xfa_first ? eord_term_group{-1, xfa, identity, c.k} : eord_term_group{1, identity, xfa, c.k};
  for (i8b e = 2; e <= N; ++e)
    ICNT(e) = 4;
  ICNT(t.leader(c.low_leader_level)) = 3;
  eord_arrays a = arrays();
  eord_form_term_groups({t}, r, a);
  for (i8b q = 1; q <= identity; ++q) {
    const i8b e = t.leader(q);
    const bool formed = q != c.low_leader_level;
    EXPECT_EQ(IMARK(e), formed ? 1 : 0) << q;
    EXPECT_EQ(IGRP(e), formed ? c.k - 1 : 0) << q;
    // The chain: leader to its last member, each member to the previous one, the first to the leader.
    i8b prev = e;
    for (i8b i = 1; i < c.k; ++i) {
      const i8b m = e + i * t.stride();
      EXPECT_EQ(IGRP(m), formed ? -e : 0);
      EXPECT_EQ(ILNK(m), formed ? prev : 0);
      prev = m;
    }
    EXPECT_EQ(ILNK(e), formed && c.k > 1 ? prev : 0);
  }
  EXPECT_EQ(r.members, (identity - 1) * (c.k - 1));
}

INSTANTIATE_TEST_SUITE_P(Ordering, TermGroups,
                         ::testing::Values(term_case{true, 2, 2}, term_case{false, 2, 3},
                                           term_case{true, 3, 1}, term_case{false, 3, 4},
                                           term_case{true, 1, 2}));

void link_to_data_row(pattern &p, i8b from) {
  for (i8b e = from; e <= p.N; ++e)
    p.link(e, 1);
}

pattern with_diagonals(i8b N) {
  pattern p(N, 1);
  for (i8b e = 2; e <= N; ++e)
    p.diagonal(e);
  return p;
}

TEST_F(Graph, AutomaticGroupsSkipEquationsWithCheaperNeighbours) {
  // 3 and 4 share their rows, but 5 is cheaper than both; 6 and 7 differ through 8 and 9.
  pattern p = with_diagonals(20);
  p.link(3, 4);
  for (i8b e : {5, 6, 7}) {
    p.link(e, 3);
    p.link(e, 4);
  }
  p.link(6, 8);
  p.link(7, 9);
  link_to_data_row(p, 8);
  const auto [rule1, rule2] = groups_of(p);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(rule1 + rule2, 0);
  for (i8b e = 2; e <= N; ++e)
    EXPECT_EQ(IGRP(e), 0) << e;
  EXPECT_EQ(r.top, 20);
}

TEST_F(Graph, AutomaticGroupsOfRowsEqualApartFromThemselvesKeepTheirRows) {
  // 5 and 6 see 3 and 4 only (rule 2); 4 also sees 8.
  pattern p = with_diagonals(20);
  p.link(3, 4);
  p.link(4, 8);
  for (i8b e : {5, 6}) {
    p.link(e, 3);
    p.link(e, 4);
  }
  link_to_data_row(p, 7);
  const auto [rule1, rule2] = groups_of(p);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(rule1, 0);
  EXPECT_EQ(rule2, 1);
  EXPECT_EQ(IGRP(6), 1);
  EXPECT_EQ(IGRP(5), -6);
  EXPECT_EQ(ILNK(6), -5);
  EXPECT_EQ(IGRP(3), 0);
  EXPECT_EQ(IGRP(4), 0);
  // The member is parked above the lowered top and has left the rows of the range, but the
  // leader of a second-rule group keeps it.
  EXPECT_EQ(r.top, 19);
  EXPECT_EQ(IORD(1, 5), 20);
  EXPECT_EQ(row(3), (std::vector<i8b>{3, 4, 6}));
  EXPECT_EQ(row(4), (std::vector<i8b>{3, 4, 6, 8}));
  EXPECT_EQ(row(6), (std::vector<i8b>{3, 4, 6}));
  EXPECT_EQ(ICNT(3), 4);
}

TEST_F(Graph, AutomaticGroupsOfIdenticalRowsFreeTheMembersRows) {
  pattern p = with_diagonals(20);
  for (i8b i = 3; i <= 5; ++i)
    for (i8b j = i + 1; j <= 5; ++j)
      p.link(i, j);
  link_to_data_row(p, 6);
  const auto [rule1, rule2] = groups_of(p);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(rule1, 1);
  EXPECT_EQ(IGRP(5), 2);
  EXPECT_EQ(IGRP(3), -5);
  EXPECT_EQ(IGRP(4), -5);
  EXPECT_EQ(ILNK(5), 4);
  EXPECT_EQ(ILNK(4), 3);
  EXPECT_EQ(ILNK(3), 5);
  EXPECT_EQ(r.members, 2);
  EXPECT_EQ(r.top, 18);
  EXPECT_EQ(row(5), (std::vector<i8b>{5}));
}

} // namespace
} // namespace eorder_graph_test
} // namespace ondrel
