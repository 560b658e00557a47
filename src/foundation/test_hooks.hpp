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

// What the second phase of the outlier statistics (k7vgiua) did: cells of the statistic rows visited
// (a step of a list walk, or an element of a row held by column that a carry updates) and added (new
// list cells), its wall-clock and thread CPU seconds, and the rows it held by column.
struct outlier_cell_counts {
  i8b visited = 0;
  i8b added = 0;
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  i8b rows_by_column = 0;
};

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
// The outlier statistics hold the rows of their second phase by column: for none (-1, every row a
// linked list, as when memory for them cannot be had), for every row (1), or by cost (0, the default);
// `block_columns` > 0 sets the width of the column blocks the closing rows are taken in (0: by cache).
void force_outlier_rows(int method, i8b block_columns = 0);
// The outlier statistics add their counts to `sink` after each call (nullptr: not counted).
void set_outlier_cell_counts(outlier_cell_counts *sink);
// The working-variable step of the AI matrix holds its rows as dense values (1, the path of large
// fits), as linked cells (-1), or chooses by size (0, the default).
void force_working_variable_rows(int method);
// A bad array subscript (checked builds) stops the process at once instead of throwing, so that a
// fuzzer sees it as a finding rather than an internal error that the C interface reports.
void set_abort_on_bounds_error(bool on);

// Read by the modules.
bool take_guarded_allocation_failure(); // consumes one step of the countdown
bool take_error_handler_allocation_failure(eht_alloc_site site);
clock_source dtetme_clock();     // nullptr: the system's
timer_clock_ticks timer_ticks(); // nullptr: the system's
i8b timer_rate();
bool sort_without_work_array();
bool dense_inverse_without_square();
int pair_method();
int outlier_rows_method();
int working_variable_rows_method();
i8b outlier_block_columns();
outlier_cell_counts *outlier_counts_sink();
bool abort_on_bounds_error();

} // namespace test_hooks
} // namespace ondrel
