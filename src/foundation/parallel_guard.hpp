// Threads and errors: the rule for every kernel that runs OpenMP threads.
//
// No exception leaves a parallel region (one that does ends the process), and nothing inside a
// region calls the error handler (it is not thread-safe). A checked subscript (bounds_error), a
// failed allocation or any other exception thrown in a thread is caught where it is thrown and kept in
// that thread's own slot of a parallel_guard; after the region the caller turns the first one kept
// into a message: code -999 for memory, an internal error for anything else.
//
//     parallel_guard guard;
//     #pragma omp parallel for schedule(static)
//     for (std::int64_t j = 1; j <= n; ++j)
//       guard.run([&] { y(j) = a(j) * x(j); });
//     if (guard.report(eh))
//       return;
//
// run() must not enclose a barrier (a worksharing loop without nowait, or `omp barrier`): a thread
// that throws would skip it and the others would wait for ever. Guard one iteration, or a thread's
// whole share of a `nowait` loop. Other threads go on after a failure; a long loop may test failed()
// to stop early. Guarding costs nothing until something throws. One guard serves one region (a nested
// region needs its own: thread numbers restart in each team).
#pragma once

#include <atomic>
#include <exception>
#include <vector>

namespace ondrel {

struct error_handler;

// An exception as a message of `eh`: std::bad_alloc as code -999, anything else as an internal error
// naming what was thrown. Never throws.
void report_exception(error_handler &eh, std::exception_ptr e) noexcept;

class parallel_guard {
public:
  // One slot per thread a region started now has by default (omp_get_max_threads()), or `threads`.
  // Threads numbered past the slots (a num_threads clause asking for more) share one more slot that
  // the first of them to fail takes.
  parallel_guard();
  explicit parallel_guard(int threads);
  parallel_guard(const parallel_guard &) = delete;
  parallel_guard &operator=(const parallel_guard &) = delete;

  template <class F> void run(F &&body) noexcept {
    try {
      body();
    } catch (...) {
      keep_current_exception();
    }
  }

  // Whether some thread has failed so far (may be read inside the region).
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // After the region: reports the failure of the lowest-numbered thread that failed through
  // report_exception and returns true; returns false when no thread failed. The guard is then clear.
  bool report(error_handler &eh) noexcept;

private:
  // One cache line per thread, so that the slots do not share lines.
  struct alignas(64) slot {
    std::exception_ptr error;
  };
  std::vector<slot> slots_;
  slot shared_; // for threads past the slots: written by the one that claims it
  std::atomic<bool> shared_claimed_{false};
  std::atomic<bool> failed_{false}; // set by any thread that fails

  void keep_current_exception() noexcept;
};

} // namespace ondrel
