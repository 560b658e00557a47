// y = A x through the stored A⁻¹: the pedigree A-inverse (sparse, natural and degree order), diagonal and
// dense inverses, with and without a leading vector, against A formed in the test (the tabular method
// for pedigrees, a LAPACK inverse otherwise).
#include "engine/iteration/k7vwvq.hpp"
#include "pedigree/k7vain.hpp"

#include "../structures/dense_oracle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vwvq_test {
namespace {

using test::at;
using test::dense;

// A pedigree of n animals: the first `founders` unknown, later ones with parents drawn from earlier
// animals (a parent may be unknown).
farray2<i8b> random_pedigree(i8b n, i8b founders, unsigned seed) {
  std::mt19937 rng(seed);
  farray2<i8b> ped(1, 3, 1, n);
  for (i8b i = 1; i <= n; ++i) {
    ped(1, i) = i;
    ped(2, i) = ped(3, i) = 0;
    if (i <= founders)
      continue;
    std::uniform_int_distribution<i8b> pick(0, i - 1);
    ped(2, i) = pick(rng);
    const i8b d = pick(rng);
    ped(3, i) = d == ped(2, i) ? 0 : d;
  }
  return ped;
}

// A by the tabular method.
dense tabular_a(const farray2<i8b> &ped, i8b n) {
  dense A(static_cast<std::size_t>(n * n), 0.0);
  auto a = [&](i8b i, i8b j) { return i == 0 || j == 0 ? 0.0 : at(A, n, i, j); };
  for (i8b i = 1; i <= n; ++i) {
    const i8b s = ped(2, i), d = ped(3, i);
    for (i8b j = 1; j < i; ++j)
      at(A, n, i, j) = at(A, n, j, i) = 0.5 * (a(j, s) + a(j, d));
    at(A, n, i, i) = 1.0 + 0.5 * a(s, d);
  }
  return A;
}

// The A-inverse engine's sparse entry of a pedigree.
ainv_mtx pedigree_entry(const farray2<i8b> &ped, i8b n) {
  error_handler eh;
  sparse_mtx_llist list;
  farray2<wp> work(1, 2, 1, n);
  wp logdet = 0.0;
  i8b errors = 0;
  k7vain(eh, n, list, ped, n, logdet, work, errors);
  EXPECT_FALSE(eh.terminate);
  ainv_mtx entry;
  farray1<wp> in(1, n), out(1, n);
  in.fill(0.0);
  k7vaip(eh, entry, list, n, in, out, 0.0);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(entry.storage_type, storage_sparse);
  return entry;
}

// A copy of the entry; with `lead`, a leading vector of n values in front of its values (code + 10).
ainv_mtx copy_of(const ainv_mtx &e, bool lead) {
  ainv_mtx f;
  const i8b skip = lead ? e.nrow : 0;
  f.storage_type = e.storage_type + (lead ? 10 : 0);
  f.nrow = e.nrow;
  f.nnz = e.nnz;
  const i8b nv = e.AINV.size();
  f.AINV.allocate(1, skip + nv);
  for (i8b i = 1; i <= skip; ++i)
    f.AINV(i) = 1e6 * static_cast<wp>(i); // values the product must never see
  for (i8b k = 1; k <= nv; ++k)
    f.AINV(skip + k) = e.AINV(e.AINV.lbound() + k - 1);
  if (e.LAINV.allocated()) {
    f.LAINV.allocate(1, e.LAINV.size());
    for (i8b k = 1; k <= e.LAINV.size(); ++k)
      f.LAINV(k) = e.LAINV(e.LAINV.lbound() + k - 1);
  }
  return f;
}

ainv_mtx packed_entry(i8b code, i8b n, const std::vector<wp> &values) {
  ainv_mtx e;
  e.storage_type = code;
  e.nrow = n;
  e.AINV.allocate(1, static_cast<i8b>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k)
    e.AINV(static_cast<i8b>(k + 1)) = values[k];
  return e;
}

// A call on one entry: slabs of x (relationship index first or third), y pre-filled with a marker.
struct product_case {
  error_handler eh;
  ainv_mtxs store;
  i8b n = 0, mid = 2, slabs = 3;
  std::vector<wp> flags{0.0, 0.7, 0.0};
  std::vector<wp> x, y;

  explicit product_case(ainv_mtx entry) {
    n = entry.nrow;
    store.amtxs_reserve_space(eh, 2);
    const i8b p = store.amtxs_get_free_pos(eh);
    store.m(p) = std::move(entry);
  }
  i8b index(i8b a_position, i8b i, i8b j, i8b k) const {
    return a_position == 1 ? (i - 1) + (j - 1) * n + (k - 1) * n * mid
                           : (k - 1) + (j - 1) * slabs + (i - 1) * slabs * mid;
  }
  void run(i8b a_position, i8b n_a = -1, i8b work_len = -1) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<wp> u(-1.0, 1.0);
    x.assign(static_cast<std::size_t>(n * mid * slabs), 0.0);
    for (auto &v : x)
      v = u(rng);
    y.assign(x.size(), -77.0);
    std::vector<wp> w(static_cast<std::size_t>(n * mid * 2));
    const i8b len = work_len >= 0 ? work_len : n;
    std::vector<i8b> cols(static_cast<std::size_t>(len));
    std::vector<wp> vals(static_cast<std::size_t>(len));
    const i8b ld1 = a_position == 1 ? n : slabs;
    k7vwvq(eh, y, x, w, a_position, n_a >= 0 ? n_a : n, mid, ld1, mid, -1, store, cols, vals, flags, slabs);
  }
  // Every selected slab equals A times x's slab, every other slab keeps the marker.
  void expect_product(const dense &A, i8b a_position, wp tol) const {
    for (i8b k = 1; k <= slabs; ++k)
      for (i8b j = 1; j <= mid; ++j)
        for (i8b i = 1; i <= n; ++i) {
          const wp got = y[static_cast<std::size_t>(index(a_position, i, j, k))];
          if (flags[static_cast<std::size_t>(k - 1)] != 0.0) {
            ASSERT_EQ(got, -77.0) << "slab " << k << " was not selected";
            continue;
          }
          wp want = 0.0;
          for (i8b h = 1; h <= n; ++h)
            want += at(A, n, i, h) * x[static_cast<std::size_t>(index(a_position, h, j, k))];
          ASSERT_NEAR(got, want, tol * (1.0 + std::fabs(want))) << "i " << i << " j " << j << " k " << k;
        }
  }
  bool has_message(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text)
        return true;
    return false;
  }
};

// The pedigree A-inverse: two founders and an offspring, a small pedigree below the degree order and
// 500 animals above it; each with and without the leading vector, each index position.
TEST(K7vwvq, PedigreeInverseGivesTabularProduct) {
  struct pedigree_case {
    i8b n, founders;
  };
  for (const pedigree_case pc : {pedigree_case{3, 2}, pedigree_case{60, 6}, pedigree_case{500, 20}}) {
    const farray2<i8b> ped = random_pedigree(pc.n, pc.founders, 11);
    const dense A = tabular_a(ped, pc.n);
    const ainv_mtx entry = pedigree_entry(ped, pc.n);
    for (const bool lead : {false, true})
      for (const i8b a_position : {1, 2}) {
        SCOPED_TRACE("n " + std::to_string(pc.n) + (lead ? " with lead" : "") + " position " +
                     std::to_string(a_position));
        product_case c(copy_of(entry, lead));
        c.run(a_position);
        ASSERT_FALSE(c.eh.terminate);
        EXPECT_EQ(c.eh.message_count, 0);
        c.expect_product(A, a_position, 1e-10);
      }
  }
}

// Diagonal and dense inverses (codes 8, 9 and 18, 19): the dense one is indefinite with its last
// diagonal 0, so the elimination must exchange it with a partner.
TEST(K7vwvq, DiagonalAndDenseInversesGiveTheProduct) {
  const i8b n = 5;
  std::vector<wp> diag{2.0, 0.5, 4.0, 1.25, 8.0};
  dense Ad(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    at(Ad, n, i, i) = 1.0 / diag[static_cast<std::size_t>(i - 1)];

  dense M(static_cast<std::size_t>(n * n), 0.0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      at(M, n, i, j) = at(M, n, j, i) = u(rng) + (i == j ? 3.0 : 0.0);
  at(M, n, n, n) = 0.0;
  at(M, n, 2, 2) = 0.0;
  const dense Am = test::inverse(M, n);

  for (const i8b lead : {0, 10})
    for (const i8b a_position : {1, 2}) {
      SCOPED_TRACE("lead " + std::to_string(lead) + " position " + std::to_string(a_position));
      const ainv_mtx d = packed_entry(storage_diagonal, n, diag);
      const ainv_mtx m = packed_entry(storage_dense, n, test::pack_lower(M, n));
      product_case cd(copy_of(d, lead != 0));
      cd.run(a_position);
      ASSERT_FALSE(cd.eh.terminate);
      cd.expect_product(Ad, a_position, 1e-13);
      product_case cm(copy_of(m, lead != 0));
      cm.run(a_position);
      ASSERT_FALSE(cm.eh.terminate);
      cm.expect_product(Am, a_position, 1e-10);
    }
}

// A sparse inverse whose equation has a zero pivot is reported once per position and the call goes
// on; a matrix of another code hands x through.
TEST(K7vwvq, LagrangeEquationIsReportedAndOtherCodesCopy) {
  // [[1, 1], [1, 0]]: rows 1 = {(1,1)=1}, 2 = {(2,1)=1, (2,2)=0}.
  ainv_mtx e;
  e.storage_type = storage_sparse;
  e.nrow = 2;
  e.nnz = 3;
  e.LAINV.allocate(1, 5);
  e.AINV.allocate(1, 3);
  e.LAINV(1) = 0, e.LAINV(2) = 1, e.LAINV(3) = 1, e.LAINV(4) = 1, e.LAINV(5) = 2;
  e.AINV(1) = 1.0, e.AINV(2) = 1.0, e.AINV(3) = 0.0;
  product_case c(std::move(e));
  c.run(1);
  EXPECT_FALSE(c.eh.terminate);
  EXPECT_TRUE(c.has_message(" CANNOT handle Lagrange equations in sparse Ainverse"));
  EXPECT_EQ(c.eh.msg(1).etype, ehs_error);

  ainv_mtx t = packed_entry(storage_tridiagonal, 3, {1.0, 2.0, 3.0, 0.5, 0.5});
  product_case ct(std::move(t));
  ct.run(2);
  ASSERT_FALSE(ct.eh.terminate);
  dense I(9, 0.0);
  for (i8b i = 1; i <= 3; ++i)
    at(I, 3, i, i) = 1.0;
  ct.expect_product(I, 2, 0.0);
}

// Lengths are checked before anything is read or written: a relationship index of another order than
// the matrix, work vectors shorter than a row of the eliminated matrix.
TEST(K7vwvq, MismatchedLengthsAreInternalErrorsAndWriteNothing) {
  const farray2<i8b> ped = random_pedigree(40, 4, 2);
  {
    product_case c(pedigree_entry(ped, 40));
    c.n = 39; // the caller's idea of the order
    c.run(1, 39);
    EXPECT_TRUE(c.eh.terminate);
    EXPECT_EQ(c.eh.msg(c.eh.message_count).etype, ehs_internal);
    for (wp v : c.y)
      ASSERT_EQ(v, -77.0);
  }
  {
    product_case c(pedigree_entry(ped, 40));
    c.run(1, -1, 1);
    EXPECT_TRUE(c.eh.terminate);
    EXPECT_EQ(c.eh.msg(c.eh.message_count).etype, ehs_internal);
    for (wp v : c.y)
      ASSERT_EQ(v, -77.0);
  }
}

} // namespace
} // namespace k7vwvq_test
} // namespace ondrel
