#include "engine/equations/k7vxxg.hpp"

#include "engine/equations/k7vxxs.hpp"
#include "engine/equations/mme_rows.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "mme_fixture.hpp"
#include "pedigree/k7vain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vxxg_test {
namespace {

using namespace ondrel::test;

// The 5-animal pedigree 1, 2 founders; 3 = 1 x 2; 4 = 1 x 3; 5 = 4 x 2.
const i8b sires[] = {0, 0, 1, 1, 4}, dams[] = {0, 0, 2, 3, 2};

// A by the tabular method.
dense pedigree_A() {
  const i8b n = 5;
  dense A(25, 0.0);
  auto a = [&](i8b i, i8b j) { return i > 0 && j > 0 ? at(A, n, i, j) : 0.0; };
  for (i8b i = 1; i <= n; ++i) {
    const i8b s = sires[i - 1], d = dams[i - 1];
    for (i8b j = 1; j < i; ++j)
      at(A, n, i, j) = at(A, n, j, i) = 0.5 * (a(j, s) + a(j, d));
    at(A, n, i, i) = 1.0 + 0.5 * a(s, d);
  }
  return A;
}

// A⁻¹ from the A-inverse engine, as a sparse known matrix; its position.
i8b pedigree_ainv(error_handler &eh, ainv_mtxs &known) {
  const i8b n = 5;
  farray2<i8b> ped(1, 3, 1, n);
  for (i8b k = 1; k <= n; ++k) {
    ped(1, k) = k;
    ped(2, k) = sires[k - 1];
    ped(3, k) = dams[k - 1];
  }
  sparse_mtx_llist ll;
  wp logdet = 0.0;
  farray2<wp> w(1, 2, 1, n);
  i8b errors = 0;
  k7vain(eh, n, ll, ped, n, logdet, w, errors);
  const i8b id = known.amtxs_get_free_pos(eh);
  farray1<wp> in(1, n), out(1, n);
  in.fill(0.0);
  k7vaip(eh, known.m(id), ll, n, in, out, 0.0);
  EXPECT_EQ(known.m(id).storage_type, storage_sparse);
  return id;
}

const dense G2 = {1.5, -0.4, -0.4, 0.8}; // order 2
const dense G3 = {2.0, 0.5, 0.5, 1.0};   // order 2

// One random term of code g after the response (equations 2 ..), or several terms.
struct random_case {
  error_handler eh;
  ainv_mtxs work, known;
  i8b neq, ndense;
  equations eq;
  farray2<i8b> STRUC{1, 15, 1, 4}, term_refs{7, 12, 1, 4}, param_refs{1, 6, 1, 4};
  std::vector<double> gammas = std::vector<double>(4, 1.0), term_row = std::vector<double>(16, 0.0);
  std::vector<i8b> sizes, sections, codes;
  bool xfa = false;
  i8b iteration = 1, current = 1;

  random_case(std::vector<i8b> sizes_, std::vector<i8b> codes_, i8b ndense_)
      : neq(1), ndense(ndense_), eq(count(sizes_), ndense_), sizes(sizes_), codes(codes_) {
    neq = count(sizes);
    sections.assign(sizes.size(), 0);
  }
  static i8b count(const std::vector<i8b> &s) {
    i8b n = 1;
    for (const i8b k : s)
      n += k;
    return n;
  }
  void structure(i8b col, i8b order, i8b cls, i8b nparam = 0, i8b first = 0) {
    STRUC(1, col) = order;
    STRUC(2, col) = nparam;
    STRUC(3, col) = cls;
    STRUC(4, col) = first;
  }
  // The references an identity or known structure of value x gets: x and 1/x in the working store.
  void scale_refs(i8b col, double x) { k7vva0(eh, fspan1<i8b>(&term_refs(7, col), 1, 6), work, x, 1.0 / x); }
  // An inverse-side packed triangle.
  void packed_refs(i8b col, const dense &inv, i8b n) {
    term_refs(10, col) = 9;
    term_refs(12, col) = add_entry(eh, work, pack_lower(inv, n), storage_vector, packed_length(n));
  }
  void run() {
    k7vxxg(eh,
           {.STRUC = STRUC,
            .GAMREF = param_refs,
            .STRREF = term_refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = {},
            .known = known,
            .work = work},
           {.NEQ = neq,
            .NDENSE = ndense,
            .NT = static_cast<i8b>(sizes.size()),
            .term_sizes = fspan1<const i8b>(sizes),
            .term_links = fspan1<const i8b>(codes),
            .term_status = fspan1<const i8b>(sections),
            .active_status = current},
           fspan1<wp>(eq.dense_block), static_cast<i8b>(eq.dense_block.size()), eq.sparse, xfa, iteration,
           fspan1<wp>(term_row));
  }
  // The whole equations equal G⁻¹ (computed from G by LAPACK) in the block of equations 2 .. 1 + P.
  void expect_block_inverse(const dense &G, i8b P, double tol = 1e-12) {
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    const dense got = eq.full();
    dense want(static_cast<std::size_t>(neq * neq), 0.0);
    const dense Ginv = inverse(G, P);
    for (i8b i = 1; i <= P; ++i)
      for (i8b j = 1; j <= P; ++j)
        at(want, neq, 1 + i, 1 + j) = at(Ginv, P, i, j);
    expect_matrix_near(got, want, neq, tol);
    for (i8b e = std::max<i8b>(ndense + 1, 2); e <= 1 + P; ++e)
      EXPECT_TRUE(eq.started(e)) << "equation " << e << " has no diagonal cell";
  }
};

TEST(RandomPart, OneWayFixtureCompleteEquations) {
  // A fixed or random (dense), B random (sparse); θ = 0 or another section drops a term.
  const struct {
    i8b codeA, sectionA;
    double thetaA;
    bool A_added;
  } cases[] = {
      {0, 0, 1.0, false}, {2, 0, 0.25, true}, {2, 0, 0.0, false}, {2, 2, 0.25, false}, {2, 1, 0.25, true}};
  for (const auto &c : cases) {
    one_way fx;
    random_case r({1, 3, 4}, {0, c.codeA, 1}, one_way::ndense);
    r.gammas = {0.5, c.thetaA};
    r.sections = {0, c.sectionA, 0};
    // Residual part first, the identity with σ² = 2.
    farray2<i8b> STRUC(1, 15, 1, 1), refs(7, 12, 1, 1), prefs(1, 6, 1, 1);
    STRUC(1, 1) = one_way::nrec;
    std::vector<double> ld{0.0}, term_row(12, 0.0);
    std::vector<i8b> excluded(one_way::neq, 0);
    double log_det = 0.0;
    i8b zero = 0;
    k7vxxs(r.eh,
           {.design = {fspan1<const wp>(fx.xv), fspan1<const i8b>(fx.xc), fspan1<const i8b>(fx.starts)},
            .N = one_way::nrec,
            .record_offset = 0,
            .equations = {fspan1<wp>(r.eq.dense_block), r.eq.sparse, r.ndense},
            .neq = one_way::neq,
            .excluded = fspan1<const i8b>(excluded),
            .residual_eqs = false,
            .residual_tri = {},
            .F = 1,
            .D = 1,
            .STRUC = STRUC,
            .param_refs = prefs,
            .term_refs = refs,
            .GAMMAS = fspan1<const wp>(r.gammas),
            .ngamma = 2,
            .term_log_dets = fspan1<const wp>(ld),
            .sigma2 = 2.0,
            .scale_pos = 0,
            .known = r.known,
            .work = r.work,
            .term_row = fspan1<wp>(term_row)},
           log_det, zero);
    r.run();
    ASSERT_FALSE(r.eh.terminate) << r.eh.eht_last_message();
    dense want = weighted_crossproduct(fx.W(), one_way::nrec, one_way::neq, identity(one_way::nrec, 0.5));
    for (i8b e = 6; e <= 9; ++e)
      at(want, 9, e, e) += 1.0 / 0.5;
    if (c.A_added)
      for (i8b e = 3; e <= 5; ++e)
        at(want, 9, e, e) += 1.0 / c.thetaA;
    expect_matrix_near(r.eq.full(), want, 9, 1e-12, "one-way");
    EXPECT_NEAR(log_det, 12.0 * std::log(2.0), 1e-12);
  }
}

// The iteration hands each term's status and the active status in place of the sections: a term it
// dropped (status 11 while the active status is 0), or one of another submodel, adds nothing even
// while its parameter is not 0; every other term adds its G-inverse. Term 1 is a scaled identity of 3
// levels, term 2 a known matrix of 5.
TEST(RandomPart, OnlyTermsOfTheActiveStatusAddTheirGInverse) {
  const struct {
    i8b status1, status2, active;
    bool adds1, adds2;
  } cases[] = {{0, 0, 0, true, true}, {11, 0, 0, false, true}, {0, 11, 0, true, false},
               {2, 0, 2, true, true}, {2, 3, 2, true, false},  {11, 11, 0, false, false}};
  const dense G1 = identity(3, 0.5), G2 = scaled(pedigree_A(), 2.0);
  for (const auto &c : cases) {
    const std::string where = "status " + std::to_string(c.status1) + ", " + std::to_string(c.status2) +
                              " active " + std::to_string(c.active);
    random_case r({3, 5}, {1, 10001}, 1);
    r.gammas[0] = 0.5;
    r.structure(1, 5, -pedigree_ainv(r.eh, r.known));
    r.scale_refs(1, 2.0);
    r.sections = {c.status1, c.status2};
    r.current = c.active;
    r.run();
    ASSERT_FALSE(r.eh.terminate) << where << ": " << r.eh.eht_last_message();
    dense want(static_cast<std::size_t>(r.neq * r.neq), 0.0);
    const auto put = [&](const dense &G, i8b n, i8b first) {
      const dense Ginv = inverse(G, n);
      for (i8b i = 1; i <= n; ++i)
        for (i8b j = 1; j <= n; ++j)
          at(want, r.neq, first + i, first + j) = at(Ginv, n, i, j);
    };
    if (c.adds1)
      put(G1, 3, 1);
    if (c.adds2)
      put(G2, 5, 4);
    expect_matrix_near(r.eq.full(), want, r.neq, 1e-12, where.c_str());
  }
}

TEST(RandomPart, ScaledIdentityCreatesTheDiagonalOfAnEmptySparseRow) {
  random_case r({3}, {1}, 1);
  r.gammas[0] = 4.0;
  r.run();
  r.expect_block_inverse(identity(3, 4.0), 3);
}

TEST(RandomPart, KnownMatrixAloneTimesItsMultiplier) {
  for (const i8b ndense : {1, 6}) {
    random_case r({5}, {10001}, ndense);
    r.structure(1, 5, -pedigree_ainv(r.eh, r.known));
    r.scale_refs(1, 2.0);
    r.run();
    r.expect_block_inverse(scaled(pedigree_A(), 2.0), 5);
  }
}

TEST(RandomPart, KnownLastAfterAnIdentityOrAnUnstructuredMatrix) {
  for (const bool us : {false, true}) {
    random_case r({10}, {20001}, 1);
    const i8b kp = pedigree_ainv(r.eh, r.known);
    r.structure(1, 2, us ? 9 : 0);
    if (us)
      r.packed_refs(1, inverse(G2, 2), 2);
    else
      r.scale_refs(1, 1.5);
    r.structure(2, 5, -kp, 1, 2);
    r.scale_refs(2, 3.0); // the term scale: the known matrix is divided by it
    r.run();
    r.expect_block_inverse(kron(us ? G2 : identity(2, 1.5), 2, scaled(pedigree_A(), 3.0), 5), 10);
  }
}

TEST(RandomPart, IdentityLastThroughTheRowServer) {
  random_case r({15}, {20001}, 1);
  r.structure(1, 5, -pedigree_ainv(r.eh, r.known));
  r.scale_refs(1, 2.0);
  r.structure(2, 3, 0, 1, 2);
  r.scale_refs(2, 0.5); // the divisor of G₁⁻¹
  r.run();
  r.expect_block_inverse(kron(scaled(pedigree_A(), 2.0), 5, identity(3, 0.5), 3), 15);
}

TEST(RandomPart, IdentityFirstAndKnownFirst) {
  {
    random_case r({8}, {20001}, 1);
    r.structure(1, 4, 0, 1, 1);
    r.scale_refs(1, 2.5);
    r.structure(2, 2, 9);
    r.packed_refs(2, inverse(G2, 2), 2);
    r.run();
    r.expect_block_inverse(kron(identity(4, 2.5), 4, G2, 2), 8);
  }
  {
    random_case r({10}, {20001}, 1);
    r.structure(1, 5, -pedigree_ainv(r.eh, r.known), 1, 1);
    r.scale_refs(1, 2.5);
    r.structure(2, 2, 9);
    r.packed_refs(2, inverse(G2, 2), 2);
    r.run();
    r.expect_block_inverse(kron(scaled(pedigree_A(), 2.5), 5, G2, 2), 10);
  }
}

TEST(RandomPart, GeneralPathThreeTermsAndTheirTwoTermTwin) {
  // G2 ⊗ I₁ ⊗ G3 (three terms) and G2 ⊗ G3 with a correlation class first (nest 1): both general.
  random_case three({4}, {30001}, 1);
  three.structure(1, 2, 9);
  three.packed_refs(1, inverse(G2, 2), 2);
  three.structure(2, 1, 0);
  three.scale_refs(2, 1.0);
  three.structure(3, 2, 9);
  three.packed_refs(3, inverse(G3, 2), 2);
  three.run();
  three.expect_block_inverse(kron(G2, 2, G3, 2), 4);

  random_case two({4}, {20001}, 1);
  two.structure(1, 2, 1);
  two.packed_refs(1, inverse(G2, 2), 2);
  two.structure(2, 2, 9);
  two.packed_refs(2, inverse(G3, 2), 2);
  two.run();
  two.expect_block_inverse(kron(G2, 2, G3, 2), 4);
  expect_matrix_near(three.eq.full(), two.eq.full(), 5, 1e-14);

  // A product of three in the dense block.
  random_case d({12}, {30001}, 13);
  d.structure(1, 2, 9);
  d.packed_refs(1, inverse(G2, 2), 2);
  d.structure(2, 3, 0);
  d.scale_refs(2, 2.0);
  d.structure(3, 2, 9);
  d.packed_refs(3, inverse(G3, 2), 2);
  d.run();
  d.expect_block_inverse(kron(G2, 2, kron(identity(3, 2.0), 3, G3, 2), 6), 12);
}

TEST(RandomPart, KnownMatrixLargerOrSmallerThanTheTerm) {
  const dense A = pedigree_A();
  {
    random_case r({6}, {10001}, 1);
    r.structure(1, 6, -pedigree_ainv(r.eh, r.known));
    r.scale_refs(1, 2.0);
    r.run();
    dense G = identity(6, 2.0);
    for (i8b i = 1; i <= 5; ++i)
      for (i8b j = 1; j <= 5; ++j)
        at(G, 6, i, j) = 2.0 * at(A, 5, i, j);
    r.expect_block_inverse(G, 6);
    EXPECT_EQ(r.eh.message_count, 0);
  }
  {
    random_case r({4}, {10001}, 1);
    r.structure(1, 4, -pedigree_ainv(r.eh, r.known));
    r.scale_refs(1, 2.0);
    r.run();
    ASSERT_FALSE(r.eh.terminate);
    ASSERT_GE(r.eh.message_count, 1);
    EXPECT_EQ(r.eh.msg(1).message, "nrm/grm matrix is not the expected size");
    EXPECT_EQ(r.eh.msg(1).etype, ehs_warning);
    // The leading 4 x 4 of A⁻¹, halved.
    const dense Ainv = inverse(A, 5);
    const dense got = block(r.eq.full(), 5, 1, 4);
    const dense want = scaled(submatrix(Ainv, 5, {1, 2, 3, 4}), 0.5);
    expect_matrix_near(got, want, 4, 1e-12);
  }
}

TEST(RandomPart, EmptyInverseRowMarksItsEquationsAbsent) {
  random_case r({6}, {20001}, 1);
  r.structure(1, 2, 9);
  r.term_refs(10, 1) = 101; // the unit pattern E_11: row 2 of G₁⁻¹ is empty
  r.structure(2, 3, 0);
  r.scale_refs(2, 1.0);
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  for (i8b e = 2; e <= 4; ++e)
    EXPECT_FALSE(r.eq.absent(e));
  for (i8b e = 5; e <= 7; ++e)
    EXPECT_TRUE(r.eq.absent(e)) << "equation " << e;
  const dense got = r.eq.full();
  expect_matrix_near(block(got, 7, 1, 3), identity(3, 1.0), 3, 1e-14);
}

// The same structure after the residual part gave equation 5 its data, and a later term's equation 8 its
// couplings with equations 3 and 5: equation 5 leaves the solution as well (a level whose variance is 0
// has no effect), eliminated as the ordering and the factorisation leave a row (head column 0); its data
// and its coupling in row 8 go, the rest stays.
TEST(RandomPart, EmptyInverseRowDropsTheDataOfItsEquation) {
  random_case r({6, 1}, {20001, 1}, 1);
  r.eq = equations(r.neq, r.ndense, 12);
  r.structure(1, 2, 9);
  r.term_refs(10, 1) = 101;
  r.structure(2, 3, 0);
  r.scale_refs(2, 1.0);
  mme_rows rows{fspan1<wp>(r.eq.dense_block), r.eq.sparse, r.ndense};
  i8b cursor = 0;
  rows.add(r.eh, 5, 2, 0.5, cursor);
  rows.add(r.eh, 5, 5, 3.0, cursor);
  r.eq.sparse.X(5 - r.ndense) = 2.0; // its response column
  cursor = 0;
  rows.add(r.eh, 8, 3, 0.4, cursor);
  rows.add(r.eh, 8, 5, 0.7, cursor);
  r.eq.sparse.X(8 - r.ndense) = 1.5;
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.eq.sparse.IX(1, 5 - r.ndense), 0);
  for (i8b e = 6; e <= 7; ++e)
    EXPECT_TRUE(r.eq.absent(e)) << "equation " << e;
  const dense got = r.eq.full();
  for (i8b c = 1; c <= 8; ++c)
    EXPECT_EQ(at(got, 8, 5, c), 0.0) << "column " << c;
  EXPECT_EQ(at(got, 8, 8, 3), 0.4);
  EXPECT_EQ(at(got, 8, 8, 1), 1.5);
  EXPECT_EQ(at(got, 8, 8, 8), 1.0);
  expect_matrix_near(block(got, 8, 1, 3), identity(3, 1.0), 3, 1e-14);
}

TEST(RandomPart, ZeroDiagonalOfAKnownMatrixWarnsInTheFirstIteration) {
  for (const i8b iteration : {1, 2}) {
    random_case r({2}, {10001}, 1);
    r.iteration = iteration;
    r.structure(1, 2, -add_entry(r.eh, r.known, {1.0, 0.0, 0.0}, storage_dense, 2));
    r.scale_refs(1, 1.0);
    r.run();
    ASSERT_FALSE(r.eh.terminate);
    if (iteration == 1) {
      ASSERT_EQ(r.eh.message_count, 1);
      EXPECT_EQ(r.eh.msg(1).message, " Unexpected data when GRM diagonal element is ZERO");
      EXPECT_EQ(r.eh.msg(1).etype, ehs_warning);
    } else {
      EXPECT_EQ(r.eh.message_count, 0);
    }
  }
}

// A known matrix in form 6, and an extended factor-analytic term ending the product whose parameters
// are not among the variance parameters (it is handed to the substitution of zero specific variances,
// which checks them first).
TEST(RandomPart, RefusedFormsAndPartsNotBuilt) {
  const struct {
    i8b cls, code;
    std::string message;
    i8b ecode;
  } cases[] = {
      {-1, 6, "unhandled type with value 6", not_given},
      {15, 9, "structure term 2 names parameters beyond the variance parameters", not_given},
  };
  for (const auto &c : cases) {
    random_case r({4}, {20001}, 1);
    r.structure(1, 2, 0);
    r.scale_refs(1, 1.0);
    if (c.cls < 0) {
      r.structure(2, 2, -add_entry(r.eh, r.known, {1.0, 0.0, 1.0}, c.code, 2));
    } else {
      r.structure(2, 2, c.cls, 2, 7);
      r.STRUC(6, 2) = 1;
      r.STRUC(7, 2) = 1;
    }
    r.run();
    ASSERT_TRUE(r.eh.terminate);
    const error_message &m = r.eh.msg(r.eh.message_count);
    if (!c.message.empty()) {
      EXPECT_EQ(m.message, c.message);
      EXPECT_EQ(m.etype, ehs_internal);
    } else {
      EXPECT_EQ(m.ecode, c.ecode);
    }
  }
}

} // namespace
} // namespace k7vxxg_test
} // namespace ondrel
