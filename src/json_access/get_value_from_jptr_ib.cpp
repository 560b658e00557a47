/*
 * Converts JSON nodes into numbers, strings, logicals, vectors and matrices. The key forms first
 * locate a member, in an object or in one element of an array of objects, and pass it to the
 * matching node getter; the numeric ones meet in the templates get_number and get_vector. Where
 * the caller passes a data set store, a text node handed to a numeric or logical getter is the
 * name of a variable there instead of a value. Unusable values are reported to the error handler,
 * not returned as a code, and the public getters finish by passing the JSON library's own error
 * state to parse_any_json_errors. Array getters empty their output first, so nothing from an
 * earlier call survives a failure.
 */
#include "json_access/get_value_from_jptr_ib.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/allocate_or_report.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "json_access/user_dataset_store_type.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

namespace ondrel {

namespace {

bool is_no_value(std::string_view text) {
  return equal_trimmed(text, "NoValueSupplied");
}

// A null node becomes kind none, so the switches below reject it in their default branch and need
// no null test of their own.
json_kind kind_of(const json_value *node) {
  return node != nullptr ? node->kind() : json_kind::none;
}

// A scalar getter reads an array through its first element. An empty array has none; it is then
// reported as it stands, which names it in the message.
const json_value *first_element(const json_value *node) {
  // Getting the same node back is the signal for an empty array: callers compare the result with
  // their argument and then set the kind to none.
  const json_value *first = node->first_child();
  return first != nullptr ? first : node;
}

// Element positions as message identifiers.
i4b as_id(i8b position) {
  // Positions above 2147483647 are all shown as that number instead of wrapping to a negative
  // identifier.
  return static_cast<i4b>(std::min<i8b>(position, std::numeric_limits<i4b>::max()));
}

// An unusable value: the getter's own text for the node examined, which terminates the run.
void report_invalid(error_handler &eht, json_core &json, const json_value *node, std::string_view message,
                    std::optional<i4b> id = {}) {
  report_json_error(eht, {.message = message,
                          .kind = json_error_general,
                          .terminate = true,
                          .id = id,
                          .json = &json,
                          .jptr = node,
                          .jptr_is_value = true});
}

// ---- numbers

template <class T> constexpr bool is_real = std::is_same_v<T, wp>;

// Serves as the whole message for a node of the wrong kind and as the beginning of the longer ones
// that quote the supplied value.
template <class T> constexpr const char *scalar_expected() {
  return is_real<T> ? "invalid value supplied, was expecting a real scalar"
                    : "invalid value supplied, was expecting an integer scalar";
}

// Raised by the integer getters only, because both conversions below succeed for every real
// target.
template <class T> std::string out_of_range(std::string_view value_text) {
  return std::string(scalar_expected<T>()) +
         " in the range -2147483648 to 2147483647, supplied value = " + std::string(value_text);
}

// A JSON integer; false when it does not fit T.
template <class T> bool from_integer(i8b v, T &out) {
  // Only the 32-bit target needs the check; a 64-bit one takes any JSON integer.
  if constexpr (std::is_same_v<T, i4b>) {
    if (v < std::numeric_limits<i4b>::min() || v > std::numeric_limits<i4b>::max())
      return false;
  }
  out = static_cast<T>(v);
  return true;
}

// A JSON real; the integer getters round halves away from zero into 32 bits.
template <class T> bool from_real(wp r, T &out) {
  if constexpr (is_real<T>) {
    out = r;
  } else {
    // The 32-bit limit holds for i8b targets too: written as a JSON integer, 3000000000 is
    // accepted by the 64-bit getter, but as the real 3.0e9 it is refused. Within range, 2.5 gives
    // 3 and -2.5 gives -3.
    const std::optional<i4b> n = to_nint_i4b(r);
    if (!n)
      return false;
    out = static_cast<T>(*n);
  }
  return true;
}

// A text read as a number; out is 0 when it cannot be read.
template <class T> bool from_text(std::string_view text, T &out) {
  // A failed read overwrites `out`, so a default the caller had placed there is gone by the time
  // the error is reported.
  i8b status = 0;
  if constexpr (is_real<T>)
    to_value_real_wp(text, out, &status);
  else if constexpr (std::is_same_v<T, i8b>)
    to_value_integer_i8b(text, out, false, &status);
  else
    to_value_integer_i4b(text, out, false, &status);
  return status == 0;
}

// The value of a host data set variable; the store reports an unknown name itself.
template <class T>
void from_store(const user_dataset_store &udst, error_handler &eht, std::string_view name, T &out) {
  // The store leaves the value alone when it cannot deliver one.
  if constexpr (is_real<T>) {
    udst.udst_get_value_real_wp(eht, name, out);
  } else {
    // Starting from the caller's value matters: if the store delivers nothing, the copy back
    // restores what was there instead of an undefined number.
    i8b v = out;
    udst.udst_get_value_integer(eht, name, v);
    out = static_cast<T>(v); // the store keeps its integers within 32 bits
  }
}

// Shared body of the three numeric scalar getters. The order of the tests decides the outcome: a
// variable name goes to the store before `strict` is looked at, `strict` then judges the node as
// supplied, and only after that is an array opened. Failures set `message`, which is reported once
// at the end.
template <class T>
void get_number(error_handler &eht, json_core &json, const json_value *jptr, T &value,
                const jptr_number_args<T> &a) {
  // Under `strict` the kinds must match exactly, so the real getter refuses the integer 3 as well
  // as a text or an array.
  constexpr json_kind own_kind = is_real<T> ? json_kind::real : json_kind::integer;
  i4b status = 0;
  json_kind kind = kind_of(jptr);
  if (kind == json_kind::string && a.udst != nullptr) {
    // The test looks at the supplied node itself; a text found as the first element of an array is
    // read as a number, never as a variable name.
    from_store(*a.udst, eht, jptr->string_value(), value);
  } else {
    const json_value *node = jptr;
    std::string message; // empty while the value is usable
    if (a.strict && kind != own_kind) {
      message = scalar_expected<T>();
    } else {
      if (kind == json_kind::array) {
        node = first_element(jptr);
        // Kind none sends an empty array to the default branch. Only one level is opened: [4, 5]
        // gives 4, while [[4], 5] ends in the default branch because its first element is again an
        // array.
        kind = node == jptr ? json_kind::none : node->kind();
      }
      switch (kind) {
      case json_kind::logical:
        value = node->logical_value() ? 1 : 0;
        break;
      case json_kind::integer:
        if (!from_integer(node->integer_value(), value))
          message = out_of_range<T>(to_string_integer_i8b(node->integer_value()));
        break;
      case json_kind::real:
        if (!from_real(node->real_value(), value))
          message = out_of_range<T>(json_core::real_to_text(node->real_value()));
        break;
      case json_kind::string: {
        const std::string_view text = node->string_value();
        // The marker text stands for a value left out on purpose. With a replacement the caller
        // gets it and status -1; without one the separate "value not specified" error is raised
        // here and `message` stays empty, so the node is not reported a second time.
        if (is_no_value(text)) {
          if (a.novalue_value) {
            value = *a.novalue_value;
            status = -1;
          } else {
            report_json_error(eht, {.kind = json_error_value_not_specified,
                                    .terminate = true,
                                    .id = a.id,
                                    .json = &json,
                                    .jptr = node,
                                    .jptr_is_value = true});
          }
        } else if (!from_text(text, value)) {
          message = std::string(scalar_expected<T>()) + ", supplied value = " + std::string(rtrim_view(text));
        }
        break;
      }
      default:
        message = scalar_expected<T>();
      }
    }
    if (!message.empty())
      report_invalid(eht, json, node, message, a.id);
  }
  // Status tells only whether the replacement was used (-1) or not (0); it stays 0 after an
  // invalid value, which shows in the error handler alone.
  if (a.status != nullptr)
    *a.status = status;
  parse_any_json_errors(eht, json);
}

// ---- key forms

template <class Args> void clear_status(const Args &a) {
  // The requires test lets argument structures without a `status` member use the same template.
  // Clearing up front gives the caller 0 even when the key is absent and no getter runs.
  if constexpr (requires { a.status; })
    if (a.status != nullptr)
      *a.status = 0;
}

// Places the default, finds the member at `key` and hands it to `read`; writes found and node_found.
template <class T, class Args, class Read>
void read_by_key(error_handler &eht, json_core &json, const json_value *jptr, std::string_view key, T &value,
                 const Args &a, Read read) {
  // Placed before the search, the default remains for a null node, an empty array, an index out of
  // range and an absent key alike; a member that is found normally overwrites it.
  if (a.default_value)
    value = *a.default_value;
  clear_status(a);
  bool found = false;
  json_value *member = nullptr;
  if (jptr != nullptr) {
    // Null comes back for an empty array or a rejected index; the search is then skipped and
    // `found` stays false.
    if (const json_value *search = allow_for_searching_array_node(eht, json, jptr, a.idx)) {
      member = json.get(search, key, &found);
      if (found)
        read(member);
    }
  }
  if (a.found != nullptr)
    *a.found = found;
  if (a.node_found != nullptr)
    *a.node_found = member;
  parse_any_json_errors(eht, json);
}

// Reads the member through the public node getter, so that getter's scope opens inside the one of
// the key form. The default is not passed on, since read_by_key has already placed it.
template <class T>
void get_number_by_key(error_handler &eht, json_core &json, const json_value *jptr, std::string_view key,
                       T &value, const jptr_number_key_args<T> &a) {
  read_by_key(eht, json, jptr, key, value, a, [&](const json_value *member) {
    const jptr_number_args<T> node_args{
        .novalue_value = a.novalue_value, .status = a.status, .udst = a.udst, .strict = a.strict};
    if constexpr (is_real<T>)
      get_value_from_jptr_real_wp(eht, json, member, value, node_args);
    else if constexpr (std::is_same_v<T, i8b>)
      get_value_from_jptr_integer_i8b(eht, json, member, value, node_args);
    else
      get_value_from_jptr_integer_i4b(eht, json, member, value, node_args);
  });
}

// ---- arrays

// How a vector getter words its size messages ("a real", "an integer", "a string").
bool size_fits(error_handler &eht, json_core &json, const json_value *array, i8b n, std::optional<i8b> size,
               std::optional<i8b> max_size, std::string_view a_kind) {
  std::string message;
  // The exact size is tested first and the maximum only if that test raises nothing. With size 3,
  // an array of 2 is refused with both numbers in the message.
  if (size && n != *size) {
    message = "invalid value supplied, was expecting " + std::string(a_kind) + " array of size " +
              to_string_integer_i8b(*size) + ", the supplied array was of size " + to_string_integer_i8b(n);
  } else if (max_size && n > *max_size) {
    message = "invalid value supplied, was expecting " + std::string(a_kind) + " array of size of at most " +
              to_string_integer_i8b(*max_size) + ", the supplied array was of size " +
              to_string_integer_i8b(n);
  } else {
    return true;
  }
  report_invalid(eht, json, array, message);
  return false;
}

// The elements of an array (n of them, walked by next sibling), or the node itself, even a null one,
// as one element.
struct element_walk {
  // Lets vector getters treat a lone value as a vector of one. For a null node `n` is also 1 and
  // first() returns null, so the loop runs once and the element getter reports the missing value
  // instead of returning an empty vector.
  const json_value *node;
  i8b n;
  bool is_array;

  explicit element_walk(const json_value *jptr)
      : node(jptr), n(kind_of(jptr) == json_kind::array ? jptr->child_count() : 1),
        is_array(kind_of(jptr) == json_kind::array) {}
  const json_value *first() const { return is_array ? node->first_child() : node; }
  const json_value *next(const json_value *e) const { return is_array ? e->next() : nullptr; }
};

// Fills `values` from a store variable, a JSON array or a single node. It returns early in several
// places, so the callers do the work that must happen in all cases: emptying the output before and
// checking the JSON errors after.
template <class T>
void get_vector(error_handler &eht, json_core &json, const json_value *jptr, farray1<T> &values,
                const jptr_array_args &a) {
  constexpr const char *a_kind = is_real<T> ? "a real" : "an integer";
  // Unless told otherwise, integer vectors are strict and real ones are not: [true, 2] is refused
  // as integers but read as 1 and 2 by the real getter.
  const bool strict = a.strict.value_or(!is_real<T>);
  if (kind_of(jptr) == json_kind::string && a.udst != nullptr) {
    // Found or not (the store reports an unknown name), the node is not read as numbers.
    if constexpr (is_real<T>)
      a.udst->udst_get_value_real_wp_1d(eht, jptr->string_value(), values);
    else
      a.udst->udst_get_value_integer_1d(eht, jptr->string_value(), values);
    return;
  }
  const element_walk walk(jptr);
  // The size limits apply to JSON arrays only; a lone value skips them and gives one element.
  if (walk.is_array && !size_fits(eht, json, jptr, walk.n, a.size, a.max_size, a_kind))
    return;
  if (!allocate_or_report(eht, values, walk.n))
    return;
  i8b i = 1;
  // The count ends the loop, not a null pointer, because a null node still has to be visited once.
  // An empty array has n = 0, so its null first child is never read.
  for (const json_value *e = walk.first(); i <= walk.n; e = walk.next(e), ++i) {
    const json_kind k = kind_of(e);
    // The first unfit element ends the walk. The message shows the whole array and carries the
    // element's position as its id, so [1, "a", 3] is reported with id 2.
    if (strict && !(k == json_kind::integer || (is_real<T> && k == json_kind::real))) {
      report_invalid(eht, json, jptr,
                     std::string("invalid value supplied, was expecting ") + a_kind + " array", as_id(i));
      break;
    }
    // A real vector's own check admits integers as well, so its elements are read without `strict`.
    const jptr_number_args<T> element{.id = as_id(i), .strict = strict && !is_real<T>};
    if constexpr (is_real<T>)
      get_value_from_jptr_real_wp(eht, json, e, values(i), element);
    else
      get_value_from_jptr_integer_i8b(eht, json, e, values(i), element);
  }
}

// Key forms of the array getters: the member at `key` goes to `read`; an absent key or a null node takes
// `fallback`; an empty array to search, or an index out of range, takes neither.
template <class Args, class Read, class Fallback>
void read_array_by_key(error_handler &eht, json_core &json, const json_value *jptr, std::string_view key,
                       const Args &a, Read read, Fallback fallback) {
  bool found = false;
  json_value *member = nullptr;
  // Keeps apart the two ways `search` can be null: with a null `jptr` the fallback applies, but a
  // non-null `jptr` means an empty array or a rejected index, and then the output stays as the
  // caller emptied it.
  const json_value *search =
      jptr != nullptr ? allow_for_searching_array_node(eht, json, jptr, a.idx) : nullptr;
  if (search != nullptr)
    member = json.get(search, key, &found);
  if (found)
    read(member);
  else if (jptr == nullptr || search != nullptr)
    fallback();
  if (a.found != nullptr)
    *a.found = found;
  if (a.node_found != nullptr)
    *a.node_found = member;
  parse_any_json_errors(eht, json);
}

// A copy of the caller's default; `count` is what a failed copy reports.
template <class A> void copy_default(error_handler &eht, A &values, const A &default_value, i8b count) {
  // Copying may throw half-way, so the target is reset to an empty object and the failure goes to
  // the handler, in line with allocate_or_report.
  try {
    values = default_value;
  } catch (const std::bad_alloc &) {
    values = A();
    eht.eht_add({.ecode = ehc_alloc_fail, .iv = count});
  }
}

template <class T>
void get_vector_by_key(error_handler &eht, json_core &json, const json_value *jptr, std::string_view key,
                       farray1<T> &values, const jptr_array_key_args<T> &a) {
  // Done before the search because one outcome of read_array_by_key calls neither function, and
  // old values would otherwise remain.
  values.deallocate();
  read_array_by_key(
      eht, json, jptr, key, a,
      [&](const json_value *member) {
        const jptr_array_args node_args{.size = a.size, .udst = a.udst, .strict = a.strict};
        if constexpr (is_real<T>)
          get_value_from_jptr_real_wp_1d(eht, json, member, values, node_args);
        else
          get_value_from_jptr_integer_1d(eht, json, member, values, node_args);
      },
      [&] {
        // Without a default an absent key gives an allocated vector of length 0, which a caller
        // can tell from the unallocated one left by a rejected index.
        if (a.default_value != nullptr)
          copy_default(eht, values, *a.default_value, a.default_value->size());
        else
          allocate_or_report(eht, values, 0);
      });
}

} // namespace

// ---- scalar node getters

void get_value_from_jptr_real_wp(error_handler &eht, json_core &json, const json_value *jptr, wp &value,
                                 const jptr_number_args<wp> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_REAL_WP");
  get_number(eht, json, jptr, value, a);
}

void get_value_from_jptr_integer_i8b(error_handler &eht, json_core &json, const json_value *jptr, i8b &value,
                                     const jptr_number_args<i8b> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_INTEGER");
  get_number(eht, json, jptr, value, a);
}

// Uses the same scope name as the 64-bit getter, so messages do not show which width was asked
// for.
void get_value_from_jptr_integer_i4b(error_handler &eht, json_core &json, const json_value *jptr, i4b &value,
                                     const jptr_number_args<i4b> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_INTEGER");
  get_number(eht, json, jptr, value, a);
}

// Accepts any scalar: texts are copied, while logicals and numbers are written out by the JSON
// library. An array gives its first element; null, an empty array and other kinds are reported and
// leave `value` unchanged.
void get_value_from_jptr_string(error_handler &eht, json_core &json, const json_value *jptr,
                                std::string &value, const jptr_string_args &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_STRING");
  i4b status = 0;
  const json_value *node = jptr;
  json_kind kind = kind_of(jptr);
  if (kind == json_kind::array) {
    node = first_element(jptr);
    kind = node == jptr ? json_kind::none : node->kind();
  }
  switch (kind) {
  case json_kind::string:
    // Unlike the numeric getters, a marker without a replacement is no error here: the text
    // "NoValueSupplied" itself is returned with status 0.
    if (a.novalue_value && is_no_value(node->string_value())) {
      value.assign(*a.novalue_value);
      status = -1;
    } else {
      value.assign(node->string_value());
    }
    break;
  case json_kind::logical:
  case json_kind::integer:
  case json_kind::real:
    json.get_text(node, value);
    break;
  default:
    report_invalid(eht, json, node, "invalid value supplied, was expecting a string scalar", a.id);
  }
  if (a.status != nullptr)
    *a.status = status;
  parse_any_json_errors(eht, json);
}

void get_value_from_jptr_logical(error_handler &eht, json_core &json, const json_value *jptr, bool &value,
                                 const jptr_logical_args &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_LOGICAL");
  json_kind kind = kind_of(jptr);
  if (kind == json_kind::string && a.udst != nullptr) {
    bool found = false;
    a.udst->udst_get_value_logical(eht, jptr->string_value(), value, &found);
  } else {
    const json_value *node = jptr;
    // Under `strict` even an array of logicals is refused, because the supplied node is judged
    // before its first element is taken.
    bool usable = !a.strict || kind == json_kind::logical;
    if (usable) {
      if (kind == json_kind::array) {
        node = first_element(jptr);
        kind = node == jptr ? json_kind::none : node->kind();
      }
      switch (kind) {
      case json_kind::logical:
        value = node->logical_value();
        break;
      case json_kind::integer:
        value = node->integer_value() != 0;
        break;
      case json_kind::real: // true when it rounds, halves away from zero, to an integer other than 0
        // Comparing the magnitude avoids a conversion that could overflow for large reals: 0.4
        // gives false, -0.5 and 1e300 give true.
        value = std::fabs(node->real_value()) >= 0.5;
        break;
      // Texts end here when no store was passed; words such as "true" are not interpreted. `value`
      // keeps what the caller had in it.
      default:
        usable = false;
      }
    }
    if (!usable)
      report_invalid(eht, json, node, "invalid value supplied, was expecting a logical scalar");
  }
  parse_any_json_errors(eht, json);
}

// ---- scalar key getters

void get_value_from_jptr_real_wp_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                        std::string_view key, wp &value, const jptr_number_key_args<wp> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_REAL_WP_BY_KEY");
  get_number_by_key(eht, json, jptr, key, value, a);
}

void get_value_from_jptr_integer_i8b_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                            std::string_view key, i8b &value,
                                            const jptr_number_key_args<i8b> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_INTEGER_BY_KEY");
  get_number_by_key(eht, json, jptr, key, value, a);
}

void get_value_from_jptr_integer_i4b_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                            std::string_view key, i4b &value,
                                            const jptr_number_key_args<i4b> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_INTEGER_BY_KEY");
  get_number_by_key(eht, json, jptr, key, value, a);
}

void get_value_from_jptr_string_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                       std::string_view key, std::string &value,
                                       const jptr_string_key_args &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_STRING_BY_KEY");
  // No store is involved for strings, so a text member is always taken literally and not as a
  // variable name.
  read_by_key(eht, json, jptr, key, value, a, [&](const json_value *member) {
    get_value_from_jptr_string(eht, json, member, value,
                               {.novalue_value = a.novalue_value, .status = a.status});
  });
}

void get_value_from_jptr_logical_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                        std::string_view key, bool &value, const jptr_logical_key_args &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_LOGICAL_BY_KEY");
  read_by_key(eht, json, jptr, key, value, a, [&](const json_value *member) {
    get_value_from_jptr_logical(eht, json, member, value, {.udst = a.udst, .strict = a.strict});
  });
}

// Chooses the node in which a key is looked up. Anything but an array is returned as it is and
// `idx` is ignored; an array gives its element `idx`, by default the first. Null and empty arrays
// give null without an error of their own, so callers treat them as "not found".
json_value *allow_for_searching_array_node(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::optional<i8b> idx) {
  eht_scope scope(eht, "ALLOW_FOR_SEARCHING_ARRAY_NODE");
  json_value *node = nullptr;
  if (jptr != nullptr) {
    if (!jptr->is_array()) {
      // The const is cast away because callers may hand the member found below this node back
      // through `node_found` as a writable pointer; nothing is changed here.
      node = const_cast<json_value *>(jptr);
    } else if (const i8b n = jptr->child_count(); n > 0) {
      const i8b k = idx.value_or(1);
      // Indices count from 1: with three elements, 0 and 4 are reported as an internal error and
      // null is returned.
      if (k < 1 || k > n)
        eht.eht_add({.message = "invalid value for IDX = " + to_string_integer_i8b(k) +
                                ", 1 <= IDX <= " + to_string_integer_i8b(n),
                     .etype = ehs_internal});
      else
        node = jptr->child(k);
    }
  }
  parse_any_json_errors(eht, json);
  return node;
}

// ---- array node getters

void get_value_from_jptr_real_wp_1d(error_handler &eht, json_core &json, const json_value *jptr,
                                    farray1<wp> &values, const jptr_array_args &a) {
  values.deallocate();
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_REAL_WP_1D");
  get_vector(eht, json, jptr, values, a);
  // Placed here and not in get_vector, so that it also runs after that function's early returns.
  parse_any_json_errors(eht, json);
}

void get_value_from_jptr_integer_1d(error_handler &eht, json_core &json, const json_value *jptr,
                                    farray1<i8b> &values, const jptr_array_args &a) {
  values.deallocate();
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_INTEGER_1D");
  get_vector(eht, json, jptr, values, a);
  parse_any_json_errors(eht, json);
}

// Each element goes through the scalar string getter, so numbers become text and a nested array
// contributes its first element: ["a", 2, ["b", "c"]] gives three texts, the last one "b".
void get_value_from_jptr_string_1d(error_handler &eht, json_core &json, const json_value *jptr,
                                   string_array &values, const jptr_string_array_args &a) {
  values.sat_empty();
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_STRING_1D");
  const element_walk walk(jptr);
  if (!walk.is_array || size_fits(eht, json, jptr, walk.n, a.size, a.max_size, "a string")) {
    values.sat_resize(eht, walk.n);
    // sat_resize reports through the handler instead of returning a result, so the size reached is
    // compared before any element is written.
    if (values.sat_size() == walk.n) {
      i8b i = 1;
      for (const json_value *e = walk.first(); i <= walk.n; e = walk.next(e), ++i) {
        std::string text;
        get_value_from_jptr_string(eht, json, e, text);
        values.elements(i).text = std::move(text);
      }
    }
  }
  parse_any_json_errors(eht, json);
}

// A matrix can come only from the store: the node must be a text naming a variable, and JSON
// arrays, even nested ones, are refused.
void get_value_from_jptr_real_wp_2d(error_handler &eht, json_core &json, const json_value *jptr,
                                    farray2<wp> &values, const user_dataset_store *udst) {
  values.deallocate();
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_REAL_WP_2D");
  if (kind_of(jptr) == json_kind::string && udst != nullptr)
    udst->udst_get_value_real_wp_2d(eht, jptr->string_value(), values);
  else
    report_invalid(eht, json, jptr, "invalid value supplied, was expecting a variable", 1);
  parse_any_json_errors(eht, json);
}

// ---- array key getters

void get_value_from_jptr_real_wp_1d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::string_view key, farray1<wp> &values,
                                           const jptr_array_key_args<wp> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_REAL_WP_1D_BY_KEY");
  get_vector_by_key(eht, json, jptr, key, values, a);
}

void get_value_from_jptr_integer_1d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::string_view key, farray1<i8b> &values,
                                           const jptr_array_key_args<i8b> &a) {
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_INTEGER_1D_BY_KEY");
  get_vector_by_key(eht, json, jptr, key, values, a);
}

void get_value_from_jptr_string_1d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                          std::string_view key, string_array &values,
                                          const jptr_string_array_key_args &a) {
  // Also provides the result for an absent key without a default, where the fallback does nothing
  // and the array stays empty.
  values.sat_empty();
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_STRING_1D_BY_KEY");
  read_array_by_key(
      eht, json, jptr, key, a,
      [&](const json_value *member) {
        get_value_from_jptr_string_1d(eht, json, member, values, {.size = a.size});
      },
      [&] {
        if (a.default_value != nullptr)
          copy_default(eht, values, *a.default_value, a.default_value->sat_size());
      });
}

// An absent key or a null node gives a matrix with bounds 1 to 0 in both directions, that is 0 by
// 0, while an empty array or a rejected index leaves it unallocated.
void get_value_from_jptr_real_wp_2d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::string_view key, farray2<wp> &values,
                                           const jptr_matrix_key_args &a) {
  values.deallocate();
  eht_scope scope(eht, "GET_VALUE_FROM_JPTR_REAL_WP_2D_BY_KEY");
  read_array_by_key(
      eht, json, jptr, key, a,
      [&](const json_value *member) { get_value_from_jptr_real_wp_2d(eht, json, member, values, a.udst); },
      [&] { copy_default(eht, values, farray2<wp>(1, 0, 1, 0), 0); });
}

} // namespace ondrel
