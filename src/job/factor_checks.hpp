// Bounds of the factor and term tables as the job checks read them.
#pragma once

#include "foundation/kinds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>

namespace ondrel {

// f names a factor whose rows the tables hold.
inline bool is_factor(const model_tables &mt, i8b f) {
  return f >= 1 && f <= mt.NFACT && f <= mt.NLEV.ubound() && f <= mt.FLEVEL.ubound() &&
         f <= mt.INTER.ubound(2) && f <= mt.FACTOR.ubound();
}

// The model terms NEWORD holds: NFACTP, or fewer when the list is shorter.
inline i8b term_count(const model_tables &mt) {
  return std::min(mt.NFACTP, mt.NEWORD.allocated() ? mt.NEWORD.ubound() : i8b{0});
}

} // namespace ondrel
