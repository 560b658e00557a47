// EM steps of unstructured variance matrices inside the update. Not built yet: the row and structure
// procedures answer "not implemented" where an EM step would be needed.
#include "engine/iteration/variance_update_object.hpp"

namespace ondrel::vupd_detail {

i8b update::l_in_us(iwb j) {
  const i8b p = param(j);
  if (AIOPT33 == 0 && PCON(p) <= 50)
    return 1;
  for (iwb i = 1; i <= NSTRUC; ++i) {
    const i8b F = STRUC(4, i), NP = STRUC(2, i);
    if (STRUC(3, i) != 9 || p < F || p > F + NP - 1 || F < 1 || PCON(F) % 10 != 1)
      continue;
    eh.eht_add({.message = "the EM step of an unstructured variance matrix in the parameter update is not "
                           "implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return 0;
  }
  return 0;
}

i8b update::l_rgmstr_10(iwb) {
  eh.eht_add({.message = "the EM step of an unstructured variance matrix in the parameter update is not "
                         "implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
  return 0;
}

} // namespace ondrel::vupd_detail
