// Trimming of a pedigree being sorted: the identities with data records (named in the trim file) and
// their known ancestors up to "keep" generations are kept, base ancestors that pass on to a single
// offspring pruned unless "noprune", and the parent list reordered so that parents come first.
#pragma once

#include "foundation/kinds.hpp"
#include "pedigree/aipsrt_mod.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// Reads the trim file and marks (row 9) every identity it names with 1. False when the run ends.
bool trim_scan(error_handler &eh, sort_tag_table &t, const trim_settings &s);

// The trimming of the identity table `t` whose parent list holds entries 2..K (entries 2..G+1 the
// genetic groups): the list reordered parents first, marks set, cut links set to 1, dropped identities
// marked written (row 3 = -1). A pedigree whose parentage runs in a cycle lists the rows that could not
// be ordered and fails naming an identity that is its own ancestor (`file` the pedigree file). False
// when the run ends.
bool trim_pedigree(error_handler &eh, sort_tag_table &t, i8b K, i8b G, const trim_settings &s,
                   std::string_view file, std::string_view first_rest, std::string_view second_rest);

} // namespace ondrel
