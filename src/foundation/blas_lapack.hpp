// The BLAS and LAPACK routines the library calls, declared once, as the Fortran symbols of the
// provider (OpenBLAS here; any LP64 provider serves): integers are 32-bit, every argument is passed
// by address, and each character argument has a hidden length appended after the visible arguments,
// in argument order (size_t, as gfortran passes it). Providers whose routine is written in C ignore
// the lengths, which the calling convention makes harmless; the reference LAPACK routines need them.
//
// A caller narrows its 64-bit sizes with blas_int_from, which refuses a value that does not fit, and
// reports the refusal itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace ondrel {

using blas_int = std::int32_t;

// The value as a 32-bit integer; false (and `out` untouched) when it does not fit.
constexpr bool blas_int_from(std::int64_t value, blas_int &out) {
  if (value < std::numeric_limits<blas_int>::min() || value > std::numeric_limits<blas_int>::max())
    return false;
  out = static_cast<blas_int>(value);
  return true;
}

// The hidden length of a one-character argument.
inline constexpr std::size_t blas_char_len = 1;

} // namespace ondrel

extern "C" {

// BLAS
void dgemm_(const char *transa, const char *transb, const ondrel::blas_int *m, const ondrel::blas_int *n,
            const ondrel::blas_int *k, const double *alpha, const double *a, const ondrel::blas_int *lda,
            const double *b, const ondrel::blas_int *ldb, const double *beta, double *c,
            const ondrel::blas_int *ldc, std::size_t transa_len, std::size_t transb_len);
void dgemv_(const char *trans, const ondrel::blas_int *m, const ondrel::blas_int *n, const double *alpha,
            const double *a, const ondrel::blas_int *lda, const double *x, const ondrel::blas_int *incx,
            const double *beta, double *y, const ondrel::blas_int *incy, std::size_t trans_len);
double ddot_(const ondrel::blas_int *n, const double *x, const ondrel::blas_int *incx, const double *y,
             const ondrel::blas_int *incy);
ondrel::blas_int idamax_(const ondrel::blas_int *n, const double *x, const ondrel::blas_int *incx);
void dtrsm_(const char *side, const char *uplo, const char *transa, const char *diag,
            const ondrel::blas_int *m, const ondrel::blas_int *n, const double *alpha, const double *a,
            const ondrel::blas_int *lda, double *b, const ondrel::blas_int *ldb, std::size_t side_len,
            std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);
void dtrmm_(const char *side, const char *uplo, const char *transa, const char *diag,
            const ondrel::blas_int *m, const ondrel::blas_int *n, const double *alpha, const double *a,
            const ondrel::blas_int *lda, double *b, const ondrel::blas_int *ldb, std::size_t side_len,
            std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);
void dsyrk_(const char *uplo, const char *trans, const ondrel::blas_int *n, const ondrel::blas_int *k,
            const double *alpha, const double *a, const ondrel::blas_int *lda, const double *beta, double *c,
            const ondrel::blas_int *ldc, std::size_t uplo_len, std::size_t trans_len);

// LAPACK
void dpotrf_(const char *uplo, const ondrel::blas_int *n, double *a, const ondrel::blas_int *lda,
             ondrel::blas_int *info, std::size_t uplo_len);
void dpotri_(const char *uplo, const ondrel::blas_int *n, double *a, const ondrel::blas_int *lda,
             ondrel::blas_int *info, std::size_t uplo_len);
void dtrtri_(const char *uplo, const char *diag, const ondrel::blas_int *n, double *a,
             const ondrel::blas_int *lda, ondrel::blas_int *info, std::size_t uplo_len, std::size_t diag_len);
void dlauum_(const char *uplo, const ondrel::blas_int *n, double *a, const ondrel::blas_int *lda,
             ondrel::blas_int *info, std::size_t uplo_len);
void dsyevd_(const char *jobz, const char *uplo, const ondrel::blas_int *n, double *a,
             const ondrel::blas_int *lda, double *w, double *work, const ondrel::blas_int *lwork,
             ondrel::blas_int *iwork, const ondrel::blas_int *liwork, ondrel::blas_int *info,
             std::size_t jobz_len, std::size_t uplo_len);
void dsyev_(const char *jobz, const char *uplo, const ondrel::blas_int *n, double *a,
            const ondrel::blas_int *lda, double *w, double *work, const ondrel::blas_int *lwork,
            ondrel::blas_int *info, std::size_t jobz_len, std::size_t uplo_len);
void dgesv_(const ondrel::blas_int *n, const ondrel::blas_int *nrhs, double *a, const ondrel::blas_int *lda,
            ondrel::blas_int *ipiv, double *b, const ondrel::blas_int *ldb, ondrel::blas_int *info);
void dsytrf_(const char *uplo, const ondrel::blas_int *n, double *a, const ondrel::blas_int *lda,
             ondrel::blas_int *ipiv, double *work, const ondrel::blas_int *lwork, ondrel::blas_int *info,
             std::size_t uplo_len);
void dsytri_(const char *uplo, const ondrel::blas_int *n, double *a, const ondrel::blas_int *lda,
             const ondrel::blas_int *ipiv, double *work, ondrel::blas_int *info, std::size_t uplo_len);

} // extern "C"
