// The residual of a one-trait fit without a job: one section of `records` rows under one structure,
// scaled by parameter `residual_parameter`, beside `neq` equations of which the first two are dense.
#pragma once

#include "fit/aiwork.hpp"

namespace ondrel {

inline void one_residual_section(aiwork_args &a, i8b records, i8b neq, i8b residual_parameter) {
  a.structures().NSTRUC = 1;
  a.structures().STRUC.allocate(1, 15, 1, 1);
  a.structures().STRUC.fill(0);
  a.structures().STRUC(1, 1) = records;
  a.layout().NEQ = neq;
  a.layout().NEQD = 2;
  a.structures().NDIM = 1;
  a.structures().NSECT = 1;
  a.structures().NRSECT.allocate(1, 3, 1, 1);
  a.structures().NRSECT(1, 1) = records;
  a.structures().NRSECT(2, 1) = residual_parameter;
  a.structures().NRSECT(3, 1) = 1;
}

} // namespace ondrel
