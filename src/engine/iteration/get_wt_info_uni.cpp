/*
 * Classifies a residual section of dimension one by its structure code and returns the matching
 * reciprocal scale, w0 for code 0 and f for a negative code.
 */
#include "engine/iteration/get_wt_info_uni.hpp"

#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

void get_wt_info_uni(error_handler &eh, i8b D, fspan2<const i8b> STRUC, const ainv_mtxs &amtxs, i8b F,
                     wp sigma2, fspan1<const wp> theta, i8b NG, i8b &form, wp &w0, wp &f, bool squared) {
  eht_scope scope(eh, "GET_WT_INFO_UNI");
  // A positive b keeps this value and leaves w0 and f as passed in.
  form = -3;
  if (D != 1)
    return;
  const i8b b = STRUC(3, F), p = STRUC(4, F);
  const bool has_p = p >= 1 && p <= NG;
  if (b == 0) {
    form = -1;
    // With sigma2 = 2 and theta(p) = 0.5, w0 becomes 1, or 2 when squared.
    w0 = 1.0 / sigma2;
    if (has_p)
      w0 /= squared ? theta(p) * theta(p) : theta(p);
  } else if (b < 0) {
    i8b pos = 0;
    amtxs.amtxs_pos_integer_i8b(-b, pos);
    const i8b storage = pos != 0 ? amtxs.m(pos).storage_type : storage_unknown;
    if (storage == 6) {
      eh.eht_add({.message = "unknown value of 6 for sparse matrix type", .etype = ehs_internal});
      return;
    }
    if (storage == storage_diagonal)
      form = -b;
    f = 1.0 / sigma2;
    if (has_p)
      f /= theta(p);
  }
}

} // namespace ondrel
