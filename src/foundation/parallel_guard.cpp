/*
 * Carries exceptions out of an OpenMP region. Threads store theirs through keep_current_exception
 * while the region runs; report, called after it, picks one, clears the guard and hands it to
 * report_exception, which makes it a message of the error handler. Relaxed atomics are enough
 * because the barrier that ends the region orders the slot writes before report reads them.
 */
#include "foundation/parallel_guard.hpp"

#include "foundation/error_handler_type.hpp"

#include <algorithm>
#include <new>
#include <omp.h>
#include <string>

namespace ondrel {

void report_exception(error_handler &eh, std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail});
    } catch (const std::exception &x) {
      eh.eht_add({.message = std::string("internal error: ") + x.what(), .etype = ehs_internal});
    } catch (...) {
      eh.eht_add({.message = "internal error: an unknown exception was raised", .etype = ehs_internal});
    }
  } catch (...) {
    // Building or adding the message can itself throw, for example when memory is short; the flag
    // needs no allocation.
    eh.terminate = true;
  }
}

parallel_guard::parallel_guard() : parallel_guard(omp_get_max_threads()) {}

parallel_guard::parallel_guard(int threads) {
  try {
    slots_.resize(static_cast<std::size_t>(std::max(1, threads)));
  } catch (const std::bad_alloc &) {
    // Without slots every thread's failure goes to the shared one.
  }
}

void parallel_guard::keep_current_exception() noexcept {
  const int t = omp_get_thread_num();
  if (t >= 0 && static_cast<std::size_t>(t) < slots_.size()) {
    slot &s = slots_[static_cast<std::size_t>(t)];
    if (!s.error)
      s.error = std::current_exception(); // each thread writes only its own slot
  } else if (!shared_claimed_.exchange(true, std::memory_order_relaxed)) {
    shared_.error = std::current_exception();
  }
  failed_.store(true, std::memory_order_relaxed);
}

bool parallel_guard::report(error_handler &eh) noexcept {
  if (!failed())
    return false;
  std::exception_ptr first;
  // The loop goes on past the first failure because a slot left filled would show up in the
  // guard's next use.
  for (slot &s : slots_) {
    if (!first && s.error)
      first = s.error;
    s.error = nullptr;
  }
  if (!first)
    first = shared_.error;
  shared_.error = nullptr;
  shared_claimed_.store(false, std::memory_order_relaxed);
  failed_.store(false, std::memory_order_relaxed);
  report_exception(eh, first);
  return true;
}

} // namespace ondrel
