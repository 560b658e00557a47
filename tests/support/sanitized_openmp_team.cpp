// Linked into the test programs of a sanitized build only.
//
// Clang's OpenMP runtime loses one block per thread (its dispatch buffers, 1440 bytes each) when a
// team grows past sixteen threads and past the largest team it has run: the smaller team's blocks are
// replaced and never freed, and LeakSanitizer reports them at exit. A test that asks for 64 threads
// (or the BLAS provider, which follows omp_get_max_threads()) after one of four made a shard fail or
// pass by the order its cases registered in. A team of the largest count the tests ask for, started
// before any test, leaves no later team to grow past it.
//
// A suppression cannot do it narrowly: the runtime has no frame pointers, so the allocation's stack as
// LeakSanitizer records it is malloc and one unnamed runtime frame, and the only pattern that matches
// it (the runtime's module) also hides a leak of the library's own code inside a parallel region.
#include <omp.h>

namespace {

// The most threads a test asks for (omp_set_num_threads(64) in the tests of openmp_call_scope).
constexpr int largest_test_team = 64;

const bool team_started = [] {
  int seen = 0;
#pragma omp parallel num_threads(largest_test_team)
  {
#pragma omp atomic
    ++seen;
  }
  return seen > 0;
}();

} // namespace
