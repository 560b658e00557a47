// The job's store of initial values given with model terms: one entry per model-function call that
// carries values, coordinates, constraints, a shared structure, a subsection or SING. The model reader
// adds an entry per call and takes it out again when it carries nothing; the initial-values stage reads
// the entries in order.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

struct ivalue_data {
  std::string term;         // user-facing or engine name of the whole model term
  std::string partial_term; // name of the part of the term that carries the values
  farray1<wp> values;
  farray1<wp> coord;
  std::string use_as_same;
  std::string ps_constraints;
  std::string eq_constraints;
  std::string subsection;
  std::int8_t sing = 0; // logical
};

struct initial_values {
  i8b count = 0;                // entries in use
  farray1<ivalue_data> entries; // 1..count in use; capacity = allocated length

  // Appends a fresh entry for `term` and `partial_term`; its index comes back through `index` (0 when
  // the store could not grow: code -999, the store as it was). Capacity starts at 10 and doubles.
  void it_add(error_handler &eh, std::string_view term, std::string_view partial_term, i8b &index);
  // Entries in use (0 when the entry array was never allocated).
  i8b it_size() const;
  // Whether entry i (default: the last) carries anything the set-up applies.
  bool it_has_info(std::optional<i8b> i = {}) const;
  // Removes entry i (default: the last); only the last entry can be removed, any other i is ignored.
  void it_remove(std::optional<i8b> i = {});
  // Empties the store; with `release` the entry array goes too, else its capacity is reused.
  void it_reset(bool release = false);
  // Listing of the entries on standard output.
  void it_dump(std::optional<std::string_view> title = {}) const;
};

} // namespace ondrel
