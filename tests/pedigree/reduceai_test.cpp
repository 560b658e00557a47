// The A-inverse reduced to retained identities, against dense LAPACK computations written here: the
// inverse of A (tabular method) over the retained identities, or, with genetic groups, the Schur
// complement of the dense A-inverse; the stored pattern against the pairs joined through absorbed
// identities; the renumbering; the edge cases and failures.
#include "../api/dense_reml_oracle.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/text_compare.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/k7vain.hpp"
#include "pedigree/reduceai.hpp"
#include "pedigree_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace ondrel {
namespace reduceai_test {
namespace {

using testing_support::kernel_pedigree;
using testing_support::random_pedigree;
using testing_support::random_pedigree_options;

// Messages are numbered from 1. A match needs both the text, compared by equal_trimmed, and the
// exact message type, so a continuation line must be looked up as ehs_continuation and not under
// the type of the message it continues.
bool has(const error_handler &eh, const std::string &text, i8b etype) {
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (equal_trimmed(eh.msg(i).message, text) && eh.msg(i).etype == etype)
      return true;
  return false;
}

// The A-inverse of a kernel pedigree as the pedigree step stores it.
struct stored {
  // Packed by rows of the lower triangle: LAINV(i) counts the values stored before row i, the
  // column of value q is LAINV(n + q), and each row ends with its diagonal.
  ainv_mtx entry;
  // After a successful reduction rows 2 and 3 change meaning: (2, new code) holds the old code and
  // (3, old code) the new one, so sires and dams can no longer be read here.
  farray2<i8b> parents; // retain flag, sire, dam
  i8b n = 0;
};

// Runs the two kernels in their required order: k7vaig builds the linked list `work`, the
// inbreeding coefficients and the log-determinant, then k7vaip packs the list into the entry. The
// retain flags start at 0, so a caller must set the ones it wants before reducing.
stored store_ainverse(const kernel_pedigree &p, i8b groups = 0) {
  stored s;
  error_handler eh;
  sparse_mtx_llist work;
  farray1<wp> F, out(1, p.n);
  F.allocate(0, p.n, 0.0);
  wp logdet = 0.0;
  // k7vaig gets a copy of the group count that it can write to, and the check below makes sure it
  // comes back unchanged.
  i8b G = groups, failure = 0;
  k7vaig(eh, p.n, work, p.ped, logdet, 0.0, false, false, 0.0, false, false, 0.0, G, 0.0, F, failure, p.sex);
  EXPECT_EQ(failure, 0);
  EXPECT_EQ(G, groups);
  // F starts at index 0 while k7vaip is given an array running from 1, so the coefficients of the
  // real identities are copied across.
  farray1<wp> inF(1, p.n);
  for (i8b k = 1; k <= p.n; ++k)
    inF(k) = F(k);
  k7vaip(eh, s.entry, work, p.n, inF, out, 0.0);
  s.entry.name = "NRM";
  s.entry.ldet = logdet;
  s.entry.ngroups = groups;
  s.entry.thrlev = groups;
  EXPECT_FALSE(eh.terminate);
  s.n = p.n;
  s.parents.allocate(1, 3, 1, p.n);
  for (i8b k = 1; k <= p.n; ++k) {
    s.parents(1, k) = 0;
    s.parents(2, k) = p.ped(2, k);
    s.parents(3, k) = p.ped(3, k);
  }
  return s;
}

// The lower triangle of an entry as (row, column) -> value.
std::map<std::pair<i8b, i8b>, wp> cells(const ainv_mtx &e) {
  std::map<std::pair<i8b, i8b>, wp> c;
  const i8b n = e.nrow;
  for (i8b i = 1; i <= n; ++i) {
    // The last row has no following row start: LAINV(n + 1) is already the first column index, so
    // its end is taken from nnz.
    const i8b last = i < n ? e.LAINV(i + 1) : e.nnz;
    i8b previous = 0;
    // The offset counts the values before the row, hence the + 1. Strictly ascending columns also
    // rule out a pair stored twice, and a row that is empty or lacks its diagonal fails the check
    // after the loop.
    for (i8b q = e.LAINV(i) + 1; q <= last; ++q) {
      const i8b j = e.LAINV(n + q);
      EXPECT_GT(j, previous) << "row " << i << " not ascending";
      previous = j;
      c[{i, j}] += e.AINV(q);
    }
    EXPECT_EQ(previous, i) << "row " << i << " does not end with its diagonal";
  }
  return c;
}

// Pairs of retained identities (old codes) joined directly or through absorbed ones, and the diagonal.
std::set<std::pair<i8b, i8b>> joined(const std::map<std::pair<i8b, i8b>, wp> &full, i8b n,
                                     const std::vector<bool> &kept) {
  // Union-find over the old codes, starting with each code as its own root. Only absorbed codes
  // are ever merged, so each root stands for one connected group of absorbed identities.
  std::vector<i8b> root(static_cast<std::size_t>(n + 1));
  std::iota(root.begin(), root.end(), 0);
  const auto find = [&](i8b x) {
    // Each step points x at its grandparent, which shortens the path for later searches.
    while (root[static_cast<std::size_t>(x)] != x)
      x = root[static_cast<std::size_t>(x)] =
          root[static_cast<std::size_t>(root[static_cast<std::size_t>(x)])];
    return x;
  };
  std::set<std::pair<i8b, i8b>> pairs;
  for (const auto &[ij, v] : full) {
    const auto [i, j] = ij;
    // A diagonal cell of an absorbed identity also comes here and merges it with itself, which
    // changes nothing. The value is ignored throughout: a stored zero still counts as a link.
    if (!kept[static_cast<std::size_t>(i)] && !kept[static_cast<std::size_t>(j)])
      root[static_cast<std::size_t>(find(i))] = find(j);
    if (kept[static_cast<std::size_t>(i)] && kept[static_cast<std::size_t>(j)])
      pairs.insert({i, j});
  }
  std::map<i8b, std::set<i8b>> border; // absorbed component -> retained neighbours
  // This needs a second pass, because the roots are final only once all absorbed pairs have been
  // merged; a border filled earlier could split one group over two roots.
  for (const auto &[ij, v] : full) {
    const auto [i, j] = ij;
    if (kept[static_cast<std::size_t>(i)] != kept[static_cast<std::size_t>(j)]) {
      const i8b a = kept[static_cast<std::size_t>(i)] ? j : i, r = kept[static_cast<std::size_t>(i)] ? i : j;
      border[find(a)].insert(r);
    }
  }
  // Absorbing a group links all its retained neighbours with one another. If only 4 of the small
  // pedigree below were absorbed, its neighbours 1, 2, 3, 5 and 6 would give all 15 lower-triangle
  // pairs, diagonals included.
  for (const auto &[c, rs] : border)
    for (const i8b a : rs) {
      for (const i8b b : rs) {
        if (b <= a)
          pairs.insert({a, b});
      }
    }
  return pairs;
}

struct reduction_case {
  unsigned seed;
  i8b n;
  double fraction; // retained
  // Groups take the codes 1 to groups, are counted in n, and are retained whatever their flag
  // says.
  i8b groups;
  double selfing;
};

// Every stored value against the dense oracle within 1e-10, the log-determinant, the structural
// pattern and the renumbering.
TEST(Reduceai, AgreesWithTheDenseInverseOverTheRetained) {
  const std::vector<reduction_case> cases = {
      {1, 200, 0.10, 0, 0.0},  {2, 300, 0.35, 0, 0.05}, {3, 400, 0.60, 0, 0.0},
      {4, 250, 0.25, 0, 0.10}, {5, 300, 0.50, 3, 0.0},  {6, 200, 0.15, 2, 0.05},
  };
  for (const reduction_case &c : cases) {
    SCOPED_TRACE(c.seed);
    random_pedigree_options o;
    o.n = c.n;
    o.groups = c.groups;
    o.selfing = c.selfing;
    o.window = 40;
    const kernel_pedigree p = random_pedigree(c.seed, o);
    stored s = store_ainverse(p, c.groups);
    const std::map<std::pair<i8b, i8b>, wp> full = cells(s.entry);
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<bool> kept(static_cast<std::size_t>(c.n + 1), false);
    // The leading 0 makes old_of[k] the old code of new code k, counted from 1; m below leaves it
    // out.
    std::vector<i8b> old_of{0}, absorbed;
    for (i8b k = 1; k <= c.n; ++k) {
      // Only the flag 1 retains an identity. The others get -1 or 0 at random, to show that both
      // are absorbed alike.
      s.parents(1, k) = u(rng) < c.fraction ? 1 : (u(rng) < 0.5 ? -1 : 0);
      kept[static_cast<std::size_t>(k)] = k <= c.groups || s.parents(1, k) == 1;
      (kept[static_cast<std::size_t>(k)] ? old_of : absorbed).push_back(k);
    }
    const int m = static_cast<int>(old_of.size()) - 1;
    // Taken before the call, which overwrites the entry's log-determinant; the oracle with groups
    // needs the full one.
    const wp ldet_full = s.entry.ldet;

    error_handler eh;
    bool reduce = true;
    i8b n = c.n;
    // n, the parent table, the entry and `reduce` are all both input and output: on success n
    // becomes the number retained. The empty last argument is the function that names an identity
    // in messages.
    reduceai(eh, n, s.parents, s.entry, reduce, c.groups, {});
    ASSERT_FALSE(eh.terminate);
    ASSERT_TRUE(reduce);
    ASSERT_EQ(n, m);
    EXPECT_EQ(s.entry.nrow, m);
    EXPECT_EQ(*s.entry.name, "NRM");
    EXPECT_EQ(s.entry.ngroups, c.groups);
    EXPECT_EQ(s.entry.thrlev, c.groups);
    // Renumbering: retained from the front, absorbed from the back, both in old-code order.
    for (int k = 1; k <= m; ++k) {
      EXPECT_EQ(s.parents(3, old_of[static_cast<std::size_t>(k)]), k);
      EXPECT_EQ(s.parents(2, k), old_of[static_cast<std::size_t>(k)]);
    }
    // With n = 6 and only 5 and 6 retained, these become 1 and 2, while the absorbed 1, 2, 3, 4
    // become 6, 5, 4, 3.
    for (std::size_t a = 0; a < absorbed.size(); ++a) {
      EXPECT_EQ(s.parents(3, absorbed[a]), c.n - static_cast<i8b>(a));
      EXPECT_EQ(s.parents(2, c.n - static_cast<i8b>(a)), absorbed[a]);
    }

    // The oracle.
    oracle::matrix expected(m, m);
    double expected_ldet = 0.0;
    if (c.groups == 0) {
      // Without groups the expected result is simply the inverse of A's block over the retained
      // identities, and its log-determinant is that of the block. Codes count from 1 and the
      // oracle's matrices from 0.
      const std::vector<std::vector<wp>> A = testing_support::tabular_A(p);
      oracle::matrix Arr(m, m);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
          Arr(i, j) = A[old_of[i + 1]][old_of[j + 1]];
      const oracle::cholesky ch(Arr);
      expected = ch.inverse();
      expected_ldet = ch.logdet;
    } else {
      // S = M_rr - M_ra M_aa^-1 M_ar, and ln|A| + ln|M_aa|.
      const int na = static_cast<int>(absorbed.size());
      // One array serves two separate numberings from 0, since a code is either retained or
      // absorbed and never both.
      std::vector<int> pos(static_cast<std::size_t>(c.n + 1));
      for (int k = 1; k <= m; ++k)
        pos[static_cast<std::size_t>(old_of[k])] = k - 1;
      for (int a = 0; a < na; ++a)
        pos[static_cast<std::size_t>(absorbed[a])] = a;
      oracle::matrix Maa(na, na), Mar(na, m);
      for (const auto &[ij, v] : full) {
        const auto [i, j] = ij;
        const bool ki = kept[static_cast<std::size_t>(i)], kj = kept[static_cast<std::size_t>(j)];
        const int pi = pos[static_cast<std::size_t>(i)], pj = pos[static_cast<std::size_t>(j)];
        if (ki && kj) {
          expected(pi, pj) += v;
          // Only the lower triangle is stored, so an off-diagonal value is mirrored; the diagonal
          // must be added once only.
          if (i != j)
            expected(pj, pi) += v;
        } else if (!ki && !kj) {
          Maa(pi, pj) += v;
          if (i != j)
            Maa(pj, pi) += v;
        } else {
          // Mar has absorbed rows and retained columns, so the indices swap when the retained
          // identity is the row of the stored cell.
          ki ? Mar(pj, pi) += v : Mar(pi, pj) += v;
        }
      }
      const oracle::cholesky ch(Maa);
      const oracle::matrix X = ch.solve(Mar);
      const oracle::matrix update = oracle::multiply(Mar, X, true);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
          expected(i, j) -= update(i, j);
      expected_ldet = ldet_full + ch.logdet;
    }
    // The tolerance is relative for log-determinants above 1 in size and absolute below, so a
    // value near zero does not demand impossible precision.
    EXPECT_NEAR(s.entry.ldet, expected_ldet, 1e-10 * std::max(1.0, std::abs(expected_ldet)));

    const std::map<std::pair<i8b, i8b>, wp> reduced = cells(s.entry);
    // cells() adds up repeated pairs, so equal counts show that each pair is stored once.
    EXPECT_EQ(s.entry.nnz, static_cast<i8b>(reduced.size()));
    std::set<std::pair<i8b, i8b>> pattern;
    for (const auto &[ij, v] : reduced) {
      // Retained identities keep their relative order, so mapped back to old codes a
      // lower-triangle pair stays in the lower triangle and can be compared with joined().
      pattern.insert({old_of[ij.first], old_of[ij.second]});
      EXPECT_NEAR(v, expected(ij.first - 1, ij.second - 1), 1e-10) << ij.first << "," << ij.second;
    }
    EXPECT_EQ(pattern, joined(full, c.n, kept));
    // Off the pattern the inverse is zero.
    for (int i = 1; i <= m; ++i) {
      for (int j = 1; j <= i; ++j) {
        if (!reduced.count({i, j})) {
          EXPECT_NEAR(expected(i - 1, j - 1), 0.0, 1e-10) << i << "," << j;
        }
      }
    }
  }
}

// A pedigree of three generations: founders 1 2 3, 4 = 1 x 2, 5 = 4 x 3, 6 = 4 x 3.
kernel_pedigree small_pedigree() {
  return kernel_pedigree::of({{0, 0}, {0, 0}, {0, 0}, {1, 2}, {4, 3}, {4, 3}});
}

TEST(Reduceai, EdgeCases) {
  // Nothing retained (the flags -1 and 0): the notice, the flag cleared, nothing changed.
  {
    stored s = store_ainverse(small_pedigree());
    // A flag of -1 beside the zeros still leaves nobody retained, as only 1 counts.
    s.parents(1, 2) = -1;
    const std::vector<wp> before(s.entry.AINV.data(), s.entry.AINV.data() + s.entry.nnz);
    error_handler eh;
    bool reduce = true;
    i8b n = 6;
    reduceai(eh, n, s.parents, s.entry, reduce, 0, {});
    EXPECT_FALSE(eh.terminate);
    EXPECT_FALSE(reduce);
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(has(eh, "reducing the inverse relationship matrix would result in zero", ehs_notice));
    EXPECT_TRUE(has(eh, "individuals being used. No reduction will therefore be done", ehs_continuation));
    EXPECT_EQ(std::vector<wp>(s.entry.AINV.data(), s.entry.AINV.data() + s.entry.nnz), before);
    // Identity 5 still shows its parents 4 and 3, so the table has not been turned into a
    // renumbering.
    EXPECT_EQ(s.parents(2, 5), 4);
    EXPECT_EQ(s.parents(3, 5), 3);
  }
  // All retained: the same values and log-determinant, the identity renumbering.
  {
    stored s = store_ainverse(small_pedigree());
    for (i8b k = 1; k <= 6; ++k)
      s.parents(1, k) = 1;
    const auto before = cells(s.entry);
    const wp ldet = s.entry.ldet;
    error_handler eh;
    bool reduce = true;
    i8b n = 6;
    reduceai(eh, n, s.parents, s.entry, reduce, 0, {});
    EXPECT_FALSE(eh.terminate);
    EXPECT_TRUE(reduce);
    EXPECT_EQ(n, 6);
    // Compared exactly, without a tolerance: with nothing to absorb no arithmetic may touch the
    // values.
    EXPECT_EQ(cells(s.entry), before);
    EXPECT_EQ(s.entry.ldet, ldet);
    for (i8b k = 1; k <= 6; ++k) {
      EXPECT_EQ(s.parents(2, k), k);
      EXPECT_EQ(s.parents(3, k), k);
    }
  }
  // One absorbed leaf (6): its parents' block loses its contribution; the rest is A-inverse of 1..5.
  {
    // Identity 6 has diagonal 2 and -1 with each of its parents 3 and 4. Absorbing it subtracts
    // (-1)(-1)/2 = 0.5 from each cell of the parents' block, so the diagonal of 4 goes from 3 to
    // 2.5. The log-determinant of A gains ln 2, from 3 ln 0.5 to 2 ln 0.5.
    stored s = store_ainverse(small_pedigree());
    for (i8b k = 1; k <= 5; ++k)
      s.parents(1, k) = 1;
    error_handler eh;
    bool reduce = true;
    i8b n = 6;
    reduceai(eh, n, s.parents, s.entry, reduce, 0, {});
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(n, 5);
    const stored five = store_ainverse(kernel_pedigree::of({{0, 0}, {0, 0}, {0, 0}, {1, 2}, {4, 3}}));
    const auto got = cells(s.entry), want = cells(five.entry);
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[ij, v] : want)
      EXPECT_NEAR(got.at(ij), v, 1e-12) << ij.first << "," << ij.second;
    EXPECT_NEAR(s.entry.ldet, five.entry.ldet, 1e-12);
    EXPECT_EQ(s.parents(3, 6), 6);
    EXPECT_EQ(s.parents(2, 6), 6);
  }
}

// Failures leave the entry, n and the parent table as they were.
TEST(Reduceai, FailuresChangeNothing) {
  // The parent rows are compared with the pedigree itself, since a renumbering begun before the
  // failure would overwrite sires and dams.
  const auto unchanged = [](const stored &s, const std::vector<wp> &values, i8b n) {
    EXPECT_EQ(n, 6);
    EXPECT_EQ(s.entry.nrow, 6);
    EXPECT_EQ(std::vector<wp>(s.entry.AINV.data(), s.entry.AINV.data() + s.entry.nnz), values);
    const kernel_pedigree p = small_pedigree();
    for (i8b k = 1; k <= 6; ++k) {
      EXPECT_EQ(s.parents(2, k), p.ped(2, k));
      EXPECT_EQ(s.parents(3, k), p.ped(3, k));
    }
  };
  for (const int what : {0, 1, 2, 3}) {
    SCOPED_TRACE(what);
    stored s = store_ainverse(small_pedigree());
    // Retaining 5 and 6 leaves 1 to 4 to absorb, so the run has real elimination work in which to
    // fail.
    s.parents(1, 5) = 1;
    s.parents(1, 6) = 1;
    if (what == 1) {
      // Absorbing 4 divides by its diagonal: made negative, the pivot is refused.
      const i8b last = s.entry.LAINV(5);
      s.entry.AINV(last) = -2.0;
    }
    // Copied after the diagonal was altered, so the comparison is with what reduceai received.
    const std::vector<wp> values(s.entry.AINV.data(), s.entry.AINV.data() + s.entry.nnz);
    error_handler eh;
    bool reduce = true;
    // Case 3 passes an n that disagrees with the 6 rows of the entry, which must be refused as an
    // internal error.
    i8b n = what == 3 ? 5 : 6;
    if (what == 0)
      test_hooks::fail_guarded_allocation(what);
    if (what == 2)
      test_hooks::fail_guarded_allocation(1);
    reduceai(eh, n, s.parents, s.entry, reduce, 0, [](i8b code) { return "id" + std::to_string(code); });
    // Cleared before anything else allocates, so that an armed failure cannot reach the next
    // case's setup.
    test_hooks::reset();
    EXPECT_TRUE(eh.terminate);
    if (what == 0 || what == 2) {
      EXPECT_EQ(eh.terminate_code, ehc_alloc_fail);
    }
    if (what == 1) {
      // The pivot is reported as exactly the -2 put in, so no earlier absorption had changed it,
      // and the identity is named through the function passed in, by its old code.
      EXPECT_TRUE(has(
          eh, "reducing the inverse relationship matrix failed: pivot -0.200000000000000E+01 of identity id4",
          ehs_error));
    }
    if (what == 3) {
      EXPECT_TRUE(has(eh, "unexpected value for NAN, observed = 5, expected = 6", ehs_internal));
      EXPECT_TRUE(has(eh, "or unexpected type for AMX, observed = 7, expected = 7", ehs_continuation));
      // This case went in with 5, while the shared check expects 6.
      n = 6;
    }
    unchanged(s, values, n);
  }
}

} // namespace
} // namespace reduceai_test
} // namespace ondrel
