/*
 * Records error messages together with the stack of routine names active at the time, and writes
 * both as text or JSON. Routines push and pop their names; eht_add settles a message's severity,
 * code and routine, looks for a duplicate, finds room and stores the message with a copy of the
 * stack. Messages are counted from 1 and the first message_count entries are live. A hash table
 * over them serves the duplicate search and is cleared by the methods that move, drop or edit
 * entries. When memory runs out, the stack or the message is given up, but a failure still sets
 * the terminate flag.
 */
#include "foundation/error_handler_type.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/json_core.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>

namespace ondrel {

namespace {

constexpr i8b default_capacity = 20;
constexpr i8b capacity_step = 20;
constexpr std::size_t stack_first_capacity = 20;
// Doubling from 20 gives 40, 80, 160 and 320 entries. A push that finds 320 names already held
// cannot grow the stack, so est_add_slow clears it and switches it off.
constexpr std::size_t stack_max_capacity = 320;

// True when a test asks this allocation to fail, so that the paths taken when memory runs out can be
// tested without exhausting it.
bool injected_failure(eht_alloc_site site) {
  return test_hooks::take_error_handler_allocation_failure(site);
}

// Diagnostics of the routine stack go to standard error, each line after one blank. They cannot be
// reported anywhere else, so a failed write is ignored.
void write_error_lines(std::initializer_list<std::string_view> lines) {
  std::string line;
  for (std::string_view l : lines) {
    line.assign(1, ' ').append(l);
    io_write_line(unit_stderr, line);
  }
  io_flush(unit_stderr);
}

// A stack back to its defaults; a reused record keeps its storage.
void make_default(error_stack &s) {
  s.depth = 0;
  s.keep_mode = 0;
  s.names_allocated = false;
  s.switched_off = false;
  s.names.clear();
}

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Routine stack

void error_stack::est_initialise() {
  depth = 0;
  keep_mode = 0;
  switched_off = false;
  // Set before the allocation is tried and left set if it fails: with keep_mode still 0, later
  // pushes return early instead of trying the allocation again each time.
  names_allocated = true;
  if (injected_failure(eht_alloc_site::stack_array)) {
    std::vector<error_stack_entry>().swap(names);
    return;
  }
  try {
    names.assign(stack_first_capacity, error_stack_entry{});
    keep_mode = 2;
  } catch (const std::bad_alloc &) {
    std::vector<error_stack_entry>().swap(names); // initialised, but not kept
  }
}

// Pushes a name, setting the stack up on first use. A stack cleared without being switched off
// starts again here with a fresh array; one that was switched off stays silent. If the array can
// neither grow nor be allocated, the whole stack is given up, because a stack with a missing name
// would no longer match the removals that follow.
void error_stack::est_add_slow(routine_name name) {
  if (!names_allocated) {
    if (switched_off)
      return;
    est_initialise();
  }
  if (keep_mode == 0)
    return;
  if (depth == static_cast<i8b>(names.size())) {
    bool grown = false;
    if (names.size() < stack_max_capacity && !injected_failure(eht_alloc_site::stack_array)) {
      try {
        // The old size is doubled but held between 20 and 320, so an array of 0 entries becomes 20
        // and one of 160 becomes 320.
        names.resize(std::min(std::max(2 * names.size(), stack_first_capacity), stack_max_capacity));
        grown = true;
      } catch (const std::bad_alloc &) {
      }
    }
    if (!grown) {
      write_error_lines({"Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_ADD",
                         cat("       RNAME  = ", name.view()),
                         cat("   Stack size = ", to_string_integer_i8b(depth)),
                         "Clearing stack and ignoring it going forward"});
      est_clear(true);
      return;
    }
  }
  names[static_cast<std::size_t>(depth++)].name = name.view();
}

// Pops the name if it is the one on top, compared without trailing blanks. Adds and removes must
// therefore nest exactly: a routine that leaves without removing its name makes its caller's
// removal fail the match, and from then on the stack is cleared and ignored. With keep_mode 0 no
// names were kept, so there is nothing to match.
void error_stack::est_remove_slow(routine_name name) {
  if (keep_mode == 0)
    return;
  if (names_allocated && depth >= 1 && equal_trimmed(top(), name.view())) {
    names[static_cast<std::size_t>(depth - 1)].name = {};
    --depth;
    return;
  }
  if (depth >= 1) {
    write_error_lines({"Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE",
                       cat("   Stack size = ", to_string_integer_i8b(depth)), cat("   RNAME = ", name.view()),
                       cat("   Top of Stack = ", top()), "F",
                       "Clearing stack and ignoring it going forward"});
  } else {
    write_error_lines({"Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE",
                       cat("   Stack size = ", to_string_integer_i8b(depth)), cat("   RNAME = ", name.view()),
                       "Clearing stack and ignoring it going forward"});
  }
  est_clear(true);
}

// Frees the storage rather than just emptying it. Without switch_off the keep_mode stays as it was
// and the next push initialises the stack again; with it, keep_mode 0 and switched_off together
// stop that.
void error_stack::est_clear(std::optional<bool> switch_off) {
  depth = 0;
  std::vector<error_stack_entry>().swap(names);
  names_allocated = false;
  if (switch_off.value_or(false)) {
    keep_mode = 0;
    switched_off = true;
  }
}

// Copies the live names, not the spare capacity: a stack of depth 3 in an array of 20 gives a copy
// of 3 entries. The target is reset first, so it must be a different object. An empty or unkept
// stack passes on its keep_mode alone, and a failed allocation leaves the target empty with
// keep_mode 0 instead of throwing.
void error_stack::est_copy(error_stack &target) const {
  make_default(target);
  target.keep_mode = keep_mode;
  if (keep_mode == 0 || depth < 1)
    return;
  if (!injected_failure(eht_alloc_site::stack_copy)) {
    try {
      target.names.assign(names.begin(), names.begin() + depth);
      target.names_allocated = true;
      target.depth = depth;
      return;
    } catch (const std::bad_alloc &) {
    }
  }
  target.keep_mode = 0;
}

// ---------------------------------------------------------------------------------------------------
// Messages

void error_message::emt_reset(std::optional<bool> full) {
  // Sets the message back to "not given". Unless `full` is false, its stack is left with keep_mode
  // 2; otherwise the stack keeps the 0 from make_default.
  etype = not_given;
  ecode = not_given;
  id = 0;
  iv = 0;
  location = 0;
  rv = 0.0;
  message.clear();
  routine.clear();
  make_default(stack);
  last_in_block = false;
  terminate = false;
  adjusted = false;
  if (full.value_or(true))
    stack.keep_mode = 2;
}

// Fields left out become 0 or empty, not not_given as in emt_reset. A message built without a
// severity thus has etype 0, which emt_dump does not print.
void error_message::emt_set_from_values(const values &v) {
  etype = v.etype.value_or(0);
  ecode = v.ecode.value_or(0);
  id = v.id.value_or(0);
  iv = v.iv.value_or(0);
  location = v.location.value_or(0);
  rv = v.rv.value_or(0.0);
  message.assign(v.text.value_or(std::string_view{}));
  routine.assign(v.routine.value_or(std::string_view{}));
  make_default(stack);
  last_in_block = true;
  terminate = v.terminate.value_or(false);
  adjusted = false;
}

// Does not throw when memory runs out: numbers and flags are copied regardless, both texts are
// emptied if either cannot be copied, and est_copy deals with its own failure.
void error_message::emt_set_from_type(const error_message &source) {
  if (this == &source)
    return;
  etype = source.etype;
  ecode = source.ecode;
  id = source.id;
  iv = source.iv;
  location = source.location;
  rv = source.rv;
  try {
    message = source.message;
    routine = source.routine;
  } catch (const std::bad_alloc &) {
    message.clear();
    routine.clear();
  }
  source.stack.est_copy(stack);
  last_in_block = source.last_in_block;
  terminate = source.terminate;
  adjusted = source.adjusted;
}

// ---------------------------------------------------------------------------------------------------
// Handler

namespace {

// Whether `m` counts as the same message: text, severity, code, routine and id (texts compared
// without trailing blanks). The integers go first: they decide most comparisons.
bool same_message(const error_message &m, std::string_view text, i8b etype, i8b ecode,
                  std::string_view routine, i8b id) {
  // Just the stored texts are trimmed here, so `text` and `routine` must arrive without trailing
  // blanks, as eht_add passes them.
  return m.etype == etype && m.ecode == ecode && m.id == id && rtrim_view(m.message) == text &&
         rtrim_view(m.routine) == routine;
}

// The hash of the fields same_message compares.
std::uint64_t message_key(std::string_view text, i8b etype, i8b ecode, std::string_view routine, i8b id) {
  std::uint64_t h = std::hash<std::string_view>{}(text);
  // Each step mixes the new value with the hash so far, so the order of the fields matters. Both
  // overloads end up in this one function, which gives a stored message and a candidate with the
  // same fields the same key.
  const auto mix = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(routine));
  mix(static_cast<std::uint64_t>(etype));
  mix(static_cast<std::uint64_t>(ecode));
  mix(static_cast<std::uint64_t>(id));
  return h;
}

std::uint64_t message_key(const error_message &m) {
  return message_key(rtrim_view(m.message), m.etype, m.ecode, rtrim_view(m.routine), m.id);
}

} // namespace

// Must run whenever a stored message is moved, dropped or edited, since a slot holds the message's
// position and a key made from its text. The table keeps its size; the next unique_find fills it
// again from message 1.
void error_handler::unique_index_clear() {
  if (unique_indexed_ == 0)
    return; // nothing indexed: the table is empty already
  std::fill(unique_slots_.begin(), unique_slots_.end(), unique_slot{});
  unique_indexed_ = 0;
}

void error_handler::unique_insert(std::uint64_t key, i8b index) {
  // At most half full, so that probes stay short; the table doubles (and is refilled) beyond that.
  // Built aside, so that a failed allocation leaves the table as it was.
  if (2 * (unique_indexed_ + 1) > static_cast<i8b>(unique_slots_.size())) {
    // The size starts at 64 and doubles, so it stays a power of two, which the masks in
    // unique_insert_slot and unique_find rely on. With 64 slots, 32 messages fit; the 33rd gives 2
    // * 33 = 66 > 64 and the table grows to 128.
    std::vector<unique_slot> grown(std::max<std::size_t>(64, 2 * unique_slots_.size()));
    grown.swap(unique_slots_);
    for (const unique_slot &s : grown)
      if (s.index != 0)
        unique_insert_slot(s);
  }
  unique_insert_slot({key, index});
}

// Linear probing from the key's home slot, wrapping round at the end. Index 0 marks a free slot,
// which works because messages are counted from 1. The loop ends only because unique_insert keeps
// at least half of the slots free.
void error_handler::unique_insert_slot(const unique_slot &slot) {
  const std::size_t mask = unique_slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(slot.key) & mask;
  while (unique_slots_[i].index != 0)
    i = (i + 1) & mask;
  unique_slots_[i] = slot;
}

bool error_handler::unique_find(std::uint64_t key, std::string_view text, i8b etype, i8b ecode,
                                std::string_view routine, i8b id) {
  // Slots for messages beyond the current count would point at dead entries, so the table is
  // rebuilt.
  if (unique_indexed_ > message_count)
    unique_index_clear();
  try {
    // Messages added since the last search join the table first.
    while (unique_indexed_ < message_count) {
      const i8b i = unique_indexed_ + 1;
      unique_insert(message_key(msg(i)), i);
      // Counted after the insertion, so that if the table cannot grow the count still matches what
      // the table holds and a later search carries on from there.
      unique_indexed_ = i;
    }
  } catch (const std::bad_alloc &) {
    // No room for the table: search every message instead.
    for (i8b i = 1; i <= message_count; ++i)
      if (same_message(msg(i), text, etype, ecode, routine, id))
        return true;
    return false;
  }
  // With no message indexed yet there may be no slots, and the mask below would be computed from
  // size 0.
  if (unique_slots_.empty())
    return false;
  const std::size_t mask = unique_slots_.size() - 1;
  // Slots are not freed one by one, only all together, so the first free slot on the way proves
  // that the message is absent.
  for (std::size_t i = static_cast<std::size_t>(key) & mask; unique_slots_[i].index != 0;
       i = (i + 1) & mask) {
    const unique_slot &s = unique_slots_[i];
    // Different messages can share a key, so a match on the key is confirmed on the fields
    // themselves.
    if (s.key == key && same_message(msg(s.index), text, etype, ecode, routine, id))
      return true;
  }
  return false;
}

// Empties the handler and makes sure it has a stack and a message array. Calling it again forgets
// the messages and the terminate details but keeps an existing array at its size, ignoring
// `capacity`. If the allocation fails, messages_allocated stays false and a later call tries
// again.
void error_handler::eht_initialise(std::optional<i8b> capacity) {
  message_count = 0;
  unique_index_clear();
  eht_reset_terminate();
  if (!stack.est_has_been_initialised() && !stack.switched_off)
    stack.est_initialise();
  if (messages_allocated)
    return;
  // A negative capacity counts as 0. An array of 0 entries is valid: the first eht_add finds it
  // full and grows it to 20.
  const i8b n = std::max<i8b>(0, capacity.value_or(default_capacity));
  if (injected_failure(eht_alloc_site::message_array))
    return;
  try {
    messages.assign(static_cast<std::size_t>(n), error_message{});
    messages_allocated = true;
  } catch (const std::bad_alloc &) {
    std::vector<error_message>().swap(messages);
  }
}

// Clears the handler's own record of a failure; the terminate marks on the stored messages stay.
void error_handler::eht_reset_terminate() {
  terminated_in.reset();
  terminate = false;
  terminate_etype = not_given;
  terminate_code = not_given;
}

// The prefix goes in front of later messages, except continuations, until the next eht_reset,
// which clears it whatever its arguments. Leaving out `prefix` clears it too.
void error_handler::eht_set_msg_prefix(std::optional<std::string_view> prefix) {
  message_prefix.assign(prefix.value_or(std::string_view{}));
}

// With a location, drops the messages of that location and closes the gaps in order; without one,
// drops all of them and empties the text buffer. The terminate flag stays set unless
// reset_terminate is true, even if the message that raised it is gone.
void error_handler::eht_reset(std::optional<bool> reset_terminate, std::optional<i8b> location,
                              std::optional<bool> clear_stack) {
  unique_index_clear();
  if (location) {
    i8b kept = 0;
    for (i8b i = 1; i <= message_count; ++i) {
      // Continuation entries take the location of the entry before them when added, so a block
      // goes or stays as a whole unless eht_adjust has changed a location. With locations 1, 2, 1,
      // 3 and location 1 to drop, messages 2 and 4 move to positions 1 and 2.
      if (msg(i).location == *location)
        continue;
      ++kept;
      // Swapping instead of copying keeps both entries' string storage in use and moves the
      // dropped message towards the end, where the next loop resets it.
      if (kept != i)
        std::swap(msg(kept), msg(i));
    }
    for (i8b i = kept + 1; i <= message_count; ++i)
      msg(i).emt_reset();
    message_count = kept;
  } else {
    message_count = 0;
    text_buffer.clear();
  }
  if (reset_terminate.value_or(false))
    eht_reset_terminate();
  if (clear_stack.value_or(false))
    stack.est_clear();
  message_prefix.clear();
}

// When the array cannot grow: drop the last of the least severe messages below the severity of
// message 1 (with its continuation entries) if the new message is more severe than it.
bool error_handler::eht_make_room(i8b new_etype) {
  if (message_count == 0)
    return false;
  // Starting one below message 1 keeps message 1 itself from being chosen.
  i8b threshold = msg(1).etype - 1;
  i8b candidate = 0;
  i8b block_end = 0;
  for (i8b i = 1; i <= message_count; ++i) {
    const i8b e = msg(i).etype;
    if (i == block_end + 1 && e == ehs_continuation) {
      // Continuation entries right behind the candidate belong to it and are removed with it.
      block_end = i;
    } else if (e <= threshold) {
      // Because equal severity counts too, the latest of the least severe wins. For severities 4,
      // 2, 3, 2 without continuations the threshold starts at 3, entry 2 lowers it to 2, entry 3
      // is passed over and entry 4 is chosen; it goes only if the new message is above 2.
      candidate = i;
      block_end = i;
      threshold = e;
    }
  }
  if (candidate == 0 || new_etype <= threshold)
    return false;
  const i8b removed = block_end - candidate + 1;
  unique_index_clear();
  // Shifts the later messages down by swaps, which leaves the removed entries behind the live
  // ones, ready for reuse.
  for (i8b i = block_end + 1; i <= message_count; ++i)
    std::swap(msg(i - removed), msg(i));
  for (i8b i = message_count - removed + 1; i <= message_count; ++i) {
    error_message &m = msg(i);
    // The remaining fields may keep old values, since eht_add writes every one of them when it
    // reuses the entry.
    set_eht_defaults(m.ecode, m.etype, m.id, m.message, m.routine);
  }
  message_count -= removed;
  return true;
}

// Reports failure instead of throwing, so that eht_add can go on to eht_make_room.
bool error_handler::eht_grow() {
  if (injected_failure(eht_alloc_site::message_array))
    return false;
  try {
    // The storage behind grows geometrically; the capacity seen is 20 more each time.
    messages.resize(messages.size() + capacity_step);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

namespace {

// A message text longer than this is cut there and ends with "…": a host's megabyte of text (a
// variable name, a formula) is not echoed whole.
constexpr std::size_t max_message_bytes = 4096;

void cut_message_text(std::string &text) {
  if (text.size() <= max_message_bytes)
    return;
  // Never inside a UTF-8 character: back up to its first byte.
  std::size_t n = max_message_bytes;
  // text[n] is the first byte to be cut. If a three-byte character fills bytes 4095 to 4097, byte
  // 4096 is a continuation byte, n drops to 4095, and the whole character goes.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  text.resize(n);
  // The mark comes on top of the limit, so a cut text can be slightly longer than
  // max_message_bytes.
  text.append("\u2026");
}

} // namespace

// Works in a fixed order: severity and default text from the code, fields inherited by a
// continuation, then the caller's explicit values over both, the terminate details, prefix and
// cut, duplicate search, and storage. The early returns record no message; those for a duplicate
// or for lack of room still set the terminate flag.
void error_handler::eht_add(const eht_add_args &a) {
  // The text and routine are worked on as copies: the caller's views may point into this handler's
  // own messages, which growth and room-making move. Kept per thread so that adding allocates nothing
  // once they have grown.
  thread_local std::string text;
  thread_local std::string routine;
  // Declared outside the try block so that the handler for failed allocations can still see
  // whether the message was a failure.
  bool terminating = false;
  try {
    text.clear();
    routine.clear();
    i8b ecode = not_given;
    i8b etype = not_given;
    i8b id = 0;
    // Asking for `duplicate` also turns on uniqueness unless `unique` is given. With unique false
    // and duplicate set, the repeat is reported but still recorded.
    const bool unique = a.unique.value_or(a.duplicate != nullptr);
    if (a.use_text_buffer.value_or(false))
      text.assign(text_buffer);
    i8b location = a.location.value_or(0);

    if (a.ecode) {
      ecode = *a.ecode;
      // A severity given by the caller skips the switch, so the code then brings neither a default
      // text nor termination.
      if (a.etype) {
        etype = *a.etype;
      } else {
        switch (ecode) {
        case ehc_invalid_json:
        case ehc_io_error:
        case ehc_invalid_input:
        case ehc_not_implemented:
        case ehc_too_small:
        case ehc_invalid_syntax:
          etype = ehs_error;
          terminating = true;
          break;
        case ehc_user_abort:
        case ehc_user_finish:
          text.assign(ecode == ehc_user_abort ? "User sent an abort code" : "User sent a finish code");
          if (a.iv)
            text.append(", code = ").append(to_string_integer_i8b(*a.iv));
          etype = ehs_user;
          terminating = ecode == ehc_user_abort;
          break;
        case ehc_alloc_fail:
          etype = ehs_error;
          terminating = true;
          text.assign("Memory allocation failure");
          if (a.iv)
            text.append(", failed to allocate memory of size ").append(to_string_integer_i8b(*a.iv));
          break;
        // Other codes set nothing here; without a given severity they become ehs_error further
        // down, but do not terminate.
        default:
          break;
        }
      }
    } else if (a.etype) {
      etype = *a.etype;
    }

    bool orphan_continuation = false;
    // A continuation joins the block of the last message and takes over its routine, id and
    // location, plus its code if none was given. Routine and id can still be overridden below; the
    // caller's location is ignored.
    if (etype == ehs_continuation) {
      if (message_count >= 1) {
        const error_message &last = msg(message_count);
        if (ecode == not_given)
          ecode = last.ecode;
        routine.assign(last.routine);
        id = last.id;
        location = last.location;
      } else {
        etype = not_given;
        orphan_continuation = true;
      }
    }

    if (a.routine) {
      routine.assign(*a.routine);
    } else if (is_blank(routine) && stack.depth >= 1) {
      routine.assign(stack.top());
    }
    if (a.id)
      id = *a.id;
    // An internal error terminates by default, but an explicit a.terminate has the last word over
    // this and over the code.
    if (etype == ehs_internal)
      terminating = true;
    if (a.terminate)
      terminating = *a.terminate;
    if (a.message)
      text.assign(*a.message);
    // A continuation with nothing to continue is not recorded, whatever its text.
    if (etype == not_given && !orphan_continuation && (a.ecode || !is_blank(text)))
      etype = ehs_error;

    // Initialising clears the terminate details, so it comes before they are recorded.
    if (terminating && !eht_has_been_initialised())
      eht_initialise();
    // The first failure keeps its details: later ones do not overwrite them until
    // eht_reset_terminate has run.
    if (terminating && !terminate) {
      terminated_in = routine;
      terminate_etype = etype;
      terminate_code = ecode;
    }

    if (etype == not_given || ecode == ehc_noerror)
      return;

    if (!is_blank(message_prefix) && etype != ehs_continuation)
      text.insert(0, message_prefix);

    // Prefix and cut come before the duplicate search because stored messages already have both;
    // searching with the raw text would miss them.
    cut_message_text(text);

    if (unique || a.duplicate) {
      const std::string_view t = rtrim_view(text);
      const std::string_view r = rtrim_view(routine);
      const bool found = unique_find(message_key(t, etype, ecode, r, id), t, etype, ecode, r, id);
      if (a.duplicate)
        *a.duplicate = found;
      if (unique && found) {
        // Not recorded again, but a failure still stops the callers.
        if (terminating)
          terminate = true;
        return;
      }
    }

    if (!eht_has_been_initialised())
      eht_initialise();
    // The order matters: a free entry first, then growth, and only when growth fails is a less
    // severe message sacrificed.
    const bool room = eht_has_been_initialised() && (message_count < static_cast<i8b>(messages.size()) ||
                                                     eht_grow() || eht_make_room(etype));
    if (!room) {
      if (terminating)
        terminate = true;
      return;
    }

    // The end-of-block mark moves to the new entry, since emt_dump prints a block's details where
    // it is set.
    if (etype == ehs_continuation && message_count >= 1)
      msg(message_count).last_in_block = false;
    ++message_count;
    // Taken after growth and room-making, which may move the array. Every field is written because
    // the entry may still hold an earlier message's values.
    error_message &m = msg(message_count);
    m.etype = etype;
    m.ecode = ecode;
    m.id = id;
    m.iv = a.iv.value_or(0);
    m.location = location;
    m.rv = a.rv.value_or(0.0);
    m.message.assign(text);
    m.routine.assign(routine);
    m.last_in_block = true;
    m.terminate = terminating;
    m.adjusted = false;
    if (terminating)
      terminate = true;
    // keep_mode 2 stores the stack with every message, 1 only with those that terminate.
    if (stack.keep_mode == 2 || (stack.keep_mode == 1 && terminating)) {
      stack.est_copy(m.stack);
    } else {
      make_default(m.stack);
    }
  } catch (const std::bad_alloc &) {
    if (terminating)
      terminate = true;
  }
}

namespace {

// The arguments view the message's strings, so it must outlive the call. Passing severity, code
// and terminate explicitly keeps the defaults of eht_add out. The adjusted mark and the saved
// stack are not carried over: the new entry gets the receiving handler's current stack.
eht_add_args add_args_of(const error_message &m) {
  return {.message = m.message,
          .etype = m.etype,
          .ecode = m.ecode,
          .terminate = m.terminate,
          .iv = m.iv,
          .rv = m.rv,
          .routine = m.routine,
          .id = static_cast<i4b>(m.id),
          .location = m.location};
}

} // namespace

// Entries go through eht_add one by one, so the receiving handler's prefix and limits apply, while
// duplicates are kept because `unique` is not asked for.
void error_handler::eht_append(const error_handler &other) {
  // Counted first: a handler may be appended to itself.
  const i8b n = other.message_count;
  for (i8b i = 1; i <= n; ++i)
    eht_add(add_args_of(other.msg(i)));
}

void eht_add_emt(error_handler &handler, const error_message &message) {
  handler.eht_add(add_args_of(message));
}

// Gives the text that opened the latest block, skipping its continuations. Message 1 is the
// fallback even if it is a continuation; with no messages the text is empty.
std::string error_handler::eht_last_message() const {
  for (i8b i = message_count; i >= 2; --i)
    if (msg(i).etype != ehs_continuation)
      return msg(i).message;
  return message_count >= 1 ? msg(1).message : std::string();
}

// Changes just the fields given, in the last message by default; an index out of range is ignored,
// as is a call on an empty handler. The index table is cleared because the message's key may
// change.
void error_handler::eht_adjust(const eht_adjust_args &a) {
  const i8b index = a.index.value_or(message_count);
  if (index < 1 || index > message_count)
    return;
  error_message &m = msg(index);
  unique_index_clear();
  if (a.message)
    m.message.assign(*a.message);
  if (a.etype)
    m.etype = *a.etype;
  if (a.ecode)
    m.ecode = *a.ecode;
  if (a.routine)
    m.routine.assign(*a.routine);
  if (a.id)
    m.id = *a.id;
  if (a.location)
    m.location = *a.location;
  m.adjusted = true;
}

// Rewords the newest message marked as terminating, and does nothing unless the handler is
// terminating and such a message exists. `match_code` is compared with the handler's recorded
// terminate_code, not with the message's own code.
void error_handler::eht_replace_terminating_message(const eht_replace_args &a) {
  if (!terminate || message_count < 1)
    return;
  if (a.match_code && terminate_code != *a.match_code)
    return;
  i8b chosen = 0;
  for (i8b i = message_count; i >= 1 && chosen == 0; --i)
    if (msg(i).terminate)
      chosen = i;
  if (chosen == 0)
    return;
  eht_adjust({.message = a.message,
              .etype = a.etype,
              .ecode = a.ecode,
              .id = a.id,
              .location = a.location,
              .index = chosen});
  if (a.release.value_or(false)) {
    // Both marks must go: with the message's flag left on, a later call could pick this entry for
    // another failure.
    msg(chosen).terminate = false;
    eht_reset_terminate();
  }
}

// Depth counts down from the top: 0 is the current routine, 1 its caller. With three names, depth
// 1 reads index 3 - 1 - 1 = 1, the middle one. Negative depths count as 0, and a depth beyond the
// stack gives "UNKNOWN".
std::string error_handler::eht_current_rname(std::optional<i4b> depth) const {
  const i8b d = std::max<i8b>(0, depth.value_or(0));
  if (stack.depth <= d)
    return "UNKNOWN";
  return std::string(stack.names[static_cast<std::size_t>(stack.depth - 1 - d)].name);
}

// ---------------------------------------------------------------------------------------------------
// Dumps

namespace {

// The real field of the detail lines: E22.15, right-aligned in its 22 columns.
std::string e22_15(wp x) {
  return format_text("E22.15", {x});
}

std::string_view logical_l1(bool b) {
  return b ? "T" : "F";
}
std::string_view logical_l5(bool b) {
  return b ? "    T" : "    F";
}

} // namespace

// The non-empty words are all 10 characters wide, so texts line up, and emt_dump indents its
// detail lines by the same width. Info texts have no word, nor do their continuations, which is
// why the severity before is needed.
std::string_view emt_severity_word(i8b etype, i8b previous_etype) {
  switch (etype) {
  case ehs_note:
    return "    Note: ";
  case ehs_notice:
    return "  Notice: ";
  case ehs_warning:
    return " Warning: ";
  case ehs_error:
    return "   Error: ";
  case ehs_user:
    return "    User: ";
  case ehs_info:
    return "";
  case ehs_internal:
    return "Internal: ";
  case ehs_continuation:
    return previous_etype == ehs_info ? "" : "        : ";
  default:
    return " Unknown: ";
  }
}

std::string emt_report_line(std::string_view word, const error_message &m, bool with_routine) {
  std::string line(word);
  if (with_routine && !is_blank(m.routine)) {
    line.append(rtrim_view(m.message)).append(" (error thrown in ").append(rtrim_view(m.routine)).append(")");
  } else {
    line.append(m.message);
  }
  return line;
}

// Numbers the names from the outermost routine, 1, to the current one, which comes last.
void error_stack::est_dump(std::optional<i4b> unit) const {
  const i4b u = unit.value_or(unit_stdout);
  if (depth < 1) {
    io_write_line(u, "Stack Information: none available");
    return;
  }
  io_write_line(u, "Stack Information:");
  std::string line;
  for (i8b i = 1; i <= depth; ++i) {
    line = to_string_integer_i8b(i, 5);
    line.append(1, ' ').append(names[static_cast<std::size_t>(i - 1)].name);
    io_write_line(u, line);
  }
}

void error_message::emt_dump(i4b unit, bool detail, i8b previous_etype, std::optional<i8b> index,
                             std::optional<i8b> location_only) const {
  if ((location_only && *location_only != location) || etype == 0)
    return;
  const std::string_view word = emt_severity_word(etype, previous_etype);
  const bool internal = etype == ehs_internal;
  io_write_line(unit, emt_report_line(word, *this, internal || detail));
  // Internal errors show routine and fields even in a dump without detail; other messages do so
  // only with detail, and the fields only at the end of their block.
  if (internal || (detail && last_in_block)) {
    const std::string pad(word.size(), ' ');
    auto field = [&](std::string_view label, std::string_view value) {
      io_write_line(unit, std::string(pad).append(label).append(value));
    };
    if (index)
      field("MSG ID   : ", to_string_integer_i8b(*index));
    field("CODE     : ", code_as_string(ecode));
    field("LOCATION : ", to_string_integer_i8b(location));
    field("ID       : ", to_string_integer_i8b(id));
    field("IV       : ", to_string_integer_i8b(iv));
    field("RV      : ", e22_15(rv));
    field("ADJUSTED : ", logical_l1(adjusted));
    field("TERMINATE: ", logical_l1(terminate));
  }
  if (detail)
    stack.est_dump(unit);
}

void error_handler::eht_dump(const eht_dump_args &a) const {
  if (message_count == 0)
    return;
  const i4b unit = a.unit.value_or(unit_stdout);
  const bool detail = a.detail.value_or(false);
  const bool titled = a.title && !is_blank(*a.title);
  if (a.leading_blank.value_or(true) && msg(1).etype > 0)
    io_write_line(unit, "");
  if (titled)
    io_write_line(unit, std::string(" ").append(rtrim_view(*a.title)).append(" ..."));
  // Holds the severity that opened the current block; continuations do not change it, so the
  // second and later ones still get the right word.
  i8b previous = not_given;
  for (i8b i = 1; i <= message_count; ++i) {
    const error_message &m = msg(i);
    if (i > 1 && m.etype != ehs_continuation)
      io_write_line(unit, " ----");
    // A block's details come once, after its last entry.
    const bool block_goes_on = i < message_count && msg(i + 1).etype == ehs_continuation;
    m.emt_dump(unit, detail && !block_goes_on, previous, i, a.location);
    if (m.etype != ehs_continuation)
      previous = m.etype;
  }
  if (detail) {
    io_write_line(unit, "Debug Level   : " + to_string_integer_i8b(debug_level));
    io_write_line(unit, std::string("Terminate     : ").append(logical_l5(terminate)));
    if (terminate) {
      io_write_line(unit, "Terminated in : " + terminated_in.value_or("<unspecified routine>"));
      io_write_line(unit, "Terminate etype: " + etype_as_string(terminate_etype));
      io_write_line(unit, "Terminate code: " + code_as_string(terminate_code));
    }
  }
  if (titled)
    io_write_line(unit, std::string(" ... ").append(rtrim_view(*a.title)));
  // The extra units get a plain dump, without title, detail or location filter. That call names no
  // further units, so the recursion ends there, and the comparisons keep a unit from being written
  // twice.
  if (a.unit2 && *a.unit2 != unit)
    eht_dump({.unit = a.unit2});
  if (a.unit3 && *a.unit3 != unit && (!a.unit2 || *a.unit3 != *a.unit2))
    eht_dump({.unit = a.unit3});
  io_flush(unit);
}

// ---------------------------------------------------------------------------------------------------
// JSON form

void error_stack::est_add_to_jptr(json_core &json, json_value *parent, std::string_view name) const {
  if (depth < 1)
    return;
  json_value *array = json.create_array(name);
  for (i8b i = 0; i < depth; ++i)
    json.add(array, "TEMP", names[static_cast<std::size_t>(i)].name);
  json.add(parent, array);
}

// Zero numbers and blank texts are left out, so a reader must take a missing id, iv, location or
// rv as 0; a missing rv can also mean a value that is not finite. Severity, code and the three
// flags are written regardless.
void error_message::emt_add_to_jptr(json_core &json, json_value *parent, std::string_view name) const {
  json_value *o = json.add_object(parent, name);
  json.add(o, "etype", etype_as_string(etype));
  json.add(o, "ecode", ecode);
  json.add(o, "ecode_string", code_as_string(ecode, true));
  if (id != 0)
    json.add(o, "id", id);
  if (iv != 0)
    json.add(o, "iv", iv);
  if (location != 0)
    json.add(o, "location", location);
  // JSON has no text for a value that is not finite.
  if (rv != 0.0 && std::isfinite(rv))
    json.add(o, "rv", rv);
  if (!is_blank(message))
    json.add(o, "message", message);
  if (!is_blank(routine))
    json.add(o, "routine", routine);
  stack.est_add_to_jptr(json, o, "stack");
  json.add(o, "last_in_block", last_in_block);
  json.add(o, "terminate", terminate);
  json.add(o, "adjusted", adjusted);
}

// Without a name the members go straight into `parent`. A handler without messages adds nothing,
// not even its terminate flag, so eht_to_jstr then serialises a bare top-level object.
void error_handler::eht_add_to_jptr(json_core &json, json_value *parent,
                                    std::optional<std::string_view> name) const {
  if (message_count == 0)
    return;
  json_value *o = name ? json.add_object(parent, *name) : parent;
  json.add(o, "terminate", terminate);
  if (terminate) {
    if (terminated_in)
      json.add(o, "terminated_in", *terminated_in);
    json.add(o, "terminate_etype", terminate_etype);
    json.add(o, "terminate_code", terminate_code);
  }
  json_value *list = json.add_array(o, "messages");
  for (i8b i = 1; i <= message_count; ++i)
    msg(i).emt_add_to_jptr(json, list, "TEMP");
  stack.est_add_to_jptr(json, o, "stack");
}

std::string error_handler::eht_to_jstr() const {
  json_core json;
  json.initialize();
  json_tree root(json.create_object("TOP_LEVEL"));
  eht_add_to_jptr(json, root.get(), "error_information");
  return json.serialize(root.get());
}

// ---------------------------------------------------------------------------------------------------
// Free functions

void set_eht_defaults(i8b &ecode, i8b &etype, i8b &id, std::string &message, std::string &routine) {
  ecode = not_given;
  etype = not_given;
  id = 0;
  message.clear();
  routine.clear();
}

std::string etype_as_string(i8b etype) {
  switch (etype) {
  case ehs_note:
    return "note";
  case ehs_notice:
    return "notice";
  case ehs_warning:
    return "warning";
  case ehs_error:
    return "error";
  case ehs_user:
    return "user";
  case ehs_info:
    return "info";
  case ehs_internal:
    return "internal";
  case ehs_continuation:
    return "continuation";
  default:
    return "unknown";
  }
}

namespace {

// An empty view means the code has no name here; code_as_string then falls back to the bare
// number.
std::string_view code_name(i8b ecode) {
  switch (ecode) {
  case ehc_noerror:
    return "ehc_noerror";
  case ehc_invalid_json:
    return "ehc_invalid_json";
  case ehc_io_error:
    return "ehc_io_error";
  case ehc_invalid_input:
    return "ehc_invalid_input";
  case ehc_not_implemented:
    return "ehc_not_implemented";
  case ehc_too_small:
    return "ehc_too_small";
  case ehc_invalid_syntax:
    return "ehc_invalid_syntax";
  case ehc_io:
    return "ehc_io";
  case ehc_alloc_fail:
    return "ehc_alloc_fail";
  case ehc_not_defined:
    return "ehc_not_defined";
  default:
    return {};
  }
}

} // namespace

std::string code_as_string(i8b ecode, std::optional<bool> name_only) {
  const std::string_view name = code_name(ecode);
  if (name.empty())
    return to_string_integer_i8b(ecode);
  if (name_only.value_or(false))
    return std::string(name);
  return std::string(name) + " (" + to_string_integer_i8b(ecode) + ")";
}

} // namespace ondrel
