// The lines the job driver writes to the main report itself: the analysis line and the listing of
// the known matrices that make up the pedigree A-inverse. Both only when the front end writes files.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct communication;
struct ainv_mtxs;

// " Univariate analysis of <name>", " Bivariate analysis of <a> and <b>" or " Multivariate analysis of"
// with the response names.
void l_add_bi_uni_mult_info_line(const communication &ct, i8b response_count, i8b NYFAC,
                                 const farray1<std::string> &factor_names, const farray1<i8b> &response_list);

// One " GIV" line per listed part of the A-inverse from the second to part `part_count` whose matrix
// has a positive order: its position counted from 0, name, order, storage code and a real of the entry.
void l_print_some_things(i8b part_count, const ainv_mtxs &store, const communication &ct);

} // namespace ondrel
