// The process-global switches that tests and fuzzers set to reach paths that are hard to reach
// otherwise (memory running out, a fixed clock, one branch of a choice made by cost). All of them
// live here; the modules that act on them read them through the functions at the end.
//
// Tests set a hook with its setter and put every hook back with test_hooks::reset(); every test
// program calls reset() after each test (tests/support/reset_test_hooks.cpp), so that a hook never
// leaks from one test into the next:
//
//     test_hooks::fail_guarded_allocation(0);      // the next guarded allocation fails
//     ... the code under test ...
//     test_hooks::reset();
//
// The error handler's allocation failures are per thread; every other hook is one for the process.
// Nothing here is for the library's own use: left alone, every hook is off.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct clock_reading; // json_access/misc_utilities.hpp
using clock_source = clock_reading (*)();
using timer_clock_ticks = i8b (*)();
enum class eht_alloc_site { message_array, stack_array, stack_copy };

namespace test_hooks {

// Every hook back to off, the system clocks back in place.
void reset();

// alloc_guarded: the guarded allocation `after` + 1 from now fails once, as if memory were exhausted
// (0: the next one); a negative value switches the hook off.
void fail_guarded_allocation(iwb after = 0);
// The error handler: the next `count` allocations of the given kind on this thread fail.
void fail_error_handler_allocations(eht_alloc_site site, i8b count);
// get_dtetme reads `source` instead of the local time; nullptr puts the system's back. Returns the
// source it replaces (nullptr for the system's).
clock_source set_dtetme_clock(clock_source source);
// The timers read `ticks` at `rate` ticks per second (at least 1000); nullptr (or a slower rate)
// puts the system's monotonic clock back.
void set_timer_clock(timer_clock_ticks ticks, i8b rate);
// sortix and sortax sort without their working array, as when memory for it cannot be had.
void set_sort_without_work_array(bool on);
// smidense works on the packed triangle itself, as when memory for its square work array cannot be had.
void set_dense_inverse_without_square(bool on);
// The inbreeding tracer takes every parent pair through a column (1), through traces (-1), or by
// cost (0, the default).
void force_pair_method(int method);
// A bad array subscript (checked builds) stops the process at once instead of throwing, so that a
// fuzzer sees it as a finding rather than an internal error that the C interface reports.
void set_abort_on_bounds_error(bool on);

// Read by the modules.
bool take_guarded_allocation_failure(); // consumes one step of the countdown
bool take_error_handler_allocation_failure(eht_alloc_site site);
clock_source dtetme_clock();       // nullptr: the system's
timer_clock_ticks timer_ticks();   // nullptr: the system's
i8b timer_rate();
bool sort_without_work_array();
bool dense_inverse_without_square();
int pair_method();
bool abort_on_bounds_error();

} // namespace test_hooks
} // namespace ondrel
