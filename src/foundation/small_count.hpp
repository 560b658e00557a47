// Loops over a handful of keys or parameters run faster when the compiler knows their count: the
// common small counts get an instance of their own, any other count the general one.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

// f.template operator()<K>() with K = n for n of 1 to 3, K = 0 (the count known only at run time)
// otherwise.
template <class F> decltype(auto) with_small_count(i8b n, F &&f) {
  switch (n) {
  case 1:
    return f.template operator()<1>();
  case 2:
    return f.template operator()<2>();
  case 3:
    return f.template operator()<3>();
  default:
    return f.template operator()<0>();
  }
}

} // namespace ondrel
