// The model-line reader of the user-ordered Wald test texts ("!FOWN A B | C"): the terms after
// "!FOWN", in the order written, as factor-table entries, with the group each belongs to (0 outside
// any group; the separator "|" or ";" opens group 1 for the terms after it, "[...]" and "![...!]"
// number their own groups). Operators are expanded first: A:B is the interaction A.B, A/B gives A and
// A.B, A*B*C gives the main effects and every interaction (at most four factors), a trailing "+"
// is read as the end of the line. A term written twice is kept at its first place.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;

struct readmd_result {
  std::vector<i8b> terms;  // factor-table entries
  std::vector<i8b> groups; // parallel to terms
  bool failed = false;     // the text could not be read; terms and groups are to be discarded
};

// Reads `text` (rewritten in place; empty after a successful read). A combination of terms that is no
// entry yet is added to the factor table (mt.NFACT grows). Messages: an unknown term or a product of
// five factors fails the read with its message (severity 4, not terminating); an "=" left over or an
// unmatched ")" ends the read with the terms so far (severity 4); a text that ends in "," (or "+,")
// asks for a continuation line that a job does not have (code 6, terminating); "!HD"/"!HL" (code 6,
// terminating); the forms the reader does not take (distributed prefixes "P.(a b)", "link("/"str("
// groups, "!G" and "!SM" qualifiers, bare conditional terms at(X), the older "_" nesting) answer "not
// implemented" (code 4, terminating).
readmd_result readmd(error_handler &eh, const communication &ct, std::string &text, model_tables &mt,
                     i8b &trait_count, const ainv_mtxs *known);

} // namespace ondrel
