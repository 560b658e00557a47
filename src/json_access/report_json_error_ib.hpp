// The wording of every error in JSON input. Readers of the job tree report through these routines so
// that all messages about JSON input read alike; they only add messages to the handler and never stop
// anything themselves.
//
//     report_json_error(eh, {.key = "variables", .kind = json_error_missing_key, .json = &json, .jptr =
//     obj});
//
// (designated initialisers follow the order of the argument records).
#pragma once

#include "foundation/kinds.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Error kinds of report_json_error; any other kind is taken as an error-handler code.
inline constexpr i8b json_error_missing_key = 1001;
inline constexpr i8b json_error_invalid_value = 1002;
inline constexpr i8b json_error_general = 1003;
inline constexpr i8b json_error_unknown_key = 1004;
inline constexpr i8b json_error_value_ignored = 1005;
inline constexpr i8b json_error_value_not_specified = 1006;
inline constexpr i8b json_error_unrecognised_value = 1007;
inline constexpr i8b json_error_multiple_values = 1008;

struct report_json_error_args {
  std::optional<std::string_view> message{}; // when given, the whole text of the message
  std::optional<std::string_view> value{};   // text of the offending value
  std::optional<std::string_view> key{};     // the key being processed
  std::optional<std::string_view> path{};    // the enclosing object
  std::optional<i8b> idx{};                  // array index, shown after the path
  std::optional<std::string_view> routine{};
  std::optional<i8b> kind{}; // error kind (6 when absent)
  std::optional<i8b> etype{};
  std::optional<bool> terminate{};
  std::optional<i4b> id{};
  std::optional<i8b> location{};
  json_core *json = nullptr; // with jptr: names and values are taken from the tree
  const json_value *jptr = nullptr;
  bool jptr_is_value = false; // jptr is the offending member itself, not the object being processed
};

// One message for an error in JSON input (and, after a caller's own text, the path it concerns).
void report_json_error(error_handler &eht, const report_json_error_args &a = {});

// Reports `key` once when the object holds it more than once.
void report_if_json_key_duplicated(error_handler &eht, json_core &json, const json_value *jptr,
                                   std::string_view key, std::optional<i8b> etype = {},
                                   std::optional<bool> terminate = {});

// Reports, as an unknown key at `path`, every member of the object `node` whose name is not in `known`;
// true when there was none. Job objects whose members each change the fit use it, so that a misspelt
// member stops the job instead of being skipped unseen.
bool report_unknown_members(error_handler &eht, const json_value *node, std::string_view path,
                            std::initializer_list<std::string_view> known);

// Turns the JSON library's pending exception into an error and clears it.
void parse_any_json_errors(error_handler &eht, json_core &json);

// The error parse_any_json_errors gives, for a complaint of the JSON library kept as text.
void report_json_library_error(error_handler &eht, std::string_view what);

// Carries an error left pending in `json` over to the handler when the scope ends, through
// parse_any_json_errors, so that a routine need not call it after each of its JSON calls and no
// early return forgets it:
//
//     eht_scope scope(eh, "READ_OPTIONS");
//     json_error_scope json_errors(eh, json);
//
// Declared after the routine's eht_scope, it reports while the routine is still on the stack.
// Explicit calls of parse_any_json_errors inside the scope keep working: they clear what they report.
class json_error_scope {
public:
  json_error_scope(error_handler &eht, json_core &json) : eht_(eht), json_(json) {}
  ~json_error_scope();
  json_error_scope(const json_error_scope &) = delete;
  json_error_scope &operator=(const json_error_scope &) = delete;

private:
  error_handler &eht_;
  json_core &json_;
};

// A line of directive input: its text and its line-number text.
struct source_line {
  std::string text;
  std::string line_number;
};

struct report_interface_error_args {
  std::optional<std::string_view> message{};
  std::optional<std::string_view> detail{};
  const source_line *line = nullptr;
  std::optional<std::string_view> text{}; // the formula or function text being processed
  std::optional<std::string_view> routine{};
  std::optional<i8b> code{}; // 6 when absent
  std::optional<i8b> etype{};
  std::optional<bool> terminate{};
  std::optional<i4b> id{};
  std::optional<std::string_view> extra{};
};

// An error met while a formula or function-call string is taken apart.
void report_interface_error(error_handler &eht, const report_interface_error_args &a = {});

} // namespace ondrel
