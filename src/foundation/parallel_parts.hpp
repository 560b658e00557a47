// Plain passes over large arrays (clearing, filling) on several threads: each thread takes one
// contiguous part, so that it also makes the first touch of that part's fresh pages, which on a
// large array costs more than the pass itself. The contents written do not depend on the count.
#pragma once

#include "foundation/kinds.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>

namespace ondrel {

// Calls part(lo, hi) for contiguous parts [lo, hi) covering 0..n-1, on up to `threads` threads, at
// least min_part elements a thread (one call on the caller's thread when n is smaller). `part` must
// not throw.
template <class Part> void parallel_parts(std::size_t n, std::size_t min_part, i8b threads, Part &&part) {
  const std::size_t most = static_cast<std::size_t>(std::max<i8b>(threads, 1));
  const auto nt = static_cast<int>(std::clamp<std::size_t>(n / std::max<std::size_t>(min_part, 1), 1, most));
  if (nt <= 1 || omp_in_parallel()) {
    part(std::size_t{0}, n);
    return;
  }
#pragma omp parallel num_threads(nt)
  {
    const auto t = static_cast<std::size_t>(omp_get_thread_num());
    const auto k = static_cast<std::size_t>(omp_get_num_threads());
    part(n / k * t + std::min(t, n % k), n / k * (t + 1) + std::min(t + 1, n % k));
  }
}

// p[0..n-1] = value, a thread per 8 MB at most `threads`.
template <class T> void fill_parallel(T *p, std::size_t n, const T &value, i8b threads) {
  parallel_parts(n, (std::size_t{8} << 20) / sizeof(T), threads,
                 [&](std::size_t lo, std::size_t hi) { std::fill(p + lo, p + hi, value); });
}

} // namespace ondrel
