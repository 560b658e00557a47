// OWN structures from the user's matrices: R, R^-1, dR and R^-1 dR R^-1 read back through the row
// server, log|R| and tr(R^-1 dR), against LAPACK in the three forms (diagonal, packed, packed inverse).
#include "engine/structures/k7vown.hpp"

#include "dense_oracle.hpp"
#include "row_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace k7vown_test {
namespace {

using test::dense;

// Each column of records describes one parameter, with the matrix in elements 1 to 3 and its
// inverse side in 4 to 6; structure has the same layout for R itself. The -99 and -1 are values
// that no expected result equals.
struct own_result {
  farray2<i8b> records{1, 6, 1, 3};
  farray1<i8b> structure{1, 6};
  farray1<wp> traces{1, 3};
  farray1<i8b> constraints{1, 3};
  wp log_det = -99.0;
  i8b status = -1;
};

struct OwnStructure : ::testing::Test {
  test::stores s;
  own_result r;

  // The arrays are refilled before each call, so results of an earlier run cannot satisfy a later
  // check. The store s.work is not emptied here: entries pile up across runs unless the test
  // resets it. The default parameters are nonzero and suffice for npar up to 3.
  void run(const std::vector<double> &values, i8b kind, i8b form, i8b n, i8b npar,
           const std::vector<double> &params = {1.0, 1.0, 1.0}) {
    r.records.fill(0);
    r.structure.fill(0);
    r.traces.fill(-99.0);
    r.constraints.fill(1);
    // The spans cover npar columns or elements, not the full three, and are empty when npar is 0.
    k7vown(s.eh, {fspan1<const wp>(values.data(), 1, static_cast<i8b>(values.size())), kind, form, n},
           fspan1<const wp>(params.data(), 1, npar), fspan1<i8b>(r.constraints.data(), 1, npar), npar, s.work,
           0, 0,
           {fspan2<i8b>(r.records.data(), 1, 6, 1, npar), r.log_det, fspan1<wp>(r.traces.data(), 1, npar),
            fspan1<i8b>(r.structure), r.status});
  }
  fspan1<const i8b> record(i8b k) const { return fspan2<const i8b>(r.records).column(k); }
  // The matrix a record's side (0: the matrix, 3: its inverse side) refers to, as the row server reads it.
  void expect_side(fspan1<const i8b> rec, i8b side, const test::dmat &expected, double tol) {
    // A side is three consecutive elements counted from the record's lower bound, so side 0 reads
    // the first three and side 3 the last three.
    s.expect_rows(expected, rec(rec.lbound() + side), rec(rec.lbound() + side + 1),
                  rec(rec.lbound() + side + 2), 0, 0, tol);
  }
};

test::dmat to_dmat(const dense &a, i8b n) {
  test::dmat m = test::zeros(n);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      test::el(m, i, j) = test::at(a, n, i, j);
  return m;
}

// The expected values follow by hand. For R = diag(2, 4) and dR = diag(1, 0), the trace is 0.5 * 1
// + 0.25 * 0 = 0.5 and the first element of R^-1 dR R^-1 is 0.5 * 1 * 0.5 = 0.25. The inverse form
// is given 0.25 and must get back 2 * 0.25 * 2 = 1. A zero on the diagonal has 0 as its inverse
// and is left out of the logarithm, giving ln 2 with status 0.
TEST_F(OwnStructure, DiagonalForms) {
  const double ln8 = std::log(8.0), ln2 = std::log(2.0);
  const struct {
    const char *name;
    i8b form;
    std::vector<double> values;
    std::vector<double> R, Ri, dR, dRi;
    double log_det, trace;
  } cases[] = {
      {"R given", 2, {2, 4, 1, 0}, {2, 4}, {0.5, 0.25}, {1, 0}, {0.25, 0}, ln8, 0.5},
      {"R^-1 given", -2, {0.5, 0.25, 0.25, 0}, {2, 4}, {0.5, 0.25}, {1, 0}, {0.25, 0}, ln8, 0.5},
      {"a zero value", 2, {2, 0, 1, 1}, {2, 0}, {0.5, 0}, {1, 1}, {0.25, 0}, ln2, 0.5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty store, so the records refer to entries made by this run.
    s.work = ainv_mtxs{};
    run(c.values, 8, c.form, 2, 1);
    ASSERT_FALSE(s.eh.terminate);
    EXPECT_EQ(r.status, 0);
    EXPECT_NEAR(r.log_det, c.log_det, 1e-14);
    EXPECT_NEAR(r.traces(1), c.trace, 1e-14);
    const auto diag = [](const std::vector<double> &d) {
      test::dmat m = test::zeros(2);
      test::el(m, 1, 1) = d[0];
      test::el(m, 2, 2) = d[1];
      return m;
    };
    EXPECT_EQ(r.structure(1), 8);
    // The first element of a record is the kind, 8 for a diagonal matrix.
    EXPECT_EQ(r.records(1, 1), 8);
    expect_side(fspan1<const i8b>(r.structure), 0, diag(c.R), 1e-14);
    expect_side(fspan1<const i8b>(r.structure), 3, diag(c.Ri), 1e-14);
    expect_side(record(1), 0, diag(c.dR), 1e-14);
    expect_side(record(1), 3, diag(c.dRi), 1e-14);
  }
}

// Random positive definite G of orders 1 to 40 with 0 to 3 parameters, in each form.
TEST_F(OwnStructure, EveryFormAgreesWithTheDenseComputation) {
  std::mt19937 rng(17);
  for (const i8b n : {1, 2, 5, 17, 40}) {
    for (const i8b npar : {0, 1, 3}) {
      for (const i8b form : {2, -2, 0, -1}) {
        SCOPED_TRACE("n " + std::to_string(n) + " npar " + std::to_string(npar) + " form " +
                     std::to_string(form));
        // Forms 2 and -2 are the diagonal ones and go with kind 8; 0 and -1 are packed and go with
        // kind 9. A negative form means the entry holds the inverse.
        const bool diagonal = std::abs(form) == 2;
        const i8b kind = diagonal ? 8 : 9;
        // R positive definite, and its derivatives symmetric (diagonal for the diagonal kind).
        dense R = test::random_matrix(rng, n, true), d[3];
        // The square of a symmetric matrix has no negative eigenvalue, and adding n to the
        // diagonal lifts them all to at least n, so RR is well away from singular.
        dense RR = test::multiply(R, R, n);
        for (i8b i = 1; i <= n; ++i)
          test::at(RR, n, i, i) += n;
        // All three derivatives are drawn even when npar is smaller, so the random numbers used
        // per case do not depend on npar.
        for (dense &x : d)
          x = test::random_matrix(rng, n, true);
        // This has to come before the inverse is taken: the inverse of the full matrix, cut down
        // to its diagonal, is not the inverse of the diagonal matrix.
        if (diagonal)
          for (dense *x : {&RR, &d[0], &d[1], &d[2]})
            for (i8b i = 1; i <= n; ++i)
              for (i8b j = 1; j <= n; ++j)
                if (i != j)
                  test::at(*x, n, i, j) = 0.0;
        const dense Ri = test::inverse(RR, n);
        // The entry holds G = R or R^-1, then dR_k or R^-1 dR_k R^-1 (the blocks of R^-1's forms).
        const bool inverse = form < 0;
        std::vector<double> values;
        // Appends n values for a diagonal matrix and n(n + 1)/2 for a packed one. With n = 5 and
        // npar = 3 the entry has 20 or 60 values.
        const auto put = [&](const dense &x) {
          if (diagonal)
            for (i8b i = 1; i <= n; ++i)
              values.push_back(test::at(x, n, i, i));
          else
            for (double v : test::pack_lower(x, n))
              values.push_back(v);
        };
        put(inverse ? Ri : RR);
        std::vector<dense> dRi;
        for (i8b k = 0; k < npar; ++k) {
          // Needed in both forms: the inverse forms take it as input, and the others must compute
          // it, so it serves as the expected inverse side below.
          dRi.push_back(test::multiply(test::multiply(Ri, d[k], n), Ri, n));
          put(inverse ? dRi.back() : d[k]);
        }
        s.work = ainv_mtxs{};
        run(values, kind, form, n, npar);
        ASSERT_FALSE(s.eh.terminate);
        ASSERT_EQ(r.status, 0);
        // The result is log|R| in each form, also when the entry holds R^-1.
        EXPECT_NEAR(r.log_det, test::log_abs_det(RR, n), 1e-10);
        const double tol = 1e-10 * n;
        expect_side(fspan1<const i8b>(r.structure), 0, to_dmat(RR, n), tol);
        expect_side(fspan1<const i8b>(r.structure), 3, to_dmat(Ri, n), tol);
        for (i8b k = 1; k <= npar; ++k) {
          // The trace is that of R^-1 dR, taken from a full product here; for the packed forms the
          // off-diagonals of both factors contribute to it.
          const dense P = test::multiply(Ri, d[k - 1], n);
          double t = 0.0;
          for (i8b i = 1; i <= n; ++i)
            t += test::at(P, n, i, i);
          EXPECT_NEAR(r.traces(k), t, 1e-10 * n);
          expect_side(record(k), 0, to_dmat(d[k - 1], n), tol);
          expect_side(record(k), 3, to_dmat(dRi[static_cast<std::size_t>(k - 1)], n), tol);
        }
      }
    }
  }
}

TEST_F(OwnStructure, ASingularMatrixStopsBeforeTheDerivatives) {
  // G = [1 1; 1 1] with one derivative block.
  run({1, 1, 1, 1, 0, 1}, 9, 0, 2, 1);
  ASSERT_FALSE(s.eh.terminate);
  // Singularity is reported through the status and not as a terminating error. The third elements
  // stay 0 and the trace keeps the -99 from run, which shows that the derivative block was not
  // worked on.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.structure(3), 0);
  EXPECT_EQ(r.records(3, 1), 0);
  EXPECT_EQ(r.traces(1), -99.0);
  // R and Ri are the only entries registered.
  for (i8b p = 1; p <= s.work.MUSED; ++p) {
    // Slots without a name are passed over. The text dR occurs in the labels of both sides of a
    // derivative and in neither of R and Ri.
    if (s.work.m(p).name) {
      EXPECT_EQ(s.work.m(p).name->find("dR"), std::string::npos) << *s.work.m(p).name;
    }
  }
}

// A parameter exactly 0 is held fixed in the packed inverse form only.
TEST_F(OwnStructure, AZeroParameterOfTheInverseFormIsFixed) {
  const std::vector<double> values{2, 0, 2, 1, 0, 1, 0, 1, 0};
  for (const i8b form : {-1, 0}) {
    s.work = ainv_mtxs{};
    run(values, 9, form, 2, 2, {0.0, 0.5});
    ASSERT_FALSE(s.eh.terminate);
    // run sets each constraint to 1 beforehand; 4 is the code for a fixed parameter. The second
    // parameter, 0.5, keeps its 1 in both forms.
    EXPECT_EQ(r.constraints(1), form < 0 ? 4 : 1);
    EXPECT_EQ(r.constraints(2), 1);
  }
}

TEST_F(OwnStructure, LabelsNameTheFormAndTheParameter) {
  run({2, 4, 1, 0, 0, 1}, 8, 2, 2, 2);
  // The store is not reset between the runs, so the second appends to the first: each registers R,
  // Ri and two entries per parameter, 12 labels in all.
  run({2, 0, 2, 1, 0, 1, 0, 1, 0}, 9, -1, 2, 2);
  std::vector<std::string> names;
  for (i8b p = 1; p <= s.work.MUSED; ++p)
    if (s.work.m(p).name)
      names.push_back(*s.work.m(p).name);
  // The matrix side carries the parameter number after dR, while the inverse side is always dRi
  // and shows its number in the brackets alone.
  const std::vector<std::string> expected{"R (diagonal OWN)",
                                          "Ri (diagonal OWN)",
                                          "dR1 (diagonal OWN 1)",
                                          "dRi (diagonal OWN 1)",
                                          "dR1 (diagonal OWN 2)",
                                          "dRi (diagonal OWN 2)",
                                          "R (unstructured OWN inverse)",
                                          "Ri (unstructured OWN inverse)",
                                          "dR1 (unstructured OWN inverse 1)",
                                          "dRi (unstructured OWN inverse 1)",
                                          "dR1 (unstructured OWN inverse 2)",
                                          "dRi (unstructured OWN inverse 2)"};
  EXPECT_EQ(names, expected);
}

TEST_F(OwnStructure, AnEntryShorterThanItsMatricesIsAnInternalError) {
  // Two packed matrices of order 2 need 6 values and 5 are given. The length is checked before the
  // store is touched, hence MUSED is still 0.
  run({2, 0, 2, 1, 0}, 9, 0, 2, 1);
  ASSERT_TRUE(s.eh.terminate);
  EXPECT_EQ(test::last(s.eh).etype, ehs_internal);
  EXPECT_EQ(s.work.MUSED, 0);
}

} // namespace
} // namespace k7vown_test
} // namespace ondrel
