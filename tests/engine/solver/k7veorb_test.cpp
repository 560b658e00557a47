#include "engine/solver/k7veorb.hpp"

#include "eorder_fixtures.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ondrel {
namespace k7veorb_test {
namespace {

using eorder_test::factor_entries;
using eorder_test::make_store;
using eorder_test::pattern;
using eorder_test::valid_order;

// The model terms and structures handed to the ordering.
struct model {
  std::vector<i8b> sizes, links;
  farray2<i8b> structures;
  ainv_mtxs known;
  std::vector<i8b> first;
  std::array<i8b, 3> nest{0, 0, 0};
};

farray1<i8b> to_farray(const std::vector<i8b> &v) {
  farray1<i8b> a;
  a.allocate(1, static_cast<i8b>(v.size()));
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

farray2<i8b> order(error_handler &eh, const pattern &p, const model &m, i8b isort) {
  const sparse_mtx_llist store = make_store(p);
  farray2<i8b> IORD;
  k7veorb(eh, store, IORD,
          {.NEQ = p.N,
           .NDENSE = p.NDENSE,
           .NT = static_cast<i8b>(m.sizes.size()),
           .term_sizes = to_farray(m.sizes),
           .term_links = to_farray(m.links)},
          m.structures, to_farray(m.first), isort, m.nest, m.known);
  return IORD;
}

// A term of an XFA component (order u, k factors) and an identity component (order w), XFA first or
// last, as the structure table and the link of the term.
void xfa_term(model &m, i8b xfa_order, i8b k, i8b identity, bool xfa_first, i8b other_size) {
  m.structures.allocate(1, 7, 1, 2);
  const i8b x = xfa_first ? 1 : 2, id = xfa_first ? 2 : 1;
  m.structures(1, x) = xfa_order;
  m.structures(3, x) = 15;
  m.structures(6, x) = k;
  m.structures(1, id) = identity;
  m.structures(3, id) = 0;
  m.sizes = {xfa_order * identity, other_size};
  m.links = {20001, 0};
}

// The equation of XFA level i and identity level q in a term starting after equation 1.
i8b xfa_eq(i8b i, i8b q, i8b xfa_order, i8b identity, bool xfa_first) {
  return xfa_first ? 1 + (i - 1) * identity + q : 1 + (q - 1) * xfa_order + i;
}

// A grid of r x r equations from `first` on, each linked to its right and lower neighbour.
void grid(pattern &p, i8b first, i8b r) {
  for (i8b i = 0; i < r; ++i)
    for (i8b j = 0; j < r; ++j) {
      const i8b e = first + i * r + j;
      p.link(e, 1);
      if (j + 1 < r)
        p.link(e, e + 1);
      if (i + 1 < r)
        p.link(e, e + r);
    }
}

TEST(EquationOrdering, InitialOrderPartitionsRowsAndReversesTheBackForFullMethods) {
  // Rows 5 and 7 hold only their head; the others couple to each other and to the dense part.
  pattern p(8, 3);
  p.link(4, 1);
  p.link(6, 4);
  p.link(8, 6);
  p.link(8, 2);
  p.diagonal(5);
  p.diagonal(7);
  for (i8b isort : {0, -1, 10, 1, 2, 3, 4, 5, 6}) {
    error_handler eh;
    const farray2<i8b> IORD = order(eh, p, {}, isort);
    ASSERT_FALSE(eh.terminate) << isort;
    ASSERT_TRUE(valid_order(IORD, 8, 3));
    std::vector<i8b> got;
    for (i8b q = 1; q <= 8; ++q)
      got.push_back(IORD(2, q));
    const i8b m = isort < 1 ? 0 : isort % 10;
    if (m == 0) {
      EXPECT_EQ(got, (std::vector<i8b>{1, 2, 3, 4, 6, 8, 7, 5})) << isort;
    } else {
      EXPECT_EQ(got[6], 5) << isort;
      EXPECT_EQ(got[7], 7) << isort;
    }
  }
}

TEST(EquationOrdering, FirstListFollowsTheDensePartAndIgnoresBackEquations) {
  pattern p(12, 2);
  for (i8b e = 3; e <= 11; ++e)
    p.link(e, e + 1);
  p.diagonal(9); // a lone head of its own: couples only through row 10
  p.lower[9].clear();
  p.diagonal(9);
  p.link(12, 1);
  model m;
  m.first = {7, 9, 4, 7};
  for (i8b isort : {0, 1, 3}) {
    error_handler eh;
    const farray2<i8b> IORD = order(eh, p, m, isort);
    ASSERT_FALSE(eh.terminate);
    ASSERT_TRUE(valid_order(IORD, 12, 2));
    EXPECT_EQ(IORD(2, 3), 7) << isort;
    EXPECT_EQ(IORD(2, 4), 4) << isort;
    if (isort == 0) { // the back part: the empty row 3, then the lone head 9
      EXPECT_EQ(IORD(2, 12), 3);
      EXPECT_EQ(IORD(2, 11), 9);
    }
  }
}

TEST(EquationOrdering, TinySystemsKeepTheirEquations) {
  for (i8b sparse : {0, 1, 2}) {
    pattern p(3 + sparse, 3);
    for (i8b e = 4; e <= p.N; ++e)
      p.link(e, 1);
    for (i8b isort : {0, 1, 3}) {
      error_handler eh;
      const farray2<i8b> IORD = order(eh, p, {}, isort);
      ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
      EXPECT_TRUE(valid_order(IORD, p.N, 3));
    }
  }
}

TEST(EquationOrdering, FullRowIsDroppedToTheBottom) {
  pattern p(40, 1);
  p.link(2, 1);
  for (i8b e = 3; e <= 40; ++e) {
    p.link(e, 1);
    p.link(e, 2);
    if (e < 40)
      p.link(e, e + 1);
  }
  error_handler eh;
  const farray2<i8b> IORD = order(eh, p, {}, 1);
  ASSERT_FALSE(eh.terminate);
  ASSERT_TRUE(valid_order(IORD, 40, 1));
  EXPECT_EQ(IORD(2, 2), 2); // eliminated last among the sparse equations
}

// Level q of the XFA term forms a clique; the grid after it keeps the ordering busy.
struct xfa_case {
  bool xfa_first;
  i8b xfa_order, k;
  bool leader_extra; // one more neighbour for the leader
};

class XfaGroups : public ::testing::TestWithParam<xfa_case> {};

TEST_P(XfaGroups, MembersStandDirectlyAboveTheirLeader) {
  const xfa_case c = GetParam();
  const i8b w = 50, size = c.xfa_order * w, r = 30;
  const i8b gfirst = 2 + size;
  pattern p(1 + size + r * r, 1);
  grid(p, gfirst, r);
  std::mt19937_64 rng(7);
  for (i8b q = 1; q <= w; ++q) {
    for (i8b i = 1; i <= c.xfa_order; ++i)
      for (i8b j = 1; j <= c.xfa_order; ++j)
        if (i != j)
          p.link(xfa_eq(i, q, c.xfa_order, w, c.xfa_first), xfa_eq(j, q, c.xfa_order, w, c.xfa_first));
    const i8b leader = xfa_eq(c.xfa_order - c.k + 1, q, c.xfa_order, w, c.xfa_first);
    const i8b member = xfa_eq(c.xfa_order, q, c.xfa_order, w, c.xfa_first);
    p.link(leader, 1);
    if (c.leader_extra)
      p.link(leader, gfirst + static_cast<i8b>(rng() % (r * r)));
    // The member is expensive on its own.
    for (int t = 0; t < 10; ++t)
      p.link(member, gfirst + static_cast<i8b>(rng() % (r * r)));
  }
  model m;
  xfa_term(m, c.xfa_order, c.k, w, c.xfa_first, r * r);
  error_handler eh;
  const farray2<i8b> IORD = order(eh, p, m, 1);
  ASSERT_FALSE(eh.terminate);
  ASSERT_TRUE(valid_order(IORD, p.N, 1));
  i8b adjacent = 0;
  for (i8b q = 1; q <= w; ++q) {
    const i8b leader = xfa_eq(c.xfa_order - c.k + 1, q, c.xfa_order, w, c.xfa_first);
    const i8b member = xfa_eq(c.xfa_order, q, c.xfa_order, w, c.xfa_first);
    adjacent += IORD(1, member) == IORD(1, leader) + 1;
  }
  EXPECT_EQ(adjacent, w);
}

INSTANTIATE_TEST_SUITE_P(EquationOrdering, XfaGroups,
                         ::testing::Values(xfa_case{true, 3, 2, false}, xfa_case{false, 3, 2, false},
                                           xfa_case{true, 2, 2, true}, xfa_case{false, 2, 2, true}));

// Random sparse equations with a nesting block of 3 x 10 after the dense part.
pattern band(i8b N, i8b NDENSE, unsigned seed) {
  pattern p(N, NDENSE);
  std::mt19937_64 rng(seed);
  for (i8b e = NDENSE + 1; e <= N; ++e) {
    p.link(e, 1);
    for (int t = 0; t < 3; ++t) {
      const i8b f = NDENSE + 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(N - NDENSE));
      if (f != e)
        p.link(e, f);
    }
  }
  return p;
}

TEST(EquationOrdering, EqualNestingDimensionsIgnoreTheBlock) {
  const pattern p = band(300, 2, 3);
  model plain, nested;
  nested.nest = {2, 5, 5};
  error_handler eh;
  const farray2<i8b> a = order(eh, p, plain, 1), b = order(eh, p, nested, 1);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(a.storage(), b.storage());
}

TEST(EquationOrdering, NestingByCountsTakesWholeLevels) {
  const i8b S0 = 2, P = 3, Q = 10;
  const pattern p = band(300, 2, 5);
  model m;
  m.nest = {S0, P, Q};
  error_handler eh;
  const farray2<i8b> IORD = order(eh, p, m, 4);
  ASSERT_FALSE(eh.terminate);
  ASSERT_TRUE(valid_order(IORD, p.N, 2));
  // The block is eliminated first, a level (the remainder by Q, P equations) at a time, its
  // highest-numbered equation first.
  for (i8b L = 0; L < Q; ++L) {
    const i8b low = S0 + L + 1, mid = low + Q, high = low + 2 * Q;
    EXPECT_GT(IORD(1, low), p.N - P * Q);
    EXPECT_EQ(IORD(1, mid), IORD(1, low) + 1) << L;
    EXPECT_EQ(IORD(1, high), IORD(1, mid) + 1) << L;
  }
}

TEST(EquationOrdering, AllocationFailureIsReported) {
  const pattern p = band(200, 1, 9);
  const sparse_mtx_llist store = make_store(p);
  for (i8b after : {0, 1, 3}) {
    error_handler eh;
    farray2<i8b> IORD;
    test_hooks::fail_guarded_allocation(after);
    k7veorb(eh, store, IORD, {.NEQ = p.N, .NDENSE = 1}, {}, {}, 1, {0, 0, 0}, ainv_mtxs{});
    test_hooks::fail_guarded_allocation(-1);
    ASSERT_TRUE(eh.terminate) << after;
    EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  }
}

TEST(EquationOrdering, MalformedStoreIsAnErrorNotACrash) {
  pattern p = band(50, 1, 2);
  sparse_mtx_llist store = make_store(p);
  store.IX(2, 3) = 3; // a row that links to itself
  farray2<i8b> IORD;
  error_handler eh;
  k7veorb(eh, store, IORD, {.NEQ = 50, .NDENSE = 1}, {}, {}, 1, {0, 0, 0}, ainv_mtxs{});
  EXPECT_TRUE(eh.terminate);
  error_handler eh2;
  k7veorb(eh2, store, IORD, {.NEQ = 50000, .NDENSE = 1}, {}, {}, 1, {0, 0, 0}, ainv_mtxs{});
  EXPECT_TRUE(eh2.terminate);
}

// The term table is a view of the model's terms: one shorter than the number of terms, or numbered
// from above 1, is refused with a message, and no order is formed from it.
TEST(EquationOrdering, TermTableShorterThanTheTermsIsRefused) {
  const pattern p = band(40, 1, 5);
  const sparse_mtx_llist store = make_store(p);
  const std::vector<i8b> sizes{20, 19}, links{0, 0};
  struct bad_table {
    const char *name;
    fspan1<const i8b> sizes, links;
  };
  const bad_table cases[] = {
      {"sizes short", fspan1<const i8b>(sizes.data(), 1, 1), fspan1<const i8b>(links)},
      {"links short", fspan1<const i8b>(sizes), fspan1<const i8b>(links.data(), 1, 1)},
      {"links empty", fspan1<const i8b>(sizes), {}},
      {"sizes from 2", fspan1<const i8b>(sizes.data(), 2, 3), fspan1<const i8b>(links)},
  };
  for (const bad_table &c : cases) {
    error_handler eh;
    farray2<i8b> IORD;
    k7veorb(eh, store, IORD, {.NEQ = p.N, .NDENSE = 1, .NT = 2, .term_sizes = c.sizes, .term_links = c.links},
            {}, {}, 1, {0, 0, 0}, ainv_mtxs{});
    ASSERT_GE(eh.message_count, 1) << c.name;
    EXPECT_EQ(eh.msg(1).message, "equation ordering: the term table is shorter than the number of terms")
        << c.name;
    EXPECT_FALSE(IORD.allocated()) << c.name;
  }
  // The same terms as whole views are taken.
  error_handler eh;
  farray2<i8b> IORD;
  k7veorb(eh, store, IORD,
          {.NEQ = p.N,
           .NDENSE = 1,
           .NT = 2,
           .term_sizes = fspan1<const i8b>(sizes),
           .term_links = fspan1<const i8b>(links)},
          {}, {}, 1, {0, 0, 0}, ainv_mtxs{});
  ASSERT_EQ(eh.message_count, 0) << eh.eht_last_message();
  EXPECT_TRUE(valid_order(IORD, p.N, 1));
}

// Random patterns: empty rows, lone heads, zero diagonals and heads, nearly full rows, first-lists,
// XFA terms and nesting blocks. Every method must give a valid order, the same twice.
pattern random_pattern(std::mt19937_64 &rng, i8b N, i8b NDENSE) {
  pattern p(N, NDENSE);
  auto pick = [&](i8b lo, i8b hi) {
    return lo + static_cast<i8b>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  const int density = static_cast<int>(pick(1, 6));
  std::vector<char> empty(static_cast<std::size_t>(N + 1), 0);
  for (i8b e = NDENSE + 1; e <= N; ++e)
    empty[static_cast<std::size_t>(e)] = pick(0, 99) < 3;
  for (i8b e = NDENSE + 1; e <= N; ++e) {
    if (empty[static_cast<std::size_t>(e)])
      continue;
    const i8b kind = pick(0, 99);
    if (kind < 5) {
      p.diagonal(e);
    } else {
      if (NDENSE > 0)
        p.link(e, pick(1, NDENSE));
      for (int t = 0; t < density; ++t)
        p.link(e, pick(NDENSE + 1, N));
    }
    if (pick(0, 99) < 5)
      p.value[static_cast<std::size_t>(e)] = 0.0;
    if (pick(0, 99) < 5)
      p.head_value[static_cast<std::size_t>(e)] = 0.0;
  }
  for (i8b d = pick(0, 2); d > 0; --d) {
    const i8b e = pick(NDENSE + 1, N);
    for (i8b f = NDENSE + 1; f <= N; ++f)
      if (pick(0, 9) < 9)
        p.link(e, f);
  }
  // Rows that reference an empty row keep their diagonal; the empty rows themselves stay empty.
  for (i8b e = NDENSE + 1; e <= N; ++e)
    if (empty[static_cast<std::size_t>(e)])
      p.lower[static_cast<std::size_t>(e)].clear();
  return p;
}

// The trials draw their patterns from one generator in turn, so a slice of them replays the draws of
// the trials before it (cheap next to ordering each pattern fourteen times) and orders its own. Slices
// are separate cases so that a sharded run spreads them.
constexpr int random_trials = 400, random_slices = 4;

class RandomPatterns : public ::testing::TestWithParam<int> {};

TEST_P(RandomPatterns, GiveValidRepeatableOrders) {
  const int first_trial = GetParam() * random_trials / random_slices;
  const int end_trial = (GetParam() + 1) * random_trials / random_slices;
  std::mt19937_64 rng(2026);
  int runs = 0;
  for (int trial = 0; trial < end_trial; ++trial) {
    const i8b N =
        trial % 40 == 0 ? 1000 + static_cast<i8b>(rng() % 2001) : 20 + static_cast<i8b>(rng() % 400);
    const i8b NDENSE = static_cast<i8b>(rng() % 6);
    const pattern p = random_pattern(rng, N, NDENSE);
    model m;
    if (rng() % 2 && N - 1 > 40) {
      const i8b u = 2 + static_cast<i8b>(rng() % 4), w = 5 + static_cast<i8b>(rng() % 10);
      const i8b k = 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(u));
      const i8b before = std::max<i8b>(NDENSE - 1, 0);
      if (u * w < N - 1 - before) {
        xfa_term(m, u, k, w, rng() % 2, N - 1 - before - u * w);
        m.sizes.insert(m.sizes.begin(), before);
        m.links.insert(m.links.begin(), 0);
      }
    }
    const i8b nfirst = static_cast<i8b>(rng() % 4);
    for (i8b i = 0; i < nfirst; ++i) {
      const i8b e = NDENSE + 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(N - NDENSE));
      if (std::find(m.first.begin(), m.first.end(), e) == m.first.end())
        m.first.push_back(e);
    }
    if (rng() % 3 == 0)
      m.nest = {NDENSE + static_cast<i8b>(rng() % 5), 1 + static_cast<i8b>(rng() % 6),
                1 + static_cast<i8b>(rng() % 6)};
    if (trial < first_trial)
      continue;
    for (i8b isort = 0; isort <= 6; ++isort) {
      error_handler eh;
      const farray2<i8b> a = order(eh, p, m, isort);
      ASSERT_FALSE(eh.terminate) << "trial " << trial << " method " << isort << ": " << eh.eht_last_message();
      ASSERT_TRUE(valid_order(a, N, NDENSE)) << "trial " << trial << " method " << isort;
      // The distinct listed front equations follow the dense part in the order given.
      i8b pos = NDENSE;
      for (i8b e : m.first) {
        const auto &row = p.lower[static_cast<std::size_t>(e)];
        if (row.size() >= 2) {
          EXPECT_EQ(a(2, ++pos), e) << "trial " << trial << " method " << isort;
        }
      }
      error_handler eh2;
      EXPECT_EQ(a.storage(), order(eh2, p, m, isort).storage()) << "trial " << trial << " method " << isort;
      ++runs;
    }
  }
  EXPECT_EQ(runs, (end_trial - first_trial) * 7);
}

INSTANTIATE_TEST_SUITE_P(EquationOrdering, RandomPatterns, ::testing::Range(0, random_slices),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "Trials" + std::to_string(info.param * random_trials / random_slices) +
                                  "To" + std::to_string((info.param + 1) * random_trials / random_slices - 1);
                         });

// A pedigree of n animals over overlapping generations and a herd-year factor: the A-inverse pattern
// plus one record for 70 % of the non-founders (animal, herd-year, mean).
pattern animal_model(i8b n, unsigned seed) {
  std::mt19937_64 rng(seed);
  const i8b herd_years = n / 2000 * 15, NDENSE = 2, hy0 = NDENSE, an0 = NDENSE + herd_years;
  pattern p(an0 + n, NDENSE);
  const i8b gens = 10, per = n / gens;
  for (i8b a = per + 1; a <= n; ++a) {
    const i8b g = (a - 1) / per;
    const i8b lo = std::max<i8b>(0, g - 3) * per + 1, hi = g * per;
    const i8b sire = rng() % 50 == 0 ? 0 : lo + static_cast<i8b>(rng() % 40) * ((hi - lo) / 40);
    const i8b dam = rng() % 30 == 0 ? 0 : lo + static_cast<i8b>(rng() % static_cast<std::uint64_t>(hi - lo));
    for (i8b s : {sire, dam})
      if (s > 0)
        p.link(an0 + a, an0 + s);
    if (sire > 0 && dam > 0 && sire != dam)
      p.link(an0 + sire, an0 + dam);
    if (rng() % 10 < 7) {
      const i8b hy = hy0 + 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(herd_years));
      p.link(an0 + a, hy);
      p.link(an0 + a, 2);
      p.link(an0 + a, 1);
      p.link(hy, 1);
      p.link(hy, 2);
    }
  }
  for (i8b e = NDENSE + 1; e <= p.N; ++e) {
    p.link(e, 1);
    p.diagonal(e);
  }
  return p;
}

TEST(EquationOrdering, AnimalModelFillIsAFifthOfTheInitialOrder) {
  const pattern p = animal_model(20000, 11);
  error_handler eh;
  const farray2<i8b> initial = order(eh, p, {}, 0), found = order(eh, p, {}, 1);
  ASSERT_FALSE(eh.terminate);
  ASSERT_TRUE(valid_order(found, p.N, p.NDENSE));
  const std::int64_t f0 = factor_entries(p, initial), f1 = factor_entries(p, found);
  EXPECT_LE(5 * f1, f0) << "fill " << f1 << " against " << f0 << " in the initial order";
  RecordProperty("fill_initial", std::to_string(f0));
  RecordProperty("fill_found", std::to_string(f1));
}

// A few sires with hundreds of progeny each: a sire's list of elements, or its own columns (progeny and
// mates), grow past the length at which its counts are only bounded from above between walks of it.
// Eliminating the progeny, then the dams, the herd-years and the sires last is the order to come near.
struct sire_case {
  i8b sires, dams, herd_years, progeny;
};
class SiresOfManyProgeny : public ::testing::TestWithParam<sire_case> {};
INSTANTIATE_TEST_SUITE_P(EquationOrdering, SiresOfManyProgeny,
                         ::testing::Values(sire_case{4, 600, 30, 3000},  // long element lists
                                           sire_case{2, 800, 40, 500},   // long own lists, short element lists
                                           sire_case{3, 90, 200, 1200})); // few mates, many herd-years

TEST_P(SiresOfManyProgeny, OrderNearTheirIdealFill) {
  const i8b NDENSE = 2, S = GetParam().sires, D = GetParam().dams, H = GetParam().herd_years,
            P = GetParam().progeny;
  const i8b s0 = NDENSE, d0 = s0 + S, h0 = d0 + D, p0 = h0 + H;
  pattern p(p0 + P, NDENSE);
  std::mt19937_64 rng(17);
  for (i8b k = 1; k <= P; ++k) {
    const i8b dam = d0 + 1 + static_cast<i8b>(rng() % D), sire = s0 + 1 + (dam - d0) % S;
    const i8b hy = h0 + 1 + static_cast<i8b>(rng() % H), a = p0 + k;
    for (i8b e : {sire, dam, hy, i8b{2}})
      p.link(a, e);
    p.link(sire, dam);
    p.link(hy, 2);
  }
  for (i8b e = NDENSE + 1; e <= p.N; ++e) {
    p.link(e, 1);
    p.diagonal(e);
  }
  farray2<i8b> ideal(1, 2, 1, p.N);
  i8b pos = 0;
  for (i8b e = 1; e <= NDENSE; ++e)
    ideal(2, ++pos) = e;
  for (i8b e = s0 + 1; e <= s0 + S; ++e) // eliminated last: the first positions after the dense part
    ideal(2, ++pos) = e;
  for (i8b e = h0 + 1; e <= h0 + H; ++e)
    ideal(2, ++pos) = e;
  for (i8b e = d0 + 1; e <= d0 + D; ++e)
    ideal(2, ++pos) = e;
  for (i8b e = p0 + 1; e <= p0 + P; ++e)
    ideal(2, ++pos) = e;
  for (i8b q = 1; q <= p.N; ++q)
    ideal(1, ideal(2, q)) = q;
  const std::int64_t best = factor_entries(p, ideal);
  error_handler eh;
  const farray2<i8b> found = order(eh, p, {}, 1), again = order(eh, p, {}, 1);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  ASSERT_TRUE(valid_order(found, p.N, p.NDENSE));
  const std::int64_t fill = factor_entries(p, found);
  EXPECT_LE(fill, best + best / 20) << "fill " << fill << " against " << best;
  for (i8b q = 1; q <= p.N; ++q)
    ASSERT_EQ(found(2, q), again(2, q)) << "position " << q;
  RecordProperty("fill_ideal", std::to_string(best));
  RecordProperty("fill_found", std::to_string(fill));
}

// Records over the mean and two crossed factors (many small levels, few large ones). Eliminating the
// small levels first leaves only the large ones full; every method that orders must come near it.
TEST(EquationOrdering, CrossedFactorsOrderTheSmallLevelsFirst) {
  const i8b NDENSE = 2, A = 2000, B = 40;
  pattern p(NDENSE + A + B, NDENSE);
  std::mt19937_64 rng(5);
  for (int r = 0; r < 20000; ++r) {
    const i8b a = NDENSE + 1 + static_cast<i8b>(rng() % A), b = NDENSE + A + 1 + static_cast<i8b>(rng() % B);
    for (i8b e : {a, b}) {
      p.link(e, 1);
      p.link(e, 2);
    }
    p.link(a, b);
  }
  farray2<i8b> ideal(1, 2, 1, p.N);
  for (i8b pos = 1; pos <= NDENSE; ++pos)
    ideal(2, pos) = pos;
  for (i8b k = 1; k <= B; ++k)
    ideal(2, NDENSE + k) = NDENSE + A + k;
  for (i8b k = 1; k <= A; ++k)
    ideal(2, NDENSE + B + k) = NDENSE + k;
  for (i8b pos = 1; pos <= p.N; ++pos)
    ideal(1, ideal(2, pos)) = pos;
  const std::int64_t best = factor_entries(p, ideal);
  model m;
  m.sizes = {A, B};
  m.links = {1, 2};
  for (i8b isort = 1; isort <= 6; ++isort) {
    error_handler eh;
    const farray2<i8b> found = order(eh, p, m, isort);
    ASSERT_FALSE(eh.terminate) << "method " << isort << ": " << eh.eht_last_message();
    ASSERT_TRUE(valid_order(found, p.N, p.NDENSE)) << "method " << isort;
    EXPECT_LE(factor_entries(p, found), best + best / 4) << "method " << isort << " against " << best;
  }
}

} // namespace
} // namespace k7veorb_test
} // namespace ondrel
