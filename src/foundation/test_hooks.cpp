/*
 * Keeps the switches in one process-wide record, apart from the error handler's failure counts,
 * which each thread holds for itself. Setters store a value and the readers hand it back
 * unchanged, except for the two take functions, which use up a pending failure as they report it.
 * The record is plain data without locking, so a hook is to be set while no other thread reads it.
 */
#include "foundation/test_hooks.hpp"

namespace ondrel::test_hooks {

namespace {

struct hooks {
  iwb allocation_countdown = -1;
  clock_source dtetme = nullptr;
  timer_clock_ticks ticks = nullptr;
  i8b rate = 0;
  bool sort_without_work = false;
  bool dense_without_square = false;
  int pair_method = 0;
  int outlier_rows = 0;
  int working_variable_rows = 0;
  i8b outlier_block = 0;
  outlier_cell_counts *outlier_sink = nullptr;
  bool abort_on_bounds = false;
};
hooks process_hooks;
// Indexed by the value of eht_alloc_site, one entry for each of its three enumerators, so a new
// kind needs a longer array.
thread_local i8b eht_failures_pending[3] = {0, 0, 0};

} // namespace

void reset() {
  process_hooks = hooks{};
  // Only the calling thread's counts are cleared; those of another thread stay until that thread
  // clears or uses them.
  for (i8b &n : eht_failures_pending)
    n = 0;
}

void fail_guarded_allocation(iwb after) {
  process_hooks.allocation_countdown = after;
}

void fail_error_handler_allocations(eht_alloc_site site, i8b count) {
  eht_failures_pending[static_cast<int>(site)] = count;
}

clock_source set_dtetme_clock(clock_source source) {
  const clock_source previous = process_hooks.dtetme;
  process_hooks.dtetme = source;
  return previous;
}

void set_timer_clock(timer_clock_ticks ticks, i8b rate) {
  // The timers divide by rate / 1000 in whole numbers, which a rate below 1000 would make zero, so
  // such a rate counts as no clock at all.
  const bool system = ticks == nullptr || rate < 1000;
  process_hooks.ticks = system ? nullptr : ticks;
  process_hooks.rate = system ? 0 : rate;
}

void set_sort_without_work_array(bool on) {
  process_hooks.sort_without_work = on;
}

void set_dense_inverse_without_square(bool on) {
  process_hooks.dense_without_square = on;
}

void force_pair_method(int method) {
  process_hooks.pair_method = method;
}

void force_working_variable_rows(int method) {
  process_hooks.working_variable_rows = method;
}

void force_outlier_rows(int method, i8b block_columns) {
  process_hooks.outlier_rows = method;
  process_hooks.outlier_block = block_columns > 0 ? block_columns : 0;
}

void set_outlier_cell_counts(outlier_cell_counts *sink) {
  process_hooks.outlier_sink = sink;
}

void set_abort_on_bounds_error(bool on) {
  process_hooks.abort_on_bounds = on;
}

bool take_guarded_allocation_failure() {
  iwb &n = process_hooks.allocation_countdown;
  if (n < 0)
    return false;
  // Starting from 2, three calls return false, false and true and leave -1, which keeps the hook
  // off until it is set again.
  return n-- == 0;
}

bool take_error_handler_allocation_failure(eht_alloc_site site) {
  i8b &n = eht_failures_pending[static_cast<int>(site)];
  if (n <= 0)
    return false;
  --n;
  return true;
}

clock_source dtetme_clock() {
  return process_hooks.dtetme;
}

timer_clock_ticks timer_ticks() {
  return process_hooks.ticks;
}

i8b timer_rate() {
  return process_hooks.rate;
}

bool sort_without_work_array() {
  return process_hooks.sort_without_work;
}

bool dense_inverse_without_square() {
  return process_hooks.dense_without_square;
}

int pair_method() {
  return process_hooks.pair_method;
}

int outlier_rows_method() {
  return process_hooks.outlier_rows;
}

int working_variable_rows_method() {
  return process_hooks.working_variable_rows;
}

i8b outlier_block_columns() {
  return process_hooks.outlier_block;
}

outlier_cell_counts *outlier_counts_sink() {
  return process_hooks.outlier_sink;
}

bool abort_on_bounds_error() {
  return process_hooks.abort_on_bounds;
}

} // namespace ondrel::test_hooks
