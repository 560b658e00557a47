// The error handler: messages with severity and code, the terminate state by which callers unwind,
// and the stack of routines entered and not yet left.
//
// Every routine takes the handler first, enters it under its own upper-case name (eht_scope), tests
// `terminate` after each call that can report, and returns at once when it is set. Messages are added
// with eht_add, whose optional arguments are passed by name:
//
//     eh.eht_add({.message = "unknown key", .ecode = ehc_invalid_input});
//
// (designated initialisers must follow the order of eht_add_args; every field of the argument records
// has an initializer, so that the fields skipped draw no warning).
#pragma once

#include "foundation/kinds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

class json_core;
class json_value;

// A routine name: a string literal, so that entering a routine costs no allocation.
class routine_name {
public:
  template <std::size_t N> consteval routine_name(const char (&s)[N]) : text_(s, N - 1) {}
  constexpr std::string_view view() const { return text_; }

private:
  std::string_view text_;
};

struct error_stack_entry {
  std::string_view name; // always a routine_name's literal
};

// The routine stack. keep_mode 0: not kept; 1: copied only into terminating messages; 2: copied into
// every message. At most 320 names; a push past that, or a leave under a name that is not on top,
// writes a diagnostic to standard error and switches the stack off for the rest of its life.
struct error_stack {
  i8b depth = 0;
  i8b keep_mode = 0;
  bool names_allocated = false;         // `names` exists (the stack counts as initialised)
  std::vector<error_stack_entry> names; // size() is the capacity; entries 1..depth in use (0-based here)
  bool switched_off = false; // cleared and switched off by a stack issue; only est_initialise revives it

  void est_add(routine_name name);
  void est_remove(routine_name name);
  void est_copy(error_stack &target) const;
  void est_dump(std::optional<i4b> unit = {}) const;
  void est_clear(std::optional<bool> switch_off = {});
  void est_add_to_jptr(json_core &json, json_value *parent, std::string_view name) const;
  void est_initialise();
  bool est_has_been_initialised() const { return names_allocated; }

  // The name on top (the innermost routine); the stack must hold one.
  std::string_view top() const { return names[static_cast<std::size_t>(depth - 1)].name; }

private:
  void est_add_slow(routine_name name);
  void est_remove_slow(routine_name name);
};

struct error_message {
  i8b etype = not_given;
  i8b ecode = not_given;
  i8b id = 0;
  i8b iv = 0;
  i8b location = 0;
  wp rv = 0.0;
  std::string message;
  std::string routine;
  error_stack stack;
  bool last_in_block = false;
  bool terminate = false;
  bool adjusted = false;

  void emt_dump(i4b unit, bool detail, i8b previous_etype, std::optional<i8b> index = {},
                std::optional<i8b> location = {}) const;
  struct values {
    std::optional<std::string_view> text{};
    std::optional<i8b> etype{}, ecode{}, iv{};
    std::optional<wp> rv{};
    std::optional<std::string_view> routine{};
    std::optional<i8b> id{}, location{};
    std::optional<bool> terminate{};
  };
  void emt_set_from_values(const values &v);
  void emt_set_from_type(const error_message &source);
  void emt_reset(std::optional<bool> full = {});
  void emt_add_to_jptr(json_core &json, json_value *parent, std::string_view name) const;
};

// Optional arguments of eht_add, in the order of its interface.
struct eht_add_args {
  std::optional<std::string_view> message{};
  std::optional<i8b> etype{};
  std::optional<i8b> ecode{};
  std::optional<bool> terminate{};
  std::optional<i8b> iv{};
  std::optional<wp> rv{};
  std::optional<std::string_view> routine{};
  std::optional<i4b> id{};
  std::optional<bool> use_text_buffer{};
  std::optional<bool> unique{};
  bool *duplicate = nullptr; // out: whether an equal message was already held
  std::optional<i8b> location{};
};

struct eht_adjust_args {
  std::optional<std::string_view> message{};
  std::optional<i8b> etype{};
  std::optional<i8b> ecode{};
  std::optional<std::string_view> routine{};
  std::optional<i4b> id{};
  std::optional<i8b> location{};
  std::optional<i8b> index{};
};

struct eht_replace_args {
  std::optional<std::string_view> message{};
  std::optional<i8b> etype{};
  std::optional<i8b> ecode{};
  std::optional<i4b> id{};
  std::optional<i8b> location{};
  std::optional<i8b> match_code{};
  std::optional<bool> release{};
};

struct eht_dump_args {
  std::optional<i4b> unit{};
  std::optional<i4b> unit2{};
  std::optional<i4b> unit3{};
  std::optional<bool> detail{};
  std::optional<i8b> location{};
  std::optional<std::string_view> title{};
  std::optional<bool> leading_blank{};
};

struct error_handler {
  i8b message_count = 0;
  bool terminate = false;
  std::string text_buffer;
  bool messages_allocated = false;     // the handler counts as initialised
  std::vector<error_message> messages; // size() is the capacity; 1..message_count in use (0-based)
  std::optional<std::string> terminated_in;
  i8b terminate_etype = not_given;
  i8b terminate_code = not_given;
  error_stack stack;
  std::string message_prefix;
  i8b debug_level = 0;

  // Message i, 1-based.
  error_message &msg(i8b i) { return messages[static_cast<std::size_t>(i - 1)]; }
  const error_message &msg(i8b i) const { return messages[static_cast<std::size_t>(i - 1)]; }

  // Adds one message: the code decides the severity and termination unless they are given, the
  // routine defaults to the top of the stack, `unique` (true when `duplicate` is passed) drops a
  // message already held. A terminating message puts the handler into its terminate state even when
  // it is not recorded (a duplicate, or no room left when memory ran out).
  void eht_add(const eht_add_args &a = {});
  // Empties the messages (or removes those of `location`, keeping the order of the rest) and the
  // prefix; the capacity stays.
  void eht_reset(std::optional<bool> reset_terminate = {}, std::optional<i8b> location = {},
                 std::optional<bool> clear_stack = {});
  void eht_dump(const eht_dump_args &a = {}) const;
  void eht_enter(routine_name name);
  void eht_leave(routine_name name);
  void eht_add_to_jptr(json_core &json, json_value *parent, std::optional<std::string_view> name = {}) const;
  std::string eht_to_jstr() const;
  void eht_initialise(std::optional<i8b> capacity = {});
  bool eht_has_been_initialised() const { return messages_allocated; }
  void eht_reset_terminate();
  void eht_set_msg_prefix(std::optional<std::string_view> prefix = {});
  void eht_unset_msg_prefix() { message_prefix.clear(); }
  std::string eht_last_message() const;
  // Adds every message of `other` through eht_add (so this handler's prefix and stack apply).
  void eht_append(const error_handler &other);
  void eht_adjust(const eht_adjust_args &a);
  void eht_replace_terminating_message(const eht_replace_args &a);
  std::string eht_current_rname(std::optional<i4b> depth = {}) const;

private:
  bool eht_grow();
  bool eht_make_room(i8b new_etype);

  // Keyed lookup of held messages for `unique`: an open-addressing table of (hash of the fields that
  // decide equality, message number), covering messages 1..unique_indexed_. It catches up lazily;
  // every operation that removes, reorders or edits messages empties it (unique_index_clear). The
  // fields that decide equality must change only through the operations above, not by writing to
  // msg(i) directly.
  struct unique_slot {
    std::uint64_t key = 0;
    i8b index = 0; // 0: empty
  };
  std::vector<unique_slot> unique_slots_;
  i8b unique_indexed_ = 0;
  void unique_index_clear();
  bool unique_find(std::uint64_t key, std::string_view text, i8b etype, i8b ecode, std::string_view routine,
                   i8b id);
  void unique_insert(std::uint64_t key, i8b index);
  void unique_insert_slot(const unique_slot &slot);
};

// Entering and leaving are on every routine's path: the common cases stay inline.
inline void error_stack::est_add(routine_name name) {
  if (keep_mode != 0 && depth < static_cast<i8b>(names.size())) [[likely]] {
    names[static_cast<std::size_t>(depth++)].name = name.view();
    return;
  }
  est_add_slow(name);
}

inline void error_stack::est_remove(routine_name name) {
  if (keep_mode != 0 && depth >= 1) [[likely]] {
    error_stack_entry &t = names[static_cast<std::size_t>(depth - 1)];
    // The same literal is the usual case; otherwise compare as texts.
    if (t.name.data() == name.view().data() && t.name.size() == name.view().size()) [[likely]] {
      t.name = {};
      --depth;
      return;
    }
  }
  est_remove_slow(name);
}

inline void error_handler::eht_enter(routine_name name) {
  if (!messages_allocated) [[unlikely]]
    eht_initialise();
  stack.est_add(name);
}

inline void error_handler::eht_leave(routine_name name) {
  stack.est_remove(name);
}

// Enters a routine on construction and leaves it on destruction, so that every exit leaves.
class eht_scope {
public:
  eht_scope(error_handler &eh, routine_name name) : eh_(eh), name_(name) { eh_.eht_enter(name_); }
  ~eht_scope() { eh_.eht_leave(name_); }
  eht_scope(const eht_scope &) = delete;
  eht_scope &operator=(const eht_scope &) = delete;

private:
  error_handler &eh_;
  routine_name name_;
};

void set_eht_defaults(i8b &ecode, i8b &etype, i8b &id, std::string &message, std::string &routine);
std::string etype_as_string(i8b etype);
std::string code_as_string(i8b ecode, std::optional<bool> name_only = {});
void eht_add_emt(error_handler &handler, const error_message &message);

// The ten-character word that leads a message in dumps ("    Note: ", " Warning: ", ...; none for
// info messages and their continuation entries).
std::string_view emt_severity_word(i8b etype, i8b previous_etype);
// A message's line in dumps and reports: `word`, then the text; with `with_routine` and a routine
// known, the text without trailing blanks and " (error thrown in ROUTINE)".
std::string emt_report_line(std::string_view word, const error_message &m, bool with_routine);

} // namespace ondrel
