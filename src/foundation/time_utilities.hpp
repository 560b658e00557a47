// Named wall-clock timers in milliseconds for the stages of a job, and their report.
//
// A timing_store holds timers identified by a name and a group (trailing blanks never matter; case
// and leading blanks do; no group means "DEFAULT_GROUP"). A timer is registered by its first start:
//
//     store.ts_initialise(30);
//     store.ts_start("ABSORB", "AIREML");   // registers and starts
//     ...
//     store.ts_end("ABSORB", "AIREML");
//     store.ts_dump({}, {}, 0, "Timings");  // totals and call counts, grouped, "Other" last
//
// A report row is the indentation, the name (padded to the width asked for), ": ", the total in
// milliseconds, "  (", the number of starts and " calls)". Starting and ending a timer searches the
// registered timers in order and allocates nothing. Nothing here reports errors: a store whose
// memory runs out switches itself off and its calls do nothing.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

inline constexpr std::string_view timer_default_group = "DEFAULT_GROUP";

// The clock every timer reads is the system's monotonic clock unless a test has put another in place
// (test_hooks::set_timer_clock).

struct millisec_stamp {
  i8b value = 0; // the reading, or the milliseconds since a reference stamp's mark
  i8b mark = 0;  // the reading in milliseconds when the stamp was last taken
};

struct timing_data {
  std::string name;  // as given at registration, trailing blanks included
  std::string group; // "DEFAULT_GROUP" when none was given
  millisec_stamp stamp;
  i8b total = 0; // milliseconds over the completed intervals since the last reset
  i8b calls = 0; // starts since the last reset
  bool verbose = false;

  // Zeroes stamp, total and calls.
  void td_reset();
  void td_initialise(std::string_view name, std::optional<std::string_view> group = {}, bool verbose = false);
  // Starts an interval (a second start restarts it); a verbose timer writes its opening title line.
  void td_start();
  // Ends the interval and adds it to the total; a verbose timer writes "Time (name)" and, once the
  // total differs from the interval, "Running Total (name)", then its closing title line.
  void td_end();
  // One report row. Without a width the name is written as stored; with one, without its leading
  // and trailing blanks, padded to the width (a longer name whole).
  void td_dump(i4b unit = unit_stdout, std::optional<i8b> level = {}, std::optional<i4b> width = {}) const;
  bool td_in_group(std::optional<std::string_view> group = {}) const;
  bool td_is_this(std::string_view name, std::optional<std::string_view> group = {}) const;
};

struct timing_store {
  bool active = false; // a store starts switched off; ts_initialise switches it on
  bool verbose = false;
  i8b n_timers = 0;
  i4b unit = unit_stdout;
  farray1<timing_data> timers; // size is the capacity; 1..n_timers registered, the index is the id

  i8b ts_size() const;
  // Drops every timer and sets the store up; switched on, room for `size` timers (default 10).
  void ts_initialise(std::optional<i8b> size = {}, bool active = true, bool verbose = false,
                     i4b unit = unit_stdout);
  // The id of the timer, 0 when it is not registered.
  i8b ts_find_id(std::string_view name, std::optional<std::string_view> group = {}) const;
  // Zeroes the named timer, or every timer of `group`, or every timer.
  void ts_reset(std::optional<std::string_view> name = {}, std::optional<std::string_view> group = {});
  // Registers the timer unless it exists (`verbose` defaults to the store's); the capacity grows to
  // 2n + 2. A store without timers is initialised first.
  void ts_register(std::string_view name, std::optional<std::string_view> group = {},
                   std::optional<bool> verbose = {});
  // Starts the timer, registering it first when needed; it is verbose only when the store allows it.
  void ts_start(std::string_view name, std::optional<std::string_view> group = {}, bool verbose = true);
  void ts_end(std::string_view name, std::optional<std::string_view> group = {});
  // The report on `unit`, between the opening and closing title lines of `title`: the named timer;
  // or the timers of `group`; or (every timer first unless `groups_only`) each group under its
  // name in sorted order, then the default group under "Other". `width` pads the names.
  void ts_dump(std::optional<std::string_view> name = {}, std::optional<std::string_view> group = {},
               i8b level = 0, std::optional<std::string_view> title = {}, bool groups_only = true,
               i4b width = 0) const;
};

// Replaces `count` (raw clock ticks) by the current count; `seconds` receives the seconds since the
// old count, 0 when the clock went backwards.
void timings(i8b &count, wp *seconds = nullptr);
// Stamps the current reading in milliseconds; with `since`, `value` is the milliseconds since its
// mark.
void millisec_count(millisec_stamp &stamp, const millisec_stamp *since = nullptr);
// Keeps the processor busy for about `milliseconds` (none for 0 or less).
void wait_for_some_time(i8b milliseconds);

} // namespace ondrel
