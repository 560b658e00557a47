// The packed lower triangle (by rows) of a symmetric matrix given element by element, as the
// relationship-matrix benchmarks write and invert it.
#pragma once

#include "foundation/kinds.hpp"

#include <cstddef>
#include <vector>

namespace ondrel {

template <class Element> std::vector<wp> packed_lower(i8b n, Element element) {
  std::vector<wp> v;
  v.reserve(static_cast<std::size_t>(n * (n + 1) / 2));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      v.push_back(element(i, j));
  return v;
}

} // namespace ondrel
