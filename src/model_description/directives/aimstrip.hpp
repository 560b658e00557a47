// Preparing a model line of the text syntax before it is split into terms: an at()/sat() condition
// listing several levels becomes one term per level, blanks after "(" go, and variance-structure terms
// lose the arguments after their first. Angle groups ("!<") and extra arguments on a structure term are
// refused: reading them would need a temporary file this library does not keep.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;

// Rewrites `line` in place (it may grow or shrink). Callers test eh.terminate afterwards: an angle
// group or a structure term with extra arguments (not marked "-") ends the job.
void aimstrip(error_handler &eh,  // in/out: messages
              std::string &line); // in/out: the model line

// The working positions of one call, shared by the term procedures.
struct aimstrip_state {
  std::string &line;
};

// Processes the term that starts at 0-based `start`; returns the 0-based position of its new last
// character (or of the character before `start` when nothing of the term is left).
i8b l_strip(error_handler &eh, aimstrip_state &s, i8b start);

// Expands the at()/sat() condition of the term from `start` to the character before `end` (the blank
// or comma that ends it, or the line's length). Returns true when the line changed.
bool l_expandat(error_handler &eh, aimstrip_state &s, i8b start, i8b end);

} // namespace ondrel
