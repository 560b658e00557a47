#include "engine/iteration/score_kernels.hpp"

namespace ondrel {

void k7vsct(wp &result, const farray1<wp> &v, const farray1<wp> &A, iwb lo, iwb hi) {
  result = 0.0;
  for (iwb i = lo; i <= hi; ++i) {
    const iwb row = i * (i - 1) / 2;
    wp s = v(i) * 0.5 * A(row + i);
    for (iwb j = lo; j < i; ++j)
      s += A(row + j) * v(j);
    result += v(i) * s;
  }
}

} // namespace ondrel
