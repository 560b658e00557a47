// The model-line reader of the user-ordered Wald test texts ("!FOWN A B | C"): the terms after
// "!FOWN", in the order written, as factor-table entries, with the group each belongs to (0 outside
// any group; the separator "|" or ";" opens group 1 for the terms after it, "[...]" and "![...!]"
// number their own groups, as do the calls link(...) and str(...)). Operators are expanded first: A:B is
// the interaction A.B, A/B gives A and A.B, A*B*C gives the main effects and every interaction (at most
// four factors), P.(a b) gives P.a and P.b, at(X) one term per level of X; the markers of a full model
// line written with "=" ("fixed=~", "random=~", "sparse=~", "hglm=~") are passed over, "rcov=~" makes
// the line a residual line (the terms after it are read, those before it are not, with a warning), and
// "!SM n" is dropped. The older nesting "A _ B" gives B within each level of A, one new entry per level
// (named as dtslsh names them), with a note on how it is written now. "!GP", "!GU" and "!GF" set the
// constraint code (GMCSTR) of the last term read to 1, 3 or 4; after a conditional term of several
// levels, codes 3 and 4 go to every term of it. A term written twice is kept at its first place; a term
// written with "-" is dropped.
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
// terminating); an empty or unclosed list P.(), a level range written downwards (3:1), an at(X) of an
// unknown X, a nesting or dot combination that conflicts with a pending one and a grouping call whose
// ")" is not followed by a blank fail the read.
readmd_result readmd(error_handler &eh, const communication &ct, std::string &text, model_tables &mt,
                     i8b &trait_count, const ainv_mtxs *known);

} // namespace ondrel
