// An independent dense REML computation for the model y = Xb + Zu + e, u ~ N(0, γσ²G),
// e ~ N(0, σ²I), written with LAPACK and no library code: the fits made through the C interface
// are checked against it. Sizes are small (n of a few hundred), so V is formed in full.
// The routines are compiled once, optimised and without sanitizer instrumentation, in the test
// oracles' library (tests/support/dense_reml_oracle.cpp): the tests call them thousands of times.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda, double *b,
             const int *ldb, int *info, std::size_t uplo_len);
void dtrsv_(const char *uplo, const char *trans, const char *diag, const int *n, const double *a,
            const int *lda, double *x, const int *incx, std::size_t, std::size_t, std::size_t);
}

namespace ondrel::oracle {

// Column-major dense matrix.
struct matrix {
  int rows = 0, cols = 0;
  std::vector<double> a;
  matrix() = default;
  matrix(int r, int c) : rows(r), cols(c), a(static_cast<std::size_t>(r) * c, 0.0) {}
  double &operator()(int i, int j) { return a[static_cast<std::size_t>(j) * rows + i]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(j) * rows + i]; }
  static matrix identity(int n) {
    matrix m(n, n);
    for (int i = 0; i < n; ++i)
      m(i, i) = 1.0;
    return m;
  }
};

matrix multiply(const matrix &x, const matrix &y, bool transpose_x = false);

// The Cholesky factor (lower) of a symmetric positive definite matrix, and log|M|.
struct cholesky {
  matrix l;
  double logdet = 0.0;
  explicit cholesky(matrix m) : l(std::move(m)) {
    int info = 0;
    dpotrf_("L", &l.rows, l.a.data(), &l.rows, &info, 1);
    EXPECT_EQ(info, 0) << "not positive definite";
    for (int i = 0; i < l.rows; ++i)
      logdet += 2.0 * std::log(l(i, i));
  }
  matrix solve(matrix b) const {
    int info = 0;
    dpotrs_("L", &l.rows, &b.cols, l.a.data(), &l.rows, b.a.data(), &b.rows, &info, 1);
    EXPECT_EQ(info, 0);
    return b;
  }
  matrix inverse() const {
    matrix inv = l;
    int info = 0;
    dpotri_("L", &inv.rows, inv.a.data(), &inv.rows, &info, 1);
    EXPECT_EQ(info, 0);
    for (int j = 0; j < inv.cols; ++j)
      for (int i = 0; i < j; ++i)
        inv(i, j) = inv(j, i);
    return inv;
  }
};

// The generalised least-squares fixed effects b = (X′V⁻¹X)⁻¹X′V⁻¹y and the REML log-likelihood at V without
// ½(n − p)·log 2π: −½[log|V| + log|X′V⁻¹X| + y′Py], for any V formed by the caller. V is taken by value:
// a V formed for the call is factored in place, not copied (finite-difference sweeps form thousands).
struct reml_at_v {
  double loglik = 0.0;
  matrix b;
};
reml_at_v reml_at(matrix V, const matrix &X, const std::vector<double> &y);
// The same with V factored in its own storage (left holding the factor), for sweeps that form V again in
// the same matrix: a large matrix allocated anew each time is mapped and zeroed anew under the sanitizers.
reml_at_v reml_at_in_place(matrix &V, const matrix &X, const std::vector<double> &y);

// θ is a stationary point of the dense REML log-likelihood of V(θ): each central-difference slope, with a
// step of 1e-5 relative to the parameter (and at least 1e-5), is zero within the tolerance. The failures
// name the parameter by its label, or by its position when no labels are given.
void expect_reml_stationary(const std::function<matrix(const std::vector<double> &)> &V, const matrix &X,
                            const std::vector<double> &y, const std::vector<double> &theta,
                            const std::vector<std::string> &label = {}, double tolerance = 1e-4);

// A fit's reported log-likelihood at its reported parameters θ: equal to the dense REML value there (1e-6),
// where the dense slopes vanish. The dense fit at θ, for the solutions.
reml_at_v expect_reml_maximum(double loglik, const std::function<matrix(const std::vector<double> &)> &V,
                              const matrix &X, const std::vector<double> &y, const std::vector<double> &theta,
                              const std::vector<std::string> &label = {});

// θ is a stationary point of `loglik`: each central-difference slope, with a step of 1e-5 relative to the
// parameter (and at least 1e-7), is below 1e-4 in size; the parameters `fixed` marks are not free and are
// skipped. The failures give the parameter's position and value, then `note` on a line of its own.
void expect_loglik_stationary(const std::function<double(const std::vector<double> &)> &loglik,
                              const std::vector<double> &theta,
                              const std::function<bool(std::size_t)> &fixed = {},
                              const std::string &note = {});

// V of records of several traits stacked one response after another: element (i, j) holds the shared
// group variance plus g(t_i, t_j) where responses i and j share a group, and r(t_i, t_j) where they come
// from one record; g and r are packed by rows (11, 21, 22, 31, ...). Formed in V (reshaped, its storage
// reused): finite-difference sweeps form it thousands of times.
void stacked_traits_v(matrix &V, const std::vector<int> &record, const std::vector<int> &trait,
                      const std::vector<int> &group, double group_variance, const double *g, const double *r);

// The numerator relationship matrix by the tabular method; parents are 1-based, 0 unknown, and
// every parent comes before its offspring.
matrix relationship_matrix(const std::vector<int> &sire, const std::vector<int> &dam);

// The model: X of full column rank with its columns grouped into fixed terms in model order.
struct problem {
  matrix X, Z, G;
  std::vector<double> y;
  std::vector<int> term_columns; // columns of each fixed term, in order
};

// The profiled REML log-likelihood at γ, in full: −½[(n−p)log 2π + log|V| + log|X′V⁻¹X| + y′Py].
struct profile {
  double loglik = 0.0, sigma2 = 0.0;
};

matrix h_matrix(const problem &pb, double gamma);

profile reml_profile(const problem &pb, double gamma);

// Golden-section search for the maximum of f on [lo, hi] to an interval of tol.
double golden_maximum(const std::function<double(double)> &f, double lo, double hi, double tol);

double trace_of_product(const matrix &a, const matrix &b);

// The derivative of the profiled REML log-likelihood in γ: ½[(Py)′K(Py)/σ̂² − tr(P_H K)] with
// K = ZGZ′ = dH/dγ and P_H = H⁻¹ − H⁻¹X(X′H⁻¹X)⁻¹X′H⁻¹.
double reml_score(const problem &pb, double gamma);

struct fit {
  double gamma = 0.0, sigma2 = 0.0, loglik = 0.0;
  int df = 0;
  std::vector<double> beta, u, se_beta, se_u; // SEs from the inverse of the mixed-model equations
  std::vector<double> wald_f;                 // sequential F of each fixed term
  std::vector<int> wald_df;
  double se_sigma2_u = 0.0, se_sigma2_e = 0.0; // from the inverse AI matrix on the σ² scale
  double w[2][2] = {{0, 0}, {0, 0}};           // the inverse AI matrix on (σ²_u, σ²_e)
  double sigma2_u() const { return gamma * sigma2; }
  // The log-likelihood as a fit reports it: without the ½(n − p)·log 2π the REML one carries.
  double loglik_without_constant() const { return loglik + 0.5 * df * std::log(2.0 * std::numbers::pi); }
};

// The REML fit: log γ maximised over [-12, 12], then everything else at the maximum.
fit reml_fit(const problem &pb);

// The regularised incomplete beta function I_x(a, b), by its continued fraction (modified Lentz).
double incomplete_beta(double a, double b, double x);

// P(F > f) for F on d1 and d2 degrees of freedom (d2 need not be whole).
double f_upper_tail(double f, double d1, double d2);

// The Kenward–Roger scale λ and denominator DF of a test on l degrees of freedom from the sums
// A1 = Σ w_ij tr(Q_i) tr(Q_j) and A2 = Σ w_ij tr(Q_i Q_j) over q variance parameters, with the edge
// rules of the fits: near-zero A2 or denominator, the cases that give 4 DF, and the cap at the
// residual DF of the one-DF form.
struct kr_test {
  double lambda = 1.0, dendf = 0.0;
};

kr_test kr_adjust(double a1, double a2, double l, double residual_df, int q);

// The Kenward–Roger adjustment of each fixed term's sequential test, term k tested in the model of
// terms 1..k, from the textbook quantities at the fitted components: Φ = (X′V⁻¹X)⁻¹, the derivatives
// P_i = −X′V⁻¹V_iV⁻¹X of X′V⁻¹X for V_u = ZGZ′ and V_e = I, L the term's columns and W the inverse
// AI matrix: Q_i = (L′ΦL)⁻¹ L′ΦP_iΦL.
std::vector<kr_test> kenward_roger(const problem &pb, const fit &f);

// The inverse AI matrix of any V(θ) at given parameters, from V and its derivative matrices V_i: the
// inverse of ½ y′PV_iPV_jPy.
matrix inverse_ai_at(const problem &pb, const matrix &V, const std::vector<matrix> &Vd);

// The Kenward–Roger adjustment of each fixed term's sequential test for any V(θ) at given parameters:
// V and its derivative matrices V_i, with W the inverse AI matrix of inverse_ai_at.
std::vector<kr_test> kenward_roger_at(const problem &pb, const matrix &V, const std::vector<matrix> &Vd);

matrix transposed(const matrix &a);

matrix sub_block(const matrix &a, const std::vector<int> &rows, const std::vector<int> &cols);

// The problem of the fixed terms `terms` of pb (indices into term_columns), in that order.
problem with_terms(const problem &pb, const std::vector<int> &terms);

// The F of each fixed term from a covariance S of the estimates b, each term tested after the terms
// that follow it in the model are swept out: S_kk − S_ka S_aa⁻¹ S_ak and b_k − S_ka S_aa⁻¹ b_a.
std::vector<double> swept_f(const problem &pb, const matrix &S, const std::vector<double> &b);

// The Kenward–Roger adjusted covariance of all fixed effects in its first-order form, for any V(θ) at
// given parameters: Φ_A = Φ + 2Φ[Σ w_ij (Q_ij − P_iΦP_j)]Φ with Φ = (X′V⁻¹X)⁻¹, P_i = −X′V⁻¹V_iV⁻¹X,
// Q_ij = X′V⁻¹V_iV⁻¹V_jV⁻¹X and w the inverse AI matrix. The term −¼R_ij of the second derivatives of V
// is left out: it is 0 when V is linear in the parameters, and otherwise it is what the first-order form
// drops. Φ comes back beside Φ_A.
struct adjusted_covariance {
  matrix phi, adjusted;
};

adjusted_covariance adjusted_covariance_at(const problem &pb, const matrix &V, const std::vector<matrix> &Vd,
                                           const matrix &w);

// The covariance of the fixed effects adjusted through the working variables u_i = V_iPy instead of the
// expected products: Φ + 2Φ[Σ w_ij X′V⁻¹u_iu_j′V⁻¹X]Φ with w the inverse AI matrix ½u′Pu. This is the
// dense form of 4B − 3C⁻¹, B the dense block of the inverse of the mixed-model equations bordered by the
// working variables and their absorbed cross-products.
matrix working_variable_adjusted_covariance_at(const problem &pb, const matrix &V,
                                               const std::vector<matrix> &Vd);

// The Wald F of each fixed term at V, each tested with the terms after it swept out, from Φ or (adjusted)
// from the first-order adjusted covariance with the inverse AI matrix of V's derivatives as weights.
std::vector<double> adjusted_wald_f(const problem &pb, const matrix &V, const std::vector<matrix> &Vd,
                                    bool adjusted);

} // namespace ondrel::oracle
