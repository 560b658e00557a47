// The level lookup of the data summary, as the directive scanners call it: the level of a factor
// written at a position of a text, as a number or as a level name (quoted or up to the next blank).
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;

// The factor and level tables of the data summary (INTER, FLEVEL, FACTOR and the level-label tables);
// defined by the data summary.
struct level_lookup_tables;

// Returns the level number and moves `position` past what was read; -1 for a name that is not a level
// of the factor. Until the data summary provides its tables this answers "not implemented" (code 4).
i8b ox_levnum(error_handler &eh,                 // in/out: messages
              std::string &text,                 // in/out: a comma at the position becomes a blank
              i8b &position,                     // in/out
              i8b factor,                        // in: the factor whose levels are named
              const level_lookup_tables *tables, // in
              i8b text_length);                  // in: characters of the text in use

} // namespace ondrel
