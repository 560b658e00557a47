// Typed values from the JSON job tree. A getter reads one node, or the member at a key (a dotted path
// such as "options.debug") of an object, converts it where the family's rules allow, and words every
// unusable value the same way ("invalid value supplied, was expecting a real scalar" and the path it
// concerns). Optional arguments are passed by name, in the order of their records:
//
//     get_value_from_jptr_integer_i8b_by_key(eh, json, root, "options.debug", debug_level, {.default_value =
//     0}); get_value_from_jptr_string_by_key(eh, json, node, "type", type, {.default_value = "ft_unknown"});
//     get_value_from_jptr_real_wp_1d_by_key(eh, json, node, "range", range, {.size = 2});
//
// Conversions: a logical reads as 1 or 0, an integer as itself, a real is rounded halves away from zero
// for the integer getters (and must fit 32 bits), a text is read as a number; an array gives its first
// element to a scalar getter. A value that does not fit a 32-bit output is an error, never truncated.
// The text "NoValueSupplied" marks a value not supplied: it gives `novalue_value` with status -1, else
// an error for numbers and the text itself for texts. With `strict` only the getter's own JSON kind is
// accepted.
//
// Key forms: the default (when given) is placed first; an absent key, a null node or an empty array to
// search leave it with `found` false and no message; a present but unusable value is an error even with
// a default. When the node searched is an array, its element `idx` (default 1) is searched.
//
// Every getter ends by reporting any JSON library exception, and runs in full even when the handler
// is already terminated. Array elements are walked by next sibling.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;
struct string_array;
struct user_dataset_store;

// ---- Scalar node getters ------------------------------------------------------------------------------

// The numeric getters: wp, i8b and i4b. A text naming a variable of `udst` gives its value at
// observation 1.
template <class T> struct jptr_number_args {
  std::optional<T> novalue_value{};
  i4b *status = nullptr; // out: 0, or -1 when novalue_value was taken
  std::optional<i4b> id{};
  const user_dataset_store *udst = nullptr;
  bool strict = false;
};

struct jptr_string_args {
  std::optional<std::string_view> novalue_value{};
  i4b *status = nullptr;
  std::optional<i4b> id{};
};

struct jptr_logical_args {
  const user_dataset_store *udst = nullptr;
  bool strict = false;
};

void get_value_from_jptr_real_wp(error_handler &eht, json_core &json, const json_value *jptr, wp &value,
                                 const jptr_number_args<wp> &a = {});
void get_value_from_jptr_integer_i8b(error_handler &eht, json_core &json, const json_value *jptr, i8b &value,
                                     const jptr_number_args<i8b> &a = {});
void get_value_from_jptr_integer_i4b(error_handler &eht, json_core &json, const json_value *jptr, i4b &value,
                                     const jptr_number_args<i4b> &a = {});
// Numbers and logicals arrive as the library's text of them.
void get_value_from_jptr_string(error_handler &eht, json_core &json, const json_value *jptr,
                                std::string &value, const jptr_string_args &a = {});
// An integer is true when not 0, a real when it rounds to an integer that is not 0.
void get_value_from_jptr_logical(error_handler &eht, json_core &json, const json_value *jptr, bool &value,
                                 const jptr_logical_args &a = {});

// ---- Scalar key getters -------------------------------------------------------------------------------

template <class T> struct jptr_number_key_args {
  std::optional<T> novalue_value{};
  std::optional<T> default_value{};
  bool *found = nullptr; // out: the key is present
  i4b *status = nullptr;
  std::optional<i8b> idx{};
  json_value **node_found = nullptr; // out: the member found, or null
  const user_dataset_store *udst = nullptr;
  bool strict = false;
};

struct jptr_string_key_args {
  std::optional<std::string_view> novalue_value{};
  std::optional<std::string_view> default_value{};
  bool *found = nullptr;
  i4b *status = nullptr;
  std::optional<i8b> idx{};
  json_value **node_found = nullptr;
};

struct jptr_logical_key_args {
  std::optional<bool> default_value{};
  bool *found = nullptr;
  std::optional<i8b> idx{};
  json_value **node_found = nullptr;
  const user_dataset_store *udst = nullptr;
  bool strict = false;
};

void get_value_from_jptr_real_wp_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                        std::string_view key, wp &value,
                                        const jptr_number_key_args<wp> &a = {});
void get_value_from_jptr_integer_i8b_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                            std::string_view key, i8b &value,
                                            const jptr_number_key_args<i8b> &a = {});
void get_value_from_jptr_integer_i4b_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                            std::string_view key, i4b &value,
                                            const jptr_number_key_args<i4b> &a = {});
void get_value_from_jptr_string_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                       std::string_view key, std::string &value,
                                       const jptr_string_key_args &a = {});
void get_value_from_jptr_logical_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                        std::string_view key, bool &value,
                                        const jptr_logical_key_args &a = {});

// The node in which a key is searched: `jptr` itself, or element `idx` (default 1) of an array; null
// for a null node or an empty array, and (with an internal error) for an index out of range.
json_value *allow_for_searching_array_node(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::optional<i8b> idx = {});

// ---- Array node getters ------------------------------------------------------------------------------
// `values` is always replaced. A JSON array gives its elements, any other node one element. `size`
// (exact) and `max_size` apply to arrays only. Each bad element is reported with its position as the
// message identifier, and the others are still read.

// Real and integer vectors. With `strict` (default false for reals, true for integers) the elements must
// be JSON numbers (reals) or JSON integers. A text naming a variable of `udst` gives all its values.
struct jptr_array_args {
  std::optional<i8b> size{};
  std::optional<i8b> max_size{};
  const user_dataset_store *udst = nullptr;
  std::optional<bool> strict{};
};

struct jptr_string_array_args {
  std::optional<i8b> size{};
  std::optional<i8b> max_size{};
};

void get_value_from_jptr_real_wp_1d(error_handler &eht, json_core &json, const json_value *jptr,
                                    farray1<wp> &values, const jptr_array_args &a = {});
void get_value_from_jptr_integer_1d(error_handler &eht, json_core &json, const json_value *jptr,
                                    farray1<i8b> &values, const jptr_array_args &a = {});
void get_value_from_jptr_string_1d(error_handler &eht, json_core &json, const json_value *jptr,
                                   string_array &values, const jptr_string_array_args &a = {});
// Only a text naming a variable of `udst`: that variable and every later one of its data set.
void get_value_from_jptr_real_wp_2d(error_handler &eht, json_core &json, const json_value *jptr,
                                    farray2<wp> &values, const user_dataset_store *udst = nullptr);

// ---- Array key getters --------------------------------------------------------------------------------
// An absent key (or a null node) gives a copy of the default, else an empty vector or matrix (the text
// list is left unused); an empty array to search, or an index out of range, gives no default at all.

template <class T> struct jptr_array_key_args {
  const farray1<T> *default_value = nullptr;
  bool *found = nullptr;
  std::optional<i8b> size{};
  std::optional<i8b> idx{};
  json_value **node_found = nullptr;
  const user_dataset_store *udst = nullptr;
  std::optional<bool> strict{};
};

struct jptr_string_array_key_args {
  const string_array *default_value = nullptr;
  bool *found = nullptr;
  std::optional<i8b> size{};
  std::optional<i8b> idx{};
  json_value **node_found = nullptr;
};

struct jptr_matrix_key_args {
  bool *found = nullptr;
  std::optional<i8b> idx{};
  json_value **node_found = nullptr;
  const user_dataset_store *udst = nullptr;
};

void get_value_from_jptr_real_wp_1d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::string_view key, farray1<wp> &values,
                                           const jptr_array_key_args<wp> &a = {});
void get_value_from_jptr_integer_1d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::string_view key, farray1<i8b> &values,
                                           const jptr_array_key_args<i8b> &a = {});
void get_value_from_jptr_string_1d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                          std::string_view key, string_array &values,
                                          const jptr_string_array_key_args &a = {});
void get_value_from_jptr_real_wp_2d_by_key(error_handler &eht, json_core &json, const json_value *jptr,
                                           std::string_view key, farray2<wp> &values,
                                           const jptr_matrix_key_args &a = {});

} // namespace ondrel
