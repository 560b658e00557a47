// The working matrix: its fill against a dense boolean elimination, the refill from the saved pattern,
// the zero-diagonal pre-pass, the small-system build, and the look-up and copy services.
#include "engine/solver/k7vxij.hpp"
#include "engine/solver/putxij.hpp"
#include "engine/solver/symabsf.hpp"
#include "mme_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>

namespace ondrel {
namespace working_matrix_test {
namespace {

using solver_test::make_iord;
using solver_test::make_store;
using solver_test::mme;

struct built {
  working_matrix IL;
  farray1<i8b> S;
  farray1<wp> D;
  farray2<i8b> IORD;
};

built build_new(const mme &m, const std::vector<i8b> &order, wp t, error_handler &eh) {
  built b;
  b.S.allocate(1, m.N + 1, -1);
  b.D.allocate(1, m.N, -5.0);
  b.IORD = make_iord(m, order);
  const auto store = make_store(m);
  l_il_not_saved(eh, m.NDENSE, m.N, 1, t, b.S, b.IORD, store, b.IL, b.D);
  return b;
}

// Position-order boolean elimination from N down to NDENSE + 1: the keys each row holds when its turn
// comes (the data-row column 1 included as an ordinary column).
std::vector<std::set<i8b>> boolean_fill(const mme &m, const farray2<i8b> &IORD) {
  const i8b N = m.N;
  std::vector<i8b> pos(static_cast<std::size_t>(N + 1));
  for (i8b r = 1; r <= N; ++r)
    pos[static_cast<std::size_t>(IORD(2, r))] = r;
  std::vector<char> has(static_cast<std::size_t>((N + 1) * (N + 1)), 0);
  for (i8b e = m.NDENSE + 1; e <= N; ++e)
    for (i8b g = 1; g <= N; ++g) {
      if (!(m.assembled(e, g) || (g == 1 && !m.head_only(e))))
        continue;
      const i8b pe = pos[static_cast<std::size_t>(e)],
                pg = g <= m.NDENSE ? g : pos[static_cast<std::size_t>(g)];
      has[static_cast<std::size_t>(std::max(pe, pg) * (N + 1) + std::min(pe, pg))] = 1;
    }
  oracle::boolean_elimination_last_first(has, N, m.NDENSE);
  std::vector<std::set<i8b>> row(static_cast<std::size_t>(N + 1));
  for (i8b r = 1; r <= N; ++r)
    for (i8b k = 1; k <= r; ++k)
      if (has[static_cast<std::size_t>(r * (N + 1) + k)])
        row[static_cast<std::size_t>(r)].insert(k);
  return row;
}

// Random systems of density(N) under random orders: every row's keys against the boolean elimination,
// its values against the assembled coefficients, its tolerance.
void expect_fill_under_random_orders(std::uint64_t seed, double (*density)(i8b)) {
  std::mt19937_64 rng(seed);
  const wp t = 1e-8;
  for (int trial = 0; trial < 24; ++trial) {
    const i8b N = 30 + static_cast<i8b>(rng() % 271), NDENSE = 1 + static_cast<i8b>(rng() % 5);
    const auto m = solver_test::random_mme(rng, N, NDENSE, density(N), 3);
    error_handler eh;
    const auto order = solver_test::shuffled_order(rng, m);
    auto b = build_new(m, order, t, eh);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    const auto fill = boolean_fill(m, b.IORD);
    EXPECT_EQ(b.S(NDENSE + 1), 1);
    EXPECT_EQ(b.S(N + 1), b.IL.LX + 1);
    EXPECT_EQ(b.S(1), -1) << "the main build leaves the stamp alone";
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      const i8b e = b.IORD(2, r);
      std::vector<i8b> keys;
      for (i8b s = b.S(r); s < b.S(r + 1); ++s)
        keys.push_back(b.IL.key(s));
      if (m.head_only(e)) {
        ASSERT_EQ(keys, std::vector<i8b>{1}) << "row " << r;
        EXPECT_EQ(b.IL.value(b.S(r)), m.at(e, 1));
        EXPECT_EQ(b.D(r), -5.0) << "no tolerance for a row with only its head";
        continue;
      }
      auto expect = fill[static_cast<std::size_t>(r)];
      expect.insert(r);
      ASSERT_EQ(keys, std::vector<i8b>(expect.begin(), expect.end())) << "trial " << trial << " row " << r;
      for (i8b s = b.S(r); s < b.S(r + 1); ++s) {
        const i8b k = b.IL.key(s);
        const i8b g = k <= NDENSE ? k : b.IORD(2, k);
        EXPECT_EQ(b.IL.value(s), m.assembled(e, g) || g == 1 ? m.at(e, g) : 0.0);
      }
      EXPECT_DOUBLE_EQ(b.D(r), std::max(std::abs(m.at(e, e)) * t, t));
    }
  }
}

TEST(WorkingMatrix, FillEqualsDenseBooleanEliminationUnderRandomOrders) {
  expect_fill_under_random_orders(40, [](i8b N) { return 4.0 / double(N); });
}

// Rows that fill in most of the positions below them (the dense root of an animal model) have their
// keys put in order without a sort.
TEST(WorkingMatrix, DenselyFilledRowsEqualDenseBooleanElimination) {
  expect_fill_under_random_orders(43, [](i8b N) { return 20.0 / double(N); });
}

// A star: the equation eliminated first couples to all others, so every later row fills to a full
// triangle, more slots than one thread writes alone. Keys, values and tolerances do not depend on the
// threads; the rows are a full triangle with the coefficients in place.
TEST(WorkingMatrix, BuildOnThreadsEqualsOneThread) {
  const i8b N = 2200, NDENSE = 1;
  mme m(N, NDENSE);
  for (i8b e = 2; e <= N; ++e) {
    m.set(e, e, 10.0 + double(e % 7));
    m.set(e, 1, 0.5 * double(e % 5));
    if (e != 2)
      m.set(e, 2, 1.0 / double(e));
  }
  std::vector<i8b> order;
  for (i8b e = 3; e <= N; ++e)
    order.push_back(e);
  order.push_back(2); // at position N
  const auto store = make_store(m);
  const wp t = 1e-8;
  auto build = [&](i8b threads, built &b) {
    b.S.allocate(1, N + 1, -1);
    b.D.allocate(1, N, -5.0);
    b.IORD = make_iord(m, order);
    error_handler eh;
    l_il_not_saved(eh, NDENSE, N, 1, t, b.S, b.IORD, store, b.IL, b.D, threads);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  };
  built one, four;
  build(1, one);
  build(4, four);
  ASSERT_GT(one.IL.LX, i8b{1} << 21);
  EXPECT_TRUE(std::equal(one.IL.key.begin(), one.IL.key.end(), four.IL.key.begin(), four.IL.key.end()));
  EXPECT_TRUE(
      std::equal(one.IL.value.begin(), one.IL.value.end(), four.IL.value.begin(), four.IL.value.end()));
  EXPECT_EQ(one.S, four.S);
  EXPECT_EQ(one.D, four.D);
  // Position r holds equation r + 1 below N; row r: key 1, positions 2..r, with its own coefficients.
  for (i8b r = 2; r < N; ++r) {
    ASSERT_EQ(four.S(r + 1) - four.S(r), r) << "row " << r;
    const i8b e = r + 1;
    EXPECT_EQ(four.IL.key(four.S(r)), 1);
    EXPECT_EQ(four.IL.value(four.S(r)), m.at(e, 1));
    EXPECT_EQ(four.IL.key(four.S(r + 1) - 1), r);
    EXPECT_EQ(four.IL.value(four.S(r + 1) - 1), m.at(e, e));
    EXPECT_DOUBLE_EQ(four.D(r), m.at(e, e) * t);
  }
}

// A pattern whose keys outgrow the heap (their buffer moves to a mapping of its own past 16 MB and grows
// there): every key and value is kept through the move and the growths, on one thread as on four. The
// star of BuildOnThreadsEqualsOneThread, twice as long: row r holds key 1 and positions 2..r.
TEST(WorkingMatrix, KeysBeyondTheHeapOnThreadsEqualOneThread) {
  const i8b N = 4400, NDENSE = 1;
  mme m(N, NDENSE);
  for (i8b e = 2; e <= N; ++e) {
    m.set(e, e, 3.0 + double(e % 11));
    m.set(e, 1, double(e % 3));
    if (e != 2)
      m.set(e, 2, -1.0 / double(e));
  }
  std::vector<i8b> order;
  for (i8b e = 3; e <= N; ++e)
    order.push_back(e);
  order.push_back(2);
  const auto store = make_store(m);
  built b[2];
  for (int k = 0; k < 2; ++k) {
    b[k].S.allocate(1, N + 1, -1);
    b[k].D.allocate(1, N, -5.0);
    b[k].IORD = make_iord(m, order);
    error_handler eh;
    symabsf(eh, store, b[k].IL, NDENSE, N, b[k].S, b[k].D, 1e-8, b[k].IORD, k == 0 ? 1 : 4);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  }
  const built &one = b[0], &four = b[1];
  ASSERT_EQ(four.IL.LX, (N - 1) * N / 2 - 1 + N);
  ASSERT_GT(four.IL.LX * i8b{4}, i8b{32} << 20);
  ASSERT_EQ(one.S, four.S);
  EXPECT_EQ(one.D, four.D);
  // Ten million slots: one assertion per row, not per slot (which took most of a sanitized run).
  const i8b base = four.IL.key.lbound();
  ASSERT_EQ(one.IL.key.lbound(), base);
  ASSERT_EQ(one.IL.value.lbound(), base);
  ASSERT_EQ(four.IL.value.lbound(), base);
  for (const auto size : {one.IL.key.size(), four.IL.key.size(), one.IL.value.size(), four.IL.value.size()})
    ASSERT_GE(static_cast<i8b>(size), four.S(N + 1) - base);
  const i4b *key1 = one.IL.key.data(), *key4 = four.IL.key.data();
  const wp *value1 = one.IL.value.data(), *value4 = four.IL.value.data();
  for (i8b r = 2; r <= N; ++r) {
    const i8b s0 = four.S(r), s1 = four.S(r + 1);
    ASSERT_EQ(s1 - s0, r < N ? r : N) << "row " << r;
    i8b wrong = -1; // an offset from the first slot
    for (i8b s = s0; s < s1 && wrong < 0; ++s) {
      const i8b k = s - base;
      if (key4[k] != (s == s0 ? 1 : s - s0 + 1) || key1[k] != key4[k] || value1[k] != value4[k])
        wrong = k;
    }
    ASSERT_EQ(wrong, -1) << "row " << r << ": slot " << wrong + base << " keys " << key1[wrong] << ", "
                         << key4[wrong] << " values " << value1[wrong] << ", " << value4[wrong];
    if (r < N) {
      EXPECT_EQ(four.IL.value(s0), m.at(r + 1, 1));
      EXPECT_EQ(four.IL.value(s0 + r - 1), m.at(r + 1, r + 1));
    }
  }
}

TEST(WorkingMatrix, ElementWhoseLaterRowHoldsOnlyItsHeadIsDropped) {
  mme m(5, 1);
  for (i8b i : {2, 4, 5})
    m.set(i, i, 4.0), m.set(i, 1, 1.0);
  m.a[m.ix(3, 1)] = 2.0;
  m.set(5, 3, 1.0); // in row 5's chain; equation 3 itself has no cells
  const auto store = make_store(m);
  ASSERT_FALSE(row_has_cells(store, 1, 3));
  error_handler eh;
  auto S = solver_test::filled<i8b>(1, 6, -1);
  auto D = solver_test::filled<wp>(1, 5, 0.0);
  auto IORD = make_iord(m, {2, 5, 4, 3}); // 3 at position 5, after 5 at position 3
  working_matrix IL;
  symabsf(eh, store, IL, 1, 5, S, D, 1e-8, IORD);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(S(6) - S(5), 1) << "equation 3: its head only";
  EXPECT_EQ(IL.key(S(5)), 1);
  EXPECT_EQ(IL.value(S(5)), 2.0);
  ASSERT_EQ(S(4) - S(3), 2) << "equation 5 keeps its right-hand side and diagonal";
  EXPECT_EQ(IL.key(S(3) + 1), 3);
}

TEST(WorkingMatrix, RefillEqualsNewBuildAndGivesUpOnLostCoefficients) {
  std::mt19937_64 rng(41);
  const wp t = 1e-8;
  const i8b N = 120, NDENSE = 3;
  auto m = solver_test::random_mme(rng, N, NDENSE, 0.03);
  const auto order = solver_test::shuffled_order(rng, m);
  error_handler eh;
  auto b = build_new(m, order, t, eh);
  ASSERT_FALSE(eh.terminate);
  // The pattern moves into `saved` and on into the refilled matrix: compare against a copy.
  const farray1<i4b> built_keys = b.IL.key;
  farray1<i4b> saved;
  ASSERT_TRUE(save_pattern(eh, b.IL, saved));
  EXPECT_FALSE(b.IL.key.allocated());
  EXPECT_EQ(saved, built_keys);
  farray1<i8b> pos;
  ASSERT_TRUE(fill_position_table(eh, b.IORD, N, pos));

  auto refill = [&](const mme &mm, working_matrix &IL, farray1<wp> &D) {
    return l_il_saved(eh, NDENSE, N, t, b.S, b.IORD, make_store(mm), IL, saved, D, pos);
  };
  working_matrix IL;
  auto D = solver_test::filled<wp>(1, N, 0.0);
  ASSERT_TRUE(refill(m, IL, D));
  EXPECT_FALSE(saved.allocated());
  for (i8b s = 1; s <= b.IL.LX; ++s) {
    ASSERT_EQ(IL.key(s), built_keys(s)) << s;
    ASSERT_EQ(IL.value(s), b.IL.value(s)) << s;
  }
  for (i8b r = NDENSE + 1; r <= N; ++r)
    EXPECT_EQ(D(r), b.D(r));
  // A second pass on the same arrays (values left from the first) refills the same matrix.
  ASSERT_TRUE(save_pattern(eh, IL, saved));
  ASSERT_TRUE(refill(m, IL, D));
  for (i8b s = 1; s <= b.IL.LX; ++s) {
    ASSERT_EQ(IL.key(s), built_keys(s)) << s;
    ASSERT_EQ(IL.value(s), b.IL.value(s)) << s;
  }
  ASSERT_TRUE(save_pattern(eh, IL, saved));

  // A pair outside the pattern: sparse positions r > k with k absent from row r.
  i8b pr = 0, pk = 0;
  for (i8b r = N; r > NDENSE + 1 && pr == 0; --r) {
    std::set<i8b> keys;
    for (i8b s = b.S(r); s < b.S(r + 1); ++s)
      keys.insert(built_keys(s));
    for (i8b k = NDENSE + 1; k < r; ++k)
      if (!keys.count(k)) {
        pr = r, pk = k;
        break;
      }
  }
  ASSERT_GT(pr, 0);
  for (const double v : {1e-11, 1e-9, -1e-9}) {
    auto m2 = m;
    m2.set(b.IORD(2, pr), b.IORD(2, pk), v);
    working_matrix IL2;
    const bool kept = refill(m2, IL2, D);
    EXPECT_EQ(kept, std::abs(v) <= 1e-10) << v;
    // Given up or not, the pattern is whole again in `saved` for the next refill.
    if (kept) {
      ASSERT_TRUE(save_pattern(eh, IL2, saved));
    }
    ASSERT_EQ(saved, built_keys) << v;
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, 0) << "dropped silently";
  }
}

// The refill on several threads: the same matrix as the build, and when it gives up, the same decision
// as row by row: the lowest failing position decides whether a malformed store is reported.
TEST(WorkingMatrix, RefillOnSeveralThreadsMatchesTheBuildAndTheFirstFailure) {
  std::mt19937_64 rng(7);
  const wp t = 1e-8;
  const i8b N = 300, NDENSE = 2;
  auto m = solver_test::random_mme(rng, N, NDENSE, 0.02, 6);
  error_handler eh;
  auto b = build_new(m, solver_test::shuffled_order(rng, m), t, eh);
  ASSERT_FALSE(eh.terminate);
  const farray1<i4b> built_keys = b.IL.key;
  farray1<i4b> saved;
  ASSERT_TRUE(save_pattern(eh, b.IL, saved));
  farray1<i8b> pos;
  ASSERT_TRUE(fill_position_table(eh, b.IORD, N, pos));

  for (const i8b threads : {1, 2, 4, 7}) {
    working_matrix IL;
    auto D = solver_test::filled<wp>(1, N, -1.0);
    ASSERT_TRUE(l_il_saved(eh, NDENSE, N, t, b.S, b.IORD, make_store(m), IL, saved, D, pos, threads));
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      // A row of its head alone holds the single key r (the build's key 1), value 0.
      if (m.head_only(b.IORD(2, r))) {
        ASSERT_EQ(IL.key(b.S(r)), r);
        ASSERT_EQ(IL.value(b.S(r)), 0.0);
        continue;
      }
      for (i8b s = b.S(r); s < b.S(r + 1); ++s) {
        ASSERT_EQ(IL.key(s), built_keys(s)) << threads << " threads, slot " << s;
        ASSERT_EQ(IL.value(s), b.IL.value(s)) << threads << " threads, slot " << s;
      }
      ASSERT_EQ(D(r), b.D(r)) << threads << " threads, row " << r;
    }
    ASSERT_TRUE(save_pattern(eh, IL, saved));
  }

  // A coefficient outside the pattern: its chain (that of the later equation) is at position `lost`,
  // away from both ends.
  auto m2 = m;
  i8b lost = 0;
  for (i8b r = N - 1; r > NDENSE + 1 && lost == 0; --r) {
    std::set<i8b> keys;
    for (i8b s = b.S(r); s < b.S(r + 1); ++s)
      keys.insert(built_keys(s));
    if (keys.size() < 2)
      continue;
    for (i8b k = NDENSE + 2; k < r && lost == 0; ++k) {
      const i8b chain = pos(std::max(b.IORD(2, r), b.IORD(2, k)));
      if (!keys.count(k) && !m.head_only(b.IORD(2, r)) && !m.head_only(b.IORD(2, k)) && chain > NDENSE + 2 &&
          chain < N - 1) {
        m2.set(b.IORD(2, r), b.IORD(2, k), 1e-3);
        lost = chain;
      }
    }
  }
  ASSERT_GT(lost, 0);
  // A chain that cannot be walked (its head links past the store) at the lowest or the highest position
  // of a row with coefficients.
  i8b low = NDENSE + 1, high = N;
  while (m.head_only(b.IORD(2, low)))
    ++low;
  while (m.head_only(b.IORD(2, high)))
    --high;
  ASSERT_LT(low, lost);
  ASSERT_GT(high, lost);
  struct failure_case {
    i8b bad_position;
    bool reported;
  };
  const farray1<i4b> pattern = saved;
  for (const failure_case fc : {failure_case{low, true}, failure_case{high, false}})
    for (const i8b threads : {1, 4}) {
      auto store = make_store(m2);
      store.IX(2, b.IORD(2, fc.bad_position) - NDENSE) = store.LX + 5;
      error_handler eh2;
      working_matrix IL;
      auto D = solver_test::filled<wp>(1, N, 0.0);
      EXPECT_FALSE(l_il_saved(eh2, NDENSE, N, t, b.S, b.IORD, store, IL, saved, D, pos, threads));
      EXPECT_EQ(eh2.message_count, fc.reported ? 1 : 0) << fc.bad_position << ", " << threads << " threads";
      ASSERT_EQ(saved, pattern) << "the pattern is handed back whole";
    }
}

TEST(WorkingMatrix, PutxijSearchesTheRow) {
  const i4b keys[] = {1, 3, 4, 9, 12};
  wp values[5] = {};
  EXPECT_EQ(putxij(9, 2.5, keys, values, 5), putxij_result::stored);
  EXPECT_EQ(values[3], 2.5);
  EXPECT_EQ(putxij(1, 1.5, keys, values, 5), putxij_result::stored);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(putxij(5, 1e-11, keys, values, 5), putxij_result::dropped);
  EXPECT_EQ(putxij(5, -1e-9, keys, values, 5), putxij_result::missing);
  EXPECT_EQ(putxij(13, 1.0, keys, values, 5), putxij_result::missing);
}

TEST(WorkingMatrix, RefillOfRowWithOnlyItsHead) {
  mme m(4, 1);
  m.set(2, 2, 3.0), m.set(2, 1, 1.0), m.set(4, 4, 2.0), m.set(4, 2, 0.5), m.set(4, 1, 1.0);
  error_handler eh;
  auto b = build_new(m, {2, 3, 4}, 1e-8, eh);
  ASSERT_FALSE(eh.terminate);
  farray1<i4b> saved;
  save_pattern(eh, b.IL, saved);
  farray1<i8b> pos;
  fill_position_table(eh, b.IORD, 4, pos);
  working_matrix IL;
  auto D = solver_test::filled<wp>(1, 4, 7.0);
  ASSERT_TRUE(l_il_saved(eh, 1, 4, 1e-8, b.S, b.IORD, make_store(m), IL, saved, D, pos));
  ASSERT_EQ(b.S(4) - b.S(3), 1);
  EXPECT_EQ(IL.key(b.S(3)), 3);
  EXPECT_EQ(IL.value(b.S(3)), 0.0);
  EXPECT_EQ(D(3), 0.0);
}

// A constraint equation c (zero diagonal) coupled to equation p.
struct constraint_case {
  double coupling;
  bool moves;
};
class ZeroDiagonalPrepass : public ::testing::TestWithParam<constraint_case> {};

TEST_P(ZeroDiagonalPrepass, StrongPartnerMovesToTheConstraintsPosition) {
  mme m(7, 1);
  for (i8b i = 2; i <= 6; ++i)
    m.set(i, i, 5.0), m.set(i, 1, 1.0);
  m.set(3, 2, 1.0);
  m.set(7, 1, 0.0);
  m.set(7, 7, 0.0); // the constraint: its stored diagonal is exactly 0
  m.set(7, 3, GetParam().coupling);
  auto store = make_store(m);
  auto IORD = make_iord(m, {2, 3, 4, 7, 5, 6}); // constraint 7 at position 5, partner 3 at position 3
  error_handler eh;
  zero_diagonal_prepass(eh, store, 1, 7, IORD);
  ASSERT_FALSE(eh.terminate);
  std::vector<i8b> got;
  for (i8b r = 2; r <= 7; ++r)
    got.push_back(IORD(2, r));
  if (GetParam().moves)
    EXPECT_EQ(got, (std::vector<i8b>{2, 4, 7, 3, 5, 6})) << "3 eliminated just before 7";
  else
    EXPECT_EQ(got, (std::vector<i8b>{2, 3, 4, 7, 5, 6}));
}
INSTANTIATE_TEST_SUITE_P(WorkingMatrix, ZeroDiagonalPrepass,
                         ::testing::Values(constraint_case{1.0, true}, constraint_case{1e-9, false}));

TEST(WorkingMatrix, SmallSystemBuild) {
  mme m(2, 1);
  m.set(2, 2, 4.0), m.set(2, 1, 3.0), m.set(1, 1, 9.0);
  error_handler eh;
  auto b = build_new(m, {2}, 1e-8, eh);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(b.S(3) - b.S(2), 2);
  EXPECT_EQ(b.IL.key(b.S(2)), 1);
  EXPECT_EQ(b.IL.value(b.S(2)), 3.0);
  EXPECT_EQ(b.IL.key(b.S(2) + 1), 2);
  EXPECT_EQ(b.IL.value(b.S(2) + 1), 4.0);
  EXPECT_DOUBLE_EQ(b.D(2), 4e-8);
  EXPECT_EQ(b.S(1), 2) << "the stamp holds the store's cell count";

  // A malformed store: a key beyond the equations.
  auto store = make_store(m);
  store.IX(1, 2) = 3;
  auto pos = solver_test::filled<i8b>(1, 2, 0);
  pos(2) = 2;
  working_matrix IL;
  error_handler eh2;
  l_initialise_il(eh2, 1, 2, 1e-8, b.S, b.IORD, store, IL, b.D, pos);
  ASSERT_TRUE(eh2.terminate);
  EXPECT_EQ(eh2.eht_last_message(), "VVAO ABS Setup overflow A (2, 3)");
}

TEST(WorkingMatrix, MalformedChainIsReported) {
  mme m(5, 1);
  for (i8b i = 2; i <= 5; ++i)
    m.set(i, i, 2.0), m.set(i, 1, 1.0);
  m.set(4, 2, 1.0);
  auto store = make_store(m);
  store.IX(2, store.LX) = store.LX; // a chain that loops on itself
  error_handler eh;
  auto S = solver_test::filled<i8b>(1, 6, -1);
  auto D = solver_test::filled<wp>(1, 5, 0.0);
  auto IORD = make_iord(m, {2, 3, 4, 5});
  working_matrix IL;
  symabsf(eh, store, IL, 1, 5, S, D, 1e-8, IORD);
  EXPECT_TRUE(eh.terminate);
}

TEST(FactorStorage, RecalculateLakeym) {
  sparse_mtx_llist c;
  error_handler eh;
  auto L = solver_test::filled<i8b>(1, 4, 0);
  L(2) = 3, L(3) = 2, L(4) = 4;
  recalculate_lakeym(eh, 2, 2, L, c);
  EXPECT_FALSE(eh.terminate) << "m = n: nothing, whatever the form";
  recalculate_lakeym(eh, 1, 4, L, c);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "SMTX_A is of an unexpected type");
  EXPECT_EQ(L(4), 4);
  error_handler eh2;
  c.spmt_resize_to(eh2, 12, {.exact = true, .form = sm_compressed_reverse});
  recalculate_lakeym(eh2, 1, 4, L, c);
  ASSERT_FALSE(eh2.terminate);
  EXPECT_EQ(L(4), 12);
  EXPECT_EQ(L(3), 8);
  EXPECT_EQ(L(2), 6);
  EXPECT_EQ(L(1), 3);
}

// A compressed-reverse store of two rows: row 3 (keys 1 3) on top, row 2 (keys 1 2) below.
sparse_mtx_llist two_rows() {
  error_handler eh;
  sparse_mtx_llist c;
  c.spmt_resize_to(eh, 4, {.exact = true, .form = sm_compressed_reverse});
  i8b at = 0;
  for (auto [k, v] : std::vector<std::pair<i8b, wp>>{{1, 10}, {3, 30}, {1, 40}, {2, 50}})
    c.spmt_fast_add_compressed_rev(k, v, at);
  return c;
}

TEST(ElementLookup, AscendingKeysInARow) {
  const auto c = two_rows();
  error_handler eh;
  i8b pos = 4;
  EXPECT_EQ(k7vxij(eh, c, pos, 1), 10.0);
  EXPECT_EQ(pos, 3) << "found at the row's first position: the pointer moves below it";
  EXPECT_EQ(k7vxij(eh, c, pos, 2), 0.0) << "absent: a larger key first";
  EXPECT_EQ(pos, 3) << "a repeated look-up starts from the same position";
  EXPECT_EQ(k7vxij(eh, c, pos, 3), 30.0);
  EXPECT_EQ(pos, 2);
  EXPECT_FALSE(eh.terminate);
  i8b p3 = 4;
  EXPECT_EQ(k7vxij(eh, c, p3, 4), 0.0) << "past the row's last key";
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "representation of sparse matrix not as expected");
}

TEST(ElementLookup, RowCopyAndPermutation) {
  error_handler eh;
  sparse_mtx_llist from;
  from.spmt_resize_to(eh, 4, {.exact = true, .form = sm_linked_list});
  from.LX = 3;
  from.IX(1, 1) = 1, from.IX(2, 1) = 3, from.X(1) = 1.5;
  from.IX(1, 3) = 4, from.IX(2, 3) = 0, from.X(3) = 2.5;
  from.IX(1, 2) = 7, from.IX(2, 2) = 0, from.X(2) = 9.0;
  sparse_mtx_llist to;
  to.spmt_resize_to(eh, 3, {.exact = true, .form = sm_compressed_reverse});
  i8b count = -1;
  k7vxil(eh, from, to, 0, count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(to.LX, 0);
  k7vxil(eh, from, to, 2, count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(to.IX(1, 3), 7);
  k7vxil(eh, from, to, 1, count);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(to.IX(1, 2), 1);
  EXPECT_EQ(to.IX(1, 1), 4);
  EXPECT_EQ(to.X(1), 2.5);

  farray2<i8b> IORD(1, 2, 1, 4);
  IORD(2, 1) = 1, IORD(2, 2) = 4, IORD(2, 3) = 2, IORD(2, 4) = 3;
  std::vector<wp> x{5, 6, 7, 8};
  k7vxxi(eh, x.data(), IORD, 4);
  EXPECT_EQ(x, (std::vector<wp>{5, 7, 8, 6}));
  std::vector<wp> one{3};
  k7vxxi(eh, one.data(), IORD, 1);
  EXPECT_EQ(one[0], 3);
}

} // namespace
} // namespace working_matrix_test
} // namespace ondrel
