// The level lookup of the data summary, as the directive scanners call it: the level of a factor
// written at a position of a text, as a number or as a level name (quoted or up to the next blank).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct ragged_column;

// The factor and level tables the lookup reads; all are borrowed and only read.
struct level_lookup_tables {
  const farray2<i8b> *INTER = nullptr;
  const farray1<i8b> *FLEVEL = nullptr;
  const farray1<std::string> *FACTOR = nullptr;
  const farray1<i2b> *level_list_codes = nullptr;         // per data column: its label set, <= 0 none
  const farray2<i8b> *FLLKEY = nullptr;                   // label sets (row 3: offset in LEVORD, -1 unsorted)
  const farray1<std::string> *FCTRLL = nullptr;           // text labels
  const farray1<ragged_column> *integer_labels = nullptr; // per label set of integer labels
  const farray2<i8b> *LEVORD = nullptr;                   // sorted level order; may be empty
};

// One item of a level list at `position` (1-based): after at least one blank, a number not starting
// with 0 is taken as is; otherwise the item is a label of `factor` (matched by prefix, first match,
// quotes allowed) and the text it took is blanked unless ")" follows it. The answer is the level in
// the coding of the records: a sorted set whose order LEVORD holds answers the sorted position.
// Errors (an item that names no level, or numbers-only lists) are reported and answered -1. Without
// tables this answers "not implemented" (code 4).
i8b ox_levnum(error_handler &eh,                 // in/out: messages
              std::string &text,                 // in/out
              i8b &position,                     // in/out
              i8b factor,                        // in: the factor whose levels are named
              const level_lookup_tables *tables, // in
              i8b text_length);                  // in: characters of the text in use

} // namespace ondrel
