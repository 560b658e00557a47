// Applying the user's starting values to the variance parameters before the fit: the values the model
// attaches to its function calls (the initial-values store), then the job's "initial_values" list by
// parameter label, then each store entry's structure qualifiers. Every parameter is labelled here.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct ainv_mtxs;

struct error_handler;
struct communication;
struct initial_values;
struct string_array;
struct structure_tables;
struct varcomp_fit_state;
class json_core;
class json_value;

// The model factors (terms and function calls share one identifier space): names and level counts.
struct model_factor_view {
  i8b NFACT = 0;
  fspan1<const std::string> FACTOR{};
  fspan1<const i8b> FLEVEL{};
};

// The parameter links that a split-off parameter updates.
struct gamma_link_arrays {
  farray1<i8b> *links = nullptr;  // link code per parameter (10000 + structure: role passed on)
  farray1<i8b> *groups = nullptr; // equality groups, at least NGAMMA + 1 long once a parameter is added
  farray1<i8b> *ties = nullptr;   // tie reference per parameter (0: none), as long as the groups
};

// force_gamma_initial_values.
//   in     comm        units-term name and sa_like (messages)
//   in     json, root  the job tree ("initial_values")
//   in/out st          STRUC (row 11 marks applied structures with -2), NSTRUC, GAMMAS, GCON, GTYPE,
//                      NGAMMA; a structure and a parameter may be appended
//   in     NOWN, owner owner term of each of the first NOWN parameters (the terms' own scales)
//   in     factors     model factor names and levels
//   in/out links       see gamma_link_arrays; any pointer may be null when no parameter can be split off
//   in     ivs         the store of values given with the model's function calls
//   out    labels      one label per parameter
//   in     label_state what the labelling walk reads besides the structures and parameters (taken from
//                      `st` here)
//   in/out known       known-matrix store: the coordinates an entry gives go into its structure's matrix
// Failures are errors that terminate (code 6) unless stated; what was set before a failure stays set.
void force_gamma_initial_values(error_handler &eh, const communication &comm, json_core &json,
                                const json_value *root, structure_tables &st, i8b NOWN,
                                fspan1<const i8b> owner, const model_factor_view &factors,
                                const gamma_link_arrays &links, const initial_values &ivs,
                                string_array &labels, const varcomp_fit_state &label_state, ainv_mtxs &known);

// l_find_gamma_id: the block of parameters of term T's function call P.
//   out F first parameter (0: none), s structure, C parameter count
// A whole entry (P = T) whose term has a structure without parameters, or none, but owns a scale
// parameter gets that parameter split off into a new one-parameter structure.
void l_find_gamma_id(error_handler &eh, structure_tables &st, i8b NOWN, fspan1<const i8b> owner,
                     const model_factor_view &factors, const gamma_link_arrays &links, i8b T, i8b P, i8b &F,
                     i8b &s, i8b &C);

} // namespace ondrel
