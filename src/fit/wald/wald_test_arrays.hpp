// The arrays of the Wald tests, owned by the fit and handed to the Wald test driver after convergence.
//
// Packed storage: symmetric matrices are lower triangles row by row (packed_triangle.hpp).
//
// `CAUG` is the packed augmented dense block of order NEQD: (1,1) the residual scale, (i,1), i >= 2,
// the solution of dense equation i, and rows and columns 2..NEQD the dense block of the inverse
// coefficient matrix at the converged parameters. Absorbing a term's equations from it removes that
// term from the model of every later test on the same copy.
//
// Fixed terms are numbered in dense-block order, the reverse of model order: term 1 is the last fixed
// term of the model. Term k owns rows g_k + 1 .. g_k + TERMNEQ(k) of `CAUG`, g_1 = 1,
// g_(k+1) = g_k + TERMNEQ(k).
//
// WALDF (rows 1..NFIX for the tested fixed terms, 4 columns): F-con, F-inc, DenDF of the conditional
// test, DenDF of the incremental test. DFRED: DFRED(2,1) = n terms tabled, column i rows 1..i the NumDF
// of term i as higher terms are absorbed; DFRED(1,1) = -113 until the factorisation fills it.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/structures/structure_tables.hpp"

#include <string>

namespace ondrel {

// DFRED(1,1) while the factorisation has not filled the table.
inline constexpr i8b dfred_not_computed = -113;

// Denominator-DF methods (KENWRD).
inline constexpr i8b kenwrd_none = 0;
inline constexpr i8b kenwrd_numerical = 1;
inline constexpr i8b kenwrd_algebraic = 6;

struct wald_test_arrays {
  farray1<wp> CAUG;            // packed, order NEQD
  i8b NEQD = 0;                // order of CAUG: the response row plus the dense equations
  i8b NFIX = 0;                // fixed terms tested
  i8b NFACT = 0;               // entries of the model's factor table
  i8b NGAMMA = 0;              // variance parameters
  i8b NSECT = 0;               // residual sections
  i8b NTRT = 0;                // traits
  farray1<i8b> NUMDF;          // per term: rank of its equations
  farray1<i8b> TERMNEQ;        // per term: equations in the dense block
  farray1<wp> INCSS;           // per term: incremental sum of squares
  farray1<std::string> TLABEL; // per model term: label
  farray1<i8b> TLABIX;         // per term: model term number, indexes TLABEL
  farray1<wp> GAMMA;           // NGAMMA parameter values; missing_value marks a missing one
  farray1<i8b> GCON;           // NGAMMA constraint codes
  farray2<wp> WALDF;           // results, see above
  farray2<i8b> DFRED;          // NumDF reduction table
  i8b KENWRD = kenwrd_none;    // in/out: the DenDF method, 0 when DenDF cannot be computed
  i8b KENADJ = 0;              // >= 1: Kenward-Roger adjusted F statistics

  // Row of CAUG before the first equation of term k (g_k); k = 1..number of terms.
  i8b term_offset(i8b k) const {
    i8b g = 1;
    for (i8b j = 1; j < k; ++j)
      g += TERMNEQ(j);
    return g;
  }
};

} // namespace ondrel
