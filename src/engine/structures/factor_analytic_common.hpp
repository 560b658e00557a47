// Small pieces the factor-analytic kernels (k7vvfa, k7vvxf) share.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <array>
#include <vector>

namespace ondrel::fa_detail {

// A view registered in the working store.
struct reserved_view {
  i8b id = 0, pos = 0, first = 0;
};

// "Variance structure is not positive definite" (severity 4, terminating) with the class value and
// the message identifier.
void not_positive_definite(error_handler &eh, i8b value, i4b id);

// v sized len (at least 1) and zeroed; false on allocation failure (reported, -999).
bool allocate(error_handler &eh, std::vector<wp> &v, i8b len);

// The len values of a registered view, 1-based.
fspan1<wp> view_values(ainv_mtxs &work, const reserved_view &v, i8b len);

// "Ri" (ri_len values) followed by "R" (r_len values) in one backing vector, so that the inverse's
// values run on into the matrix's; false when the handler terminated.
bool reserve_pair(error_handler &eh, ainv_mtxs &work, reserved_view &ri, i8b ri_len, reserved_view &r,
                  i8b r_len, const char *label);

// Six slots of a reference record.
void put_record(fspan1<i8b> to, const std::array<i8b, 6> &v);

} // namespace ondrel::fa_detail
