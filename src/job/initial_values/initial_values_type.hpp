// The job's store of initial values given with model terms: one entry per term part that carries
// values, constraints or a structure subsection. Model reading passes the store through to the term
// handlers; its own operations belong to the initial-values stage.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct ivalue_data {
  std::string term;         // user-facing or engine name of the whole model term
  std::string partial_term; // name of the part of the term that carries the values
  farray1<wp> values;
  farray1<wp> coord;
  std::string use_as_same;
  std::string ps_constraints;
  std::string eq_constraints;
  std::string subsection;
  std::int8_t sing = 0; // logical
};

struct initial_values {
  i8b count = 0;                // entries in use
  farray1<ivalue_data> entries; // 1..count in use
};

} // namespace ondrel
