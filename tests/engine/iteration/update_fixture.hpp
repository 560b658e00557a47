// A variance-parameter update call with every argument held, and a dense LAPACK oracle.
#pragma once

#include "engine/iteration/variance_parameter_update.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

extern "C" {
void dposv_(const char *uplo, const int *n, const int *nrhs, double *a, const int *lda, double *b,
            const int *ldb, int *info, std::size_t uplo_len);
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);
}

namespace ondrel::test {

inline iwb packed(iwb i, iwb k) {
  return i >= k ? i * (i - 1) / 2 + k : k * (k - 1) / 2 + i;
}

// Dense symmetric n x n matrices, row-major; all are small.
using dense = std::vector<double>;

inline dense dense_solve(dense a, dense b) {
  const int n = static_cast<int>(b.size()), one = 1;
  int info = 0;
  dposv_("L", &n, &one, a.data(), &n, b.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  return b;
}

inline dense dense_inverse(dense a) {
  const int n = static_cast<int>(std::sqrt(static_cast<double>(a.size())) + 0.5);
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  // Row-major "L" of LAPACK is the upper triangle here; mirror it.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < i; ++k)
      a[static_cast<std::size_t>(i * n + k)] = a[static_cast<std::size_t>(k * n + i)];
  return a;
}

struct update_call {
  i8b NGAMMA = 0, NAI = 0, NSTRUC = 0;
  farray1<wp> GAMMAS, AIMAT, AIOUT, SCORES, STRVAL, GAMMA0, GAMCOEF, GAMLOWER;
  farray2<i8b> AIMAP, STRUC;
  farray2<wp> SCOREOUT;
  farray1<i8b> PTYPE, PCON, GAMLINK;
  i8b AIOPT10 = 0, AIOPT33 = 0;
  std::array<i8b, 4> aiopt{0, 1000, 0, -1}; // AIOPT(36)..AIOPT(39)
  wp DLOGL = 0.0;
  k7vupd_em_context em{};
  wp NESTIM = 0.0;
  i8b COEFDIM1 = 0, COEFDIM2 = 1;
  i8b AIOPT12 = 0;
  wp STEPF = 1.0;
  i8b AIOPT62 = 1;
  i8b MAXCHG = 0, HELDPAR = 0, NADJUST = 0, ITER = 3;
  wp DAMPUSED = 1.0, STEPPREV = 1.0;
  i8b NAISING = 0;
  error_handler eh;

  // n parameters, one AI row each in parameter order: free variances (type 1, code 1) at 1.0.
  explicit update_call(i8b n) : NGAMMA(n), NAI(n), COEFDIM1(n) {
    GAMMAS.allocate(1, n, 1.0);
    GAMMA0.allocate(1, n, 0.0);
    GAMCOEF.allocate(1, n, 1.0);
    GAMLOWER.allocate(1, n, 0.0);
    PTYPE.allocate(1, n, 1);
    PCON.allocate(1, n, 1);
    GAMLINK.allocate(1, n, 0);
    SCORES.allocate(1, n, 0.0);
    AIMAT.allocate(1, n * (n + 1) / 2, 0.0);
    AIMAP.allocate(1, 2, 1, n);
    for (iwb j = 1; j <= n; ++j)
      AIMAP(1, j) = AIMAP(2, j) = j;
    STRVAL.allocate(1, 0);
    STRUC.allocate(1, 15, 1, 0);
  }

  // The AI matrix from a dense row-major n x n matrix.
  void ai(const dense &a) {
    for (iwb i = 1; i <= NAI; ++i)
      for (iwb k = 1; k <= i; ++k)
        AIMAT(packed(i, k)) = a[static_cast<std::size_t>((i - 1) * NAI + k - 1)];
  }
  void scores(const std::vector<double> &u) {
    for (iwb j = 1; j <= NAI; ++j)
      SCORES(j) = u[static_cast<std::size_t>(j - 1)];
  }
  void structures(i8b n) {
    NSTRUC = n;
    STRUC.allocate(1, 15, 1, n);
    STRVAL.allocate(1, n, -1.0);
  }
  // The VCM record after the parameters' own factors: M' and M2 as a x b, by columns.
  void vcm_record(iwb a, iwb b, const std::vector<double> &Mt, const std::vector<double> &M2) {
    const iwb K = COEFDIM1 * COEFDIM2;
    farray1<wp> g(1, K + 1 + 2 * a * b);
    for (iwb i = 1; i <= K; ++i)
      g(i) = GAMCOEF(i);
    g(K + 1) = static_cast<wp>(a * 1000 + b);
    for (iwb i = 0; i < a * b; ++i) {
      g(K + 2 + i) = Mt[static_cast<std::size_t>(i)];
      g(K + 2 + a * b + i) = M2[static_cast<std::size_t>(i)];
    }
    GAMCOEF.swap(g);
  }

  // The update works on a parameter record: the call's own values are lent to one for the call.
  void run() {
    k7vitr_parameters par;
    const auto lend = [&] {
      par.GAMMAS.swap(GAMMAS);
      par.GAMMA0.swap(GAMMA0);
      par.PTYPE.swap(PTYPE);
      par.PCON.swap(PCON);
      par.GAMLINK.swap(GAMLINK);
      par.GAMCOEF.swap(GAMCOEF);
      par.GAMLOWER.swap(GAMLOWER);
      par.AIOUT.swap(AIOUT);
      par.SCOREOUT.swap(SCOREOUT);
      par.STRVAL.swap(STRVAL);
      std::swap(par.NG, NGAMMA);
      std::swap(par.COEFDIM1, COEFDIM1);
      std::swap(par.COEFDIM2, COEFDIM2);
      std::swap(par.step_factor, STEPF);
      std::swap(par.NESTIM, NESTIM);
      std::swap(par.DAMPUSED, DAMPUSED);
      std::swap(par.STEPPREV, STEPPREV);
      std::swap(par.NAISING, NAISING);
    };
    lend();
    k7vupd(eh, par, {.AIMAP = AIMAP, .NAI = NAI, .AIMAT = AIMAT, .SCORES = SCORES}, NSTRUC, STRUC,
           {.AIOPT10 = AIOPT10,
            .AIOPT33 = AIOPT33,
            .AIOPT36 = std::span<i8b, 4>(aiopt),
            .AIOPT12 = AIOPT12,
            .AIOPT62 = AIOPT62},
           DLOGL, em, MAXCHG, HELDPAR, NADJUST, ITER);
    lend();
  }

  wp inv(iwb i, iwb k) const { return AIMAT(packed(i, k)); }

  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (i8b i = 1; i <= eh.message_count; ++i)
      t.push_back(eh.msg(i).message);
    return t;
  }
};

} // namespace ondrel::test
