#include "foundation/error_handler_type.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/present_table.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ondrel {
namespace present_table_test {
namespace {

using namespace prediction_testing;

// PRES records (levels, base factor) in this order; word 5 from statement s's present codes.
void set_records(prediction_design_state &st, const prediction_request_arrays &req, i8b s,
                 const std::vector<std::array<i8b, 2>> &records) {
  st.npres = static_cast<i8b>(records.size());
  i8b stride = 1;
  for (i8b k = 1; k <= st.npres; ++k) {
    st.PRES(pres_levels, k) = records[static_cast<std::size_t>(k - 1)][0];
    st.PRES(pres_factor, k) = records[static_cast<std::size_t>(k - 1)][1];
    st.PRES(pres_formation_stride, k) = stride;
    stride *= st.PRES(pres_levels, k);
  }
  set_statement_codes(st, req, s);
}

// Averaging weights of a statement classifying by A (3 levels, first present list) over the
// combinations of B (4 levels, first list) and C (2 levels, a later list) that occur in the data.
TEST(PresentTable, WeightsAverageOverOccupiedCombinations) {
  prediction_request_arrays req = empty_requests(3, 1);
  const i8b a = frec_column(req, 1, 1), b = frec_column(req, 1, 2), c = frec_column(req, 1, 3);
  req.FREC(1, a) = 1; // classify A at its three levels
  req.FREC(2, a) = 1;
  req.FREC(3, a) = 3;
  req.PVALS(1) = 1, req.PVALS(2) = 2, req.PVALS(3) = 3;
  req.FREC(4, a) = -1;
  req.FREC(4, b) = -2;
  req.FREC(4, c) = -101;
  prediction_design_state st;
  set_records(st, req, 1, {{3, 1}, {4, 2}, {2, 3}});

  // Random records; A = 2 never meets B = 3, A = 3 never meets B = 1 or 4.
  std::mt19937_64 rng(116);
  std::vector<std::array<i8b, 3>> records;
  while (records.size() < 60) {
    const std::array<i8b, 3> r = {i8b(rng() % 3 + 1), i8b(rng() % 4 + 1), i8b(rng() % 2 + 1)};
    if ((r[0] == 2 && r[1] == 3) || (r[0] == 3 && (r[1] == 1 || r[1] == 4)))
      continue;
    records.push_back(r);
  }
  std::map<i8b, std::set<i8b>> b_with_a;
  std::set<i8b> c_seen;
  for (const auto &r : records) {
    b_with_a[r[0]].insert(r[1]);
    c_seen.insert(r[2]);
  }

  error_handler eh;
  cell_count_list data;
  ASSERT_TRUE(start_sparse_list(eh, data, 2));
  for (const auto &r : records)
    ASSERT_TRUE(k7vprds(eh, data, 1 + (r[0] - 1) * 8 + (r[1] - 1) * 2 + (r[2] - 1), 1));
  if (data.h > 0)
    k7vprdt(eh, data);

  for (const bool direct_first : {true, false})
    for (const bool direct_later : {true, false}) {
      SCOPED_TRACE(std::string(direct_first ? "direct" : "sparse") + " first list, " +
                   (direct_later ? "direct" : "sparse") + " later list");
      cell_count_list first, later;
      ASSERT_TRUE(direct_first ? start_direct_list(eh, first, 12) : start_sparse_list(eh, first, 2));
      ASSERT_TRUE(direct_later ? start_direct_list(eh, later, 2) : start_sparse_list(eh, later, 2));
      for (i8b j = 1; j <= data.n; ++j) {
        i8b i1 = 0, i2 = 0;
        k7vprdp(st, data.cell(j), i1, i2);
        ASSERT_TRUE(k7vprds(eh, first, i1 + 1, data.count(j)));
        ASSERT_TRUE(k7vprds(eh, later, i2 + 1, data.count(j)));
      }
      for (cell_count_list *list : {&first, &later})
        if (list->h > 0)
          k7vprdt(eh, *list);
      l_preswts(eh, st, req, 1, first, -1);
      l_preswts(eh, st, req, 1, later, -2);
      EXPECT_EQ(first.words(2) == direct_list_marker, direct_first);

      for (i8b la = 1; la <= 3; ++la)
        for (i8b lb = 1; lb <= 4; ++lb)
          for (i8b lc = 1; lc <= 2; ++lc) {
            const wp w = getprwt(first, (la - 1) * 4 + (lb - 1), later, lc - 1);
            const wp expected = b_with_a[la].count(lb) ? 1.0 / static_cast<wp>(b_with_a[la].size()) /
                                                             static_cast<wp>(c_seen.size())
                                                       : 0.0;
            EXPECT_DOUBLE_EQ(w, expected) << la << " " << lb << " " << lc;
          }

      // The first list's occupied cells decode to the levels of A and B.
      i8b first_size = 0, later_size = 0, other_size = 1;
      for (const i8b f : {a, b, c})
        req.FREC(7, f) = 0;
      setpres6(eh, st, req, 1, first, later, first_size, later_size, other_size);
      EXPECT_EQ(first_size, 3);
      EXPECT_EQ(later_size, 1);
      farray1<i8b> levels(1, st.npres);
      i8b position = 0;
      std::set<std::array<i8b, 2>> decoded;
      for (;;) {
        i8b row_part = 0, stride = first_size;
        if (!setdvecp(first, position, st, req, 1, false, levels, row_part, stride)) {
          if (position > first.n)
            break;
          continue;
        }
        EXPECT_EQ(levels(3), 0);
        EXPECT_EQ(row_part, levels(1) - 1); // A's listed values are its levels
        decoded.insert({levels(1), levels(2)});
      }
      std::set<std::array<i8b, 2>> expected;
      for (const auto &[la, bs] : b_with_a)
        for (const i8b lb : bs)
          expected.insert({la, lb});
      EXPECT_EQ(decoded, expected);
      EXPECT_EQ(eh.message_count, 0);
    }
}

TEST(PresentTable, SparseListOfEveryCellKeepsItsCounts) {
  // B (4 levels, first list, not classified) with every level occupied: the sparse list has as many
  // pairs as the table has cells, and still holds (cell, count) pairs.
  prediction_request_arrays req = empty_requests(1, 1);
  req.FREC(4, frec_column(req, 1, 1)) = -1;
  prediction_design_state st;
  set_records(st, req, 1, {{4, 1}});
  error_handler eh;
  cell_count_list sparse, direct, later;
  ASSERT_TRUE(start_sparse_list(eh, sparse, 2));
  ASSERT_TRUE(start_direct_list(eh, direct, 4));
  ASSERT_TRUE(start_direct_list(eh, later, 1));
  for (const i8b c : {3, 4, 1, 2, 2}) {
    ASSERT_TRUE(k7vprds(eh, sparse, c, 1));
    ASSERT_TRUE(k7vprds(eh, direct, c, 1));
  }
  ASSERT_EQ(sparse.n, 4);
  l_preswts(eh, st, req, 1, sparse, -1);
  l_preswts(eh, st, req, 1, direct, -1);
  EXPECT_EQ(sparse.cell(1), 1);
  EXPECT_EQ(sparse.words(2), 4); // a count, not the direct-list marker
  EXPECT_EQ(direct.words(2), direct_list_marker);
  for (i8b i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(getprwt(sparse, i, later, 0), 0.25);
    EXPECT_DOUBLE_EQ(getprwt(direct, i, later, 0), 0.25);
  }
  EXPECT_EQ(getprwt(sparse, 4, later, 0), 0);
}

TEST(PresentTable, ListedLevelsDecodeToRowParts) {
  prediction_request_arrays req = empty_requests(1, 1);
  const i8b a = frec_column(req, 1, 1);
  req.FREC(1, a) = 1;
  req.FREC(2, a) = 4; // listed values 2 and 5 at PVALS(4..5)
  req.FREC(3, a) = 2;
  req.PVALS(4) = 2, req.PVALS(5) = 5;
  req.FREC(4, a) = -1;
  prediction_design_state st;
  set_records(st, req, 1, {{6, 1}});
  error_handler eh;
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "sparse");
    cell_count_list list, later;
    ASSERT_TRUE(direct ? start_direct_list(eh, list, 6) : start_sparse_list(eh, list, 2));
    ASSERT_TRUE(start_direct_list(eh, later, 1));
    ASSERT_TRUE(k7vprds(eh, list, 2, 3));
    ASSERT_TRUE(k7vprds(eh, list, 5, 1));
    i8b size1 = 0, size2 = 0, other = 1;
    req.FREC(7, a) = 0;
    setpres6(eh, st, req, 1, list, later, size1, size2, other);
    ASSERT_EQ(size1, 2);
    farray1<i8b> levels(1, 1);
    i8b position = 0;
    std::vector<std::array<i8b, 2>> seen; // (level, row part)
    for (int guard = 0; guard < 10 && position <= list.n; ++guard) {
      i8b row_part = 0, stride = size1;
      if (setdvecp(list, position, st, req, 1, false, levels, row_part, stride))
        seen.push_back({levels(1), row_part});
    }
    EXPECT_EQ(seen, (std::vector<std::array<i8b, 2>>{{2, 0}, {5, 1}}));
    EXPECT_GT(position, list.n);

    // A list of one cell is never decoded.
    i8b one = 0, row_part = 0, stride = 1;
    levels(1) = -7;
    EXPECT_FALSE(setdvecp(later, one, st, req, 1, true, levels, row_part, stride));
    EXPECT_EQ(levels(1), -7);
  }
}

TEST(PresentTable, CellSplitKeepsEveryDigit) {
  // A (first list, 3 levels), Z (no code in this statement, 5 levels), C (later list, 2 levels).
  prediction_request_arrays req = empty_requests(3, 1);
  req.FREC(4, frec_column(req, 1, 1)) = -1;
  req.FREC(4, frec_column(req, 1, 3)) = -101;
  prediction_design_state st;
  set_records(st, req, 1, {{3, 1}, {5, 2}, {2, 3}});
  for (i8b la = 1; la <= 3; ++la)
    for (i8b lz = 1; lz <= 5; ++lz)
      for (i8b lc = 1; lc <= 2; ++lc) {
        i8b i1 = -1, i2 = -1;
        k7vprdp(st, 1 + ((la - 1) * 5 + (lz - 1)) * 2 + (lc - 1), i1, i2);
        EXPECT_EQ(i1, la - 1);
        EXPECT_EQ(i2, lc - 1);
      }
}

TEST(PresentTable, StridesMarksSizesAndOrder) {
  // Base factors: A first list + classify (3 values), B first list (also in a parallel list),
  // C later list + classify (2 values), D other classify (4 values), E neither.
  prediction_request_arrays req = empty_requests(5, 1);
  auto col = [&](i8b f) { return frec_column(req, 1, f); };
  req.FREC(1, col(1)) = 1, req.FREC(3, col(1)) = 3, req.FREC(4, col(1)) = -1;
  req.FREC(4, col(2)) = -2, req.FREC(7, col(2)) = 1;
  req.FREC(1, col(3)) = 1, req.FREC(3, col(3)) = 2, req.FREC(4, col(3)) = -101;
  req.FREC(1, col(4)) = 1, req.FREC(3, col(4)) = 4;
  const std::array<i8b, 5> start_order = {5, 4, 3, 2, 1};
  for (i8b k = 1; k <= 5; ++k)
    req.FREC(8, col(k)) = start_order[static_cast<std::size_t>(k - 1)];
  prediction_design_state st;
  set_records(st, req, 1, {{3, 1}, {4, 2}, {2, 3}});

  error_handler eh;
  cell_count_list first, later, sparse;
  ASSERT_TRUE(start_direct_list(eh, first, 12));
  ASSERT_TRUE(k7vprds(eh, first, 4, 1));
  ASSERT_TRUE(k7vprds(eh, first, 10, 1));
  ASSERT_TRUE(start_direct_list(eh, later, 2)); // no counts at all
  i8b size1 = 0, size2 = 0, other = 5;
  setpres6(eh, st, req, 1, first, later, size1, size2, other);

  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "present and parallel lists clash (2, 2)");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(eh.terminate);
  // Strides: B fastest in the first list, then A; C alone in the later list.
  EXPECT_EQ(st.PRES(pres_table_stride, 1), 4);
  EXPECT_EQ(st.PRES(pres_table_stride, 2), 1);
  EXPECT_EQ(st.PRES(pres_table_stride, 3), 1);
  EXPECT_EQ(req.FREC(7, col(1)), -99);
  EXPECT_EQ(req.FREC(7, col(2)), -99);
  EXPECT_EQ(req.FREC(7, col(3)), -98);
  EXPECT_EQ(size1, 3);
  EXPECT_EQ(size2, 2);
  EXPECT_EQ(other, 20);
  // Direct lists lose their empty last cells, never the first.
  EXPECT_EQ(first.n, 10);
  EXPECT_EQ(later.n, 1);

  // Order: first-list factors, then the later-list factor, then the other classify factor.
  auto rank = [&](i8b f) {
    const i8b mark = req.FREC(7, col(f));
    return mark == -99 ? 0 : mark == -98 ? 1 : req.FREC(1, col(f)) > 0 ? 2 : -1;
  };
  std::vector<i8b> ranks;
  std::multiset<i8b> factors;
  for (i8b k = 1; k <= 5; ++k) {
    factors.insert(req.FREC(8, col(k)));
    if (rank(req.FREC(8, col(k))) >= 0)
      ranks.push_back(rank(req.FREC(8, col(k))));
  }
  EXPECT_EQ(ranks, (std::vector<i8b>{0, 0, 1, 2}));
  EXPECT_EQ(factors, (std::multiset<i8b>{1, 2, 3, 4, 5}));
}

// The table laid out with factor order(1) slowest is rearranged into natural order.
TEST(PresentTable, TableRearrangedIntoNaturalOrder) {
  struct rearrange_case {
    std::vector<i8b> order, sizes;
  };
  for (const rearrange_case &c :
       {rearrange_case{{3, 1, 2}, {2, 3, 4}}, rearrange_case{{4, 2, 5, 1, 3}, {2, 3, 1, 4, 2}}}) {
    const i8b m = static_cast<i8b>(c.order.size());
    i8b cells = 1;
    for (const i8b s : c.sizes)
      cells *= s;
    auto size = [&](i8b f) { return c.sizes[static_cast<std::size_t>(f - 1)]; };
    // Old and new linear index of every digit combination (digit per factor, natural numbering).
    std::vector<wp> table(static_cast<std::size_t>(cells));
    std::vector<i8b> expected_old(static_cast<std::size_t>(cells));
    std::vector<i8b> digit(static_cast<std::size_t>(m + 1), 0);
    for (i8b visit = 0; visit < cells; ++visit) {
      i8b old_index = 0, new_index = 0;
      for (i8b j = 1; j <= m; ++j) {
        const i8b f = c.order[static_cast<std::size_t>(j - 1)];
        old_index = old_index * size(f) + digit[static_cast<std::size_t>(f)];
      }
      for (i8b f = 1; f <= m; ++f)
        new_index = new_index * size(f) + digit[static_cast<std::size_t>(f)];
      table[static_cast<std::size_t>(old_index)] = static_cast<wp>(old_index);
      expected_old[static_cast<std::size_t>(new_index)] = old_index;
      for (i8b f = m; f >= 1; --f) { // odometer over the natural digits
        if (++digit[static_cast<std::size_t>(f)] < size(f))
          break;
        digit[static_cast<std::size_t>(f)] = 0;
      }
    }
    error_handler eh;
    k7vprdtr(eh, m, c.order, c.sizes, table);
    EXPECT_EQ(eh.message_count, 0);
    for (i8b i = 0; i < cells; ++i)
      EXPECT_EQ(table[static_cast<std::size_t>(i)],
                static_cast<wp>(expected_old[static_cast<std::size_t>(i)]))
          << "m " << m << " cell " << i;
  }
}

TEST(PresentTable, RearrangementWithoutMemoryLeavesTheTable) {
  std::vector<wp> table = {1, 2, 3, 4, 5, 6};
  const std::vector<i8b> order = {2, 1}, sizes = {2, 3};
  error_handler eh;
  test_hooks::fail_guarded_allocation(0);
  k7vprdtr(eh, 2, order, sizes, table);
  test_hooks::reset();
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).iv, 6);
  EXPECT_EQ(eh.msg(1).routine, "K7VPRDTR");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(table, (std::vector<wp>{1, 2, 3, 4, 5, 6}));
}

// Formation fixture: model factors mu (1 level), A (3), B (4), X (excluded, 5 levels), C (2), in
// that model order; base factors A, B, C, D read from data columns 1..4.
struct formation : ::testing::Test {
  design_model_fixture model;
  prediction_request_arrays req = empty_requests(4, 2);
  prediction_design_state st;
  error_handler eh;

  void SetUp() override {
    model.mt = factor_table({factor_entry("mu", 1, -3, -1), factor_entry("A", 3, -1, 1),
                             factor_entry("B", 4, -1, 2), factor_entry("X", 5, -12, 5),
                             factor_entry("C", 2, -1, 3), factor_entry("D", 6, -1, 4)});
    model.factor_list = {1, 2, 4, 3, 5};
    model.indicator = {1, 1, 1, 1, 1, 0};
    const std::array<std::array<i8b, 3>, 4> base = {{{2, 2, 2}, {3, 3, 3}, {5, 4, 0}, {6, 5, 6}}};
    for (i8b w = 1; w <= 4; ++w) {
      req.FREC(1, w) = base[static_cast<std::size_t>(w - 1)][0];
      req.FREC(2, w) = base[static_cast<std::size_t>(w - 1)][1];
      req.FREC(4, w) = base[static_cast<std::size_t>(w - 1)][2];
    }
    req.FREC(5, 3) = 5; // C only in a random term
    const std::array<i8b, 4> order = {2, 1, 3, 4};
    for (i8b u = 1; u <= 4; ++u)
      req.FREC(8, frec_column(req, 1, u)) = order[static_cast<std::size_t>(u - 1)];
    req.FREC(4, frec_column(req, 1, 1)) = -1; // statement 1 presents A and B
    req.FREC(4, frec_column(req, 1, 2)) = -2;
    req.FREC(4, frec_column(req, 2, 3)) = -101; // statement 2 presents C
  }
  std::vector<std::array<i8b, 4>> records() const { // words 1..4 of each record
    std::vector<std::array<i8b, 4>> out;
    for (i8b k = 1; k <= st.npres; ++k)
      out.push_back({st.PRES(1, k), st.PRES(2, k), st.PRES(3, k), st.PRES(4, k)});
    return out;
  }
};

TEST_F(formation, RecordsInTheFirstStatementsOrder) {
  form_present_table(eh, st, req, model.view());
  EXPECT_EQ(eh.message_count, 0);
  // B first (first in statement 1's order), positions by the factor walk (X not counted).
  EXPECT_EQ(records(), (std::vector<std::array<i8b, 4>>{{4, 1, 5, 2}, {3, 4, 2, 1}, {2, 12, 9, 3}}));
  EXPECT_TRUE(st.present_flag);
  EXPECT_EQ(st.present_table_size, 24);
  EXPECT_EQ(st.present_first, 2);
  EXPECT_EQ(st.present_end, 11);
  for (i8b k = 1; k <= st.npres; ++k)
    EXPECT_EQ(st.PRES(pres_work, k), 0);
}

TEST_F(formation, NoPresentCodeNoTable) {
  req.FREC.fill(0);
  form_present_table(eh, st, req, model.view());
  EXPECT_EQ(st.present_table_size, 0);
  EXPECT_EQ(st.npres, 0);
  EXPECT_FALSE(st.present_flag);
}

TEST_F(formation, RandomTermEntryStandsForASingleLevelFixedEntry) {
  req.FREC(4, 3) = 1; // C's fixed entry is mu (1 level), its random entry C (2 levels)
  form_present_table(eh, st, req, model.view());
  ASSERT_EQ(st.npres, 3);
  EXPECT_EQ(st.PRES(pres_levels, 3), 2);
  EXPECT_EQ(st.PRES(pres_first_position, 3), 9);
}

TEST_F(formation, FactorOfTheSameDataColumnStandsIn) {
  // D is not in the factor list; D2, on D's data column and marked in the model, is.
  model.mt =
      factor_table({factor_entry("mu", 1, -3, -1), factor_entry("A", 3, -1, 1), factor_entry("B", 4, -1, 2),
                    factor_entry("X", 5, -12, 5), factor_entry("C", 2, -1, 3), factor_entry("D", 6, -1, 4),
                    factor_entry("D2", 7, -2, 4)});
  model.factor_list = {1, 2, 4, 3, 5, 7};
  model.indicator = {1, 1, 1, 1, 1, 0, 1};
  req.FREC(4, frec_column(req, 2, 4)) = -102;
  form_present_table(eh, st, req, model.view());
  EXPECT_EQ(eh.message_count, 0);
  ASSERT_EQ(st.npres, 4);
  // D keeps its levels; its first position is D2's (1 + 1 + 3 + 4 + 2).
  EXPECT_EQ(st.PRES(pres_levels, 1), 6); // moved ahead of the records with fewer levels
  EXPECT_EQ(st.PRES(pres_factor, 1), 4);
  EXPECT_EQ(st.PRES(pres_first_position, 1), 11);
  EXPECT_EQ(st.present_table_size, 144);
}

TEST_F(formation, UnplacedFactorEndsTheFormation) {
  model.factor_list = {1, 2, 4, 3}; // C (kind -1) has no stand-in: no factor of its column
  form_present_table(eh, st, req, model.view());
  EXPECT_EQ(st.present_table_size, -1);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "failed to find C when forming present table with factor sizes");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_EQ(eh.msg(1).location, 1);
  EXPECT_EQ(eh.msg(2).message, to_string_integer_i8b_vec(std::vector<i8b>{4, 3, 2}));
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_FALSE(eh.terminate);
}

// The move of a last record with more levels than the first.
TEST(PresentTable, LastRecordMovesAheadOfFewerLevels) {
  struct move_case {
    std::vector<i8b> levels, expected;
  };
  const std::vector<move_case> cases = {
      {{2, 3, 5}, {5, 2, 3}}, {{4, 2, 3, 5}, {5, 4, 2, 3}}, {{3, 6, 2, 6}, {3, 6, 6, 2}},
      {{3, 2, 3}, {3, 2, 3}}, {{5, 2, 3}, {5, 2, 3}},
  };
  for (const move_case &c : cases) {
    const i8b n = static_cast<i8b>(c.levels.size());
    std::vector<table_entry> entries;
    std::vector<std::string> names;
    for (i8b f = 1; f <= n; ++f)
      names.push_back("F" + std::to_string(f));
    for (i8b f = 1; f <= n; ++f)
      entries.push_back(factor_entry(names[static_cast<std::size_t>(f - 1)].c_str(),
                                     c.levels[static_cast<std::size_t>(f - 1)], -1, f));
    design_model_fixture model;
    model.mt = factor_table(entries);
    prediction_request_arrays req = empty_requests(n, 1);
    for (i8b f = 1; f <= n; ++f) {
      model.factor_list.push_back(f);
      model.indicator.push_back(1);
      req.FREC(1, f) = f, req.FREC(2, f) = f, req.FREC(4, f) = f;
      req.FREC(8, frec_column(req, 1, f)) = f;
      req.FREC(4, frec_column(req, 1, f)) = -f;
    }
    prediction_design_state st;
    error_handler eh;
    form_present_table(eh, st, req, model.view());
    std::vector<i8b> levels;
    for (i8b k = 1; k <= st.npres; ++k) {
      levels.push_back(st.PRES(pres_levels, k));
      EXPECT_EQ(model.mt.FLEVEL(st.PRES(pres_factor, k)), st.PRES(pres_levels, k)); // records move whole
    }
    EXPECT_EQ(levels, c.expected);
  }
}

TEST(PresentTable, TwentyFirstPresentFactorDropsItsStatements) {
  const i8b n = 21;
  std::vector<std::string> names;
  for (i8b f = 1; f <= n; ++f)
    names.push_back("F" + std::to_string(f));
  std::vector<table_entry> entries;
  for (i8b f = 1; f <= n; ++f)
    entries.push_back(factor_entry(names[static_cast<std::size_t>(f - 1)].c_str(), 2, -1, f));
  design_model_fixture model;
  model.mt = factor_table(entries);
  prediction_request_arrays req = empty_requests(n, 3);
  for (i8b f = 1; f <= n; ++f) {
    model.factor_list.push_back(f);
    model.indicator.push_back(1);
    req.FREC(1, f) = f, req.FREC(2, f) = f, req.FREC(4, f) = f;
    req.FREC(8, frec_column(req, 1, f)) = f;
    const i8b s = f <= 10 ? 1 : f <= 20 ? 2 : 3;
    req.FREC(4, frec_column(req, s, f)) = -1;
  }
  req.FREC(4, frec_column(req, 3, 5)) = -1;
  prediction_design_state st;
  error_handler eh;
  form_present_table(eh, st, req, model.view());
  EXPECT_EQ(st.npres, 20);
  EXPECT_EQ(st.present_table_size, i8b{1} << 20);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "more than 20 factors in predict present lists, F21 is left out");
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(1).location, 1);
  EXPECT_EQ(req.NPTABL(nptabl_outcome, 1), 0);
  EXPECT_EQ(req.NPTABL(nptabl_outcome, 2), 0);
  EXPECT_EQ(req.NPTABL(nptabl_outcome, 3), -1);
}

} // namespace
} // namespace present_table_test
} // namespace ondrel
