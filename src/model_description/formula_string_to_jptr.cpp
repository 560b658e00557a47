/*
 * Turns the text of a model formula or function call into a tree of JSON nodes by recursive
 * descent. A formula is put in standard form, split at the add symbol and given a container; each
 * term is then split into factors, and each factor becomes a plain value or a function node.
 * Argument values and the bodies of direct sums and linked calls lead back into the same routines,
 * so one builder object carries the nesting depth and the names already refused through the whole
 * descent. Errors go to the message handler, and entries made before an error stay in the tree.
 */
#include "model_description/formula_string_to_jptr.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"
#include "model_description/blank_trim.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/standardise_formula_string.hpp"

#include <set>
#include <string>

namespace ondrel {

namespace {

// An element without a text reads as empty. The view points into the array, so it must not be used
// after the array is gone or that element is changed.
std::string_view element(const string_array &a, i8b k) {
  const std::optional<std::string> &t = a.elements(k).text;
  return t ? std::string_view(*t) : std::string_view();
}

// Removes the blank character only; tabs and other white space stay.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ')
      out += c;
  return out;
}

// The first member of an object named `name`; array elements carry names too, but are no members.
json_value *object_member(json_value *node, std::string_view name) {
  // The object test matters for dsum: its argument list is an array, so a lookup there gives null
  // and a new node is made.
  return node != nullptr && node->is_object() ? node->member(name) : nullptr;
}

// Quoted texts and bracketed groups stay whole when a formula, a term or a value is split.
string_array split_outside_brackets(const communication &ct, std::string_view text, std::string_view seps) {
  // The opening and closing characters correspond by position, the quotation mark standing first
  // in both, so the two strings must keep the same order.
  return parse_string(
      text,
      {.sep_chars = seps, .open_chars = "\"" + ct.fun_open_brace, .close_chars = "\"" + ct.fun_close_brace});
}

// Gives the position, counted from 1, of the first character after the opening bracket, or 0 when
// the text is no call. For "f(x)" it is 3.
i8b call_arguments_start(const communication &ct, std::string_view text) {
  // Calling front() on an empty string is undefined, so a front end without call brackets is
  // treated as having no calls.
  if (ct.fun_open_brace.empty() || ct.fun_close_brace.empty())
    return 0;
  return start_of_fun_args(text, ct.fun_open_brace.front(), ct.fun_close_brace.front());
}

// Reports a pending JSON library error on every way out of a routine.
class json_errors_on_leave {
public:
  json_errors_on_leave(error_handler &eh, json_core &json) : eh_(eh), json_(json) {}
  // Declared after the eht_scope in the routines that use it, this object is destroyed first, so
  // the report is made while that scope is still open.
  ~json_errors_on_leave() { parse_any_json_errors(eh_, json_); }
  // Copying is deleted because a copy would run the report a second time.
  json_errors_on_leave(const json_errors_on_leave &) = delete;
  json_errors_on_leave &operator=(const json_errors_on_leave &) = delete;

private:
  error_handler &eh_;
  json_core &json_;
};

// The three term routines and the call reader, recursive through argument values and the bodies of
// str and dsum; `depth` counts the calls being read.
struct term_builder {
  error_handler &eh;
  const communication &ct;
  json_core &json;
  int depth = 0;
  // Names found invalid in this formula: reported once, not again for every term that repeats them
  // (a factorial of many factors names each factor in thousands of terms).
  std::set<std::string, std::less<>> refused_names{};

  void formula(json_value *parent, std::string_view text, std::string_view name, json_value **out,
               std::optional<bool> use_object);
  void interaction_or_term(const string_array &terms, i8b index, json_value *container,
                           std::string_view part_name, std::optional<std::string_view> member_name);
  void term(std::string_view text, json_value *container, std::string_view part_name,
            std::optional<std::string_view> member_name);
  json_value *function(std::string_view text, std::string_view part_name,
                       std::optional<std::string_view> node_name);

private:
  // Returns the array that receives the entries; `out` gets the node the caller is told about,
  // which is the enclosing object when there is one.
  json_value *container_for(json_value *parent, std::string_view name, json_value *&out,
                            std::optional<bool> use_object);
  bool numeric_term_accepted(std::string &term, std::string_view name, std::string_view formula);
  void arguments(json_value *node, std::string_view fname, std::string_view args_text,
                 std::string_view part_name);
};

// With name "fixed" and an object as parent, the result is {"fixed": {"terms": []}}, and a second
// formula for the same part adds to that list. With `use_object` false the list "terms" is put
// straight into the parent.
json_value *term_builder::container_for(json_value *parent, std::string_view name, json_value *&out,
                                        std::optional<bool> use_object) {
  // A linked list is made new each time, without looking for an existing one, and `use_object` has
  // no effect on it.
  if (name == "linked") {
    out = json.add_array(parent, "linked");
    return out;
  }
  const bool part = is_model_part_name(name);
  const std::string_view list_name = part ? std::string_view("terms") : name;
  // Without an explicit choice, model parts get an object and other names do not. Forcing an
  // object for another name repeats it, as in {"x": {"x": []}}.
  if (use_object.value_or(part)) {
    json_value *object = object_member(parent, name);
    if (object == nullptr)
      object = json.add_object(parent, name);
    json_value *list = object_member(object, list_name);
    if (list == nullptr)
      list = json.add_array(object, list_name);
    out = object;
    return list;
  }
  // Entries go straight into an array parent, and `name` is then not used for storage.
  if (parent->is_array()) {
    out = parent;
    return parent;
  }
  json_value *list = object_member(parent, list_name);
  if (list == nullptr)
    list = json.add_array(parent, list_name);
  out = list;
  return list;
}

// A number is a term only as the intercept of a fixed formula. Blanks inside do not count, since the
// standard form writes "x - 1" as "x+- 1".
bool term_builder::numeric_term_accepted(std::string &term, std::string_view name, std::string_view formula) {
  const std::string compact = without_blanks(term);
  if (!is_numeric(compact))
    return true;
  // "x - 1" arrives here as the term "- 1", is compacted to "-1" and becomes "-mu", whose minus
  // interaction_or_term later reads as a drop. The comparison is on the text, so another spelling
  // such as "1.0" is not taken as the intercept.
  if (name == "fixed" && (compact == "1" || compact == "-1")) {
    term = compact == "1" ? ct.variable_name_mu : "-" + ct.variable_name_mu;
    return true;
  }
  report_interface_error(eh, {.message = "unexpected numeric value in model definition",
                              .text = trim_blanks_view(term),
                              .extra = rtrim_view(formula)});
  return false;
}

// Each term goes through interaction_or_term by way of a one-element array, since that routine
// takes its term by position.
void term_builder::formula(json_value *parent, std::string_view text, std::string_view name, json_value **out,
                           std::optional<bool> use_object) {
  eht_scope scope(eh, "API_FORMULA_STRING_TO_JPTR");
  json_errors_on_leave reported(eh, json);
  if (parent == nullptr) {
    eh.eht_add({.message = "expected JPTR to be associated", .etype = ehs_internal});
    return;
  }
  std::string standard;
  standardise_formula_string(eh, ct, text, standard);
  if (eh.terminate)
    return;
  const string_array terms = split_outside_brackets(ct, standard, ct.add_term_symbol);
  // Returning before container_for keeps an empty formula from leaving an empty node under the
  // parent.
  if (terms.sat_size() == 0)
    return;
  json_value *made = nullptr;
  json_value *container = container_for(parent, name, made, use_object);
  // Not reached on the early returns above, where `*out` keeps its old value; a caller that tests
  // it must set it to null first.
  if (out != nullptr)
    *out = made;
  string_array one;
  one.elements.allocate(1, 1);
  for (i8b k = 1; k <= terms.sat_size(); ++k) {
    // A copy is needed because numeric_term_accepted may rewrite the term.
    std::string term(element(terms, k));
    // The first refused number ends the formula; the terms before it have already been added. The
    // message quotes the text as passed in, not its standard form.
    if (!numeric_term_accepted(term, name, text))
      break;
    one.elements(1).text = std::move(term);
    interaction_or_term(one, 1, container, name, std::nullopt);
  }
}

// Removes a leading minus, splits the rest into factors and lets term() write each one. The minus
// belongs to the whole term, so a dropped interaction has one "drop" entry and none on its
// factors.
void term_builder::interaction_or_term(const string_array &terms, i8b index, json_value *container,
                                       std::string_view part_name,
                                       std::optional<std::string_view> member_name) {
  eht_scope scope(eh, "API_ADD_INTERACTION_OR_TERM_TO_JSON");
  if (index < 1 || index > terms.sat_size()) {
    eh.eht_add({.message = "there is no term at position " + std::to_string(index), .etype = ehs_internal});
    return;
  }
  const std::string_view working = member_name.value_or("TEMP_NAME");
  std::string_view term = trim_blanks_view(element(terms, index));
  // Tested before the minus, so that "-2.5" as an argument value stays a negative number while
  // "-a" becomes a drop entry.
  const bool numeric = is_numeric(term);
  const bool dropped = !numeric && term.starts_with('-');
  if (dropped)
    term.remove_prefix(1);
  // A number is never split: in the stand-alone-like syntax the interaction symbol is the point.
  const string_array factors =
      numeric ? string_array() : split_outside_brackets(ct, term, ct.interaction_symbol);
  // The factor list is empty for a number, and the whole term then serves as the single factor.
  if (factors.sat_size() <= 1) {
    const std::string_view factor = factors.sat_size() == 1 ? element(factors, 1) : term;
    if (!dropped) {
      this->term(factor, container, part_name, member_name);
      return;
    }
    // The wrapper takes the member name, so the factor inside gets its default name: "-a" gives
    // {"term_name": "a", "drop": true}, and a dropped call has "function" there.
    json_value *object = json.create_object(working);
    this->term(factor, object, part_name, std::nullopt);
    json.add(container, object);
    json.add(object, "drop", true);
    return;
  }
  // With ":" as the interaction symbol, "-a:b" gives {"interaction": ["a", "b"], "drop": true}.
  json_value *object = json.create_object(working);
  json_value *interaction = json.create_array("interaction");
  for (i8b k = 1; k <= factors.sat_size(); ++k)
    this->term(element(factors, k), interaction, part_name, std::nullopt);
  json.add(object, interaction);
  json.add(container, object);
  if (dropped)
    json.add(object, "drop", true);
}

void term_builder::term(std::string_view text, json_value *container, std::string_view part_name,
                        std::optional<std::string_view> member_name) {
  eht_scope scope(eh, "API_ADD_TERM_TO_JSON");
  // Calls are recognised first, so a call text is not checked as a variable name; the names in its
  // arguments are checked when those are read. If function() gives null, nothing is added.
  if (call_arguments_start(ct, text) > 0) {
    if (json_value *node = function(text, part_name, member_name.value_or("function")))
      json.add(container, node);
    return;
  }
  // The value is added before its name is checked, so an invalid name is still in the tree and
  // only the message tells of it.
  add_to_json_as_simplest(ct, json, container, text, member_name.value_or("term_name"));
  if (is_numeric(text) || is_quoted(text) || str_is_vector(ct, text))
    return;
  const std::string_view name = rtrim_view(text);
  if (refused_names.contains(name))
    return;
  // The outcome of the check is read from the message count: if it has grown, the name is
  // remembered and later terms skip the check.
  const i8b before = eh.message_count;
  check_variable_name_validity(ct, name, nullptr, &eh, false);
  if (eh.message_count > before)
    refused_names.emplace(name);
}

json_value *term_builder::function(std::string_view text, std::string_view part_name,
                                   std::optional<std::string_view> node_name) {
  eht_scope scope(eh, "API_FUNCTION_STRING_TO_JPTR");
  json_errors_on_leave reported(eh, json);
  // The argument text is cut one character before the end, so the closing bracket must be the last
  // character; trailing blanks would break that.
  text = trim_blanks_view(text);
  if (text.empty())
    return nullptr;
  const i8b start = call_arguments_start(ct, text);
  if (start == 0) {
    report_interface_error(
        eh, {.message = std::string(text) +
                        " is not a function, there are no opening and / or closing parenthesis"});
    return nullptr;
  }
  // `depth` is the number of calls already open, so levels 1 to 100 are read and a call inside the
  // hundredth is refused.
  if (depth >= max_call_nesting) {
    report_interface_error(eh, {.message = "function calls are nested too deeply, at most " +
                                           std::to_string(max_call_nesting) + " levels are allowed",
                                .text = text});
    return nullptr;
  }
  // For "f(x)" start is 3, so the name is the first 1 character and the arguments begin at offset
  // 2. The name is standardised before arguments() compares it with "dsum" and the linking
  // function.
  std::string fname(text.substr(0, static_cast<std::size_t>(start - 2)));
  api_standardise_function_name(fname);
  const std::size_t first = static_cast<std::size_t>(start - 1);
  // For "f(x)" this takes 4 - 1 - 2 = 1 character, "x". For "f()" offset 2 is already the closing
  // bracket, and the result is empty.
  const std::string_view args_text =
      first + 1 < text.size() ? text.substr(first, text.size() - 1 - first) : std::string_view();
  json_value *node = json.create_object(node_name.value_or("function"));
  // Raised only while the arguments are read, so calls standing side by side do not add up; only
  // nesting does.
  ++depth;
  arguments(node, fname, args_text, part_name);
  --depth;
  return node;
}

// Fills the node made by function(). A linked call gets only its term list; other calls get "name"
// and then "arguments", with one entry for each argument read.
void term_builder::arguments(json_value *node, std::string_view fname, std::string_view args_text,
                             std::string_view part_name) {
  std::string text(args_text);
  if (fname == "dsum") {
    // The conditioning factor of a direct sum is its second argument.
    if (const std::size_t bar = text.rfind('|'); bar != std::string::npos)
      text[bar] = ct.fun_arg_sep.empty() ? ',' : ct.fun_arg_sep.front();
  }
  // Stays empty for a call without arguments, which then gets an empty "arguments" array. The
  // vector brackets are guarded as well, so that separators inside a vector do not split it.
  string_array args;
  if (!args_text.empty())
    args = parse_string(text, {.sep_chars = ct.fun_arg_sep,
                               .open_chars = "\"" + ct.fun_open_brace + ct.vec_open_brace,
                               .close_chars = "\"" + ct.fun_close_brace + ct.vec_close_brace});
  // The arguments are joined into one formula, so with "+" as the add symbol "a, b" is read as
  // "a+b". Its terms are read under the name "linked", so the number 1 is refused there even
  // within a fixed formula.
  if (fname == ct.link_fun_name) {
    const std::string joined = args.sat_concatenate({.separator = ct.add_term_symbol});
    formula(node, joined, "linked", nullptr, std::nullopt);
    return;
  }
  json.add(node, "name", fname);
  json_value *list = json.add_array(node, "arguments");
  std::string name, value;
  for (i8b k = 1; k <= args.sat_size(); ++k) {
    value = element(args, k);
    // The text "a+b|g" has become "a+b,g" above: the first argument is expanded as a formula of
    // the current model part, and "g" follows as an ordinary argument.
    if (k == 1 && fname == "dsum") {
      formula(list, value, part_name, nullptr, std::nullopt);
      continue;
    }
    // Takes any argument name off the front of `value`; an empty `name` means the argument is
    // positional and goes straight into the list.
    api_split_out_arg_name(ct, name, value);
    json_value *target = list;
    if (!name.empty()) {
      target = json.create_object("TEMP_NAME");
      json.add(target, "name", name);
      json.add(list, target);
    }
    // A call is read here, before the blank test below. If it is refused for its depth, the
    // message has been given and the next argument is still read.
    if (call_arguments_start(ct, value) > 0) {
      if (json_value *inner = function(value, part_name, "value"))
        json.add(target, inner);
      continue;
    }
    // A value is one term: a blank inside it, outside quotes and brackets, would silently lose what
    // follows. A vector written with blanks after its commas stays whole.
    const string_array pieces =
        parse_string(value, {.sep_chars = " ",
                             .open_chars = "\"" + ct.fun_open_brace + ct.vec_open_brace,
                             .close_chars = "\"" + ct.fun_close_brace + ct.vec_close_brace});
    // For example "a b" gives two pieces and is refused, and the arguments after it are not read.
    if (pieces.sat_size() != 1) {
      report_interface_error(eh, {.message = "invalid argument to " + std::string(fname),
                                  .text = value,
                                  .extra = trim_blanks_view(args_text)});
      return;
    }
    // The name "value" completes a named argument such as {"name": "k", "value": 5}. A minus or an
    // interaction in the value is treated as in a formula.
    interaction_or_term(pieces, 1, target, part_name, "value");
  }
}

} // namespace

bool is_model_part_name(std::string_view name) {
  return name == "response" || name == "fixed" || name == "random" || name == "sparse" || name == "residual";
}

void api_formula_string_to_jptr(error_handler &eh, const communication &ct, json_core &json,
                                json_value *parent, std::string_view formula, std::string_view name,
                                json_value **out, std::optional<bool> use_object) {
  // Each public call makes its own builder, so the depth starts at 0 and a name refused in one
  // call is reported again in the next.
  term_builder{eh, ct, json}.formula(parent, formula, name, out, use_object);
}

// The intercept rule belongs to formula(), so a term "1" passed here directly stays the number 1.
void api_add_interaction_or_term_to_json(error_handler &eh, const communication &ct,
                                         const string_array &terms, i8b index, json_core &json,
                                         json_value *container, std::string_view part_name,
                                         std::optional<std::string_view> member_name) {
  term_builder{eh, ct, json}.interaction_or_term(terms, index, container, part_name, member_name);
}

// Neither a leading minus nor the interaction symbol is interpreted at this level; text holding
// them has to go through api_add_interaction_or_term_to_json.
void api_add_term_to_json(error_handler &eh, const communication &ct, std::string_view text, json_core &json,
                          json_value *container, std::string_view part_name,
                          std::optional<std::string_view> member_name) {
  term_builder{eh, ct, json}.term(text, container, part_name, member_name);
}

void api_function_string_to_jptr(error_handler &eh, const communication &ct, std::string_view text,
                                 json_core &json, json_value *&out, std::string_view part_name,
                                 std::optional<std::string_view> node_name) {
  out = nullptr;
  out = term_builder{eh, ct, json}.function(text, part_name, node_name);
}

} // namespace ondrel
