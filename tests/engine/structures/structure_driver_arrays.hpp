// The arrays the structure evaluation driver k7vvsf works on, for one structure (one STRUC column)
// whose parameters are its values and start values, each free (constraint code 1).
#pragma once

#include "engine/structures/k7vvsf.hpp"
#include "foundation/communication_type.hpp"

#include <vector>

namespace ondrel::test {

struct structure_driver_arrays {
  error_handler eh;
  communication comm;
  farray2<i8b> STRUC{1, 16, 1, 1};
  farray1<wp> GAMMAS, GAMMA0, RLDET, STRLDET, DLDET;
  farray1<i8b> PCON, PTYPE;
  farray2<i8b> GAMREF, STRREF;
  ainv_mtxs work, known;
  farray1<i8b> AIOPT{1, 80};
  i8b NTRAIT = 1, ITER = 1, NREPAIR = 0;
  bool zero_element = false;
  k7vvsf_class_inputs more;

  // class, order n, the parameters g; STRUC(2) counts the first `counted` of them.
  structure_driver_arrays(i8b klass, i8b n, const std::vector<wp> &g, i8b counted) {
    STRUC.fill(0);
    AIOPT.fill(0);
    STRUC(1, 1) = n;
    STRUC(2, 1) = counted;
    STRUC(3, 1) = klass;
    STRUC(4, 1) = 1;
    const i8b q = static_cast<i8b>(g.size());
    GAMMAS.allocate(1, q);
    GAMMA0.allocate(1, q);
    PCON.allocate(1, q, 1);
    for (i8b k = 1; k <= q; ++k)
      GAMMAS(k) = GAMMA0(k) = g[static_cast<std::size_t>(k - 1)];
  }
  void run() {
    const variance_structures_view v{.NSTRUC = 1,
                                     .STRUC = STRUC,
                                     .NGAMMA = GAMMAS.size(),
                                     .GAMMAS = GAMMAS,
                                     .GAMMA0 = GAMMA0,
                                     .PCON = PCON,
                                     .PTYPE = PTYPE,
                                     .work = work,
                                     .GAMREF = GAMREF,
                                     .STRREF = STRREF,
                                     .known = known,
                                     .RLDET = RLDET,
                                     .STRLDET = STRLDET,
                                     .DLDET = DLDET};
    k7vvsf(eh, comm, v, AIOPT, NTRAIT, 1, zero_element, ITER, NREPAIR, 0.0, more);
  }
};

} // namespace ondrel::test
