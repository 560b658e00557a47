// Log-determinants of user-inverted relationship matrices: the dense and the sparse form against LAPACK
// determinants of the same matrices, their pivot counts, the choice between them, the notes, and the
// sparse form on a pedigree's A-inverse against the A-inverse engine's log|A|.
#include "engine/structures/giv_log_det.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "json_access/sort_utilities.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vain.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace giv_log_det_test {
namespace {

using test::at;
using test::dense;

// The lower triangle by rows of a dense matrix, off-diagonal zeros left out.
struct triangle {
  i8b n = 0;
  // row_end starts with a 0, so row i holds the 1-based positions row_end[i - 1] + 1 to row_end[i]
  // of columns and values. The matrix [2 0.5; 0.5 3] gives columns 1, 1, 2 and row_end 0, 1, 3.
  std::vector<i8b> row_end{0}, columns;
  std::vector<wp> values;
  static triangle of(const dense &a, i8b n) {
    triangle t;
    t.n = n;
    for (i8b i = 1; i <= n; ++i) {
      // Stopping at j = i puts the diagonal last in its row, and it is stored even when it is
      // zero. The log-determinant routines need this layout: a row that ends on another column is
      // an internal error.
      for (i8b j = 1; j <= i; ++j)
        if (j == i || at(a, n, i, j) != 0.0) {
          t.columns.push_back(j);
          t.values.push_back(at(a, n, i, j));
        }
      t.row_end.push_back(static_cast<i8b>(t.columns.size()));
    }
    return t;
  }
  // Bounds 0 to n, so that ends()(i - 1) and ends()(i) bracket row i without a special case for
  // the first row.
  fspan1<const i8b> ends() const { return fspan1<const i8b>(row_end.data(), 0, n); }
};

// The counts start at -1, which no expected count equals, so a routine that leaves them unset
// cannot pass for one that found zero.
struct outcome {
  error_handler eh;
  wp ldet = 0.0;
  i8b sing = -1, neg = -1;
};

enum class form { dense_form, sparse_form, chosen };

// Runs one form directly, or lets k7vld7 choose between them. The arguments are the same in all
// three calls, so a test can compare the forms on one triangle.
void log_det(form f, const triangle &t, outcome &o) {
  switch (f) {
  case form::dense_form:
    k7vld7_ib::l_dense_form(o.eh, t.n, t.values, t.ends(), t.columns, o.ldet, o.sing, o.neg);
    break;
  case form::sparse_form:
    k7vld7_ib::l_alt_not_dense_form(o.eh, t.n, t.values, t.ends(), t.columns, o.ldet, o.sing, o.neg);
    break;
  case form::chosen:
    k7vld7(o.eh, t.n, t.values, t.ends(), t.columns, o.ldet, o.sing, o.neg);
    break;
  }
}

// A random sparse symmetric matrix with the given diagonal signs, diagonally dominant, so that its
// inertia is the signs' and it is well conditioned.
dense sparse_matrix(std::mt19937 &rng, i8b n, double density, const std::vector<int> &signs) {
  // One generator runs through all the matrices of a test, so a case added in front changes the
  // matrices of the cases after it.
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  dense a(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j < i; ++j)
      if (p(rng) < density)
        at(a, n, i, j) = at(a, n, j, i) = u(rng);
  // The diagonal of row i is still zero when the row is summed, so s is 1 plus the absolute
  // off-diagonals. Each Gershgorin disc then has centre s or -s and radius s - 1, which keeps the
  // eigenvalues at least 1 away from zero and gives as many negative ones as there are negative
  // signs.
  for (i8b i = 1; i <= n; ++i) {
    double s = 1.0;
    for (i8b j = 1; j <= n; ++j)
      s += std::fabs(at(a, n, i, j));
    at(a, n, i, i) = signs[static_cast<std::size_t>(i - 1)] * s;
  }
  return a;
}

// Rows and columns i and j made equal copies of a definite matrix of order n - 1: singular, rank n - 1.
dense with_equal_rows(const dense &b, i8b n, i8b i, i8b j) {
  // Row i is read as row j, and indices above i move down by one because b lacks that row. With i
  // = 17 and j = 63, both 17 and 63 map to 62, 64 maps to 63 and 16 stays 16. i and j must differ.
  auto map = [&](i8b r) { // index into b (order n - 1)
    const i8b s = r == i ? j : r;
    return s > i ? s - 1 : s;
  };
  dense a(static_cast<std::size_t>(n * n));
  for (i8b r = 1; r <= n; ++r)
    for (i8b s = 1; s <= n; ++s)
      at(a, n, r, s) = at(b, n - 1, map(r), map(s));
  return a;
}

// Exactly the requested number of entries is -1, at shuffled positions; negative must lie between
// 0 and n.
std::vector<int> signs(i8b n, i8b negative, std::mt19937 &rng) {
  std::vector<int> s(static_cast<std::size_t>(n), 1);
  std::fill(s.begin(), s.begin() + negative, -1);
  std::shuffle(s.begin(), s.end(), rng);
  return s;
}

TEST(GivLogDet, BothFormsMatchLapackWithTheSameCounts) {
  std::mt19937 rng(31);
  // The expected counts are stored with each matrix, since LAPACK's determinant supplies the
  // logarithm alone.
  struct fixture {
    std::string label;
    dense a;
    i8b n, singular, negative;
    double oracle;
  };
  std::vector<fixture> cases;
  for (const i8b n : {1, 7, 60, 400}) {
    // The large order gets a lower density: at n = 400 about 2400 of the 79800 off-diagonal pairs
    // are filled, which leaves the sparse form real zeros to exploit.
    const dense a = sparse_matrix(rng, n, n > 100 ? 0.03 : 0.2, signs(n, 0, rng));
    cases.push_back({"definite", a, n, 0, 0, test::log_abs_det(a, n)});
  }
  for (const i8b n : {8, 200}) {
    // n / 4 makes 2 of 8 and 50 of 200 pivots negative. By Sylvester's law of inertia the count
    // does not depend on the symmetric order of elimination.
    const dense a = sparse_matrix(rng, n, 0.05, signs(n, n / 4, rng));
    cases.push_back({"indefinite", a, n, 0, n / 4, test::log_abs_det(a, n)});
  }
  {
    const i8b n = 90;
    const dense b = sparse_matrix(rng, n - 1, 0.05, signs(n - 1, 0, rng));
    const dense a = with_equal_rows(b, n, 17, 63);
    // Whichever of the two equal rows is eliminated last has a zero pivot, which is skipped. The
    // remaining pivots are those of b up to a reordering, so the expected value is log|b| and not
    // minus infinity.
    cases.push_back({"singular", a, n, 1, 0, test::log_abs_det(b, n - 1)});
  }
  for (const fixture &c : cases)
    for (form f : {form::dense_form, form::sparse_form}) {
      SCOPED_TRACE(c.label + " n=" + std::to_string(c.n) + (f == form::dense_form ? " dense" : " sparse"));
      outcome o;
      log_det(f, triangle::of(c.a, c.n), o);
      ASSERT_FALSE(o.eh.terminate);
      // The tolerance is relative once the logarithm exceeds 1 in size and absolute below that,
      // where a relative one would become too tight.
      EXPECT_NEAR(o.ldet, c.oracle, 1e-10 * std::max(1.0, std::fabs(c.oracle)));
      EXPECT_EQ(o.sing, c.singular);
      EXPECT_EQ(o.neg, c.negative);
    }
}

// 100 rows with 1001 stored elements take the dense form, with 1000 the sparse one; an isolated pivot
// of 1e-8 tells them apart (accepted by the dense form, skipped as singular by the sparse one).
TEST(GivLogDet, FormChosenByOrderAndFill) {
  for (const i8b stored : {1001, 1000}) {
    const i8b n = 100;
    dense a(static_cast<std::size_t>(n * n), 0.0);
    for (i8b i = 1; i <= n; ++i)
      at(a, n, i, i) = 10.0;
    at(a, n, 1, 1) = 1e-8;
    // The 100 diagonals are always stored, which leaves 901 or 900 off-diagonals to place.
    i8b extra = stored - n;
    // Starting at row 3 and column 2 keeps row 1 isolated, so its pivot is exactly 1e-8. Row i
    // takes i - 2 elements; rows 3 to 43 hold 861, and row 44 takes the last 40 or 39.
    for (i8b i = 3; i <= n && extra > 0; ++i)
      for (i8b j = 2; j < i && extra > 0; ++j, --extra)
        at(a, n, i, j) = at(a, n, j, i) = 0.01;
    const triangle t = triangle::of(a, n);
    ASSERT_EQ(static_cast<i8b>(t.columns.size()), stored);
    outcome o;
    log_det(form::chosen, t, o);
    ASSERT_FALSE(o.eh.terminate);
    const bool dense_form = stored == 1001;
    EXPECT_EQ(o.sing, dense_form ? 0 : 1);
    const double oracle = test::log_abs_det(a, n);
    // The sparse form leaves the skipped pivot out of the sum. log(1e-8) is about -18.42, so its
    // result lies 18.42 above the full log-determinant.
    EXPECT_NEAR(o.ldet, dense_form ? oracle : oracle - std::log(1e-8), 1e-9);
    if (dense_form) {
      EXPECT_EQ(o.eh.message_count, 0);
    } else {
      ASSERT_EQ(o.eh.message_count, 1);
      // The note is built from the computed value itself, so this checks wording and rounding to
      // six decimals; the value was checked above.
      char text[64];
      std::snprintf(text, sizeof text, "%.6f", o.ldet);
      EXPECT_EQ(o.eh.msg(1).message, "GIV matrix of order 100 has LogDet " + std::string(text) +
                                         ", 0 negative pivots and 1 singularities");
      EXPECT_EQ(o.eh.msg(1).etype, ehs_note);
    }
  }
}

TEST(GivLogDet, NegativePivotNoteAndItsContinuation) {
  dense a(9, 0.0);
  at(a, 3, 1, 1) = 2.0;
  at(a, 3, 2, 2) = -3.0;
  at(a, 3, 3, 3) = 4.0;
  outcome o;
  log_det(form::chosen, triangle::of(a, 3), o);
  // The logarithm is taken of absolute pivots: ln 2 + ln 3 + ln 4 = ln 24 = 3.178054. The sign of
  // -3 shows up in the negative count alone.
  EXPECT_NEAR(o.ldet, std::log(24.0), 1e-14);
  ASSERT_EQ(o.eh.message_count, 2);
  EXPECT_EQ(o.eh.msg(1).message,
            "GIV matrix of order 3 has LogDet 3.178054, 1 negative pivots and 0 singularities");
  EXPECT_EQ(o.eh.msg(2).message,
            "negative pivots may result in a non-positive definite AI matrix and poor convergence");
  EXPECT_EQ(o.eh.msg(2).etype, ehs_continuation);
}

TEST(GivLogDet, LargeDiagonalTakesTheSparseForm) {
  const i8b n = 50000;
  // The triangle is filled by hand because triangle::of needs the dense matrix, which at this
  // order would be 2.5e9 doubles. With one element per row, row i ends at position i.
  triangle t;
  t.n = n;
  double want = 0.0;
  for (i8b i = 1; i <= n; ++i) {
    // Multiples of 1000 are tiny, other multiples of 7 are negative, and the sizes run from 1 to
    // 13: i = 7 gives -8, i = 13 gives 1 and i = 1000 gives 1e-9.
    const double d = i % 1000 == 0 ? 1e-9 : (i % 7 == 0 ? -1.0 : 1.0) * (1.0 + static_cast<double>(i % 13));
    t.columns.push_back(i);
    t.values.push_back(d);
    t.row_end.push_back(i);
    // This cut merely separates the 1e-9 entries from those of size 1 or more.
    if (std::fabs(d) > 1e-7)
      want += std::log(std::fabs(d));
  }
  outcome o;
  log_det(form::chosen, t, o);
  ASSERT_FALSE(o.eh.terminate);
  EXPECT_NEAR(o.ldet, want, 1e-9 * std::fabs(want));
  EXPECT_EQ(o.sing, 50);
  // Multiples of 7000 are tiny instead of negative, so they are taken off: 7142 - 7 = 7135.
  EXPECT_EQ(o.neg, n / 7 - n / 7000);
}

TEST(GivLogDet, MalformedInputIsAnErrorNotAResult) {
  dense a(4, 0.0);
  at(a, 2, 1, 1) = 2.0;
  at(a, 2, 2, 1) = at(a, 2, 1, 2) = 0.5;
  at(a, 2, 2, 2) = 3.0;
  struct bad_case {
    std::string label;
    // Each spoiler changes one entry of a triangle holding values 2, 0.5, 3 and columns 1, 1, 2:
    // row 2 ends at its off-diagonal, its last column becomes 1, or its off-diagonal becomes NaN.
    std::function<void(triangle &)> spoil;
    i8b etype;
  };
  const std::vector<bad_case> cases = {
      {"columns end before the last diagonal", [](triangle &t) { t.row_end[2] = 2; }, ehs_internal},
      {"a row without its diagonal last", [](triangle &t) { t.columns[2] = 1; }, ehs_internal},
      {"a value that is not finite", [](triangle &t) { t.values[1] = NAN; }, ehs_error},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.label);
    // Rebuilt for each case, so that one spoiled entry does not carry over into the next.
    triangle t = triangle::of(a, 2);
    c.spoil(t);
    outcome o;
    log_det(form::chosen, t, o);
    EXPECT_TRUE(o.eh.terminate);
    EXPECT_EQ(o.eh.msg(1).etype, c.etype);
    // The message is fixed for the two layout errors; for the non-finite value the test checks the
    // type alone.
    if (c.etype == ehs_internal) {
      EXPECT_EQ(o.eh.msg(1).message, "issue calculating the log determinant");
    }
  }
}

TEST(GivLogDet, DenseStoredFormCountsSingularRowsAndWarnsOnce) {
  std::mt19937 rng(32);
  const i8b n = 9;
  const dense b = sparse_matrix(rng, n - 1, 0.5, signs(n - 1, 0, rng));
  const dense a = with_equal_rows(b, n, 2, 5);
  const std::vector<wp> p = test::pack_lower(a, n);
  // One handler serves all three calls, so its message count accumulates: 0 after the singular
  // matrix, then 1 after two calls with negative pivots.
  error_handler eh;
  wp ld = 0.0;
  i8b sing = -1;
  k7vvsd9(eh, n, p, ld, sing);
  EXPECT_EQ(sing, 1);
  EXPECT_NEAR(ld, test::log_abs_det(b, n - 1), 1e-10);
  EXPECT_EQ(eh.message_count, 0);
  const dense c = sparse_matrix(rng, n, 0.5, signs(n, 2, rng));
  const std::vector<wp> q = test::pack_lower(c, n);
  // The second call must still return the full result although it adds no second warning.
  for (int call = 0; call < 2; ++call) {
    k7vvsd9(eh, n, q, ld, sing);
    EXPECT_NEAR(ld, test::log_abs_det(c, n), 1e-10);
    EXPECT_EQ(sing, 0);
  }
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "GIV matrix not positive definite: Negative pivots ");
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
}

TEST(GivLogDet, RealIndexSort) {
  std::vector<i8b> index(3);
  sortrx(3, std::vector<wp>{3.0, 1.0, 2.0}, index);
  // The index is 1-based and lists positions in ascending order of key: position 2 holds 1.0,
  // position 3 holds 2.0 and position 1 holds 3.0.
  EXPECT_EQ(index, (std::vector<i8b>{2, 3, 1}));
  std::vector<i8b> ties(12);
  sortrx(12, std::vector<wp>(12, 5.0), ties);
  // The order among equal keys is left open; sorting the index shows merely that each position
  // from 1 to 12 occurs once.
  std::vector<i8b> sorted = ties;
  std::sort(sorted.begin(), sorted.end());
  std::vector<i8b> all(12);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(sorted, all);
  std::mt19937 rng(33);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  std::vector<wp> keys(5000);
  for (auto &k : keys)
    k = u(rng);
  std::vector<i8b> ix(5000);
  sortrx(5000, keys, ix);
  for (std::size_t k = 1; k < ix.size(); ++k)
    EXPECT_LE(keys[static_cast<std::size_t>(ix[k - 1] - 1)], keys[static_cast<std::size_t>(ix[k] - 1)]);
}

// The A-inverse of 10^5 animals in herds with overlapping generations: the sparse form gives minus the
// engine's log|A|.
TEST(GivLogDet, SparseFormOfAPedigreeAInverseIsMinusLogDetA) {
  std::mt19937 rng(34);
  const i8b herds = 500, per_herd = 200, n = herds * per_herd;
  farray2<i8b> ped(1, 3, 1, n);
  for (i8b h = 0; h < herds; ++h)
    for (i8b k = 1; k <= per_herd; ++k) {
      // Numbers run consecutively within a herd and the parents are drawn from lower ones, so
      // parents come before their progeny.
      const i8b id = h * per_herd + k;
      ped(1, id) = id;
      ped(2, id) = ped(3, id) = 0;
      // The first 20 animals of a herd have no parents. From k = 21 on, going back at most 20
      // stays inside the herd: animal 221 of the second herd draws from 201 to 220.
      if (k > 20) {
        std::uniform_int_distribution<i8b> back(1, 20);
        ped(2, id) = id - back(rng);
        i8b d = id - back(rng);
        // When both draws hit the same animal, the second parent is set to 0, unknown, so no
        // animal has one parent twice.
        ped(3, id) = d == ped(2, id) ? 0 : d;
      }
    }
  error_handler eh;
  sparse_mtx_llist list;
  farray2<wp> work(1, 2, 1, n);
  wp logdet_a = 0.0;
  i8b errors = 0;
  k7vain(eh, n, list, ped, n, logdet_a, work, errors);
  ASSERT_FALSE(eh.terminate);
  ainv_mtx entry;
  farray1<wp> in(1, n), out(1, n);
  in.fill(0.0);
  // Called for entry, which holds the A-inverse by rows afterwards; the vector going in is zero
  // and the product is not looked at.
  k7vaip(eh, entry, list, n, in, out, 0.0);
  ASSERT_FALSE(eh.terminate);
  std::vector<i8b> ends(static_cast<std::size_t>(n + 1));
  for (i8b i = 1; i <= n; ++i)
    ends[static_cast<std::size_t>(i - 1)] = entry.LAINV(i);
  // The first n elements of LAINV give the position before each row, which is also the end of the
  // previous one. Adding nnz as the end of row n completes the 0 to n layout that k7vld7 takes;
  // the column numbers follow after those n elements.
  ends[static_cast<std::size_t>(n)] = entry.nnz;
  outcome o;
  k7vld7(o.eh, n, fspan1<const wp>(entry.AINV.data(), 1, entry.nnz), fspan1<const i8b>(ends.data(), 0, n),
         fspan1<const i8b>(entry.LAINV.data() + n, 1, entry.nnz), o.ldet, o.sing, o.neg);
  ASSERT_FALSE(o.eh.terminate);
  // log|A^-1| = -log|A|. The pedigree's A is positive definite, hence no singular and no negative
  // pivots below.
  EXPECT_NEAR(o.ldet, -logdet_a, 1e-8 * std::fabs(logdet_a));
  EXPECT_EQ(o.sing, 0);
  EXPECT_EQ(o.neg, 0);
}

} // namespace
} // namespace giv_log_det_test
} // namespace ondrel
