// Free text lines of a table, each printed after the row it was inserted at.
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

struct line_insert {
  i8b lineno = 0;  // rows begun when the line was inserted
  std::string txt; // at its full length, trailing blanks kept
};

struct line_inserts {
  i8b n_inserts = 0;
  farray1<line_insert> inserts{}; // exactly n_inserts entries, in insertion order

  // Appends one line; an allocation failure adds code -999 (identifier 1 for a first list, 2 for a
  // grown one, 3 for the line itself) and keeps the list as it was.
  void lits_insert_text(error_handler &eh, i8b lineno, std::string_view text);
  void lits_reset();
  // The lines as an array member of `parent` named `name` (default "TOP_LEVEL"); nothing when there
  // are none.
  void lits_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                        std::optional<std::string_view> name = {}) const;
  void lits_dump(std::optional<i8b> indent = {}) const;
};

} // namespace ondrel
