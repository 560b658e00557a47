// Nested model terms of the text model syntax ("Site/Variety"): the outer and inner factors at the end
// of the term list being built become one factor per level of the outer factor ("Si_3.Variety", the
// inner factor within level 3 of Site), or, for a chain of interactions, their interaction factors.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct model_tables;

// The term list a model-line reader builds: signed factor numbers terms(1..count) ("-" terms negative)
// and two real arrays kept parallel to it.
struct nested_term_list {
  farray1<i8b> terms;
  i8b count = 0;
  farray1<wp> first_values;
  farray1<wp> second_values;
  i8b only_level = 0; // in: when positive, only this level of the outer factor is expanded
};

// The flags and counts the reader keeps while it reads a nested term; dtslsh clears them.
struct nesting_marks {
  bool nesting = false;
  bool second = false;
  i8b chain_count = 0; // interactions still to form from the end of the term list
};

// Expands the nested term that ends at the 1-based `position` of `line`, whose outer factor A and inner
// factor B are the last two entries of the term list. Both are taken off; the new factors are appended
// to the factor tables (grown with reallocate_factor_information) and to the term list in the order
// made, with A's sign. A term list of one term is left alone.
void dtslsh(error_handler &eh,       // in/out: messages (allocation failures)
            const std::string &line, // in: the model line
            nested_term_list &list,  // in/out
            nesting_marks &marks,    // in/out: cleared on return
            i8b position,            // in: last character of the term
            bool keep_values,        // in: leave first_values at A's place as it is
            model_tables &mt);       // in/out: NFACT, FACTOR, FLEVEL, INTER, FACONST, GMCSTR

} // namespace ondrel
