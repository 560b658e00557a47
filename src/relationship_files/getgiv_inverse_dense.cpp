/*
 * Registers a packed matrix that is already an inverse, without changing its values. The values
 * pass through the diagnostics, then a log-determinant is settled (taken as supplied, computed
 * from a scratch copy, or left unset with a note), and only then does the entry take the array
 * over. Because the entry is created last, an earlier failure leaves it reset.
 */
#include "relationship_files/getgiv_inverse_dense.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv_matdis.hpp"
#include "relationship_files/getgiv_messages.hpp"

#include <string>

namespace ondrel {

namespace {

// From this order on the log-determinant costs a factorisation the job must ask for.
constexpr i8b ldet_order_limit = 2000;

// minus log|values| by Cholesky of a copy; false (the error reported) when it is not positive definite.
bool log_det_of_inverse(error_handler &eh, route_messages &msg, i8b n, const farray1<wp> &values, wp &ldet) {
  // The factorisation works on a copy because the caller's values are what gets registered
  // afterwards.
  farray1<wp> copy;
  reallocate_real_wp_1d(eh, copy, {.upper = packed_length(n)});
  if (eh.terminate)
    return false;
  std::copy(values.data(), values.data() + packed_length(n), copy.data());
  i8b info = 0;
  wp log_det = 0.0;
  smilm(eh, copy, n, log_det, true, info);
  if (eh.terminate || info != 0) {
    msg.fault("the GRM matrix is not positive definite");
    return false;
  }
  // The values are the inverse of G, so the sign flips: a determinant of 4 for the inverse gives
  // log|G| = -1.386.
  ldet = -log_det;
  return true;
}

} // namespace

void l_getgiv_create_inverse_dense(error_handler &eh, i8b group, std::string_view name, wp add_value,
                                   i8b definiteness, wp job_ldet, ainv_mtx &entry, i8b &severity, i8b n,
                                   wp &ldet, farray1<wp> &values) {
  entry = ainv_mtx{};
  eht_scope scope(eh, "L_GETGIV_CREATE_INVERSE_DENSE");
  route_messages msg{eh, severity};
  const std::string shown(rtrim_view(name));

  matdis_summary s;
  // In inverse mode the diagnostics do not mark empty rows with the missing value, so the array
  // stays as it was given.
  l_matdis(eh, values, matdis_inverse, s, n, n, add_value, severity);
  // The summary appears only for a wide diagonal: a range of 1 to 10 is shown (2 > 1), a range of
  // 3 to 10 is not.
  if (s.diag_max * static_cast<wp>(0.2f) > s.diag_min)
    msg.running(diagonal_summary("inverse(" + shown + ")", s));
  if (s.problems > 0 && definiteness == 0)
    msg.running(to_string_integer_i8b(s.zero_diagonals) + " zero and " +
                to_string_integer_i8b(s.problems - s.zero_diagonals) +
                " negative diagonal elements have been detected in this inverse");

  // Zero counts as not supplied, so a matrix whose log-determinant really is 0 has it computed
  // again.
  const bool supplied = ldet != 0.0 && !is_missing_value(ldet);
  if (!supplied) {
    if (is_missing_value(job_ldet) || n < ldet_order_limit) {
      if (!log_det_of_inverse(eh, msg, n, values, ldet))
        return;
    } else {
      eh.eht_add({.message = "specify the LDET option to set or force the calculation of log|G|",
                  .etype = ehs_note});
    }
  }

  entry.amtx_create(eh, storage_dense, {.nrow = n, .ngroups = group, .ldet = ldet, .values = &values});
  if (eh.terminate) {
    entry = ainv_mtx{};
    return;
  }
  msg.running("inverse G structure of " + to_string_integer_i8b(n) + " rows obtained from " + shown);
}

} // namespace ondrel
