// Factor-analytic variance structures of order n with k factors.
//
// Class 10 (FA, correlation scale): V = S C S, C = Λ Λ' + I - diag(Λ Λ'), S = diag(σ_i); class 13 (FACV):
// V = Λ Λ' + Ψ. Parameters: the n k loadings factor by factor (row index fastest), then n variances (class
// 10 the row variances σ_i², class 13 the specific variances ψ_i).
//
// Class 15 (XFA and reduced rank), order n = t + k: the t level effects extended by the k factor scores,
// R = [Λ Λ' + Ψ, Λ; Λ', I_k], inverted in closed form, log|R| = Σ log|ψ_i|. Parameters: ψ_1..ψ_t, then
// the k loading vectors of t values.
//
// Reference kinds carry the parameter number in fixed ranges: FA loadings 10001-13000, FACV loadings
// 13001-15000 and variances 1000 + i(i+1)/2 (up to 5000), XFA parameters 15001-17500 and specific
// variances 100 + i (up to 1000). factor_analytic_limit names the bound a structure breaks; the job
// refuses such structures when it forms them, the procedures treat one as an internal error.
#pragma once

#include "engine/structures/k7vvsf.hpp"

#include <string>

namespace ondrel {

// The bound a factor-analytic structure of class 10, 13 or 15, order n (XFA: the levels t plus the
// factors k) and k factors breaks: empty when it is served, else "<limit> <what>" (for example
// "3000 loadings").
std::string factor_analytic_limit(i8b class_code, i8b n, i8b k);

// The class procedure of classes 10 and 13: an order-1 structure becomes a one-parameter identity
// (idks 100); otherwise k7vvfa, and field 2, which its first iteration may rewrite, is read back.
void l_factor_analytic_xfa(k7vvsf_context &ctx, i8b &idks);

// The class procedure of class 15: an order-1 structure becomes class 0 (idks 100); otherwise k7vvxf.
void l_reduced_rank_xfa(k7vvsf_context &ctx, i8b &idks);

// What k7vvfa works on; spans are 1-based from the structure's first parameter to the end of the
// parameter vector (refs: six slots per parameter).
struct factor_analytic_args {
  fspan1<wp> params;
  i8b n = 0;
  ainv_mtxs &work;
  i8b &oscale_id, &oscinv_id; // class 10: "OSCALE" and "OSCINV"; 0 for class 13
  fspan1<i8b> struc;          // the structure's column, fields 1..15
  fspan1<i8b> structure_pair; // six slots
  fspan1<i8b> ptype, pcon;    // type and constraint codes
  wp &ldet;                   // log|C| (class 10) or log|G|
  fspan1<wp> traces;          // tr(M^-1 dM/dθ) per parameter
  fspan2<i8b> refs;           // (1:6, parameters)
  i8b iter = 0;
};

// k7vvfa ("K7VVFA"): the matrix (with the parameters in use copied after it), its inverse (k7vsmi mode
// -100), the references and trace terms. In the first iteration the starts are brought into
// factor-analytic form (an unstructured start by Spearman's one-factor rule, factor by factor). Class
// 10 loadings are kept to a communality of 0.999. Failures (severity 4, terminating): "Variance
// structure is not positive definite" 1010 with identifier 1 (order below 2), 2 (a parameter count that
// does not fit), 3 (a non-positive start variance), 4 (a class-10 variance below 1e-8); "Failed absorbing C
// matrix: FCTA singular" 1100 + singular pivots.
void k7vvfa(error_handler &eh, const factor_analytic_args &a);

// What k7vvxf works on besides factor_analytic_args' fields (params, refs, codes and traces from the
// structure's first parameter).
struct reduced_rank_args {
  fspan1<const wp> params_last; // the parameters before the latest update
  fspan1<wp> params;
  i8b n = 0;
  ainv_mtxs &work;
  fspan1<i8b> struc;
  fspan1<i8b> structure_pair;
  fspan1<i8b> ptype, pcon;
  fspan1<i8b> marks; // boundary marks from the first parameter (empty: none)
  wp &ldet;
  fspan1<wp> traces;
  fspan2<i8b> refs;
  i8b &stage_count;    // AIOPT(38)
  i8b &stage_counter;  // AIOPT(39)
  i8b boundary_switch; // AIOPT(55)
  wp &change;
  bool &changed;
  i8b iter = 0;
  bool retain = false; // small specific variances kept at the first iteration
};

// k7vvxf ("K7VVXF"): the first-iteration rules, the schedule of held loadings, damping, the boundary
// rules of the specific variances, the rotation, then R, its inverse, references and trace terms.
// "Variance structure is not positive definite" 1015 with identifier 1 (field 5 is 1), 2 (order below
// 2), 3 (a parameter count other than (k + 1) t).
void k7vvxf(error_handler &eh, const reduced_rank_args &a);

} // namespace ondrel
