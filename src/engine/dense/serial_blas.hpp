// BLAS on the calling thread for a scope. The OpenMP build of the BLAS provider takes its thread
// count from OpenMP's (omp_get_max_threads) at every call; the small panels of the sparse kernels
// cost far more to share out than to compute, and on a busy machine a team per call waits for long.
#pragma once

#include <omp.h>

namespace ondrel {

class serial_blas {
public:
  serial_blas() : serial_blas(1) {}
  // The BLAS calls of the scope may use `threads` threads instead (a block large enough to share).
  explicit serial_blas(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~serial_blas() { omp_set_num_threads(saved_); }
  serial_blas(const serial_blas &) = delete;
  serial_blas &operator=(const serial_blas &) = delete;

private:
  int saved_;
};

} // namespace ondrel
