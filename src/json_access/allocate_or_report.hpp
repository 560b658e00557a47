// Output vectors of the getters and the data set store: a failed allocation is reported, never thrown.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"

#include <new>

namespace ondrel {

// values(1..n); on failure code -999 with n, and `values` unallocated. Unlike the growable-array
// helpers this works on a handler that is already terminated, as the getters must.
template <class T> bool allocate_or_report(error_handler &eht, farray1<T> &values, i8b n) {
  try {
    values.allocate(1, n);
    return true;
  } catch (const std::bad_alloc &) {
    values.deallocate();
    eht.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
}

} // namespace ondrel
