/*
 * Turns trouble found in JSON input or in text lines into uniformly worded error handler messages.
 * report_json_error settles the path, key and value, filling blanks from the given node, and has
 * word_json_error word them unless the caller brings a message. The checks for unknown and
 * repeated members report through it. Exceptions pending in the JSON library take another route:
 * parse_any_json_errors reports the message and clears it, and json_error_scope does the same on
 * destruction.
 */
#include "json_access/report_json_error_ib.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

struct worded_error {
  std::string text;
  i8b code;
};

// The table of kinds: the wording used when the caller gives no text, and the code it carries.
worded_error word_json_error(i8b kind, const std::string &error_path, const std::string &value) {
  const bool no_path = is_blank(error_path);
  switch (kind) {
  case json_error_missing_key:
    return {"missing key " + error_path, ehc_invalid_syntax};
  case json_error_invalid_value:
  case json_error_unrecognised_value: {
    // The value "abc" at "options.debug" reads "abc is an invalid value for options.debug"; with
    // both blank only "invalid value" is left.
    std::string t = is_blank(value) ? std::string() : value + " is an ";
    t += "invalid value";
    if (!no_path)
      t += " for " + error_path;
    return {t, ehc_invalid_syntax};
  }
  case json_error_unknown_key:
    return {no_path ? std::string("unknown key") : error_path + " is an unknown key", ehc_invalid_syntax};
  case json_error_value_ignored:
    return {(no_path ? std::string("a value") : "value supplied for " + error_path) +
                " has been ignored, probably due to duplicate or conflicting values being supplied",
            ehc_invalid_syntax};
  case json_error_value_not_specified:
    return {"a value was not specified for " + error_path, ehc_invalid_syntax};
  case json_error_multiple_values:
    return {(no_path ? std::string("multiple values have been supplied")
                     : "multiple values have been supplied for " + error_path) +
                " when only one was expected",
            ehc_invalid_syntax};
  case ehc_not_implemented: {
    if (no_path)
      return {"a key has not been implemented and will be ignored", ehc_not_implemented};
    std::string t = "the " + error_path + " key";
    if (!is_blank(value))
      t += " (value:" + value + ")";
    return {t + " is not implemented and will be ignored", ehc_not_implemented};
  }
  default:
    // A kind not listed above is passed on as the error code itself.
    return {"something went wrong processing " + error_path, kind};
  }
}

} // namespace

void report_json_error(error_handler &eht, const report_json_error_args &a) {
  eht_scope scope(eht, "REPORT_JSON_ERROR");
  std::string value(a.value.value_or(""));
  std::string key(a.key.value_or(""));
  std::string path(a.path.value_or(""));

  if (a.json != nullptr && a.jptr != nullptr) {
    json_core &json = *a.json;
    const json_value *node = a.jptr;
    // The node plays one of two parts. As the place searched, it supplies only the path; as the
    // value itself, it supplies the key and the text, and its parent supplies the path. Arguments
    // that are not blank are left as given.
    if (!a.jptr_is_value) {
      if (is_blank(path))
        path = node->name();
    } else {
      if (is_blank(key))
        key = node->name();
      // An exception pending before the request stays pending; one raised by it is dropped.
      if (is_blank(value) && !node->is_container() && !json.failed()) {
        std::string text;
        if (json.get_text(node, text))
          value = std::move(text);
        else
          json.clear_exceptions();
      }
      if (is_blank(path) && node->parent() != nullptr)
        path = node->parent()->name();
    }
  }

  // Path "range" with idx 2 gives "range[2]", and key "min" makes that "range[2].min". Without a
  // path the index is dropped and the key stands alone.
  std::string error_path;
  if (!is_blank(path)) {
    error_path = path;
    if (a.idx) {
      error_path += '[';
      error_path += to_string_integer_i8b(*a.idx);
      error_path += ']';
    }
  }
  if (!is_blank(key)) {
    if (!is_blank(error_path))
      error_path += '.';
    error_path += key;
  }

  // With the caller's own wording, the kind is used directly as the error code and the value is
  // not shown; the path follows as a continuation, so it must be added after the message.
  if (a.message) {
    eht.eht_add({.message = *a.message,
                 .etype = a.etype,
                 .ecode = a.kind.value_or(ehc_invalid_syntax),
                 .terminate = a.terminate,
                 .routine = a.routine,
                 .id = a.id,
                 .location = a.location});
    if (!is_blank(error_path))
      eht.eht_add(
          {.message = "issue occurred trying to process path: " + error_path, .etype = ehs_continuation});
    return;
  }
  // A request with neither message nor kind is looked up under the general syntax code.
  const worded_error w = word_json_error(a.kind.value_or(ehc_invalid_syntax), error_path, value);
  eht.eht_add({.message = w.text,
               .etype = a.etype,
               .ecode = w.code,
               .terminate = a.terminate,
               .routine = a.routine,
               .id = a.id,
               .location = a.location});
}

// Returns true when nothing unknown was found. Each unknown member gets its own report, so one bad
// name does not hide the next.
bool report_unknown_members(error_handler &eht, const json_value *node, std::string_view path,
                            std::initializer_list<std::string_view> known) {
  bool none = true;
  // A null node or one that is not an object has no members to check and counts as having none
  // unknown.
  if (node == nullptr || !node->is_object())
    return none;
  for (const json_value *c = node->first_child(); c != nullptr; c = c->next()) {
    // Exactly as the readers look members up: a name with a trailing blank is found by none of them.
    const std::string_view key = c->name();
    if (std::find(known.begin(), known.end(), key) != known.end())
      continue;
    report_json_error(eht, {.key = key, .path = path, .kind = json_error_unknown_key});
    none = false;
  }
  return none;
}

void report_if_json_key_duplicated(error_handler &eht, json_core &json, const json_value *jptr,
                                   std::string_view key, std::optional<i8b> etype,
                                   std::optional<bool> terminate) {
  eht_scope scope(eht, "REPORT_IF_JSON_KEY_DUPLICATED");
  bool seen = false;
  // A null node skips the loop, but the pending library errors are still reported at the end.
  for (const json_value *c = jptr != nullptr ? jptr->first_child() : nullptr; c != nullptr; c = c->next()) {
    // Trailing blanks are ignored here, unlike in report_unknown_members, so "type" and "type "
    // count as the same key.
    if (!equal_trimmed(c->name(), key))
      continue;
    if (seen) {
      // Reported once however often the key is repeated.
      report_json_error(eht, {.key = key,
                              .kind = json_error_multiple_values,
                              .etype = etype,
                              .terminate = terminate,
                              .json = &json,
                              .jptr = jptr});
      break;
    }
    // The first match only sets the flag; the second one triggers the report.
    seen = true;
  }
  parse_any_json_errors(eht, json);
}

void parse_any_json_errors(error_handler &eht, json_core &json) {
  if (!json.failed())
    return; // the common case costs no scope
  // The message has to be read before clear_exceptions drops it. Clearing also keeps a later call
  // from reporting the same failure again.
  report_json_library_error(eht, json.error_message());
  json.clear_exceptions();
}

// Takes only the text, so a caller can report a library error without having a json_core at hand.
void report_json_library_error(error_handler &eht, std::string_view what) {
  eht_scope scope(eht, "PARSE_ANY_JSON_ERRORS");
  eht.eht_add({.message = "the following error was thrown by the JSON library", .ecode = ehc_invalid_json});
  eht.eht_add({.message = what, .etype = ehs_continuation});
}

json_error_scope::~json_error_scope() {
  // A destructor is noexcept by default, so an exception leaving it would end the program.
  try {
    parse_any_json_errors(eht_, json_);
  } catch (...) {
    // Reporting ran out of memory: the handler at least stops its callers.
    eht_.terminate = true;
  }
}

// Adds the message, its detail, the text or line concerned, and the extra text, in that order.
// Without a message, only continuations are added, so they rely on an entry the caller made
// before.
void report_interface_error(error_handler &eht, const report_interface_error_args &a) {
  const auto continuation = [&eht](std::string_view text) {
    eht.eht_add({.message = text, .etype = ehs_continuation});
  };
  if (a.message) {
    eht.eht_add({.message = *a.message,
                 .etype = a.etype,
                 .ecode = a.code.value_or(ehc_invalid_syntax),
                 .terminate = a.terminate,
                 .routine = a.routine,
                 .id = a.id});
    // The detail belongs to the message and is not shown without one.
    if (a.detail)
      continuation(*a.detail);
  }
  if (a.text) {
    std::string t = "issue occurred trying to process " + std::string(rtrim_view(*a.text));
    if (a.line != nullptr)
      t += " on line " + a.line->line_number;
    continuation(t);
    if (a.line != nullptr)
      continuation(a.line->text);
  } else if (a.line != nullptr) {
    // With no text to name, the line number and the line's content still locate the issue.
    continuation("issue occurred trying to process line " + a.line->line_number);
    continuation(a.line->text);
  }
  if (a.extra)
    continuation(*a.extra);
}

} // namespace ondrel
