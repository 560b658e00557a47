/*
 * Measures named intervals by reading a tick clock, turning the ticks into whole milliseconds and
 * adding each finished interval to its timer's total. The store finds a timer by a linear search
 * on name and group, registers it at its first start, and passes starts, ends and resets on to it.
 * A report walks the same array, either flat or once per group. The store takes no lock, so
 * threads that share one must take turns. Running out of memory costs a timer or some output, but
 * no exception for it leaves the store's own registration.
 */
#include "foundation/time_utilities.hpp"

#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

namespace ondrel {

namespace {

i8b system_ticks() {
  return static_cast<i8b>(std::chrono::steady_clock::now().time_since_epoch().count());
}
// The clock's period is a fraction of a second, so its inverse is the ticks per second: a period
// of 1/1000000000 gives 1000000000.
constexpr i8b system_rate =
    static_cast<i8b>(std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num);
// now_ms divides by rate / 1000, which would be zero for a slower clock.
static_assert(system_rate >= 1000);

struct timer_clock {
  timer_clock_ticks ticks;
  i8b rate;
};
// The system's monotonic clock unless a test has put another in place.
timer_clock clock_in_use() {
  // Ticks and rate are taken from the same source, since a test's ticks divided by the system's
  // rate would give meaningless times.
  if (const timer_clock_ticks ticks = test_hooks::timer_ticks())
    return {ticks, test_hooks::timer_rate()};
  return {system_ticks, system_rate};
}

// The clock reading in milliseconds.
i8b now_ms() {
  const timer_clock c = clock_in_use();
  // Dividing the rate first avoids multiplying the ticks by 1000, which could overflow. At 1000000
  // ticks per second, 2500999 ticks give 2500 ms; the fraction is dropped.
  return c.ticks() / (c.rate / 1000);
}

std::string_view group_or_default(std::optional<std::string_view> group) {
  return group ? *group : timer_default_group;
}

// The longest stored name among the registered timers that `take` accepts.
template <class F> i8b longest_name(const timing_store &s, F &&take) {
  std::size_t w = 0;
  for (i8b i = 1; i <= s.n_timers; ++i)
    if (take(s.timers(i)))
      w = std::max(w, s.timers(i).name.size());
  return static_cast<i8b>(w);
}

// The rows of one group, in registration order.
void group_rows(const timing_store &s, std::string_view group, i8b level, i8b width) {
  const auto in_group = [&](const timing_data &t) { return t.td_in_group(group); };
  // The width asked for is a minimum: with 5 asked for and a longest name of 8, every row of the
  // group is padded to 8.
  const i4b w = static_cast<i4b>(std::max(width, longest_name(s, in_group)));
  for (i8b i = 1; i <= s.n_timers; ++i)
    if (in_group(s.timers(i)))
      s.timers(i).td_dump(s.unit, level, w);
}

// Every timer, in registration order, under the width of the longest name.
void all_rows(const timing_store &s, i8b level) {
  const i4b w = static_cast<i4b>(longest_name(s, [](const timing_data &) { return true; }));
  for (i8b i = 1; i <= s.n_timers; ++i)
    s.timers(i).td_dump(s.unit, level, w);
}

// The distinct named groups, without trailing blanks, sorted; false when there was no memory.
bool named_groups(const timing_store &s, string_array &groups, i8b &count) {
  // A handler of its own keeps a failure here from reaching the caller's error state; it only
  // turns into the false result.
  error_handler eh;
  // Room for the worst case, in which every timer has a group of its own.
  groups.sat_resize(eh, s.n_timers);
  count = 0;
  for (i8b i = 1; i <= s.n_timers && !eh.terminate; ++i) {
    const std::string_view g = rtrim_view(s.timers(i).group);
    // The default group is left out because grouped_rows lists it last under its own heading. The
    // search covers only the first count entries, those filled so far.
    if (equal_trimmed(g, timer_default_group) || groups.sat_find(g, count) > 0)
      continue;
    groups.sat_set(eh, g, &count);
  }
  if (eh.terminate)
    return false;
  groups.sat_sort({}, count);
  return true;
}

// Each named group under its name, in sorted order, then the default group under "Other"; the rows
// one level deeper, at least as wide as the longest group name. False when there was no memory.
bool grouped_rows(const timing_store &s, i8b level) {
  string_array groups;
  i8b count = 0;
  if (!named_groups(s, groups, count))
    return false;
  i8b common = 5; // "Other"
  for (i8b k = 1; k <= count; ++k)
    common = std::max(common, static_cast<i8b>(groups.elements(k).text->size()));
  for (i8b k = 1; k <= count; ++k) {
    // The group name is passed on as stored in the sorted list, without trailing blanks, which
    // still matches because td_in_group ignores them.
    const std::string &g = *groups.elements(k).text;
    dbg_dump_label(g, level, nullptr, true, "", s.unit);
    group_rows(s, g, level + 1, common);
  }
  // The range stops at n_timers because the slots after it are spare capacity, not registered
  // timers.
  const bool any_default = std::any_of(s.timers.begin(), s.timers.begin() + s.n_timers,
                                       [](const timing_data &t) { return t.td_in_group(); });
  if (any_default) {
    dbg_dump_label("Other", level, nullptr, true, "", s.unit);
    group_rows(s, timer_default_group, level + 1, common);
  }
  return true;
}

} // namespace

// ---- One timer ----

void timing_data::td_reset() {
  stamp = {};
  total = 0;
  calls = 0;
}

void timing_data::td_initialise(std::string_view name_in, std::optional<std::string_view> group_in,
                                bool verbose_in) {
  name.assign(name_in);
  td_reset();
  group.assign(group_or_default(group_in));
  verbose = verbose_in;
}

void timing_data::td_start() {
  // A second start without an end overwrites the mark, so the time since the first start is lost,
  // yet both starts are counted in calls.
  stamp.value = stamp.mark = now_ms();
  ++calls;
  if (verbose)
    dump_title(name, true, false);
}

void timing_data::td_end() {
  // The clock is read before anything is written, so the timer's own output is not part of the
  // interval.
  const i8b now = now_ms();
  const i8b interval = now - stamp.mark;
  stamp.value = interval;
  // Moving the mark means that an end without a new start measures from the previous end: a start
  // at 1000 and ends at 1250 and 1300 add 250 and then 50.
  stamp.mark = now;
  total += interval;
  if (!verbose)
    return;
  // Building the labels can run out of memory. The total is already updated by then, so only these
  // lines are lost.
  try {
    pp_dump_integer_i8b_scalar("Time (" + name + ")", interval);
    if (total != interval)
      pp_dump_integer_i8b_scalar("Running Total (" + name + ")", total);
  } catch (const std::bad_alloc &) {
  }
  dump_title(name, true, true);
}

void timing_data::td_dump(i4b unit, std::optional<i8b> level, std::optional<i4b> width) const {
  // A timer ABSORB with a total of 250 and 2 starts gives "ABSORB: 250  (2 calls)".
  static const fortran_format row("(A,': ',I0,'  (',I0,' calls)')");
  try {
    std::string label = dbg_dump_indent(level.value_or(0));
    label += width ? justify_string(name, *width) : name;
    std::string out;
    write_formatted(row, {label, total, calls}, out, false);
    io_write_line(unit, out);
  } catch (const std::bad_alloc &) {
  }
}

bool timing_data::td_in_group(std::optional<std::string_view> group_in) const {
  // No group means the default group here, not any group.
  return equal_trimmed(group, group_or_default(group_in));
}

bool timing_data::td_is_this(std::string_view name_in, std::optional<std::string_view> group_in) const {
  return equal_trimmed(name, name_in) && td_in_group(group_in);
}

// ---- The store ----

i8b timing_store::ts_size() const {
  return timers.allocated() ? n_timers : 0;
}

void timing_store::ts_initialise(std::optional<i8b> size, bool active_in, bool verbose_in, i4b unit_in) {
  *this = timing_store{};
  active = active_in;
  verbose = verbose_in;
  unit = unit_in;
  if (!active)
    return;
  try {
    // A negative size counts as 0; ts_register then makes room at the first timer.
    timers.allocate(1, std::max<i8b>(size.value_or(10), 0));
  } catch (const std::bad_alloc &) {
    active = false;
  }
}

i8b timing_store::ts_find_id(std::string_view name, std::optional<std::string_view> group) const {
  for (i8b i = 1; i <= n_timers; ++i)
    if (timers(i).td_is_this(name, group))
      return i;
  return 0;
}

void timing_store::ts_reset(std::optional<std::string_view> name, std::optional<std::string_view> group) {
  if (!active)
    return;
  // A name without a group resets only the timer of that name in the default group, while a group
  // without a name resets the whole group.
  if (name) {
    if (const i8b id = ts_find_id(*name, group))
      timers(id).td_reset();
    return;
  }
  for (i8b i = 1; i <= n_timers; ++i)
    if (!group || timers(i).td_in_group(group))
      timers(i).td_reset();
}

void timing_store::ts_register(std::string_view name, std::optional<std::string_view> group,
                               std::optional<bool> verbose_in) {
  if (ts_find_id(name, group) > 0)
    return;
  // This initialisation uses the default arguments, so it switches the store on and replaces a
  // verbose or unit setting made before.
  if (!timers.allocated()) {
    ts_initialise();
    if (!timers.allocated())
      return;
  }
  try {
    // The timer is completed in a local and n_timers is raised last, so a failure on the way never
    // leaves a half-filled timer counted as registered.
    timing_data t;
    t.td_initialise(name, group, verbose_in.value_or(verbose));
    // A full store of 10 grows to 22; the added 2 lets one with no slots grow as well.
    if (n_timers == timers.size())
      timers.resize_upper(2 * n_timers + 2);
    timers(n_timers + 1) = std::move(t);
    ++n_timers;
  } catch (const std::bad_alloc &) {
    // A store that already has timers stays on and merely lacks the new one.
    if (n_timers == 0)
      active = false;
  }
}

void timing_store::ts_start(std::string_view name, std::optional<std::string_view> group, bool verbose_in) {
  // Checked before registering, because ts_register would switch on a store that has no memory
  // yet.
  if (!active)
    return;
  i8b id = ts_find_id(name, group);
  if (id == 0) {
    // The verbose argument counts only at this first start; later starts keep what was registered.
    ts_register(name, group, verbose && verbose_in);
    // ts_register returns nothing, so a second search tells whether it succeeded; 0 means there
    // was no memory for the timer.
    id = ts_find_id(name, group);
    if (id == 0)
      return;
  }
  timers(id).td_start();
}

void timing_store::ts_end(std::string_view name, std::optional<std::string_view> group) {
  if (!active)
    return;
  if (const i8b id = ts_find_id(name, group))
    timers(id).td_end();
}

void timing_store::ts_dump(std::optional<std::string_view> name, std::optional<std::string_view> group,
                           i8b level, std::optional<std::string_view> title, bool groups_only,
                           i4b width) const {
  if (!active || ts_size() == 0) {
    io_flush(unit);
    return;
  }
  dump_title(title, true, false, level, unit);
  const i8b inner = title ? level + 1 : level;
  if (name) {
    if (const i8b id = ts_find_id(*name, group))
      timers(id).td_dump(unit, inner, width);
  } else if (group) {
    group_rows(*this, *group, inner, width);
  } else {
    if (!groups_only)
      all_rows(*this, inner);
    // Without memory for the group names the timers are listed once, flat.
    if (!grouped_rows(*this, inner) && groups_only)
      all_rows(*this, inner);
  }
  dump_title(title, true, true, level, unit);
  io_flush(unit);
}

// ---- Free routines ----

void timings(i8b &count, wp *seconds) {
  const timer_clock c = clock_in_use();
  const i8b now = c.ticks();
  // At 1000000000 ticks per second, counts of 2000000000 and then 2500000000 give 0.5. The count
  // must come from an earlier call for the seconds to mean anything.
  if (seconds != nullptr)
    *seconds = std::max(0.0, static_cast<wp>(now - count) / static_cast<wp>(c.rate));
  count = now;
}

void millisec_count(millisec_stamp &stamp, const millisec_stamp *since) {
  stamp.value = stamp.mark = now_ms();
  // The reference must be another stamp: the mark of this one has just been overwritten, so the
  // difference with itself would be 0.
  if (since != nullptr)
    stamp.value = stamp.mark - since->mark;
}

void wait_for_some_time(i8b milliseconds) {
  millisec_stamp stamp;
  millisec_count(stamp);
  if (milliseconds <= 0)
    return;
  i8b waited = 0;
  [[maybe_unused]] volatile double sink = 0; // keeps the sine loop from being optimised away
  while (true) {
    double x = 3.21;
    for (int i = 0; i < 1000; ++i)
      x = std::sin(x);
    sink = std::round(x);
    // millisec_count overwrites the mark, so the old one is kept to add up the steps. The clock is
    // read once per 1000 sines, so the wait can overshoot by about one such batch.
    const i8b previous = stamp.mark;
    millisec_count(stamp);
    waited += stamp.mark - previous;
    if (waited >= milliseconds)
      return;
  }
}

} // namespace ondrel
