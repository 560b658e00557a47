// One row of the inverse of a direct-product variance structure V = σ² S⁻¹ (Σ₁ ⊗ … ⊗ Σ_D) S⁻¹, or of
// the derivative of that inverse with respect to one parameter, in sparse form, built from one row of
// each term's inverse (served by k7vvrw) without forming V⁻¹.
//
// Index order: the last term varies fastest, row i of V standing for the rows i_t of the terms with
// i - 1 = Σ_t (i_t - 1) Π_{u>t} n_u; the row's columns come out ascending.
#pragma once

#include "engine/structures/k7vvar.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// The direct product V as k7vxxr reads it.
//   D             number of terms
//   STRUC         term columns, first term first (rows from the view's first: 1 order n_t, 3 class,
//                 4 first parameter (0: none), 5 offset of the derivative numbering); each column is
//                 handed to k7vvrw whole
//   sigma2        scale parameter σ²
//   param_refs    reference pairs indexed by parameter (columns; rows 4-6 of the pair used)
//   term_refs     reference pairs, one column per term (rows 4-6 of the pair used)
//   scale_pos     position of the scale vector s in the known-matrix store; 0: none
//   record_offset records before the first row of V (index into s)
struct direct_product_view {
  i8b D = 0;
  fspan2<const i8b> STRUC{};
  wp sigma2 = 1.0;
  fspan2<const i8b> param_refs{};
  fspan2<const i8b> term_refs{};
  i8b scale_pos = 0;
  i8b record_offset = 0;
};

// The row k7vxxr writes and the workspace it needs.
//   values        (>= Π n_t) element j of the row at subscript j (counted from the view's first)
//   index_list    the m columns, ascending; during the product it also holds one term's row after the
//                 current entries, so it needs m + n_t elements at every term t
//   term_row      (>= the largest n_t) one term's row values
struct product_row_buffers {
  fspan1<wp> values{};
  fspan1<i8b> index_list{};
  fspan1<wp> term_row{};
};

// k7vxxr ("K7VXXR"): row i of (1/σ²) S (Σ₁⁻¹ ⊗ … ⊗ Σ_D⁻¹) S, one term replaced by a derivative when
// deriv_term > 0.
//   in/out eh            errors of k7vvrw end the call; an argument out of range or a buffer too short
//                        is an internal error (severity 999) before anything is written
//   in     i             row wanted, 1 .. Π n_t
//   in     order         order of V
//   in     V             the product
//   in     deriv_term    0, or the term t replaced by a derivative
//   in     deriv_number  offset h of the parameter within the term's parameters
//   out    row           values and index list of the row; its term row is workspace
//   out    m             entries of the row (0: empty)
//   in/out work          the iteration's working store (the terms' matrices)
//   in     amtxs         known-matrix store
//   in/out cursors       the sparse walk of a known-matrix term (see k7vvrw)
// On failure m and the lists are undefined. No allocation, no threads.
void k7vxxr(error_handler &eh, i8b i, i8b order, const direct_product_view &V, i8b deriv_term,
            i8b deriv_number, const product_row_buffers &row, i8b &m, ainv_mtxs &work, const ainv_mtxs &amtxs,
            k7vvar_cursors &cursors);

// The D term columns of a residual section from column F of STRUC, copied into `terms` (allocated by the
// caller with STRUC's rows and D columns) so the table itself is never changed: an identity first term
// (class 0) of several takes the order that the others leave of the section's M values. Returns the
// largest term order (at least 1), the length k7vxxr needs for its term row.
i8b section_terms(fspan2<const i8b> STRUC, i8b F, i8b D, i8b M, farray2<i8b> &terms);

} // namespace ondrel
