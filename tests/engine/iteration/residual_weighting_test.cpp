// k7vwvx: W'R⁻¹W and X'R⁻¹W of one residual section against the dense products formed in the test.
#include "engine/iteration/k7vwvx.hpp"

#include "engine/structures/packed_triangle.hpp"

#include "../structures/dense_oracle.hpp"
#include "store_contents.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace ondrel {
namespace residual_weighting_test {
namespace {

using test::at;
using test::dense;

// One section of N = 6 data values over three keys and four equations (1 the response).
struct section_fixture {
  // Six data values split as 2 x 3 in the direct product test and as 3 records x 2 traits in the
  // pattern test, so a change of N breaks both layouts. A nonzero offset shows that value r is
  // looked up at row offset + r, not at r.
  static constexpr i8b N = 6, n_keys = 3, neq = 4, offset = 2;
  error_handler eh;
  ainv_mtxs work, known;
  farray1<linklist> wv, rhs_cells;
  i8b rhs_used = neq, rhs_cursor = 0, rhs_free = 0, rhs_capacity = neq;
  std::vector<double> xv, tri = std::vector<double>(6, 0.0), gammas{1.0, 0.8};
  std::vector<i8b> xc, starts;
  farray2<i8b> STRUC{1, 15, 1, 3}, refs{7, 12, 1, 3}, prefs{1, 6, 1, 2}, table{1, 2, 1, neq};
  farray2<wp> diagnostics{1, offset + N, 1, 4};
  // The same coefficients that go into the sparse stores, kept dense so that the expected products
  // can be summed without the code under test; an entry left out of a store stays zero here.
  dense W = dense(N * n_keys, 0.0), X = dense(N * neq, 0.0); // N x n_keys, N x neq
  wv_section s;

  // The fixed seed gives every fixture the same data, and the draws are consumed in loop order, so
  // adding or moving one changes all the values after it.
  section_fixture() {
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    STRUC.fill(0);
    refs.fill(0);
    prefs.fill(0);
    table.fill(0);
    diagnostics.fill(0.0);
    // Working variables: value 3 has none; the others a few keys each.
    wv.allocate(1, offset + N + 20);
    // Cells 1 to offset + N are the chain heads, one per row; later cells of a chain are taken
    // from above them. At most two extra cells for each value fit well within the 20 spare ones.
    i8b used = offset + N;
    for (i8b r = 1; r <= N; ++r) {
      if (r == 3)
        continue;
      i8b tail = 0;
      for (i8b k = 1; k <= n_keys; ++k) {
        // Leaves gaps in the key pattern: value 1 lacks key 3, value 2 lacks key 2, and value 4
        // holds all three.
        if ((r + k) % 4 == 0)
          continue;
        const double v = u(rng);
        at(W, N, r, k) = v;
        // The first key sits in the value's own row and the following ones are appended. Value 1
        // has key 1 in cell 3 and key 2 in cell 9, with cell 3 linking to cell 9.
        const i8b cell = tail == 0 ? offset + r : ++used;
        wv(cell) = {k, 0, v};
        if (tail != 0)
          wv(tail).next = cell;
        tail = cell;
      }
    }
    // Design: header (column 1, the response), then two or three equations ascending.
    for (i8b r = 1; r <= N; ++r) {
      // The number of entries before the record, which is also the zero-based index of its header
      // in xv and xc.
      starts.push_back(static_cast<i8b>(xc.size()));
      const double y = u(rng);
      at(X, N, r, 1) = y;
      xc.push_back(1);
      xv.push_back(y);
      for (i8b e = 2; e <= neq; ++e) {
        // Even rows lose one equation each: row 2 lacks equation 4, row 4 lacks equation 3 and row
        // 6 lacks equation 2. Odd rows keep all three.
        if (e == 2 + r % 3 && r % 2 == 0)
          continue;
        const double x = e == 2 ? 1.0 : u(rng);
        at(X, N, r, e) = x;
        xc.push_back(e);
        xv.push_back(x);
      }
    }
    xc.push_back(1); // a header that ends the last row
    xv.push_back(0.0);
    rhs_cells.allocate(1, rhs_capacity);
    for (i8b r = 1; r <= N; ++r)
      diagnostics(offset + r, 1) = u(rng);
    // Column 1 holds the residuals. Value 4 has none, and the expected weighted residuals leave it
    // out of their sums.
    diagnostics(offset + 4, 1) = missing_value;
    s.n_values = N;
    s.first_term = 1;
    s.ngamma = 2;
    s.sigma2 = 1.5;
  }

  // Returns the position in the working store, which the tests then write into the reference or
  // pattern tables.
  i8b add_work(const std::vector<double> &values) { return test::add_values(eh, work, values); }

  // The triangle and the equation rows are not cleared here, so products can be compared after the
  // first run of a fixture.
  void run(i8b diag_level = 0) {
    k7vwvx(eh, {fspan1<const wp>(xv), fspan1<const i8b>(xc), fspan1<const i8b>(starts.data(), 1, N)}, wv,
           offset, n_keys, fspan1<wp>(tri),
           equation_row_store{rhs_cells, rhs_used, rhs_cursor, rhs_free, rhs_capacity}, s,
           {.STRUC = STRUC,
            .GAMREF = prefs,
            .STRREF = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = {},
            .known = known,
            .work = work},
           table, diagnostics, diag_level);
  }

  // Gathers the equation rows by (equation, key). A head with column 0 is an empty row, and cells
  // with the same key are added together, so neither the order of a chain nor a repeated key
  // affects the comparison.
  std::map<std::pair<i8b, i8b>, double> rhs() const {
    std::map<std::pair<i8b, i8b>, double> m;
    for (i8b r = 1; r <= neq; ++r)
      if (rhs_cells(r).column != 0)
        for (i8b p = r; p != 0; p = rhs_cells(p).next)
          m[{r, rhs_cells(p).column}] += rhs_cells(p).value;
    return m;
  }

  // The triangle and the equation rows equal W'R⁻¹W and X'R⁻¹W; rows with a negative status get nothing.
  void expect_products(const dense &Rinv) {
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    for (i8b c = 1; c <= n_keys; ++c)
      for (i8b m = 1; m <= c; ++m) {
        double want = 0.0;
        // The full double sum over i and j, with no use of symmetry or sparsity, keeps the
        // expected value independent of how the kernel walks its rows.
        for (i8b i = 1; i <= N; ++i)
          for (i8b j = 1; j <= N; ++j)
            want += at(W, N, i, c) * at(Rinv, N, i, j) * at(W, N, j, m);
        EXPECT_NEAR(tri[static_cast<std::size_t>(packed_index(c, m) - 1)], want, 1e-12) << c << "," << m;
      }
    const auto got = rhs();
    for (i8b e = 1; e <= neq; ++e)
      for (i8b k = 1; k <= n_keys; ++k) {
        double want = 0.0;
        if (table(1, e) >= 0)
          for (i8b i = 1; i <= N; ++i)
            for (i8b j = 1; j <= N; ++j)
              want += at(X, N, i, e) * at(Rinv, N, i, j) * at(W, N, j, k);
        // An absent cell counts as zero, so an excluded equation passes with no cells at all.
        const auto it = got.find({e, k});
        EXPECT_NEAR(it == got.end() ? 0.0 : it->second, want, 1e-12) << "equation " << e << " key " << k;
      }
  }
};

dense diagonal_matrix(const std::vector<double> &d) {
  const i8b n = static_cast<i8b>(d.size());
  dense a(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    at(a, n, i, i) = d[static_cast<std::size_t>(i - 1)];
  return a;
}

TEST(ResidualWeighting, ScaledIdentityAndKnownDiagonalWeights) {
  {
    // σ² θ₂ I: every value weighs 1 / (σ² θ₂); equation 3 takes no right-hand side.
    section_fixture f;
    f.STRUC(1, 1) = 6;
    // Word 4 picks the parameter by its one-based index: 2 is 0.8, so each weight is 1 / (1.5 *
    // 0.8), about 0.833.
    f.STRUC(4, 1) = 2;
    f.s.n_terms = 1;
    f.table(1, 3) = -1;
    f.run(4);
    f.expect_products(diagonal_matrix(std::vector<double>(6, 1.0 / (1.5 * 0.8))));
    EXPECT_EQ(f.diagnostics(f.offset + 1, 2), 0.0); // a scaled identity writes no diagnostics
  }
  {
    // A diagonal known matrix of weights, over σ².
    section_fixture f;
    const std::vector<double> w{1.0, 2.0, 0.5, 3.0, 0.25, 1.5};
    const i8b kp = f.known.amtxs_get_free_pos(f.eh);
    f.known.m(kp).storage_type = storage_diagonal;
    f.known.m(kp).nrow = 6;
    f.known.m(kp).AINV.allocate(1, 6);
    for (i8b i = 1; i <= 6; ++i)
      f.known.m(kp).AINV(i) = w[static_cast<std::size_t>(i - 1)];
    f.STRUC(1, 1) = 6;
    // A negative class names a matrix in the known store by its position.
    f.STRUC(3, 1) = -kp;
    f.s.n_terms = 1;
    f.run();
    std::vector<double> d(w);
    for (double &e : d)
      e /= 1.5;
    f.expect_products(diagonal_matrix(d));
  }
}

TEST(ResidualWeighting, DirectProductRowsDiagnosticsAndTheTableLeftAlone) {
  std::mt19937 rng(7);
  for (const bool identity_first : {false, true}) {
    SCOPED_TRACE(identity_first ? "I2 x R2" : "R1 x R2");
    section_fixture f;
    // R = σ² (R1 ⊗ R2), the terms' inverses served as packed triangles; an identity first term's order
    // (here given as 1) is implied by the others for the call only.
    dense R1 = test::random_matrix(rng, 2, true), R2 = test::random_matrix(rng, 3, true);
    for (i8b i = 1; i <= 2; ++i)
      at(R1, 2, i, i) += 3.0;
    for (i8b i = 1; i <= 3; ++i)
      at(R2, 3, i, i) += 4.0;
    if (identity_first)
      R1 = diagonal_matrix({1.0, 1.0});
    const dense R1i = test::inverse(R1, 2), R2i = test::inverse(R2, 3);
    // With an identity first term the order 1 is too small for the section: six values over the
    // second term's order 3 imply 2.
    f.STRUC(1, 1) = identity_first ? 1 : 2;
    f.STRUC(3, 1) = identity_first ? 0 : 5;
    f.STRUC(1, 2) = 3;
    f.STRUC(3, 2) = 5;
    if (!identity_first) {
      f.refs(10, 1) = 9;
      f.refs(12, 1) = f.add_work(test::pack_lower(R1i, 2)) + ainv_id_flag;
    }
    f.refs(10, 2) = 9;
    f.refs(12, 2) = f.add_work(test::pack_lower(R2i, 3)) + ainv_id_flag;
    f.s.n_terms = 2;
    // A copy taken before the run, since the implied order must not remain in the table
    // afterwards.
    const farray2<i8b> before = f.STRUC;
    f.table(1, 4) = -2;
    f.run(4);
    dense Rinv(36);
    for (i8b a = 1; a <= 2; ++a)
      for (i8b b = 1; b <= 2; ++b)
        for (i8b c = 1; c <= 3; ++c)
          for (i8b d = 1; d <= 3; ++d)
            at(Rinv, 6, (a - 1) * 3 + c, (b - 1) * 3 + d) = at(R1i, 2, a, b) * at(R2i, 3, c, d) / 1.5;
    f.expect_products(Rinv);
    // Column 2 is R⁻¹ times the residuals, checked for value 4 too, whose own residual is skipped
    // but whose row still sums the others. Column 3 is the diagonal of R⁻¹ over σ², and column 4
    // is σ² itself.
    for (i8b r = 1; r <= 6; ++r) {
      double sum = 0.0;
      for (i8b i = 1; i <= 6; ++i)
        if (i != 4) // value 4 has no residual
          sum += f.diagnostics(f.offset + i, 1) * at(Rinv, 6, r, i);
      EXPECT_NEAR(f.diagnostics(f.offset + r, 2), sum, 1e-12) << r;
      EXPECT_NEAR(f.diagnostics(f.offset + r, 3), at(Rinv, 6, r, r) / 1.5, 1e-12);
      EXPECT_EQ(f.diagnostics(f.offset + r, 4), 1.5);
    }
    // An error part-way (a key beyond the section's keys) leaves the table as it was too.
    f.wv(f.offset + 5).column = 9;
    f.run();
    EXPECT_TRUE(f.eh.terminate);
    for (i8b r = 1; r <= 15; ++r)
      for (i8b c = 1; c <= 3; ++c)
        EXPECT_EQ(f.STRUC(r, c), before(r, c));
  }
}

// Two traits per record (three records): R⁻¹ = blockdiag of the record's pattern inverse of Σ over
// σ² θ, value 4 missing (record 2 has trait 1 only), record 3 sharing record 1's pattern.
TEST(ResidualWeighting, SeveralTraitsByPattern) {
  const dense Sigma{2.0, 0.5, 0.5, 1.0};
  // With trait 2 absent the inverse is that of Σ's first element, 1 / 2.0 = 0.5, padded with zeros
  // to order 2 so that the missing value contributes nothing.
  const dense both = test::inverse(Sigma, 2), first_only{0.5, 0.0, 0.0, 0.0};
  for (const bool divided : {false, true}) {
    SCOPED_TRACE(divided ? "first parameter divides" : "σ² only");
    section_fixture f;
    f.xv[static_cast<std::size_t>(f.starts[3])] = missing_value;
    const i8b p1 = f.add_work(test::pack_lower(both, 2)), p2 = f.add_work(test::pack_lower(first_only, 2));
    // Five words per pattern, the last being the position of its packed inverse. The section holds
    // spans over both vectors, so they must outlive the run.
    std::vector<i8b> table{3, 0, 9, 0, p1, 2, 0, 9, 0, p2}, patterns{1, 2, 1};
    f.STRUC(1, 1) = 3;
    f.STRUC(1, 2) = 2;
    f.STRUC(3, 2) = 9;
    if (divided) {
      f.STRUC(4, 1) = 1;
      // The default 1.0 would give the same weights as the undivided case; 2.0 halves them, from 1
      // / 1.5 to 1 / 3.
      f.gammas[0] = 2.0;
    }
    f.s.n_terms = 2;
    f.s.n_traits = 2;
    f.s.n_patterns = 2;
    f.s.pattern_numbers = fspan1<const i8b>(patterns.data(), 1, 3);
    f.s.pattern_table = fspan2<const i8b>(table.data(), 1, 5, 1, 2);
    f.run();
    const double w = 1.0 / (1.5 * (divided ? f.gammas[0] : 1.0));
    dense Rinv(36, 0.0);
    // Record r, counted from zero, covers values 2r + 1 and 2r + 2, so record 1 covers values 3
    // and 4 and takes the one-trait inverse.
    for (i8b r = 0; r < 3; ++r) {
      const dense &b = r == 1 ? first_only : both;
      for (i8b i = 1; i <= 2; ++i)
        for (i8b j = 1; j <= 2; ++j)
          at(Rinv, 6, 2 * r + i, 2 * r + j) = w * at(b, 2, i, j);
    }
    f.expect_products(Rinv);
  }
}

TEST(ResidualWeighting, SeveralTraitsAndBadStructures) {
  struct bad {
    const char *what;
    i8b cls, storage;
    const char *message;
    i8b code;
  };
  for (const bad &c : {bad{"structured first term", 3, 0, "something wrong with struc setup", 0},
                       bad{"storage 6", -1, 6, "unknown value of 6 for sparse matrix type", 0},
                       bad{"records without their patterns", 0, 0, nullptr, 0}}) {
    SCOPED_TRACE(c.what);
    section_fixture f;
    // Class -1 refers to position 1 of the known store, so this case relies on the empty store
    // handing out that position first.
    if (c.cls < 0) {
      const i8b kp = f.known.amtxs_get_free_pos(f.eh);
      f.known.m(kp).storage_type = c.storage;
    }
    f.STRUC(3, 1) = c.cls;
    f.s.n_terms = 1;
    f.s.n_traits = 2;
    // The pattern numbers and table stay unset, which is what the last case needs to fail on.
    f.s.n_patterns = 1;
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    if (c.message) {
      EXPECT_EQ(f.eh.eht_last_message(), c.message);
    } else {
      EXPECT_EQ(f.eh.msg(f.eh.message_count).etype, ehs_internal);
    }
    if (c.cls == 3) {
      EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 2001);
    }
    // The errors must come before any product is accumulated.
    EXPECT_EQ(f.tri, std::vector<double>(6, 0.0));
  }
}

} // namespace
} // namespace residual_weighting_test
} // namespace ondrel
