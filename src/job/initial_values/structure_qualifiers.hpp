// The structure qualifiers of the initial-value entries: equality and parameter-space constraints,
// the subsection, sharing another structure's parameters, the coordinates of the levels and the SING
// halving, applied to the structure located for each entry. A failing step writes nothing; what the
// steps and entries before it wrote stays.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>

namespace ondrel {

struct error_handler;
struct ivalue_data;
struct initial_values;
struct ainv_mtxs;

// The variance-parameter set and structure table the qualifiers change.
struct qualifier_target {
  farray2<i8b> &STRUC;                       // in/out: rows 1-6, 9 and 15 of the entry's structure
  i8b NSTR;                                  // in: structures in use
  farray1<wp> &GAMMAS;                       // in/out: parameters going out of use become -1e-37
  i8b &NPAR;                                 // in/out: shrinks when SING halves the last structure
  farray1<i8b> &GCON;                        // in/out: constraint codes (lengthened when needed)
  farray1<i8b> &equality_groups;             // in/out: 0 no group (lengthened when needed)
  std::span<const std::string> factor_names; // in: the model's factors 1..NFACT
  ainv_mtxs &known;                          // in/out: the coordinates' data vectors
};

// Applies the qualifiers of one entry to structure s under label L. Errors terminate (code 6, or
// internal); the notice of a shared structure does not.
void apply_structure_qualifiers(error_handler &eh, const ivalue_data &entry, i8b s, const std::string &L,
                                qualifier_target &t);

// The same for entries 1..store.count in order, entry N on structure s[N - 1] with label
// labels[N - 1]; the first failure ends all entries.
void apply_structure_qualifiers(error_handler &eh, const initial_values &store, std::span<const i8b> s,
                                std::span<const std::string> labels, qualifier_target &t);

} // namespace ondrel
