// The substitution of extended factor-analytic levels with zero specific variances: the rewritten
// equations against T'CT formed densely in the test (T puts u_i = Σ_l λ(i, l) f_l for every zero level,
// the identity elsewhere), over the equations that stay in the solution.
#include "engine/equations/k7vxxg.hpp"
#include "engine/equations/mme_rows.hpp"

#include "mme_fixture.hpp"
#include "xfa_case.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vxxf_test {
namespace {

using test::at;
using test::dense;
using test::xfa_case;

struct run_result {
  dense kept; // the rewritten equations over the kept equations
  dense want; // T'CT over the same
  i8b nkept = 0;
  bool flag = false;
  std::vector<i8b> heads; // head column of every term equation
};

run_result run(const xfa_case &x, i8b nest_given) {
  const i8b N = x.N(), nd = x.ndense();
  const dense C = x.data();
  test::equations eq = x.assembled(C);
  error_handler eh;
  const std::vector<wp> th = x.theta();
  run_result r;
  k7vxxf(eh, eq.sparse, nd, N, x.f(), fspan1<const wp>(th.data(), 1, static_cast<i8b>(th.size())), nest_given,
         x.k, nest_given == 2 ? x.m : x.n(), nest_given == 2 ? x.n() : x.m, x.t, r.flag);
  if (eh.terminate) {
    EXPECT_EQ(eh.msg(eh.message_count).message, "unexpected value for nest");
    EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
    return r;
  }
  EXPECT_EQ(eh.message_count, 0);

  // T: N x N, the columns of the zero levels empty.
  std::set<i8b> gone;
  dense T = test::identity(N);
  for (i8b i : x.zero_levels)
    for (i8b s = 1; s <= x.m; ++s) {
      const i8b E = x.level_eq(i, s);
      gone.insert(E);
      at(T, N, E, E) = 0.0;
      for (i8b l = 1; l <= x.k; ++l)
        at(T, N, E, x.factor_eq(l, s)) = th[static_cast<std::size_t>(x.t * l + i - 1)];
    }
  dense TC(static_cast<std::size_t>(N * N)), TCT(static_cast<std::size_t>(N * N));
  const blas_int n = static_cast<blas_int>(N);
  const double one = 1.0, zero = 0.0;
  dgemm_("T", "N", &n, &n, &n, &one, T.data(), &n, C.data(), &n, &zero, TC.data(), &n, 1, 1);
  dgemm_("N", "N", &n, &n, &n, &one, TC.data(), &n, T.data(), &n, &zero, TCT.data(), &n, 1, 1);

  // The rewritten lower triangle over the kept equations; cells in the columns of eliminated levels are
  // left behind and do not count.
  std::vector<std::int64_t> keep;
  for (i8b e = 1; e <= N; ++e)
    if (!gone.count(e))
      keep.push_back(e);
  dense got(static_cast<std::size_t>(N * N), 0.0);
  for (i8b i = 1; i <= nd; ++i)
    for (i8b j = 1; j <= i; ++j)
      at(got, N, i, j) = at(got, N, j, i) = eq.dense_block[static_cast<std::size_t>(packed_index(i, j) - 1)];
  for (i8b e = nd + 1; e <= N; ++e) {
    const i8b h = e - nd;
    if (e > x.f() && e <= x.f() + x.P())
      r.heads.push_back(eq.sparse.IX(1, h));
    if (eq.sparse.IX(1, h) == 0)
      continue;
    i8b last = 0;
    for (i8b p = h; p > 0; p = eq.sparse.IX(2, p)) {
      const i8b c = eq.sparse.IX(1, p);
      EXPECT_GT(c, last) << "row " << e;
      last = c;
      if (gone.count(c))
        continue;
      at(got, N, e, c) += eq.sparse.X(p);
      if (c != e)
        at(got, N, c, e) += eq.sparse.X(p);
    }
    EXPECT_EQ(last, e) << "row " << e << " does not end with its diagonal";
  }
  r.nkept = static_cast<i8b>(keep.size());
  r.kept = test::submatrix(got, N, keep);
  r.want = test::submatrix(TCT, N, keep);
  return r;
}

TEST(K7vxxf, SubstitutedEquationsEqualDenseTransform) {
  std::vector<xfa_case> cases;
  for (i8b nest : {1, 2})
    for (i8b k : {1, 2}) {
      cases.push_back({nest, k, 4, 3, {2}});
      cases.push_back({nest, k, 4, 3, {1, 2, 3, 4}});
      cases.push_back({nest, k, 4, 3, {1, 3}});
    }
  // A term without a product: the extended factor-analytic structure alone, one slot.
  cases.push_back({1, 2, 4, 1, {3}});
  for (const xfa_case &x : cases) {
    SCOPED_TRACE("nest " + std::to_string(x.nest) + " k " + std::to_string(x.k) + " zeros " +
                 std::to_string(x.zero_levels.size()));
    const run_result r = run(x, x.nest);
    EXPECT_TRUE(r.flag);
    test::expect_matrix_near(r.kept, r.want, r.nkept, 1e-12);
    for (i8b i = 1; i <= x.t; ++i)
      for (i8b s = 1; s <= x.m; ++s)
        EXPECT_EQ(r.heads[static_cast<std::size_t>(x.level_eq(i, s) - x.f() - 1)],
                  x.zero_levels.count(i) ? 0 : 1)
            << "level " << i << " slot " << s;
  }
}

// Without a zero specific variance only the diagonal cells are made (T is the identity) and the flag
// stays clear; a nest other than 1 or 2 is an internal error once a level is zero.
TEST(K7vxxf, NoZeroLeavesTheEquationsAndBadNestIsInternal) {
  const xfa_case plain{1, 2, 4, 3, {}};
  const run_result r = run(plain, 1);
  EXPECT_FALSE(r.flag);
  test::expect_matrix_near(r.kept, r.want, r.nkept, 0.0);
  run(xfa_case{1, 1, 4, 3, {2}}, 3);
}

} // namespace
} // namespace k7vxxf_test
} // namespace ondrel
