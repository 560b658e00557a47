// The identifiability checks of the variance structures at the end of the set-up: residual sections
// against the data, the count of variance scales per residual section and per random term, size-1
// components with several parameters, and factor-analytic components with more free parameters than
// can be identified. A random term without a variance scale gets one added.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct string_array;
struct structure_tables;

// Values of the job record the checks read.
struct structurecheck_settings {
  i8b section_count_switch = 0; // the residual-section warning is given only when this is 1
  i8b section_warning_off = 0;  // ... and this is 0
  i8b section_scale_counts = 0; // 1: a section's own free variance parameter counts as a scale
  wp aipenalty = 0.0;           // the "aipenalty" option
  i8b design_rows = 0;          // rows of the design matrix
  i8b missing_action = 0;       // below 0: records with missing values were removed
};

// structurecheck.
//   in/out st     STRUC, NSTRUC, the residual sections (NSECT, NRSECT, NDIM), the parameters NGAMMA,
//                 GAMMAS, GCON, GTYPE, the link vector GAMLINK and the constraint vector GMCON; a
//                 parameter added for a random term moves every later parameter, its link entry, its
//                 constraint element and every later structure position up one place, and link entries
//                 that name a moved parameter are renumbered
//   in     terms  random-term list (K x 10000 + first column; smaller values are skipped)
//   in     names  term and factor names, by the codes of STRUC rows 14 and 16
//   in/out labels when given, the parameter labels move with their parameters (the added one unset)
// Sections larger than the data are a terminating error; the other findings do not terminate.
void structurecheck(error_handler &eh, structure_tables &st, fspan1<const i8b> terms,
                    fspan1<const std::string> names, const structurecheck_settings &set,
                    string_array *labels = nullptr);

} // namespace ondrel
