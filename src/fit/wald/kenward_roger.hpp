// Kenward-Roger denominator degrees of freedom of the Wald tests, after a converged fit.
//
// For every tested fixed term k (dense-block order, the Wald test arrays' numbering) the routine forms
// from the derivatives of the fixed-effect inverse Φ = C⁻¹ (the dense block of the augmented matrix)
// the Kenward-Roger quantities A1 = Σ w_ij tr(Q_i) tr(Q_j), A2 = Σ w_ij tr(Q_i Q_j), with
// Q_j = (Φ_kk)⁻¹ (∂Φ/∂θ_j)_kk in the model of the test and w the inverse AI matrix, and from them the
// scale factor lambda and the DenDF. Incremental tests (kind 2) drop terms 1..k-1 from the model of
// term k; conditional tests (kind 1) drop the terms whose background entry E(j, k) is 0.
//
// Derivatives come in two forms:
// - algebraic (method 6): column p of `derivatives` is ∂C/∂θ_p of the absorbed coefficient matrix
//   (the matrices the last iteration collected), and ∂Φ/∂θ_p = Φ (∂C/∂θ_p) Φ up to its sign, which
//   the products of pairs cancel;
// - numerical (method 1): column p is the augmented coefficient matrix recomputed with parameter p
//   perturbed by the relative step, column nB the one at the converged values; each is inverted over
//   the equations the converged inverse keeps, the model of each test is formed on every inverse alike,
//   and ∂Φ/∂θ_p is the difference quotient of the blocks.
// The residual scale parameter (scale_index) contributes Φ/σ² itself in both forms.
//
// Every symmetric matrix is a packed lower triangle of the augmented order nC (equation 1 the response).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct output_table_store;
struct wald_context;

inline constexpr i8b kr_kind_conditional = 1;
inline constexpr i8b kr_kind_incremental = 2;

struct k7vkwd_args {
  output_table_store *store = nullptr; // in/out: receives the DenDF table (and the stratum table)
  fspan2<const wp> derivatives;        // in: nA rows, column p for candidate parameter p (and nB)
  i8b nA = 0;                          // in: packed length of the augmented matrix, nC(nC+1)/2
  i8b nB = 0;                          // in: candidates 1..nB-1, nB the reference column
  fspan1<const wp> values;             // in: parameter values 1..nB-1 (missing_value: never a candidate)
  fspan2<wp> waldf;                    // in/out: rows per model term, >= 4 columns; column 2 read,
                                       //         column 2 + kind written
  i8b kind = kr_kind_incremental;      // in: 2 incremental, 1 conditional
  fspan1<const wp> C;                  // in: packed augmented inverse (CAUG), order nC
  fspan1<const i8b> numdf;             // in: NumDF per term, 1..nterms
  i8b residual_df = 0;                 // in: DenDF without adjustment, cap of DenDF
  i8b term_bound = 0;                  // in: rows of waldf searched, labels indexed
  i8b nterms = 0;                      // in: fixed terms
  fspan1<const i8b> term_codes;        // in: code per term row, for the stratum labels
  i8b term_code = 0;                   // in: the code of a component's term row
  fspan1<const i8b> label_index;       // in: row of `labels` per term row
  fspan1<const i8b> sizes;             // in: equations per term, 1..nterms
  i8b last_equation = 0;               // in: numerical method: the last equation inverted
  i8b nC = 0;                          // in: order of the augmented matrix
  fspan1<const wp> W;                  // in: packed inverse AI matrix, by AI position
  i8b m = 0;                           // in: variance parameters taken into account; <= 1: none
  wp sigma2 = 1.0;                     // in: residual scale
  fspan1<const std::string> labels;    // in: term labels
  i8b method = 6;                      // in: 6 algebraic, 1 numerical derivatives
  i8b zero_switch = 0;                 // in: >= 2: a parameter of value 0 is never a candidate
  i8b scale_index = 0;                 // in: the residual scale parameter among 1..nB-1 (0: none)
  fspan2<const i8b> E;                 // in: background pattern E(j, k), conditional tests
  wp step = 1.0001 - 1.0;              // in: relative step of the numerical derivatives
};

// out: result (2, max(nterms, term_bound)): row 1 lambda, row 2 DenDF of every tested term (released
// and made anew on every call). Messages through eh: notices for numerical trouble (never terminating),
// -999 for allocation failures, internal errors for arrays shorter than their counts. Registers
// "TABLE_INCRWALD" or "TABLE_CONDRWALD" (and "TABLE_STRATVAR") in args.store when m > 1. No threads
// of its own (the BLAS provider's products may run threads).
void k7vkwd(error_handler &eh, const k7vkwd_args &args, farray2<wp> &result);

// The adapter the Wald test driver plugs into its callees: the arguments from the driver's context.
//   in/out ctx  WALDF, the DenDF array, the output store; reads DOTD (or the numerical matrices),
//               GAMMA(NFIX+1..), CAUG, NUMDF, TERMNEQ, TLABEL, TLABIX, DFRED and the fit's scalars
void k7vkwd_for_wald(error_handler &eh, wald_context &ctx, i8b kind, i8b ncols, i8b fixed_scale,
                     wp relative_step);

} // namespace ondrel
